// Runs code in a forked child, optionally under a changed root directory
// (as the serving process runs after its change of root) and as the
// unprivileged user (as root every file would be readable), within a time
// bound; what the child sends comes back as bytes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace support {

struct child_outcome {
    bool finished = false;            // the child exited with status 0 within the bound
    std::optional<int> wait_status;   // nullopt when it was killed at the bound
    std::string reply;                // what the work returned
    std::string sent;                 // what the child wrote to its end of the socket pair
    std::string err;                  // the child's standard error
};

struct child_options {
    std::string root;         // chroot() into this directory; empty: stay
    bool as_nobody = false;   // then drop to user and group nobody
    std::chrono::milliseconds bound = std::chrono::seconds(30);
};

/// Forks; the child changes root, drops privileges when asked, runs work
/// with its end of a socket pair and exits. Collects everything it sent.
/// The child's descriptors are close-on-exec, except its standard ones: its
/// standard error goes to err.
child_outcome run_in_child(const child_options& options,
                           const std::function<std::string(int fd)>& work);

}  // namespace support
