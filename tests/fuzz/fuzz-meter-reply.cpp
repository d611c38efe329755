/* Fuzz target for the meter receive path: bytes from the line go through the
   reply assembly, and every accepted reply through every decoder. */
#include <cstddef>
#include <cstdint>

#include "control/cal-control.h"
#include "control/display-codes.h"
#include "meter/meter-access-dlt645.h"
#include "meter/meter-record.h"
#include "meter/meter-info-table.h"
#include "meter/meter-link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int slot = 0;
    meter_msg_t link = {};
    link.tag = slot;
    for (size_t i = 0; i < size; i++)
    {
        if (meter_rx_byte(&link, data[i]) != METER_RX_REPLY)
            continue;
        const uint8_t *reply = link.msg + 10;
        int len = link.msg[9];
        meter_decode_product_info(slot, reply, len);
        meter_decode_datetime(slot, reply, len);
        for (int phase = 0; phase < 4; phase++)
        {
            meter_decode_readings(slot, phase, reply, len);
            meter_decode_extra_readings(slot, phase, reply, len);
            meter_decode_consumption(slot, phase, reply, len);
        }
        meter_decode_rtc_error(slot, reply, len);
        meter_decode_cal_extras(&emeter[slot].info_data, reply, len);
        meter_decode_cal_channel(&emeter[slot].info_data.phase[0], reply, len);
    }
    /* The GUI takes what the decoders post; without it the queue would
       stay full and every post would search all of it. */
    while (take_display_code() != 0)
    {
    }
    return 0;
}
