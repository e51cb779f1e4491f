#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "server/server.hpp"

namespace {

void write_signal_safe(const char* text) {
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t written = write(STDERR_FILENO, text, length);
        if (written <= 0) return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

// Turns the wait status of the serving process into the supervisor's own.
int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return WTERMSIG(wait_status) + (WCOREDUMP(wait_status) ? 128 : 0);
    return 1;
}

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal_number : termination_signals) sigaddset(&set, signal_number);
    return set;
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

[[noreturn]] void supervise(pid_t serving) {
    if (unix_socket_path != nullptr) {
        sandbox_reveal(unix_socket_path, "c");
        sandbox_reveal(nullptr, nullptr);
        sandbox_promise("stdio cpath", nullptr);
    } else {
        sandbox_reveal("/", "");
        sandbox_reveal(nullptr, nullptr);
        sandbox_promise("stdio", nullptr);
    }
    int status = 1;
    for (;;) {
        int wait_status = 0;
        pid_t ended = wait(&wait_status);
        if (ended == -1) {
            if (errno == EINTR) continue;
            break;  // ECHILD: no child left
        }
        if (ended == serving) status = exit_status_of(wait_status);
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

// The serving process becomes the serving program, a process image of its
// own: a fork copies every mapping of the process that forks, and as a
// fork of the supervisor it would copy at every connection the
// supervisor's 25 mappings, each with its anonymous memory on two chains.
// The static program has 12, on one chain each (bench/README.md has the
// measurements). It reads the same command line, and takes the listening
// socket, which it inherits, and the ids from the hand-over.
[[noreturn]] void start_serving_program(const char* path, char** argv, int listen_fd, uid_t uid,
                                        gid_t gid) {
    char handover[64];
    if (format_bounded(handover, sizeof handover, "%d %u %u", listen_fd,
                       static_cast<unsigned>(uid), static_cast<unsigned>(gid)) != 0 ||
        setenv(SERVING_HANDOVER, handover, 1) != 0)
        fatal("setenv %s:", SERVING_HANDOVER);
    execv(path, argv);
    fatal("execv '%s':", path);
}

}  // namespace

void set_signal_handlers(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler != nullptr ? handler : SIG_DFL;
    // While the handler runs, the other three stay blocked too: a second
    // signal between its removal of the socket file and its signal to the
    // group would otherwise end it on a failed removal, leaving the
    // serving process running without a supervisor.
    action.sa_mask = termination_set();
    action.sa_flags = 0;
    for (int signal_number : termination_signals)
        (void)sigaction(signal_number, &action, nullptr);
}

void on_terminate_signal(int signal_number) {
    if (unix_socket_path != nullptr && unlink(unix_socket_path) == -1) {
        int unlink_errno = errno;
        // The stop must reach the serving process and every connection
        // child even when the socket file cannot be removed.
        kill(0, signal_number);
        // Only async-signal-safe output here: no stdio.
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
        _exit(1);
    }
    kill(0, signal_number);
    _exit(1);
}

void run_server(const server_config& config, const startup_settings& settings, char** argv) {
    // Before anything is made: a server that cannot confine itself does
    // not start.
    sandbox_check_kernel();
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

    (void)setpgid(0, 0);
    set_signal_handlers(on_terminate_signal);
    int listen_fd = unix_socket_path != nullptr ? sock_open_unix(unix_socket_path, uid, gid)
                                                : sock_open_tcp(config.host, config.port);
    // Until the serving process has put back the default actions, it must
    // not run the supervisor's handler: block the signals across the fork.
    block_termination(SIG_BLOCK);
    pid_t serving = fork();
    if (serving == -1) {
        warn("fork:");
        end_supervisor(1);
    }
    if (serving != 0) block_termination(SIG_UNBLOCK);
    if (serving == 0) start_serving_program(serving_program, argv, listen_fd, uid, gid);
    supervise(serving);
}
