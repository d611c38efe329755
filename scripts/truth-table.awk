# Prints each meter's errors before and after a calibration run from two of
# benchsim's truth reports (CSV with a header line), one row per meter,
# channel and current: voltage, current and active power at PF 1 and PF 0.5.
# Usage: awk -F, -f truth-table.awk before.csv after.csv
FNR == 1 {
    for (i = 1; i <= NF; i++) col[$i] = i
    file++
    next
}
{
    key = $col["meter"] SUBSEP $col["channel"] SUBSEP $col["current_a"]
    if (file == 1) {
        before[key] = sprintf("%8.3f %8.3f %8.3f %8.3f", $col["voltage_error_pct"],
                              $col["current_error_pct"], $col["power_error_pf1_pct"],
                              $col["power_error_pf05_pct"])
    } else {
        order[++rows] = key
        after[key] = sprintf("%8.3f %8.3f %8.3f %8.3f", $col["voltage_error_pct"],
                             $col["current_error_pct"], $col["power_error_pf1_pct"],
                             $col["power_error_pf05_pct"])
        split(key, k, SUBSEP)
        name[key] = sprintf("%5s %7s %8s", k[1], k[2], k[3])
    }
}
END {
    printf "%-22s | %-35s | %-35s\n", "", "error before, %", "error after, %"
    printf "%5s %7s %8s | %8s %8s %8s %8s | %8s %8s %8s %8s\n", "meter", "channel", "current",
           "V", "I", "P pf1", "P pf.5", "V", "I", "P pf1", "P pf.5"
    for (r = 1; r <= rows; r++) {
        key = order[r]
        printf "%s | %s | %s\n", name[key], before[key], after[key]
    }
}
