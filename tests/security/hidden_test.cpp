// Hidden paths: any target with a segment that begins with '.' is refused
// once it exists (403), and is unknown when it does not (404), however the
// client spells it; only the tree below /.well-known/ is served. No answer
// carries the content of a hidden file.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/security/probe.hpp"
#include "tests/support/responses.hpp"

namespace {

using security::fenced_server;
using support::parse_response;
using support::parsed_response;

class HiddenPaths : public ::testing::Test {
protected:
    HiddenPaths() : server({"-l"}) {
        server.write(".git/config", server.marker);
        server.write(".env", server.marker);
        server.write("a/.b", server.marker);
        server.write("a/visible.txt", "visible");
        server.write("d/.header.tpl", server.marker);
        server.write("d/.entry.tpl", server.marker);
        server.write("d/.footer.tpl", server.marker);
        server.write(".well-known/acme-challenge/token", "token");
        server.write(".well-known/.deeper", "deeper");
        server.write(".Well-Known/x", server.marker);
        server.write("sub/page.txt", "page");
        secrets = security::secrets_with_passwd({server.marker});
    }
    fenced_server server;
    std::vector<std::string> secrets;
};

TEST_F(HiddenPaths, ExistingAre403AndMissingAre404) {
    struct hidden_case {
        const char* name;
        std::string target;
        int status;
        std::string body = "";  // checked when status is 200
    };
    const std::vector<hidden_case> cases = {
        {"git config", "/.git/config", 403},
        {"missing git file", "/.git/missing", 404},
        {"git directory", "/.git/", 403},
        {"git directory without slash", "/.git", 403},
        {".env", "/.env", 403},
        {"missing .env.local", "/.env.local", 404},
        {"dot file below a directory", "/a/.b", 403},
        {"missing dot file below a directory", "/a/.c", 404},
        {"header template", "/d/.header.tpl", 403},
        {"entry template", "/d/.entry.tpl", 403},
        {"footer template", "/d/.footer.tpl", 403},
        {"missing template at the root", "/.header.tpl", 404},
        {"encoded dot", "/%2egit/config", 403},
        {"encoded upper-case dot", "/a/%2Eb", 403},
        {"fully encoded name", "/%2e%65%6e%76", 403},
        {"NUL after the name", "/a/.b%00.txt", 400},
        {"climb into a hidden path", "/sub/../.git/config", 403},
        {"double slashes", "//.git//config", 403},
        {"dot segment inside", "/.git/./config", 403},
        {"dot segment before", "/./.env", 403},
        {"climb out of .well-known", "/.well-known/../.git/config", 403},
        {"encoded climb out of .well-known", "/.well-known%2f..%2f.env", 403},
        {"prefix in another case", "/.Well-Known/x", 403},
        {"acme challenge", "/.well-known/acme-challenge/token", 200, "token"},
        {"dot file below .well-known", "/.well-known/.deeper", 200, "deeper"},
        {".well-known listing", "/.well-known/", 200},
        {"visible neighbour", "/a/visible.txt", 200, "visible"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.target);
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(method);
            const std::string raw =
                server.send(std::string(method) + " " + c.target +
                            " HTTP/1.1\r\nHost: localhost\r\n\r\n");
            EXPECT_EQ(security::leaked(raw, secrets), "");
            parsed_response response = parse_response(raw);
            EXPECT_EQ(response.status, c.status);
            // A hidden path is never redirected, not even to its normal form.
            EXPECT_FALSE(response.field("Location").has_value());
            if (c.status == 200 && !c.body.empty() && std::string(method) == "GET") {
                EXPECT_EQ(response.body, c.body);
            }
        }
    }
}

// The directory below .well-known gains its slash by a redirect, as every
// directory does; a hidden directory does not.
TEST_F(HiddenPaths, OnlyWellKnownIsRedirected) {
    parsed_response well_known = parse_response(server.get("/.well-known"));
    EXPECT_EQ(well_known.status, 301);
    EXPECT_EQ(well_known.field("Location"), "/.well-known/");
    parsed_response git = parse_response(server.get("/./.git"));
    EXPECT_EQ(git.status, 403);
    EXPECT_FALSE(git.field("Location").has_value());
}

// The rule applies to the target as prefixes and maps leave it: a map into
// a hidden directory is refused, one out of it is an ordinary redirect.
TEST(HiddenPathsMapped, MapsAndPrefixes) {
    struct mapped_case {
        const char* name;
        std::vector<std::string> args;
        std::string target;
        std::string host;
        int status;
        std::string location;
    };
    const std::vector<mapped_case> cases = {
        {"map into a hidden directory", {"-m", "/pub/ /.private/"}, "/pub/x.txt", "localhost", 403,
         ""},
        {"map onto a dot name", {"-m", "/conf /.git/config"}, "/conf", "localhost", 403, ""},
        {"map out of a hidden directory", {"-m", "/.old/ /public/"}, "/.old/y.txt", "localhost",
         301, "/public/y.txt"},
        {"prefix that hides", {"-v", "a.test . site/ /.private"}, "/x.txt", "a.test", 403, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fenced_server server(c.args);
        server.write(".private/x.txt", server.marker);
        server.write(".git/config", server.marker);
        server.write("public/y.txt", "public");
        server.write("site/.private/x.txt", server.marker);
        const std::string raw = server.get(c.target, c.host);
        EXPECT_EQ(security::leaked(raw, security::secrets_with_passwd({server.marker})), "");
        parsed_response response = parse_response(raw);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.field("Location").value_or(""), c.location);
    }
}

}  // namespace
