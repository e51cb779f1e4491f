// The listening sockets and the two helpers used on a connection: time-outs
// and the client address as text. Every socket here is on loopback or a
// UNIX-domain path in a temporary directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "server/server.hpp"
#include "tests/support/captures.hpp"
#include "tests/support/clients.hpp"
#include "tests/support/trees.hpp"

namespace {

using support::capture_stderr;

// A failed getsockopt comes back as -1, which matches none of the values the tests compare with,
// so a bad descriptor shows up as a failed expectation.
int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(fd, level, name, &value, &length) == -1) return -1;
    return value;
}

// Fixture for the tests that open descriptors or check diagnostics. SetUp fixes program_name, so
// that messages begin with "prog: " and can be compared whole. Descriptors handed to keep() are
// closed in TearDown, which runs even when an ASSERT has returned early from the test body.
class Sockets : public ::testing::Test {
protected:
    void SetUp() override { program_name = "prog"; }
    void TearDown() override {
        // program_name outlives the fixture object, so it is cleared here and does not carry over
        // into later tests in the same process.
        program_name = nullptr;
        for (int fd : open_fds) close(fd);
    }
    // Hands fd back unchanged, so it can wrap the call that opens it; the caller still has to
    // check the result. A negative fd is not recorded. A descriptor kept here must not also be
    // closed by the test, or TearDown would close that number a second time.
    int keep(int fd) {
        if (fd >= 0) open_fds.push_back(fd);
        return fd;
    }
    std::string path(const std::string& name) const { return dir.path(name); }

    // GoogleTest builds a new fixture object for each test, so each has its own tree. It is a
    // member and is therefore destroyed after TearDown has closed the sockets bound inside it.
    support::temp_tree dir;
    std::vector<int> open_fds;
};

struct address_case {
    int family;
    const char* address;  // for AF_INET and AF_INET6
    size_t size;
    int result;
    const char* text;  // on success
};

// The numeric families fail when the text does not fit, while "uds" is cut and still succeeds:
// size 4 holds it with its terminator, size 2 leaves "u".
TEST_F(Sockets, GetInaddrStr) {
    const address_case cases[] = {
        {AF_INET, "192.0.2.7", 46, 0, "192.0.2.7"},
        {AF_INET, "127.0.0.1", 46, 0, "127.0.0.1"},
        {AF_INET, "255.255.255.255", 16, 0, "255.255.255.255"},
        {AF_INET, "255.255.255.255", 15, 1, nullptr},
        {AF_INET6, "::1", 46, 0, "::1"},
        {AF_INET6, "2001:db8::1", 46, 0, "2001:db8::1"},
        {AF_INET6, "::ffff:192.0.2.1", 46, 0, "::ffff:192.0.2.1"},
        {AF_INET6, "fe80::1:2:3:4", 46, 0, "fe80::1:2:3:4"},
        {AF_INET6, "2001:db8::1", 4, 1, nullptr},
        // Every other family is a client of the UNIX-domain socket.
        {AF_UNIX, nullptr, 46, 0, "uds"},
        {AF_UNSPEC, nullptr, 46, 0, "uds"},
        {AF_UNIX, nullptr, 4, 0, "uds"},
        {AF_UNIX, nullptr, 2, 0, "u"},
    };
    for (const address_case& c : cases) {
        SCOPED_TRACE(std::string("family ") + std::to_string(c.family) + " " +
                     (c.address != nullptr ? c.address : "") + " size " + std::to_string(c.size));
        sockaddr_storage storage{};
        storage.ss_family = static_cast<sa_family_t>(c.family);
        if (c.family == AF_INET) {
            auto* address = reinterpret_cast<sockaddr_in*>(&storage);
            ASSERT_EQ(inet_pton(AF_INET, c.address, &address->sin_addr), 1);
        }
        if (c.family == AF_INET6) {
            auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
            ASSERT_EQ(inet_pton(AF_INET6, c.address, &address->sin6_addr), 1);
        }
        // The buffer has exactly c.size bytes, so that a memory checker can see a write past it.
        // The 'Z' filling leaves no stray NUL, so a missing terminator makes strnlen below return
        // the full size.
        std::vector<char> buf(c.size, 'Z');
        int result = -1;
        std::string err = capture_stderr(
            [&] { result = sock_get_inaddr_str(storage, buf.data(), buf.size()); });
        EXPECT_EQ(result, c.result);
        if (c.result == 0) {
            ASSERT_LT(strnlen(buf.data(), buf.size()), buf.size());
            EXPECT_STREQ(buf.data(), c.text);
            EXPECT_EQ(err, "");
        } else {
            // inet_ntop sets ENOSPC when the text does not fit. The failure is reported and
            // returned as 1; it does not end the process.
            EXPECT_EQ(err, std::string("prog: inet_ntop: ") + strerror(ENOSPC) + "\n");
        }
    }
}

// The time-outs are read back from the kernel for one end of a socket pair, so no real waiting is
// needed.
TEST_F(Sockets, ApplyTimeoutsSetsBothDirections) {
    const int seconds_cases[] = {30, 1};
    for (int seconds : seconds_cases) {
        SCOPED_TRACE(seconds);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        keep(pair[0]);
        keep(pair[1]);
        int result = -1;
        std::string err = capture_stderr([&] { result = sock_apply_timeouts(pair[0], seconds); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, "");
        for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
            SCOPED_TRACE(option == SO_RCVTIMEO ? "receive" : "send");
            // Starts at -1 so that a value getsockopt did not fill in cannot pass for a zero
            // tv_usec.
            timeval value{-1, -1};
            socklen_t length = sizeof value;
            ASSERT_EQ(getsockopt(pair[0], SOL_SOCKET, option, &value, &length), 0);
            EXPECT_EQ(value.tv_sec, seconds);
            EXPECT_EQ(value.tv_usec, 0);
        }
    }
}

TEST_F(Sockets, ApplyTimeoutsFailureWarns) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    keep(pipe_fds[0]);
    keep(pipe_fds[1]);
    struct failure_case {
        int fd;
        int error_number;
    };
    // A pipe end is an open descriptor but no socket, which gives ENOTSOCK; -1 is no descriptor at
    // all, which gives EBADF.
    const failure_case cases[] = {{pipe_fds[0], ENOTSOCK}, {-1, EBADF}};
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.fd);
        int result = -1;
        std::string err = capture_stderr([&] { result = sock_apply_timeouts(c.fd, 30); });
        EXPECT_EQ(result, 1);
        // The whole of stderr is compared, so a second warning for the other direction would fail
        // here: one failure gives one line.
        EXPECT_EQ(err, std::string("prog: setsockopt: ") + strerror(c.error_number) + "\n");
    }
}

// Giving the socket file to uid 4321 and gid 8765 needs the right to change owners (CAP_CHOWN on
// Linux), which an ordinary user lacks.
TEST_F(Sockets, OpenUnixModeOwnerAndListening) {
    std::string socket_path = path("selvin.sock");
    // The mode comes from an explicit change, not from what the mask left.
    mode_t old_mask = umask(077);
    int fd = keep(sock_open_unix(socket_path.c_str(), 4321, 8765));
    // Restored before the first assertion: the mask belongs to the whole process, and a failed
    // ASSERT would return with 077 still set.
    umask(old_mask);
    ASSERT_GE(fd, 0);

    struct stat status;
    ASSERT_EQ(lstat(socket_path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // 07777 takes in the set-id and sticky bits as well, so none of those may be set either.
    EXPECT_EQ(status.st_mode & 07777, 0666u);
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(status.st_gid, 8765u);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_DOMAIN), AF_UNIX);

    int client = keep(socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_GE(client, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << strerror(errno);
    // connect has already put the connection in the listener's queue, so accept finds it without
    // waiting.
    EXPECT_GE(keep(accept(fd, nullptr, nullptr)), 0);

    // Removes the name while the listening descriptor is still open; the descriptor itself is
    // closed in TearDown.
    sock_remove_unix(socket_path.c_str());
    EXPECT_EQ(lstat(socket_path.c_str(), &status), -1);
    EXPECT_EQ(errno, ENOENT);
}

// On Linux sun_path has 108 bytes and a path needs one for its terminator, which leaves 107 for
// the name.
TEST_F(Sockets, UnixPathOf107BytesWorksAnd108IsFatal) {
    std::string prefix = dir.root() + "/";
    // Keeps the unsigned subtractions below from wrapping when the temporary directory has a long
    // name. A prefix of 20 bytes, for example, is filled up with 87 or 88 letters.
    ASSERT_LT(prefix.size(), 100u);
    std::string longest = prefix + std::string(107 - prefix.size(), 'a');
    std::string too_long = prefix + std::string(108 - prefix.size(), 'b');
    ASSERT_EQ(longest.size(), 107u);
    ASSERT_EQ(too_long.size(), 108u);

    int fd = keep(sock_open_unix(longest.c_str(), 0, 0));
    ASSERT_GE(fd, 0);
    struct stat status;
    ASSERT_EQ(lstat(longest.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    sock_remove_unix(longest.c_str());

    // EXPECT_EXIT runs the call in a child process, so the fatal exit does not end the test run.
    // The file system is shared with that child, so the lstat calls that follow would see anything
    // it had created.
    EXPECT_EXIT(sock_open_unix(too_long.c_str(), 0, 0), ::testing::ExitedWithCode(1),
                ::testing::Eq(std::string("prog: UNIX-domain socket name truncated\n")));
    EXPECT_EQ(lstat(too_long.c_str(), &status), -1);
    // Nor was a cut name created in its place.
    EXPECT_EQ(lstat(too_long.substr(0, 107).c_str(), &status), -1);
}

TEST_F(Sockets, OpenUnixBindFailureLeavesThePathAlone) {
    std::string existing = path("existing");
    FILE* created = fopen(existing.c_str(), "w");
    ASSERT_NE(created, nullptr);
    fputs("keep", created);
    fclose(created);
    std::string no_dir = path("missing/selvin.sock");

    struct bind_case {
        std::string socket_path;
        int error_number;
    };
    // An ordinary file already at the path gives EADDRINUSE; a directory that does not exist gives
    // ENOENT.
    const bind_case cases[] = {{existing, EADDRINUSE}, {no_dir, ENOENT}};
    for (const bind_case& c : cases) {
        SCOPED_TRACE(c.socket_path);
        EXPECT_EXIT(sock_open_unix(c.socket_path.c_str(), 0, 0), ::testing::ExitedWithCode(1),
                    ::testing::Eq("prog: bind '" + c.socket_path +
                                  "': " + strerror(c.error_number) + "\n"));
    }
    struct stat status;
    ASSERT_EQ(lstat(existing.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // Four bytes are the "keep" written above: the file was neither replaced nor emptied by the
    // failed bind.
    EXPECT_EQ(status.st_size, 4);
}

TEST_F(Sockets, RemoveUnixFailureIsFatal) {
    std::string missing = path("missing.sock");
    EXPECT_EXIT(sock_remove_unix(missing.c_str()), ::testing::ExitedWithCode(1),
                ::testing::Eq("prog: unlink '" + missing + "': " + strerror(ENOENT) + "\n"));
}

// A datagram socket bound to name, as NOTIFY_SOCKET gives it (a path, or
// '@' and an abstract name), or -1.
int bind_datagram(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies no terminator, so a name may fill all 108 bytes of sun_path. For shorter names the
    // zeroed address already has a NUL after the copy.
    memcpy(address.sun_path, name.data(), name.size());
    // The length passed to bind is part of an abstract name, so it must be exact. "@ab" counts the
    // offset of sun_path plus 3, with the '@' turned into a NUL; a path "/t/n" counts the offset
    // plus 4, plus 1 for its terminator.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    } else {
        length += 1;  // the path's terminator
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What a receiver got within 2 s: the datagrams, in order.
std::vector<std::string> datagrams_on(int fd) {
    std::vector<std::string> got;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // Waits up to 2,000 ms for the first datagram and then takes just what is already queued,
        // so a surplus datagram is noticed without a further wait. A time-out and a poll error
        // both end the loop with what has been collected.
        if (poll(&entry, 1, got.empty() ? 2000 : 0) != 1) return got;
        char buffer[256];
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) return got;
        got.emplace_back(buffer, static_cast<size_t>(n));
    }
}

TEST_F(Sockets, NotifySendsOneDatagramToAPathOrAnAbstractName) {
    std::string prefix = dir.root() + "/";
    ASSERT_LT(prefix.size(), 100u);
    // Abstract names live outside the file system, so the temporary directory does not keep them
    // apart; the process id does that between test runs at the same time.
    const std::string abstract_name = "@selvin-socket-test-" + std::to_string(getpid());
    // '@' and 107 bytes fill the whole address: an abstract name has no
    // terminator.
    std::string longest_abstract = abstract_name + "-";
    longest_abstract.append(108 - longest_abstract.size(), 'n');
    const std::string names[] = {
        path("notify"),
        prefix + std::string(107 - prefix.size(), 'p'),  // the longest path
        abstract_name,
        longest_abstract,
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The receiver is bound before the notification is sent. The kernel then queues the
        // datagram until datagrams_on reads it, so no second thread is needed.
        int receiver = keep(bind_datagram(name));
        ASSERT_GE(receiver, 0) << strerror(errno);
        int result = -1;
        std::string err = capture_stderr([&] { result = sock_notify(name.c_str(), "READY=1"); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, "");
        // Comparing the whole list checks the count and the exact payload: a second datagram or a
        // trailing NUL would fail.
        EXPECT_EQ(datagrams_on(receiver), std::vector<std::string>{"READY=1"});
    }
}

TEST_F(Sockets, NotifyWithoutASocketSendsNothingAndAFailureWarns) {
    std::string prefix = dir.root() + "/";
    const std::string stream_path = path("stream.sock");
    // Opened with the process's own user and group, so this test needs no right to change owners.
    int stream = keep(sock_open_unix(stream_path.c_str(), getuid(), getgid()));
    ASSERT_GE(stream, 0);
    const std::string too_long_path = prefix + std::string(108 - prefix.size(), 'q');
    // 109 bytes with the '@', one more than sun_path holds. The path above fails at 108 because it
    // also needs a terminator.
    const std::string too_long_abstract = "@" + std::string(108, 'a');
    struct notify_case {
        const char* label;
        const char* name;  // null: the variable is unset
        int result;
        std::string diagnostic;  // after "prog: ", or "" for none
    };
    const std::string missing = path("missing/notify");
    const notify_case cases[] = {
        {"unset", nullptr, 0, ""},
        {"empty", "", 0, ""},
        {"relative", "run/notify", 1,
         "NOTIFY_SOCKET 'run/notify' is neither a path nor an abstract name"},
        {"missing", missing.c_str(), 1, "sendto '" + missing + "': " + strerror(ENOENT)},
        {"stream socket", stream_path.c_str(), 1,
         "sendto '" + stream_path + "': " + strerror(EPROTOTYPE)},
        {"path too long", too_long_path.c_str(), 1,
         "NOTIFY_SOCKET '" + too_long_path + "': " + strerror(ENAMETOOLONG)},
        {"abstract name too long", too_long_abstract.c_str(), 1,
         "NOTIFY_SOCKET '" + too_long_abstract + "': " + strerror(ENAMETOOLONG)},
        {"abstract name nobody bound", "@selvin-nobody-listens-here", 1,
         std::string("sendto '@selvin-nobody-listens-here': ") + strerror(ECONNREFUSED)},
    };
    // An unset or empty name is a silent success; the other rows return 1 with one line on stderr.
    // Names of the wrong form or length are reported under NOTIFY_SOCKET, and the rest carry the
    // error of sendto. A missing path gives ENOENT, but an unbound abstract name gives
    // ECONNREFUSED, as there is no file to look for.
    for (const notify_case& c : cases) {
        SCOPED_TRACE(c.label);
        int result = -1;
        std::string err = capture_stderr([&] { result = sock_notify(c.name, "READY=1"); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(err, c.diagnostic.empty() ? "" : "prog: " + c.diagnostic + "\n");
    }
}

// The bound local address of fd, as text, and its port.
std::pair<std::string, int> local_address(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // A failed lookup gives an empty address and port -1, as does a family other than the two
    // below, so callers can test the port alone.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == -1) return {"", -1};
    char text[INET6_ADDRSTRLEN] = "";
    if (storage.ss_family == AF_INET) {
        auto* address = reinterpret_cast<sockaddr_in*>(&storage);
        inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
        return {text, ntohs(address->sin_port)};
    }
    if (storage.ss_family == AF_INET6) {
        auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
        inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
        return {text, ntohs(address->sin6_port)};
    }
    return {"", -1};
}

TEST_F(Sockets, OpenTcpOnLoopbackListens) {
    // Port "0" lets the kernel choose a free one, so tests do not collide on a fixed port;
    // local_address then finds out which it was.
    int fd = keep(sock_open_tcp("127.0.0.1", "0"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
    auto [address, port] = local_address(fd);
    EXPECT_EQ(address, "127.0.0.1");
    ASSERT_GT(port, 0);

    int client = keep(support::connect_tcp(port));
    ASSERT_GE(client, 0) << strerror(errno);
    int accepted = keep(accept(fd, nullptr, nullptr));
    ASSERT_GE(accepted, 0);
    ASSERT_EQ(write(client, "ping", 4), 4);
    char buf[4];
    EXPECT_EQ(read(accepted, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
}

// Without a host the lookup yields loopback addresses only.
TEST_F(Sockets, OpenTcpWithoutHostBindsLoopback) {
    int fd = keep(sock_open_tcp(nullptr, "0"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    auto [address, port] = local_address(fd);
    // Either family is accepted, because the order in which the lookup returns the two loopback
    // addresses depends on the machine.
    EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
    EXPECT_GT(port, 0);
}

TEST_F(Sockets, OpenTcpIpv6Loopback) {
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    if (probe == -1) GTEST_SKIP() << "no IPv6 here";
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_loopback;
    // The port is left at 0, so this bind tests whether ::1 can be used at all. The probe is
    // needed because a failed bind in sock_open_tcp exits, which would end the test process where
    // a skip is wanted.
    bool bindable = bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    close(probe);
    if (!bindable) GTEST_SKIP() << "no IPv6 loopback here";

    int fd = keep(sock_open_tcp("::1", "0"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_DOMAIN), AF_INET6);
    EXPECT_EQ(local_address(fd).first, "::1");
}

TEST_F(Sockets, OpenTcpServiceNameIsNotLookedUp) {
    // "http" would normally resolve to port 80. EAI_NONAME is what getaddrinfo gives for a service
    // that is not a number when it is told to accept numbers only.
    EXPECT_EXIT(sock_open_tcp("127.0.0.1", "http"), ::testing::ExitedWithCode(1),
                ::testing::Eq(std::string("prog: getaddrinfo: ") + gai_strerror(EAI_NONAME) +
                              "\n"));
}

TEST_F(Sockets, OpenTcpPortInUseIsFatal) {
    int fd = keep(sock_open_tcp("127.0.0.1", "0"));
    ASSERT_GE(fd, 0);
    std::string port = std::to_string(local_address(fd).second);
    // SO_REUSEADDR is set on these sockets, but on Linux it does not let a second socket bind a
    // port while another is listening on it. The first listener stays open in the parent while the
    // child tries.
    EXPECT_EXIT(sock_open_tcp("127.0.0.1", port.c_str()), ::testing::ExitedWithCode(1),
                ::testing::Eq(std::string("prog: bind: ") + strerror(EADDRINUSE) + "\n"));
}

// A new listener binds the port while a closed connection of the previous
// one still holds it (TIME_WAIT or FIN_WAIT on the server's side).
TEST_F(Sockets, OpenTcpRebindsWhileOldConnectionCloses) {
    // Not passed to keep(), nor are the two descriptors below: this test closes them itself, in an
    // order that matters.
    int first = sock_open_tcp("127.0.0.1", "0");
    ASSERT_GE(first, 0);
    int port = local_address(first).second;
    int client = support::connect_tcp(port);
    ASSERT_GE(client, 0);
    int accepted = accept(first, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    close(accepted);  // the server's side closes first
    // Once the client has seen the end of the stream, the server's side is
    // past its FIN and holds the port until TIME_WAIT ends.
    char byte;
    EXPECT_EQ(read(client, &byte, 1), 0);
    close(client);
    close(first);

    // A failure is fatal, so the second open runs in a child of its own.
    std::string port_text = std::to_string(port);
    // The child exits with 2 when the new socket has the wrong port or is not listening, which
    // sets that apart from the 1 of a fatal error in sock_open_tcp. _exit leaves without running
    // the exit handlers inherited from the test process.
    EXPECT_EXIT(
        {
            int second = sock_open_tcp("127.0.0.1", port_text.c_str());
            bool listening = local_address(second).second == port &&
                             int_option(second, SOL_SOCKET, SO_ACCEPTCONN) == 1;
            _exit(listening ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), ::testing::Eq(std::string()));
}

// After the response the child ends its sending side and reads what the
// client still sends, so that closing cannot reset the connection while the
// answer is unread; it stops at the client's close, a byte limit or a time
// bound, whichever comes first.
TEST(SockDrain, EndsTheSendingSideAndStopsAtTheClose) {
    support::socket_pair pair;
    const std::string pending(10000, 'b');
    ASSERT_EQ(::write(pair.far, pending.data(), pending.size()), static_cast<ssize_t>(pending.size()));
    // The far end stops sending after 10,000 bytes. That is below the 65,536-byte limit, and the
    // time bound is 20 s, so the end of the stream is what should stop the drain.
    ASSERT_EQ(::shutdown(pair.far, SHUT_WR), 0);
    const auto start = std::chrono::steady_clock::now();
    sock_drain(pair.near, 20000, 64 * 1024);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << "a client that has closed is not waited for";
    char byte;
    EXPECT_EQ(::read(pair.far, &byte, 1), 0) << "the client sees the end of the response";
    // A result of 0 means end of stream with nothing left over. An unread byte would give 1, and a
    // descriptor closed by sock_drain would give -1, so this also shows that closing is left to
    // the caller.
    EXPECT_EQ(::recv(pair.near, &byte, 1, MSG_DONTWAIT), 0) << "everything was read";
}

TEST(SockDrain, StopsAtTheTimeBoundWhenTheClientStaysSilent) {
    support::socket_pair pair;
    const auto start = std::chrono::steady_clock::now();
    sock_drain(pair.near, 300, 64 * 1024);
    const auto waited = std::chrono::steady_clock::now() - start;
    // 10 ms below the 300 ms asked for, to allow for rounding in timers; the upper bound is wide
    // so that a loaded machine does not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::seconds(20));
    char byte;
    // The sending side is ended even when the drain gives up on time.
    EXPECT_EQ(::read(pair.far, &byte, 1), 0);
}

TEST(SockDrain, StopsAtTheByteLimitWhenTheClientGoesOnSending) {
    support::socket_pair pair;
    std::atomic<bool> stop{false};
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        const std::string chunk(4096, 'x');
        while (!stop) {
            // Must not block: once the drain has stopped reading, the socket buffer fills up, and
            // a blocked send would never look at stop again, so join would hang. MSG_NOSIGNAL
            // turns a broken connection into an error instead of a SIGPIPE that ends the process.
            ssize_t n = ::send(pair.far, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            else if (errno != EAGAIN && errno != EWOULDBLOCK) break;
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    sock_drain(pair.near, 60000, 64 * 1024);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Set before join, which waits for the loop to see it. The thread uses pair, stop and sent by
    // reference, so it has to finish before they go out of scope.
    stop = true;
    sender.join();
    EXPECT_LT(waited, std::chrono::seconds(30)) << "the limit, not the time bound, ended it";
    // Reaching the limit means that 65,536 bytes were read, and so were sent first: 16 full chunks
    // of 4,096. A smaller count would mean the drain stopped early.
    EXPECT_GE(sent.load(), 64u * 1024u);
}

}  // namespace
