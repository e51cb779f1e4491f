// The records every stage of the HTTP engine hands to the next, the
// enumerations that index them and their constant tables.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <type_traits>

struct server_config;
struct vhost;

enum http_method : int32_t {
    METHOD_GET = 0,
    METHOD_HEAD = 1,
};
inline constexpr size_t METHOD_COUNT = 2;

enum request_field : int32_t {
    IN_HOST = 0,
    IN_RANGE = 1,
    IN_IF_MODIFIED_SINCE = 2,
};
inline constexpr size_t REQUEST_FIELD_COUNT = 3;

enum response_field : int32_t {
    OUT_ACCEPT_RANGES = 0,
    OUT_ALLOW = 1,
    OUT_LOCATION = 2,
    OUT_LAST_MODIFIED = 3,
    OUT_CONTENT_LENGTH = 4,
    OUT_CONTENT_RANGE = 5,
    OUT_CONTENT_TYPE = 6,
};
inline constexpr size_t RESPONSE_FIELD_COUNT = 7;

enum body_kind : int32_t {
    BODY_STATUS_PAGE = 0,
    BODY_FILE = 1,
    BODY_LISTING = 2,
};
inline constexpr size_t BODY_KIND_COUNT = 3;

enum http_status : int32_t {
    STATUS_OK = 200,
    STATUS_PARTIAL_CONTENT = 206,
    STATUS_MOVED_PERMANENTLY = 301,
    STATUS_NOT_MODIFIED = 304,
    STATUS_BAD_REQUEST = 400,
    STATUS_FORBIDDEN = 403,
    STATUS_NOT_FOUND = 404,
    STATUS_METHOD_NOT_ALLOWED = 405,
    STATUS_REQUEST_TIMEOUT = 408,
    STATUS_RANGE_NOT_SATISFIABLE = 416,
    STATUS_HEADER_TOO_LARGE = 431,
    STATUS_INTERNAL_SERVER_ERROR = 500,
    STATUS_VERSION_NOT_SUPPORTED = 505,
};

// Sizes of the fixed text arrays, terminator included.
inline constexpr size_t TARGET_CAPACITY = 4096;
inline constexpr size_t FIELD_CAPACITY = 200;
inline constexpr size_t HEADER_CAPACITY = 4096;

struct http_request {
    http_method method;
    char target[TARGET_CAPACITY];
    char fields[REQUEST_FIELD_COUNT][FIELD_CAPACITY];
};

struct http_response {
    enum body_kind body_kind;
    int32_t status;
    char fields[RESPONSE_FIELD_COUNT][FIELD_CAPACITY];
    char uri[TARGET_CAPACITY];
    char path[TARGET_CAPACITY];
    uint64_t range_first;
    uint64_t range_last;
};

static_assert(std::is_trivially_copyable_v<http_request>);
static_assert(std::is_trivially_copyable_v<http_response>);

inline constexpr const char* method_names[] = {"GET", "HEAD"};
static_assert(std::size(method_names) == METHOD_COUNT);

inline constexpr const char* request_field_names[] = {
    "Host", "Range", "If-Modified-Since"};
static_assert(std::size(request_field_names) == REQUEST_FIELD_COUNT);

inline constexpr const char* response_field_names[] = {
    "Accept-Ranges",  "Allow",         "Location",     "Last-Modified",
    "Content-Length", "Content-Range", "Content-Type"};
static_assert(std::size(response_field_names) == RESPONSE_FIELD_COUNT);

// Reason phrases, indexed directly by the status code; every code the
// server never produces has an empty phrase.
inline constexpr size_t REASON_COUNT = 506;
struct reason_table {
    const char* phrases[REASON_COUNT];
};
inline constexpr reason_table make_reason_table() {
    reason_table table{};
    for (auto& phrase : table.phrases) phrase = "";
    table.phrases[STATUS_OK] = "OK";
    table.phrases[STATUS_PARTIAL_CONTENT] = "Partial Content";
    table.phrases[STATUS_MOVED_PERMANENTLY] = "Moved Permanently";
    table.phrases[STATUS_NOT_MODIFIED] = "Not Modified";
    table.phrases[STATUS_BAD_REQUEST] = "Bad Request";
    table.phrases[STATUS_FORBIDDEN] = "Forbidden";
    table.phrases[STATUS_NOT_FOUND] = "Not Found";
    table.phrases[STATUS_METHOD_NOT_ALLOWED] = "Method Not Allowed";
    table.phrases[STATUS_REQUEST_TIMEOUT] = "Request Time-out";
    table.phrases[STATUS_RANGE_NOT_SATISFIABLE] = "Range Not Satisfiable";
    table.phrases[STATUS_HEADER_TOO_LARGE] = "Request Header Fields Too Large";
    table.phrases[STATUS_INTERNAL_SERVER_ERROR] = "Internal Server Error";
    table.phrases[STATUS_VERSION_NOT_SUPPORTED] = "HTTP Version not supported";
    return table;
}
inline constexpr reason_table reason_phrases = make_reason_table();

/// The reason phrase of a status code; "" for any code outside the table.
constexpr const char* http_reason_phrase(int status) {
    if (status < 0 || static_cast<size_t>(status) >= REASON_COUNT) return "";
    return reason_phrases.phrases[status];
}

/// A body sender writes the body of a response: 0 or an http_status.
using body_sender = int (*)(int fd, const http_response& response);

// records.cpp
/// Formats into buf (capacity bytes, terminator included): 0 when the whole
/// text fit, 1 when it did not or formatting failed.
[[nodiscard]] int format_bounded(char* buf, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// request.cpp
/// Reads until the block ends in CR LF CR LF: 0, 408, 431 or 500. With a
/// deadline (CLOCK_MONOTONIC) the whole block must arrive before it, else 408.
[[nodiscard]] int http_read_header(int fd, char* buffer, size_t capacity, uint64_t* fill_count,
                                   const timespec* deadline = nullptr);
/// Parses a NUL-terminated header block into request: 0, 400, 405, 431 or 505.
[[nodiscard]] int http_parse_request(const char* block, http_request& request);
/// Percent-decodes text in place; never fails.
void http_percent_decode(char* text);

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
/// An HTTP date of when (UTC) into buf: 0, or 1 when it cannot be formatted.
[[nodiscard]] int format_http_date(char* buf, size_t capacity, time_t when);
/// Writes all length bytes, resuming partial writes: 0, or 1 when a write fails.
[[nodiscard]] int http_write_all(int fd, const char* data, size_t length);
/// Formats one piece onto fd in one write: 0, or 1 when it fails.
[[nodiscard]] int http_write_formatted(int fd, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
extern const body_sender body_senders[BODY_KIND_COUNT];

// resolve.cpp
/// Fills response for request: a redirect, an error, or what selection made.
void http_build_response(const http_request& request, http_response& response,
                         const server_config& config);
/// Removes empty, "." and ".." segments in place from a path that begins with '/'.
void normalize_path(char* path);
/// Puts prefix before the text in buf: 0, or 1 (buf untouched) when it does not fit.
[[nodiscard]] int prepend_text(char* buf, size_t capacity, const char* prefix);
/// The file-system path of target under host (or none): 0, or 1 when it does not fit.
[[nodiscard]] int target_fs_path(const vhost* host, const char* target, char* buf,
                                 size_t capacity);
/// Percent-encodes target for a Location into out (4096 bytes).
void http_encode_location(const char* target, char* out);

// select.cpp
/// Completes the response for a canonical target whose status is target_status.
void http_select_resource(const http_request& request, http_response& response,
                          const server_config& config, const vhost* host,
                          const struct stat& target_status);
/// The content type for the name after its last '.'.
[[nodiscard]] const char* http_content_type(const char* name);
/// Applies a Range field to a file of size bytes: 0 with first and last set,
/// 416 when it cannot be satisfied, or 400 / 431 when it is malformed.
[[nodiscard]] int http_parse_range(const char* field, uint64_t size, uint64_t* first,
                                   uint64_t* last);

// file_body.cpp
/// Body sender for BODY_FILE: 0, 403, 408 or 500.
[[nodiscard]] int body_file(int fd, const http_response& response);

// Process-wide working buffers: one request per process at a time.
extern char http_working_target[TARGET_CAPACITY];
extern char http_scratch[TARGET_CAPACITY];
