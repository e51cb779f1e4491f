#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "http/http.hpp"

namespace {

// Waits for the next bytes no later than deadline: false when it passed.
bool wait_readable(int fd, const timespec& deadline) {
    for (;;) {
        int ms = deadline_left_ms(deadline);
        if (ms == 0) return false;
        pollfd entry{fd, POLLIN, 0};
        int ready = poll(&entry, 1, ms);
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // let the read report the error
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Cuts the port and the IPv6 brackets from the Host value: 0 or 400.
int strip_host(char* host) {
    char* colon = strrchr(host, ':');
    char* bracket = strrchr(host, ']');
    if (colon != nullptr && (bracket == nullptr || colon > bracket)) {
        if (colon[1] == '\0') return STATUS_BAD_REQUEST;
        *colon = '\0';
    }
    if (bracket != nullptr) {
        size_t length = strlen(host);
        if (host[0] != '[' || host + length - 1 != bracket) return STATUS_BAD_REQUEST;
        char address[FIELD_CAPACITY];
        size_t inner = length - 2;
        memcpy(address, host + 1, inner);
        address[inner] = '\0';
        in6_addr parsed;
        if (inet_pton(AF_INET6, address, &parsed) != 1) return STATUS_BAD_REQUEST;
        memcpy(host, address, inner + 1);
    }
    return 0;
}

}  // namespace

int http_read_header(int fd, char* buffer, size_t capacity, uint64_t* fill_count,
                     const timespec* deadline) {
    if (buffer == nullptr || fill_count == nullptr || *fill_count > capacity)
        return STATUS_INTERNAL_SERVER_ERROR;
    for (;;) {
        if (deadline != nullptr && !wait_readable(fd, *deadline)) return STATUS_REQUEST_TIMEOUT;
        ssize_t received = read(fd, buffer + *fill_count, capacity - *fill_count);
        // With a receive time-out set, a read fails so after the process
        // was stopped and continued: the client did nothing wrong, and the
        // deadline still bounds the wait.
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return STATUS_REQUEST_TIMEOUT;
        // The block ends at the first empty line (RFC 9112, section 2.2),
        // which may have arrived with whatever follows it: a body or a
        // pipelined request is never read as lines of this header. The
        // search starts three bytes back, for a terminator split by reads.
        size_t from = *fill_count >= 3 ? *fill_count - 3 : 0;
        *fill_count += static_cast<uint64_t>(received);
        std::string_view read_so_far(buffer, *fill_count);
        size_t end = read_so_far.find("\r\n\r\n", from);
        if (end != std::string_view::npos) {
            buffer[end + 2] = '\0';
            *fill_count = 0;
            return 0;
        }
        if (*fill_count == capacity) return STATUS_HEADER_TOO_LARGE;
    }
}

int http_percent_decode(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0'; in++) {
        int high = 0, low = 0;
        if (in[0] == '%' && (high = hex_value(in[1])) >= 0 && (low = hex_value(in[2])) >= 0) {
            // A zero byte would end the name early: "/notes.php%00.txt"
            // would be served as "/notes.php", past whatever rules a proxy
            // in front keeps for names ending in ".txt".
            if (high == 0 && low == 0) {
                *out = '\0';
                return STATUS_BAD_REQUEST;
            }
            *out++ = static_cast<char>(high * 16 + low);
            in += 2;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
    return 0;
}

int http_parse_request(const char* block, http_request& request) {
    memset(&request, 0, sizeof request);
    std::string_view rest(block);

    size_t name_length = 0;
    if (rest.starts_with(method_names[METHOD_GET])) {
        request.method = METHOD_GET;
        name_length = 3;
    } else if (rest.starts_with(method_names[METHOD_HEAD])) {
        request.method = METHOD_HEAD;
        name_length = 4;
    } else {
        return STATUS_METHOD_NOT_ALLOWED;
    }
    rest.remove_prefix(name_length);
    if (!rest.starts_with(' ')) return STATUS_BAD_REQUEST;
    rest.remove_prefix(1);

    // The target runs to the next space, even one on a later line. Its
    // first '?' starts the query (RFC 3986, section 3.4), which is kept as
    // received; only the path is decoded, so that %3F stays part of a name.
    size_t target_end = rest.find(' ');
    if (target_end == std::string_view::npos) return STATUS_BAD_REQUEST;
    if (target_end > TARGET_CAPACITY - 1) return STATUS_HEADER_TOO_LARGE;
    std::string_view target = rest.substr(0, target_end);
    size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    memcpy(request.target, path.data(), path.size());
    request.target[path.size()] = '\0';
    // A refused path is logged up to its zero byte, without the query.
    if (int status = http_percent_decode(request.target)) return status;
    if (question != std::string_view::npos) {
        std::string_view query = target.substr(question + 1);
        memcpy(request.query, query.data(), query.size());
        request.query[query.size()] = '\0';
    }
    rest.remove_prefix(target_end + 1);

    if (!rest.starts_with("HTTP/")) return STATUS_BAD_REQUEST;
    rest.remove_prefix(5);
    if (!rest.starts_with("1.0") && !rest.starts_with("1.1")) return STATUS_VERSION_NOT_SUPPORTED;
    rest.remove_prefix(3);
    if (!rest.starts_with("\r\n")) return STATUS_BAD_REQUEST;
    rest.remove_prefix(2);

    bool host_seen = false;
    while (!rest.empty()) {
        // A line that begins with a blank continues the one before it
        // (obs-fold, RFC 9112, section 5.2), or, right after the request
        // line, may be read by a proxy in front as a field of its own
        // (section 2.2): dropping it would cut a value that another reader
        // keeps whole, so the request is refused.
        if (rest.starts_with(' ') || rest.starts_with('\t')) return STATUS_BAD_REQUEST;
        int field = -1;
        for (size_t i = 0; i < REQUEST_FIELD_COUNT; i++) {
            size_t length = strlen(request_field_names[i]);
            if (rest.size() >= length &&
                strncasecmp(rest.data(), request_field_names[i], length) == 0) {
                field = static_cast<int>(i);
                break;
            }
        }
        if (field < 0) {
            size_t end = rest.find("\r\n");
            if (end == std::string_view::npos) return STATUS_BAD_REQUEST;
            rest.remove_prefix(end + 2);
            continue;
        }
        rest.remove_prefix(strlen(request_field_names[field]));
        if (!rest.starts_with(':')) return STATUS_BAD_REQUEST;
        // Two Host lines could pick one virtual host here and another in a
        // cache or proxy in front (RFC 9112, section 3.2).
        if (field == IN_HOST) {
            if (host_seen) return STATUS_BAD_REQUEST;
            host_seen = true;
        }
        rest.remove_prefix(1);
        while (rest.starts_with(' ') || rest.starts_with('\t')) rest.remove_prefix(1);
        size_t end = rest.find("\r\n");
        if (end == std::string_view::npos) return STATUS_BAD_REQUEST;
        if (end > FIELD_CAPACITY - 1) return STATUS_HEADER_TOO_LARGE;
        memcpy(request.fields[field], rest.data(), end);
        request.fields[field][end] = '\0';
        rest.remove_prefix(end + 2);
    }
    return strip_host(request.fields[IN_HOST]);
}
