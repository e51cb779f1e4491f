// The file body sender over a socket pair, with files in a temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "http/http.hpp"
#include "tests/support/captures.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

using support::patterned_bytes;

[[maybe_unused]] const bool sigpipe_ignored = support::ignore_sigpipe();

// body_file's result and every byte it wrote.
std::pair<int, std::string> send_file(const http_response& response) {
    return support::capture_writes([&response](int fd) { return body_file(fd, response); });
}

class FileBody : public ::testing::Test {
protected:
    // Writes the file and returns its absolute path.
    std::string write_file(const std::string& name, const std::string& content) {
        tree_.write_file(name, content);
        return tree_.path(name);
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
    support::temp_tree tree_;
};

struct range_case {
    const char* name;
    size_t file_size;
    uint64_t first;
    uint64_t last;
    size_t sent_from;
    size_t sent_count;
};
const range_case range_cases[] = {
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

std::string expected_bytes(const range_case& c, const std::string& content) {
    return content.substr(c.sent_from < content.size() ? c.sent_from : 0, c.sent_count);
}

TEST_F(FileBody, SendsExactlyTheRange) {
    for (const auto& c : range_cases) {
        SCOPED_TRACE(c.name);
        const std::string content = patterned_bytes(c.file_size);
        const std::string path = write_file("f", content);
        const auto [status, body] = send_file(file_response(path, c.first, c.last));
        EXPECT_EQ(status, 0);
        ASSERT_EQ(body.size(), c.sent_count);
        EXPECT_TRUE(body == expected_bytes(c, content));
    }
}

// As on a file system that cannot send from its files: every sendfile of
// this process fails with EINVAL.
void refuse_sendfile() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendfile, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        _exit(124);
}

// Where sendfile cannot send, the same bytes come through the copy: a range
// from its first byte, as far as the file goes.
TEST_F(FileBody, WithoutSendfileTheCopySendsExactlyTheRange) {
    for (const auto& c : range_cases) {
        SCOPED_TRACE(c.name);
        const std::string content = patterned_bytes(c.file_size);
        const std::string path = write_file("f", content);
        const support::child_outcome outcome = support::run_in_child({}, [&](int out) {
            refuse_sendfile();
            return std::to_string(body_file(out, file_response(path, c.first, c.last)));
        });
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.reply, "0");
        ASSERT_EQ(outcome.sent.size(), c.sent_count);
        EXPECT_TRUE(outcome.sent == expected_bytes(c, content));
    }
    // A peer that has gone: the copy's write fails as the send would.
    const std::string path = write_file("f", patterned_bytes(100));
    const support::child_outcome outcome = support::run_in_child({}, [&](int) {
        refuse_sendfile();
        support::socket_pair pair;
        pair.close_far();
        return std::to_string(body_file(pair.near, file_response(path, 0, 99)));
    });
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.reply, "408");
}

TEST_F(FileBody, LargeFileArrivesWhole) {
    const std::string content = patterned_bytes(5 * 1024 * 1024 + 3);
    const std::string path = write_file("large", content);
    const auto [status, body] = send_file(file_response(path, 0, content.size() - 1));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body.size(), content.size());
    EXPECT_TRUE(body == content);
}

// Offsets beyond 32 bits reach the right bytes (a sparse file costs no
// space; its hole reads as zeroes, its tail as written).
TEST_F(FileBody, RangeBeyondFourGiB) {
    constexpr off_t tail_at = off_t{5} << 30;
    const std::string path = write_file("sparse", "");
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "tail", 4, tail_at), 4);
    close(fd);
    const auto first = static_cast<uint64_t>(tail_at) - 3;
    const auto [status, body] = send_file(file_response(path, first, first + 6));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, std::string("\0\0\0tail", 7));
}

// A FIFO cannot be sent from by the kernel: its bytes come through the
// copy, as far as the range and what the FIFO holds go.
TEST_F(FileBody, FifoContentIsCopied) {
    tree_.make_fifo("pipe");
    const std::string path = tree_.path("pipe");
    // Held open for reading and writing, the FIFO keeps what is written
    // into it until the sender opens and reads it.
    int holder = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(write(holder, "0123456789", 10), 10);
    struct fifo_case {
        const char* name;
        uint64_t last;
        std::string sent;
    };
    const fifo_case cases[] = {{"part of what it holds", 3, "0123"},
                               {"more than it holds", 99, "456789"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const support::child_outcome outcome = support::run_in_child({}, [&](int out) {
            return std::to_string(body_file(out, file_response(path, 0, c.last)));
        });
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.reply, "0");
        EXPECT_EQ(outcome.sent, c.sent);
    }
    close(holder);
}

TEST_F(FileBody, MissingFileGives403AndWritesNothing) {
    const auto [status, body] = send_file(file_response(tree_.path("missing"), 0, 9));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(body, "");
}

TEST_F(FileBody, UnreadableContentGives500) {
    // A directory opens for reading, but reading it fails.
    const auto [status, body] = send_file(file_response(tree_.root(), 0, 9));
    EXPECT_EQ(status, 500);
    EXPECT_EQ(body, "");
}

TEST_F(FileBody, ClosedPeerGives408) {
    const std::string path = write_file("f", patterned_bytes(100));
    support::socket_pair pair;
    pair.close_far();
    EXPECT_EQ(body_file(pair.near, file_response(path, 0, 99)), 408);
}

TEST_F(FileBody, PeerClosingMidBodyGives408) {
    // Far more than a socket buffer holds, so the sender is still writing
    // when the peer goes away.
    const std::string content = patterned_bytes(16 * 1024 * 1024);
    const std::string path = write_file("large", content);
    support::socket_pair pair;
    std::thread reader([&pair] {
        char chunk[1000];
        (void)!::read(pair.far, chunk, sizeof chunk);
        pair.close_far();
    });
    const int status = body_file(pair.near, file_response(path, 0, content.size() - 1));
    reader.join();
    EXPECT_EQ(status, 408);
}

// A FIFO without a writer must not block the sender: it reads as an empty
// file. Run in a child so that a blocking open fails the test instead of
// hanging it.
TEST_F(FileBody, FifoWithoutWriterAnswersAtOnce) {
    tree_.make_fifo("pipe");
    const std::string path = tree_.path("pipe");
    const support::child_outcome outcome = support::run_in_child({}, [&path](int fd) {
        return std::to_string(body_file(fd, file_response(path, 0, UINT64_MAX)));
    });
    ASSERT_TRUE(outcome.finished) << "body_file did not return for a FIFO without a writer";
    EXPECT_EQ(outcome.reply, "0");
    EXPECT_EQ(outcome.sent, "");
}

}  // namespace
