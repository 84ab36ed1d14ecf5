/*
** Shared by the wire and protocol tests: a heap copy of exactly the given
** bytes, so any read past the end is an AddressSanitizer error rather
** than a silent success.
*/
#ifndef CORVANE_EXACT_BUFFER_H
#define CORVANE_EXACT_BUFFER_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

struct ExactBuffer {
    uint8_t *data;
    int32_t length;
    explicit ExactBuffer(const std::vector<uint8_t> &b) : length((int32_t)b.size()) {
        data = (uint8_t *)malloc(b.empty() ? 1 : b.size());
        if (!b.empty())
            memcpy(data, b.data(), b.size());
    }
    ~ExactBuffer() { free(data); }
    ExactBuffer(const ExactBuffer &) = delete;
    ExactBuffer &operator=(const ExactBuffer &) = delete;
};

#endif
