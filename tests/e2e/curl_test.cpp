// selvin against a common client: curl, over 127.0.0.1 only.
#include <unistd.h>

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

// 2001-02-03 04:05:06 UTC, the modification time of every served file.
constexpr time_t file_time = 981173106;
// The same instant as file_time, written as an HTTP date. SetUp stamps the files with the number
// and the tests expect this text, so the two must be changed together.
constexpr const char* file_date = "Sat, 03 Feb 2001 04:05:06 GMT";

using support::read_whole_file;

// googletest builds a new fixture for each test, so no test sees another's server, served files or
// downloads.
class CurlTest : public ::testing::Test {
protected:
    void SetUp() override {
        content = support::patterned_bytes(4096);
        s.tree.write_file("data.bin", content);
        s.tree.set_mtime("data.bin", file_time);
        s.tree.write_file("notes.txt", "plain text\n");
        s.tree.set_mtime("notes.txt", file_time);
        // This file gets no fixed modification time, so a test must not expect file_date for it.
        s.tree.write_file("docs/index.html", "<p>docs</p>\n");
    }

    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(s.port) + target;
    }

    // Runs curl with options (already quoted) against url; stdout is what
    // -w prints. No configuration file and no proxy: the request goes to
    // the loopback server and nowhere else.
    std::pair<int, std::string> curl(const std::string& options, const std::string& target) const {
        // curl honours -q only as the first option, so it must stay in front. The target stands
        // between single quotes in a shell command and must not contain one. Without -f, curl also
        // exits with 0 on an HTTP error status, which is why the tests check the printed status as
        // well as the exit code.
        return support::run_shell("curl -q -s --noproxy '*' --max-time 30 " + options + " '" +
                                  url(target) + "'");
    }

    std::string out_path() const { return output.path("out"); }

    support::running_server s;
    // A tree apart from s.tree, so that what curl writes never lands among the served files.
    support::temp_tree output;
    std::string content;
};

TEST_F(CurlTest, FetchesAFileByteForByte) {
    // The body goes to a file, which leaves the -w text alone on stdout.
    auto [code, printed] = curl("-o '" + out_path() + "' -w '%{http_code}'", "/data.bin");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(printed, "200");
    EXPECT_EQ(read_whole_file(out_path()), content);
}

TEST_F(CurlTest, FetchesAByteRange) {
    const std::string headers = output.path("headers");
    auto [code, printed] =
        curl("-r 2-5 -D '" + headers + "' -o '" + out_path() + "' -w '%{http_code}'", "/data.bin");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(printed, "206");
    // Both ends of a byte range count: 2-5 is offsets 2, 3, 4 and 5, hence four bytes from offset
    // 2.
    EXPECT_EQ(read_whole_file(out_path()), content.substr(2, 4));
    support::parsed_response head = support::parse_response(read_whole_file(headers));
    EXPECT_EQ(head.field("Content-Range"), "bytes 2-5/4096");
    EXPECT_EQ(head.field("Content-Length"), "4");
}

TEST_F(CurlTest, TimeConditionGivesTheFileOrNotModified) {
    struct condition_case {
        const char* since;
        std::string status;
        bool body;
    };
    // One day before the file's time, exactly its time, and one day after. Equality counts as not
    // modified: only a file newer than the given date is sent.
    const condition_case cases[] = {
        {"Fri, 02 Feb 2001 04:05:06 GMT", "200", true},
        {file_date, "304", false},
        {"Sun, 04 Feb 2001 04:05:06 GMT", "304", false},
    };
    // The output file is removed before each request. Otherwise the two 304 cases would read the
    // 4096 bytes left by the first one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since);
        ::unlink(out_path().c_str());
        auto [code, printed] = curl(std::string("-z '") + c.since + "' -o '" + out_path() +
                                        "' -w '%{http_code}'",
                                    "/data.bin");
        EXPECT_EQ(code, 0);
        EXPECT_EQ(printed, c.status);
        // On 304 curl writes nothing at all.
        EXPECT_EQ(read_whole_file(out_path()), c.body ? content : "");
    }
}

TEST_F(CurlTest, HeadShowsTheFileFieldsInOrder) {
    // With -I curl sends HEAD and prints the header on stdout, so the printed text is itself
    // parsed as the response.
    auto [code, printed] = curl("-I", "/notes.txt");
    EXPECT_EQ(code, 0);
    support::parsed_response head = support::parse_response(printed);
    EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(head.field_names(), support::file_field_names());
    EXPECT_EQ(head.field("Connection"), "close");
    EXPECT_EQ(head.field("Accept-Ranges"), "bytes");
    EXPECT_EQ(head.field("Last-Modified"), file_date);
    EXPECT_EQ(head.field("Content-Length"), "11");
    EXPECT_EQ(head.field("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(head.body, "");
}

TEST_F(CurlTest, FollowsTheDirectorySlashRedirect) {
    auto [plain_code, plain] = curl("-o /dev/null -w '%{http_code} %{redirect_url}'", "/docs");
    EXPECT_EQ(plain_code, 0);
    // Without -L curl stays at the 301 and reports where it would have gone, as an absolute URL.
    EXPECT_EQ(plain, "301 " + url("/docs/"));

    auto [code, printed] =
        curl("-L -o '" + out_path() + "' -w '%{http_code} %{num_redirects} %{url_effective}'",
             "/docs");
    EXPECT_EQ(code, 0);
    // The status is that of the last response, after one redirect, and the URL is the one finally
    // fetched.
    EXPECT_EQ(printed, "200 1 " + url("/docs/"));
    EXPECT_EQ(read_whole_file(out_path()), "<p>docs</p>\n");
}

}  // namespace
