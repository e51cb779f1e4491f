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

constexpr char ALLOWED_METHODS[] = "GET, HEAD";
static_assert(sizeof ALLOWED_METHODS <= FIELD_CAPACITY);

constexpr const char* STATUS_PAGE_FORMAT =
    "<!DOCTYPE html>\n<html>\n\t<head>\n\t\t<title>%d %s</title>\n\t</head>\n"
    "\t<body>\n\t\t<h1>%d %s</h1>\n\t</body>\n</html>\n";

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
    return write_all(fd, piece, static_cast<size_t>(length));
}

void http_fill_error(const http_request& request, http_response& response, int status) {
    (void)request;
    memset(&response, 0, sizeof response);
    response.status = status;
    // Both texts are constants that fit their fields (content_types_fit_a_field).
    (void)format_bounded(response.fields[OUT_CONTENT_TYPE], FIELD_CAPACITY, "%s",
                         HTML_CONTENT_TYPE);
    if (status == STATUS_METHOD_NOT_ALLOWED)
        (void)format_bounded(response.fields[OUT_ALLOW], FIELD_CAPACITY, "%s", ALLOWED_METHODS);
}

int http_write_header(int fd, const http_response& response) {
    char date[FIELD_CAPACITY];
    if (format_http_date(date, sizeof date, time(nullptr)) != 0)
        return STATUS_INTERNAL_SERVER_ERROR;
    if (http_write_formatted(fd, "HTTP/1.1 %d %s\r\nDate: %s\r\nConnection: close\r\n",
                             response.status, http_reason_phrase(response.status), date) != 0)
        return STATUS_REQUEST_TIMEOUT;
    for (size_t i = 0; i < RESPONSE_FIELD_COUNT; i++) {
        if (response.fields[i][0] == '\0') continue;
        if (http_write_formatted(fd, "%s: %s\r\n", response_field_names[i], response.fields[i]) !=
            0)
            return STATUS_REQUEST_TIMEOUT;
    }
    if (write_all(fd, "\r\n", 2) != 0) return STATUS_REQUEST_TIMEOUT;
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
