// The server's configuration, built once from the command line, and the
// helpers of the server process: diagnostics, sockets, the process tree.
#pragma once

#include <regex.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "http/records.hpp"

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

// Settings that only the start-up needs; `main` hands them to run_server.
struct startup_settings {
    const char* serve_dir;
    const char* user_name;
    const char* group_name;
    int32_t process_limit;
};

// Per-connection state; zero-filled before every accept.
struct connection {
    int32_t fd;
    sockaddr_storage client_address;
    char header_buffer[HEADER_CAPACITY];
    uint64_t fill_count;
    http_request request;
    http_response response;
};
static_assert(sizeof(sockaddr_storage) == 128);

// Process-wide: the termination handler needs them without arguments.
extern const char* program_name;
extern const char* unix_socket_path;

// diagnostics.cpp
/// Prints one diagnostic line on standard error.
void print_diagnostic(const char* format, va_list args);
/// Prints a diagnostic and returns.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// Prints a diagnostic and exits with status 1.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// Prints the usage message and exits with status 1.
[[noreturn]] void print_usage();

// util.cpp
/// Bounded base-10 conversion: the value, or 0 with *error_text set.
int64_t strtonum(const char* text, int64_t lowest, int64_t highest, const char** error_text);
namespace selvin {
/// Resizes block to count * size bytes; null with ENOMEM on overflow.
/// (In a namespace because the C library declares one of the same name.)
void* reallocarray(void* block, uint64_t count, uint64_t size);
}  // namespace selvin
/// Splits text at unescaped spaces into at most slot_count heap tokens: 0 or 1.
[[nodiscard]] int split_tokens(const char* text, char** slots, size_t slot_count);

// command_line.cpp
/// Parses and checks the command line into config and settings, compiling
/// the vhost patterns; every failure ends the process with status 1.
void parse_command_line(int argc, char** argv, server_config& config,
                        startup_settings& settings);

// socket.cpp
/// A bound, listening TCP socket for host (or loopback) and port, or fatal.
int sock_open_tcp(const char* host, const char* port);
/// A bound, listening UNIX-domain socket at path, mode 0666, owned by uid:gid.
int sock_open_unix(const char* path, uid_t uid, gid_t gid);
/// Removes the socket file at path, or fatal.
void sock_remove_unix(const char* path);
/// Sets receive and send time-outs: 0, or 1 after a warning.
[[nodiscard]] int sock_apply_timeouts(int fd, int seconds);
/// The client address as text ("uds" for a UNIX-domain peer): 0 or 1.
[[nodiscard]] int sock_get_inaddr_str(const sockaddr_storage& address, char* buf, size_t size);

// lifecycle.cpp
/// Installs handler (null: the default) for the four termination signals.
void set_signal_handlers(void (*handler)(int));
/// The supervisor's termination handler: cleans up, signals the group, exits 1.
[[noreturn]] void on_terminate_signal(int signal_number);
/// Sandbox hooks; on Linux they do nothing.
void sandbox_promise(const char* promises, const char* exec_promises);
void sandbox_reveal(const char* path, const char* permissions);
/// Starts the process tree and ends with the supervisor's exit status.
[[noreturn]] void run_server(const server_config& config, const startup_settings& settings);
/// Serves one request on conn and exits the connection child.
[[noreturn]] void serve_connection(connection& conn, const server_config& config);
/// Copies text into buf with every byte 0x00-0x1F and 0x7F written as \xNN,
/// so that a log field can never break a line or a field: 0, or 1 when cut.
int log_escape_field(const char* text, char* buf, size_t capacity);
/// Prints the access log line of a finished connection on standard output.
void log_access(const connection& conn);
