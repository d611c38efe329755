# The class test of a run beside the truth: for every accuracy point of the
# report's CSV (calbench-report RUN --csv) the error calbench found, its
# expanded uncertainty U and verdict, and the meter's true error at that
# current and power factor from the truth report. Usage:
#   awk -F, -f class-table.awk truth-after.csv run.csv
# Prints one line per point and a summary; exits 1 when fewer than 95 % of
# the points agree with the truth within U, or any point not within 2U.
function column(name) { return col[FILENAME, name] }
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
  next
}
$column("kind") == "accuracy" {
  meter = $column("meter"); channel = $column("channel"); pf = $column("pf")
  key = meter SUBSEP channel SUBSEP $column("current_set") + 0
  if (!((key, pf) in truth)) { missing++; next }
  error = $column("power_error_pct"); u = $column("uncertainty_pct"); t = truth[key, pf]
  d = error - t; if (d < 0) d = -d
  n++; within += d <= u; within2 += d <= 2 * u
  if ($column("verdict") == "fail") failed[meter]++
  seen[meter] = 1
  if (!header++) printf "%5s %3s %-8s %-5s %9s %9s %8s %9s %-9s\n", "meter", "ch", "point", "PF", "calbench", "truth", "U", "|d|/U", "verdict"
  printf "%5s %3s %-8s %-5s %9.4f %9.4f %8.4f %9.2f %-9s\n", meter, channel, $column("label"), pf, error, t, u, d / u, $column("verdict")
}
END {
  if (n == 0) { print "No class-test point with a truth to compare"; exit 1 }
  for (m in seen) printf "meter %s: %s\n", m, failed[m] ? "rejected (" failed[m] " failing)" : "no point failed"
  printf "%d points: %d (%.1f %%) within U of the truth, %d within 2U%s\n", n, within, 100 * within / n, within2, missing ? ", " missing " without a truth" : ""
  exit (within >= 0.95 * n && within2 == n && !missing) ? 0 : 1
}
