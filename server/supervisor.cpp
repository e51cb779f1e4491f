#include <grp.h>
#include <linux/capability.h>
#include <limits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "server/server.hpp"

namespace {

void write_signal_safe(const char* text) {
    (void)write_all(STDERR_FILENO, text, strlen(text));
}

// Turns the wait status of the serving process into the supervisor's own.
int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return WTERMSIG(wait_status) + (WCOREDUMP(wait_status) ? 128 : 0);
    return 1;
}

// How long a stop waits for the tree to end. The serving process and every
// connection child end on the signal at once (its default action), so only
// a process that is stopped, stuck in the kernel or that ignores the signal
// makes it last; what is left then is ended with SIGKILL, which is waited
// for as long again.
constexpr int STOP_WAIT_MILLISECONDS = 5000;

// The serving process while it has not been reaped (0 after): its id is
// its own until then, so that a SIGKILL to it never reaches a process that
// took the id over. The termination handler reads it.
volatile sig_atomic_t serving_pid = 0;

// Reaps ended, clearing serving_pid when it is the serving process.
void note_reaped(pid_t ended) {
    if (ended > 0 && ended == serving_pid) serving_pid = 0;
}

// Reaps children until none is left (true) or the time has passed
// (false), with async-signal-safe calls only: the termination handler runs
// it. The supervisor is the subreaper of its tree, so the connection
// children of a serving process that has ended are its children then, and
// are waited for too.
bool reap_tree(int milliseconds) {
    const timespec deadline = deadline_after(milliseconds);
    for (;;) {
        int wait_status = 0;
        pid_t ended = waitpid(-1, &wait_status, WNOHANG);
        note_reaped(ended);
        if (ended > 0 || (ended == -1 && errno == EINTR)) continue;
        if (ended == -1) return true;  // ECHILD: the whole tree has ended
        if (deadline_left_ms(deadline) == 0) return false;
        timespec pause{0, 10 * 1000000};
        (void)nanosleep(&pause, nullptr);
    }
}

// Blocks (or unblocks) the termination signals of this process.
void block_termination(int how) {
    sigset_t set = termination_set();
    (void)sigprocmask(how, &set, nullptr);
}

[[noreturn]] void end_supervisor(int status) {
    // The handler would remove the socket file a second time and end with
    // a false error and the wrong status.
    block_termination(SIG_BLOCK);
    if (unix_socket_path != nullptr) sock_remove_unix(unix_socket_path);
    exit(status);
}

void keep_supervisor_capabilities();

// True while the supervisor confines itself, after it has started the
// serving process: a failure there ends it through fatal, and a server
// that cannot confine itself must not go on serving without its
// supervisor, nor leave its socket file behind.
bool confining = false;

// Removes the socket file, sends signal_number to the process group and
// reaps the tree for at most STOP_WAIT_MILLISECONDS, with async-signal-safe calls only
// (the termination handler runs it): true when all of it was done, false
// after saying on standard error what was not.
bool stop_tree(int signal_number) {
    int unlink_errno = 0;
    if (unix_socket_path != nullptr && unlink(unix_socket_path) == -1) unlink_errno = errno;
    // The stop must reach the serving process and every connection child
    // even when the socket file cannot be removed. (Without CAP_KILL, as
    // under a capability bounding set that lacks it, this root process
    // cannot signal them: they run as another user. A service manager then
    // signals them itself.)
    kill(0, signal_number);
    // Only async-signal-safe output here: no stdio.
    if (unlink_errno != 0) {
        const char* error = strerrordesc_np(unlink_errno);
        if (program_name != nullptr) {
            write_signal_safe(program_name);
            write_signal_safe(": ");
        }
        write_signal_safe("unlink '");
        write_signal_safe(unix_socket_path);
        write_signal_safe("': ");
        write_signal_safe(error != nullptr ? error : "Unknown error");
        write_signal_safe("\n");
    }
    bool ended = reap_tree(STOP_WAIT_MILLISECONDS);
    if (!ended) {
        // A process of the tree held the stop back (it ignores the signal,
        // or is stopped): nothing may go on serving after a stop. The
        // connection children end with the serving process (their
        // parent-death signal); the supervisor, in the same group, must
        // not end by it itself.
        // (Without CAP_KILL the kill fails, and a service manager ends them.)
        bool sent = serving_pid != 0 && kill(serving_pid, SIGKILL) == 0;
        bool killed = sent && reap_tree(STOP_WAIT_MILLISECONDS);
        if (program_name != nullptr) {
            write_signal_safe(program_name);
            write_signal_safe(": ");
        }
        // The message names the wait it had, in whole seconds.
        static_assert(STOP_WAIT_MILLISECONDS == 5 * 1000);
        write_signal_safe("the serving process or a connection child has not ended within 5 "
                          "seconds");
        write_signal_safe(!sent    ? "\n"
                          : killed ? "; ended with SIGKILL\n"
                                   : ", nor after SIGKILL\n");
    }
    return unlink_errno == 0 && ended;
}

// At the exit of a supervisor that failed to confine itself: the tree
// stopped as a termination signal stops it. Its own termination signals
// are blocked, so that the signal to the group does not end it before it
// has reaped the tree.
void end_tree_of_failed_supervisor() {
    if (!confining) return;
    block_termination(SIG_BLOCK);
    (void)stop_tree(SIGTERM);
}

[[noreturn]] void supervise(pid_t serving) {
    confining = true;
    if (atexit(end_tree_of_failed_supervisor) != 0) {
        warn("atexit: the tree could not be bound to the supervisor's exit");
        end_tree_of_failed_supervisor();
        exit(1);
    }
    keep_supervisor_capabilities();
    sandbox_keep_child(serving);
    sandbox_stop_signals(termination_signals);
    if (unix_socket_path != nullptr)
        sandbox_reveal(unix_socket_path, "c");
    else
        sandbox_reveal("/", "");
    sandbox_reveal(nullptr, nullptr);
    sandbox_promise(tree_promises().supervisor, nullptr);
    confining = false;
    // Until the serving process ends; its connection children end with it
    // (their parent-death signal).
    int status = 1;
    for (;;) {
        // Which child ended is read first and the child reaped with the
        // termination signals held back, so that the handler never sends
        // its SIGKILL to an id that is no longer the serving process's.
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) == -1) {
            if (errno == EINTR) continue;
            break;  // ECHILD: no child left
        }
        block_termination(SIG_BLOCK);
        int wait_status = 0;
        pid_t ended = waitpid(info.si_pid, &wait_status, 0);
        note_reaped(ended);
        block_termination(SIG_UNBLOCK);
        if (ended == serving) {
            status = exit_status_of(wait_status);
            break;
        }
    }
    end_supervisor(status);
}

// The serving program's file, beside the supervisor's own (the same
// directory as /proc/self/exe, which names the file and not a link to it),
// or fatal: a server that could not start its serving process does not
// start at all.
void find_serving_program(char* path, size_t capacity) {
    ssize_t length = readlink("/proc/self/exe", path, capacity);
    if (length < 0) fatal("readlink /proc/self/exe:");
    if (static_cast<size_t>(length) >= capacity) fatal("readlink /proc/self/exe: too long");
    path[length] = '\0';
    char* slash = strrchr(path, '/');
    size_t directory_length = slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
    if (format_bounded(path + directory_length, capacity - directory_length, "%s",
                       SERVING_PROGRAM) != 0)
        fatal("serving program: path too long");
    if (access(path, X_OK) != 0) fatal("serving program '%s':", path);
}

// What the serving program's environment keeps of the supervisor's: a
// sanitizer's options, in a build with one, which its runtime reads at the
// start. (An empty list has no array.)
#if defined(SELVIN_SANITIZED)
constexpr const char* passed_variables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"};
#else
constexpr std::array<const char*, 0> passed_variables{};
#endif

// The serving process becomes the serving program, a process image of its
// own: a fork copies every mapping of the process that forks, and as a
// fork of the supervisor it would copy at every connection the
// supervisor's 25 mappings, each with its anonymous memory on two chains.
// The static program has 12, on one chain each (bench/README.md has the
// measurements). It reads the same command line, and takes the listening
// socket, which it inherits, and the ids from the hand-over.
//
// Its environment is the hand-over alone: the supervisor's (an operator's
// tokens among it) would reach every connection child, and through a
// compromised one its client.
[[noreturn]] void start_serving_program(const char* path, char** argv, int listen_fd, uid_t uid,
                                        gid_t gid) {
    char handover[64];
    if (format_bounded(handover, sizeof handover, "%s=%d %u %u", SERVING_HANDOVER, listen_fd,
                       static_cast<unsigned>(uid), static_cast<unsigned>(gid)) != 0)
        fatal("%s: too long", SERVING_HANDOVER);
    char* environment[1 + std::size(passed_variables) + 1] = {handover};
    size_t count = 1;
    for (const char* name : passed_variables) {
        size_t length = strlen(name);
        for (char** entry = environ; *entry != nullptr; entry++)
            if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
                environment[count++] = *entry;
    }
    environment[count] = nullptr;
    // A coverage build writes this process's counters first.
    coverage_execve(path, argv, environment);
    fatal("execve '%s':", path);
}

// Descriptors open when selvin started (a file or directory outside the
// served tree, a socket) would reach every process of the tree, and those
// that the user and group lookups left open too: none but 0, 1 and 2 is
// kept.
void close_inherited_descriptors() {
    // close_range, or on a kernel before 5.9 each descriptor that
    // /proc/self/fd lists.
    closefrom(STDERR_FILENO + 1);
}

// What the supervisor keeps after the fork: it waits, sends its termination
// signal to its process group, whose other members run as the run-as user
// (CAP_KILL), and with -U removes the socket file, which may lie in a
// directory of another user (CAP_DAC_OVERRIDE, which also searches the
// path to it) or in a sticky one, where the file's owner is the run-as
// user (CAP_FOWNER). Every other capability goes from every set; ambient
// and inheritable ones matter only to a program, and it runs none.
void keep_supervisor_capabilities() {
    uint64_t kept = 1ull << CAP_KILL;
    if (unix_socket_path != nullptr) kept |= 1ull << CAP_DAC_OVERRIDE | 1ull << CAP_FOWNER;
    for (int cap = 0; cap < 64; cap++) {
        int bounded = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
        if (bounded < 0) break;  // past the last capability the kernel knows
        if (bounded == 0 || kept & 1ull << cap) continue;
        // Without CAP_SETPCAP (a service manager bounded it away) the
        // bounding set stays as it was given, which limits only what a
        // program run later could gain.
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EPERM)
            fatal("prctl PR_CAPBSET_DROP:");
    }
    // A kernel before 4.3 has no ambient set.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        fatal("prctl PR_CAP_AMBIENT_CLEAR_ALL:");
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, sets) != 0) fatal("capget:");
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; i++) {
        sets[i].permitted &= static_cast<uint32_t>(kept >> (32 * i));
        sets[i].effective = sets[i].permitted;
        sets[i].inheritable = 0;
    }
    if (syscall(SYS_capset, &header, sets) != 0) fatal("capset:");
}

}  // namespace

// A stop that was asked for and done is a success (status 0), as for any
// daemon that a service manager or a shell stops: the socket file removed,
// the signal sent on to the group, and the serving process and the
// connection children ended. A socket file that could not be removed, or a
// tree that has not ended in time, is reported and ends it with status 1.
void on_terminate_signal(int signal_number) {
    bool done = stop_tree(signal_number);
    // _exit writes no coverage counters.
    coverage_dump();
    _exit(done ? 0 : 1);
}

void run_server(const server_config& config, const startup_settings& settings, char** argv) {
    // Before anything is opened, which would otherwise take descriptor 0
    // when it was closed.
    stdin_from_null();
    // Before anything is made: a server that cannot confine itself does
    // not start.
    sandbox_check_kernel();
    // The one text of the path that the supervisor may remove, from here on.
    if (unix_socket_path != nullptr) unix_socket_path = sandbox_seal(unix_socket_path);
    char serving_program[PATH_MAX];
    find_serving_program(serving_program, sizeof serving_program);
    rlimit limit{};
    limit.rlim_cur = static_cast<rlim_t>(settings.process_limit);
    limit.rlim_max = static_cast<rlim_t>(settings.process_limit);
    if (setrlimit(RLIMIT_NPROC, &limit) == -1) fatal("setrlimit RLIMIT_NPROC:");

    errno = 0;
    passwd* user = getpwnam(settings.user_name);
    if (user == nullptr)
        fatal("getpwnam '%s': %s", settings.user_name,
              errno != 0 ? strerror(errno) : "Entry not found");
    uid_t uid = user->pw_uid;
    errno = 0;
    group* found_group = getgrnam(settings.group_name);
    if (found_group == nullptr)
        fatal("getgrnam '%s': %s", settings.group_name,
              errno != 0 ? strerror(errno) : "Entry not found");
    gid_t gid = found_group->gr_gid;
    close_inherited_descriptors();

    (void)setpgid(0, 0);
    set_signal_handlers(on_terminate_signal);
    int listen_fd = unix_socket_path != nullptr ? sock_open_unix(unix_socket_path, uid, gid)
                                                : sock_open_tcp(config.host, config.port);
    // A stop waits for the whole tree: the connection children of a serving
    // process that has ended are adopted by the supervisor, not by init.
    // (Not inherited by the fork.)
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Until the serving process has put back the default actions, it must
    // not run the supervisor's handler: block the signals across the fork.
    block_termination(SIG_BLOCK);
    pid_t serving = fork();
    if (serving == -1) {
        warn("fork:");
        end_supervisor(1);
    }
    if (serving != 0) serving_pid = serving;
    if (serving != 0) block_termination(SIG_UNBLOCK);
    if (serving == 0) start_serving_program(serving_program, argv, listen_fd, uid, gid);
    // Listening, with a serving process to accept: a service manager may
    // send clients now. Before the supervisor confines itself, which leaves
    // it no socket to send with.
    (void)sock_notify(getenv("NOTIFY_SOCKET"), "READY=1");
    supervise(serving);
}
