// Clients and process probes for the load and fault tests: a request whose
// response is checked against the expected bytes as it streams in (so that
// hundreds of concurrent 1 MiB bodies need no buffers), and views of the
// server's process tree through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/processes.hpp"
#include "tests/support/trees.hpp"

namespace stress {

using clock_type = std::chrono::steady_clock;

/// What a request should get back.
struct expected_response {
    int status = 200;
    std::string_view body;                 // the exact body bytes
    std::optional<size_t> content_length;  // the Content-Length; nullopt: none sent
    std::string_view location;             // the Location value; empty: not checked
    bool head = false;                     // an answer to HEAD: no body after the header
};

/// The outcome of one checked request.
struct checked_response {
    bool complete = false;  // a header, then the body (Content-Length bytes, if given) up to EOF
    bool matches = false;   // complete, and status, length, Location and body as expected
    int status = 0;
    size_t body_bytes = 0;
    std::string problem;    // why it does not match; empty when it does
};

/// Sends request on fd (which it closes) and compares the response with
/// expected while reading, until the server closes or deadline passes.
checked_response check_response(int fd, std::string_view request, const expected_response& expected,
                                clock_type::time_point deadline);

/// Waits until fd has something to read (or is closed): false at deadline.
bool wait_readable(int fd, clock_type::time_point deadline);

/// The number of descriptors process pid holds open (/proc/PID/fd), or -1.
int open_descriptor_count(pid_t pid);

/// Every process whose process group is pgid.
std::vector<pid_t> processes_in_group(pid_t pgid);

/// The number of tasks (threads included, as the kernel's process limit
/// counts them) of the processes whose real user is uid, outside group pgid.
size_t user_tasks_outside_group(uid_t uid, pid_t pgid);

/// The children of parent that are defunct (state Z).
std::vector<pid_t> defunct_children(pid_t parent);

/// Waits until the serving process has no connection child left.
[[nodiscard]] bool wait_no_connection_children(pid_t serving, std::chrono::milliseconds bound);

/// The access log lines of server counted by their status field; a line
/// that is not five tab-separated fields counts under status -1.
std::map<int, size_t> log_statuses(const support::server_process& server);

/// The number of lines of text that contain needle.
size_t count_lines_with(std::string_view text, std::string_view needle);

/// Links target to name inside the tree (a second name for the same file).
void make_hard_link(const support::temp_tree& tree, std::string_view target, std::string_view name);

}  // namespace stress
