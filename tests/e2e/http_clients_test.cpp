// What real clients meet, through the real server: the end of a request
// header and the close, query strings, resumed downloads with If-Range,
// the three date forms, virtual-host directories, the stop, and log lines
// that stay whole on a pipe.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;
using support::error_response;
using support::mask_date;
using support::parse_response;
using support::parsed_response;
using support::running_server;
using support::split_tabs;
using support::status_page;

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

// The query chooses nothing; a redirect keeps it; the log shows it after
// the path; a '?' encoded in the path is part of a name.
TEST(QueryStrings, ServeTheFileAndFollowTheRedirect) {
    running_server srv;
    srv.tree.write_file("style.css", "body {}");
    srv.tree.write_file("index.html", "<p>home</p>");
    srv.tree.write_file("docs/index.html", "<p>docs</p>");
    srv.tree.write_file("q?x", "named with a question mark");
    struct query_case {
        std::string target;
        int status;
        std::string body;
        std::string location;
        std::string logged;
    };
    const std::vector<query_case> cases = {
        {"/style.css?v=3", 200, "body {}", "", "/style.css?v=3"},
        {"/?utm_source=x&utm_medium=y", 200, "<p>home</p>", "", "/?utm_source=x&utm_medium=y"},
        {"/docs?x=1", 301, status_page(301, "Moved Permanently"), "/docs/?x=1", "/docs?x=1"},
        {"/./docs/?a=%41", 301, status_page(301, "Moved Permanently"), "/docs/?a=%41",
         "/./docs/?a=%41"},
        {"/docs?", 301, status_page(301, "Moved Permanently"), "/docs/", "/docs"},
        {"/q%3Fx", 200, "named with a question mark", "", "/q?x"},
        {"/q%3Fx?y", 200, "named with a question mark", "", "/q?x?y"},
        {"/q?x", 404, status_page(404, "Not Found"), "", "/q?x"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const query_case& c = cases[i];
        SCOPED_TRACE(c.target);
        parsed_response response = parse_response(srv.get(c.target));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.field("Location").value_or(""), c.location);
        ASSERT_TRUE(srv.server->wait_log_lines(i + 1));
        const std::vector<std::string> fields = split_tabs(srv.server->log_lines().at(i));
        ASSERT_EQ(fields.size(), 5u);
        EXPECT_EQ(fields[4], c.logged);
    }
}

// A download resumed with If-Range gets the rest only of the file it has
// part of; a file that changed since comes whole.
TEST(IfRange, ResumesOnlyTheSameFile) {
    running_server srv;
    const std::string content = support::patterned_bytes(1000);
    srv.tree.write_file("f.bin", content);
    srv.tree.set_mtime("f.bin", 1700000000);
    const std::string same = "Tue, 14 Nov 2023 22:13:20 GMT";
    const std::string older = "Tue, 14 Nov 2023 22:13:19 GMT";
    struct if_range_case {
        const char* name;
        std::string lines;
        int status;
        std::string body;
    };
    const if_range_case cases[] = {
        {"the same file", "Range: bytes=600-\r\nIf-Range: " + same + "\r\n", 206, content.substr(600)},
        {"a changed file", "Range: bytes=600-\r\nIf-Range: " + older + "\r\n", 200, content},
        {"an entity-tag", "Range: bytes=600-\r\nIf-Range: \"abc\"\r\n", 200, content},
        {"several ranges", "Range: bytes=0-1,5-6\r\n", 200, content},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parsed_response response = parse_response(srv.get("/f.bin", "h", c.lines));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.field("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(response.field("Content-Range").has_value(), c.status == 206);
    }
}

// Every form of an HTTP date counts; a 304 ends with its header.
TEST(IfModifiedSince, TheThreeDateForms) {
    running_server srv;
    srv.tree.write_file("f.txt", "text");
    srv.tree.set_mtime("f.txt", 784111777);
    const std::string not_modified =
        "HTTP/1.1 304 Not Modified\r\nDate: DATE\r\nConnection: close\r\n\r\n";
    for (const char* date : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
        SCOPED_TRACE(date);
        EXPECT_EQ(mask_date(srv.get("/f.txt", "h", std::string("If-Modified-Since: ") + date + "\r\n")),
                  not_modified);
    }
    for (const char* date : {"Sat, 05 Nov 1994 08:49:37 GMT", "Saturday, 05-Nov-94 08:49:37 GMT",
                             "Sat Nov  5 08:49:37 1994", "last week"}) {
        SCOPED_TRACE(date);
        parsed_response response =
            parse_response(srv.get("/f.txt", "h", std::string("If-Modified-Since: ") + date + "\r\n"));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, "text");
    }
}

// "site" and "site/" name the same directory: neither reaches a sibling
// whose name begins the same way.
TEST(VirtualHostDirectories, WithoutTheirSlashReachNoSibling) {
    for (const char* dir : {"site", "site/"}) {
        SCOPED_TRACE(dir);
        running_server srv({"-v", std::string("localhost localhost ") + dir});
        srv.tree.write_file("site/a.txt", "in the site");
        srv.tree.write_file("site/index.html", "<p>site</p>");
        srv.tree.write_file("site-b/secret.txt", "another site's file");
        parsed_response own = parse_response(srv.get("/a.txt"));
        EXPECT_EQ(own.status, 200);
        EXPECT_EQ(own.body, "in the site");
        parsed_response root = parse_response(srv.get("/"));
        EXPECT_EQ(root.status, 200);
        EXPECT_EQ(root.body, "<p>site</p>");
        EXPECT_EQ(parse_response(srv.get("/-b/secret.txt")).status, 404);
    }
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
    ASSERT_TRUE(support::wait_until([&] { return !support::children_of(serving).empty(); }));
    const pid_t child = support::children_of(serving).front().pid;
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
