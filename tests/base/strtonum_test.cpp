// strtonum: the bounded conversion that the command line and the range
// parser build on.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "base/records.hpp"

namespace {

constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();
constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
// Kept as int64_t because it serves both as a bound and as an expected value.
constexpr int64_t int32_max = std::numeric_limits<int32_t>::max();

// An errno value that none of the cases produces, to see it restored.
constexpr int errno_before = EINTR;

// One call and its outcome. On failure value is 0, which can also be a valid result, as for "0" in
// [0, 0], so error is what tells the two apart.
struct strtonum_case {
    const char* text;
    int64_t lowest;
    int64_t highest;
    int64_t value;
    const char* error;  // null: success
};

// Blanks and a plus sign are accepted before the number, but nothing may follow it: " 7" gives 7
// and "7 " is invalid. Malformed text is invalid even when its leading digits are in range, as
// with "12x" in [1, 100]. Digits that overflow int64_t count as too large or too small by their
// sign, not as invalid.
constexpr strtonum_case strtonum_cases[] = {
    {"7", 1, 10, 7, nullptr},
    {"1", 1, 10, 1, nullptr},
    {"10", 1, 10, 10, nullptr},
    {"0", 1, 10, 0, "too small"},
    {"11", 1, 10, 0, "too large"},
    {"-5", -5, 5, -5, nullptr},
    {"-6", -5, 5, 0, "too small"},
    {"0", 0, 0, 0, nullptr},
    {" 7", 1, 10, 7, nullptr},
    {"\t7", 1, 10, 7, nullptr},
    {"+7", 1, 10, 7, nullptr},
    {"12x", 1, 100, 0, "invalid"},
    {"7 ", 1, 10, 0, "invalid"},
    {"0x10", 0, 100, 0, "invalid"},
    {"", 1, 10, 0, "invalid"},
    {"x", 1, 10, 0, "invalid"},
    {"-", 1, 10, 0, "invalid"},
    {"+", 1, 10, 0, "invalid"},
    {" ", 1, 10, 0, "invalid"},
    {"+-7", -10, 10, 0, "invalid"},
    // The range is checked before the text is looked at.
    {"5", 10, 1, 0, "invalid"},
    {"abc", 10, 1, 0, "invalid"},
    {"2147483647", 1, int32_max, int32_max, nullptr},
    {"2147483648", 1, int32_max, 0, "too large"},
    {"9223372036854775807", int64_min, int64_max, int64_max, nullptr},
    {"-9223372036854775808", int64_min, int64_max, int64_min, nullptr},
    {"9223372036854775808", int64_min, int64_max, 0, "too large"},
    {"-9223372036854775809", int64_min, int64_max, 0, "too small"},
    {"99999999999999999999", 1, 10, 0, "too large"},
    {"-99999999999999999999", 1, 10, 0, "too small"},
    // An underflow is too small even where the range reaches far down.
    {"-99999999999999999999", int64_min, 10, 0, "too small"},
    {"99999999999999999999", int64_min, int64_max, 0, "too large"},
};

TEST(Strtonum, ValueErrorTextAndErrno) {
    for (const strtonum_case& c : strtonum_cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\" in [" + std::to_string(c.lowest) +
                     ", " + std::to_string(c.highest) + "]");
        // A non-null start value shows that success really stores null instead of leaving the
        // pointer alone.
        const char* error = "not set";
        errno = errno_before;
        int64_t value = strtonum(c.text, c.lowest, c.highest, &error);
        // Saved at once, because the assertions and string work that follow may change errno.
        int errno_after = errno;
        EXPECT_EQ(value, c.value);
        if (c.error == nullptr) {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(errno_after, errno_before);
        } else {
            // Stops the whole test at the first missing error text, so later rows are not tried.
            ASSERT_NE(error, nullptr);
            EXPECT_STREQ(error, c.error);
            // Both range errors share ERANGE: "11" in [1, 10] sets ERANGE, while "12x" sets
            // EINVAL.
            EXPECT_EQ(errno_after, strcmp(c.error, "invalid") == 0 ? EINVAL : ERANGE);
        }
    }
}

// With a null error pointer, errno is the caller's only sign of failure: "420" returns 0, which
// lies within [0, 100]. The caller must therefore set errno to a known value beforehand, since
// success leaves it as it was.
TEST(Strtonum, WithoutErrorTextPlace) {
    errno = errno_before;
    EXPECT_EQ(strtonum("42", 0, 100, nullptr), 42);
    EXPECT_EQ(errno, errno_before);
    EXPECT_EQ(strtonum("420", 0, 100, nullptr), 0);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(strtonum("4z", 0, 100, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
}

// A failure clears the value a previous call stored; the texts are static.
TEST(Strtonum, ErrorTextsAreStaticAndReset) {
    const char* first = nullptr;
    const char* second = nullptr;
    (void)strtonum("0", 1, 2, &first);
    (void)strtonum("0", 1, 2, &second);
    ASSERT_NE(first, nullptr);
    // Compares the pointers, not the characters: two failures of the same kind return the same
    // string.
    EXPECT_EQ(first, second);
    (void)strtonum("1", 1, 2, &first);
    // first still held the "too small" text, so a caller can reuse one variable across calls.
    EXPECT_EQ(first, nullptr);
}

}  // namespace
