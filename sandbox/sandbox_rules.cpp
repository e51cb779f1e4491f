// The system calls each promise word allows: the table a change to the
// sandbox's sets edits. sandbox_filter.cpp turns it into the kernel's
// program; nothing here knows how.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <netinet/in.h>

#include <csignal>
#include <cstdint>
#include <iterator>

#include "sandbox/sandbox.hpp"

namespace {

using arg_test = sandbox_arg_test;
using call_rule = sandbox_call_rule;

constexpr call_rule allow(uint32_t word, long number) {
    return {word, static_cast<int32_t>(number), 0, {}};
}

constexpr call_rule allow_if(uint32_t word, long number, arg_test a) {
    return {word, static_cast<int32_t>(number), 1, {a}};
}

constexpr call_rule allow_if(uint32_t word, long number, arg_test a, arg_test b) {
    return {word, static_cast<int32_t>(number), 2, {a, b}};
}

constexpr call_rule allow_if(uint32_t word, long number, arg_test a, arg_test b,
                             arg_test c) {
    return {word, static_cast<int32_t>(number), 3, {a, b, c}};
}

// The bits of mask in the lower 32 bits of an argument (all of an argument
// that the kernel reads as an int) are those of value.
constexpr arg_test masked_equals(uint8_t arg, uint32_t mask, uint32_t value) {
    return {arg, 0, mask, value};
}

// None of bits is set in the argument's lower 32 bits.
constexpr arg_test bits_clear(uint8_t arg, uint32_t bits) {
    return masked_equals(arg, bits, 0);
}

constexpr arg_test equals(uint8_t arg, uint32_t value) {
    return masked_equals(arg, 0xffffffffu, value);
}

// The argument is the id of the process that installs the filter.
constexpr arg_test own_pid(uint8_t arg) {
    return {arg, 0, 0xffffffffu, 0, 1};
}

// The argument is the id of the process's kept child.
constexpr arg_test kept_child(uint8_t arg) {
    return {arg, 0, 0xffffffffu, 0, 0, 1};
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

constexpr call_rule rule_table[] = {
    // stdio: work on descriptors already open, memory, time, the signal
    // actions, and the end of the process.
    allow(PROMISE_STDIO, __NR_read),
    allow(PROMISE_STDIO, __NR_write),
    allow(PROMISE_STDIO, __NR_readv),
    allow(PROMISE_STDIO, __NR_writev),
    allow(PROMISE_STDIO, __NR_pread64),
    allow(PROMISE_STDIO, __NR_close),
    allow(PROMISE_STDIO, __NR_lseek),
    allow(PROMISE_STDIO, __NR_sendfile),
    // send and recv, on the socket the call names and nowhere else: no
    // address to send to, and no sendmsg or recvmsg, which could pass a
    // descriptor (the listening socket, an open file) to the peer.
    allow_if(PROMISE_STDIO, __NR_sendto, equals(4, 0), upper_zero(4)),
    allow(PROMISE_STDIO, __NR_recvfrom),
    allow(PROMISE_STDIO, __NR_shutdown),
    allow(PROMISE_STDIO, __NR_fstat),
    // fstat of a descriptor: the path is empty. (A path with the flag is
    // looked up, but only its status is read; rpath allows that anyway.)
    allow_if(PROMISE_STDIO, __NR_newfstatat, equals(3, AT_EMPTY_PATH)),
    // No F_SETFL: it would clear O_APPEND on the access log, after which a
    // seek could overwrite the lines before.
    allow_if(PROMISE_STDIO, __NR_fcntl, equals(1, F_GETFD)),
    allow_if(PROMISE_STDIO, __NR_fcntl, equals(1, F_SETFD)),
    allow_if(PROMISE_STDIO, __NR_fcntl, equals(1, F_GETFL)),
    // No memory is ever made executable: injected code cannot run. A new
    // mapping never replaces one (MAP_FIXED) but with remap.
    allow_if(PROMISE_STDIO, __NR_mmap, bits_clear(2, PROT_EXEC), bits_clear(3, MAP_FIXED)),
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
    allow(PROMISE_STDIO, __NR_rt_sigaction),
    allow(PROMISE_STDIO, __NR_rt_sigprocmask),
    allow(PROMISE_STDIO, __NR_rt_sigreturn),
    allow(PROMISE_STDIO, __NR_restart_syscall),
    allow(PROMISE_STDIO, __NR_sigaltstack),
    allow(PROMISE_STDIO, __NR_wait4),
    allow(PROMISE_STDIO, __NR_waitid),
    // abort(), which the C library makes a signal to the calling thread:
    // reported as SIGABRT, not as the filter's SIGSYS.
    allow_if(PROMISE_STDIO, __NR_tgkill, own_pid(0), equals(2, SIGABRT)),
    // A further filter only takes abilities away; it is how a connection
    // child narrows what it inherited.
    allow_if(PROMISE_STDIO, __NR_seccomp, equals(0, SECCOMP_SET_MODE_FILTER), equals(1, 0)),
    allow(PROMISE_STDIO, __NR_exit),
    allow(PROMISE_STDIO, __NR_exit_group),

    // remap: change the mappings there are. Not for a process that may
    // remove a file, whose name lies on a sealed page.
    allow_if(PROMISE_REMAP, __NR_mmap, bits_clear(2, PROT_EXEC)),
    allow_if(PROMISE_REMAP, __NR_mprotect, bits_clear(2, PROT_EXEC)),
    allow(PROMISE_REMAP, __NR_munmap),
    allow(PROMISE_REMAP, __NR_mremap),

    // rpath: look at and read files and directories, never write them.
#ifdef __NR_open
    allow_if(PROMISE_RPATH, __NR_open, bits_clear(1, OPEN_WRITE_FLAGS)),
#endif
    allow_if(PROMISE_RPATH, __NR_openat, bits_clear(2, OPEN_WRITE_FLAGS)),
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
    allow_if(PROMISE_PROC, __NR_clone, upper_zero(0), bits_clear(0, ~FORK_FLAGS),
             masked_equals(0, CSIGNAL, SIGCHLD)),
    allow(PROMISE_PROC, __NR_set_robust_list),
    // The pipe through which a child made ahead of its connection tells
    // the process that made it that it has taken one.
    allow_if(PROMISE_PROC, __NR_pipe2, equals(1, O_CLOEXEC)),
    // Such a child closes what the serving process holds but it needs not
    // (the other children's pipes), without a flag that could share or
    // keep them.
    allow_if(PROMISE_PROC, __NR_close_range, equals(2, 0)),
    // A connection is accepted only to be handed to a child forked for it:
    // a process that gives up forking (a connection child) can take no
    // other client's connection either.
    allow(PROMISE_PROC, __NR_accept),
    allow(PROMISE_PROC, __NR_accept4),
    // A process that forks after its filter cannot name its children's ids
    // in it: their abort() is let through to any process (which Landlock
    // keeps within the domain), and each connection child pins it to its
    // own id when it gives proc up.
    allow_if(PROMISE_PROC, __NR_tgkill, equals(2, SIGABRT)),
    // A connection child ends with the serving process that forked it: it
    // asks for that before it gives proc up.
    allow_if(PROMISE_PROC, __NR_prctl, equals(0, PR_SET_PDEATHSIG), equals(1, SIGKILL)),

    // inet and unix: the connection's options, never a new socket, a bind
    // or a connect.
    allow(PROMISE_INET | PROMISE_UNIX, __NR_getsockopt),
    allow(PROMISE_INET | PROMISE_UNIX, __NR_getsockname),
    allow(PROMISE_INET | PROMISE_UNIX, __NR_getpeername),
    allow_if(PROMISE_INET | PROMISE_UNIX, __NR_setsockopt, equals(1, SOL_SOCKET)),
    allow_if(PROMISE_INET, __NR_setsockopt, equals(1, IPPROTO_TCP)),

    // The supervisor's stop of the tree: one rule per signal that it names
    // (sandbox_stop_signals, sandbox_stop_group_rule below), each sent to
    // its own process group, which holds the serving process and every
    // connection child. No other process signals anything.
    // A stop that the tree holds back (a process that ignores the signal)
    // ends with SIGKILL to the serving process, whose connection children
    // end with it; never to the group, which holds the supervisor too.
    allow_if(PROMISE_STOP_GROUP, __NR_kill, kept_child(0), equals(1, SIGKILL)),
};

// A newer C library tries these first and goes on without them when the
// kernel lacks them: clone3 before clone (a fork would otherwise end the
// serving process), rseq for each new thread.
constexpr int32_t absent_table[] = {__NR_clone3, __NR_rseq};

#if defined(SELVIN_SANITIZED)
// A sanitizer build widens every set by what the sanitizer's report needs
// (whether standard error is a terminal, its locks, the program's own file
// for the stack trace, a pipe to test whether memory can be read), so that
// a report comes out whole instead of being cut off by the filter. The
// build that users run has none of these.
constexpr call_rule sanitizer_table[] = {
    allow_if(PROMISE_STDIO, __NR_ioctl, equals(1, TCGETS)),
    allow(PROMISE_STDIO, __NR_futex),
    allow(PROMISE_STDIO, __NR_sched_yield),
    allow(PROMISE_STDIO, __NR_pipe2),
#ifdef __NR_pipe
    allow(PROMISE_STDIO, __NR_pipe),
#endif
#ifdef __NR_open
    allow_if(PROMISE_STDIO, __NR_open, bits_clear(1, OPEN_WRITE_FLAGS)),
#endif
    allow_if(PROMISE_STDIO, __NR_openat, bits_clear(2, OPEN_WRITE_FLAGS)),
    allow(PROMISE_STDIO, __NR_readlinkat),
#ifdef __NR_readlink
    allow(PROMISE_STDIO, __NR_readlink),
#endif
    // Its allocator maps and unmaps at any time, in every process.
    allow_if(PROMISE_STDIO, __NR_mmap, bits_clear(2, PROT_EXEC)),
    allow_if(PROMISE_STDIO, __NR_mprotect, bits_clear(2, PROT_EXEC)),
    allow(PROMISE_STDIO, __NR_munmap),
    allow(PROMISE_STDIO, __NR_mremap),
};
#endif

#if defined(SELVIN_COVERAGE)
// A coverage build writes each process's counters at its end
// (server/coverage.cpp): the gcov runtime opens each file to read and write,
// creating it when it is missing, and locks it against the other processes
// that merge into it. Landlock limits the opens to the counters' directory.
// The flags must be exactly those: an open to read alone, to write alone,
// to truncate or to append still ends the process. The serving process
// then ends itself with the signal that stopped it (raise: tgkill of its
// own id).
constexpr uint32_t COUNTER_OPEN_MASK =
    O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);
constexpr uint32_t COUNTER_OPEN_FLAGS = O_RDWR | O_CREAT;
constexpr call_rule coverage_table[] = {
#ifdef __NR_open
    allow_if(PROMISE_STDIO, __NR_open, masked_equals(1, COUNTER_OPEN_MASK, COUNTER_OPEN_FLAGS)),
#endif
    allow_if(PROMISE_STDIO, __NR_openat, masked_equals(2, COUNTER_OPEN_MASK, COUNTER_OPEN_FLAGS)),
    allow_if(PROMISE_STDIO, __NR_fcntl, equals(1, F_SETLKW)),
    allow_if(PROMISE_STDIO, __NR_tgkill, own_pid(0)),
    // A connection child ends with the serving process by SIGTERM, which it
    // holds back while it writes its counters.
    allow_if(PROMISE_PROC, __NR_prctl, equals(0, PR_SET_PDEATHSIG), equals(1, SIGTERM)),
    // The runtime's buffers, in the supervisor too.
    allow(PROMISE_STDIO, __NR_munmap),
    allow(PROMISE_STDIO, __NR_mremap),
};
#endif

constexpr size_t table_size() {
    size_t size = std::size(rule_table);
#if defined(SELVIN_SANITIZED)
    size += std::size(sanitizer_table);
#endif
#if defined(SELVIN_COVERAGE)
    size += std::size(coverage_table);
#endif
    return size;
}
// The stop-group rules are added to the table when the filter is made.
static_assert(table_size() + SANDBOX_STOP_SIGNAL_CAPACITY <= SANDBOX_RULE_CAPACITY);

}  // namespace

// The stop of the tree: signal_number to the process's own group (pid 0).
sandbox_call_rule sandbox_stop_group_rule(int signal_number) {
    return allow_if(PROMISE_STOP_GROUP, __NR_kill, equals(0, 0),
                    equals(1, static_cast<uint32_t>(signal_number)));
}

const std::span<const sandbox_call_rule> sandbox_rules{rule_table};
const std::span<const int32_t> sandbox_absent_calls{absent_table};
#if defined(SELVIN_SANITIZED)
const std::span<const sandbox_call_rule> sandbox_sanitizer_rules{sanitizer_table};
#else
const std::span<const sandbox_call_rule> sandbox_sanitizer_rules{};
#endif
#if defined(SELVIN_COVERAGE)
const std::span<const sandbox_call_rule> sandbox_coverage_rules{coverage_table};
#else
const std::span<const sandbox_call_rule> sandbox_coverage_rules{};
#endif
