// The sandbox hooks on Linux. The processes call them where they give up
// abilities, with the path and promise words of OpenBSD's unveil and
// pledge: the revealed paths become Landlock rules, the promise words a
// system-call filter (sandbox_landlock.cpp; sandbox_rules.cpp and
// sandbox_filter.cpp).
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "server/server.hpp"

namespace {

struct promise_name {
    const char* name;
    uint32_t word;
};
constexpr promise_name promise_names[] = {
    {"stdio", PROMISE_STDIO}, {"rpath", PROMISE_RPATH}, {"cpath", PROMISE_CPATH},
    {"proc", PROMISE_PROC},   {"inet", PROMISE_INET},   {"unix", PROMISE_UNIX},
};
static_assert(std::size(promise_names) == 6);

// Kept across fork: a connection child knows what its serving process
// revealed and promised.
sandbox_path revealed[SANDBOX_PATH_CAPACITY];
size_t revealed_count = 0;
bool revealed_locked = false;
uint32_t promised = 0;  // 0: no filter yet

uint32_t parse_promises(const char* promises) {
    uint32_t words = 0;
    const char* at = promises;
    while (*at != '\0') {
        if (*at == ' ') {
            at++;
            continue;
        }
        size_t length = strcspn(at, " ");
        uint32_t word = 0;
        for (const promise_name& entry : promise_names)
            if (strlen(entry.name) == length && strncmp(at, entry.name, length) == 0)
                word = entry.word;
        if (word == 0)
            fatal("sandbox_promise: unknown promise '%.*s'", static_cast<int>(length), at);
        words |= word;
        at += length;
    }
    return words;
}

// No process of the tree writes or runs a file it reveals: unveil's "w" and
// "x" are refused as unknown, rather than granted by a rule no test holds.
uint32_t parse_permissions(const char* permissions) {
    uint32_t bits = 0;
    for (const char* at = permissions; *at != '\0'; at++) {
        switch (*at) {
        case 'r': bits |= REVEAL_READ; break;
        case 'c': bits |= REVEAL_CREATE; break;
        default: fatal("sandbox_reveal: unknown permission '%c'", *at);
        }
    }
    return bits;
}

// A process whose children were made before it confined itself (the
// supervisor, which forks the serving process first) must still reach them
// with its termination signal: its Landlock domain does not scope signals,
// and its filter lets that signal through to its process group. Any other
// process holds in its domain every process it will ever make, and
// signals none.
bool has_children() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

}  // namespace

void sandbox_check_kernel() {
    if (sandbox_filter_available() != 0)
        fatal("The kernel cannot filter system calls (seccomp), which the sandbox needs:");
    if (sandbox_landlock_abi() == 0)
        warn("Landlock is not available, so the change of root and the system-call filter "
             "confine the server alone:");
}

void sandbox_promise(const char* promises, const char* exec_promises) {
    // No process of the tree runs a program (execve is never allowed), so
    // promises for one would have nothing to apply to.
    (void)exec_promises;
    uint32_t words = parse_promises(promises);
    if (promised == 0 && has_children()) words |= PROMISE_STOP_GROUP;
    // Without it an unprivileged process may not install a filter, and a
    // set-user-id program run later could shed it.
    if (promised == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fatal("prctl PR_SET_NO_NEW_PRIVS:");
    if (sandbox_install_filter(words, promised, revealed, revealed_count) != 0) fatal("seccomp:");
    promised = promised == 0 ? words : promised & words;
}

void sandbox_reveal(const char* path, const char* permissions) {
    if (revealed_locked) fatal("sandbox_reveal: the list is locked");
    if (path == nullptr && permissions == nullptr) {
        if (sandbox_landlock_restrict(revealed, revealed_count, !has_children()) != 0)
            fatal("landlock:");
        revealed_locked = true;
        return;
    }
    if (path == nullptr || permissions == nullptr || revealed_count == SANDBOX_PATH_CAPACITY)
        fatal("sandbox_reveal: cannot keep '%s'", path != nullptr ? path : "(null)");
    revealed[revealed_count++] = {path, parse_permissions(permissions)};
}
