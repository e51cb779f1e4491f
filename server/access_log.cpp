#include <cstdio>
#include <ctime>

#include "server/server.hpp"

namespace {

constexpr size_t LOG_TIME_CAPACITY = 21;
constexpr size_t LOG_CLIENT_CAPACITY = 46;

// Escaping turns one byte into at most four.
char log_host[FIELD_CAPACITY * 4];
char log_target[TARGET_CAPACITY * 4];

// Standard output buffers the one log line of each connection child here,
// so that printing it takes no heap allocation; a line fits whole.
char log_output_buffer[32768];
static_assert(sizeof log_output_buffer >
              sizeof log_host + sizeof log_target + LOG_TIME_CAPACITY + LOG_CLIENT_CAPACITY + 16);

}  // namespace

void log_use_static_buffer() {
    setvbuf(stdout, log_output_buffer, _IOFBF, sizeof log_output_buffer);
}

int log_escape_field(const char* text, char* buf, size_t capacity) {
    static constexpr char hex[] = "0123456789abcdef";
    if (capacity == 0) return 1;
    size_t out = 0;
    for (const char* in = text; *in != '\0'; in++) {
        auto byte = static_cast<unsigned char>(*in);
        bool control = byte < 0x20 || byte == 0x7f;
        size_t needed = control ? 4 : 1;
        if (out + needed >= capacity) {
            buf[out] = '\0';
            return 1;
        }
        if (control) {
            buf[out++] = '\\';
            buf[out++] = 'x';
            buf[out++] = hex[byte >> 4];
            buf[out++] = hex[byte & 0xf];
        } else {
            buf[out++] = static_cast<char>(byte);
        }
    }
    buf[out] = '\0';
    return 0;
}

void log_access(const connection& conn) {
    char when[LOG_TIME_CAPACITY] = "";
    time_t now = time(nullptr);
    tm broken_down{};
    if (gmtime_r(&now, &broken_down) == nullptr ||
        strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &broken_down) == 0) {
        warn("strftime: Exceeded buffer capacity");
        when[0] = '\0';
    }
    char client[LOG_CLIENT_CAPACITY] = "";
    if (sock_get_inaddr_str(conn.client_address, client, sizeof client) != 0) {
        warn("sock_get_inaddr_str: Couldn't generate adress-string");
        client[0] = '\0';
    }
    // The buffers hold four bytes for every byte of the records' fields,
    // so escaping never cuts a field.
    (void)log_escape_field(conn.request.fields[IN_HOST], log_host, sizeof log_host);
    (void)log_escape_field(conn.request.target, log_target, sizeof log_target);
    printf("%s\t%s\t%d\t%s\t%s\n", when, client, conn.response.status, log_host, log_target);
}
