// Directory listings: the templates and the listing body.
#pragma once

#include <dirent.h>

#include <optional>
#include <string>
#include <string_view>

#include "http/records.hpp"

inline constexpr const char* TEMPLATE_HEADER_NAME = ".header.tpl";
inline constexpr const char* TEMPLATE_ENTRY_NAME = ".entry.tpl";
inline constexpr const char* TEMPLATE_FOOTER_NAME = ".footer.tpl";

extern const char* const listing_default_header;
extern const char* const listing_default_entry;
extern const char* const listing_default_footer;

struct listing_templates {
    std::string header;
    std::string entry;
    std::string footer;
};

// templates.cpp
/// The template set for a listing of uri: the nearest directory holding any
/// template file supplies all three, the defaults fill the gaps.
listing_templates find_templates(const char* uri);
/// The template name in dir (null: none), or fallback when it cannot be read.
std::string load_template(const char* dir, const char* name, const char* fallback);
/// The whole regular file at path, cut at its first NUL, or nothing.
std::optional<std::string> slurp_file(const char* path);
/// Replaces every occurrence of placeholder in text by value, left to right,
/// without searching what was inserted.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value);

// listing.cpp
/// Body sender for BODY_LISTING: 0, 403, or 408 when a write fails.
[[nodiscard]] int body_listing(int fd, const http_response& response);
/// Sort order: directories first, then names as unsigned bytes.
int compare_entries(const dirent** a, const dirent** b);
/// True for names that the listing leaves out.
bool listing_is_hidden(const char* name);
/// The suffix shown after a name of type d_type.
const char* listing_type_suffix(unsigned char d_type);
/// HTML-escapes name into buf (capacity bytes): stops at the first byte
/// whose replacement would not fit.
void listing_escape_name(const char* name, char* buf, size_t capacity);
[[nodiscard]] int listing_write_header(int fd, const http_response& response,
                                       const listing_templates& templates);
[[nodiscard]] int listing_write_entry(int fd, const dirent* entry, const http_response& response,
                                      const listing_templates& templates);
[[nodiscard]] int listing_write_footer(int fd, const listing_templates& templates);
