// What the processes of the tree take from the one that started them: its
// standard input, its environment, and in the serving program the
// hand-over. Read from outside, in /proc, as root.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;

std::string link_of(pid_t pid, int fd) {
    char target[4096];
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    return length < 0 ? "" : std::string(target, static_cast<size_t>(length));
}

// The whole environment block of pid, as /proc shows it: every byte, NULs
// included, so that text overwritten in place is seen as it is.
std::string environment_of(pid_t pid) {
    return support::read_whole_file("/proc/" + std::to_string(pid) + "/environ");
}

// The serving process and one connection child (a client that sends
// nothing holds it) of a server started by start, which forks and execs
// selvin with what the test gave it.
struct started_tree {
    pid_t supervisor = -1;
    pid_t serving = -1;
    pid_t child = -1;
    int client = -1;
    std::string err_path;

    ~started_tree() {
        if (client >= 0) ::close(client);
        if (supervisor > 0) {
            ::kill(supervisor, SIGTERM);
            int status = 0;
            support::wait_until([&] { return ::waitpid(supervisor, &status, WNOHANG) != 0; });
        }
    }
};

// What stdin_of returns for a standard input that is closed.
constexpr int LEFT_CLOSED = -2;

// Starts selvin on port with standard input made by stdin_of (in the new
// process, before its exec) and exactly environment as its environment.
void start_tree(started_tree& tree, const support::temp_tree& served, int port,
                const std::function<int()>& stdin_of, std::vector<std::string> environment) {
    tree.err_path = served.root() + ".err";
    const std::string port_text = std::to_string(port);
    std::vector<std::string> words = {SELVIN_BINARY, "-p", port_text, "-h", "127.0.0.1", "-d",
                                      served.root()};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    tree.supervisor = ::fork();
    ASSERT_GE(tree.supervisor, 0);
    if (tree.supervisor == 0) {
        int input = stdin_of();
        if (input == LEFT_CLOSED)
            ::close(STDIN_FILENO);
        else if (input < 0 || ::dup2(input, STDIN_FILENO) == -1)
            _exit(126);
        int err = ::open(tree.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int out = ::open("/dev/null", O_WRONLY);
        if (err < 0 || out < 0) _exit(126);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    std::vector<support::process_entry> children;
    ASSERT_TRUE(support::wait_until([&] {
        children = support::children_of(tree.supervisor);
        return children.size() == 1 && link_of(children.front().pid, 0) == "/dev/null" &&
               support::read_whole_file("/proc/" + std::to_string(children.front().pid) +
                                        "/status")
                       .find("Uid:\t65534") != std::string::npos;
    })) << support::read_whole_file(tree.err_path);
    tree.serving = children.front().pid;
    ASSERT_TRUE(support::wait_until([&] {
        tree.client = support::connect_tcp(port);
        return tree.client >= 0;
    }));
    ASSERT_TRUE(support::wait_until([&] {
        children = support::connection_children_of(tree.serving);
        return !children.empty();
    }));
    tree.child = children.front().pid;
}

// Nothing reads standard input, and what it was (a file, a directory
// outside the tree, a connected UDP socket) is open in no process of the
// tree: each has /dev/null there.
TEST(Inheritance, StandardInputIsDevNullInEveryProcess) {
    support::temp_tree served;
    const std::string outside = support::make_temp_dir("selvin-stdin-");
    const std::string file = outside + "/secret";
    ASSERT_EQ(support::run_shell("echo outside > '" + file + "'").first, 0);
    int udp_peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(udp_peer, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t peer_length = sizeof peer;
    ASSERT_EQ(::bind(udp_peer, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    ASSERT_EQ(::getsockname(udp_peer, reinterpret_cast<sockaddr*>(&peer), &peer_length), 0);

    struct input_case {
        const char* what;
        std::function<int()> open_input;
    };
    const input_case cases[] = {
        {"a file", [&] { return ::open(file.c_str(), O_RDONLY); }},
        {"a directory outside the tree",
         [&] { return ::open(outside.c_str(), O_RDONLY | O_DIRECTORY); }},
        {"a connected UDP socket",
         [&] {
             int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
             if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer))
                 return -1;
             return fd;
         }},
        // Closed: the first file the supervisor opens would take 0.
        {"no descriptor at all", [] { return LEFT_CLOSED; }},
    };
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.what);
        started_tree tree;
        ASSERT_NO_FATAL_FAILURE(
            start_tree(tree, served, support::free_tcp_port(), c.open_input, {}));
        for (pid_t pid : {tree.supervisor, tree.serving, tree.child})
            EXPECT_EQ(link_of(pid, 0), "/dev/null") << "process " << pid;
    }
    ::close(udp_peer);
    support::remove_tree(outside);
}

// The supervisor's environment (an operator's tokens among it) reaches
// neither the serving process nor a connection child, and the hand-over is
// not left where /proc shows it.
TEST(Inheritance, EnvironmentStopsAtTheSupervisor) {
    support::temp_tree served;
    started_tree tree;
    ASSERT_NO_FATAL_FAILURE(start_tree(
        tree, served, support::free_tcp_port(), [] { return ::open("/dev/null", O_RDONLY); },
        {"DEPLOY_TOKEN=s3cr3t-token", "PATH=/usr/bin:/bin"}));
    EXPECT_NE(environment_of(tree.supervisor).find("DEPLOY_TOKEN=s3cr3t-token"),
              std::string::npos)
        << "the check reads the supervisor's own environment wrongly";
    for (pid_t pid : {tree.serving, tree.child}) {
        SCOPED_TRACE(pid);
        const std::string environment = environment_of(pid);
        EXPECT_EQ(environment.find("s3cr3t"), std::string::npos);
        EXPECT_EQ(environment.find("PATH="), std::string::npos);
        EXPECT_EQ(environment.find("SELVIN_SERVING"), std::string::npos);
        // What is left of the block is the hand-over, overwritten.
        EXPECT_EQ(environment.find_first_not_of('\0'), std::string::npos);
    }
}

// Started by hand with a descriptor that is no listening socket, the
// serving program says so and ends at once, instead of failing at every
// accept.
TEST(Inheritance, ServingProgramRefusesAHandOverThatIsNoListener) {
    support::temp_tree served;
    const std::string port = std::to_string(support::free_tcp_port());
    struct listener_case {
        const char* handover;
        std::string message;
    };
    const std::string name = SELVIN_SERVING_BINARY;
    // The program gets /dev/null as its standard input: descriptor 0, and 9
    // is closed.
    const listener_case cases[] = {
        {"0 65534 65534",
         name + ": SELVIN_SERVING: descriptor 0: Socket operation on non-socket\n"},
        {"9 65534 65534", name + ": SELVIN_SERVING: descriptor 9: Bad file descriptor\n"},
    };
    for (const listener_case& c : cases) {
        SCOPED_TRACE(c.handover);
        support::server_process process({"-p", port, "-h", "127.0.0.1", "-d", served.root()},
                                        {std::string("SELVIN_SERVING=") + c.handover},
                                        SELVIN_SERVING_BINARY);
        std::optional<int> status = process.wait_exit(20s);
        ASSERT_TRUE(status.has_value()) << "it did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
        EXPECT_EQ(process.stderr_text(), c.message);
    }

    // A socket that does not listen is refused too.
    int bound = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(bound, 0);
    const std::string handover = std::to_string(bound) + " 65534 65534";
    support::server_process process({"-p", port, "-h", "127.0.0.1", "-d", served.root()},
                                    {"SELVIN_SERVING=" + handover}, SELVIN_SERVING_BINARY);
    std::optional<int> status = process.wait_exit(20s);
    ::close(bound);
    ASSERT_TRUE(status.has_value()) << "it did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(process.stderr_text(), name + ": SELVIN_SERVING: descriptor " +
                                         std::to_string(bound) +
                                         " is not a listening stream socket\n");
}

// At the process limit every connection is refused a child, as fast as a
// client can connect; the warning is written at most once a second, with
// the count of those left out.
TEST(Inheritance, RefusedForksWarnAtMostOnceASecond) {
    support::running_server s({"-n", "1"});
    const auto started = std::chrono::steady_clock::now();
    size_t connections = 0;
    while (std::chrono::steady_clock::now() - started < 2500ms) {
        int fd = support::connect_tcp(s.port);
        if (fd < 0) continue;
        ::close(fd);
        connections++;
    }
    ASSERT_TRUE(support::wait_until(
        [&] { return s.server->stderr_text().find("more left out") != std::string::npos; }, 20s))
        << s.server->stderr_text();
    const std::string text = s.server->stderr_text();
    // Connections still queued are refused after the loop: the time counts
    // until the text was read.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    size_t lines = 0;
    for (size_t at = text.find("fork: "); at != std::string::npos; at = text.find("fork: ", at + 1))
        lines++;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    EXPECT_GE(connections, 10u);
    EXPECT_GE(lines, 1u);
    // One line a second, and one more for the second that had begun.
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 2) << text;
    const std::string first =
        std::string(SELVIN_BINARY) + ": fork: " + std::strerror(EAGAIN) + "\n";
    EXPECT_EQ(text.substr(0, first.size()), first);
}

}  // namespace
