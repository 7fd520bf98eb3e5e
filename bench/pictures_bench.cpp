// The pictures against the statistics they are drawn from: with many named ROIs, and
// with pencils that zig-zag over every row, drawing must cost about what the statistics
// cost, not names x ROIs or minutes in the rasterizer.

#include <benchmark/benchmark.h>

#include <cmath>

#include "dicom/phantom.h"
#include "results/pictures.h"
#include "results/roi_statistics.h"

namespace vantrel {
namespace {

// The phantom (2 slices, 24 time points) with `perImage` named rectangles on each image.
ViewerPtr namedRois(int perImage) {
  const Phantom phantom = makePhantom({2, 24});
  auto viewer = std::make_shared<ViewerController>(phantom.images);
  int n = 0;
  for (auto& list : viewer->roiList()) {
    for (int k = 0; k < perImage; ++k, ++n) {
      auto roi = ROI::initWithType(kRectangleRoi, 1.0f, 1.0f, {0, 0});
      roi->setROIRect({10.0 + n % 200, 10.0 + (n / 200) % 200, 8, 8});
      roi->setName("r" + std::to_string(n));
      list.push_back(std::move(roi));
    }
  }
  return viewer;
}

// A pencil of `points` points jumping between the top and bottom rows, on every image.
ViewerPtr zigZags(int points) {
  const Phantom phantom = makePhantom({2, 24});
  auto viewer = std::make_shared<ViewerController>(phantom.images);
  PointList zigzag;
  for (int k = 0; k < points; ++k) {
    zigzag.push_back(MyPoint::point(static_cast<float>(20.0 + std::fmod(k * 211.7, 216.0)), k % 2 ? 255.7f : 0.3f));
  }
  for (auto& list : viewer->roiList()) {
    auto roi = ROI::initWithType(kPencilRoi, 1.0f, 1.0f, {0, 0});
    PointList copy;
    for (const auto& p : zigzag) copy.push_back(MyPoint::point(p->x(), p->y()));
    roi->setPoints(std::move(copy));
    roi->setName("zigzag");
    list.push_back(std::move(roi));
  }
  return viewer;
}

ViewerPtr scene(int which) { return which < 0 ? zigZags(-which) : namedRois(which); }

void statistics(benchmark::State& state) {
  const ViewerPtr viewer = scene(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(computeRoiStatistics(*viewer).size());
}

void overlay(benchmark::State& state) {
  const ViewerPtr viewer = scene(static_cast<int>(state.range(0)));
  if (!preparePictures()) state.SkipWithError("no pictures");
  for (auto _ : state) benchmark::DoNotOptimize(renderOverlay(*viewer).width());
}

void curves(benchmark::State& state) {
  const ViewerPtr viewer = scene(static_cast<int>(state.range(0)));
  if (!preparePictures()) state.SkipWithError("no pictures");
  for (auto _ : state) benchmark::DoNotOptimize(renderCurves(*viewer).width());
}

// 2,083 named ROIs per image (100,000 in all), and zig-zag pencils of 1,000 and 10,000 points.
#define SCENES Arg(2083)->Arg(-1000)->Arg(-10000)->Unit(benchmark::kMillisecond)
BENCHMARK(statistics)->SCENES;
BENCHMARK(overlay)->SCENES;
BENCHMARK(curves)->SCENES;

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
