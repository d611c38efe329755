/* Fuzz target for the BY2463M receive paths: a reply as the source's
   driver gets it (level frames taken out, the rest read as the report of
   every step) and as the stand-alone meter's driver gets it (the text
   read with both angle forms). */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "refmeter/by2463m.h"

static void ignore_level(int kind, int value)
{
    (void) kind;
    (void) value;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* The drivers' reply buffers: 5000 bytes and a terminator. */
    static unsigned char buf[5001];
    int n = size > 5000 ? 5000 : (int) size;
    memcpy(buf, data, (size_t) n);
    n = by2463m_take_level_frames(buf, n, ignore_level);
    buf[n] = '\0';
    double v[3];
    for (int step = 0; step < BY2463M_STEPS; step++)
        for (int nine = 0; nine < 2; nine++)
            by2463m_parse(step, nine, (const char *) buf, v);
    return 0;
}
