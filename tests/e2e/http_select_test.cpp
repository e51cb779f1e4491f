// Resource selection through the real server: index files, listings,
// If-Modified-Since in its three date forms, byte ranges and If-Range,
// content types, unreadable files and the bytes of file bodies.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cases/content_types.hpp"
#include "tests/cases/if_modified_since.hpp"
#include "tests/cases/ranges.hpp"
#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"

namespace {

using namespace std::chrono_literals;
using support::error_response;
using support::mask_date;
using support::patterned_bytes;
using support::parse_response;
using support::parsed_response;
using support::running_server;
using support::status_page;

using names = std::vector<std::string>;

// The number and the text below are the same instant, in seconds since the epoch and as an HTTP
// date. They must be changed together.
constexpr time_t file_time = 1700000000;
constexpr const char* file_time_text = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr const char* html_type = "text/html; charset=utf-8";
constexpr const char* text_type = "text/plain; charset=utf-8";

// These lists are compared with field_names() as whole vectors, so the number and the order of the
// header fields count as well as their names.
const names file_fields = support::file_field_names();
const names range_fields = support::file_field_names(true);

// Both helpers end their line with CRLF, so their results can be joined and passed to get as extra
// header lines.
std::string range_line(const std::string& range) { return "Range: " + range + "\r\n"; }
std::string ims_line(const std::string& date) { return "If-Modified-Since: " + date + "\r\n"; }

TEST(HttpSelectIndex, DirectoryServedThroughItsIndexFile) {
    running_server srv;
    const std::string page = "<p>docs</p>\n";
    srv.tree.write_file("docs/index.html", page);
    // The time is set after the write, because writing a file updates its modification time.
    srv.tree.set_mtime("docs/index.html", file_time);
    // The root page differs from the one in docs, so serving the wrong index file shows in the
    // body.
    srv.tree.write_file("index.html", "root");

    auto docs = parse_response(srv.get("/docs/"));
    EXPECT_EQ(docs.status, 200);
    EXPECT_EQ(docs.field_names(), file_fields);
    EXPECT_EQ(docs.field("Content-Length"), std::to_string(page.size()));
    EXPECT_EQ(docs.field("Content-Type"), html_type);
    EXPECT_EQ(docs.field("Last-Modified"), file_time_text);
    EXPECT_EQ(docs.body, page);

    auto root = parse_response(srv.get("/"));
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, "root");

    // The index file's own target is served as a file, not redirected.
    EXPECT_EQ(parse_response(srv.get("/docs/index.html")).body, page);
}

// Three ways to have no usable index file: an empty directory, an index name that is itself a
// directory, and a directory that may not be entered. Without -l they give the same 403.
TEST(HttpSelectIndex, DirectoriesWithoutAnIndexFile) {
    running_server srv;
    srv.tree.make_dir("plain");
    // The index name exists here but is a directory, so finding the name alone must not be enough
    // to serve it.
    srv.tree.make_dir("nested/index.html");
    srv.tree.make_dir("locked");
    srv.tree.set_mode("locked", 0);
    const std::string forbidden = error_response(403, "Forbidden");
    for (const char* target : {"/plain/", "/nested/", "/locked/"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(mask_date(srv.get(target)), forbidden);
    }

    // The restart turns listings on and keeps the tree, so the same directories are asked for
    // again.
    srv.restart({"-l"});
    for (const char* target : {"/plain/", "/nested/"}) {
        SCOPED_TRACE(target);
        // If-Modified-Since and Range are not looked at for a listing.
        auto listing = parse_response(
            srv.get(target, "localhost",
                    ims_line("Fri, 01 Jan 2100 00:00:00 GMT") + range_line("bytes=x")));
        // Both fields are chosen to change the answer if they were read: a date in 2100 is later
        // than the directory's own time and would allow a 304, and "bytes=x" is no valid range.
        EXPECT_EQ(listing.status, 200);
        // A listing is sent without Content-Length or Last-Modified, so its end is marked by the
        // closing of the connection.
        EXPECT_EQ(listing.field_names(), (names{"Date", "Connection", "Content-Type"}));
        EXPECT_EQ(listing.field("Content-Type"), html_type);
        EXPECT_FALSE(listing.body.empty());
    }
    // The server (running as nobody) may not read the locked directory: the
    // 403 status page, and no listing.
    EXPECT_EQ(mask_date(srv.get("/locked/")), error_response(403, "Forbidden"));
}

// The name given with -i replaces index.html and is not added to it: docs has both files and
// serves home.htm, while other has just index.html and gets 403.
TEST(HttpSelectIndex, OtherIndexName) {
    running_server srv({"-i", "home.htm"});
    srv.tree.write_file("docs/home.htm", "home");
    srv.tree.write_file("docs/index.html", "index");
    srv.tree.write_file("other/index.html", "index");
    auto docs = parse_response(srv.get("/docs/"));
    EXPECT_EQ(docs.status, 200);
    EXPECT_EQ(docs.body, "home");
    EXPECT_EQ(docs.field("Content-Type"), html_type);
    EXPECT_EQ(parse_response(srv.get("/other/")).status, 403);

    // The content type comes from the index file's name.
    srv.restart({"-i", "start"});
    srv.tree.write_file("bare/start", "start");
    auto bare = parse_response(srv.get("/bare/"));
    EXPECT_EQ(bare.status, 200);
    // "start" has no extension to look up, so the general binary type is used, even though the
    // request was for a directory.
    EXPECT_EQ(bare.field("Content-Type"), "application/octet-stream");
}

// Google Test builds a new fixture for each test, so each one has its own server and an unchanged
// 100-byte file, and may alter the file without affecting the others.
class HttpSelectFile : public ::testing::Test {
protected:
    // Patterned bytes let a slice taken from the wrong offset be noticed, which a file of equal
    // bytes would hide. The modification time comes last because the write would reset it.
    HttpSelectFile() : content(patterned_bytes(100)) {
        srv.tree.write_file("f.txt", content);
        srv.tree.set_mtime("f.txt", file_time);
    }
    running_server srv;
    std::string content;
};

TEST_F(HttpSelectFile, IfModifiedSince) {
    // This replaces the time set by the fixture, since the dates in the shared table are chosen
    // around cases::modified_time.
    srv.tree.set_mtime("f.txt", cases::modified_time);
    for (const auto& c : cases::since_cases) {
        SCOPED_TRACE(c.date);
        auto response = parse_response(srv.get("/f.txt", "localhost", ims_line(c.date)));
        EXPECT_EQ(response.status, c.status);
        // Only the full answer has a body to compare here; the exact form of a 304 is checked in
        // NotModifiedIsExact.
        if (c.status == 200) {
            EXPECT_EQ(response.body, content);
        }
    }
}

TEST_F(HttpSelectFile, NotModifiedIsExact) {
    // The header alone, for GET as for HEAD: a 304 has no body.
    const std::string expected = "HTTP/1.1 304 Not Modified\r\nDate: DATE\r\nConnection: close\r\n\r\n";
    // The date sent equals the file's modification time, and equality already counts as not
    // modified.
    EXPECT_EQ(mask_date(srv.get("/f.txt", "localhost", ims_line(file_time_text))), expected);
    // A satisfied If-Modified-Since wins over a malformed Range.
    EXPECT_EQ(mask_date(srv.get("/f.txt", "localhost",
                                ims_line(file_time_text) + range_line("Bytes=nonsense"))),
              expected);
    EXPECT_EQ(mask_date(srv.request("HEAD /f.txt HTTP/1.1\r\nIf-Modified-Since: " +
                                    std::string(file_time_text) + "\r\n\r\n")),
              expected);
}

TEST_F(HttpSelectFile, RangeTable) {
    // The table and the literal totals below assume a file of 100 bytes. With another size the
    // failures would mislead, so the test stops here.
    ASSERT_EQ(content.size(), 100u);
    for (const auto& c : cases::ranges_of_100_bytes) {
        SCOPED_TRACE(c.field);
        auto response = parse_response(srv.get("/f.txt", "localhost", range_line(c.field)));
        EXPECT_EQ(response.status, c.status);
        // A 200 means that the range was ignored: the complete file comes with the ordinary fields
        // and without Content-Range.
        if (c.status == 200) {
            EXPECT_EQ(response.field_names(), file_fields);
            EXPECT_EQ(response.field("Content-Length"), "100");
            EXPECT_EQ(response.body, content);
        } else if (c.status == 206) {
            // Both ends are inclusive, hence the added one: 95 to 99 is 99 - 95 + 1 = 5 bytes.
            const size_t count = c.last - c.first + 1;
            EXPECT_EQ(response.field_names(), range_fields);
            EXPECT_EQ(response.field("Content-Length"), std::to_string(count));
            EXPECT_EQ(response.field("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                                           std::to_string(c.last) + "/100");
            EXPECT_EQ(response.field("Accept-Ranges"), "bytes");
            EXPECT_EQ(response.field("Content-Type"), text_type);
            EXPECT_EQ(response.body, content.substr(c.first, count));
        } else if (c.status == 416) {
            EXPECT_EQ(response.field_names(), (names{"Date", "Connection", "Content-Range"}));
            EXPECT_EQ(response.field("Content-Range"), "bytes */100");
            EXPECT_EQ(response.body, status_page(416, "Range Not Satisfiable"));
        } else {
            // Any status left over in the table is taken to be 400, since the body is compared
            // with that page.
            EXPECT_EQ(response.field_names(), (names{"Date", "Connection", "Content-Type"}));
            EXPECT_EQ(response.body, status_page(400, "Bad Request"));
        }
    }
}

// A suffix range counts from the end: the last 5 of 100 bytes start at 100 - 5 = 95 and end at 99.
// HEAD reports the length and range of that part but sends none of it.
TEST_F(HttpSelectFile, HeadOfARange) {
    auto response = parse_response(
        srv.request("HEAD /f.txt HTTP/1.1\r\nHost: localhost\r\nRange: bytes=-5\r\n\r\n"));
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.field("Content-Length"), "5");
    EXPECT_EQ(response.field("Content-Range"), "bytes 95-99/100");
    EXPECT_EQ(response.body, "");
}

// An empty file is still a normal 200 with its full set of fields and a length of 0. It has no
// byte that a range could start at, so a 416 gives its size as 0.
TEST(HttpSelectEmpty, EmptyFile) {
    running_server srv;
    srv.tree.write_file("empty", "");
    auto whole = parse_response(srv.get("/empty"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.field_names(), file_fields);
    EXPECT_EQ(whole.field("Content-Length"), "0");
    EXPECT_EQ(whole.body, "");
    for (const auto& c : cases::ranges_of_an_empty_file) {
        SCOPED_TRACE(c.field);
        auto response = parse_response(srv.get("/empty", "localhost", range_line(c.field)));
        EXPECT_EQ(response.status, c.status);
        if (c.status == 416) {
            EXPECT_EQ(response.field("Content-Range"), "bytes */0");
        }
    }
}

// Serves one file for each case and checks the type each one is sent with.
void expect_content_types(const std::vector<support::content_type_case>& cases) {
    // With an empty table the loops would check nothing and the test would pass, so that counts as
    // a failure.
    ASSERT_FALSE(cases.empty());
    running_server srv;
    // The files are all in place before the first request, so each name is looked up with its
    // neighbours beside it.
    for (const auto& c : cases) srv.tree.write_file(c.name, "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name goes into the target without encoding, so a table entry must not contain
        // characters such as '?' or '%'.
        auto response = parse_response(srv.get("/" + std::string(c.name)));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.field("Content-Type"), c.type);
    }
}

TEST(HttpSelectTypes, ContentTypeFromTheLastDot) {
    // Beside one file for each known extension: the last dot decides, and
    // only an exact extension counts.
    std::vector<support::content_type_case> cases = support::known_content_types();
    // The local vector has the same name as the namespace, but a name before "::" is never looked
    // up as a variable, so cases:: still means the shared tables.
    cases.insert(cases.end(), std::begin(cases::content_type_fallbacks),
                 std::end(cases::content_type_fallbacks));
    expect_content_types(cases);
}

TEST(HttpSelectTypes, TypesBrowsersActOn) {
    expect_content_types({std::begin(cases::browser_content_types),
                          std::end(cases::browser_content_types)});
}

TEST(HttpSelectUnreadable, FileTheServerMayNotRead) {
    running_server srv;
    // The last argument is the file mode: with 0 no permission bit is set, and the server, which
    // does not run as root, cannot open the file.
    srv.tree.write_file("secret.txt", "hidden", 0);
    srv.tree.set_mtime("secret.txt", file_time);
    // The same 403 page as every other refusal: nothing of the file (its
    // size, its date) is told, and the page is framed by the close.
    EXPECT_EQ(mask_date(srv.get("/secret.txt")), error_response(403, "Forbidden"));
    ASSERT_TRUE(srv.server->wait_log_lines(1));
    // The tabs on both sides tie the match to a whole log field, so a 403 inside another field
    // does not count.
    EXPECT_NE(srv.server->log_lines().at(0).find("\t403\t"), std::string::npos);
    EXPECT_EQ(mask_date(srv.request("HEAD /secret.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")),
              error_response(403, "Forbidden", false));

    // The refusal comes before the range is considered. A 206 or 416 would give away the size of
    // the file in Content-Range.
    EXPECT_EQ(mask_date(srv.get("/secret.txt", "localhost", range_line("bytes=0-1"))),
              error_response(403, "Forbidden"));

    // If-Modified-Since is decided first, without reading the file.
    EXPECT_EQ(mask_date(srv.get("/secret.txt", "localhost", ims_line(file_time_text))),
              "HTTP/1.1 304 Not Modified\r\nDate: DATE\r\nConnection: close\r\n\r\n");
}

// Links within the tree are followed to files and directories. Those pointing to a place outside
// it are looked up beneath the served root, where the test has put no such file.
TEST(HttpSelectSpecialFiles, SymbolicLinks) {
    running_server srv;
    srv.tree.write_file("b.txt", "bee");
    srv.tree.make_dir("docs");
    // The link and its target have different extensions, so the Content-Type shows which of the
    // two names was used.
    srv.tree.make_symlink("b.txt", "link.html");
    srv.tree.make_symlink("docs", "ldir");
    srv.tree.make_symlink("/etc/hostname", "absolute");
    // At a root directory ".." leads back to the same directory, so however many steps the link
    // takes it ends at etc/hostname inside the served tree.
    srv.tree.make_symlink("../../../../../../etc/hostname", "climbing");

    auto link = parse_response(srv.get("/link.html"));
    EXPECT_EQ(link.status, 200);
    EXPECT_EQ(link.body, "bee");
    // The type comes from the requested name, not from the link's target.
    EXPECT_EQ(link.field("Content-Type"), html_type);

    auto dir = parse_response(srv.get("/ldir"));
    EXPECT_EQ(dir.status, 301);
    // The slash is added to the name the client asked for; the redirect does not reveal that the
    // link leads to docs.
    EXPECT_EQ(dir.field("Location"), "/ldir/");

    // Links resolve inside the served root, which is the server's root.
    EXPECT_EQ(parse_response(srv.get("/absolute")).status, 404);
    EXPECT_EQ(parse_response(srv.get("/climbing")).status, 404);
}

// A blocking open of a FIFO for reading waits until another process opens it for writing. Nobody
// does so here, so getting an answer shows that the server does not wait, and the FIFO reads as an
// empty file.
TEST(HttpSelectSpecialFiles, FifoWithoutWriter) {
    running_server srv;
    srv.tree.make_fifo("pipe");
    auto response = parse_response(
        support::raw_request_tcp(srv.port, "GET /pipe HTTP/1.1\r\nHost: localhost\r\n\r\n", 20s));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.field("Content-Length"), "0");
    EXPECT_EQ(response.body, "");
    // The connection child finished (it did not hang in the open) and
    // logged the status.
    ASSERT_TRUE(srv.server->wait_log_lines(1));
    EXPECT_NE(srv.server->log_lines().at(0).find("\t200\t"), std::string::npos)
        << srv.server->log_lines().at(0);
}

// The sizes are 8192 bytes, one byte more, and 1 << 20 = 1048576, which is 128 times 8192. A loss
// or repetition at the edge of a block, or a dropped last byte, would change the length or the
// content.
TEST(HttpSelectBodies, LargeFilesArriveByteExact) {
    running_server srv;
    const std::string chunk = patterned_bytes(8192);
    const std::string chunk_and_one = patterned_bytes(8193);
    const std::string mebibyte = patterned_bytes(1 << 20);
    srv.tree.write_file("8192.bin", chunk);
    srv.tree.write_file("8193.bin", chunk_and_one);
    srv.tree.write_file("1m.bin", mebibyte);

    struct body_case {
        const char* target;
        // A pointer avoids copying the large strings; they are declared before the array and
        // outlive it.
        const std::string* content;
    };
    const body_case cases[] = {
        {"/8192.bin", &chunk}, {"/8193.bin", &chunk_and_one}, {"/1m.bin", &mebibyte}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto response = parse_response(srv.get(c.target));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.field("Content-Length"), std::to_string(c.content->size()));
        EXPECT_EQ(response.body.size(), c.content->size());
        // EXPECT_TRUE is used in place of EXPECT_EQ so that a mismatch does not print up to a
        // mebibyte of bytes. The size check before it still gives a readable hint.
        EXPECT_TRUE(response.body == *c.content);
    }

    struct range_case {
        const char* range;
        size_t first;
        size_t count;
    };
    // The first range crosses offset 8192 and holds 8200 - 8190 + 1 = 11 bytes. The second runs
    // from 1000 to the end, 1047576 bytes. The third takes the last 8193 bytes and so starts at
    // 1040383.
    const range_case ranges[] = {
        {"bytes=8190-8200", 8190, 11},
        {"bytes=1000-", 1000, (1u << 20) - 1000},
        {"bytes=-8193", (1u << 20) - 8193, 8193},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.range);
        auto response = parse_response(srv.get("/1m.bin", "localhost", range_line(r.range)));
        EXPECT_EQ(response.status, 206);
        EXPECT_EQ(response.field("Content-Length"), std::to_string(r.count));
        EXPECT_TRUE(response.body == mebibyte.substr(r.first, r.count));
    }

    // HEAD must report the full length without sending the body.
    auto head = parse_response(srv.request("HEAD /1m.bin HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(head.field("Content-Length"), "1048576");
    EXPECT_EQ(head.body, "");
}


// A download resumed with If-Range gets the rest only of the file it has
// part of; a file that changed since comes whole.
TEST(IfRange, ResumesOnlyTheSameFile) {
    running_server srv;
    const std::string content = support::patterned_bytes(1000);
    srv.tree.write_file("f.bin", content);
    srv.tree.set_mtime("f.bin", 1700000000);
    const std::string same = "Tue, 14 Nov 2023 22:13:20 GMT";
    // One second before the file's modification time, the smallest difference an HTTP date can
    // express.
    const std::string older = "Tue, 14 Nov 2023 22:13:19 GMT";
    struct if_range_case {
        const char* name;
        std::string lines;
        int status;
        std::string body;
    };
    // Just the matching date resumes the download: 1000 - 600 = 400 bytes with a 206. An older
    // date or an entity-tag makes the server ignore the range and send the file whole, so the
    // client never joins parts of two versions. Several ranges in one field also give the whole
    // file, here without any If-Range.
    const if_range_case cases[] = {
        {"the same file", "Range: bytes=600-\r\nIf-Range: " + same + "\r\n", 206, content.substr(600)},
        {"a changed file", "Range: bytes=600-\r\nIf-Range: " + older + "\r\n", 200, content},
        {"an entity-tag", "Range: bytes=600-\r\nIf-Range: \"abc\"\r\n", 200, content},
        {"several ranges", "Range: bytes=0-1,5-6\r\n", 200, content},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parsed_response response = parse_response(srv.get("/f.bin", "h", c.lines));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.field("Content-Length"), std::to_string(c.body.size()));
        // Content-Range must be there for a 206 and absent otherwise, since a client would take
        // its presence on a whole file for a part.
        EXPECT_EQ(response.field("Content-Range").has_value(), c.status == 206);
    }
}

// Every form of an HTTP date counts; a 304 ends with its header.
TEST(IfModifiedSince, TheThreeDateForms) {
    running_server srv;
    srv.tree.write_file("f.txt", "text");
    // This number is Sunday, 6 November 1994, 08:49:37 GMT, the instant that the three dates in
    // the first loop spell out.
    srv.tree.set_mtime("f.txt", 784111777);
    const std::string not_modified =
        "HTTP/1.1 304 Not Modified\r\nDate: DATE\r\nConnection: close\r\n\r\n";
    // The last form pads a one-digit day with a second space, which the parser has to accept.
    for (const char* date : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
        SCOPED_TRACE(date);
        EXPECT_EQ(mask_date(srv.get("/f.txt", "h", std::string("If-Modified-Since: ") + date + "\r\n")),
                  not_modified);
    }
    // Each date is one day before the file's time, so the file counts as modified since. The
    // two-digit year matters here: 94 read as 2094 would lie after the file's time and give a 304.
    // "last week" is not a date at all, and the field is then ignored.
    for (const char* date : {"Sat, 05 Nov 1994 08:49:37 GMT", "Saturday, 05-Nov-94 08:49:37 GMT",
                             "Sat Nov  5 08:49:37 1994", "last week"}) {
        SCOPED_TRACE(date);
        parsed_response response =
            parse_response(srv.get("/f.txt", "h", std::string("If-Modified-Since: ") + date + "\r\n"));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "text");
    }
}

}  // namespace
