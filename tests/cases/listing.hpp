// The entries of a listed directory, read by the unit tests of the entry
// writer and by the tests of the real server's listing page: each entry as
// it is made, and the values an entry template shows for it.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "tests/support/trees.hpp"

namespace cases {

enum class entry_kind { file, dir, link, fifo, socket };

struct listed_entry {
    std::string name;
    entry_kind kind;
    /// A file's bytes, or the target of a link.
    std::string content;
    time_t mtime;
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
    {"sub", entry_kind::dir, "", 1600000000, "sub", "/", "-", "2020-09-13 12:26"},
    {"s{suffix}", entry_kind::dir, "", 946684800, "s/", "/", "-", "2000-01-01 00:00"},
    {"B", entry_kind::file, "1", 0, "B", "", "1", "1970-01-01 00:00"},
    {"a&b<c>d\"e'f", entry_kind::file, "ab", 946684800, "a&amp;b&lt;c&gt;d&quot;e&#x27;f", "", "2",
     "2000-01-01 00:00"},
    {"empty", entry_kind::file, "", 1500000000, "empty", "", "0", "2017-07-14 02:40"},
    {"epoch", entry_kind::file, "z", 0, "epoch", "", "1", "1970-01-01 00:00"},
    {"f", entry_kind::file, "12345", 1700000000, "f", "", "5", "2023-11-14 22:13"},
    {"fifo", entry_kind::fifo, "", 1000000000, "fifo", "|", "-", "2001-09-09 01:46"},
    {"file.txt", entry_kind::file, "hello", 1700000000, "file.txt", "", "5", "2023-11-14 22:13"},
    {"link", entry_kind::link, "f", 1234567890, "link", "@", "-", "2009-02-13 23:31"},
    {"m{modified}", entry_kind::file, "", 946684800, "m2000-01-01 00:00", "", "0",
     "2000-01-01 00:00"},
    {"p{entry}q", entry_kind::file, "abcd", 946684800, "p{entry}q", "", "4", "2000-01-01 00:00"},
    {"sock", entry_kind::socket, "", 2000000000, "sock", "=", "-", "2033-05-18 03:33"},
    {"x{size}y", entry_kind::file, "abc", 946684800, "x3y", "", "3", "2000-01-01 00:00"},
    {"\xc3\xa9", entry_kind::file, "1234", 1500000000, "\xc3\xa9", "", "4", "2017-07-14 02:40"},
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

}  // namespace cases
