#pragma once

// Pixels of one file, decoded by GDCM (in a child process) into float planes.

#include "io/dicom/header.h"

namespace vantrel::dicom {

/// Reads the file's pixels into one float plane per frame. The frames must match the
/// header that passed the size checks. Empty, or what went wrong.
std::string decodeFile(const FileRecord& record, std::vector<std::vector<float>>& planes);

}  // namespace vantrel::dicom
