/*
 * Wraps the C library's formatters so that truncation and failure both come back as 1; the HTTP
 * date is built on the UTC formatter.
 */
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/records.hpp"

int format_bounded(char* buf, size_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = vsnprintf(buf, capacity, format, args);
    va_end(args);
    if (length < 0) return 1;
    // vsnprintf returns the length without the terminator, so a length equal to capacity already
    // means a cut text.
    return static_cast<size_t>(length) >= capacity ? 1 : 0;
}

int format_utc(char* buf, size_t capacity, const char* format, time_t when) {
    tm broken_down{};
    if (gmtime_r(&when, &broken_down) == nullptr) return 1;
    if (strftime(buf, capacity, format, &broken_down) == 0) return 1;
    return 0;
}

int format_http_date(char* buf, size_t capacity, time_t when) {
    return format_utc(buf, capacity, "%a, %d %b %Y %T GMT", when);
}
