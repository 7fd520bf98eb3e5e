// The ROI document reader on any text. A refusal names the file and echoes nothing raw;
// a document it accepts must write back to the same document (in as many bytes as
// counted beforehand), go onto a viewer and come off it unchanged, pass the writer's own
// check against the reader's limits, and give statistics.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "exchange/roi_document.h"
#include "fuzz/fuzz_support.h"
#include "host/roi_family.h"
#include "results/roi_statistics.h"

namespace {

using namespace vantrel;
constexpr std::int32_t kImages = 40;

// The viewer gives its images in index order and leaves out those without ROIs; its
// families are numbered 1, 2, ... in that order (ROIs without one: one per name).
RoiDocument normalised(RoiDocument document) {
  std::erase_if(document.images, [](const DocumentImage& image) { return image.rois.empty(); });
  std::sort(document.images.begin(), document.images.end(),
            [](const DocumentImage& a, const DocumentImage& b) { return a.index < b.index; });
  FamilyNumbering families;
  for (DocumentImage& image : document.images)
    for (auto& roi : image.rois) roi.family = families.number(roi.family, roi.name);
  return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result<RoiDocument> read = readRoiDocument(text, kImages, "fuzz.json");
  if (!read) {
    const std::string& error = read.error().message;
    fuzz::require(error.rfind("fuzz.json: ", 0) == 0, "a refusal that does not name the file");
    fuzz::require(std::none_of(error.begin(), error.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
                  "a refusal that echoes a control character");
    fuzz::require(error.size() < 1000, "a refusal that echoes too much");
    return 0;
  }
  const RoiDocument& document = *read;

  const std::string written = formatRoiDocument(document);
  fuzz::require(formattedDocumentSize(document) == written.size(), "the size counted is not the size written");
  const Result<RoiDocument> again = readRoiDocument(written, kImages, "again.json");
  fuzz::require(again && *again == document, "a written document reads back as another");

  std::vector<ImagePtr> images;
  for (std::int32_t k = 0; k < kImages; ++k) images.push_back(std::make_shared<SeriesImage>(12, 10));
  ViewerController viewer(std::move(images));
  fuzz::require(applyRoiDocument(document, viewer).ok(), "a checked document was not applied");
  fuzz::require(roiDocumentFromViewer(viewer) == normalised(document), "the viewer changed the document's ROIs");
  fuzz::require(checkReadableDocument(viewer, std::uint64_t{1} << 40).ok(),
                "the writer's check refuses a document the reader accepted");
  const auto rows = computeRoiStatistics(viewer);
  (void)formatStatisticsCsv(rows);
  return 0;
}
