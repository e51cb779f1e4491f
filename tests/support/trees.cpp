// Temporary trees. Failures to set up a tree throw std::runtime_error.
#include "tests/support/trees.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/coverage.hpp"
#include "tests/support/failure.hpp"

namespace support {

namespace {

// Builds temporary directory trees for tests and takes them down again. temp_tree works with
// absolute paths: its methods take a relative name, path() puts the root in front, and those that
// create an entry run make_parents before the system call. scratch_cwd instead moves the whole
// process into its directory and passes relative paths straight to the kernel, so it has to
// restore the earlier directory when it goes. System call errors are raised through fail_errno, so
// errno must survive any cleanup done before that call.
std::string strip_leading_slashes(std::string_view relative) {
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    return std::string(relative);
}

// Makes every directory below root searchable and writable again, so that a
// test that left a mode-000 directory behind does not block the removal.
void make_removable(const std::string& root) {
    std::error_code ec;
    ::chmod(root.c_str(), 0700);
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The mode changes before increment descends, so a mode-000 directory is already open when
        // its entries are listed. Links are left out because is_directory and chmod both follow
        // them: a link to a directory outside the tree would change the mode of that directory.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
}

void make_parents(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // Parents that already exist are no error. For a name directly below the root the parent is
    // the root itself, and nothing is made.
    std::filesystem::create_directories(parent, ec);
    if (ec) throw std::runtime_error("create_directories " + parent.string() + ": " + ec.message());
}

}  // namespace

void remove_tree(const std::string& root) {
    if (root.empty()) return;
    make_removable(root);
    std::error_code ec;
    // With the error_code a failed removal is ignored instead of thrown, which matters because
    // temp_tree's destructor ends here.
    std::filesystem::remove_all(root, ec);
}

temp_tree::temp_tree() : root_(make_temp_dir("selvin-tree-")) {
    // mkdtemp creates the directory with mode 0700, which would shut out other users.
    if (::chmod(root_.c_str(), 0755) != 0) fail_errno("chmod " + root_);
#if defined(SELVIN_COVERAGE)
    // Wherever a test starts the server on this tree, its confined
    // processes find where to write their counters.
    (void)coverage_prepare(root_);
#endif
}

temp_tree::~temp_tree() {
#if defined(SELVIN_COVERAGE)
    make_removable(root_);
    coverage_collect(root_, false);
#endif
    remove_tree(root_);
}

std::string temp_tree::path(std::string_view relative) const {
    std::string rest = strip_leading_slashes(relative);
    // Both "a/b" and "/a/b" give root_ + "/a/b"; "" and "/" give root_ with no trailing slash.
    return rest.empty() ? root_ : root_ + "/" + rest;
}

void temp_tree::write_file(std::string_view relative, std::string_view content, mode_t mode) const {
    std::string full = path(relative);
    make_parents(full);
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail_errno("open " + full);
    size_t written = 0;
    while (written < content.size()) {
        // write may take only a part: if 4 of 10 bytes go out first, the next round offers the
        // other 6 from offset 4.
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, and the message has to name the error of the write.
            int saved = errno;
            ::close(fd);
            errno = saved;
            fail_errno("write " + full);
        }
        written += static_cast<size_t>(n);
    }
    // fchmod, not the open mode, so that the umask does not change it.
    if (::fchmod(fd, mode) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail_errno("fchmod " + full);
    }
    ::close(fd);
}

void temp_tree::make_dir(std::string_view relative, mode_t mode) const {
    std::string full = path(relative);
    make_parents(full);
    // A directory that is already there is accepted and still gets the requested mode from the
    // chmod, which the umask does not reduce.
    if (::mkdir(full.c_str(), 0700) != 0 && errno != EEXIST) fail_errno("mkdir " + full);
    if (::chmod(full.c_str(), mode) != 0) fail_errno("chmod " + full);
}

void temp_tree::make_symlink(std::string_view link_target, std::string_view relative) const {
    std::string full = path(relative);
    make_parents(full);
    // The target is stored as given, without the root in front and without a check that it exists,
    // so dangling links can be made.
    if (::symlink(std::string(link_target).c_str(), full.c_str()) != 0) fail_errno("symlink " + full);
}

void temp_tree::make_fifo(std::string_view relative, mode_t mode) const {
    std::string full = path(relative);
    make_parents(full);
    if (::mkfifo(full.c_str(), 0600) != 0) fail_errno("mkfifo " + full);
    if (::chmod(full.c_str(), mode) != 0) fail_errno("chmod " + full);
}

void temp_tree::make_socket_file(std::string_view relative) const {
    std::string full = path(relative);
    make_parents(full);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null must fit too: with the 108 bytes that Linux gives sun_path, 107
    // characters is the longest path accepted.
    if (full.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + full);
    std::memcpy(address.sun_path, full.c_str(), full.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail_errno("socket");
    // bind creates the file, and closing the descriptor leaves it in place. Nothing listens on it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail_errno("bind " + full);
    }
    ::close(fd);
}

void temp_tree::set_mtime(std::string_view relative, time_t when) const {
    std::string full = path(relative);
    timespec times[2] = {{when, 0}, {when, 0}};
    if (::utimensat(AT_FDCWD, full.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        fail_errno("utimensat " + full);
}

void temp_tree::set_mode(std::string_view relative, mode_t mode) const {
    std::string full = path(relative);
    if (::chmod(full.c_str(), mode) != 0) fail_errno("chmod " + full);
}

std::string make_temp_dir(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) fail_errno("mkdtemp " + pattern);
    return pattern;
}

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

scratch_cwd::scratch_cwd() {
    // Given a null buffer, getcwd allocates one, which must be freed here.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) fail_errno("getcwd");
    saved_cwd_ = cwd;
    std::free(cwd);
    char root[] = "/tmp/selvin-cwd-XXXXXX";
    if (::mkdtemp(root) == nullptr) fail_errno("mkdtemp");
    root_ = root;
    if (::chmod(root, 0755) != 0) fail_errno("chmod " + root_);
    // The working directory belongs to the whole process, so other threads move too, and nested
    // objects must go in reverse order of creation.
    if (::chdir(root) != 0) fail_errno("chdir " + root_);
}

scratch_cwd::~scratch_cwd() {
    EXPECT_EQ(::chdir(saved_cwd_.c_str()), 0) << saved_cwd_ << ": " << std::strerror(errno);
    // rm copes with trees deeper than an absolute path may be long.
    const std::string command = "rm -rf -- '" + root_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

void scratch_cwd::make_dirs(const std::string& relative) const {
    for (size_t slash = relative.find('/');; slash = relative.find('/', slash + 1)) {
        const std::string prefix = relative.substr(0, slash);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            fail_errno("mkdir " + prefix);
        // The return must come before the loop's next step: npos + 1 wraps to 0, and the search
        // would start over.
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
        ok = n > 0;
        if (ok) written += static_cast<size_t>(n);
    }
    if (ok && mtime) {
        // The times are set after the last write, since writing updates the modification time.
        const timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
        ok = ::futimens(fd, times) == 0;
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (!ok) fail_errno("write " + relative);
}

}  // namespace support
