/* Helpers shared by the meter tests: hex frames, a captured run log and a
   fresh slot. */
#ifndef CALBENCH_TESTS_METER_TEST_UTIL_H
#define CALBENCH_TESTS_METER_TEST_UTIL_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "control/cal-control.h"
#include "meter/meter-record.h"
#include "tests/support/text-count.h"

/* "68 99 .." (spaces optional) to bytes. */
inline std::vector<uint8_t> hex(const std::string &s)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : s)
        if (isxdigit((unsigned char) c))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((uint8_t) std::stoul(digits.substr(i, 2), nullptr, 16));
    return out;
}

/* A reply frame around the given data bytes, checksum and end byte added. */
inline std::vector<uint8_t> reply_frame(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> f;
    f.reserve(data.size() + 12);
    for (uint8_t b : {0x68, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x68, 0x23})
        f.push_back(b);
    f.push_back((uint8_t) data.size());
    for (uint8_t b : data)
        f.push_back(b);
    uint8_t sum = 0;
    for (uint8_t b : f)
        sum = (uint8_t) (sum + b);
    f.push_back(sum);
    f.push_back(0x16);
    return f;
}

/* The run log redirected into a temporary file for one test. */
class captured_log
{
public:
    captured_log()
    {
        saved_ = log_file;
        f_ = tmpfile();
        log_file = f_;
    }
    ~captured_log()
    {
        log_file = saved_;
        fclose(f_);
    }
    std::string text()
    {
        fflush(f_);
        std::string s;
        rewind(f_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f_)) > 0)
            s.append(buf, n);
        fseek(f_, 0, SEEK_END);
        return s;
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::string s = text();
        size_t start = 0;
        for (size_t i = 0; i < s.size(); i++)
            if (s[i] == '\n')
            {
                out.push_back(s.substr(start, i - start));
                start = i + 1;
            }
        return out;
    }
    int count(const std::string &needle) { return (int) count_occurrences(text(), needle); }

private:
    FILE *f_;
    FILE *saved_;
};

#endif
