// Helpers for tests that call the code directly: connected socket pairs,
// and capturing what a writer sends or what goes to standard output or
// error.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace support {

/// Makes a write to a closed peer fail with EPIPE instead of ending the
/// test process. Returns true, so that a file can call it in a static
/// initialiser.
bool ignore_sigpipe();

/// A connected pair of UNIX-domain stream sockets: the code under test
/// uses near, the test plays the peer on far. Both are closed on destruction.
struct socket_pair {
    socket_pair();  // throws std::runtime_error when socketpair fails
    ~socket_pair();
    socket_pair(const socket_pair&) = delete;
    socket_pair& operator=(const socket_pair&) = delete;
    void close_near();
    void close_far();

    int near = -1;
    int far = -1;
};

/// Collects everything written to fd() with a reader thread on the other
/// end, so that a large write never fills the socket and stalls the writer.
class socket_capture {
public:
    socket_capture();
    ~socket_capture();
    socket_capture(const socket_capture&) = delete;
    socket_capture& operator=(const socket_capture&) = delete;

    /// The end the code under test writes to.
    int fd() const { return pair_.near; }
    /// Closes the writing end and returns everything that arrived.
    std::string finish();

private:
    socket_pair pair_;
    std::string received_;
    std::thread reader_;
};

/// Runs write_to(fd) on the writing end of a socket_capture: its result
/// and every byte it wrote.
template <typename Writer>
std::pair<int, std::string> capture_writes(Writer write_to) {
    socket_capture capture;
    const int status = write_to(capture.fd());
    return {status, capture.finish()};
}

/// Runs action with file descriptor 1 (or 2) on a temporary file and
/// returns what was written there; stdio buffers are flushed around it.
std::string capture_stdout(const std::function<void()>& action);
std::string capture_stderr(const std::function<void()>& action);

}  // namespace support
