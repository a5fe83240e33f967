// Query IDs of the stub resolver: 16 random bits from the kernel's getrandom
// system call, else from /dev/urandom, else a mix of the clock, the process
// ID and a counter. Made without the C library's getrandom wrapper, so it
// works on C libraries and kernels that lack it (the call then fails with
// ENOSYS). Never fails.
#pragma once

#include <cstdint>

namespace netcheck {

uint16_t randomQueryID();

}  // namespace netcheck
