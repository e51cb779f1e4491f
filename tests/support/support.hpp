// Helpers shared by the tests: temporary served trees, the real selvin
// binary as a child process, and raw clients over TCP and UNIX sockets.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

using namespace std::chrono_literals;

/// A temporary served tree under /tmp, world-readable and searchable so
/// that the server's unprivileged user can read it; removed on destruction.
class temp_tree {
public:
    temp_tree();
    ~temp_tree();
    temp_tree(const temp_tree&) = delete;
    temp_tree& operator=(const temp_tree&) = delete;

    /// The absolute path of the tree's root directory.
    const std::string& root() const { return root_; }
    /// The absolute path of relative inside the tree.
    std::string path(std::string_view relative) const;
    /// Writes a file, creating missing parent directories (mode 0755).
    void write_file(std::string_view relative, std::string_view content, mode_t mode = 0644) const;
    /// Creates a directory and missing parents.
    void make_dir(std::string_view relative, mode_t mode = 0755) const;
    void make_symlink(std::string_view link_target, std::string_view relative) const;
    void make_fifo(std::string_view relative, mode_t mode = 0644) const;
    /// Binds a UNIX-domain socket file at relative and closes the socket.
    void make_socket_file(std::string_view relative) const;
    /// Sets the access and modification time, not following a symbolic link.
    void set_mtime(std::string_view relative, time_t when) const;
    void set_mode(std::string_view relative, mode_t mode) const;

private:
    std::string root_;
};

/// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

/// The real selvin binary, started as a child with stdout and stderr going
/// to files; stopped by its process id on destruction if still running.
class server_process {
public:
    /// Starts selvin with args (without the program name).
    explicit server_process(std::vector<std::string> args);
    ~server_process();
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    pid_t pid() const { return pid_; }
    /// Waits until the supervisor listens on 127.0.0.1:port and has forked
    /// the serving process.
    [[nodiscard]] bool wait_tcp_ready(int port, std::chrono::milliseconds bound = 20s) const;
    /// Waits until the supervisor listens on the UNIX-domain socket at path
    /// and has forked the serving process.
    [[nodiscard]] bool wait_unix_ready(const std::string& path,
                                       std::chrono::milliseconds bound = 20s) const;
    /// Sends signal to the supervisor and waits for it: its wait status.
    std::optional<int> stop(int signal_number = SIGTERM, std::chrono::milliseconds bound = 20s);
    /// Waits for the supervisor to end by itself: its wait status.
    std::optional<int> wait_exit(std::chrono::milliseconds bound = 20s);
    /// The pid of the serving process (the supervisor's only child), or -1.
    pid_t serving_pid() const;

    std::string stdout_text() const;
    std::string stderr_text() const;
    /// The access log lines written so far, without their newlines.
    std::vector<std::string> log_lines() const;
    /// Waits until at least count access log lines are there.
    [[nodiscard]] bool wait_log_lines(size_t count, std::chrono::milliseconds bound = 20s) const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;  // the wait status, once reaped
    std::string out_path_;
    std::string err_path_;
};

/// A served tree with a server on 127.0.0.1 and a free port: "-p PORT -h
/// 127.0.0.1 -d ROOT" followed by extra. Starting waits until it accepts.
struct running_server {
    explicit running_server(std::vector<std::string> extra = {});
    temp_tree tree;
    int port;
    std::optional<server_process> server;
    /// Restarts the server with other extra arguments on the same tree.
    void restart(std::vector<std::string> extra);
    /// Sends bytes and returns everything received until the server closes.
    std::string request(std::string_view bytes) const;
    /// Sends "GET target HTTP/1.1\r\nHost: host\r\n" + extra_lines + "\r\n".
    std::string get(std::string_view target, std::string_view host = "localhost",
                    std::string_view extra_lines = "") const;
};

/// Connects to 127.0.0.1:port, sends bytes, reads until EOF or bound.
std::string raw_request_tcp(int port, std::string_view bytes,
                            std::chrono::milliseconds bound = 40s);
/// The same over the UNIX-domain socket at path.
std::string raw_request_unix(const std::string& path, std::string_view bytes,
                             std::chrono::milliseconds bound = 40s);
/// Like raw_request_tcp, but shuts down the sending side after the bytes:
/// the server sees the end of the stream before any empty line.
std::string raw_request_half_closed(int port, std::string_view bytes,
                                    std::chrono::milliseconds bound = 40s);

/// A client socket connected to 127.0.0.1:port (with that receive buffer
/// size when it is positive), for a test that drives it by hand; -1 on failure.
int connect_tcp(int port, int receive_buffer = 0);
/// A client socket connected to the UNIX-domain socket at path; -1 on failure.
int connect_unix(const std::string& path);

/// A selvin that listens on a UNIX-domain socket in a temporary directory
/// of its own: "-U PATH -d ROOT" followed by extra. Starting waits until it
/// accepts and throws when it does not.
struct running_unix_server {
    /// path_length 0: a short name; else a path of exactly that many bytes.
    explicit running_unix_server(std::vector<std::string> extra = {}, size_t path_length = 0);
    temp_tree tree;
    temp_tree sockets;
    std::string socket_path;
    std::optional<server_process> server;
    /// Sends bytes and returns everything received until the server closes.
    std::string request(std::string_view bytes) const;
};

struct parsed_response {
    int status = 0;
    std::string status_line;                                   // without CR LF
    std::vector<std::pair<std::string, std::string>> fields;  // in wire order
    std::string body;
    /// The value of the first field of that name (exact case), or nullopt.
    std::optional<std::string> field(std::string_view name) const;
    /// The field names in wire order.
    std::vector<std::string> field_names() const;
};
/// Splits a raw response at its first CR LF CR LF; status 0 when malformed.
parsed_response parse_response(std::string_view raw);

/// The exact status page body the server sends for status and reason.
std::string status_page(int status, std::string_view reason);

/// Replaces the Date value of a raw response by "DATE", for exact compares.
std::string mask_date(std::string raw);
/// The same; the value that was replaced goes to *date unless date is null.
std::string mask_date(std::string raw, std::string* date);

/// The exact bytes of an error response as the server prepares it, with
/// its Date masked: Content-Type is its only field, except for 405, which
/// has Allow first. Without with_body it is the answer to a HEAD.
std::string error_response(int status, std::string_view reason, bool with_body = true);

/// The field names of a file response in wire order; with_range: of a 206.
std::vector<std::string> file_field_names(bool with_range = false);

struct content_type_case {
    const char* name;
    const char* type;
};
/// One file name for each extension the server knows, with its type.
const std::vector<content_type_case>& known_content_types();

/// The default listing header with every "{uri}" replaced by shown_uri.
std::string default_listing_header(std::string_view shown_uri);

/// size bytes that differ from their neighbours, so that a shifted range
/// or a lost chunk shows in a compare.
std::string patterned_bytes(size_t size);

/// Splits a line at its tabs: one more field than there are tabs.
std::vector<std::string> split_tabs(std::string_view line);

/// The whole content of a file; empty when it cannot be read.
std::string read_whole_file(const std::string& path);

struct run_result {
    std::optional<int> wait_status;  // nullopt when it did not end in time
    std::string out;
    std::string err;
};
/// Runs selvin with args to its end (killed after bound).
run_result run_selvin(std::vector<std::string> args, std::chrono::milliseconds bound = 20s);

/// Polls condition every 20 ms until it holds (true) or bound has passed
/// (false).
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound = 20s);

/// A new, empty directory /tmp/<prefix>XXXXXX, owned by the caller.
std::string make_temp_dir(const char* prefix);

/// Runs a shell command line, returns its exit status and standard output.
std::pair<int, std::string> run_shell(const std::string& command);

/// Forks and runs the program argv[0] with argv, this process's environment
/// plus extra_environment, standard input from /dev/null and standard output
/// and error in the files out_path and err_path (created or truncated). The
/// program starts with no signal blocked and every disposition at its
/// default, as a shell would start it; with own_group, in a process group of
/// its own (its id is the pid). Returns the pid; throws on failure.
pid_t spawn_program(std::vector<std::string> argv, std::vector<std::string> extra_environment,
                    const std::string& out_path, const std::string& err_path, bool own_group);

struct process_entry {
    pid_t pid;
    char state;  // the state letter of /proc/PID/stat
};
/// The processes whose parent is parent.
std::vector<process_entry> children_of(pid_t parent);
/// Whether pid has ended: it is gone, or only its zombie is left (whoever
/// inherited it may not reap it at once).
bool process_ended(pid_t pid);

}  // namespace support
