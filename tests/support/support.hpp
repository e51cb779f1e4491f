// Helpers shared by the tests: temporary served trees, the real selvin
// binary as a child process, and raw clients over TCP and UNIX sockets.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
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
    /// Waits until a TCP connection to 127.0.0.1:port succeeds.
    [[nodiscard]] bool wait_tcp_ready(int port, std::chrono::milliseconds bound = 20s) const;
    /// Waits until a connection to the UNIX-domain socket at path succeeds.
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

struct run_result {
    std::optional<int> wait_status;  // nullopt when it did not end in time
    std::string out;
    std::string err;
};
/// Runs selvin with args to its end (killed after bound).
run_result run_selvin(std::vector<std::string> args, std::chrono::milliseconds bound = 20s);

/// Runs a shell command line, returns its exit status and standard output.
std::pair<int, std::string> run_shell(const std::string& command);

}  // namespace support
