// The ROI document reader on any text. A document it accepts must write back to the
// same document, go onto a viewer and come off it unchanged, and give statistics.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "io/roi_document.h"
#include "io/roi_statistics.h"

namespace {

using namespace vantrel;
constexpr std::int32_t kImages = 40;

// The viewer gives its images in index order and leaves out those without ROIs.
RoiDocument normalised(RoiDocument document) {
  std::erase_if(document.images, [](const DocumentImage& image) { return image.rois.empty(); });
  std::sort(document.images.begin(), document.images.end(),
            [](const DocumentImage& a, const DocumentImage& b) { return a.index < b.index; });
  return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const RoiDocumentRead read = readRoiDocument(text, kImages, "fuzz.json");
  fuzz::require(read.document.has_value() != !read.error.empty(), "neither a document nor an error, or both");
  if (!read.document) {
    fuzz::require(read.error.rfind("fuzz.json: ", 0) == 0, "a refusal that does not name the file");
    return 0;
  }
  const RoiDocument& document = *read.document;

  const RoiDocumentRead again = readRoiDocument(formatRoiDocument(document), kImages, "again.json");
  fuzz::require(again.document && *again.document == document, "a written document reads back as another");

  std::vector<ImagePtr> images;
  for (std::int32_t k = 0; k < kImages; ++k) images.push_back(std::make_shared<SeriesImage>(12, 10));
  ViewerController viewer(std::move(images));
  fuzz::require(!applyRoiDocument(document, viewer).has_value(), "a checked document was not applied");
  fuzz::require(roiDocumentFromViewer(viewer) == normalised(document), "the viewer changed the document's ROIs");
  const auto rows = computeRoiStatistics(viewer);
  (void)formatStatisticsCsv(rows);
  return 0;
}
