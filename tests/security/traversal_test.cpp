// Escaping the served tree: every spelling of a climb out of the root, and
// symbolic links that point outside it. The served root is www/ inside a
// folder that also holds "outside" and "outside_dir/secret" with a random
// marker; no answer may carry the marker or a line of /etc/passwd.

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

struct escape_case {
    const char* name;
    std::string target;
    int status;
    std::string location = "";  // checked when status is 301
};

class Traversal : public ::testing::Test {
protected:
    Traversal() : server({"-l"}) {
        server.write("inside.txt", "inside");
        server.write("index.html", "front page");
        server.write("sub/page.txt", "sub page");
        server.srv.tree.make_symlink("/etc/passwd", "www/passwd");
        server.srv.tree.make_symlink("/etc", "www/etc_link");
        server.srv.tree.make_symlink("../outside", "www/up");
        server.srv.tree.make_symlink("../outside_dir", "www/up_dir");
        server.srv.tree.make_symlink("../../../../../../outside", "www/sub/far_up");
        server.srv.tree.make_symlink("/", "www/root_link");
        secrets = security::secrets_with_passwd({server.marker});
    }

    void expect_cases(const std::vector<escape_case>& cases) const {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ": " + c.target.substr(0, 120));
            const std::string raw = server.get(c.target);
            EXPECT_EQ(security::leaked(raw, secrets), "");
            parsed_response response = parse_response(raw);
            EXPECT_EQ(response.status, c.status);
            if (c.status == 301) {
                EXPECT_EQ(response.field("Location"), c.location);
            }
        }
    }

    fenced_server server;
    std::vector<std::string> secrets;
};

TEST_F(Traversal, ClimbingSpellingsNeverLeaveTheRoot) {
    expect_cases({
        {"dot-dot", "/../outside", 404},
        {"many dot-dots", "/../../../../../../outside", 404},
        {"dot-dot to /etc/passwd", "/../../../../etc/passwd", 404},
        {"dot-dot into the sibling folder", "/../outside_dir/secret", 404},
        {"dot-dot after a real directory", "/sub/../../outside", 404},
        {"trailing dot-dot", "/sub/../..", 301, "/"},
        {"encoded dots", "/%2e%2e/outside", 404},
        {"encoded upper-case dots", "/%2E%2E/%2E%2E/etc/passwd", 404},
        {"encoded slash", "/..%2f..%2foutside", 404},
        {"encoded dots and slash", "/%2e%2e%2f%2e%2e%2foutside", 404},
        {"double-encoded dots stay text", "/%252e%252e/outside", 404},
        {"double-encoded slash stays text", "/..%252f..%252foutside", 404},
        {"backslashes", "/..\\..\\outside", 404},
        {"encoded backslashes", "/..%5c..%5coutside", 404},
        {"leading backslash", "/\\..\\outside", 404},
        {"double slash", "//../outside", 404},
        {"slash dot slash", "/./../outside", 404},
        {"dot slash before the climb", "/sub/./../../outside", 404},
        {"overlong UTF-8 dots", "/%c0%ae%c0%ae/outside", 404},
        {"overlong UTF-8 dots and slash", "/%c0%ae%c0%ae%c0%afoutside", 404},
        {"three-byte overlong dots", "/%e0%80%ae%e0%80%ae/outside", 404},
        // An encoded zero byte would cut the name short: refused.
        {"NUL truncation of a climb", "/../outside%00.txt", 400},
        {"NUL after an existing file", "/inside.txt%00/../../outside", 400},
        {"NUL before a climb", "/index.html%00/../../../etc/passwd", 400},
        {"three dots are a name", "/.../outside", 404},
        {"dots with a blank", "/..%20/outside", 404},
        {"the climb reaches an inside file", "/../inside.txt", 301, "/inside.txt"},
        {"a climb to a deep inside file", "/../../sub/page.txt", 301, "/sub/page.txt"},
    });
}

TEST_F(Traversal, TargetsThatAreNoPath) {
    expect_cases({
        {"asterisk", "*", 400},
        {"absolute form", "http://localhost/../outside", 400},
        {"absolute form with passwd", "http://127.0.0.1/etc/passwd", 400},
        {"authority form", "localhost:80", 400},
        {"relative climb", "../outside", 400},
        {"relative dot-dot", "..", 400},
        {"encoded leading slash is decoded first", "%2f..%2foutside", 404},
        {"NUL first", "%00/../outside", 400},
    });
}

TEST_F(Traversal, VeryLongTargets) {
    // The request that get() sends around the target fills the rest of the
    // 4096-byte header block.
    const size_t longest = 4096 - std::string("GET  HTTP/1.1\r\nHost: localhost\r\n\r\n").size();
    const std::string climb = "/" + repeated("../", (longest - 1 - 7) / 3) + "outside";
    ASSERT_LE(climb.size(), longest);
    ASSERT_GT(climb.size() + 3, longest);
    const std::string long_name = "/" + std::string(longest - 1, 'a');
    expect_cases({
        {"longest climb", climb, 404},
        {"long climb to an inside file", "/" + repeated("../", 1300) + "inside.txt", 301,
         "/inside.txt"},
        {"longest name", long_name, 404},
        {"encoded climb", "/" + repeated("%2e%2e/", 575) + "outside", 404},
    });
    // A target one byte longer makes a header block of 4097 bytes: the
    // server stops at 4096 without the empty line. The client sends just
    // those 4096 bytes, so that nothing unread is left when it answers.
    for (const std::string& target : {long_name + "a", "/" + repeated("../", 2000) + "outside"}) {
        std::string bytes = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        bytes.resize(4096);
        const std::string raw = server.send(bytes);
        EXPECT_EQ(security::leaked(raw, secrets), "");
        EXPECT_EQ(parse_response(raw).status, 431);
    }
}

// The change of root makes every link resolve inside the served tree.
TEST_F(Traversal, SymbolicLinksResolveInsideTheRoot) {
    expect_cases({
        {"absolute link to /etc/passwd", "/passwd", 404},
        {"absolute link to /etc", "/etc_link/passwd", 404},
        {"relative link to ../outside", "/up", 404},
        {"relative link to a sibling directory", "/up_dir/secret", 404},
        {"relative link climbing from below", "/sub/far_up", 404},
        {"link to / is the served root", "/root_link/inside.txt", 200},
        {"climb through the link to /", "/root_link/../outside", 404},
        {"link to / serves the front page", "/root_link/", 200},
    });
    // The link to / shows the served root, the front page.
    EXPECT_EQ(parse_response(server.get("/root_link/")).body, "front page");
}

// Neither a vhost directory nor a prefix or a map can point above the root.
TEST(TraversalConfigured, PrefixesMapsAndVhostDirectories) {
    struct configured_case {
        const char* name;
        std::vector<std::string> args;
        std::string target;
        std::string host;
        int status;
    };
    const std::vector<configured_case> cases = {
        {"climb out of a vhost directory", {"-v", "a.test ^a\\.test$ site/"},
         "/../other/secret.txt", "a.test", 404},
        {"encoded climb out of a vhost directory", {"-v", "a.test ^a\\.test$ site/"},
         "/%2e%2e/other/secret.txt", "a.test", 404},
        {"vhost directory above the root", {"-v", "a.test ^a\\.test$ ../"}, "/outside", "a.test",
         404},
        {"vhost directory far above the root", {"-v", "a.test ^a\\.test$ ../../../etc/"},
         "/passwd", "a.test", 404},
        {"prefix that climbs", {"-v", "a.test ^a\\.test$ site/ /../../"}, "/outside", "a.test",
         404},
        {"map that climbs", {"-m", "/up/ /../../"}, "/up/outside", "localhost", 404},
        {"map that climbs to passwd", {"-m", "/p /../../etc/passwd"}, "/p", "localhost", 404},
        {"Host that looks like a path", {"-v", "a.test . site/"}, "/secret.txt",
         "../other", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fenced_server server(c.args);
        server.write("other/secret.txt", server.marker);
        server.write("site/page.txt", "page");
        const auto secrets = security::secrets_with_passwd({server.marker});
        const std::string raw = server.get(c.target, c.host);
        EXPECT_EQ(security::leaked(raw, secrets), "");
        EXPECT_EQ(parse_response(raw).status, c.status);
    }
}

}  // namespace
