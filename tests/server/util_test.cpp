// strtonum, selvin::reallocarray and split_tokens: the small helpers that
// the command line and the range parser build on.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "server/server.hpp"

namespace {

// Checks three helpers by calling them directly and comparing return values, outputs and errno.
// Tables of cases drive strtonum, the overflow checks and split_tokens, while behaviour across
// several calls has tests of its own. Outputs and errno are mostly preset to a marker before a
// call, so a value left untouched can be told from one the helper wrote. Blocks and tokens that
// come back are freed by the test.
constexpr int64_t int64_min = std::numeric_limits<int64_t>::min();
constexpr int64_t int64_max = std::numeric_limits<int64_t>::max();
constexpr int64_t int32_max = std::numeric_limits<int32_t>::max();

// An errno value that none of the cases produces, to see it restored.
constexpr int errno_before = EINTR;

// Both bounds are inclusive. A failing row expects value 0, and its error text also decides which
// errno the test expects.
struct strtonum_case {
    const char* text;
    int64_t lowest;
    int64_t highest;
    int64_t value;
    const char* error;  // null: success
};

// Zero is also a valid result: "0" in [0, 0] succeeds with 0 while "0" in [1, 10] fails with 0, so
// only the error text tells them apart.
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
        // Starts non-null so that the null check on success proves the call stored null itself.
        const char* error = "not set";
        errno = errno_before;
        int64_t value = strtonum(c.text, c.lowest, c.highest, &error);
        // Copied at once, because the checks that follow may change errno themselves.
        int errno_after = errno;
        EXPECT_EQ(value, c.value);
        if (c.error == nullptr) {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(errno_after, errno_before);
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_STREQ(error, c.error);
            // Both range errors share ERANGE; only "invalid" maps to EINVAL.
            EXPECT_EQ(errno_after, strcmp(c.error, "invalid") == 0 ? EINVAL : ERANGE);
        }
    }
}

TEST(Strtonum, WithoutErrorTextPlace) {
    errno = errno_before;
    EXPECT_EQ(strtonum("42", 0, 100, nullptr), 42);
    EXPECT_EQ(errno, errno_before);
    // errno is not reset between these calls: 420 is above 100 and leaves ERANGE, which "4z" must
    // then replace with EINVAL.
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
    // Two null pointers would also compare equal below.
    ASSERT_NE(first, nullptr);
    // Compares addresses, not characters: both failures must yield the very same string.
    EXPECT_EQ(first, second);
    (void)strtonum("1", 1, 2, &first);
    EXPECT_EQ(first, nullptr);
}

TEST(Reallocarray, AllocatesAndGrowsKeepingContent) {
    errno = 0;
    auto* block = static_cast<uint32_t*>(selvin::reallocarray(nullptr, 4, sizeof(uint32_t)));
    ASSERT_NE(block, nullptr);
    for (uint32_t i = 0; i < 4; i++) block[i] = 0xa0 + i;
    // Grows from 16 to 4000 bytes, which may move the block, so only the returned pointer is used
    // from here on.
    auto* grown = static_cast<uint32_t*>(selvin::reallocarray(block, 1000, sizeof(uint32_t)));
    ASSERT_NE(grown, nullptr);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(grown[i], 0xa0 + i);
    grown[999] = 7;  // the whole new size is usable (AddressSanitizer checks)
    free(grown);
}

TEST(Reallocarray, OverflowFailsWithEnomemAndKeepsOldBlock) {
    struct overflow_case {
        uint64_t count;
        uint64_t size;
    };
    constexpr uint64_t two_32 = uint64_t{1} << 32;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // Each product exceeds 64 bits, and some wrap to small sizes: 2^32 * 2^32 becomes 0, max * max
    // becomes 1, and (max / 3 + 1) * 3 becomes 2. An unchecked multiplication would then ask for a
    // tiny block instead of failing.
    constexpr overflow_case cases[] = {
        {two_32, two_32},
        {max, 2},
        {2, max},
        {max, max},
        {two_32 + 1, two_32},
        {two_32 - 1, two_32 + 2},
        {(max / 3) + 1, 3},
    };
    char* block = static_cast<char*>(malloc(16));
    ASSERT_NE(block, nullptr);
    // Ten characters plus the terminating null.
    memcpy(block, "still here", 11);
    for (const overflow_case& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " size " + std::to_string(c.size));
        // Cleared for each row so that ENOMEM from the previous one cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(selvin::reallocarray(block, c.count, c.size), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        // Reading the old block would be reported by AddressSanitizer had it
        // been freed or moved.
        EXPECT_STREQ(block, "still here");
    }
    free(block);
}

TEST(Reallocarray, ZeroCountIsNoOverflow) {
    errno = 0;
    void* block = selvin::reallocarray(nullptr, 0, std::numeric_limits<uint64_t>::max());
    // A request for zero bytes may give null or a pointer, so only errno is checked; free accepts
    // both.
    EXPECT_NE(errno, ENOMEM);
    free(block);
}

// A slot value that is not a heap block: freeing it would be reported.
char not_a_token;

// A result of 0 is success and 1 is failure. Failing rows list no tokens, so every slot within the
// count must be null.
struct split_case {
    const char* text;
    size_t slot_count;
    int result;
    std::vector<const char*> tokens;  // the filled slots; the rest are null
};

const split_case split_cases[] = {
    {"a b\\ c d", 4, 0, {"a", "b c", "d"}},
    {"a b c", 3, 0, {"a", "b", "c"}},
    {"one", 1, 0, {"one"}},
    {"a    b", 3, 0, {"a", "b"}},
    {"a\\b c", 2, 0, {"a\\b", "c"}},
    {"a\\", 2, 0, {"a\\"}},
    {"a\\\\ b", 2, 0, {"a\\ b"}},
    {"\\ a", 2, 0, {" a"}},
    {"a\\ ", 2, 0, {"a "}},
    {"\\", 1, 0, {"\\"}},
    {"x\\ y\\ z", 1, 0, {"x y z"}},
    {"a b c d", 3, 1, {}},
    {"x", 0, 1, {}},
    {" a b", 3, 1, {}},
    {"  a", 3, 1, {}},
    {"a b ", 3, 1, {}},
    {"a b   ", 3, 1, {}},
    {"", 3, 1, {}},
    {" ", 3, 1, {}},
    {nullptr, 3, 1, {}},
};

TEST(SplitTokens, Table) {
    for (const split_case& c : split_cases) {
        // Building a std::string from a null pointer is undefined, so the null row needs a
        // substitute.
        SCOPED_TRACE(std::string("text \"") + (c.text != nullptr ? c.text : "(null)") +
                     "\", slots " + std::to_string(c.slot_count));
        // The largest slot count in the table is 4, so at least one slot past the count is left to
        // check.
        char* slots[5];
        for (char*& slot : slots) slot = &not_a_token;
        int result = split_tokens(c.text, slots, c.slot_count);
        EXPECT_EQ(result, c.result);
        for (size_t i = 0; i < c.slot_count; i++) {
            SCOPED_TRACE("slot " + std::to_string(i));
            if (i < c.tokens.size()) {
                ASSERT_NE(slots[i], nullptr);
                // Stops the test before the marker could reach free below.
                ASSERT_NE(slots[i], &not_a_token);
                EXPECT_STREQ(slots[i], c.tokens[i]);
            } else {
                EXPECT_EQ(slots[i], nullptr);
            }
        }
        // Slots past the count are not the function's to touch.
        for (size_t i = c.slot_count; i < 5; i++) EXPECT_EQ(slots[i], &not_a_token);
        // The caller owns the tokens; free ignores the null slots.
        for (size_t i = 0; i < c.slot_count; i++) free(slots[i]);
    }
}

TEST(SplitTokens, TokensAreSeparateHeapCopies) {
    char text[] = "left right";
    char* slots[2] = {};
    ASSERT_EQ(split_tokens(text, slots, 2), 0);
    // Changing the source afterwards shows whether slot 0 still depends on it.
    text[0] = 'X';
    EXPECT_STREQ(slots[0], "left");
    EXPECT_NE(slots[0], slots[1]);
    // The token must not point into the source array.
    EXPECT_FALSE(slots[0] >= text && slots[0] < text + sizeof text);
    EXPECT_STREQ(slots[1], "right");
    // Freeing each token separately requires that each has its own allocation.
    free(slots[0]);
    free(slots[1]);
}

}  // namespace
