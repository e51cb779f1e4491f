#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "http/http.hpp"
#include "listing/listing.hpp"

namespace {

// The longest piece formatted onto the socket is the status page, well
// under this; a piece that would not fit is reported as a failed write.
constexpr size_t PIECE_CAPACITY = 1024;

constexpr const char* STATUS_PAGE_FORMAT =
    "<!DOCTYPE html>\n<html>\n\t<head>\n\t\t<title>%d %s</title>\n\t</head>\n"
    "\t<body>\n\t\t<h1>%d %s</h1>\n\t</body>\n</html>\n";

// One status line, four pieces for each field and the empty line.
constexpr size_t HEADER_PIECES = 1 + 4 * RESPONSE_FIELD_COUNT + 1;

iovec piece_of(const char* text, size_t length) {
    return iovec{const_cast<char*>(text), length};
}

// Writes every piece in order with as few calls as the socket allows,
// resuming a partial write at its first unwritten byte: 0, or 1 when a
// write fails.
int write_gathered(int fd, iovec* pieces, size_t count) {
    while (count > 0) {
        ssize_t written = writev(fd, pieces, static_cast<int>(count));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return 1;
        auto left = static_cast<size_t>(written);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            pieces++;
            count--;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return 0;
}

}  // namespace

// Assembled here, where the engine's own senders and the listing's meet.
const body_sender body_senders[BODY_KIND_COUNT] = {body_status_page, body_file, body_listing};

// Formats one piece on the stack and writes it: the same bytes as a
// formatted write straight onto the descriptor, without the heap buffer
// that the C library's descriptor printing takes.
int http_write_formatted(int fd, const char* format, ...) {
    char piece[PIECE_CAPACITY];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (length < 0 || static_cast<size_t>(length) >= sizeof piece) return 1;
    return http_write_all(fd, piece, static_cast<size_t>(length));
}

void http_fill_error(const http_request& request, http_response& response, int status) {
    (void)request;
    memset(&response, 0, sizeof response);
    response.status = status;
    if (format_bounded(response.fields[OUT_CONTENT_TYPE], FIELD_CAPACITY, "%s",
                       "text/html; charset=utf-8") != 0) {
        response.status = STATUS_INTERNAL_SERVER_ERROR;
        return;
    }
    if (status == STATUS_METHOD_NOT_ALLOWED &&
        format_bounded(response.fields[OUT_ALLOW], FIELD_CAPACITY, "%s", "GET, HEAD") != 0)
        response.status = STATUS_INTERNAL_SERVER_ERROR;
}

// The whole header leaves in one gathered write: the status line formatted
// on the stack, then each non-empty field as its name, ": ", its value and
// CR LF straight from the response, then the empty line.
int http_write_header(int fd, const http_response& response) {
    char date[FIELD_CAPACITY];
    if (format_http_date(date, sizeof date, time(nullptr)) != 0)
        return STATUS_INTERNAL_SERVER_ERROR;
    char status_line[PIECE_CAPACITY];
    int length = snprintf(status_line, sizeof status_line,
                          "HTTP/1.1 %d %s\r\nDate: %s\r\nConnection: close\r\n", response.status,
                          http_reason_phrase(response.status), date);
    // Cannot happen with the table's phrases and a date of 199 bytes at
    // most; should it, the header is not sent, as for a failed write.
    if (length < 0 || static_cast<size_t>(length) >= sizeof status_line)
        return STATUS_REQUEST_TIMEOUT;

    iovec pieces[HEADER_PIECES];
    size_t count = 0;
    pieces[count++] = piece_of(status_line, static_cast<size_t>(length));
    for (size_t i = 0; i < RESPONSE_FIELD_COUNT; i++) {
        const char* value = response.fields[i];
        if (value[0] == '\0') continue;
        // A value fills at most its field, terminator excluded.
        pieces[count++] = piece_of(response_field_names[i], strlen(response_field_names[i]));
        pieces[count++] = piece_of(": ", 2);
        pieces[count++] = piece_of(value, strnlen(value, FIELD_CAPACITY - 1));
        pieces[count++] = piece_of("\r\n", 2);
    }
    pieces[count++] = piece_of("\r\n", 2);
    if (write_gathered(fd, pieces, count) != 0) return STATUS_REQUEST_TIMEOUT;
    return 0;
}

int http_write_body(int fd, const http_response& response, const http_request& request) {
    // A 304 ends with its header (RFC 9110, section 15.4.5): a page after
    // it would be read as the start of a next response.
    if (request.method != METHOD_GET || response.status == STATUS_NOT_MODIFIED) return 0;
    return body_senders[response.body_kind](fd, response);
}

int body_status_page(int fd, const http_response& response) {
    const char* reason = http_reason_phrase(response.status);
    if (http_write_formatted(fd, STATUS_PAGE_FORMAT, response.status, reason, response.status,
                             reason) != 0)
        return STATUS_REQUEST_TIMEOUT;
    return 0;
}
