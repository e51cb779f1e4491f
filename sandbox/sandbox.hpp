// The sandbox: the hooks with which each process gives up abilities, in the
// path and promise words of OpenBSD's unveil and pledge, and what makes
// them Linux's: the system calls of each promise word, the filter built
// from them and the Landlock rules of the revealed paths. It knows no
// process of the tree; what each one promises is the server's policy.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/records.hpp"

// sandbox.cpp (sandbox_off.cpp in a build without the sandbox)
/// Ends the start-up when the kernel cannot filter system calls; warns once
/// when it has no Landlock, which leaves the file system to the change of
/// root and the filter.
void sandbox_check_kernel();
/// Gives up every group of system operations not named in promises: a
/// call outside them ends the process. A later call can only narrow.
void sandbox_promise(const char* promises, const char* exec_promises);
/// Keeps permissions on path; two nulls close the list and lock it. A path
/// revealed with "c" must be text that sandbox_seal returned.
void sandbox_reveal(const char* path, const char* permissions);
/// Lets the process make, read and write files in directory, beside what
/// it reveals: where a coverage build's process writes its counters. Before
/// the list is locked; at most two.
void sandbox_reveal_counters(const char* directory);
/// A copy of text on a page of its own, read-only, which no process that
/// holds cpath can unmap, remap or make writable: the filter matches the
/// removal of a path by the address of its text, so that text must never
/// change. Fatal when it cannot be made.
const char* sandbox_seal(const char* text);
/// Lets the process end child, and no other process, with SIGKILL once it
/// has promised: the supervisor, whose stop must end a serving process that
/// does not end by its termination signal. Before the first promise.
void sandbox_keep_child(pid_t child);
/// The signals with which a process that made its children before its first
/// promise (the supervisor) may stop its own process group once it has
/// promised: each one a rule of its filter, and none when it names none.
/// Before the first promise; at most SANDBOX_STOP_SIGNAL_CAPACITY.
void sandbox_stop_signals(std::span<const int> signals);
inline constexpr size_t SANDBOX_STOP_SIGNAL_CAPACITY = 8;

// The promise words, as bits; a process holds the union of those it named.
enum sandbox_promise_word : uint32_t {
    PROMISE_STDIO = 1u << 0,
    PROMISE_RPATH = 1u << 1,
    PROMISE_CPATH = 1u << 2,
    PROMISE_PROC = 1u << 3,
    PROMISE_INET = 1u << 4,
    PROMISE_UNIX = 1u << 5,
    // Named by no promise string: held by a process that made its children
    // before its first promise (the supervisor), which stops them with its
    // termination signal to their process group.
    PROMISE_STOP_GROUP = 1u << 6,
    // Named by no promise string: held by every process but one that holds
    // cpath. Unmapping, remapping or changing the protection of memory
    // could make the sealed text of a path it may remove writable, and its
    // removal is matched by that text's address (sandbox_seal).
    PROMISE_REMAP = 1u << 7,
};
inline constexpr uint32_t PROMISE_ALL = (1u << 8) - 1;

// The permissions of one revealed path, as bits.
enum sandbox_permission : uint32_t {
    REVEAL_READ = 1u << 0,     // "r"
    REVEAL_WRITE = 1u << 1,    // "w"
    REVEAL_EXECUTE = 1u << 2,  // "x"
    REVEAL_CREATE = 1u << 3,   // "c": make and remove the path
    // Named by no permission string: a coverage build's counters directory
    // (sandbox_reveal_counters), whose files may be made, read and written.
    REVEAL_COUNTERS = 1u << 4,
};

struct sandbox_path {
    const char* path;  // the caller's own text, kept as given
    uint32_t permissions;
};
inline constexpr size_t SANDBOX_PATH_CAPACITY = 8;

// sandbox_rules.cpp
/// One comparison of 32 bits of one argument of a system call:
/// (those bits & mask) == value.
struct sandbox_arg_test {
    uint8_t arg;    // 0 to 5
    uint8_t upper;  // 1: the upper half of the 64-bit argument
    uint32_t mask;
    uint32_t value;
    // 1: value is the id of the process that installs the filter, filled in
    // then (a process's own id is not known before it runs).
    uint8_t own_pid = 0;
    // 1: value is the id of the one child that the process may end
    // (sandbox_keep_child); the rule is left out when it named none.
    uint8_t kept_child = 0;
};
inline constexpr size_t SANDBOX_TEST_CAPACITY = 4;
/// A call that a promise word allows, when every test holds (always,
/// without tests).
struct sandbox_call_rule {
    uint32_t word;
    int32_t number;
    uint32_t test_count;
    sandbox_arg_test tests[SANDBOX_TEST_CAPACITY];
};
inline constexpr size_t SANDBOX_RULE_CAPACITY = 128;
/// The calls each promise word allows, grouped by word.
extern const std::span<const sandbox_call_rule> sandbox_rules;
/// The stop-group word's rule that lets signal_number, one of those the
/// process named (sandbox_stop_signals), reach its own process group.
sandbox_call_rule sandbox_stop_group_rule(int signal_number);
/// What a sanitizer's report needs besides (empty in a build without one).
extern const std::span<const sandbox_call_rule> sandbox_sanitizer_rules;
/// What writing a coverage build's counters needs besides (empty in any
/// other build).
extern const std::span<const sandbox_call_rule> sandbox_coverage_rules;
/// Calls that every process is answered ENOSYS for, as by a kernel that
/// lacks them, instead of being ended.
extern const std::span<const int32_t> sandbox_absent_calls;

// sandbox_filter.cpp
/// Installs a system-call filter that allows the calls of the words in
/// allowed. With previous 0 every other call ends the process; otherwise
/// the filter stacks on one that allowed previous and only ends the calls
/// of the words given up. cpath removes only the paths revealed with "c",
/// by the very text revealed; kept_child (0: none) is the one process the
/// stop-group rules let it end with SIGKILL, and stop_signals those it may
/// send its own process group. 0, or 1 with errno set.
[[nodiscard]] int sandbox_install_filter(uint32_t allowed, uint32_t previous,
                                         const sandbox_path* paths, size_t path_count,
                                         pid_t kept_child, std::span<const int> stop_signals);
/// 0 when the kernel can filter system calls and end a process for one,
/// else 1 with errno set.
[[nodiscard]] int sandbox_filter_available();

// sandbox_landlock.cpp
/// The Landlock ABI version of the running kernel, or 0 without Landlock
/// (errno then tells why); asked once per program: the supervisor before it
/// forks, the serving program again after its start.
int sandbox_landlock_abi();
/// Restricts the file system to paths (nothing else, no TCP bind or
/// connect, no abstract UNIX socket outside the domain; with
/// scope_signals, no signal outside it either): 0, 1 with errno set, or 0
/// at once without Landlock.
[[nodiscard]] int sandbox_landlock_restrict(const sandbox_path* paths, size_t path_count,
                                            bool scope_signals);
