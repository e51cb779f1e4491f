// Debian's headless Chromium, started the same way by every test that
// needs a browser.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/programs.hpp"

namespace support {

inline constexpr const char* chromium_binary = "/usr/bin/chromium";

// Chromium in a container may take long to start the first time.
inline constexpr std::chrono::seconds chromium_bound{120};

/// Runs headless Chromium on url with a fresh profile and the given extra
/// flags (--dump-dom, --screenshot=...); only loopback is reachable for it.
finished run_chromium(const std::string& url, std::vector<std::string> flags);

}  // namespace support
