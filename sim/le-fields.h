// Little-endian field helpers for the device side of the simulator.
// Every multi-byte value on the meter line is sent least significant byte
// first; these read and write such fields in a byte buffer.
#ifndef SIM_LE_FIELDS_H
#define SIM_LE_FIELDS_H

#include <cstdint>

inline uint16_t sim_get_u16(const uint8_t *p) { return (uint16_t) (p[0] | (p[1] << 8)); }

inline uint32_t sim_get_u32(const uint8_t *p)
{
    return (uint32_t) p[0] | ((uint32_t) p[1] << 8) | ((uint32_t) p[2] << 16) | ((uint32_t) p[3] << 24);
}

inline uint64_t sim_get_u64(const uint8_t *p)
{
    return (uint64_t) sim_get_u32(p) | ((uint64_t) sim_get_u32(p + 4) << 32);
}

inline int sim_put_u16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t) v;
    p[1] = (uint8_t) (v >> 8);
    return 2;
}

inline int sim_put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t) (v >> (8 * i));
    return 4;
}

inline int sim_put_u64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t) (v >> (8 * i));
    return 8;
}

#endif
