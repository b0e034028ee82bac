#pragma once
// A broken invariant in a fuzz target: say which one and abort, so libFuzzer keeps the input
// that broke it as an artifact.
#include <cstdio>
#include <cstdlib>

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}
