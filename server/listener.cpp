// The supervisor's sockets: the listening socket, and the datagram that
// tells a service manager it listens. Apart from the connection's socket
// helpers (socket.cpp), because the listener's address lookup is the
// system's name service, which only the supervisor uses.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "server/server.hpp"

namespace {
constexpr int LISTEN_BACKLOG = 4096;
constexpr size_t UNIX_PATH_CAPACITY = 108;
}  // namespace

int sock_open_tcp(const char* host, const char* port) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (int error = getaddrinfo(host, port, &hints, &results))
        fatal("getaddrinfo: %s", gai_strerror(error));

    int fd = -1;
    int bind_errno = 0;
    for (addrinfo* result = results; result != nullptr; result = result->ai_next) {
        fd = socket(result->ai_family, result->ai_socktype, result->ai_protocol);
        if (fd == -1) {
            bind_errno = errno;
            continue;
        }
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) fatal("setsockopt:");
        if (bind(fd, result->ai_addr, result->ai_addrlen) == 0) break;
        bind_errno = errno;
        if (close(fd) == -1) fatal("close:");
        fd = -1;
    }
    freeaddrinfo(results);
    if (fd == -1) {
        errno = bind_errno;
        fatal("bind:");
    }
    if (listen(fd, LISTEN_BACKLOG) == -1) fatal("listen:");
    return fd;
}

namespace {

// Whether the socket file that fd holds (opened with O_PATH at the path) is
// the one listener is bound to: a connection through fd must arrive at
// listener. The connection is taken off its queue at once.
bool holds_own_socket(int fd, int listener) {
    struct stat status;
    if (fstat(fd, &status) == -1 || !S_ISSOCK(status.st_mode)) return false;
    sockaddr_un through{};
    through.sun_family = AF_UNIX;
    if (format_bounded(through.sun_path, sizeof through.sun_path, "/proc/self/fd/%d", fd) != 0)
        return false;
    unique_fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe ||
        connect(probe.get(), reinterpret_cast<sockaddr*>(&through), sizeof through) == -1)
        return false;
    pollfd arrived{listener, POLLIN, 0};
    if (poll(&arrived, 1, 0) != 1) return false;
    unique_fd taken(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    return static_cast<bool>(taken);
}

}  // namespace

// The socket file gets its mode as bind makes it, and its owner through a
// descriptor of that very file: chmod and chown by name would follow a
// link that the owner of its directory put in its place, and give root's
// mode or owner to any file.
int sock_open_unix(const char* path, uid_t uid, gid_t gid) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof address.sun_path == UNIX_PATH_CAPACITY);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd == -1) fatal("socket:");
    if (strlen(path) >= UNIX_PATH_CAPACITY) fatal("UNIX-domain socket name truncated");
    memcpy(address.sun_path, path, strlen(path) + 1);
    mode_t kept_mask = umask(0111);  // 0666
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int bind_errno = errno;
    (void)umask(kept_mask);
    errno = bind_errno;
    if (bound == -1) fatal("bind '%s':", path);

    // Each failure from here on removes the file that bind created; the
    // message keeps the error of the step that failed, not the removal's.
    auto fail_removing = [path](const char* format) {
        int saved_errno = errno;
        sock_remove_unix(path);
        errno = saved_errno;
        fatal(format, path);
    };
    if (listen(fd, LISTEN_BACKLOG) == -1) fail_removing("listen:");
    unique_fd file(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) fail_removing("chown '%s':");
    if (!holds_own_socket(file.get(), fd)) {
        errno = ENOTSOCK;
        fail_removing("chown '%s':");
    }
    if (fchownat(file.get(), "", uid, gid, AT_EMPTY_PATH) == -1) fail_removing("chown '%s':");
    return fd;
}

void sock_remove_unix(const char* path) {
    if (unlink(path) == -1) fatal("unlink '%s':", path);
}

// The datagram protocol of a service manager's readiness notification, as
// systemd documents it for sd_notify: newline-separated assignments in one
// datagram to the socket NOTIFY_SOCKET names. An abstract name ('@' there)
// has a NUL in its first byte and no terminator; its length is the
// address's. The send never waits: a manager whose queue is full gets a
// warning, not a server that hangs before it serves.
int sock_notify(const char* socket_name, const char* state) {
    if (socket_name == nullptr || *socket_name == '\0') return 0;
    if (socket_name[0] != '/' && socket_name[0] != '@') {
        warn("NOTIFY_SOCKET '%s' is neither a path nor an abstract name", socket_name);
        return 1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = strlen(socket_name);
    // A path keeps its terminator; the abstract name takes the '@' byte's place.
    size_t address_bytes = socket_name[0] == '/' ? length + 1 : length;
    if (address_bytes > sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        warn("NOTIFY_SOCKET '%s':", socket_name);
        return 1;
    }
    memcpy(address.sun_path, socket_name, length);
    if (socket_name[0] == '@') address.sun_path[0] = '\0';
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        warn("socket:");
        return 1;
    }
    auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_bytes);
    if (sendto(fd.get(), state, strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&address), address_length) == -1) {
        warn("sendto '%s':", socket_name);
        return 1;
    }
    return 0;
}
