/*
 * Formats text with truncation reported as failure, and defines two buffers shared process-wide.
 */
#include <cstdarg>
#include <cstdio>

#include "http/records.hpp"

char http_working_target[TARGET_CAPACITY];
char http_scratch[TARGET_CAPACITY];

int format_bounded(char* buf, size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buf, capacity, format, args);
    va_end(args);
    if (length < 0) return 1;
    // The length excludes the terminator: 200 characters for 200 bytes were cut to 199.
    return static_cast<size_t>(length) >= capacity ? 1 : 0;
}
