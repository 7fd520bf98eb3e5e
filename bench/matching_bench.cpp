// Matching and gradient-step speed, fast against the reference, on 512 x 512 textured
// planes. After the runs it prints each fast/reference pair as a speed-up, from the
// medians when run with --benchmark_repetitions, else from the single runs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/match_confidence.h"
#include "analysis/template_matching.h"
#include "analysis/template_matching_reference.h"
#include "host/numbers.h"

namespace {

using namespace vantrel;

constexpr std::int32_t kSide = 512;

struct NullLog : LogSink {
  void appendPanel(std::string_view) override {}
};

// Smooth blobs plus noise, so that the masks hold structure at several scales.
std::vector<float> texture(std::uint32_t seed, int shiftX, int shiftY) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> noise(0.0f, 20.0f);
  std::vector<float> plane(static_cast<std::size_t>(kSide) * kSide);
  for (int r = 0; r < kSide; ++r)
    for (int c = 0; c < kSide; ++c) {
      const double x = c - shiftX, y = r - shiftY;
      const double v = 100.0 + 40.0 * std::sin(x * 0.11) * std::cos(y * 0.07) + 25.0 * std::sin((x + y) * 0.031);
      plane[static_cast<std::size_t>(r) * kSide + c] = static_cast<float>(v) + noise(random);
    }
  return plane;
}

struct Planes {
  std::vector<float> source = texture(1, 0, 0);
  std::vector<float> target = texture(2, 3, -2);
};

const Planes& planes() {
  static const Planes p;
  return p;
}

intRect centred(std::int32_t side) { return {(kSide - side) / 2, (kSide - side) / 2, side, side}; }

template <auto Match>
void runMatch(benchmark::State& state) {
  const Planes& p = planes();
  const intRect rect = centred(static_cast<std::int32_t>(state.range(0)));
  NullLog log;
  for (auto _ : state) {
    auto result = Match(rect, PlaneView{p.source.data(), kSide, kSide}, PlaneView{p.target.data(), kSide, kSide},
                        true, 45.0f, log, nullptr);
    benchmark::DoNotOptimize(result);
  }
}

void match_fast(benchmark::State& s) { runMatch<calculateMotionOffset>(s); }
void match_reference(benchmark::State& s) { runMatch<calculateMotionOffsetReference>(s); }
void gradient_step_fast(benchmark::State& s) { runMatch<calculateMotionOffsetOnGradients>(s); }
void gradient_step_reference(benchmark::State& s) { runMatch<calculateMotionOffsetOnGradientsReference>(s); }

// The fast matching with and without what a listening host adds (the score table handed
// out and judged), call for call in turn (each first every other time) so that the machine's load and the
// caches favour neither;
// the counter "cost_pct" is the added time in % of the plain matching.
template <auto Match>
void runJudgingCost(benchmark::State& state) {
  const Planes& p = planes();
  const intRect rect = centred(static_cast<std::int32_t>(state.range(0)));
  const PlaneView a{p.source.data(), kSide, kSide}, b{p.target.data(), kSide, kSide};
  NullLog log;
  using Clock = std::chrono::steady_clock;
  Clock::duration plain{}, judged{};
  auto plainOnce = [&] {
    const auto t0 = Clock::now();
    auto result = Match(rect, a, b, true, 45.0f, log, nullptr);
    benchmark::DoNotOptimize(result);
    plain += Clock::now() - t0;
  };
  auto judgedOnce = [&] {
    const auto t0 = Clock::now();
    MatchScores details;
    auto result = Match(rect, a, b, true, 45.0f, log, &details);
    const MatchQuality quality = assessMatch({0, 1, false, result->dx, result->dy, result->score, result->pixelCount,
                                              details.scores, details.templateOnes, details.searchOnes,
                                              details.searchPixels});
    benchmark::DoNotOptimize(quality);
    judged += Clock::now() - t0;
  };
  bool plainFirst = true;
  for (auto _ : state) {
    if (plainFirst) plainOnce(), judgedOnce();
    else judgedOnce(), plainOnce();
    plainFirst = !plainFirst;
  }
  state.counters["cost_pct"] = 100.0 * (static_cast<double>(judged.count()) / static_cast<double>(plain.count()) - 1.0);
}

void match_judging_cost(benchmark::State& s) { runJudgingCost<calculateMotionOffset>(s); }
void gradient_step_judging_cost(benchmark::State& s) { runJudgingCost<calculateMotionOffsetOnGradients>(s); }
BENCHMARK(match_judging_cost)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(gradient_step_judging_cost)->Arg(100)->Unit(benchmark::kMicrosecond);

BENCHMARK(match_fast)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(match_reference)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(gradient_step_fast)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(gradient_step_reference)->Arg(100)->Unit(benchmark::kMicrosecond);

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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::cout << "\nspeed-up (reference time / fast time):\n";
  for (const auto& [name, fastTime] : reporter.times) {
    const auto slash = name.find("_fast/");
    if (slash == std::string::npos) continue;
    const std::string kind = name.substr(0, slash), arg = name.substr(slash + 6);
    const auto reference = reporter.times.find(kind + "_reference/" + arg);
    if (reference == reporter.times.end() || fastTime <= 0.0) continue;
    std::cout << "  " << kind << " " << arg << ": " << formatFixed(reference->second / fastTime, 1) << "x\n";
  }
  return 0;
}
