// The DICOM loader on the bytes of one file.

#include <cstddef>
#include <cstdint>

#include "fuzz/load_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const auto path = fuzz::scratchFolder() / "input.dcm";
  fuzz::writeBytes(path, {reinterpret_cast<const char*>(data), size});
  fuzz::checkLoad(loadDicomSeries(path));
  return 0;
}
