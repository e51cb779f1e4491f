// Other programs than selvin under test (clients, nginx, Chromium,
// setpriv) as child processes stopped by their process id, and where the
// sources and the build are.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace support {

using namespace std::chrono_literals;

/// The root of the source tree these tests were compiled from.
std::string source_root();
/// The build directory: the one that holds the selvin binary under test.
std::string build_root();

/// Whether path names an executable file.
bool is_executable(const std::string& path);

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

}  // namespace support
