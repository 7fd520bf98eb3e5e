#pragma once

// Results as DICOM Secondary Capture images, in the study of the series they were made
// from, so that a PACS shows them beside its images.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel {

/// A colour picture: row-major RGB, three bytes a pixel.
struct RgbPicture {
  std::string name;         // file name without extension, such as "overlay"
  std::string description;  // what it shows (Derivation Description)
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

struct WrittenCaptures {
  std::vector<std::filesystem::path> files;  // one per picture, in order
  std::string seriesUid;
  std::string studyUid;
};

/// Writes each picture as NAME.dcm in `folder` (created when missing): Secondary Capture
/// Image Storage, explicit VR little endian, RGB of 8 bits, all in one new series of the
/// study of `sourceFile` (its patient and study attributes are copied; a new study when
/// it names none, or when `sourceFile` is empty, as for a series made in memory), with a
/// Source Image Sequence naming that file's image (and frame `sourceFrame`, from 0). The files are written under
/// temporary names and renamed only when all are written, so a failure leaves none of them.
///
/// Limits: refuses pictures without pixels, of more than 65535 rows or columns, or whose
/// bytes are not width x height x 3; and a source file that cannot be read.
Result<WrittenCaptures> writeSecondaryCaptures(const std::vector<RgbPicture>& pictures,
                                               const std::filesystem::path& sourceFile,
                                               const std::filesystem::path& folder, std::int32_t sourceFrame = 0);

}  // namespace vantrel
