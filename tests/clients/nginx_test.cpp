// Debian's nginx in front of selvin on its UNIX-domain socket, with the
// server block shipped in contrib/: what a client of nginx gets, and curl
// through it: a conditional request and a resumed download pass the proxy,
// and selvin logs each with the status that the client got.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/clients/clients.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/support.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;

constexpr time_t file_time = 981173106;
constexpr const char* file_date = "Sat, 03 Feb 2001 04:05:06 GMT";

const std::string data = support::patterned_bytes((2 << 20) + 3);

struct proxied_case {
    const char* name;
    std::vector<std::string> options;
    std::optional<std::string> before;  // the output file before the run
    int status;
    std::optional<std::string> saved;  // the output file after the run
};

void PrintTo(const proxied_case& c, std::ostream* out) { *out << c.name; }

const proxied_case proxied_cases[] = {
    {"WholeFile", {}, std::nullopt, 200, data},
    {"NotModified", {"-z", file_date}, std::nullopt, 304, std::nullopt},
    {"ResumedDownload", {"-C", "-"}, data.substr(0, 777777), 206, data},
};

class NginxClient : public testing::TestWithParam<proxied_case> {};

TEST_P(NginxClient, SelvinLogsTheStatusTheClientGot) {
    const proxied_case& c = GetParam();
    ASSERT_TRUE(support::is_executable(support::nginx_binary))
        << "nginx is missing (the package nginx; scripts/test installs it)";
    support::proxied_site site({});
    site.selvin.tree.write_file("big.bin", data);
    site.selvin.tree.set_mtime("big.bin", file_time);

    support::temp_tree downloads;
    const std::string out = downloads.path("out");
    if (c.before) downloads.write_file("out", *c.before);
    clients::curl_run run =
        clients::run_curl(clients::loopback_url(site.port, "/big.bin"), c.options, out);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(clients::curl_complaints(run.err), std::vector<std::string>{}) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    ASSERT_EQ(run.saved.has_value(), c.saved.has_value());
    if (c.saved) {
        EXPECT_EQ(run.saved->size(), c.saved->size());
        EXPECT_TRUE(*run.saved == *c.saved) << "the saved file differs from the served one";
    }

    ASSERT_TRUE(site.selvin.server->wait_log_lines(1, 30s));
    std::vector<std::string> lines = site.selvin.server->log_lines();
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> fields = support::split_tabs(lines[0]);
    ASSERT_EQ(fields.size(), 5u) << lines[0];
    EXPECT_EQ(fields[1], "uds");
    EXPECT_EQ(fields[2], std::to_string(c.status)) << lines[0];
    EXPECT_EQ(fields[4], "/big.bin");
    // nginx is a client of selvin too: it found nothing wrong upstream.
    EXPECT_EQ(clients::lines_holding(site.nginx.error_log(), {"upstream"}),
              std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Clients, NginxClient, testing::ValuesIn(proxied_cases),
                         [](const testing::TestParamInfo<proxied_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace

// What a client of nginx gets, with the server block shipped in contrib/:
// files, ranges, redirects, listings and errors.
namespace {

using support::nginx_binary;
using support::parse_response;
using support::parsed_response;
using support::proxied_site;

TEST(BehindNginx, FilesRangesRedirectsListingsAndErrors) {
    ASSERT_TRUE(support::is_executable(nginx_binary)) << "nginx is missing (the package nginx)";
    proxied_site site({"-l"});
    const support::temp_tree& tree = site.selvin.tree;
    tree.write_file("hello.txt", "0123456789");
    tree.set_mtime("hello.txt", 1700000000);
    tree.write_file("docs/a.txt", "a");
    tree.make_dir("docs/b");

    struct through_nginx_case {
        const char* target;
        const char* extra_lines;
        int status;
        const char* field;  // a field the client must see, or ""
        const char* value;
        const char* body;  // the whole body, or for a listing a part of it
    };
    const through_nginx_case cases[] = {
        {"/hello.txt", "", 200, "Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT", "0123456789"},
        {"/hello.txt", "Range: bytes=2-5\r\n", 206, "Content-Range", "bytes 2-5/10", "2345"},
        {"/hello.txt", "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 304, "", "", ""},
        {"/docs", "", 301, "Location", "/docs/", ""},
        {"/docs/", "", 200, "Content-Type", "text/html; charset=utf-8",
         "<td><a href=\"./a.txt\">a.txt</a>"},
        {"/missing.txt", "", 404, "", "", ""},
    };
    for (const through_nginx_case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.extra_lines);
        parsed_response response = site.get(c.target, "127.0.0.1", c.extra_lines);
        EXPECT_EQ(response.status, c.status) << response.status_line << site.nginx.error_log();
        // nginx answered: selvin names no server.
        EXPECT_EQ(response.field("Server").value_or("").rfind("nginx", 0), 0u);
        if (*c.field != '\0') {
            EXPECT_EQ(response.field(c.field), std::string(c.value));
        }
        if (c.status == 200 && std::string(c.target) == "/docs/") {
            EXPECT_NE(response.body.find("<title>Index of /docs/</title>"), std::string::npos);
            EXPECT_NE(response.body.find(c.body), std::string::npos) << response.body;
            EXPECT_NE(response.body.find("<td><a href=\"./b/\">b/</a>"), std::string::npos);
        } else if (c.status != 404 && c.status != 301) {
            EXPECT_EQ(response.body, c.body);
        }
    }

    // Each request reached selvin through the socket, with the Host that
    // nginx passes on: the name without the port. The lines come in the
    // order the connections finished, which need not be the order sent.
    ASSERT_TRUE(site.selvin.server->wait_log_lines(std::size(cases)));
    std::vector<std::string> lines = site.selvin.server->log_lines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (const through_nginx_case& c : cases) {
        SCOPED_TRACE(c.target);
        auto matches = [&](const std::string& line) {
            std::vector<std::string> fields = support::split_tabs(line);
            if (fields.size() != 5 || fields[1] != "uds" || fields[3] != "127.0.0.1" ||
                fields[4] != c.target)
                return false;
            // Every answer is logged with its true status: a 304 ends with
            // its header, so nothing is left to fail when nginx closes.
            return fields[2] == std::to_string(c.status);
        };
        auto found = std::find_if(lines.begin(), lines.end(), matches);
        ASSERT_NE(found, lines.end()) << "no log line for " << c.status << " " << c.target;
        lines.erase(found);
    }
}

TEST(BehindNginx, VirtualHostRedirectNamesThePortTheClientUsed) {
    ASSERT_TRUE(support::is_executable(nginx_binary)) << "nginx is missing (the package nginx)";
    proxied_site site({"-v", "example.org ^(www\\.)?example\\.org$ site/"});
    site.selvin.tree.write_file("site/file.txt", "vhost file\n");

    // www.example.org is another name of example.org: the client is sent
    // to the canonical name, on the port it used to reach nginx.
    parsed_response moved = site.get("/file.txt", "www.example.org");
    EXPECT_EQ(moved.status, 301) << moved.status_line;
    EXPECT_EQ(moved.field("Location"), "//example.org:" + std::to_string(site.port) + "/file.txt");

    // Following it: the same nginx, now with the canonical name.
    parsed_response served = site.get("/file.txt", "example.org");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "vhost file\n");

    // A name that matches no virtual host.
    EXPECT_EQ(site.get("/file.txt", "other.example").status, 404);

    ASSERT_TRUE(site.selvin.server->wait_log_lines(3));
    std::vector<std::string> hosts;
    for (const std::string& line : site.selvin.server->log_lines())
        hosts.push_back(support::split_tabs(line).at(3));
    // In the order the connections finished.
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, (std::vector<std::string>{"example.org", "other.example", "www.example.org"}));
}

}  // namespace
