// A long series through the vantrel command: `info` (the loading alone) against
// `propagate` with motion correction on the gradient and every output, on the same 1,000
// phantom files (500 time points of 2 slices, 256 x 256). Ends with their ratio.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "cli/commands.h"
#include "cli/vantrel_cli.h"
#include "dicom/phantom.h"
#include "dicom/series.h"
#include "dicom/writer.h"
#include "host/numbers.h"
#include "results/pictures.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// The static lambda runs on the first call only, so every benchmark shares one series and one ROI
// file. The process id in the name keeps simultaneous runs apart.
const fs::path& workFolder() {
  static const fs::path folder = [] {
    fs::path dir = fs::temp_directory_path() / ("vantrel-outputs-bench-" + std::to_string(::getpid()));
    const Phantom phantom = makePhantom({2, 500});
    const Result<WrittenSeries> written = writeDicomSeries(phantom.images, dir / "series");
    if (!written) {
      std::cerr << written.error().message << "\n";
      std::exit(1);
    }
    const Rect2D o = phantom.suggestedOval;
    // Comes after the series because an ofstream creates no folders and needs dir to exist. The
    // stream is a temporary, closed at the end of this statement, so the JSON is complete before a
    // command reads it.
    std::ofstream(dir / "rois.json")
        << R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "oval", "rect": [)" << o.x << ", " << o.y
        << ", " << o.width << ", " << o.height << R"(], "selected": true}]}]})";
    return dir;
  }();
  return folder;
}

// Callers build args, and with them the work folder, before the timed loop starts. New streams in
// each iteration keep the command's text off the console and stop it from piling up.
void run(benchmark::State& state, const std::vector<std::string>& args) {
  for (auto _ : state) {
    std::ostringstream out, err;
    if (runVantrel(args, out, err) != 0) {
      // SkipWithError only marks the run as failed and does not leave the loop, hence the break.
      // TimeReporter then ignores the run.
      state.SkipWithError(err.str().c_str());
      break;
    }
  }
}

void info1000(benchmark::State& state) { run(state, {"info", (workFolder() / "series").string()}); }

void propagate1000(benchmark::State& state) {
  run(state, {"propagate", (workFolder() / "series").string(), "--rois", (workFolder() / "rois.json").string(),
              "--motion-correction", "--gradient", "--out", (workFolder() / "out").string()});
}

// The parts of `propagate` beyond loading, on the series loaded once.
struct Propagated {
  ViewerPtr viewer;
  std::string log;
};

// Callers fetch this before their loops, so loading and propagation stay out of their times. The
// three output benchmarks share the one viewer.
const Propagated& propagated() {
  static const Propagated p = [] {
    SeriesLoadResult loaded = loadDicomSeries(workFolder() / "series");
    Propagated out{std::make_shared<ViewerController>(std::move(loaded.images)), {}};
    // The small phantom supplies only the ROI; the pixels come from the loaded files.
    RoiPtr prime = phantomSuggestedRoi(makePhantom({1, 1}));
    out.viewer->roiList()[0].push_back(prime);
    out.viewer->selectROI(prime, true);
    RecordingAlerts alerts;
    Host host(alerts);
    host.viewers().open(out.viewer);
    std::ostringstream log;
    // The text streamed to the local log is dropped; only the returned log is kept, for
    // writeOutputs.
    out.log = runPlugin(host, {"entireSeries", true, true, std::nullopt}, log).log;
    return out;
  }();
  return p;
}

void outputs1000(benchmark::State& state) {
  const Propagated& p = propagated();
  std::ostringstream messages;
  OutputFolder folder = prepareOutputFolder(workFolder() / "outputs", messages);
  for (auto _ : state) writeOutputs(folder, p.log, *p.viewer);
}

void overlay1000(benchmark::State& state) {
  const Propagated& p = propagated();
  const std::string path = (workFolder() / "overlay.png").string();
  for (auto _ : state) benchmark::DoNotOptimize(writeOverlayPng(*p.viewer, path));
}

void curves1000(benchmark::State& state) {
  const Propagated& p = propagated();
  const std::string path = (workFolder() / "curves.png").string();
  for (auto _ : state) benchmark::DoNotOptimize(writeCurvesPng(*p.viewer, path));
}

BENCHMARK(outputs1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(overlay1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(curves1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(info1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(propagate1000)->Unit(benchmark::kMillisecond)->Iterations(3);

class TimeReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the bare function name, without the "/iterations:3" suffix of the full name, so main
  // can look up "info1000". With repetitions the last one stays, as aggregates are skipped.
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        times[r.run_name.function_name] = r.GetAdjustedRealTime();
  }
};

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vantrel::TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A benchmark filter or a failed run can leave either entry out, and then no ratio is printed.
  // Both times are in milliseconds: 400 for info and 1000 for propagate give 2.5.
  const auto info = reporter.times.find("info1000"), propagate = reporter.times.find("propagate1000");
  if (info != reporter.times.end() && propagate != reporter.times.end() && info->second > 0.0)
    std::cout << "\npropagate / info on the same 1,000 files: "
              << vantrel::formatFixed(propagate->second / info->second, 2) << "\n";
  // The series, ROI file and outputs all lie under this folder, so it goes last.
  std::filesystem::remove_all(vantrel::workFolder());
  return 0;
}
