// Raw clients: every exchange is bounded by a deadline, so that a server
// that never answers fails the test instead of hanging it.
#include "tests/support/clients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/records.hpp"
#include "tests/support/failure.hpp"

namespace support {

namespace {

using clock_type = std::chrono::steady_clock;

// Returns 1 when fd is ready, 0 at the deadline and -1 when poll fails. An error or hangup also
// counts as ready, since revents is not examined; the send or recv that follows reports it.
int wait_fd(int fd, short events, clock_type::time_point deadline) {
    for (;;) {
        // Recomputed on each round, so interrupted polls do not extend the wait. The cast drops
        // fractions, so less than a millisecond left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, events, 0};
        // Waits in slices of at most a second, which also keeps the value within int: with 2500 ms
        // left it polls for 1000, 1000 and then about 500.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready > 0) return 1;
        if (ready < 0 && errno != EINTR) return -1;
    }
}

// Writes all of bytes (then shuts down the sending side if half_close),
// then reads until the peer closes or the deadline.
std::string exchange(int connected, std::string_view bytes, clock_type::time_point deadline,
                     bool half_close = false) {
    // The product's own descriptor guard: closed on every way out.
    const unique_fd guard(connected);
    const int fd = guard.get();
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Giving up on sending does not skip the read below, so an answer that came before the
        // whole request was sent is still collected.
        if (wait_fd(fd, POLLOUT, deadline) <= 0) break;
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the test process. A send may take only part of the bytes; sent marks
        // where the next one resumes.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;  // the server may have answered and closed already
        }
        sent += static_cast<size_t>(n);
    }
    // Only the sending direction ends: the peer reads end of file, while its response can still
    // arrive here.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string received;
    char buffer[65536];
    // Ends at end of file, a receive error or the deadline alike, and whatever arrived until then
    // is returned, so a partial response is possible.
    while (wait_fd(fd, POLLIN, deadline) > 0) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

}  // namespace

// The socket is bound but never listens, and its guard closes it on return, which releases the
// port for the caller to use.
int free_tcp_port() {
    const unique_fd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = socket_fd.get();
    if (fd < 0) fail_errno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the kernel picks a free one
    socklen_t length = sizeof address;
    // getsockname overwrites address with the bound one; until then its port field still holds the
    // 0 passed to bind.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail_errno("bind 127.0.0.1:0");
    return ntohs(address.sin_port);
}

int connect_tcp(int port, int receive_buffer) {
    unique_fd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = socket_fd.get();
    if (fd < 0) return -1;
    // Set before connecting, because TCP settles its window scaling from the receive buffer during
    // the handshake.
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    // Hands the descriptor to the caller, who must close it; on the failure return above the guard
    // still owns it and closes it.
    return socket_fd.release();
}

int connect_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, which the copy below includes: with a sun_path
    // of 108 bytes, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unique_fd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd) return -1;
    if (::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    return socket_fd.release();
}

std::string raw_request_tcp(int port, std::string_view bytes, std::chrono::milliseconds bound) {
    // Taken before connecting, so that time spent there counts against the bound too.
    auto deadline = clock_type::now() + bound;
    int fd = connect_tcp(port);
    // A failed connection yields the same empty string as a server that closes without answering.
    if (fd < 0) return {};
    return exchange(fd, bytes, deadline);
}

std::string raw_request_tcp6(int port, std::string_view bytes, std::chrono::milliseconds bound) {
    auto deadline = clock_type::now() + bound;
    unique_fd socket_fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd) return {};
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    if (::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    // exchange closes the descriptor it is given, so the guard must let go of it first or it would
    // be closed twice.
    return exchange(socket_fd.release(), bytes, deadline);
}

std::string raw_request_unix(const std::string& path, std::string_view bytes,
                             std::chrono::milliseconds bound) {
    auto deadline = clock_type::now() + bound;
    int fd = connect_unix(path);
    // connect_unix also fails for a path too long for the address, so that too gives an empty
    // result.
    if (fd < 0) return {};
    return exchange(fd, bytes, deadline);
}

std::string raw_request_half_closed(int port, std::string_view bytes,
                                    std::chrono::milliseconds bound) {
    auto deadline = clock_type::now() + bound;
    int fd = connect_tcp(port);
    if (fd < 0) return {};
    // The final argument asks for the shutdown once sending has ended, before the first read.
    return exchange(fd, bytes, deadline, true);
}
}  // namespace support
