// End-to-end tests of the selvin process: command line and start-up
// failures, the process tree and its signals, the UNIX-domain socket, the
// process limit, the access log (on a pipe too), the connection time-outs,
// the end of a request header and the close after the answer.
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/support/clients.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

using support::status_page;
using support::running_server;
using support::parsed_response;
using support::parse_response;
using support::mask_date;
using support::error_response;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using support::children_of;
using support::connect_tcp;
using support::connect_unix;
using support::process_ended;
using support::split_tabs;
using support::wait_until;

const std::string program = SELVIN_BINARY;

std::string diagnostic(const std::string& message) { return program + ": " + message + "\n"; }

std::string usage_text() {
    const std::string options =
        "[-u user] [-g group] [-n num] [-d dir] [-l] [-i file] [-v vhost] ... [-m map] ...";
    return "usage: " + program + " -p port [-h host] " + options + "\n       " + program +
           " -U file [-p port] " + options + "\n";
}

bool exited_with(const std::optional<int>& wait_status, int code) {
    return wait_status && WIFEXITED(*wait_status) && WEXITSTATUS(*wait_status) == code;
}

std::string describe(const std::optional<int>& wait_status) {
    if (!wait_status) return "still running";
    if (WIFEXITED(*wait_status)) return "exit " + std::to_string(WEXITSTATUS(*wait_status));
    if (WIFSIGNALED(*wait_status)) return "signal " + std::to_string(WTERMSIG(*wait_status));
    return "wait status " + std::to_string(*wait_status);
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether text has the form 2024-01-31T23:59:59Z: four-digit year, then
// two digits for each other part, and nothing else.
bool is_log_time(const std::string& text) {
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                  : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// Reads whatever is there within wait, appending to into; false on EOF.
bool read_some(int fd, std::string& into, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

// A socket path of exactly length bytes inside dir.
std::string socket_path_of_length(const support::temp_tree& dir, size_t length) {
    std::string path = dir.root() + "/";
    path.append(length - path.size(), 's');
    return path;
}

TEST(CommandLine, BadCommandLinesPrintTheUsageMessage) {
    support::temp_tree sockets;
    const std::string never_created = sockets.path("never.sock");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-x", "-p", "8080"},
        {"--foo"},
        {"-p", "8080", "extra"},
        {"-p", "8080", "-"},
        {"--", "-p", "8080"},
        {"-h", "127.0.0.1"},
        {"-h", "127.0.0.1", "-U", never_created},
        {"-lp"},
        {"-p", "8080", "-v", "only two"},
        {"-p", "8080", "-m", "one"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& arg : args) joined += "[" + arg + "]";
        SCOPED_TRACE(joined);
        support::run_result result = support::run_selvin(args);
        EXPECT_TRUE(exited_with(result.wait_status, 1)) << describe(result.wait_status);
        EXPECT_EQ(result.err, usage_text());
        EXPECT_EQ(result.out, "");
    }
    EXPECT_FALSE(path_exists(never_created));
}

TEST(CommandLine, StartUpFailuresNameTheirCause) {
    support::temp_tree tree;
    support::temp_tree sockets;
    sockets.write_file("taken.sock", "");
    const std::string taken = sockets.path("taken.sock");
    const std::string too_long = socket_path_of_length(sockets, 108);
    const std::string missing_dir = tree.path("no-such-dir");
    const std::string port = std::to_string(support::free_tcp_port());

    const std::string unopened = sockets.path("unopened.sock");
    tree.write_file("plain.txt", "not a directory\n");
    const std::string plain_file = tree.path("plain.txt");
    // A port that is in use for the whole test, so that binding it fails.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string busy_port = std::to_string(ntohs(address.sin_port));

    const std::vector<std::string> serve = {"-h", "127.0.0.1", "-d", tree.root()};
    struct failure_case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<failure_case> cases = {
        // -i is checked as it is read, before the endpoint is missed.
        {{"-i", "a/b"}, "The document index must not contain '/'"},
        {{"-p", port, "-i", "/index.html"}, "The document index must not contain '/'"},
        {{"-p", port, "-n", "0"}, "strtonum '0': too small"},
        {{"-p", port, "-n", "2147483648"}, "strtonum '2147483648': too large"},
        {{"-p", port, "-n", "12x"}, "strtonum '12x': invalid"},
        {{"-p", port, "-n", ""}, "strtonum '': invalid"},
        {{"-U", taken}, "UNIX-domain socket '" + taken + "': File exists"},
        {{"-U", too_long, "-d", tree.root()}, "UNIX-domain socket name truncated"},
        // A port is digits alone, 1 to 65535, and is checked before any
        // socket is made: with -U, no socket file is left of it.
        {{"-p", "http", "-h", "127.0.0.1"}, "port 'http': invalid"},
        {{"-p", "0", "-h", "127.0.0.1"}, "port '0': too small"},
        {{"-p", "99999", "-h", "127.0.0.1"}, "port '99999': too large"},
        {{"-p", "+80", "-h", "127.0.0.1"}, "port '+80': invalid"},
        {{"-U", unopened, "-p", "99999", "-d", tree.root()}, "port '99999': too large"},
        {{"-p", "65536", "-U", unopened, "-d", tree.root()}, "port '65536': too large"},
        {{"-p", port, "-v", "example.com ( ."}, "regcomp '(': invalid regex"},
        {{"-p", port, "-v", "a.example a .", "-v", "b.example b[ ."}, "regcomp 'b[': invalid regex"},
        {{"-p", port, "-u", "selvin-no-such-user"}, "getpwnam 'selvin-no-such-user': Entry not found"},
        {{"-p", port, "-g", "selvin-no-such-group"},
         "getgrnam 'selvin-no-such-group': Entry not found"},
        {{"-p", busy_port, "-h", "127.0.0.1"}, "bind: Address already in use"},
        {{"-p", port, "-h", "127.0.0.1", "-d", missing_dir},
         "chdir '" + missing_dir + "': No such file or directory"},
        // The sandbox's rule for it takes what a file can carry, so that
        // the change of directory is what fails.
        {{"-p", port, "-h", "127.0.0.1", "-d", plain_file},
         "chdir '" + plain_file + "': Not a directory"},
        {{"-p", port, "-u", "root", "-h", "127.0.0.1", "-d", tree.root()}, "Won't run as root user"},
        {{"-p", port, "-g", "root", "-h", "127.0.0.1", "-d", tree.root()},
         "Won't run as root group"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        support::run_result result = support::run_selvin(c.args);
        EXPECT_TRUE(exited_with(result.wait_status, 1)) << describe(result.wait_status);
        EXPECT_EQ(result.err, diagnostic(c.message));
        EXPECT_EQ(result.out, "");
    }
    ::close(holder);
    EXPECT_TRUE(path_exists(taken)) << "an existing file must be left alone";
    EXPECT_FALSE(path_exists(too_long));
    EXPECT_FALSE(path_exists(unopened));
}

TEST(UnixSocket, SocketFileServesLogsAndIsRemovedOnStop) {
    // 107 bytes is the longest path that fits the address with its NUL.
    support::running_unix_server s({}, 107);
    s.tree.write_file("a.txt", "over the socket\n");
    const std::string& path = s.socket_path;
    ASSERT_EQ(path.size(), 107u);
    support::server_process& server = *s.server;

    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    passwd* nobody = ::getpwnam("nobody");
    group* nogroup = ::getgrnam("nogroup");
    ASSERT_NE(nobody, nullptr);
    ASSERT_NE(nogroup, nullptr);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
    EXPECT_EQ(st.st_gid, nogroup->gr_gid);

    std::string raw = support::raw_request_unix(path, "GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    support::parsed_response response = support::parse_response(raw);
    EXPECT_EQ(response.status, 200) << raw;
    EXPECT_EQ(response.body, "over the socket\n");

    ASSERT_TRUE(server.wait_log_lines(1));
    std::vector<std::string> fields = split_tabs(server.log_lines().at(0));
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[1], "uds");
    EXPECT_EQ(fields[2], "200");
    EXPECT_EQ(fields[3], "localhost");
    EXPECT_EQ(fields[4], "/a.txt");

    std::optional<int> status = server.stop(SIGTERM);
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
    EXPECT_FALSE(path_exists(path));
    EXPECT_EQ(server.stderr_text(), "");
}

// A socket path relative to where selvin was started: the supervisor,
// which stays there while the serving process changes directory, may
// remove it (its sandbox grants the directory "." stands for).
TEST(UnixSocket, RelativePathServesAndIsRemovedOnStop) {
    support::temp_tree tree;
    tree.write_file("a.txt", "over a relative path\n");
    support::scratch_cwd sockets;
    const std::string path = sockets.root() + "/s.sock";
    support::server_process server({"-U", "s.sock", "-d", tree.root()});
    // The kernel names the socket as it was bound.
    ASSERT_TRUE(server.wait_unix_ready("s.sock")) << server.stderr_text();
    support::parsed_response response = support::parse_response(
        support::raw_request_unix(path, "GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "over a relative path\n");
    std::optional<int> status = server.stop(SIGTERM);
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
    EXPECT_FALSE(path_exists(path));
    EXPECT_EQ(server.stderr_text(), "");
}

// Whether pid is gone altogether: not even a zombie is left, so whoever
// was its parent has reaped it.
// The state letter of /proc/PID/stat ('T' stopped), or 0 when it is gone.
char state_of(pid_t pid) {
    std::string stat = support::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool process_reaped(pid_t pid) {
    errno = 0;
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

enum class listener { tcp, unix_socket };

// A server on TCP or on a UNIX-domain socket, with a connection child that
// waits for a header that never comes.
struct server_with_idle_client {
    explicit server_with_idle_client(listener on) {
        if (on == listener::tcp) {
            tcp.emplace();
            server = &*tcp->server;
        } else {
            uds.emplace();
            server = &*uds->server;
            socket_path = uds->socket_path;
        }
        serving = server->serving_pid();
        client = on == listener::tcp ? connect_tcp(tcp->port) : connect_unix(socket_path);
        std::vector<support::process_entry> children;
        if (serving > 0 && client >= 0 &&
            wait_until([&] { return !(children = support::connection_children_of(serving)).empty(); }))
            connection_child = children.front().pid;
    }
    ~server_with_idle_client() {
        if (client >= 0) ::close(client);
    }
    server_with_idle_client(const server_with_idle_client&) = delete;
    server_with_idle_client& operator=(const server_with_idle_client&) = delete;

    std::optional<support::running_server> tcp;
    std::optional<support::running_unix_server> uds;
    support::server_process* server = nullptr;
    std::string socket_path;  // empty on TCP
    pid_t serving = -1;
    int client = -1;
    pid_t connection_child = -1;
};

// Stops the connection child (SIGSTOP), so that a termination signal stays
// pending in it, and waits until it shows as stopped.
void stop_connection_child(const server_with_idle_client& s) {
    ASSERT_GT(s.connection_child, 0);
    ASSERT_EQ(::kill(s.connection_child, SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] {
        std::vector<support::process_entry> children = support::connection_children_of(s.serving);
        return !children.empty() && children.front().state == 'T';
    }));
}

class TerminationSignal : public ::testing::TestWithParam<std::tuple<int, listener>> {};

// A stop that was asked for succeeds: the socket file is gone, and the
// serving process and the connection child have ended and been reaped by
// the supervisor before it exits, so that nothing of the tree is left for
// a service manager to kill.
TEST_P(TerminationSignal, EndsTheWholeTreeThenExitsWithStatusZero) {
    const auto [signal_number, on] = GetParam();
    server_with_idle_client s(on);
    ASSERT_GT(s.serving, 0);
    ASSERT_GT(s.connection_child, 0);

    std::optional<int> status = s.server->stop(signal_number);
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
    // At once, without a wait: the supervisor reaped both before it ended.
    EXPECT_TRUE(process_reaped(s.serving)) << "serving process " << s.serving;
    EXPECT_TRUE(process_reaped(s.connection_child)) << "connection child " << s.connection_child;
    if (on == listener::unix_socket) {
        EXPECT_FALSE(path_exists(s.socket_path));
    }
    EXPECT_EQ(s.server->stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Supervisor, TerminationSignal,
    ::testing::Combine(::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT),
                       ::testing::Values(listener::tcp, listener::unix_socket)),
    [](const ::testing::TestParamInfo<std::tuple<int, listener>>& param_info) {
        return std::string(sigabbrev_np(std::get<0>(param_info.param))) +
               (std::get<1>(param_info.param) == listener::tcp ? "_Tcp" : "_UnixSocket");
    });

// A connection child that cannot take its termination signal (stopped,
// the signal pending) still ends with its serving process, by its
// parent-death signal: the stop does not wait for it.
TEST(Supervisor, StoppedConnectionChildEndsWithItsServingProcess) {
#if defined(SELVIN_COVERAGE)
    GTEST_SKIP() << "a coverage build's children end with SIGTERM at their parent's death, "
                    "so that their counters are written whole, and a stopped child takes it only "
                    "once continued";
#endif
    server_with_idle_client s(listener::unix_socket);
    ASSERT_NO_FATAL_FAILURE(stop_connection_child(s));

    ASSERT_EQ(::kill(s.server->pid(), SIGTERM), 0);
    std::optional<int> status = s.server->wait_exit();
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
    EXPECT_TRUE(process_reaped(s.serving)) << "serving process " << s.serving;
    EXPECT_TRUE(process_reaped(s.connection_child)) << "connection child " << s.connection_child;
    EXPECT_FALSE(path_exists(s.socket_path));
    EXPECT_EQ(s.server->stderr_text(), "");
}

// A serving process that holds the stop back (stopped here; one that
// ignores the signal is the same to the supervisor) keeps it for 5 seconds,
// then is ended with SIGKILL, its connection children with it: nothing
// serves the port after the stop, which is no success.
TEST(Supervisor, StopHeldBackByTheServingProcessEndsItWithSigkillAndStatusOne) {
    server_with_idle_client s(listener::tcp);
    ASSERT_GT(s.connection_child, 0);
    ASSERT_EQ(::kill(s.serving, SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] { return state_of(s.serving) == 'T'; }));

    ASSERT_EQ(::kill(s.server->pid(), SIGTERM), 0);
    EXPECT_FALSE(s.server->wait_exit(1s).has_value()) << "the supervisor did not wait";
    std::optional<int> status = s.server->wait_exit(30s);
    EXPECT_TRUE(exited_with(status, 1)) << describe(status);
    EXPECT_EQ(s.server->stderr_text(),
              diagnostic("the serving process or a connection child has not ended within 5 "
                         "seconds; ended with SIGKILL"));
    EXPECT_TRUE(process_reaped(s.serving)) << "serving process " << s.serving;
    EXPECT_TRUE(wait_until([&] { return process_ended(s.connection_child); }))
        << "connection child " << s.connection_child;
    // The port is free: a new server starts on it.
    support::server_process again({"-p", std::to_string(s.tcp->port), "-h", "127.0.0.1", "-d",
                                   s.tcp->tree.root()});
    EXPECT_TRUE(again.wait_tcp_ready(s.tcp->port)) << again.stderr_text();
}

// The serving process and its connection children end with their
// supervisor, however it ends (killed here, as by its own filter): none
// goes on serving the port, and a new start binds it.
TEST(Supervisor, KilledSupervisorEndsItsTreeAndFreesThePort) {
    server_with_idle_client s(listener::tcp);
    ASSERT_GT(s.connection_child, 0);
    ASSERT_EQ(::kill(s.server->pid(), SIGKILL), 0);
    std::optional<int> status = s.server->wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << describe(status);
    EXPECT_TRUE(wait_until([&] { return process_ended(s.serving); }))
        << "serving process " << s.serving;
    EXPECT_TRUE(wait_until([&] { return process_ended(s.connection_child); }))
        << "connection child " << s.connection_child;
    support::server_process again({"-p", std::to_string(s.tcp->port), "-h", "127.0.0.1", "-d",
                                   s.tcp->tree.root()});
    EXPECT_TRUE(again.wait_tcp_ready(s.tcp->port)) << again.stderr_text();
}

TEST(Supervisor, KilledServingProcessEndsItWithNineAndRemovesTheSocket) {
    support::running_unix_server s;
    const std::string& path = s.socket_path;
    support::server_process& server = *s.server;
    pid_t serving = -1;
    ASSERT_TRUE(wait_until([&] { return (serving = server.serving_pid()) > 0; }));

    ASSERT_EQ(::kill(serving, SIGKILL), 0);
    std::optional<int> status = server.wait_exit();
    EXPECT_TRUE(exited_with(status, 9)) << describe(status);
    EXPECT_FALSE(path_exists(path));
}

TEST(ProcessLimit, LimitOfOneLeavesEveryConnectionUnanswered) {
    support::running_server s({"-n", "1"});
    s.tree.write_file("a.txt", "never sent\n");
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.get("/a.txt"), "");
    }
    const std::string line = diagnostic(std::string("fork: ") + std::strerror(EAGAIN));
    EXPECT_TRUE(wait_until([&] { return s.server->stderr_text().find(line) != std::string::npos; }))
        << s.server->stderr_text();
    EXPECT_EQ(s.server->stdout_text(), "");
}

TEST(AccessLog, OneLineOfFiveFieldsWithControlBytesEscaped) {
    support::running_server s;
    s.tree.write_file("a.txt", "text\n");
    s.tree.write_file("a\tb", "tab in the name\n");

    struct log_case {
        std::string request;
        int status;
        std::string host;
        std::string target;
        bool head;
    };
    const std::vector<log_case> cases = {
        {"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "localhost", "/a.txt", false},
        // The log shows the Host field as parsed: without its port.
        {"HEAD /a.txt HTTP/1.1\r\nHost: localhost:8080\r\n\r\n", 200, "localhost", "/a.txt", true},
        {"HEAD /missing HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "localhost", "/missing", true},
        {"GET /a%09b HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "localhost", "/a\\x09b", false},
        // Control bytes and the backslash are escaped; bytes above 0x7F stand.
        {"GET /%1b%7f%c3%a9%5cx HTTP/1.1\r\nHost: local\thost\r\n\r\n", 404, "local\\x09host",
         "/\\x1b\\x7f\xc3\xa9\\x5cx", false},
        {"GET /x HTTP/1.1\r\nHost: a\x01z\x1f\r\n\r\n", 404, "a\\x01z\\x1f", "/x", false},
        // The parser stops at the method: nothing else was stored.
        {"POST /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, "", "", false},
        // It stops at the version: the target is there, the Host is not.
        {"GET /a.txt HTTP/2.0\r\nHost: localhost\r\n\r\n", 505, "", "/a.txt", false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const log_case& c = cases[i];
        SCOPED_TRACE(c.request);
        support::parsed_response response = support::parse_response(s.request(c.request));
        EXPECT_EQ(response.status, c.status);
        if (c.head) {
            EXPECT_EQ(response.body, "");
        }
        // One line per connection; waiting keeps them in request order.
        ASSERT_TRUE(s.server->wait_log_lines(i + 1));
        std::vector<std::string> lines = s.server->log_lines();
        ASSERT_EQ(lines.size(), i + 1);
        std::vector<std::string> fields = split_tabs(lines[i]);
        ASSERT_EQ(fields.size(), 5u) << lines[i];
        EXPECT_TRUE(is_log_time(fields[0])) << fields[0];
        EXPECT_EQ(fields[1], "127.0.0.1");
        EXPECT_EQ(fields[2], std::to_string(c.status));
        EXPECT_EQ(fields[3], c.host);
        EXPECT_EQ(fields[4], c.target);
    }
}

// Over IPv6 the server answers as over IPv4, and the log names the client
// by its IPv6 address.
TEST(AccessLog, ClientOverIpv6IsAnsweredAndLoggedByItsAddress) {
    {
        const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        const bool bindable =
            probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (!bindable) GTEST_SKIP() << "no IPv6 loopback here";
    }
    support::temp_tree tree;
    tree.write_file("a.txt", "over IPv6\n");
    const int port = support::free_tcp_port();
    support::server_process server({"-p", std::to_string(port), "-h", "::1", "-d", tree.root()});
    ASSERT_TRUE(server.wait_tcp_ready(port)) << server.stderr_text();
    support::parsed_response response = support::parse_response(
        support::raw_request_tcp6(port, "GET /a.txt HTTP/1.1\r\nHost: [::1]\r\n\r\n"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "over IPv6\n");
    ASSERT_TRUE(server.wait_log_lines(1));
    std::vector<std::string> fields = split_tabs(server.log_lines().at(0));
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(fields[1], "::1");
    EXPECT_EQ(fields[2], "200");
    EXPECT_EQ(fields[3], "::1");
    EXPECT_EQ(fields[4], "/a.txt");
    std::optional<int> status = server.stop(SIGTERM);
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
}

// Two ways a client goes away while a big body is being sent: with bytes
// still unread, which resets the connection at once, and before the answer
// began, which the server learns of only on a later write (a broken pipe).
TEST(AccessLog, ClientClosingDuringABigBodyIsLoggedAs408) {
    support::running_server s;
    s.tree.write_file("big.bin", std::string(20 * 1024 * 1024, 'b'));
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";

    const bool read_header_first[] = {true, false};
    for (size_t i = 0; i < std::size(read_header_first); ++i) {
        SCOPED_TRACE(read_header_first[i] ? "closed after the header" : "closed after sending");
        // A small receive buffer keeps most of the body in the server's hands.
        int fd = connect_tcp(s.port, 16 * 1024);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        if (read_header_first[i]) {
            std::string received;
            auto deadline = clock_type::now() + 30s;
            while (received.find("\r\n\r\n") == std::string::npos && clock_type::now() < deadline)
                if (!read_some(fd, received, 1000ms)) break;
            ASSERT_NE(received.find("\r\n\r\n"), std::string::npos) << "no header came";
            EXPECT_EQ(support::parse_response(received).status, 200);
        }
        ::close(fd);

        ASSERT_TRUE(s.server->wait_log_lines(i + 1, 60s)) << "the connection child left no line";
        std::vector<std::string> fields = split_tabs(s.server->log_lines().at(i));
        ASSERT_EQ(fields.size(), 5u);
        EXPECT_EQ(fields[2], "408");
        EXPECT_EQ(fields[4], "/big.bin");
    }
}

// Both clients run at once: each has to wait for the 30-second limit.
TEST(Timeouts, IdleAndTricklingClientsGet408) {
    support::running_server s;
    s.tree.write_file("a.txt", "text\n");

    std::string idle_answer;
    std::thread idle([&] { idle_answer = support::raw_request_tcp(s.port, "", 75s); });

    // One byte every two seconds: every read gets data well within its own
    // time-out, so only a limit on the whole header ends this connection.
    std::string trickle_answer;
    bool trickle_answered = false;
    std::thread trickle([&] {
        int fd = connect_tcp(s.port);
        if (fd < 0) return;
        const std::string bytes =
            "GET /a.txt HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(200, 'a');
        auto deadline = clock_type::now() + 75s;
        size_t next = 0;
        while (clock_type::now() < deadline && next < bytes.size()) {
            if (::send(fd, bytes.data() + next, 1, MSG_NOSIGNAL) == 1) ++next;
            auto pause_end = clock_type::now() + 2s;
            bool open = true;
            while (open && clock_type::now() < pause_end) open = read_some(fd, trickle_answer, 200ms);
            if (!open) {
                trickle_answered = true;
                break;
            }
        }
        ::close(fd);
    });
    idle.join();
    trickle.join();

    support::parsed_response idle_response = support::parse_response(idle_answer);
    EXPECT_EQ(idle_response.status, 408) << idle_answer;
    EXPECT_EQ(idle_response.body, support::status_page(408, "Request Time-out"));
    EXPECT_TRUE(trickle_answered) << "the trickling client was still connected after 75 s";
    EXPECT_EQ(support::parse_response(trickle_answer).status, 408) << trickle_answer;

    ASSERT_TRUE(s.server->wait_log_lines(2));
    for (const std::string& line : s.server->log_lines()) {
        SCOPED_TRACE(line);
        std::vector<std::string> fields = split_tabs(line);
        ASSERT_EQ(fields.size(), 5u);
        EXPECT_EQ(fields[2], "408");
        EXPECT_EQ(fields[3], "");
        EXPECT_EQ(fields[4], "");
    }
}

TEST(Processes, FinishedConnectionChildrenLeaveNoZombie) {
    support::running_server s;
    s.tree.write_file("a.txt", "text\n");
    pid_t serving = -1;
    ASSERT_TRUE(wait_until([&] { return (serving = s.server->serving_pid()) > 0; }));
    constexpr size_t requests = 5;
    for (size_t i = 0; i < requests; ++i) EXPECT_EQ(support::parse_response(s.get("/a.txt")).status, 200);
    ASSERT_TRUE(s.server->wait_log_lines(requests));

    // A zombie would stay a child of the serving process for good.
    std::vector<support::process_entry> left;
    EXPECT_TRUE(wait_until([&] { return (left = support::connection_children_of(serving)).empty(); }))
        << left.size() << " children left, the first in state " << left.at(0).state;
}

TEST(Privileges, StartedWithoutRootFailsAtTheChangeOfRoot) {
    support::temp_tree tree;
    std::string port = std::to_string(support::free_tcp_port());
    std::vector<std::string> words = {program, "-p", port, "-h", "127.0.0.1", "-d", tree.root()};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // Dropped to nobody before the exec, as an ordinary user would start it;
    // its standard output goes to the child's socket, standard error to err.
    support::child_options options;
    options.as_nobody = true;
    support::child_outcome outcome = support::run_in_child(options, [&argv](int fd) {
        int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(fd, 1) < 0) return std::string("no descriptors");
        ::execv(argv[0], argv.data());
        return std::string("no exec");
    });
    ASSERT_TRUE(outcome.wait_status.has_value()) << "selvin kept running without root";
    EXPECT_TRUE(exited_with(outcome.wait_status, 1)) << describe(outcome.wait_status) << " "
                                                     << outcome.reply;
    EXPECT_EQ(outcome.err, diagnostic("chroot .: Operation not permitted"));
    EXPECT_EQ(outcome.sent, "");
}


// Sends head, then keeps sending more (a body, the rest of an oversized
// header) in pieces while it reads; returns everything that arrived before
// the server closed, and whether the connection was reset.
struct streamed_reply {
    std::string bytes;
    bool reset = false;
    std::chrono::steady_clock::duration took{};
};
streamed_reply send_while_reading(int port, const std::string& head, size_t more) {
    streamed_reply reply;
    const auto start = std::chrono::steady_clock::now();
    int fd = support::connect_tcp(port);
    EXPECT_GE(fd, 0);
    if (fd < 0) return reply;
    EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const std::string piece(1024, 'm');
    size_t left = more;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (left > 0) entry.events |= POLLOUT;
        if (::poll(&entry, 1, 40000) <= 0) break;
        if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got < 0 && errno == ECONNRESET) reply.reset = true;
            if (got <= 0) break;
            reply.bytes.append(buf, static_cast<size_t>(got));
        } else if (entry.revents & POLLOUT) {
            ssize_t n = ::send(fd, piece.data(), std::min(left, piece.size()), MSG_NOSIGNAL);
            if (n <= 0) {
                left = 0;  // the server has ended its side for good
            } else {
                left -= static_cast<size_t>(n);
            }
        }
    }
    ::close(fd);
    reply.took = std::chrono::steady_clock::now() - start;
    return reply;
}

// A request with a body, a request the server refuses, and an oversized
// header: each is answered at once with a whole status page, which the
// client reads in full although it is still sending.
TEST(RequestEnd, AnswersAtOnceAndTheClientReadsTheWholePage) {
    running_server srv;
    srv.tree.write_file("a.txt", "abc");
    struct end_case {
        const char* name;
        std::string head;
        size_t more;
        int status;
        const char* reason;
    };
    const std::string long_line = "X: " + std::string(4200, 'x');
    const end_case cases[] = {
        {"a POST with its body", "POST /a.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 20000\r\n\r\n",
         20000, 405, "Method Not Allowed"},
        {"a GET with a body", "GET /a.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 20000\r\n\r\n",
         20000, 200, "OK"},
        {"an oversized header, still arriving", "GET /a.txt HTTP/1.1\r\n" + long_line, 30000, 431,
         "Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const streamed_reply reply = send_while_reading(srv.port, c.head, c.more);
        EXPECT_FALSE(reply.reset) << "a reset could destroy the answer";
        EXPECT_LT(reply.took, 20s) << "answered at once, not after the header time-out";
        parsed_response response = parse_response(reply.bytes);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.status == 200 ? "abc" : status_page(c.status, c.reason));
    }
}

// Bytes after the empty line are never read as lines of the header: a
// second request in the same write gets no answer of its own, and fields
// after the empty line change nothing.
TEST(RequestEnd, WhatFollowsTheEmptyLineIsNotPartOfTheHeader) {
    running_server srv;
    srv.tree.write_file("a.txt", "0123456789");
    const parsed_response pipelined = parse_response(srv.request(
        "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\nGET /missing HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(pipelined.status, 200);
    EXPECT_EQ(pipelined.body, "0123456789");
    const parsed_response smuggled = parse_response(
        srv.request("GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\nRange: bytes=0-0\r\n\r\n"));
    EXPECT_EQ(smuggled.status, 200);
    EXPECT_EQ(smuggled.body, "0123456789");
    ASSERT_TRUE(srv.server->wait_log_lines(2));
    EXPECT_EQ(srv.server->log_lines().size(), 2u);
}

// The socket file is gone before the stop: the handler cannot remove it,
// says so, and still ends the serving process and every connection child.
TEST(Stop, ReachesTheWholeTreeWhenTheSocketFileCannotBeRemoved) {
    support::running_unix_server srv;
    const pid_t serving = srv.server->serving_pid();
    ASSERT_GT(serving, 0);
    // A client that sends nothing holds a connection child.
    int fd = support::connect_unix(srv.socket_path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(support::wait_until([&] { return !support::connection_children_of(serving).empty(); }));
    const pid_t child = support::connection_children_of(serving).front().pid;
    ASSERT_EQ(::unlink(srv.socket_path.c_str()), 0);

    const std::optional<int> status = srv.server->stop(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(srv.server->stderr_text(), std::string(SELVIN_BINARY) + ": unlink '" +
                                             srv.socket_path + "': No such file or directory\n");
    // The rest of the stop was done all the same: the supervisor reaped both
    // before it exited.
    for (pid_t pid : {serving, child}) {
        errno = 0;
        EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << pid << " is still there";
    }
    ::close(fd);
}

// Standard output is a pipe, as with a log collector. A target of 4,000
// control bytes would escape to a 16 KB line, more than a pipe takes in one
// atomic write: each line is cut to 4,096 bytes and written at once, so
// that lines from many children never split one another.
TEST(AccessLogOnAPipe, LinesFromManyChildrenNeverInterleave) {
    support::temp_tree tree;
    tree.write_file("a.txt", "a");
    const int port = support::free_tcp_port();
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const std::string port_text = std::to_string(port);
        ::execl(SELVIN_BINARY, SELVIN_BINARY, "-p", port_text.c_str(), "-h", "127.0.0.1", "-d",
                tree.root().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string logged;
    std::thread reader([&] {
        char buf[65536];
        ssize_t got;
        while ((got = ::read(out[0], buf, sizeof buf)) > 0) logged.append(buf, static_cast<size_t>(got));
    });

    // Raw in the request line, so that the header stays under 4,096 bytes.
    const std::string target = "/" + std::string(4000, '\x01');
    ASSERT_TRUE(support::wait_until([&] {
        int fd = support::connect_tcp(port);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }));
    constexpr int threads = 16;
    constexpr int per_thread = 25;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i) {
                const std::string reply = support::raw_request_tcp(
                    port, "GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
                if (parse_response(reply).status == 404) answered++;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(answered.load(), threads * per_thread);
    // The probe connection above gave a 408 line of its own when it closed.
    std::this_thread::sleep_for(200ms);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    reader.join();
    ::close(out[0]);

    size_t lines = 0;
    size_t start = 0;
    std::string whole_target = "/";
    for (int i = 0; i < 4000; ++i) whole_target += "\\x01";
    for (size_t end; (end = logged.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = logged.substr(start, end - start);
        const std::vector<std::string> fields = split_tabs(line);
        ASSERT_EQ(fields.size(), 5u) << "a line split by another: " << line.substr(0, 200);
        if (fields[2] == "408") continue;
        EXPECT_EQ(fields[2], "404");
        EXPECT_LE(line.size() + 1, 4096u);
        // The target is cut between two escapes and ends with a lone
        // backslash.
        const std::string& shown = fields[4];
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), '\\');
        EXPECT_EQ(whole_target.compare(0, shown.size() - 1, shown, 0, shown.size() - 1), 0);
        EXPECT_EQ((shown.size() - 2) % 4, 0u);
        lines++;
    }
    EXPECT_EQ(start, logged.size()) << "the log ends with a whole line";
    EXPECT_EQ(lines, static_cast<size_t>(threads * per_thread));
}

}  // namespace
