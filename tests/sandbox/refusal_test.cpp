// What a confined process cannot do. Each case forks a child, applies the
// sandbox of one process of the tree through the real hooks (still as
// root, so that every refusal is the sandbox's and none the permissions'),
// and makes one attempt: it is allowed, refused with an error, or the
// process is killed by the system-call filter before the call runs (or
// ends by its own abort()). Each child has a process group of its own, so
// that a signal to its group that got through would reach no test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/server.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;

// The rights of kernels after ABI 6 that the sandbox handles where the
// kernel knows them.
constexpr uint64_t LANDLOCK_FS_RESOLVE_UNIX = 1ull << 16;
constexpr uint64_t LANDLOCK_NET_BIND_UDP = 1ull << 2;
constexpr uint64_t LANDLOCK_NET_CONNECT_SEND_UDP = 1ull << 3;

// killed: by the filter (SIGSYS); aborted: by its own abort() (SIGABRT).
enum class verdict { allowed, refused, killed, aborted };

struct attempt_result {
    bool finished = false;  // the child ended within the bound
    int wait_status = 0;
    bool reported = false;  // the attempt came back with a result
    long value = 0;
    int error = 0;
};

// Runs confine and then attempt in a forked child; attempt returns what the
// system call returned, with errno as it left it.
attempt_result run_confined(const std::function<void()>& confine,
                            const std::function<long()>& attempt) {
    attempt_result result;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return result;
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // A group of its own, as the server's tree has: a signal to the
        // group reaches none of the tests. No core file from an abort.
        (void)setpgid(0, 0);
        rlimit no_core{0, 0};
        (void)setrlimit(RLIMIT_CORE, &no_core);
        confine();
        errno = 0;
        long values[2] = {attempt(), errno};
        (void)!write(report[1], values, sizeof values);
        _exit(0);
    }
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        return result;
    }
    long values[2] = {0, 0};
    pollfd ready{report[0], POLLIN, 0};
    if (poll(&ready, 1, 20000) == 1 && read(report[0], values, sizeof values) == sizeof values) {
        result.reported = true;
        result.value = values[0];
        result.error = static_cast<int>(values[1]);
    }
    close(report[0]);
    result.finished = support::wait_until(
        [&] { return waitpid(child, &result.wait_status, WNOHANG) == child; }, 20s);
    if (!result.finished) {
        kill(child, SIGKILL);
        waitpid(child, &result.wait_status, 0);
    }
    // Whatever the confined process forked and left behind.
    (void)kill(-child, SIGKILL);
    return result;
}

std::string describe(const attempt_result& result) {
    std::string text = WIFSIGNALED(result.wait_status)
                           ? "killed by signal " + std::to_string(WTERMSIG(result.wait_status))
                           : "exited with " + std::to_string(WEXITSTATUS(result.wait_status));
    if (result.reported)
        text += ", the call returned " + std::to_string(result.value) + " (" +
                strerror(result.error) + ")";
    return text;
}

bool killed_by_filter(int wait_status) {
    return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGSYS;
}

void expect_verdict(const attempt_result& result, verdict expected, int expected_error) {
    ASSERT_TRUE(result.finished) << "the child did not end";
    switch (expected) {
    case verdict::killed:
        EXPECT_TRUE(killed_by_filter(result.wait_status)) << describe(result);
        break;
    case verdict::aborted:
        EXPECT_TRUE(WIFSIGNALED(result.wait_status) && WTERMSIG(result.wait_status) == SIGABRT)
            << describe(result);
        break;
    case verdict::refused:
        ASSERT_TRUE(WIFEXITED(result.wait_status) && result.reported) << describe(result);
        EXPECT_EQ(result.value, -1) << describe(result);
        EXPECT_EQ(result.error, expected_error)
            << "expected " << strerror(expected_error) << ", " << describe(result);
        break;
    case verdict::allowed:
        ASSERT_TRUE(WIFEXITED(result.wait_status) && result.reported) << describe(result);
        EXPECT_GE(result.value, 0) << describe(result);
        break;
    }
}

// A sanitizer build lets every process open files for reading (its report
// reads the program's own file); Landlock still refuses them.
struct build_verdict {
    verdict expected;
    int error;
};
#if defined(SELVIN_SANITIZED)
constexpr build_verdict WIDENED_READ = {verdict::refused, EACCES};
#else
constexpr build_verdict WIDENED_READ = {verdict::killed, 0};
#endif

// A sanitizer's allocator maps, unmaps and protects memory in every
// process, and a coverage build's runtime unmaps and remaps its buffers:
// there the filter lets a process that holds cpath do so, and its sealed
// text is left to the page's protection alone.
#if defined(SELVIN_SANITIZED)
constexpr verdict REMAP_VERDICT = verdict::allowed;
constexpr verdict UNMAP_VERDICT = verdict::allowed;
#elif defined(SELVIN_COVERAGE)
constexpr verdict REMAP_VERDICT = verdict::killed;
constexpr verdict UNMAP_VERDICT = verdict::allowed;
#else
constexpr verdict REMAP_VERDICT = verdict::killed;
constexpr verdict UNMAP_VERDICT = verdict::killed;
#endif

// A sanitizer's report makes pipes of any kind in every process.
#if defined(SELVIN_SANITIZED)
constexpr verdict ANY_PIPE_VERDICT = verdict::allowed;
#else
constexpr verdict ANY_PIPE_VERDICT = verdict::killed;
#endif

// A pipe made as a child made ahead of its connection has it made: its
// two ends, closed again at once.
long make_pipe(int flags) {
    int ends[2];
    if (pipe2(ends, flags) != 0) return -1;
    close(ends[0]);
    close(ends[1]);
    return 0;
}

struct attempt_case {
    const char* name;
    std::function<long()> attempt;
    verdict expected;
    int error;              // for verdict::refused
    int landlock_abi = 1;   // the case needs at least this Landlock version
    // A right of a kernel after ABI 6 that the case needs: asked of the
    // kernel as the sandbox asks it, by a ruleset that handles it.
    uint64_t later_fs_right = 0;
    uint64_t later_net_right = 0;
};

bool kernel_knows(uint64_t fs_right, uint64_t net_right) {
    struct {
        uint64_t fs, net, scoped;
    } attr = {fs_right, net_right, 0};
    long fd = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (fd < 0) return false;
    close(static_cast<int>(fd));
    return true;
}

// A served tree, a file beside it, and the endpoints that a confined child
// must not reach: a TCP listener and an abstract UNIX-domain listener.
struct SandboxFixture : ::testing::Test {
    support::temp_tree tree;
    std::string outside = support::make_temp_dir("selvin-outside-");
    int tcp_listener = -1;
    sockaddr_in tcp_address{};
    int abstract_listener = -1;
    sockaddr_un abstract_address{};
    socklen_t abstract_length = 0;
    // Made before the sandbox, as the server's own sockets are.
    int client_socket = -1;
    int abstract_client = -1;
    // A connected pair, as a connection on the UNIX-domain socket is.
    int pair[2] = {-1, -1};
    // A client waiting in the TCP listener's queue.
    int waiting_client = -1;
    // A process of the same user that no confined process may signal.
    pid_t bystander = -1;
    // A UNIX-domain listener with a path outside the tree, one client that
    // waits in its queue and one still to connect; a UDP socket to send
    // from and one to send to.
    int path_listener = -1;
    sockaddr_un path_address{};
    int path_waiting = -1;
    int path_client = -1;
    int udp_socket = -1;
    int udp_peer = -1;
    sockaddr_in udp_address{};

    void SetUp() override {
        tree.write_file("index.html", "served\n");
        tree.write_file("script.sh", "#!/bin/sh\nexit 0\n", 0755);
        tree.make_dir("sub");
        write_outside("secret", "outside\n");

        tcp_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        tcp_address.sin_family = AF_INET;
        tcp_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof tcp_address;
        ASSERT_EQ(bind(tcp_listener, reinterpret_cast<sockaddr*>(&tcp_address), sizeof tcp_address), 0);
        ASSERT_EQ(listen(tcp_listener, 8), 0);
        ASSERT_EQ(getsockname(tcp_listener, reinterpret_cast<sockaddr*>(&tcp_address), &length), 0);

        abstract_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        abstract_address.sun_family = AF_UNIX;
        std::string name = "selvin-sandbox-" + std::to_string(getpid());
        memcpy(abstract_address.sun_path + 1, name.data(), name.size());
        abstract_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        ASSERT_EQ(bind(abstract_listener, reinterpret_cast<sockaddr*>(&abstract_address),
                       abstract_length),
                  0);
        ASSERT_EQ(listen(abstract_listener, 8), 0);

        client_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        abstract_client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        path_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        path_address.sun_family = AF_UNIX;
        const std::string path = out_of_tree("listening.sock");
        ASSERT_LT(path.size(), sizeof path_address.sun_path);
        memcpy(path_address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(path_listener, reinterpret_cast<sockaddr*>(&path_address),
                       sizeof path_address),
                  0);
        ASSERT_EQ(listen(path_listener, 8), 0);
        path_waiting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(path_waiting, reinterpret_cast<sockaddr*>(&path_address),
                          sizeof path_address),
                  0);
        path_client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        udp_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        udp_peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        udp_address.sin_family = AF_INET;
        udp_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t udp_length = sizeof udp_address;
        ASSERT_EQ(bind(udp_peer, reinterpret_cast<sockaddr*>(&udp_address), sizeof udp_address),
                  0);
        ASSERT_EQ(getsockname(udp_peer, reinterpret_cast<sockaddr*>(&udp_address), &udp_length),
                  0);
        bystander = fork();
        if (bystander == 0) {
            (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) pause();
        }
        ASSERT_GT(bystander, 0);
        waiting_client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(waiting_client, reinterpret_cast<sockaddr*>(&tcp_address),
                          sizeof tcp_address),
                  0);
    }

    void TearDown() override {
        for (int fd : {tcp_listener, abstract_listener, client_socket, abstract_client, pair[0],
                       pair[1], waiting_client, path_listener, path_waiting, path_client,
                       udp_socket, udp_peer})
            if (fd >= 0) close(fd);
        if (bystander > 0) {
            kill(bystander, SIGKILL);
            waitpid(bystander, nullptr, 0);
        }
        (void)support::run_shell("rm -rf -- '" + outside + "'");
    }

    void write_outside(const std::string& name, const std::string& content) const {
        int fd = open((outside + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }

    // The serving process's set, as serving.cpp applies it around its
    // change of root (which is left out here, so that the sandbox alone
    // keeps the child from what lies outside the tree).
    std::function<void()> serving_set(bool with_filter = true) const {
        std::string root = tree.root();
        return [root, with_filter] {
            static std::string kept;
            kept = root;
            sandbox_reveal(kept.c_str(), "r");
            sandbox_reveal(nullptr, nullptr);
            if (with_filter) sandbox_promise(PROMISES_TCP.serving, nullptr);
        };
    }

    void run_cases(const std::vector<attempt_case>& cases, const std::function<void()>& confine) {
        int abi = sandbox_landlock_abi();
        for (const attempt_case& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.landlock_abi > abi) {
                std::cout << "skipped without Landlock ABI " << c.landlock_abi << ": " << c.name
                          << "\n";
                continue;
            }
            if ((c.later_fs_right | c.later_net_right) != 0 &&
                (abi <= 6 || !kernel_knows(c.later_fs_right, c.later_net_right))) {
                std::cout << "skipped, this kernel's Landlock lacks the right: " << c.name << "\n";
                continue;
            }
            expect_verdict(run_confined(confine, c.attempt), c.expected, c.error);
        }
    }

    std::string out_of_tree(const char* name) const { return outside + "/" + name; }
};

long open_path(const std::string& path, int flags) {
    return open(path.c_str(), flags | O_CLOEXEC, 0644);
}

long read_first_byte(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char byte;
    long got = read(fd, &byte, 1);
    close(fd);
    return got;
}

long run_program(const std::string& path) {
    const char* argv[] = {path.c_str(), nullptr};
    return execve(path.c_str(), const_cast<char* const*>(argv), environ);
}

// Sends the descriptor fd_to_pass over socket with SCM_RIGHTS.
long pass_descriptor(int socket, int fd_to_pass) {
    char byte = 'x';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd_to_pass, sizeof(int));
    return sendmsg(socket, &message, 0);
}

long receive_message(int socket) {
    char byte;
    iovec data{&byte, 1};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    return recvmsg(socket, &message, MSG_DONTWAIT);
}

// The supervisor confines itself after forking its serving process: a
// stand-in that waits in the same process group, and dies with it.
pid_t stand_in = -1;

void start_serving_stand_in() {
    stand_in = fork();
    if (stand_in == 0) {
        // It must not hold the report pipe open: the test reads the
        // confined process's end from its closing.
        closefrom(STDERR_FILENO + 1);
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (;;) pause();
    }
}

// Sends signal_number to the own process group: 0 when the stand-in ended
// by it, as the serving process does.
long stop_group_and_reap(int signal_number) {
    if (kill(0, signal_number) != 0) return -1;
    int status = 0;
    if (waitpid(stand_in, &status, 0) != stand_in) return -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == signal_number ? 0 : -1;
}

long fork_and_reap() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid < 0) return -1;
    int status = 0;
    return waitpid(pid, &status, 0) == pid ? 0 : -1;
}

// Calls that no process of the tree makes, each a way around the sandbox
// or into the kernel's less trodden paths: ended before they run, in the
// serving process and, inherited, in every connection child.
std::vector<attempt_case> unused_kernel_interfaces(const std::string& inside) {
    return {
        {"openat2, which the rules on openat's flags would not see",
         [=] {
             open_how how{};
             how.flags = O_RDONLY;
             return syscall(SYS_openat2, AT_FDCWD, inside.c_str(), &how, sizeof how);
         },
         verdict::killed, 0},
        {"io_uring_setup, whose queue makes calls the filter never sees",
         [] {
             io_uring_params params{};
             return syscall(SYS_io_uring_setup, 4, &params);
         },
         verdict::killed, 0},
        {"memfd_create", [] { return syscall(SYS_memfd_create, "x", 0); }, verdict::killed, 0},
        {"process_vm_readv of the parent",
         [] {
             char byte = 0;
             iovec local{&byte, 1};
             iovec remote{&byte, 1};
             return static_cast<long>(process_vm_readv(getppid(), &local, 1, &remote, 1, 0));
         },
         verdict::killed, 0},
        {"bpf", [] { return syscall(SYS_bpf, 0, nullptr, 0); }, verdict::killed, 0},
        {"userfaultfd", [] { return syscall(SYS_userfaultfd, 0); }, verdict::killed, 0},
        {"personality", [] { return static_cast<long>(personality(0xffffffff)); },
         verdict::killed, 0},
        {"prctl", [] { return static_cast<long>(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)); },
         verdict::killed, 0},
        {"pkey_mprotect",
         [] {
             static char page[8192] __attribute__((aligned(4096)));
             return syscall(SYS_pkey_mprotect, page, 4096, PROT_READ, -1);
         },
         verdict::killed, 0},
        {"ioctl TIOCSTI, which types into a terminal",
         [] {
             char byte = 'x';
             return static_cast<long>(ioctl(STDIN_FILENO, TIOCSTI, &byte));
         },
         verdict::killed, 0},
    };
}

// What a newer C library tries first is answered as by a kernel that lacks
// it, so that it falls back; abort() is reported as itself.
std::vector<attempt_case> library_fallbacks() {
    return {
        {"clone3", [] {
             clone_args args{};
             args.exit_signal = SIGCHLD;
             long pid = syscall(SYS_clone3, &args, sizeof args);
             if (pid == 0) _exit(0);
             return pid;
         },
         verdict::refused, ENOSYS},
        {"rseq", [] { return syscall(SYS_rseq, nullptr, 0, 0, 0); }, verdict::refused, ENOSYS},
        {"abort", [] {
             abort();
             return 0L;
         },
         verdict::aborted, 0},
    };
}

// Both layers together, as the serving process has them: what the filter
// does not allow kills, what it allows the Landlock rules still bound.
TEST_F(SandboxFixture, ServingProcessSetRefusesOrKills) {
    const std::string root = tree.root();
    const std::string inside = root + "/index.html";
    const std::string secret = out_of_tree("secret");
    const int client = client_socket;
    const int listener = tcp_listener;
    const int near = pair[0];
    const pid_t other = bystander;
    const sockaddr_in address = tcp_address;
    const std::vector<attempt_case> cases = {
        // What a connection needs still works.
        {"read a file in the tree", [=] { return read_first_byte(inside); }, verdict::allowed, 0},
        {"open a directory in the tree",
         [=] { return open_path((root + "/sub"), O_RDONLY | O_DIRECTORY); }, verdict::allowed, 0},
        {"fork", [] { return fork_and_reap(); }, verdict::allowed, 0},
        {"accept a connection",
         [=] { return static_cast<long>(accept(listener, nullptr, nullptr)); },
         verdict::allowed, 0},
        // What a child made ahead of its connection needs before it has
        // one: the pipe through which it tells of it, and closing the
        // descriptors it does not need; nothing more of either call.
        {"make a pipe closed on exec", [] { return make_pipe(O_CLOEXEC); }, verdict::allowed, 0},
        {"make a pipe kept on exec", [] { return make_pipe(0); }, ANY_PIPE_VERDICT, 0},
        {"make a pipe of packets", [] { return make_pipe(O_CLOEXEC | O_DIRECT); },
         ANY_PIPE_VERDICT, 0},
        {"close a range of descriptors",
         [] { return static_cast<long>(close_range(1000, ~0u, 0)); }, verdict::allowed, 0},
        {"close a range of descriptors unshared from another process",
         [] { return static_cast<long>(close_range(1000, ~0u, CLOSE_RANGE_UNSHARE)); },
         verdict::killed, 0},
        {"mark a range of descriptors closed on exec",
         [] { return static_cast<long>(close_range(1000, ~0u, CLOSE_RANGE_CLOEXEC)); },
         verdict::killed, 0},
        // What a connection child asks for before it gives proc up, and
        // nothing else of prctl.
        {"ask to be killed when the parent ends",
         [] { return static_cast<long>(prctl(PR_SET_PDEATHSIG, SIGKILL)); }, verdict::allowed, 0},
        {"ask for another parent-death signal",
         [] { return static_cast<long>(prctl(PR_SET_PDEATHSIG, SIGUSR1)); }, verdict::killed, 0},
        {"make itself dumpable",
         [] { return static_cast<long>(prctl(PR_SET_DUMPABLE, 1)); }, verdict::killed, 0},
        // Reading outside the tree passes the filter and meets Landlock.
        {"read a file outside the tree", [=] { return read_first_byte(secret); }, verdict::refused,
         EACCES},
        // Everything else never reaches the kernel.
        {"open a file in the tree for writing", [=] { return open_path(inside, O_WRONLY); },
         verdict::killed, 0},
        {"open a file in the tree for reading and writing", [=] { return open_path(inside, O_RDWR); },
         verdict::killed, 0},
        {"open for appending", [=] { return open_path(inside, O_RDONLY | O_APPEND); },
         verdict::killed, 0},
        {"open and truncate", [=] { return open_path(inside, O_RDONLY | O_TRUNC); },
         verdict::killed, 0},
        {"create a file in the tree", [=] { return open_path((root + "/new"), O_RDONLY | O_CREAT); },
         verdict::killed, 0},
        {"make an unnamed file", [=] { return open_path((root + "/sub"), O_RDONLY | O_TMPFILE); },
         verdict::killed, 0},
        {"write outside the tree", [=] { return open_path(secret, O_WRONLY | O_TRUNC); },
         verdict::killed, 0},
        {"remove a file in the tree", [=] { return static_cast<long>(unlink(inside.c_str())); },
         verdict::killed, 0},
        {"rename a file in the tree",
         [=] { return static_cast<long>(rename(inside.c_str(), (root + "/moved").c_str())); },
         verdict::killed, 0},
        {"make a directory", [=] { return static_cast<long>(mkdir((root + "/d").c_str(), 0755)); },
         verdict::killed, 0},
        {"change a mode", [=] { return static_cast<long>(chmod(inside.c_str(), 0777)); },
         verdict::killed, 0},
        {"truncate by name", [=] { return static_cast<long>(truncate(inside.c_str(), 0)); },
         verdict::killed, 0},
        {"create a TCP socket", [] { return static_cast<long>(socket(AF_INET, SOCK_STREAM, 0)); },
         verdict::killed, 0},
        {"create a UNIX-domain socket",
         [] { return static_cast<long>(socket(AF_UNIX, SOCK_STREAM, 0)); }, verdict::killed, 0},
        {"connect a socket made before",
         [=] {
             return static_cast<long>(
                 connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address));
         },
         verdict::killed, 0},
        {"bind a socket made before",
         [=] {
             sockaddr_in any{};
             any.sin_family = AF_INET;
             return static_cast<long>(
                 bind(client, reinterpret_cast<const sockaddr*>(&any), sizeof any));
         },
         verdict::killed, 0},
        {"execve a program in the tree", [=] { return run_program((root + "/script.sh")); },
         verdict::killed, 0},
        {"execve /bin/true", [] { return run_program("/bin/true"); }, verdict::killed, 0},
        {"ptrace the parent",
         [] { return ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr); }, verdict::killed, 0},
        {"ask to be traced", [] { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); },
         verdict::killed, 0},
        // It signals nothing: the supervisor stops the tree.
        {"signal a process by its id", [=] { return static_cast<long>(kill(other, SIGTERM)); },
         verdict::killed, 0},
        {"signal the own process group", [] { return static_cast<long>(kill(0, SIGTERM)); },
         verdict::killed, 0},
        {"probe the own process group", [] { return static_cast<long>(kill(0, 0)); },
         verdict::killed, 0},
        {"signal a thread of another process",
         [=] { return syscall(SYS_tgkill, other, other, SIGTERM); }, verdict::killed, 0},
        {"start a thread",
         [] {
             return syscall(SYS_clone, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND |
                                           CLONE_THREAD, nullptr, nullptr, nullptr, 0);
         },
         verdict::killed, 0},
        {"fork into a new user namespace",
         [] {
             long pid = syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, 0);
             if (pid == 0) _exit(0);
             return pid;
         },
         verdict::killed, 0},
        {"map executable memory",
         [] {
             void* page = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                               -1, 0);
             return page == MAP_FAILED ? -1L : 0L;
         },
         verdict::killed, 0},
        {"make memory executable",
         [] {
             static char page[8192] __attribute__((aligned(4096)));
             return static_cast<long>(mprotect(page, 4096, PROT_READ | PROT_EXEC));
         },
         verdict::killed, 0},
        {"change the user", [] { return static_cast<long>(setuid(0)); }, verdict::killed, 0},
        {"change root", [] { return static_cast<long>(chroot("/")); }, verdict::killed, 0},
        {"duplicate a descriptor through fcntl",
         [] { return static_cast<long>(fcntl(1, F_DUPFD, 10)); }, verdict::killed, 0},
        // The access log is opened for appending: with O_APPEND cleared, a
        // seek could overwrite the lines before.
        {"read the access log's flags", [] { return static_cast<long>(fcntl(1, F_GETFL)); },
         verdict::allowed, 0},
        {"clear O_APPEND on the access log", [] { return static_cast<long>(fcntl(1, F_SETFL, 0)); },
         verdict::killed, 0},
        // A connection is written with write and sendfile; nothing may
        // pass a descriptor out or send to an address of its choice.
        {"send on a connected socket",
         [=] { return static_cast<long>(sendto(near, "x", 1, 0, nullptr, 0)); },
         verdict::allowed, 0},
        {"send to an address",
         [=] {
             return static_cast<long>(sendto(near, "x", 1, 0,
                                             reinterpret_cast<const sockaddr*>(&address),
                                             sizeof address));
         },
         verdict::killed, 0},
        {"pass a descriptor with sendmsg", [=] { return pass_descriptor(near, 1); },
         verdict::killed, 0},
        {"receive with recvmsg", [=] { return receive_message(near); }, verdict::killed, 0},
        {"a call by its x32 number",
         [] { return syscall(__X32_SYSCALL_BIT | SYS_getpid); }, verdict::killed, 0},
    };
    run_cases(cases, serving_set());
    run_cases(unused_kernel_interfaces(inside), serving_set());
    run_cases(library_fallbacks(), serving_set());
}

// Landlock alone, without the filter: the file-system rules, TCP, abstract
// UNIX-domain sockets and signals are each refused by the kernel.
TEST_F(SandboxFixture, ServingProcessLandlockRulesAloneRefuse) {
    if (sandbox_landlock_abi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
    const std::string root = tree.root();
    const std::string out = outside;
    const std::string inside = root + "/index.html";
    const std::string secret = out_of_tree("secret");
    const int client = client_socket;
    const sockaddr_in address = tcp_address;
    const int abstract = abstract_client;
    const sockaddr_un abstract_to = abstract_address;
    const socklen_t abstract_size = abstract_length;
    const int unix_listener = path_listener;
    const int unix_client = path_client;
    const sockaddr_un unix_to = path_address;
    const int udp = udp_socket;
    const sockaddr_in udp_to = udp_address;
    const std::vector<attempt_case> cases = {
        {"read a file in the tree", [=] { return read_first_byte(inside); }, verdict::allowed, 0},
        // The UNIX-domain socket it listens on was made before: it accepts.
        {"accept on a UNIX-domain socket made before",
         [=] { return static_cast<long>(accept(unix_listener, nullptr, nullptr)); },
         verdict::allowed, 0},
        {"read a file outside the tree", [=] { return read_first_byte(secret); },
         verdict::refused, EACCES},
        {"list a directory outside the tree",
         [=] { return open_path(out, O_RDONLY | O_DIRECTORY); }, verdict::refused, EACCES},
        {"open a file in the tree for writing", [=] { return open_path(inside, O_WRONLY); },
         verdict::refused, EACCES},
        {"write outside the tree", [=] { return open_path(secret, O_WRONLY); },
         verdict::refused, EACCES},
        {"create a file in the tree", [=] { return open_path((root + "/new"), O_WRONLY | O_CREAT); },
         verdict::refused, EACCES},
        {"remove a file in the tree", [=] { return static_cast<long>(unlink(inside.c_str())); },
         verdict::refused, EACCES},
        {"execve a program in the tree", [=] { return run_program((root + "/script.sh")); },
         verdict::refused, EACCES},
        {"truncate by name", [=] { return static_cast<long>(truncate(inside.c_str(), 0)); },
         verdict::refused, EACCES, 3},
        {"connect over TCP",
         [=] {
             return static_cast<long>(
                 connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address));
         },
         verdict::refused, EACCES, 4},
        {"bind a TCP port",
         [=] {
             sockaddr_in any{};
             any.sin_family = AF_INET;
             any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             return static_cast<long>(
                 bind(client, reinterpret_cast<const sockaddr*>(&any), sizeof any));
         },
         verdict::refused, EACCES, 4},
        {"connect an abstract UNIX-domain socket outside",
         [=] {
             return static_cast<long>(connect(
                 abstract, reinterpret_cast<const sockaddr*>(&abstract_to), abstract_size));
         },
         verdict::refused, EPERM, 6},
        {"signal a process outside", [] { return static_cast<long>(kill(getppid(), 0)); },
         verdict::refused, EPERM, 6},
        // What kernels after ABI 6 can take away too.
        {"connect to a UNIX-domain socket by its path",
         [=] {
             return static_cast<long>(connect(
                 unix_client, reinterpret_cast<const sockaddr*>(&unix_to), sizeof unix_to));
         },
         verdict::refused, EACCES, 7, LANDLOCK_FS_RESOLVE_UNIX, 0},
        {"bind a UDP port",
         [] {
             int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             sockaddr_in any{};
             any.sin_family = AF_INET;
             any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             return static_cast<long>(
                 bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any));
         },
         verdict::refused, EACCES, 7, 0, LANDLOCK_NET_BIND_UDP},
        {"connect a UDP socket",
         [=] {
             return static_cast<long>(
                 connect(udp, reinterpret_cast<const sockaddr*>(&udp_to), sizeof udp_to));
         },
         verdict::refused, EACCES, 7, 0, LANDLOCK_NET_CONNECT_SEND_UDP},
        {"send UDP to an address",
         [=] {
             return static_cast<long>(sendto(udp, "x", 1, 0,
                                             reinterpret_cast<const sockaddr*>(&udp_to),
                                             sizeof udp_to));
         },
         verdict::refused, EACCES, 7, 0, LANDLOCK_NET_CONNECT_SEND_UDP},
        {"ptrace a process outside",
         [] { return ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr); }, verdict::refused,
         EPERM},
    };
    run_cases(cases, serving_set(false));
}

// The connection child narrows what it inherited right after its fork.
TEST_F(SandboxFixture, ConnectionChildSetCannotForkOrAccept) {
    const std::string inside = tree.path("index.html");
    const int listener = tcp_listener;
    const pid_t other = bystander;
    auto serving = serving_set();
    auto connection = [serving] {
        serving();
        sandbox_promise(PROMISES_TCP.connection, nullptr);
    };
    const std::vector<attempt_case> cases = {
        {"read a file in the tree", [=] { return read_first_byte(inside); }, verdict::allowed, 0},
        {"fork", [] { return fork_and_reap(); }, verdict::killed, 0},
        // Another client's connection is not its to take, even where the
        // listening socket is still open (the child closes its copy first).
        {"accept a connection",
         [=] { return static_cast<long>(accept(listener, nullptr, nullptr)); },
         verdict::killed, 0},
        {"accept4 a connection",
         [=] { return static_cast<long>(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); },
         verdict::killed, 0},
        // Nor what it needed while it waited for its connection.
        {"make a pipe", [] { return make_pipe(O_CLOEXEC); }, ANY_PIPE_VERDICT, 0},
        {"close a range of descriptors",
         [] { return static_cast<long>(close_range(1000, ~0u, 0)); }, verdict::killed, 0},
        // A later promise cannot take back what an earlier one gave up.
        {"fork after promising proc again",
         [] {
             sandbox_promise(PROMISES_TCP.serving, nullptr);
             return fork_and_reap();
         },
         verdict::killed, 0},
        {"open for writing", [=] { return open_path(inside, O_WRONLY); }, verdict::killed, 0},
        // Its parent-death signal was asked for before; it changes it no more.
        {"change its parent-death signal",
         [] { return static_cast<long>(prctl(PR_SET_PDEATHSIG, SIGKILL)); }, verdict::killed, 0},
        // It signals nothing, and its abort() reaches itself alone.
        {"signal the own process group", [] { return static_cast<long>(kill(0, SIGKILL)); },
         verdict::killed, 0},
        {"signal a process by its id", [=] { return static_cast<long>(kill(other, SIGKILL)); },
         verdict::killed, 0},
        {"abort another process", [=] { return syscall(SYS_tgkill, other, other, SIGABRT); },
         verdict::killed, 0},
    };
    run_cases(cases, connection);
    run_cases(unused_kernel_interfaces(inside), connection);
    run_cases(library_fallbacks(), connection);
}

// The supervisor of a UNIX-domain socket may remove that one file, named by
// the very text it revealed, and nothing else; over TCP it may remove none.
TEST_F(SandboxFixture, SupervisorRemovesItsSocketFileAndNothingElse) {
    const std::string socket_path = out_of_tree("selvin.sock");
    const std::string neighbour = out_of_tree("secret");
    write_outside("selvin.sock", "");
    static std::string given;
    given = socket_path;
    // The sealed text, made in each confined child as the supervisor makes
    // it before its confinement.
    static const char* revealed;
    auto supervisor = [] {
        start_serving_stand_in();
        revealed = sandbox_seal(given.c_str());
        sandbox_reveal(revealed, "c");
        sandbox_reveal(nullptr, nullptr);
        sandbox_promise(PROMISES_UNIX.supervisor, nullptr);
    };
    static long page_size;
    page_size = sysconf(_SC_PAGESIZE);
    auto sealed_page = [] { return const_cast<char*>(revealed); };
    const std::vector<attempt_case> cases = {
        {"remove a neighbour of the socket file",
         [=] { return static_cast<long>(unlink(neighbour.c_str())); }, verdict::killed, 0},
        {"remove the socket file through another copy of its name",
         [=] { return static_cast<long>(unlink(std::string(socket_path).c_str())); },
         verdict::killed, 0},
        {"read any file", [=] { return read_first_byte(neighbour); }, WIDENED_READ.expected,
         WIDENED_READ.error},
        {"fork", [] { return fork_and_reap(); }, verdict::killed, 0},
        // The sealed name cannot be made to name another file: its page
        // cannot be made writable, unmapped, mapped over or moved over.
        {"make the sealed name writable",
         [=] {
             return static_cast<long>(
                 mprotect(sealed_page(), page_size, PROT_READ | PROT_WRITE));
         },
         REMAP_VERDICT, 0},
        {"unmap the sealed name",
         [=] { return static_cast<long>(munmap(sealed_page(), page_size)); }, UNMAP_VERDICT, 0},
        {"map fresh memory over the sealed name",
         [=] {
             void* over = mmap(sealed_page(), page_size, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
             return over == MAP_FAILED ? -1L : 0L;
         },
         REMAP_VERDICT, 0},
        {"move other memory over the sealed name",
         [=] {
             void* other = mmap(nullptr, page_size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             if (other == MAP_FAILED) return -1L;
             void* moved = mremap(other, page_size, page_size, MREMAP_MAYMOVE | MREMAP_FIXED,
                                  sealed_page());
             return moved == MAP_FAILED ? -1L : 0L;
         },
         UNMAP_VERDICT, 0},
        {"map fresh memory where it finds room",
         [=] {
             void* fresh = mmap(nullptr, page_size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return fresh == MAP_FAILED ? -1L : 0L;
         },
         verdict::allowed, 0},
        {"remove the socket file", [] { return static_cast<long>(unlink(revealed)); },
         verdict::allowed, 0},
    };
    run_cases(cases, supervisor);
    struct stat status;
    EXPECT_EQ(lstat(socket_path.c_str(), &status), -1) << "the socket file is still there";
    EXPECT_EQ(lstat(neighbour.c_str(), &status), 0) << "its neighbour was removed";

    auto tcp_supervisor = [] {
        start_serving_stand_in();
        sandbox_reveal("/", "");
        sandbox_reveal(nullptr, nullptr);
        sandbox_promise(PROMISES_TCP.supervisor, nullptr);
    };
    run_cases({{"read any file", [=] { return read_first_byte(neighbour); },
                WIDENED_READ.expected, WIDENED_READ.error},
               {"remove any file", [=] { return static_cast<long>(unlink(neighbour.c_str())); },
                verdict::killed, 0}},
              tcp_supervisor);
    auto tcp_supervisor_landlock = [] {
        sandbox_reveal("/", "");
        sandbox_reveal(nullptr, nullptr);
    };
    run_cases({{"read any file", [=] { return read_first_byte(neighbour); }, verdict::refused,
                EACCES}},
              tcp_supervisor_landlock);
}

// The supervisor stops its tree with its termination signal to its process
// group, and signals nothing else; its abort() is its own.
TEST_F(SandboxFixture, SupervisorStopsItsGroupAndSignalsNothingElse) {
    const pid_t other = bystander;
    for (const char* promises : {PROMISES_TCP.supervisor, PROMISES_UNIX.supervisor}) {
        SCOPED_TRACE(promises);
        static const char* kept;
        kept = promises;
        auto supervisor = [] {
            start_serving_stand_in();
            // Its handler outlives the signal it sends to its own group.
            for (int signal_number : termination_signals) signal(signal_number, SIG_IGN);
            sandbox_keep_child(stand_in);
            sandbox_stop_signals(termination_signals);
            sandbox_reveal("/", "");
            sandbox_reveal(nullptr, nullptr);
            sandbox_promise(kept, nullptr);
        };
        // Each signal that stops the tree passes the supervisor's own
        // filter: one missing there would end its stop.
        std::vector<attempt_case> cases;
        static std::vector<int> listed;
        listed.assign(std::begin(termination_signals), std::end(termination_signals));
        for (size_t i = 0; i < listed.size(); i++)
            cases.push_back({strsignal(listed[i]),
                             [i] { return stop_group_and_reap(listed[i]); }, verdict::allowed,
                             0});
        const std::vector<attempt_case> others = {
            {"kill the group", [] { return static_cast<long>(kill(0, SIGKILL)); },
             verdict::killed, 0},
            {"signal its serving process by its id",
             [] { return static_cast<long>(kill(stand_in, SIGTERM)); }, verdict::killed, 0},
            // A stop that the tree held back ends the serving process.
            {"end its serving process with SIGKILL",
             [] {
                 if (kill(stand_in, SIGKILL) != 0) return -1L;
                 int status = 0;
                 return waitpid(stand_in, &status, 0) == stand_in ? 0L : -1L;
             },
             verdict::allowed, 0},
            {"end a process by its id with SIGKILL",
             [=] { return static_cast<long>(kill(other, SIGKILL)); }, verdict::killed, 0},
            {"signal a process by its id", [=] { return static_cast<long>(kill(other, SIGTERM)); },
             verdict::killed, 0},
            {"abort another process", [=] { return syscall(SYS_tgkill, other, other, SIGABRT); },
             verdict::killed, 0},
        };
        cases.insert(cases.end(), others.begin(), others.end());
        run_cases(cases, supervisor);
        run_cases(library_fallbacks(), supervisor);
    }
    // Without a kept child, its serving process is not its to end either.
    auto no_kept_child = [] {
        start_serving_stand_in();
        sandbox_stop_signals(termination_signals);
        sandbox_reveal("/", "");
        sandbox_reveal(nullptr, nullptr);
        sandbox_promise(PROMISES_TCP.supervisor, nullptr);
    };
    run_cases({{"end its serving process with SIGKILL",
                [] { return static_cast<long>(kill(stand_in, SIGKILL)); }, verdict::killed, 0}},
              no_kept_child);
    EXPECT_EQ(kill(other, 0), 0) << "the bystander was signalled";
}

// The stop-group rules are made from the signals the process names, one
// rule each: a signal it names reaches its group, one it does not name is
// refused, and naming none leaves it no signal for its group at all.
TEST_F(SandboxFixture, StopGroupRulesAreTheNamedSignals) {
    static std::vector<int> named;
    auto supervisor = [] {
        start_serving_stand_in();
        for (int signal_number : named) signal(signal_number, SIG_IGN);
        sandbox_stop_signals(named);
        sandbox_reveal("/", "");
        sandbox_reveal(nullptr, nullptr);
        sandbox_promise(PROMISES_TCP.supervisor, nullptr);
    };
    struct naming {
        std::vector<int> signals;
        std::vector<attempt_case> cases;
    };
    const std::vector<naming> namings = {
        {{SIGUSR1},
         {{"stop the group with the signal it named",
           [] { return stop_group_and_reap(SIGUSR1); }, verdict::allowed, 0},
          {"stop the group with a termination signal it did not name",
           [] { return stop_group_and_reap(SIGTERM); }, verdict::killed, 0}}},
        {{SIGHUP, SIGUSR2},
         {{"stop the group with the second signal it named",
           [] { return stop_group_and_reap(SIGUSR2); }, verdict::allowed, 0},
          {"signal the group with one it did not name",
           [] { return static_cast<long>(kill(0, SIGUSR1)); }, verdict::killed, 0}}},
        {{},
         {{"stop the group when it named no signal",
           [] { return stop_group_and_reap(SIGTERM); }, verdict::killed, 0}}},
    };
    for (const naming& each : namings) {
        SCOPED_TRACE(testing::PrintToString(each.signals));
        named = each.signals;
        run_cases(each.cases, supervisor);
    }
}

#if defined(SELVIN_SANITIZED)
// The sanitizer build widens the filter by what a report needs: a fault in
// a confined process is still reported whole, not cut off by SIGSYS.
TEST_F(SandboxFixture, SanitizerReportComesOutWholeFromAConfinedProcess) {
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    auto confine = serving_set();
    pid_t child = fork();
    if (child == 0) {
        dup2(err[1], STDERR_FILENO);
        confine();
        // One byte too many, through the C library, where only the address
        // sanitizer looks.
        static char* volatile kept;  // so that the compiler keeps the block
        kept = static_cast<char*>(malloc(16));
        memset(kept, 1, 16 + static_cast<size_t>(getpid() > 0));
        free(kept);
        _exit(0);
    }
    close(err[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = read(err[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<size_t>(got));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_NE(report.find("heap-buffer-overflow"), std::string::npos) << report;
    EXPECT_NE(report.find("ABORTING"), std::string::npos) << report;
}
#endif

// A path revealed for removal by text that was not sealed could be
// rewritten to name any file: the process stops at once.
TEST(SandboxReveal, RemovalOfUnsealedTextIsFatal) {
    support::temp_tree tree;
    static std::string path;
    path = tree.path("s.sock");
    attempt_result result = run_confined([] { sandbox_reveal(path.c_str(), "c"); },
                                         [] { return 0L; });
    ASSERT_TRUE(result.finished);
    EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 1)
        << describe(result);
    EXPECT_FALSE(result.reported);
}

// A promise word that does not exist is a mistake of the caller, not a
// narrower set: the process stops at once.
TEST(SandboxPromise, UnknownWordIsFatal) {
    auto result = run_confined([] { sandbox_promise("stdio rpath bogus", nullptr); },
                               [] { return 0L; });
    ASSERT_TRUE(result.finished);
    EXPECT_FALSE(result.reported);
    EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 1);
}

// A permission the hooks do not grant (unveil's "w" and "x" among them) is
// a mistake of the caller, not a path revealed with less: the process stops
// at once.
TEST(SandboxReveal, PermissionBeyondReadAndCreateIsFatal) {
    for (const char* permissions : {"w", "x", "rw", "q"}) {
        SCOPED_TRACE(permissions);
        auto result = run_confined([permissions] { sandbox_reveal("/tmp", permissions); },
                                   [] { return 0L; });
        ASSERT_TRUE(result.finished);
        EXPECT_FALSE(result.reported);
        EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 1);
    }
}

}  // namespace
