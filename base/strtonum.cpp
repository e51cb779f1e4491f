#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/records.hpp"

int64_t strtonum(const char* text, int64_t lowest, int64_t highest, const char** error_text) {
    int saved_errno = errno;
    errno = 0;
    const char* error = nullptr;
    long long value = 0;
    if (lowest > highest) {
        error = "invalid";
    } else {
        char* end = nullptr;
        value = strtoll(text, &end, 10);
        int conversion_errno = errno;
        if (end == text || *end != '\0')
            error = "invalid";
        else if ((value == LLONG_MIN && conversion_errno == ERANGE) || value < lowest)
            error = "too small";
        else if ((value == LLONG_MAX && conversion_errno == ERANGE) || value > highest)
            error = "too large";
    }
    if (error_text != nullptr) *error_text = error;
    if (error == nullptr) {
        errno = saved_errno;
        return value;
    }
    errno = error[0] == 'i' ? EINVAL : ERANGE;
    return 0;
}
