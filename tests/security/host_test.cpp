// Abuse of the Host field: values at and over the 199-byte limit, repeated
// Host lines, odd shapes and every bracket form. The field picks a virtual
// host by pattern and is otherwise never used: a redirect names the
// canonical host, and no file path is built from it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/security/probe.hpp"
#include "tests/support/responses.hpp"

namespace {

using security::fenced_server;
using security::repeated;
using support::parse_response;
using support::parsed_response;
using support::split_tabs;

class HostAbuse : public ::testing::Test {
protected:
    HostAbuse()
        : server({"-v", "example.org ^(www\\.)?example\\.org$ site/", "-v", "::1 ^::1$ v6/", "-v",
                  "xhost ^x+$ long/"}) {
        server.write("site/p.txt", "site");
        server.write("v6/p.txt", "six");
        server.write("long/p.txt", "long");
        origin_port = ":" + std::to_string(server.srv.port);
    }
    fenced_server server;
    std::string origin_port;
};

struct host_case {
    const char* name;
    std::string host_lines;  // header lines, each ended by CR LF
    int status;
    std::string location = "";  // checked when status is 301
    std::string body = "";      // checked when status is 200
};

TEST_F(HostAbuse, HostLinesTable) {
    const std::string x199(199, 'x');
    const std::string x200(200, 'x');
    const std::string port_199 = "example.org:" + std::string(199 - 12, '8');
    const std::string port_200 = "example.org:" + std::string(200 - 12, '8');
    const std::string evil_lines = repeated("Host: evil.test\r\n", 100);
    const std::vector<host_case> cases = {
        {"199 bytes", "Host: " + x199 + "\r\n", 301, "//xhost" + origin_port + "/p.txt"},
        {"200 bytes", "Host: " + x200 + "\r\n", 431},
        {"199 bytes with a port", "Host: " + port_199 + "\r\n", 200, "", "site"},
        {"200 bytes with a port", "Host: " + port_200 + "\r\n", 431},
        {"leading blanks are skipped, not counted", "Host:" + std::string(5, ' ') + x199 + "\r\n", 301,
         "//xhost" + origin_port + "/p.txt"},
        {"trailing blanks are part of the value", "Host: example.org   \r\n", 404},
        {"101 Host lines, the good one last", evil_lines + "Host: example.org\r\n", 400},
        {"101 Host lines, the good one first", "Host: example.org\r\n" + evil_lines, 400},
        {"too long line among many", evil_lines + "Host: " + x200 + "\r\nHost: example.org\r\n",
         400},
        {"empty Host after a good one", "Host: example.org\r\nHost:\r\n", 400},
        {"only blanks", "Host: \t \t\r\n", 404},
        {"no Host line", "", 404},
        {"list of hosts", "Host: example.org, evil.test\r\n", 404},
        {"user info", "Host: evil.test@example.org\r\n", 404},
        {"alias is redirected to the canonical host", "Host: WWW.Example.Org:1\r\n", 301,
         "//example.org" + origin_port + "/p.txt"},
        {"continuation line is refused", "Host: example.org\r\n evil.test\r\n", 400},
        {"blank before the colon", "Host : example.org\r\n", 400},
        {"longer field name", "Host-Override: evil.test\r\nHost: example.org\r\n", 400},
        {"colon as last byte", "Host: example.org:\r\n", 400},
        {"lone colon", "Host: :\r\n", 400},
        {"bracketed ::1", "Host: [::1]\r\n", 200, "", "six"},
        {"bracketed ::1 with a port", "Host: [::1]:8080\r\n", 200, "", "six"},
        {"bracketed ::1, colon last", "Host: [::1]:\r\n", 400},
        {"empty brackets", "Host: []\r\n", 400},
        {"nested brackets", "Host: [[::1]]\r\n", 400},
        {"two closing brackets", "Host: [::1]]\r\n", 400},
        {"two ports", "Host: [::1]:80:90\r\n", 400},
        {"zone index", "Host: [fe80::1%eth0]\r\n", 400},
        {"name in brackets", "Host: [example.org]\r\n", 400},
        {"blank inside the brackets", "Host: [::1 ]\r\n", 400},
        {"closing bracket alone", "Host: ]\r\n", 400},
        {"opening bracket alone", "Host: [\r\n", 404},
        {"unclosed bracket loses its port", "Host: [::1\r\n", 404},
        {"bare ::1 loses its last part", "Host: ::1\r\n", 404},
        {"mapped IPv4 address", "Host: [::ffff:127.0.0.1]\r\n", 404},
        {"long form of ::1 is another text", "Host: [0:0:0:0:0:0:0:1]\r\n", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw =
            server.send("GET /p.txt HTTP/1.1\r\n" + c.host_lines + "\r\n");
        parsed_response response = parse_response(raw);
        EXPECT_EQ(response.status, c.status);
        if (c.status == 301) {
            EXPECT_EQ(response.field("Location"), c.location);
        }
        if (c.status == 200) {
            EXPECT_EQ(response.body, c.body);
        }
    }
}

// A 199-byte value is kept whole; a 200-byte one is refused before it is
// stored, so the log shows no Host for it.
TEST_F(HostAbuse, LimitAsLogged) {
    const std::string x199(199, 'x');
    ASSERT_EQ(parse_response(server.send("GET /p.txt HTTP/1.1\r\nHost: " + x199 + "\r\n\r\n"))
                  .status,
              301);
    ASSERT_EQ(parse_response(
                  server.send("GET /p.txt HTTP/1.1\r\nHost: " + x199 + "x\r\n\r\n"))
                  .status,
              431);
    ASSERT_TRUE(server.srv.server->wait_log_lines(2));
    const std::vector<std::string> lines = server.srv.server->log_lines();
    ASSERT_EQ(lines.size(), 2u);
    std::vector<std::string> kept = split_tabs(lines[0]);
    std::vector<std::string> refused = split_tabs(lines[1]);
    ASSERT_EQ(kept.size(), 5u);
    ASSERT_EQ(refused.size(), 5u);
    // Lines appear as connections finish; each is known by its status.
    if (kept[2] != "301") std::swap(kept, refused);
    EXPECT_EQ(kept[2], "301");
    EXPECT_EQ(kept[3], x199);
    EXPECT_EQ(refused[2], "431");
    EXPECT_EQ(refused[3], "");
    EXPECT_EQ(refused[4], "/p.txt");
}

// A raw NUL ends the header block as the parser sees it: the Host line
// that holds it has no line end.
TEST_F(HostAbuse, NulInTheHostField) {
    const std::string request = std::string("GET /p.txt HTTP/1.1\r\nHost: example.org") +
                                '\0' + "evil\r\n\r\n";
    EXPECT_EQ(parse_response(server.send(request)).status, 400);
}

}  // namespace
