#include "tests/support/programs.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "tests/support/support.hpp"

namespace support {

namespace {

std::string parent_of(std::string path, int levels) {
    for (int i = 0; i < levels; ++i) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return "/";
        path.erase(slash);
    }
    return path;
}

}  // namespace

std::string source_root() {
    // CMake compiles every source by its absolute path: this file is
    // <root>/tests/support/programs.cpp.
    return parent_of(__FILE__, 3);
}

std::string build_root() { return parent_of(SELVIN_BINARY, 1); }

bool is_executable(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

child_process::child_process(std::vector<std::string> argv,
                             std::vector<std::string> extra_environment) {
    dir_ = make_temp_dir("selvin-program-");
    // A group of its own, so that helpers the program starts (Chromium's
    // renderers, nginx's workers) can be ended with it.
    pid_ = spawn_program(std::move(argv), std::move(extra_environment), dir_ + "/stdout",
                         dir_ + "/stderr", true);
}

child_process::~child_process() {
    if (pid_ > 0 && !reaped_) {
        // Not reaped yet, so the group id is still this program's own.
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ::unlink((dir_ + "/stdout").c_str());
    ::unlink((dir_ + "/stderr").c_str());
    ::rmdir(dir_.c_str());
}

std::optional<int> child_process::wait_exit(std::chrono::milliseconds bound) {
    if (reaped_) return status_;
    bool ended = wait_until(
        [&] {
            siginfo_t info{};
            // WNOWAIT leaves the zombie in place: while it exists, its pid
            // and so its group id cannot be given to another process.
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
                return false;
            return info.si_pid == pid_;
        },
        bound);
    if (!ended) return std::nullopt;
    // Whatever the program left in its group ends with it.
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
    return status_;
}

std::optional<int> child_process::stop(int signal_number, std::chrono::milliseconds bound) {
    if (reaped_) return status_;
    ::kill(pid_, signal_number);
    if (auto status = wait_exit(bound)) return status;
    ::kill(-pid_, SIGKILL);
    (void)wait_exit(bound);
    return std::nullopt;
}

bool child_process::running() { return !wait_exit(0ms).has_value(); }

std::string child_process::stdout_text() const { return read_whole_file(dir_ + "/stdout"); }
std::string child_process::stderr_text() const { return read_whole_file(dir_ + "/stderr"); }

int finished::exit_code() const {
    if (!wait_status || !WIFEXITED(*wait_status)) return -1;
    return WEXITSTATUS(*wait_status);
}

finished run_program(std::vector<std::string> argv, std::chrono::milliseconds bound,
                     std::vector<std::string> extra_environment) {
    child_process process(std::move(argv), std::move(extra_environment));
    finished result;
    result.wait_status = process.wait_exit(bound);
    if (!result.wait_status) process.stop(SIGKILL);
    result.out = process.stdout_text();
    result.err = process.stderr_text();
    return result;
}

}  // namespace support
