// A load client for large files that is not the limit itself: CONCURRENCY
// threads, each sending one GET per connection, reading the answer in
// blocks of 1 MiB to the end and closing, until SECONDS have passed. wrk
// reads 8 KiB at a time, which on loopback caps what a fast server shows.
//   bulk_client PORT TARGET CONCURRENCY SECONDS
// Prints one line:
//   bulk-result responses N bytes B seconds S errors E
// where B counts the bytes of the complete, well-formed answers (header and
// body), S runs from the start until the last thread has finished its last
// answer, and an error is a failed connect, write or read, a status other
// than 200, or a body shorter or longer than its Content-Length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t block_size = 1 << 20;

struct totals {
    std::atomic<unsigned long long> responses{0};
    std::atomic<unsigned long long> bytes{0};
    std::atomic<unsigned long long> errors{0};
};

// One request on a fresh connection; returns the bytes of a good answer, 0
// for an error.
size_t fetch(const sockaddr_in& address, const std::string& request, char* block) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return 0;
    }
    size_t total = 0;
    size_t header_end = 0;  // offset of the body once the header is complete
    long long expected = -1;
    bool good_status = false;
    std::string header;
    for (;;) {
        ssize_t got = read(fd, block, block_size);
        if (got < 0) {
            close(fd);
            return 0;
        }
        if (got == 0) break;
        if (header_end == 0) {
            header.append(block, static_cast<size_t>(got));
            size_t end = header.find("\r\n\r\n");
            if (end != std::string::npos) {
                header_end = end + 4;
                good_status = header.compare(0, 5, "HTTP/") == 0 && header.find(" 200 ") == header.find(' ');
                size_t at = header.find("\r\nContent-Length:");
                if (at == std::string::npos) at = header.find("\r\ncontent-length:");
                if (at != std::string::npos && at < end) expected = atoll(header.c_str() + at + 17);
                header.clear();
                header.shrink_to_fit();
            } else if (header.size() > 65536) {
                close(fd);
                return 0;
            }
        }
        total += static_cast<size_t>(got);
    }
    close(fd);
    if (header_end == 0 || !good_status || expected < 0) return 0;
    if (total - header_end != static_cast<size_t>(expected)) return 0;
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s port target concurrency seconds\n", argv[0]);
        return 2;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = std::string("GET ") + argv[2] +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    int concurrency = atoi(argv[3]);
    double seconds = atof(argv[4]);
    if (concurrency < 1 || seconds <= 0) {
        fprintf(stderr, "%s: concurrency must be at least 1 and seconds above 0\n", argv[0]);
        return 2;
    }

    totals sum;
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < concurrency; i++) {
        threads.emplace_back([&] {
            std::vector<char> block(block_size);
            while (std::chrono::steady_clock::now() < deadline) {
                size_t got = fetch(address, request, block.data());
                if (got == 0) {
                    sum.errors++;
                    continue;
                }
                sum.responses++;
                sum.bytes += got;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("bulk-result responses %llu bytes %llu seconds %.6f errors %llu\n", sum.responses.load(),
           sum.bytes.load(), elapsed, sum.errors.load());
    return 0;
}
