#pragma once

// The outputs' pictures as DICOM, beside the series they were made from.

#include <filesystem>

#include "host/viewer_controller.h"

namespace vantrel {

/// Creates the folder for the Secondary Capture files before the plug-in runs; throws
/// Fails (refused) when it cannot be made.
void prepareSecondaryCaptureFolder(const std::filesystem::path& dir);

/// Writes the overlay montage and the curves picture (overlay.png and curves.png, as
/// written in `outDir`) as Secondary Capture images overlay.dcm and curves.dcm into `dir`,
/// in a new series of the study of the viewer's displayed image's file. Throws
/// Fails (outputFailed) when the pictures cannot be read back or the files cannot be written.
void writeSecondaryCaptureResults(const ViewerController& viewer, const std::filesystem::path& outDir,
                                  const std::filesystem::path& dir);

}  // namespace vantrel
