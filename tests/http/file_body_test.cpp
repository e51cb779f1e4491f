// The file body sender over a socket pair, with files in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "http/records.hpp"

namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

struct socket_pair {
    int near = -1;
    int far = -1;
    socket_pair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            near = sv[0];
            far = sv[1];
        }
    }
    ~socket_pair() {
        close_near();
        close_far();
    }
    socket_pair(const socket_pair&) = delete;
    socket_pair& operator=(const socket_pair&) = delete;
    void close_near() {
        if (near >= 0) ::close(near);
        near = -1;
    }
    void close_far() {
        if (far >= 0) ::close(far);
        far = -1;
    }
};

// body_file's result and every byte it wrote, drained by a reader thread.
std::pair<int, std::string> send_file(const http_response& response) {
    socket_pair pair;
    std::string received;
    std::thread reader([&pair, &received] {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(pair.far, chunk, sizeof chunk);
            if (n > 0) {
                received.append(chunk, static_cast<size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
    });
    const int status = body_file(pair.near, response);
    pair.close_near();
    reader.join();
    return {status, received};
}

// Distinct bytes at nearby offsets, so that a shifted range shows.
std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 251) % 256);
    return data;
}

class file_body : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/selvin-file-body-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        if (!dir_.empty()) {
            const std::string command = "rm -rf -- '" + dir_ + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
    }
    std::string write_file(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
        return path;
    }
    static http_response file_response(const std::string& path, uint64_t first, uint64_t last) {
        http_response response{};
        response.body_kind = BODY_FILE;
        response.status = 200;
        std::strcpy(response.path, path.c_str());
        response.range_first = first;
        response.range_last = last;
        return response;
    }
    std::string dir_;
};

TEST_F(file_body, SendsExactlyTheRange) {
    struct range_case {
        const char* name;
        size_t file_size;
        uint64_t first;
        uint64_t last;
        size_t sent_from;
        size_t sent_count;
    };
    const range_case cases[] = {
        {"empty file", 0, 0, UINT64_MAX, 0, 0},
        {"one-byte file", 1, 0, 0, 0, 1},
        {"first byte only", 100, 0, 0, 0, 1},
        {"last byte only", 100, 99, 99, 99, 1},
        {"inner range", 100, 10, 19, 10, 10},
        {"one chunk", 8192, 0, 8191, 0, 8192},
        {"a chunk and one byte", 8193, 0, 8192, 0, 8193},
        {"several chunks from an offset", 20000, 100, 19999, 100, 19900},
        {"one byte in the second chunk", 20000, 9000, 9000, 9000, 1},
        {"range across a chunk boundary", 3 * 8192 + 5, 8000, 3 * 8192 + 4, 8000, 3 * 8192 + 5 - 8000},
        {"file shorter than the range", 50, 0, 99, 0, 50},
        {"range starts past the end", 100, 200, 299, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = pattern(c.file_size);
        const std::string path = write_file("f", content);
        const auto [status, body] = send_file(file_response(path, c.first, c.last));
        EXPECT_EQ(status, 0);
        ASSERT_EQ(body.size(), c.sent_count);
        EXPECT_TRUE(body == content.substr(c.sent_from < content.size() ? c.sent_from : 0, c.sent_count));
    }
}

TEST_F(file_body, LargeFileArrivesWhole) {
    const std::string content = pattern(5 * 1024 * 1024 + 3);
    const std::string path = write_file("large", content);
    const auto [status, body] = send_file(file_response(path, 0, content.size() - 1));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body.size(), content.size());
    EXPECT_TRUE(body == content);
}

TEST_F(file_body, MissingFileGives403AndWritesNothing) {
    const auto [status, body] = send_file(file_response(dir_ + "/missing", 0, 9));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(body, "");
}

TEST_F(file_body, UnreadableContentGives500) {
    // A directory opens for reading, but reading it fails.
    const auto [status, body] = send_file(file_response(dir_, 0, 9));
    EXPECT_EQ(status, 500);
    EXPECT_EQ(body, "");
}

TEST_F(file_body, ClosedPeerGives408) {
    const std::string path = write_file("f", pattern(100));
    socket_pair pair;
    pair.close_far();
    EXPECT_EQ(body_file(pair.near, file_response(path, 0, 99)), 408);
}

TEST_F(file_body, PeerClosingMidBodyGives408) {
    // Far more than a socket buffer holds, so the sender is still writing
    // when the peer goes away.
    const std::string content = pattern(16 * 1024 * 1024);
    const std::string path = write_file("large", content);
    socket_pair pair;
    std::thread reader([&pair] {
        char chunk[1000];
        (void)::read(pair.far, chunk, sizeof chunk);
        pair.close_far();
    });
    const int status = body_file(pair.near, file_response(path, 0, content.size() - 1));
    reader.join();
    EXPECT_EQ(status, 408);
}

// A FIFO without a writer must not block the sender: it reads as an empty
// file. Run in a child so that a blocking open fails the test instead of
// hanging it.
TEST_F(file_body, FifoWithoutWriterAnswersAtOnce) {
    const std::string path = dir_ + "/pipe";
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) ::_exit(2);
        int result[2] = {0, 0};
        result[0] = body_file(sv[0], file_response(path, 0, UINT64_MAX));
        ::close(sv[0]);
        char chunk[256];
        for (ssize_t n; (n = ::read(sv[1], chunk, sizeof chunk)) > 0;) result[1] += static_cast<int>(n);
        ::_exit(::write(report[1], result, sizeof result) == static_cast<ssize_t>(sizeof result) ? 0 : 3);
    }
    ::close(report[1]);
    pollfd ready{report[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, 30000);
    int result[2] = {-1, -1};
    if (polled == 1) {
        EXPECT_EQ(::read(report[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
    } else {
        ::kill(child, SIGKILL);
        ADD_FAILURE() << "body_file did not return for a FIFO without a writer";
    }
    ::close(report[0]);
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    if (polled == 1) {
        EXPECT_EQ(result[0], 0);
        EXPECT_EQ(result[1], 0);
    }
}

}  // namespace
