// The readiness notification to a service manager: with NOTIFY_SOCKET set,
// the supervisor sends READY=1 in one datagram once its socket listens and
// the serving process is forked; without it, nothing. The test plays the
// service manager with a datagram socket of its own, on a path or in the
// abstract namespace.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;
using support::wait_until;

constexpr const char* STRACE = "/usr/bin/strace";

// What a service manager's notification socket received: the datagram and
// the process that sent it, as the kernel vouches for it.
struct notification {
    std::string text;
    pid_t sender = -1;
};

// A datagram socket bound to a path in a temporary directory, or to an
// abstract name; name() is what NOTIFY_SOCKET says for it.
class notify_receiver {
public:
    explicit notify_receiver(bool abstract) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Credentials ride along with every datagram, as systemd asks.
        if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t length = 0;
        if (abstract) {
            static int counter = 0;
            name_ = "@selvin-notify-test-" + std::to_string(::getpid()) + "-" +
                    std::to_string(++counter);
            std::memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        } else {
            name_ = dir_.path("notify");
            std::memcpy(address.sun_path, name_.c_str(), name_.size() + 1);
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + 1);
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~notify_receiver() {
        if (fd_ >= 0) ::close(fd_);
    }
    notify_receiver(const notify_receiver&) = delete;
    notify_receiver& operator=(const notify_receiver&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }

    /// The next datagram within bound, or nullopt.
    std::optional<notification> receive(std::chrono::milliseconds bound) const {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
        char buffer[4096];
        iovec part{buffer, sizeof buffer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t got = ::recvmsg(fd_, &message, MSG_DONTWAIT);
        if (got < 0) return std::nullopt;
        notification result;
        result.text.assign(buffer, static_cast<size_t>(got));
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                result.sender = credentials.pid;
            }
        }
        return result;
    }

private:
    support::temp_tree dir_;
    std::string name_;
    int fd_ = -1;
};

// The state letter of /proc/PID/stat, or 0 when the process is gone.
char process_state(pid_t pid) {
    std::string text = support::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '\0' : text[paren + 2];
}

bool exited_with(const std::optional<int>& wait_status, int code) {
    return wait_status && WIFEXITED(*wait_status) && WEXITSTATUS(*wait_status) == code;
}

struct ready_case {
    const char* name;
    bool abstract;  // the notification socket's name
    bool tcp;       // the server's listener
};

const ready_case ready_cases[] = {
    {"PathNotifySocketUnixListener", false, false},
    {"PathNotifySocketTcpListener", false, true},
    {"AbstractNotifySocketUnixListener", true, false},
    {"AbstractNotifySocketTcpListener", true, true},
};

void PrintTo(const ready_case& c, std::ostream* out) { *out << c.name; }

class Ready : public ::testing::TestWithParam<ready_case> {};

// READY=1 arrives once, from the supervisor itself (a service manager
// takes it from the main process only), and when it does the socket
// already accepts: frozen at that moment, the supervisor can do nothing
// more, and a client still connects and is served by the serving process.
TEST_P(Ready, ArrivesOnceFromTheSupervisorWhenTheSocketAccepts) {
    const ready_case& c = GetParam();
    notify_receiver manager(c.abstract);
    ASSERT_TRUE(manager.ok()) << std::strerror(errno);
    support::temp_tree tree;
    tree.write_file("a.txt", "ready\n");
    support::temp_tree sockets;
    const std::string socket_path = sockets.path("selvin.sock");
    const int port = support::free_tcp_port();
    std::vector<std::string> args = {"-d", tree.root()};
    if (c.tcp)
        args.insert(args.end(), {"-p", std::to_string(port), "-h", "127.0.0.1"});
    else
        args.insert(args.end(), {"-U", socket_path});
    support::server_process server(args, {"NOTIFY_SOCKET=" + manager.name()});

    std::optional<notification> ready = manager.receive(20s);
    ASSERT_TRUE(ready.has_value()) << "no notification; " << server.stderr_text();
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] { return process_state(server.pid()) == 'T'; }));
    EXPECT_EQ(ready->text, "READY=1");
    EXPECT_EQ(ready->sender, server.pid());
    const pid_t serving = server.serving_pid();
    EXPECT_GT(serving, 0) << "no serving process yet";
    int client = c.tcp ? support::connect_tcp(port) : support::connect_unix(socket_path);
    EXPECT_GE(client, 0) << "the socket does not accept: " << std::strerror(errno);
    if (client >= 0) ::close(client);
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);

    const std::string request = "GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
    support::parsed_response response = support::parse_response(
        c.tcp ? support::raw_request_tcp(port, request)
              : support::raw_request_unix(socket_path, request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ready\n");

    std::optional<int> status = server.stop(SIGTERM);
    EXPECT_TRUE(exited_with(status, 0));
    EXPECT_FALSE(manager.receive(0ms).has_value()) << "more than one notification";
    EXPECT_EQ(server.stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(ServiceManager, Ready, ::testing::ValuesIn(ready_cases),
                         [](const ::testing::TestParamInfo<ready_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// The supervisor's own system calls, as strace saw them, one per line.
std::vector<std::string> traced_calls(const std::string& trace_path) {
    std::vector<std::string> calls;
    std::ifstream trace(trace_path);
    for (std::string line; std::getline(trace, line);) calls.push_back(line);
    return calls;
}

// The index of the first call that starts with prefix and contains text,
// or -1.
long find_call(const std::vector<std::string>& calls, const std::string& prefix,
               const std::string& text = "") {
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].rfind(prefix, 0) == 0 && calls[i].find(text) != std::string::npos)
            return static_cast<long>(i);
    return -1;
}

// selvin on a UNIX-domain socket under strace, which follows the supervisor
// alone and records its socket calls, its listen, its fork and its sends.
// Stopped with SIGTERM; its exit status is strace's.
struct traced_supervisor {
    explicit traced_supervisor(std::vector<std::string> environment) {
        tree.write_file("a.txt", "traced\n");
        socket_path = sockets.path("selvin.sock");
        trace_path = sockets.path("trace");
        strace = support::spawn_program(
            {STRACE, "-o", trace_path, "-e", "trace=socket,listen,clone,clone3,fork,sendto,sendmsg",
             SELVIN_BINARY, "-U", socket_path, "-d", tree.root()},
            std::move(environment), sockets.path("stdout"), sockets.path("stderr"), false);
    }
    ~traced_supervisor() { (void)stop(); }
    traced_supervisor(const traced_supervisor&) = delete;
    traced_supervisor& operator=(const traced_supervisor&) = delete;

    // The supervisor is strace's only child.
    pid_t supervisor() const {
        std::string children = support::read_whole_file("/proc/" + std::to_string(strace) +
                                                        "/task/" + std::to_string(strace) +
                                                        "/children");
        return std::atoi(children.c_str());
    }
    std::optional<int> stop() {
        if (strace <= 0) return std::nullopt;
        pid_t traced = supervisor();
        if (traced > 0) ::kill(traced, SIGTERM);
        int status = 0;
        bool ended = wait_until([&] { return ::waitpid(strace, &status, WNOHANG) == strace; });
        if (!ended) {
            ::kill(strace, SIGKILL);
            ::waitpid(strace, &status, 0);
        }
        strace = -1;
        return ended ? std::optional<int>(status) : std::nullopt;
    }

    support::temp_tree tree;
    support::temp_tree sockets;
    std::string socket_path;
    std::string trace_path;
    pid_t strace = -1;
};

// Unset, the supervisor makes no datagram socket and sends nothing, and
// serves and stops as ever; set, it makes one and sends READY=1 after its
// listen and its fork, the very calls that make it ready.
TEST(ServiceManager, NotifiesAfterListenAndForkAndNotAtAllWhenUnset) {
    ASSERT_EQ(::access(STRACE, X_OK), 0) << "strace is missing (the package strace)";
    const char* inherited = std::getenv("NOTIFY_SOCKET");
    ASSERT_TRUE(inherited == nullptr || *inherited == '\0')
        << "this test's own environment has NOTIFY_SOCKET";
    notify_receiver manager(false);
    ASSERT_TRUE(manager.ok());

    struct trace_case {
        const char* name;
        bool notify;
    };
    for (const trace_case c : {trace_case{"unset", false}, trace_case{"set", true}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> environment;
        if (c.notify) environment.push_back("NOTIFY_SOCKET=" + manager.name());
        traced_supervisor traced(environment);
        ASSERT_TRUE(wait_until([&] {
            return support::raw_request_unix(traced.socket_path,
                                              "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n", 2s)
                       .find("traced\n") != std::string::npos;
        })) << support::read_whole_file(traced.sockets.path("stderr"));
        std::optional<int> status = traced.stop();
        EXPECT_TRUE(exited_with(status, 0));
        EXPECT_EQ(support::read_whole_file(traced.sockets.path("stderr")), "");

        const std::vector<std::string> calls = traced_calls(traced.trace_path);
        std::string all;
        for (const std::string& call : calls) all += call + "\n";
        SCOPED_TRACE(all);
        const long listen = find_call(calls, "listen(");
        long fork = find_call(calls, "clone(");
        if (fork == -1) fork = find_call(calls, "clone3(");
        const long datagram = find_call(calls, "socket(AF_UNIX, SOCK_DGRAM");
        const long sent = find_call(calls, "sendto(", "\"READY=1\"");
        ASSERT_GE(listen, 0);
        ASSERT_GT(fork, listen);
        if (!c.notify) {
            EXPECT_EQ(datagram, -1);
            EXPECT_EQ(find_call(calls, "sendto("), -1);
            EXPECT_EQ(find_call(calls, "sendmsg("), -1);
            EXPECT_FALSE(manager.receive(0ms).has_value());
        } else {
            EXPECT_GT(datagram, fork);
            EXPECT_GT(sent, datagram);
            EXPECT_NE(calls[static_cast<size_t>(sent)].find(manager.name()), std::string::npos);
            std::optional<notification> ready = manager.receive(0ms);
            ASSERT_TRUE(ready.has_value());
            EXPECT_EQ(ready->text, "READY=1");
        }
    }
}

// A notification that cannot be sent is a warning: the server serves on.
TEST(ServiceManager, UnreachableNotifySocketIsAWarning) {
    support::temp_tree missing;
    const std::string nowhere = missing.path("no/such/notify");
    struct warning_case {
        std::string notify_socket;
        std::string diagnostic;
    };
    const warning_case cases[] = {
        {nowhere, "sendto '" + nowhere + "': No such file or directory"},
        {"notify", "NOTIFY_SOCKET 'notify' is neither a path nor an abstract name"},
    };
    for (const warning_case& c : cases) {
        SCOPED_TRACE(c.notify_socket);
        support::temp_tree tree;
        tree.write_file("a.txt", "served anyway\n");
        support::temp_tree sockets;
        const std::string socket_path = sockets.path("selvin.sock");
        support::server_process server({"-U", socket_path, "-d", tree.root()},
                                       {"NOTIFY_SOCKET=" + c.notify_socket});
        ASSERT_TRUE(server.wait_unix_ready(socket_path)) << server.stderr_text();
        support::parsed_response response = support::parse_response(
            support::raw_request_unix(socket_path, "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "served anyway\n");
        std::optional<int> status = server.stop(SIGTERM);
        EXPECT_TRUE(exited_with(status, 0));
        EXPECT_EQ(server.stderr_text(), std::string(SELVIN_BINARY) + ": " + c.diagnostic + "\n");
    }
}

}  // namespace
