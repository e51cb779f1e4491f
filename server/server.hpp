// The server process: the command line, the listening socket, the process
// tree and its signals, the pipeline of one connection and the access log.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/records.hpp"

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

// Process-wide, because the termination handler needs it without
// arguments: the -U path, or null when listening on TCP.
extern const char* unix_socket_path;

// command_line.cpp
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

// listener.cpp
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

// socket.cpp
/// Sets receive and send time-outs: 0, or 1 after a warning.
[[nodiscard]] int sock_apply_timeouts(int fd, int seconds);
/// Shuts the sending side down, then reads and discards what the peer still
/// sends until it closes, for at most milliseconds and limit bytes: closing
/// with unread input would reset the connection and could destroy the
/// response before the client has read it.
void sock_drain(int fd, int milliseconds, size_t limit);
/// The client address as text ("uds" for a UNIX-domain peer): 0 or 1.
[[nodiscard]] int sock_get_inaddr_str(const sockaddr_storage& address, char* buf, size_t size);

// process.cpp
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
/// The signals that stop the whole tree.
inline constexpr int termination_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
/// The serving program's file name; it lies beside the supervisor's.
inline constexpr const char* SERVING_PROGRAM = "selvin-serving";
/// The environment variable in which the supervisor hands the serving
/// program the listening descriptor, the user id and the group id: the
/// serving program's whole environment (but a sanitizer's options in a
/// build with one), which it wipes as soon as it has read it.
inline constexpr const char* SERVING_HANDOVER = "SELVIN_SERVING";
/// The supervisor's termination handler: removes the socket file, signals
/// the group, waits up to 5 seconds for the tree to end and exits 0 (1 when
/// the file could not be removed or the tree had not ended, which it then
/// ends with SIGKILL).
[[noreturn]] void on_terminate_signal(int signal_number);
/// Starts the process tree and ends with the supervisor's exit status; the
/// serving process is the serving program, started with argv.
[[noreturn]] void run_server(const server_config& config, const startup_settings& settings,
                             char** argv);

// signals.cpp
/// The four termination signals as a set.
sigset_t termination_set();
/// Installs handler (null: the default) for the four termination signals,
/// each blocking all four while it runs.
void set_signal_handlers(void (*handler)(int));

// serving.cpp
/// The serving program's start: takes the hand-over, sets the serving
/// process up and forks every connection, forever.
[[noreturn]] void run_serving(const server_config& config, const startup_settings& settings);

// sandbox.cpp (sandbox_off.cpp in a build without the sandbox)
/// Ends the start-up when the kernel cannot filter system calls; warns once
/// when it has no Landlock, which leaves the file system to the change of
/// root and the filter.
void sandbox_check_kernel();
/// Gives up every group of system operations not named in promises: a
/// call outside them ends the process. A later call can only narrow.
void sandbox_promise(const char* promises, const char* exec_promises);
/// Keeps permissions on path; two nulls close the list and lock it. A path
/// revealed with "c" must be text that sandbox_seal returned.
void sandbox_reveal(const char* path, const char* permissions);
/// A copy of text on a page of its own, read-only, which no process that
/// holds cpath can unmap, remap or make writable: the filter matches the
/// removal of a path by the address of its text, so that text must never
/// change. Fatal when it cannot be made.
const char* sandbox_seal(const char* text);
/// Lets the process end child, and no other process, with SIGKILL once it
/// has promised: the supervisor, whose stop must end a serving process that
/// does not end by its termination signal. Before the first promise.
void sandbox_keep_child(pid_t child);

// The promise words, as bits; a process holds the union of those it named.
enum sandbox_promise_word : uint32_t {
    PROMISE_STDIO = 1u << 0,
    PROMISE_RPATH = 1u << 1,
    PROMISE_CPATH = 1u << 2,
    PROMISE_PROC = 1u << 3,
    PROMISE_INET = 1u << 4,
    PROMISE_UNIX = 1u << 5,
    // Named by no promise string: held by a process that made its children
    // before its first promise (the supervisor), which stops them with its
    // termination signal to their process group.
    PROMISE_STOP_GROUP = 1u << 6,
    // Named by no promise string: held by every process but one that holds
    // cpath. Unmapping, remapping or changing the protection of memory
    // could make the sealed text of a path it may remove writable, and its
    // removal is matched by that text's address (sandbox_seal).
    PROMISE_REMAP = 1u << 7,
};
inline constexpr uint32_t PROMISE_ALL = (1u << 8) - 1;

// The permissions of one revealed path, as bits.
enum sandbox_permission : uint32_t {
    REVEAL_READ = 1u << 0,     // "r"
    REVEAL_WRITE = 1u << 1,    // "w"
    REVEAL_EXECUTE = 1u << 2,  // "x"
    REVEAL_CREATE = 1u << 3,   // "c": make and remove the path
};

struct sandbox_path {
    const char* path;  // the caller's own text, kept as given
    uint32_t permissions;
};
inline constexpr size_t SANDBOX_PATH_CAPACITY = 8;

// sandbox_rules.cpp
/// One comparison of 32 bits of one argument of a system call:
/// (those bits & mask) == value.
struct sandbox_arg_test {
    uint8_t arg;    // 0 to 5
    uint8_t upper;  // 1: the upper half of the 64-bit argument
    uint32_t mask;
    uint32_t value;
    // 1: value is the id of the process that installs the filter, filled in
    // then (a process's own id is not known before it runs).
    uint8_t own_pid = 0;
    // 1: value is the id of the one child that the process may end
    // (sandbox_keep_child); the rule is left out when it named none.
    uint8_t kept_child = 0;
};
inline constexpr size_t SANDBOX_TEST_CAPACITY = 4;
/// A call that a promise word allows, when every test holds (always,
/// without tests).
struct sandbox_call_rule {
    uint32_t word;
    int32_t number;
    uint32_t test_count;
    sandbox_arg_test tests[SANDBOX_TEST_CAPACITY];
};
inline constexpr size_t SANDBOX_RULE_CAPACITY = 128;
/// The calls each promise word allows, grouped by word.
extern const std::span<const sandbox_call_rule> sandbox_rules;
/// What a sanitizer's report needs besides (empty in a build without one).
extern const std::span<const sandbox_call_rule> sandbox_sanitizer_rules;
/// What writing a coverage build's counters needs besides (empty in any
/// other build).
extern const std::span<const sandbox_call_rule> sandbox_coverage_rules;
/// Calls that every process is answered ENOSYS for, as by a kernel that
/// lacks them, instead of being ended.
extern const std::span<const int32_t> sandbox_absent_calls;

// sandbox_filter.cpp
/// Installs a system-call filter that allows the calls of the words in
/// allowed. With previous 0 every other call ends the process; otherwise
/// the filter stacks on one that allowed previous and only ends the calls
/// of the words given up. cpath removes only the paths revealed with "c",
/// by the very text revealed; kept_child (0: none) is the one process the
/// stop-group rules let it end with SIGKILL. 0, or 1 with errno set.
[[nodiscard]] int sandbox_install_filter(uint32_t allowed, uint32_t previous,
                                         const sandbox_path* paths, size_t path_count,
                                         pid_t kept_child);
/// 0 when the kernel can filter system calls and end a process for one,
/// else 1 with errno set.
[[nodiscard]] int sandbox_filter_available();

// sandbox_landlock.cpp
/// The Landlock ABI version of the running kernel, or 0 without Landlock
/// (errno then tells why); asked once per process tree.
int sandbox_landlock_abi();
/// Restricts the file system to paths (nothing else, no TCP bind or
/// connect, no abstract UNIX socket outside the domain; with
/// scope_signals, no signal outside it either): 0, 1 with errno set, or 0
/// at once without Landlock.
[[nodiscard]] int sandbox_landlock_restrict(const sandbox_path* paths, size_t path_count,
                                            bool scope_signals);

#if defined(SELVIN_COVERAGE)
// coverage.cpp (a coverage build only)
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
/// The directories this process may write its counters to, for its
/// Landlock rules: SELVIN_COVERAGE_DIR/selvin, then the tree's once
/// coverage_enter_tree found it. Their count.
size_t coverage_directories(const char* directories[2]) noexcept;
/// Writes this process's counters now, with every signal held back until
/// they are written, for a process that leaves through _exit. noexcept,
/// like all of these: a call that cannot throw does not end the block it is
/// in, so the _exit after it is counted before the counters are written.
void coverage_dump() noexcept;
/// Holds every signal back, so that the exit() that follows writes the
/// counters whole.
void coverage_hold_signals() noexcept;
/// execve(path, argv, envp), with this process's counters written before
/// (the new image writes none of the old one's) and its signal mask, which
/// the program inherits, left as it was; when execve fails, the counters
/// start again from zero, to be written at exit().
void coverage_execve(const char* path, char** argv, char** envp) noexcept;
#endif
// connection.cpp
/// Serves one request on the accepted fd from the client at address (of
/// address_length bytes) and exits the connection child.
[[noreturn]] void serve_connection(int fd, const sockaddr_storage& address,
                                   socklen_t address_length, const server_config& config);

// access_log.cpp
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
