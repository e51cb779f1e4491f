// Target resolution through the real server: normalisation and redirects,
// virtual hosts, prefix maps and hidden paths.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"

namespace {

using support::mask_date;
using support::parse_response;
using support::parsed_response;
using support::running_server;
using support::status_page;

struct redirect_case {
    const char* name;
    std::string target;
    std::string host;
    int status;
    std::string location;  // checked when status is 301
};

void expect_cases(const running_server& srv, const std::vector<redirect_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parsed_response response = parse_response(srv.get(c.target, c.host));
        EXPECT_EQ(response.status, c.status);
        if (c.status == 301) {
            EXPECT_EQ(response.field("Location"), c.location);
            EXPECT_EQ(response.body, status_page(301, "Moved Permanently"));
        } else {
            EXPECT_FALSE(response.field("Location").has_value());
        }
    }
}

class HttpResolve : public ::testing::Test {
protected:
    HttpResolve() {
        srv.tree.write_file("b.txt", "bee");
        srv.tree.write_file("x", "ex");
        srv.tree.make_dir("docs");
        srv.tree.write_file("caf\xC3\xA9.txt", "cafe");
        srv.tree.write_file("tab\tname", "tab");
        srv.tree.write_file("sp ace", "space");
        srv.tree.write_file("pct%sign", "pct");
        srv.tree.write_file("hash#sign", "hash");
        srv.tree.write_file("q?x", "query");
        srv.tree.write_file("del\x7F" "x", "del");
        srv.tree.write_file("ctl\x01x", "ctl");
    }
    running_server srv;
};

TEST_F(HttpResolve, RedirectWithoutVhostsIsExact) {
    EXPECT_EQ(mask_date(srv.get("/a/../b.txt")),
              "HTTP/1.1 301 Moved Permanently\r\nDate: DATE\r\nConnection: close\r\n"
              "Location: /b.txt\r\n\r\n" +
                  status_page(301, "Moved Permanently"));
    EXPECT_EQ(mask_date(srv.request("HEAD /a/../b.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")),
              "HTTP/1.1 301 Moved Permanently\r\nDate: DATE\r\nConnection: close\r\n"
              "Location: /b.txt\r\n\r\n");
}

TEST_F(HttpResolve, NormalisationRedirects) {
    expect_cases(srv, {
                          {"dot-dot", "/a/../b.txt", "localhost", 301, "/b.txt"},
                          {"above the root", "/../../x", "localhost", 301, "/x"},
                          {"double slash", "//b.txt", "localhost", 301, "/b.txt"},
                          {"dot segment", "/./b.txt", "localhost", 301, "/b.txt"},
                          {"directory without slash", "/docs", "localhost", 301, "/docs/"},
                          {"directory dot", "/docs/.", "localhost", 301, "/docs/"},
                          {"directory dot-dot", "/docs/..", "localhost", 301, "/"},
                          {"canonical file", "/b.txt", "localhost", 200, ""},
                          {"canonical directory", "/docs/", "localhost", 403, ""},
                          {"encoded dot-dot", "/a/%2E%2E/b.txt", "localhost", 301, "/b.txt"},
                          {"encoded NUL ends the target", "/b.txt%00.html", "localhost", 200, ""},
                      });
}

TEST_F(HttpResolve, LocationEncoding) {
    expect_cases(srv, {
                          {"0xC3 0xA9", "/./caf%C3%A9.txt", "localhost", 301, "/caf%C3%A9.txt"},
                          {"raw 0xC3 0xA9", "/./caf\xC3\xA9.txt", "localhost", 301,
                           "/caf%C3%A9.txt"},
                          {"tab", "/./tab%09name", "localhost", 301, "/tab%09name"},
                          {"space", "/./sp%20ace", "localhost", 301, "/sp%20ace"},
                          {"percent", "/./pct%25sign", "localhost", 301, "/pct%25sign"},
                          {"hash", "/./hash%23sign", "localhost", 301, "/hash%23sign"},
                          {"raw hash", "/./hash#sign", "localhost", 301, "/hash%23sign"},
                          {"question mark in a name", "/./q%3Fx", "localhost", 301, "/q%3Fx"},
                          {"0x7F", "/./del%7Fx", "localhost", 301, "/del%7Fx"},
                          {"0x01", "/./ctl%01x", "localhost", 301, "/ctl%01x"},
                      });
}

TEST_F(HttpResolve, MissingTargetIsNotFoundEvenWhenNotCanonical) {
    expect_cases(srv, {
                          {"dot-dot", "/a/../missing.txt", "localhost", 404, ""},
                          {"double slash", "//missing", "localhost", 404, ""},
                          {"missing directory", "/nodir", "localhost", 404, ""},
                          {"file as directory", "/b.txt/", "localhost", 404, ""},
                      });
}

TEST_F(HttpResolve, TargetsThatAreNotAnAbsolutePath) {
    for (const char* target : {"*", "http://127.0.0.1/b.txt", "b.txt", "%20/b.txt"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(parse_response(srv.get(target)).status, 400);
    }
}

TEST_F(HttpResolve, LocationLongerThan199Characters) {
    // "/" and a 198-byte name fill the field; one byte more does not fit.
    const std::string fits(198, 'f');
    const std::string too_long(199, 'g');
    srv.tree.write_file(fits, "1");
    srv.tree.write_file(too_long, "2");
    expect_cases(srv, {
                          {"199 characters", "/./" + fits, "localhost", 301, "/" + fits},
                          {"200 characters", "/./" + too_long, "localhost", 431, ""},
                          {"canonical long name", "/" + too_long, "localhost", 200, ""},
                      });
    // Encoded bytes count three characters each.
    const std::string encoded(67, '\xC3');
    srv.tree.write_file(encoded, "3");
    EXPECT_EQ(parse_response(srv.get("/./" + encoded)).status, 431);
}

TEST(HttpResolveHidden, HiddenPaths) {
    running_server srv;
    srv.tree.write_file(".git/config", "secret");
    srv.tree.write_file(".well-known/acme-challenge/x", "token");
    srv.tree.write_file(".well-known/acme-challenge/.y", "deeper");
    srv.tree.write_file("a/.b", "dot");
    srv.tree.write_file("a/c.txt", "see");
    srv.tree.write_file(".hidden", "h");
    expect_cases(srv, {
                          {"existing .git/config", "/.git/config", "localhost", 403, ""},
                          {"missing .git file", "/.git/nothing", "localhost", 404, ""},
                          {".git directory", "/.git", "localhost", 403, ""},
                          {"dot file at the root", "/.hidden", "localhost", 403, ""},
                          {"dot file below", "/a/.b", "localhost", 403, ""},
                          {"dot segment normalised away", "/a/.b/../c.txt", "localhost", 301,
                           "/a/c.txt"},
                          {"acme challenge", "/.well-known/acme-challenge/x", "localhost", 200,
                           ""},
                          {"deeper dot file under .well-known",
                           "/.well-known/acme-challenge/.y", "localhost", 200, ""},
                          {".well-known directory gets its slash", "/.well-known", "localhost",
                           301, "/.well-known/"},
                      });
    EXPECT_EQ(parse_response(srv.get("/.well-known/acme-challenge/x")).body, "token");
}

TEST(HttpResolveHidden, FileNamedWellKnownAtTheRoot) {
    running_server srv;
    srv.tree.write_file(".well-known", "file");
    EXPECT_EQ(parse_response(srv.get("/.well-known")).status, 403);
}

// Virtual hosts over TCP: the listening port appears in every Location.
class HttpResolveVhosts : public ::testing::Test {
protected:
    HttpResolveVhosts()
        : srv({"-v", "example.com ^(www\\.)?example\\.com$ site/", "-v",
               "fallback.test ^$ fallback/"}) {
        srv.tree.write_file("site/x.txt", "site x");
        srv.tree.make_dir("site/sub");
        srv.tree.write_file("fallback/only.txt", "fallback");
        srv.tree.write_file("x.txt", "root x");
    }
    std::string origin(const std::string& host) const {
        return "//" + host + ":" + std::to_string(srv.port);
    }
    running_server srv;
};

TEST_F(HttpResolveVhosts, HostSelectsAndCanonicalises) {
    expect_cases(srv, {
                          {"canonical", "/x.txt", "example.com", 200, ""},
                          {"canonical with port", "/x.txt", "example.com:8080", 200, ""},
                          {"case differs", "/x.txt", "EXAMPLE.com", 301,
                           origin("example.com") + "/x.txt"},
                          {"alias", "/x.txt", "www.example.com", 301,
                           origin("example.com") + "/x.txt"},
                          {"target not canonical", "/./x.txt", "example.com", 301,
                           origin("example.com") + "/x.txt"},
                          {"directory slash", "/sub", "example.com", 301,
                           origin("example.com") + "/sub/"},
                          {"missing with wrong case", "/none", "EXAMPLE.COM", 404, ""},
                          {"no pattern matches", "/x.txt", "other.org", 404, ""},
                          {"anchored pattern", "/x.txt", "example.com.evil", 404, ""},
                          {"file of another vhost", "/only.txt", "example.com", 404, ""},
                      });
    EXPECT_EQ(parse_response(srv.get("/x.txt", "example.com")).body, "site x");
}

TEST_F(HttpResolveVhosts, EmptyHostRedirectsToTheListeningHost) {
    // running_server listens with -h 127.0.0.1.
    auto response = parse_response(srv.request("GET /only.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(response.field("Location"), origin("127.0.0.1") + "/only.txt");
    auto empty = parse_response(srv.request("GET /only.txt HTTP/1.1\r\nHost:\r\n\r\n"));
    EXPECT_EQ(empty.status, 301);
    EXPECT_EQ(empty.field("Location"), origin("127.0.0.1") + "/only.txt");
}

TEST(HttpResolveVhostsIpv6, CanonicalAddressInBrackets) {
    running_server srv({"-v", "::1 ^::1$ v6/", "-v", "fe80::a ^fe80::a$ v6/"});
    srv.tree.write_file("v6/f.txt", "six");
    const std::string port = std::to_string(srv.port);
    expect_cases(srv, {
                          {"canonical", "/f.txt", "[::1]", 200, ""},
                          {"canonical with port", "/f.txt", "[::1]:8080", 200, ""},
                          {"target not canonical", "/./f.txt", "[::1]", 301,
                           "//[::1]:" + port + "/f.txt"},
                          {"case differs", "/f.txt", "[FE80::A]", 301,
                           "//[fe80::a]:" + port + "/f.txt"},
                      });
}

TEST(HttpResolvePrefix, UriPrefixIsPutInFront) {
    running_server srv({"-v", "example.com ^example\\.com$ site/ /pre"});
    srv.tree.write_file("site/pre/x.txt", "prefixed");
    srv.tree.write_file("site/x.txt", "plain");
    const std::string origin = "//example.com:" + std::to_string(srv.port);
    expect_cases(srv, {
                          {"prefixed target exists", "/x.txt", "example.com", 301,
                           origin + "/pre/x.txt"},
                          {"prefix applied twice", "/pre/x.txt", "example.com", 404, ""},
                          {"missing", "/y.txt", "example.com", 404, ""},
                      });
}

TEST(HttpResolvePrefix, UriPrefixWithoutSlash) {
    running_server srv({"-v", "example.com ^example\\.com$ site/ pre"});
    srv.tree.write_file("site/pre/x.txt", "prefixed");
    EXPECT_EQ(parse_response(srv.get("/x.txt", "example.com")).status, 400);
}

TEST(HttpResolveMaps, PrefixMapsWithoutVhosts) {
    running_server srv({"-m", "/old /new", "-m", "/older /other", "-m", "/bad bad", "-m",
                        "/lim /new limited.test"});
    srv.tree.write_file("new/a.txt", "new a");
    srv.tree.write_file("newer/b.txt", "newer b");
    srv.tree.write_file("other/b.txt", "other b");
    srv.tree.write_file("old/a.txt", "old a");
    expect_cases(srv, {
                          {"map applies", "/old/a.txt", "localhost", 301, "/new/a.txt"},
                          {"plain byte prefix, first map only", "/older/b.txt", "localhost", 301,
                           "/newer/b.txt"},
                          {"replacement is served", "/new/a.txt", "localhost", 200, ""},
                          {"mapped target missing", "/old/none", "localhost", 404, ""},
                          {"mapped directory gets slash", "/old", "localhost", 301, "/new/"},
                          {"to_prefix without slash", "/bad/x", "localhost", 400, ""},
                          {"canonical_host ignored without vhosts", "/lim/a.txt", "localhost",
                           301, "/new/a.txt"},
                      });
}

TEST(HttpResolveMaps, MapLimitedToOneVhost) {
    running_server srv({"-v", "one.test ^one\\.test$ one/", "-v", "two.test ^two\\.test$ two/",
                        "-m", "/old /new one.test"});
    srv.tree.write_file("one/new/a.txt", "one new");
    srv.tree.write_file("two/old/a.txt", "two old");
    const std::string port = std::to_string(srv.port);
    expect_cases(srv, {
                          {"map of this vhost", "/old/a.txt", "one.test", 301,
                           "//one.test:" + port + "/new/a.txt"},
                          {"map of another vhost", "/old/a.txt", "two.test", 200, ""},
                      });
    EXPECT_EQ(parse_response(srv.get("/old/a.txt", "two.test")).body, "two old");
}

// Over a UNIX-domain socket -p only names the port of redirect targets, so
// the "80" rule can be tested without binding port 80.
TEST(HttpResolveUnixSocket, PortInLocation) {
    struct port_case {
        std::vector<std::string> port_args;
        std::string authority;
    };
    const port_case cases[] = {
        {{"-p", "80"}, "example.com"},
        {{"-p", "8080"}, "example.com:8080"},
        {{"-p", "080"}, "example.com:080"},
        {{}, "example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authority);
        std::vector<std::string> args = {"-v", "example.com ^example\\.com$ site/", "-v",
                                          "any.test ^$ site/"};
        args.insert(args.end(), c.port_args.begin(), c.port_args.end());
        support::running_unix_server srv(args);
        srv.tree.write_file("site/x.txt", "x");

        auto wrong_case =
            parse_response(srv.request("GET /x.txt HTTP/1.1\r\nHost: EXAMPLE.com\r\n\r\n"));
        EXPECT_EQ(wrong_case.status, 301);
        EXPECT_EQ(wrong_case.field("Location"), "//" + c.authority + "/x.txt");

        // Without a Host field and without -h the redirect names localhost.
        auto no_host = parse_response(srv.request("GET /x.txt HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(no_host.status, 301);
        std::string local = c.authority;
        local.replace(0, std::string("example.com").size(), "localhost");
        EXPECT_EQ(no_host.field("Location"), "//" + local + "/x.txt");

        auto canonical =
            parse_response(srv.request("GET /x.txt HTTP/1.1\r\nHost: example.com\r\n\r\n"));
        EXPECT_EQ(canonical.status, 200);
        srv.server->stop();
    }
}

}  // namespace
