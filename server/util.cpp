/*
 * Parses text into bounded decimal integers and lists of heap tokens, and resizes heap blocks with
 * a check on the byte count. The functions work independently and share no state but errno and the
 * heap. Bad input is reported through the return value or errno, while a failed token allocation
 * ends the process.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "server/config.hpp"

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
        // The first test catches text without digits, the second a tail, as in "12x".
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

namespace selvin {
void* reallocarray(void* block, uint64_t count, uint64_t size) {
    constexpr uint64_t half = uint64_t{1} << 32;
    // Two factors below 2^32 cannot overflow, so the division is skipped for them. With count 2^33
    // and size 2^31 the quotient is 2^31 - 1, below size, and the call fails with block untouched.
    if ((count >= half || size >= half) && count > 0 && UINT64_MAX / count < size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, count * size);
}
}  // namespace selvin

// Splits at spaces; "\ " keeps a space inside a token. A leading or a
// trailing space, an empty text and too many tokens all fail.
int split_tokens(const char* text, char** slots, size_t slot_count) {
    for (size_t i = 0; i < slot_count; i++) slots[i] = nullptr;
    // Every slot was nulled first, so freeing the unused ones does nothing.
    auto fail = [&] {
        for (size_t i = 0; i < slot_count; i++) {
            free(slots[i]);
            slots[i] = nullptr;
        }
        return 1;
    };
    if (text == nullptr || text[0] == ' ') return fail();
    size_t stored = 0;
    const char* cursor = text;
    for (;;) {
        while (*cursor == ' ') cursor++;
        if (*cursor == '\0') return fail();
        if (stored == slot_count) return fail();
        const char* start = cursor;
        size_t length = 0;
        while (*cursor != '\0' && *cursor != ' ') {
            if (cursor[0] == '\\' && cursor[1] == ' ') cursor++;
            cursor++;
            length++;
        }
        char* token = static_cast<char*>(malloc(length + 1));
        if (token == nullptr) fatal("malloc:");
        size_t out = 0;
        for (const char* in = start; in < cursor; in++) {
            if (in[0] == '\\' && in[1] == ' ') in++;
            token[out++] = *in;
        }
        token[out] = '\0';
        slots[stored++] = token;
        if (*cursor == '\0') return 0;
        cursor++;  // the space that ended the token
    }
}
