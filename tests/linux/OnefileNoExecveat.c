/* onefile-no-execveat COMMAND [ARGS...]: runs COMMAND under a seccomp
 * filter that makes execveat fail with ENOSYS, as on Linux before 3.19 or
 * under qemu-user 7.2, for it and everything it starts (a filter is
 * inherited across fork and exec and cannot be removed). The Linux
 * launcher's tests run under it once, so that each of its starts takes the
 * way it falls back to; the tests themselves start programs with execve,
 * which the filter lets through. */
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define FILTER_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define FILTER_ARCH AUDIT_ARCH_AARCH64
#else
#error "no seccomp architecture value for this processor"
#endif

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: onefile-no-execveat COMMAND [ARGS...]\n");
        return 2;
    }
    struct sock_filter program[] = {
        /* Another architecture's calls (x32, i386) pass unchanged: only
         * this one's execveat number is meant. */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {sizeof(program) / sizeof(program[0]), program};
    /* Without root a filter needs no_new_privs; it also keeps a set-user-ID
     * program from running under it with more rights. */
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        fprintf(stderr, "onefile-no-execveat: cannot install the filter: %s\n", strerror(errno));
        return 125;
    }
    /* The filter answers for itself: without it this call fails with
     * EBADF. */
    if (syscall(__NR_execveat, -1, "", NULL, NULL, 0) != -1 || errno != ENOSYS) {
        fprintf(stderr, "onefile-no-execveat: the filter does not hold: execveat gave %s\n", strerror(errno));
        return 125;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "onefile-no-execveat: cannot run %s: %s\n", argv[1], strerror(errno));
    return 127;
}
