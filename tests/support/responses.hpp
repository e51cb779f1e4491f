// What the server is expected to send, and the means to compare it: a
// parsed response, the exact status page and error responses, the fields
// of a file response, the expected content types, the default listing
// header, the Date masked, patterned bytes and the access log's fields.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

struct parsed_response {
    int status = 0;
    std::string status_line;                                   // without CR LF
    std::vector<std::pair<std::string, std::string>> fields;  // in wire order
    std::string body;
    /// The value of the first field of that name (exact case), or nullopt.
    std::optional<std::string> field(std::string_view name) const;
    /// The field names in wire order.
    std::vector<std::string> field_names() const;
};
/// Splits a raw response at its first CR LF CR LF; status 0 when malformed.
parsed_response parse_response(std::string_view raw);

/// The exact status page body the server sends for status and reason.
std::string status_page(int status, std::string_view reason);

/// Replaces the Date value of a raw response by "DATE", for exact compares.
std::string mask_date(std::string raw);
/// The same; the value that was replaced goes to *date unless date is null.
std::string mask_date(std::string raw, std::string* date);

/// The exact bytes of an error response as the server prepares it, with
/// its Date masked: Content-Type is its only field, except for 405, which
/// has Allow first. Without with_body it is the answer to a HEAD.
std::string error_response(int status, std::string_view reason, bool with_body = true);

/// The field names of a file response in wire order; with_range: of a 206.
std::vector<std::string> file_field_names(bool with_range = false);

struct content_type_case {
    const char* name;
    const char* type;
};
/// One file name ("a.EXT") for each extension of the server's own table,
/// with the type the table gives it.
const std::vector<content_type_case>& known_content_types();

/// text with every placeholder replaced by value, left to right, never
/// searching an inserted value again: as a listing template is filled in.
std::string replace_text(std::string text, std::string_view placeholder, std::string_view value);

/// The default listing header with every "{uri}" replaced by shown_uri.
std::string default_listing_header(std::string_view shown_uri);

/// size bytes that differ from their neighbours, so that a shifted range
/// or a lost chunk shows in a compare.
std::string patterned_bytes(size_t size);

/// Splits a line at its tabs: one more field than there are tabs.
std::vector<std::string> split_tabs(std::string_view line);

}  // namespace support
