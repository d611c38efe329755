// Truth report writer (format in sim/README.md).
#include "sim/truth-report.h"

#include <cerrno>
#include <cstdio>

// Thirty-two of these columns come from the row format in sim_truth_report and the last three from
// total_columns, in this order, so a column added here needs its field and its format at the same
// place there.
const char *const sim_truth_header =
    "meter,device,profile,channel,current_a,"
    "voltage_error_pct,current_error_pct,power_error_pf1_pct,power_error_pf05_pct,power_error_pf08c_pct,"
    "v_limp_error_pct,i_limp_error_pct,"
    "v_factor,v_limp_factor,i_factor,i_limp_factor,p_factor,phase_correction,"
    "ideal_v_factor,ideal_v_limp_factor,ideal_i_factor,ideal_i_limp_factor,ideal_p_factor,"
    "ideal_phase_correction,calibration_status,aligned,batch,address,register_error_pct,"
    "nominal_voltage,basis_current,maximum_current,"
    "total_error_pf1_pct,total_error_pf05_pct,total_error_pf08c_pct";

// Every calibration field is compared exactly; one differing field makes the row's aligned column
// 0.
static bool same_channel(const sim_cal_channel_t &a, const sim_cal_channel_t &b)
{
    return a.V_DC_estimate == b.V_DC_estimate && a.V_DC_limp_estimate == b.V_DC_limp_estimate
           && a.V_AC_offset == b.V_AC_offset && a.I_DC_estimate == b.I_DC_estimate
           && a.I_DC_limp_estimate == b.I_DC_limp_estimate && a.I_AC_offset == b.I_AC_offset
           && a.phase_correction == b.phase_correction && a.V_rms_scale_factor == b.V_rms_scale_factor
           && a.V_rms_limp_scale_factor == b.V_rms_limp_scale_factor
           && a.I_rms_scale_factor == b.I_rms_scale_factor
           && a.I_rms_limp_scale_factor == b.I_rms_limp_scale_factor && a.P_scale_factor == b.P_scale_factor;
}

/* A three-phase meter's true total error at a current under balanced load
   (equal voltages, currents and power factors on its three phases): its
   elements' energies summed against the true total, which, the true powers
   being equal, is the mean of their errors. Written after the ratings, the
   same on each of the meter's rows; empty for a single-phase meter. */
static std::string total_columns(const sim_meter_t &meter, double current)
{
    // The caller adds the comma before these two, so a single-phase row ends in three empty fields
    // and keeps the header's column count.
    if (meter.profile()->phases != 3)
        return ",,";
    double pf1 = 0.0, pf05 = 0.0, pf08c = 0.0;
    // Each term is divided by three, so the sums are means: phase errors of 0.1, 0.2 and 0.3 %
    // give 0.2 %.
    for (int c = 0; c < 3; c++)
    {
        sim_channel_truth_t t = meter.truth(c, current);
        pf1 += t.power_error_pf1 / 3.0;
        pf05 += t.power_error_pf05 / 3.0;
        pf08c += t.power_error_pf08c / 3.0;
    }
    char text[96];
    snprintf(text, sizeof(text), "%.6f,%.6f,%.6f", pf1, pf05, pf08c);
    return text;
}

std::string sim_truth_report(const std::vector<sim_truth_meter_t> &meters, const std::vector<double> &currents)
{
    std::string out = sim_truth_header;
    out += "\n";
    char line[1024];
    for (const sim_truth_meter_t &m : meters)
    {
        // Both snapshots are taken once per meter, so all of its rows compare against the same
        // stored copy.
        sim_cal_memory_t use = m.meter->in_use();
        sim_cal_memory_t stored = m.meter->stored();
        // The address as the meter's number: its BCD digits, most
        // significant first.
        uint8_t a[6];
        m.meter->address(a);
        char address[13];
        // Byte 5 is printed first, and each snprintf's terminator is overwritten by the next pair:
        // bytes 78 56 34 12 00 00 give 000012345678, twelve digits and a NUL in 13 chars.
        for (int i = 0; i < 6; i++)
            snprintf(address + 2 * i, 3, "%02x", a[5 - i]);
        int batch = m.meter->batch();
        for (int c = 0; c < SIM_METER_CHANNELS; c++)
        {
            // A channel the meter lacks gets no rows at all, not empty ones.
            if (!m.meter->has_channel(c))
                continue;
            sim_ideal_factors_t f = m.meter->ideal(c);
            const sim_cal_channel_t &k = use.channel[c];
            // aligned is 1 only when the channel's in-use factors and the calibration status both
            // match what is stored.
            int aligned = same_channel(k, stored.channel[c]) && use.calibration_status == stored.calibration_status;
            for (double current : currents)
            {
                /* A meter whose gain changes with the current has other
                   errors at each current. */
                sim_channel_truth_t t = m.meter->truth(c, current);
                snprintf(line, sizeof(line),
                         "%d,%s,%s,%s,%g,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%u,%u,%u,%u,%u,%d,"
                         "%.2f,%.2f,%.2f,%.2f,%.2f,%d,%u,%d,%d,%s,%.6f,%d,%d,%d\n",
                         m.meter->number(), m.device.c_str(), m.meter->profile()->name,
                         c == SIM_METER_NEUTRAL ? "N" : (c == 0 ? "1" : (c == 1 ? "2" : "3")), current,
                         t.voltage_error, t.current_error, t.power_error_pf1, t.power_error_pf05,
                         t.power_error_pf08c, t.v_limp_error, t.i_limp_error, k.V_rms_scale_factor,
                         k.V_rms_limp_scale_factor, k.I_rms_scale_factor, k.I_rms_limp_scale_factor, k.P_scale_factor,
                         k.phase_correction, f.V_rms, f.V_rms_limp, f.I_rms, f.I_rms_limp, f.P, f.phase_correction,
                         use.calibration_status, aligned, batch, address, t.register_error,
                         m.meter->profile()->nominal_voltage, m.meter->profile()->basis_current,
                         m.meter->profile()->maximum_current);
                out += line;
                // The format's own line feed is taken off so that the total columns land on the
                // same row, and then it is put back.
                out.pop_back();
                out += "," + total_columns(*m.meter, current) + "\n";
            }
        }
    }
    return out;
}

int sim_write_truth_report(const std::string &path, const std::vector<sim_truth_meter_t> &meters,
                           const std::vector<double> &currents)
{
    std::string text = sim_truth_report(meters, currents);
    // The temporary file sits beside path, so the rename stays in one directory and replaces the
    // old report in one step.
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f)
        return -1;
    size_t n = fwrite(text.data(), 1, text.size(), f);
    // A short write and a failed close both count, since buffered bytes may only fail when fclose
    // flushes them.
    if (fclose(f) != 0 || n != text.size())
    {
        // errno is kept across remove, so the caller sees the write's or the close's error rather
        // than remove's.
        int e = errno;
        remove(tmp.c_str());
        errno = e;
        return -1;
    }
    // rename's own result is returned: 0, or -1 with errno set.
    return rename(tmp.c_str(), path.c_str());
}
