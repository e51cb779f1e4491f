// Socket pairs, output capture and the temporary working directory.
#include "tests/support/unit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace support {

namespace {

[[noreturn]] void fail_errno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string capture_fd(int target, const std::function<void()>& action) {
    // Text buffered earlier must reach the real target now, or it would land in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* sink = std::tmpfile();
    if (sink == nullptr) {
        // The action does not run in this case; the test is marked as failed and gets an empty
        // string.
        ADD_FAILURE() << "tmpfile: " << std::strerror(errno);
        return {};
    }
    const int saved = ::dup(target);
    ::dup2(fileno(sink), target);
    action();
    // Output still in the stdio buffers has to go out while target points at the sink.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved, target);
    ::close(saved);
    std::string text;
    // The duplicated descriptor shares its file offset with sink, so the offset stands at the end
    // of the captured output.
    std::rewind(sink);
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, sink)) > 0) text.append(chunk, got);
    std::fclose(sink);
    return text;
}

}  // namespace

bool ignore_sigpipe() {
    // Writing to a socket whose peer has closed then fails with EPIPE instead of ending the
    // process.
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
    // The -1 makes a second close do nothing, so the destructor cannot close a descriptor number
    // that has been reused since.
    near = -1;
}

void socket_pair::close_far() {
    if (far >= 0) ::close(far);
    far = -1;
}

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
    // Destroying a thread that is still joinable would call std::terminate.
    if (reader_.joinable()) reader_.join();
}

std::string socket_capture::finish() {
    pair_.close_near();
    // After the join no other thread touches received_, so it needs no lock. A second call skips
    // the join and returns the same text.
    if (reader_.joinable()) reader_.join();
    return received_;
}

std::string capture_stdout(const std::function<void()>& action) {
    return capture_fd(STDOUT_FILENO, action);
}

std::string capture_stderr(const std::function<void()>& action) {
    return capture_fd(STDERR_FILENO, action);
}

scratch_cwd::scratch_cwd() {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) fail_errno("getcwd");
    saved_cwd_ = cwd;
    std::free(cwd);
    char root[] = "/tmp/selvin-cwd-XXXXXX";
    if (::mkdtemp(root) == nullptr) fail_errno("mkdtemp");
    root_ = root;
    if (::chmod(root, 0755) != 0) fail_errno("chmod " + root_);
    if (::chdir(root) != 0) fail_errno("chdir " + root_);
}

scratch_cwd::~scratch_cwd() {
    EXPECT_EQ(::chdir(saved_cwd_.c_str()), 0) << saved_cwd_ << ": " << std::strerror(errno);
    // rm copes with trees deeper than an absolute path may be long.
    const std::string command = "rm -rf -- '" + root_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

void scratch_cwd::make_dirs(const std::string& relative) const {
    // For "a/b/c" the prefixes are "a", "a/b" and, when no slash is left, the whole path.
    for (size_t slash = relative.find('/');; slash = relative.find('/', slash + 1)) {
        const std::string prefix = relative.substr(0, slash);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            fail_errno("mkdir " + prefix);
        if (slash == std::string::npos) return;
    }
}

void scratch_cwd::write_file(const std::string& relative, const std::string& content,
                             std::optional<time_t> mtime) const {
    const size_t slash = relative.rfind('/');
    if (slash != std::string::npos) make_dirs(relative.substr(0, slash));
    const int fd = ::open(relative.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail_errno("open " + relative);
    size_t written = 0;
    bool ok = ::fchmod(fd, 0644) == 0;
    while (ok && written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 counts as failure too, so the loop cannot spin without progress.
        ok = n > 0;
        if (ok) written += static_cast<size_t>(n);
    }
    if (ok && mtime) {
        const timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
        ok = ::futimens(fd, times) == 0;
    }
    // Success and failure share this one close, with the errno of the failed step kept across it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (!ok) fail_errno("write " + relative);
}

}  // namespace support
