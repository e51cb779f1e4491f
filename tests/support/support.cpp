// Test helpers: temporary trees, the selvin binary as a child process and
// raw clients. Failures to set up a fixture throw std::runtime_error, which
// GoogleTest reports as a failure of the test that asked for it.
#include "tests/support/support.hpp"

#include "listing/listing.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace support {

namespace {

using clock_type = std::chrono::steady_clock;

// errno is read here, so a caller that has to close a descriptor first saves errno and puts it
// back before calling.
[[noreturn]] void fail_errno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// temp_tree::path puts its own slash after the root, so "/a/b" and "a/b" name the same file.
std::string strip_leading_slashes(std::string_view relative) {
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    return std::string(relative);
}

// Makes every directory below root searchable and writable again, so that a
// test that left a mode-000 directory behind does not block the removal.
void make_removable(const std::string& root) {
    std::error_code ec;
    ::chmod(root.c_str(), 0700);
    // An entry is handled before increment() descends into it, so a closed directory is opened up
    // just in time for its contents to be visited.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links and so does chmod: without the symlink test a link to a
        // directory outside the tree would change the mode there.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
}

// Called from destructors, so errors end in ec and are dropped instead of thrown. remove_all
// deletes a symbolic link itself and not what it points to.
void remove_tree(const std::string& root) {
    if (root.empty()) return;
    make_removable(root);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

// Existing parents are no error, so tests may create files in any order without making the
// directories first.
void make_parents(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw std::runtime_error("create_directories " + parent.string() + ": " + ec.message());
}

// The socket inodes held open by process pid ("socket:[N]" links in fd/).
std::set<unsigned long> socket_inodes(pid_t pid) {
    std::set<unsigned long> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    // A process that is gone, or whose fd directory may not be read, yields an empty set, which
    // the listening checks take as not ready.
    if (d == nullptr) return inodes;
    while (dirent* entry = readdir(d)) {
        char link[128];
        std::string path = dir + "/" + entry->d_name;
        // readlink adds no terminating zero, hence the byte kept free and the one written at
        // link[n]. Entries that are not links, such as "." and "..", fail here and are skipped, as
        // is a descriptor closed since readdir.
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(link, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(d);
    return inodes;
}

// Whether one of inodes listens on port in /proc/net/tcp or tcp6. This tells
// readiness without connecting, so that no probe turns into a log line.
bool tcp_listening(int port, const std::set<unsigned long>& inodes) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            // The two queue sizes form one word joined by a colon, and so do the timer and its
            // expiry; that is why ten extractions reach the inode.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (!fields || state != "0A") continue;  // 0A: LISTEN
            size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The port is the hexadecimal number after the last colon: "0100007F:1F90" is port
            // 8080. The inode has to belong to the process as well, so another program listening
            // on the same port does not count as ready.
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && inodes.count(inode))
                return true;
        }
    }
    return false;
}

// Whether one of inodes is a listening UNIX-domain socket bound to path.
bool unix_listening(const std::string& path, const std::set<unsigned long>& inodes) {
    std::ifstream in("/proc/net/unix");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string num, refcount, protocol, flags, type, state, bound;
        unsigned long inode = 0;
        // A socket without a name has no last column, so the extraction fails and the line is
        // skipped.
        fields >> num >> refcount >> protocol >> flags >> type >> state >> inode >> bound;
        if (!fields || bound != path || !inodes.count(inode)) continue;
        constexpr unsigned long accepting = 0x10000;  // __SO_ACCEPTCON: listen() was called
        // The flags column is hexadecimal. A socket that is bound but not yet listening already
        // shows its path, so the path alone would report readiness too early.
        if (std::stoul(flags, nullptr, 16) & accepting) return true;
    }
    return false;
}

// Parent pid and state of a process from /proc/PID/stat; false if it is gone.
bool read_stat(pid_t pid, pid_t& parent, char& state) {
    std::string text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces and parentheses, so the
    // fields are counted from the last one: "42 (a) b) S 7" gives state S and parent 7. A file
    // that could not be read is an empty text and ends here.
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return false;
    std::istringstream rest(text.substr(paren + 1));
    rest >> state >> parent;
    return static_cast<bool>(rest);
}

// Polls listening(inodes of the supervisor's sockets) until it holds, the
// bound passes or the supervisor has ended (it is not reaped here).
template <typename Listening>
bool wait_listening(pid_t pid, Listening listening, std::chrono::milliseconds bound) {
    auto deadline = clock_type::now() + bound;
    while (clock_type::now() < deadline) {
        // The inodes are read anew in each round, because the process opens its sockets some time
        // after it was started.
        if (listening(socket_inodes(pid))) return true;
        siginfo_t info{};
        // WNOWAIT leaves the ended process to be reaped by wait_exit, which needs its status. With
        // WNOHANG the call also succeeds when nothing has ended; si_pid is then 0, which is why
        // info is zeroed and the pid compared.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Returns 1 when poll reports something, 0 when the deadline has passed and -1 when poll fails. An
// error or a hang-up on the descriptor also counts as 1, so the caller's next send or recv gets to
// see it.
int wait_fd(int fd, short events, clock_type::time_point deadline) {
    for (;;) {
        // Worked out anew in each round, so interrupted or timed-out polls do not extend the
        // deadline. The cast cuts off fractions, so less than one millisecond counts as none left.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) return 0;
        pollfd p{fd, events, 0};
        // One poll lasts at most a second, which also keeps the value within an int; the loop goes
        // on until the deadline.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready > 0) return 1;
        if (ready < 0 && errno != EINTR) return -1;
    }
}

// Writes all of bytes (then shuts down the sending side if half_close),
// then reads until the peer closes or the deadline.
std::string exchange(int fd, std::string_view bytes, clock_type::time_point deadline,
                     bool half_close = false) {
    // Takes over fd and closes it at the end, whatever happened before, so callers must not use or
    // close it afterwards.
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Running out of time does not return at once: the reading loop below shares the deadline,
        // ends immediately and leaves the close to the common path.
        if (wait_fd(fd, POLLOUT, deadline) <= 0) break;
        // send may take just a part, hence the offset. Without MSG_NOSIGNAL, sending to a peer
        // that has closed would raise SIGPIPE, which by default ends the whole test program.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;  // the server may have answered and closed already
        }
        sent += static_cast<size_t>(n);
    }
    // The peer then reads an end of input while this side can still receive the answer.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string received;
    char buffer[65536];
    // What has arrived is returned in each case, so a caller cannot tell a response cut short by
    // the deadline or an error from one the peer ended.
    while (wait_fd(fd, POLLIN, deadline) > 0) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // 0 is the orderly close by the peer; below 0 is an error such as a reset. Both end the
        // response.
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return received;
}

}  // namespace

// mkdtemp creates the directory with mode 0700; 0755 lets processes of other users enter it and
// read in it.
temp_tree::temp_tree() : root_(make_temp_dir("selvin-tree-")) {
    if (::chmod(root_.c_str(), 0755) != 0) fail_errno("chmod " + root_);
}

temp_tree::~temp_tree() { remove_tree(root_); }

// "" and "/" both give the root itself, without a slash at its end.
std::string temp_tree::path(std::string_view relative) const {
    std::string rest = strip_leading_slashes(relative);
    return rest.empty() ? root_ : root_ + "/" + rest;
}

void temp_tree::write_file(std::string_view relative, std::string_view content, mode_t mode) const {
    std::string full = path(relative);
    make_parents(full);
    // An existing file is emptied and written again. The mode is 0600 while the content is
    // written, so a requested mode without write permission does not get in the way.
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail_errno("open " + full);
    size_t written = 0;
    // write may take fewer bytes than asked for, so the loop goes on from the offset reached.
    // Empty content skips it and leaves an empty file.
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may set errno itself, which would put the wrong reason into the exception.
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
    // A directory that exists already is accepted and just gets the new mode. The mode is set by
    // chmod, since the one given to mkdir is reduced by the umask.
    if (::mkdir(full.c_str(), 0700) != 0 && errno != EEXIST) fail_errno("mkdir " + full);
    if (::chmod(full.c_str(), mode) != 0) fail_errno("chmod " + full);
}

void temp_tree::make_symlink(std::string_view link_target, std::string_view relative) const {
    std::string full = path(relative);
    make_parents(full);
    // The target is stored as given, without the root in front and without a check, so links may
    // be relative, lead out of the tree or point to nothing. An existing name is an error here.
    if (::symlink(std::string(link_target).c_str(), full.c_str()) != 0) fail_errno("symlink " + full);
}

void temp_tree::make_fifo(std::string_view relative, mode_t mode) const {
    std::string full = path(relative);
    make_parents(full);
    // Made in two steps like a directory, as the umask applies to mkfifo too; an existing name is
    // an error.
    if (::mkfifo(full.c_str(), 0600) != 0) fail_errno("mkfifo " + full);
    if (::chmod(full.c_str(), mode) != 0) fail_errno("chmod " + full);
}

void temp_tree::make_socket_file(std::string_view relative) const {
    std::string full = path(relative);
    make_parents(full);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit with its terminating zero: sun_path has 108 bytes on Linux, so 107
    // characters are the longest that pass.
    if (full.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + full);
    std::memcpy(address.sun_path, full.c_str(), full.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail_errno("socket");
    // bind is what creates the file. Closing the descriptor does not remove it, so a socket file
    // without a listener stays behind.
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
    // Sets the access time as well as the modification time, both to a whole second.
    timespec times[2] = {{when, 0}, {when, 0}};
    // A symbolic link gets the time itself, not its target; set_mode, in contrast, follows links.
    if (::utimensat(AT_FDCWD, full.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        fail_errno("utimensat " + full);
}

void temp_tree::set_mode(std::string_view relative, mode_t mode) const {
    std::string full = path(relative);
    if (::chmod(full.c_str(), mode) != 0) fail_errno("chmod " + full);
}

// The port is free when this returns but not reserved, as the socket is closed again. A caller has
// to cope with another process taking it first, as running_server::restart does.
int free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail_errno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the kernel picks a free one
    // getsockname reads the size of the buffer from length and writes the size of the address back
    // to it.
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Both a failed bind and a failed getsockname come here; errno is kept across the close
        // for the message.
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail_errno("bind 127.0.0.1:0");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string make_temp_dir(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards. The caller
    // has to remove the directory.
    if (mkdtemp(pattern.data()) == nullptr) fail_errno("mkdtemp " + pattern);
    return pattern;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    auto deadline = clock_type::now() + bound;
    for (;;) {
        // Tested before the clock, so the condition is tried at least once even with a bound of 0,
        // and once more after the last sleep.
        if (condition()) return true;
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

pid_t spawn_program(std::vector<std::string> argv, std::vector<std::string> extra_environment,
                    const std::string& out_path, const std::string& err_path, bool own_group) {
    // Without this check args[0] would be the null pointer that ends the list, and the failure
    // would show up merely as an exit status of the child.
    if (argv.empty()) throw std::invalid_argument("spawn_program: no program");
    // Everything the child needs is prepared before the fork: after it only
    // async-signal-safe calls are allowed, since the tests may run threads.
    std::vector<char*> args;
    // The pointers lead into the strings of argv, which therefore must not change before the fork.
    for (auto& word : argv) args.push_back(word.data());
    args.push_back(nullptr);
    std::vector<std::string> environment_words;
    for (char** entry = environ; *entry != nullptr; ++entry) environment_words.emplace_back(*entry);
    // Extra words go behind the inherited ones and replace none of them, even when the name is the
    // same.
    for (auto& word : extra_environment) environment_words.push_back(std::move(word));
    std::vector<char*> environment;
    // A loop of its own, after the last word was added: a growing vector moves its strings, and
    // pointers taken earlier could dangle.
    for (auto& word : environment_words) environment.push_back(word.data());
    environment.push_back(nullptr);

    // Close-on-exec keeps these descriptors out of the new program; the copies that dup2 makes as
    // 0, 1 and 2 do not carry the flag and stay open.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) {
        int saved = errno;
        // Closes just those that were opened; a failed open left -1.
        for (int fd : {out, err, in})
            if (fd >= 0) ::close(fd);
        errno = saved;
        fail_errno("open " + out_path + " and " + err_path);
    }

    pid_t pid = ::fork();
    if (pid == 0) {
        // The parent makes the same call after the fork. Whichever comes second has nothing left
        // to change, so neither result is checked.
        if (own_group) ::setpgid(0, 0);
        // A blocked or ignored signal stays so across execve. Without this reset a SIGTERM blocked
        // or ignored in the test program would not end the child either.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            if (signal_number != SIGKILL && signal_number != SIGSTOP) ::signal(signal_number, SIG_DFL);
        // _exit skips the exit handlers and the output buffers copied from the test program, which
        // exit would run and write a second time. Status 126 means the redirection failed and 127
        // that execve did. execve does not search PATH, so the first word must be a path.
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        ::execve(args[0], args.data(), environment.data());
        ::_exit(127);
    }
    // Saved before the three closes, which may change it. The parent needs none of these
    // descriptors, as the child has its own copies.
    int fork_errno = errno;
    ::close(out);
    ::close(err);
    ::close(in);
    if (pid < 0) {
        errno = fork_errno;
        fail_errno("fork");
    }
    // Also from this side, so that a kill of the group right after the fork
    // cannot miss the child.
    if (own_group) ::setpgid(pid, pid);
    return pid;
}

server_process::server_process(std::vector<std::string> args) {
    // A directory of its own for the two output files; the destructor finds it again as the parent
    // of out_path_.
    std::string dir = make_temp_dir("selvin-proc-");
    out_path_ = dir + "/stdout";
    err_path_ = dir + "/stderr";
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.emplace_back(SELVIN_BINARY);
    for (auto& arg : args) words.push_back(std::move(arg));
    // Without a group of its own the server stays in the process group of the tests, so an
    // interrupt from the terminal reaches both.
    pid_ = spawn_program(std::move(words), {}, out_path_, err_path_, false);
}

server_process::~server_process() {
    // A process that was reaped must not be signalled: its number may already belong to another
    // one.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGTERM);
        // SIGTERM comes first so that the server can end its own children; SIGKILL would give it
        // no chance to.
        if (!wait_exit(10s)) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            // Blocks without a bound, since SIGKILL cannot be caught or ignored. An interrupted
            // wait is repeated, so that no zombie is left behind.
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
    }
    // The files go last, after the process that writes to them has ended.
    if (!out_path_.empty()) {
        std::filesystem::path dir = std::filesystem::path(out_path_).parent_path();
        remove_tree(dir.string());
    }
}

// The socket listens from before the serving process is forked: ready means
// both, so that a test may look for the serving process at once.
bool server_process::wait_tcp_ready(int port, std::chrono::milliseconds bound) const {
    return wait_listening(
        pid_,
        [this, port](const std::set<unsigned long>& inodes) {
            // A listening socket is not enough: the supervisor must also have a child, or
            // serving_pid() could still return -1 right after this.
            return tcp_listening(port, inodes) && serving_pid() > 0;
        },
        bound);
}

bool server_process::wait_unix_ready(const std::string& path, std::chrono::milliseconds bound) const {
    return wait_listening(
        pid_,
        [this, &path](const std::set<unsigned long>& inodes) {
            // The same two conditions as for TCP, with the path in place of the port. path is
            // captured by reference, which holds because wait_listening returns before the
            // caller's string can go.
            return unix_listening(path, inodes) && serving_pid() > 0;
        },
        bound);
}

std::optional<int> server_process::stop(int signal_number, std::chrono::milliseconds bound) {
    // Once reaped, the stored status is returned and no signal is sent, so a repeated stop is
    // harmless to a process that has since been given the same number.
    if (reaped_) return status_;
    ::kill(pid_, signal_number);
    // nullopt means that the process is still running; it is not killed here, and stop may be
    // called again with a stronger signal.
    return wait_exit(bound);
}

std::optional<int> server_process::wait_exit(std::chrono::milliseconds bound) {
    if (reaped_) return status_;
    // waitpid has no timeout, so the process is polled every 10 ms without blocking.
    auto deadline = clock_type::now() + bound;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // The kernel hands out the status once. It is kept so that later calls to stop and
            // wait_exit return it too, and reaped_ keeps the number from being signalled again.
            reaped_ = true;
            status_ = status;
            return status;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        // Checked after waitpid, so a bound of 0 still notices a process that has already ended.
        if (clock_type::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

pid_t server_process::serving_pid() const {
    if (pid_ <= 0 || reaped_) return -1;
    std::vector<process_entry> children = children_of(pid_);
    // Just direct children of the started process count, and the first one listed in /proc is
    // taken. A child that has ended but was not reaped still counts, as its state is not looked
    // at.
    return children.empty() ? -1 : children.front().pid;
}

std::string server_process::stdout_text() const { return read_whole_file(out_path_); }

std::string server_process::stderr_text() const { return read_whole_file(err_path_); }

std::vector<std::string> server_process::log_lines() const {
    // The file is read whole on each call, so wait_log_lines sees the lines that came since. A
    // text of "a", "b" and an unfinished "c" gives two lines.
    std::string text = stdout_text();
    std::vector<std::string> lines;
    size_t start = 0;
    // Only complete lines: a connection child may be halfway through one.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

bool server_process::wait_log_lines(size_t count, std::chrono::milliseconds bound) const {
    // More lines than asked for also satisfy it, so a test that needs an exact number has to
    // compare log_lines() itself.
    return wait_until([&] { return log_lines().size() >= count; }, bound);
}

running_server::running_server(std::vector<std::string> extra) : port(free_tcp_port()) {
    restart(std::move(extra));
}

void running_server::restart(std::vector<std::string> extra) {
    // The old server has to end first: it holds the port that the first attempt uses again.
    server.reset();
    std::string last_error;
    // Another test may take the port between the probe and the bind: then
    // the server ends at once and a fresh port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The first attempt keeps the port, so a restarted server is normally found at the same
        // one. Later attempts change it, so callers read port after restart and do not keep a
        // copy.
        if (attempt > 0) port = free_tcp_port();
        std::vector<std::string> args = {"-p", std::to_string(port), "-h", "127.0.0.1", "-d",
                                         tree.root()};
        // extra is copied and not moved, because the next attempt needs it again. It comes after
        // the fixed options.
        args.insert(args.end(), extra.begin(), extra.end());
        server.emplace(std::move(args));
        if (server->wait_tcp_ready(port)) return;
        // Has to be read before reset(), whose destructor deletes the output files.
        last_error = server->stderr_text();
        server.reset();
    }
    throw std::runtime_error("selvin did not start: " + last_error);
}

std::string running_server::request(std::string_view bytes) const {
    return raw_request_tcp(port, bytes);
}

std::string running_server::get(std::string_view target, std::string_view host,
                                std::string_view extra_lines) const {
    std::string bytes = "GET ";
    // Each of the extra lines must end in CR LF itself, for the next append adds just the blank
    // line. With none, target "/a" and host "x" give "GET /a HTTP/1.1", "Host: x" and the empty
    // line.
    bytes.append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
    bytes.append(extra_lines).append("\r\n");
    return request(bytes);
}

int connect_tcp(int port, int receive_buffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect, because the window offered in the handshake depends on the buffer. A
    // value of 0 or less keeps the system's default.
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Failure is reported as -1 and not thrown, so a test can expect a refused connection. On
    // success the caller owns the descriptor.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int connect_unix(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that does not fit with its terminating zero gives -1, like a failed connection.
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string raw_request_tcp(int port, std::string_view bytes, std::chrono::milliseconds bound) {
    // Taken before connecting, so that the time for it counts against the bound; connect itself is
    // not interrupted.
    auto deadline = clock_type::now() + bound;
    int fd = connect_tcp(port);
    // An empty string stands for a failed connection as well as for a server that closed without
    // an answer.
    if (fd < 0) return {};
    return exchange(fd, bytes, deadline);
}

std::string raw_request_unix(const std::string& path, std::string_view bytes,
                             std::chrono::milliseconds bound) {
    auto deadline = clock_type::now() + bound;
    int fd = connect_unix(path);
    if (fd < 0) return {};
    return exchange(fd, bytes, deadline);
}

std::string raw_request_half_closed(int port, std::string_view bytes,
                                    std::chrono::milliseconds bound) {
    auto deadline = clock_type::now() + bound;
    int fd = connect_tcp(port);
    if (fd < 0) return {};
    // The last argument ends the sending side after the request, so the server meets an end of
    // input while it can still answer.
    return exchange(fd, bytes, deadline, true);
}

running_unix_server::running_unix_server(std::vector<std::string> extra, size_t path_length) {
    if (path_length == 0) {
        socket_path = sockets.path("selvin.sock");
    } else {
        // The socket goes below sockets and not below tree, the directory that is served, so it
        // does not turn up among the served files.
        socket_path = sockets.root() + "/";
        if (path_length < socket_path.size())
            throw std::runtime_error("socket path of " + std::to_string(path_length) +
                                     " bytes is shorter than its directory");
        // Pads the name so that the whole path has exactly path_length bytes: with 30 bytes up to
        // the slash and a length of 107, the name is 77 times "s".
        socket_path.append(path_length - socket_path.size(), 's');
    }
    std::vector<std::string> args = {"-U", socket_path, "-d", tree.root()};
    args.insert(args.end(), extra.begin(), extra.end());
    server.emplace(std::move(args));
    // There is no second attempt as with a TCP port: the path lies in a new directory that no
    // other test uses.
    if (!server->wait_unix_ready(socket_path))
        throw std::runtime_error("selvin did not start: " + server->stderr_text());
}

std::string running_unix_server::request(std::string_view bytes) const {
    return raw_request_unix(socket_path, bytes);
}

std::optional<std::string> parsed_response::field(std::string_view name) const {
    // When a name occurs twice the first value wins; the others can be seen in fields or
    // field_names().
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return std::nullopt;
}

std::vector<std::string> parsed_response::field_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fields) names.push_back(entry.first);
    return names;
}

parsed_response parse_response(std::string_view raw) {
    parsed_response parsed;
    size_t end = raw.find("\r\n\r\n");
    // The returned status of 0 is what tells a missing blank line from a valid response without a
    // body.
    if (end == std::string_view::npos) return parsed;
    std::string_view head = raw.substr(0, end + 2);  // every line ends in CR LF
    parsed.body = std::string(raw.substr(end + 4));

    size_t line_end = head.find("\r\n");
    parsed.status_line = std::string(head.substr(0, line_end));
    // "HTTP/1.1 NNN reason": exactly three digits after the version.
    std::string_view line = parsed.status_line;
    if (line.size() >= 12 && line.substr(0, 9) == "HTTP/1.1 " &&
        std::isdigit(static_cast<unsigned char>(line[9])) &&
        std::isdigit(static_cast<unsigned char>(line[10])) &&
        std::isdigit(static_cast<unsigned char>(line[11])) && (line.size() == 12 || line[12] == ' '))
        parsed.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');

    // start moves on before the line is examined, so the continue below cannot repeat a line. A
    // response with a status line alone skips the loop.
    for (size_t start = line_end + 2; start < head.size();) {
        size_t stop = head.find("\r\n", start);
        std::string_view field_line = head.substr(start, stop - start);
        start = stop + 2;
        size_t colon = field_line.find(':');
        if (colon == std::string_view::npos) {
            parsed.status = 0;
            continue;
        }
        std::string_view value = field_line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        parsed.fields.emplace_back(std::string(field_line.substr(0, colon)), std::string(value));
    }
    return parsed;
}

std::string status_page(int status, std::string_view reason) {
    std::string code = std::to_string(status);
    std::string title = code + " " + std::string(reason);
    return "<!DOCTYPE html>\n<html>\n\t<head>\n\t\t<title>" + title +
           "</title>\n\t</head>\n\t<body>\n\t\t<h1>" + title + "</h1>\n\t</body>\n</html>\n";
}

std::string mask_date(std::string raw) { return mask_date(std::move(raw), nullptr); }

std::string mask_date(std::string raw, std::string* date) {
    size_t head_end = raw.find("\r\n\r\n");
    size_t at = raw.find("\r\nDate: ");
    // Text that looks like a Date line in the body is left alone. If there is no blank line at
    // all, the whole text counts as header.
    if (at == std::string::npos || (head_end != std::string::npos && at > head_end)) return raw;
    size_t value = at + 8;
    size_t value_end = raw.find("\r\n", value);
    if (value_end == std::string::npos) return raw;
    // Copied before the replacement below overwrites it.
    if (date != nullptr) *date = raw.substr(value, value_end - value);
    raw.replace(value, value_end - value, "DATE");
    return raw;
}

std::string error_response(int status, std::string_view reason, bool with_body) {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                      "\r\nDate: DATE\r\nConnection: close\r\n";
    // Stands before Content-Type, as the result is compared byte by byte and the order of the
    // fields matters.
    if (status == 405) raw += "Allow: GET, HEAD\r\n";
    raw += "Content-Type: text/html; charset=utf-8\r\n\r\n";
    if (with_body) raw += status_page(status, reason);
    return raw;
}

std::vector<std::string> file_field_names(bool with_range) {
    std::vector<std::string> names = {"Date", "Connection", "Accept-Ranges", "Last-Modified",
                                      "Content-Length"};
    // Inserted between Content-Length and Content-Type, its place on the wire, so the list can be
    // compared with field_names() directly.
    if (with_range) names.push_back("Content-Range");
    names.push_back("Content-Type");
    return names;
}

const std::vector<content_type_case>& known_content_types() {
    // The cases point to string literals, which last as long as the program, so the pointers stay
    // valid for any caller.
    static const std::vector<content_type_case> table = {
        {"a.xml", "application/xml; charset=utf-8"},
        {"a.xhtml", "application/xhtml+xml; charset=utf-8"},
        {"a.html", "text/html; charset=utf-8"},
        {"a.htm", "text/html; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},
        {"a.js", "text/javascript; charset=utf-8"},
        {"a.mjs", "text/javascript; charset=utf-8"},
        {"a.json", "application/json"},
        {"a.wasm", "application/wasm"},
        {"a.txt", "text/plain; charset=utf-8"},
        {"a.md", "text/plain; charset=utf-8"},
        {"a.c", "text/plain; charset=utf-8"},
        {"a.h", "text/plain; charset=utf-8"},
        {"a.csv", "text/csv; charset=utf-8"},
        {"a.gz", "application/gzip"},
        {"a.tar", "application/tar"},
        {"a.zip", "application/zip"},
        {"a.pdf", "application/pdf"},
        {"a.png", "image/png"},
        {"a.gif", "image/gif"},
        {"a.jpeg", "image/jpeg"},
        {"a.jpg", "image/jpeg"},
        {"a.webp", "image/webp"},
        {"a.avif", "image/avif"},
        {"a.svg", "image/svg+xml; charset=utf-8"},
        {"a.ico", "image/x-icon"},
        {"a.woff", "font/woff"},
        {"a.woff2", "font/woff2"},
        {"a.iso", "application/x-iso9660-image"},
        {"a.flac", "audio/flac"},
        {"a.mp3", "audio/mpeg"},
        {"a.ogg", "audio/ogg"},
        {"a.mp4", "video/mp4"},
        {"a.ogv", "video/ogg"},
        {"a.webm", "video/webm"},
    };
    return table;
}

std::string default_listing_header(std::string_view shown_uri) {
    std::string header = listing_default_header;
    const std::string_view placeholder = "{uri}";
    // Left to right, never searching the inserted text again.
    for (size_t at = header.find(placeholder); at != std::string::npos;
         at = header.find(placeholder, at + shown_uri.size()))
        header.replace(at, placeholder.size(), shown_uri);
    return header;
}

std::string patterned_bytes(size_t size) {
    std::string data(size, '\0');
    // 131 is odd, so multiplying by it modulo 256 gives no value twice within 256 steps, and i /
    // 251 shifts the sequence as it goes on. The result depends on i alone, so a test can build
    // the same bytes again to compare.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 251) % 256);
    return data;
}

std::vector<std::string> split_tabs(std::string_view line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        // When no tab is left the length is npos, which substr cuts down to the rest of the line;
        // a tab at the end thus gives a final empty field.
        fields.emplace_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

// A file that cannot be opened gives an empty string like an empty file, and read_stat relies on
// that for a process that is gone. Reading up to the end instead of asking for the size also suits
// files in /proc, which report a size of 0.
std::string read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

run_result run_selvin(std::vector<std::string> args, std::chrono::milliseconds bound) {
    server_process process(std::move(args));
    run_result result;
    result.wait_status = process.wait_exit(bound);
    // The result of stop is not stored, so wait_status stays empty and tells the caller that the
    // program did not end by itself.
    if (!result.wait_status) process.stop(SIGTERM);
    // Read while process exists, since its destructor removes the files.
    result.out = process.stdout_text();
    result.err = process.stderr_text();
    return result;
}

std::pair<int, std::string> run_shell(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, output};
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // Waits for the shell and must come after the loop has read to the end, or a command with much
    // output could fail on the closed pipe. The standard error of the command is not captured.
    int status = ::pclose(pipe);
    if (status == -1) return {-1, output};
    // The shell's convention: the exit status, or 128 plus the signal number.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // An exit status of 3 gives 3; an end by SIGTERM, signal 15, gives 143.
    return {code, output};
}

std::vector<process_entry> children_of(pid_t parent) {
    std::vector<process_entry> found;
    DIR* d = opendir("/proc");
    if (d == nullptr) return found;
    while (dirent* entry = readdir(d)) {
        char* end = nullptr;
        long candidate = std::strtol(entry->d_name, &end, 10);
        // Keeps just names that are numbers throughout: "self" has no digits at its start, and a
        // name with anything after its digits leaves *end non-zero.
        if (end == entry->d_name || *end != '\0') continue;
        pid_t candidate_parent = 0;
        char state = 0;
        // A process may end between readdir and this read; read_stat then returns false and the
        // entry is left out.
        if (read_stat(static_cast<pid_t>(candidate), candidate_parent, state) &&
            candidate_parent == parent)
            found.push_back({static_cast<pid_t>(candidate), state});
    }
    closedir(d);
    return found;
}

bool process_ended(pid_t pid) {
    pid_t parent = 0;
    char state = 0;
    // No stat file means the process has ended and was reaped. If its number has been given out
    // again, the new process is what is seen here.
    if (!read_stat(pid, parent, state)) return true;
    // A zombie has ended although its parent has not reaped it yet, so a test need not wait for
    // that.
    return state == 'Z' || state == 'X';
}

}  // namespace support
