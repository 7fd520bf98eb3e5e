#pragma once

// ROI documents: the ROIs of a series as JSON, read before a command and written after it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/geometry.h"
#include "host/limits.h"
#include "host/viewer_controller.h"

namespace vantrel {

/// One ROI as a document holds it. Pencils use `points`, every other type `rect`.
struct DocumentRoi {
  std::int32_t type = kRectangleRoi;
  Rect2D rect;
  std::vector<std::pair<float, float>> points;
  std::string name;
  std::string comments;
  std::int32_t mode = 0;
  bool selected = false;
  std::optional<MatchQuality> match;  // a motion-corrected copy's match, when it was judged
  /// The ROI's family (an ROI and its copies share one), 1 to kMaxRoiFamily; 0: none given,
  /// the ROIs of one name then make one family.
  std::int32_t family = 0;
  friend bool operator==(const DocumentRoi&, const DocumentRoi&) = default;
};

/// The ROIs of one image of the series.
struct DocumentImage {
  std::int32_t index = 0;
  std::vector<DocumentRoi> rois;
  friend bool operator==(const DocumentImage&, const DocumentImage&) = default;
};

/// A whole, checked document: images in the order of the file, no index twice.
struct RoiDocument {
  std::int32_t displayedImage = 0;
  std::vector<DocumentImage> images;
  friend bool operator==(const RoiDocument&, const RoiDocument&) = default;
};

/// Reads and checks a document for a series of `imageCount` images; refused with
/// "<source>: <place>: <what is wrong>", `sourceName` (the file name) as the source.
/// Limits: unknown fields, non-integer indexes, type codes or modes, negative sizes,
/// coordinates past kMaxDocumentCoordinate, an empty or over-long pencil, more than
/// kMaxDocumentRois ROIs or kMaxSelectedRois selected ones, an image index
/// outside the series or given twice, and a displayed image the viewer cannot show
/// (past 32767) are all refused, and so is a field given twice in one object. The fault
/// reported is the first in the order of the checks above, whatever the order of the
/// fields in the text. Echoed text is cut and escaped. The memory taken is about that of
/// the document made, not of a JSON tree; the size of `text` is the caller's to bound
/// (maxDocumentBytes).
Result<RoiDocument> readRoiDocument(std::string_view text, std::int32_t imageCount, std::string_view sourceName);

/// Adds the document's ROIs to the viewer (after those it has), makes the flagged ones
/// the selection and shows the displayed image. Each ROI takes its image's pixel
/// spacing and origin, and a new family for each of the document's families (for ROIs
/// without one, one per name), so that they never join a family the viewer has. Refused, changing nothing, when the
/// document names an image the viewer does not have.
Status applyRoiDocument(const RoiDocument& document, ViewerController& viewer);

/// The viewer's ROIs as a document: every image holding an ROI, in index order; families
/// numbered from 1 in order of first appearance (FamilyNumbering).
RoiDocument roiDocumentFromViewer(const ViewerController& viewer);

/// Pretty JSON that readRoiDocument reads back to the same document (doubles and
/// float points exactly); locale-independent.
std::string formatRoiDocument(const RoiDocument& document);

/// The size of formatRoiDocument(document) in bytes, without making the text.
std::uint64_t formattedDocumentSize(const RoiDocument& document);

/// Refused, saying why, when the viewer's ROIs, written as a document, would not be read
/// back by readRoiDocument with `maxBytes` as the largest document (too many ROIs or
/// selected ones, a pencil without points or with too many, a coordinate past the limit,
/// too many bytes).
Status checkReadableDocument(const ViewerController& viewer, std::uint64_t maxBytes);

/// "a document of N MiB, more than the M MiB that can be read with the memory allowed ...".
std::string documentSizeProblem(std::uint64_t bytes, std::uint64_t maxBytes);

/// formatRoiDocument(roiDocumentFromViewer(viewer)).
std::string writeRoiDocument(const ViewerController& viewer);

/// What an ROI holds besides its type and geometry (name, comments, mode, family and
/// match, as a document writes them) as one line of JSON: for formats with a free text
/// field per ROI.
std::string formatRoiFields(const DocumentRoi& roi);

/// Reads formatRoiFields' text into `roi`, by the document's rules; refused, saying why
/// (with `sourceName` and the place), on anything else.
Status readRoiFields(std::string_view text, DocumentRoi& roi, std::string_view sourceName);

/// "rectangle", "oval", "pencil", or the code in decimal for any other type.
std::string roiTypeName(std::int32_t type);

}  // namespace vantrel
