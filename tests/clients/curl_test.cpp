// curl against selvin: what curl reports (its exit status, its complaints
// about the framing, the response code, what -w prints) and the bytes it
// saved, for the downloads people make with it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/clients/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/support.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;
using clients::logged;

// 2001-02-03 04:05:06 UTC, the modification time of every served file.
constexpr time_t file_time = 981173106;
// The same second as file_time in the form HTTP uses; the two must change together.
constexpr const char* file_date = "Sat, 03 Feb 2001 04:05:06 GMT";

// Larger than any socket buffer, and not a multiple of a transfer chunk.
const std::string data = support::patterned_bytes((1 << 20) + 7);
const std::string style = "body { color: #333; }\n";
const std::string forbidden_page = support::status_page(403, "Forbidden");

// One row of the table: the request, the state of the output file before it, and what must be seen
// afterwards. Designated initializers have to follow the order of declaration, so moving a field
// here means reordering the rows that name it.
struct curl_case {
    const char* name;
    std::vector<std::string> options{};  // "{out}" stands for the output file
    std::string target;
    std::optional<std::string> before{};  // the output file before the run
    int status;
    int redirects;
    // Only the target, since the port is not known until the server runs; the test puts the
    // loopback URL in front.
    std::string effective;  // the target of the URL curl ended on
    std::string content_type;
    // nullopt demands that no file exists, which is stricter than an empty one.
    std::optional<std::string> saved;  // the output file after the run
    // The order is that of logged::operator<, status and then target, not the order of the
    // requests: the redirect row lists 200 before 301 although the 301 was sent first.
    std::vector<logged> log;           // sorted by status
};

// The exact header a HEAD for data.bin must give, order of fields included. DATE is what
// support::mask_date leaves in place of the sending time, and the length comes to 1048576 + 7 =
// 1048583.
std::string head_of_data() {
    return "HTTP/1.1 200 OK\r\nDate: DATE\r\nConnection: close\r\nAccept-Ranges: bytes\r\n"
           "Last-Modified: " + std::string(file_date) + "\r\nContent-Length: " +
           std::to_string(data.size()) + "\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// Byte ranges include both ends, so 1000-70999 is 70999 - 1000 + 1 = 70000 bytes, hence
// substr(1000, 70000). In the resume row the file already holds 300000 bytes; -C - makes curl ask
// from offset 300000 and append the other 748583, so the result must equal the whole of data.
const std::vector<curl_case>& curl_cases() {
    // Built on the first call, made from the instantiation below. The strings it copies are
    // defined earlier in this file and so are initialized by then.
    static const std::vector<curl_case> cases = {
        {.name = "WholeFile", .target = "/data.bin", .status = 200, .redirects = 0,
         .effective = "/data.bin", .content_type = "application/octet-stream", .saved = data,
         .log = {{200, "/data.bin"}}},
        {.name = "Range", .options = {"-r", "1000-70999"}, .target = "/data.bin", .status = 206,
         .redirects = 0, .effective = "/data.bin", .content_type = "application/octet-stream",
         .saved = data.substr(1000, 70000), .log = {{206, "/data.bin"}}},
        {.name = "ResumesAPartialFile", .options = {"-C", "-"}, .target = "/data.bin",
         .before = data.substr(0, 300000), .status = 206, .redirects = 0, .effective = "/data.bin",
         .content_type = "application/octet-stream", .saved = data, .log = {{206, "/data.bin"}}},
        {.name = "ModifiedSinceAnEarlierDate", .options = {"-z", "Fri, 02 Feb 2001 04:05:06 GMT"},
         .target = "/data.bin", .status = 200, .redirects = 0, .effective = "/data.bin",
         .content_type = "application/octet-stream", .saved = data, .log = {{200, "/data.bin"}}},
        // curl writes nothing for a 304: no file is made...
        {.name = "NotModifiedSinceItsDate", .options = {"-z", file_date}, .target = "/data.bin",
         .status = 304, .redirects = 0, .effective = "/data.bin", .content_type = "",
         .saved = std::nullopt, .log = {{304, "/data.bin"}}},
        // ...and the copy it was compared with stays as it was.
        {.name = "NotModifiedSinceTheLocalCopy", .options = {"-z", "{out}"}, .target = "/data.bin",
         .before = "the earlier copy\n", .status = 304, .redirects = 0, .effective = "/data.bin",
         .content_type = "", .saved = "the earlier copy\n", .log = {{304, "/data.bin"}}},
        {.name = "HeadShowsTheFieldsOfTheFile", .options = {"-I"}, .target = "/data.bin",
         .status = 200, .redirects = 0, .effective = "/data.bin",
         .content_type = "application/octet-stream", .saved = head_of_data(),
         .log = {{200, "/data.bin"}}},
        {.name = "FollowsARedirectThatKeepsTheQuery", .options = {"-L"}, .target = "/docs?v=3",
         .status = 200, .redirects = 1, .effective = "/docs/?v=3",
         .content_type = "text/html; charset=utf-8", .saved = "<p>docs</p>\n",
         .log = {{200, "/docs/?v=3"}, {301, "/docs?v=3"}}},
        {.name = "CacheBustingQueryOnAStyleSheet", .target = "/style.css?v=3", .status = 200,
         .redirects = 0, .effective = "/style.css?v=3", .content_type = "text/css; charset=utf-8",
         .saved = style, .log = {{200, "/style.css?v=3"}}},
        {.name = "TrackingQueryOnTheHomePage", .target = "/?utm_source=x", .status = 200,
         .redirects = 0, .effective = "/?utm_source=x", .content_type = "text/html; charset=utf-8",
         .saved = "<p>home</p>\n", .log = {{200, "/?utm_source=x"}}},
        {.name = "UnreadableFile", .target = "/secret.bin", .status = 403, .redirects = 0,
         .effective = "/secret.bin", .content_type = "text/html; charset=utf-8",
         .saved = forbidden_page, .log = {{403, "/secret.bin"}}},
        {.name = "UnreadableDirectory", .target = "/locked/", .status = 403, .redirects = 0,
         .effective = "/locked/", .content_type = "text/html; charset=utf-8",
         .saved = forbidden_page, .log = {{403, "/locked/"}}},
    };
    return cases;
}

// A failing case names itself, not its bytes.
void PrintTo(const curl_case& c, std::ostream* out) { *out << c.name; }

class CurlClient : public testing::TestWithParam<curl_case> {};

// Each case gets its own server and its own download directory, so neither the log nor a saved
// file can carry over from another case.
TEST_P(CurlClient, ReportsWhatWasSent) {
    const curl_case& c = GetParam();
    support::running_server site({"-l"});
    const support::temp_tree& tree = site.tree;
    tree.write_file("data.bin", data);
    tree.write_file("style.css", style);
    tree.write_file("index.html", "<p>home</p>\n");
    tree.write_file("docs/index.html", "<p>docs</p>\n");
    // The server runs as nobody, which may read neither of these.
    tree.write_file("secret.bin", "not for you\n", 0000);
    // Others get search permission but not read permission: the server can enter the directory but
    // not list it, and there is no index.html inside to serve instead.
    tree.make_dir("locked", 0711);
    tree.write_file("locked/inside.txt", "listed nowhere\n");
    // Set after all the writing, because creating docs/index.html also changes the modification
    // time of docs.
    for (const char* name : {"data.bin", "style.css", "index.html", "docs/index.html", "docs"})
        tree.set_mtime(name, file_time);

    // A tree apart from the served one, so what curl saves never lands among the files on offer.
    support::temp_tree downloads;
    const std::string out = downloads.path("out");
    // Without a before value the file must not exist yet; only then does a nullopt result show
    // that curl made none.
    if (c.before) downloads.write_file("out", *c.before);
    std::vector<std::string> options;
    // The real path is known only now, and only an option that is exactly "{out}" is replaced.
    // Given a file name, -z uses that file's modification time; the copy was written moments ago,
    // long after 2001, so the server should answer 304.
    for (const std::string& option : c.options) options.push_back(option == "{out}" ? out : option);

    clients::curl_run run = clients::run_curl(clients::loopback_url(site.port, c.target), options, out);
    // Zero is right for the 403 rows too: without -f, curl treats an error page as an ordinary
    // transfer.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Checked apart from the exit status, since curl can note surplus bytes in its verbose report
    // and still exit with 0.
    EXPECT_EQ(clients::curl_complaints(run.err), std::vector<std::string>{}) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.redirects, c.redirects);
    EXPECT_EQ(run.effective_url, clients::loopback_url(site.port, c.effective));
    EXPECT_EQ(run.content_type, c.content_type);
    // With -I, curl saves the header, whose Date is the time of sending.
    const bool header_only = std::find(c.options.begin(), c.options.end(), "-I") != c.options.end();
    if (c.saved && run.saved && header_only) {
        EXPECT_EQ(support::mask_date(*run.saved), *c.saved);
    } else if (c.saved && run.saved) {
        // Byte for byte, without printing a megabyte when they differ.
        EXPECT_EQ(run.saved->size(), c.saved->size());
        EXPECT_TRUE(*run.saved == *c.saved) << "the saved file differs from the served one";
    } else {
        // Reached when at least one side has no file, and passes only when both have none.
        EXPECT_EQ(run.saved.has_value(), c.saved.has_value());
    }
    // Index 0 is right because this server has served nothing else. The size is only the number of
    // lines to wait for; any further line already logged makes the comparison fail.
    EXPECT_EQ(clients::log_after(*site.server, 0, c.log.size()), c.log);
}

INSTANTIATE_TEST_SUITE_P(Clients, CurlClient, testing::ValuesIn(curl_cases()),
                         [](const testing::TestParamInfo<curl_case>& param_info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and hold only characters googletest accepts, such as
                             // letters and digits.
                             return std::string(param_info.param.name);
                         });

// A virtual host whose directory was given without its '/': the host's
// own files are what it serves, and a sibling directory is out of reach.
TEST(CurlVirtualHost, DirectoryWithoutItsSlash) {
    support::running_server site({"-v", "site ^site$ site"});
    site.tree.write_file("site/index.html", "<p>site</p>\n");
    site.tree.write_file("site/a.txt", "site's own\n");
    // The sibling's name begins with the host's directory name on purpose. Were the target joined
    // on without its slash, "site" and "-b/secret.txt" would give site-b/secret.txt; the 404
    // expected for /-b/secret.txt rules that out.
    site.tree.write_file("site-b/secret.txt", "another site's\n");
    support::temp_tree downloads;
    struct host_case {
        const char* target;
        int status;
        std::optional<std::string> saved;  // nullopt: a status page
    };
    const host_case cases[] = {
        {"/", 200, "<p>site</p>\n"},
        {"/a.txt", 200, "site's own\n"},
        {"/-b/secret.txt", 404, std::nullopt},
    };
    for (const host_case& c : cases) {
        SCOPED_TRACE(c.target);
        // The runs share one output name, so the file is removed before each; otherwise a run that
        // saved nothing would be judged by the bytes of the one before.
        const std::string out = downloads.path("out");
        ::unlink(out.c_str());
        // The URL still names the loopback address; the Host field is what selects the virtual
        // host.
        clients::curl_run run = clients::run_curl(clients::loopback_url(site.port, c.target),
                                                  {"-H", "Host: site"}, out);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(clients::curl_complaints(run.err), std::vector<std::string>{});
        EXPECT_EQ(run.status, c.status);
        // If curl saved no file, run.saved is nullopt and equals no string, so this fails instead
        // of passing as empty.
        EXPECT_EQ(run.saved, c.saved.value_or(support::status_page(404, "Not Found")));
    }
}

// The everyday downloads, checked in what curl prints and saves: a file,
// a byte range, a time condition, a HEAD and a followed redirect.

using support::read_whole_file;

// Runs curl through a shell, unlike CurlClient, which passes an argument list. googletest builds a
// new fixture for each test, so the server, the output directory and the files are fresh every
// time.
class CurlTest : public ::testing::Test {
protected:
    // The sizes matter to the tests: 4096 is the total in the expected Content-Range, and "plain
    // text\n" is the 11 bytes the HEAD test looks for. docs keeps its current time, as no test
    // here checks it.
    void SetUp() override {
        content = support::patterned_bytes(4096);
        s.tree.write_file("data.bin", content);
        s.tree.set_mtime("data.bin", file_time);
        s.tree.write_file("notes.txt", "plain text\n");
        s.tree.set_mtime("notes.txt", file_time);
        s.tree.write_file("docs/index.html", "<p>docs</p>\n");
    }

    // The result is put between single quotes by curl(), so a target may hold characters like ?
    // and & but not a single quote.
    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(s.port) + target;
    }

    // Runs curl with options (already quoted) against url; stdout is what
    // -w prints. No configuration file and no proxy: the request goes to
    // the loopback server and nowhere else.
    std::pair<int, std::string> curl(const std::string& options, const std::string& target) const {
        // The first of the pair is curl's exit code, the second its stdout. A test that wants only
        // the -w text there must send the body elsewhere with -o.
        return support::run_shell("curl -q -s --noproxy '*' --max-time 30 " + options + " '" +
                                  url(target) + "'");
    }

    // Only names the file; it exists once curl has written it.
    std::string out_path() const { return output.path("out"); }

    support::running_server s;
    support::temp_tree output;
    std::string content;
};

TEST_F(CurlTest, FetchesAFileByteForByte) {
    auto [code, printed] = curl("-o '" + out_path() + "' -w '%{http_code}'", "/data.bin");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(printed, "200");
    EXPECT_EQ(read_whole_file(out_path()), content);
}

TEST_F(CurlTest, FetchesAByteRange) {
    // The header goes to a file of its own, which leaves stdout with nothing but the status code.
    const std::string headers = output.path("headers");
    auto [code, printed] =
        curl("-r 2-5 -D '" + headers + "' -o '" + out_path() + "' -w '%{http_code}'", "/data.bin");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(printed, "206");
    // Both ends of 2-5 count, so offsets 2, 3, 4 and 5 make four bytes; Content-Length below must
    // agree.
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
    // A day before the file's time, that very second, and a day after. The middle row fixes the
    // boundary: an equal time counts as not modified.
    const condition_case cases[] = {
        {"Fri, 02 Feb 2001 04:05:06 GMT", "200", true},
        {file_date, "304", false},
        {"Sun, 04 Feb 2001 04:05:06 GMT", "304", false},
    };
    // The output file is removed before each run; left in place, the body saved in the first round
    // would still be there when the 304 rows expect nothing.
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

// With -I and no -o, curl prints the header on stdout, so the printed text is itself the response
// to parse.
TEST_F(CurlTest, HeadShowsTheFileFieldsInOrder) {
    auto [code, printed] = curl("-I", "/notes.txt");
    EXPECT_EQ(code, 0);
    support::parsed_response head = support::parse_response(printed);
    EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
    // Compares the whole list of names, so a missing, additional or misplaced field fails here;
    // the values are checked one by one below.
    EXPECT_EQ(head.field_names(), support::file_field_names());
    EXPECT_EQ(head.field("Connection"), "close");
    EXPECT_EQ(head.field("Accept-Ranges"), "bytes");
    EXPECT_EQ(head.field("Last-Modified"), file_date);
    EXPECT_EQ(head.field("Content-Length"), "11");
    EXPECT_EQ(head.field("Content-Type"), "text/plain; charset=utf-8");
    // The length of 11 describes the file, yet no body may follow the header of a HEAD response.
    EXPECT_EQ(head.body, "");
}

TEST_F(CurlTest, FollowsTheDirectorySlashRedirect) {
    // Without -L curl stops at the 301, and redirect_url tells where it would have gone. curl
    // prints that as a full URL, so this does not show whether the server sent a relative or an
    // absolute Location.
    auto [plain_code, plain] = curl("-o /dev/null -w '%{http_code} %{redirect_url}'", "/docs");
    EXPECT_EQ(plain_code, 0);
    EXPECT_EQ(plain, "301 " + url("/docs/"));

    // With -L the code printed is that of the last response, so one redirect and a 200 give "200
    // 1" and the URL ending in a slash.
    auto [code, printed] =
        curl("-L -o '" + out_path() + "' -w '%{http_code} %{num_redirects} %{url_effective}'",
             "/docs");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(printed, "200 1 " + url("/docs/"));
    EXPECT_EQ(read_whole_file(out_path()), "<p>docs</p>\n");
}

}  // namespace
