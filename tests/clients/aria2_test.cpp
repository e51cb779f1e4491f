// aria2 against selvin: one large file fetched in segments over several
// connections at once, each asking for its own range.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/clients/clients.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;

// Each "FIRST-LAST" that follows prefix in text, sorted.
std::vector<std::string> ranges_after(const std::string& text, const std::string& prefix) {
    std::vector<std::string> ranges;
    for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos;) {
        at += prefix.size();
        size_t end = text.find_first_not_of("0123456789-", at);
        ranges.push_back(text.substr(at, end - at));
    }
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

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
    const std::vector<std::string> asked = ranges_after(aria2_log, "\nRange: bytes=");
    const std::vector<std::string> got = ranges_after(aria2_log, "\nContent-Range: bytes ");
    for (size_t at = 0; (at = aria2_log.find("\nContent-Range: bytes ", at)) != std::string::npos;
         ++at) {
        size_t slash = aria2_log.find('/', at);
        size_t end = aria2_log.find_first_of("\r\n", at + 1);
        ASSERT_LT(slash, end);
        EXPECT_EQ(aria2_log.substr(slash + 1, end - slash - 1), std::to_string(data.size()));
    }
    EXPECT_GE(got.size(), 3u) << aria2_log;
    EXPECT_TRUE(std::includes(asked.begin(), asked.end(), got.begin(), got.end()))
        << testing::PrintToString(got) << " not all in " << testing::PrintToString(asked);

    // selvin logged each request: a 206 for every range answered. The
    // first connection asked for the whole file and was closed by aria2
    // once its segment had arrived, as were those it gave up; selvin logs
    // them with the status it sent, or 408 when its write failed. A
    // connection that aria2 opened and closed without asking anything is a
    // 408 with no target.
    size_t requests = 0;
    for (size_t at = 0; (at = aria2_log.find("Requesting:", at)) != std::string::npos; ++at)
        ++requests;
    auto file_lines = [&] {
        std::vector<std::vector<std::string>> found;
        for (const std::string& line : site.server->log_lines()) {
            std::vector<std::string> fields = support::split_tabs(line);
            if (fields.size() == 5 && fields[4] == "/large.bin") found.push_back(fields);
        }
        return found;
    };
    EXPECT_TRUE(support::wait_until([&] { return file_lines().size() >= requests; }, 30s))
        << site.server->stdout_text();
    for (const std::string& line : site.server->log_lines()) {
        std::vector<std::string> fields = support::split_tabs(line);
        ASSERT_EQ(fields.size(), 5u) << line;
        if (fields[4].empty()) {
            EXPECT_EQ(fields[2], "408") << line;
        } else {
            EXPECT_EQ(fields[4], "/large.bin") << line;
        }
    }
    size_t partial = 0;
    for (const std::vector<std::string>& fields : file_lines()) {
        EXPECT_TRUE(fields[2] == "206" || fields[2] == "200" || fields[2] == "408") << fields[2];
        if (fields[2] == "206") ++partial;
    }
    EXPECT_EQ(file_lines().size(), requests);
    EXPECT_GE(partial, got.size());
}

}  // namespace
