// Directory listings through the real server with -l: the exact page, the
// order and the hidden names, the template search in the served tree,
// HEAD, unreadable directories and virtual hosts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "listing/listing.hpp"
#include "tests/cases/listing.hpp"
#include "tests/cases/templates.hpp"
#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;
using support::default_listing_header;
using support::error_response;
using support::mask_date;
using support::parse_response;
using support::parsed_response;
using support::running_server;
using support::split_tabs;

const std::string listing_head =
    "HTTP/1.1 200 OK\r\n"
    "Date: DATE\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n";

// One row of the default entry template; href is the link as the page
// must show it.
constexpr auto row = &cases::default_row;

// The row of the file "f" holding one byte, modified at the epoch.
const std::string f_row = row("./f", "f", "1970-01-01 00:00", "1");

TEST(ListingE2e, DefaultPageExactBytes) {
    running_server srv({"-l"});
    const auto& tree = srv.tree;
    cases::make_listed_entries(tree, "d");
    // Never listed.
    tree.make_dir("d/.git");
    tree.make_dir("d/.well-known");
    tree.write_file("d/.hidden", "x");
    tree.write_file("d/style.css", "body {}");

    const std::string raw = srv.get("/d/");
    std::string expected = listing_head + default_listing_header("/d/");
    for (const auto& entry : cases::listed_entries)
        expected += row(entry.link, entry.shown + entry.suffix, entry.modified, entry.size);
    EXPECT_EQ(mask_date(raw), expected + listing_default_footer);

    ASSERT_TRUE(srv.server->wait_log_lines(1));
    const std::vector<std::string> lines = srv.server->log_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::vector<std::string> fields = split_tabs(lines[0]);
    ASSERT_EQ(fields.size(), 5u) << lines[0];
    EXPECT_EQ(fields[2], "200");
    EXPECT_EQ(fields[3], "localhost");
    EXPECT_EQ(fields[4], "/d/");
}

TEST(ListingE2e, WholePages) {
    for (const auto& c : cases::listing_pages) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"-l"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        running_server srv(options);
        c.build(srv.tree);
        EXPECT_EQ(mask_date(srv.get(c.uri)), listing_head + cases::expected_page(c));
    }
}

// A large directory, sorted and written by the confined connection child:
// every entry in order, the page longer than the listing's 64 KiB buffer,
// and a 200 in the log.
TEST(ListingE2e, LargeDirectoryInOrder) {
    constexpr int count = 3000;
    running_server srv({"-l"});
    std::string expected = listing_head + default_listing_header("/d/");
    for (int i = 0; i < count; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d", i);
        srv.tree.write_file(std::string("d/") + name, "1");
        srv.tree.set_mtime(std::string("d/") + name, 0);
        expected += row(std::string("./") + name, name, "1970-01-01 00:00", "1");
    }
    const std::string raw = srv.get("/d/");
    ASSERT_GT(raw.size(), 65536u) << raw.substr(0, 300);
    EXPECT_TRUE(mask_date(raw) == expected + listing_default_footer) << raw.substr(0, 300);
    ASSERT_TRUE(srv.server->wait_log_lines(1));
    const std::vector<std::string> fields = split_tabs(srv.server->log_lines().at(0));
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[2], "200");
}

TEST(ListingE2e, HeadGetsTheHeaderAlone) {
    running_server srv({"-l"});
    srv.tree.write_file("d/f", "x");
    EXPECT_EQ(mask_date(srv.request("HEAD /d/ HTTP/1.1\r\nHost: localhost\r\n\r\n")),
              listing_head);
}

// The header shows the target escaped; the parent lists the name escaped.
TEST(ListingE2e, DirectoryNameWithMarkup) {
    running_server srv({"-l"});
    srv.tree.write_file("a<b/f", "x");
    srv.tree.set_mtime("a<b/f", 0);
    srv.tree.set_mtime("a<b", 0);
    EXPECT_EQ(mask_date(srv.get("/a%3Cb/")),
              listing_head + default_listing_header("/a&lt;b/") + f_row + listing_default_footer);
    EXPECT_EQ(mask_date(srv.get("/")),
              listing_head + default_listing_header("/") + row("./a%3Cb/", "a&lt;b/", "1970-01-01 00:00", "-") +
                  listing_default_footer);
}

// The directory may not be read by the server's user: the 403 status page,
// well framed, and no listing.
TEST(ListingE2e, UnreadableDirectoryGives403PageWithoutListing) {
    running_server srv({"-l"});
    for (const char* dir : {"c711", "c000"}) {
        srv.tree.write_file(std::string(dir) + "/f", "x");
    }
    srv.tree.set_mode("c711", 0711);
    srv.tree.set_mode("c000", 0000);
    size_t answered = 0;
    for (const char* dir : {"c711", "c000"}) {
        SCOPED_TRACE(dir);
        const std::string target = std::string("/") + dir + "/";
        EXPECT_EQ(mask_date(srv.get(target)), error_response(403, "Forbidden"));
        answered++;
        ASSERT_TRUE(srv.server->wait_log_lines(answered));
        const std::vector<std::string> fields = split_tabs(srv.server->log_lines().back());
        ASSERT_EQ(fields.size(), 5u);
        EXPECT_EQ(fields[2], "403");
        EXPECT_EQ(fields[4], target);
    }
}

// One row of an entry template for a name shown at the epoch; the names
// here need no escape in a link, and a directory's link ends in '/'.
std::string rendered_row(const std::string& entry_template, const std::string& name,
                         const std::string& suffix, const std::string& size) {
    std::string text = support::replace_text(entry_template, "{link}",
                                             "./" + name + (suffix == "/" ? "/" : ""));
    text = support::replace_text(text, "{entry}", name);
    text = support::replace_text(text, "{suffix}", suffix);
    text = support::replace_text(text, "{size}", size);
    return support::replace_text(text, "{modified}", "1970-01-01 00:00");
}

// Each case in a served tree of its own, whose root is the server's: the
// listing of its directory, which holds the one-byte file "f", is the page
// that the templates the search finds make.
TEST(ListingE2e, TemplateSearch) {
    for (const auto& c : cases::template_search_cases) {
        if (!c.listed) continue;
        SCOPED_TRACE(c.name);
        running_server srv({"-l"});
        c.build(srv.tree);
        const std::string dir = std::string(c.uri).substr(1);
        srv.tree.write_file(dir + "f", "x");
        srv.tree.set_mtime(dir + "f", 0);
        const std::string entry = c.entry.value_or(listing_default_entry);
        const std::string header = c.header.value_or(listing_default_header);
        std::string expected = listing_head + support::replace_text(header, "{uri}", c.uri);
        for (const std::string& shown : c.shown_dirs) {
            srv.tree.set_mtime(dir + shown, 0);
            expected += rendered_row(entry, shown, "/", "-");
        }
        expected += rendered_row(entry, "f", "", "1") + c.footer.value_or(listing_default_footer);
        const std::string err_before = srv.server->stderr_text();
        const std::string request =
            "GET " + std::string(c.uri) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        EXPECT_EQ(mask_date(support::raw_request_tcp(srv.port, request, 20s)), expected);
        EXPECT_EQ(srv.server->stderr_text(), err_before) << "no warning is expected";
    }
}

}  // namespace
