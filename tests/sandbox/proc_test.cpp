// The real binary confines every process of its tree: /proc shows the
// system-call filter in strict filter mode (2) and no-new-privileges in
// the supervisor, the serving process and a connection child, and the
// child one filter more than its serving process, the one that took fork away.
// It also shows what each process still holds: a connection child its
// connection and standard input, output and error alone, no process a
// descriptor selvin was started with, the supervisor only the capabilities
// it needs.
#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"

namespace {

using support::wait_until;

// The value of one field of /proc/PID/status, or "" when it is not there.
std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) != 0) continue;
        std::string value = line.substr(name.size() + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        return value;
    }
    return "";
}

void expect_confined(pid_t pid, const char* filters) {
    EXPECT_EQ(status_field(pid, "Seccomp"), "2");
    EXPECT_EQ(status_field(pid, "Seccomp_filters"), filters);
    EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");
}

// A client that sends nothing holds its connection child in the read.
void expect_tree_confined(const support::server_process& server, int idle_client) {
    ASSERT_GE(idle_client, 0);
    {
        SCOPED_TRACE("supervisor");
        expect_confined(server.pid(), "1");
    }
    const pid_t serving = server.serving_pid();
    ASSERT_GT(serving, 0);
    {
        SCOPED_TRACE("serving process");
        expect_confined(serving, "1");
    }
    std::vector<support::process_entry> children;
    ASSERT_TRUE(wait_until([&] { return !(children = support::connection_children_of(serving)).empty(); }));
    for (const auto& child : children) {
        SCOPED_TRACE("connection child");
        // Its narrowing is its first act; wait for it rather than race it.
        EXPECT_TRUE(wait_until([&] { return status_field(child.pid, "Seccomp_filters") == "2"; }));
        expect_confined(child.pid, "2");
    }
    // A child made ahead of its connection has the serving process's filter
    // until its accept returns, and narrows it with its connection.
    std::vector<support::process_entry> ready;
    ASSERT_TRUE(wait_until([&] { return !(ready = support::ready_children_of(serving)).empty(); }));
    for (const auto& child : ready) {
        SCOPED_TRACE("child made ahead");
        expect_confined(child.pid, "1");
    }
    close(idle_client);
}

TEST(SandboxProc, TcpServerTreeIsConfined) {
    support::running_server srv;
    expect_tree_confined(*srv.server, support::connect_tcp(srv.port));
    // And it still serves.
    srv.tree.write_file("a.txt", "confined\n");
    EXPECT_EQ(support::parse_response(srv.get("/a.txt")).body, "confined\n");
}

TEST(SandboxProc, UnixSocketServerTreeIsConfined) {
    support::running_unix_server srv;
    expect_tree_confined(*srv.server, support::connect_unix(srv.socket_path));
    srv.tree.write_file("a.txt", "confined\n");
    EXPECT_EQ(support::parse_response(
                  srv.request("GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"))
                  .body,
              "confined\n");
    // The supervisor removes its socket file through its narrow removal.
    std::string path = srv.socket_path;
    ASSERT_TRUE(srv.server->stop().has_value());
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file is still there";
}

// The open descriptors of a process: number to what it names.
std::map<int, std::string> open_descriptors(pid_t pid) {
    std::map<int, std::string> found;
    std::error_code ec;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code link_ec;
        found[std::stoi(it->path().filename().string())] =
            std::filesystem::read_symlink(it->path(), link_ec).string();
    }
    return found;
}

std::string describe(const std::map<int, std::string>& descriptors) {
    std::string text;
    for (const auto& [fd, target] : descriptors)
        text += std::to_string(fd) + " -> " + target + "\n";
    return text;
}

// Every process of the tree: the supervisor, the serving process and its
// children there are, those made ahead of their connections among them.
std::vector<pid_t> tree_of(const support::server_process& server) {
    std::vector<pid_t> pids = {server.pid()};
    const pid_t serving = server.serving_pid();
    if (serving <= 0) return pids;
    pids.push_back(serving);
    for (const auto& child : support::children_of(serving)) pids.push_back(child.pid);
    return pids;
}

// A connection child holds its connection, beside 0, 1 and 2, and nothing
// else: the listening socket, which the supervisor and the serving process
// hold, it closes before anything else.
void expect_child_holds_its_connection_alone(const support::server_process& server,
                                             int idle_client) {
    ASSERT_GE(idle_client, 0);
    std::map<int, std::string> supervisor = open_descriptors(server.pid());
    ASSERT_EQ(supervisor.size(), 4u) << describe(supervisor);
    const std::string listener = supervisor.rbegin()->second;
    ASSERT_EQ(listener.rfind("socket:", 0), 0u) << describe(supervisor);
    const pid_t serving = server.serving_pid();
    std::vector<support::process_entry> children;
    ASSERT_TRUE(wait_until([&] { return !(children = support::connection_children_of(serving)).empty(); }));
    for (const auto& child : children) {
        std::map<int, std::string> held;
        EXPECT_TRUE(wait_until([&] {
            held = open_descriptors(child.pid);
            return held.size() == 4;
        })) << describe(held);
        ASSERT_EQ(held.size(), 4u) << describe(held);
        const std::string connection = held.rbegin()->second;
        EXPECT_EQ(connection.rfind("socket:", 0), 0u) << describe(held);
        EXPECT_NE(connection, listener) << describe(held);
        for (int fd : {0, 1, 2}) EXPECT_EQ(held.count(fd), 1u) << fd;
    }
    // A child made ahead holds, beside 0, 1 and 2, the listening socket for
    // its one accept and the pipe through which it tells that it has taken
    // a connection: no other child's pipe, none of those the serving
    // process reads.
    std::vector<support::process_entry> ready;
    ASSERT_TRUE(wait_until([&] { return !(ready = support::ready_children_of(serving)).empty(); }));
    for (const auto& child : ready) {
        SCOPED_TRACE("child made ahead");
        std::map<int, std::string> held = open_descriptors(child.pid);
        ASSERT_EQ(held.size(), 5u) << describe(held);
        for (int fd : {0, 1, 2}) EXPECT_EQ(held.count(fd), 1u) << fd;
        size_t listeners = 0;
        size_t pipes = 0;
        for (const auto& [fd, target] : held) {
            listeners += target == listener;
            if (target.rfind("pipe:", 0) == 0) {
                pipes++;
                // The end to write, which the serving process closed.
                const std::string mode = support::read_whole_file(
                    "/proc/" + std::to_string(child.pid) + "/fdinfo/" + std::to_string(fd));
                EXPECT_NE(mode.find("flags:\t02000001"), std::string::npos) << mode;
            }
        }
        EXPECT_EQ(listeners, 1u) << describe(held);
        EXPECT_EQ(pipes, 1u) << describe(held);
    }
    close(idle_client);
}

TEST(SandboxProc, TcpConnectionChildHoldsItsConnectionAlone) {
    support::running_server srv;
    expect_child_holds_its_connection_alone(*srv.server, support::connect_tcp(srv.port));
}

TEST(SandboxProc, UnixConnectionChildHoldsItsConnectionAlone) {
    support::running_unix_server srv;
    expect_child_holds_its_connection_alone(*srv.server, support::connect_unix(srv.socket_path));
}

// A descriptor handed to selvin when it starts (here 7, a file outside the
// served tree) is open in none of its processes.
TEST(SandboxProc, DescriptorsItWasStartedWithAreClosed) {
    support::temp_tree outside;
    outside.write_file("secret", "not served\n");
    ASSERT_EQ(fcntl(7, F_GETFD), -1) << "descriptor 7 is taken already";
    int file = open(outside.path("secret").c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    ASSERT_EQ(dup2(file, 7), 7);
    close(file);
    support::running_server srv;
    close(7);
    const int idle = support::connect_tcp(srv.port);
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(wait_until([&] {
        return !support::connection_children_of(srv.server->serving_pid()).empty() &&
               !support::ready_children_of(srv.server->serving_pid()).empty();
    }));
    for (pid_t pid : tree_of(*srv.server)) {
        SCOPED_TRACE(pid);
        std::map<int, std::string> held = open_descriptors(pid);
        EXPECT_FALSE(held.empty());
        // 7 is closed, or one of the pipes the serving process made since.
        EXPECT_TRUE(held.count(7) == 0 || held.at(7).rfind("pipe:", 0) == 0) << describe(held);
        for (const auto& [fd, target] : held)
            EXPECT_EQ(target.find(outside.root()), std::string::npos) << describe(held);
    }
    close(idle);
}

uint64_t capability_set(pid_t pid, const std::string& name) {
    return std::stoull(status_field(pid, name), nullptr, 16);
}

// The supervisor keeps, of root's capabilities, what waiting, stopping its
// group (which runs as another user) and, with -U, removing its socket file
// wherever it lies need; nothing in its inheritable or ambient set.
void expect_supervisor_keeps(pid_t supervisor, uint64_t kept) {
    // It drops the rest right after the fork; wait for it rather than race it.
    EXPECT_TRUE(wait_until([&] { return capability_set(supervisor, "CapBnd") == kept; }));
    EXPECT_EQ(capability_set(supervisor, "CapEff"), kept);
    EXPECT_EQ(capability_set(supervisor, "CapPrm"), kept);
    EXPECT_EQ(capability_set(supervisor, "CapBnd"), kept);
    EXPECT_EQ(capability_set(supervisor, "CapInh"), 0u);
    EXPECT_EQ(capability_set(supervisor, "CapAmb"), 0u);
}

constexpr uint64_t cap(int number) { return uint64_t{1} << number; }

TEST(SandboxProc, TcpSupervisorKeepsTheCapabilityToStopItsGroup) {
    support::running_server srv;
    expect_supervisor_keeps(srv.server->pid(), cap(CAP_KILL));
    const pid_t serving = srv.server->serving_pid();
    ASSERT_TRUE(srv.server->stop().has_value());
    EXPECT_TRUE(wait_until([&] { return support::process_ended(serving); }))
        << "the serving process outlived the stop";
}

// Its socket file in a directory of another user, searchable but not
// writable by root without CAP_DAC_OVERRIDE, and in a sticky directory of
// another user, where root may remove the run-as user's file only with
// CAP_FOWNER: it is removed at the stop either way, and the stop reaches
// the whole tree.
TEST(SandboxProc, UnixSupervisorRemovesItsSocketWhereverItLies) {
    const passwd* other = getpwnam("www-data");
    ASSERT_NE(other, nullptr) << "the user www-data is missing";
    for (mode_t mode : {mode_t{0755}, mode_t{01777}}) {
        SCOPED_TRACE(mode);
        support::temp_tree tree;
        support::temp_tree sockets;
        tree.write_file("a.txt", "served\n");
        ASSERT_EQ(chown(sockets.root().c_str(), other->pw_uid, other->pw_gid), 0);
        ASSERT_EQ(chmod(sockets.root().c_str(), mode), 0);
        const std::string path = sockets.path("selvin.sock");
        support::server_process server({"-U", path, "-d", tree.root()});
        ASSERT_TRUE(server.wait_unix_ready(path)) << server.stderr_text();
        expect_supervisor_keeps(server.pid(),
                                cap(CAP_KILL) | cap(CAP_DAC_OVERRIDE) | cap(CAP_FOWNER));
        EXPECT_EQ(support::parse_response(
                      support::raw_request_unix(path, "GET /a.txt HTTP/1.1\r\nHost: a\r\n\r\n"))
                      .body,
                  "served\n");
        const pid_t serving = server.serving_pid();
        std::optional<int> status = server.stop();
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(server.stderr_text(), "");
        EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file is still there";
        EXPECT_TRUE(wait_until([&] { return support::process_ended(serving); }))
            << "the serving process outlived the stop";
    }
}

// What only a large directory makes the C library do (qsort asks for the
// machine's memory) must be allowed too: the listing comes out whole.
TEST(SandboxProc, LargeListingIsWhole) {
    support::running_server srv({"-l"});
    constexpr int entries = 2000;
    for (int i = 0; i < entries; ++i) srv.tree.write_file("big/f" + std::to_string(i), "");
    const support::parsed_response response = support::parse_response(srv.get("/big/"));
    EXPECT_EQ(response.status, 200);
    size_t listed = 0;
    for (size_t at = 0; (at = response.body.find("<a href=\"./f", at)) != std::string::npos; ++at)
        ++listed;
    EXPECT_EQ(listed, static_cast<size_t>(entries));
    EXPECT_TRUE(response.body.ends_with("</html>")) << response.body.substr(0, 200);
    ASSERT_TRUE(srv.server->wait_log_lines(1));
    EXPECT_NE(srv.server->log_lines().back().find("\t200\t"), std::string::npos);
}

}  // namespace
