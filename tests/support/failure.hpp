// How a helper reports a fixture it could not set up: it throws, and
// GoogleTest reports the exception as a failure of the test that asked.
#pragma once

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace support {

/// Throws std::runtime_error with what and the text of errno.
[[noreturn]] inline void fail_errno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace support
