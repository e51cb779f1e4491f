/*
 * Finds client programs, runs curl one fixed way, and turns its output and the server's access log
 * into values a test can compare. run_curl gets curl's path from client_path, has
 * support::run_program run it, and fills a curl_run from the exit code, the text -w printed and
 * the file on disk. log_after waits for log lines, then parses what the log holds. curl_complaints
 * filters curl's verbose report through lines_holding. No state is kept here between calls.
 */
#include "tests/clients/clients.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include <gtest/gtest.h>

namespace clients {

std::string client_path(const std::string& name, const std::string& package) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // A shell reads an empty PATH entry as the current directory; here it is skipped, so no
        // client is picked up from there.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (support::is_executable(candidate)) return candidate;
    }
    ADD_FAILURE() << name << " is missing (the package " << package
                  << "; scripts/test installs it)";
    // ADD_FAILURE records the failure without leaving the function, so the caller still needs a
    // path to go on with.
    return "/nonexistent/" + name;
}

std::string loopback_url(int port, std::string_view target) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(target);
}

std::vector<std::string> lines_holding(const std::string& text,
                                       const std::vector<std::string>& words) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        for (const std::string& word : words) {
            if (line.find(word) != std::string::npos) {
                found.push_back(line);
                // One match is enough: a line holding two of the words is still listed once.
                break;
            }
        }
    }
    return found;
}

std::ostream& operator<<(std::ostream& out, const logged& entry) {
    return out << "{" << entry.status << ", " << entry.target << "}";
}

std::vector<logged> log_after(const support::server_process& server, size_t first, size_t count,
                              std::chrono::milliseconds bound) {
    (void)server.wait_log_lines(first + count, bound);
    // The outcome of the wait is dropped: after a timeout the lines there are still returned, and
    // the caller's comparison shows what is missing.
    std::vector<std::string> lines = server.log_lines();
    std::vector<logged> entries;
    // Runs to the end of the log, not to first + count, so a request nobody expected shows up too.
    for (size_t i = first; i < lines.size(); ++i) {
        std::vector<std::string> fields = support::split_tabs(lines[i]);
        if (fields.size() != 5) {
            // Status -1 matches no real response and sorts first, and the target carries the raw
            // line into the failure message.
            entries.push_back({-1, "malformed line: " + lines[i]});
            continue;
        }
        entries.push_back({std::atoi(fields[2].c_str()), fields[4]});
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

curl_run run_curl(const std::string& url, const std::vector<std::string>& options,
                  const std::string& out_path) {
    // curl heeds -q only as its first argument. The four lines of the -w format are read back
    // below in the same order.
    std::vector<std::string> argv = {client_path("curl", "curl"), "-q", "-sS", "-v",
                                     "--noproxy", "*", "--max-time", "60", "-o", out_path,
                                     "-w",
                                     "%{http_code}\\n%{num_redirects}\\n%{url_effective}\\n"
                                     "%{content_type}\\n"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(url);
    // Longer than curl's own 60 seconds, so a stalled transfer normally ends with curl's timeout
    // error and not with a kill.
    support::finished done = support::run_program(std::move(argv), 90s);

    curl_run run{done.exit_code(), 0, -1, "", "", done.err, std::nullopt};
    std::istringstream written(done.out);
    std::string status, redirects;
    std::getline(written, status);
    std::getline(written, redirects);
    std::getline(written, run.effective_url);
    std::getline(written, run.content_type);
    run.status = std::atoi(status.c_str());
    // -1 means curl printed no second line, which keeps that apart from a real count of 0.
    run.redirects = redirects.empty() ? -1 : std::atoi(redirects.c_str());
    struct stat saved_status;
    // Asking stat first keeps a missing file (nullopt) apart from an empty one ("").
    if (::stat(out_path.c_str(), &saved_status) == 0) run.saved = support::read_whole_file(out_path);
    return run;
}

std::vector<std::string> curl_complaints(const std::string& err) {
    return lines_holding(err, {"Excess found", "bytes remaining", "transfer closed", "Leftovers",
                               "Recv failure", "reset by peer", "Empty reply", "Failure writing"});
}

}  // namespace clients
