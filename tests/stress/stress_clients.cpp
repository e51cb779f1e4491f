/*
 * Runs one request over an already connected socket and judges the answer as it streams in, then
 * offers helpers that look at the server from outside through /proc, its log and the served tree.
 * check_response drives the socket side: send_all, a loop that gathers the header, a loop that
 * compares the body, then the verdict. Every wait in it goes through wait_for with the same
 * absolute deadline, so a slow start leaves less time for the rest. The process helpers list /proc
 * first and read each process afterwards, so a process may vanish in between and is then skipped.
 * No state is kept between calls.
 */
#include "tests/stress/stress_clients.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace stress {

namespace {

// Whether send and receive may go on: false once deadline has passed.
bool wait_for(int fd, short events, clock_type::time_point deadline) {
    for (;;) {
        // Worked out afresh on each turn, so slices and interruptions do not extend the deadline.
        // The cast truncates: less than one millisecond left counts as passed.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, events, 0};
        // Capping a slice at 1000 ms also keeps the cast to int in range for a distant deadline.
        // With 2500 ms left, poll runs for up to 1000, 1000 and then about 500 ms.
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        // poll also reports errors and hang-ups here, whatever events asks for; the caller's next
        // send or recv then finds out which it is.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool send_all(int fd, std::string_view bytes, clock_type::time_point deadline) {
    while (!bytes.empty()) {
        if (!wait_for(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a closed peer into an EPIPE result, which ends up as a failed check,
        // where SIGPIPE would end the test process.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The value of field name in a header block (exact case), or nullopt.
std::optional<std::string> header_field(std::string_view header, std::string_view name) {
    // The leading CR LF ties the match to the start of a line, so the name cannot match inside
    // another field's name or value. The first field is found too, because the status line's CR LF
    // stands before it.
    std::string key = "\r\n" + std::string(name) + ": ";
    size_t at = header.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    size_t start = at + key.size();
    size_t end = header.find("\r\n", start);
    return std::string(header.substr(start, end - start));
}

// Reads /proc/PID/stat: state, parent and process group; false when gone.
bool read_stat(pid_t pid, char& state, pid_t& parent, pid_t& group) {
    std::string text = support::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces and parentheses, so the fields are
    // counted from the last one: "12 (a) b) S 1 12" gives state S, parent 1 and group 12.
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return false;
    std::istringstream rest(text.substr(paren + 1));
    rest >> state >> parent >> group;
    return static_cast<bool>(rest);
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return pids;
    while (dirent* entry = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are digits to the end count: "self" stops strtol at its first character,
        // while "42" is consumed whole.
        if (end != entry->d_name && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return pids;
}

}  // namespace

bool wait_readable(int fd, clock_type::time_point deadline) { return wait_for(fd, POLLIN, deadline); }

checked_response check_response(int fd, std::string_view request, const expected_response& expected,
                                clock_type::time_point deadline) {
    checked_response result;
    if (fd < 0) {
        result.problem = "no connection";
        return result;
    }
    // Each exit from here on goes through finish, which closes fd exactly once. A problem found
    // before complete is set leaves both complete and matches false.
    auto finish = [&](std::string problem) {
        ::close(fd);
        result.problem = std::move(problem);
        result.matches = result.complete && result.problem.empty();
        return result;
    };
    if (!send_all(fd, request, deadline)) return finish("sending the request failed");

    // The header: small, so it is gathered whole.
    std::string header;
    char buffer[65536];
    size_t header_end = std::string::npos;
    std::string_view body_start;
    while (header_end == std::string::npos) {
        if (!wait_readable(fd, deadline)) return finish("no complete header in time");
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return finish(std::string("recv: ") + std::strerror(errno));
        if (n == 0) return finish("closed within the header after " + std::to_string(header.size()) +
                                  " bytes");
        header.append(buffer, static_cast<size_t>(n));
        header_end = header.find("\r\n\r\n");
        // The limit applies only while the empty line is still missing; one recv may bring the
        // header together with much more than 16 KiB of body.
        if (header_end == std::string::npos && header.size() > 16384)
            return finish("header over 16 KiB");
    }
    // The last recv may have brought the first body bytes along. They must be copied out before
    // the resize below cuts them off.
    std::string rest = header.substr(header_end + 4);
    header.resize(header_end + 2);  // keep the last field's CR LF for header_field
    // Twelve characters are the nine of the prefix plus three for the status, so "HTTP/1.1 404 Not
    // Found" is read from offset 9 as 404.
    if (header.compare(0, 9, "HTTP/1.1 ") != 0 || header.size() < 12)
        return finish("bad status line: " + header.substr(0, header.find('\r')));
    result.status = std::atoi(header.c_str() + 9);

    // Status pages and listings have no Content-Length: their end is the
    // end of the stream, so only the compare with the expected body can
    // tell a cut one.
    std::optional<std::string> length_text = header_field(header, "Content-Length");
    std::optional<size_t> length;
    if (length_text) length = std::strtoull(length_text->c_str(), nullptr, 10);

    // The body is compared piece by piece as it arrives.
    std::string problem;
    auto take = [&](std::string_view piece) {
        if (problem.empty()) {
            // This test must come first: it keeps body_bytes within the expected body, where
            // compare would otherwise throw for a start past the end. With 10 bytes expected and 6
            // received, a piece of 5 makes 11 and is too long.
            if (result.body_bytes + piece.size() > expected.body.size())
                problem = "body longer than expected";
            else if (expected.body.compare(result.body_bytes, piece.size(), piece) != 0)
                problem = "body differs within bytes " + std::to_string(result.body_bytes) + "-" +
                          std::to_string(result.body_bytes + piece.size() - 1);
        }
        // Counting goes on after a mismatch, so that complete can still be decided from the full
        // length.
        result.body_bytes += piece.size();
    };
    take(rest);
    for (;;) {
        if (!wait_readable(fd, deadline)) return finish("body not closed in time");
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return finish(std::string("recv in body: ") + std::strerror(errno));
        if (n == 0) break;
        take(std::string_view(buffer, static_cast<size_t>(n)));
    }
    // An answer to HEAD may announce a length but must carry no bytes, so its count is held
    // against 0.
    result.complete = !length || result.body_bytes == (expected.head ? 0 : *length);
    if (!result.complete)
        return finish("body of " + std::to_string(result.body_bytes) + " bytes, Content-Length " +
                      std::to_string(*length));
    // The status is reported before any body problem, since an unexpected error page would differ
    // in its body as well.
    if (result.status != expected.status)
        return finish("status " + std::to_string(result.status) + ", expected " +
                      std::to_string(expected.status));
    // Two optionals are compared, so a length that is sent but not expected fails just like a
    // missing or different one.
    if (expected.content_length != length)
        return finish("Content-Length " + length_text.value_or("(none)") + " not as expected");
    if (!problem.empty()) return finish(problem);
    // What arrived is now known to be a matching prefix of the expected body, so the counts can
    // differ only by a missing tail.
    if (result.body_bytes != expected.body.size()) return finish("body shorter than expected");
    if (!expected.location.empty() && header_field(header, "Location") != expected.location)
        return finish("Location " + header_field(header, "Location").value_or("(none)"));
    return finish("");
}

int open_descriptor_count(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return -1;
    int count = 0;
    // Skips "." and "..". When pid is the calling process, the descriptor opendir holds is counted
    // too.
    while (dirent* entry = ::readdir(d))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(d);
    return count;
}

std::vector<pid_t> processes_in_group(pid_t pgid) {
    std::vector<pid_t> found;
    for (pid_t pid : all_pids()) {
        char state = 0;
        pid_t parent = 0, group = 0;
        if (read_stat(pid, state, parent, group) && group == pgid) found.push_back(pid);
    }
    return found;
}

size_t user_tasks_outside_group(uid_t uid, pid_t pgid) {
    size_t tasks = 0;
    for (pid_t pid : all_pids()) {
        char state = 0;
        pid_t parent = 0, group = 0;
        if (!read_stat(pid, state, parent, group) || group == pgid) continue;
        std::istringstream status(
            support::read_whole_file("/proc/" + std::to_string(pid) + "/status"));
        std::string line;
        long real_uid = -1;
        size_t threads = 0;
        while (std::getline(status, line)) {
            // The line lists the real, effective, saved and filesystem user in that order; strtol
            // skips the tab and stops after the first.
            if (line.compare(0, 4, "Uid:") == 0) real_uid = std::strtol(line.c_str() + 4, nullptr, 10);
            if (line.compare(0, 8, "Threads:") == 0) threads = std::strtoul(line.c_str() + 8, nullptr, 10);
        }
        // Threads are added rather than processes: one process with 8 threads adds 8. Without a
        // Uid line, real_uid stays -1 and nothing is added.
        if (real_uid == static_cast<long>(uid)) tasks += threads;
    }
    return tasks;
}

std::vector<pid_t> defunct_children(pid_t parent) {
    std::vector<pid_t> found;
    for (const support::process_entry& child : support::children_of(parent))
        if (child.state == 'Z') found.push_back(child.pid);
    return found;
}

bool wait_no_connection_children(pid_t serving, std::chrono::milliseconds bound) {
    return support::wait_until([&] { return support::connection_children_of(serving).empty(); }, bound);
}

std::map<int, size_t> log_statuses(const support::server_process& server) {
    std::map<int, size_t> counts;
    for (const std::string& line : server.log_lines()) {
        std::vector<std::string> fields = support::split_tabs(line);
        // The field count is checked before the third field is read. Text there that is no number
        // counts under 0, apart from the -1 of malformed lines.
        ++counts[fields.size() == 5 ? std::atoi(fields[2].c_str()) : -1];
    }
    return counts;
}

size_t count_lines_with(std::string_view text, std::string_view needle) {
    size_t count = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        // A line counts once however often needle occurs in it, and a match cannot span two lines.
        // For "a\nb\n" the lines are "a" and "b"; the final newline adds no empty third one.
        if (text.substr(start, end - start).find(needle) != std::string_view::npos) ++count;
        start = end + 1;
    }
    return count;
}

void make_hard_link(const support::temp_tree& tree, std::string_view target, std::string_view name) {
    std::string from = tree.path(target);
    std::string to = tree.path(name);
    // link does not replace an existing name, so a second call with the same name throws.
    if (::link(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error("link " + to + ": " + std::strerror(errno));
}

}  // namespace stress
