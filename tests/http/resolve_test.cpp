// Target resolution: normalisation, prefixes, file-system paths, Location
// encoding, and the redirect, vhost, map and hidden-path decisions.
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "tests/cases/resolve.hpp"
#include "tests/support/as_nobody.hpp"
#include "tests/support/trees.hpp"

namespace {

// An empty segment and "." vanish, and ".." takes the segment before it along; at the root it has
// nothing to take. When the last segment is "." or "..", the result ends in '/': "/a/b/.." gives
// "/a/", not "/a". Names that merely begin or end with dots are ordinary.
TEST(NormalizePath, RemovesEmptyDotAndDotDotSegments) {
    struct normalize_case {
        const char* before;
        const char* after;
    };
    // The last row runs through the rules together: the two ".." drop c and b, d is added, "." and
    // the empty segment vanish, and f goes with the final "..", which leaves "/a/d/e/".
    const normalize_case cases[] = {
        {"/a//b", "/a/b"},
        {"/./a", "/a"},
        {"/a/.", "/a/"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/..", "/a/"},
        {"/a/..", "/"},
        {"/../a", "/a"},
        {"/a/b/../../../c", "/c"},
        {"///", "/"},
        {"/a//../b", "/b"},
        {"/", "/"},
        {"/a", "/a"},
        {"/a/", "/a/"},
        {"/..", "/"},
        {"/.", "/"},
        {"/./", "/"},
        {"/../", "/"},
        {"//a", "/a"},
        {"/a//", "/a/"},
        {"/a/./b", "/a/b"},
        {"/a/.//b", "/a/b"},
        {"/a/b/./", "/a/b/"},
        {"/a/b/../", "/a/"},
        {"/a/../../b/", "/b/"},
        {"/../../x", "/x"},
        {"/...", "/..."},
        {"/a/.../b", "/a/.../b"},
        {"/.a", "/.a"},
        {"/a.", "/a."},
        {"/a/..b", "/a/..b"},
        {"/..a/", "/..a/"},
        {"/a./b.", "/a./b."},
        {"/.well-known/./x", "/.well-known/x"},
        {"/a/b/c/../../d/./e//f/..", "/a/d/e/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        // The path is rewritten in place, so each constant row is first copied into a buffer that
        // may be changed.
        char path[TARGET_CAPACITY];
        std::strcpy(path, c.before);
        normalize_path(path);
        EXPECT_STREQ(path, c.after);
    }
}

// 3002 bytes that shrink to 2: however many ".." come, the result must not move back beyond the
// first '/'.
TEST(NormalizePath, LongPathOfDotDotsStaysAtTheRoot) {
    std::string path;
    for (int i = 0; i < 1000; ++i) path += "/..";
    path += "/x";
    char buf[TARGET_CAPACITY];
    std::strcpy(buf, path.c_str());
    normalize_path(buf);
    EXPECT_STREQ(buf, "/x");
}

// The buffer has 16 bytes but only 10 are announced, so the six behind them reveal a write past
// the limit. A result of 1 means that the text was left as it was.
TEST(PrependText, FitsExactlyOrLeavesTheBufferUntouched) {
    struct prepend_case {
        const char* text;
        const char* prefix;
        int result;
        const char* after;
    };
    // Capacity 10: at most nine bytes of joined text.
    const prepend_case cases[] = {
        {"abc", "123456", 0, "123456abc"},
        {"abc", "1234567", 1, "abc"},
        {"abc", "", 0, "abc"},
        {"", "123456789", 0, "123456789"},
        {"", "1234567890", 1, ""},
        {"abcdefghi", "", 0, "abcdefghi"},
        {"abcdefghi", "x", 1, "abcdefghi"},
        {"/b", "/a", 0, "/a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " + " + c.text);
        char buf[16];
        // Filled before the copy: the longest text takes 9 bytes and a terminator, so the setup
        // itself leaves the marks from byte 10 on alone.
        std::memset(buf, '#', sizeof buf);
        std::strcpy(buf, c.text);
        EXPECT_EQ(prepend_text(buf, 10, c.prefix), c.result);
        EXPECT_STREQ(buf, c.after);
        for (size_t i = 10; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << "byte " << i;
    }
}

TEST(PrependText, FullTargetBuffer) {
    char buf[TARGET_CAPACITY];
    // 1 + 4089 bytes of text and 5 of prefix make 4095, which leaves just the terminator's byte.
    // After that even a prefix of one byte is refused.
    const std::string text = "/" + std::string(4089, 'a');
    std::strcpy(buf, text.c_str());
    EXPECT_EQ(prepend_text(buf, sizeof buf, "/abcd"), 0);  // 4096 bytes with the terminator
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 4 KB texts.
    EXPECT_TRUE(std::string(buf) == "/abcd" + text);
    EXPECT_EQ(prepend_text(buf, sizeof buf, "/"), 1);
    EXPECT_TRUE(std::string(buf) == "/abcd" + text);
}

// A target of "/" becomes "." so that the path does not end up empty. The directory is joined as
// it is: "site" without a slash gives "sitea.txt", so the '/' at its end has to be there already.
TEST(TargetFsPath, VhostDirectoryThenTargetWithoutItsSlash) {
    struct path_case {
        const char* dir;  // null: no vhost
        const char* target;
        const char* path;
    };
    const path_case cases[] = {
        {nullptr, "/", "."},
        {nullptr, "/docs/a.txt", "docs/a.txt"},
        {nullptr, "/docs/", "docs/"},
        {nullptr, "/index.html", "index.html"},
        {"site/", "/", "site/."},
        {"site/", "/a.txt", "site/a.txt"},
        {"site/", "/docs/", "site/docs/"},
        {"site", "/a.txt", "sitea.txt"},
        {"/srv/x/", "/a", "/srv/x/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dir ? c.dir : "(none)") + " " + c.target);
        // The vhost takes a pointer to writable characters, so the text is copied into a local
        // string that outlives the call.
        std::string dir = c.dir ? c.dir : "";
        vhost host{};
        host.dir = dir.data();
        char buf[TARGET_CAPACITY];
        // No vhost at all is passed as a null pointer, not as a vhost with an empty directory.
        EXPECT_EQ(target_fs_path(c.dir ? &host : nullptr, c.target, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, c.path);
    }
}

TEST(TargetFsPath, ReportsAPathThatDoesNotFit) {
    char site[] = "site/";
    vhost host{};
    host.dir = site;
    char buf[TARGET_CAPACITY];
    // "abc" needs 4 bytes with its terminator and "site/." needs 7; each is tried at the exact
    // size and at one byte less.
    EXPECT_EQ(target_fs_path(nullptr, "/abc", buf, 4), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(target_fs_path(nullptr, "/abc", buf, 3), 1);
    EXPECT_EQ(target_fs_path(&host, "/", buf, 7), 0);
    EXPECT_STREQ(buf, "site/.");
    EXPECT_EQ(target_fs_path(&host, "/", buf, 6), 1);
    // 5 bytes of directory, 4092 of name and the terminator make 4098, too many for 4096 although
    // the target alone would fit.
    const std::string long_target = "/" + std::string(4092, 'a');
    EXPECT_EQ(target_fs_path(&host, long_target.c_str(), buf, sizeof buf), 1);
}

// The size announced to the encoder; the buffer in encode is 64 bytes larger so that a write past
// the limit can be seen.
constexpr size_t LOCATION_OUT = 4096;

// Returns the encoded text after checking that the encoder stayed inside its 4096 bytes and ended
// the text there. The encoder's return value is dropped, so the rows see a shortened text but not
// a report of it.
std::string encode(const std::string& target) {
    char out[LOCATION_OUT + 64];
    std::memset(out, '#', sizeof out);
    (void)http_encode_location(target.c_str(), out, LOCATION_OUT);
    for (size_t i = LOCATION_OUT; i < sizeof out; ++i) {
        EXPECT_EQ(out[i], '#') << "written past the 4096-byte buffer at " << i;
    }
    EXPECT_LT(::strnlen(out, LOCATION_OUT), LOCATION_OUT);
    // Bounded once more, because the check above does not stop the function when it fails.
    return std::string(out, ::strnlen(out, LOCATION_OUT));
}

// The target is already decoded here, so a '%' in it is a plain character and must become %25;
// left alone, "/%41" would be read back as "/A". The blank, control bytes, 0x7F and above, '?',
// '#' and '%' are written with capital hexadecimal digits; the long row holds punctuation that
// passes unchanged.
TEST(EncodeLocation, ControlAndHighBytesPercentAndHash) {
    struct encode_case {
        std::string target;
        std::string location;
    };
    const encode_case cases[] = {
        {"/a.txt", "/a.txt"},
        {"/a b", "/a%20b"},
        {"/a\tb", "/a%09b"},
        {"/\x01", "/%01"},
        {"/\x1f", "/%1F"},
        {"/\n\r", "/%0A%0D"},
        {"/\x7f", "/%7F"},
        {"/\x80", "/%80"},
        {"/\xC3\xA9", "/%C3%A9"},
        {"/\xff", "/%FF"},
        // A '?' of a name must not start a query.
        {"/?q=1&r", "/%3Fq=1&r"},
        {"/100%", "/100%25"},
        {"/%41", "/%2541"},
        {"/a#b", "/a%23b"},
        {"/~!$'()*+,;=:@\"<>[]\\^`{|}", "/~!$'()*+,;=:@\"<>[]\\^`{|}"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(encode(c.target), c.location);
    }
}

// The length counts before a character is added, not after: at 4091 the next one still goes in
// whole. A plain byte then makes 4092 and an escape 4094, which with the terminator stays below
// 4096, so an escape is not cut in the middle.
TEST(EncodeLocation, StopsOnceMoreThan4091BytesAreProduced) {
    struct truncate_case {
        const char* name;
        std::string target;
        std::string location;
    };
    // With the '/' in front this makes 4091 bytes, the last length at which one more character is
    // still taken.
    const std::string a4090(4090, 'a');
    std::string escapes;
    // After 1363 escapes the text has 1 + 4089 = 4090 bytes, which still admits another: 1364
    // escapes and 4093 bytes in all.
    for (int i = 0; i < 1364; ++i) escapes += "%01";
    const truncate_case cases[] = {
        {"4091 plain bytes fit", "/" + a4090, "/" + a4090},
        {"4092 plain bytes fit", "/" + a4090 + "b", "/" + a4090 + "b"},
        {"the 4093rd byte is dropped", "/" + a4090 + "bc", "/" + a4090 + "b"},
        {"4095 plain bytes", "/" + a4090 + "bcdef", "/" + a4090 + "b"},
        {"an escape after 4091 bytes still goes in", "/" + a4090 + "%tail", "/" + a4090 + "%25"},
        {"an escape after 4092 bytes is dropped", "/" + a4090 + "b%", "/" + a4090 + "b"},
        {"escapes only", "/" + std::string(4094, '\x01'), "/" + escapes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.target), c.location);
    }
}

// A temporary served tree that is the working directory while a test runs.
class ResolveTree : public ::testing::Test {
protected:
    void make_dirs(const std::string& relative) { tree_.make_dirs(relative); }
    // The default content serves tests in which only the file's presence counts.
    void write_file(const std::string& relative, const std::string& content = "x") {
        tree_.write_file(relative, content);
    }
    // googletest builds a new fixture object for each TEST_F, so each test gets a tree object of
    // its own.
    support::scratch_cwd tree_;
};

// Owns the texts and compiled patterns of hand-made vhosts and maps.
class test_config {
public:
    // The reserved places keep the first sixteen entries, compiled patterns included, from being
    // moved by a growing vector while config points at them.
    test_config() {
        vhosts_.reserve(16);
        maps_.reserve(16);
        config.index_file = "index.html";
    }
    // Each stored vhost owns one compiled pattern. The local copy in add_vhost is not freed,
    // because it shares its memory with the stored one.
    ~test_config() {
        for (auto& host : vhosts_) ::regfree(&host.compiled);
    }
    // config points into this object's vectors and the destructor frees the patterns, so a copy
    // would refer to the original's entries and free the same patterns twice.
    test_config(const test_config&) = delete;
    test_config& operator=(const test_config&) = delete;

    // Entries keep the order of the calls. Without a prefix uri_prefix is null, not an empty text.
    void add_vhost(const char* canonical, const char* pattern, const char* dir, const char* prefix = nullptr) {
        vhost host{};
        host.canonical_host = keep(canonical);
        host.pattern = keep(pattern);
        host.dir = keep(dir);
        host.uri_prefix = keep(prefix);
        // A pattern that does not compile leaves the function here, before push_back, so the
        // destructor does not free a pattern that was not made. The flags make matching ignore
        // case and leave out match positions.
        ASSERT_EQ(::regcomp(&host.compiled, pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB), 0) << pattern;
        vhosts_.push_back(host);
        // Pointer and count are set again on each call, so config is complete after any number of
        // them.
        config.vhosts = vhosts_.data();
        config.vhost_count = vhosts_.size();
    }
    // A null canonical name makes an entry that is tied to no particular host; the tests use it
    // both with and without vhosts.
    void add_map(const char* canonical, const char* from, const char* to) {
        map entry{};
        entry.canonical_host = keep(canonical);
        entry.from_prefix = keep(from);
        entry.to_prefix = keep(to);
        maps_.push_back(entry);
        config.maps = maps_.data();
        config.map_count = maps_.size();
    }

    server_config config{};

private:
    // Copies text into storage that lives as long as this object and gives out a writable pointer
    // to it, which a literal would not allow. Null is passed through and stays distinct from an
    // empty text.
    char* keep(const char* text) {
        if (text == nullptr) return nullptr;
        texts_.emplace_back(text);
        return texts_.back().data();
    }
    // A deque, because emplace_back leaves earlier elements in place. In a growing vector, short
    // strings would move together with the characters stored inside them, and the pointers given
    // out by keep would dangle.
    std::deque<std::string> texts_;
    std::vector<vhost> vhosts_;
    std::vector<map> maps_;
};

// Runs the response build without socket or parser: target and host go in as parsing would leave
// them, decoded and without a port, and the query stays empty. Both must fit their arrays, as
// strcpy does not check.
http_response build(const server_config& config, const std::string& target, const std::string& host = "") {
    http_request request{};
    std::strcpy(request.target, target.c_str());
    std::strcpy(request.fields[IN_HOST], host.c_str());
    http_response response;
    std::memset(&response, 'g', sizeof response);  // must be cleared by the build
    http_build_response(request, response, config);
    return response;
}

using cases::resolve_case;

// Checks the response shape that each kind of outcome must have.
void check_outcome(const http_response& response, const resolve_case& c) {
    // Of the row, location counts only for 301, and target and path only for 200.
    EXPECT_EQ(response.status, c.status);
    if (c.status == 301) {
        EXPECT_EQ(response.body_kind, BODY_STATUS_PAGE);
        EXPECT_EQ(std::string(response.fields[OUT_LOCATION]), c.location);
        // A redirect carries Location and nothing else at this stage; unlike the errors below it
        // has no Content-Type either.
        for (size_t i = 0; i < RESPONSE_FIELD_COUNT; ++i) {
            if (i != OUT_LOCATION) {
                EXPECT_STREQ(response.fields[i], "") << response_field_names[i];
            }
        }
        EXPECT_STREQ(response.uri, "");
        EXPECT_STREQ(response.path, "");
        EXPECT_EQ(response.range_first, 0u);
        EXPECT_EQ(response.range_last, 0u);
    } else if (c.status == 200) {
        // Only a file passes as 200 here; directory listings have BODY_LISTING and are checked
        // inside their own tests.
        EXPECT_EQ(response.body_kind, BODY_FILE);
        EXPECT_EQ(std::string(response.uri), c.target);
        EXPECT_EQ(std::string(response.path), c.path);
        EXPECT_STREQ(response.fields[OUT_LOCATION], "");
    } else {
        // An error: the status page with Content-Type alone.
        EXPECT_EQ(response.body_kind, BODY_STATUS_PAGE);
        EXPECT_STREQ(response.fields[OUT_CONTENT_TYPE], "text/html; charset=utf-8");
        for (size_t i = 0; i < RESPONSE_FIELD_COUNT; ++i) {
            if (i != OUT_CONTENT_TYPE) {
                EXPECT_STREQ(response.fields[i], "") << response_field_names[i];
            }
        }
        EXPECT_STREQ(response.uri, "");
        EXPECT_STREQ(response.path, "");
    }
}

void run_cases(const server_config& config, const std::vector<resolve_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE("Host '" + c.host + "' target '" + c.target + "'");
        check_outcome(build(config, c.target, c.host), c);
    }
}

// A shared set: its tree written into the scratch tree, its configuration
// built by hand, with the listening port and address that redirects name
// (none when null).
void run_set(const support::scratch_cwd& tree, const cases::resolve_set& set,
             const char* port = nullptr, const char* listen_host = nullptr) {
    // Each file holds its own name as content, so files of one set can be told apart.
    for (const std::string& file : set.files) tree.write_file(file, file);
    for (const std::string& dir : set.dirs) tree.make_dirs(dir);
    test_config t;
    // Only the pointer is stored, so port and listen_host have to live until the rows have run.
    t.config.port = port;
    t.config.host = listen_host;
    for (const auto& host : set.vhosts)
        t.add_vhost(host.canonical, host.pattern, host.dir, host.prefix);
    for (const auto& entry : set.maps) t.add_map(entry.canonical, entry.from, entry.to);
    // The set is const and shared, so its rows are copied before the port is worked into the
    // expected Location.
    std::vector<resolve_case> with_ports = set.cases;
    for (auto& c : with_ports) c.location = cases::with_port(c.location, port ? port : "");
    run_cases(t.config, with_ports);
}

TEST_F(ResolveTree, Normalisation) { run_set(tree_, cases::normalisation); }

TEST_F(ResolveTree, LocationEncoding) { run_set(tree_, cases::location_encoding); }

TEST_F(ResolveTree, MissingTargets) { run_set(tree_, cases::missing_targets); }

TEST_F(ResolveTree, TargetsThatAreNotAnAbsolutePath) {
    run_set(tree_, cases::targets_not_an_absolute_path);
}

TEST_F(ResolveTree, LocationLongerThan199Characters) { run_set(tree_, cases::long_locations); }

TEST_F(ResolveTree, HiddenPaths) { run_set(tree_, cases::hidden_paths); }

TEST_F(ResolveTree, WellKnownAsAFileIsHidden) { run_set(tree_, cases::well_known_file); }

TEST_F(ResolveTree, DirectoryTargetOf4095BytesGives431) {
    // Directories whose paths are 4092, 4093 and 4094 bytes long; with the
    // leading '/' (and a trailing one) targets of 4094 and 4095 bytes.
    std::string base;
    while (base.size() + 201 <= 4020) base += (base.empty() ? "" : "/") + std::string(200, 'd');
    // base has 4019 bytes here: one name of 200 and 19 more with a '/' each, all short enough for
    // a single path component. A length of 4092 thus leaves 72 letters for the last name; length
    // has to be above 4020.
    const auto at_length = [&base](size_t length) {
        return base + "/" + std::string(length - base.size() - 1, 'e');
    };
    const std::string p92 = at_length(4092), p93 = at_length(4093), p94 = at_length(4094);
    // Proves that the directories exist, so that a 431 below speaks of the length and not of a
    // failed setup.
    for (const auto* path : {&p92, &p93, &p94}) {
        make_dirs(*path);
        struct stat status{};
        ASSERT_EQ(::stat(path->c_str(), &status), 0) << std::strerror(errno);
    }
    test_config t;
    // An empty index name keeps the index candidate as long as the target,
    // so that only the directory-slash rule can refuse these targets.
    t.config.index_file = "";
    t.config.list_directories = 1;
    // "/" + p94 has 4095 bytes and would need one more for the slash it lacks. "/" + p93 + "/" has
    // its slash and 4095 bytes too, and is refused as well.
    run_cases(t.config, {
                            {"", "/" + p94, 431, "", ""},
                            {"", "/" + p93 + "/", 431, "", ""},
                        });
    // One byte less, 4094 with both slashes, is accepted; the path is the target without its
    // leading '/'.
    const http_response listed = build(t.config, "/" + p92 + "/");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body_kind, BODY_LISTING);
    EXPECT_EQ(std::string(listed.path), p92 + "/");
}

// A map may take away the slash of a directory's target, which resolution
// puts back: the target is canonical again, and the path that selection
// serves ends in '/' as well, within the bound of a path, which a long
// virtual-host directory makes the longer text.
TEST_F(ResolveTree, SlashThatAMapTookEndsThePathToo) {
    make_dirs("a");
    test_config t;
    // The directory is empty, so with listings on, BODY_LISTING shows that the directory itself
    // was reached.
    t.config.list_directories = 1;
    t.add_map(nullptr, "/a/", "/a");
    const http_response listed = build(t.config, "/a/");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body_kind, BODY_LISTING);
    EXPECT_STREQ(listed.uri, "/a/");
    EXPECT_STREQ(listed.path, "a/");

    // A directory of length bytes, its last '/' included.
    const auto dir_of = [](size_t length) {
        // Names of 200 letters with their '/' take 201 bytes each. For 4093 that is twenty of
        // them, 4020 bytes, then 72 letters and the last '/'. length must leave room for that
        // final name.
        std::string dir;
        while (dir.size() + 201 <= length) dir += std::string(200, 'd') + "/";
        return dir + std::string(length - dir.size() - 1, 'e') + "/";
    };
    struct vhost_case {
        std::string dir;
        int status;
        std::string path;
    };
    // dir_4094 with "b/" makes 4096 bytes, which leaves no room for a terminator in 4096; hence
    // its 431.
    const std::string short_dir = "site/", dir_4093 = dir_of(4093), dir_4094 = dir_of(4094);
    const vhost_case cases[] = {
        {short_dir, 200, "site/b/"},
        {dir_4093, 200, dir_4093 + "b/"},  // 4,095 bytes: the longest path
        {dir_4094, 431, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.size());
        // Made for the refused row too, so that its 431 cannot come from a missing directory.
        make_dirs(c.dir + "b");
        test_config v;
        // An empty index name keeps the index candidate's path as long as
        // the directory's.
        v.config.index_file = "";
        v.config.list_directories = 1;
        v.add_vhost("example.com", "example", c.dir.c_str());
        v.add_map(nullptr, "/b/", "/b");
        // The host equals the canonical name, so the answer is not a redirect to that name.
        const http_response response = build(v.config, "/b/", "example.com");
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body_kind, c.status == 200 ? BODY_LISTING : BODY_STATUS_PAGE);
        EXPECT_EQ(std::string(response.path), c.path);
    }
}

TEST_F(ResolveTree, VhostSelectionAndCanonicalHost) {
    run_set(tree_, cases::vhost_selection, "8080");
}

TEST_F(ResolveTree, VhostIpv6CanonicalAddressInBrackets) {
    run_set(tree_, cases::vhost_ipv6, "8080");
}

TEST_F(ResolveTree, VhostUriPrefix) { run_set(tree_, cases::vhost_prefix, "8080"); }

TEST_F(ResolveTree, VhostPrefixOrDirectoryTooLongGives431) {
    run_set(tree_, cases::vhost_long_paths, "8080");
}

// Without a Host the redirect names the listening address, or localhost.
TEST_F(ResolveTree, EmptyHostRedirectsToTheListeningHost) {
    // A copy whose rows are replaced, while the tree and the vhosts of the shared set stay. The
    // expected Location is written without a port; run_set works 8080 into it.
    cases::resolve_set set = cases::vhost_selection;
    set.cases = {{"", "/a.txt", 301, "//localhost/a.txt", ""}};
    run_set(tree_, set, "8080");
    set.cases = {{"", "/a.txt", 301, "//127.0.0.1/a.txt", ""}};
    run_set(tree_, set, "8080", "127.0.0.1");
}

TEST_F(ResolveTree, RedirectPortIsLeftOutFor80OrNone) {
    write_file("site/a.txt");
    test_config t;
    t.add_vhost("example.com", "example", "site/");
    // One configuration serves all rows and only its port changes, so a difference in Location
    // comes from the port alone.
    for (const auto& c : cases::redirect_ports) {
        SCOPED_TRACE(c.port ? c.port : "(none)");
        t.config.port = c.port;
        check_outcome(build(t.config, "/a.txt", "www.EXAMPLE.com"),
                      {"", "/a.txt", 301, "//" + std::string(c.authority) + "/a.txt", ""});
    }
}

TEST_F(ResolveTree, VhostLocationTooLongGives431) {
    // "//example.com" is 13 bytes: a target of 186 bytes makes 199.
    write_file("site/" + std::string(185, 'n'));
    write_file("site/" + std::string(186, 'o'));
    test_config t;
    t.add_vhost("example.com", "example", "site/");
    // EXAMPLE.com differs from the canonical name only in case, and that already redirects. A
    // Location one byte too long is refused, not cut, since a cut one would name another file.
    run_cases(t.config, {
                            {"EXAMPLE.com", "/" + std::string(185, 'n'), 301, "//example.com/" + std::string(185, 'n'), ""},
                            {"EXAMPLE.com", "/" + std::string(186, 'o'), 431, "", ""},
                        });
}

TEST_F(ResolveTree, PrefixMapsWithoutVhosts) { run_set(tree_, cases::maps_without_vhosts); }

TEST_F(ResolveTree, PrefixMapsLimitedToACanonicalHost) {
    run_set(tree_, cases::maps_limited_to_a_vhost);
}

TEST_F(ResolveTree, MapAfterVhostPrefix) { run_set(tree_, cases::map_after_vhost_prefix); }

// http_build_response for target as the user nobody: as root every path
// would be searchable.
http_response build_as_nobody(const server_config& config, const std::string& target) {
    http_request request{};
    std::strcpy(request.target, target.c_str());
    return support::build_response_as_nobody(request, config);
}

// Without search permission on the directory, an existing file and a missing one give the same
// 403, so the status does not tell which names exist. open.txt is the control: the same user can
// reach the rest of the tree.
TEST_F(ResolveTree, PermissionDeniedOnTheWayGives403) {
    write_file("locked/x.txt");
    write_file("open.txt");
    ASSERT_EQ(::chmod("locked", 0), 0);
    test_config t;
    check_outcome(build_as_nobody(t.config, "/locked/x.txt"), {"", "/locked/x.txt", 403, "", ""});
    check_outcome(build_as_nobody(t.config, "/locked/missing"), {"", "/locked/missing", 403, "", ""});
    check_outcome(build_as_nobody(t.config, "/open.txt"), {"", "/open.txt", 200, "", "open.txt"});
    // A user other than root could not delete what lies inside a directory of mode 0, so the mode
    // is put back before the test ends.
    ASSERT_EQ(::chmod("locked", 0755), 0);
}

// A redirect keeps the query: the new path, '?' and the query as received,
// with only the bytes that may not stand in a URI encoded. A query plays no
// part in choosing the file. A Location that would not fit drops it.
TEST_F(ResolveTree, QueriesFollowRedirectsAndChooseNothing) {
    for (const char* name : {"a.txt", "docs/index.html", ".git/config"}) write_file(name);
    const std::string long_query(250, 'q');
    struct query_case {
        const char* name;
        std::string target;
        std::string query;
        std::string host;
        int status;
        std::string location;
    };
    // "/docs/?" has 7 bytes, so 192 letters fill 199 exactly and fit; 193 drop the query together
    // with its '?', and the redirect still happens with the path alone. The row for a missing file
    // carries the name of an existing one in its query, which must not turn the 404 into a 200.
    const query_case cases[] = {
        {"a canonical file", "/a.txt", "v=3", "", 200, ""},
        {"a canonical directory", "/docs/", "utm_source=x", "", 200, ""},
        {"the path is redirected, the query kept", "/docs", "x=1&y=2", "", 301, "/docs/?x=1&y=2"},
        {"'%', '?', '#' and '/' stay", "/docs", "a=%41?b#c/d", "", 301, "/docs/?a=%41?b#c/d"},
        {"bytes that may not stand in a URI", "/docs", "a b\t\x7f\xc3\xa9", "", 301,
         "/docs/?a%20b%09%7F%C3%A9"},
        {"a query that does not fit is dropped", "/docs", long_query, "", 301, "/docs/"},
        {"a query that just fits", "/docs", std::string(199 - 7, 'q'), "", 301,
         "/docs/?" + std::string(199 - 7, 'q')},
        {"one byte more", "/docs", std::string(199 - 6, 'q'), "", 301, "/docs/"},
        {"a missing file", "/missing", "a.txt", "", 404, ""},
        {"a hidden path", "/.git/config", "x", "", 403, ""},
        {"a query that looks like a path", "/a.txt", "/../../etc/passwd", "", 200, ""},
    };
    test_config t;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http_request request{};
        std::strcpy(request.target, c.target.c_str());
        // Set directly in the form the parser leaves: not decoded and without the '?'.
        std::strcpy(request.query, c.query.c_str());
        http_response response{};
        http_build_response(request, response, t.config);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(std::string(response.fields[OUT_LOCATION]), c.location);
        if (c.status == 200) {
            EXPECT_EQ(std::string(response.uri), c.target) << "the listing and the log see the path";
        }
    }

    // With virtual hosts the query follows the network-path reference; a
    // Location too long even without it is refused.
    const std::string long_name(190, 'n');
    // "//example.org/" has 14 bytes; with 190 letters the Location has 204, above 199 even without
    // a query.
    write_file(long_name);
    // The empty directory text adds nothing to a path, so the files written above are found
    // through the vhost too. It is added only now, since the first table needs a configuration
    // without vhosts.
    t.add_vhost("example.org", "example", "");
    struct vhost_query_case {
        std::string target;
        std::string query;
        int status;
        std::string location;
    };
    const vhost_query_case vhost_cases[] = {
        {"/docs", "k=v", 301, "//example.org/docs/?k=v"},
        {"/docs", long_query, 301, "//example.org/docs/"},
        {"/" + long_name, "k=v", 431, ""},
    };
    for (const auto& c : vhost_cases) {
        SCOPED_TRACE(c.target.substr(0, 20) + " " + c.query.substr(0, 20));
        http_request request{};
        std::strcpy(request.target, c.target.c_str());
        std::strcpy(request.query, c.query.c_str());
        // Matches the pattern without being the canonical name, so a redirect is due in each row.
        // For /docs one Location corrects both the host and the missing slash.
        std::strcpy(request.fields[IN_HOST], "Example");
        http_response response{};
        http_build_response(request, response, t.config);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(std::string(response.fields[OUT_LOCATION]), c.location);
    }
}

// Unlike the path, the query was not decoded, so its '%' must stay: encoding it again would turn
// %41 into other text. '?', '#' and '/' pass as well, while blanks, control bytes and those from
// 0x7F up are replaced.
TEST(EncodeQuery, OnlyWhatMayNotStandInAUri) {
    const std::pair<std::string, std::string> cases[] = {
        {"a=1&b=2", "a=1&b=2"},
        {"%41%zz?#/", "%41%zz?#/"},
        {" \t\r\n", "%20%09%0D%0A"},
        {"\x7f\x80\xff", "%7F%80%FF"},
        {"~!$'()*+,;=:@", "~!$'()*+,;=:@"},
        {"", ""},
    };
    for (const auto& [query, encoded] : cases) {
        SCOPED_TRACE(query);
        char out[64];
        EXPECT_EQ(http_encode_query(query.c_str(), out, sizeof out), 0);
        EXPECT_EQ(std::string(out), encoded);
    }
    char small[8];
    // Eight letters and a terminator need 9 bytes, so the result is 1; what is left in the buffer
    // must still end within its 8.
    EXPECT_EQ(http_encode_query("abcdefgh", small, sizeof small), 1);
    EXPECT_LT(std::strlen(small), sizeof small);
}

}  // namespace
