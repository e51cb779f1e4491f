// Target resolution through the real server: normalisation and redirects,
// virtual hosts and their directories, prefix maps, hidden paths and query
// strings.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cases/resolve.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

using support::split_tabs;
using support::mask_date;
using support::parse_response;
using support::parsed_response;
using support::running_server;
using support::status_page;

// A shared set's configuration as options.
std::vector<std::string> set_options(const cases::resolve_set& set) {
    // The specification after each flag stays one argument with spaces inside it: a host becomes
    // the two elements "-v" and "canonical pattern dir". Splitting it at the spaces would hand the
    // server extra arguments.
    std::vector<std::string> args;
    for (const auto& host : set.vhosts) {
        std::string line = std::string(host.canonical) + " " + host.pattern + " " + host.dir;
        // The prefix is optional. A null one is skipped because adding a null pointer to a
        // std::string is undefined behaviour, and the server then gets three words instead of
        // four.
        if (host.prefix != nullptr) line += std::string(" ") + host.prefix;
        args.insert(args.end(), {"-v", line});
    }
    for (const auto& entry : set.maps) {
        std::string line = std::string(entry.from) + " " + entry.to;
        if (entry.canonical != nullptr) line += std::string(" ") + entry.canonical;
        args.insert(args.end(), {"-m", line});
    }
    return args;
}

// The content of each file is its own path within the tree. A response body therefore names the
// file it came from, which is what expect_set compares with c.path.
void write_set_tree(const support::temp_tree& tree, const cases::resolve_set& set) {
    for (const std::string& file : set.files) tree.write_file(file, file);
    // Directories are listed apart from the files, so that a set can also have one with nothing in
    // it.
    for (const std::string& dir : set.dirs) tree.make_dir(dir);
}

// A shared set: its configuration as options, its tree in the served one,
// each request as a client sends it.
void expect_set(const cases::resolve_set& set) {
    // The tree is a member of srv, so it can be filled only after the server object exists. The
    // requests start once both steps are done.
    running_server srv(set_options(set));
    write_set_tree(srv.tree, set);
    for (const auto& c : set.cases) {
        // An empty wire_target or wire_host means that the case's target or host is sent as it
        // stands; a filled one replaces it on the wire.
        const std::string& target = c.wire_target.empty() ? c.target : c.wire_target;
        const std::string& host = c.wire_host.empty() ? c.host : c.wire_host;
        // The assertions below are shared by the whole table, so the trace is what tells which
        // request failed.
        SCOPED_TRACE("Host '" + host + "' target '" + target + "'");
        parsed_response response = parse_response(srv.get(target, host));
        EXPECT_EQ(response.status, c.status);
        if (c.status == 301) {
            // The shared case cannot know the port of this server, so with_port gets it at run
            // time. A response without a Location compares unequal to the expected string and
            // fails here.
            EXPECT_EQ(response.field("Location"),
                      cases::with_port(c.location, std::to_string(srv.port)));
            EXPECT_EQ(response.body, status_page(301, "Moved Permanently"));
        } else {
            // Whatever the other status is, a Location would be a redirect target sent by mistake.
            EXPECT_FALSE(response.field("Location").has_value());
        }
        if (c.status == 200) {
            EXPECT_EQ(response.body, c.path);
        }
    }
}

// The whole response is compared, with only the date masked, so an added, missing or reordered
// field fails too. Without virtual hosts the Location is a bare path with neither host nor port.
// The test creates no directory "a": "/a/../b.txt" becomes "/b.txt" from the text of the path.
TEST(HttpResolve, RedirectWithoutVhostsIsExact) {
    running_server srv;
    srv.tree.write_file("b.txt", "bee");
    EXPECT_EQ(mask_date(srv.get("/a/../b.txt")),
              "HTTP/1.1 301 Moved Permanently\r\nDate: DATE\r\nConnection: close\r\n"
              "Location: /b.txt\r\n\r\n" +
                  status_page(301, "Moved Permanently"));
    // The answer to HEAD has the same header but must end at the blank line, without the status
    // page.
    EXPECT_EQ(mask_date(srv.request("HEAD /a/../b.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")),
              "HTTP/1.1 301 Moved Permanently\r\nDate: DATE\r\nConnection: close\r\n"
              "Location: /b.txt\r\n\r\n");
}

TEST(HttpResolve, NormalisationRedirects) { expect_set(cases::normalisation); }

TEST(HttpResolve, LocationEncoding) { expect_set(cases::location_encoding); }

// For a case that expects 404, expect_set also checks that no Location is sent, so a missing file
// cannot first be answered with a redirect to its canonical path.
TEST(HttpResolve, MissingTargetIsNotFoundEvenWhenNotCanonical) {
    expect_set(cases::missing_targets);
}

TEST(HttpResolve, TargetsThatAreNotAnAbsolutePath) {
    expect_set(cases::targets_not_an_absolute_path);
}

// The Location is compared in full, so a value cut off at some length would fail.
TEST(HttpResolve, LocationLongerThan199Characters) { expect_set(cases::long_locations); }

TEST(HttpResolveHidden, HiddenPaths) { expect_set(cases::hidden_paths); }

TEST(HttpResolveHidden, FileNamedWellKnownAtTheRoot) { expect_set(cases::well_known_file); }

// Virtual hosts over TCP: the listening port appears in every Location.
TEST(HttpResolveVhosts, HostSelectsAndCanonicalises) { expect_set(cases::vhost_selection); }

// The requests are written out by hand because a missing Host field and an empty one must be told
// apart, while expect_set passes a host to get for each case.
TEST(HttpResolveVhosts, EmptyHostRedirectsToTheListeningHost) {
    running_server srv(set_options(cases::vhost_selection));
    write_set_tree(srv.tree, cases::vhost_selection);
    // running_server listens with -h 127.0.0.1.
    const std::string location = "//127.0.0.1:" + std::to_string(srv.port) + "/only.txt";
    // No Host line at all, although the request says HTTP/1.1. The answer is still a redirect and
    // not an error.
    auto response = parse_response(srv.request("GET /only.txt HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(response.field("Location"), location);
    // Here the field is present with nothing after the colon, and must lead to the same place.
    auto empty = parse_response(srv.request("GET /only.txt HTTP/1.1\r\nHost:\r\n\r\n"));
    EXPECT_EQ(empty.status, 301);
    EXPECT_EQ(empty.field("Location"), location);
}

TEST(HttpResolveVhostsIpv6, CanonicalAddressInBrackets) { expect_set(cases::vhost_ipv6); }

TEST(HttpResolvePrefix, UriPrefixIsPutInFront) { expect_set(cases::vhost_prefix); }

TEST(HttpResolvePrefix, PrefixOrDirectoryTooLongGives431) { expect_set(cases::vhost_long_paths); }

TEST(HttpResolveMaps, PrefixMapsWithoutVhosts) { expect_set(cases::maps_without_vhosts); }

TEST(HttpResolveMaps, MapLimitedToOneVhost) { expect_set(cases::maps_limited_to_a_vhost); }

TEST(HttpResolveMaps, MapAfterVhostPrefix) { expect_set(cases::map_after_vhost_prefix); }

// Over a UNIX-domain socket -p only names the port of redirect targets, so
// the "80" rule can be tested without binding port 80.
TEST(HttpResolveUnixSocket, PortInLocation) {
    // The port is a start-up option, so each case needs a server of its own.
    for (const auto& c : cases::redirect_ports) {
        SCOPED_TRACE(c.port ? c.port : "(none)");
        // Both hosts share one directory. The doubled backslashes reach the server as single ones,
        // making the dot literal, and "^$" matches only an empty name.
        std::vector<std::string> args = {"-v", "example.com ^example\\.com$ site/", "-v",
                                          "any.test ^$ site/"};
        // A null port means that -p is not passed at all, which tests the authority the server
        // builds by default.
        if (c.port != nullptr) args.insert(args.end(), {"-p", c.port});
        support::running_unix_server srv(args);
        srv.tree.write_file("site/x.txt", "x");

        // The name differs from the canonical one only in letter case. It must still select the
        // host, but be redirected to the canonical spelling.
        auto wrong_case =
            parse_response(srv.request("GET /x.txt HTTP/1.1\r\nHost: EXAMPLE.com\r\n\r\n"));
        EXPECT_EQ(wrong_case.status, 301);
        EXPECT_EQ(wrong_case.field("Location"), "//" + std::string(c.authority) + "/x.txt");

        // Without a Host field and without -h the redirect names localhost.
        auto no_host = parse_response(srv.request("GET /x.txt HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(no_host.status, 301);
        std::string local = c.authority;
        // Only the name at the front is swapped and a port after it is kept: "example.com:8080"
        // would become "localhost:8080". This relies on each authority in the table starting with
        // "example.com".
        local.replace(0, std::string("example.com").size(), "localhost");
        EXPECT_EQ(no_host.field("Location"), "//" + local + "/x.txt");

        // The exact canonical name is served at once, so following the redirect cannot loop.
        auto canonical =
            parse_response(srv.request("GET /x.txt HTTP/1.1\r\nHost: example.com\r\n\r\n"));
        EXPECT_EQ(canonical.status, 200);
        srv.server->stop();
    }
}


// The query chooses nothing; a redirect keeps it; the log shows it after
// the path; a '?' encoded in the path is part of a name.
TEST(QueryStrings, ServeTheFileAndFollowTheRedirect) {
    running_server srv;
    srv.tree.write_file("style.css", "body {}");
    srv.tree.write_file("index.html", "<p>home</p>");
    srv.tree.write_file("docs/index.html", "<p>docs</p>");
    // The question mark is a literal character of this file's name, so a request reaches it only
    // when it is encoded as %3F.
    srv.tree.write_file("q?x", "named with a question mark");
    // An empty location stands for a response that must not redirect.
    struct query_case {
        std::string target;
        int status;
        std::string body;
        std::string location;
        std::string logged;
    };
    // The log shows the path decoded but not normalised, and the query untouched: "/q%3Fx?y" is
    // logged as "/q?x?y", while "%41" in a query stays encoded. An empty query disappears from
    // both the redirect and the log, so "/docs?" gives "/docs/" and "/docs". Unencoded, "/q?x"
    // asks for a file "q", which does not exist.
    const std::vector<query_case> cases = {
        {"/style.css?v=3", 200, "body {}", "", "/style.css?v=3"},
        {"/?utm_source=x&utm_medium=y", 200, "<p>home</p>", "", "/?utm_source=x&utm_medium=y"},
        {"/docs?x=1", 301, status_page(301, "Moved Permanently"), "/docs/?x=1", "/docs?x=1"},
        {"/./docs/?a=%41", 301, status_page(301, "Moved Permanently"), "/docs/?a=%41",
         "/./docs/?a=%41"},
        {"/docs?", 301, status_page(301, "Moved Permanently"), "/docs/", "/docs"},
        {"/q%3Fx", 200, "named with a question mark", "", "/q?x"},
        {"/q%3Fx?y", 200, "named with a question mark", "", "/q?x?y"},
        {"/q?x", 404, status_page(404, "Not Found"), "", "/q?x"},
    };
    // One server takes the requests one after another, so log line i belongs to case i.
    for (size_t i = 0; i < cases.size(); ++i) {
        const query_case& c = cases[i];
        SCOPED_TRACE(c.target);
        parsed_response response = parse_response(srv.get(c.target));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.field("Location").value_or(""), c.location);
        // The log line may be written after the client has its response, hence the wait for i + 1
        // lines. The test stops on failure, since at(i) would have no line to read.
        ASSERT_TRUE(srv.server->wait_log_lines(i + 1));
        const std::vector<std::string> fields = split_tabs(srv.server->log_lines().at(i));
        // The logged target is the fifth tab-separated field; the size has to be right before
        // fields[4] is read.
        ASSERT_EQ(fields.size(), 5u);
        EXPECT_EQ(fields[4], c.logged);
    }
}

// "site" and "site/" name the same directory: neither reaches a sibling
// whose name begins the same way.
TEST(VirtualHostDirectories, WithoutTheirSlashReachNoSibling) {
    for (const char* dir : {"site", "site/"}) {
        SCOPED_TRACE(dir);
        running_server srv({"-v", std::string("localhost localhost ") + dir});
        srv.tree.write_file("site/a.txt", "in the site");
        srv.tree.write_file("site/index.html", "<p>site</p>");
        srv.tree.write_file("site-b/secret.txt", "another site's file");
        parsed_response own = parse_response(srv.get("/a.txt"));
        EXPECT_EQ(own.status, 200);
        EXPECT_EQ(own.body, "in the site");
        parsed_response root = parse_response(srv.get("/"));
        EXPECT_EQ(root.status, 200);
        EXPECT_EQ(root.body, "<p>site</p>");
        // Joining the directory and the path without a slash between them would turn "site" and
        // "-b/secret.txt" into "site-b/secret.txt". That file exists, so the mistake would show as
        // a 200.
        EXPECT_EQ(parse_response(srv.get("/-b/secret.txt")).status, 404);
    }
}

}  // namespace
