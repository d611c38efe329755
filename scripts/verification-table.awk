# Sets calbench's own verification table (calbench-report --verification:
# meter, channel, current, pf, error %, limit %, verdict) beside benchsim's
# truth report after the run (CSV with a header line), and fails when a
# verified power error differs from the truth by more than `agree` percent
# (0.02 unless set with -v agree=...), or when there is nothing to compare.
# Usage: awk -f verification-table.awk truth-after.csv verification.txt
BEGIN { if (agree == "") agree = 0.02 }
FNR == 1 { file++ }
file == 1 {
    n = split($0, f, ",")
    if (FNR == 1) { for (i = 1; i <= n; i++) col[f[i]] = i; next }
    key = f[col["meter"]] " " f[col["channel"]] " " f[col["current_a"]]
    truth[key " 1"] = f[col["power_error_pf1_pct"]]
    truth[key " 0.5L"] = f[col["power_error_pf05_pct"]]
    next
}
FNR == 1 {
    printf "%5s %7s %8s %5s | %10s %10s %10s | %7s %s\n", "meter", "channel", "current", "pf",
           "calbench", "truth", "diff", "limit", "verdict"
    next
}
NF >= 7 {
    key = $1 " " $2 " " $3 " " $4
    rows++
    if (!(key in truth)) { printf "%s: not in the truth report\n", key; bad++; next }
    d = $5 - truth[key]
    off = (d > agree || d < -agree)
    bad += off
    printf "%5s %7s %8s %5s | %10.4f %10.4f %10.4f | %7s %s%s\n", $1, $2, $3, $4, $5, truth[key], d, $6, $7,
           off ? "  <- differs from the truth" : ""
}
END {
    if (!rows) { print "no verification in the run"; bad++ }
    exit bad > 0
}
