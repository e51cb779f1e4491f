// The fastest a server that forks one child per connection can go: accept,
// fork, read to the end of the request header, write one fixed response of
// 1 KiB and close. No parsing, no file system, no log. selvin's serving
// loop is measured against this one.
//   floor PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

char response[2048];
size_t response_length;

[[noreturn]] void serve(int fd) {
    char header[4096];
    size_t filled = 0;
    // A header ends in an empty line; stop there, or when the buffer is full.
    while (filled < sizeof header - 1) {
        ssize_t got = read(fd, header + filled, sizeof header - 1 - filled);
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
        header[filled] = '\0';
        if (strstr(header, "\r\n\r\n") != nullptr) break;
    }
    for (size_t sent = 0; sent < response_length;) {
        ssize_t wrote = write(fd, response + sent, response_length - sent);
        if (wrote <= 0) break;
        sent += static_cast<size_t>(wrote);
    }
    shutdown(fd, SHUT_WR);
    close(fd);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s port\n", argv[0]);
        return 2;
    }
    char body[1024];
    memset(body, 'x', sizeof body);
    int header_length = snprintf(response, sizeof response,
                                 "HTTP/1.1 200 OK\r\nConnection: close\r\n"
                                 "Content-Type: application/octet-stream\r\n"
                                 "Content-Length: %zu\r\n\r\n",
                                 sizeof body);
    memcpy(response + header_length, body, sizeof body);
    response_length = static_cast<size_t>(header_length) + sizeof body;

    signal(SIGCHLD, SIG_IGN);  // the system reaps the children
    int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd, 4096) != 0) {
        perror("floor: bind");
        return 1;
    }
    for (;;) {
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) continue;
        pid_t child = fork();
        if (child == 0) {
            close(listen_fd);
            serve(fd);
        }
        close(fd);
    }
}
