#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "server/server.hpp"

namespace {

constexpr size_t LOG_TIME_CAPACITY = 21;
constexpr size_t LOG_CLIENT_CAPACITY = 46;

// Escaping turns one byte into at most four: a host never fills this.
constexpr size_t LOG_HOST_CAPACITY = FIELD_CAPACITY * 4;
// The target field (the path, a '?' and the query) is escaped only as far
// as a line can show it. Escaping stops before the first escaped byte that
// would not fit, so what it holds is a start of whole escaped bytes, at
// least LOG_LINE_LIMIT - 4 long when it stopped: longer than the room a
// line leaves its target, where it is then cut as the whole text would be.
constexpr size_t LOG_TARGET_CAPACITY = LOG_LINE_LIMIT;

// The length of the longest run of whole escaped bytes at the start of
// escaped text that fits in limit bytes: a cut never splits a \xNN.
size_t whole_units_within(const char* escaped, size_t length, size_t limit) {
    size_t at = 0;
    while (at < length) {
        size_t unit = escaped[at] == '\\' ? 4 : 1;
        if (at + unit > limit) break;
        at += unit;
    }
    return at;
}

// Cuts escaped text (length bytes) to at most limit bytes, the last of them
// a lone backslash, which no escaped text holds: the cut is unmistakable.
// Returns the new length.
size_t cut_field(char* escaped, size_t length, size_t limit) {
    if (length <= limit) return length;
    if (limit == 0) {
        escaped[0] = '\0';
        return 0;
    }
    size_t kept = whole_units_within(escaped, length, limit - 1);
    escaped[kept] = '\\';
    escaped[kept + 1] = '\0';
    return kept + 1;
}

// A control byte, DEL, and a backslash too, so that every escaped field
// reads back as exactly what the client sent: "\x0a" in a target cannot
// pass for an escaped line feed.
bool escaped_in_log(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f || byte == '\\';
}
constexpr hex_escape log_escaping{escaped_in_log, "\\x", HEX_LOWER, 0};

}  // namespace

int log_escape_field(const char* text, char* buf, size_t capacity) {
    return escape_hex(text, buf, capacity, log_escaping);
}

int log_format_line(const char* when, const char* client, int status, const char* host,
                    const char* target, const char* query, char* line, size_t* length) {
    char escaped_host[LOG_HOST_CAPACITY];
    char escaped_target[LOG_TARGET_CAPACITY];
    (void)log_escape_field(host, escaped_host, sizeof escaped_host);
    bool stopped = log_escape_field(target, escaped_target, sizeof escaped_target) != 0;
    size_t host_length = strlen(escaped_host);
    size_t target_length = strlen(escaped_target);
    if (query[0] != '\0' && !stopped && target_length + 1 < sizeof escaped_target) {
        escaped_target[target_length++] = '?';
        escaped_target[target_length] = '\0';
        (void)log_escape_field(query, escaped_target + target_length,
                               sizeof escaped_target - target_length);
        target_length += strlen(escaped_target + target_length);
    }

    int fixed = snprintf(line, LOG_LINE_LIMIT, "%s\t%s\t%d\t", when, client, status);
    if (fixed < 0 || static_cast<size_t>(fixed) + 2 > LOG_LINE_LIMIT) return 1;
    // What the two fields may take: the line less its fixed part, the tab
    // between them and the newline. The target is cut first, then the host.
    size_t room = LOG_LINE_LIMIT - static_cast<size_t>(fixed) - 2;
    if (host_length + target_length > room) {
        if (host_length + 1 <= room) {
            target_length = cut_field(escaped_target, target_length, room - host_length);
        } else {
            target_length = cut_field(escaped_target, target_length, 1);
            host_length = cut_field(escaped_host, host_length, room - 1);
        }
    }
    size_t at = static_cast<size_t>(fixed);
    memcpy(line + at, escaped_host, host_length);
    at += host_length;
    line[at++] = '\t';
    memcpy(line + at, escaped_target, target_length);
    at += target_length;
    line[at++] = '\n';
    *length = at;
    return 0;
}

void log_access(const connection& conn) {
    char when[LOG_TIME_CAPACITY] = "";
    if (format_utc(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", time(nullptr)) != 0) {
        warn("strftime: Exceeded buffer capacity");
        when[0] = '\0';
    }
    char client[LOG_CLIENT_CAPACITY] = "";
    if (sock_get_inaddr_str(conn.client_address, client, sizeof client) != 0) {
        warn("sock_get_inaddr_str: Couldn't generate adress-string");
        client[0] = '\0';
    }
    char line[LOG_LINE_LIMIT];
    size_t length = 0;
    if (log_format_line(when, client, conn.response.status, conn.request.fields[IN_HOST],
                        conn.request.target, conn.request.query, line, &length) != 0)
        return;
    // One write of at most PIPE_BUF bytes: on a pipe (a log collector) no
    // other child's line can come between its pieces.
    if (write_all(STDOUT_FILENO, line, length) != 0) warn("access log:");
}
