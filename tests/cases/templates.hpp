// The search for listing templates, read by the unit tests of
// find_templates and by the tests of the real server's listings. Each case
// builds a served tree of its own; the root of the tree is the root the
// search ends at.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/trees.hpp"

namespace cases {

struct template_search_case {
    const char* name;
    std::function<void(const support::temp_tree&)> build;
    /// The listed directory, with its slashes.
    const char* uri;
    /// The set found; nullopt: the built-in default.
    std::optional<std::string> header;
    std::optional<std::string> entry;
    std::optional<std::string> footer;
    /// The search only sees what the unprivileged user may see: a unit test
    /// drops to nobody (the server always runs as nobody).
    bool as_nobody = false;
    /// uri names a directory, so the server can list it; the server's test
    /// puts the file "f" there.
    bool listed = true;
    /// Directories the listing of uri shows beside "f".
    std::vector<std::string> shown_dirs = {};
};

using tree_t = const support::temp_tree&;

/// The nearest directory holding any template supplies the whole set: the
/// parts it lacks are the defaults, never a file from further up.
inline const std::vector<template_search_case> template_search_cases = {
    {"nothing anywhere", [](tree_t t) { t.make_dir("a/b"); }, "/a/b/", {}, {}, {}},
    {"root only, listing of root",
     [](tree_t t) { t.write_file(".header.tpl", "H-root {uri}"); },
     "/",
     "H-root {uri}",
     {},
     {}},
    {"root set found from deep below",
     [](tree_t t) {
         t.make_dir("a/b/c");
         t.write_file(".header.tpl", "H-root");
         t.write_file(".entry.tpl", "E-root");
         t.write_file(".footer.tpl", "F-root");
     },
     "/a/b/c/",
     "H-root",
     "E-root",
     "F-root"},
    {"nearest wins, missing ones default, never a file from further up",
     [](tree_t t) {
         t.write_file("a/.entry.tpl", "E-a {entry} {size} {uri}\n");
         t.write_file(".header.tpl", "H-root");
         t.write_file(".footer.tpl", "F-root");
     },
     "/a/",
     {},
     "E-a {entry} {size} {uri}\n",
     {}},
    {"a template further down is never used",
     [](tree_t t) {
         t.write_file(".header.tpl", "H-root {uri}\n");
         t.write_file("a/.entry.tpl", "E-a\n");
     },
     "/",
     "H-root {uri}\n",
     {},
     {},
     false,
     true,
     {"a"}},
    {"search climbs from /a/b to /a",
     [](tree_t t) {
         t.make_dir("a/b");
         t.write_file("a/.footer.tpl", "F-a");
         t.write_file(".footer.tpl", "F-root");
     },
     "/a/b/",
     {},
     {},
     "F-a"},
    {"the listed directory itself comes first",
     [](tree_t t) {
         t.write_file("a/b/.header.tpl", "H-b");
         t.write_file("a/.header.tpl", "H-a");
     },
     "/a/b/",
     "H-b",
     {},
     {}},
    {"a missing directory on the way is passed over",
     [](tree_t t) { t.write_file("a/.header.tpl", "H-a"); },
     "/a/gone/",
     "H-a",
     {},
     {},
     false,
     false},
    {"a directory named .header.tpl does not count",
     [](tree_t t) {
         t.make_dir("a/.header.tpl");
         t.write_file(".entry.tpl", "E-root {entry}\n");
     },
     "/a/",
     {},
     "E-root {entry}\n",
     {}},
    {"a symbolic link named .header.tpl does not count",
     [](tree_t t) {
         t.write_file("real.txt", "linked");
         t.make_dir("a");
         t.make_symlink("/real.txt", "a/.header.tpl");
         t.write_file(".footer.tpl", "F-root");
     },
     "/a/",
     {},
     {},
     "F-root"},
    {"a FIFO named .header.tpl does not count",
     [](tree_t t) {
         t.make_dir("a");
         t.make_fifo("a/.header.tpl");
         t.write_file(".header.tpl", "H-root");
     },
     "/a/",
     "H-root",
     {},
     {}},
    {"in the chosen directory a symbolic link is followed",
     [](tree_t t) {
         t.write_file("real.txt", "H-through-link {uri}\n");
         t.make_dir("a");
         t.make_symlink("/real.txt", "a/.header.tpl");
         t.write_file("a/.entry.tpl", "E-a {entry}\n");
     },
     "/a/",
     "H-through-link {uri}\n",
     "E-a {entry}\n",
     {}},
    {"a template is cut at its first NUL",
     [](tree_t t) { t.write_file(".header.tpl", std::string("kept\0dropped {uri}", 18)); },
     "/",
     "kept",
     {},
     {}},
    {"a footer is cut at its first NUL too",
     [](tree_t t) { t.write_file("a/.footer.tpl", std::string("F-a\0after", 9)); },
     "/a/",
     {},
     {},
     "F-a"},
    {"an empty template is an empty part",
     [](tree_t t) {
         t.write_file(".footer.tpl", "");
         t.write_file(".entry.tpl", "E");
     },
     "/",
     {},
     "E",
     ""},
    {"an empty header is an empty part",
     [](tree_t t) { t.write_file("a/.header.tpl", ""); },
     "/a/",
     "",
     {},
     {}},
    {"a FIFO entry beside a regular header: the entry default, at once",
     [](tree_t t) {
         t.write_file("a/.header.tpl", "H-a");
         t.make_fifo("a/.entry.tpl");
     },
     "/a/",
     "H-a",
     {},
     {}},
    // Unreadable template files fall back silently, and a directory that
    // may be searched but not read is passed over.
    {"mode 000 template: its default, no warning",
     [](tree_t t) {
         t.write_file(".header.tpl", "secret header {uri}", 0000);
         t.write_file(".entry.tpl", "E-root {entry}\n");
     },
     "/",
     {},
     "E-root {entry}\n",
     {},
     true},
    {"searchable but unreadable directory is skipped",
     [](tree_t t) {
         t.write_file("a/.header.tpl", "H-a");
         t.make_dir("a/b");
         t.set_mode("a", 0711);
         t.write_file(".header.tpl", "H-root {uri}\n");
     },
     "/a/b/",
     "H-root {uri}\n",
     {},
     {},
     true},
};

}  // namespace cases
