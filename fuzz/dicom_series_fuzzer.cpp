// The DICOM loader on a folder of up to three files cut from one input, so that the
// files of one series can disagree: sizes, positions, frame counts, transfer syntaxes.

#include <cstddef>
#include <cstdint>

#include "fuzz/load_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  namespace fs = std::filesystem;
  const fs::path folder = fuzz::scratchFolder() / "series";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  const auto files = fuzz::splitFiles({reinterpret_cast<const char*>(data), size});
  for (std::size_t k = 0; k < files.size(); ++k) {
    fuzz::writeBytes(folder / ("IM" + std::to_string(k) + ".dcm"), files[k]);
  }
  SeriesLoadOptions options;
  options.warn = [](const std::string&) {};
  const SeriesLoadResult result = loadDicomSeries(folder, options);
  if (result.needsSeriesChoice) {
    fuzz::require(result.images.empty() && result.series.size() > 1, "a series choice with images or one series");
    // Load each of them as a user would after the choice.
    for (const SeriesEntry& entry : result.series) {
      options.seriesUid = entry.uid;
      fuzz::checkLoad(loadDicomSeries(folder, options));
    }
    return 0;
  }
  fuzz::checkLoad(result);
  return 0;
}
