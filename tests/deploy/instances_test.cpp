// Several selvin instances behind Debian's nginx, with the upstream block
// shipped in contrib/: requests are spread over the instances, a killed
// instance's requests go to the others, and clients that open connections
// and send nothing hold no process of selvin's.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/deploy/deploy_support.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;
using deploy::nginx_binary;
using support::parse_response;
using support::parsed_response;

// The shipped upstream configuration with one server line per socket, in
// the form of its first server line.
std::string upstream_context(const std::vector<std::string>& sockets) {
    std::istringstream shipped(deploy::contrib_text("nginx-selvin-upstream.conf"));
    const std::string shipped_socket = "/run/selvin/1.sock";
    std::string text;
    bool replaced = false;
    for (std::string line; std::getline(shipped, line);) {
        if (line.find("server unix:/run/selvin/") == std::string::npos) {
            text += line + "\n";
            continue;
        }
        if (replaced) continue;
        for (const std::string& socket : sockets)
            text += deploy::replace_required(line, shipped_socket, socket) + "\n";
        replaced = true;
    }
    if (!replaced) throw std::runtime_error("the upstream configuration has no server line");
    return text;
}

// count selvin instances, each on a socket of its own and serving its own
// copy of the same tree, and nginx on a free port in front of them.
struct instances_behind_nginx {
    // fail_timeout, when not empty, replaces the shipped one: how long nginx
    // leaves a failed instance alone before it tries it again.
    instances_behind_nginx(size_t count, const std::string& file, int worker_connections = 64,
                           const std::string& fail_timeout = "", int worker_processes = 1)
        : port(support::free_tcp_port()) {
        std::vector<std::string> sockets;
        for (size_t i = 0; i < count; ++i) {
            instances.push_back(std::make_unique<support::running_unix_server>());
            instances.back()->tree.write_file("page.bin", file);
            sockets.push_back(instances.back()->socket_path);
        }
        std::string context = upstream_context(sockets);
        if (!fail_timeout.empty())
            context = deploy::replace_required(context, "fail_timeout=5s",
                                               "fail_timeout=" + fail_timeout);
        nginx.emplace(port, context, worker_connections, worker_processes);
    }

    parsed_response get(const std::string& target, std::chrono::milliseconds bound = 20s) const {
        return parse_response(support::raw_request_tcp(
            port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
            bound));
    }

    size_t log_lines(size_t instance) const {
        return instances[instance]->server->log_lines().size();
    }

    int port;
    std::vector<std::unique_ptr<support::running_unix_server>> instances;
    std::optional<deploy::nginx_proxy> nginx;
};

TEST(Instances, RequestsAreSpreadOverBoth) {
    ASSERT_TRUE(deploy::is_executable(nginx_binary)) << "nginx is missing (the package nginx)";
    const std::string file = support::patterned_bytes(16 * 1024);
    instances_behind_nginx site(2, file);

    const size_t requests = 40;
    for (size_t i = 0; i < requests; ++i) {
        parsed_response response = site.get("/page.bin");
        ASSERT_EQ(response.status, 200) << response.status_line << site.nginx->error_log();
        ASSERT_EQ(response.body, file);
    }
    // With no request in progress, least_conn falls back to taking the
    // instances in turn: both get a fair share, and every request is in
    // exactly one instance's log.
    ASSERT_TRUE(support::wait_until(
        [&] { return site.log_lines(0) + site.log_lines(1) >= requests; }));
    EXPECT_EQ(site.log_lines(0) + site.log_lines(1), requests);
    EXPECT_GE(site.log_lines(0), requests / 4);
    EXPECT_GE(site.log_lines(1), requests / 4);
    for (size_t instance = 0; instance < 2; ++instance) {
        for (const std::string& line : site.instances[instance]->server->log_lines()) {
            std::vector<std::string> fields = support::split_tabs(line);
            ASSERT_EQ(fields.size(), 5u) << line;
            EXPECT_EQ(fields[1], "uds");
            EXPECT_EQ(fields[2], "200");
            EXPECT_EQ(fields[4], "/page.bin");
        }
    }
}

// nginx with as many workers as a machine has cores, each taking some of
// the connections: the upstream's shared zone gives them one count of the
// requests in progress and one turn among the instances, so that requests
// in a row take the instances in turn, whichever worker accepts them.
// (Each worker on its own would start with the first instance.)
TEST(Instances, RequestsInARowSpreadOverFourWithEightWorkers) {
    ASSERT_TRUE(deploy::is_executable(nginx_binary)) << "nginx is missing (the package nginx)";
    const std::string file = support::patterned_bytes(1024);
    constexpr size_t count = 4;
    constexpr int workers = 8;
    instances_behind_nginx site(count, file, 64, "", workers);

    const size_t requests = 32;
    for (size_t i = 0; i < requests; ++i) {
        parsed_response response = site.get("/page.bin");
        ASSERT_EQ(response.status, 200) << response.status_line << site.nginx->error_log();
        ASSERT_EQ(response.body, file);
    }
    size_t total = 0;
    ASSERT_TRUE(support::wait_until([&] {
        total = 0;
        for (size_t i = 0; i < count; ++i) total += site.log_lines(i);
        return total >= requests;
    }));
    EXPECT_EQ(total, requests);
    std::string spread;
    for (size_t i = 0; i < count; ++i) spread += std::to_string(site.log_lines(i)) + " ";
    // In turn, each gets its share of 8 exactly; without the zone the first
    // instance gets about 13 here. A request whose peer nginx has not yet
    // let go when the next one comes may shift one or two.
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(site.log_lines(i), requests / count - 2) << "requests per instance: " << spread;
        EXPECT_LE(site.log_lines(i), requests / count + 2) << "requests per instance: " << spread;
    }
}

struct kill_case {
    const char* name;
    bool whole_group_killed;  // SIGKILL to the process tree, else SIGTERM
    const char* connect_error;  // what nginx logs for the dead socket
};

const kill_case kill_cases[] = {
    // Nothing removes the socket file: nginx's connect is refused.
    {"KilledTreeLeavesItsSocketFile", true, "(111: Connection refused)"},
    // The supervisor removes its socket file and stops its tree.
    {"StoppedInstanceRemovesItsSocketFile", false, "(2: No such file or directory)"},
};

void PrintTo(const kill_case& c, std::ostream* out) { *out << c.name; }

class KilledInstance : public testing::TestWithParam<kill_case> {};

TEST_P(KilledInstance, ItsRequestsGoToTheOther) {
    ASSERT_TRUE(deploy::is_executable(nginx_binary)) << "nginx is missing (the package nginx)";
    const kill_case& c = GetParam();
    const std::string file = support::patterned_bytes(16 * 1024);
    // nginx tries the dead instance again after a second, so that the
    // requests after the kill meet it, not only the one in flight.
    instances_behind_nginx site(2, file, 64, "1s");
    support::running_unix_server& victim = *site.instances[1];
    const std::string victim_upstream = "upstream: \"http://unix:" + victim.socket_path + ":";
    const std::string victim_connect = "connect() to unix:" + victim.socket_path + " failed ";
    const pid_t victim_serving = victim.server->serving_pid();
    ASSERT_GT(victim_serving, 0);

    // One client, one request at a time, before, during and after the
    // kill: at most one request is in flight when it happens.
    struct outcome {
        bool ok;
        bool started_after_kill;
    };
    std::vector<outcome> outcomes;
    std::atomic<bool> killed{false};
    std::atomic<size_t> done{0};
    std::atomic<bool> stop{false};
    std::thread client([&] {
        while (!stop.load()) {
            bool after = killed.load();
            parsed_response response = site.get("/page.bin");
            outcomes.push_back({response.status == 200 && response.body == file, after});
            done.fetch_add(1);
        }
    });
    bool victim_served = support::wait_until([&] { return site.log_lines(1) >= 3; }, 30s);
    if (victim_served) {
        // From here on a request has started after the kill, except the
        // one in flight.
        killed.store(true);
        if (c.whole_group_killed) {
            // The supervisor leads the process group of its whole tree.
            ::kill(-victim.server->pid(), SIGKILL);
            (void)victim.server->wait_exit(20s);
        } else {
            (void)victim.server->stop(SIGTERM);
        }
    }
    // On until nginx has met the dead socket on a connect, at least once
    // after its first time-out.
    const size_t at_kill = done.load();
    bool went_on = support::wait_until(
        [&] {
            return done.load() >= at_kill + 30 &&
                   site.nginx->error_log().find(victim_connect) != std::string::npos;
        },
        60s);
    stop.store(true);
    client.join();
    ASSERT_TRUE(victim_served) << "the second instance got no request";
    ASSERT_TRUE(went_on) << "requests stalled after the kill, or nginx never tried the dead "
                            "socket: "
                         << site.nginx->error_log();

    EXPECT_TRUE(support::wait_until([&] { return support::process_ended(victim_serving); }))
        << "the killed instance's serving process is still there";
    size_t failed = 0;
    size_t failed_after = 0;
    size_t after = 0;
    for (const outcome& o : outcomes) {
        if (!o.ok) ++failed;
        if (o.started_after_kill) {
            ++after;
            if (!o.ok) ++failed_after;
        }
    }
    // Only the request in flight at the kill may fail; every later one is
    // answered, by the survivor.
    EXPECT_LE(failed, 1u);
    EXPECT_EQ(failed_after, 0u);
    ASSERT_GE(after, 30u);
    const size_t survivor_lines = site.log_lines(0);
    EXPECT_GE(survivor_lines, after);
    // nginx took the victim out of the rotation: after a failed connect,
    // or after the request in flight was cut (which nginx then retried on
    // the survivor). Every connect to it failed as the case expects.
    const std::string errors = site.nginx->error_log();
    bool disabled = false;
    std::istringstream lines(errors);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("upstream server temporarily disabled") != std::string::npos &&
            line.find(victim_upstream) != std::string::npos)
            disabled = true;
        if (line.find(victim_connect) != std::string::npos) {
            EXPECT_NE(line.find(victim_connect + c.connect_error), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(disabled) << errors;
}

INSTANTIATE_TEST_SUITE_P(Instances, KilledInstance, testing::ValuesIn(kill_cases),
                         [](const testing::TestParamInfo<kill_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// Open connections that stay silent or send a single byte, as a slow or
// hostile client does: to nginx, or straight to selvin's socket.
class idle_connections {
public:
    idle_connections(size_t count, const std::function<int()>& connect) {
        for (size_t i = 0; i < count; ++i) {
            int fd = connect();
            if (fd < 0) break;
            // Every second one has begun its request line.
            if (i % 2 == 1) (void)::send(fd, "G", 1, MSG_NOSIGNAL);
            fds_.push_back(fd);
        }
    }
    ~idle_connections() { close_all(); }
    idle_connections(const idle_connections&) = delete;
    idle_connections& operator=(const idle_connections&) = delete;
    size_t size() const { return fds_.size(); }
    void close_all() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

private:
    std::vector<int> fds_;
};

TEST(SlowClients, IdleConnectionsToNginxHoldNoProcessOfSelvin) {
    ASSERT_TRUE(deploy::is_executable(nginx_binary)) << "nginx is missing (the package nginx)";
    const std::string file = support::patterned_bytes(1024);
    // Room for the idle connections and the upstream ones.
    instances_behind_nginx site(1, file, 1024);
    support::server_process& selvin = *site.instances[0]->server;
    const pid_t serving = selvin.serving_pid();
    ASSERT_GT(serving, 0);

    // A small number, as the machine is shared; the benchmark holds 2,000.
    const size_t idle_count = 300;
    idle_connections idle(idle_count, [&] { return support::connect_tcp(site.port); });
    ASSERT_EQ(idle.size(), idle_count);

    // Ordinary requests through the same nginx are answered, long before
    // selvin's 30-second header deadline would have freed anything.
    for (int i = 0; i < 5; ++i) {
        parsed_response response = site.get("/page.bin", 10s);
        EXPECT_EQ(response.status, 200) << response.status_line << site.nginx->error_log();
        EXPECT_EQ(response.body, file);
    }
    // nginx reads a request header itself before it connects upstream: the
    // idle connections never reached selvin, which logged the five and has
    // no connection child left while they are still open.
    ASSERT_TRUE(selvin.wait_log_lines(5));
    EXPECT_TRUE(support::wait_until([&] { return support::connection_children_of(serving).empty(); }))
        << support::connection_children_of(serving).size() << " connection children are left";
    EXPECT_EQ(selvin.log_lines().size(), 5u);
    idle.close_all();

    // The same kind of client straight at selvin's socket holds one
    // connection child each, until its header deadline.
    const size_t direct_count = 20;
    idle_connections direct(direct_count,
                            [&] { return support::connect_unix(site.instances[0]->socket_path); });
    ASSERT_EQ(direct.size(), direct_count);
    EXPECT_TRUE(support::wait_until(
        [&] { return support::connection_children_of(serving).size() >= direct_count; }))
        << support::connection_children_of(serving).size() << " connection children for " << direct_count
        << " idle clients";
    direct.close_all();
    EXPECT_TRUE(support::wait_until([&] { return support::connection_children_of(serving).empty(); }));
}

}  // namespace
