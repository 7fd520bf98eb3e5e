/*
 * Runs the fast matcher and its gradient variant on made-up planes and checks offset, score, pixel
 * count and log text. Some tests know the answer by construction, such as a target whose content
 * is shifted by a known amount; others take it from a slower reference implementation. A Plane is
 * filled from a callback, lent out as a view and passed through one of the run helpers, which
 * return result and log together as an Outcome. The comparison helper repeats the fast run on the
 * kernel paths that can be selected, which means changing a setting outside the test itself.
 * Random cases come from one seeded generator, so the order of its draws decides what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analysis/template_matching.h"
#include "analysis/template_matching_kernels.h"
#include "analysis/template_matching_reference.h"

namespace vantrel {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Divides the random case counts when AddressSanitizer is on (2500 / 8 = 312 cases) and coarsens
// the sweeps below. GCC announces the sanitizer by a macro and Clang by __has_feature, which needs
// an #if of its own because a preprocessor without it could not parse the call on the #elif line.
constexpr int kCaseScale = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kCaseScale = 8;
#else
constexpr int kCaseScale = 1;
#endif
#else
constexpr int kCaseScale = 1;
#endif

// Stores each call as a separate entry, so comparing logs also compares how the text is divided
// into calls. The view is copied into a string and need not outlive the call.
struct LineLog : LogSink {
  std::vector<std::string> lines;
  void appendPanel(std::string_view text) override { lines.emplace_back(text); }
};

// Row-major pixels: column c of row r is at r * width + c. The callback gets the column first and
// is called row by row, which matters for callbacks that draw random numbers.
struct Plane {
  std::int32_t width = 0, height = 0;
  std::vector<float> pixels;
  Plane(std::int32_t w, std::int32_t h, const std::function<float(int, int)>& value) : width(w), height(h) {
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) pixels.push_back(value(c, r));
  }
  // Borrows the pixel storage: the Plane must outlive the view, and the vector must not be resized
  // meanwhile.
  PlaneView view() const { return {pixels.data(), width, height}; }
};

// Smooth blobs with a little grain: masks with structure at several scales.
float texture(int c, int r) {
  // Shifted planes call this with negative coordinates; the unsigned casts make the products wrap
  // instead of overflowing. The value depends on the coordinates alone, so texture(c - 3, r) is an
  // exact shifted copy, grain (0 to 16) included.
  const std::uint32_t hash = (static_cast<std::uint32_t>(c) * 73856093u) ^ (static_cast<std::uint32_t>(r) * 19349663u);
  const auto grain = static_cast<float>(hash % 17u);
  return 100.0f + 40.0f * std::sin(c * 0.23f) * std::cos(r * 0.17f) + 25.0f * std::sin((c + 2 * r) * 0.071f) + grain;
}

// What a run returned and what it logged, kept together because fast and reference must agree on
// both.
struct Outcome {
  std::optional<MatchResult> result;
  std::vector<std::string> log;
};

// The log member starts empty and is filled only after the matcher has returned, when its lines
// are complete. The manual threshold is passed on even when automatic is set.
Outcome runFast(const intRect& rect, const Plane& source, const Plane& target, bool automatic, float manual = 45.0f) {
  LineLog log;
  Outcome run{calculateMotionOffset(rect, source.view(), target.view(), automatic, manual, log), {}};
  run.log = log.lines;
  return run;
}

Outcome runReference(const intRect& rect, const Plane& source, const Plane& target, bool automatic, float manual) {
  LineLog log;
  Outcome run{calculateMotionOffsetReference(rect, source.view(), target.view(), automatic, manual, log), {}};
  run.log = log.lines;
  return run;
}

// Pixels in an unclipped template window, which reaches 20 beyond the rectangle on each side: 30 x
// 25 gives 70 x 65 = 4550. Windows cut by a plane's edge hold fewer.
std::int32_t fullCount(const intRect& r) { return (r.width + 40) * (r.height + 40); }

// The fast run on every kernel path this processor has, each checked against the
// reference's; the chosen path is restored.
void expectOnEveryPath(const Outcome& reference, const std::function<Outcome()>& fast, const std::string& what) {
  // The reference outcome is computed once by the caller and reused for each path. The ASSERTs
  // below leave only this helper, so a calling loop has to check HasFatalFailure() itself to stop.
  const KernelPath saved = kernelPath();
  for (KernelPath path : {KernelPath::portable, KernelPath::avx2, KernelPath::popcnt}) {
    // A path that cannot be selected here is skipped, not counted as a failure.
    if (!setKernelPath(path)) continue;
    const Outcome run = fast();
    const char* name = path == KernelPath::avx2 ? "AVX2" : path == KernelPath::popcnt ? "POPCNT" : "portable";
    // Both results must exist before the next line dereferences them.
    ASSERT_TRUE(run.result && reference.result) << name << ", " << what;
    ASSERT_EQ(*run.result, *reference.result) << name << ", " << what;
    ASSERT_EQ(run.log, reference.log) << name << ", " << what;
  }
  setKernelPath(saved);
}

// Names the case by its index and geometry; with a fixed seed the index is enough to reach the
// same case again.
std::string describe(int k, const intRect& rect, const Plane& source, const Plane& target) {
  return "case " + std::to_string(k) + ": rect " + std::to_string(rect.x) + ", " + std::to_string(rect.y) + ", " +
         std::to_string(rect.width) + ", " + std::to_string(rect.height) + " on " + std::to_string(source.width) +
         " x " + std::to_string(source.height) + " / " + std::to_string(target.width) + " x " +
         std::to_string(target.height);
}

TEST(TemplateMatching, IdenticalPlanesMatchInPlaceWithTheExactLog) {
  // The window covers columns 30..99 and rows 25..89, so even the largest shifts stay inside the
  // plane and nothing is clipped.
  const Plane plane(140, 130, texture);
  const intRect rect{50, 45, 30, 25};
  const Outcome run = runFast(rect, plane, plane, false, 45.0f);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(*run.result, (MatchResult{0, 0, 70 * 65, 70 * 65}));
  EXPECT_EQ(run.log, (std::vector<std::string>{"threshold: 45.000000\n", "Correlation score is: 4550/4550 = 1.000000\n",
                                               "Corresponding offset vector: (0, 0)\n", "\n"}));
}

// No pixel exceeds the mean of 100, so both masks are all zero and the offsets tie at 4550 of
// 4550. The result (0, 0) therefore comes from the tie rule alone.
TEST(TemplateMatching, ConstantPlanesScoreFullEverywhereAndLogTheirMean) {
  const Plane plane(120, 120, [](int, int) { return 100.0f; });
  const Outcome run = runFast({40, 40, 30, 25}, plane, plane, true);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(*run.result, (MatchResult{0, 0, 4550, 4550}));
  EXPECT_EQ(run.log.at(0), "threshold: 100.000000\n");
}

// The three windows lie at least 20 pixels from the edges, the last one (columns 110..179, rows
// 95..159) exactly 20 from the far ones.
TEST(TemplateMatching, PixelCountIsTheWindowWhateverItsPlace) {
  const Plane plane(200, 180, texture);
  for (const intRect rect : {intRect{40, 40, 30, 25}, intRect{100, 70, 30, 25}, intRect{130, 115, 30, 25}}) {
    const Outcome run = runFast(rect, plane, plane, true);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->pixelCount, 70 * 65) << rect.x << ", " << rect.y;
  }
}

TEST(TemplateMatching, FindsTheShiftOfTheContent) {
  struct Case {
    int dx, dy;
    bool found;  // +20 lies beyond the offsets tried
  };
  // Offsets run from -20 to 19 on each axis, so the list holds both ends of the range and the
  // first value past it.
  const Case cases[] = {{3, -5, true}, {-20, 0, true}, {0, -20, true}, {-20, 19, true}, {20, 0, false}, {0, 20, false}};
  const Plane source(160, 160, texture);
  const intRect rect{60, 60, 40, 40};
  for (const Case& c : cases) {
    // Source content at (x, y) appears in the target at (x + dx, y + dy), which is the sign
    // convention of the reported offset.
    const Plane target(160, 160, [&](int x, int y) { return texture(x - c.dx, y - c.dy); });
    const Outcome run = runFast(rect, source, target, false, 110.0f);
    ASSERT_TRUE(run.result);
    if (c.found) {
      EXPECT_EQ(*run.result, (MatchResult{c.dx, c.dy, fullCount(rect), fullCount(rect)})) << c.dx << ", " << c.dy;
      EXPECT_EQ(run.log.at(2),
                "Corresponding offset vector: (" + std::to_string(c.dx) + ", " + std::to_string(c.dy) + ")\n");
    } else {
      EXPECT_LT(run.result->score, fullCount(rect)) << c.dx << ", " << c.dy;
    }
  }
}

// Doubling the pixels doubles their mean too, so each comparison comes out the same and the masks
// are equal. One threshold shared by both planes would break the full score.
TEST(TemplateMatching, AutomaticThresholdFollowsEachPlane) {
  const Plane source(150, 150, texture);
  const Plane doubled(150, 150, [](int c, int r) { return 2.0f * texture(c, r); });
  const intRect rect{50, 55, 40, 30};
  const Outcome run = runFast(rect, source, doubled, true);
  ASSERT_TRUE(run.result);
  EXPECT_EQ(*run.result, (MatchResult{0, 0, fullCount(rect), fullCount(rect)}));
}

TEST(TemplateMatching, TiesGoToTheSmallestOffsetFirstInScanOrder) {
  // One bright source pixel; the target has its four neighbours bright. The four unit
  // offsets then share the best score, (0, 0) scores less, and (0, -1) comes first.
  const int p = 65;
  const Plane source(140, 140, [&](int c, int r) { return c == p && r == p ? 1.0f : 0.0f; });
  const Plane target(140, 140, [&](int c, int r) { return std::abs(c - p) + std::abs(r - p) == 1 ? 1.0f : 0.0f; });
  const intRect rect{60, 60, 10, 10};
  const Outcome run = runFast(rect, source, target, false, 0.5f);
  ASSERT_TRUE(run.result);
  // At (0, -1) the source's bright pixel falls on a bright target pixel and the other three
  // neighbours disagree: 2500 - 3 = 2497. At (0, 0) all four neighbours and the centre disagree,
  // giving 2495. That (0, -1) beats (-1, 0) shows that rows are the outer order of the scan.
  EXPECT_EQ(*run.result, (MatchResult{0, -1, fullCount(rect) - 3, fullCount(rect)}));
}

TEST(TemplateMatching, APixelEqualToTheThresholdIsBelowIt) {
  // Source pixel at 45 (mask 0) against 46 in the target (mask 1): one mismatch at every
  // offset. Were 45 counted as above, (0, 0) would agree everywhere.
  const int p = 70;
  const Plane source(140, 140, [&](int c, int r) { return c == p && r == p ? 45.0f : 0.0f; });
  const Plane target(140, 140, [&](int c, int r) { return c == p && r == p ? 46.0f : 0.0f; });
  const intRect rect{60, 60, 20, 20};
  const Outcome run = runFast(rect, source, target, false, 45.0f);
  ASSERT_TRUE(run.result);
  // The window is 60 x 60, so the score is 3599 of 3600. The target's bright pixel stays inside
  // the window at each shift, so the offsets tie and (0, 0) wins.
  EXPECT_EQ(*run.result, (MatchResult{0, 0, fullCount(rect) - 1, fullCount(rect)}));
}

// Counts follow from clipping the rectangle grown by 20. For "right edge", columns 75..124 are cut
// to 75..99, giving 25, while rows 10..59 stay whole at 50. A negative size shrinks the window and
// empties it only from -40 down.
TEST(TemplateMatching, WindowsAreClippedToThePlanes) {
  const Plane plane(100, 90, texture);
  struct Case {
    const char* what;
    intRect rect;
    std::int32_t count;
  };
  // With these limits, sums such as x + width + 20 do not fit in 32 bits, so the window arithmetic
  // has to cope with larger values.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const Case cases[] = {
      {"corner", {0, 0, 10, 10}, 30 * 30},
      {"right edge", {95, 30, 10, 10}, 25 * 50},
      {"partly outside", {-25, 80, 10, 30}, 5 * 30},
      {"wholly outside", {-100, -100, 10, 10}, 0},
      {"beyond the far corner", {200, 200, 5, 5}, 0},
      {"huge origin and size", {kMax, kMax, kMax, kMax}, 0},
      {"covers everything", {-1000, -1000, kMax, kMax}, 100 * 90},
      {"most negative origin", {kMin, kMin, kMax, kMax}, 19 * 19},  // window ends at column 18
      {"negative width: the window is still 35 wide", {30, 30, -5, 10}, 35 * 50},
      {"negative height: the window is still 1 high", {30, 30, 10, -39}, 50 * 1},
      {"width -40: an empty window", {30, 30, -40, 10}, 0},
      {"height below -40", {30, 30, 10, -41}, 0},
      {"most negative size", {30, 30, kMin, kMin}, 0},
      {"zero size", {30, 30, 0, 0}, 40 * 40},
  };
  for (const Case& c : cases) {
    for (bool automatic : {true, false}) {
      const Outcome run = runFast(c.rect, plane, plane, automatic);
      ASSERT_TRUE(run.result) << c.what;
      EXPECT_EQ(run.result->pixelCount, c.count) << c.what;
      // Compared with the optional itself, so a reference run without a result fails here instead
      // of being dereferenced.
      EXPECT_EQ(*run.result, runReference(c.rect, plane, plane, automatic, 45.0f).result) << c.what;
      // With no pixels to compare, the ratio is logged as 0.000000 rather than as a division by
      // zero, the automatic threshold is 0, and the offset stays (0, 0).
      if (c.count == 0) {
        EXPECT_EQ(*run.result, (MatchResult{0, 0, 0, 0})) << c.what;
        EXPECT_EQ(run.log, (std::vector<std::string>{automatic ? "threshold: 0.000000\n" : "threshold: 45.000000\n",
                                                     "Correlation score is: 0/0 = 0.000000\n",
                                                     "Corresponding offset vector: (0, 0)\n", "\n"}))
            << c.what;
      }
    }
  }
}

TEST(TemplateMatching, ANegativeSizeInsideTheMarginStillMatches) {
  // Rectangle (100, 100, -10, -10): the template window is columns and rows 80..109.
  const Plane source(200, 200, texture);
  const Plane target(200, 200, [](int c, int r) { return texture(c - 3, r + 2); });
  const intRect rect{100, 100, -10, -10};
  for (bool automatic : {true, false}) {
    const Outcome fast = runFast(rect, source, target, automatic, 110.0f);
    const Outcome reference = runReference(rect, source, target, automatic, 110.0f);
    ASSERT_TRUE(fast.result && reference.result);
    // Only offset and count are fixed here. In automatic mode the two means are taken over
    // different content, because the target is shifted, so a full score is not certain.
    EXPECT_EQ(fast.result->dx, 3);
    EXPECT_EQ(fast.result->dy, -2);
    EXPECT_EQ(fast.result->pixelCount, 30 * 30);
    EXPECT_EQ(*fast.result, *reference.result);
    EXPECT_EQ(fast.log, reference.log);
  }
}

TEST(TemplateMatching, TargetWithoutTemplatePixelsCountsAllBelowThreshold) {
  // The template window (columns 25..74) misses the 20-column target, whose pixels still
  // reach the search window: with no pixel to average they must all count as below.
  const Plane source(100, 100, [](int c, int r) { return c == 50 && r == 50 ? 0.0f : 100.0f; });
  const Plane target(20, 100, [](int, int) { return 100.0f; });
  const intRect rect{45, 45, 10, 10};
  const Outcome run = runFast(rect, source, target, true);
  ASSERT_TRUE(run.result);
  // The source mean is 99.96, so its mask is 1 everywhere but at (50, 50). Against an all-zero
  // target only that pixel agrees, giving 1 at each offset. If the target's pixels counted as
  // above, shifts with dx <= -6 would bring them under the window and score more.
  EXPECT_EQ(*run.result, (MatchResult{0, 0, 1, fullCount(rect)}));
}

TEST(TemplateMatching, OutsideTheTargetCountsAsBelowThreshold) {
  // All pixels above the threshold. The template window (columns 20..69, rows 0..49) lies
  // in the source; the 60 x 60 target holds all its shifted pixels only for dx <= -10 and
  // dy >= 0. Were the outside counted as above, (0, 0) would score full.
  const Plane source(100, 60, [](int, int) { return 100.0f; });
  const Plane target(60, 60, [](int, int) { return 100.0f; });
  const Outcome run = runFast({40, 20, 10, 10}, source, target, false, 50.0f);
  ASSERT_TRUE(run.result);
  // Full scores occur for dx from -20 to -10 and dy from 0 to 10, and the smallest of these
  // offsets is (-10, 0). At (0, 0), columns 60..69 fall outside the target and cost 10 x 50 = 500
  // pixels.
  EXPECT_EQ(*run.result, (MatchResult{-10, 0, 50 * 50, 50 * 50}));
}

// Fast and reference agree on result and log over random planes, rectangles and settings.
struct RandomCase {
  // The state shared by all the draws below: adding, removing or reordering one changes the cases
  // that follow it.
  std::mt19937 random;
  explicit RandomCase(unsigned seed) : random(seed) {}
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random); }

  // Six in ten sides are at most 45 and three in ten 46 to 80. As a window is about 40 wider than
  // its rectangle, clipping is common.
  int side() {
    const int kind = uniform(0, 9);
    if (kind < 6) return uniform(1, 45);
    if (kind < 9) return uniform(46, 80);
    return uniform(60, 140);
  }
  Plane plane(int w, int h) {
    const int style = uniform(0, 3);
    const int ox = uniform(0, 50), oy = uniform(0, 50);
    const float level = float(uniform(0, 4)) * 25.0f;
    // Styles 2 and 3 both give texture, so half the planes are textured. Style 1 draws a number
    // per pixel, which moves the generator on by an amount that depends on the plane's size.
    Plane p(w, h, [&](int c, int r) {
      switch (style) {
        case 0:
          return level;  // flat
        case 1:
          return float(uniform(0, 3)) * 25.0f;  // few values: many ties
        default:
          return texture(c + ox, r + oy);  // textured
      }
    });
    // A NaN compares false with any threshold, and infinities can swamp a mean, so fast and
    // reference have to treat such pixels alike.
    if (chance(0.2)) {  // a few non-numbers and infinities
      const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
      for (int k = uniform(1, 3); k > 0 && !p.pixels.empty(); --k)
        p.pixels[uniform(0, int(p.pixels.size()) - 1)] = specials[uniform(0, 2)];
    }
    return p;
  }
  // The window can end 25 columns before the plane or start 5 columns past it, and likewise for
  // rows, so wholly outside placements occur as well as clipped ones. Sizes go down to -3.
  intRect rect(const Plane& p) {
    const int w = uniform(-3, 30), h = uniform(-3, 30);
    return {uniform(-w - 45, p.width + 25), uniform(-h - 45, p.height + 25), w, h};
  }
  // Half the time the threshold is a pixel's own value, so that exact equality with the threshold
  // is exercised; it may then also be a NaN or an infinity.
  float manual(const Plane& p) {
    if (chance(0.5) && !p.pixels.empty()) return p.pixels[uniform(0, int(p.pixels.size()) - 1)];
    return float(uniform(0, 200));
  }
};

TEST(TemplateMatching, FastAgreesWithReferenceOnRandomCases) {
  RandomCase g(20260305);
  const int cases = 2500 / kCaseScale;
  for (int k = 0; k < cases; ++k) {
    const Plane source = g.plane(g.side(), g.side());
    // Seven in ten targets share the source's size; the others are clipped differently from the
    // source.
    const Plane target = g.chance(0.7) ? g.plane(source.width, source.height) : g.plane(g.side(), g.side());
    const intRect rect = g.rect(source);
    const bool automatic = g.chance(0.5);
    const float manual = g.manual(source);
    expectOnEveryPath(
        runReference(rect, source, target, automatic, manual),
        [&] { return runFast(rect, source, target, automatic, manual); }, describe(k, rect, source, target));
    // A failed ASSERT in the helper returns only from the helper; without this check the loop
    // would go on reporting further cases.
    if (HasFatalFailure()) return;
  }
}

TEST(TemplateMatching, AgreesWithReferenceAroundWordAndBlockSizes) {
  // Template widths on both sides of one and two 64-bit words, and widths whose last word
  // holds few bits (folded, several rows to a word: 140 = 2 * 64 + 12, 70 = 64 + 6),
  // heights through every remainder of the inner loop's blocks of 16 and 8 rows and of the
  // folds; the content shifted by (5, -3) and cut by the far edges, so that edge columns
  // and rows take part. (Narrow windows cut by an edge fold within one word: see the
  // edge-distance test.)
  const Plane source(230, 120, texture);
  const Plane target(230, 120, [](int c, int r) { return texture(c - 5, r + 3); });
  for (int w : {4, 23, 24, 25, 30, 87, 88, 89, 100})
    for (int h = -2; h <= 17; h += kCaseScale == 1 ? 1 : 3) {
      // The grown heights run from 38 to 57. The first row moves with h % 5, which is negative for
      // negative h, so y lies between 28 and 34.
      const intRect rect{45, 30 + h % 5, w, h};
      // Alternates automatic and manual thresholds over the grid, so that neighbouring sizes use
      // different modes.
      const bool automatic = (w + h) % 2 == 0;
      expectOnEveryPath(
          runReference(rect, source, target, automatic, 110.0f),
          [&] { return runFast(rect, source, target, automatic, 110.0f); },
          std::to_string(w) + " x " + std::to_string(h));
      if (HasFatalFailure()) return;
    }
}

TEST(TemplateMatching, AgreesWithReferenceAtEveryDistanceFromEachEdge) {
  const Plane source(131, 97, texture);
  const Plane target(131, 97, [](int c, int r) { return texture(c + 2, r - 1); });
  const int w = 9, h = 7;
  // With w = 9, x = -29 puts the window's end at column 0, the first placement that is empty,
  // while x = -10 still leaves 19 columns.
  std::vector<int> distances = {-w - 41, -w - 21, -w - 20, -w - 1, -w, -5, -1};  // partly and wholly outside
  for (int d = 0; d <= 41; d += kCaseScale == 1 ? 1 : 5) distances.push_back(d);
  for (int d : distances) {
    // The same distance is applied to the left, right, top and bottom edge in turn, while the
    // other coordinate keeps clear of its edges.
    const intRect rects[] = {
        {d, 40, w, h}, {source.width - w - d, 40, w, h}, {45, d, w, h}, {45, source.height - h - d, w, h}};
    for (const intRect& rect : rects) {
      {
        const bool automatic = (d & 1) == 0;  // both modes, alternately: the reference is slow
        const Outcome fast = runFast(rect, source, target, automatic, 110.0f);
        const Outcome reference = runReference(rect, source, target, automatic, 110.0f);
        ASSERT_TRUE(fast.result && reference.result);
        ASSERT_EQ(*fast.result, *reference.result) << "distance " << d << " at " << rect.x << ", " << rect.y;
        ASSERT_EQ(fast.log, reference.log) << "distance " << d;
        // From 40 on, both the margin of 20 and a shift of 20 fit before the edge, so the count is
        // the whole (9 + 40) x (7 + 40) = 2303.
        if (d >= 40) {
          EXPECT_EQ(fast.result->pixelCount, fullCount(rect));
        }
      }
    }
  }
}

// One helper for both implementations, chosen by the last flag, so that they are called with
// identical arguments.
Outcome runGradients(const intRect& rect, const Plane& source, const Plane& target, bool automatic, float manual,
                     bool fast) {
  LineLog log;
  Outcome run;
  run.result =
      fast ? calculateMotionOffsetOnGradients(rect, source.view(), target.view(), automatic, manual, log)
           : calculateMotionOffsetOnGradientsReference(rect, source.view(), target.view(), automatic, manual, log);
  run.log = log.lines;
  return run;
}

TEST(GradientMatching, FollowsTheGradientShift) {
  const Plane source(160, 150, texture);
  const Plane target(160, 150, [](int c, int r) { return texture(c - 4, r + 2); });
  const intRect rect{60, 55, 35, 30};
  const Outcome run = runGradients(rect, source, target, false, 20.0f, true);
  ASSERT_TRUE(run.result);
  // Gradients move with the content, so the masks agree fully at (4, -2): 75 x 70 = 5250. The
  // shifted windows stay at least 15 pixels from the edges, so border treatment plays no part.
  EXPECT_EQ(*run.result, (MatchResult{4, -2, fullCount(rect), fullCount(rect)}));
  EXPECT_EQ(run.log.at(0), "threshold: 20.000000\n");
}

TEST(GradientMatching, RegionFilterAgreesWithWholePlaneFilter) {
  RandomCase g(7);
  const int cases = 600 / kCaseScale;
  for (int k = 0; k < cases; ++k) {
    const Plane source = g.plane(g.side(), g.side());
    const Plane target = g.chance(0.7) ? g.plane(source.width, source.height) : g.plane(g.side(), g.side());
    const intRect rect = g.rect(source);
    const bool automatic = g.chance(0.5);
    // A whole number from 0 to 80, so unlike manual() it is never a NaN or an infinity; those
    // reach this test only through the pixels.
    const float manual = float(g.uniform(0, 80));
    expectOnEveryPath(
        runGradients(rect, source, target, automatic, manual, false),
        [&] { return runGradients(rect, source, target, automatic, manual, true); }, describe(k, rect, source, target));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vantrel
