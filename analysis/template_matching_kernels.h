#pragma once

#include <cstdint>

// The vector paths of the matcher's and the gradient filter's inner loops: the portable
// one (GCC/Clang vector types: SSE2 on x86-64, NEON on arm64, plain words elsewhere) and,
// on x86-64 processors that have them, AVX2 or else POPCNT (the matcher's counting one word
// at a time, with a lower bound on the mismatches left to count; thresholds by SSE; the
// gradient filter as the portable path), chosen at run time. Every path gives the same bits.
// The design, and which file holds what: template_matching_dispatch.cpp.

namespace vantrel {

enum class KernelPath { portable, avx2, popcnt };

/// The path in use: AVX2 where the processor has it (with POPCNT), else POPCNT where it has
/// that, unless the environment sets VANTREL_PORTABLE_KERNELS=1.
KernelPath kernelPath();

/// Whether this processor can take the path.
bool kernelPathAvailable(KernelPath path);

/// Sets the path of later calls, for tests and benchmarks; false, changing nothing, when
/// the processor cannot take it. Not to be called while another thread matches or filters.
bool setKernelPath(KernelPath path);

/// The matcher's inner loop, for the benchmarks: into mismatches[(dy + 20) * 40 + dx + 20],
/// the template bits that differ from the search bits at each offset. Template row i of
/// `width` bits is held as word column w at templateBits[w * rows + i] (bits past the width
/// 0); search row q, of width + 39 bits, as word columns w = 0 .. words at
/// searchBits[w * (rows + 39) + q], words = ceil(width / 64).
/// Gives false, having written nothing, when its working memory cannot be had.
bool countMismatchesAtEveryOffset(const std::uint64_t* templateBits, const std::uint64_t* searchBits,
                                  std::int64_t width, std::int64_t rows, std::int64_t* mismatches);

}  // namespace vantrel
