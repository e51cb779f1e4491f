// Resource selection: byte ranges, content types, index files, listings,
// If-Modified-Since and the fields of a file response.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "http/http.hpp"
#include "tests/cases/content_types.hpp"
#include "tests/cases/if_modified_since.hpp"
#include "tests/cases/ranges.hpp"
#include "tests/support/as_nobody.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

// Unlike the shared cases::range_case, this one carries the file size with each case and marks a
// satisfiable range with status 0, the value http_parse_range returns, instead of 206.
struct range_case {
    std::string field;
    uint64_t size;
    int status;
    uint64_t first;  // checked when status is 0
    uint64_t last;
};

void check_ranges(const std::vector<range_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.field + "' size " + std::to_string(c.size));
        // Both start values lie far outside a 100-byte file, so a parser that returns 0 without
        // storing a range fails the checks below. After a non-zero result their content is not
        // looked at.
        uint64_t first = 12345;
        uint64_t last = 54321;
        EXPECT_EQ(http_parse_range(c.field.c_str(), c.size, &first, &last), c.status);
        if (c.status == 0) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
}

// A shared table for a file of size bytes: a satisfiable range is a zero
// status here.
void check_ranges(uint64_t size, const std::vector<cases::range_case>& shared) {
    // An empty table would let the test pass without checking anything.
    ASSERT_FALSE(shared.empty());
    std::vector<range_case> local;
    for (const auto& c : shared)
        local.push_back({c.field, size, c.status == 206 ? 0 : c.status, c.first, c.last});
    // Picks the overload that takes one argument, so this is not a recursion.
    check_ranges(local);
}

TEST(ParseRange, HundredByteFile) { check_ranges(100, cases::ranges_of_100_bytes); }

TEST(ParseRange, EmptyFile) { check_ranges(0, cases::ranges_of_an_empty_file); }

// The limit counts the digits of one number, not its value. 199 zeros read as 0, so "bytes=" with
// them and "-" means 0 to 99, while a 200th zero gives 431. The third case has 199 zeros and a 5,
// which makes 200 digits, and is refused although its value is just 5.
TEST(ParseRange, NumberTextsOfMoreThan199BytesGive431) {
    const std::string zeros199(199, '0');
    const std::string zeros200(200, '0');
    const std::string ones200(200, '1');
    check_ranges({
        {"bytes=" + zeros199 + "-", 100, 0, 0, 99},
        {"bytes=0-" + zeros199, 100, 0, 0, 0},
        {"bytes=-" + zeros199 + "5", 100, 431, 0, 0},
        {"bytes=" + zeros200 + "-", 100, 431, 0, 0},
        {"bytes=0-" + zeros200, 100, 431, 0, 0},
        {"bytes=-" + zeros200, 100, 431, 0, 0},
        // The length is checked before the value: 200 ones are too long, not too big.
        {"bytes=" + ones200 + "-", 100, 431, 0, 0},
        // The byte scan comes first: no '-' at all, or a bad byte after it.
        {"bytes=" + ones200, 100, 400, 0, 0},
        {"bytes=" + ones200 + "-x", 100, 400, 0, 0},
    });
}

TEST(ContentType, TableAndFallback) {
    // Guards against a loop over nothing, which would pass.
    ASSERT_FALSE(support::known_content_types().empty());
    for (const auto& c : support::known_content_types()) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(http_content_type(c.name), c.type);
    }
    // The same names as the server looks them up, in a target.
    for (const auto& c : cases::content_type_fallbacks) {
        // Each name is tried bare and behind a slash, and the slash must not change the type.
        for (const std::string& name : {std::string(c.name), "/" + std::string(c.name)}) {
            SCOPED_TRACE(name);
            EXPECT_STREQ(http_content_type(name.c_str()), c.type);
        }
    }
    // Names that cannot be served as files.
    const support::content_type_case unservable[] = {
        {".html", "text/html; charset=utf-8"},
        {"/", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"/old.html/", "application/octet-stream"},
    };
    // A name that starts with its dot still counts as having an extension, so ".html" is HTML. In
    // "/old.html/" nothing follows the last slash, so the extension before it does not count and
    // the fallback type applies.
    for (const auto& c : unservable) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(http_content_type(c.name), c.type);
    }
}

TEST(ContentType, TypesBrowsersActOn) {
    for (const auto& c : cases::browser_content_types) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(http_content_type(c.name), c.type);
    }
}

// A temporary served tree that is the working directory while a test runs.
class SelectTree : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so a test may change config_ without affecting the
    // next one.
    SelectTree() { config_.index_file = "index.html"; }
    // Every file has the same modification time unless a test says otherwise.
    void write_file(const std::string& relative, const std::string& content, time_t mtime = 1000000000) {
        // The default time, 1000000000, is the one MTIME_TEXT spells out and file_response
        // expects. A file written with another time needs an expectation of its own.
        tree_.write_file(relative, content, mtime);
    }

    // Relative names passed to mkfifo, chmod, symlink and stat in the tests resolve inside this
    // tree, as do paths such as "a.txt" in the responses.
    support::scratch_cwd tree_;
    // Value-initialized, so list_directories starts at 0 and a directory without an index gives
    // 403 until a test turns listings on.
    server_config config_{};
};

// An empty range or since stands for a header that was not sent. strcpy checks no length, so each
// text must fit its array with the terminator; the targets go up to 4,087 bytes in the 431 test.
http_request make_request(const std::string& target, const std::string& range = "",
                          const std::string& since = "") {
    http_request request{};
    std::strcpy(request.target, target.c_str());
    std::strcpy(request.fields[IN_RANGE], range.c_str());
    std::strcpy(request.fields[IN_IF_MODIFIED_SINCE], since.c_str());
    return request;
}

// Goes through the complete build from request to response. select_direct below enters one step
// later, with the response already cleared.
http_response build(const server_config& config, const http_request& request) {
    http_response response;
    std::memset(&response, 'g', sizeof response);  // must be cleared by the build
    http_build_response(request, response, config);
    return response;
}

// What a response must hold; a field not named here must be empty.
struct expected_response {
    body_kind kind;
    int status;
    // Only the fields that are set need naming, which keeps the cases short while check_response
    // still covers the whole table.
    std::vector<std::pair<response_field, std::string>> fields;
    std::string uri;
    std::string path;
    // Inclusive ends of the bytes to send. Expectations without a file body, such as status pages
    // and listings, use 0 for both.
    uint64_t first;
    uint64_t last;
};

void check_response(const http_response& response, const expected_response& expected) {
    EXPECT_EQ(response.body_kind, expected.kind);
    EXPECT_EQ(response.status, expected.status);
    for (size_t i = 0; i < RESPONSE_FIELD_COUNT; ++i) {
        SCOPED_TRACE(response_field_names[i]);
        std::string value;
        // Looks up the expected text for this slot of the table. Without a match, value stays
        // empty, so a header the case did not name fails the comparison. If a case names a field
        // twice, the later text counts.
        for (const auto& [field, text] : expected.fields) {
            if (static_cast<size_t>(field) == i) value = text;
        }
        EXPECT_EQ(std::string(response.fields[i]), value);
    }
    // The uri and path are compared for status pages too, so a path left over from a file that was
    // refused does not go unnoticed.
    EXPECT_EQ(std::string(response.uri), expected.uri);
    EXPECT_EQ(std::string(response.path), expected.path);
    EXPECT_EQ(response.range_first, expected.first);
    EXPECT_EQ(response.range_last, expected.last);
}

const char* const MTIME_TEXT = "Sun, 09 Sep 2001 01:46:40 GMT";  // 1000000000
const std::string TEXT_TYPE = "text/plain; charset=utf-8";
const std::string HTML_TYPE = "text/html; charset=utf-8";

// An error page as http_fill_error leaves it: one field, and no uri or path. The 304 and 416
// responses do not fit this form, since they keep the uri and path and have no Content-Type, so
// the cases spell them out.
expected_response error_response(int status) {
    return {BODY_STATUS_PAGE, status, {{OUT_CONTENT_TYPE, HTML_TYPE}}, "", "", 0, 0};
}

// The Last-Modified is fixed, so this fits only files with the default modification time. The
// length must agree with the range: 95 to 99 is 99 - 95 + 1 = 5 bytes.
expected_response file_response(int status, const std::string& length, const std::string& type,
                                const std::string& uri, const std::string& path, uint64_t first,
                                uint64_t last, const std::string& content_range = "") {
    expected_response expected{BODY_FILE,
                               status,
                               {{OUT_ACCEPT_RANGES, "bytes"},
                                {OUT_CONTENT_LENGTH, length},
                                {OUT_CONTENT_TYPE, type},
                                {OUT_LAST_MODIFIED, MTIME_TEXT}},
                               uri,
                               path,
                               first,
                               last};
    // Content-Range belongs to 206 alone. When it is left out here, check_response insists that
    // the field is empty.
    if (!content_range.empty()) expected.fields.push_back({OUT_CONTENT_RANGE, content_range});
    return expected;
}

struct build_case {
    const char* name;
    http_request request;
    expected_response expected;
};

TEST_F(SelectTree, FileRangesAndIfModifiedSince) {
    write_file("a.txt", std::string(100, 'x'));
    write_file("empty.txt", "");
    write_file("x.tar.gz", "gz");
    // The name has no dot but its directory does. A lookup that searched the whole path for the
    // last dot would take "docs/README" for the extension.
    write_file("old.docs/README", "r");
    // One second before the file's time, the smallest step by which an HTTP date can differ.
    const std::string earlier = "Sun, 09 Sep 2001 01:46:39 GMT";
    // A 304 keeps the uri and path but carries none of the file's fields, not even Last-Modified.
    const expected_response not_modified{BODY_STATUS_PAGE, 304, {}, "/a.txt", "a.txt", 0, 0};
    // A suffix counts from the end: "bytes=-5" of 100 bytes starts at 100 - 5 = 95. A suffix of
    // 500 is cut to the whole file and an end of 999 to 99, and both still count as ranges, so
    // they give 206. Two ranges at once are ignored and give 200 with the whole file, whereas the
    // unit "Bytes" with a capital is malformed and gives 400.
    const build_case cases[] = {
        {"whole file", make_request("/a.txt"), file_response(200, "100", TEXT_TYPE, "/a.txt", "a.txt", 0, 99)},
        {"one byte", make_request("/a.txt", "bytes=0-0"),
         file_response(206, "1", TEXT_TYPE, "/a.txt", "a.txt", 0, 0, "bytes 0-0/100")},
        {"open end", make_request("/a.txt", "bytes=95-"),
         file_response(206, "5", TEXT_TYPE, "/a.txt", "a.txt", 95, 99, "bytes 95-99/100")},
        {"suffix", make_request("/a.txt", "bytes=-5"),
         file_response(206, "5", TEXT_TYPE, "/a.txt", "a.txt", 95, 99, "bytes 95-99/100")},
        {"suffix past the start", make_request("/a.txt", "bytes=-500"),
         file_response(206, "100", TEXT_TYPE, "/a.txt", "a.txt", 0, 99, "bytes 0-99/100")},
        {"cut at the end", make_request("/a.txt", "bytes=0-999"),
         file_response(206, "100", TEXT_TYPE, "/a.txt", "a.txt", 0, 99, "bytes 0-99/100")},
        {"unsatisfiable", make_request("/a.txt", "bytes=100-"),
         {BODY_STATUS_PAGE, 416, {{OUT_CONTENT_RANGE, "bytes */100"}}, "/a.txt", "a.txt", 0, 0}},
        {"two ranges", make_request("/a.txt", "bytes=0-1,5-6"),
         file_response(200, "100", TEXT_TYPE, "/a.txt", "a.txt", 0, 99)},
        {"malformed range", make_request("/a.txt", "Bytes=0-1"), error_response(400)},
        {"long zero-padded number", make_request("/a.txt", "bytes=" + std::string(190, '0') + "-"),
         file_response(206, "100", TEXT_TYPE, "/a.txt", "a.txt", 0, 99, "bytes 0-99/100")},
        {"unchanged beats a malformed range", make_request("/a.txt", "bogus", MTIME_TEXT), not_modified},
        {"changed with a range", make_request("/a.txt", "bytes=1-2", earlier),
         file_response(206, "2", TEXT_TYPE, "/a.txt", "a.txt", 1, 2, "bytes 1-2/100")},
        {"empty file", make_request("/empty.txt"),
         file_response(200, "0", TEXT_TYPE, "/empty.txt", "empty.txt", 0, UINT64_MAX)},
        {"empty file with a range", make_request("/empty.txt", "bytes=0-"),
         {BODY_STATUS_PAGE, 416, {{OUT_CONTENT_RANGE, "bytes */0"}}, "/empty.txt", "empty.txt", 0, 0}},
        {"empty file with a suffix range", make_request("/empty.txt", "bytes=-1"),
         {BODY_STATUS_PAGE, 416, {{OUT_CONTENT_RANGE, "bytes */0"}}, "/empty.txt", "empty.txt", 0, 0}},
        {"type of the last extension", make_request("/x.tar.gz"),
         file_response(200, "2", "application/gzip", "/x.tar.gz", "x.tar.gz", 0, 1)},
        {"dot in a directory name", make_request("/old.docs/README"),
         file_response(200, "1", "application/octet-stream", "/old.docs/README", "old.docs/README", 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check_response(build(config_, c.request), c.expected);
    }
}

TEST_F(SelectTree, IfModifiedSince) {
    // file_response has MTIME_TEXT built in, so the shared table must be made for the same time.
    ASSERT_STREQ(cases::modified_text, MTIME_TEXT) << "the Last-Modified of file_response";
    write_file("a.txt", std::string(100, 'x'), cases::modified_time);
    for (const auto& c : cases::since_cases) {
        SCOPED_TRACE(c.date);
        // Starts as an error page and is replaced for 304 and 200, the two statuses with a form of
        // their own. Another status in the shared table is therefore checked as a plain error
        // page.
        expected_response expected = error_response(c.status);
        if (c.status == 304) expected = {BODY_STATUS_PAGE, 304, {}, "/a.txt", "a.txt", 0, 0};
        if (c.status == 200) expected = file_response(200, "100", TEXT_TYPE, "/a.txt", "a.txt", 0, 99);
        check_response(build(config_, make_request("/a.txt", "", c.date)), expected);
    }
}

TEST_F(SelectTree, IndexFilesAndListings) {
    write_file("index.html", "<p>root</p>");
    write_file("docs/index.html", "<p>docs</p>");
    write_file("plain/f.txt", "f");
    // Creating the inner file makes "index.html" a directory. The name is found but cannot serve
    // as an index, so the request is handled as if there were none.
    write_file("nested/index.html/inner", "i");
    write_file("custom/home.htm", "home");
    const std::string listing_type = HTML_TYPE;
    // Listings are still off here. The uri keeps the target as requested while the path names the
    // index file that was found. "<p>docs</p>" has 11 bytes, so its last byte is 10 and "bytes=3-"
    // sends the 8 bytes from 3 to 10.
    const build_case off_cases[] = {
        {"root index", make_request("/"), file_response(200, "11", HTML_TYPE, "/", "index.html", 0, 10)},
        {"directory index", make_request("/docs/"),
         file_response(200, "11", HTML_TYPE, "/docs/", "docs/index.html", 0, 10)},
        {"index with a range", make_request("/docs/", "bytes=3-"),
         file_response(206, "8", HTML_TYPE, "/docs/", "docs/index.html", 3, 10, "bytes 3-10/11")},
        {"index not modified", make_request("/docs/", "", MTIME_TEXT),
         {BODY_STATUS_PAGE, 304, {}, "/docs/", "docs/index.html", 0, 0}},
        {"no index, no listing", make_request("/plain/"), error_response(403)},
        {"index that is a directory, no listing", make_request("/nested/"), error_response(403)},
    };
    for (const auto& c : off_cases) {
        SCOPED_TRACE(c.name);
        check_response(build(config_, c.request), c.expected);
    }

    // The tree stays as it is and just this flag changes, so the 403 that "/plain/" and "/nested/"
    // gave above must turn into a listing because of it.
    config_.list_directories = 1;
    // A listing names a directory, so its path keeps the slash at the end. It has no
    // Content-Length, Last-Modified or Accept-Ranges, which leaves Range and If-Modified-Since
    // nothing to act on.
    const build_case on_cases[] = {
        {"listing", make_request("/plain/"),
         {BODY_LISTING, 200, {{OUT_CONTENT_TYPE, listing_type}}, "/plain/", "plain/", 0, 0}},
        {"listing ignores Range and If-Modified-Since",
         make_request("/plain/", "bytes=0-0", "Fri, 01 Jan 2100 00:00:00 GMT"),
         {BODY_LISTING, 200, {{OUT_CONTENT_TYPE, listing_type}}, "/plain/", "plain/", 0, 0}},
        {"index that is a directory is listed", make_request("/nested/"),
         {BODY_LISTING, 200, {{OUT_CONTENT_TYPE, listing_type}}, "/nested/", "nested/", 0, 0}},
        {"index still wins", make_request("/docs/"),
         file_response(200, "11", HTML_TYPE, "/docs/", "docs/index.html", 0, 10)},
    };
    for (const auto& c : on_cases) {
        SCOPED_TRACE(c.name);
        check_response(build(config_, c.request), c.expected);
    }

    // "custom/" holds no index.html and listings are still on, so a build that ignored the
    // configured name would answer with a listing instead of the 4 bytes of home.htm.
    config_.index_file = "home.htm";
    check_response(build(config_, make_request("/custom/")),
                   file_response(200, "4", HTML_TYPE, "/custom/", "custom/home.htm", 0, 3));
}

TEST_F(SelectTree, FifoIsServedAsAnEmptyFile) {
    // No process writes to this pipe. Opening it for reading without O_NONBLOCK would wait for a
    // writer, so a build that did so would hang here instead of failing.
    ASSERT_EQ(::mkfifo("pipe", 0644), 0);
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    // A new pipe carries the current time, so it is set back to the time MTIME_TEXT shows. The
    // first entry of times is the access time and the second the modification time.
    ASSERT_EQ(::utimensat(AT_FDCWD, "pipe", times, 0), 0);
    check_response(build(config_, make_request("/pipe")),
                   {BODY_FILE,
                    200,
                    {{OUT_ACCEPT_RANGES, "bytes"},
                     {OUT_CONTENT_LENGTH, "0"},
                     {OUT_CONTENT_TYPE, "application/octet-stream"},
                     {OUT_LAST_MODIFIED, MTIME_TEXT}},
                    "/pipe",
                    "pipe",
                    0,
                    UINT64_MAX});
}

// The result selection returns with a response: the status of an error
// page, whose page the caller makes; 0 for what selection answers itself
// (304 and 416 among them).
int result_for(const expected_response& expected) {
    bool failure = expected.kind == BODY_STATUS_PAGE && expected.status >= 400 &&
                   expected.status != STATUS_RANGE_NOT_SATISFIABLE;
    return failure ? expected.status : 0;
}

// Hands a canonical target to http_select_resource as resolution does: a
// cleared response that holds the file-system path resolution formed, and
// that path's status. A failure must come back as expected's status; its
// page is then made here, as http_build_response makes it.
http_response select_direct(const server_config& config, const vhost* host, const std::string& target,
                            const std::string& fs_path, const expected_response& expected) {
    http_response response{};
    EXPECT_EQ(format_bounded(response.path, sizeof response.path, "%s", fs_path.c_str()), 0);
    struct stat status{};
    EXPECT_EQ(::stat(fs_path.c_str(), &status), 0) << fs_path;
    const http_request request = make_request(target);
    const int result = http_select_resource(request, response, config, host, status);
    EXPECT_EQ(result, result_for(expected));
    if (result != 0) http_fill_error(request, response, result);
    return response;
}

TEST_F(SelectTree, SelectResourceFormsPathsUnderTheVhost) {
    write_file("index.html", "root");
    write_file("docs/index.html", "docs");
    write_file("site/index.html", "site");
    write_file("site/docs/index.html", "sdoc");
    write_file("site/a.txt", "abc");
    write_file("site/list/f", "f");
    char site[] = "site/";
    vhost host{};
    host.dir = site;
    struct select_case {
        const char* name;
        const vhost* host;
        std::string target;
        std::string fs_path;
        expected_response expected;
    };
    const select_case cases[] = {
        {"root index", nullptr, "/", ".", file_response(200, "4", HTML_TYPE, "/", "index.html", 0, 3)},
        {"directory index", nullptr, "/docs/", "docs/",
         file_response(200, "4", HTML_TYPE, "/docs/", "docs/index.html", 0, 3)},
        {"vhost root index", &host, "/", "site/.", file_response(200, "4", HTML_TYPE, "/", "site/index.html", 0, 3)},
        {"vhost directory index", &host, "/docs/", "site/docs/",
         file_response(200, "4", HTML_TYPE, "/docs/", "site/docs/index.html", 0, 3)},
        {"vhost file", &host, "/a.txt", "site/a.txt", file_response(200, "3", TEXT_TYPE, "/a.txt", "site/a.txt", 0, 2)},
        {"vhost directory without index", &host, "/list/", "site/list/", error_response(403)},
        // The file served is the one whose path was handed over, which is
        // never formed again: here a path that the target alone would not give.
        {"the path as handed over", nullptr, "/a.txt", "site/a.txt",
         file_response(200, "3", TEXT_TYPE, "/a.txt", "site/a.txt", 0, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check_response(select_direct(config_, c.host, c.target, c.fs_path, c.expected), c.expected);
    }
    config_.list_directories = 1;
    const expected_response listed{
        BODY_LISTING, 200, {{OUT_CONTENT_TYPE, HTML_TYPE}}, "/list/", "site/list/", 0, 0};
    check_response(select_direct(config_, &host, "/list/", "site/list/", listed), listed);
}

// A relative directory path of exactly length bytes, in segments that a
// file system takes.
std::string deep_path(size_t length) {
    // Adds segments of 200 letters and a slash while more than 201 bytes are left. For 4,085 that
    // makes 20 segments, 4,020 bytes, and leaves 65 for the tail. No name gets longer than 201
    // bytes, below the 255 that common file systems allow.
    std::string path;
    while (length - path.size() > 201) path += std::string(200, 'd') + "/";
    // For a length above 0 the tail has 1 to 201 bytes, so the path does not end in a slash and
    // the callers add their own.
    return path + std::string(length - path.size(), 'e');
}

// The index file's name after a directory target, and a virtual host's
// directory before both, must fit a path: 431, never a cut name that could
// find another file.
TEST_F(SelectTree, IndexPathThatDoesNotFitGives431) {
    // With its two slashes a target of 4,087 bytes: "index.html" after it
    // makes 4,097.
    const std::string long_dir = deep_path(4085);
    tree_.make_dirs(long_dir);
    check_response(build(config_, make_request("/" + long_dir + "/")), error_response(431));
    // A target of 4,084 bytes takes the index name (4,094), but not the
    // virtual host's "site/" as well (4,098).
    const std::string site_dir = deep_path(4082);
    tree_.make_dirs("site/" + site_dir);
    char site[] = "site/";
    vhost host{};
    host.dir = site;
    check_response(select_direct(config_, &host, "/" + site_dir + "/", "site/" + site_dir + "/",
                                 error_response(431)),
                   error_response(431));
}

// A modification time that no date can show (beyond the year 2^31) is the
// server's failure: the status page, without a Last-Modified made of
// nothing. Only some file systems keep such a time; the file lies on one
// (tmpfs) and is reached by a link.
TEST_F(SelectTree, ModificationTimeNoDateCanShowGives500) {
    // A writable array, because mkstemp puts the name it chose in place of the six X.
    char far_file[] = "/dev/shm/selvin-far-XXXXXX";
    const int fd = mkstemp(far_file);
    if (fd < 0) GTEST_SKIP() << "no tmpfs at /dev/shm";
    close(fd);
    // 2^56 seconds are about 2.28 billion years, more than the 2^31, about 2.15 billion, that the
    // int tm_year can count. gmtime_r therefore has no result for this time.
    const timespec far[2] = {{time_t{1} << 56, 0}, {time_t{1} << 56, 0}};
    struct stat status{};
    // A file system may accept the call and still store a smaller time, so the time is read back
    // and has to match before the test relies on it.
    const bool kept = ::utimensat(AT_FDCWD, far_file, far, 0) == 0 &&
                      ::stat(far_file, &status) == 0 && status.st_mtime == far[1].tv_sec;
    if (kept) {
        ASSERT_EQ(::symlink(far_file, "far.txt"), 0);
        // The link itself was made just now and has an ordinary time. The 500 shows that the build
        // looks at the file behind it.
        check_response(build(config_, make_request("/far.txt")), error_response(500));
    }
    ::unlink(far_file);
    // Comes after the unlink because GTEST_SKIP returns from the test at once and would leave the
    // file in /dev/shm.
    if (!kept) GTEST_SKIP() << "/dev/shm does not keep a time beyond the year 2^31";
}

TEST_F(SelectTree, UnreadableFileAndDirectoryGiveThe403Page) {
    write_file("secret.txt", std::string(10, 's'));
    write_file("noread/f.txt", "f");
    write_file("open.txt", "o");
    ASSERT_EQ(::chmod("secret.txt", 0), 0);
    // 0311 takes away reading but leaves search permission for everyone. Another user can still
    // look for index.html inside, but cannot read the names in the directory, which is what a
    // listing needs.
    ASSERT_EQ(::chmod("noread", 0311), 0);
    config_.list_directories = 1;
    // The unreadable file still gives 304 when it is unchanged: the modification time comes from
    // the file status, which needs no permission to read the content. With or without a range, a
    // request for the content itself gets the 403 page.
    const build_case cases[] = {
        // The status page, with none of the file's own fields.
        {"unreadable file", make_request("/secret.txt"), error_response(403)},
        {"unreadable file with a range", make_request("/secret.txt", "bytes=0-0"),
         error_response(403)},
        {"unreadable file not modified", make_request("/secret.txt", "", MTIME_TEXT),
         {BODY_STATUS_PAGE, 304, {}, "/secret.txt", "secret.txt", 0, 0}},
        {"unreadable directory listing", make_request("/noread/"), error_response(403)},
        {"readable file", make_request("/open.txt"),
         file_response(200, "1", TEXT_TYPE, "/open.txt", "open.txt", 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // As root every file would be readable.
        check_response(support::build_response_as_nobody(c.request, config_), c.expected);
    }
    // Reading is allowed again so that the directory can be emptied when the tree is removed, even
    // if the tests do not run as root.
    ASSERT_EQ(::chmod("noread", 0755), 0);
}

// The three forms every recipient must accept (RFC 9110, section 5.6.7);
// anything else is no date.
TEST(ParseDate, TheThreeFormsAndNothingElse) {
    struct date_case {
        const char* text;
        // 0 for a date that was understood, 1 for anything else. The time cannot signal a failure,
        // because 0 is itself a valid result for 1 January 1970.
        int result;
        time_t when;  // when the result is 0
    };
    // The same instants appear in the three forms and must give the same number. The day in the
    // third form may be padded with a space or not, and the zone in the other two must be the
    // letters GMT. The two-digit years depend on the clock: 94 reads as 1994 until 2094 comes
    // within 50 years, in 2044.
    const date_case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0, 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0, 784111777},
        {"Sun Nov  6 08:49:37 1994", 0, 784111777},
        {"Sun Nov 6 08:49:37 1994", 0, 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0, 0},
        {"Sun, 09 Sep 2001 01:46:40 GMT", 0, 1000000000},
        {"Sunday, 09-Sep-01 01:46:40 GMT", 0, 1000000000},
        {"Sun Sep  9 01:46:40 2001", 0, 1000000000},
        // Text after a date is ignored, as it always was.
        {"Sun, 09 Sep 2001 01:46:40 GMT; length=3", 0, 1000000000},
        {"Sun Sep  9 01:46:40 2001 and more", 0, 1000000000},
        {"yesterday", 1, 0},
        {"", 1, 0},
        {"2001-09-09T01:46:40Z", 1, 0},
        {"Sun, 09 Sep 2001 01:46:40 UTC", 1, 0},
        {"Sunday, 09-Sep-01 01:46:40 UTC", 1, 0},
        {"Sun, 09-Sep-2001", 1, 0},
        {"\"an etag\"", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A start value that no case expects, so a parser that reports success without storing the
        // time fails.
        time_t when = 12345;
        EXPECT_EQ(http_parse_date(c.text, &when), c.result);
        if (c.result == 0) {
            EXPECT_EQ(when, c.when);
        }
    }
}

// A two-digit year is the most recent year with those digits that lies no
// more than 50 years ahead.
TEST(ParseDate, TwoDigitYearsLieAtMostFiftyYearsAhead) {
    // The years are worked out from the current date, so the test does not wear out as time
    // passes. Like the parsed result, the current year is taken in UTC.
    time_t now = time(nullptr);
    tm today{};
    ASSERT_NE(gmtime_r(&now, &today), nullptr);
    const int this_year = today.tm_year + 1900;
    // The values stand on both sides of the limit: 50 years ahead is still accepted as the future,
    // and 50 years back has the same two digits as 50 years ahead.
    for (int ahead : {-60, -51, -50, -1, 0, 1, 49, 50}) {
        const int year = this_year + ahead;
        SCOPED_TRACE(year);
        char text[64];
        // Only the last two digits go into the text. "Friday" is wrong for most of these years, so
        // the parser must not insist that the weekday fits the date.
        std::snprintf(text, sizeof text, "Friday, 01-Jan-%02d 00:00:00 GMT", year % 100);
        time_t when = 0;
        ASSERT_EQ(http_parse_date(text, &when), 0);
        tm parsed{};
        ASSERT_NE(gmtime_r(&when, &parsed), nullptr);
        // 60, 51 and 50 years back read as 40, 49 and 50 years ahead.
        const int expected = ahead <= -50 ? year + 100 : year;
        // Seen from 2030, for example, 51 years back is 1979, written as 79. That reads as 2079,
        // 49 years ahead, so the expected year is 1979 + 100.
        EXPECT_EQ(parsed.tm_year + 1900, expected);
    }
}

// Takes the request by value and returns the changed copy, so it can wrap make_request inside a
// table of cases. The text must fit its field, as strcpy checks no length.
http_request with_if_range(http_request request, const std::string& if_range) {
    std::strcpy(request.fields[IN_IF_RANGE], if_range.c_str());
    return request;
}

// A range is sent only of the file the client has part of: its If-Range
// must be the Last-Modified this response carries. Anything else gets the
// whole file.
TEST_F(SelectTree, IfRangeDecidesWhetherTheRangeIsSent) {
    write_file("a.txt", std::string(100, 'x'));
    const std::string earlier = "Sun, 09 Sep 2001 01:46:39 GMT";
    const expected_response whole = file_response(200, "100", TEXT_TYPE, "/a.txt", "a.txt", 0, 99);
    // "bytes=0-9" includes both ends, which makes 10 bytes.
    const expected_response ranged =
        file_response(206, "10", TEXT_TYPE, "/a.txt", "a.txt", 0, 9, "bytes 0-9/100");
    // The If-Range text is compared as it stands, not as a time. The same second in another date
    // form, or with a space after it, gets the whole file, although http_parse_date accepts both.
    // A mismatch also switches the Range off before it is read, so "Bytes=x" gives 200 here where
    // a malformed range otherwise gives 400.
    const build_case cases[] = {
        {"the same date", with_if_range(make_request("/a.txt", "bytes=0-9"), MTIME_TEXT), ranged},
        {"another date", with_if_range(make_request("/a.txt", "bytes=0-9"), earlier), whole},
        {"the same time in another form",
         with_if_range(make_request("/a.txt", "bytes=0-9"), "Sunday, 09-Sep-01 01:46:40 GMT"), whole},
        {"the date with more after it",
         with_if_range(make_request("/a.txt", "bytes=0-9"), std::string(MTIME_TEXT) + " "), whole},
        {"an entity-tag", with_if_range(make_request("/a.txt", "bytes=0-9"), "\"1000000000\""), whole},
        {"a weak entity-tag", with_if_range(make_request("/a.txt", "bytes=0-9"), "W/\"x\""), whole},
        {"without Range", with_if_range(make_request("/a.txt"), earlier), whole},
        {"no If-Range", make_request("/a.txt", "bytes=0-9"), ranged},
        // A Range that is not sent is not looked at either.
        {"a malformed range of a changed file",
         with_if_range(make_request("/a.txt", "Bytes=x"), earlier), whole},
        {"an unsatisfiable range of a changed file",
         with_if_range(make_request("/a.txt", "bytes=500-"), earlier), whole},
        {"an unsatisfiable range of the same file",
         with_if_range(make_request("/a.txt", "bytes=500-"), MTIME_TEXT),
         {BODY_STATUS_PAGE, 416, {{OUT_CONTENT_RANGE, "bytes */100"}}, "/a.txt", "a.txt", 0, 0}},
        // If-Modified-Since is decided first.
        {"not modified wins",
         with_if_range(make_request("/a.txt", "bytes=0-9", MTIME_TEXT), earlier),
         {BODY_STATUS_PAGE, 304, {}, "/a.txt", "a.txt", 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check_response(build(config_, c.request), c.expected);
    }
}

}  // namespace
