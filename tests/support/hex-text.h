/* Bytes shown as spaced upper-case hex ("01 92 06"), for comparing frames
   in test output. */
#ifndef CALBENCH_TEST_HEX_TEXT_H
#define CALBENCH_TEST_HEX_TEXT_H

#include <cstdio>
#include <string>

inline std::string hex(const std::string &s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s)
    {
        snprintf(b, sizeof(b), out.empty() ? "%02X" : " %02X", c);
        out += b;
    }
    return out;
}

/* The bytes of spaced hex text ("01 92 06"). */
inline std::string unhex(const std::string &text)
{
    std::string out;
    unsigned byte;
    int used;
    for (const char *p = text.c_str(); sscanf(p, " %2x%n", &byte, &used) == 1; p += used)
        out += (char) byte;
    return out;
}

#endif
