// Runs listing code in a forked child whose root directory is a temporary
// tree, as the serving process does after its change of root, optionally
// as the unprivileged user; what the child sends comes back as bytes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "listing/templates.hpp"

namespace listing_test {

using namespace std::chrono_literals;

struct child_outcome {
    bool finished = false;  // the child exited with status 0 within the bound
    std::string reply;      // what the work returned
    std::string sent;       // what the child wrote to its end of the socket pair
    std::string err;        // the child's standard error
};

struct child_options {
    std::string root;         // chroot() into this directory; empty: stay
    bool as_nobody = false;   // then drop to user and group nobody
    std::chrono::milliseconds bound = 30s;
};

/// Forks; the child changes root, drops privileges when asked, runs work
/// with its end of a socket pair and exits. Collects everything it sent.
child_outcome run_in_child(const child_options& options,
                           const std::function<std::string(int fd)>& work);

/// The three texts, each as its length, ':' and its bytes.
std::string encode_templates(const listing_templates& templates);
/// The inverse of encode_templates; nothing when text is not such an encoding.
std::optional<listing_templates> decode_templates(const std::string& text);

}  // namespace listing_test
