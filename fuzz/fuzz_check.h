// What every fuzz target checks its invariants with: a broken one stops the
// run at once, so libFuzzer keeps the input.
#pragma once

#include <cstdlib>

inline void check(bool condition) {
  if (!condition) std::abort();
}
