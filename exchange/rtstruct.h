#pragma once

// ROIs as a DICOM RT Structure Set: written for the series they were drawn on, and read
// back onto it.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exchange/roi_document.h"
#include "exchange/roi_outline.h"
#include "host/viewer_controller.h"

namespace vantrel {

inline constexpr const char* kRtStructureSetStorage = "1.2.840.10008.5.1.4.1.1.481.3";
/// The Series Number of RT Structure Sets written, apart from the images' (and from the
/// Secondary Capture results', 900), so that a PACS lists them as a series of their own.
inline constexpr const char* kRtStructSeriesNumber = "901";

struct RtStructOptions {
  std::string label = "vantrel";
  std::string seriesDescription = "vantrel ROIs";
  /// Creation date ("YYYYMMDD") and time ("HHMMSS"); empty: the local time now.
  std::string date;
  std::string time;
  /// When set, gets what the file cannot keep as the document has it, once per kind:
  /// families that share a name (written apart), comments, modes, matches.
  std::vector<std::string>* warnings = nullptr;
};

/// One RT Structure Set for `images` (a loaded series) holding the document's ROIs, the
/// whole file (Part 10 with implicit VR little endian): one Structure Set ROI per
/// family (ROIs without one: per name; in order of first appearance), one CLOSED_PLANAR
/// contour per ROI and image, referring to that image's SOP Instance (and frame, when
/// the images share one file). Points in patient coordinates: pixel (j, i) covers
/// [j, j+1) x [i, i+1), so the centre of pixel (0, 0), Image Position, is ROI point
/// (0.5, 0.5). Rectangles give their 4 corners, ovals a kOvalPolygonSides polygon
/// through the ellipse, pencils their points. ROI Names are told apart ("NAME (2)" for the
/// second family of a name), cut and cleaned to what a DICOM LO holds; when that differs
/// from the name, the name goes whole in ROI Description (control characters as spaces).
/// Refused: images without SOP Instance UID, Image Position or Orientation, images of
/// several series or frames of reference, documents naming images the series lacks.
/// Patient, study and Position Reference Indicator are copied from the first image's file.
Result<std::string> writeRtStruct(const std::vector<ImagePtr>& images, const RoiDocument& document,
                                  const RtStructOptions& options = {});

/// A DICOM Part 10 file: "DICM" after the 128-byte preamble.
bool looksLikeDicomFile(std::string_view bytes);

/// Reads an RT Structure Set onto `images` (the series it must refer to). Each contour
/// becomes an ROI of the image its Contour Image Sequence names: 4 points that are the
/// corners of an axis-aligned rectangle in pixels (in the order written) a rectangle,
/// anything else a pencil (so ovals come back as polygons). Coordinates within 1e-9 px
/// of a multiple of 2^-20 px are taken as that multiple. The ROIs of the first image
/// holding any are selected, and it is the displayed image.
/// Refused, naming the ROI and contour: another SOP class, another series or frame of
/// reference, a contour on no image of the series, a contour type other than
/// CLOSED_PLANAR, fewer than 1 point or a point count that does not match the data,
/// points off the image's plane by more than 0.02 mm, coordinates past
/// kMaxDocumentCoordinate, and the limits of ROI documents; a file whose element lengths run
/// past its end. GDCM reads the bytes only in a child process with a memory limit, so that a
/// file on which it stops or that asks for gigabytes is refused instead of ending the program;
/// with no child, or one that ends without its answer, the file is refused (base/child_process.h).
Result<RoiDocument> readRtStruct(std::string_view bytes, const std::vector<ImagePtr>& images,
                                 std::string_view sourceName);

}  // namespace vantrel
