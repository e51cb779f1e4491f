// Request smuggling shapes: the server reads no body, so Content-Length and
// Transfer-Encoding mean nothing to it, and it answers one request per
// connection, so bytes after the header block never become a second
// request. Each case gets exactly one response and one log line, and the
// file the trailing request asks for never appears.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/security/probe.hpp"
#include "tests/support/responses.hpp"

namespace {

using security::fenced_server;
using support::parse_response;
using support::parsed_response;
using support::split_tabs;

// Every payload ends in CR LF CR LF. Should the server read it in one go,
// the trailing bytes are then header lines of the first request, whose
// own Host line would be a second one and make its answer a 400: a case
// that expects another answer shows that they were not read as such.
const std::string trailing = "GET /secret.txt HTTP/1.1\r\nHost: x\r\n\r\n";

struct smuggle_case {
    const char* name;
    std::string bytes;
    int status;
    std::string body;    // what a GET of /a.txt gets
    std::string target;  // as logged
};

std::string with_length(const std::string& head, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Smuggling, OneRequestPerConnection) {
    fenced_server server;
    server.write("a.txt", "alpha");
    server.write("secret.txt", server.marker);
    const auto secrets = security::secrets_with_passwd({server.marker});
    const std::string get_a = "GET /a.txt HTTP/1.1\r\nHost: x\r\n";
    const std::string chunked = "5\r\nhello\r\n0\r\n\r\n" + trailing;
    const std::vector<smuggle_case> cases = {
        {"Content-Length body holding a request", with_length(get_a, trailing), 200, "alpha",
         "/a.txt"},
        {"chunked body holding a request",
         get_a + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + trailing, 200, "alpha", "/a.txt"},
        {"chunked with data", get_a + "Transfer-Encoding: chunked\r\n\r\n" + chunked, 200, "alpha",
         "/a.txt"},
        {"both framing fields",
         get_a + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + trailing, 200,
         "alpha", "/a.txt"},
        {"two differing lengths",
         get_a + "Content-Length: 0\r\nContent-Length: 38\r\n\r\n" + trailing, 200, "alpha",
         "/a.txt"},
        {"negative length", get_a + "Content-Length: -1\r\n\r\n" + trailing, 200, "alpha",
         "/a.txt"},
        {"blank before the colon", get_a + "Content-Length : 38\r\n\r\n" + trailing, 200, "alpha",
         "/a.txt"},
        {"obfuscated encodings",
         get_a + "Transfer-Encoding: chunked, identity\r\n Transfer-Encoding: chunked\r\n"
                 "Transfer-Encoding:\tchunked\r\ntransfer-encoding: CHUNKED\r\n\r\n0\r\n\r\n" +
             trailing,
         400, support::status_page(400, "Bad Request"), "/a.txt"},
        {"pipelined requests", get_a + "\r\n" + trailing, 200, "alpha", "/a.txt"},
        {"HTTP/1.0 then a request", "GET /a.txt HTTP/1.0\r\n\r\n" + trailing, 200, "alpha",
         "/a.txt"},
        {"HEAD then GET", "HEAD /a.txt HTTP/1.1\r\nHost: x\r\n\r\n" + trailing, 200, "",
         "/a.txt"},
        {"keep-alive asked for", get_a + "Connection: keep-alive\r\n\r\n" + trailing, 200, "alpha",
         "/a.txt"},
        {"continue expected", get_a + "Expect: 100-continue\r\nContent-Length: 38\r\n\r\n" +
                                  trailing,
         200, "alpha", "/a.txt"},
        {"POST with a body", with_length("POST /a.txt HTTP/1.1\r\nHost: x\r\n", trailing), 405,
         support::status_page(405, "Method Not Allowed"), ""},
        {"bad first request", "GET /a.txt HTTP/1.1\r\nHost : x\r\n\r\n" + trailing, 400,
         support::status_page(400, "Bad Request"), "/a.txt"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const smuggle_case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string raw = server.send(c.bytes);
        EXPECT_EQ(security::leaked(raw, secrets), "");
        EXPECT_EQ(security::occurrences(raw, "HTTP/1."), 1u) << raw;
        parsed_response response = parse_response(raw);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.field("Connection"), "close");
        EXPECT_EQ(response.body, c.body);
        ASSERT_TRUE(server.srv.server->wait_log_lines(i + 1));
        const std::vector<std::string> lines = server.srv.server->log_lines();
        ASSERT_EQ(lines.size(), i + 1);
        const std::vector<std::string> fields = split_tabs(lines[i]);
        ASSERT_EQ(fields.size(), 5u) << lines[i];
        EXPECT_EQ(fields[2], std::to_string(c.status));
        EXPECT_EQ(fields[4], c.target);
    }
    // A last, plain request: had any connection produced a second answer,
    // its line would be among these.
    EXPECT_EQ(parse_response(server.get("/a.txt")).status, 200);
    ASSERT_TRUE(server.srv.server->wait_log_lines(cases.size() + 1));
    const std::vector<std::string> lines = server.srv.server->log_lines();
    EXPECT_EQ(lines.size(), cases.size() + 1);
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("/secret.txt"), std::string::npos) << line;
}

}  // namespace
