#include "tests/support/chromium.hpp"

#include <unistd.h>

#include <utility>

#include "tests/support/support.hpp"

namespace support {

finished run_chromium(const std::string& url, std::vector<std::string> flags) {
    temp_tree profile;
    std::vector<std::string> argv = {
        chromium_binary, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=" + profile.path("profile"),
        // No name is resolved: nothing but the URL's loopback address.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--no-proxy-server"};
    // Chromium's sandbox refuses to run as root.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    for (auto& flag : flags) argv.push_back(std::move(flag));
    argv.push_back(url);
    return run_program(std::move(argv), chromium_bound);
}

}  // namespace support
