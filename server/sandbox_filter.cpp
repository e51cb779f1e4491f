// The system-call filter behind sandbox_promise: one rule per call that a
// promise word allows, checked in classic BPF by the kernel on every call.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "server/server.hpp"

namespace {

#if defined(__x86_64__)
constexpr uint32_t FILTER_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t FILTER_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "no system-call filter for this architecture: configure with -DSELVIN_SANDBOX=OFF"
#endif

// A refused call ends the whole process at once, before the call runs: an
// exploited child dies instead of acting.
constexpr uint32_t REFUSAL = SECCOMP_RET_KILL_PROCESS;

// One comparison of 32 bits of one argument: (word & mask) == value.
struct arg_test {
    uint8_t arg;    // 0 to 5
    uint8_t upper;  // 1: the upper half of the 64-bit argument
    uint32_t mask;
    uint32_t value;
};

inline constexpr size_t TEST_CAPACITY = 4;

// A call that a word allows, when every test holds (always, without tests).
struct call_rule {
    uint32_t word;
    int32_t number;
    uint32_t test_count;
    arg_test tests[TEST_CAPACITY];
};

constexpr call_rule allow(uint32_t word, long number) {
    return {word, static_cast<int32_t>(number), 0, {}};
}

constexpr call_rule allow_if(uint32_t word, long number, arg_test a) {
    return {word, static_cast<int32_t>(number), 1, {a}};
}

constexpr call_rule allow_if(uint32_t word, long number, arg_test a, arg_test b) {
    return {word, static_cast<int32_t>(number), 2, {a, b}};
}

constexpr call_rule allow_if(uint32_t word, long number, arg_test a, arg_test b, arg_test c) {
    return {word, static_cast<int32_t>(number), 3, {a, b, c}};
}

// The lower 32 bits of an argument that the kernel reads as an int.
constexpr arg_test low_bits(uint8_t arg, uint32_t mask, uint32_t value) {
    return {arg, 0, mask, value};
}

constexpr arg_test equals(uint8_t arg, uint32_t value) {
    return low_bits(arg, 0xffffffffu, value);
}

// The upper 32 bits of an argument that the kernel reads as a long.
constexpr arg_test upper_zero(uint8_t arg) {
    return {arg, 1, 0xffffffffu, 0};
}

// An open that could write, create or truncate is refused by its flags;
// O_TMPFILE without its O_DIRECTORY bit, which a read of a directory has.
constexpr uint32_t OPEN_WRITE_FLAGS =
    O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);

// The C library forks with these flags: a new process, never a thread, a
// shared address space or a new namespace.
constexpr uint32_t FORK_FLAGS = CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | CSIGNAL;

constexpr call_rule rules[] = {
    // stdio: work on descriptors already open, memory, time, signals to
    // the own process group, and the end of the process.
    allow(PROMISE_STDIO, __NR_read),
    allow(PROMISE_STDIO, __NR_write),
    allow(PROMISE_STDIO, __NR_readv),
    allow(PROMISE_STDIO, __NR_writev),
    allow(PROMISE_STDIO, __NR_pread64),
    allow(PROMISE_STDIO, __NR_close),
    allow(PROMISE_STDIO, __NR_lseek),
    allow(PROMISE_STDIO, __NR_sendfile),
    allow(PROMISE_STDIO, __NR_sendto),
    allow(PROMISE_STDIO, __NR_sendmsg),
    allow(PROMISE_STDIO, __NR_recvfrom),
    allow(PROMISE_STDIO, __NR_recvmsg),
    allow(PROMISE_STDIO, __NR_shutdown),
    allow(PROMISE_STDIO, __NR_fstat),
    // fstat of a descriptor: the path is empty. (A path with the flag is
    // looked up, but only its status is read; rpath allows that anyway.)
    allow_if(PROMISE_STDIO, __NR_newfstatat, equals(3, AT_EMPTY_PATH)),
    allow_if(PROMISE_STDIO, __NR_fcntl, equals(1, F_GETFD)),
    allow_if(PROMISE_STDIO, __NR_fcntl, equals(1, F_SETFD)),
    allow_if(PROMISE_STDIO, __NR_fcntl, equals(1, F_GETFL)),
    allow_if(PROMISE_STDIO, __NR_fcntl, equals(1, F_SETFL)),
    // No memory is ever made executable: injected code cannot run.
    allow_if(PROMISE_STDIO, __NR_mmap, low_bits(2, PROT_EXEC, 0)),
    allow_if(PROMISE_STDIO, __NR_mprotect, low_bits(2, PROT_EXEC, 0)),
    allow(PROMISE_STDIO, __NR_munmap),
    allow(PROMISE_STDIO, __NR_mremap),
    allow(PROMISE_STDIO, __NR_madvise),
    allow(PROMISE_STDIO, __NR_brk),
#ifdef __NR_poll
    allow(PROMISE_STDIO, __NR_poll),
#endif
    allow(PROMISE_STDIO, __NR_ppoll),
    allow(PROMISE_STDIO, __NR_clock_gettime),
    allow(PROMISE_STDIO, __NR_clock_getres),
    allow(PROMISE_STDIO, __NR_gettimeofday),
#ifdef __NR_time
    allow(PROMISE_STDIO, __NR_time),
#endif
    allow(PROMISE_STDIO, __NR_nanosleep),
    allow(PROMISE_STDIO, __NR_clock_nanosleep),
    allow(PROMISE_STDIO, __NR_getpid),
    allow(PROMISE_STDIO, __NR_gettid),
    allow(PROMISE_STDIO, __NR_getppid),
    allow(PROMISE_STDIO, __NR_getuid),
    allow(PROMISE_STDIO, __NR_geteuid),
    allow(PROMISE_STDIO, __NR_getgid),
    allow(PROMISE_STDIO, __NR_getegid),
    allow(PROMISE_STDIO, __NR_getrandom),
    // The C library's qsort (a listing's sort) sizes its buffer by the
    // machine's memory once an array passes 1 KiB: 129 entries.
    allow(PROMISE_STDIO, __NR_sysinfo),
    allow(PROMISE_STDIO, __NR_rt_sigaction),
    allow(PROMISE_STDIO, __NR_rt_sigprocmask),
    allow(PROMISE_STDIO, __NR_rt_sigreturn),
    allow(PROMISE_STDIO, __NR_restart_syscall),
    allow(PROMISE_STDIO, __NR_sigaltstack),
    allow(PROMISE_STDIO, __NR_wait4),
    // Only the own process group (pid 0): the supervisor's termination
    // signal. No process is signalled by its id.
    allow_if(PROMISE_STDIO, __NR_kill, equals(0, 0)),
    // A further filter only takes abilities away; it is how a connection
    // child narrows what it inherited.
    allow_if(PROMISE_STDIO, __NR_seccomp, equals(0, SECCOMP_SET_MODE_FILTER), equals(1, 0)),
    allow(PROMISE_STDIO, __NR_exit),
    allow(PROMISE_STDIO, __NR_exit_group),

    // rpath: look at and read files and directories, never write them.
#ifdef __NR_open
    allow_if(PROMISE_RPATH, __NR_open, low_bits(1, OPEN_WRITE_FLAGS, 0)),
#endif
    allow_if(PROMISE_RPATH, __NR_openat, low_bits(2, OPEN_WRITE_FLAGS, 0)),
#ifdef __NR_stat
    allow(PROMISE_RPATH, __NR_stat),
#endif
#ifdef __NR_lstat
    allow(PROMISE_RPATH, __NR_lstat),
#endif
    allow(PROMISE_RPATH, __NR_newfstatat),
    allow(PROMISE_RPATH, __NR_statx),
#ifdef __NR_access
    allow(PROMISE_RPATH, __NR_access),
#endif
    allow(PROMISE_RPATH, __NR_faccessat),
    allow(PROMISE_RPATH, __NR_faccessat2),
    allow(PROMISE_RPATH, __NR_getdents64),
#ifdef __NR_readlink
    allow(PROMISE_RPATH, __NR_readlink),
#endif
    allow(PROMISE_RPATH, __NR_readlinkat),

    // proc: fork, and what the C library's fork does in the new process.
    allow_if(PROMISE_PROC, __NR_clone, upper_zero(0), low_bits(0, ~FORK_FLAGS, 0),
             low_bits(0, CSIGNAL, SIGCHLD)),
    allow(PROMISE_PROC, __NR_set_robust_list),

    // inet and unix: the listening socket and the connection, never a new
    // socket, a bind or a connect.
    allow(PROMISE_INET | PROMISE_UNIX, __NR_accept),
    allow(PROMISE_INET | PROMISE_UNIX, __NR_accept4),
    allow(PROMISE_INET | PROMISE_UNIX, __NR_getsockopt),
    allow(PROMISE_INET | PROMISE_UNIX, __NR_getsockname),
    allow(PROMISE_INET | PROMISE_UNIX, __NR_getpeername),
    allow_if(PROMISE_INET | PROMISE_UNIX, __NR_setsockopt, equals(1, SOL_SOCKET)),
    allow_if(PROMISE_INET, __NR_setsockopt, equals(1, IPPROTO_TCP)),
};

#if defined(SELVIN_SANITIZED)
// A sanitizer build widens every set by what the sanitizer's report needs
// (whether standard error is a terminal, its locks, the program's own file
// for the stack trace, a pipe to test whether memory can be read), so that a report comes out whole instead of being
// cut off by the filter. The build that users run has none of these.
constexpr call_rule sanitizer_rules[] = {
    allow_if(PROMISE_STDIO, __NR_ioctl, equals(1, TCGETS)),
    allow(PROMISE_STDIO, __NR_futex),
    allow(PROMISE_STDIO, __NR_sched_yield),
    allow(PROMISE_STDIO, __NR_pipe2),
#ifdef __NR_pipe
    allow(PROMISE_STDIO, __NR_pipe),
#endif
#ifdef __NR_open
    allow_if(PROMISE_STDIO, __NR_open, low_bits(1, OPEN_WRITE_FLAGS, 0)),
#endif
    allow_if(PROMISE_STDIO, __NR_openat, low_bits(2, OPEN_WRITE_FLAGS, 0)),
    allow(PROMISE_STDIO, __NR_readlinkat),
#ifdef __NR_readlink
    allow(PROMISE_STDIO, __NR_readlink),
#endif
};
constexpr size_t SANITIZER_RULE_COUNT = std::size(sanitizer_rules);
#else
constexpr size_t SANITIZER_RULE_COUNT = 0;
#endif

#if defined(SELVIN_COVERAGE)
// A coverage build writes each process's counters at its end
// (coverage.cpp): the gcov runtime opens each file to read and write,
// creating it when it is missing, and locks it against the other processes
// that merge into it. Landlock limits the opens to the counters' directory.
// The flags must be exactly those: an open to read alone, to write alone,
// to truncate or to append still ends the process. The serving process
// then ends itself with the signal that stopped it (raise: tgkill), which
// Landlock keeps inside the process's own domain.
constexpr uint32_t COUNTER_OPEN_MASK =
    O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);
constexpr uint32_t COUNTER_OPEN_FLAGS = O_RDWR | O_CREAT;
constexpr call_rule coverage_rules[] = {
#ifdef __NR_open
    allow_if(PROMISE_STDIO, __NR_open, low_bits(1, COUNTER_OPEN_MASK, COUNTER_OPEN_FLAGS)),
#endif
    allow_if(PROMISE_STDIO, __NR_openat, low_bits(2, COUNTER_OPEN_MASK, COUNTER_OPEN_FLAGS)),
    allow_if(PROMISE_STDIO, __NR_fcntl, equals(1, F_SETLKW)),
    allow(PROMISE_STDIO, __NR_tgkill),
};
constexpr size_t COVERAGE_RULE_COUNT = std::size(coverage_rules);
#else
constexpr size_t COVERAGE_RULE_COUNT = 0;
#endif

// cpath removes a revealed path only, compared by the address of its text:
// the filter cannot read strings, and Landlock grants removal for a whole
// directory. The two halves of the 64-bit address go in two tests.
inline constexpr size_t RULE_CAPACITY =
    std::size(rules) + SANITIZER_RULE_COUNT + COVERAGE_RULE_COUNT + 2 * SANDBOX_PATH_CAPACITY;

struct rule_set {
    call_rule entries[RULE_CAPACITY];
    size_t count;
};

void add_removal_rules(rule_set& set, const sandbox_path* paths, size_t path_count) {
    for (size_t i = 0; i < path_count; i++) {
        if ((paths[i].permissions & REVEAL_CREATE) == 0) continue;
        auto address = reinterpret_cast<uintptr_t>(paths[i].path);
        arg_test low_half{0, 0, 0xffffffffu, static_cast<uint32_t>(address)};
        arg_test high_half{0, 1, 0xffffffffu, static_cast<uint32_t>(address >> 32)};
#ifdef __NR_unlink
        set.entries[set.count++] = {PROMISE_CPATH, __NR_unlink, 2, {low_half, high_half}};
#endif
        low_half.arg = high_half.arg = 1;
        set.entries[set.count++] = {
            PROMISE_CPATH, __NR_unlinkat, 4,
            {equals(0, static_cast<uint32_t>(AT_FDCWD)), low_half, high_half, equals(2, 0)}};
    }
}

// A small assembler with forward jumps only; classic BPF jumps reach at
// most 255 instructions, and every block here is far shorter.
inline constexpr size_t PROGRAM_CAPACITY = 1024;

struct program {
    sock_filter code[PROGRAM_CAPACITY];
    size_t count;
    bool overflowed;
};

size_t emit(program& p, uint16_t code, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) {
    if (p.count == PROGRAM_CAPACITY) {
        p.overflowed = true;
        return p.count - 1;
    }
    p.code[p.count] = {code, jt, jf, k};
    return p.count++;
}

// Points the false branch of the jump at `at` to the next instruction.
void land_false(program& p, size_t at) {
    size_t distance = p.count - at - 1;
    if (distance > 255) p.overflowed = true;
    p.code[at].jf = static_cast<uint8_t>(distance);
}

uint32_t arg_offset(const arg_test& test) {
    size_t offset = offsetof(seccomp_data, args) + 8u * test.arg;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (test.upper) offset += 4;
#else
    if (!test.upper) offset += 4;
#endif
    return static_cast<uint32_t>(offset);
}

bool word_in(uint32_t rule_word, uint32_t words) {
    return (rule_word & words) != 0;
}

// One block per call number: allowed at once, allowed when one of its
// rules' tests all hold, or refused.
void emit_call(program& p, const rule_set& set, int32_t number, uint32_t allowed,
               uint32_t refusal) {
    bool unconditional = false;
    bool any = false;
    for (size_t i = 0; i < set.count; i++) {
        const call_rule& rule = set.entries[i];
        if (rule.number != number || !word_in(rule.word, allowed)) continue;
        any = true;
        if (rule.test_count == 0) unconditional = true;
    }
    uint32_t number_bits = static_cast<uint32_t>(number);
    if (unconditional || !any) {
        emit(p, BPF_JMP | BPF_JEQ | BPF_K, number_bits, 0, 1);
        emit(p, BPF_RET | BPF_K, unconditional ? SECCOMP_RET_ALLOW : refusal);
        return;
    }
    size_t skip = emit(p, BPF_JMP | BPF_JEQ | BPF_K, number_bits, 0, 0);
    for (size_t i = 0; i < set.count; i++) {
        const call_rule& rule = set.entries[i];
        if (rule.number != number || !word_in(rule.word, allowed)) continue;
        size_t failed[TEST_CAPACITY];
        for (uint32_t t = 0; t < rule.test_count; t++) {
            const arg_test& test = rule.tests[t];
            emit(p, BPF_LD | BPF_W | BPF_ABS, arg_offset(test));
            if (test.mask != 0xffffffffu) emit(p, BPF_ALU | BPF_AND | BPF_K, test.mask);
            failed[t] = emit(p, BPF_JMP | BPF_JEQ | BPF_K, test.value, 0, 0);
        }
        emit(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        for (uint32_t t = 0; t < rule.test_count; t++) land_false(p, failed[t]);
    }
    emit(p, BPF_RET | BPF_K, refusal);
    land_false(p, skip);
}

}  // namespace

int sandbox_install_filter(uint32_t allowed, uint32_t previous, const sandbox_path* paths,
                           size_t path_count) {
    static rule_set set;
    set.count = 0;
    for (const call_rule& rule : rules) set.entries[set.count++] = rule;
#if defined(SELVIN_SANITIZED)
    for (const call_rule& rule : sanitizer_rules) set.entries[set.count++] = rule;
#endif
#if defined(SELVIN_COVERAGE)
    for (const call_rule& rule : coverage_rules) set.entries[set.count++] = rule;
#endif
    add_removal_rules(set, paths, path_count);

    // Stacked on an earlier filter (the kernel runs both and the stricter
    // answer wins), only the calls of the words given up need a decision
    // here; every other call is left to the earlier filter.
    uint32_t covered = previous != 0 ? previous & ~allowed : PROMISE_ALL;
    uint32_t otherwise = previous != 0 ? SECCOMP_RET_ALLOW : REFUSAL;
    if (previous != 0) allowed &= previous;
    if (covered == 0) return 0;

    static program p;
    p.count = 0;
    p.overflowed = false;
    emit(p, BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    emit(p, BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 1, 0);
    emit(p, BPF_RET | BPF_K, REFUSAL);
    emit(p, BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    // A tracer that skips a call (strace's fault injection) sets its number
    // to -1, which the kernel then answers with ENOSYS and nothing else.
    emit(p, BPF_JMP | BPF_JEQ | BPF_K, 0xffffffffu, 0, 1);
    emit(p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
#if defined(__x86_64__)
    // The x32 numbers reach the same kernel functions by other numbers.
    emit(p, BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1);
    emit(p, BPF_RET | BPF_K, REFUSAL);
#endif
    for (size_t i = 0; i < set.count; i++) {
        const call_rule& rule = set.entries[i];
        if (!word_in(rule.word, covered)) continue;
        bool seen = false;
        for (size_t j = 0; j < i; j++)
            if (set.entries[j].number == rule.number && word_in(set.entries[j].word, covered))
                seen = true;
        if (!seen) emit_call(p, set, rule.number, allowed, REFUSAL);
    }
    emit(p, BPF_RET | BPF_K, otherwise);
    if (p.overflowed) {
        errno = E2BIG;
        return 1;
    }

    sock_fprog filter{static_cast<unsigned short>(p.count), p.code};
    if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) return 1;
    return 0;
}

int sandbox_filter_available() {
    uint32_t action = SECCOMP_RET_KILL_PROCESS;
    if (syscall(__NR_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0) return 1;
    return 0;
}
