/* The naive limit of a server that forks one child per connection: accept,
 * fork, read to the end of the request header, write one fixed answer of
 * 1 KiB with its headers, close. No parsing, no file system, no log, and
 * nothing done to make the fork cheaper: an ordinary C program, linked the
 * ordinary way against the C library.
 *   floor PORT */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char response[2048];
static size_t response_length;

static void serve(int fd) {
    char header[4096];
    size_t filled = 0;
    /* A header ends in an empty line; stop there, or when the buffer is full. */
    while (filled < sizeof header - 1) {
        ssize_t got = read(fd, header + filled, sizeof header - 1 - filled);
        if (got <= 0) break;
        filled += (size_t)got;
        header[filled] = '\0';
        if (strstr(header, "\r\n\r\n") != NULL) break;
    }
    for (size_t sent = 0; sent < response_length;) {
        ssize_t wrote = write(fd, response + sent, response_length - sent);
        if (wrote <= 0) break;
        sent += (size_t)wrote;
    }
    close(fd);
    _exit(0);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s port\n", argv[0]);
        return 2;
    }
    enum { body_length = 1024 };
    int header_length = snprintf(response, sizeof response,
                                 "HTTP/1.1 200 OK\r\nConnection: close\r\n"
                                 "Content-Type: application/octet-stream\r\n"
                                 "Content-Length: %d\r\n\r\n",
                                 body_length);
    memset(response + header_length, 'x', body_length);
    response_length = (size_t)header_length + body_length;

    signal(SIGCHLD, SIG_IGN); /* the kernel reaps the children */
    int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd, (struct sockaddr *)&address, sizeof address) != 0 ||
        listen(listen_fd, 4096) != 0) {
        perror("floor: bind");
        return 1;
    }
    for (;;) {
        int fd = accept(listen_fd, NULL, NULL);
        if (fd < 0) continue;
        if (fork() == 0) {
            close(listen_fd);
            serve(fd);
        }
        close(fd);
    }
}
