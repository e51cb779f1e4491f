// The records and their constant tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/records.hpp"

namespace {

// Checks the table from two sides: a count over each index below REASON_COUNT, then every listed
// phrase both through the function and straight from the array.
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
    // The count catches a phrase that the list above does not know. Giving a further status a
    // phrase means adding a row to the list and raising the 13.
    int with_phrase = 0;
    for (int status = 0; status < static_cast<int>(REASON_COUNT); ++status) {
        if (http_reason_phrase(status)[0] != '\0') ++with_phrase;
    }
    EXPECT_EQ(with_phrase, 13);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_STREQ(http_reason_phrase(c.status), c.phrase);
        // This indexes the array with no bounds check, so a status added to the list must be below
        // REASON_COUNT.
        EXPECT_STREQ(reason_phrases.phrases[c.status], c.phrase);
    }
}

TEST(ReasonPhrases, OtherCodesAreEmpty) {
    // The codes include gaps between known statuses, 506 just after the last phrase, and -1, which
    // is no array index and has to be turned away before the table is read.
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
    // Written in the order of the response field enumeration. The loop runs to
    // RESPONSE_FIELD_COUNT, so a new field needs its name here too, or the loop reads past the
    // end.
    const char* const expected[] = {"Accept-Ranges",  "Allow",         "Location",    "Last-Modified",
                                    "Content-Length", "Content-Range", "Content-Type"};
    for (size_t i = 0; i < RESPONSE_FIELD_COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(response_field_names[i], expected[i]);
    }
}

TEST(Records, ZeroFilledRequestReadsAsGetWithNothingElse) {
    http_request request{};
    // Holds only while METHOD_GET is the enumerator with the value 0.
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
    // First and last both 0 is also what the one-byte range bytes=0-0 gives, so these two values
    // alone do not tell whether a range was chosen.
    EXPECT_EQ(response.range_first, 0u);
    EXPECT_EQ(response.range_last, 0u);
}

}  // namespace
