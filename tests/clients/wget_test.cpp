// GNU Wget against selvin: resuming a download with -c. (Its mirror of a
// listed tree is tested beside the other programs that copy trees.)
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/clients/clients.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using clients::logged;

constexpr time_t file_time = 981173106;  // 2001-02-03 04:05:06 UTC

const std::string data = support::patterned_bytes((3 << 20) + 11);

// wget with no configuration file, no proxy, no HSTS file in the home
// directory, one try, and its report in English on standard error.
support::finished run_wget(const std::string& directory, std::vector<std::string> options,
                           const std::string& url) {
    std::vector<std::string> argv = {clients::client_path("wget", "wget"), "--no-config",
                                     "--no-hsts", "-e", "use_proxy=off", "--tries=1",
                                     "--timeout=60", "-P", directory};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    return support::run_program(std::move(argv), 120s, {"LC_ALL=C"});
}

// What wget says when it had to try again or gave up on a transfer.
std::vector<std::string> wget_complaints(const std::string& err) {
    return clients::lines_holding(err, {"Retrying", "Connection closed", "ERROR", "Read error",
                                        "failed", "No such file"});
}

struct resume_case {
    const char* name;
    std::optional<std::string> before;  // the file in the download folder
    const char* reported;               // what wget says it got
    int logged_status;
};

void PrintTo(const resume_case& c, std::ostream* out) { *out << c.name; }

class WgetResume : public testing::TestWithParam<resume_case> {};

TEST_P(WgetResume, EndsWithTheWholeFile) {
    const resume_case& c = GetParam();
    support::running_server site;
    site.tree.write_file("big.bin", data);
    site.tree.set_mtime("big.bin", file_time);
    support::temp_tree downloads;
    if (c.before) downloads.write_file("big.bin", *c.before);

    support::finished run =
        run_wget(downloads.root(), {"-c"}, clients::loopback_url(site.port, "/big.bin"));
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    EXPECT_NE(run.err.find(c.reported), std::string::npos) << run.err;
    EXPECT_EQ(wget_complaints(run.err), std::vector<std::string>{}) << run.err;
    const std::string saved = support::read_whole_file(downloads.path("big.bin"));
    EXPECT_EQ(saved.size(), data.size());
    EXPECT_TRUE(saved == data) << "the saved file differs from the served one";
    EXPECT_EQ(clients::log_after(*site.server, 0, 1),
              (std::vector<logged>{{c.logged_status, "/big.bin"}}));
}

const resume_case resume_cases[] = {
    {"NothingYet", std::nullopt, "200 OK", 200},
    {"TruncatedDownload", data.substr(0, 1000003), "206 Partial Content", 206},
    // Asked for the bytes after the end, selvin answers 416, which wget
    // takes for "complete".
    {"AlreadyComplete", data, "The file is already fully retrieved; nothing to do.", 416},
};

INSTANTIATE_TEST_SUITE_P(Clients, WgetResume, testing::ValuesIn(resume_cases),
                         [](const testing::TestParamInfo<resume_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
