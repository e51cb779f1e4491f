// The listing body: entry order, hidden names, type suffixes, the HTML
// escape, the three writers and body_listing over a socket pair.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "listing/listing.hpp"
#include "tests/cases/listing.hpp"
#include "tests/support/captures.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

using support::child_options;
using support::child_outcome;
using support::run_in_child;
using support::socket_capture;

dirent make_dirent(unsigned char type, const std::string& name) {
    dirent entry{};
    entry.d_type = type;
    std::memcpy(entry.d_name, name.c_str(), name.size() + 1);
    return entry;
}

int sign(int value) { return (value > 0) - (value < 0); }

TEST(CompareEntries, DirectoriesFirstThenNamesAsUnsignedBytes) {
    struct order_case {
        unsigned char a_type;
        const char* a_name;
        unsigned char b_type;
        const char* b_name;
        int expected_sign;
    };
    const order_case cases[] = {
        {DT_DIR, "z", DT_REG, "a", -1},
        {DT_REG, "a", DT_DIR, "z", 1},
        {DT_REG, "B", DT_REG, "a", -1},
        {DT_REG, "a", DT_REG, "B", 1},
        {DT_REG, "a", DT_REG, "a.txt", -1},
        {DT_REG, "a.txt", DT_REG, "a", 1},
        {DT_REG, "\xc3\xa9", DT_REG, "z", 1},
        {DT_REG, "\x7f", DT_REG, "\x80", -1},
        {DT_DIR, "B", DT_DIR, "a", -1},
        {DT_DIR, "\xc3\xa9", DT_DIR, "z", 1},
        {DT_REG, "same", DT_REG, "same", 0},
        {DT_DIR, "same", DT_DIR, "same", 0},
        // Only DT_DIR counts as a directory: a link to one sorts by name
        // among the files.
        {DT_LNK, "a-dir-link", DT_DIR, "z", 1},
        {DT_LNK, "b", DT_REG, "a", 1},
        {DT_LNK, "a", DT_REG, "b", -1},
        {DT_UNKNOWN, "a", DT_REG, "b", -1},
        {DT_DIR, "b", DT_UNKNOWN, "a", -1},
        {DT_FIFO, "a", DT_SOCK, "b", -1},
        {DT_SOCK, "a", DT_FIFO, "b", -1},
        {DT_DIR, "..", DT_DIR, ".", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a_name) + " (" + std::to_string(c.a_type) + ") vs " +
                     c.b_name + " (" + std::to_string(c.b_type) + ")");
        const dirent a = make_dirent(c.a_type, c.a_name);
        const dirent b = make_dirent(c.b_type, c.b_name);
        const dirent* pa = &a;
        const dirent* pb = &b;
        EXPECT_EQ(sign(compare_entries(&pa, &pb)), c.expected_sign);
    }
}

// A name with every byte outside printable ASCII as \xNN, for messages.
std::string printable(const std::string& name) {
    std::string shown;
    for (unsigned char byte : name) {
        char hex[8];
        const bool plain = byte >= 0x20 && byte <= 0x7e && byte != '\\';
        std::snprintf(hex, sizeof hex, plain ? "%c" : "\\x%02x", byte);
        shown += hex;
    }
    return shown;
}

struct typed_name {
    unsigned char type;
    std::string name;
};

// Random names for the order to sort: a few prefixes of 0-10 bytes that the
// names share (the first seven bytes of two names then often agree, or one
// name ends within them), each name 0-20 bytes, every byte but NUL likely,
// half of them above 0x7f, and a type that may make it a directory.
std::vector<typed_name> random_names(std::mt19937& random) {
    auto any_byte = [&random] {
        // Now and then from a few that sit at edges: 0x01, 0x7f, 0x80, 0xff.
        static constexpr unsigned char edges[] = {0x01, 'a', 0x7f, 0x80, 0xff};
        if (random() % 2 == 0) return static_cast<char>(edges[random() % std::size(edges)]);
        return static_cast<char>(1 + random() % 255);
    };
    std::vector<std::string> prefixes(1 + random() % 4);
    for (std::string& prefix : prefixes)
        for (size_t length = random() % 11; prefix.size() < length;) prefix += any_byte();
    static constexpr unsigned char types[] = {DT_DIR, DT_REG, DT_LNK, DT_UNKNOWN, DT_FIFO};
    std::set<std::string> seen;
    std::vector<typed_name> names;
    for (int tries = 0; tries < 400 && names.size() < 80; tries++) {
        const std::string& prefix = prefixes[random() % prefixes.size()];
        const size_t length = random() % 21;
        std::string name = prefix.substr(0, length);
        while (name.size() < length) name += any_byte();
        // No two entries of a directory share a name.
        if (!seen.insert(name).second) continue;
        names.push_back({types[random() % std::size(types)], name});
    }
    return names;
}

std::vector<std::string> shown_in_order(const std::vector<typed_name>& names,
                                        const std::vector<size_t>& order) {
    std::vector<std::string> shown;
    for (size_t i : order)
        shown.push_back(printable(names[i].name) + (names[i].type == DT_DIR ? "/" : ""));
    return shown;
}

// The listing's order three ways: the sort a listing runs (heads made once,
// most comparisons decided by them), compare_entries alone as the
// comparator, and the rule written out here: a directory first, then the
// names as unsigned bytes, a name before the longer ones it starts. A fault
// in the head, in the comparison of whole names or in the sort's use of
// them puts some name out of place.
TEST(ListingOrder, FastPathAndPlainComparisonAgreeWithTheRule) {
    for (unsigned seed = 1; seed <= 300; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const std::vector<typed_name> names = random_names(random);
        std::vector<size_t> by_rule(names.size());
        for (size_t i = 0; i < names.size(); i++) by_rule[i] = i;
        std::sort(by_rule.begin(), by_rule.end(), [&names](size_t a, size_t b) {
            const bool a_dir = names[a].type == DT_DIR;
            const bool b_dir = names[b].type == DT_DIR;
            if (a_dir != b_dir) return a_dir;
            const std::string& x = names[a].name;
            const std::string& y = names[b].name;
            return std::lexicographical_compare(
                x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
                    return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
                });
        });

        // As a listing holds them: the names one after the other, each with
        // its NUL, and a record of its head and offset for each.
        std::string packed;
        std::vector<listing_sort_entry> records;
        std::vector<size_t> offsets;
        for (const typed_name& entry : names) {
            offsets.push_back(packed.size());
            packed += entry.name;
            packed += '\0';
        }
        for (size_t i = 0; i < names.size(); i++)
            records.push_back(
                {listing_head(names[i].type, packed.c_str() + offsets[i]),
                 static_cast<uint32_t>(offsets[i])});
        listing_sort(records.data(), records.size(), packed.data());
        std::vector<size_t> fast;
        for (const listing_sort_entry& record : records) {
            const uint32_t offset = record.name;
            fast.push_back(static_cast<size_t>(
                std::find(offsets.begin(), offsets.end(), offset) - offsets.begin()));
        }

        std::vector<dirent> entries;
        for (const typed_name& entry : names)
            entries.push_back(make_dirent(entry.type, entry.name));
        std::vector<const dirent*> pointers;
        for (const dirent& entry : entries) pointers.push_back(&entry);
        std::sort(pointers.begin(), pointers.end(), [](const dirent* a, const dirent* b) {
            return compare_entries(&a, &b) < 0;
        });
        std::vector<size_t> plain;
        for (const dirent* entry : pointers)
            plain.push_back(static_cast<size_t>(entry - entries.data()));

        const std::vector<std::string> expected = shown_in_order(names, by_rule);
        EXPECT_EQ(shown_in_order(names, fast), expected) << "the listing's sort";
        EXPECT_EQ(shown_in_order(names, plain), expected) << "compare_entries alone";
    }
}

TEST(ListingIsHidden, DotNamesAndStyleSheet) {
    struct hidden_case {
        const char* name;
        bool hidden;
    };
    const hidden_case cases[] = {
        {".", true},           {"..", true},          {".git", true},
        {".well-known", true}, {".header.tpl", true}, {".entry.tpl", true},
        {".footer.tpl", true}, {".x", true},          {"..a", true},
        {"style.css", true},   {"Style.css", false},  {"style.CSS", false},
        {"a.css", false},      {"mystyle.css", false}, {"style.css.bak", false},
        {"style.cs", false},   {"a", false},          {"a.", false},
        {"x.git", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listing_is_hidden(c.name), c.hidden);
    }
}

TEST(ListingTypeSuffix, WholeTable) {
    for (int type = 0; type <= 255; type++) {
        SCOPED_TRACE("d_type " + std::to_string(type));
        std::string expected;
        if (type == 1) expected = "|";
        if (type == 4) expected = "/";
        if (type == 10) expected = "@";
        if (type == 12) expected = "=";
        const char* suffix = listing_type_suffix(static_cast<unsigned char>(type));
        ASSERT_NE(suffix, nullptr);
        EXPECT_EQ(std::string(suffix), expected);
    }
}

std::string escape(const std::string& name, size_t capacity) {
    // Guard bytes after the capacity show writes past it.
    std::string buf(capacity + 16, '#');
    listing_escape_name(name.c_str(), buf.data(), capacity);
    for (size_t i = capacity; i < buf.size(); i++)
        if (buf[i] != '#') return "written past capacity at " + std::to_string(i);
    // A buffer of no bytes holds nothing, not even a terminator.
    const size_t end = buf.find('\0');
    if (end >= capacity) return capacity == 0 ? "" : "not terminated within capacity";
    return buf.substr(0, end);
}

TEST(ListingEscapeName, EscapeTable) {
    struct escape_case {
        std::string name;
        std::string expected;
    };
    const escape_case cases[] = {
        {"plain.txt", "plain.txt"},
        {"", ""},
        {"&", "&amp;"},
        {"<", "&lt;"},
        {">", "&gt;"},
        {"\"", "&quot;"},
        {"'", "&#x27;"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&#x27;f"},
        {"&amp;", "&amp;amp;"},
        {"\xc3\xa9\x80\xff", "\xc3\xa9\x80\xff"},
        {"{entry} #?% \t", "{entry} #?% \t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape(c.name, 64), c.expected);
    }
}

TEST(ListingEscapeName, StopsAtTheFirstByteThatDoesNotFit) {
    struct capacity_case {
        std::string name;
        size_t capacity;
        std::string expected;
    };
    const capacity_case cases[] = {
        {"ab&c", 0, ""},  // nothing written, not even a terminator
        {"ab&c", 1, ""},
        {"ab&c", 3, "ab"},
        // "ab&amp;" needs 8 bytes with the terminator; the 'c' that would
        // still fit in 7 is not taken after the replacement failed.
        {"ab&c", 7, "ab"},
        {"ab&c", 8, "ab&amp;"},
        {"ab&c", 9, "ab&amp;c"},
        {"abcdef", 4, "abc"},
        {"'x", 6, ""},
        {"'x", 7, "&#x27;"},
        {"'x", 8, "&#x27;x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " in " + std::to_string(c.capacity));
        EXPECT_EQ(escape(c.name, c.capacity), c.expected);
    }
}

// The entry writer's buffer holds 24575 bytes: 4915 replacements of five
// bytes fill it exactly.
TEST(ListingEscapeName, EntryBufferBound) {
    const std::string name(5000, '&');
    std::string expected;
    for (int i = 0; i < 4915; i++) expected += "&amp;";
    EXPECT_EQ(escape(name, 24576), expected);
    // The longest name a directory can hold fits whole.
    const std::string longest(255, '\'');
    EXPECT_EQ(escape(longest, 24576).size(), 255u * 6);
}

http_response listing_response(const std::string& uri, const std::string& path) {
    http_response response{};
    response.body_kind = BODY_LISTING;
    response.status = STATUS_OK;
    std::snprintf(response.uri, sizeof response.uri, "%s", uri.c_str());
    std::snprintf(response.path, sizeof response.path, "%s", path.c_str());
    return response;
}

listing_templates defaults() {
    return {listing_default_header, listing_default_entry, listing_default_footer};
}

TEST(ListingWriteHeader, UriIsSubstitutedHtmlEscaped) {
    struct header_case {
        std::string header;
        std::string uri;
        std::string expected;
    };
    const header_case cases[] = {
        {listing_default_header, "/docs/", support::default_listing_header("/docs/")},
        {listing_default_header, "/a<b/", support::default_listing_header("/a&lt;b/")},
        {"[{uri}]", "/&\"'<>/", "[/&amp;&quot;&#x27;&lt;&gt;/]"},
        {"{uri}|{size}|{entry}|{suffix}|{modified}", "/x/",
         "/x/|{size}|{entry}|{suffix}|{modified}"},
        {"no placeholder", "/x/", "no placeholder"},
        {"\xc3\xa9{uri}", "/\xc3\xa9/", "\xc3\xa9/\xc3\xa9/"},
        {"", "/x/", ""},
        // The longest target, every byte one of the longest escapes.
        {"[{uri}]", "/" + std::string(TARGET_CAPACITY - 2, '\''), [] {
             std::string escaped = "[/";
             for (size_t i = 0; i < TARGET_CAPACITY - 2; i++) escaped += "&#x27;";
             return escaped + "]";
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri.substr(0, 40) + " in " + c.header.substr(0, 40));
        socket_capture capture;
        listing_templates templates = defaults();
        templates.header = c.header;
        EXPECT_EQ(listing_write_header(capture.fd(), listing_response(c.uri, "x"), templates), 0);
        EXPECT_EQ(capture.finish(), c.expected);
    }
}

TEST(ListingWriteFooter, WrittenUnchanged) {
    for (const std::string& footer : {std::string(listing_default_footer),
                                     std::string("F {uri} {entry} {size} {suffix} {modified}"),
                                     std::string()}) {
        SCOPED_TRACE(footer);
        socket_capture capture;
        listing_templates templates = defaults();
        templates.footer = footer;
        EXPECT_EQ(listing_write_footer(capture.fd(), templates), 0);
        EXPECT_EQ(capture.finish(), footer);
    }
}

// Large parts arrive whole, however the socket takes them.
TEST(ListingWriters, LargePartsArriveWhole) {
    std::string big(4 << 20, 'f');
    for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 23);
    socket_capture capture;
    listing_templates templates = defaults();
    templates.footer = big;
    templates.header = big + "{uri}";
    EXPECT_EQ(listing_write_header(capture.fd(), listing_response("/u/", "x"), templates), 0);
    EXPECT_EQ(listing_write_footer(capture.fd(), templates), 0);
    EXPECT_EQ(capture.finish(), big + "/u/" + big);
}

// A write that fails (here: the device is full) stops the listing with 408.
TEST(ListingWriters, FailedWriteGives408) {
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    support::temp_tree tree;
    tree.write_file("f", "12345");
    const dirent entry = make_dirent(DT_REG, "f");
    const http_response response = listing_response("/", tree.root());
    const listing_templates templates = defaults();
    EXPECT_EQ(listing_write_header(full, response, templates), STATUS_REQUEST_TIMEOUT);
    EXPECT_EQ(listing_write_entry(full, &entry, response, templates), STATUS_REQUEST_TIMEOUT);
    EXPECT_EQ(listing_write_footer(full, templates), STATUS_REQUEST_TIMEOUT);
    // An entry larger than the page fails at the write that would empty
    // the full page, before the entry's end.
    listing_templates long_entry = defaults();
    long_entry.entry = std::string(70000, 'e') + "{entry}";
    EXPECT_EQ(listing_write_entry(full, &entry, response, long_entry), STATUS_REQUEST_TIMEOUT);
    close(full);
}

class ListingWriteEntry : public ::testing::Test {
protected:
    void SetUp() override { cases::make_listed_entries(tree, "d"); }

    std::string written(unsigned char type, const std::string& name, const std::string& path,
                        const std::string& entry_template = "{entry}|{suffix}|{size}|{modified}") {
        socket_capture capture;
        listing_templates templates = defaults();
        templates.entry = entry_template;
        const dirent entry = make_dirent(type, name);
        int status = listing_write_entry(capture.fd(), &entry, listing_response("/d/", path),
                                         templates);
        std::string text = capture.finish();
        return status == 0 ? text : "status " + std::to_string(status);
    }

    support::temp_tree tree;
};

unsigned char dirent_type(cases::entry_kind kind) {
    switch (kind) {
    case cases::entry_kind::file: return DT_REG;
    case cases::entry_kind::dir: return DT_DIR;
    case cases::entry_kind::link: return DT_LNK;
    case cases::entry_kind::fifo: return DT_FIFO;
    case cases::entry_kind::socket: return DT_SOCK;
    }
    return DT_UNKNOWN;
}

TEST_F(ListingWriteEntry, PlaceholdersTable) {
    struct entry_case {
        unsigned char type;
        std::string name;
        std::string expected;
    };
    // Braces in a name meet the later placeholders; "{entry}" stays.
    std::vector<entry_case> cases;
    for (const auto& entry : cases::listed_entries)
        cases.push_back({dirent_type(entry.kind), entry.name,
                         entry.shown + "|" + entry.suffix + "|" + entry.size + "|" + entry.modified});
    const entry_case unlisted[] = {
        // With no type reported: no suffix and no size, the date still shown.
        {DT_UNKNOWN, "f", "f||-|2023-11-14 22:13"},
        // The status cannot be read: name and suffix, size and date "-".
        {DT_REG, "gone", "gone||-|-"},
        {DT_DIR, "gone-dir", "gone-dir|/|-|-"},
    };
    cases.insert(cases.end(), std::begin(unlisted), std::end(unlisted));
    for (const std::string& path : {tree.path("d"), tree.path("d") + "/"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " under " + path);
            EXPECT_EQ(written(c.type, c.name, path), c.expected);
        }
    }
}

// {link} is replaced first, by a relative link that reaches exactly the
// name and holds nothing that another placeholder or HTML could read.
TEST_F(ListingWriteEntry, LinkPlaceholderComesFirst) {
    struct link_case {
        unsigned char type;
        std::string name;
        std::string expected;
    };
    const link_case cases[] = {
        {DT_REG, "f", "./f|f"},
        {DT_DIR, "sub", "./sub/|sub/"},
        // A link to a directory sorts and links as a file does.
        {DT_LNK, "up", "./up|up@"},
        {DT_REG, "x{size}y", "./x%7Bsize%7Dy|x3y"},
        {DT_REG, "p{entry}q", "./p%7Bentry%7Dq|p{entry}q"},
        {DT_REG, "l{link}", "./l%7Blink%7D|l{link}"},
        {DT_REG, "a&b<c>d\"e'f", "./a%26b%3Cc%3Ed%22e%27f|a&amp;b&lt;c&gt;d&quot;e&#x27;f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.type, c.name, tree.path("d"), "{link}|{entry}{suffix}"), c.expected);
    }
    // Every occurrence, and none in a template without it.
    EXPECT_EQ(written(DT_REG, "f", tree.path("d"), "{link}{link}"), "./f./f");
    EXPECT_EQ(written(DT_REG, "f", tree.path("d"), "{Link}"), "{Link}");
}

TEST_F(ListingWriteEntry, DefaultTemplate) {
    EXPECT_EQ(written(DT_DIR, "sub", tree.path("d"), listing_default_entry),
              "    <tr>\n"
              "     <td><a href=\"./sub/\">sub/</a>\n"
              "     <td>2020-09-13 12:26</td>\n"
              "     <td>-</td>\n"
              "    </tr>\n");
    EXPECT_EQ(written(DT_REG, "a&b<c>d\"e'f", tree.path("d"), listing_default_entry),
              "    <tr>\n"
              "     <td><a href=\"./a%26b%3Cc%3Ed%22e%27f\">"
              "a&amp;b&lt;c&gt;d&quot;e&#x27;f</a>\n"
              "     <td>2000-01-01 00:00</td>\n"
              "     <td>2</td>\n"
              "    </tr>\n");
}

// Braces that the template and the values make together are met as the
// substitutions in turn meet them: a placeholder that a name completes is
// replaced, and stray braces stay.
TEST_F(ListingWriteEntry, BracesMadeWithTheValuesAreMetInTurn) {
    struct brace_case {
        std::string entry_template;
        std::string expected;
    };
    const brace_case cases[] = {
        {"{modi{entry}ied}", "2023-11-14 22:13"},
        {"{{size}}", "{5}"},
        {"}{size}{", "}5{"},
        {"{{entry}", "{f"},
        {"{entry}}{size", "f}{size"},
        {"{x}{size}{y}", "{x}5{y}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry_template);
        EXPECT_EQ(written(DT_REG, "f", tree.path("d"), c.entry_template), c.expected);
    }
}

TEST_F(ListingWriteEntry, TemplateWithoutPlaceholdersAndRepeatedOnes) {
    EXPECT_EQ(written(DT_REG, "f", tree.path("d"), "static row\n"), "static row\n");
    EXPECT_EQ(written(DT_REG, "f", tree.path("d"), ""), "");
    EXPECT_EQ(written(DT_REG, "f", tree.path("d"), "{size}{size} {uri} {entry}{entry}"),
              "55 {uri} ff");
}

// Sizes beyond 32 bits print in full (a sparse file costs no space).
TEST_F(ListingWriteEntry, LargeSize) {
    const std::string path = tree.path("d/huge");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 5368709120LL), 0);
    close(fd);
    EXPECT_EQ(written(DT_REG, "huge", tree.path("d"), "{size}"), "5368709120");
}

// Dates are UTC whatever the process's time zone says.
TEST_F(ListingWriteEntry, DatesAreUtcInAnyTimeZone) {
    const char* saved = std::getenv("TZ");
    const std::string old_tz = saved != nullptr ? saved : "";
    setenv("TZ", "XST-10", 1);
    tzset();
    std::string epoch = written(DT_REG, "epoch", tree.path("d"), "{modified}");
    std::string later = written(DT_REG, "f", tree.path("d"), "{modified}");
    if (saved != nullptr)
        setenv("TZ", old_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    EXPECT_EQ(epoch, "1970-01-01 00:00");
    EXPECT_EQ(later, "2023-11-14 22:13");
}

// Each date on its own, one page each: the minute's text from scratch.
// How the text of one minute carries to the next entry is for a whole
// listing (BodyListing.SuccessiveDatesEachShowTheirMinute).
TEST_F(ListingWriteEntry, EachDateShowsItsMinute) {
    for (const cases::dated_entry& c : cases::successive_dates) {
        SCOPED_TRACE(c.when);
        tree.set_mtime("d/f", c.when);
        EXPECT_EQ(written(DT_REG, "f", tree.path("d"), "{modified}"), c.shown);
    }
}

// A modification time that no date can show (beyond the year 2^31) shows as
// unknown, and the next entry shows its own date. Only some file systems
// keep such a time: the entry lies on one (tmpfs).
TEST_F(ListingWriteEntry, ModificationTimeNoDateCanShowIsUnknown) {
    char far_dir[] = "/dev/shm/selvin-far-XXXXXX";
    if (mkdtemp(far_dir) == nullptr) GTEST_SKIP() << "no tmpfs at /dev/shm";
    const std::string far_file = std::string(far_dir) + "/f";
    const std::string near_file = std::string(far_dir) + "/g";
    const timespec far[2] = {{time_t{1} << 56, 0}, {time_t{1} << 56, 0}};
    const timespec near[2] = {{1700000000, 0}, {1700000000, 0}};
    struct stat status{};
    bool kept = false;
    for (const std::string& file : {far_file, near_file}) {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    if (::utimensat(AT_FDCWD, far_file.c_str(), far, 0) == 0 &&
        ::utimensat(AT_FDCWD, near_file.c_str(), near, 0) == 0 &&
        ::stat(far_file.c_str(), &status) == 0 && status.st_mtime == far[1].tv_sec) {
        kept = true;
        EXPECT_EQ(written(DT_REG, "g", far_dir, "{size}|{modified}"), "0|2023-11-14 22:13");
        EXPECT_EQ(written(DT_REG, "f", far_dir, "{size}|{modified}"), "0|-");
        EXPECT_EQ(written(DT_REG, "g", far_dir, "{size}|{modified}"), "0|2023-11-14 22:13");
    }
    ::unlink(far_file.c_str());
    ::unlink(near_file.c_str());
    ::rmdir(far_dir);
    if (!kept) GTEST_SKIP() << "/dev/shm does not keep a time beyond the year 2^31";
}

// body_listing on a socket pair in a child whose root is the tree.
child_outcome list_in_tree(const support::temp_tree& tree, const std::string& uri,
                           const std::string& path, bool as_nobody = false,
                           bool peer_gone = false) {
    child_options options;
    options.root = tree.root();
    options.as_nobody = as_nobody;
    return run_in_child(options, [&](int fd) {
        if (peer_gone) {
            signal(SIGPIPE, SIG_IGN);
            shutdown(fd, SHUT_WR);
        }
        return std::to_string(body_listing(fd, listing_response(uri, path)));
    });
}

const char* const compact_header = "H {uri}\n";
const char* const compact_entry = "{entry}{suffix} {size} {modified}\n";
const char* const compact_footer = "F\n";

void write_compact_templates(const support::temp_tree& tree, const std::string& dir) {
    const std::string prefix = dir.empty() ? "" : dir + "/";
    tree.write_file(prefix + ".header.tpl", compact_header);
    tree.write_file(prefix + ".entry.tpl", compact_entry);
    tree.write_file(prefix + ".footer.tpl", compact_footer);
}

TEST(BodyListing, SortedVisibleEntriesBetweenHeaderAndFooter) {
    support::temp_tree tree;
    write_compact_templates(tree, "d");
    tree.write_file("d/a.txt", "123");
    tree.write_file("d/a", "12");
    tree.write_file("d/B", "1");
    tree.write_file("d/\xc3\xa9", "1234");
    tree.write_file("d/z", "");
    tree.make_dir("d/zdir");
    tree.make_dir("d/Adir");
    tree.make_symlink("zdir", "d/dirlink");
    tree.make_fifo("d/fifo");
    // Never listed: dot names, the style sheet, the templates themselves.
    tree.write_file("d/.hidden", "x");
    tree.make_dir("d/.git");
    tree.make_dir("d/.well-known");
    tree.write_file("d/style.css", "body{}");
    tree.write_file("d/Style.css", "shown");
    for (const char* name : {"a.txt", "a", "B", "\xc3\xa9", "z", "zdir", "Adir", "dirlink", "fifo",
                             "Style.css"})
        tree.set_mtime(std::string("d/") + name, 1700000000);

    child_outcome outcome = list_in_tree(tree, "/d/", "d");
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.reply, "0");
    EXPECT_EQ(outcome.sent,
              "H /d/\n"
              "Adir/ - 2023-11-14 22:13\n"
              "zdir/ - 2023-11-14 22:13\n"
              "B 1 2023-11-14 22:13\n"
              "Style.css 5 2023-11-14 22:13\n"
              "a 2 2023-11-14 22:13\n"
              "a.txt 3 2023-11-14 22:13\n"
              "dirlink@ - 2023-11-14 22:13\n"
              "fifo| - 2023-11-14 22:13\n"
              "z 0 2023-11-14 22:13\n"
              "\xc3\xa9 4 2023-11-14 22:13\n"
              "F\n");
    EXPECT_EQ(outcome.err, "");
}

// Names that share their first bytes, or end within them, sort as whole
// names compare, directories still first.
TEST(BodyListing, NamesSharingTheirFirstBytesSortWhole) {
    support::temp_tree tree;
    write_compact_templates(tree, "d");
    const char* files[] = {"prefix-b",  "prefix-ab",   "prefix-a", "prefix",
                           "prefix-\xff", "prefix-aa", "p",        "prefix-a\x01",
                           "prefixes",  "\xc3\xa9t\xc3\xa9", "zeta",    "pre"};
    for (const char* name : files) {
        tree.write_file(std::string("d/") + name, "");
        tree.set_mtime(std::string("d/") + name, 1700000000);
    }
    for (const char* name : {"prefix-dir2", "prefix-dir10", "prefix-dir1"}) {
        tree.make_dir(std::string("d/") + name);
        tree.set_mtime(std::string("d/") + name, 1700000000);
    }
    child_outcome outcome = list_in_tree(tree, "/d/", "d");
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.reply, "0");
    EXPECT_EQ(outcome.sent,
              "H /d/\n"
              "prefix-dir1/ - 2023-11-14 22:13\n"
              "prefix-dir10/ - 2023-11-14 22:13\n"
              "prefix-dir2/ - 2023-11-14 22:13\n"
              "p 0 2023-11-14 22:13\n"
              "pre 0 2023-11-14 22:13\n"
              "prefix 0 2023-11-14 22:13\n"
              "prefix-a 0 2023-11-14 22:13\n"
              "prefix-a\x01 0 2023-11-14 22:13\n"
              "prefix-aa 0 2023-11-14 22:13\n"
              "prefix-ab 0 2023-11-14 22:13\n"
              "prefix-b 0 2023-11-14 22:13\n"
              "prefix-\xff 0 2023-11-14 22:13\n"
              "prefixes 0 2023-11-14 22:13\n"
              "zeta 0 2023-11-14 22:13\n"
              "\xc3\xa9t\xc3\xa9 0 2023-11-14 22:13\n"
              "F\n");
}

// Entries one after the other in one listing, as the listing keeps the
// text of the last minute for the next entry: each shows its own minute,
// whether it shares the one before or not, on both sides of the epoch.
TEST(BodyListing, SuccessiveDatesEachShowTheirMinute) {
    support::temp_tree tree;
    write_compact_templates(tree, "d");
    cases::make_dated_entries(tree, "d");
    child_outcome outcome = list_in_tree(tree, "/d/", "d");
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.reply, "0");
    std::string expected = "H /d/\n";
    for (size_t i = 0; i < cases::successive_dates.size(); i++) {
        const std::string line = cases::dated_name(i) + " 0 " + cases::successive_dates[i].shown;
        expected += line + "\n";
        SCOPED_TRACE(std::to_string(cases::successive_dates[i].when));
        EXPECT_NE(outcome.sent.find("\n" + line + "\n"), std::string::npos) << line;
    }
    EXPECT_EQ(outcome.sent, expected + "F\n");
}

TEST(BodyListing, WholePages) {
    for (const auto& c : cases::listing_pages) {
        SCOPED_TRACE(c.name);
        support::temp_tree tree;
        c.build(tree);
        child_outcome outcome = list_in_tree(tree, c.uri, c.path, c.as_nobody);
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.reply, "0");
        EXPECT_EQ(outcome.sent, cases::expected_page(c));
        EXPECT_EQ(outcome.err, "");
    }
}

TEST(BodyListing, UnscannableDirectoryGives403AndWritesNothing) {
    support::temp_tree tree;
    tree.write_file("file", "not a directory");
    tree.make_dir("closed", 0711);
    tree.write_file("closed/inside", "x");
    tree.set_mode("closed", 0711);
    struct scan_case {
        const char* path;
        bool as_nobody;
    };
    const scan_case cases[] = {{"missing", false}, {"file", false}, {"closed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        child_outcome outcome =
            list_in_tree(tree, std::string("/") + c.path + "/", c.path, c.as_nobody);
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.reply, "403");
        EXPECT_EQ(outcome.sent, "");
    }
}

// A directory of small files whose names sort as they are numbered, each
// line of the compact entry template 26 bytes long.
void write_numbered_files(const support::temp_tree& tree, const std::string& dir, int count) {
    for (int i = 0; i < count; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "%s/f%05d", dir.c_str(), i);
        tree.write_file(name, "1");
        tree.set_mtime(name, 1700000000);
    }
}

// The page leaves in blocks, never one write per entry; a page several
// blocks long still arrives whole and in order.
TEST(BodyListing, PageLongerThanItsBufferArrivesWholeAndInOrder) {
    constexpr int count = 6000;  // 156,000 bytes of entries
    support::temp_tree tree;
    write_compact_templates(tree, "d");
    write_numbered_files(tree, "d", count);
    std::string expected = "H /d/\n";
    for (int i = 0; i < count; i++) {
        char line[64];
        std::snprintf(line, sizeof line, "f%05d 1 2023-11-14 22:13\n", i);
        expected += line;
    }
    expected += "F\n";
    child_outcome outcome = list_in_tree(tree, "/d/", "d");
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.reply, "0");
    ASSERT_EQ(outcome.sent.size(), expected.size());
    EXPECT_TRUE(outcome.sent == expected);
}

// Whether the first failed write is the one at the end of a short page or
// one in the middle of a long one, it ends the listing with 408.
TEST(BodyListing, PeerGoneGives408) {
    struct gone_case {
        const char* name;
        int files;
    };
    const gone_case cases[] = {{"a page shorter than one block", 1},
                               {"a page of several blocks", 6000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::temp_tree tree;
        write_compact_templates(tree, "d");
        write_numbered_files(tree, "d", c.files);
        child_outcome outcome = list_in_tree(tree, "/d/", "d", false, true);
        ASSERT_TRUE(outcome.finished) << "the listing did not survive a closed peer";
        EXPECT_EQ(outcome.reply, "408");
        EXPECT_EQ(outcome.sent, "");
    }
}

// The listed directory's own entries decide whether it holds the templates,
// by the same rule as a directory read on the way up: only a regular file
// named like a template counts.
TEST(BodyListing, ListedDirectoryHoldsTheTemplatesOnlyAsRegularFiles) {
    support::temp_tree tree;
    tree.write_file(".header.tpl", "ROOT {uri}\n");
    tree.write_file("own/.header.tpl", "OWN {uri}\n");
    tree.make_dir("fake/.header.tpl");
    tree.make_symlink("../.header.tpl", "link/.entry.tpl");
    for (const char* dir : {"own", "fake", "link"}) {
        SCOPED_TRACE(dir);
        child_outcome outcome =
            list_in_tree(tree, std::string("/") + dir + "/", dir);
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.reply, "0");
        const std::string expected_header =
            std::string(dir) == "own" ? "OWN /own/\n" : std::string("ROOT /") + dir + "/\n";
        EXPECT_EQ(outcome.sent, expected_header + listing_default_footer);
    }
}

// The link reaches the name whatever it holds: unreserved bytes stand,
// every other one is %XX, and "./" keeps a name with a colon from reading as
// a scheme. A directory's link ends in '/', where its listing is served.
TEST(ListingLink, EncodesAllButUnreservedBytes) {
    struct link_case {
        std::string name;
        bool directory;
        std::string link;
    };
    const link_case cases[] = {
        {"a.txt", false, "./a.txt"},
        {"AZaz09-._~", false, "./AZaz09-._~"},
        {"javascript:alert(1)", false, "./javascript%3Aalert%281%29"},
        {"a#b", false, "./a%23b"},
        {"a?b", false, "./a%3Fb"},
        {"%41", false, "./%2541"},
        {"sp ace", false, "./sp%20ace"},
        {"\"'<>&", false, "./%22%27%3C%3E%26"},
        {"\xc3\xa9\x01\x7f\xff", false, "./%C3%A9%01%7F%FF"},
        {"/", false, "./%2F"},
        {"", false, "./"},
        {"sub", true, "./sub/"},
        {"a b#c?d%e", true, "./a%20b%23c%3Fd%25e/"},
        {"-dash", true, "./-dash/"},
        {"\xc3\xa9", true, "./%C3%A9/"},
    };
    for (const auto& [name, directory, link] : cases) {
        SCOPED_TRACE(name);
        char buf[64];
        EXPECT_EQ(listing_link(name.c_str(), directory, buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), link);
    }
}

// A buffer too small for "./" (and a directory's '/') gets nothing but its
// terminator, where it has room for one; guard bytes show any write past it.
TEST(ListingLink, BufferTooSmallForTheLinkItselfIsLeftEmpty) {
    struct small_case {
        const char* name;
        bool directory;
        size_t capacity;
    };
    const small_case cases[] = {
        {"a", false, 0}, {"a", false, 1}, {"a", false, 2}, {"a", false, 3},
        {"", false, 2},  {"a", true, 2},  {"", true, 3},   {"a", true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.directory ? "/ in " : " in ") +
                     std::to_string(c.capacity));
        std::string buf(c.capacity + 16, '#');
        EXPECT_EQ(listing_link(c.name, c.directory, buf.data(), c.capacity), 1);
        for (size_t i = c.capacity; i < buf.size(); i++) EXPECT_EQ(buf[i], '#') << "at " << i;
        if (c.capacity > 0) {
            EXPECT_EQ(buf[0], '\0');
        }
    }
}

// The longest name a directory holds fits the entry writer's buffer, as a
// directory too; one byte short gives nothing half-encoded, an empty link
// and 1.
TEST(ListingLink, TheLongestNameFitsAndOneByteShortIsRefusedWhole) {
    const std::string longest(255, '\xff');
    for (bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "directory" : "file");
        std::vector<char> exact(2 + 3 * 255 + (directory ? 1 : 0) + 1);
        EXPECT_EQ(listing_link(longest.c_str(), directory, exact.data(), exact.size()), 0);
        EXPECT_EQ(std::strlen(exact.data()), exact.size() - 1);
        EXPECT_EQ(exact[exact.size() - 2], directory ? '/' : 'F');
        std::vector<char> short_by_one(exact.size() - 1, 'Z');
        EXPECT_EQ(
            listing_link(longest.c_str(), directory, short_by_one.data(), short_by_one.size()), 1);
        EXPECT_STREQ(short_by_one.data(), "");
    }
}

}  // namespace
