// Processes: the real selvin binary as the server under test, other
// programs spawned as a shell would start them, the children of a process
// and bounded waits.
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

#include "tests/support/trees.hpp"

namespace support {

using namespace std::chrono_literals;

/// The real selvin binary, started as a child with stdout and stderr going
/// to files; stopped by its process id on destruction if still running.
class server_process {
public:
    /// Starts selvin (or another program of the build, or a copy of one)
    /// with args (without the program name), with this process's
    /// environment plus environment ("NAME=value" words).
    explicit server_process(std::vector<std::string> args,
                            std::vector<std::string> environment = {},
                            std::string program = SELVIN_BINARY);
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
#if defined(SELVIN_COVERAGE)
    std::string served_;  // the -d directory, where the counters are collected
    bool made_counters_ = false;
#endif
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
/// The serving process's children made ahead of their connections, waiting
/// for one: each holds every socket the serving process holds (its listener)
/// and no other.
std::vector<process_entry> ready_children_of(pid_t serving);
/// The serving process's connection children: every child that is not
/// waiting for a connection (it has taken one, or is ending).
std::vector<process_entry> connection_children_of(pid_t serving);
/// Waits until the serving process has no connection child and sleeps in
/// poll or accept: it has made ready every child it could. False when that
/// did not come within bound.
bool wait_serving_idle(pid_t serving, std::chrono::milliseconds bound = 20s);
/// Ends every child waiting for a connection and waits until none of them
/// is left and the serving process is idle again, having made again what
/// it could: a tracer attached to the serving process before sees every
/// fork for the next connection. False when that did not come within
/// bound.
bool remake_ready_children(pid_t serving, std::chrono::milliseconds bound = 20s);
/// Whether pid has ended: it is gone, or only its zombie is left (whoever
/// inherited it may not reap it at once).
bool process_ended(pid_t pid);

}  // namespace support
