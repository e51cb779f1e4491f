// Listings, read by the unit tests of the listing body and by the tests of
// the real server's listing page: the entries of a directory as they are
// made and the values an entry template shows for them, and whole pages.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "listing/listing.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace cases {

enum class entry_kind { file, dir, link, fifo, socket };

struct listed_entry {
    std::string name;
    entry_kind kind;
    /// A file's bytes, or the target of a link.
    std::string content;
    time_t mtime;
    /// What {link} shows: "./" and the name percent-encoded but for the
    /// unreserved bytes, then '/' for a directory (not for a link to one).
    std::string link;
    /// What {entry} shows: the name HTML-escaped, and the placeholders that
    /// come after {entry} in a template replaced where the name holds them.
    std::string shown;
    std::string suffix;
    std::string size;
    std::string modified;
};

/// In the order a listing shows them: directories first, then by the bytes
/// of the name. Only a file's size is shown, and a link shows its own time.
inline const std::vector<listed_entry> listed_entries = {
    {"sub", entry_kind::dir, "", 1600000000, "./sub/", "sub", "/", "-", "2020-09-13 12:26"},
    {"s{suffix}", entry_kind::dir, "", 946684800, "./s%7Bsuffix%7D/", "s/", "/", "-",
     "2000-01-01 00:00"},
    {"B", entry_kind::file, "1", 0, "./B", "B", "", "1", "1970-01-01 00:00"},
    {"a&b<c>d\"e'f", entry_kind::file, "ab", 946684800, "./a%26b%3Cc%3Ed%22e%27f",
     "a&amp;b&lt;c&gt;d&quot;e&#x27;f", "", "2", "2000-01-01 00:00"},
    {"empty", entry_kind::file, "", 1500000000, "./empty", "empty", "", "0", "2017-07-14 02:40"},
    {"epoch", entry_kind::file, "z", 0, "./epoch", "epoch", "", "1", "1970-01-01 00:00"},
    {"f", entry_kind::file, "12345", 1700000000, "./f", "f", "", "5", "2023-11-14 22:13"},
    {"fifo", entry_kind::fifo, "", 1000000000, "./fifo", "fifo", "|", "-", "2001-09-09 01:46"},
    {"file.txt", entry_kind::file, "hello", 1700000000, "./file.txt", "file.txt", "", "5",
     "2023-11-14 22:13"},
    {"link", entry_kind::link, "f", 1234567890, "./link", "link", "@", "-", "2009-02-13 23:31"},
    {"m{modified}", entry_kind::file, "", 946684800, "./m%7Bmodified%7D", "m2000-01-01 00:00", "",
     "0", "2000-01-01 00:00"},
    {"p{entry}q", entry_kind::file, "abcd", 946684800, "./p%7Bentry%7Dq", "p{entry}q", "", "4",
     "2000-01-01 00:00"},
    {"sock", entry_kind::socket, "", 2000000000, "./sock", "sock", "=", "-", "2033-05-18 03:33"},
    {"x{size}y", entry_kind::file, "abc", 946684800, "./x%7Bsize%7Dy", "x3y", "", "3",
     "2000-01-01 00:00"},
    {"\xc3\xa9", entry_kind::file, "1234", 1500000000, "./%C3%A9", "\xc3\xa9", "", "4",
     "2017-07-14 02:40"},
};

/// Makes every entry in dir of tree, then sets the times (after the
/// directories' contents, which would move them).
inline void make_listed_entries(const support::temp_tree& tree, const std::string& dir) {
    tree.make_dir(dir);
    for (const listed_entry& entry : listed_entries) {
        const std::string path = dir + "/" + entry.name;
        switch (entry.kind) {
        case entry_kind::file: tree.write_file(path, entry.content); break;
        case entry_kind::dir: tree.make_dir(path); break;
        case entry_kind::link: tree.make_symlink(entry.content, path); break;
        case entry_kind::fifo: tree.make_fifo(path); break;
        case entry_kind::socket: tree.make_socket_file(path); break;
        }
    }
    for (const listed_entry& entry : listed_entries) tree.set_mtime(dir + "/" + entry.name, entry.mtime);
}

/// Modification times of entries listed one after the other, and the date
/// each shows. A listing keeps the text of the last entry's minute for the
/// next entry: in this order the minute stays (59 after 0, 60 twice, 119
/// after 60), changes by one (also across the epoch: 0 and -1, one after
/// the other both ways, in minutes 0 and -1), and jumps far, forward and
/// back.
struct dated_entry {
    time_t when;
    const char* shown;
};
inline const std::vector<dated_entry> successive_dates = {
    {0, "1970-01-01 00:00"},
    {59, "1970-01-01 00:00"},
    {60, "1970-01-01 00:01"},
    {60, "1970-01-01 00:01"},
    {119, "1970-01-01 00:01"},
    {-1, "1969-12-31 23:59"},
    {0, "1970-01-01 00:00"},
    {-1, "1969-12-31 23:59"},
    {-60, "1969-12-31 23:59"},
    {-59, "1969-12-31 23:59"},
    {-61, "1969-12-31 23:58"},
    {86399, "1970-01-01 23:59"},
    {86400, "1970-01-02 00:00"},
    {1700000000, "2023-11-14 22:13"},
    {1700000000 + 39, "2023-11-14 22:13"},
    {1700000000 + 40, "2023-11-14 22:14"},
    {0, "1970-01-01 00:00"},
    {2000000000, "2033-05-18 03:33"},
    {-1, "1969-12-31 23:59"},
};

/// The name of the i-th entry of successive_dates: the names sort in the
/// table's order.
inline std::string dated_name(size_t i) {
    return std::string(i < 10 ? "t0" : "t") + std::to_string(i);
}

/// Makes the files of successive_dates, empty, in dir of tree.
inline void make_dated_entries(const support::temp_tree& tree, const std::string& dir) {
    for (size_t i = 0; i < successive_dates.size(); i++) {
        tree.write_file(dir + "/" + dated_name(i), "");
        tree.set_mtime(dir + "/" + dated_name(i), successive_dates[i].when);
    }
}

/// One row of the default entry template, written out by hand.
inline std::string default_row(const std::string& href, const std::string& text,
                               const std::string& modified, const std::string& size) {
    return "    <tr>\n"
           "     <td><a href=\"" + href + "\">" + text + "</a>\n"
           "     <td>" + modified + "</td>\n"
           "     <td>" + size + "</td>\n"
           "    </tr>\n";
}

struct listing_row {
    std::string link;
    std::string shown;
    std::string suffix;
    std::string size;
    std::string modified;
};

struct listing_page_case {
    const char* name;
    std::function<void(const support::temp_tree&)> build;
    /// The server's options beside -l.
    std::vector<std::string> options;
    std::string uri;
    /// The directory the listing reads, from the served root.
    std::string path;
    /// The header template the search finds; nullopt: the default.
    std::optional<std::string> header;
    std::vector<listing_row> rows;
    /// The listing only sees what the unprivileged user may see: a unit
    /// test drops to nobody (the server always runs as nobody).
    bool as_nobody = false;
};

/// The page a case lists: its header, a default row for each row, and the
/// default footer.
inline std::string expected_page(const listing_page_case& c) {
    std::string page =
        support::replace_text(c.header.value_or(listing_default_header), "{uri}", c.uri);
    for (const listing_row& r : c.rows)
        page += default_row(r.link, r.shown + r.suffix, r.modified, r.size);
    return page + listing_default_footer;
}

using tree_t = const support::temp_tree&;

inline const std::vector<listing_page_case> listing_pages = {
    // Every size and date is that of the entry in the listed directory: a
    // file of the same name elsewhere lends nothing.
    {"the served root is listed with the path \".\"",
     [](tree_t t) {
         t.write_file("top.txt", "seven!!");
         t.write_file("sub/top.txt", "x");
         t.write_file("style.css", "body {}");
         t.set_mtime("top.txt", 1500000000);
         t.set_mtime("sub", 1600000000);
     },
     {},
     "/",
     ".",
     {},
     {{"./sub/", "sub", "/", "-", "2020-09-13 12:26"},
      {"./top.txt", "top.txt", "", "7", "2017-07-14 02:40"}}},
    {"only . and .. give the header and the footer",
     [](tree_t t) { t.make_dir("empty"); },
     {},
     "/empty/",
     "empty",
     {},
     {}},
    // Readable but not searchable (0744, owned by root): every entry is
    // listed, and none can be stated, so size and date read "-".
    {"a readable but not searchable directory",
     [](tree_t t) {
         t.write_file("r/f", "12345");
         t.make_dir("r/s");
         t.set_mode("r", 0744);
     },
     {},
     "/r/",
     "r",
     {},
     {{"./s/", "s", "/", "-", "-"}, {"./f", "f", "", "-", "-"}},
     true},
    // With virtual hosts the path names the vhost's directory, which the
    // entries come from, and the uri does not: the templates follow the uri.
    {"the templates follow the uri, not the vhost's directory",
     [](tree_t t) {
         t.write_file("site/docs/page.txt", "abc");
         t.set_mtime("site/docs/page.txt", 0);
         t.write_file("site/docs/.header.tpl", "WRONG {uri}\n");
         t.write_file("docs/.header.tpl", "RIGHT {uri}\n");
     },
     {"-v", "localhost ^localhost$ site/"},
     "/docs/",
     "site/docs",
     "RIGHT {uri}\n",
     {{"./page.txt", "page.txt", "", "3", "1970-01-01 00:00"}}},
    // One listing, so that each entry's date follows the one before.
    {"successive dates each show their minute",
     [](tree_t t) { make_dated_entries(t, "dates"); },
     {},
     "/dates/",
     "dates",
     {},
     [] {
         std::vector<listing_row> rows;
         for (size_t i = 0; i < successive_dates.size(); i++)
             rows.push_back({"./" + dated_name(i), dated_name(i), "", "0",
                             successive_dates[i].shown});
         return rows;
     }()},
};

}  // namespace cases
