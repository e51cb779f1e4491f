// The architecture note's copy of the system-call sets, held to the rules
// it copies, as the manual page's options are held to the usage message:
// every call that a rule names (by its __NR_ number in the sources of the
// filter) is in the note's section, and every call the section names is
// one a rule names or one it says no word allows.
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/programs.hpp"
#include "tests/support/trees.hpp"

namespace {

std::string source(const std::string& relative) {
    return support::read_whole_file(support::source_root() + "/" + relative);
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The calls the rules name: every __NR_name in the rule table and in the
// filter's own rules (the removal of a revealed path).
std::set<std::string> calls_of_the_rules() {
    std::set<std::string> calls;
    const std::string_view prefix = "__NR_";
    for (const char* file : {"sandbox/sandbox_rules.cpp", "sandbox/sandbox_filter.cpp"}) {
        const std::string text = source(file);
        for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
            at += prefix.size();
            size_t end = at;
            while (end < text.size() && is_name_char(text[end])) ++end;
            if (end > at) calls.insert(text.substr(at, end - at));
        }
    }
    return calls;
}

// The section of the note that describes what each process may do.
std::string sets_section() {
    const std::string note = source("docs/architecture.md");
    const std::string title = "## What each process may do";
    size_t start = note.find(title);
    if (start == std::string::npos) return "";
    size_t end = note.find("\n## ", start + title.size());
    return note.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Lower-case words in backticks: calls, promise words and a few others.
std::set<std::string> quoted_words(const std::string& text) {
    std::set<std::string> words;
    for (size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open)) {
        size_t close = text.find('`', open + 1);
        if (close == std::string::npos) break;
        const std::string word = text.substr(open + 1, close - open - 1);
        bool name = !word.empty() && word[0] >= 'a' && word[0] <= 'z';
        for (char c : word) name = name && is_name_char(c);
        if (name) words.insert(word);
        open = close + 1;
    }
    return words;
}

TEST(SandboxSetsNote, NamesEveryCallOfTheRules) {
    const std::string section = sets_section();
    ASSERT_FALSE(section.empty()) << "no section on what each process may do";
    const std::set<std::string> quoted = quoted_words(section);
    const std::set<std::string> calls = calls_of_the_rules();
    ASSERT_GT(calls.size(), 50u) << "the rules were not read";
    for (const std::string& call : calls)
        EXPECT_EQ(quoted.count(call), 1u) << "`" << call << "` is allowed but not in the note";
}

TEST(SandboxSetsNote, NamesNoCallTheRulesDoNotHave) {
    const std::set<std::string> calls = calls_of_the_rules();
    // Words of the section that are no allowed call: the promise words, the
    // hooks and what the section says no word allows.
    const std::set<std::string> other = {
        "stdio",  "rpath",          "cpath",           "proc",
        "inet",   "unix",           "c",               "sandbox_reveal",
        "sandbox_promise", "sandbox_check_kernel", "socket", "bind",
        "listen", "connect",        "sendmsg",         "recvmsg",
        "remap",  "sandbox_seal",   "sandbox_keep_child", "sandbox_stop_signals",
    };
    for (const std::string& word : quoted_words(sets_section()))
        EXPECT_TRUE(calls.count(word) == 1 || other.count(word) == 1)
            << "`" << word << "` is in the note but allowed by no rule";
}

}  // namespace
