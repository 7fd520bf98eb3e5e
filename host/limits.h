#pragma once

// Limits of what vantrel reads and writes, defined once: the readers refuse past them,
// the writers check against them first (so that what is written reads back), and every
// message that states a limit is built from these constants.

#include <cstddef>
#include <cstdint>

namespace vantrel {

/// Largest coordinate magnitude a document may hold, in pixels.
inline constexpr double kMaxDocumentCoordinate = 1e7;
/// Largest number of points of one pencil ROI.
inline constexpr std::size_t kMaxPencilPoints = 1'000'000;
/// Most ROIs one document may hold, and most of them selected: the selection is a list,
/// and every command that tests it costs ROIs x selected ROIs.
inline constexpr std::size_t kMaxDocumentRois = 100'000;
inline constexpr std::size_t kMaxSelectedRois = 1'000;
/// Largest family number a document may give an ROI (writers number them from 1).
inline constexpr std::int32_t kMaxRoiFamily = 2'147'483'647;

/// Memory a command may take per byte of an ROI document it reads: the text, the
/// document and the viewer's ROIs made from it, on the densest text ("[0,0]," a point).
inline constexpr std::uint64_t kMemoryPerDocumentByte = 16;
/// The largest document, in bytes, that a command with `budget` bytes of memory reads;
/// what is written must stay within it too, so that it reads back.
constexpr std::uint64_t maxDocumentBytes(std::uint64_t budget) { return budget / kMemoryPerDocumentByte; }

/// Slice locations whose planes the viewer keeps: the shown one and those last shown or
/// read; the others are decoded again when they are needed.
inline constexpr std::size_t kViewerKeptSliceLocations = 4;

/// Half the machine's physical memory: what one command, or the viewer reading a
/// document, may plan to use.
std::uint64_t defaultMemoryBudget();
/// Whether the address space or the data segment is limited (ulimit -v, -d). Each thread's
/// malloc arena then takes a share of it, and Qt's painting does not survive running out,
/// so drawing stays on one thread.
bool addressSpaceLimited();

}  // namespace vantrel
