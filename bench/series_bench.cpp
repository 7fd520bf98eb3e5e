// A whole series: loading phantom DICOM files of 256 x 256 (200 and 1000 of them) with
// vantrel's loader (1, 4 and 8 reading children) against a plain single-threaded GDCM
// read loop over the same files, and propagating an ROI through 200 of them with
// motion correction on the gradient. After the runs it prints each load as a ratio
// of the plain loop's time (below 1: faster than the plain loop).
//
// Both sides end with the pixels of every file in memory (the loop GDCM's 16-bit
// buffers, vantrel float planes in display order with their geometry and times), read
// from the page cache, and free them before the next iteration. The loop's buffers go
// back to the C library's heap, which gives its freed top back to the system, so they
// are mostly fresh memory again. vantrel is measured both ways: as a process's first
// load (its planes in fresh memory, as the loop's, and its header-reading children
// forked), and as a viewer's next load (the memory and children kept from the last).

#include <benchmark/benchmark.h>
#include <gdcmImage.h>
#include <gdcmImageReader.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "cli/commands.h"
#include "dicom/phantom.h"
#include "dicom/series.h"
#include "dicom/writer.h"
#include "host/numbers.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path>& folders() {
  static std::vector<fs::path> made;
  return made;
}

// 2 slices of files/2 time points, written once per run.
const fs::path& seriesFolder(int files) {
  static std::map<int, fs::path> byCount;
  auto& folder = byCount[files];
  if (folder.empty()) {
    folder = fs::temp_directory_path() /
             ("vantrel-series-bench-" + std::to_string(::getpid()) + "-" + std::to_string(files));
    const Phantom phantom = makePhantom({2, files / 2});
    const Result<WrittenSeries> written = writeDicomSeries(phantom.images, folder);
    if (!written) {
      std::cerr << written.error().message << "\n";
      std::exit(1);
    }
    folders().push_back(folder);
  }
  return folder;
}

// What a user of GDCM would write to load a series: list the folder, read each file,
// keep its pixels.
void gdcm_loop(benchmark::State& state) {
  const fs::path& folder = seriesFolder(static_cast<int>(state.range(0)));
  std::size_t images = 0;
  for (auto _ : state) {
    std::vector<std::vector<char>> series;
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator(folder)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    images = 0;
    for (const fs::path& path : paths) {
      gdcm::ImageReader reader;
      reader.SetFileName(path.c_str());
      if (!reader.Read()) continue;
      const gdcm::Image& image = reader.GetImage();
      std::vector<char> buffer(image.GetBufferLength());
      image.GetBuffer(buffer.data());
      series.push_back(std::move(buffer));
      ++images;
    }
  }
  state.counters["images"] = static_cast<double>(images);
}

void vantrel_load(benchmark::State& state) {
  const fs::path& folder = seriesFolder(static_cast<int>(state.range(0)));
  SeriesLoadOptions options;
  options.children = static_cast<unsigned>(state.range(1));
  const bool fresh = state.range(2) != 0;
  std::size_t images = 0;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      releaseKeptPlaneMemory();
      releaseKeptReaders();
      state.ResumeTiming();
    }
    SeriesLoadResult result = loadDicomSeries(folder, options);
    images = result.images.size();
    benchmark::DoNotOptimize(result.images.data());
    if (fresh) {
      state.PauseTiming();
      result = {};
      state.ResumeTiming();
    }
  }
  state.counters["images"] = static_cast<double>(images);
}

void propagateThrough200(benchmark::State& state) {
  const SeriesLoadResult loaded = loadDicomSeries(seriesFolder(200));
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

BENCHMARK(gdcm_loop)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// files, children, and 1: a process's first load (planes in fresh memory, children
// forked), 0: a viewer's next load (the memory and children kept from the last one).
BENCHMARK(vantrel_load)->ArgsProduct({{200, 1000}, {1, 4, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(propagateThrough200)->Unit(benchmark::kMillisecond)->Iterations(3);

// Console output as usual, and the median (or only) time of each benchmark kept by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!run.error_occurred && (median || single))
        times[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
    }
  }
};

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vantrel::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::cout << "\nvantrel's load time / the plain GDCM loop's time:\n";
  for (const auto& [name, time] : reporter.times) {
    if (name.rfind("vantrel_load/", 0) != 0) continue;
    const std::string args = name.substr(13);  // files/children/fresh
    const std::string files = args.substr(0, args.find('/'));
    const std::string rest = args.substr(args.find('/') + 1);
    const std::string children = rest.substr(0, rest.find('/'));
    const bool fresh = rest.substr(rest.find('/') + 1) == "1";
    const auto plain = reporter.times.find("gdcm_loop/" + files);
    if (plain == reporter.times.end() || plain->second <= 0.0) continue;
    std::cout << "  " << files << " files, " << children << " children, " << (fresh ? "first load" : "next load")
              << ": " << vantrel::formatFixed(time / plain->second, 2) << "\n";
  }
  for (const auto& folder : vantrel::folders()) std::filesystem::remove_all(folder);
  return 0;
}
