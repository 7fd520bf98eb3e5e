// The matcher's design, and the choice of its kernels at run time.
//
// The matching is binary: the template window and the search window are thresholded into
// masks, and each of the 40 x 40 offsets scores the template pixels that agree with the
// search pixels under them. The straightforward form (byte masks, four nested loops:
// template_matching_reference.cpp) is the oracle; every path here gives its results and logs
// bit for bit, which the tests and the matching fuzzer check on each path.
//
// Where the time goes is counting mismatches, so the masks are packed 64 pixels to a word
// and an offset's mismatches are XOR and bit counting of whole words. The words are laid out
// so that one vector counts several vertical offsets at once (template_matching_layout.h).
// Three ways of counting, one per kind of processor and row:
//   - Harley-Seal, carry-save adders over vectors (template_matching_harley_seal.h): the
//     portable path (two words a vector) and the AVX2 path's wide rows (four);
//   - a byte table (vpshufb) for the AVX2 path's short rows, where exact counts at every
//     look at the bound are worth more than Harley-Seal's speed (template_matching_avx2.cpp);
//   - one XOR and one POPCNT a word, ten offsets at a time, where POPCNT is there and AVX2
//     is not (template_matching_popcnt.cpp); plain C++ vectors (SSE2) count no faster than
//     that there, so that path counts fewer words with a lower bound instead.
// Counting stops early on offsets that can no longer matter (template_matching_bounds.h):
// the offsets are tried from no motion outward, since good matches lie near it and so
// tighten the bound soonest, and an offset is given up once it can neither win nor, for a
// caller who judges the match, be the best rival. The results do not depend on the order.
// Thresholding, packing and picking the best offset are the same on every path
// (template_matching.cpp).
//
// The paths are chosen at run time, with no -march flag, so that one build runs on any
// x86-64 processor and takes the fastest path it has. Each path's kernels are in a file of
// their own, built with that instruction set's flags (analysis/CMakeLists.txt): nothing
// built for AVX2 or POPCNT runs before the processor was found to have it. AVX2 is taken
// only with POPCNT, which every processor with AVX2 has. AVX-512 is not used.
//
// The gradient filter (gradient.cpp) takes its path from here too.

#include "analysis/template_matching_kernels.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "analysis/template_matching_layout.h"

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

namespace matching {

const Kernels& matchingKernels() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kernelPath() == KernelPath::avx2) return avx2Kernels;
  if (kernelPath() == KernelPath::popcnt) return popcntKernels;
#endif
  return portableKernels;
}

}  // namespace matching
}  // namespace vantrel
