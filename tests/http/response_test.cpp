// Error responses, the response header, body dispatch, status pages and
// formatted writes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>
#include <utility>

#include "http/http.hpp"
#include "listing/listing.hpp"
#include "tests/support/captures.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

using support::capture_writes;
using support::mask_date;
using support::status_page;

// Writes to a closed peer must fail with EPIPE rather than end the test run.
[[maybe_unused]] const bool sigpipe_ignored = support::ignore_sigpipe();

// Formats the time with gmtime_r and strftime, without calling any server code, so the Date test
// has a second result to compare with. For 1000000000 it gives "Sun, 09 Sep 2001 01:46:40 GMT".
// The names from %a and %b are English as long as the process stays in the C locale.
std::string reference_date(time_t when) {
    tm broken{};
    gmtime_r(&when, &broken);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &broken);
    return text;
}

// Overwrites the struct with non-zero bytes, so a member that the code under test forgets to set
// shows up as 'g' instead of passing as an empty string or a zero.
void fill_garbage(http_response& response) {
    std::memset(&response, 'g', sizeof response);
    // A valid enumerator must replace the garbage in the enum. It is deliberately not
    // BODY_STATUS_PAGE, the kind the test expects, so the check proves that the kind was written.
    response.body_kind = BODY_FILE;
    // With a terminator in the last byte, a string check on an uncleared array reads a long run of
    // 'g' and stops inside the array.
    for (auto& field : response.fields) field[FIELD_CAPACITY - 1] = '\0';
    response.uri[TARGET_CAPACITY - 1] = '\0';
    response.path[TARGET_CAPACITY - 1] = '\0';
}

// The enumerators serve as indexes into the table, so reordering either one alone would send a
// response through the wrong sender.
TEST(BodySenders, IndexedByBodyKind) {
    EXPECT_EQ(body_senders[BODY_STATUS_PAGE], &body_status_page);
    EXPECT_EQ(body_senders[BODY_FILE], &body_file);
    EXPECT_EQ(body_senders[BODY_LISTING], &body_listing);
}

TEST(FillError, StatusPageWithContentTypeAndAllowOnlyFor405) {
    const int statuses[] = {301, 304, 400, 403, 404, 405, 408, 416, 431, 500, 505};
    for (int status : statuses) {
        SCOPED_TRACE(status);
        http_request request{};
        http_response response;
        // The response is left uninitialized above because this call overwrites the whole of it.
        fill_garbage(response);
        http_fill_error(request, response, status);
        EXPECT_EQ(response.body_kind, BODY_STATUS_PAGE);
        EXPECT_EQ(response.status, status);
        // The loop runs over the whole field table, so a field added to it must either stay empty
        // in error responses or get a branch of its own here.
        for (size_t i = 0; i < RESPONSE_FIELD_COUNT; ++i) {
            SCOPED_TRACE(response_field_names[i]);
            if (i == OUT_CONTENT_TYPE) {
                EXPECT_STREQ(response.fields[i], "text/html; charset=utf-8");
            } else if (i == OUT_ALLOW && status == 405) {
                EXPECT_STREQ(response.fields[i], "GET, HEAD");
            } else {
                EXPECT_STREQ(response.fields[i], "");
            }
        }
        EXPECT_STREQ(response.uri, "");
        EXPECT_STREQ(response.path, "");
        EXPECT_EQ(response.range_first, 0u);
        EXPECT_EQ(response.range_last, 0u);
    }
}

TEST(WriteHeader, StatusLineDateConnectionAndFieldsInTableOrder) {
    http_response response{};
    response.status = 206;
    // Filled in reverse so that the order on the wire comes from the table.
    const char* values[RESPONSE_FIELD_COUNT] = {"bytes", "GET, HEAD", "/x", "Sun, 09 Sep 2001 01:46:40 GMT",
                                                "10",    "bytes 0-9/100", "text/plain; charset=utf-8"};
    // The condition tests i before lowering it, so the loop runs from RESPONSE_FIELD_COUNT - 1
    // down to 0 without tripping over the unsigned wrap. The values stand in table order, one for
    // each entry: a field added to the table without a text here would leave a null pointer for
    // strcpy.
    for (size_t i = RESPONSE_FIELD_COUNT; i-- > 0;) std::strcpy(response.fields[i], values[i]);
    // The clock is read on both sides of the write because the second may change during it. The
    // Date then has to lie between the two readings, not equal one of them.
    const time_t before = std::time(nullptr);
    const auto [status, wire] = capture_writes([&response](int fd) { return http_write_header(fd, response); });
    const time_t after = std::time(nullptr);
    EXPECT_EQ(status, 0);
    std::string date;
    // The date text moves into date and the word DATE takes its place, which lets the rest of the
    // header be compared byte for byte.
    EXPECT_EQ(mask_date(wire, &date),
              "HTTP/1.1 206 Partial Content\r\n"
              "Date: DATE\r\n"
              "Connection: close\r\n"
              "Accept-Ranges: bytes\r\n"
              "Allow: GET, HEAD\r\n"
              "Location: /x\r\n"
              "Last-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n"
              "Content-Length: 10\r\n"
              "Content-Range: bytes 0-9/100\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "\r\n");
    // The Date is the time of writing, in the HTTP date form.
    tm parsed{};
    const char* end = strptime(date.c_str(), "%a, %d %b %Y %T GMT", &parsed);
    // Must be an ASSERT, since the next line dereferences end.
    ASSERT_NE(end, nullptr) << date;
    EXPECT_EQ(*end, '\0') << date;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    const time_t shown = timegm(&parsed);
    EXPECT_GE(shown, before);
    EXPECT_LE(shown, after);
    // strptime accepts a weekday that does not fit the date and a day without its leading zero.
    // Formatting the parsed time again and comparing the texts catches both.
    EXPECT_EQ(date, reference_date(shown));
}

// Each case fills at most one field. The others must leave no header line at all, not a name with
// an empty value.
TEST(WriteHeader, OnlyNonEmptyFieldsAreSent) {
    struct header_case {
        int status;
        size_t field;  // RESPONSE_FIELD_COUNT for none
        std::string expected;
    };
    const header_case cases[] = {
        {304, RESPONSE_FIELD_COUNT, "HTTP/1.1 304 Not Modified\r\nDate: DATE\r\nConnection: close\r\n\r\n"},
        {301, OUT_LOCATION,
         "HTTP/1.1 301 Moved Permanently\r\nDate: DATE\r\nConnection: close\r\nLocation: v\r\n\r\n"},
        {416, OUT_CONTENT_RANGE,
         "HTTP/1.1 416 Range Not Satisfiable\r\nDate: DATE\r\nConnection: close\r\nContent-Range: v\r\n\r\n"},
        {505, OUT_CONTENT_TYPE,
         "HTTP/1.1 505 HTTP Version not supported\r\nDate: DATE\r\nConnection: close\r\nContent-Type: "
         "v\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        http_response response{};
        response.status = c.status;
        // RESPONSE_FIELD_COUNT is one past the last field, so the comparison keeps the "none" case
        // from writing outside the array.
        if (c.field < RESPONSE_FIELD_COUNT) std::strcpy(response.fields[c.field], "v");
        const auto [status, wire] = capture_writes([&response](int fd) { return http_write_header(fd, response); });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(mask_date(wire), c.expected);
    }
}

// The far end is closed before the write, which therefore fails at once. The result is a status,
// 408, not a plain error flag.
TEST(WriteHeader, ClosedPeerGives408) {
    support::socket_pair pair;
    pair.close_far();
    http_response response{};
    http_request request{};
    http_fill_error(request, response, 404);
    EXPECT_EQ(http_write_header(pair.near, response), 408);
}

TEST(WriteBody, HeadGetsNoBodyWhateverTheKind) {
    struct head_case {
        const char* name;
        body_kind kind;
        int status;
    };
    const head_case cases[] = {
        {"status page", BODY_STATUS_PAGE, 505},
        {"file that does not exist", BODY_FILE, 200},
        {"listing of a missing directory", BODY_LISTING, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http_request request{};
        request.method = METHOD_HEAD;
        http_response response{};
        response.body_kind = c.kind;
        response.status = c.status;
        // Nothing exists at this path. If HEAD reached the file sender by mistake, the result
        // would be 403, as the GET test below shows for the same path, and a status page sent by
        // mistake would leave bytes in wire.
        std::strcpy(response.path, "/nonexistent/selvin-test/none");
        std::strcpy(response.uri, "/none/");
        const auto [status, wire] =
            capture_writes([&](int fd) { return http_write_body(fd, response, request); });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(wire, "");
    }
}

TEST(WriteBody, GetDispatchesOnBodyKind) {
    support::temp_tree tree;
    tree.write_file("body", "0123456789");
    const std::string path = tree.path("body");

    http_request request{};
    // Neither the method nor the body kind is set here: the first call relies on the zero values
    // being METHOD_GET and BODY_STATUS_PAGE.
    http_response response{};
    response.status = 404;
    // Not const, unlike in the other tests, because std::tie assigns the later results to the same
    // two names.
    auto [status, wire] = capture_writes([&](int fd) { return http_write_body(fd, response, request); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(wire, status_page(404, "Not Found"));

    response.body_kind = BODY_FILE;
    response.status = 206;
    std::strcpy(response.path, path.c_str());
    // Both ends of the range are inclusive, so 2 to 4 of "0123456789" is the three bytes "234".
    response.range_first = 2;
    response.range_last = 4;
    std::tie(status, wire) = capture_writes([&](int fd) { return http_write_body(fd, response, request); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(wire, "234");

    // The sender's failure comes back unchanged.
    std::strcpy(response.path, "/nonexistent/selvin-test/none");
    std::tie(status, wire) = capture_writes([&](int fd) { return http_write_body(fd, response, request); });
    EXPECT_EQ(status, 403);
    EXPECT_EQ(wire, "");
}

TEST(WholeErrorResponse, WireFormForGetAndHead) {
    struct error_case {
        int status;
        http_method method;
        std::string expected;
    };
    const std::string type = "Content-Type: text/html; charset=utf-8\r\n";
    // The 404 page is written out in full instead of coming from status_page, so the helper is
    // itself held against a literal text. The two HEAD cases end with the blank line after the
    // header.
    const error_case cases[] = {
        {405, METHOD_GET,
         "HTTP/1.1 405 Method Not Allowed\r\nDate: DATE\r\nConnection: close\r\nAllow: GET, HEAD\r\n" + type +
             "\r\n" + status_page(405, "Method Not Allowed")},
        {404, METHOD_GET,
         "HTTP/1.1 404 Not Found\r\nDate: DATE\r\nConnection: close\r\n" + type +
             "\r\n<!DOCTYPE html>\n<html>\n\t<head>\n\t\t<title>404 Not Found</title>\n\t</head>\n\t<body>\n"
             "\t\t<h1>404 Not Found</h1>\n\t</body>\n</html>\n"},
        {400, METHOD_GET,
         "HTTP/1.1 400 Bad Request\r\nDate: DATE\r\nConnection: close\r\n" + type + "\r\n" +
             status_page(400, "Bad Request")},
        {505, METHOD_HEAD, "HTTP/1.1 505 HTTP Version not supported\r\nDate: DATE\r\nConnection: close\r\n" + type +
                               "\r\n"},
        {408, METHOD_HEAD, "HTTP/1.1 408 Request Time-out\r\nDate: DATE\r\nConnection: close\r\n" + type + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        http_request request{};
        request.method = c.method;
        http_response response{};
        http_fill_error(request, response, c.status);
        // Header and body go to the same descriptor in this order. A non-zero result from the
        // header is returned at once, so no body follows a header that could not be sent.
        const auto [status, wire] = capture_writes([&](int fd) {
            if (int failed = http_write_header(fd, response)) return failed;
            return http_write_body(fd, response, request);
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(mask_date(wire), c.expected);
    }
}

// Calls the sender directly, so even 200 and 304 get a page here: choosing whether a status has a
// page is not its job. The expected phrase comes from http_reason_phrase itself, so this test
// checks the layout and leaves the wording to the literal texts above.
TEST(StatusPage, ExactPageForTheStatus) {
    const int statuses[] = {200, 304, 404, 408, 431, 500, 505};
    for (int code : statuses) {
        SCOPED_TRACE(code);
        http_response response{};
        response.status = code;
        const auto [status, wire] = capture_writes([&](int fd) { return body_status_page(fd, response); });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(wire, status_page(code, http_reason_phrase(code)));
    }
}

TEST(StatusPage, ClosedPeerGives408) {
    support::socket_pair pair;
    pair.close_far();
    http_response response{};
    response.status = 404;
    EXPECT_EQ(body_status_page(pair.near, response), 408);
}

// A failed formatted write returns 1, not an HTTP status like the 408 of the header and page
// writes, so a caller that reports a status cannot pass this result on as it is.
TEST(WriteFormatted, ClosedPeerFails) {
    support::socket_pair pair;
    pair.close_far();
    EXPECT_EQ(http_write_formatted(pair.near, "%s %d", "x", 1), 1);
}

TEST(WriteFormatted, FormatsOntoTheDescriptor) {
    const auto [status, wire] =
        capture_writes([](int fd) { return http_write_formatted(fd, "%s: %d\r\n", "Content-Length", 42); });
    EXPECT_EQ(status, 0);
    // The comparison covers the length too: exactly 20 bytes arrive, without the terminating null
    // of the formatted string.
    EXPECT_EQ(wire, "Content-Length: 42\r\n");
}

}  // namespace
