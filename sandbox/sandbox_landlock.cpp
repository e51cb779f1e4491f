// The file-system half of the sandbox: Landlock rules for the revealed
// paths, locked once. The kernel's header may be older than the kernel:
// what Debian 12's lacks (the rights and records of ABI 3 to 6) is defined
// here under the kernel's own names.
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "sandbox/sandbox.hpp"

#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)  // ABI 3
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)  // ABI 5
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)  // ABI 4
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)  // ABI 6
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif
// Rights of kernels after ABI 6: connecting to a UNIX-domain socket by its
// path; binding a UDP socket; connecting one, or sending to an address.
#ifndef LANDLOCK_ACCESS_FS_RESOLVE_UNIX
#define LANDLOCK_ACCESS_FS_RESOLVE_UNIX (1ULL << 16)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_UDP
#define LANDLOCK_ACCESS_NET_BIND_UDP (1ULL << 2)
#define LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP (1ULL << 3)
#endif
static_assert(LANDLOCK_ACCESS_FS_RESOLVE_UNIX == 1ULL << 16 &&
              LANDLOCK_ACCESS_NET_BIND_UDP == 1ULL << 2 &&
              LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP == 1ULL << 3);

namespace {

// The ruleset attribute of ABI 6 (the header's stops at ABI 1's first
// field); an older kernel takes the longer record as long as the fields it
// does not know are zero.
struct ruleset_attr {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

// The rights of ABI 1, bits 0 to 12: executing, writing and reading files,
// reading directories, and making and removing entries of every kind.
constexpr uint64_t FS_RIGHTS_ABI_1 =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// Making and removing a path are rights of the directory that holds it.
constexpr uint64_t RIGHTS_ON_PARENT =
    LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
    LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
    LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;

// Rights that only a directory can carry: what happens to its entries.
constexpr uint64_t FS_DIRECTORY_ONLY =
    RIGHTS_ON_PARENT | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REFER;

// Every right the kernel of that version knows: what is not granted by a
// rule is refused.
uint64_t handled_fs(int abi) {
    uint64_t rights = FS_RIGHTS_ABI_1;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}

// Rights that later kernels added, each taking away only what no process
// of the tree does. Which ABI version brought each is not relied on: the
// kernel is asked whether it knows the right (a ruleset that handles an
// unknown one is refused), and handles it from then on.
struct later_right {
    uint64_t fs;
    uint64_t net;
};
constexpr later_right later_rights[] = {
    {LANDLOCK_ACCESS_FS_RESOLVE_UNIX, 0},
    {0, LANDLOCK_ACCESS_NET_BIND_UDP},
    {0, LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP},
};

// Asked once per program: the supervisor asks before it forks, and the
// serving program, a process image of its own, asks again after its start;
// the processes each one forks know the answer already.
int landlock_abi = -1;
int landlock_errno = 0;
later_right landlock_later = {0, 0};  // those of later_rights the kernel knows

bool kernel_knows(const later_right& right) {
    ruleset_attr attr{right.fs, right.net, 0};
    long fd = syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (fd < 0) return false;
    close(static_cast<int>(fd));
    return true;
}

// A coverage build's counters: read, written and made in their own
// directory alone.
constexpr uint64_t COUNTER_RIGHTS =
    LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG;

// The rights that the permissions give on the path itself: reading it
// ("c" gives rights on its directory alone), or making, reading and writing
// the files of a counters directory.
uint64_t rights_on_path(uint32_t permissions) {
    uint64_t rights = 0;
    if (permissions & REVEAL_READ)
        rights |= LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
    if (permissions & REVEAL_COUNTERS) rights |= COUNTER_RIGHTS;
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
    landlock_path_beneath_attr rule{rights, target.get()};
    if (syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0)
        return 1;
    return 0;
}

}  // namespace

int sandbox_landlock_abi() {
    if (landlock_abi < 0) {
        long version = syscall(__NR_landlock_create_ruleset, nullptr, 0,
                               LANDLOCK_CREATE_RULESET_VERSION);
        landlock_abi = version > 0 ? static_cast<int>(version) : 0;
        landlock_errno = version > 0 ? 0 : errno;
        if (landlock_abi > 6)
            for (const later_right& right : later_rights)
                if (kernel_knows(right)) {
                    landlock_later.fs |= right.fs;
                    landlock_later.net |= right.net;
                }
    }
    errno = landlock_errno;
    return landlock_abi;
}

int sandbox_landlock_restrict(const sandbox_path* paths, size_t path_count, bool scope_signals) {
    int abi = sandbox_landlock_abi();
    if (abi == 0) return 0;

    ruleset_attr attr{};
    attr.handled_access_fs = handled_fs(abi) | landlock_later.fs;
    if (abi >= 4)
        attr.handled_access_net =
            LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP | landlock_later.net;
    if (abi >= 6)
        attr.scoped =
            LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | (scope_signals ? LANDLOCK_SCOPE_SIGNAL : 0);
    unique_fd ruleset(
        static_cast<int>(syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0)));
    if (!ruleset) return 1;

    for (size_t i = 0; i < path_count; i++) {
        const sandbox_path& entry = paths[i];
        uint64_t handled = attr.handled_access_fs;
        if (add_rule(ruleset.get(), entry.path, rights_on_path(entry.permissions) & handled))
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
    // Without it only a process with CAP_SYS_ADMIN may restrict itself.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 1;
    if (syscall(__NR_landlock_restrict_self, ruleset.get(), 0) != 0) return 1;
    return 0;
}
