// A whole series: loading 200 phantom DICOM files (100 time points of 2 slices) and
// propagating an ROI through them with motion correction on the gradient.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "cli/commands.h"
#include "io/dicom_series.h"
#include "io/dicom_writer.h"
#include "io/phantom.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

const fs::path& seriesFolder() {
  static const fs::path folder = [] {
    fs::path dir = fs::temp_directory_path() / ("vantrel-series-bench-" + std::to_string(::getpid()));
    const Phantom phantom = makePhantom({2, 100});
    const DicomWriteResult written = writeDicomSeries(phantom.images, dir);
    if (!written.error.empty()) {
      std::cerr << written.error << "\n";
      std::exit(1);
    }
    return dir;
  }();
  return folder;
}

void load200Files(benchmark::State& state) {
  std::size_t images = 0;
  for (auto _ : state) {
    SeriesLoadResult result = loadDicomSeries(seriesFolder());
    images = result.images.size();
    benchmark::DoNotOptimize(result.images.data());
  }
  state.counters["images"] = static_cast<double>(images);
}

void propagateThrough200(benchmark::State& state) {
  const SeriesLoadResult loaded = loadDicomSeries(seriesFolder());
  const Phantom phantom = makePhantom({2, 100});
  std::size_t copies = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto viewer = std::make_shared<ViewerController>(loaded.images);
    RoiPtr prime = phantomSuggestedRoi(phantom);
    viewer->roiList()[0].push_back(prime);
    viewer->selectROI(prime, true);
    RecordingAlerts alerts;
    Host host(alerts);
    host.viewers().open(viewer);
    std::ostringstream log;
    state.ResumeTiming();
    runPlugin(host, {"entireSeries", true, true, std::nullopt}, log);
    copies = 0;
    for (const auto& list : viewer->roiList()) copies += list.size();
  }
  state.counters["copies"] = static_cast<double>(copies - 1);
}

BENCHMARK(load200Files)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(propagateThrough200)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(vantrel::seriesFolder());
  return 0;
}
