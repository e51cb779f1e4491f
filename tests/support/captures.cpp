// Socket pairs and output capture.
#include "tests/support/captures.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "tests/support/failure.hpp"

namespace support {

namespace {

// Swaps the descriptor itself rather than the stdio stream, so direct write calls on target are
// caught as well as printf output.
std::string capture_fd(int target, const std::function<void()>& action) {
    // Text buffered earlier has to leave now, or it would be flushed into the sink and pass for
    // output of the action.
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* sink = std::tmpfile();
    if (sink == nullptr) {
        ADD_FAILURE() << "tmpfile: " << std::strerror(errno);
        return {};
    }
    const int saved = ::dup(target);
    ::dup2(fileno(sink), target);
    action();
    // What the action printed may still sit in the stdio buffers; flushed after target is
    // restored, it would miss the sink.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved, target);
    ::close(saved);
    std::string text;
    // The duplicated descriptor shares its file offset with sink, which therefore stands at the
    // end of what was written.
    std::rewind(sink);
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, sink)) > 0) text.append(chunk, got);
    std::fclose(sink);
    return text;
}

}  // namespace

bool ignore_sigpipe() {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

socket_pair::socket_pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail_errno("socketpair");
    near = sv[0];
    far = sv[1];
}

socket_pair::~socket_pair() {
    close_near();
    close_far();
}

void socket_pair::close_near() {
    if (near >= 0) ::close(near);
    near = -1;
}

void socket_pair::close_far() {
    if (far >= 0) ::close(far);
    far = -1;
}

// reader_ is declared last in the class, so pair_ and received_ are already constructed when the
// thread starts using them.
socket_capture::socket_capture()
    : reader_([this] {
          char chunk[65536];
          for (;;) {
              const ssize_t n = ::read(pair_.far, chunk, sizeof chunk);
              if (n > 0) {
                  received_.append(chunk, static_cast<size_t>(n));
              } else if (n < 0 && errno == EINTR) {
                  continue;
              } else {
                  break;
              }
          }
      }) {}

socket_capture::~socket_capture() {
    pair_.close_near();
    if (reader_.joinable()) reader_.join();
}

std::string socket_capture::finish() {
    // The close must come before the join: the reader leaves its loop on end of file, which it
    // sees only once the near end is closed. After the join received_ has no other user, so it
    // needs no lock, and a second call returns the same text.
    pair_.close_near();
    if (reader_.joinable()) reader_.join();
    return received_;
}

std::string capture_stdout(const std::function<void()>& action) {
    return capture_fd(STDOUT_FILENO, action);
}

std::string capture_stderr(const std::function<void()>& action) {
    return capture_fd(STDERR_FILENO, action);
}

}  // namespace support
