// format_bounded, which reports a text that does not fit, and the times
// in UTC: the HTTP date and the other forms the server writes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "base/records.hpp"

namespace {

TEST(FormatBounded, FitsUpToCapacityMinusOne) {
    struct format_case {
        size_t text_length;
        int expected;
        size_t stored_length;
    };
    // A 200-byte field holds 199 bytes of text and the terminator.
    const format_case cases[] = {
        {0, 0, 0}, {1, 0, 1}, {198, 0, 198}, {199, 0, 199}, {200, 1, 199}, {500, 1, 199},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text length " + std::to_string(c.text_length));
        const std::string text(c.text_length, 'x');
        char field[FIELD_CAPACITY + 8];
        std::memset(field, '#', sizeof field);
        EXPECT_EQ(format_bounded(field, FIELD_CAPACITY, "%s", text.c_str()), c.expected);
        EXPECT_EQ(std::strlen(field), c.stored_length);
        EXPECT_EQ(std::string(field), text.substr(0, c.stored_length));
        for (size_t i = FIELD_CAPACITY; i < sizeof field; ++i) {
            ASSERT_EQ(field[i], '#') << "written past the capacity at " << i;
        }
    }
}

TEST(FormatBounded, EmptyTextLeavesAnAbsentField) {
    char field[FIELD_CAPACITY];
    std::memset(field, 'z', sizeof field);
    EXPECT_EQ(format_bounded(field, sizeof field, "%s", ""), 0);
    EXPECT_EQ(field[0], '\0');
}

TEST(FormatBounded, FormatsNumbersAndSeveralValues) {
    char buf[32];
    EXPECT_EQ(format_bounded(buf, sizeof buf, "bytes %d-%d/%s", 5, 9, "100"), 0);
    EXPECT_STREQ(buf, "bytes 5-9/100");
    // "12345" needs six bytes with its terminator.
    EXPECT_EQ(format_bounded(buf, 6, "%d", 12345), 0);
    EXPECT_STREQ(buf, "12345");
    EXPECT_EQ(format_bounded(buf, 5, "%d", 12345), 1);
    EXPECT_STREQ(buf, "1234");
}

TEST(HttpDate, FormatsUtcWithTwoDigitDay) {
    struct date_case {
        time_t when;
        const char* text;
    };
    const date_case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1000000000, "Sun, 09 Sep 2001 01:46:40 GMT"},
        {1234567890, "Fri, 13 Feb 2009 23:31:30 GMT"},
        {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char buf[FIELD_CAPACITY];
        EXPECT_EQ(format_http_date(buf, sizeof buf, c.when), 0);
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(HttpDate, CapacityAndUnconvertibleTimes) {
    // The 29-character date needs 30 bytes with its terminator.
    char buf[64];
    EXPECT_EQ(format_http_date(buf, 30, 0), 0);
    EXPECT_STREQ(buf, "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(format_http_date(buf, 29, 0), 1);
    EXPECT_EQ(format_http_date(buf, 1, 0), 1);
    // A year beyond the broken-down time's range cannot be converted.
    EXPECT_EQ(format_http_date(buf, sizeof buf, static_cast<time_t>(LLONG_MAX)), 1);
}

TEST(FormatUtc, TheFormatGivenInUtc) {
    char buf[64];
    EXPECT_EQ(format_utc(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", 1234567890), 0);
    EXPECT_STREQ(buf, "2009-02-13T23:31:30Z");
    EXPECT_EQ(format_utc(buf, sizeof buf, "%F %H:%M", 1234567890), 0);
    EXPECT_STREQ(buf, "2009-02-13 23:31");
    // "2009-02-13 23:31" needs 17 bytes with its terminator.
    EXPECT_EQ(format_utc(buf, 16, "%F %H:%M", 1234567890), 1);
    EXPECT_EQ(format_utc(buf, sizeof buf, "%F", static_cast<time_t>(LLONG_MAX)), 1);
}

}  // namespace
