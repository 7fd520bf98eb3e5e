// The matcher's design, and the choice of its kernels at run time.
//
// The matching is binary: the template window and the search window are thresholded into
// masks, and each of the 40 x 40 offsets scores the template pixels that agree with the
// search pixels under them. The straightforward form (byte masks, four nested loops:
// template_matching_reference.cpp) is the oracle: every path here gives its results, logs
// and judged scores bit for bit, which the tests and the matching fuzzer check on each path.
//
// The time goes into counting mismatches, so the masks are packed 64 pixels to a word and
// an offset's mismatches are XOR and bit counting of whole words, laid out so that one
// vector counts several vertical offsets at once (template_matching_layout.h). Three ways
// of counting, each where it is fastest:
//   - Harley-Seal, carry-save adders over vectors (template_matching_harley_seal.h): the
//     portable path, two words a vector, and the AVX2 path's wide rows, four;
//   - a byte table (vpshufb) for the AVX2 path's short rows, where exact counts at every
//     look at the bound are worth more than Harley-Seal's speed (template_matching_avx2.cpp);
//   - one XOR and one POPCNT a word, ten offsets at a time, where POPCNT is there and AVX2
//     is not (template_matching_popcnt.cpp): 128-bit vectors count no faster there, so that
//     path counts fewer words instead, by a lower bound on the rows still to count.
// Counting stops early on offsets that can no longer matter (template_matching_bounds.h):
// an offset is given up once it can no longer win or tie, or, for a caller who judges the
// match, once it matters neither to the result nor to the judgement. The offsets are tried
// from no motion outward, since good matches lie near it and so tighten the bound soonest.
// The order decides only which offsets are given up on, never a count that matters.
// Thresholding, packing, the order of the columns and the pick of the best offset are the
// same on every path (template_matching.cpp); so is the gradient step, which filters only
// the block the matching reads, straight from the image.
//
// The paths are chosen at run time, with no -march flag, so that one build runs on any
// x86-64 processor and takes the fastest path it has. Each path's kernels are in a file of
// their own, built with that instruction set's flags (analysis/CMakeLists.txt): nothing
// built for AVX2 or POPCNT runs before the processor was found to have it. AVX2 is taken
// only where POPCNT is there too, since its kernels use both. AVX-512 is not used.
// VANTREL_PORTABLE_KERNELS=1 keeps a whole run on the portable path (tests do that, so that
// machines with AVX2 run it too).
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
