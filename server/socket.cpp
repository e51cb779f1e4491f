// The connection's socket: its time-outs, its lingering close and its
// client's address as text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "server/server.hpp"

// Stops at the first option that fails, so a return of 1 can leave the receive time-out set
// without the send one. By the rules of these socket options, 0 seconds means no time-out.
int sock_apply_timeouts(int fd, int seconds) {
    timeval timeout{};
    timeout.tv_sec = seconds;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == -1 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == -1) {
        warn("setsockopt:");
        return 1;
    }
    return 0;
}

// One deadline covers the whole loop: each round polls only for the milliseconds left, so a peer
// that trickles bytes cannot extend the wait. The descriptor stays open for the caller to close.
void sock_drain(int fd, int milliseconds, size_t limit) {
    (void)shutdown(fd, SHUT_WR);
    static char discarded[4096];
    timespec deadline = deadline_after(milliseconds);
    while (limit > 0) {
        int left = deadline_left_ms(deadline);
        if (left == 0) return;
        pollfd entry{fd, POLLIN, 0};
        int ready = poll(&entry, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        // Reading at most the remaining limit keeps the unsigned subtraction below from wrapping:
        // with 100 bytes left, 100 are asked for, not 4096.
        ssize_t got = read(fd, discarded, limit < sizeof discarded ? limit : sizeof discarded);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;  // the peer has closed, or its side failed
        limit -= static_cast<size_t>(got);
    }
}

// Every family but IPv4 and IPv6 counts as a UNIX-domain peer.
int sock_get_inaddr_str(const sockaddr_storage& address, char* buf, size_t size) {
    const void* bytes = nullptr;
    if (address.ss_family == AF_INET)
        bytes = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
    else if (address.ss_family == AF_INET6)
        bytes = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    if (bytes == nullptr) {
        if (size > 0) snprintf(buf, size, "%s", "uds");
        return 0;
    }
    if (inet_ntop(address.ss_family, bytes, buf, static_cast<socklen_t>(size)) == nullptr) {
        warn("inet_ntop:");
        return 1;
    }
    return 0;
}
