// The records, their constant tables and format_bounded.
#include <gtest/gtest.h>

#include <cstring>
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

TEST(ReasonPhrases, ThirteenCodesByteExact) {
    struct reason_case {
        int status;
        const char* phrase;
    };
    const reason_case cases[] = {
        {200, "OK"},
        {206, "Partial Content"},
        {301, "Moved Permanently"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Time-out"},
        {416, "Range Not Satisfiable"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {505, "HTTP Version not supported"},
    };
    int with_phrase = 0;
    for (int status = 0; status < static_cast<int>(REASON_COUNT); ++status) {
        if (http_reason_phrase(status)[0] != '\0') ++with_phrase;
    }
    EXPECT_EQ(with_phrase, 13);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_STREQ(http_reason_phrase(c.status), c.phrase);
        EXPECT_STREQ(reason_phrases.phrases[c.status], c.phrase);
    }
}

TEST(ReasonPhrases, OtherCodesAreEmpty) {
    const int codes[] = {0, 1, 100, 199, 201, 302, 401, 418, 501, 504, 505 + 1, 600, -1, 100000};
    for (int code : codes) {
        SCOPED_TRACE(code);
        ASSERT_NE(http_reason_phrase(code), nullptr);
        EXPECT_STREQ(http_reason_phrase(code), "");
    }
}

TEST(Tables, NamesIndexedByTheirEnumerations) {
    EXPECT_STREQ(method_names[METHOD_GET], "GET");
    EXPECT_STREQ(method_names[METHOD_HEAD], "HEAD");
    EXPECT_STREQ(request_field_names[IN_HOST], "Host");
    EXPECT_STREQ(request_field_names[IN_RANGE], "Range");
    EXPECT_STREQ(request_field_names[IN_IF_MODIFIED_SINCE], "If-Modified-Since");
    const char* const expected[] = {"Accept-Ranges",  "Allow",         "Location",    "Last-Modified",
                                    "Content-Length", "Content-Range", "Content-Type"};
    for (size_t i = 0; i < RESPONSE_FIELD_COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(response_field_names[i], expected[i]);
    }
}

TEST(Records, ZeroFilledRequestReadsAsGetWithNothingElse) {
    http_request request{};
    EXPECT_EQ(request.method, METHOD_GET);
    EXPECT_STREQ(request.target, "");
    for (size_t i = 0; i < REQUEST_FIELD_COUNT; ++i) EXPECT_STREQ(request.fields[i], "");
}

TEST(Records, ZeroFilledResponseCarriesTheStatusPage) {
    http_response response{};
    EXPECT_EQ(response.body_kind, BODY_STATUS_PAGE);
    EXPECT_EQ(response.status, 0);
    for (size_t i = 0; i < RESPONSE_FIELD_COUNT; ++i) EXPECT_STREQ(response.fields[i], "");
    EXPECT_STREQ(response.uri, "");
    EXPECT_STREQ(response.path, "");
    EXPECT_EQ(response.range_first, 0u);
    EXPECT_EQ(response.range_last, 0u);
}

}  // namespace
