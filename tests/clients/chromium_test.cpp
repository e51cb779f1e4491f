// Debian's headless Chromium against selvin: what a browser refuses when a
// file has the wrong type (a module script, a JSON module, a WebAssembly
// module compiled while streaming), and where the links of a listing lead
// when the browser resolves them, and a listing as the browser shows it.
// Each is checked in the DOM that the browser dumps; a screenshot of each
// page goes to the build's artefacts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/clients/clients.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/support.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;

// Virtual time runs only while nothing is loading: the dump waits for the
// fetches and compiles that the pages start after their load event.
const std::string time_budget = "--virtual-time-budget=20000";

constexpr const char* app_page = R"(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>selvin in Chromium</title>
<style>body { font-family: sans-serif; margin: 2em; } p { font-size: 20px; }</style>
<script type="module" src="app.js"></script>
<script type="module">
import data from './data.json' with { type: 'json' };
document.getElementById('json-module').textContent = 'json module: ' + data.greeting;
</script>
</head>
<body>
<h1>selvin in Chromium</h1>
<p id="module">module: not run</p>
<p id="json">json: not fetched</p>
<p id="json-module">json module: not imported</p>
<p id="wasm">wasm: not compiled</p>
<script>
const show = (id, text) => { document.getElementById(id).textContent = text; };
fetch('data.json')
  .then(response => response.json().then(data =>
      show('json', 'json: ' + data.greeting + ', ' + response.headers.get('Content-Type'))))
  .catch(error => show('json', 'json: failed: ' + error));
WebAssembly.instantiateStreaming(fetch('add.wasm'))
  .then(result => show('wasm', 'wasm: 2 + 40 = ' + result.instance.exports.add(2, 40)))
  .catch(error => show('wasm', 'wasm: failed: ' + error));
</script>
</body>
</html>
)";

constexpr const char* app_script = R"(import { word } from './lib.mjs';
document.getElementById('module').textContent =
    'module: ' + word + ' from ' + new URL(import.meta.url).pathname;
)";

// A module of one function, add(i32, i32) -> i32: the header, then the
// type, function, export and code sections.
const std::string add_wasm(
    "\0asm\1\0\0\0"
    "\x01\x07\x01\x60\x02\x7f\x7f\x01\x7f"
    "\x03\x02\x01\x00"
    "\x07\x07\x01\x03" "add" "\x00\x00"
    "\x0a\x09\x01\x07\x00\x20\x00\x20\x01\x6a\x0b",
    41);

// The listing of /l/ in a frame; each of its links, as the browser
// resolved it, is fetched, and one line per link tells where it led.
constexpr const char* links_page = R"(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Links of a listing</title></head>
<body>
<iframe id="listing" src="/l/" width="900" height="520"></iframe>
<pre id="followed">not followed</pre>
<script>
const frame = document.getElementById('listing');
frame.addEventListener('load', async () => {
  const lines = [];
  for (const link of frame.contentDocument.querySelectorAll('table a')) {
    let line = link.textContent + ' | ' + link.protocol + ' | ' + link.pathname;
    try {
      const response = await fetch(link.href);
      line += ' | ' + response.status + ' | ' + (await response.text()).trim();
    } catch (error) {
      line += ' | failed: ' + error;
    }
    lines.push(line);
  }
  document.getElementById('followed').textContent = lines.join('\n');
}, { once: true });
</script>
</body>
</html>
)";

// Names that a link must encode to reach them, and beside them the names
// that an unencoded link would reach instead: "a#b.txt" read as a fragment
// leads to "a", "q?x=1.txt" read as a query to "q", "%41.txt" read as an
// escape to "A.txt"; "javascript:x" read as a scheme runs script.
const std::vector<std::string> listed_names = {
    "a#b.txt", "a", "q?x=1.txt", "q", "%41.txt", "A.txt", "javascript:x", "caf\xc3\xa9.txt"};

// The path of a link that reaches name in /l/: every byte but the
// unreserved ones as %XX.
std::string path_to(const std::string& name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string path = "/l/";
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            path += c;
        } else {
            path += '%';
            path += hex[byte >> 4];
            path += hex[byte & 0x0F];
        }
    }
    return path;
}

// The text of the element with that id, as the DOM holds it, with the
// escapes of HTML serialisation undone; nullopt when it is not there.
std::optional<std::string> element_text(const std::string& dom, const std::string& tag,
                                        const std::string& id) {
    const std::string open = "<" + tag + " id=\"" + id + "\">";
    size_t start = dom.find(open);
    if (start == std::string::npos) return std::nullopt;
    start += open.size();
    size_t end = dom.find("</" + tag + ">", start);
    if (end == std::string::npos) return std::nullopt;
    std::string text = dom.substr(start, end - start);
    for (const auto& [entity, plain] :
         {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        for (size_t at = 0; (at = text.find(entity, at)) != std::string::npos; ++at)
            text.replace(at, std::string(entity).size(), plain);
    }
    return text;
}

class ChromiumClient : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(support::is_executable(support::chromium_binary))
            << "chromium is missing (the package chromium; scripts/test installs it)";
        site.emplace(std::vector<std::string>{"-l"});
        const support::temp_tree& tree = site->tree;
        // The example site's style sheet at the served root, as deployed:
        // the listing links it.
        tree.write_file("style.css",
                        support::read_whole_file(support::source_root() + "/examples/site/style.css"));
        tree.write_file("app/index.html", app_page);
        tree.write_file("app/app.js", app_script);
        tree.write_file("app/lib.mjs", "export const word = 'ran';\n");
        tree.write_file("app/data.json", "{\"greeting\": \"hello from data.json\"}\n");
        tree.write_file("app/add.wasm", add_wasm);
        tree.write_file("app/links.html", links_page);
        for (const std::string& name : listed_names) tree.write_file("l/" + name, "file " + name);
    }

    std::string url(const std::string& target) const {
        return clients::loopback_url(site->port, target);
    }

    std::string dump_dom(const std::string& target) const {
        support::finished run = support::run_chromium(url(target), {"--dump-dom", time_budget});
        EXPECT_EQ(run.exit_code(), 0) << "chromium " << target << ": " << run.err;
        return run.out;
    }

    bool logged(int status, const std::string& target) const {
        return support::wait_until(
            [&] {
                for (const std::string& line : site->server->log_lines()) {
                    std::vector<std::string> fields = support::split_tabs(line);
                    if (fields.size() == 5 && fields[2] == std::to_string(status) &&
                        fields[4] == target)
                        return true;
                }
                return false;
            },
            20s);
    }

    std::optional<support::running_server> site;
};

TEST_F(ChromiumClient, RunsTheModulesAndCompilesTheWasmItWasServed) {
    const std::string dom = dump_dom("/app/");
    struct shown_case {
        const char* id;
        const char* text;
    };
    const shown_case cases[] = {
        // A module script is refused unless its type is a JavaScript type;
        // so is the module it imports.
        {"module", "module: ran from /app/app.js"},
        {"json", "json: hello from data.json, application/json"},
        // A JSON module is refused unless its type is a JSON type.
        {"json-module", "json module: hello from data.json"},
        // Streaming compilation needs application/wasm.
        {"wasm", "wasm: 2 + 40 = 42"},
    };
    for (const shown_case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(element_text(dom, "p", c.id), std::string(c.text));
    }
    if (HasFailure()) ADD_FAILURE() << "the page as Chromium left it:\n" << dom;
    for (const char* target : {"/app/app.js", "/app/lib.mjs", "/app/data.json", "/app/add.wasm"})
        EXPECT_TRUE(logged(200, target)) << target << "\n" << site->server->stdout_text();
}

TEST_F(ChromiumClient, ListingLinksLeadToTheirOwnNames) {
    std::vector<std::string> names = listed_names;
    // The listing's order: by name as bytes.
    std::sort(names.begin(), names.end());
    std::string expected;
    for (const std::string& name : names) {
        if (!expected.empty()) expected += '\n';
        expected += name + " | http: | " + path_to(name) + " | 200 | file " + name;
    }
    const std::string dom = dump_dom("/app/links.html");
    EXPECT_EQ(element_text(dom, "pre", "followed"), expected) << dom;
}

TEST_F(ChromiumClient, ScreenshotsOfThePages) {
    const std::string folder = support::build_root() + "/artefacts";
    ::mkdir(folder.c_str(), 0755);
    struct shot_case {
        const char* target;
        const char* file;
    };
    const shot_case shots[] = {{"/app/", "clients-app.png"},
                               {"/app/links.html", "clients-links.png"}};
    for (const shot_case& shot : shots) {
        SCOPED_TRACE(shot.target);
        const std::string picture = folder + "/" + shot.file;
        ::unlink(picture.c_str());
        support::finished run =
            support::run_chromium(url(shot.target), {"--screenshot=" + picture, time_budget,
                                                     "--window-size=1024,768", "--hide-scrollbars"});
        ASSERT_EQ(run.exit_code(), 0) << run.err;
        const std::string png = support::read_whole_file(picture);
        ASSERT_GT(png.size(), 24u);
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        // The IHDR chunk: width and height, big-endian, at bytes 16 and 20.
        auto read_be32 = [&](size_t at) {
            uint32_t value = 0;
            for (size_t i = 0; i < 4; ++i)
                value = (value << 8) | static_cast<unsigned char>(png[at + i]);
            return value;
        };
        EXPECT_EQ(read_be32(16), 1024u);
        EXPECT_EQ(read_be32(20), 768u);
    }
}

}  // namespace

// A listing as the browser shows it: the entries as its HTML parser sees
// them, a click on a sub-directory link (answered at once, without a
// redirect), the file links, and a screenshot of the page.
namespace {

using support::chromium_binary;
using support::finished;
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
        ASSERT_TRUE(support::is_executable(chromium_binary))
            << "chromium is missing (the package chromium; scripts/test installs it)";
        server.emplace(std::vector<std::string>{"-l"});
        const support::temp_tree& tree = server->tree;
        // The example site's style sheet at the served root, as deployed.
        std::string style =
            support::read_whole_file(support::source_root() + "/examples/site/style.css");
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
    ASSERT_TRUE(support::wait_until(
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
        EXPECT_TRUE(support::wait_until(
            [&] { return logged(server->server->log_lines(), 200, target); }, 20s));
    }
}

TEST_F(InChromium, ScreenshotOfTheListing) {
    const std::string folder = support::build_root() + "/artefacts";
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
    EXPECT_TRUE(support::wait_until(
        [&] { return logged(server->server->log_lines(), 200, "/style.css"); }, 20s));
}

}  // namespace
