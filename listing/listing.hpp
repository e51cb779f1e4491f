// Directory listings: the templates, searched up the served tree, and the
// listing body that streams a sorted directory through them.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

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

// What a listing has read of the directory it lists: its status and its
// entries.
struct listed_directory {
    struct stat status;
    const dirent* const* entries;
    int count;
};

// templates.cpp
/// The template set for a listing of uri: the nearest directory holding any
/// template file supplies all three, the defaults fill the gaps. When the
/// search starts in the listed directory, its entries are taken from listed
/// instead of being read again.
listing_templates find_templates(const char* uri, const listed_directory* listed = nullptr);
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
/// Sort order: directories first, then names as unsigned bytes.
int compare_entries(const dirent** a, const dirent** b);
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
