# The class test of a run beside the truth: for every accuracy point of the
# report's CSV (calbench-report RUN --csv) the error calbench found, its
# expanded uncertainty U with its coverage factor k and its verdict, and
# the meter's true error at that current and power factor from the truth
# report (a three-phase meter's total, channel "total", beside its true
# total); for every register test
# the register's error beside its true one; and the verdicts of the no-load
# and starting tests. Usage:
#   awk -F, -f class-table.awk truth-after.csv run.csv
# Prints one line per point and a summary; exits 1 when fewer than 95 % of
# the errors agree with the truth within U, or any not within 2U.
function column(name) { return col[FILENAME, name] }
function abs(v) { return v < 0 ? -v : v }
function compare(meter, what, pf, error, t, u, verdict) {
  d = abs(error - t)
  # (A CSV written before k was kept has no coverage_factor column.)
  k = column("coverage_factor") && $column("coverage_factor") != "" ? sprintf("%.2f", $column("coverage_factor")) : "-"
  n++; within += d <= u; within2 += d <= 2 * u
  if (!header++) printf "%5s %5s %-8s %-5s %9s %9s %8s %5s %9s %s\n", "meter", "ch", "point", "PF", "calbench", "truth", "U", "k", "|d|/U", "verdict"
  printf "%5s %5s %-8s %-5s %9.4f %9.4f %8.4f %5s %9.2f %s\n", meter, channel, what, pf, error, t, u, k, d / u, verdict
}
FNR == 1 {
  for (i = 1; i <= NF; i++) col[FILENAME, $i] = i
  if (FILENAME == ARGV[1]) truth_file = FILENAME
  next
}
FILENAME == truth_file {
  key = $column("meter") SUBSEP $column("channel") SUBSEP $column("current_a") + 0
  truth[key, "1"] = $column("power_error_pf1_pct")
  truth[key, "0.5L"] = $column("power_error_pf05_pct")
  truth[key, "0.8C"] = $column("power_error_pf08c_pct")
  # A three-phase meter is judged on its total (channel "total"): benchsim
  # states its true total at balanced load on each of the meter's rows.
  if (column("total_error_pf1_pct") && $column("total_error_pf1_pct") != "") {
    tkey = $column("meter") SUBSEP "total" SUBSEP $column("current_a") + 0
    truth[tkey, "1"] = $column("total_error_pf1_pct")
    truth[tkey, "0.5L"] = $column("total_error_pf05_pct")
    truth[tkey, "0.8C"] = $column("total_error_pf08c_pct")
  }
  # The aggregate register counts the live phases: its error is their
  # mean at equal currents (the neutral counts for nothing).
  if (column("register_error_pct") && $column("channel") != "N") {
    rkey = $column("meter") SUBSEP $column("current_a") + 0
    register_sum[rkey] += $column("register_error_pct"); register_n[rkey]++
    register[rkey] = register_sum[rkey] / register_n[rkey]
  }
  next
}
{
  kind = $column("kind"); meter = $column("meter"); channel = $column("channel"); verdict = $column("verdict")
  if (kind != "accuracy" && kind != "register" && kind != "no-load" && kind != "starting") next
  seen[meter] = 1
  item = kind == "accuracy" ? $column("label") " PF " $column("pf") : kind
  if (verdict == "fail" && !((meter, item) in told)) {
    told[meter, item] = 1
    failed[meter] = failed[meter] (failed[meter] ? ", " : "") item
  }
}
kind == "accuracy" {
  key = meter SUBSEP channel SUBSEP $column("current_set") + 0
  if (!((key, $column("pf")) in truth)) { missing++; next }
  compare(meter, $column("label"), $column("pf"), $column("power_error_pct"), truth[key, $column("pf")], $column("uncertainty_pct"), verdict)
}
kind == "register" {
  key = meter SUBSEP $column("current_set") + 0
  if (!(key in register)) { missing++; next }
  compare(meter, "register", "1", $column("power_error_pct"), register[key], $column("uncertainty_pct"), verdict)
}
kind == "no-load" || kind == "starting" {
  printf "%5s %5s %-8s %s register steps in %.1f s - %s\n", meter, channel, kind, $column("register_steps"), $column("duration_s"), verdict
}
END {
  if (n == 0) { print "No class-test point with a truth to compare"; exit 1 }
  for (m in seen) printf "meter %s: %s\n", m, failed[m] ? "failed " failed[m] : "no point failed"
  printf "%d errors: %d (%.1f %%) within U of the truth, %d within 2U%s\n", n, within, 100 * within / n, within2, missing ? ", " missing " without a truth" : ""
  exit (within >= 0.95 * n && within2 == n && !missing) ? 0 : 1
}
