// Directory listings through the real server with -l: the exact page, the
// order and the hidden names, the template search in the served tree,
// HEAD, unreadable directories and virtual hosts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "listing/listing.hpp"
#include "tests/support/support.hpp"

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
std::string row(const std::string& href, const std::string& text, const std::string& modified,
                const std::string& size) {
    return "    <tr>\n"
           "     <td><a href=\"" + href + "\">" + text + "</a>\n"
           "     <td>" + modified + "</td>\n"
           "     <td>" + size + "</td>\n"
           "    </tr>\n";
}

// The row of the file "f" holding one byte, modified at the epoch.
const std::string f_row = row("./f", "f", "1970-01-01 00:00", "1");

TEST(ListingE2e, DefaultPageExactBytes) {
    running_server srv({"-l"});
    const auto& tree = srv.tree;
    tree.make_dir("d/sub");
    tree.write_file("d/file.txt", "hello");
    tree.make_symlink("file.txt", "d/link");
    tree.make_fifo("d/fifo");
    tree.make_socket_file("d/sock");
    tree.write_file("d/a&b<c>d\"e'f", "ab");
    tree.write_file("d/x{size}y", "abc");
    tree.write_file("d/p{entry}q", "abcd");
    tree.write_file("d/B", "1");
    tree.write_file("d/\xc3\xa9", "1234");
    // Never listed.
    tree.make_dir("d/.git");
    tree.make_dir("d/.well-known");
    tree.write_file("d/.hidden", "x");
    tree.write_file("d/style.css", "body {}");
    tree.set_mtime("d/sub", 1600000000);
    tree.set_mtime("d/file.txt", 1700000000);
    tree.set_mtime("d/link", 1234567890);
    tree.set_mtime("d/fifo", 1000000000);
    tree.set_mtime("d/sock", 2000000000);
    tree.set_mtime("d/a&b<c>d\"e'f", 946684800);
    tree.set_mtime("d/x{size}y", 946684800);
    tree.set_mtime("d/p{entry}q", 946684800);
    tree.set_mtime("d/B", 0);
    tree.set_mtime("d/\xc3\xa9", 1500000000);

    const std::string raw = srv.get("/d/");
    const std::string expected =
        listing_head + default_listing_header("/d/") +
        row("./sub", "sub/", "2020-09-13 12:26", "-") +
        row("./B", "B", "1970-01-01 00:00", "1") +
        row("./a%26b%3Cc%3Ed%22e%27f", "a&amp;b&lt;c&gt;d&quot;e&#x27;f",
            "2000-01-01 00:00", "2") +
        row("./fifo", "fifo|", "2001-09-09 01:46", "-") +
        row("./file.txt", "file.txt", "2023-11-14 22:13", "5") +
        // A link shows its own time, not its target's.
        row("./link", "link@", "2009-02-13 23:31", "-") +
        row("./p%7Bentry%7Dq", "p{entry}q", "2000-01-01 00:00", "4") +
        row("./sock", "sock=", "2033-05-18 03:33", "-") +
        row("./x%7Bsize%7Dy", "x3y", "2000-01-01 00:00", "3") +
        row("./%C3%A9", "\xc3\xa9", "2017-07-14 02:40", "4") + listing_default_footer;
    EXPECT_EQ(mask_date(raw), expected);

    ASSERT_TRUE(srv.server->wait_log_lines(1));
    const std::vector<std::string> lines = srv.server->log_lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::vector<std::string> fields = split_tabs(lines[0]);
    ASSERT_EQ(fields.size(), 5u) << lines[0];
    EXPECT_EQ(fields[2], "200");
    EXPECT_EQ(fields[3], "localhost");
    EXPECT_EQ(fields[4], "/d/");
}

// The served root is listed with the path "."; every size and date is that
// of the entry in the root.
TEST(ListingE2e, ServedRoot) {
    running_server srv({"-l"});
    srv.tree.write_file("top.txt", "seven!!");
    srv.tree.write_file("sub/top.txt", "x");
    srv.tree.write_file("style.css", "body {}");
    srv.tree.set_mtime("top.txt", 1500000000);
    srv.tree.set_mtime("sub", 1600000000);
    EXPECT_EQ(mask_date(srv.get("/")),
              listing_head + default_listing_header("/") + row("./sub", "sub/", "2020-09-13 12:26", "-") +
                  row("./top.txt", "top.txt", "2017-07-14 02:40", "7") + listing_default_footer);
}

TEST(ListingE2e, OnlyDotAndDotDotGivesHeaderAndFooter) {
    running_server srv({"-l"});
    srv.tree.make_dir("empty");
    EXPECT_EQ(mask_date(srv.get("/empty/")),
              listing_head + default_listing_header("/empty/") + listing_default_footer);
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
              listing_head + default_listing_header("/") + row("./a%3Cb", "a&lt;b/", "1970-01-01 00:00", "-") +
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

// Readable but not searchable (0744, owned by root): every entry is listed,
// and none can be stated, so size and date read "-".
TEST(ListingE2e, ReadableButNotSearchableDirectory) {
    running_server srv({"-l"});
    srv.tree.write_file("r/f", "12345");
    srv.tree.make_dir("r/s");
    srv.tree.set_mode("r", 0744);
    EXPECT_EQ(mask_date(srv.get("/r/")),
              listing_head + default_listing_header("/r/") + row("./s", "s/", "-", "-") +
                  row("./f", "f", "-", "-") + listing_default_footer);
}

// With virtual hosts the templates follow the target, not the vhost's
// directory that the entries come from.
TEST(ListingE2e, VirtualHostTemplatesFollowTheTarget) {
    running_server srv({"-l", "-v", "localhost ^localhost$ site/"});
    srv.tree.write_file("site/docs/f", "x");
    srv.tree.set_mtime("site/docs/f", 0);
    srv.tree.write_file("site/docs/.header.tpl", "WRONG {uri}\n");
    srv.tree.write_file("docs/.header.tpl", "RIGHT {uri}\n");
    EXPECT_EQ(mask_date(srv.get("/docs/")),
              listing_head + "RIGHT /docs/\n" + f_row + listing_default_footer);
}

struct search_case {
    const char* dir;  // the listed directory, without slashes
    std::function<void(const support::temp_tree&)> build;
    std::string expected_body;
};

// Each case lives in its own top directory, and the served root holds no
// template, so the cases do not see each other.
TEST(ListingE2e, TemplateSearch) {
    using tree_t = const support::temp_tree&;
    const search_case cases[] = {
        // The nearest directory holding any template supplies the whole set.
        {"t1/a",
         [](tree_t t) {
             t.write_file("t1/.header.tpl", "H1 {uri}\n");
             t.write_file("t1/a/.entry.tpl", "E1 {entry} {size} {uri}\n");
         },
         default_listing_header("/t1/a/") + "E1 f 1 {uri}\n" + listing_default_footer},
        {"t1",
         [](tree_t) {},
         "H1 /t1/\n" + row("./a", "a/", "1970-01-01 00:00", "-") + f_row + listing_default_footer},
        // A directory named like a template does not count.
        {"t2/a",
         [](tree_t t) {
             t.write_file("t2/.entry.tpl", "E2 {entry}\n");
             t.make_dir("t2/a/.header.tpl");
         },
         default_listing_header("/t2/a/") + "E2 f\n" + listing_default_footer},
        // Nor does a symbolic link; but in the chosen directory one is read.
        {"t3/a",
         [](tree_t t) {
             t.write_file("shared/h.txt", "HL {uri}\n");
             t.make_dir("t3/a");
             t.make_symlink("/shared/h.txt", "t3/a/.header.tpl");
             t.write_file("t3/.footer.tpl", "F3");
         },
         default_listing_header("/t3/a/") + f_row + "F3"},
        {"t4",
         [](tree_t t) {
             t.write_file("shared/h.txt", "HL {uri}\n");
             t.make_dir("t4");
             t.make_symlink("/shared/h.txt", "t4/.header.tpl");
             t.write_file("t4/.entry.tpl", "E4 {entry}\n");
         },
         "HL /t4/\nE4 f\n" + std::string(listing_default_footer)},
        // A template is cut at its first NUL; an empty one is written as nothing.
        {"t5",
         [](tree_t t) { t.write_file("t5/.footer.tpl", std::string("F5\0after", 8)); },
         default_listing_header("/t5/") + f_row + "F5"},
        {"t6",
         [](tree_t t) { t.write_file("t6/.header.tpl", ""); },
         f_row + listing_default_footer},
        // A FIFO named .entry.tpl: the entry default, and the answer comes.
        {"t7",
         [](tree_t t) {
             t.write_file("t7/.header.tpl", "H7\n");
             t.make_fifo("t7/.entry.tpl");
         },
         "H7\n" + f_row + listing_default_footer},
        // Unreadable by the server's user: the default.
        {"t8",
         [](tree_t t) {
             t.write_file("t8/.header.tpl", "secret {uri}\n", 0000);
             t.write_file("t8/.entry.tpl", "E8 {entry}\n");
         },
         default_listing_header("/t8/") + "E8 f\n" + listing_default_footer},
        // A directory on the way that may be searched but not read is skipped.
        {"t9/a/b",
         [](tree_t t) {
             t.write_file("t9/.header.tpl", "H9 {uri}\n");
             t.write_file("t9/a/.header.tpl", "unseen\n");
             t.make_dir("t9/a/b");
             t.set_mode("t9/a", 0711);
         },
         "H9 /t9/a/b/\n" + f_row + listing_default_footer},
    };

    running_server srv({"-l"});
    for (const auto& c : cases) {
        c.build(srv.tree);
        srv.tree.write_file(std::string(c.dir) + "/f", "x");
        srv.tree.set_mtime(std::string(c.dir) + "/f", 0);
    }
    // The t1 listing shows the directory a, whose time its file just moved.
    srv.tree.set_mtime("t1/a", 0);
    const std::string err_before = srv.server->stderr_text();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        const std::string target = std::string("/") + c.dir + "/";
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        EXPECT_EQ(mask_date(support::raw_request_tcp(srv.port, request, 20s)),
                  listing_head + c.expected_body);
    }
    EXPECT_EQ(srv.server->stderr_text(), err_before) << "no warning is expected";
}

}  // namespace
