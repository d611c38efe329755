# Prints each meter's errors before and after a calibration run from two of
# benchsim's truth reports (CSV with a header line), one row per meter,
# channel and current: voltage, current and active power at PF 1 and PF 0.5,
# and for limp-mode meters the limp-mode voltage and current ("-" for the
# others, whose limp path is not in use).
# Usage: awk -F, -f truth-table.awk before.csv after.csv
function errors(limp) {
    return sprintf("%8.3f %8.3f %8.3f %8.3f %8s %8s", $col["voltage_error_pct"], $col["current_error_pct"],
                   $col["power_error_pf1_pct"], $col["power_error_pf05_pct"],
                   limp ? sprintf("%.3f", $col["v_limp_error_pct"]) : "-",
                   limp ? sprintf("%.3f", $col["i_limp_error_pct"]) : "-")
}
FNR == 1 {
    for (i = 1; i <= NF; i++) col[$i] = i
    file++
    next
}
{
    key = $col["meter"] SUBSEP $col["channel"] SUBSEP $col["current_a"]
    limp = $col["profile"] == "limp"
    if (file == 1) {
        before[key] = errors(limp)
    } else {
        order[++rows] = key
        after[key] = errors(limp)
        split(key, k, SUBSEP)
        name[key] = sprintf("%5s %7s %8s", k[1], k[2], k[3])
    }
}
END {
    printf "%-22s | %-53s | %-53s\n", "", "error before, %", "error after, %"
    printf "%5s %7s %8s | %8s %8s %8s %8s %8s %8s | %8s %8s %8s %8s %8s %8s\n", "meter", "channel", "current",
           "V", "I", "P pf1", "P pf.5", "V limp", "I limp", "V", "I", "P pf1", "P pf.5", "V limp", "I limp"
    for (r = 1; r <= rows; r++) {
        key = order[r]
        printf "%s | %s | %s\n", name[key], before[key], after[key]
    }
}
