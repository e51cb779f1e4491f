// Any text through split_tokens and strtonum. The first byte gives the
// number of token slots (1 to 8) and, with its high bit, takes strtonum's
// bounds from bytes 1 to 16 instead of a small table (second byte).
//
// split_tokens: on failure every slot is empty; on success the tokens are
// non-empty, fill the first slots, and joining them again (a space inside
// a token written "\ ") splits into the same tokens. strtonum: compared
// with a parse of its own, in 128-bit arithmetic, of optional white
// space, an optional sign and decimal digits.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "fuzz/support.hpp"
#include "server/server.hpp"

namespace {

constexpr size_t MAX_SLOTS = 8;

struct bounds {
    int64_t lowest;
    int64_t highest;
};
constexpr bounds bound_table[] = {
    {0, 9223372036854775807},  // range numbers
    {1, 2147483647},           // the process limit
    {0, 65535},
    {INT64_MIN, INT64_MAX},
    {-5, 5},
    {7, 7},
    {1, 0},  // lowest above highest
    {INT64_MIN, INT64_MIN},
};

void free_slots(char** slots) {
    for (size_t i = 0; i < MAX_SLOTS; i++) {
        free(slots[i]);
        slots[i] = nullptr;
    }
}

void check_split(const char* text, size_t slot_count) {
    char* slots[MAX_SLOTS] = {};
    int result = split_tokens(text, slots, slot_count);
    fuzz_check(result == 0 || result == 1, "split_tokens returns 0 or 1");
    if (result == 1) {
        for (size_t i = 0; i < slot_count; i++) fuzz_check(slots[i] == nullptr, "a failed split leaves no token");
        return;
    }
    fuzz_check(text[0] != '\0' && text[0] != ' ', "a split succeeds only for text that begins with a token");
    size_t count = 0;
    while (count < slot_count && slots[count] != nullptr) count++;
    fuzz_check(count >= 1, "a successful split yields a token");
    for (size_t i = count; i < slot_count; i++) fuzz_check(slots[i] == nullptr, "tokens fill the first slots");

    std::string joined;
    for (size_t i = 0; i < count; i++) {
        fuzz_check(slots[i][0] != '\0', "no token is empty");
        if (i > 0) joined += ' ';
        for (const char* at = slots[i]; *at != '\0'; at++) {
            if (*at == ' ') joined += '\\';
            joined += *at;
        }
    }
    fuzz_check(joined.size() <= strlen(text), "the tokens hold no more than the text");
    char* again[MAX_SLOTS] = {};
    fuzz_check(split_tokens(joined.c_str(), again, slot_count) == 0, "joined tokens split again");
    for (size_t i = 0; i < count; i++)
        fuzz_check(again[i] != nullptr && strcmp(again[i], slots[i]) == 0, "joined tokens split into the same tokens");
    fuzz_check(count == slot_count || again[count] == nullptr, "joined tokens split into as many tokens");
    free_slots(again);
    free_slots(slots);
}

// What strtonum must say about text: the value, or its error text.
const char* expected_number(const char* text, bounds limits, __int128* value) {
    if (limits.lowest > limits.highest) return "invalid";
    const char* at = text;
    while (isspace(static_cast<unsigned char>(*at))) at++;
    bool negative = false;
    if (*at == '+' || *at == '-') negative = *at++ == '-';
    if (!isdigit(static_cast<unsigned char>(*at))) return "invalid";
    __int128 magnitude = 0;
    constexpr __int128 cap = static_cast<__int128>(1) << 100;  // beyond every 64-bit value
    for (; isdigit(static_cast<unsigned char>(*at)); at++)
        if (magnitude < cap) magnitude = magnitude * 10 + (*at - '0');
    if (*at != '\0') return "invalid";
    *value = negative ? -magnitude : magnitude;
    if (*value < limits.lowest) return "too small";
    if (*value > limits.highest) return "too large";
    return nullptr;
}

void check_number(const char* text, bounds limits) {
    __int128 expected = 0;
    const char* expected_error = expected_number(text, limits, &expected);
    const char* error = "unset";
    errno = 4242;
    int64_t value = strtonum(text, limits.lowest, limits.highest, &error);
    if (expected_error == nullptr) {
        fuzz_check(error == nullptr, "strtonum accepts a number within its bounds");
        fuzz_check(value == expected, "strtonum returns the number's value");
        fuzz_check(errno == 4242, "a successful strtonum leaves errno alone");
    } else {
        fuzz_check(error != nullptr && strcmp(error, expected_error) == 0, "strtonum names the right error");
        fuzz_check(value == 0, "a failed strtonum returns 0");
        fuzz_check(errno == (expected_error[0] == 'i' ? EINVAL : ERANGE), "a failed strtonum sets errno");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t slot_count = 1 + (data[0] & 7);
    bounds limits = bound_table[data[1] % std::size(bound_table)];
    size_t skip = 2;
    if ((data[0] & 0x80) != 0) {
        if (size < 17) return 0;
        memcpy(&limits.lowest, data + 1, 8);
        memcpy(&limits.highest, data + 9, 8);
        skip = 17;
    }
    std::string text(reinterpret_cast<const char*>(data) + skip, size - skip);
    text.resize(strlen(text.c_str()));  // the functions see a C string
    check_split(text.c_str(), slot_count);
    check_number(text.c_str(), limits);
    return 0;
}
