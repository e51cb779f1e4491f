#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "http/http.hpp"

namespace {

constexpr const char WELL_KNOWN[] = "/.well-known/";

// Removes segment text [from, to) and the '/' that follows it, if any.
void remove_range(char* from, char* to) {
    memmove(from, to, strlen(to) + 1);
}

// Percent-encoded as %XX with upper-case digits: every byte below 0x21,
// 0x7F and every byte above it. In a path also '%', '#' and '?': left as
// they are, a name holding %25 would lead elsewhere, one holding '#' would
// be cut there, and one holding '?' would start a query.
bool escaped_in_query(unsigned char byte) {
    return byte < 0x21 || byte >= 0x7f;
}
bool escaped_in_path(unsigned char byte) {
    return escaped_in_query(byte) || byte == '%' || byte == '#' || byte == '?';
}

// Room is asked for before each byte, so that the longest piece (three
// bytes) and the terminator always fit: for 4096 bytes, encoding stops once
// more than 4091 bytes are out.
constexpr hex_escape path_encoding{escaped_in_path, "%", HEX_UPPER, 5};
constexpr hex_escape query_encoding{escaped_in_query, "%", HEX_UPPER, 5};

// The client is sent to target, the canonical form of its request: 0, or
// 431 when the Location does not fit its field.
int fill_redirect(const char* target, const http_request& request, http_response& response,
                  const server_config& config, const vhost* host) {
    response.status = STATUS_MOVED_PERMANENTLY;
    // A target too long to encode whole gives a Location longer than the
    // field anyway, which fails below.
    char encoded_target[TARGET_CAPACITY];
    (void)http_encode_location(target, encoded_target, sizeof encoded_target);
    // The redirect keeps the query, unless it would not fit: the path alone
    // still leads to the resource. An empty query is no query.
    char encoded_query[TARGET_CAPACITY];
    const char* query = "";
    if (request.query[0] != '\0' &&
        http_encode_query(request.query, encoded_query, sizeof encoded_query) == 0)
        query = encoded_query;
    char* location = response.fields[OUT_LOCATION];
    int failed = 0;
    if (config.vhost_count == 0) {
        failed = format_bounded(location, FIELD_CAPACITY, "%s%s%s", encoded_target,
                                query[0] != '\0' ? "?" : "", query);
        if (failed != 0 && query[0] != '\0')
            failed = format_bounded(location, FIELD_CAPACITY, "%s", encoded_target);
    } else {
        const char* name;
        if (request.fields[IN_HOST][0] != '\0')
            name = host->canonical_host;
        else
            name = config.host != nullptr ? config.host : "localhost";
        in6_addr address;
        bool is_ipv6 = inet_pton(AF_INET6, name, &address) == 1;
        bool with_port = config.port != nullptr && strcmp(config.port, "80") != 0;
        for (const char* kept : {query, ""}) {
            failed = format_bounded(location, FIELD_CAPACITY, "//%s%s%s%s%s%s%s%s",
                                    is_ipv6 ? "[" : "", name, is_ipv6 ? "]" : "",
                                    with_port ? ":" : "", with_port ? config.port : "", encoded_target,
                                    kept[0] != '\0' ? "?" : "", kept);
            if (failed == 0 || query[0] == '\0') break;
        }
    }
    return failed != 0 ? STATUS_HEADER_TOO_LARGE : 0;
}

const vhost* select_vhost(const http_request& request, const server_config& config) {
    for (uint64_t i = 0; i < config.vhost_count; i++)
        if (regexec(&config.vhosts[i].compiled, request.fields[IN_HOST], 0, nullptr, 0) == 0)
            return &config.vhosts[i];
    return nullptr;
}

// Rewrites target (TARGET_CAPACITY bytes) by the first map whose prefix
// matches and that applies to the selected host: 0, or 431 when the
// replacement does not fit.
int apply_map(char* target, const server_config& config, const vhost* host) {
    for (uint64_t i = 0; i < config.map_count; i++) {
        const map& candidate = config.maps[i];
        size_t prefix_length = strlen(candidate.from_prefix);
        if (strncmp(target, candidate.from_prefix, prefix_length) != 0) continue;
        bool applies = config.vhost_count == 0 || candidate.canonical_host == nullptr ||
                       strcmp(candidate.canonical_host, host->canonical_host) == 0;
        if (!applies) continue;
        // Try the prepend on a copy, so that the target stays whole on failure.
        char mapped[TARGET_CAPACITY];
        strcpy(mapped, target + prefix_length);
        if (prepend_text(mapped, sizeof mapped, candidate.to_prefix) != 0)
            return STATUS_HEADER_TOO_LARGE;
        strcpy(target, mapped);
        return 0;
    }
    return 0;
}

int resolve(const http_request& request, http_response& response, const server_config& config) {
    // The working copy of the target, which every step edits in place.
    char target[TARGET_CAPACITY];
    memcpy(target, request.target, TARGET_CAPACITY);
    target[TARGET_CAPACITY - 1] = '\0';
    if (target[0] != '/') return STATUS_BAD_REQUEST;
    normalize_path(target);

    const vhost* host = nullptr;
    if (config.vhost_count > 0) {
        host = select_vhost(request, config);
        if (host == nullptr) return STATUS_NOT_FOUND;
        if (host->uri_prefix != nullptr &&
            prepend_text(target, TARGET_CAPACITY, host->uri_prefix) != 0)
            return STATUS_HEADER_TOO_LARGE;
    }
    if (int status = apply_map(target, config, host)) return status;
    if (target[0] != '/') return STATUS_BAD_REQUEST;
    normalize_path(target);

    // The path is formed here once and carried in the response, so that
    // what is tested is what selection serves.
    char* path = response.path;
    if (target_fs_path(host, target, path, TARGET_CAPACITY) != 0) return STATUS_HEADER_TOO_LARGE;
    struct stat target_status;
    if (stat(path, &target_status) == -1) return status_from_errno(errno, FS_LOOKUP);

    bool slash_added = false;
    if (S_ISDIR(target_status.st_mode)) {
        size_t length = strlen(target);
        if (length == TARGET_CAPACITY - 1) return STATUS_HEADER_TOO_LARGE;
        if (target[length - 1] != '/') {
            target[length] = '/';
            target[length + 1] = '\0';
            slash_added = true;
        }
    }

    // No segment may begin with '.', except below /.well-known/.
    if (strstr(target, "/.") != nullptr && strncmp(target, WELL_KNOWN, sizeof WELL_KNOWN - 1) != 0)
        return STATUS_FORBIDDEN;

    bool redirect = strcmp(target, request.target) != 0 ||
                    (config.vhost_count > 0 &&
                     strcmp(request.fields[IN_HOST], host->canonical_host) != 0);
    if (redirect) {
        path[0] = '\0';  // a redirect names no file
        return fill_redirect(target, request, response, config, host);
    }
    // A target can be canonical with the slash added above, when a map
    // took away the one it had: its path ends in '/' as well. The vhost's
    // directory before it makes the path the longer text, with a bound of
    // its own.
    if (slash_added) {
        size_t length = strlen(path);
        if (length == TARGET_CAPACITY - 1) return STATUS_HEADER_TOO_LARGE;
        path[length] = '/';
        path[length + 1] = '\0';
    }
    return http_select_resource(request, response, config, host, target_status);
}

}  // namespace

void http_build_response(const http_request& request, http_response& response,
                         const server_config& config) {
    memset(&response, 0, sizeof response);
    // The one place where a failure of resolution or selection becomes
    // its status page, replacing whatever was prepared.
    if (int status = resolve(request, response, config))
        http_fill_error(request, response, status);
}

void normalize_path(char* path) {
    // `segment` is where the current segment starts, just after its '/'.
    char* segment = path + 1;
    while (*segment != '\0') {
        char* end = strchr(segment, '/');
        size_t length = end != nullptr ? static_cast<size_t>(end - segment) : strlen(segment);
        char* next = end != nullptr ? end + 1 : segment + length;
        if (length == 0) {
            remove_range(segment, next);  // "//": drop one of the slashes
        } else if (length == 1 && segment[0] == '.') {
            remove_range(segment, next);
        } else if (length == 2 && segment[0] == '.' && segment[1] == '.') {
            // Drop the previous segment too; the leading '/' always stays.
            char* previous = segment - 1;
            if (previous > path) {
                previous--;
                while (previous > path && previous[-1] != '/') previous--;
                if (previous == path) previous = path + 1;
            } else {
                previous = segment;
            }
            remove_range(previous, next);
            segment = previous;
        } else {
            segment = next;
        }
    }
}

int prepend_text(char* buf, size_t capacity, const char* prefix) {
    size_t text_length = strlen(buf);
    size_t prefix_length = strlen(prefix);
    if (text_length + prefix_length + 1 > capacity) return 1;
    memmove(buf + prefix_length, buf, text_length + 1);
    memcpy(buf, prefix, prefix_length);
    return 0;
}

int target_fs_path(const vhost* host, const char* target, char* buf, size_t capacity) {
    const char* dir = host != nullptr ? host->dir : "";
    const char* rest = strcmp(target, "/") == 0 ? "." : target + 1;
    return format_bounded(buf, capacity, "%s%s", dir, rest);
}

int http_encode_location(const char* target, char* out, size_t capacity) {
    return escape_hex(target, out, capacity, path_encoding);
}

int http_encode_query(const char* query, char* out, size_t capacity) {
    return escape_hex(query, out, capacity, query_encoding);
}
