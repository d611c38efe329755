#!/bin/bash
# A throwaway PostgreSQL server for the results store tests.
#
#   pg-server.sh start DIR            creates and starts a server for DIR
#   pg-server.sh stop DIR [immediate] stops it and removes its files
#
# The server's data, log and socket live in a private directory under the
# system's temporary directory (a short socket path, reachable by the server
# user whatever the permissions above DIR); DIR keeps what the tests read:
#   DIR/uri       postgresql://calbench:PASSWORD@/calbench?host=SOCKETDIR&port=PORT
#   DIR/password  the role's password alone, to check messages never show it
#   DIR/home      the private directory
# The server listens on its Unix socket only, with password (SCRAM)
# authentication for the superuser role calbench, which owns a database
# calbench. Run as root, the server runs as the postgres user (it refuses
# root); otherwise as the current user.
set -euo pipefail

bin=${CALBENCH_PG_BIN:-$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)}
port=${CALBENCH_PG_PORT:-55432}

usage() { echo "usage: $0 start|stop DIR [immediate]" >&2; exit 2; }
[ $# -ge 2 ] || usage
action=$1
dir=$2

# as_server <command...>: runs a command as the user the server runs as.
as_server() {
  if [ "$(id -u)" = 0 ]; then
    su postgres -s /bin/sh -c "$(printf '%q ' "$@")"
  else
    "$@"
  fi
}

stop_server() {
  local home=$1 mode=$2
  if [ -f "$home/data/postmaster.pid" ]; then
    as_server "$bin/pg_ctl" -D "$home/data" -m "$mode" -w -t 60 stop >/dev/null || true
  fi
  rm -rf "$home"
}

case $action in
start)
  [ -x "$bin/initdb" ] || { echo "no PostgreSQL server programs found (${bin:-none})" >&2; exit 1; }
  mkdir -p "$dir"
  # A server left by an earlier run that was not stopped goes first.
  if [ -f "$dir/home" ]; then
    stop_server "$(cat "$dir/home")" immediate
  fi
  rm -f "$dir/uri" "$dir/password" "$dir/home"
  home=$(mktemp -d "${TMPDIR:-/tmp}/calbench-pg-XXXXXX")
  echo "$home" >"$dir/home"
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$password" >"$home/pwfile"
  if [ "$(id -u)" = 0 ]; then
    chown postgres "$home" "$home/pwfile"
  fi
  chmod 700 "$home"
  as_server "$bin/initdb" -D "$home/data" -U calbench --pwfile="$home/pwfile" -A scram-sha-256 \
    -E UTF8 --locale=C.UTF-8 --no-sync >"$home/initdb.log" 2>&1 ||
    { cat "$home/initdb.log" >&2; exit 1; }
  rm -f "$home/pwfile"
  # The socket directory is the private one: the socket's name holds the
  # port, but no other server shares the directory, so any port will do.
  as_server "$bin/pg_ctl" -D "$home/data" -l "$home/log" -w -t 60 \
    -o "-k $home -p $port -c listen_addresses= -c fsync=off" start >/dev/null ||
    { cat "$home/log" >&2; exit 1; }
  # The test connects through the socket as root or as the user; the
  # directory only needs to be passable for it.
  chmod 711 "$home"
  PGPASSWORD=$password "$bin/psql" -X -q -h "$home" -p "$port" -U calbench -d postgres \
    -c "CREATE DATABASE calbench OWNER calbench" >/dev/null
  printf '%s\n' "$password" >"$dir/password"
  printf 'postgresql://calbench:%s@/calbench?host=%s&port=%s\n' "$password" "$home" "$port" >"$dir/uri"
  cat "$dir/uri"
  ;;
stop)
  [ -f "$dir/home" ] || exit 0
  stop_server "$(cat "$dir/home")" "${3:-fast}"
  rm -f "$dir/uri" "$dir/password" "$dir/home"
  ;;
*)
  usage
  ;;
esac
