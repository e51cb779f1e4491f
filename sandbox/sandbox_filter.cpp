// The system-call filter behind sandbox_promise: the rules of the promise
// words (sandbox_rules.cpp) assembled into the classic BPF program that the
// kernel checks on every call.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "sandbox/sandbox.hpp"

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

// cpath removes a revealed path only, compared by the address of its text:
// the filter cannot read strings, and Landlock grants removal for a whole
// directory. The two halves of the 64-bit address go in two tests.
inline constexpr size_t RULE_CAPACITY = SANDBOX_RULE_CAPACITY + 2 * SANDBOX_PATH_CAPACITY;

struct rule_set {
    sandbox_call_rule entries[RULE_CAPACITY];
    size_t count;
};

void add_removal_rules(rule_set& set, const sandbox_path* paths, size_t path_count) {
    for (size_t i = 0; i < path_count; i++) {
        if ((paths[i].permissions & REVEAL_CREATE) == 0) continue;
        auto address = reinterpret_cast<uintptr_t>(paths[i].path);
        sandbox_arg_test low_half{0, 0, 0xffffffffu, static_cast<uint32_t>(address)};
        sandbox_arg_test high_half{0, 1, 0xffffffffu, static_cast<uint32_t>(address >> 32)};
#ifdef __NR_unlink
        set.entries[set.count++] = {PROMISE_CPATH, __NR_unlink, 2, {low_half, high_half}};
#endif
        low_half.arg = high_half.arg = 1;
        set.entries[set.count++] = {
            PROMISE_CPATH, __NR_unlinkat, 4,
            {{0, 0, 0xffffffffu, static_cast<uint32_t>(AT_FDCWD)}, low_half, high_half,
             {2, 0, 0xffffffffu, 0}}};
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

uint32_t arg_offset(const sandbox_arg_test& test) {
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
        const sandbox_call_rule& rule = set.entries[i];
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
        const sandbox_call_rule& rule = set.entries[i];
        if (rule.number != number || !word_in(rule.word, allowed)) continue;
        size_t failed[SANDBOX_TEST_CAPACITY];
        for (uint32_t t = 0; t < rule.test_count; t++) {
            const sandbox_arg_test& test = rule.tests[t];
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

// A rule that names the kept child holds only when there is one: its test
// of the value 0 would otherwise allow the call for the whole process group.
bool names_kept_child(const sandbox_call_rule& rule) {
    for (uint32_t t = 0; t < rule.test_count; t++)
        if (rule.tests[t].kept_child) return true;
    return false;
}

}  // namespace

int sandbox_install_filter(uint32_t allowed, uint32_t previous, const sandbox_path* paths,
                           size_t path_count, pid_t kept_child,
                           std::span<const int> stop_signals) {
    static rule_set set;
    set.count = 0;
    auto take = [kept_child](const sandbox_call_rule& rule) {
        if (kept_child <= 0 && names_kept_child(rule)) return;
        set.entries[set.count++] = rule;
    };
    if (stop_signals.size() > SANDBOX_STOP_SIGNAL_CAPACITY) {
        errno = E2BIG;
        return 1;
    }
    for (const sandbox_call_rule& rule : sandbox_rules) take(rule);
    for (int signal_number : stop_signals) take(sandbox_stop_group_rule(signal_number));
    for (const sandbox_call_rule& rule : sandbox_sanitizer_rules) take(rule);
    for (const sandbox_call_rule& rule : sandbox_coverage_rules) take(rule);
    const auto own_pid = static_cast<uint32_t>(getpid());
    for (size_t i = 0; i < set.count; i++)
        for (sandbox_arg_test& test : set.entries[i].tests) {
            if (test.own_pid) test.value = own_pid;
            if (test.kept_child) test.value = static_cast<uint32_t>(kept_child);
        }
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
    // Once, in the first filter; a stacked one lets them through to it.
    if (previous == 0)
        for (int32_t number : sandbox_absent_calls) {
            emit(p, BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 1);
            emit(p, BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS);
        }
    for (size_t i = 0; i < set.count; i++) {
        const sandbox_call_rule& rule = set.entries[i];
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
