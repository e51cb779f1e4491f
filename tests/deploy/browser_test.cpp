// A listing in Debian's headless Chromium: the entries as the browser's
// HTML parser sees them, a click on a sub-directory link (answered at once,
// without a redirect), the file links, and a screenshot of the page.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/deploy/deploy_support.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;
using deploy::finished;

using support::chromium_binary;
using support::run_chromium;

std::string dump_dom(const std::string& url) {
    finished run = run_chromium(url, {"--dump-dom"});
    EXPECT_EQ(run.exit_code(), 0) << "chromium " << url << ": " << run.err;
    return run.out;
}

// The text that HTML serialisation escaped, as it was.
std::string unescape(std::string text) {
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", "\xc2\xa0"},
        {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities) {
        std::string from = entity;
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += 1)
            text.replace(at, from.size(), plain);
    }
    return text;
}

struct listed_row {
    std::string href;
    std::string text;
    std::string modified;
    std::string size;
    bool operator==(const listed_row&) const = default;
};

std::ostream& operator<<(std::ostream& out, const listed_row& row) {
    return out << "{" << row.href << ", " << row.text << ", " << row.modified << ", " << row.size
               << "}";
}

// The text between open and close after from, or nullopt; from moves past
// close.
std::optional<std::string> between(const std::string& text, size_t& from, const std::string& open,
                                   const std::string& close) {
    size_t start = text.find(open, from);
    if (start == std::string::npos) return std::nullopt;
    start += open.size();
    size_t end = text.find(close, start);
    if (end == std::string::npos) return std::nullopt;
    from = end + close.size();
    return text.substr(start, end - start);
}

// The rows of the listing table in the DOM that Chromium built: per row
// the link's href and text and the two cells after it. The header row has
// no link.
std::vector<listed_row> listed_rows(const std::string& dom) {
    size_t start = dom.find("<table");
    size_t end = dom.find("</table>");
    if (start == std::string::npos || end == std::string::npos) return {};
    const std::string table = dom.substr(start, end - start);
    std::vector<listed_row> rows;
    size_t at = 0;
    while (std::optional<std::string> row = between(table, at, "<tr>", "</tr>")) {
        size_t in_row = 0;
        auto href = between(*row, in_row, "<a href=\"", "\">");
        if (!href) continue;
        auto text = between(*row, in_row, "", "</a>");
        auto modified = between(*row, in_row, "<td>", "</td>");
        auto size = between(*row, in_row, "<td>", "</td>");
        if (!text || !modified || !size) {
            rows.push_back({"malformed row: " + *row, "", "", ""});
            continue;
        }
        rows.push_back({unescape(*href), unescape(*text), *modified, *size});
    }
    return rows;
}

// Whether a log line shows status for target.
bool logged(const std::vector<std::string>& lines, int status, const std::string& target) {
    for (const std::string& line : lines) {
        std::vector<std::string> fields = support::split_tabs(line);
        if (fields.size() == 5 && fields[2] == std::to_string(status) && fields[4] == target)
            return true;
    }
    return false;
}

class InChromium : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(deploy::is_executable(chromium_binary))
            << "chromium is missing (the package chromium; scripts/test installs it)";
        server.emplace(std::vector<std::string>{"-l"});
        const support::temp_tree& tree = server->tree;
        // The example site's style sheet at the served root, as deployed.
        std::string style =
            support::read_whole_file(deploy::source_root() + "/examples/site/style.css");
        ASSERT_FALSE(style.empty());
        tree.write_file("style.css", style);
        tree.write_file("d/sub/inner.txt", "inside sub\n");
        tree.make_dir("d/zeta");
        for (size_t i = 0; i < std::size(file_names); ++i)
            tree.write_file(std::string("d/") + file_names[i], "file number " + std::to_string(i) + "\n");

        tree.set_mtime("d/sub", 1700000000);
        tree.set_mtime("d/zeta", 1600000000);
        for (const char* name : file_names) tree.set_mtime(std::string("d/") + name, 1500000000);
        tree.set_mtime("d/sub/inner.txt", 1400000000);
        tree.set_mtime("d", 1300000000);
    }

    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(server->port) + target;
    }

    // In the order of the listing: by name as bytes. All are text/plain,
    // which Chromium shows; a type it does not show would be a download.
    static constexpr const char* file_names[] = {"<i>tag.txt", "B.txt",        "a&b.txt",
                                                 "notes.txt",  "quote\"d.txt", "sp ace.txt"};
    // Their links as the page must give them: relative, every byte but the
    // unreserved ones percent-encoded.
    static constexpr const char* file_links[] = {"./%3Ci%3Etag.txt", "./B.txt",
                                                 "./a%26b.txt",      "./notes.txt",
                                                 "./quote%22d.txt",  "./sp%20ace.txt"};
    std::optional<support::running_server> server;
};

TEST_F(InChromium, ListingEntriesOrderAndEscaping) {
    const std::string dom = dump_dom(url("/d/"));
    EXPECT_NE(dom.find("<title>Index of /d/</title>"), std::string::npos) << dom;

    std::vector<listed_row> expected = {
        {"./sub/", "sub/", "2023-11-14 22:13", "-"},
        {"./zeta/", "zeta/", "2020-09-13 12:26", "-"},
    };
    for (size_t i = 0; i < std::size(file_names); ++i)
        expected.push_back({file_links[i], file_names[i], "2017-07-14 02:40", "14"});
    EXPECT_EQ(listed_rows(dom), expected) << dom;

    // The browser read "<i>tag" as text: no element was made of it.
    EXPECT_EQ(dom.find("<i>"), std::string::npos);
    EXPECT_NE(dom.find(">&lt;i&gt;tag.txt</a>"), std::string::npos);

    // The root listing hides the style sheet, and the page loaded it.
    const std::string root = dump_dom(url("/"));
    EXPECT_EQ(listed_rows(root), (std::vector<listed_row>{{"./d/", "d/", "2011-03-13 07:06", "-"}}));
    ASSERT_TRUE(server->server->wait_log_lines(3));
    EXPECT_TRUE(logged(server->server->log_lines(), 200, "/style.css"));
}

// A page that shows /d/ in a frame, clicks the first link of the listing
// once it has loaded, and writes where the frame went and what it shows.
constexpr const char* click_page = R"(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>A click in a listing</title></head>
<body>
<iframe id="listing" src="/d/"></iframe>
<pre id="clicked">not clicked</pre>
<script>
const frame = document.getElementById('listing');
frame.addEventListener('load', () => {
  frame.addEventListener('load', () => {
    document.getElementById('clicked').textContent =
        frame.contentWindow.location.pathname + ' | ' + frame.contentDocument.title;
  }, { once: true });
  frame.contentDocument.querySelector('table a').click();
}, { once: true });
</script>
</body>
</html>
)";

// The browser follows the directory's link as a user's click does, and
// the link already has the form the listing is served at: one request,
// answered 200, no redirect.
TEST_F(InChromium, AClickOnASubDirectoryLinkIsAnsweredWithoutARedirect) {
    server->tree.write_file("click.html", click_page);
    const std::string dom =
        run_chromium(url("/click.html"), {"--dump-dom", "--virtual-time-budget=20000"}).out;
    EXPECT_NE(dom.find("<pre id=\"clicked\">/d/sub/ | Index of /d/sub/</pre>"), std::string::npos)
        << dom;
    ASSERT_TRUE(deploy::wait_until(
        [&] { return logged(server->server->log_lines(), 200, "/d/sub/"); }, 20s));
    for (const std::string& line : server->server->log_lines())
        EXPECT_NE(support::split_tabs(line).at(2), "301") << line;
    EXPECT_EQ(listed_rows(dump_dom(url("/d/sub/"))),
              (std::vector<listed_row>{{"./inner.txt", "inner.txt", "2014-05-13 16:53", "11"}}));
}

TEST_F(InChromium, FollowsEveryFileLink) {
    std::vector<listed_row> rows = listed_rows(dump_dom(url("/d/")));
    ASSERT_EQ(rows.size(), 2 + std::size(file_names));
    for (size_t i = 0; i < std::size(file_names); ++i) {
        const listed_row& row = rows[2 + i];
        SCOPED_TRACE(row.href);
        ASSERT_EQ(row.href, file_links[i]);
        // The link as it stands, resolved against the listing's address,
        // reaches the file: selvin decodes the target again.
        const std::string dom = dump_dom(url("/d/" + row.href.substr(2)));
        EXPECT_NE(dom.find("file number " + std::to_string(i)), std::string::npos) << dom;
        const std::string target = std::string("/d/") + file_names[i];
        EXPECT_TRUE(deploy::wait_until(
            [&] { return logged(server->server->log_lines(), 200, target); }, 20s));
    }
}

TEST_F(InChromium, ScreenshotOfTheListing) {
    const std::string folder = deploy::build_root() + "/artefacts";
    ::mkdir(folder.c_str(), 0755);
    const std::string picture = folder + "/listing.png";
    ::unlink(picture.c_str());
    finished run = run_chromium(url("/d/"), {"--screenshot=" + picture, "--window-size=1024,768",
                                             "--hide-scrollbars"});
    ASSERT_EQ(run.exit_code(), 0) << run.err;
    const std::string png = support::read_whole_file(picture);
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // The IHDR chunk: width and height, big-endian, at bytes 16 and 20.
    auto read_be32 = [&](size_t at) {
        return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
               (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
               static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
    };
    EXPECT_EQ(read_be32(16), 1024u);
    EXPECT_EQ(read_be32(20), 768u);
    EXPECT_TRUE(deploy::wait_until(
        [&] { return logged(server->server->log_lines(), 200, "/style.css"); }, 20s));
}

}  // namespace
