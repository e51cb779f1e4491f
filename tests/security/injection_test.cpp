// Control bytes, CR and LF in the target and the Host field: a redirect
// carries them percent-encoded, so no client byte can start a header line
// of its own, and the access log shows them as \xNN, so that every
// connection stays one line of five fields.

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

// Empty when every CR and LF of the header block belongs to a CR LF line
// end, else what is wrong.
std::string header_line_ends(const std::string& raw) {
    const size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return "no end of header";
    const std::string header = raw.substr(0, end + 2);
    for (size_t i = 0; i < header.size(); ++i) {
        if (header[i] == '\r' && (i + 1 == header.size() || header[i + 1] != '\n'))
            return "lone CR at " + std::to_string(i);
        if (header[i] == '\n' && (i == 0 || header[i - 1] != '\r'))
            return "lone LF at " + std::to_string(i);
    }
    return "";
}

struct injection_case {
    const char* name;
    std::string request;
    int status;
    std::string location;  // checked when status is 301
    std::string log_host;
    std::string log_target;
};

// Sends each case in turn and checks the answer's header and the log line
// it produced; lines are awaited one by one so that they keep their order.
void expect_cases(const fenced_server& server, const std::vector<injection_case>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
        const injection_case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string raw = server.send(c.request);
        EXPECT_EQ(header_line_ends(raw), "");
        parsed_response response = parse_response(raw);
        EXPECT_EQ(response.status, c.status);
        if (c.status == 301) {
            EXPECT_EQ(response.field("Location"), c.location);
            EXPECT_EQ(response.field_names(),
                      (std::vector<std::string>{"Date", "Connection", "Location"}));
        } else {
            EXPECT_FALSE(response.field("Location").has_value());
        }

        ASSERT_TRUE(server.srv.server->wait_log_lines(i + 1));
        const std::string log = server.srv.server->stdout_text();
        ASSERT_EQ(security::occurrences(log, "\n"), i + 1) << log;
        const std::vector<std::string> lines = server.srv.server->log_lines();
        const std::vector<std::string> fields = split_tabs(lines.at(i));
        ASSERT_EQ(fields.size(), 5u) << lines.at(i);
        EXPECT_EQ(fields[2], std::to_string(c.status));
        EXPECT_EQ(fields[3], c.log_host);
        EXPECT_EQ(fields[4], c.log_target);
    }
}

std::string get(const std::string& target, const std::string& host = "localhost") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

class Injection : public ::testing::Test {
protected:
    Injection() {
        server.write("x\r\nSet-Cookie: a=b", "x");
        server.write("y\r\nSet-Cookie:a=b", "y");
        server.write("t\tab", "tab");
        server.write("e\x1b[2Jx", "escape");
        server.write("del\x7f", "del");
        server.write("bs\x08x", "backspace");
        server.srv.tree.make_dir("www/d\r\nX-Injected:1");
    }
    fenced_server server;
};

TEST_F(Injection, ControlBytesInTheTarget) {
    const std::string forged = "2026-01-01T00:00:00Z\t127.0.0.1\t200\tlocalhost\t/forged";
    expect_cases(server, {
        {"encoded CR LF and a header", get("/./x%0D%0ASet-Cookie:%20a=b"), 301,
         "/x%0D%0ASet-Cookie:%20a=b", "localhost", "/./x\\x0d\\x0aSet-Cookie: a=b"},
        {"raw CR LF and a header", get("/./y\r\nSet-Cookie:a=b"), 301,
         "/y%0D%0ASet-Cookie:a=b", "localhost", "/./y\\x0d\\x0aSet-Cookie:a=b"},
        {"directory slash after CR LF", get("/d%0d%0aX-Injected:1"), 301,
         "/d%0D%0AX-Injected:1/", "localhost", "/d\\x0d\\x0aX-Injected:1"},
        {"tab", get("/./t%09ab"), 301, "/t%09ab", "localhost", "/./t\\x09ab"},
        {"terminal escape", get("/./e%1b[2Jx"), 301, "/e%1B[2Jx", "localhost",
         "/./e\\x1b[2Jx"},
        {"DEL", get("/./del%7f"), 301, "/del%7F", "localhost", "/./del\\x7f"},
        {"backspace", get("/./bs%08x"), 301, "/bs%08x", "localhost", "/./bs\\x08x"},
        {"canonical name with CR LF", get("/x%0d%0aSet-Cookie:%20a=b"), 200, "", "localhost",
         "/x\\x0d\\x0aSet-Cookie: a=b"},
        {"missing target with a forged log line", get("/a%0a" + forged), 404, "", "localhost",
         "/a\\x0a2026-01-01T00:00:00Z\\x09127.0.0.1\\x09200\\x09localhost\\x09/forged"},
        {"missing target with CR LF CR LF", get("/n%0d%0a%0d%0a<html>"), 404, "", "localhost",
         "/n\\x0d\\x0a\\x0d\\x0a<html>"},
        {"every control byte", get("/%01%02%03%04%05%06%07%0b%0c%0e%0f%10%11%12%13%14%15%16"
                                   "%17%18%19%1a%1c%1d%1e%1f"),
         404, "", "localhost",
         "/\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x0b\\x0c\\x0e\\x0f\\x10\\x11\\x12\\x13\\x14"
         "\\x15\\x16\\x17\\x18\\x19\\x1a\\x1c\\x1d\\x1e\\x1f"},
        // Refused before the Host is read: the log shows the path up to the
        // zero byte and no host.
        {"NUL in the target", get("/n%00%0d%0aX:1"), 400, "", "", "/n"},
        {"rejected version keeps its target", "GET /v%0a%09 HTTP/9.9\r\nHost: h\r\n\r\n", 505,
         "", "", "/v\\x0a\\x09"},
    });
}

TEST_F(Injection, ControlBytesInTheHost) {
    expect_cases(server, {
        {"lone CR", get("/missing", "a\rb"), 404, "", "a\\x0db", "/missing"},
        // The text after the last colon is taken for a port and dropped.
        {"lone LF and a forged line", get("/missing", "a\n2026-01-01T00:00:00Z\t1.2.3.4"), 404,
         "", "a\\x0a2026-01-01T00:00", "/missing"},
        {"tab", get("/missing", "a\tb"), 404, "", "a\\x09b", "/missing"},
        // A ']' makes it a bracket form, which this is not: 400, and the
        // value stays as it came.
        {"terminal escape", get("/missing", "\x1b]0;title\x07"), 400, "",
         "\\x1b]0;title\\x07", "/missing"},
        {"DEL and high bytes", get("/missing", "\x7f\xc3\xa9"), 404, "", "\\x7f\xc3\xa9",
         "/missing"},
    });
}

// The longest target and Host the parser keeps, made of control bytes
// only: each becomes four characters. The Host is shown whole; the target
// is cut so that the line fits one write of 4,096 bytes, between two escaped
// bytes, and ends with a lone backslash.
TEST_F(Injection, LongestFieldsOfControlBytes) {
    const std::string host(199, '\x01');
    const std::string head = "GET /";
    const std::string tail = " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    const std::string target_bytes(4096 - head.size() - tail.size(), '\x1f');
    const std::string request = head + target_bytes + tail;
    ASSERT_EQ(request.size(), 4096u);
    EXPECT_EQ(parse_response(server.send(request)).status, 404);
    ASSERT_TRUE(server.srv.server->wait_log_lines(1));
    const std::vector<std::string> lines = server.srv.server->log_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::vector<std::string> fields = split_tabs(lines[0]);
    ASSERT_EQ(fields.size(), 5u);
    std::string escaped_host;
    for (size_t i = 0; i < host.size(); ++i) escaped_host += "\\x01";
    std::string escaped_target = "/";
    for (size_t i = 0; i < target_bytes.size(); ++i) escaped_target += "\\x1f";
    EXPECT_EQ(fields[3], escaped_host);
    EXPECT_LE(lines[0].size() + 1, 4096u);
    EXPECT_GT(lines[0].size() + 1, 4096u - 4);
    const std::string& shown = fields[4];
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown.back(), '\\');
    EXPECT_EQ(shown.substr(0, shown.size() - 1),
              escaped_target.substr(0, shown.size() - 1));
    EXPECT_EQ((shown.size() - 2) % 4, 0u) << "a \\x1f is never split";
}

// With virtual hosts the Location names the canonical host, never the
// client's Host field, and the target in it is encoded the same way.
TEST(InjectionVhosts, LocationCarriesTheCanonicalHostAndAnEncodedTarget) {
    fenced_server server({"-v", "example.org example site/"});
    server.write("site/x\r\nSet-Cookie:a=b", "x");
    const std::string origin = "//example.org:" + std::to_string(server.srv.port);
    expect_cases(server, {
        {"host with CR", get("/x.txt", "example\r"), 404, "", "example\\x0d", "/x.txt"},
        {"host with a header after LF", get("/./y\r\nSet-Cookie:a=b", "example\nSet-Cookie: c=d"),
         404, "", "example\\x0aSet-Cookie", "/./y\\x0d\\x0aSet-Cookie:a=b"},
        {"alias with control bytes", get("/x%0d%0aSet-Cookie:a=b", "\x01" "example\x1b"), 301,
         origin + "/x%0D%0ASet-Cookie:a=b", "\\x01example\\x1b", "/x\\x0d\\x0aSet-Cookie:a=b"},
        {"non-canonical target", get("/./x\r\nSet-Cookie:a=b", "example.org"), 301,
         origin + "/x%0D%0ASet-Cookie:a=b", "example.org", "/./x\\x0d\\x0aSet-Cookie:a=b"},
    });
}

}  // namespace
