/*
 * Runs cmake and the selvin binary as child processes and turns their output into values a test
 * can compare directly.
 */
#include "tests/deploy/deploy_support.hpp"

#include <cstring>

#include "tests/support/processes.hpp"
#include "tests/support/trees.hpp"

namespace deploy {

std::string install_build(const std::string& staging, const std::string& prefix) {
    // DESTDIR goes in front of the prefix: staging /tmp/s with prefix /usr installs under
    // /tmp/s/usr, leaving the real /usr alone.
    finished run = run_program({"/usr/bin/env", "DESTDIR=" + staging, "cmake", "--install",
                                build_root(), "--prefix", prefix},
                               120s);
    if (run.exit_code() == 0) return "";
    return "cmake --install failed: " + run.out + run.err;
}

std::vector<std::string> usage_lines() {
    support::run_result run = support::run_selvin({});
    std::vector<std::string> lines;
    size_t start = 0;
    const std::string& text = run.err;
    // A final newline adds no empty line: "a\nb\n" gives two lines, as start then equals the size.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        for (size_t at; (at = line.find(SELVIN_BINARY)) != std::string::npos;)
            line.replace(at, std::strlen(SELVIN_BINARY), "selvin");
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace deploy
