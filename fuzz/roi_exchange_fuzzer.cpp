// The RT Structure Set and ImageJ ROI set readers on any bytes. What they accept is a
// checked document that goes onto the viewer and can be written in both formats again.

#include <cstdint>
#include <string_view>

#include "exchange/imagej_roiset.h"
#include "exchange/roi_formats.h"
#include "exchange/rtstruct.h"
#include "fuzz/exchange_series.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const std::vector<ImagePtr> images = fuzz::exchangeSeries();
  std::vector<std::string> warnings;
  const Result<RoiDocument> read = readRoisOfAnyFormat(bytes, images, "fuzz.bin", warnings);
  if (!read) {
    fuzz::require(read.error().message.rfind("fuzz.bin", 0) == 0, "a refusal that does not name the file");
    return 0;
  }
  ViewerController viewer(images);
  fuzz::require(applyRoiDocument(*read, viewer).ok(), "a read document was not applied");
  fuzz::require(writeRtStruct(images, *read).ok(), "a read document cannot be written as RT");
  (void)writeImageJRoiSet(*read);  // may refuse: ImageJ holds less than an RT Structure Set
  return 0;
}
