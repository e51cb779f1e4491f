#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "http/http.hpp"

namespace {

constexpr int64_t RANGE_NUMBER_MAX = INT64_MAX;

// The longest text of a 64-bit number, sign included: the fields of
// numbers, the longest "bytes N-N/N", always fit, and so do the table's
// types (content_types_fit_a_field) and an HTTP date made in a field's room.
constexpr size_t NUMBER_TEXT_MOST = 20;
static_assert(sizeof "bytes -/" - 1 + 3 * NUMBER_TEXT_MOST < FIELD_CAPACITY);

// Reads one range number: 0, or 400 when it is out of bounds.
int parse_range_number(const char* text, uint64_t* value) {
    const char* error = nullptr;
    int64_t parsed = strtonum(text, 0, RANGE_NUMBER_MAX, &error);
    if (error != nullptr) return STATUS_BAD_REQUEST;
    *value = static_cast<uint64_t>(parsed);
    return 0;
}

// Sets the 416 answer in place: the status page with the size in Content-Range.
void fill_unsatisfiable(http_response& response, uint64_t size) {
    response.status = STATUS_RANGE_NOT_SATISFIABLE;
    (void)format_bounded(response.fields[OUT_CONTENT_RANGE], FIELD_CAPACITY, "bytes */%zu",
                         static_cast<size_t>(size));
}

// The index file of the directory target, when the directory holds one as
// a regular file: 0 with index_name (TARGET_CAPACITY bytes) naming it as a
// target, response.path its file and *index_status its status; 0 with
// index_name empty when there is none; 431 when a name does not fit.
int find_index_file(const http_request& request, http_response& response,
                    const server_config& config, const vhost* host, char* index_name,
                    struct stat* index_status) {
    index_name[0] = '\0';
    char candidate[TARGET_CAPACITY];
    if (format_bounded(candidate, sizeof candidate, "%s%s", request.target, config.index_file) != 0)
        return STATUS_HEADER_TOO_LARGE;
    char candidate_path[TARGET_CAPACITY];
    struct stat candidate_status;
    if (target_fs_path(host, candidate, candidate_path, sizeof candidate_path) != 0)
        return STATUS_HEADER_TOO_LARGE;
    if (stat(candidate_path, &candidate_status) != 0 || !S_ISREG(candidate_status.st_mode))
        return 0;
    memcpy(response.path, candidate_path, sizeof candidate_path);
    *index_status = candidate_status;
    memcpy(index_name, candidate, sizeof candidate);
    return 0;
}

// The listing of the directory at response.path: 0, or the failure.
int select_listing(http_response& response) {
    // A directory the server may not read gets the 403 page before any
    // header is written, instead of a header with no listing.
    if (access(response.path, R_OK) != 0) return status_from_errno(errno, FS_USE);
    response.body_kind = BODY_LISTING;
    response.status = STATUS_OK;
    (void)format_bounded(response.fields[OUT_CONTENT_TYPE], FIELD_CAPACITY, "%s",
                         HTML_CONTENT_TYPE);
    return 0;
}

// True when the request's If-Modified-Since is a date no earlier than
// modified: the client's copy is current.
bool not_modified_since(const http_request& request, time_t modified) {
    const char* since = request.fields[IN_IF_MODIFIED_SINCE];
    time_t given = 0;
    return since[0] != '\0' && http_parse_date(since, &given) == 0 && difftime(modified, given) <= 0;
}

// Sets the response's range for a file of size bytes that was last modified
// at last_modified (an HTTP date), and *ranged when one range is served: 0,
// 416 (the range reset to 0-0) when the range cannot be satisfied, or the
// failure of a malformed field.
int select_range(const http_request& request, const char* last_modified, uint64_t size,
                 http_response& response, bool* ranged) {
    response.range_first = 0;
    response.range_last = size - 1;  // wraps to all ones for an empty file
    const char* range = request.fields[IN_RANGE];
    // A range of a file that changed since the client's copy (its If-Range
    // is not this Last-Modified) would splice new bytes onto old ones: the
    // whole file is sent instead (RFC 9110, section 13.1.5). An entity-tag
    // never matches, since the server sends none.
    const char* if_range = request.fields[IN_IF_RANGE];
    *ranged = range[0] != '\0' && (if_range[0] == '\0' || strcmp(if_range, last_modified) == 0);
    if (!*ranged) return 0;
    int range_status = http_parse_range(range, size, &response.range_first, &response.range_last);
    if (range_status == STATUS_RANGE_NOT_SATISFIABLE) {
        response.range_first = 0;
        response.range_last = 0;
        return range_status;
    }
    if (range_status == STATUS_OK) {
        *ranged = false;  // several ranges: the whole file
        response.range_first = 0;
        response.range_last = size - 1;
        return 0;
    }
    return range_status;
}

// The fields of a file of size bytes whose range is set; each fits its
// field (NUMBER_TEXT_MOST).
void fill_file_fields(http_response& response, uint64_t size, bool ranged, const char* type_name,
                      const char (&last_modified)[FIELD_CAPACITY]) {
    uint64_t count = response.range_last - response.range_first + 1;
    (void)format_bounded(response.fields[OUT_ACCEPT_RANGES], FIELD_CAPACITY, "%s", "bytes");
    (void)format_bounded(response.fields[OUT_CONTENT_LENGTH], FIELD_CAPACITY, "%zu",
                         static_cast<size_t>(count));
    if (ranged)
        (void)format_bounded(response.fields[OUT_CONTENT_RANGE], FIELD_CAPACITY,
                             "bytes %zd-%zd/%zu", static_cast<ssize_t>(response.range_first),
                             static_cast<ssize_t>(response.range_last), static_cast<size_t>(size));
    (void)format_bounded(response.fields[OUT_CONTENT_TYPE], FIELD_CAPACITY, "%s",
                         http_content_type(type_name));
    (void)format_bounded(response.fields[OUT_LAST_MODIFIED], FIELD_CAPACITY, "%s", last_modified);
}

// The file at response.path, whose status is status and whose type follows
// from type_name: 304, a range, 416 or the whole file. 0, or the failure.
int select_file(const http_request& request, http_response& response, const struct stat& status,
                const char* type_name) {
    if (not_modified_since(request, status.st_mtime)) {
        response.status = STATUS_NOT_MODIFIED;
        return 0;
    }
    char last_modified[FIELD_CAPACITY];
    if (format_http_date(last_modified, sizeof last_modified, status.st_mtime) != 0)
        return STATUS_INTERNAL_SERVER_ERROR;
    auto size = static_cast<uint64_t>(status.st_size);
    bool ranged = false;
    int range_status = select_range(request, last_modified, size, response, &ranged);
    if (range_status == STATUS_RANGE_NOT_SATISFIABLE) {
        fill_unsatisfiable(response, size);
        return 0;
    }
    if (range_status != 0) return range_status;

    // A file the server may not read gets the same 403 page as any other
    // refusal, without the fields (and so the size and date) of the file.
    if (access(response.path, R_OK) != 0) return status_from_errno(errno, FS_USE);
    response.body_kind = BODY_FILE;
    response.status = ranged ? STATUS_PARTIAL_CONTENT : STATUS_OK;
    fill_file_fields(response, size, ranged, type_name, last_modified);
    return 0;
}

}  // namespace

// A directory is answered with its index file, else its listing when
// listings are on, else 403; a file is answered itself.
int http_select_resource(const http_request& request, http_response& response,
                         const server_config& config, const vhost* host,
                         const struct stat& target_status) {
    memcpy(response.uri, request.target, sizeof request.target);
    if (!S_ISDIR(target_status.st_mode))
        return select_file(request, response, target_status, request.target);

    char index_name[TARGET_CAPACITY];
    struct stat index_status{};
    if (int status = find_index_file(request, response, config, host, index_name, &index_status))
        return status;
    if (index_name[0] != '\0') return select_file(request, response, index_status, index_name);
    if (config.list_directories) return select_listing(response);
    return STATUS_FORBIDDEN;
}

int http_parse_date(const char* text, time_t* when) {
    // RFC 9110, section 5.6.7: a recipient accepts all three forms.
    tm broken_down{};
    if (strptime(text, "%a, %d %b %Y %T GMT", &broken_down) != nullptr) {
        *when = timegm(&broken_down);
        return 0;
    }
    broken_down = tm{};
    if (strptime(text, "%A, %d-%b-%y %T GMT", &broken_down) != nullptr) {
        // A two-digit year is the most recent one with those digits that
        // lies no more than 50 years ahead.
        time_t now = time(nullptr);
        tm today{};
        if (gmtime_r(&now, &today) == nullptr) return 1;
        int year = 2000 + broken_down.tm_year % 100;
        if (year > today.tm_year + 1900 + 50) year -= 100;
        broken_down.tm_year = year - 1900;
        *when = timegm(&broken_down);
        return 0;
    }
    broken_down = tm{};
    if (strptime(text, "%a %b %e %T %Y", &broken_down) != nullptr) {
        *when = timegm(&broken_down);
        return 0;
    }
    return 1;
}

const char* http_content_type(const char* name) {
    const char* dot = strrchr(name, '.');
    if (dot == nullptr) return DEFAULT_CONTENT_TYPE;
    for (const content_type& entry : content_types)
        if (strcmp(dot + 1, entry.extension) == 0) return entry.type;
    return DEFAULT_CONTENT_TYPE;
}

int http_parse_range(const char* field, uint64_t size, uint64_t* first, uint64_t* last) {
    std::string_view text(field);
    if (!text.starts_with("bytes=")) return STATUS_BAD_REQUEST;
    text.remove_prefix(6);

    // Every byte is checked before any number is read; the first one that
    // decides ends the scan.
    size_t dash = std::string_view::npos;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c >= '0' && c <= '9') continue;
        if (c == '-') {
            if (dash != std::string_view::npos) return STATUS_BAD_REQUEST;
            dash = i;
            continue;
        }
        // One range is served; a field that asks for several is ignored
        // (RFC 9110, section 14.2, lets a server do so).
        if (c == ',') return i == 0 ? STATUS_BAD_REQUEST : STATUS_OK;
        return STATUS_BAD_REQUEST;
    }
    if (dash == std::string_view::npos) return STATUS_BAD_REQUEST;

    std::string_view first_text = text.substr(0, dash);
    std::string_view second_text = text.substr(dash + 1);
    if (first_text.size() > FIELD_CAPACITY - 1 || second_text.size() > FIELD_CAPACITY - 1)
        return STATUS_HEADER_TOO_LARGE;
    char first_buf[FIELD_CAPACITY];
    char second_buf[FIELD_CAPACITY];
    memcpy(first_buf, first_text.data(), first_text.size());
    first_buf[first_text.size()] = '\0';
    memcpy(second_buf, second_text.data(), second_text.size());
    second_buf[second_text.size()] = '\0';

    if (!first_text.empty()) {
        uint64_t from = 0, to = size - 1;
        if (int status = parse_range_number(first_buf, &from)) return status;
        if (!second_text.empty())
            if (int status = parse_range_number(second_buf, &to)) return status;
        if (from > to || from >= size) return STATUS_RANGE_NOT_SATISFIABLE;
        *first = from;
        *last = to < size - 1 ? to : size - 1;
        return 0;
    }
    if (second_text.empty()) return STATUS_BAD_REQUEST;
    uint64_t suffix = 0;
    if (int status = parse_range_number(second_buf, &suffix)) return status;
    uint64_t from = suffix <= size ? size - suffix : 0;
    if (from >= size) return STATUS_RANGE_NOT_SATISFIABLE;
    *first = from;
    *last = size - 1;
    return 0;
}
