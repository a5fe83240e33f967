#include "agent/probe/query_id.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <set>
#include <vector>

namespace netcheck {
namespace {

// Makes the listed system calls fail with ENOSYS in this process from now on,
// as on a kernel that lacks them. False when the filter cannot be set.
bool failWithENOSYS(const std::vector<long>& calls) {
  std::vector<sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// In a child without the listed calls: the blocked calls really fail, and
// query IDs still come and differ. The child's exit status says which check
// failed (0: none).
int idsWithout(const std::vector<long>& calls) {
  pid_t child = fork();
  if (child == 0) {
    if (!failWithENOSYS(calls)) _exit(2);
    uint16_t probe = 0;
    if (syscall(SYS_getrandom, &probe, sizeof probe, 0) != -1 || errno != ENOSYS) _exit(3);
    std::set<uint16_t> ids;
    for (int i = 0; i < 16; ++i) ids.insert(randomQueryID());
    _exit(ids.size() > 1 ? 0 : 4);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(RandomQueryID, DiffersFromCallToCall) {
  std::set<uint16_t> ids;
  for (int i = 0; i < 16; ++i) ids.insert(randomQueryID());
  EXPECT_GT(ids.size(), 1u);
}

TEST(RandomQueryID, WorksWithoutGetrandomAndWithoutTheDevice) {
  EXPECT_EQ(idsWithout({SYS_getrandom}), 0);                        // /dev/urandom answers
  EXPECT_EQ(idsWithout({SYS_getrandom, SYS_openat, SYS_open}), 0);  // the clock mix
}

}  // namespace
}  // namespace netcheck
