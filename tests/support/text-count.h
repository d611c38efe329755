/* How often a piece of text stands in a log (overlapping matches count). */
#ifndef CALBENCH_TEST_TEXT_COUNT_H
#define CALBENCH_TEST_TEXT_COUNT_H

#include <cstddef>
#include <string>

inline size_t count_occurrences(const std::string &text, const std::string &piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

#endif
