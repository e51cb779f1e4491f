// The serving process: a program of its own (selvin-serving), which the
// supervisor starts afresh with its own command line, the listening socket
// and the ids it looked up. It sets itself up and keeps children ready
// for the next connections.
// It links nothing of the system's name service, so that it can be linked
// statically: the supervisor has done every lookup.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// A connection child's start, in the child: it ends with the serving
// process, so that a stop which ends the serving process (with SIGKILL, or
// by the end of its supervisor) leaves nothing running; when the serving
// process has ended already, it does not begin.
void enter_child(pid_t serving) {
    coverage_leave_serving();
    if (prctl(PR_SET_PDEATHSIG, coverage_death_signal()) != 0 || getppid() != serving) _exit(1);
}

// The connection child takes no other client's connection and never
// forks: it closes the listening socket and gives both up before it reads
// a byte of its own connection.
[[noreturn]] void serve_accepted(int listen_fd, int fd, const sockaddr_storage& address,
                                 socklen_t length, const server_config& config) {
    close(listen_fd);
    sandbox_promise(tree_promises().connection, nullptr);
    serve_connection(fd, address, length, config);
}

// An error of the listening socket itself, which would come back at every
// accept.
bool is_listener_error(int error) {
    return error == EBADF || error == ENOTSOCK || error == EINVAL || error == EOPNOTSUPP ||
           error == EFAULT;
}

// How many children wait, made ahead, for the next connections: enough
// that a burst of connections finds one each while the serving process
// makes their replacements.
constexpr int READY_CHILDREN = 8;
// How long the serving process, when it could make none, waits for a
// connection before it tries again.
constexpr int READY_RETRY_MILLISECONDS = 100;

// A child made ahead of its connection waits in accept for one. It tells
// the serving process that it has it by closing its end of told, which
// makes the serving process fork its replacement. An accept that fails is
// written to told as its error number, for the serving process to warn of
// with one limit for every child; an error of the listener itself, on
// which the serving process ends, ends the child too.
[[noreturn]] void wait_ready(int listen_fd, int told, const server_config& config) {
    for (;;) {
        sockaddr_storage address;
        socklen_t length = sizeof address;
        int fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
        if (fd >= 0) {
            close(told);
            serve_accepted(listen_fd, fd, address, length, config);
        }
        const bool listener_error = is_listener_error(errno);
        unsigned char error = static_cast<unsigned char>(errno);
        (void)!write(told, &error, 1);
        if (listener_error) _exit(1);
    }
}

// The program's image, as the linker lays it out: its headers, text and
// read-only data from __ehdr_start up to __data_start, then its data and
// zero-filled memory up to _end.
extern "C" const char __ehdr_start[];
extern "C" char __data_start[];
extern "C" char _end[];

// How deep a connection's stack goes: a child serving a download holds
// 28 KiB of it.
constexpr size_t CONNECTION_STACK_BYTES = 32 * 1024;

// Writes that much of the stack below its caller's, so that each page of
// it is the child's own.
[[gnu::noinline]] void touch_stack() {
    volatile char depth[CONNECTION_STACK_BYTES];
    for (size_t at = 0; at < sizeof depth; at += 1024) depth[at] = 0;
}

// A fork maps no page of the program's file for the child, and shares its
// data copy-on-write: each page the connection then runs or writes would be
// a page fault on the way to the client. A child made ahead takes them
// while it waits, mapping every page of the program and copying every page
// of its data and stack that a connection may write. (A kernel before 5.14
// refuses the two advices; the faults then come as before.)
void take_page_faults_ahead() {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t image = reinterpret_cast<uintptr_t>(__ehdr_start) & ~(page - 1);
    const uintptr_t data = reinterpret_cast<uintptr_t>(__data_start) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(_end) + page - 1) & ~(page - 1);
    (void)madvise(reinterpret_cast<void*>(image), data - image, MADV_POPULATE_READ);
    (void)madvise(reinterpret_cast<void*>(data), end - data, MADV_POPULATE_WRITE);
    touch_stack();
}

// Closes every descriptor above standard error but the listening socket
// and the child's own end of its pipe: the ends that the serving process
// reads are not a child's to hold.
void close_all_but(int listen_fd, int own_end) {
    unsigned first = STDERR_FILENO + 1;
    for (int kept : {std::min(listen_fd, own_end), std::max(listen_fd, own_end)}) {
        const unsigned fd = static_cast<unsigned>(kept);
        if (fd < first) continue;
        if (fd > first) (void)close_range(first, fd - 1, 0);
        first = fd + 1;
    }
    (void)close_range(first, ~0u, 0);
}

// The serving process with no child ready (at the process limit, or when
// a pipe cannot be made): it accepts the next connection itself and forks
// for it, or closes it unanswered when the fork is refused.
void serve_one_after_accept(int listen_fd, const server_config& config, pid_t serving,
                            warning_limit& accept_warnings, warning_limit& fork_warnings) {
    sockaddr_storage address;
    socklen_t length = sizeof address;
    int fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (fd == -1) {
        if (is_listener_error(errno)) fatal("accept:");
        warn_limited(accept_warnings, "accept");
        return;
    }
    pid_t child = fork();
    if (child == -1) {
        warn_limited(fork_warnings, "fork");
        close(fd);
        return;
    }
    if (child == 0) {
        enter_child(serving);
        serve_accepted(listen_fd, fd, address, length, config);
    }
    close(fd);
}

// Makes a child ready in every free place of told (the serving process's
// ends of the ready children's pipes, -1 where there is none), until a
// pipe or a fork is refused. A refused fork loses no connection: the
// children there are take them, or the serving process itself.
void make_ready(int (&told)[READY_CHILDREN], int listen_fd, const server_config& config,
                pid_t serving) {
    for (int& place : told) {
        if (place >= 0) continue;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == -1) return;
        pid_t child = fork();
        if (child == 0) {
            enter_child(serving);
            close_all_but(listen_fd, ends[1]);
            take_page_faults_ahead();
            wait_ready(listen_fd, ends[1], config);
        }
        close(ends[1]);
        if (child == -1) {
            close(ends[0]);
            return;
        }
        place = ends[0];
    }
}

// The next connections' children are made before the connections arrive,
// so that a client does not wait for a fork: while one child serves, the
// next waits in accept. Every page the serving process writes between two
// forks is shared copy-on-write with the children just made, and the write
// copies it: the loop touches only its few words on the stack. Each child
// builds its own zero-filled record from them.
[[noreturn]] void serve_forever(int listen_fd, const server_config& config) {
    const pid_t serving = getpid();
    warning_limit accept_warnings{};
    warning_limit fork_warnings{};
    int told[READY_CHILDREN];
    for (int& place : told) place = -1;
    for (;;) {
        make_ready(told, listen_fd, config, serving);
        pollfd ready[READY_CHILDREN];
        nfds_t count = 0;
        for (int place : told)
            if (place >= 0) ready[count++] = {place, POLLIN, 0};
        if (count == 0) {
            // None could be made: it serves the next connection itself,
            // and tries again to make children once a moment has passed
            // without one (the children at the process limit may have
            // ended by then).
            pollfd listener = {listen_fd, POLLIN, 0};
            if (poll(&listener, 1, READY_RETRY_MILLISECONDS) == 1)
                serve_one_after_accept(listen_fd, config, serving, accept_warnings, fork_warnings);
            continue;
        }
        if (poll(ready, count, -1) == -1) continue;
        for (nfds_t i = 0; i < count; i++) {
            if (ready[i].revents == 0) continue;
            // A byte is the error of the child's accept, after which it
            // waits on; the end of the pipe, a child that has its
            // connection (or has ended).
            unsigned char error = 0;
            const ssize_t got = read(ready[i].fd, &error, 1);
            if (got == -1) continue;  // it is read again at the next poll
            if (got == 1) {
                errno = error;
                if (is_listener_error(errno)) fatal("accept:");
                warn_limited(accept_warnings, "accept");
                continue;
            }
            close(ready[i].fd);
            for (int& place : told)
                if (place == ready[i].fd) place = -1;
        }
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
