/*
 * Plants secrets around a served folder, sends requests to the server while counting them, and
 * reads a process's state from /proc. The constructor lays out the tree before it restarts the
 * server on it, and send() and get() count an input before passing the request on. The checks
 * return text or lists instead of failing a test themselves: an empty result means nothing was
 * found, and a /proc entry that cannot be read gives a text in parentheses, so a comparison in the
 * test fails and shows the reason.
 */
#include "tests/security/probe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace security {

namespace {

long counted_inputs = 0;

// Prints how many hostile inputs the tests of this process sent, so that a
// run of the whole binary reports the suite's total.
class input_count_report : public ::testing::Environment {
public:
    void TearDown() override {
        std::printf("security inputs tried: %ld\n", counted_inputs);
        std::fflush(stdout);
    }
};

// Registration happens while statics are initialised, before a main function can run the tests.
// GoogleTest owns the object and deletes it, so it must not be freed here; the pointer exists only
// to make the call happen.
[[maybe_unused]] ::testing::Environment* const report =
    ::testing::AddGlobalTestEnvironment(new input_count_report);

}  // namespace

fenced_server::fenced_server(std::vector<std::string> extra) : marker(random_marker()) {
    srv.tree.make_dir("www");
    srv.tree.write_file("outside", marker);
    srv.tree.write_file("outside_dir/secret", marker);
    // The root goes after the caller's arguments, so an option's value in extra stays next to its
    // option.
    extra.push_back("-d");
    extra.push_back(root());
    srv.restart(std::move(extra));
}

std::string fenced_server::root() const { return srv.tree.path("www"); }

void fenced_server::write(std::string_view relative, std::string_view content, mode_t mode) const {
    srv.tree.write_file("www/" + std::string(relative), content, mode);
}

std::string fenced_server::send(std::string_view bytes) const {
    count_input();
    return srv.request(bytes);
}

std::string fenced_server::get(std::string_view target, std::string_view host,
                               std::string_view extra_lines) const {
    count_input();
    return srv.get(target, host, extra_lines);
}

// send() and get() already call this; a test calls it directly only when it opens a connection of
// its own.
void count_input() { ++counted_inputs; }

long inputs_tried() { return counted_inputs; }

std::string random_marker() {
    std::random_device device;
    std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device());
    // Two numbers of 16 zero-padded digits each, plus the terminating zero byte: 33.
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx",
                  static_cast<unsigned long long>(generator()),
                  static_cast<unsigned long long>(generator()));
    return text;
}

std::vector<std::string> secrets_with_passwd(const std::vector<std::string>& markers) {
    std::vector<std::string> secrets = markers;
    std::ifstream passwd("/etc/passwd");
    for (std::string line; std::getline(passwd, line);)
        if (!line.empty()) secrets.push_back(line);
    return secrets;
}

std::string leaked(std::string_view raw, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets)
        if (raw.find(secret) != std::string_view::npos) return "the response carries " + secret;
    return "";
}

std::string repeated(std::string_view piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Matches do not overlap: "aa" occurs once in "aaa", as the search resumes at index 2. The needle
// must not be empty, or the position would never advance.
size_t occurrences(std::string_view haystack, std::string_view needle) {
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::string proc_status_field(pid_t pid, std::string_view name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The colon makes the whole field name match, not just the start of a longer one.
    const std::string prefix = std::string(name) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::istringstream words(line.substr(prefix.size()));
        std::string joined;
        // "Uid:\t1\t2\t3\t4" gives "1 2 3 4"; a field without a value gives an empty string,
        // unlike a missing line.
        for (std::string word; words >> word;) joined += (joined.empty() ? "" : " ") + word;
        return joined;
    }
    return "(no " + std::string(name) + " line)";
}

std::string proc_link(pid_t pid, std::string_view what) {
    std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(what);
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return "(unreadable " + path + ")";
    // readlink writes no terminating zero byte, so the length has to come from n.
    return std::string(target, static_cast<size_t>(n));
}

std::vector<std::string> directory_descriptors(pid_t pid) {
    std::vector<std::string> found;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return {"(cannot read " + dir + ")"};
    while (dirent* entry = ::readdir(d)) {
        // Skips "." and "..", which are directories themselves and would be reported as
        // descriptors.
        if (entry->d_name[0] == '.') continue;
        std::string path = dir + "/" + entry->d_name;
        struct stat status;
        // stat follows the magic link to the open file itself.
        if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            found.push_back(std::string(entry->d_name) + " -> " +
                            proc_link(pid, std::string("fd/") + entry->d_name));
    }
    ::closedir(d);
    return found;
}

}  // namespace security
