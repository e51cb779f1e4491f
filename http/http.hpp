// The HTTP engine: reading and parsing a request, resolving its target
// against the configuration and the file system, choosing what is sent, and
// writing the response header and body.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <string_view>

#include "base/records.hpp"

struct content_type {
    const char* extension;
    const char* type;
};

inline constexpr const char* DEFAULT_CONTENT_TYPE = "application/octet-stream";
// Status pages and listings are HTML too.
inline constexpr const char* HTML_CONTENT_TYPE = "text/html; charset=utf-8";

// The type of a file is found by the text after the last '.' of its name,
// compared case-sensitively in table order.
inline constexpr content_type content_types[] = {
    {"xml", "application/xml; charset=utf-8"},
    {"xhtml", "application/xhtml+xml; charset=utf-8"},
    {"html", HTML_CONTENT_TYPE},
    {"htm", HTML_CONTENT_TYPE},
    {"css", "text/css; charset=utf-8"},
    // Browsers refuse a module script of any other type, and compile
    // WebAssembly while it streams only under its own.
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"wasm", "application/wasm"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"c", "text/plain; charset=utf-8"},
    {"h", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"gz", "application/gzip"},
    {"tar", "application/tar"},
    {"zip", "application/zip"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml; charset=utf-8"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"iso", "application/x-iso9660-image"},
    {"flac", "audio/flac"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"ogv", "video/ogg"},
    {"webm", "video/webm"},
};

// Every type fits a response field whole, so that copying one cannot fail.
constexpr bool content_types_fit_a_field() {
    if (std::string_view(DEFAULT_CONTENT_TYPE).size() >= FIELD_CAPACITY) return false;
    for (const content_type& entry : content_types)
        if (std::string_view(entry.type).size() >= FIELD_CAPACITY) return false;
    return true;
}
static_assert(content_types_fit_a_field());

// request.cpp
/// Reads until the block ends in CR LF CR LF: 0, 408, 431 or 500. With a
/// deadline (CLOCK_MONOTONIC) the whole block must arrive before it, else 408.
[[nodiscard]] int http_read_header(int fd, char* buffer, size_t capacity, uint64_t* fill_count,
                                   const timespec* deadline = nullptr);
/// Parses a NUL-terminated header block into request: 0, 400, 405, 431 or 505.
[[nodiscard]] int http_parse_request(const char* block, http_request& request);
/// Percent-decodes text in place: 0, or 400 (text cut there) at a %00,
/// which would end the name early.
[[nodiscard]] int http_percent_decode(char* text);

// response.cpp
/// Makes response a complete status-page response for status.
void http_fill_error(const http_request& request, http_response& response, int status);
/// Writes status line, Date, Connection and the non-empty fields: 0, 408 or 500.
[[nodiscard]] int http_write_header(int fd, const http_response& response);
/// Writes the body for a GET (nothing for HEAD): 0 or the sender's status.
[[nodiscard]] int http_write_body(int fd, const http_response& response,
                                  const http_request& request);
/// Body sender for BODY_STATUS_PAGE: 0 or 408.
[[nodiscard]] int body_status_page(int fd, const http_response& response);
/// Formats one piece onto fd in one write: 0, or 1 when it fails.
[[nodiscard]] int http_write_formatted(int fd, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
/// The body senders, indexed by body_kind.
extern const body_sender body_senders[BODY_KIND_COUNT];

// resolve.cpp
/// Fills response for request: a redirect, what selection made, or the
/// status page of the first failure.
void http_build_response(const http_request& request, http_response& response,
                         const server_config& config);
/// Removes empty, "." and ".." segments in place from a path that begins with '/'.
void normalize_path(char* path);
/// Puts prefix before the text in buf: 0, or 1 (buf untouched) when it does not fit.
[[nodiscard]] int prepend_text(char* buf, size_t capacity, const char* prefix);
/// The file-system path of target under host (or none): 0, or 1 when it does not fit.
[[nodiscard]] int target_fs_path(const vhost* host, const char* target, char* buf,
                                 size_t capacity);
/// Percent-encodes target for a Location into out (capacity bytes): 0, or 1
/// when the encoded text was cut to fit.
int http_encode_location(const char* target, char* out, size_t capacity);
/// Percent-encodes a query as received for a Location (only the bytes that
/// may not stand in a URI): 0, or 1 when it was cut to fit.
int http_encode_query(const char* query, char* out, size_t capacity);

// select.cpp
/// Chooses what answers a canonical target whose status is target_status
/// and whose file-system path response.path holds: 0 with the response
/// complete (a file, a range, 304, 416 or a listing), or the failure (403,
/// 400, 431 or 500), whose status page the caller makes.
[[nodiscard]] int http_select_resource(const http_request& request, http_response& response,
                                       const server_config& config, const vhost* host,
                                       const struct stat& target_status);
/// The content type for the name after its last '.'.
[[nodiscard]] const char* http_content_type(const char* name);
/// Applies a Range field to a file of size bytes: 0 with first and last set,
/// 200 when it asks for several ranges (the whole file is sent), 416 when it
/// cannot be satisfied, or 400 / 431 when it is malformed.
[[nodiscard]] int http_parse_range(const char* field, uint64_t size, uint64_t* first,
                                   uint64_t* last);

/// Reads an HTTP date in any of its three forms (IMF-fixdate, RFC 850,
/// asctime) into *when: 0, or 1 when text is none of them. Text after a
/// date is ignored.
[[nodiscard]] int http_parse_date(const char* text, time_t* when);

// file_body.cpp
/// Body sender for BODY_FILE: 0, 403, 408 or 500.
[[nodiscard]] int body_file(int fd, const http_response& response);
