// Error responses, status pages and the wire form of a response, checked
// byte for byte against the real server on 127.0.0.1.

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"

namespace {

using support::error_response;
using support::file_field_names;
using support::mask_date;
using support::parse_response;
using support::running_server;

// The server is a member, so each test starts one of its own with an empty log.
// ParsingFailureStillAnswersAndIsLogged relies on this when it expects exactly one line.
class HttpErrors : public ::testing::Test {
protected:
    running_server srv;
};

TEST_F(HttpErrors, ErrorResponsesAreExact) {
    struct error_case {
        const char* name;
        std::string request;
        int status;
        const char* reason;
    };
    // GETX begins like a known method but goes on, and is malformed: 400. The words get and POST
    // match no known method at all: 405. A Host value of 200 bytes is one more than the longest
    // that is accepted.
    const std::vector<error_case> cases = {
        {"missing file", "GET /missing.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "Not Found"},
        {"method word too long", "GETX / HTTP/1.1\r\nHost: localhost\r\n\r\n", 400, "Bad Request"},
        {"lower-case method", "get / HTTP/1.1\r\nHost: localhost\r\n\r\n", 405,
         "Method Not Allowed"},
        {"unknown method", "POST / HTTP/1.1\r\nHost: localhost\r\n\r\n", 405,
         "Method Not Allowed"},
        {"version 1.2", "GET / HTTP/1.2\r\nHost: localhost\r\n\r\n", 505,
         "HTTP Version not supported"},
        {"200-byte Host", "GET / HTTP/1.1\r\nHost: " + std::string(200, 'h') + "\r\n\r\n", 431,
         "Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Date value is the one part that varies between runs. With it masked, the header and
        // the page can be compared as one string.
        EXPECT_EQ(mask_date(srv.request(c.request)), error_response(c.status, c.reason));
    }
}

TEST_F(HttpErrors, StatusPageIsTheFixedHtmlDocument) {
    const std::string expected =
        "<!DOCTYPE html>\n<html>\n\t<head>\n\t\t<title>404 Not Found</title>\n\t</head>\n"
        "\t<body>\n\t\t<h1>404 Not Found</h1>\n\t</body>\n</html>\n";
    auto response = parse_response(srv.get("/nothing-here"));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, expected);
    // An error page is sent without its length; the client finds its end when the connection
    // closes.
    EXPECT_FALSE(response.field("Content-Length").has_value());
}

TEST_F(HttpErrors, MethodNotAllowedHasAllowBeforeContentType) {
    auto response = parse_response(srv.request("DELETE / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(response.status_line, "HTTP/1.1 405 Method Not Allowed");
    // Comparing the whole list checks the order and also that no further field is present.
    EXPECT_EQ(response.field_names(),
              (std::vector<std::string>{"Date", "Connection", "Allow", "Content-Type"}));
    EXPECT_EQ(response.field("Allow"), "GET, HEAD");
}

TEST_F(HttpErrors, HeadOfAnErrorGetsTheHeaderAlone) {
    struct head_case {
        const char* name;
        const char* request;
        int status;
        const char* reason;
    };
    // In these requests the method is recognised before the failure is found, so the answer still
    // follows the rules of HEAD: the last argument of error_response, false, leaves out the page.
    // ReadFailureIsAnsweredAsGet shows the opposite case, where the method was never stored.
    const head_case cases[] = {
        {"missing file", "HEAD /missing HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "Not Found"},
        {"version rejected after the method", "HEAD / HTTP/1.2\r\n\r\n", 505,
         "HTTP Version not supported"},
        {"bad version word", "HEAD / http/1.1\r\n\r\n", 400, "Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mask_date(srv.request(c.request)), error_response(c.status, c.reason, false));
    }
}

TEST_F(HttpErrors, ReadFailureIsAnsweredAsGet) {
    // The stream ends before the empty line: the request record stays
    // zero-filled, so even a HEAD gets the page of 408.
    for (const char* partial : {"GET / HTTP/1.1\r\n", "HEAD / HTTP/1.1\r\nHost: x\r\n", ""}) {
        SCOPED_TRACE(partial);
        // Only the sending side is closed: the server sees the end of the stream while the client
        // can still read the answer.
        EXPECT_EQ(mask_date(support::raw_request_half_closed(srv.port, partial)),
                  error_response(408, "Request Time-out"));
    }
}

TEST_F(HttpErrors, ParsingFailureStillAnswersAndIsLogged) {
    // The request line is empty, so no method matches and the status is 405 rather than 400.
    auto raw = srv.request("\r\n\r\n");
    EXPECT_EQ(mask_date(raw), error_response(405, "Method Not Allowed"));
    // The log is written by another process, so having the answer does not prove that the line is
    // already there.
    ASSERT_TRUE(srv.server->wait_log_lines(1));
    auto lines = srv.server->log_lines();
    ASSERT_EQ(lines.size(), 1u);
    // time, client, status, then the empty host and target of a request
    // whose method was not recognised
    const std::string_view line = lines[0];
    const size_t after_time = line.find('\t');
    ASSERT_NE(after_time, std::string_view::npos) << line;
    // The time differs from run to run, so only its width of 20 characters is checked. Everything
    // after it is compared exactly: four tabs separate five fields, and the last two are empty.
    EXPECT_EQ(after_time, 20u) << line;
    EXPECT_EQ(line.substr(after_time), "\t127.0.0.1\t405\t\t");
}

TEST_F(HttpErrors, FileResponseFieldOrder) {
    // The file is created while the server is already running, and the next request must find it.
    srv.tree.write_file("a.txt", "0123456789");
    auto whole = parse_response(srv.get("/a.txt"));
    EXPECT_EQ(whole.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(whole.field_names(), file_field_names());
    EXPECT_EQ(whole.field("Connection"), "close");

    // Offsets 2 to 4 inclusive are the three bytes "234". A partial response has a field list of
    // its own, which file_field_names(true) gives.
    auto part = parse_response(srv.get("/a.txt", "localhost", "Range: bytes=2-4\r\n"));
    EXPECT_EQ(part.status_line, "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(part.field_names(), file_field_names(true));
    EXPECT_EQ(part.body, "234");
}

TEST_F(HttpErrors, StatusLineNamesHttp11ForAnHttp10Request) {
    srv.tree.write_file("a.txt", "hello");
    // No Host field is needed here because the server runs without -v. In HttpParse, where virtual
    // hosts are set, a request without Host gets 404.
    auto response = parse_response(srv.request("GET /a.txt HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(response.body, "hello");
    auto missing = parse_response(srv.request("GET /nope HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(missing.status_line, "HTTP/1.1 404 Not Found");
}

TEST_F(HttpErrors, DateIsTheCurrentTimeInUtc) {
    // The status is left unchecked, since the Date field belongs to error responses as well as to
    // files.
    auto response = parse_response(srv.get("/"));
    auto date = response.field("Date");
    ASSERT_TRUE(date.has_value());
    tm parts{};
    // strptime returns the first character it did not consume, so the check for '\0' below refuses
    // text after GMT. It also accepts looser forms, such as a one-digit day, which is why the
    // result is formatted again and compared.
    const char* end = strptime(date->c_str(), "%a, %d %b %Y %T GMT", &parts);
    ASSERT_NE(end, nullptr) << *date;
    EXPECT_EQ(*end, '\0') << *date;
    // timegm recomputes the day of the week; formatting the time again must
    // give the same text: the two-digit day, the English names, the right
    // weekday and the 24-hour clock.
    const time_t when = timegm(&parts);
    char again[64];
    ASSERT_GT(strftime(again, sizeof again, "%a, %d %b %Y %T GMT", &parts), 0u);
    EXPECT_EQ(*date, again);
    // A generous window: it tells UTC from a local time zone, not speed.
    double offset = difftime(when, time(nullptr));
    // A clock in a zone one hour away would be off by 3600 seconds, far outside these 600 on
    // either side.
    EXPECT_LT(offset, 600.0);
    EXPECT_GT(offset, -600.0);
}

TEST_F(HttpErrors, LastModifiedFormat) {
    struct date_case {
        time_t mtime;
        const char* expected;
    };
    // Zero is an ordinary time here, not a sign that none is known. The second date has a
    // one-digit day, which must be padded to "05".
    const date_case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1709596800, "Tue, 05 Mar 2024 00:00:00 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
    };
    srv.tree.write_file("d.txt", "x");
    // One file and one server serve all the cases, so each new time must show in the very next
    // response.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        srv.tree.set_mtime("d.txt", c.mtime);
        EXPECT_EQ(parse_response(srv.get("/d.txt")).field("Last-Modified"), c.expected);
    }
}

}  // namespace
