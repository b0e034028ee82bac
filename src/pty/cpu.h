#pragma once
// Whether this processor runs AVX2, asked once: the output scanners choose their vector paths by
// it at run time, so one build serves every x86-64 machine.
namespace tolvane::pty {

#if defined(__x86_64__)
inline bool haveAVX2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return have;
}
#endif

}  // namespace tolvane::pty
