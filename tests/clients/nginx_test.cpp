// curl through Debian's nginx in front of selvin on its UNIX-domain socket:
// a conditional request and a resumed download pass the proxy, and selvin
// logs each with the status that the client got.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/clients/clients.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/support.hpp"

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
