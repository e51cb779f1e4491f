// Times sequential GETs over loopback: one connection per request, read to
// the end, as a client of a one-request-per-connection server does.
//   latency PORT TARGET COUNT
// Prints the median, the 99th percentile and the worst latency in ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s port target count\n", argv[0]);
        return 2;
    }
    int port = atoi(argv[1]);
    // The request does not ask for the connection to be closed, so the read loop below relies on
    // the server closing it after one answer.
    std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int count = atoi(argv[3]);
    std::vector<double> latencies;
    latencies.reserve(static_cast<size_t>(count));
    size_t expected_bytes = 0;
    char buffer[65536];
    for (int i = 0; i < count; i++) {
        // The clock covers connection set-up, request, whole answer and the close, not just the
        // first byte.
        auto start = std::chrono::steady_clock::now();
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            perror("connect");
            return 1;
        }
        if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            perror("write");
            return 1;
        }
        size_t total = 0;
        // Header bytes count too, as nothing here parses the answer.
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(got);
        close(fd);
        auto end = std::chrono::steady_clock::now();
        // The first answer sets the size that every later one must match; a different or empty
        // answer ends the run, so that a later cut-off answer is not counted as a fast one.
        if (i == 0) expected_bytes = total;
        if (total != expected_bytes || total == 0) {
            fprintf(stderr, "request %d: %zu bytes, expected %zu\n", i, total, expected_bytes);
            return 1;
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    // Both the percentile lookup and taking the last element as the worst need ascending order.
    std::sort(latencies.begin(), latencies.end());
    // Picks the element at the rounded-down position, without interpolation: of 100 times, the
    // median is index 49 and the 99th percentile index 98.
    auto at = [&](double q) { return latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
    printf("requests %d  bytes each %zu  median %.3f ms  p99 %.3f ms  worst %.3f ms  over 10 ms: %zu\n",
           count, expected_bytes, at(0.5), at(0.99), latencies.back(),
           static_cast<size_t>(std::count_if(latencies.begin(), latencies.end(),
                                             [](double ms) { return ms > 10.0; })));
    return 0;
}
