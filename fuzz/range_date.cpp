// Any Range and If-Modified-Since values against files of 0, 1 and 100
// bytes. The first byte picks the file and how the date is made: as raw
// bytes, or as the HTTP date of a time some seconds from the file's
// modification time (bytes 1 to 4, signed) followed by raw bytes. After
// that come the Range value, a line feed and the date's bytes.
//
// Checks that an accepted range satisfies first <= last < size for every
// size, that a malformed Range is refused alike whatever the size, that
// the response agrees with the range parser (206, 200 for several ranges,
// 416, 400, 431), and that a date not older than the file gives 304 while
// an older one, or one that is no date, changes nothing.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "fuzz/support.hpp"
#include "http/http.hpp"

namespace {

constexpr fixture_entry tree[] = {
    {"zero", 0},
    {"one", 1},
    {"hundred", 100},
};
constexpr const char* targets[] = {"/zero", "/one", "/hundred", "/hundred"};
constexpr uint64_t sizes[] = {0, 1, 100, 100};
constexpr uint64_t parser_sizes[] = {0, 1, 2, 100, 9223372036854775807u};

bool equal_responses(const http_response& a, const http_response& b) {
    return memcmp(&a, &b, sizeof a) == 0;
}

// The range parser on its own: its result for the file's size.
int check_parser(const char* range, uint64_t file_size, uint64_t* first, uint64_t* last) {
    int for_file = -1;
    int syntax = -1;
    for (uint64_t size : parser_sizes) {
        uint64_t a = 0, b = 0;
        int status = http_parse_range(range, size, &a, &b);
        fuzz_check(status == 0 || status == STATUS_OK || status == STATUS_BAD_REQUEST ||
                       status == STATUS_RANGE_NOT_SATISFIABLE || status == STATUS_HEADER_TOO_LARGE,
                   "the range parser returns 0, 200, 400, 416 or 431");
        if (status == 0)
            fuzz_check(a <= b && b < size, "an accepted range satisfies first <= last < size");
        bool malformed = status == STATUS_BAD_REQUEST || status == STATUS_HEADER_TOO_LARGE;
        int kind = malformed ? status : 0;
        if (syntax == -1) syntax = kind;
        fuzz_check(kind == syntax, "a malformed Range is refused alike for every size");
        if (size == file_size) {
            for_file = status;
            *first = a;
            *last = b;
        }
    }
    return for_file;
}

// A response to the request without If-Modified-Since, checked against
// what the range parser says.
void check_without_date(const http_request& request, const http_response& response, uint64_t size) {
    static char expected[FIELD_CAPACITY];
    const char* range = request.fields[IN_RANGE];
    uint64_t first = 0, last = 0;
    int parsed = range[0] == '\0' ? STATUS_OK : check_parser(range, size, &first, &last);
    if (parsed == STATUS_OK) {
        fuzz_check(response.status == STATUS_OK,
                   "a file without Range, or with several ranges, is answered 200");
        snprintf(expected, sizeof expected, "%" PRIu64, size);
        fuzz_check(strcmp(response.fields[OUT_CONTENT_LENGTH], expected) == 0,
                   "a whole file's Content-Length is its size");
        fuzz_check(response.fields[OUT_CONTENT_RANGE][0] == '\0', "a whole file has no Content-Range");
        char date[FIELD_CAPACITY];
        fuzz_check(format_http_date(date, sizeof date, FIXTURE_MTIME) == 0 &&
                       strcmp(response.fields[OUT_LAST_MODIFIED], date) == 0,
                   "Last-Modified is the file's time");
        return;
    }
    if (parsed == 0) {
        fuzz_check(response.status == STATUS_PARTIAL_CONTENT, "an accepted range is answered 206");
        fuzz_check(response.range_first == first && response.range_last == last,
                   "a 206 sends the range the parser accepted");
        snprintf(expected, sizeof expected, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, first, last, size);
        fuzz_check(strcmp(response.fields[OUT_CONTENT_RANGE], expected) == 0,
                   "a 206 names its range in Content-Range");
        snprintf(expected, sizeof expected, "%" PRIu64, last - first + 1);
        fuzz_check(strcmp(response.fields[OUT_CONTENT_LENGTH], expected) == 0,
                   "a 206's Content-Length is the range's length");
    } else if (parsed == STATUS_RANGE_NOT_SATISFIABLE) {
        fuzz_check(response.status == STATUS_RANGE_NOT_SATISFIABLE, "an unsatisfiable range is answered 416");
        snprintf(expected, sizeof expected, "bytes */%" PRIu64, size);
        fuzz_check(strcmp(response.fields[OUT_CONTENT_RANGE], expected) == 0,
                   "a 416 names the file's size in Content-Range");
        fuzz_check(response.body_kind == BODY_STATUS_PAGE, "a 416 sends a status page");
    } else {
        fuzz_check(response.status == parsed, "a malformed Range is answered as the parser says");
        fuzz_check(response.body_kind == BODY_STATUS_PAGE, "a malformed Range gets a status page");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_make_tree(tree, std::size(tree), argc, argv);
    char date[FIELD_CAPACITY];
    if (format_http_date(date, sizeof date, FIXTURE_MTIME) != 0 ||
        strcmp(date, "Tue, 22 Dec 2026 09:14:03 GMT") != 0)
        fuzz_fail("the fixture time formats as expected");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    const bool formatted = (choice & 4) != 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    int32_t delta = 0;
    if (formatted) {
        if (rest.size() < 4) return 0;
        uint32_t bits = 0;
        for (int i = 0; i < 4; i++) bits |= static_cast<uint32_t>(static_cast<uint8_t>(rest[i])) << (8 * i);
        delta = static_cast<int32_t>(bits);
        rest.remove_prefix(4);
    }
    if (rest.find('\0') != std::string_view::npos) return 0;  // a field ends at its first NUL
    size_t newline = rest.find('\n');
    std::string_view range = rest.substr(0, newline);
    std::string_view date_tail = newline == std::string_view::npos ? "" : rest.substr(newline + 1);

    static http_request request;
    memset(&request, 0, sizeof request);
    if (range.size() > FIELD_CAPACITY - 1) return 0;
    memcpy(request.fields[IN_RANGE], range.data(), range.size());
    char date[FIELD_CAPACITY] = "";
    if (formatted && format_http_date(date, sizeof date, FIXTURE_MTIME + delta) != 0)
        fuzz_fail("a date near the fixture time can be formatted");
    if (strlen(date) + date_tail.size() > FIELD_CAPACITY - 1) return 0;
    memcpy(request.fields[IN_IF_MODIFIED_SINCE], date, strlen(date));
    memcpy(request.fields[IN_IF_MODIFIED_SINCE] + strlen(date), date_tail.data(), date_tail.size());
    strcpy(request.target, targets[choice & 3]);
    const uint64_t file_size = sizes[choice & 3];

    const server_config config{nullptr, nullptr, "index.html", 0, nullptr, 0, nullptr, 0};
    static http_request undated;
    undated = request;
    memset(undated.fields[IN_IF_MODIFIED_SINCE], 0, FIELD_CAPACITY);
    static http_response baseline;
    http_build_response(undated, baseline, config);
    fuzz_check_response(baseline);
    check_without_date(undated, baseline, file_size);

    if (request.fields[IN_IF_MODIFIED_SINCE][0] == '\0') return 0;
    static http_response response;
    http_build_response(request, response, config);
    fuzz_check_response(response);
    if (response.status == STATUS_NOT_MODIFIED) {
        for (const auto& field : response.fields)
            fuzz_check(field[0] == '\0', "a 304 carries no field");
        fuzz_check(response.body_kind == BODY_STATUS_PAGE, "a 304 has no file body");
    }
    if (formatted) {
        if (delta >= 0)
            fuzz_check(response.status == STATUS_NOT_MODIFIED, "a date not older than the file gives 304");
        else
            fuzz_check(equal_responses(response, baseline), "a date older than the file changes nothing");
    } else {
        fuzz_check(response.status == STATUS_NOT_MODIFIED || equal_responses(response, baseline),
                   "a date gives 304 or no change at all");
    }
    return 0;
}
