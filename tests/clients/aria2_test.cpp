// aria2 against selvin: one large file fetched in segments over several
// connections at once, each asking for its own range.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/clients/clients.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;

TEST(Aria2Client, SegmentedDownloadOfALargeFile) {
    // 48 MiB and 5 bytes: the last segment ends off any power of two.
    const std::string data = support::patterned_bytes((48u << 20) + 5);
    support::running_server site;
    site.tree.write_file("large.bin", data);
    support::temp_tree downloads;
    const std::string log_path = downloads.path("aria2.log");

    // Four connections, a segment at least 1 MiB: aria2 splits the file in
    // four. Its own log (info level) shows each request and answer.
    support::finished run = support::run_program(
        {clients::client_path("aria2c", "aria2"), "--no-conf", "--all-proxy=", "--async-dns=false",
         "--max-tries=1", "--connect-timeout=30", "--timeout=60", "--file-allocation=none",
         "--allow-overwrite=true", "--auto-file-renaming=false", "--summary-interval=0",
         "--console-log-level=warn", "--download-result=full", "-x4", "-s4", "-k1M",
         "--log-level=info", "-l", log_path, "-d", downloads.root(), "-o", "large.bin",
         clients::loopback_url(site.port, "/large.bin")},
        180s);
    EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;
    EXPECT_NE(run.out.find("|OK  |"), std::string::npos) << run.out;
    EXPECT_EQ(clients::lines_holding(run.out + run.err, {"errorCode", "ERROR", "WARN"}),
              std::vector<std::string>{});
    const std::string saved = support::read_whole_file(downloads.path("large.bin"));
    EXPECT_EQ(saved.size(), data.size());
    EXPECT_TRUE(saved == data) << "the saved file differs from the served one";

    // The ranges came back as asked. aria2 may split a segment again and
    // drop a connection before its answer has come: not every range asked
    // has an answer in its log.
    const std::string aria2_log = support::read_whole_file(log_path);
    auto all_matches = [&](const std::regex& pattern) {
        std::vector<std::string> found;
        for (auto it = std::sregex_iterator(aria2_log.begin(), aria2_log.end(), pattern);
             it != std::sregex_iterator(); ++it) {
            found.push_back((*it)[1].str() + "-" + (*it)[2].str());
            if (it->size() > 3) {
                EXPECT_EQ((*it)[3].str(), std::to_string(data.size()));
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    const std::vector<std::string> asked = all_matches(std::regex(R"(\nRange: bytes=(\d+)-(\d+))"));
    const std::vector<std::string> got =
        all_matches(std::regex(R"(\nContent-Range: bytes (\d+)-(\d+)/(\d+))"));
    EXPECT_GE(got.size(), 3u) << aria2_log;
    EXPECT_TRUE(std::includes(asked.begin(), asked.end(), got.begin(), got.end()))
        << testing::PrintToString(got) << " not all in " << testing::PrintToString(asked);

    // selvin logged each connection: a 206 for every range answered. The
    // first connection asked for the whole file and was closed by aria2
    // once its segment had arrived, as were those it gave up; selvin logs
    // them with the status it sent, or 408 when its write failed.
    size_t requests = 0;
    for (size_t at = 0; (at = aria2_log.find("Requesting:", at)) != std::string::npos; ++at)
        ++requests;
    ASSERT_TRUE(site.server->wait_log_lines(requests, 30s)) << site.server->stdout_text();
    size_t partial = 0;
    for (const std::string& line : site.server->log_lines()) {
        std::vector<std::string> fields = support::split_tabs(line);
        ASSERT_EQ(fields.size(), 5u) << line;
        EXPECT_EQ(fields[4], "/large.bin");
        EXPECT_TRUE(fields[2] == "206" || fields[2] == "200" || fields[2] == "408") << line;
        if (fields[2] == "206") ++partial;
    }
    EXPECT_EQ(site.server->log_lines().size(), requests);
    EXPECT_GE(partial, got.size());
}

}  // namespace
