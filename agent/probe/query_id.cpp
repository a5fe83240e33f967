#include "agent/probe/query_id.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>

#include "util/unique_fd.h"

namespace netcheck {
namespace {

// getrandom's flag: fail with EAGAIN rather than wait while the kernel's
// pool is not yet ready (early in boot); /dev/urandom then answers.
constexpr unsigned kGetrandomNonBlocking = 0x0001;
constexpr const char* kRandomDevice = "/dev/urandom";

bool fillFromGetrandom(void* buffer, size_t size) {
#ifdef SYS_getrandom
  long n;
  do {
    n = syscall(SYS_getrandom, buffer, size, kGetrandomNonBlocking);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<long>(size);
#else
  (void)buffer;
  (void)size;
  return false;
#endif
}

bool fillFromDevice(void* buffer, size_t size) {
  UniqueFd device(open(kRandomDevice, O_RDONLY | O_CLOEXEC));
  if (!device.valid()) return false;
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(device.get(), bytes + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// No random source at all: the clocks, the process ID and a counter,
// stirred, still keep IDs apart from call to call and process to process.
uint16_t mixedID() {
  static std::atomic<uint64_t> counter{0};
  uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  x ^= static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) << 1;
  x ^= static_cast<uint64_t>(getpid()) << 32;
  x += 0x9e3779b97f4a7c15ull * (counter.fetch_add(1) + 1);
  // The finaliser of splitmix64.
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  x ^= x >> 31;
  return static_cast<uint16_t>(x ^ (x >> 16) ^ (x >> 32) ^ (x >> 48));
}

}  // namespace

uint16_t randomQueryID() {
  uint16_t id = 0;
  if (fillFromGetrandom(&id, sizeof id) || fillFromDevice(&id, sizeof id)) return id;
  return mixedID();
}

}  // namespace netcheck
