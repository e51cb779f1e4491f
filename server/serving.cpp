// The serving process: a program of its own (selvin-serving), which the
// supervisor starts afresh with its own command line, the listening socket
// and the ids it looked up. It sets itself up and forks every connection.
// It links nothing of the system's name service, so that it can be linked
// statically: the supervisor has done every lookup.
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "server/server.hpp"

namespace {

// A warning that any client can cause again and again (a refused fork at
// the process limit, an accept that fails while descriptors run out) is
// written at most once a second, with the count of those left out since.
struct warning_limit {
    timespec next;  // no warning before it; zero-filled, already past
    uint64_t left_out;
};

void warn_limited(warning_limit& limit, const char* call) {
    int error = errno;
    if (deadline_left_ms(limit.next) > 0) {
        limit.left_out++;
        return;
    }
    if (limit.left_out == 0)
        warn("%s: %s", call, strerror(error));
    else
        warn("%s: %s (%llu more left out since the last)", call, strerror(error),
             static_cast<unsigned long long>(limit.left_out));
    limit.next = deadline_after(1000);
    limit.left_out = 0;
}

// Every page the serving process writes between two forks is shared
// copy-on-write with the child just made, and the write copies it: the
// loop touches only its few words on the stack. The child builds its own
// zero-filled record from them.
[[noreturn]] void serve_forever(int listen_fd, const server_config& config) {
    const pid_t serving = getpid();
    warning_limit accept_warnings{};
    warning_limit fork_warnings{};
    for (;;) {
        sockaddr_storage address;
        socklen_t length = sizeof address;
        int fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
        if (fd == -1) {
            // An error of the listening socket itself would come back at
            // every call.
            if (errno == EBADF || errno == ENOTSOCK || errno == EINVAL || errno == EOPNOTSUPP ||
                errno == EFAULT)
                fatal("accept:");
            warn_limited(accept_warnings, "accept");
            continue;
        }
        pid_t child = fork();
        if (child == -1) {
            warn_limited(fork_warnings, "fork");
            close(fd);
            continue;
        }
        if (child == 0) {
            coverage_leave_serving();
            // It ends with the serving process, so that a stop which ends
            // the serving process (with SIGKILL, or by the end of its
            // supervisor) leaves nothing running; when the serving process
            // has ended already, it does not begin.
            if (prctl(PR_SET_PDEATHSIG, coverage_death_signal()) != 0 || getppid() != serving)
                _exit(1);
            // The connection child takes no other client's connection and
            // never forks: it closes the listening socket and gives both up
            // first.
            close(listen_fd);
            sandbox_promise(tree_promises().connection, nullptr);
            serve_connection(fd, address, length, config);
        }
        close(fd);
    }
}

[[noreturn]] void start_serving(int listen_fd, const server_config& config,
                                const startup_settings& settings, uid_t uid, gid_t gid) {
    // The supervisor's handler did not survive the start of this program,
    // which put back the default actions; the termination signals it
    // blocked across the start are let through again.
    sigset_t termination = termination_set();
    (void)sigprocmask(SIG_UNBLOCK, &termination, nullptr);
    coverage_enter_tree(settings.serve_dir);
    if (signal(SIGCHLD, SIG_IGN) == SIG_ERR) fatal("signal: Failed to set SIG_IGN on SIGCHLD");
    // Load the time-zone data while it is reachable: after the change of
    // root (and the sandbox, which reveals the served tree alone) every time
    // conversion would look for it again, on the heap.
    tzset();
    sandbox_reveal(settings.serve_dir, "r");
    sandbox_reveal(nullptr, nullptr);
    if (chdir(settings.serve_dir) == -1) fatal("chdir '%s':", settings.serve_dir);
    if (chroot(".") == -1) fatal("chroot .:");
    coverage_changed_root();
    if (setgroups(1, &gid) == -1) fatal("setgroups:");
    if (setgid(gid) == -1) fatal("setgid:");
    if (setuid(uid) == -1) fatal("setuid:");
    // The serving process ends with its supervisor (a change of user clears
    // the parent-death signal, so it is asked for after it), and its
    // connection children with it: a supervisor killed or ended by its own
    // filter leaves no process serving its port. The supervisor leads the
    // process group; a parent that is not its leader any more means it has
    // ended before the signal was asked for.
    if (prctl(PR_SET_PDEATHSIG, coverage_death_signal()) != 0) fatal("prctl PR_SET_PDEATHSIG:");
    if (getppid() != getpgrp()) fatal("the supervisor has ended");
    sandbox_promise(tree_promises().serving, nullptr);
    if (getuid() == 0) fatal("Won't run as root user");
    if (getgid() == 0) fatal("Won't run as root group");
    serve_forever(listen_fd, config);
}

// Takes the next decimal number, up to a space or the end, off rest: true
// when it is one and at most highest.
bool take_number(std::string_view& rest, uint64_t highest, uint64_t* value) {
    size_t space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), *value);
    return !word.empty() && error == std::errc{} && end == word.data() + word.size() &&
           *value <= highest;
}

// The descriptor handed over must be a listening stream socket: anything
// else would fail at every accept.
void check_listener(int fd) {
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == -1)
        fatal("%s: descriptor %d:", SERVING_HANDOVER, fd);
    length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == -1)
        fatal("%s: descriptor %d:", SERVING_HANDOVER, fd);
    if (type != SOCK_STREAM || listening == 0)
        fatal("%s: descriptor %d is not a listening stream socket", SERVING_HANDOVER, fd);
}

// The hand-over's text, name and all, overwritten where the program's
// environment lies, which /proc/PID/environ shows for as long as the
// process runs; then taken out of the environment.
void wipe_handover(char* value) {
    char* entry = value - strlen(SERVING_HANDOVER) - 1;
    memset(entry, 0, strlen(entry));
    (void)unsetenv(SERVING_HANDOVER);
}

}  // namespace

void run_serving(const server_config& config, const startup_settings& settings) {
    stdin_from_null();
    char* handed = getenv(SERVING_HANDOVER);
    if (handed == nullptr)
        fatal("%s is missing: the serving program is started by selvin itself", SERVING_HANDOVER);
    // "FD UID GID", as the supervisor writes it; nothing else does.
    std::string_view rest = handed;
    uint64_t listen_fd = 0;
    uint64_t uid = 0;
    uint64_t gid = 0;
    if (!take_number(rest, INT32_MAX, &listen_fd) || !take_number(rest, UINT32_MAX - 1, &uid) ||
        !take_number(rest, UINT32_MAX - 1, &gid) || !rest.empty())
        fatal("%s '%s': not a descriptor, a user id and a group id", SERVING_HANDOVER, handed);
    wipe_handover(handed);
    check_listener(static_cast<int>(listen_fd));
    start_serving(static_cast<int>(listen_fd), config, settings, static_cast<uid_t>(uid),
                  static_cast<gid_t>(gid));
}
