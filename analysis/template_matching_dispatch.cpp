#include "analysis/template_matching_kernels.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace vantrel {
namespace {

KernelPath initialPath() {
  const char* portable = std::getenv("VANTREL_PORTABLE_KERNELS");
  const bool forced = portable && std::string_view(portable) == "1";
  if (forced) return KernelPath::portable;
  for (KernelPath path : {KernelPath::avx2, KernelPath::popcnt})
    if (kernelPathAvailable(path)) return path;
  return KernelPath::portable;
}

std::atomic<KernelPath>& chosen() {
  static std::atomic<KernelPath> path{initialPath()};
  return path;
}

}  // namespace

KernelPath kernelPath() { return chosen().load(std::memory_order_relaxed); }

bool kernelPathAvailable(KernelPath path) {
  if (path == KernelPath::portable) return true;
#if defined(__x86_64__) && defined(__GNUC__)
  const bool popcnt = __builtin_cpu_supports("popcnt");
  return path == KernelPath::popcnt ? popcnt : popcnt && __builtin_cpu_supports("avx2");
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
