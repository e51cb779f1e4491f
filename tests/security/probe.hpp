// What the security tests share: a served tree that sits inside a larger
// temporary folder holding secrets beside it, a count of the hostile inputs
// sent, and the check that no response carries a byte of a secret.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/processes.hpp"

namespace security {

/// A server whose served root is www/ inside a temporary folder. Beside
/// www/ lie the file "outside" and the directory "outside_dir" holding
/// "secret", both with a random marker as content that no file in www/
/// holds, so that a response that leaked them is recognised.
struct fenced_server {
    explicit fenced_server(std::vector<std::string> extra = {});
    /// The served tree's absolute path.
    std::string root() const;
    /// Writes a file inside the served tree.
    void write(std::string_view relative, std::string_view content, mode_t mode = 0644) const;
    /// Sends bytes as one hostile input and returns the whole answer.
    std::string send(std::string_view bytes) const;
    /// "GET target HTTP/1.1" with that Host and extra header lines.
    std::string get(std::string_view target, std::string_view host = "localhost",
                    std::string_view extra_lines = "") const;

    support::running_server srv;
    std::string marker;
};

/// Counts one hostile input; every exchange of this suite goes through it.
void count_input();
/// The inputs counted so far in this process.
long inputs_tried();

/// 32 random hexadecimal digits.
std::string random_marker();

/// The secrets a response must never carry: the markers given and every
/// line of /etc/passwd on this machine.
std::vector<std::string> secrets_with_passwd(const std::vector<std::string>& markers);

/// Empty when raw contains none of secrets, else a description of the first.
std::string leaked(std::string_view raw, const std::vector<std::string>& secrets);

/// piece, times times over.
std::string repeated(std::string_view piece, size_t times);

/// How often needle occurs in haystack.
size_t occurrences(std::string_view haystack, std::string_view needle);

/// The value of field name ("Uid", "Groups", ...) in /proc/PID/status,
/// with its blanks and tabs between numbers turned into single spaces.
std::string proc_status_field(pid_t pid, std::string_view name);

/// The target of the symbolic link /proc/PID/<what> ("root", "cwd").
std::string proc_link(pid_t pid, std::string_view what);

/// The descriptors of pid that name a directory.
std::vector<std::string> directory_descriptors(pid_t pid);

}  // namespace security
