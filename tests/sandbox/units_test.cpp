// The shipped systemd units filter system calls themselves: they must let
// through the calls with which selvin installs its own sandbox, or the
// start fails (seccomp refused: "The kernel cannot filter system calls") or
// goes on without Landlock.
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/processes.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/trees.hpp"

namespace {

constexpr const char* SYSTEMD_ANALYZE = "/usr/bin/systemd-analyze";

// The words of the unit's SystemCallFilter= lines.
std::vector<std::string> filter_words(const std::string& unit) {
    std::istringstream text(support::read_whole_file(support::source_root() + "/contrib/" + unit));
    std::vector<std::string> words;
    const std::string key = "SystemCallFilter=";
    for (std::string line; std::getline(text, line);) {
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream list(line.substr(key.size()));
        for (std::string word; list >> word;) words.push_back(word);
    }
    return words;
}

// The calls a word stands for: itself, or the members of a group as
// systemd-analyze lists them, groups within groups expanded.
void expand(const std::string& word, std::set<std::string>& calls) {
    if (word[0] != '@') {
        calls.insert(word);
        return;
    }
    auto [status, listing] = support::run_shell(std::string(SYSTEMD_ANALYZE) +
                                                " syscall-filter " + word + " 2>/dev/null");
    ASSERT_EQ(status, 0) << word;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string member;
        // Members are indented; the group's own name and its description
        // are not, and comment lines begin with '#'.
        if (line.empty() || (line[0] != ' ' && line[0] != '\t') || !(fields >> member) ||
            member[0] == '#')
            continue;
        if (member[0] == '@')
            expand(member, calls);
        else
            calls.insert(member);
    }
}

TEST(SandboxUnits, LetTheSandboxInstallItself) {
    ASSERT_TRUE(support::is_executable(SYSTEMD_ANALYZE)) << "systemd-analyze is missing";
    // The sandbox's own calls, and what the supervisor does before them:
    // closes what it was started with, drops its capabilities, and stops
    // its group with a signal.
    const char* needed[] = {"seccomp",     "landlock_create_ruleset", "landlock_add_rule",
                            "landlock_restrict_self", "prctl",   "waitid",
                            "close_range", "capget",  "capset",  "kill"};
    for (const char* unit : {"selvin.service", "selvin@.service"}) {
        SCOPED_TRACE(unit);
        std::vector<std::string> words = filter_words(unit);
        ASSERT_FALSE(words.empty()) << "no SystemCallFilter= line";
        std::set<std::string> allowed;
        for (const std::string& word : words) expand(word, allowed);
        ASSERT_TRUE(allowed.count("read") && allowed.count("chroot")) << "the groups were not listed";
        for (const char* call : needed) EXPECT_TRUE(allowed.count(call)) << call << " is filtered out";
    }
}

}  // namespace
