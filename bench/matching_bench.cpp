// Matching and gradient speed on 512 x 512 textured planes, automatic threshold: the fast
// code against the plain algorithm (the tests' oracle), against OpenCV on the same data,
// and its portable path against its AVX2 one, all in one run. Before timing, OpenCV's
// best offset and score are checked to equal ours, and its gradient to agree with ours.
// After the runs it prints the ratios of the median CPU times (of the single runs without
// --benchmark_repetitions) and the words per cycle of the matcher's inner loop next to a
// plain Harley-Seal loop over as many words.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/gradient.h"
#include "analysis/gradient_kernels.h"
#include "analysis/match_confidence.h"
#include "analysis/template_matching.h"
#include "analysis/template_matching_kernels.h"
#include "analysis/template_matching_reference.h"
#include "host/numbers.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

using namespace vantrel;
using Word = std::uint64_t;

constexpr std::int32_t kSide = 512;
// Offsets run from -R to R - 1 on each axis, so there are 2R of them per axis and 4R² in all: with
// R = 20, 40 x 40 = 1600.
constexpr std::int32_t R = searchMargin;

// Drops whatever the matcher logs, so that no output is written inside a timed loop.
struct NullLog : LogSink {
  void appendPanel(std::string_view) override {}
};

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "matching_bench: " << what << "\n";
  std::exit(1);
}

// Smooth blobs plus noise, so that the masks hold structure at several scales.
std::vector<float> texture(std::uint32_t seed, int shiftX, int shiftY) {
  // A fixed seed gives the same plane on every run with the same standard library, so timings and
  // the OpenCV checks see the same data.
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> noise(0.0f, 20.0f);
  std::vector<float> plane(static_cast<std::size_t>(kSide) * kSide);
  for (int r = 0; r < kSide; ++r)
    for (int c = 0; c < kSide; ++c) {
      // The waves move with the shift but the noise does not: it is drawn pixel by pixel in row
      // order from the seed alone.
      const double x = c - shiftX, y = r - shiftY;
      const double v = 100.0 + 40.0 * std::sin(x * 0.11) * std::cos(y * 0.07) + 25.0 * std::sin((x + y) * 0.031);
      plane[static_cast<std::size_t>(r) * kSide + c] = static_cast<float>(v) + noise(random);
    }
  return plane;
}

struct Planes {
  std::vector<float> source = texture(1, 0, 0);
  // Shifted by (3, -2), so the wave at source pixel (100, 100) lies at target pixel (103, 98). The
  // other seed gives it noise of its own, so no offset matches perfectly by construction.
  std::vector<float> target = texture(2, 3, -2);
  PlaneView sourceView() const { return {source.data(), kSide, kSide}; }
  PlaneView targetView() const { return {target.data(), kSide, kSide}; }
};

const Planes& planes() {
  // Built on the first call and kept until the program ends, so the views that point into its
  // vectors stay valid in every benchmark.
  static const Planes p;
  return p;
}

// A side of 100 gives x = y = (512 - 100) / 2 = 206. masksOf reads from 2R pixels before this
// corner without a bounds check, so with R = 20 the side may be 432 at most, where the corner is
// at 40.
intRect centred(std::int64_t side) {
  const auto s = static_cast<std::int32_t>(side);
  return {(kSide - s) / 2, (kSide - s) / 2, s, s};
}

// The chosen kernel path for one benchmark, restored after it.
class PathFor {
 public:
  explicit PathFor(KernelPath path) : saved_(kernelPath()), ok_(setKernelPath(path)) {}
  ~PathFor() { setKernelPath(saved_); }
  bool ok() const { return ok_; }

 private:
  // Must stay declared before ok_: members are initialised in this order, and the old path has to
  // be read before the constructor sets the new one.
  KernelPath saved_;
  bool ok_;
};

// CPU time of the calling thread alone; time spent waiting or preempted is not in it.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// ---- matching

template <auto Match>
void runMatch(benchmark::State& state) {
  const Planes& p = planes();
  const intRect rect = centred(state.range(0));
  NullLog log;
  for (auto _ : state) {
    // The null last argument asks for no score table; runJudgingCost passes a MatchScores there to
    // measure what the table adds.
    auto result = Match(rect, p.sourceView(), p.targetView(), true, 45.0f, log, nullptr);
    benchmark::DoNotOptimize(result);
  }
}

void match_fast(benchmark::State& s) { runMatch<calculateMotionOffset>(s); }
void match_reference(benchmark::State& s) { runMatch<calculateMotionOffsetReference>(s); }
void match_portable(benchmark::State& s) {
  // The guard lives until the function returns, so the whole run is on this path and the earlier
  // one is back before the next benchmark starts.
  PathFor path(KernelPath::portable);
  runMatch<calculateMotionOffset>(s);
}
// The path for processors with POPCNT but without AVX2.
void match_popcnt(benchmark::State& s) {
  PathFor path(KernelPath::popcnt);
  // Without this check the run would go on with the path left in force and be reported under the
  // wrong name.
  if (!path.ok()) return s.SkipWithError("no POPCNT");
  runMatch<calculateMotionOffset>(s);
}
void gradient_step_fast(benchmark::State& s) { runMatch<calculateMotionOffsetOnGradients>(s); }
void gradient_step_reference(benchmark::State& s) { runMatch<calculateMotionOffsetOnGradientsReference>(s); }
void gradient_step_portable(benchmark::State& s) {
  PathFor path(KernelPath::portable);
  runMatch<calculateMotionOffsetOnGradients>(s);
}
void gradient_step_popcnt(benchmark::State& s) {
  PathFor path(KernelPath::popcnt);
  if (!path.ok()) return s.SkipWithError("no POPCNT");
  runMatch<calculateMotionOffsetOnGradients>(s);
}

// The masks the matcher compares, as 0/1 bytes: the template window and the search window
// (both inside the planes here), each thresholded at its own window's mean, summed in the
// matcher's order.
struct Masks {
  cv::Mat templ, search;
};

float windowMean(const std::vector<float>& plane, std::int32_t x0, std::int32_t y0, std::int32_t w, std::int32_t h) {
  // Single-precision additions round at each step, so another order or a wider type could move the
  // mean by a last digit and flip a pixel that lies right at the threshold. checkOpenCvMatch would
  // then compare different masks.
  float sum = 0.0f;
  for (std::int32_t r = y0; r < y0 + h; ++r)
    for (std::int32_t c = x0; c < x0 + w; ++c) sum = plane[static_cast<std::size_t>(r) * kSide + c] + sum;
  return sum / static_cast<float>(w * h);
}

Masks masksOf(std::int64_t side) {
  const Planes& p = planes();
  const intRect rect = centred(side);
  const std::int32_t tx = rect.x - R, ty = rect.y - R, tw = rect.width + 2 * R, th = rect.height + 2 * R;
  const float sourceThreshold = windowMean(p.source, tx, ty, tw, th);
  // Both means cover the same tw x th window. The search mask below reaches R pixels further out,
  // but those outer pixels do not enter the threshold.
  const float targetThreshold = windowMean(p.target, tx, ty, tw, th);
  // For a side of 100 the template is 140 x 140 and the search mask 179 x 179, so matchTemplate
  // returns 179 - 140 + 1 = 40 sums on each axis, one for each offset.
  Masks m{cv::Mat(th, tw, CV_8U), cv::Mat(th + 2 * R - 1, tw + 2 * R - 1, CV_8U)};
  for (int r = 0; r < m.templ.rows; ++r)
    for (int c = 0; c < m.templ.cols; ++c)
      m.templ.at<std::uint8_t>(r, c) = p.source[static_cast<std::size_t>(ty + r) * kSide + tx + c] > sourceThreshold;
  // Search pixel (0, 0) is plane pixel (tx - R, ty - R). The sum for no displacement is therefore
  // at cell (R, R) of the result, which is why bestOf adds R to its indices.
  for (int r = 0; r < m.search.rows; ++r)
    for (int c = 0; c < m.search.cols; ++c)
      m.search.at<std::uint8_t>(r, c) =
          p.target[static_cast<std::size_t>(ty - R + r) * kSide + tx - R + c] > targetThreshold;
  return m;
}

// OpenCV's sums of squared differences, rounded, read with the matcher's rule: the
// highest score, then the smallest |dx| + |dy|, then the first in row order.
MatchResult bestOf(const cv::Mat& sqdiff, std::int32_t count) {
  // Starting at offset (0, 0) with score 0 means that an offset without a single matching pixel
  // can never replace it, as no other offset is nearer to the centre.
  MatchResult best{0, 0, 0, count};
  for (std::int32_t dy = -R; dy < R; ++dy)
    for (std::int32_t dx = -R; dx < R; ++dx) {
      // On 0/1 masks a squared difference is 1 where the pixels differ, so the sum counts
      // mismatches and the score counts matches: 19600 pixels with 600 mismatches score 19000.
      // Rounding removes the float error of OpenCV's sums.
      const auto score = count - static_cast<std::int32_t>(std::lround(sqdiff.at<float>(dy + R, dx + R)));
      // The strict comparisons leave a full tie with the earlier offset: (3, -2) and (-2, 3) both
      // have distance 5, and (3, -2) stays because row dy = -2 comes first.
      if (score > best.score ||
          (score == best.score && std::abs(dx) + std::abs(dy) < std::abs(best.dx) + std::abs(best.dy))) {
        best.dx = dx;
        best.dy = dy;
        best.score = score;
      }
    }
  return best;
}

void checkOpenCvMatch(std::int64_t side) {
  const Planes& p = planes();
  const Masks m = masksOf(side);
  cv::Mat sqdiff;
  cv::matchTemplate(m.search, m.templ, sqdiff, cv::TM_SQDIFF);
  NullLog log;
  const auto ours = calculateMotionOffset(centred(side), p.sourceView(), p.targetView(), true, 45.0f, log);
  const MatchResult theirs = bestOf(sqdiff, m.templ.rows * m.templ.cols);
  // An empty result counts as a difference too and is printed as zeros. The comparison covers the
  // whole MatchResult, so the pixel count must agree as well as offset and score.
  if (!ours || *ours != theirs)
    fail("OpenCV's best offset differs from ours at " + std::to_string(side) + ": (" + std::to_string(theirs.dx) +
         ", " + std::to_string(theirs.dy) + ") " + std::to_string(theirs.score) + " against (" +
         std::to_string(ours ? ours->dx : 0) + ", " + std::to_string(ours ? ours->dy : 0) + ") " +
         std::to_string(ours ? ours->score : 0));
}

// OpenCV's matchTemplate on the masks as bytes and as floats (its faster form here
// differs by size); both give the same sums.
void match_opencv(benchmark::State& state) {
  // The masks are made before the loop, so the time is that of matchTemplate alone, whereas
  // match_fast starts from the float planes on every call.
  const Masks m = masksOf(state.range(0));
  cv::Mat sqdiff;
  for (auto _ : state) {
    cv::matchTemplate(m.search, m.templ, sqdiff, cv::TM_SQDIFF);
    benchmark::DoNotOptimize(sqdiff.data);
  }
}

void match_opencv_float(benchmark::State& state) {
  const Masks bytes = masksOf(state.range(0));
  Masks m;
  // Converted once, outside the loop, so that the change of type is not charged to OpenCV.
  bytes.templ.convertTo(m.templ, CV_32F);
  bytes.search.convertTo(m.search, CV_32F);
  cv::Mat sqdiff;
  for (auto _ : state) {
    cv::matchTemplate(m.search, m.templ, sqdiff, cv::TM_SQDIFF);
    benchmark::DoNotOptimize(sqdiff.data);
  }
}

// The fast matching with and without what a listening host adds (the score table handed
// out and judged), call for call in turn (each first every other time) so that the machine's load and the
// caches favour neither;
// the counter "cost_pct" is the added time in % of the plain matching. `Copy` adds the
// copy's own judgement of a step within a chain: the prime ROI's window compared around
// the copy's place.
template <auto Match, bool Copy = false>
void runJudgingCost(benchmark::State& state) {
  const Planes& p = planes();
  const intRect rect = centred(static_cast<std::int32_t>(state.range(0)));
  const PlaneView a{p.source.data(), kSide, kSide}, b{p.target.data(), kSide, kSide};
  NullLog log;
  // The prime ROI's windows are made once a chain, as the recorder keeps them (here once for
  // each size); raw matching compares at the median too.
  constexpr bool gradient = Match == &calculateMotionOffsetOnGradients;
  const PrimeWindow prime = primeWindow(a, rect, gradient), atMedian = primeWindow(a, rect, false, true);
  using Clock = std::chrono::steady_clock;
  // Sums over all iterations, kept apart for the two variants. The time the benchmark library
  // itself reports for this function covers a plain and a judged call together.
  Clock::duration plain{}, judged{};
  auto plainOnce = [&] {
    const auto t0 = Clock::now();
    auto result = Match(rect, a, b, true, 45.0f, log, nullptr);
    benchmark::DoNotOptimize(result);
    plain += Clock::now() - t0;
  };
  auto judgedOnce = [&] {
    const auto t0 = Clock::now();
    // Made inside the timed part on purpose: whatever the table costs to set up and to free
    // belongs to the judging, up to the clock reading at the end.
    MatchScores details;
    auto result = Match(rect, a, b, true, 45.0f, log, &details);
    const MatchQuality quality =
        assessMatch({0, 1, false, result->dx, result->dy, result->score, result->pixelCount, details.scores,
                     details.templateOnes, details.searchOnes, details.searchPixels});
    benchmark::DoNotOptimize(quality);
    // Without Copy this block is not compiled, so the plain judging figures carry no trace of it.
    if constexpr (Copy) {
      const AnchorAgreement agreement = anchorAgreement(prime, b, result->dx, result->dy);
      benchmark::DoNotOptimize(agreement);
      if constexpr (!gradient) {
        const AnchorAgreement middle = anchorAgreement(atMedian, b, result->dx, result->dy);
        benchmark::DoNotOptimize(middle);
      }
    }
    judged += Clock::now() - t0;
  };
  bool plainFirst = true;
  for (auto _ : state) {
    if (plainFirst)
      plainOnce(), judgedOnce();
    else
      judgedOnce(), plainOnce();
    plainFirst = !plainFirst;
  }
  // If the judged calls took 105 ms in all and the plain ones 100 ms, this gives 100 * (105 / 100
  // - 1) = 5. A small negative value is possible and means only that the difference is lost in the
  // noise.
  state.counters["cost_pct"] = 100.0 * (static_cast<double>(judged.count()) / static_cast<double>(plain.count()) - 1.0);
}

void match_judging_cost(benchmark::State& s) { runJudgingCost<calculateMotionOffset>(s); }
void gradient_step_judging_cost(benchmark::State& s) { runJudgingCost<calculateMotionOffsetOnGradients>(s); }
void copy_judging_cost(benchmark::State& s) { runJudgingCost<calculateMotionOffset, true>(s); }
void gradient_copy_judging_cost(benchmark::State& s) { runJudgingCost<calculateMotionOffsetOnGradients, true>(s); }
// Each argument is the side of the ROI. Registration happens before main, and the function name
// with its argument, such as match_judging_cost/100, becomes the benchmark's name.
BENCHMARK(match_judging_cost)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(copy_judging_cost)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(gradient_copy_judging_cost)->Arg(100)->Unit(benchmark::kMicrosecond);

// The POPCNT path against the AVX2 one call for call in turn (each first every other time),
// on the thread's CPU time, so that a burst of load on a shared machine falls on both; the
// counter "ratio" is the POPCNT path's time over the AVX2 path's.
template <auto Match>
void runPathRatio(benchmark::State& state) {
  // Checked before the path is touched, so that this early return has nothing to restore.
  if (!kernelPathAvailable(KernelPath::popcnt) || !kernelPathAvailable(KernelPath::avx2))
    return state.SkipWithError("no POPCNT or no AVX2");
  // PathFor holds one path for a whole run; here the path changes with every call, so it is saved
  // and put back by hand.
  const KernelPath saved = kernelPath();
  const Planes& p = planes();
  const intRect rect = centred(state.range(0));
  NullLog log;
  double seconds[2] = {0.0, 0.0};
  auto once = [&](int k) {
    // The switch comes before the clock is read, which keeps its own cost out of the sums.
    setKernelPath(k == 0 ? KernelPath::popcnt : KernelPath::avx2);
    const double t0 = threadSeconds();
    auto result = Match(rect, p.sourceView(), p.targetView(), true, 45.0f, log, nullptr);
    benchmark::DoNotOptimize(result);
    seconds[k] += threadSeconds() - t0;
  };
  bool popcntFirst = true;
  for (auto _ : state) {
    if (popcntFirst)
      once(0), once(1);
    else
      once(1), once(0);
    popcntFirst = !popcntFirst;
  }
  setKernelPath(saved);
  // Above 1 the AVX2 path is the faster one: 3.0 s against 2.4 s gives 1.25. RatioReporter picks
  // the counter up by this name.
  state.counters["ratio"] = seconds[0] / seconds[1];
}

void match_popcnt_by_call(benchmark::State& s) { runPathRatio<calculateMotionOffset>(s); }
void gradient_step_popcnt_by_call(benchmark::State& s) { runPathRatio<calculateMotionOffsetOnGradients>(s); }
BENCHMARK(match_popcnt_by_call)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(gradient_step_popcnt_by_call)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(gradient_step_judging_cost)->Arg(100)->Unit(benchmark::kMicrosecond);

// printSummary looks these results up by name and argument, such as match_fast/100. Renaming a
// function or dropping an argument here makes its rows vanish from the summary without an error.
BENCHMARK(match_fast)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(match_reference)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(match_opencv)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(match_opencv_float)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(match_portable)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(match_popcnt)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(gradient_step_fast)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(gradient_step_reference)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(gradient_step_portable)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(gradient_step_popcnt)->Arg(100)->Unit(benchmark::kMicrosecond);

// ---- gradient filter over one block: the 100 x 100 step's search window (179 x 179) with
// its one-pixel surround, and the whole plane.

cv::Mat blockOf(std::int64_t side) {
  const Planes& p = planes();
  // Wraps the plane without copying it. The cast only satisfies the constructor; the pixels are
  // read and not written.
  const cv::Mat plane(kSide, kSide, CV_32F, const_cast<float*>(p.target.data()));
  // A side of 181 starts at (512 - 181) / 2 = 165, rounded down, and a side of 512 at 0.
  const int origin = static_cast<int>((kSide - side) / 2);
  // The clone lays the rows out without gaps. A view into the plane would keep its stride of 512,
  // and the filters, which get a bare pointer with rows and columns, would read the wrong pixels.
  return plane(cv::Rect(origin, origin, static_cast<int>(side), static_cast<int>(side))).clone();
}

void openCvGradient(const cv::Mat& block, cv::Mat& gx, cv::Mat& gy, cv::Mat& magnitude) {
  // The two derivatives with a 3 x 3 kernel, along x and then along y; magnitude takes the root of
  // their summed squares.
  cv::Sobel(block, gx, CV_32F, 1, 0, 3);
  cv::Sobel(block, gy, CV_32F, 0, 1, 3);
  cv::magnitude(gx, gy, magnitude);
}

void checkOpenCvGradient(std::int64_t side) {
  const cv::Mat block = blockOf(side);
  cv::Mat gx, gy, theirs;
  openCvGradient(block, gx, gy, theirs);
  cv::Mat ours = cv::Mat::zeros(block.size(), CV_32F);
  applySobelOperatorOn(block.ptr<float>(), ours.ptr<float>(), block.rows, block.cols);
  // The outermost pixels are left out: OpenCV makes up neighbours beyond the edge there, so its
  // values depend on its border rule.
  for (int r = 1; r + 1 < block.rows; ++r)
    for (int c = 1; c + 1 < block.cols; ++c) {
      const float a = ours.at<float>(r, c), b = theirs.at<float>(r, c);
      // The tolerance is relative for gradients above 1 and absolute below: 0.005 for a gradient
      // of 50, but 0.0001 for one of 0.2, where a relative limit would be too tight for float
      // rounding.
      if (std::abs(a - b) > 1e-4f * std::max(1.0f, std::abs(b)))
        fail("OpenCV's gradient differs from ours at " + std::to_string(c) + ", " + std::to_string(r));
    }
}

void gradient_filter_opencv(benchmark::State& state) {
  const cv::Mat block = blockOf(state.range(0));
  cv::Mat gx, gy, magnitude;
  for (auto _ : state) {
    openCvGradient(block, gx, gy, magnitude);
    benchmark::DoNotOptimize(magnitude.data);
  }
}

template <auto Filter>
void runFilter(benchmark::State& state) {
  const cv::Mat block = blockOf(state.range(0));
  // Allocated and zeroed once, so that the loop times the filter and not the memory.
  std::vector<float> out(block.total(), 0.0f);
  for (auto _ : state) {
    Filter(block.ptr<float>(), out.data(), block.rows, block.cols);
    benchmark::DoNotOptimize(out.data());
  }
}

void gradient_filter_fast(benchmark::State& s) { runFilter<applySobelOperatorOn>(s); }
void gradient_filter_reference(benchmark::State& s) { runFilter<applySobelOperatorOnReference>(s); }
void gradient_filter_portable(benchmark::State& s) {
  PathFor path(KernelPath::portable);
  runFilter<applySobelOperatorOn>(s);
}

BENCHMARK(gradient_filter_fast)->Arg(181)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(gradient_filter_opencv)->Arg(181)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(gradient_filter_reference)->Arg(181)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(gradient_filter_portable)->Arg(181)->Arg(512)->Unit(benchmark::kMicrosecond);

// ---- words per cycle

// XOR-popcount words of one call: 40 x 40 offsets, each over every template word.
std::int64_t wordsOf(std::int64_t side) {
  const std::int64_t width = side + 2 * R;
  // Offsets times rows times words per row, the last word of a row counted whole. A side of 100
  // gives a width of 140, 3 words per row and 1600 * 140 * 3 = 672000 words; a side of 16 gives
  // 1600 * 56 * 1 = 89600.
  return 4 * R * R * width * ((width + 63) / 64);
}

// Words really processed per iteration, filled in by harley_seal_plain while it runs and read by
// printSummary afterwards. The plain loop works in fixed runs, so its count can be below wordsOf.
std::map<std::string, double>& wordsByBenchmark() {
  static std::map<std::string, double> words;
  return words;
}

// The inner loop alone on random bits laid out as the matcher holds them (every offset
// counted: no bound to give up on).
void kernel_words(benchmark::State& state) {
  const std::int64_t width = state.range(0) + 2 * R, rows = width, words = (width + 63) / 64;
  std::mt19937_64 random(5);
  // For a side of 100 the template takes 3 * 140 = 420 words and the search bits 4 * 179 = 716,
  // with one word more per row than the template.
  std::vector<Word> templ(static_cast<std::size_t>(words * rows)),
      search(static_cast<std::size_t>((words + 1) * (rows + 2 * R - 1)));
  for (Word& w : search) w = random();
  // Keeps the bits that belong to the row: a width of 140 leaves 12 in the last word, so the mask
  // is 0xFFF. A full last word needs its own case, as the shift formula would give 0 and clear it.
  const Word tail = width % 64 == 0 ? ~Word{0} : (Word{1} << (width % 64)) - 1;
  // The words lie column by column: all rows of word 0, then all rows of word 1, and so on. That
  // is why i / rows gives the word's place in its row, and only the last column is masked.
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(templ.size()); ++i)
    templ[static_cast<std::size_t>(i)] = random() & (i / rows == words - 1 ? tail : ~Word{0});
  std::vector<std::int64_t> mismatches(4 * R * R);
  for (auto _ : state) {
    if (!countMismatchesAtEveryOffset(templ.data(), search.data(), width, rows, mismatches.data()))
      state.SkipWithError("no memory");
    benchmark::DoNotOptimize(mismatches.data());
  }
}

void kernel_words_popcnt(benchmark::State& s) {
  PathFor path(KernelPath::popcnt);
  if (!path.ok()) return s.SkipWithError("no POPCNT");
  kernel_words(s);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The plain loop: popcount of a[k] ^ b[k] over contiguous words in L1, AVX2, sixteen
// vectors per carry-save tree, bit counts by nibble lookup.
__attribute__((target("avx2"))) inline void csa(__m256i& h, __m256i& l, __m256i a, __m256i b, __m256i c) {
  // A full adder on each of the 256 bit columns: a + b + c = 2h + l. With a = 1, b = 1, c = 0 it
  // gives h = 1 and l = 0. The inputs come by value, so a caller may pass the same variable as l
  // and as an input.
  const __m256i u = _mm256_xor_si256(a, b);
  h = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, c));
  l = _mm256_xor_si256(u, c);
}

__attribute__((target("avx2"))) inline __m256i count(__m256i v) {
  // Entry n is the number of set bits in n. The sixteen entries stand twice because the byte
  // shuffle looks up within each 128-bit half separately.
  const __m256i lookup =
      _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  // The shift works on 16-bit units and drags bits in from the neighbouring byte; the mask takes
  // them out again.
  const __m256i lo = _mm256_and_si256(v, low), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
  const __m256i bytes = _mm256_add_epi8(_mm256_shuffle_epi8(lookup, lo), _mm256_shuffle_epi8(lookup, hi));
  // A byte holds at most 8 here, so nothing overflows before the eight bytes of each 64-bit lane
  // are added up. The result is four separate counts.
  return _mm256_sad_epu8(bytes, _mm256_setzero_si256());
}

__attribute__((target("avx2"), noinline)) std::int64_t harleySeal(const Word* a, const Word* b, std::int64_t n) {
  auto x = [&](std::int64_t k) __attribute__((always_inline, target("avx2"))) {
    return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k)),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k)));
  };
  // Each register holds, per bit column, one binary digit of the running count: ones has weight 1,
  // twos 2, fours 4 and eights 8. They carry over from round to round and are settled after the
  // loop.
  __m256i ones = _mm256_setzero_si256(), twos = ones, fours = ones, eights = ones, total = ones;
  __m256i twosA, twosB, foursA, foursB, eightsA, eightsB, sixteens;
  // One round takes 64 words, which is sixteen vectors. Words after the last full 64 are not
  // counted, so n should be a multiple of 64, as kRun is.
  for (std::int64_t k = 0; k + 64 <= n; k += 64) {
    csa(twosA, ones, ones, x(k), x(k + 4));
    csa(twosB, ones, ones, x(k + 8), x(k + 12));
    csa(foursA, twos, twos, twosA, twosB);
    csa(twosA, ones, ones, x(k + 16), x(k + 20));
    csa(twosB, ones, ones, x(k + 24), x(k + 28));
    csa(foursB, twos, twos, twosA, twosB);
    csa(eightsA, fours, fours, foursA, foursB);
    csa(twosA, ones, ones, x(k + 32), x(k + 36));
    csa(twosB, ones, ones, x(k + 40), x(k + 44));
    csa(foursA, twos, twos, twosA, twosB);
    csa(twosA, ones, ones, x(k + 48), x(k + 52));
    csa(twosB, ones, ones, x(k + 56), x(k + 60));
    csa(foursB, twos, twos, twosA, twosB);
    csa(eightsB, fours, fours, foursA, foursB);
    csa(sixteens, eights, eights, eightsA, eightsB);
    // The costly bit count runs once for sixteen vectors; the other fifteen are absorbed by the
    // cheap adders above.
    total = _mm256_add_epi64(total, count(sixteens));
  }
  // total has counted carries of weight 16, hence the shift by 4; what is left in the other
  // registers is added with its own weight. A bit column set 21 times in all contributes 16 + 4 +
  // 1.
  total = _mm256_slli_epi64(total, 4);
  total = _mm256_add_epi64(total, _mm256_slli_epi64(count(eights), 3));
  total = _mm256_add_epi64(total, _mm256_slli_epi64(count(fours), 2));
  total = _mm256_add_epi64(total, _mm256_slli_epi64(count(twos), 1));
  total = _mm256_add_epi64(total, count(ones));
  return _mm256_extract_epi64(total, 0) + _mm256_extract_epi64(total, 1) + _mm256_extract_epi64(total, 2) +
         _mm256_extract_epi64(total, 3);
}

void harley_seal_plain(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2")) return state.SkipWithError("no AVX2");
  constexpr std::int64_t kRun = 2048;  // two runs of 16 kB: L1
  std::mt19937_64 random(6);
  std::vector<Word> a(kRun), b(kRun);
  for (Word& w : a) w = random();
  for (Word& w : b) w = random();
  // Rounded down to whole runs: for a side of 16, 89600 / 2048 gives 43 runs, or 88064 words.
  const std::int64_t runs = wordsOf(state.range(0)) / kRun;
  for (auto _ : state) {
    std::int64_t total = 0;
    for (std::int64_t r = 0; r < runs; ++r) {
      const Word* pa = a.data();
      asm volatile("" : "+r"(pa));  // a new run each time, not a value to hoist
      total += harleySeal(pa, b.data(), kRun);
    }
    benchmark::DoNotOptimize(total);
  }
  // Stores the rounded word count under the key that RatioReporter builds for the same benchmark,
  // so that words and time can be paired.
  wordsByBenchmark()["harley_seal_plain/" + std::to_string(state.range(0))] = static_cast<double>(runs * kRun);
}

// Clock by a chain of dependent adds, one cycle each on every x86-64 core, over the
// thread's own time (as the ratios), the median of three.
double clockHz() {
  constexpr long kSteps = 25'000'000;
  double hz[3];
  for (double& h : hz) {
    // Each add needs the result of the one before, so the processor cannot overlap them. The loop
    // makes 8 * 25 million = 200 million adds; if they take 0.05 s, the clock is 4 GHz.
    std::uint64_t x = 0;
    const double t0 = threadSeconds();
    for (long i = 0; i < kSteps; ++i)
      asm volatile(
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
          : "+r"(x));
    h = 8.0 * kSteps / (threadSeconds() - t0);
  }
  std::sort(hz, hz + 3);
  // The middle value after sorting, so one disturbed measurement out of three does no harm.
  return hz[1];
}
BENCHMARK(harley_seal_plain)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
#else
// Zero means that the clock is unknown; printSummary then leaves out the words per cycle table.
double clockHz() { return 0.0; }
#endif

BENCHMARK(kernel_words)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(kernel_words_popcnt)->Arg(16)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

// ---- the summary

// Console output as usual, and the median (or only) CPU time of each benchmark, in seconds,
// by name: on a shared machine the thread's own time is what preemption does not inflate
// (every benchmark runs on one thread).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  std::map<std::string, double> ratios;  // counters "ratio"
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions the library reports every run and then the aggregates, and only the
      // median is kept. Without them there is no aggregate, and the single run counts instead.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!run.error_occurred && (median || single)) {
        // Built from the bare function name and arguments, so the key is the same with and without
        // repetitions.
        const std::string name = run.run_name.function_name + "/" + run.run_name.args;
        // The reported time is per iteration in the benchmark's own unit. For microseconds the
        // multiplier is 1e6, so 250 becomes 0.00025 s.
        times[name] = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        const auto ratio = run.counters.find("ratio");
        if (ratio != run.counters.end()) ratios[name] = ratio->second;
      }
    }
  }
  double time(const std::string& name) const {
    const auto it = times.find(name);
    // Zero stands for a benchmark that was filtered out, skipped or failed; the callers test for
    // it before they divide.
    return it == times.end() ? 0.0 : it->second;
  }
};

void printRatio(const RatioReporter& r, const std::string& what, const std::string& fast, const std::string& base,
                const std::string& target) {
  const double a = r.time(fast), b = r.time(base);
  // A missing side drops the whole row, so a filtered run prints only the ratios it can form.
  if (a <= 0.0 || b <= 0.0) return;
  // 25 µs against 1000 µs prints as 0.025. The target is only text beside the number: nothing
  // compares the two, and a missed target does not change the exit code.
  std::printf("  %-58s %7s   %s\n", what.c_str(), formatFixed(a / b, 3).c_str(), target.c_str());
}

void printSummary(const RatioReporter& r, double hzBefore, double hzAfter) {
  std::printf("\nratios of median CPU times (fast / baseline), one run:\n");
  std::printf("  %-58s %7s   %s\n", "case", "ratio", "target");
  // The side is a C string, so the choice of target wraps the other operand in std::string to
  // compare the text and not the pointers.
  for (const char* side : {"16", "100", "300"})
    printRatio(r, std::string("matching ") + side + ", fast / oracle", std::string("match_fast/") + side,
               std::string("match_reference/") + side, side == std::string("16") ? "<= 0.04" : "<= 0.02");
  for (const char* side : {"16", "100", "300"}) {
    printRatio(r, std::string("matching ") + side + ", fast / OpenCV matchTemplate, byte masks",
               std::string("match_fast/") + side, std::string("match_opencv/") + side,
               side == std::string("100") ? "<= 0.12" : "");
    printRatio(r, std::string("matching ") + side + ", fast / OpenCV matchTemplate, float masks",
               std::string("match_fast/") + side, std::string("match_opencv_float/") + side,
               side == std::string("100") ? "<= 0.12" : "");
  }
  printRatio(r, "gradient step 100, fast / literal step", "gradient_step_fast/100", "gradient_step_reference/100",
             "<= 0.03");
  for (const char* side : {"181", "512"})
    printRatio(r, std::string("gradient filter ") + side + " x " + side + ", fast / OpenCV Sobel + magnitude",
               std::string("gradient_filter_fast/") + side, std::string("gradient_filter_opencv/") + side, "<= 1.0");
  for (const char* side : {"181", "512"})
    printRatio(r, std::string("gradient filter ") + side + " x " + side + ", fast / plain per-pixel filter",
               std::string("gradient_filter_fast/") + side, std::string("gradient_filter_reference/") + side, "");
  // match_fast runs on the path that main prints at the start, so these rows compare with AVX2
  // when that path is AVX2.
  for (const char* side : {"16", "100", "300"})
    printRatio(r, std::string("matching ") + side + ", portable path / AVX2 path",
               std::string("match_portable/") + side, std::string("match_fast/") + side, "<= 1.5");
  printRatio(r, "gradient step 100, portable path / AVX2 path", "gradient_step_portable/100", "gradient_step_fast/100",
             "<= 1.5");
  for (const char* side : {"16", "100", "300"})
    printRatio(r, std::string("matching ") + side + ", POPCNT path (no AVX2) / AVX2 path",
               std::string("match_popcnt/") + side, std::string("match_fast/") + side, "<= 1.5");
  printRatio(r, "gradient step 100, POPCNT path (no AVX2) / AVX2 path", "gradient_step_popcnt/100",
             "gradient_step_fast/100", "<= 1.5");
  // These ratios come from the counter that runPathRatio sets, not from two separately timed
  // benchmarks, so they are looked up in ratios instead of times.
  for (const std::string name : {"match_popcnt_by_call/16", "match_popcnt_by_call/100", "match_popcnt_by_call/300",
                                 "gradient_step_popcnt_by_call/100"}) {
    const auto it = r.ratios.find(name);
    if (it == r.ratios.end()) continue;
    const bool gradient = name.starts_with("gradient");
    // The part after the slash is the side: "match_popcnt_by_call/100" gives "100".
    const std::string what = std::string(gradient ? "gradient step " : "matching ") + name.substr(name.find('/') + 1) +
                             ", POPCNT / AVX2 path, call by call";
    std::printf("  %-58s %7s   %s\n", what.c_str(), formatFixed(it->second, 3).c_str(), "<= 1.5");
  }
  printRatio(r, "gradient filter 181 x 181, portable path / AVX2 path", "gradient_filter_portable/181",
             "gradient_filter_fast/181", "");

  // The mean of both readings serves for all rows; the two are also printed separately, so that a
  // clock that drifted during the runs can be seen.
  const double hz = 0.5 * (hzBefore + hzAfter);
  if (hz <= 0.0) return;
  std::printf(
      "\nwords (64-bit XOR + bit count) per cycle, clock %s / %s GHz before / after by a dependent add chain;\n"
      "inner loop: every offset counted; whole call: the words of every offset over the call's time\n"
      "(offsets given up on early count as done); plain loop: as many words in one stream;\n"
      "POPCNT inner: the inner loop on the POPCNT path\n",
      formatFixed(hzBefore / 1e9, 2).c_str(), formatFixed(hzAfter / 1e9, 2).c_str());
  std::printf("  %-8s %12s %14s %14s %14s %14s\n", "ROI", "words/call", "inner loop", "whole call", "plain loop",
              "POPCNT inner");
  for (const char* side : {"16", "100", "300"}) {
    const double words = static_cast<double>(wordsOf(std::stoll(side)));
    auto perCycle = [&](const std::string& name, double n) {
      const double t = r.time(name);
      // t * hz is the number of cycles per call. 672000 words in 20 µs at 4 GHz are 672000 / 80000
      // = 8.4 words per cycle. A benchmark that did not run gets a dash.
      return t > 0.0 ? formatFixed(n / (t * hz), 2) : std::string("-");
    };
    const std::string plain = std::string("harley_seal_plain/") + side;
    // The plain loop is divided by the words it really went through. There is no entry when it was
    // skipped or filtered out, and the column then shows a dash.
    const auto plainWords = wordsByBenchmark().find(plain);
    std::printf("  %-8s %12.0f %14s %14s %14s %14s\n", side, words,
                perCycle(std::string("kernel_words/") + side, words).c_str(),
                perCycle(std::string("match_fast/") + side, words).c_str(),
                plainWords == wordsByBenchmark().end() ? "-" : perCycle(plain, plainWords->second).c_str(),
                perCycle(std::string("kernel_words_popcnt/") + side, words).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // One thread for OpenCV, as its own worker threads would do work that the calling thread's CPU
  // time does not show.
  cv::setNumThreads(1);
  // The checks come before all timing and end the program on a difference, so that no ratio is
  // printed for two computations that disagree.
  for (std::int64_t side : {16, 100, 300}) checkOpenCvMatch(side);
  for (std::int64_t side : {181, 512}) checkOpenCvGradient(side);
  std::printf("kernel path: %s\n", kernelPath() == KernelPath::avx2     ? "AVX2"
                                   : kernelPath() == KernelPath::popcnt ? "POPCNT"
                                                                        : "portable");
  // Measured right before and right after the benchmarks, so that the two readings bracket the
  // clock the benchmarks ran at.
  const double hzBefore = clockHz();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double hzAfter = clockHz();
  benchmark::Shutdown();
  // Has to follow the runs: the reporter's times and the words of the plain loop are filled in
  // while they go on.
  printSummary(reporter, hzBefore, hzAfter);
  return 0;
}
