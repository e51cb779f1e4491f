// The sandbox hooks on Linux. The processes call them where they give up
// abilities, with the path and promise words of OpenBSD's unveil and
// pledge: the revealed paths become Landlock rules, the promise words a
// system-call filter (sandbox_landlock.cpp; sandbox_rules.cpp and
// sandbox_filter.cpp).
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "sandbox/sandbox.hpp"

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
pid_t kept_child = 0;
int stop_signals[SANDBOX_STOP_SIGNAL_CAPACITY];
size_t stop_signal_count = 0;
// The counters directories among the revealed paths: the programs' own and
// the served tree's.
constexpr size_t COUNTERS_CAPACITY = 2;
size_t counters_count = 0;

// The pages sandbox_seal made, each holding one text at its start.
constexpr size_t SEALED_CAPACITY = SANDBOX_PATH_CAPACITY;
const char* sealed[SEALED_CAPACITY];
size_t sealed_count = 0;

bool is_sealed(const char* text) {
    for (size_t i = 0; i < sealed_count; i++)
        if (sealed[i] == text) return true;
    return false;
}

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
    if ((words & PROMISE_CPATH) == 0) words |= PROMISE_REMAP;
    // Without it an unprivileged process may not install a filter, and a
    // set-user-id program run later could shed it.
    if (promised == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fatal("prctl PR_SET_NO_NEW_PRIVS:");
    if (sandbox_install_filter(words, promised, revealed, revealed_count, kept_child,
                               {stop_signals, stop_signal_count}) != 0)
        fatal("seccomp:");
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
    uint32_t bits = parse_permissions(permissions);
    if ((bits & REVEAL_CREATE) != 0 && !is_sealed(path))
        fatal("sandbox_reveal: '%s' may be removed only by sealed text", path);
    revealed[revealed_count++] = {path, bits};
}

void sandbox_reveal_counters(const char* directory) {
    if (revealed_locked) fatal("sandbox_reveal_counters: the list is locked");
    if (counters_count == COUNTERS_CAPACITY || revealed_count == SANDBOX_PATH_CAPACITY)
        fatal("sandbox_reveal_counters: cannot keep '%s'", directory);
    counters_count++;
    revealed[revealed_count++] = {directory, REVEAL_COUNTERS};
}

const char* sandbox_seal(const char* text) {
    size_t size = strlen(text) + 1;
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0 || size > static_cast<size_t>(page) || sealed_count == SEALED_CAPACITY)
        fatal("sandbox_seal: cannot seal '%s'", text);
    void* copy = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) fatal("mmap:");
    memcpy(copy, text, size);
    if (mprotect(copy, static_cast<size_t>(page), PROT_READ) != 0) fatal("mprotect:");
    sealed[sealed_count++] = static_cast<const char*>(copy);
    return static_cast<const char*>(copy);
}

void sandbox_keep_child(pid_t child) {
    if (promised != 0) fatal("sandbox_keep_child: the process has promised already");
    kept_child = child;
}

void sandbox_stop_signals(std::span<const int> signals) {
    if (promised != 0) fatal("sandbox_stop_signals: the process has promised already");
    if (signals.size() > SANDBOX_STOP_SIGNAL_CAPACITY)
        fatal("sandbox_stop_signals: more than %zu signals", SANDBOX_STOP_SIGNAL_CAPACITY);
    stop_signal_count = 0;
    for (int signal_number : signals) stop_signals[stop_signal_count++] = signal_number;
}
