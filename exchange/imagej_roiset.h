#pragma once

// ROIs as an ImageJ ROI set: a zip of ImageJ 1.x ROI files, as its ROI Manager saves.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exchange/roi_document.h"

namespace vantrel {

/// A zip of one ROI file per ROI: rectangles and ovals as ImageJ rectangles and ovals (their
/// bounds exact, as floats when not whole), pencils as polygons with float coordinates;
/// position = image index + 1 (the slice of the series opened as a stack); a name per
/// family (distinctFamilyNames: ImageJ tells ROIs apart by name only), and the ROI's own
/// name, family, comments, mode and match as the property "vantrel" (formatRoiFields), which
/// the reader takes back. Entries are named like ImageJ's, "slice-y-x.roi" of the ROI's centre.
/// `warnings`, when given, is told of families written under a changed name.
/// Refused: coordinates ImageJ's 16-bit bounds cannot hold (beyond +-32767), pencils of
/// more than 65535 points.
Result<std::string> writeImageJRoiSet(const RoiDocument& document, std::vector<std::string>* warnings = nullptr);

/// A zip ("PK\3\4", or an empty one) or a single ImageJ ROI file ("Iout").
bool looksLikeImageJRois(std::string_view bytes);

/// Reads a ROI set (or one ROI file) onto a series of `imageCount` images: rectangles,
/// ovals, polygons and freehand or traced shapes (as pencils). Other kinds (lines, points,
/// angles, text, composite shapes, rounded rectangles), entries that are not .roi files
/// and ROIs without an image position are skipped, each with a warning naming its entry.
/// A "vantrel" property gives the ROI its name, family, comments, mode and match (one that
/// breaks the document's rules is left out, with a warning).
/// The ROIs of the first image holding any are selected and it is the displayed image.
/// Refused, naming the entry: a damaged zip or entry, an entry path that leaves the
/// zip (absolute, or with a ".." part), a truncated or malformed ROI file, a position past
/// the series, entries over 16 MiB, and the limits of ROI documents. libzip parses the zip in
/// a child process, under base/child_process.h's rule.
Result<RoiDocument> readImageJRoiSet(std::string_view bytes, std::int32_t imageCount, std::string_view sourceName,
                                     std::vector<std::string>& warnings);

}  // namespace vantrel
