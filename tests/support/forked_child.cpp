// The forked child: change of root, dropped privileges and the collection
// of its socket, reply and standard error.
#include "tests/support/forked_child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#if defined(SELVIN_COVERAGE)
#include <sys/stat.h>

#include <cstdlib>

// The gcov runtime's own interface (gcc's <gcov.h> declares it for C only).
extern "C" void __gcov_dump();
#endif

namespace support {

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t wrote = write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(wrote));
    }
    return true;
}

// The child: never returns, and never touches the test framework.
[[noreturn]] void child_main(const child_options& options, uid_t nobody_uid, gid_t nobody_gid,
                             int socket_end, int reply_end, int err_end,
                             const std::function<std::string(int fd)>& work) {
    if (dup2(err_end, STDERR_FILENO) < 0) _exit(120);
    close(err_end);
    if (!options.root.empty() && (chroot(options.root.c_str()) != 0 || chdir("/") != 0))
        _exit(121);
    if (options.as_nobody) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 || setuid(nobody_uid) != 0)
            _exit(122);
    }
    std::string reply = work(socket_end);
    close(socket_end);
    if (!write_all(reply_end, reply)) _exit(123);
    close(reply_end);
#if defined(SELVIN_COVERAGE)
    // _exit writes no counters. They go, laid out as in the build
    // directory (the test programs' objects do not all have names of their
    // own), to SELVIN_COVERAGE_DIR/children, or inside the changed root to
    // the tree's counters directory (the test's tree has one), where the
    // harness collects them.
    (void)setenv("GCOV_PREFIX",
                 options.root.empty() ? SELVIN_COVERAGE_DIR "/children"
                                      : "/" SELVIN_COVERAGE_TREE_DIR "/children",
                 1);
    // The build directory's own depth: that of SELVIN_COVERAGE_DIR, less one.
    int depth = -1;
    for (const char* at = SELVIN_COVERAGE_DIR; *at != '\0'; at++) depth += *at == '/';
    (void)setenv("GCOV_PREFIX_STRIP", std::to_string(depth).c_str(), 1);
    (void)umask(0);
    __gcov_dump();
#endif
    _exit(0);
}

}  // namespace

child_outcome run_in_child(const child_options& options,
                           const std::function<std::string(int fd)>& work) {
    child_outcome outcome;
    uid_t nobody_uid = 65534;
    gid_t nobody_gid = 65534;
    // Looked up before the change of root, which hides the user database.
    if (const passwd* entry = getpwnam("nobody")) {
        nobody_uid = entry->pw_uid;
        nobody_gid = entry->pw_gid;
    }

#if defined(SELVIN_COVERAGE)
    // Where a child outside a changed root writes its counters, writable
    // for nobody too.
    (void)mkdir(SELVIN_COVERAGE_DIR, 0755);
    if (mkdir(SELVIN_COVERAGE_DIR "/children", 0777) == 0)
        (void)chmod(SELVIN_COVERAGE_DIR "/children", 0777);
#endif
    int sockets[2];
    int reply_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return outcome;
    const auto close_all = [&] {
        for (int fd : {sockets[0], sockets[1], reply_pipe[0], reply_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0) close(fd);
    };
    if (pipe2(reply_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        close_all();
        return outcome;
    }

    pid_t pid = fork();
    if (pid < 0) {
        close_all();
        return outcome;
    }
    if (pid == 0) {
        close(sockets[0]);
        close(reply_pipe[0]);
        close(err_pipe[0]);
        child_main(options, nobody_uid, nobody_gid, sockets[1], reply_pipe[1], err_pipe[1],
                   work);
    }
    close(sockets[1]);
    close(reply_pipe[1]);
    close(err_pipe[1]);

    // Drain all three at once, so that a child writing a long page never
    // waits for a parent that waits for it.
    const auto deadline = std::chrono::steady_clock::now() + options.bound;
    pollfd fds[3] = {{sockets[0], POLLIN, 0}, {reply_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[3] = {&outcome.sent, &outcome.reply, &outcome.err};
    int open_count = 3;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int ready = poll(fds, 3, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        for (int i = 0; i < 3; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    for (pollfd& entry : fds)
        if (entry.fd >= 0) close(entry.fd);

    int status = 0;
    pid_t reaped = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        reaped = waitpid(pid, &status, WNOHANG);
        if (reaped != 0) break;
        usleep(10000);
    }
    if (reaped == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return outcome;
    }
    if (reaped == pid) outcome.wait_status = status;
    outcome.finished = reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return outcome;
}

}  // namespace support
