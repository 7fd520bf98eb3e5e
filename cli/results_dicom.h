#pragma once

// The outputs' pictures as DICOM, beside the series they were made from.

#include <filesystem>

#include "host/viewer_controller.h"

namespace vantrel {

/// Writes the overlay montage and the curves picture (overlay.png and curves.png, as
/// written in `outDir`) as Secondary Capture images overlay.dcm and curves.dcm into `dir`,
/// in a new series of the study of the viewer's displayed image's file. Throws Refused
/// when the pictures or the files cannot be had.
void writeSecondaryCaptureResults(const ViewerController& viewer, const std::filesystem::path& outDir,
                                  const std::filesystem::path& dir);

}  // namespace vantrel
