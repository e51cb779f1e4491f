// The server under test and other child processes. Readiness is read from
// /proc, never probed with a connection; every wait is bounded.
#include "tests/support/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/clients.hpp"
#include "tests/support/coverage.hpp"
#include "tests/support/failure.hpp"

namespace support {

namespace {

using clock_type = std::chrono::steady_clock;

// The socket inodes held open by process pid ("socket:[N]" links in fd/).
std::set<unsigned long> socket_inodes(pid_t pid) {
    // A process that has gone, or whose fd directory cannot be opened, gives an empty set, which
    // the callers read as "not listening".
    std::set<unsigned long> inodes;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return inodes;
    while (dirent* entry = readdir(d)) {
        char link[128];
        std::string path = dir + "/" + entry->d_name;
        // readlink does not terminate its result, so one byte is kept back for the '\0'. It fails
        // for "." and "..", and for a descriptor closed since readdir, and those entries are
        // skipped.
        ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        unsigned long inode = 0;
        // "socket:[4711]" gives 4711, while "pipe:[4711]" or a file path does not match.
        if (std::sscanf(link, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    closedir(d);
    return inodes;
}

// Whether one of inodes listens on port in /proc/net/tcp or tcp6. This tells
// readiness without connecting, so that no probe turns into a log line.
bool tcp_listening(int port, const std::set<unsigned long>& inodes) {
    // A socket of the IPv6 family is listed in tcp6 only, so both tables are searched. A table
    // that cannot be opened simply yields no lines.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            // The two queue sizes are joined by a colon into one word, as are the timer fields, so
            // the inode is the tenth word of the line.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (!fields || state != "0A") continue;  // 0A: LISTEN
            size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The port is the hexadecimal part after the last colon: "0100007F:1F90" means 8080.
            // The inode must match as well, or another process listening on the same port number
            // would pass for this one.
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
        fields >> num >> refcount >> protocol >> flags >> type >> state >> inode >> bound;
        // An unbound socket has no path column, so reading bound fails and the line is skipped
        // here.
        if (!fields || bound != path || !inodes.count(inode)) continue;
        constexpr unsigned long accepting = 0x10000;  // __SO_ACCEPTCON: listen() was called
        // The flags are hexadecimal: "00010000" has the bit set, while a socket that is bound but
        // not yet listening shows "00000000" and does not count as ready.
        if (std::stoul(flags, nullptr, 16) & accepting) return true;
    }
    return false;
}

// Parent pid and state of a process from /proc/PID/stat; false if it is gone.
bool read_stat(pid_t pid, pid_t& parent, char& state) {
    std::string text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold blanks and parentheses, so the
    // fields are counted from the last one: "42 (a) b) S 7" gives state S and parent 7. A vanished
    // process gives an empty text and so false.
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
        // The inodes are read anew in each round, because the process may open its socket at any
        // time after it starts.
        if (listening(socket_inodes(pid))) return true;
        siginfo_t info{};
        // WNOWAIT leaves the exit status to be collected by wait_exit later. With WNOHANG the call
        // also succeeds when nothing has ended, and si_pid then stays 0, so the pid is compared
        // too.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    auto deadline = clock_type::now() + bound;
    for (;;) {
        // The condition is tested before the deadline, so it runs at least once: a bound of 0ms
        // makes exactly one test without sleeping, which child_process::running() relies on.
        if (condition()) return true;
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

pid_t spawn_program(std::vector<std::string> argv, std::vector<std::string> extra_environment,
                    const std::string& out_path, const std::string& err_path, bool own_group) {
    if (argv.empty()) throw std::invalid_argument("spawn_program: no program");
    // Everything the child needs is prepared before the fork: after it only
    // async-signal-safe calls are allowed, since the tests may run threads.
    std::vector<char*> args;
    // args points into the strings of argv, which must not change from here to the execve.
    for (auto& word : argv) args.push_back(word.data());
    args.push_back(nullptr);
    std::vector<std::string> environment_words;
    for (char** entry = environ; *entry != nullptr; ++entry) environment_words.emplace_back(*entry);
    for (auto& word : extra_environment) environment_words.push_back(std::move(word));
    std::vector<char*> environment;
    // The pointers are taken only once environment_words is complete: a later push_back could move
    // the strings and leave the pointers dangling.
    for (auto& word : environment_words) environment.push_back(word.data());
    environment.push_back(nullptr);

    // O_CLOEXEC closes these descriptors at the execve, also in children that other threads fork
    // meanwhile. The copies that dup2 makes on 0, 1 and 2 do not inherit the flag and stay open.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) {
        // close may change errno, so the value that fail_errno is to report is kept across the
        // cleanup.
        int saved = errno;
        for (int fd : {out, err, in})
            if (fd >= 0) ::close(fd);
        errno = saved;
        fail_errno("open " + out_path + " and " + err_path);
    }

    pid_t pid = ::fork();
    if (pid == 0) {
        // Parent and child both make this call, whichever runs first. Once the child has passed
        // its execve the parent's call fails, which does no harm since the group exists by then.
        if (own_group) ::setpgid(0, 0);
        // The signal mask and ignored signals survive an execve, so without this reset the program
        // would inherit whatever the test process had blocked or ignored.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            if (signal_number != SIGKILL && signal_number != SIGSTOP) ::signal(signal_number, SIG_DFL);
        // Failures after the fork cannot throw into the parent: they show only as exit status 126
        // for the redirection or 127 for the execve. _exit keeps the child from flushing stdio
        // buffers it shares by copy with the parent.
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        ::execve(args[0], args.data(), environment.data());
        ::_exit(127);
    }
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

#if defined(SELVIN_COVERAGE)
namespace {

// The directory that "-d DIR" or "-dDIR" names, made absolute; "" without one.
std::string served_directory(const std::vector<std::string>& args) {
    std::string served;
    // The last directory wins: {"-d", "a", "-db"} gives "b".
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-d" && i + 1 < args.size()) served = args[i + 1];
        else if (args[i].size() > 2 && args[i].rfind("-d", 0) == 0) served = args[i].substr(2);
    }
    if (served.empty()) return served;
    char* absolute = ::realpath(served.c_str(), nullptr);
    if (absolute == nullptr) return "";
    served = absolute;
    std::free(absolute);
    return served;
}

}  // namespace
#endif

server_process::server_process(std::vector<std::string> args,
                               std::vector<std::string> environment, std::string program) {
#if defined(SELVIN_COVERAGE)
    // This must come before the loop below moves the words out of args, and before the child
    // starts.
    served_ = served_directory(args);
    made_counters_ = !served_.empty() && coverage_prepare(served_);
#endif
    std::string dir = make_temp_dir("selvin-proc-");
    out_path_ = dir + "/stdout";
    err_path_ = dir + "/stderr";
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.push_back(std::move(program));
    for (auto& arg : args) words.push_back(std::move(arg));
    pid_ = spawn_program(std::move(words), std::move(environment), out_path_, err_path_, false);
}

server_process::~server_process() {
    // Once reaped, the pid may belong to another process, so it is signalled only while reaped_ is
    // false. SIGTERM gets ten seconds, then SIGKILL follows, after which waiting without a bound
    // is fine.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(10s)) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
    }
#if defined(SELVIN_COVERAGE)
    // The serving process and the children end after the supervisor: their
    // counters are complete once the whole process group has gone.
    if (pid_ > 0) (void)wait_until([this] { return ::kill(-pid_, 0) != 0 && errno == ESRCH; }, 10s);
    if (!served_.empty()) coverage_collect(served_, made_counters_);
#endif
    // The captured output goes with its directory, so stdout_text() and stderr_text() must be read
    // before destruction.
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
            return tcp_listening(port, inodes) && serving_pid() > 0;
        },
        bound);
}

bool server_process::wait_unix_ready(const std::string& path, std::chrono::milliseconds bound) const {
    return wait_listening(
        pid_,
        [this, &path](const std::set<unsigned long>& inodes) {
            return unix_listening(path, inodes) && serving_pid() > 0;
        },
        bound);
}

std::optional<int> server_process::stop(int signal_number, std::chrono::milliseconds bound) {
    // A child that was already collected is not signalled again; its recorded status is returned.
    // When the bound passes, the result is nullopt and the process is left running for a later
    // call or the destructor.
    if (reaped_) return status_;
    ::kill(pid_, signal_number);
    return wait_exit(bound);
}

std::optional<int> server_process::wait_exit(std::chrono::milliseconds bound) {
    if (reaped_) return status_;
    auto deadline = clock_type::now() + bound;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            // This is the raw wait status, to be taken apart with WIFEXITED and its kin: on Linux
            // exit code 1 is stored as 256. It is kept because the kernel hands it out only once.
            status_ = status;
            return status;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (clock_type::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

pid_t server_process::serving_pid() const {
    if (pid_ <= 0 || reaped_) return -1;
    std::vector<process_entry> children = children_of(pid_);
    return children.empty() ? -1 : children.front().pid;
}

std::string server_process::stdout_text() const { return read_whole_file(out_path_); }

std::string server_process::stderr_text() const { return read_whole_file(err_path_); }

std::vector<std::string> server_process::log_lines() const {
    std::string text = stdout_text();
    std::vector<std::string> lines;
    // "a\nb\nc" gives "a" and "b"; the unfinished "c" appears in a later call, once its newline is
    // written.
    size_t start = 0;
    // Only complete lines: a connection child may be halfway through one.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

bool server_process::wait_log_lines(size_t count, std::chrono::milliseconds bound) const {
    return wait_until([&] { return log_lines().size() >= count; }, bound);
}

running_server::running_server(std::vector<std::string> extra) : port(free_tcp_port()) {
    restart(std::move(extra));
}

void running_server::restart(std::vector<std::string> extra) {
    // The old server must have ended before the new one starts, since the first attempt uses the
    // same port again.
    server.reset();
    std::string last_error;
    // Another test may take the port between the probe and the bind: then
    // the server ends at once and a fresh port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) port = free_tcp_port();
        std::vector<std::string> args = {"-p", std::to_string(port), "-h", "127.0.0.1", "-d",
                                         tree.root()};
        // extra is copied, not moved, because a further attempt needs it again.
        args.insert(args.end(), extra.begin(), extra.end());
        server.emplace(std::move(args));
        if (server->wait_tcp_ready(port)) return;
        // The error text has to be read before reset(), which deletes the file it comes from.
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
    // For "/a" and the default host this builds "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n".
    // Lines in extra_lines must carry their own "\r\n".
    bytes.append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
    bytes.append(extra_lines).append("\r\n");
    return request(bytes);
}

running_unix_server::running_unix_server(std::vector<std::string> extra, size_t path_length) {
    if (path_length == 0) {
        socket_path = sockets.path("selvin.sock");
    } else {
        socket_path = sockets.root() + "/";
        if (path_length < socket_path.size())
            throw std::runtime_error("socket path of " + std::to_string(path_length) +
                                     " bytes is shorter than its directory");
        // The name is padded with 's' up to the wanted length: a directory part of 30 bytes, slash
        // included, and a path_length of 100 give 70 of them.
        socket_path.append(path_length - socket_path.size(), 's');
    }
    std::vector<std::string> args = {"-U", socket_path, "-d", tree.root()};
    args.insert(args.end(), extra.begin(), extra.end());
    server.emplace(std::move(args));
    if (!server->wait_unix_ready(socket_path))
        throw std::runtime_error("selvin did not start: " + server->stderr_text());
}

std::string running_unix_server::request(std::string_view bytes) const {
    return raw_request_unix(socket_path, bytes);
}

run_result run_selvin(std::vector<std::string> args, std::chrono::milliseconds bound) {
    server_process process(std::move(args));
    run_result result;
    result.wait_status = process.wait_exit(bound);
    // The status from stop() is dropped on purpose of the result's meaning: wait_status stays
    // nullopt to show the timeout. The output is read afterwards, while process still holds its
    // files.
    if (!result.wait_status) process.stop(SIGTERM);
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
    // The pipe has been read to its end by now, so the command cannot block on a full pipe while
    // pclose waits for it.
    int status = ::pclose(pipe);
    if (status == -1) return {-1, output};
    // The shell's convention: the exit status, or 128 plus the signal number.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, output};
}

std::vector<process_entry> children_of(pid_t parent) {
    std::vector<process_entry> found;
    DIR* d = opendir("/proc");
    if (d == nullptr) return found;
    while (dirent* entry = readdir(d)) {
        char* end = nullptr;
        long candidate = std::strtol(entry->d_name, &end, 10);
        // Only names that are numbers throughout are processes: "self" has no digits to convert,
        // and "12ab" stops at 'a'.
        if (end == entry->d_name || *end != '\0') continue;
        pid_t candidate_parent = 0;
        char state = 0;
        // A process may end between readdir and this read; read_stat then fails and the entry is
        // left out. Zombies are still listed, with state 'Z'.
        if (read_stat(static_cast<pid_t>(candidate), candidate_parent, state) &&
            candidate_parent == parent)
            found.push_back({static_cast<pid_t>(candidate), state});
    }
    closedir(d);
    return found;
}

namespace {

// The serving process's children that wait for a connection (each holds
// exactly the sockets the serving process holds), or those that do not:
// one look at the children, so that none is counted in both or in neither.
std::vector<process_entry> children_waiting(pid_t serving, bool waiting) {
    std::vector<process_entry> found;
    const std::set<unsigned long> listener = socket_inodes(serving);
    for (const process_entry& child : children_of(serving)) {
        const bool holds_listener_alone =
            !listener.empty() && socket_inodes(child.pid) == listener;
        if (holds_listener_alone == waiting) found.push_back(child);
    }
    return found;
}

}  // namespace

std::vector<process_entry> ready_children_of(pid_t serving) {
    return children_waiting(serving, true);
}

std::vector<process_entry> connection_children_of(pid_t serving) {
    return children_waiting(serving, false);
}

namespace {

// Whether pid sleeps in poll or accept: the serving process with nothing
// left to do until a child takes a connection, or a client comes.
bool sleeps_waiting(pid_t pid) {
    pid_t parent = 0;
    char state = 0;
    if (!read_stat(pid, parent, state) || state != 'S') return false;
    long number = -1;
    std::istringstream(read_whole_file("/proc/" + std::to_string(pid) + "/syscall")) >> number;
    return number == SYS_poll || number == SYS_ppoll || number == SYS_accept ||
           number == SYS_accept4;
}

}  // namespace

bool wait_serving_idle(pid_t serving, std::chrono::milliseconds bound) {
    auto idle = [&] { return connection_children_of(serving).empty() && sleeps_waiting(serving); };
    // Twice, a moment apart: a serving process woken by a child's end may
    // not have run yet when the first look finds it asleep.
    return wait_until([&] {
        if (!idle()) return false;
        std::this_thread::sleep_for(100ms);
        return idle();
    }, bound);
}

bool remake_ready_children(pid_t serving, std::chrono::milliseconds bound) {
    const std::vector<process_entry> ended = ready_children_of(serving);
    for (const process_entry& child : ended) kill(child.pid, SIGKILL);
    const bool gone = wait_until([&] {
        for (const process_entry& child : ended)
            if (!process_ended(child.pid)) return false;
        return true;
    }, bound);
    return gone && wait_serving_idle(serving, bound);
}

bool process_ended(pid_t pid) {
    pid_t parent = 0;
    char state = 0;
    if (!read_stat(pid, parent, state)) return true;
    return state == 'Z' || state == 'X';
}
}  // namespace support
