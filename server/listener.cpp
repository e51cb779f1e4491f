// The listening socket, made by the supervisor. Apart from the connection's
// socket helpers (socket.cpp), because its address lookup is the system's
// name service, which only the supervisor uses.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

int sock_open_unix(const char* path, uid_t uid, gid_t gid) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof address.sun_path == UNIX_PATH_CAPACITY);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd == -1) fatal("socket:");
    if (strlen(path) >= UNIX_PATH_CAPACITY) fatal("UNIX-domain socket name truncated");
    memcpy(address.sun_path, path, strlen(path) + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == -1)
        fatal("bind '%s':", path);

    // Each failure from here on removes the file that bind created; the
    // message keeps the error of the step that failed, not the removal's.
    auto fail_removing = [path](const char* format) {
        int saved_errno = errno;
        sock_remove_unix(path);
        errno = saved_errno;
        fatal(format, path);
    };
    if (listen(fd, LISTEN_BACKLOG) == -1) fail_removing("listen:");
    if (chmod(path, 0666) == -1) fail_removing("chmod '%s':");
    if (chown(path, uid, gid) == -1) fail_removing("chown '%s':");
    return fd;
}

void sock_remove_unix(const char* path) {
    if (unlink(path) == -1) fatal("unlink '%s':", path);
}

