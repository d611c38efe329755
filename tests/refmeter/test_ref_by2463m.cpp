/* The stand-alone BY2463M reference meter in both variants against a
   scripted meter on a pseudo-terminal: set-up, the requests of a cycle and
   the phase-angle form each variant takes. */
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "control/cal-control.h"
#include "generator/generator.h"
#include "refmeter/ref-meter-control.h"
#include "tests/support/hex-text.h"
#include "tests/support/pty-peer.h"
#include "tests/support/scratch-dir.h"

namespace
{
/* Answers by the request's quantity letter or code, whatever the variant. */
std::vector<std::string> meter_reply(const std::string &r)
{
    if (r == "f")
        return {"BY2463M\r\n"};
    // Requests other than the identification letter and a three-byte quantity request get no
    // answer, so a lone carriage return is sent but never answered.
    if (r.size() != 3)
        return {};
    // Both request forms map to the same step. In the text form the letter after '1' is looked up
    // in UIDY, so "1D\r" gives 2. In the binary form the second byte is offset from 0xB0, so 5E B2
    // 00 gives 2. A letter outside UIDY falls to the default branch and gets no answer.
    int step = r[0] == '1' ? (int) std::string("UIDY").find(r[1]) : (unsigned char) r[1] - 0xB0;
    switch (step)
    {
    case 0: return {"U1;230.0;U2;0;U3;0;U1Dc;0;U2Dc;0;U3Dc;0;U12;0;U23;0;U31;0"};
    case 1: return {"I1;5.0;I2;0;I3;0;I1Dc;0;I2Dc;0;I3Dc;0"};
    case 2:
        // The text variant's angle reply carries the line-to-line voltage and current angles
        // before A1 to A3. The binary variant's reply carries only A1 to A3. The driver must
        // accept only its own form.
        return {r[0] == '1' ? "AU12;120;AU23;120;AU31;120;AI12;0;AI23;0;AI31;0;A1;60.0;A2;0;A3;0"
                            : "A1;60.0;A2;0;A3;0"};
    case 3: return {"PF1;0.5;PF2;0;PF3;0;PF;0.5"};
    default: return {};
    }
}

class RefBy2463m : public testing::TestWithParam<int>
{
  protected:
    scratch_dir dir;
    // Each request the driver writes to the peer's device is answered by meter_reply and recorded
    // for requests().
    pty_peer meter{meter_reply};

    void SetUp() override
    {
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        setvbuf(log_file, nullptr, _IOLBF, 0);
        // Both locks are initialised before the driver opens the port and writes to it.
        pthread_mutex_init(&serial_write_lock, nullptr);
        pthread_mutex_init(&port_lock, nullptr);
        generator_initialise_working_data();
        generator.num_phases = 1;
        reference_emeter_initialise_working_data();
        ref_meter_readings.type = GetParam();
        ref_meter_readings.device_name = strdup(meter.device().c_str());
        ref_meter_readings.baud_rate = 9600;
    }
    void TearDown() override
    {
        fclose(log_file);
        log_file = nullptr;
    }
};

TEST_P(RefBy2463m, SetUpAndACycleOfFourRequests)
{
    bool binary = GetParam() == REF_METER_TYPE_BY2463M_X;
    ASSERT_EQ(ref_meter_by2463m_initialise(), 1);
    ASSERT_EQ(ref_meter_by2463m_get(), 0);
    std::string sent;
    for (const std::string &r : meter.requests())
        sent += (sent.empty() ? "" : " | ") + hex(r);
    // One set-up request comes first, then the four quantities in the order U, I, D, Y. The text
    // variant sends a bare carriage return where the binary variant sends 66.
    EXPECT_EQ(sent, binary ? "66 | 5E B0 00 | 5E B1 00 | 5E B2 00 | 5E B3 00"
                           : "0D | 31 55 0D | 31 49 0D | 31 44 0D | 31 59 0D");
    const ref_meter_phase_t &a = ref_meter_readings.phase[PHASE_RED];
    EXPECT_FLOAT_EQ(a.voltage, 230.0f);
    EXPECT_FLOAT_EQ(a.current, 5.0f);
    // A1 of 60 degrees becomes pi/3 radians, and the active power follows as 230 × 5 × cos 60° =
    // 575.
    EXPECT_NEAR(a.phase_shift, M_PI / 3.0, 1e-6);
    EXPECT_NEAR(a.active_power, 575.0, 1e-3);
    EXPECT_EQ(ref_meter_readings.no_response, 0);
    EXPECT_EQ(dir.read("cal-log.txt").find("Error in reference meter report message"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Variants, RefBy2463m, testing::Values(REF_METER_TYPE_BY2463M, REF_METER_TYPE_BY2463M_X));

/* Each variant refuses the other's phase-angle form. */
TEST(RefBy2463mAngles, EachVariantTakesItsOwnForm)
{
    for (int type : {REF_METER_TYPE_BY2463M, REF_METER_TYPE_BY2463M_X})
    {
        scratch_dir dir;
        /* The angle request is answered as the other variant would. */
        pty_peer meter{[](const std::string &r) {
            // The answers are swapped: the text angle request gets the binary variant's shorter
            // form, and the binary request gets the text variant's longer one.
            if (r == "1D\r")
                return std::vector<std::string>{"A1;60.0;A2;0;A3;0"};
            if (r == std::string("\x5E\xB2\x00", 3))
                return std::vector<std::string>{
                    "AU12;120;AU23;120;AU31;120;AI12;0;AI23;0;AI31;0;A1;60.0;A2;0;A3;0"};
            return meter_reply(r);
        }};
        log_file = fopen(dir.file("cal-log.txt").c_str(), "w");
        reference_emeter_initialise_working_data();
        ref_meter_readings.type = type;
        ref_meter_readings.device_name = strdup(meter.device().c_str());
        ref_meter_readings.baud_rate = 9600;
        ASSERT_EQ(ref_meter_by2463m_initialise(), 1);
        // The return value is not checked, since the angle reply is expected to be rejected and
        // only the log and stored angle are examined.
        ref_meter_by2463m_get();
        fclose(log_file);
        log_file = nullptr;
        free(ref_meter_readings.device_name);
        ref_meter_readings.device_name = nullptr;
        EXPECT_NE(dir.read("cal-log.txt").find("Error in reference meter report message\n"), std::string::npos) << type;
        // The rejected reply leaves the phase shift at the 0 set by initialisation.
        EXPECT_EQ(ref_meter_readings.phase[PHASE_RED].phase_shift, 0.0) << type;
    }
}
}
