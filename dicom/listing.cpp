/*
 * Names the kind of a folder entry from its mode bits, worded to follow "is" in a warning.
 */
#include "dicom/listing.h"

namespace vantrel::dicom {

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}
}  // namespace vantrel::dicom
