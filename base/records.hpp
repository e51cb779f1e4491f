// The floor every layer stands on: the records each stage hands to the
// next, the enumerations that index them and their constant tables, the
// configuration built from the command line, and the small helpers that
// every layer uses. It knows no subsystem.
#pragma once

#include <regex.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <type_traits>

enum http_method : int32_t {
    METHOD_GET = 0,
    METHOD_HEAD = 1,
};
inline constexpr size_t METHOD_COUNT = 2;

enum request_field : int32_t {
    IN_HOST = 0,
    IN_RANGE = 1,
    IN_IF_MODIFIED_SINCE = 2,
    IN_IF_RANGE = 3,
};
inline constexpr size_t REQUEST_FIELD_COUNT = 4;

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
    char target[TARGET_CAPACITY];  // the path, percent-decoded
    char fields[REQUEST_FIELD_COUNT][FIELD_CAPACITY];
    char query[TARGET_CAPACITY];  // what followed the first '?', as received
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
    "Host", "Range", "If-Modified-Since", "If-Range"};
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

struct vhost {
    char* canonical_host;
    char* pattern;
    char* dir;
    char* uri_prefix;  // null when not given
    regex_t compiled;
};

struct map {
    char* canonical_host;  // null: the map applies to every request
    char* from_prefix;
    char* to_prefix;
};

// Built once from the command line and never changed; every process holds
// it as a copy inherited through fork.
struct server_config {
    const char* host;  // -h, null when not given
    const char* port;  // -p, null when not given
    const char* index_file;
    int32_t list_directories;
    vhost* vhosts;
    uint64_t vhost_count;
    map* maps;
    uint64_t map_count;
};

// Where a file-system call failed: the lookup of a target decides whether
// it exists; every later call uses something that a lookup found.
enum fs_stage : int32_t {
    FS_LOOKUP = 0,
    FS_USE = 1,
};

// Owns a descriptor and closes it on every path out; move-only.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    /// Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) (void)close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Process-wide: the prefix of every diagnostic; null when argv was empty.
extern const char* program_name;

// escape.cpp
enum hex_case : int32_t {
    HEX_UPPER = 0,
    HEX_LOWER = 1,
};
// How escape_hex writes a text: which bytes are escaped, as what, and how
// much room each byte asks for.
struct hex_escape {
    bool (*escaped)(unsigned char byte);
    const char* marker;  // what stands before the two digits: "%", "\\x"
    hex_case digits;
    size_t room;  // the bytes that must be free before each byte; 0: its piece and the terminator
};
/// Copies text into buf (capacity bytes, terminator included), each byte
/// that rule.escaped picks written as rule.marker and its two hex digits:
/// 0, or 1 when it stopped at the first byte that found too little room
/// (buf then holds the whole pieces before it; a capacity below rule.room
/// holds nothing).
[[nodiscard]] int escape_hex(const char* text, char* buf, size_t capacity, const hex_escape& rule);

// format.cpp
/// Formats into buf (capacity bytes, terminator included): 0 when the whole
/// text fit, 1 when it did not or formatting failed.
[[nodiscard]] int format_bounded(char* buf, size_t capacity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
/// when in UTC, formatted by strftime's format into buf: 0, or 1 when it
/// cannot be converted or does not fit (or is empty).
[[nodiscard]] int format_utc(char* buf, size_t capacity, const char* format, time_t when)
    __attribute__((format(strftime, 3, 0)));
/// An HTTP date of when (UTC) into buf: 0, or 1 when it cannot be formatted.
[[nodiscard]] int format_http_date(char* buf, size_t capacity, time_t when);

// deadline.cpp (async-signal-safe: the termination handler waits with them)
/// The CLOCK_MONOTONIC time milliseconds from now.
timespec deadline_after(int milliseconds);
/// Milliseconds left until deadline (CLOCK_MONOTONIC), 0 once it has
/// passed, at most 10^9 (a poll time-out).
[[nodiscard]] int deadline_left_ms(const timespec& deadline);

// diagnostics.cpp
/// Prints one diagnostic line on standard error.
void print_diagnostic(const char* format, va_list args);
/// Prints a diagnostic and returns.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// Prints a diagnostic and exits with status 1.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// strtonum.cpp
/// Bounded base-10 conversion: the value, or 0 with *error_text set.
int64_t strtonum(const char* text, int64_t lowest, int64_t highest, const char** error_text);

// io.cpp
/// Writes all length bytes, resuming partial writes: 0, or 1 when a write
/// fails. Async-signal-safe: the supervisor's termination handler uses it.
[[nodiscard]] int write_all(int fd, const char* data, size_t length);
/// Makes standard input /dev/null, or fatal: nothing reads it, and what it
/// was (a file, a directory outside the served tree, a socket) would be open
/// in every process the program makes.
void stdin_from_null();

// status_from_errno.cpp
/// The status for a file-system call that failed with error at stage: 403
/// when access was refused, 404 when a lookup found nothing, 403 when what
/// a lookup found can no longer be used, 500 for the server's own faults.
[[nodiscard]] int status_from_errno(int error, fs_stage stage);
