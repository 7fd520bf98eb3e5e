/*
 * Picks the reader by looking at the bytes: DICOM is tried first, then ImageJ, and anything
 * neither test claims goes to the JSON reader.
 */
#include "exchange/roi_formats.h"

#include <algorithm>
#include <cstdint>

#include "exchange/imagej_roiset.h"
#include "exchange/rtstruct.h"

namespace vantrel {

Result<RoiDocument> readRoisOfAnyFormat(std::string_view bytes, const std::vector<ImagePtr>& images,
                                        std::string_view sourceName, std::vector<std::string>& warnings) {
  // Clamped before narrowing, so that a huge series cannot wrap to a negative count.
  const auto count = static_cast<std::int32_t>(std::min<std::size_t>(images.size(), INT32_MAX));
  if (looksLikeDicomFile(bytes)) return readRtStruct(bytes, images, sourceName);
  if (looksLikeImageJRois(bytes)) return readImageJRoiSet(bytes, count, sourceName, warnings);
  return readRoiDocument(bytes, count, sourceName);
}

}  // namespace vantrel
