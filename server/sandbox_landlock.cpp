// The file-system half of the sandbox: Landlock rules for the revealed
// paths, locked once. The kernel's header may be older than the kernel, so
// the records and rights of later ABI versions are spelt out here.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "server/server.hpp"

namespace {

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#define __NR_landlock_add_rule 445
#define __NR_landlock_restrict_self 446
#endif

// The ruleset attribute of ABI 6; an older kernel takes the longer record
// as long as the fields it does not know are zero.
struct ruleset_attr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

struct __attribute__((packed)) path_beneath_attr {
    uint64_t allowed_access;
    int32_t parent_fd;
};

constexpr uint32_t CREATE_RULESET_VERSION = 1u << 0;
constexpr int RULE_PATH_BENEATH = 1;

constexpr uint64_t FS_EXECUTE = 1ull << 0;
constexpr uint64_t FS_WRITE_FILE = 1ull << 1;
constexpr uint64_t FS_READ_FILE = 1ull << 2;
constexpr uint64_t FS_READ_DIR = 1ull << 3;
constexpr uint64_t FS_REMOVE_DIR = 1ull << 4;
constexpr uint64_t FS_REMOVE_FILE = 1ull << 5;
constexpr uint64_t FS_MAKE_CHAR = 1ull << 6;
constexpr uint64_t FS_MAKE_DIR = 1ull << 7;
constexpr uint64_t FS_MAKE_REG = 1ull << 8;
constexpr uint64_t FS_MAKE_SOCK = 1ull << 9;
constexpr uint64_t FS_MAKE_FIFO = 1ull << 10;
constexpr uint64_t FS_MAKE_BLOCK = 1ull << 11;
constexpr uint64_t FS_MAKE_SYM = 1ull << 12;
constexpr uint64_t FS_REFER = 1ull << 13;     // ABI 2
constexpr uint64_t FS_TRUNCATE = 1ull << 14;  // ABI 3
constexpr uint64_t FS_IOCTL_DEV = 1ull << 15; // ABI 5
constexpr uint64_t NET_BIND_TCP = 1ull << 0;     // ABI 4
constexpr uint64_t NET_CONNECT_TCP = 1ull << 1;  // ABI 4
constexpr uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ull << 0;  // ABI 6
constexpr uint64_t SCOPE_SIGNAL = 1ull << 1;                // ABI 6

// Making and removing a path are rights of the directory that holds it.
constexpr uint64_t RIGHTS_ON_PARENT = FS_REMOVE_DIR | FS_REMOVE_FILE | FS_MAKE_CHAR | FS_MAKE_DIR |
                                      FS_MAKE_REG | FS_MAKE_SOCK | FS_MAKE_FIFO | FS_MAKE_BLOCK |
                                      FS_MAKE_SYM;

// Rights that only a directory can carry: what happens to its entries.
constexpr uint64_t FS_DIRECTORY_ONLY = RIGHTS_ON_PARENT | FS_READ_DIR | FS_REFER;

// Every right the kernel of that version knows: what is not granted by a
// rule is refused.
uint64_t handled_fs(int abi) {
    uint64_t rights = (FS_MAKE_SYM << 1) - 1;
    if (abi >= 2) rights |= FS_REFER;
    if (abi >= 3) rights |= FS_TRUNCATE;
    if (abi >= 5) rights |= FS_IOCTL_DEV;
    return rights;
}

// Asked before the process tree forks, so that every process knows it.
int landlock_abi = -1;
int landlock_errno = 0;

// The rights that the permissions give on the path itself.
uint64_t rights_on_path(uint32_t permissions, int abi) {
    uint64_t rights = 0;
    if (permissions & REVEAL_READ) rights |= FS_READ_FILE | FS_READ_DIR;
    if (permissions & REVEAL_WRITE) rights |= FS_WRITE_FILE | (abi >= 3 ? FS_TRUNCATE : 0);
    if (permissions & REVEAL_EXECUTE) rights |= FS_EXECUTE;
    return rights;
}

// The directory that holds path, as text: "." for a bare name.
int parent_of(const char* path, char* buf, size_t capacity) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) return format_bounded(buf, capacity, "%s", ".");
    if (slash == path) return format_bounded(buf, capacity, "%s", "/");
    return format_bounded(buf, capacity, "%.*s", static_cast<int>(slash - path), path);
}

// Adds a rule for rights beneath path. A path that cannot be opened gets no
// rule, so it stays out of reach: the caller's own use of it then fails
// with its own message (a missing served directory fails at chdir).
int add_rule(int ruleset, const char* path, uint64_t rights) {
    if (rights == 0) return 0;
    unique_fd target(open(path, O_PATH | O_CLOEXEC));
    if (!target) return 0;
    struct stat status;
    if (fstat(target.get(), &status) != 0) return 1;
    if (!S_ISDIR(status.st_mode)) rights &= ~FS_DIRECTORY_ONLY;
    path_beneath_attr rule{rights, target.get()};
    if (syscall(__NR_landlock_add_rule, ruleset, RULE_PATH_BENEATH, &rule, 0) != 0) return 1;
    return 0;
}

}  // namespace

int sandbox_landlock_abi() {
    if (landlock_abi < 0) {
        long version = syscall(__NR_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
        landlock_abi = version > 0 ? static_cast<int>(version) : 0;
        landlock_errno = version > 0 ? 0 : errno;
    }
    errno = landlock_errno;
    return landlock_abi;
}

int sandbox_landlock_restrict(const sandbox_path* paths, size_t path_count, bool scope_signals) {
    int abi = sandbox_landlock_abi();
    if (abi == 0) return 0;

    ruleset_attr attr{};
    attr.handled_access_fs = handled_fs(abi);
    if (abi >= 4) attr.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
    if (abi >= 6) attr.scoped = SCOPE_ABSTRACT_UNIX_SOCKET | (scope_signals ? SCOPE_SIGNAL : 0);
    unique_fd ruleset(
        static_cast<int>(syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0)));
    if (!ruleset) return 1;

    for (size_t i = 0; i < path_count; i++) {
        const sandbox_path& entry = paths[i];
        uint64_t handled = attr.handled_access_fs;
        if (add_rule(ruleset.get(), entry.path, rights_on_path(entry.permissions, abi) & handled))
            return 1;
        if (entry.permissions & REVEAL_CREATE) {
            char parent[TARGET_CAPACITY];
            if (parent_of(entry.path, parent, sizeof parent) != 0) {
                errno = ENAMETOOLONG;
                return 1;
            }
            if (add_rule(ruleset.get(), parent, RIGHTS_ON_PARENT & handled)) return 1;
        }
    }
#if defined(SELVIN_COVERAGE)
    // A coverage build's counters: read, written and made in their own
    // directory alone (coverage.cpp).
    constexpr uint64_t COUNTER_RIGHTS = FS_READ_FILE | FS_WRITE_FILE | FS_MAKE_REG;
    const char* counters[2];
    size_t counter_count = coverage_directories(counters);
    for (size_t i = 0; i < counter_count; i++)
        if (add_rule(ruleset.get(), counters[i], COUNTER_RIGHTS & attr.handled_access_fs))
            return 1;
#endif
    // Without it only a process with CAP_SYS_ADMIN may restrict itself.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 1;
    if (syscall(__NR_landlock_restrict_self, ruleset.get(), 0) != 0) return 1;
    return 0;
}
