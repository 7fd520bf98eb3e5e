#pragma once

// Writing a list of SeriesImages as a DICOM series: classic MR images (one file per
// image) or Enhanced MR images (one multi-frame file per slice location).

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/viewer_controller.h"

namespace vantrel {

/// How a series was acquired, as the files say: a T1-weighted 3D spoiled gradient echo
/// of a dynamic contrast-enhanced study at 1.5 T by default.
struct MrAcquisition {
  double repetitionTime = 4.5;  // ms
  double echoTime = 1.8;        // ms
  double flipAngle = 12.0;      // degrees
  double fieldStrength = 1.5;   // T
  double sliceThickness = 5.0;  // mm
  /// Contrast/Bolus Agent; empty writes no contrast module.
  std::string contrastAgent = "Gadoterate meglumine";
  /// Cardiac gating (Scan Options CG) with a Trigger Time of each image: its acquisition
  /// time in ms (classic files). Only a gated image may carry a Trigger Time, so the
  /// phantom, which is not gated, has none.
  bool cardiacGated = false;
  /// Frame Acquisition Duration of each image (enhanced files), in ms.
  double frameDuration = 500.0;
};

struct DicomWriteOptions {
  std::string seriesDescription = "vantrel phantom";
  std::string patientName = "Phantom^Vantrel";
  std::string patientId = "VANTREL-PHANTOM";
  /// Acquisition date (DA, "YYYYMMDD") of acquisition time 0; empty writes no dates.
  std::string acquisitionDate = "20240105";
  /// Time of day, in seconds after midnight, of acquisition time 0.
  double startTimeOfDay = 9.0 * 3600.0;
  /// Write Temporal Position Identifier (the image's rank among the images before it at
  /// the same slice location, from 1) and Number of Temporal Positions in classic files.
  bool temporalPositions = true;
  /// One Enhanced MR Image Storage file per slice location instead of a file per image.
  bool enhanced = false;
  MrAcquisition acquisition;
};

struct WrittenSeries {
  std::vector<std::filesystem::path> files;  // classic: one per image, in list order
  std::string seriesUid;
  std::string studyUid;
};

/// Writes `images` into `folder` (created when missing) as one series, explicit VR little
/// endian, axial orientation, Image Position (originX, originY, sliceLocation), Pixel
/// Spacing, 16-bit pixels, acquisition date and time from info().acquisitionTime.
///
/// Classic (MR Image Storage): files IM00001.dcm, ..., Instance Number = list position + 1.
/// Enhanced (Enhanced MR Image Storage): files MF00001.dcm, ... one per slice location in
/// the order the locations first appear, its frames in list order, each with its Plane
/// Position, Frame Content (Temporal Position Index, Frame Acquisition DateTime) and Pixel
/// Value Transformation.
///
/// Integer planes within the 16-bit range are stored as they are. Other planes get a
/// rescale spanning their range (classic: Rescale Slope and Intercept, which the MR image
/// does not define but every reader applies; enhanced: the Pixel Value Transformation),
/// so values come back within half a slope step.
///
/// Every file is written under a temporary name and renamed only when all have been
/// written; on any failure (a read-only folder, a full disk) none of the new files is
/// left and the error (outputFailed) names the file and the system's reason.
///
/// Limits: refuses non-finite pixel values, empty images, images of more than 65535 rows
/// or columns, acquisition times beyond 1e12 s, and enhanced files of more than 65535
/// frames; existing files of the same names are replaced. loadDicomSeries gives back this
/// order when the list runs time point by time point (each slice location's n-th image
/// before any (n+1)-th one) with acquisition times that never decrease, as the phantom's does.
Result<WrittenSeries> writeDicomSeries(const std::vector<ImagePtr>& images, const std::filesystem::path& folder,
                                       const DicomWriteOptions& options = {});

}  // namespace vantrel
