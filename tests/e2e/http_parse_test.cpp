// Request parsing as the client sees it: each malformed request gets its
// status from the real server, and well-formed variants are served.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/processes.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/responses.hpp"

namespace {

using support::parse_response;
using support::running_server;

// Two virtual hosts, so that a request reaches 200 only when its Host field
// was stored exactly as the canonical name (port and brackets removed).
class HttpParse : public ::testing::Test {
protected:
    // Each -v value holds a name, an anchored pattern and a directory. All entries share site/, so
    // a 200 for /a.txt shows that the Host value matched some pattern in full, while a well-formed
    // value that matches none gives 404. The file is written in the body because the tree belongs
    // to srv, which has to be constructed first. GoogleTest builds a new fixture for each test, so
    // servers, trees and logs are not shared between tests.
    HttpParse()
        : srv({"-v", "localhost ^localhost$ site/", "-v", "::1 ^::1$ site/", "-v",
               "fe80::1 ^fe80::1$ site/"}) {
        srv.tree.write_file("site/a.txt", "served");
    }
    // Sends raw exactly as given, so a case has to supply its own line ends and the closing empty
    // line. Only the status is kept; tests that must know which file was served compare the body
    // themselves.
    int status_of(const std::string& raw) const { return parse_response(srv.request(raw)).status; }
    running_server srv;
};

struct parse_case {
    const char* name;
    std::string request;
    int status;
};

// Every request carries a Host that matches, so a status other than 200 comes from the request
// line alone. The cases separate near neighbours: "get" is 405 but "GETX" is 400, and HTTP/1.2 is
// 505 but HTTP/1.10 is 400, as the version must be one digit on each side of the dot.
TEST_F(HttpParse, RequestLine) {
    const std::vector<parse_case> cases = {
        {"canonical", "GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
        {"HTTP/1.0", "GET /a.txt HTTP/1.0\r\nHost: localhost\r\n\r\n", 200},
        {"HEAD", "HEAD /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
        {"lower-case method", "get /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 405},
        {"Head in mixed case", "Head /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 405},
        {"GETX", "GETX /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"HEADER", "HEADER /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"tab after method", "GET\t/a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"empty line first", "\r\nGET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 405},
        {"HTTP/1.2", "GET /a.txt HTTP/1.2\r\nHost: localhost\r\n\r\n", 505},
        {"HTTP/2.0", "GET /a.txt HTTP/2.0\r\nHost: localhost\r\n\r\n", 505},
        {"lower-case protocol", "GET /a.txt http/1.1\r\nHost: localhost\r\n\r\n", 400},
        {"version 1.10", "GET /a.txt HTTP/1.10\r\nHost: localhost\r\n\r\n", 400},
        {"no version", "GET /a.txt\r\nHost: localhost\r\n\r\n", 400},
        {"request line ended by LF alone", "GET /a.txt HTTP/1.1\nHost: localhost\r\n\r\n", 400},
        {"blank after version", "GET /a.txt HTTP/1.1 \r\nHost: localhost\r\n\r\n", 400},
        {"empty target", "GET  HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        // The check below does not end the loop when it fails, so the trace is what tells which
        // case a failure belongs to.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_of(c.request), c.status);
    }
}

// A line that begins with a name the parser knows must have the colon right after that name: "Host
// :", "Hostname:" and "Ranges:" are all 400. Lines with other beginnings are skipped, even without
// a colon. A 404 here means that the header was accepted but the Host matched no site: "localhost
// " keeps its blank and so fails ^localhost$.
TEST_F(HttpParse, HeaderLines) {
    // Holds the request line with its CR LF, so each case adds its header lines and the empty
    // line. The case without a Host adds the empty line alone.
    const std::string get = "GET /a.txt HTTP/1.1\r\n";
    const std::vector<parse_case> cases = {
        {"field name in any case", get + "hOsT: localhost\r\n\r\n", 200},
        {"blanks and tabs after the colon", get + "Host: \t \tlocalhost\r\n\r\n", 200},
        {"blank before the colon", get + "Host : localhost\r\n\r\n", 400},
        {"name that begins with Host", get + "Hostname: x\r\nHost: localhost\r\n\r\n", 400},
        {"name that begins with Range", get + "Host: localhost\r\nRanges: x\r\n\r\n", 400},
        {"other fields are skipped", get + "X-Anything: \x01 :: ]]\r\nHost: localhost\r\n\r\n",
         200},
        {"line without colon skipped", get + "garbage\r\nHost: localhost\r\n\r\n", 200},
        {"a second Host after another name", get + "Host: other\r\nHost: localhost\r\n\r\n", 400},
        {"a second Host after the canonical name", get + "Host: localhost\r\nHost: other\r\n\r\n",
         400},
        {"a folded line", get + "Host: localhost\r\nX-A: a\r\n b\r\n\r\n", 400},
        {"trailing blank kept in value", get + "Host: localhost \r\n\r\n", 404},
        {"no Host at all", get + "\r\n", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_of(c.request), c.status);
    }
}

// Two sites on one server, and a tree served without virtual hosts: a
// second Host line or a folded line gets the 400 page whichever site the
// lines name, and the log shows what was read before the refused line.
class HttpParseRefusals : public ::testing::Test {
protected:
    // Both sites hold a file of the same name with different text, so the body tells which site
    // was picked. The patterns double the backslash for C++; the server receives \. and matches a
    // literal dot.
    HttpParseRefusals()
        : vhosts({"-v", "a.example ^a\\.example$ a/", "-v", "b.example ^b\\.example$ b/"}) {
        vhosts.tree.write_file("a/p.txt", "site a");
        vhosts.tree.write_file("b/p.txt", "site b");
        plain.tree.write_file("p.txt", "plain");
    }
    running_server vhosts;
    // Started without -v, so it serves p.txt from the root of its tree whatever the Host says.
    // Running the same refusals here shows that they do not depend on virtual hosts.
    running_server plain;
};

struct refusal_case {
    const char* name;
    std::string lines;  // the header lines after the request line, each with its CR LF
    // The Host value at the moment of refusal: empty when no Host was read before the refused
    // line, and with its port still on, since a refused request is logged before the value is
    // reduced to a name.
    std::string logged_host;
};

// Sends each case to server with GET and HEAD: the exact 400 response, and
// a log line with 400, the Host as the parser left it and the target.
void expect_refused(const running_server& server, const std::vector<refusal_case>& cases) {
    // Counts from the lines already in the log, so the helper also works on a server that has
    // answered earlier requests. Each case adds two lines, one for GET and one for HEAD.
    size_t answered = server.server->log_lines().size();
    for (const auto& c : cases) {
        for (const bool head : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (head ? " (HEAD)" : " (GET)"));
            const std::string raw =
                server.request(std::string(head ? "HEAD" : "GET") + " /p.txt HTTP/1.1\r\n" + c.lines +
                               "\r\n");
            // The whole response is compared, with only the changing Date masked. For HEAD the
            // last argument is false, because the same header must come without the page.
            EXPECT_EQ(support::mask_date(raw), support::error_response(400, "Bad Request", !head));
            // The log is written by another process and may lag behind the response, so the line
            // must be awaited before back() is read. Requests go out one at a time, which makes
            // the last line the one for this request. A failed ASSERT leaves only this helper; the
            // calling test goes on.
            ASSERT_TRUE(server.server->wait_log_lines(++answered));
            const std::vector<std::string> fields =
                support::split_tabs(server.server->log_lines().back());
            ASSERT_EQ(fields.size(), 5u);
            EXPECT_EQ(fields[2], "400");
            EXPECT_EQ(fields[3], c.logged_host);
            EXPECT_EQ(fields[4], "/p.txt");
        }
    }
}

// The counterpart of the refusals: with a single Host line the same path gives each site's own
// text, a lower-case field name works too, and the plain server ignores the name.
TEST_F(HttpParseRefusals, OneHostLinePicksTheSite) {
    EXPECT_EQ(parse_response(vhosts.request("GET /p.txt HTTP/1.1\r\nHost: a.example\r\n\r\n")).body,
              "site a");
    EXPECT_EQ(parse_response(vhosts.request("GET /p.txt HTTP/1.1\r\nhost: b.example\r\n\r\n")).body,
              "site b");
    EXPECT_EQ(parse_response(plain.request("GET /p.txt HTTP/1.1\r\nHost: a.example\r\n\r\n")).body,
              "plain");
}

// The second Host line is refused whatever it holds, even if it repeats the first, and the log
// keeps the first value. An empty first Host still counts as one, so a stored empty value must not
// be taken to mean that no Host was seen.
TEST_F(HttpParseRefusals, TwoHostLines) {
    const std::vector<refusal_case> cases = {
        {"two sites", "Host: a.example\r\nHost: b.example\r\n", "a.example"},
        {"the other order", "Host: b.example\r\nHost: a.example\r\n", "b.example"},
        {"the same site twice", "Host: a.example\r\nHost: a.example\r\n", "a.example"},
        {"names in other cases", "host: a.example\r\nHOST: b.example\r\n", "a.example"},
        {"other lines between", "Host: a.example\r\nAccept: */*\r\nHost: b.example\r\n", "a.example"},
        {"an empty Host first", "Host:\r\nHost: b.example\r\n", ""},
        {"the first with its port as received", "Host: a.example:8080\r\nHost: b.example\r\n",
         "a.example:8080"},
    };
    expect_refused(vhosts, cases);
    expect_refused(plain, cases);
}

// A line that begins with a space or tab is refused wherever it stands: after a known field, after
// a skipped one, or as the first field line with nothing to continue. Parsing stops there, so a
// Host further down never reaches the log.
TEST_F(HttpParseRefusals, FoldedLines) {
    const std::vector<refusal_case> cases = {
        {"Host folded with a space", "Host: a.example\r\n b.example\r\n", "a.example"},
        {"Host folded with a tab", "Host: a.example\r\n\tb.example\r\n", "a.example"},
        {"an unknown field folded", "Host: b.example\r\nX-Long: a\r\n b\r\n", "b.example"},
        {"a fold before the Host", "X-Long: a\r\n\tb\r\nHost: a.example\r\n", ""},
        {"the first field line begins with a space", " Host: a.example\r\n", ""},
        {"the first field line begins with a tab", "\tHost: b.example\r\nHost: a.example\r\n", ""},
    };
    expect_refused(vhosts, cases);
    expect_refused(plain, cases);
}

// curl sends a header given with a CR LF inside it as it stands: two Host
// lines, or a folded line, from a real client.
TEST_F(HttpParseRefusals, ThroughCurl) {
    struct curl_case {
        const char* name;
        std::string header;
        int status;
        std::string body;
    };
    const std::vector<curl_case> cases = {
        {"one Host", "Host: b.example", 200, "site b"},
        {"two Host lines", "Host: a.example\r\nHost: b.example", 400,
         support::status_page(400, "Bad Request")},
        {"a folded line", "X-A: a\r\n b", 400, support::status_page(400, "Bad Request")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The address only leads curl to the server; a Host given with -H replaces the one curl
        // would derive from it. In the folded case curl sends its own Host, which matches neither
        // site, and the answer must still be 400 and not 404.
        const std::string url = "http://127.0.0.1:" + std::to_string(vhosts.port) + "/p.txt";
        // The shell finds curl on the PATH and hands the words on unchanged.
        const support::finished run = support::run_program(
            {"/bin/sh", "-c", "exec curl \"$@\"", "curl", "-q", "-sS", "--noproxy", "*", "--max-time",
             "60", "-w", "\n%{http_code}", "-H", c.header, url},
            std::chrono::seconds(90));
        // Without its fail option curl exits with 0 for a 400 as well, so a nonzero code here
        // means that the transfer itself failed.
        ASSERT_EQ(run.exit_code(), 0) << run.err;
        // The -w text comes after the body and starts with a line feed, so the last one in the
        // output separates body from status even if the page has line feeds of its own.
        const size_t cut = run.out.rfind('\n');
        ASSERT_NE(cut, std::string::npos) << run.out;
        EXPECT_EQ(run.out.substr(0, cut), c.body);
        EXPECT_EQ(run.out.substr(cut + 1), std::to_string(c.status));
    }
}

// Here 400 means a malformed value and 404 a well-formed one that matches no site. After a closing
// bracket only the end or a colon with a nonempty port may follow. Without brackets the last colon
// starts the port, so fe80::1 becomes "fe80:" and gives 404 although that address has a site; in
// brackets it gives 200.
TEST_F(HttpParse, HostValue) {
    struct host_case {
        const char* host;
        int status;
    };
    const host_case cases[] = {
        {"localhost:8080", 200},  // the port is dropped before matching
        {"localhost:x", 200},     // and not examined
        {"localhost:", 400},
        {"[::1]", 200},
        {"[::1]:8080", 200},
        {"[fe80::1]:1", 200},
        {"[::1]:", 400},
        {"[nothing]", 400},
        {"[::1]x", 400},
        {"::1]", 400},
        {"x[::1]", 400},
        {"fe80::1", 404},  // taken for "fe80:" and a port
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(status_of("GET /a.txt HTTP/1.1\r\nHost: " + std::string(c.host) + "\r\n\r\n"),
                  c.status);
    }
}

TEST_F(HttpParse, HostAsStoredAppearsInTheLog) {
    ASSERT_EQ(status_of("GET /a.txt HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n"), 200);
    ASSERT_TRUE(srv.server->wait_log_lines(1));
    auto lines = srv.server->log_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Status, Host and target are neighbouring fields, so one search with the tabs checks all
    // three. An accepted request is logged with the reduced name: [::1]:8080 has become ::1.
    EXPECT_NE(lines[0].find("\t200\t::1\t/a.txt"), std::string::npos) << lines[0];
}

TEST_F(HttpParse, FieldValueLimit) {
    // Text after the date is ignored by the If-Modified-Since parser, so
    // the padding changes only the length of the value.
    const std::string date = "Thu, 01 Jan 1970 00:00:00 GMT";
    const std::string head = "GET /a.txt HTTP/1.1\r\nHost: localhost\r\nIf-Modified-Since: ";
    // The date has 29 bytes, so 170 or 171 bytes of padding give values of 199 and 200, the last
    // accepted and the first refused. The date lies before the file's modification time, which
    // keeps the answer at 200 and not 304. "bytes=0-" with 192 zeros is also 200 bytes. The limit
    // holds for kept fields only, so 3000 bytes in X-Long pass.
    const std::vector<parse_case> cases = {
        {"199 bytes", head + date + std::string(199 - date.size(), 'x') + "\r\n\r\n", 200},
        {"200 bytes", head + date + std::string(200 - date.size(), 'x') + "\r\n\r\n", 431},
        {"200-byte Range", "GET /a.txt HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-" +
                               std::string(192, '0') + "\r\n\r\n",
         431},
        {"long unkept field", "GET /a.txt HTTP/1.1\r\nHost: localhost\r\nX-Long: " +
                                  std::string(3000, 'y') + "\r\n\r\n",
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_of(c.request), c.status);
    }
}

TEST_F(HttpParse, HeaderBlockLimit) {
    // These lines take 45 bytes, so the complete block below gets 4096 - 45 - 4 = 4047 bytes of
    // padding, the 4 being the final CR LF CR LF.
    const std::string start = "GET /a.txt HTTP/1.1\r\nHost: localhost\r\nX-Pad: ";
    // Exactly 4096 bytes that end in CR LF CR LF are a complete block.
    std::string exact = start + std::string(4096 - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(exact.size(), 4096u);
    EXPECT_EQ(status_of(exact), 200);

    // As long as the block above but without its end: once 4096 bytes have come with no empty line
    // among them, the answer is 431.
    std::string unterminated = start + std::string(4096 - start.size(), 'p');
    ASSERT_EQ(unterminated.size(), 4096u);
    EXPECT_EQ(status_of(unterminated), 431);

    // "GET /" and the target already make 4100 bytes, so the limit is reached inside the request
    // line, and the answer is 431 and not the 404 of a missing file.
    std::string long_target = "GET /" + std::string(4095, 't') + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(status_of(long_target), 431);
}

// %41 is A and %4A is J, so both spellings name the file AJ. In "/%A" no two hex digits follow the
// percent sign, so it stays as it is and finds the file named %A. A plus is not turned into a
// blank.
TEST_F(HttpParse, PercentDecodedTarget) {
    srv.tree.write_file("site/AJ", "aj");
    srv.tree.write_file("site/%A", "percent");
    const std::vector<parse_case> cases = {
        {"upper-case digits", "GET /%41%4A HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
        {"lower-case digits", "GET /%41%4a HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
        {"percent without digits", "GET /%A HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
        {"%25 then 41 is not decoded twice", "GET /%2541 HTTP/1.1\r\nHost: localhost\r\n\r\n",
         404},
        {"plus stays", "GET /A+J HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_of(c.request), c.status);
    }
    // A status of 200 does not say which file was found; the body does.
    EXPECT_EQ(parse_response(srv.request("GET /%41%4a HTTP/1.1\r\nHost: localhost\r\n\r\n")).body,
              "aj");
}

// An encoded zero byte in the path would end the name early: the 400 page,
// and the log shows the path up to it. In the query it is nobody's name.
TEST_F(HttpParse, ZeroByteInThePathIsRefused) {
    // Both names exist, so a path cut at the zero byte would find notes.php and send its text; a
    // mere 404 check on a missing file could not show that.
    srv.tree.write_file("site/notes.php", "<?php secret");
    srv.tree.write_file("site/notes.txt", "notes");
    struct zero_case {
        const char* target;
        int status;
        const char* logged;
    };
    // The zero byte ends the logged target, so the query after it is absent from the log as well.
    // In the last case %00 stands in the query, which is not decoded: the file is served and the
    // log shows the three characters as sent.
    const zero_case cases[] = {
        {"/notes.php%00.txt", 400, "/notes.php"},
        {"/notes.php%00", 400, "/notes.php"},
        {"/notes.php%00.txt?a=b", 400, "/notes.php"},
        {"/notes.txt?a=%00", 200, "/notes.txt?a=%00"},
    };
    size_t answered = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string raw =
            srv.request("GET " + std::string(c.target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        if (c.status == 400)
            EXPECT_EQ(support::mask_date(raw), support::error_response(400, "Bad Request"));
        else
            EXPECT_EQ(parse_response(raw).body, "notes");
        // The fixture's server is new, so the count starts at zero and each case adds one line;
        // waiting for it keeps back() from returning the line of the case before.
        ASSERT_TRUE(srv.server->wait_log_lines(++answered));
        const std::vector<std::string> fields = support::split_tabs(srv.server->log_lines().back());
        ASSERT_EQ(fields.size(), 5u);
        EXPECT_EQ(fields[2], std::to_string(c.status));
        EXPECT_EQ(fields[4], c.logged);
    }
}

}  // namespace
