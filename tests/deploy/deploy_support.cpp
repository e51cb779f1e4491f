#include "tests/deploy/deploy_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/support.hpp"

namespace deploy {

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
    // <root>/tests/deploy/deploy_support.cpp.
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
    dir_ = support::make_temp_dir("selvin-deploy-");
    // A group of its own, so that helpers the program starts (Chromium's
    // renderers, nginx's workers) can be ended with it.
    pid_ = support::spawn_program(std::move(argv), std::move(extra_environment), dir_ + "/stdout",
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

std::string child_process::stdout_text() const { return support::read_whole_file(dir_ + "/stdout"); }
std::string child_process::stderr_text() const { return support::read_whole_file(dir_ + "/stderr"); }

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

std::string install_build(const std::string& staging, const std::string& prefix) {
    finished run = run_program({"/usr/bin/env", "DESTDIR=" + staging, "cmake", "--install",
                                build_root(), "--prefix", prefix},
                               120s);
    if (run.exit_code() == 0) return "";
    return "cmake --install failed: " + run.out + run.err;
}

std::vector<std::string> usage_lines() {
    support::run_result run = support::run_selvin({});
    std::vector<std::string> lines;
    size_t start = 0;
    const std::string& text = run.err;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        for (size_t at; (at = line.find(SELVIN_BINARY)) != std::string::npos;)
            line.replace(at, std::strlen(SELVIN_BINARY), "selvin");
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string replace_required(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("not in the text: " + from);
    for (; at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string contrib_text(const std::string& name) {
    std::string text = support::read_whole_file(source_root() + "/contrib/" + name);
    if (text.empty()) throw std::runtime_error("contrib/" + name + " is missing or empty");
    return text;
}

nginx_proxy::nginx_proxy(int port, const std::string& http_context, int worker_connections) {
    std::string context = replace_required(http_context, "listen 80;",
                                           "listen 127.0.0.1:" + std::to_string(port) + ";");
    const std::string& dir = files_.root();
    // The workers run as www-data: a process of nobody would count
    // against the process limit selvin sets for nobody.
    files_.write_file("nginx.conf",
                      "daemon off;\n"
                      "master_process on;\n"
                      "worker_processes 1;\n"
                      "user www-data www-data;\n"
                      "pid " + dir + "/nginx.pid;\n"
                      "error_log " + dir + "/error.log warn;\n"
                      "worker_rlimit_nofile " + std::to_string(2 * worker_connections + 64) + ";\n"
                      "events { worker_connections " + std::to_string(worker_connections) + "; }\n"
                      "http {\n"
                      "    access_log " + dir + "/access.log;\n"
                      "    client_body_temp_path " + dir + "/client_body;\n"
                      "    proxy_temp_path " + dir + "/proxy;\n"
                      "    fastcgi_temp_path " + dir + "/fastcgi;\n"
                      "    uwsgi_temp_path " + dir + "/uwsgi;\n"
                      "    scgi_temp_path " + dir + "/scgi;\n" +
                      context + "}\n");
    process_.emplace(std::vector<std::string>{nginx_binary, "-p", dir + "/", "-c",
                                              dir + "/nginx.conf", "-e", dir + "/error.log"});
    bool ready = wait_until(
        [&] {
            int fd = support::connect_tcp(port);
            if (fd >= 0) ::close(fd);
            return fd >= 0 || !process_->running();
        },
        30s);
    if (!ready || !process_->running())
        throw std::runtime_error("nginx did not start: " + process_->stderr_text() +
                                 support::read_whole_file(dir + "/error.log"));
}

nginx_proxy::~nginx_proxy() {
    // SIGQUIT: a graceful stop; the master takes its workers along.
    if (process_) process_->stop(SIGQUIT, 30s);
}

std::string nginx_proxy::error_log() const {
    return support::read_whole_file(files_.path("error.log"));
}

}  // namespace deploy
