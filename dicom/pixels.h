#pragma once

// Pixels of one file, decoded by GDCM (in a child process) into float planes.

#include "dicom/header.h"

namespace vantrel::dicom {

/// How stored grey samples become values: Bits Stored below High Bit + 1, the sign,
/// then the Modality LUT when there is one, else the rescale.
struct GreyFormat {
  unsigned bits = 16, stored = 16, highBit = 15;  // bits: 8, 16 or 32, in machine order
  bool isSigned = false;
  double slope = 1.0, intercept = 0.0;
  const std::vector<float>* lut = nullptr;  // empty or null: none
  std::int32_t lutFirst = 0;
};
/// `pixels` grey samples to floats: the loop the loader runs...
void greyPlane(const char* samples, std::size_t pixels, const GreyFormat& format, float* out);
/// ...and the same one sample at a time, as plainly as it can be written, for tests.
void greyPlaneStraightforward(const char* samples, std::size_t pixels, const GreyFormat& format, float* out);

/// Reads the file's pixels into `out`, one plane of rows x columns floats per frame, one
/// after the other. The frames must match the header that passed the size checks.
/// Empty, or what went wrong (`out` then holds anything).
std::string decodeFile(const FileRecord& record, float* out);

}  // namespace vantrel::dicom
