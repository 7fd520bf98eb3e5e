#pragma once

// Writing a list of SeriesImages as a DICOM series (one MR image per file).

#include <filesystem>
#include <string>
#include <vector>

#include "host/viewer_controller.h"

namespace vantrel {

struct DicomWriteOptions {
  std::string seriesDescription = "vantrel phantom";
  std::string patientName = "Phantom^Vantrel";
  /// Acquisition date (DA, "YYYYMMDD") of acquisition time 0; empty writes no dates.
  std::string acquisitionDate = "20240105";
  /// Time of day, in seconds after midnight, of acquisition time 0.
  double startTimeOfDay = 9.0 * 3600.0;
  /// Write Temporal Position Identifier: the image's rank among the images before it at
  /// the same slice location, from 1.
  bool temporalPositions = true;
};

struct DicomWriteResult {
  std::vector<std::filesystem::path> files;  // one per image, in list order
  std::string seriesUid;
  std::string error;  // empty on success
};

/// Writes `images` into `folder` (created when missing) as files IM00001.dcm, ... of one
/// series: MR Image Storage, explicit VR little endian, axial orientation, Image Position
/// (originX, originY, sliceLocation), Pixel Spacing, Slice Location, Acquisition Date and
/// Time from info().acquisitionTime, Instance Number = list position + 1, 16-bit pixels.
/// Integer planes within the 16-bit range are stored as they are (slope 1, intercept 0);
/// other planes get a Rescale Slope and Intercept spanning their range, so values come
/// back within half a slope step.
///
/// Limits: refuses non-finite pixel values, empty images, images of more than 65535 rows
/// or columns and acquisition times beyond 1e12 s; existing files of the same
/// names are overwritten. loadDicomSeries gives back this order when the list runs time
/// point by time point (each slice location's n-th image before any (n+1)-th one) with
/// acquisition times that never decrease, as the phantom's does.
DicomWriteResult writeDicomSeries(const std::vector<ImagePtr>& images, const std::filesystem::path& folder,
                                  const DicomWriteOptions& options = {});

}  // namespace vantrel
