// Directory listings: the templates, searched up the served tree, and the
// listing body that streams a sorted directory through them.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/records.hpp"

inline constexpr const char* TEMPLATE_HEADER_NAME = ".header.tpl";
inline constexpr const char* TEMPLATE_ENTRY_NAME = ".entry.tpl";
inline constexpr const char* TEMPLATE_FOOTER_NAME = ".footer.tpl";

// The built-in templates, for a listing whose directories hold none. The
// footer's two addresses may be set when building.
#ifndef SELVIN_HOME_URL
#define SELVIN_HOME_URL "https://selvin.dev/"
#endif
#ifndef ORREL_HOME_URL
#define ORREL_HOME_URL "https://selvin.dev/orrel/"
#endif

inline constexpr const char* listing_default_header =
    "<!DOCTYPE HTML PUBLIC \" - // W3C//DTD HTML 3.2 Final//EN\">\n"
    "<html>\n"
    "  <head>\n"
    "    <link rel=\"stylesheet\" href=\"/style.css\">\n"
    "    <title>Index of {uri}</title>\n"
    "  </head>\n"
    "  <body>\n"
    "    <h1>Index of {uri}</h1>\n"
    "    <p><a href=\"..\">&crarr; Parent Directory</a></p>\n"
    "    <hr />\n"
    "    <table>\n"
    "    <tr><th>Name</th><th>Modified</th><th>Size</th></tr>";

inline constexpr const char* listing_default_entry =
    "    <tr>\n"
    "     <td><a href=\"{link}\">{entry}{suffix}</a>\n"
    "     <td>{modified}</td>\n"
    "     <td>{size}</td>\n"
    "    </tr>\n";

inline constexpr const char* listing_default_footer =
    "    </table>\n"
    "    <hr />\n"
    "    <p>Served by <a href=\"" SELVIN_HOME_URL "\">selvin</a> and <a href=\"" ORREL_HOME_URL
    "\">orrel</a></p>\n"
    "</body>\n"
    "</html>";

struct listing_templates {
    std::string header;
    std::string entry;
    std::string footer;
};

// What a listing has learnt of the directory it lists while reading it:
// its status, and whether it holds a template file.
struct listed_directory {
    struct stat status;
    bool holds_template;
};

// templates.cpp
/// The template set for a listing of uri: the nearest directory holding any
/// template file supplies all three, the defaults fill the gaps. When the
/// search starts in the listed directory, what listed says of it stands
/// instead of a second reading.
listing_templates find_templates(const char* uri, const listed_directory* listed = nullptr);
/// True for a directory entry that counts as a template file: a regular
/// file (as the entry reports its type) named like one of the three.
bool listing_is_template_entry(unsigned char d_type, const char* name);
/// The template name in dir (null: none), or fallback when it cannot be read.
std::string load_template(const char* dir, const char* name, const char* fallback);
/// The whole regular file at path, cut at its first NUL, or nothing.
std::optional<std::string> slurp_file(const char* path);
/// Replaces every occurrence of placeholder in text by value, left to right,
/// without searching what was inserted.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value);
/// The same, building the result in scratch, which then holds the old text:
/// text and scratch reused from call to call allocate only when they grow.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value,
                 std::string& scratch);

// listing.cpp
/// Body sender for BODY_LISTING: 0, 403, or 408 when a write fails.
[[nodiscard]] int body_listing(int fd, const http_response& response);
/// Sort order: directories first, then names as unsigned bytes; the
/// listing's order (listing_order) for two directory entries.
int compare_entries(const dirent** a, const dirent** b);
/// An entry as the listing sorts it: its head (listing_head) and where its
/// name begins among the listing's names. Packed: 12 bytes an entry.
struct __attribute__((packed, aligned(4))) listing_sort_entry {
    uint64_t head;
    uint32_t name;
};
static_assert(sizeof(listing_sort_entry) == 12);
/// The head of an entry: 0 for a directory (DT_DIR alone) and 1 for any
/// other type, above the first seven bytes of the name as unsigned bytes,
/// zeros past its end, as one number.
uint64_t listing_head(unsigned char d_type, const char* name);
/// The listing's order, its one statement: the heads as numbers, then the
/// whole names as strcmp compares them. Negative, 0 or positive.
int listing_order(uint64_t head_a, const char* name_a, uint64_t head_b, const char* name_b);
/// Sorts count entries, whose names lie in names, in listing order: the
/// heads, each made once, decide most comparisons without the names.
void listing_sort(listing_sort_entry* entries, size_t count, const char* names);
/// True for names that the listing leaves out.
bool listing_is_hidden(const char* name);
/// The suffix shown after a name of type d_type.
const char* listing_type_suffix(unsigned char d_type);
/// HTML-escapes name into buf (capacity bytes): 0, or 1 when it stopped at
/// the first byte whose replacement would not fit.
int listing_escape_name(const char* name, char* buf, size_t capacity);
/// The relative link that reaches exactly name: "./" and the name with every
/// byte but A-Z, a-z, 0-9, '-', '.', '_' and '~' written as %XX, then '/'
/// for a directory. 0, or 1 (buf empty) when it does not fit in capacity
/// bytes.
int listing_link(const char* name, bool directory, char* buf, size_t capacity);
[[nodiscard]] int listing_write_header(int fd, const http_response& response,
                                       const listing_templates& templates);
[[nodiscard]] int listing_write_entry(int fd, const dirent* entry, const http_response& response,
                                      const listing_templates& templates);
[[nodiscard]] int listing_write_footer(int fd, const listing_templates& templates);
