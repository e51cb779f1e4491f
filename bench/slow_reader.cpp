// Holds a download open in its middle: a client with a small receive
// buffer that sends one GET, reads the first bytes and then stops reading
// for a while, so that the server's side waits on a full socket.
//   slow_reader PORT TARGET SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s port target seconds\n", argv[0]);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Set before the connection, so that the window stays small.
    int buffer_size = 65536;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("connect");
        return 1;
    }
    std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        perror("write");
        return 1;
    }
    char buffer[65536];
    if (read(fd, buffer, sizeof buffer) <= 0) {
        perror("read");
        return 1;
    }
    sleep(static_cast<unsigned>(atoi(argv[3])));
    close(fd);
    return 0;
}
