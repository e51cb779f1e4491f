// Faults the server must live through: clients that leave in the middle of
// a large body, clients that trickle their header, more clients than the
// process limit allows, and a stop while hundreds of connections are open.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/stress/stress_clients.hpp"
#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/users.hpp"

namespace {

// The refusals that the warnings left out and counted: the sum of their
// "(N more left out since the last)".
size_t left_out_in(const std::string& warnings) {
    size_t total = 0;
    const std::string marker = " more left out";
    for (size_t at = warnings.find(marker); at != std::string::npos;
         at = warnings.find(marker, at + 1)) {
        size_t open = warnings.rfind('(', at);
        if (open != std::string::npos) total += std::stoul(warnings.substr(open + 1, at - open - 1));
    }
    return total;
}

using namespace std::chrono_literals;
using stress::check_response;
using stress::checked_response;
using stress::clock_type;
using stress::expected_response;

std::string get_request(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

double seconds_between(clock_type::time_point from, clock_type::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The largest send buffer the kernel lets a TCP socket grow to.
size_t tcp_send_buffer_max() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    size_t least = 0, initial = 0, most = 0;
    in >> least >> initial >> most;
    return most;
}

// Closes fd with a reset rather than an orderly end, as a client that
// crashes or is killed leaves its connection.
void close_abruptly(int fd) {
    linger off{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(fd);
}

// Reads until fd is closed by the peer or deadline: how many bytes came,
// or nullopt when it is still open at the deadline.
std::optional<size_t> drain_until_closed(int fd, clock_type::time_point deadline) {
    size_t total = 0;
    char buffer[65536];
    for (;;) {
        if (!stress::wait_readable(fd, deadline)) return std::nullopt;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return total;  // an end or a reset: closed either way
        total += static_cast<size_t>(n);
    }
}

TEST(HostileClients, DownloadsAbortedMidBodyAreLoggedAs408AndLeaveNothingBehind) {
    constexpr int clients = 1000;
    constexpr int parallel = 50;
    constexpr size_t file_size = 10u << 20;
    constexpr int receive_buffer = 65536;
    constexpr size_t read_before_leaving = 256 << 10;
    // The server's writes can only fail if the part of the body it has not
    // yet handed to the kernel when the client leaves is not empty: more
    // than its send buffer and the client's window can hold.
    ASSERT_LT(tcp_send_buffer_max() + 2 * receive_buffer + read_before_leaving, file_size / 2)
        << "this machine's TCP buffers could swallow the whole body";

    support::running_server srv;
    const std::string body = support::patterned_bytes(file_size);
    srv.tree.write_file("big.bin", body);
    // One name per client for the same file, so that each log line tells
    // which client it belongs to.
    srv.tree.make_dir("a");
    auto name_of = [](int client) { return "/a/" + std::to_string(client) + ".bin"; };
    for (int client = 0; client < clients; ++client)
        stress::make_hard_link(srv.tree, "big.bin", name_of(client));

    const pid_t serving = srv.server->serving_pid();
    ASSERT_GT(serving, 0);
    const int descriptors_before = stress::open_descriptor_count(serving);
    ASSERT_GT(descriptors_before, 0);

    std::atomic<int> next{0};
    std::atomic<int> left_early{0};
    std::mutex lock;
    std::vector<std::string> problems;
    std::vector<std::thread> workers;
    for (int worker = 0; worker < parallel; ++worker) {
        workers.emplace_back([&] {
            for (int client; (client = next++) < clients;) {
                auto deadline = clock_type::now() + 60s;
                int fd = support::connect_tcp(srv.port, receive_buffer);
                std::string request = get_request(name_of(client));
                size_t received = 0;
                bool sent = fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                           static_cast<ssize_t>(request.size());
                char buffer[65536];
                while (sent && received < read_before_leaving && stress::wait_readable(fd, deadline)) {
                    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    received += static_cast<size_t>(n);
                }
                // Half of them end their side first: the reset that follows
                // then meets a connection the server knows is half closed,
                // and its next write fails with EPIPE (and SIGPIPE) rather
                // than ECONNRESET.
                if (fd >= 0 && client % 2 == 0) {
                    close_abruptly(fd);
                } else if (fd >= 0) {
                    ::shutdown(fd, SHUT_WR);
                    std::this_thread::sleep_for(5ms);
                    ::close(fd);
                }
                if (received >= read_before_leaving) {
                    ++left_early;
                } else {
                    std::lock_guard<std::mutex> held(lock);
                    problems.push_back(name_of(client) + ": only " + std::to_string(received) +
                                       " bytes before the end");
                }
            }
        });
    }
    for (std::thread& t : workers) t.join();
    for (size_t i = 0; i < std::min<size_t>(problems.size(), 10); ++i) ADD_FAILURE() << problems[i];
    ASSERT_EQ(left_early.load(), clients);

    // Every child notices the reset at its next write, logs and ends.
    ASSERT_TRUE(srv.server->wait_log_lines(clients, 120s))
        << srv.server->log_lines().size() << " lines";
    ASSERT_TRUE(stress::wait_no_connection_children(serving, 60s));
    std::map<std::string, std::vector<std::string>> status_by_target;
    for (const std::string& line : srv.server->log_lines()) {
        std::vector<std::string> fields = support::split_tabs(line);
        ASSERT_EQ(fields.size(), 5u) << line;
        status_by_target[fields[4]].push_back(fields[2]);
    }
    int logged_408 = 0;
    for (int client = 0; client < clients; ++client) {
        const std::vector<std::string>& statuses = status_by_target[name_of(client)];
        if (statuses == std::vector<std::string>{"408"})
            ++logged_408;
        else
            ADD_FAILURE() << name_of(client) << ": " << statuses.size() << " lines, first status "
                          << (statuses.empty() ? "none" : statuses.front());
    }
    EXPECT_EQ(srv.server->log_lines().size(), static_cast<size_t>(clients));

    EXPECT_EQ(stress::defunct_children(serving), std::vector<pid_t>{});
    EXPECT_EQ(stress::defunct_children(srv.server->pid()), std::vector<pid_t>{});
    const int descriptors_after = stress::open_descriptor_count(serving);
    EXPECT_EQ(descriptors_after, descriptors_before);

    // And it goes on serving, the whole body included.
    expected_response whole{200, body, body.size(), {}};
    checked_response after =
        check_response(support::connect_tcp(srv.port), get_request("/big.bin"), whole,
                       clock_type::now() + 60s);
    EXPECT_TRUE(after.matches) << after.problem;

    std::fprintf(stderr,
                 "aborted downloads: %d clients left a %zu MiB body after %zu KiB; %d logged 408; "
                 "descriptors of the serving process %d before, %d after\n",
                 clients, file_size >> 20, read_before_leaving >> 10, logged_408,
                 descriptors_before, descriptors_after);
    RecordProperty("aborted_clients", clients);
    RecordProperty("logged_408", logged_408);
}

// A client that stops reading in the middle of a large body holds its
// connection child only as long as the send time-out allows: once 30 s
// pass without the socket taking a byte, the send fails, the child logs 408
// and closes. Every connection child sets the time-outs on its own
// connection (sock_apply_timeouts), on TCP and on the UNIX-domain socket;
// both must hold.
TEST(HostileClients, ReadersThatStopAreCutOffByTheSendTimeout) {
    constexpr size_t file_size = 32u << 20;
    constexpr int receive_buffer = 4096;
    constexpr size_t read_before_stopping = 64 << 10;
    // Each send may block for the whole time-out: one that had already sent
    // part of its bytes returns them when the time-out strikes, and the next
    // one fails after a second time-out; on TCP the kernel still finds room
    // for a few bytes during the first of them (it compacts the stalled
    // receive queue), which costs a third. Sooner than 30 s would be no
    // time-out at all; much later than three, none that holds.
    constexpr double earliest = 29.0;
    constexpr double latest = 120.0;
    ASSERT_LT(tcp_send_buffer_max() + 2 * receive_buffer + read_before_stopping, file_size / 2)
        << "this machine's TCP buffers could swallow the whole body";

    support::running_server tcp;
    support::running_unix_server uds;
    const std::string body = support::patterned_bytes(file_size);
    tcp.tree.write_file("big.bin", body);
    uds.tree.write_file("big.bin", body);

    struct stalled_reader {
        const char* name;
        int fd;
        const support::server_process& server;
        clock_type::time_point stopped{};
    };
    stalled_reader readers[] = {
        {"TCP", support::connect_tcp(tcp.port, receive_buffer), *tcp.server},
        {"UNIX-domain", support::connect_unix(uds.socket_path), *uds.server},
    };
    const std::string request = get_request("/big.bin");
    for (stalled_reader& r : readers) {
        SCOPED_TRACE(r.name);
        ASSERT_GE(r.fd, 0);
        ASSERT_EQ(::send(r.fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        size_t received = 0;
        char buffer[65536];
        const auto deadline = clock_type::now() + 20s;
        while (received < read_before_stopping && stress::wait_readable(r.fd, deadline)) {
            ssize_t n = ::recv(r.fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received += static_cast<size_t>(n);
        }
        ASSERT_GE(received, read_before_stopping);
        r.stopped = clock_type::now();
    }

    // Both wait at once; each is timed from when it stopped to when its
    // line was first seen.
    const auto give_up = readers[0].stopped + std::chrono::duration<double>(latest);
    std::optional<double> logged_after[std::size(readers)];
    for (;;) {
        bool all = true;
        for (size_t i = 0; i < std::size(readers); i++) {
            if (!logged_after[i] && !readers[i].server.log_lines().empty())
                logged_after[i] = seconds_between(readers[i].stopped, clock_type::now());
            all = all && logged_after[i].has_value();
        }
        if (all || clock_type::now() > give_up) break;
        std::this_thread::sleep_for(100ms);
    }
    for (size_t i = 0; i < std::size(readers); i++) {
        stalled_reader& r = readers[i];
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(logged_after[i].has_value()) << "still no log line";
        const double after = *logged_after[i];
        std::vector<std::string> lines = r.server.log_lines();
        ASSERT_EQ(lines.size(), 1u);
        std::vector<std::string> fields = support::split_tabs(lines[0]);
        ASSERT_EQ(fields.size(), 5u) << lines[0];
        EXPECT_EQ(fields[2], "408") << lines[0];
        EXPECT_EQ(fields[4], "/big.bin");
        // Found after a poll of the log, so a little late, never early.
        EXPECT_GE(after, earliest);
        // And the child has closed: what is left in the buffers, then the end.
        std::optional<size_t> rest = drain_until_closed(r.fd, clock_type::now() + 30s);
        EXPECT_TRUE(rest.has_value()) << "the connection is still open";
        if (rest) {
            EXPECT_LT(*rest, file_size);
        }
        ::close(r.fd);
        // Waiting that long for the next connection is no failure either.
        EXPECT_EQ(r.server.stderr_text(), "");
        std::fprintf(stderr, "stalled reader over %s: logged 408 %.1f s after it stopped\n",
                     r.name, after);
    }
}

// A client that sends its header one byte at a time, slower than the
// server's deadline for a complete header allows.
struct trickler {
    int fd = -1;
    size_t sent = 0;
    clock_type::time_point start;
    clock_type::time_point next_byte;
    std::optional<clock_type::time_point> closed_at;
    std::string received;
};

TEST(HostileClients, TricklingClientsAreCutOffWith408WhileOthersAreServed) {
    constexpr int clients = 100;
    constexpr auto byte_interval = 5s;
    // The server answers 408 thirty seconds after a connection's start. The
    // bound allows the 31 s asked for, plus 5 s for a hundred children
    // woken in the same instant on a two-core machine that is busy with
    // sanitizer builds; a server that waited for a further byte, or reset
    // its clock with each one, would take 35 s or more.
    constexpr double latest_close = 36.0;
    constexpr double earliest_close = 29.5;

    // A hundred children at once within the default process limit, which
    // counts every process of the run-as user on the machine: a user of the
    // test's own, so that other servers' children cannot take the room.
    support::dedicated_user user("trickle");
    support::running_server srv({"-u", user.name(), "-g", user.name()});
    const std::string small = support::patterned_bytes(1024);
    srv.tree.write_file("small.txt", small);
    const std::string request = get_request("/small.txt");
    const std::string timed_out = support::error_response(408, "Request Time-out");

    std::vector<trickler> tricklers(clients);
    for (trickler& t : tricklers) {
        t.start = clock_type::now();
        t.fd = support::connect_tcp(srv.port);
        ASSERT_GE(t.fd, 0);
        t.next_byte = t.start;
    }
    const auto all_connected = clock_type::now();

    // Ordinary requests meanwhile, from a thread of their own.
    std::atomic<bool> trickling{true};
    std::atomic<int> ordinary_answered{0};
    std::atomic<int> ordinary_failed{0};
    std::atomic<int> answered_while_all_open{0};
    std::atomic<bool> one_closed{false};
    std::thread ordinary([&] {
        expected_response expected{200, small, small.size(), {}};
        while (trickling) {
            checked_response r = check_response(support::connect_tcp(srv.port), request, expected,
                                                clock_type::now() + 20s);
            if (r.matches) {
                ++ordinary_answered;
                if (!one_closed) ++answered_while_all_open;
            } else {
                ++ordinary_failed;
                std::fprintf(stderr, "ordinary request: %s\n", r.problem.c_str());
            }
            std::this_thread::sleep_for(250ms);
        }
    });

    const auto give_up = all_connected + 60s;
    size_t open = tricklers.size();
    while (open > 0 && clock_type::now() < give_up) {
        auto now = clock_type::now();
        auto wake = give_up;
        std::vector<pollfd> watched;
        std::vector<trickler*> owners;
        for (trickler& t : tricklers) {
            if (t.closed_at) continue;
            // Never more than the request line and part of a field: the
            // header stays incomplete however long it goes on.
            if (t.next_byte <= now && t.received.empty() && t.sent + 1 < request.size()) {
                if (::send(t.fd, request.data() + t.sent, 1, MSG_NOSIGNAL) == 1) ++t.sent;
                t.next_byte += byte_interval;
            }
            wake = std::min(wake, t.next_byte);
            watched.push_back({t.fd, POLLIN, 0});
            owners.push_back(&t);
        }
        auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        int ready = ::poll(watched.data(), watched.size(),
                           static_cast<int>(std::clamp<long long>(wait_ms, 0, 1000)));
        if (ready <= 0) continue;
        for (size_t i = 0; i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            trickler& t = *owners[i];
            char buffer[4096];
            ssize_t n = ::recv(t.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                t.received.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            t.closed_at = clock_type::now();
            one_closed = true;
            ::close(t.fd);
            --open;
        }
    }
    trickling = false;
    ordinary.join();

    int answered_408 = 0;
    double first = 1e9, last = 0;
    for (size_t i = 0; i < tricklers.size(); ++i) {
        trickler& t = tricklers[i];
        SCOPED_TRACE("trickling client " + std::to_string(i));
        if (!t.closed_at) {
            ::close(t.fd);
            ADD_FAILURE() << "still open after " << seconds_between(t.start, clock_type::now())
                          << " s, " << t.sent << " bytes sent";
            continue;
        }
        double elapsed = seconds_between(t.start, *t.closed_at);
        first = std::min(first, elapsed);
        last = std::max(last, elapsed);
        EXPECT_GE(elapsed, earliest_close);
        EXPECT_LE(elapsed, latest_close);
        EXPECT_EQ(support::mask_date(t.received), timed_out);
        if (support::mask_date(t.received) == timed_out) ++answered_408;
    }
    EXPECT_EQ(answered_408, clients);
    EXPECT_EQ(ordinary_failed.load(), 0);
    // A request every quarter second for about thirty seconds; even on a
    // slow machine a fraction of them is plenty to show the server kept up.
    EXPECT_GE(answered_while_all_open.load(), 10);

    const pid_t serving = srv.server->serving_pid();
    ASSERT_TRUE(stress::wait_no_connection_children(serving, 30s));
    std::map<int, size_t> expected_log{{408, static_cast<size_t>(clients)},
                                       {200, static_cast<size_t>(ordinary_answered.load())}};
    EXPECT_EQ(stress::log_statuses(*srv.server), expected_log);

    std::fprintf(stderr,
                 "trickling clients: %d sent a byte every %lld s; %d answered 408 and closed "
                 "between %.1f s and %.1f s; %d ordinary requests answered meanwhile (%d while all "
                 "tricklers were open), %d failed\n",
                 clients, static_cast<long long>(byte_interval.count()), answered_408, first, last,
                 ordinary_answered.load(), answered_while_all_open.load(), ordinary_failed.load());
    RecordProperty("trickling_clients", clients);
    RecordProperty("answered_408", answered_408);
    RecordProperty("ordinary_answered", ordinary_answered.load());
}

TEST(HostileClients, ConnectionsOverTheProcessLimitAreClosedUnansweredUntilTheSlowOnesLeave) {
    constexpr int slow_clients = 100;
    constexpr int process_limit = 20;
    // The serving process is one of the processes the limit counts.
    constexpr int most_served = process_limit - 1;

    // The limit counts every process of the run-as user on the machine: a
    // user of the test's own has none but the server's.
    support::dedicated_user user("nproc");
    support::running_server srv(
        {"-n", std::to_string(process_limit), "-u", user.name(), "-g", user.name()});
    const std::string small = support::patterned_bytes(1024);
    srv.tree.write_file("small.txt", small);
    const pid_t serving = srv.server->serving_pid();
    ASSERT_GT(serving, 0);
    EXPECT_EQ(stress::user_tasks_outside_group(user.uid(), srv.server->pid()), 0u);

    // Each sends the start of a header and then nothing: a served one holds
    // its connection child until the client leaves.
    std::vector<int> slow;
    for (int i = 0; i < slow_clients; ++i) {
        int fd = support::connect_tcp(srv.port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "GET /small.txt HTTP/1.1\r\n", 25, MSG_NOSIGNAL), 25);
        slow.push_back(fd);
    }

    // Wait until each connection is either held by a child or closed.
    std::vector<bool> closed(slow.size(), false);
    size_t closed_count = 0;
    size_t held = 0;
    auto deadline = clock_type::now() + 30s;
    for (;;) {
        for (size_t i = 0; i < slow.size(); ++i) {
            if (closed[i]) continue;
            pollfd entry{slow[i], POLLIN, 0};
            if (::poll(&entry, 1, 0) <= 0) continue;
            char byte;
            ssize_t n = ::recv(slow[i], &byte, 1, MSG_DONTWAIT);
            ASSERT_LE(n, 0) << "a connection over the limit was answered";
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            closed[i] = true;
            ++closed_count;
        }
        held = support::connection_children_of(serving).size();
        if (closed_count + held == slow.size() || clock_type::now() >= deadline) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(closed_count + held, slow.size());
    EXPECT_EQ(held, static_cast<size_t>(most_served));
    EXPECT_EQ(closed_count, static_cast<size_t>(slow_clients - most_served));
    EXPECT_EQ(stress::user_tasks_outside_group(user.uid(), srv.server->pid()), 0u);
    // The refused connections are warned of at most once a second, each
    // line with the count of those left out since the one before (those
    // after the last line are counted by the next).
    std::string warnings = srv.server->stderr_text();
    const size_t fork_lines = stress::count_lines_with(warnings, "selvin: fork: ");
    EXPECT_GE(fork_lines, 1u) << warnings;
    EXPECT_LE(fork_lines + left_out_in(warnings), closed_count) << warnings;
    EXPECT_EQ(static_cast<size_t>(std::count(warnings.begin(), warnings.end(), '\n')), fork_lines)
        << "only fork warnings expected:\n" << warnings;

    // At the limit an ordinary request gets no answer either.
    std::string refused = support::raw_request_tcp(srv.port, get_request("/small.txt"), 30s);
    EXPECT_EQ(refused, "");

    // The slow clients leave; their children end, and the server answers again.
    for (size_t i = 0; i < slow.size(); ++i)
        if (!closed[i]) ::close(slow[i]);
    int refused_after = 0;
    checked_response answer;
    expected_response expected{200, small, small.size(), {}};
    auto retry_until = clock_type::now() + 30s;
    while (!(answer = check_response(support::connect_tcp(srv.port), get_request("/small.txt"),
                                     expected, clock_type::now() + 20s))
                .matches &&
           clock_type::now() < retry_until) {
        ++refused_after;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answer.matches) << answer.problem;

    ASSERT_TRUE(stress::wait_no_connection_children(serving, 30s));
    // The held ones saw the end of the stream before a whole header (408);
    // the refused ones left no line.
    std::map<int, size_t> expected_log{{200, 1}};
    if (held > 0) expected_log[408] = held;
    EXPECT_EQ(stress::log_statuses(*srv.server), expected_log);
    warnings = srv.server->stderr_text();
    EXPECT_LE(stress::count_lines_with(warnings, "selvin: fork: ") + left_out_in(warnings),
              closed_count + 1 + static_cast<size_t>(refused_after))
        << warnings;
    EXPECT_EQ(srv.server->serving_pid(), serving);

    std::fprintf(stderr,
                 "process limit %d: of %d slow clients %zu were served and %zu closed unanswered "
                 "with a fork warning; answered again after %d more refusals\n",
                 process_limit, slow_clients, held, closed_count, refused_after);
    RecordProperty("served_at_limit", static_cast<int>(held));
    RecordProperty("refused_at_limit", static_cast<int>(closed_count));
}

// The children made ahead of their connections are processes of the run-as
// user like any other: the limit bounds them and those serving together.
TEST(HostileClients, ChildrenMadeAheadCountAgainstTheProcessLimit) {
    support::dedicated_user user("ahead");
    support::running_server srv({"-n", "4", "-u", user.name(), "-g", user.name()});
    const std::string small = "small\n";
    srv.tree.write_file("small.txt", small);
    const pid_t serving = srv.server->serving_pid();
    ASSERT_GT(serving, 0);

    // Of the eight it would make, the limit leaves room for three beside
    // the serving process.
    ASSERT_TRUE(support::wait_serving_idle(serving));
    EXPECT_EQ(support::ready_children_of(serving).size(), 3u);

    // Three clients that send nothing hold all three; none is made after.
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(support::connect_tcp(srv.port));
        ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(
        support::wait_until([&] { return support::connection_children_of(serving).size() == 3; }));
    EXPECT_TRUE(support::ready_children_of(serving).empty());
    // The supervisor, the serving process and the three: nothing else of
    // the user runs.
    EXPECT_EQ(stress::processes_in_group(srv.server->pid()).size(), 5u);
    EXPECT_EQ(stress::user_tasks_outside_group(user.uid(), srv.server->pid()), 0u);

    // A fourth connection is closed unanswered, with the warning of the
    // fork refused for it.
    const int fourth = support::connect_tcp(srv.port);
    ASSERT_GE(fourth, 0);
    const std::string request = get_request("/small.txt");
    ASSERT_EQ(::send(fourth, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    pollfd entry{fourth, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 20000), 1) << "the fourth connection was neither answered nor closed";
    char byte;
    EXPECT_LE(::recv(fourth, &byte, 1, 0), 0) << "a connection over the limit was answered";
    ::close(fourth);
    EXPECT_TRUE(support::wait_until([&] {
        return srv.server->stderr_text().find("fork: Resource temporarily unavailable") !=
               std::string::npos;
    })) << srv.server->stderr_text();

    // Once the clients leave, the three are made again and serve.
    for (int fd : idle) ::close(fd);
    ASSERT_TRUE(support::wait_until([&] {
        return support::connection_children_of(serving).empty() &&
               support::ready_children_of(serving).size() == 3;
    }, 60s));
    EXPECT_EQ(support::parse_response(srv.get("/small.txt")).body, small);
}

TEST(HostileClients, SigtermUnderLoadEndsTheWholeTreeAndRemovesTheSocket) {
    constexpr int downloads = 100;
    constexpr int partial_headers = 100;
    constexpr size_t file_size = 10u << 20;

    // Two hundred children within the default process limit, which counts
    // every process of the run-as user on the machine: a user of its own.
    support::dedicated_user user("sigterm");
    support::running_unix_server srv({"-u", user.name(), "-g", user.name()});
    srv.tree.write_file("big.bin", support::patterned_bytes(file_size));
    const pid_t supervisor = srv.server->pid();
    const pid_t serving = srv.server->serving_pid();
    ASSERT_GT(serving, 0);
    ASSERT_EQ(::getpgid(supervisor), supervisor);
    ASSERT_EQ(::getpgid(serving), supervisor);

    // In flight: downloads that stop reading after the header, so that their
    // children block in a write, and clients that never end their header.
    std::vector<int> clients;
    const std::string request = get_request("/big.bin");
    for (int i = 0; i < downloads; ++i) {
        int fd = support::connect_unix(srv.socket_path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        clients.push_back(fd);
    }
    for (int i = 0; i < partial_headers; ++i) {
        int fd = support::connect_unix(srv.socket_path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "GET /big.bin HTTP/1.1\r\n", 23, MSG_NOSIGNAL), 23);
        clients.push_back(fd);
    }
    const size_t in_flight = clients.size();
    support::wait_until(
        [&] { return support::connection_children_of(serving).size() >= in_flight; }, 30s);
    ASSERT_EQ(support::connection_children_of(serving).size(), in_flight);
    // The group: the supervisor, the serving process, a child for each
    // connection and those made ahead for the next, which the stop ends too.
    std::vector<pid_t> tree;
    EXPECT_TRUE(support::wait_until([&] {
        tree = stress::processes_in_group(supervisor);
        return tree.size() == in_flight + 2 + support::ready_children_of(serving).size();
    }));
    EXPECT_FALSE(support::ready_children_of(serving).empty());

    std::optional<int> status = srv.server->stop(SIGTERM, 30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    struct stat info {};
    EXPECT_EQ(::lstat(srv.socket_path.c_str(), &info), -1);
    EXPECT_EQ(errno, ENOENT);

    // The rest of the tree ends on the same signal, and the supervisor
    // reaped every one of them (their subreaper) before it exited: not even
    // a zombie is left.
    EXPECT_EQ(stress::processes_in_group(supervisor), std::vector<pid_t>{});
    errno = 0;
    EXPECT_EQ(::kill(-supervisor, 0), -1);
    EXPECT_EQ(errno, ESRCH);

    // No client got a whole response: the downloads end early.
    size_t cut_short = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        std::optional<size_t> got = drain_until_closed(clients[i], clock_type::now() + 30s);
        ::close(clients[i]);
        EXPECT_TRUE(got.has_value()) << "client " << i << " still open";
        if (i < static_cast<size_t>(downloads) && got && *got < file_size) ++cut_short;
    }
    EXPECT_EQ(cut_short, static_cast<size_t>(downloads));
    EXPECT_EQ(srv.server->log_lines().size(), 0u);

    std::fprintf(stderr,
                 "stop under load: SIGTERM with %zu connections in flight (%zu processes in the "
                 "group); exit status 0, socket removed, no process left\n",
                 in_flight, tree.size());
    RecordProperty("in_flight_at_stop", static_cast<int>(in_flight));
}

}  // namespace
