// Helpers of the deployment tests: where the sources and the build are,
// other programs (nginx, Chromium, setpriv) as child processes stopped by
// their process id, installing the build into a staging directory, and
// nginx in front of selvin with a configuration from contrib/.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace deploy {

using namespace std::chrono_literals;

/// The root of the source tree these tests were compiled from.
std::string source_root();
/// The build directory: the one that holds the selvin binary under test.
std::string build_root();

/// Whether path names an executable file.
bool is_executable(const std::string& path);

using support::wait_until;

/// A program started with its standard input from /dev/null and its
/// standard output and error in files; in a process group of its own, which
/// is killed on destruction if the program is still running.
class child_process {
public:
    explicit child_process(std::vector<std::string> argv,
                           std::vector<std::string> extra_environment = {});
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const { return pid_; }
    /// Waits for the program to end by itself: its wait status.
    std::optional<int> wait_exit(std::chrono::milliseconds bound);
    /// Sends signal_number to the program and waits for it: its wait status.
    /// When it has not ended within bound, kills its process group.
    std::optional<int> stop(int signal_number, std::chrono::milliseconds bound = 20s);
    bool running();

    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string dir_;
};

/// Runs argv to its end within bound (its process group is killed after
/// that): the wait status, or nullopt when it did not end in time.
struct finished {
    std::optional<int> wait_status;
    std::string out;
    std::string err;
    /// The exit status, or -1 when it did not exit normally.
    int exit_code() const;
};
finished run_program(std::vector<std::string> argv, std::chrono::milliseconds bound = 60s,
                     std::vector<std::string> extra_environment = {});

/// `DESTDIR=staging cmake --install <build> --prefix prefix`; the output of
/// cmake when it fails, else an empty string.
std::string install_build(const std::string& staging, const std::string& prefix);

/// The selvin usage message with the program's own path replaced by
/// "selvin", one string per line.
std::vector<std::string> usage_lines();

/// text with every from replaced by to; throws when from is not in it, so
/// that a shipped file that changed under a test fails the test loudly.
std::string replace_required(std::string text, const std::string& from, const std::string& to);

/// The text of contrib/name in the source tree.
std::string contrib_text(const std::string& name);

/// Debian's nginx on 127.0.0.1:port, with http_context (a shipped file of
/// contrib/, say, with its "listen 80;" replaced here) inside its http
/// block; everything of nginx's in a temporary folder. Its workers run as
/// www-data. Starting waits until it accepts and throws when it does not;
/// destruction stops it gracefully.
class nginx_proxy {
public:
    nginx_proxy(int port, const std::string& http_context, int worker_connections = 64);
    ~nginx_proxy();
    nginx_proxy(const nginx_proxy&) = delete;
    nginx_proxy& operator=(const nginx_proxy&) = delete;

    std::string error_log() const;

private:
    support::temp_tree files_;
    std::optional<child_process> process_;
};

inline const char* const nginx_binary = "/usr/sbin/nginx";

}  // namespace deploy
