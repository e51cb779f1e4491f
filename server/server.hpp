// The server process: the command line, the listening socket, the process
// tree and its signals, the pipeline of one connection and the access log.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "base/records.hpp"
#include "sandbox/sandbox.hpp"

// Settings that only the start-up needs; `main` hands them to run_server,
// the serving program's to run_serving.
struct startup_settings {
    const char* serve_dir;
    const char* user_name;
    const char* group_name;
    int32_t process_limit;
};

// Per-connection state; the connection child zero-fills it before use.
struct connection {
    int32_t fd;
    sockaddr_storage client_address;
    char header_buffer[HEADER_CAPACITY];
    uint64_t fill_count;
    http_request request;
    http_response response;
};
static_assert(sizeof(sockaddr_storage) == 128);
static_assert(std::is_trivially_copyable_v<connection>);

// The -U path, or null when listening on TCP: the one option kept outside
// the configuration records, process-wide because the termination handler
// needs it without arguments (command_line.cpp sets it). The supervisor
// replaces it with its sealed copy (sandbox_seal) before it reveals it: its
// filter lets it remove that path alone, matched by the address of that
// very text, so the pointer must not change after the promise.
extern const char* unix_socket_path;

// command_line.cpp (both programs)
/// Parses and checks the command line into config and settings, compiling
/// the vhost patterns; every failure ends the process with status 1.
void parse_command_line(int argc, char** argv, server_config& config,
                        startup_settings& settings);
/// The same for the serving program, which gets the supervisor's command
/// line: all but the check that the socket file of -U does not exist, as
/// the supervisor has made it since.
void parse_serving_command_line(int argc, char** argv, server_config& config,
                                startup_settings& settings);
/// Prints the usage message and exits with status 1.
[[noreturn]] void print_usage();
/// Splits text at unescaped spaces into at most slot_count heap tokens: 0 or 1.
[[nodiscard]] int split_tokens(const char* text, char** slots, size_t slot_count);
namespace selvin {
/// Resizes block to count * size bytes; null with ENOMEM on overflow.
/// (In a namespace because the C library declares one of the same name.)
void* reallocarray(void* block, uint64_t count, uint64_t size);
}  // namespace selvin

// listener.cpp (the supervisor's program alone)
/// A bound, listening TCP socket for host (or loopback) and port, or fatal.
int sock_open_tcp(const char* host, const char* port);
/// A bound, listening UNIX-domain socket at path, mode 0666, owned by uid:gid.
int sock_open_unix(const char* path, uid_t uid, gid_t gid);
/// Removes the socket file at path, or fatal.
void sock_remove_unix(const char* path);
/// Sends state (say "READY=1") as one datagram to a service manager's
/// notification socket, socket_name as NOTIFY_SOCKET gives it: a path, or
/// '@' and an abstract name. 0 when sent or when socket_name is null or
/// empty (no service manager asked), 1 after a warning.
[[nodiscard]] int sock_notify(const char* socket_name, const char* state);

// socket.cpp (the serving program alone)
/// Sets receive and send time-outs: 0, or 1 after a warning.
[[nodiscard]] int sock_apply_timeouts(int fd, int seconds);
/// Shuts the sending side down, then reads and discards what the peer still
/// sends until it closes, for at most milliseconds and limit bytes: closing
/// with unread input would reset the connection and could destroy the
/// response before the client has read it.
void sock_drain(int fd, int milliseconds, size_t limit);
/// The client address as text ("uds" for a UNIX-domain peer): 0 or 1.
[[nodiscard]] int sock_get_inaddr_str(const sockaddr_storage& address, char* buf, size_t size);

// The process tree's policy, which both programs follow (constants).
/// What each process of the tree promises (sandbox_promise), for one kind of
/// listening socket: the supervisor after the fork, the serving process
/// after its privilege drop, a connection child right after its fork.
struct sandbox_promises {
    const char* supervisor;
    const char* serving;
    const char* connection;
};
inline constexpr sandbox_promises PROMISES_TCP = {"stdio", "stdio rpath proc inet",
                                                  "stdio rpath inet"};
inline constexpr sandbox_promises PROMISES_UNIX = {"stdio cpath", "stdio rpath proc unix",
                                                   "stdio rpath unix"};
/// The promises of this tree's processes: PROMISES_UNIX with -U, else
/// PROMISES_TCP.
inline const sandbox_promises& tree_promises() {
    return unix_socket_path != nullptr ? PROMISES_UNIX : PROMISES_TCP;
}
/// The signals that stop the whole tree: the supervisor's handler takes
/// each, and its filter lets it send each to its process group
/// (sandbox_stop_signals), one rule per signal of this list.
inline constexpr int termination_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
static_assert(std::size(termination_signals) <= SANDBOX_STOP_SIGNAL_CAPACITY);
/// The serving program's file name; it lies beside the supervisor's.
inline constexpr const char* SERVING_PROGRAM = "selvin-serving";
/// The environment variable in which the supervisor hands the serving
/// program the listening descriptor, the user id and the group id: the
/// serving program's whole environment (but a sanitizer's options in a
/// build with one), which it wipes as soon as it has read it.
inline constexpr const char* SERVING_HANDOVER = "SELVIN_SERVING";

// supervisor.cpp (the supervisor's program alone)
/// The supervisor's termination handler: removes the socket file, signals
/// the group, waits up to 5 seconds (STOP_WAIT_MILLISECONDS) for the tree
/// to end and exits 0 (1 when the file could not be removed or the tree had
/// not ended, which it then ends with SIGKILL).
[[noreturn]] void on_terminate_signal(int signal_number);
/// Starts the process tree and ends with the supervisor's exit status; the
/// serving process is the serving program, started with argv.
[[noreturn]] void run_server(const server_config& config, const startup_settings& settings,
                             char** argv);

// signals.cpp (both programs)
/// The four termination signals as a set.
sigset_t termination_set();
/// Installs handler (null: the default) for the four termination signals,
/// each blocking all four while it runs.
void set_signal_handlers(void (*handler)(int));

// serving.cpp (the serving program alone)
/// The serving program's start: takes the hand-over, sets the serving
/// process up and keeps children ready for the next connections, forever.
[[noreturn]] void run_serving(const server_config& config, const startup_settings& settings);

// coverage.cpp in a coverage build (SELVIN_COVERAGE), coverage_off.cpp,
// whose hooks do nothing, in any other (both programs)
/// Points this process's counters, and those of the processes it makes, at
/// SELVIN_COVERAGE_DIR/selvin, and makes their files writable for every
/// user; the program's first act.
void coverage_start() noexcept;
/// Remembers the directory SELVIN_COVERAGE_TREE_DIR of serve_dir, when it
/// is there, for the Landlock rules, and has the termination signals write
/// the serving process's counters before they end it; called before the
/// serving process confines itself.
void coverage_enter_tree(const char* serve_dir) noexcept;
/// Points the counters at that directory as it reads after the change of
/// root; called right after it.
void coverage_changed_root() noexcept;
/// Gives a connection child the default termination actions back (it
/// writes its counters at exit()) and one of the tree's subdirectories.
void coverage_leave_serving() noexcept;
/// Writes this process's counters now, with every signal held back until
/// they are written, for a process that leaves through _exit. noexcept,
/// like all of these: a call that cannot throw does not end the block it is
/// in, so the _exit after it is counted before the counters are written.
void coverage_dump() noexcept;
/// Holds every signal back, so that the exit() that follows writes the
/// counters whole.
void coverage_hold_signals() noexcept;
/// The signal a process of the tree asks for at its parent's death:
/// SIGKILL, or in a coverage build SIGTERM, which a process writing its
/// counters holds back until they are whole (SIGKILL would cut the file).
int coverage_death_signal() noexcept;
/// execve(path, argv, envp), with this process's counters written before
/// (the new image writes none of the old one's) and its signal mask, which
/// the program inherits, left as it was; when execve fails, the counters
/// start again from zero, to be written at exit().
/// (Without coverage: execve alone.)
void coverage_execve(const char* path, char** argv, char** envp) noexcept;

// connection.cpp (the serving program alone)
/// Serves one request on the accepted fd from the client at address (of
/// address_length bytes) and exits the connection child.
[[noreturn]] void serve_connection(int fd, const sockaddr_storage& address,
                                   socklen_t address_length, const server_config& config);

// access_log.cpp (the serving program alone)
/// The longest access log line, newline included: what a pipe takes in one
/// write without interleaving (PIPE_BUF).
inline constexpr size_t LOG_LINE_LIMIT = 4096;
/// Copies text into buf with every byte 0x00-0x1F, 0x7F and '\' written as
/// \xNN, so that a log field can never break a line or a field and reads
/// back as what was sent: 0, or 1 when cut.
int log_escape_field(const char* text, char* buf, size_t capacity);
/// Formats the five fields into line (LOG_LINE_LIMIT bytes, no terminator)
/// and sets *length: the target field is the path, then '?' and the query
/// when there is one; a line that would be longer is cut in its target (then
/// its host), which then ends with a lone backslash. 0, or 1 when even the
/// fixed fields do not fit.
[[nodiscard]] int log_format_line(const char* when, const char* client, int status,
                                  const char* host, const char* target, const char* query,
                                  char* line, size_t* length);
/// Writes the access log line of a finished connection to standard output,
/// in one write.
void log_access(const connection& conn);
