// The real binary confines every process of its tree: /proc shows the
// system-call filter in strict filter mode (2) and no-new-privileges in
// the supervisor, the serving process and a connection child, and the
// child one filter more than its serving process, the one that took fork away.
#include <unistd.h>

#include <fstream>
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
    ASSERT_TRUE(wait_until([&] { return !(children = support::children_of(serving)).empty(); }));
    for (const auto& child : children) {
        SCOPED_TRACE("connection child");
        // Its narrowing is its first act; wait for it rather than race it.
        EXPECT_TRUE(wait_until([&] { return status_field(child.pid, "Seccomp_filters") == "2"; }));
        expect_confined(child.pid, "2");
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

}  // namespace
