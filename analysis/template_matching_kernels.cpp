/*
 * Holds the process-wide kernel path in one atomic, filled from the environment and the processor
 * at first use, then read or replaced by later calls.
 */
#include "analysis/template_matching_kernels.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace vantrel {
namespace {

KernelPath initialPath() {
  const char* portable = std::getenv("VANTREL_PORTABLE_KERNELS");
  // The null test must come first, as a string_view cannot be built from null; "0" or "true" does
  // not force the portable path.
  const bool forced = portable && std::string_view(portable) == "1";
  return !forced && kernelPathAvailable(KernelPath::avx2) ? KernelPath::avx2 : KernelPath::portable;
}

std::atomic<KernelPath>& chosen() {
  // Initialised once, even with threads racing, so later changes to the environment have no
  // effect.
  static std::atomic<KernelPath> path{initialPath()};
  return path;
}

}  // namespace

KernelPath kernelPath() { return chosen().load(std::memory_order_relaxed); }

bool kernelPathAvailable(KernelPath path) {
  if (path == KernelPath::portable) return true;
#if defined(__x86_64__) && defined(__GNUC__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

bool setKernelPath(KernelPath path) {
  if (!kernelPathAvailable(path)) return false;
  chosen().store(path, std::memory_order_relaxed);
  return true;
}

}  // namespace vantrel
