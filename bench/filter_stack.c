/* filter_stack N PROGRAM [ARG...]: sets no-new-privileges, installs N
 * seccomp filters and runs PROGRAM, which inherits them, as do its
 * children and every filter they add themselves.
 *
 * Each filter is built the way libseccomp builds one of a service
 * manager's deny lists: check the architecture (another one is allowed, as
 * the service manager's filters let a foreign architecture through to the
 * filter made for it), load the system call number, compare it with each
 * number of a short list of calls that a web server never makes and answer
 * EPERM on a match, allow everything else. Such a filter never reads a
 * call's arguments, so the kernel's per-call cache of allowed calls can
 * skip it; it runs only for a call that another filter of the stack decides
 * by its arguments. That is the cost this measures: the number of filters
 * the kernel walks for each such call. */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static const int refused[] = {
    SYS_reboot, SYS_kexec_load, SYS_init_module, SYS_finit_module, SYS_delete_module,
    SYS_swapon, SYS_swapoff, SYS_acct, SYS_settimeofday, SYS_clock_settime,
    SYS_adjtimex, SYS_sethostname, SYS_setdomainname, SYS_iopl, SYS_ioperm,
};
#define REFUSED (sizeof refused / sizeof refused[0])

static int install_one(void) {
    struct sock_filter code[4 + 2 * REFUSED + 1];
    size_t n = 0;
    code[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                             offsetof(struct seccomp_data, arch));
    code[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
    code[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    code[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                             offsetof(struct seccomp_data, nr));
    for (size_t i = 0; i < REFUSED; i++) {
        code[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                                                 (unsigned)refused[i], 0, 1);
        code[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K,
                                                 SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA));
    }
    code[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    struct sock_fprog prog = {.len = (unsigned short)n, .filter = code};
    return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: filter_stack N PROGRAM [ARG...]\n");
        return 2;
    }
    char *end;
    long count = strtol(argv[1], &end, 10);
    if (*end != '\0' || count < 0 || count > 200) {
        fprintf(stderr, "filter_stack: N must be 0 to 200\n");
        return 2;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        perror("filter_stack: no-new-privileges");
        return 1;
    }
    for (long i = 0; i < count; i++) {
        if (install_one() != 0) {
            perror("filter_stack: seccomp");
            return 1;
        }
    }
    execv(argv[2], argv + 2);
    perror("filter_stack: exec");
    return 127;
}
