// Runs a program as if on Linux 3.10: every system call that kernel did not
// have fails with ENOSYS, as it would there. For testing that the release
// starts and runs on old kernels (combine with `setarch --uname-2.6`).
//
//   old_kernel_exec PROGRAM [ARGUMENT...]

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// The first system call number after Linux 3.10's last (finit_module).
#if defined(__x86_64__)
constexpr unsigned int kArch = AUDIT_ARCH_X86_64;
constexpr unsigned int kFirstNewer = 314;  // sched_setattr, Linux 3.14
#elif defined(__aarch64__)
constexpr unsigned int kArch = AUDIT_ARCH_AARCH64;
constexpr unsigned int kFirstNewer = 274;  // sched_setattr, Linux 3.14
#else
#error "old_kernel_exec knows the system call table of x86_64 and aarch64 only"
#endif

constexpr unsigned int kEnosys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

bool installFilter() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstNewer, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, kEnosys),
  };
  sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: old_kernel_exec PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  if (!installFilter()) {
    perror("old_kernel_exec: seccomp");
    return 1;
  }
  execvp(argv[1], argv + 1);
  perror("old_kernel_exec: exec");
  return 127;
}
