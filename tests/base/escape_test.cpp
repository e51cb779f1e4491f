// escape_hex: the one loop behind the Location's %XX, the access log's \xNN
// and the listing link's %XX; each caller's own table is in its layer's tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/records.hpp"

namespace {

bool is_space(unsigned char byte) { return byte == ' '; }

constexpr hex_escape percent{is_space, "%", HEX_UPPER, 0};
constexpr hex_escape backslash{[](unsigned char byte) { return byte >= 0x80; }, "\\x", HEX_LOWER, 0};
constexpr hex_escape roomy{is_space, "%", HEX_UPPER, 5};

struct escape_case {
    const char* name;
    const hex_escape& rule;
    std::string text;
    size_t capacity;
    std::string expected;
    int result;
};

TEST(EscapeHex, MarkerDigitsAndRoom) {
    const escape_case cases[] = {
        {"upper-case digits after the marker", percent, "a b", 16, "a%20b", 0},
        {"lower-case digits after a two-byte marker", backslash, "\xc3\xa9!", 16, "\\xc3\\xa9!", 0},
        {"nothing to escape", percent, "abc", 16, "abc", 0},
        {"an empty text", percent, "", 1, "", 0},
        {"exactly full", percent, "a b", 6, "a%20b", 0},
        {"an escape is never split", percent, "a b", 4, "a", 1},
        {"a plain byte short of room", percent, "abc", 3, "ab", 1},
        {"no room at all", percent, "a", 0, "", 1},
        {"room asked for before every byte", roomy, "abcdef", 7, "abc", 1},
        {"room enough for the whole text", roomy, "ab", 7, "ab", 0},
        {"a capacity below room holds nothing", roomy, "", 4, "", 1},
    };
    for (const escape_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly capacity bytes, so that a write past them is reported.
        std::vector<char> buf(c.capacity + 1, 'Z');
        EXPECT_EQ(escape_hex(c.text.c_str(), buf.data(), c.capacity, c.rule), c.result);
        EXPECT_EQ(buf[c.capacity], 'Z') << "written past the capacity";
        if (c.capacity > 0) {
            EXPECT_EQ(std::string(buf.data()), c.expected);
        }
    }
}

}  // namespace
