/*
 * Converts a whole decimal text to a number within given bounds, reporting failure through both
 * error_text and errno, and leaving errno as it was on success.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/records.hpp"

int64_t strtonum(const char* text, int64_t lowest, int64_t highest, const char** error_text) {
    int saved_errno = errno;
    // strtoll does not clear errno on success, so an old ERANGE would pass for its own.
    errno = 0;
    const char* error = nullptr;
    int error_number = 0;
    long long value = 0;
    if (lowest > highest) {
        error = "invalid";
        error_number = EINVAL;
    } else {
        char* end = nullptr;
        value = strtoll(text, &end, 10);
        int conversion_errno = errno;
        // Rejects empty text and trailing characters before the bounds are looked at, so "12x" is
        // invalid.
        if (end == text || *end != '\0') {
            error = "invalid";
            error_number = EINVAL;
        } else if ((value == LLONG_MIN && conversion_errno == ERANGE) || value < lowest) {
            error = "too small";
            error_number = ERANGE;
        } else if ((value == LLONG_MAX && conversion_errno == ERANGE) || value > highest) {
            error = "too large";
            error_number = ERANGE;
        }
    }
    if (error_text != nullptr) *error_text = error;
    if (error == nullptr) {
        errno = saved_errno;
        return value;
    }
    errno = error_number;
    return 0;
}
