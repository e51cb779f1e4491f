// End-to-end tests of the serving program, selvin-serving: the supervisor
// finds it beside its own file and starts it with the hand-over, and the
// program refuses to start without one it can read.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;

bool exited_with(const std::optional<int>& wait_status, int code) {
    return wait_status && WIFEXITED(*wait_status) && WEXITSTATUS(*wait_status) == code;
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

struct handover_case {
    std::optional<std::string> value;  // nullopt: not in the environment
    std::string message;               // after "PROGRAM: "
};

// Started by hand, the program says what it lacks and ends before it
// changes root or serves anything.
TEST(ServingProgram, RefusesAHandOverItCannotRead) {
    ::unsetenv("SELVIN_SERVING");
    support::temp_tree tree;
    const std::string port = std::to_string(support::free_tcp_port());
    const std::string unread = "not a descriptor, a user id and a group id";
    const std::vector<handover_case> cases = {
        {std::nullopt, "SELVIN_SERVING is missing: the serving program is started by selvin itself"},
        {"", "SELVIN_SERVING '': " + unread},
        {"3 65534", "SELVIN_SERVING '3 65534': " + unread},
        {"3 65534 65534 7", "SELVIN_SERVING '3 65534 65534 7': " + unread},
        {"x 65534 65534", "SELVIN_SERVING 'x 65534 65534': " + unread},
        {"-3 65534 65534", "SELVIN_SERVING '-3 65534 65534': " + unread},
        {"3  65534 65534", "SELVIN_SERVING '3  65534 65534': " + unread},
        // A descriptor past the int range, and the id -1 stands for none.
        {"2147483648 65534 65534", "SELVIN_SERVING '2147483648 65534 65534': " + unread},
        {"3 4294967295 65534", "SELVIN_SERVING '3 4294967295 65534': " + unread},
        {"3 65534 4294967295", "SELVIN_SERVING '3 65534 4294967295': " + unread},
    };
    for (const handover_case& c : cases) {
        SCOPED_TRACE(c.value ? "[" + *c.value + "]" : "unset");
        std::vector<std::string> environment;
        if (c.value) environment.push_back("SELVIN_SERVING=" + *c.value);
        support::server_process process({"-p", port, "-h", "127.0.0.1", "-d", tree.root()},
                                        environment, SELVIN_SERVING_BINARY);
        std::optional<int> status = process.wait_exit(20s);
        EXPECT_TRUE(exited_with(status, 1));
        EXPECT_EQ(process.stderr_text(),
                  std::string(SELVIN_SERVING_BINARY) + ": " + c.message + "\n");
        EXPECT_EQ(process.stdout_text(), "");
    }
}

// An installation the supervisor cannot start the serving program from.
struct installation_case {
    const char* what;
    // The file beside the supervisor's copy: nullptr for none.
    const char* serving_content;
    mode_t serving_mode;
    const char* message;  // after "PROGRAM: " and the serving program's path
};

// The supervisor looks beside its own file, not the link it was started
// by, and a server that cannot start its serving program does not start
// at all: status 1, the cause, and no socket file left behind.
TEST(ServingProgram, SupervisorStartsTheOneBesideItsOwnFile) {
    const installation_case cases[] = {
        {"no serving program", nullptr, 0, "': No such file or directory"},
        {"one that may not be run", "#!/bin/sh\n", 0644, "': Permission denied"},
        {"a file that is no program", "not a program\n", 0755, "': Exec format error"},
    };
    const std::string supervisor = SELVIN_BINARY;
    for (const installation_case& c : cases) {
        SCOPED_TRACE(c.what);
        support::temp_tree installed;
        support::temp_tree tree;
        const std::string copy = installed.path("selvin");
        std::filesystem::copy_file(supervisor, copy);
        const std::string serving = installed.path("selvin-serving");
        if (c.serving_content != nullptr)
            installed.write_file("selvin-serving", c.serving_content, c.serving_mode);
        const std::string socket_path = installed.path("s.sock");
        support::server_process process({"-U", socket_path, "-d", tree.root()}, {}, copy);
        std::optional<int> status = process.wait_exit(20s);
        EXPECT_TRUE(exited_with(status, 1));
        // The check of the file comes before anything is made; a file that
        // passes it and still cannot be run fails in the serving process.
        const std::string cause = c.serving_mode & 0100 ? "execve '" : "serving program '";
        EXPECT_EQ(process.stderr_text(), copy + ": " + cause + serving + c.message + "\n");
        EXPECT_FALSE(path_exists(socket_path)) << "the socket file was left behind";
    }

    // Started through a link in another directory, it runs the serving
    // program beside the file the link names.
    support::temp_tree linked;
    const std::string link = linked.path("selvin");
    ASSERT_EQ(::symlink(supervisor.c_str(), link.c_str()), 0);
    support::temp_tree tree;
    tree.write_file("a.txt", "served through a link\n");
    const int port = support::free_tcp_port();
    support::server_process process(
        {"-p", std::to_string(port), "-h", "127.0.0.1", "-d", tree.root()}, {}, link);
    ASSERT_TRUE(process.wait_tcp_ready(port));
    std::string answer = support::raw_request_tcp(port, "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("\r\n\r\nserved through a link\n"), std::string::npos) << answer;
    // Read once it has answered: before its exec the serving process is
    // still a copy of the supervisor.
    const std::string exe = "/proc/" + std::to_string(process.serving_pid()) + "/exe";
    EXPECT_EQ(std::filesystem::read_symlink(exe), std::filesystem::path(SELVIN_SERVING_BINARY));
#if !defined(SELVIN_SANITIZED)
    // Linked statically: no loader and no shared library, so that every
    // fork copies as few mappings as can be (the sanitizers' runtimes
    // cannot be linked so).
    const std::string maps =
        support::read_whole_file("/proc/" + std::to_string(process.serving_pid()) + "/maps");
    EXPECT_EQ(maps.find(".so"), std::string::npos) << maps;
#endif
    std::optional<int> stopped = process.stop();
    EXPECT_TRUE(exited_with(stopped, 0));
}

}  // namespace
