// The doubtful-match flag against truth: a set of steps with known motion, and the
// listener that puts each step's quality on its copy.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "analysis/match_confidence.h"
#include "base/portable_random.h"
#include "analysis/template_matching.h"
#include "analysis/template_matching_kernels.h"
#include "analysis/template_matching_reference.h"
#include "dicom/phantom.h"
#include "host/numbers.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

struct NullLog : LogSink {
  void appendPanel(std::string_view) override {}
};

constexpr std::int32_t kSide = kPhantomSize;

std::uint32_t mix(std::uint32_t a, std::uint32_t b) { return portableHash(a, b + 0x7F4A7C15u, 0); }

// A small, portable random source (the standard distributions differ between libraries).
struct Dice {
  std::uint32_t state;
  std::uint32_t next() { return state = mix(state, 0xA5A5u); }
  std::int32_t between(std::int32_t lo, std::int32_t hi) {  // inclusive
    return lo + static_cast<std::int32_t>(next() % static_cast<std::uint32_t>(hi - lo + 1));
  }
  double unit() { return hashUnit(next()); }
};

using Plane = std::vector<float>;

// The plane moved by (dx, dy): content at (j, i) comes from (j - dx, i - dy); what comes
// in from beyond the plane is the nearest edge pixel.
Plane shifted(const Plane& p, std::int32_t dx, std::int32_t dy) {
  Plane out(p.size());
  for (std::int32_t i = 0; i < kSide; ++i)
    for (std::int32_t j = 0; j < kSide; ++j) {
      const std::int32_t sj = std::clamp(j - dx, 0, kSide - 1), si = std::clamp(i - dy, 0, kSide - 1);
      out[static_cast<std::size_t>(i) * kSide + j] = p[static_cast<std::size_t>(si) * kSide + sj];
    }
  return out;
}

// Uniform noise of the given amplitude, different for every seed, rounded like a scanner's.
Plane noisy(Plane p, double amplitude, std::uint32_t seed) {
  for (std::size_t k = 0; k < p.size(); ++k) {
    const double u = hashUnit(mix(seed, static_cast<std::uint32_t>(k))) - 0.5;
    p[k] = static_cast<float>(std::floor(p[k] + 2.0 * amplitude * u + 0.5));
  }
  return p;
}

struct ValidationCase {
  std::string kind;
  bool gradient = false;
  Plane source, target;
  intRect rect;
  std::int32_t truthDx = 0, truthDy = 0;
};

ValidationCase start(std::string kind, bool gradient) {
  ValidationCase c;
  c.kind = std::move(kind);
  c.gradient = gradient;
  return c;
}

struct Outcome {
  std::string kind;
  bool gradient = false;
  double error = 0;  // px between the step's offset and the truth
  MatchQuality quality;
};

const Phantom& phantom() {
  static const Phantom p = makePhantom({1, 24});
  return p;
}

const Plane& phantomPlane(std::int32_t t) {
  static std::map<std::int32_t, Plane> planes;
  auto it = planes.find(t);
  if (it == planes.end()) {
    const SeriesImage& image = *phantom().images[static_cast<std::size_t>(t)];
    it = planes.emplace(t, Plane(image.fImage(), image.fImage() + kSide * kSide)).first;
  }
  return it->second;
}

Outcome run(const ValidationCase& c) {
  NullLog log;
  MatchScores details;
  const PlaneView a{c.source.data(), kSide, kSide}, b{c.target.data(), kSide, kSide};
  const auto found = c.gradient ? calculateMotionOffsetOnGradients(c.rect, a, b, true, 0.0f, log, &details)
                                : calculateMotionOffset(c.rect, a, b, true, 0.0f, log, &details);
  const MatchStep step{0,
                       1,
                       c.gradient,
                       found->dx,
                       found->dy,
                       found->score,
                       found->pixelCount,
                       details.scores,
                       details.templateOnes,
                       details.searchOnes,
                       details.searchPixels};
  return {c.kind, c.gradient, std::hypot(found->dx - c.truthDx, found->dy - c.truthDy), assessMatch(step)};
}

intRect square(std::int32_t cx, std::int32_t cy, std::int32_t size) {
  return {cx - size / 2, cy - size / 2, size, size};
}

// Places on the phantom: textured tissue, the body's outline, air.
constexpr std::int32_t kTissue[][2] = {{100, 150}, {152, 110}, {90, 100}, {170, 170}, {128, 128}, {130, 200}};
constexpr std::int32_t kOutline[][2] = {{20, 134}, {128, 38}, {236, 134}, {128, 230}};
constexpr std::int32_t kSizes[] = {12, 24, 40};

// The steps with known motion, for raw and gradient matching. `perKind` steps of each kind
// and matching.
void forEachCase(int perKind, const std::function<void(const ValidationCase&)>& visit) {
  Dice dice{12345u};
  for (const bool gradient : {false, true}) {
    auto tissueCase = [&](const std::string& kind, std::int32_t tdx, std::int32_t tdy, double extraNoise,
                          const std::int32_t(&place)[2]) {
      // Two time points of the phantom; the target moved further so that the truth is (tdx, tdy).
      const std::int32_t ta = dice.between(0, 23), tb = dice.between(0, 23);
      const Point2D sa = phantomShift(ta), sb = phantomShift(tb);
      const auto ex = static_cast<std::int32_t>(tdx - (sb.x - sa.x)),
                 ey = static_cast<std::int32_t>(tdy - (sb.y - sa.y));
      ValidationCase c = start(kind, gradient);
      c.source = noisy(phantomPlane(ta), extraNoise, dice.next());
      c.target = noisy(shifted(phantomPlane(tb), ex, ey), extraNoise, dice.next());
      c.rect = square(place[0] + static_cast<std::int32_t>(sa.x), place[1] + static_cast<std::int32_t>(sa.y),
                      kSizes[dice.between(0, 2)]);
      c.truthDx = tdx;
      c.truthDy = tdy;
      visit(c);
    };
    auto tissuePlace = [&]() -> const std::int32_t(&)[2] { return kTissue[dice.between(0, 5)]; };
    // What consecutive images of a breathing patient mostly show.
    for (int k = 0; k < perKind; ++k)
      tissueCase("tissue, motion within 3 px", dice.between(-3, 3), dice.between(-3, 3), 0.0, tissuePlace());
    for (int k = 0; k < perKind; ++k)
      tissueCase("tissue, motion within 15 px", dice.between(-15, 15), dice.between(-15, 15), 0.0, tissuePlace());
    for (int k = 0; k < perKind; ++k) {
      const std::int32_t far = dice.next() % 2 ? dice.between(16, 18) : -dice.between(16, 19);
      const bool onX = dice.next() % 2;
      const std::int32_t other = dice.between(-15, 15);
      tissueCase("tissue, motion 16 to 19 px", onX ? far : other, onX ? other : far, 0.0, tissuePlace());
    }
    for (int k = 0; k < perKind; ++k) {
      const std::int32_t far = (dice.next() % 2 ? 1 : -1) * dice.between(21, 40);
      const bool onX = dice.next() % 2;
      const std::int32_t other = dice.between(-15, 15);
      tissueCase("tissue, motion beyond 20 px", onX ? far : other, onX ? other : far, 0.0, tissuePlace());
    }
    // Noise from 1 % to half of the tissue's contrast (about 500), evenly on a log scale.
    for (int k = 0; k < perKind; ++k)
      tissueCase("tissue under noise", dice.between(-15, 15), dice.between(-15, 15), 5.0 * std::pow(50.0, dice.unit()),
                 tissuePlace());
    for (int k = 0; k < perKind; ++k)
      tissueCase("body outline", dice.between(-15, 15), dice.between(-15, 15), 0.0, kOutline[dice.between(0, 3)]);
    // Flat and low-texture regions: whatever the motion, the picture hardly shows it.
    for (int k = 0; k < perKind; ++k) {
      ValidationCase c = start("flat region with noise", gradient);
      const double amplitude = dice.between(0, 3) == 0 ? 0.0 : 1.0 + 6.0 * dice.unit();
      c.source = noisy(Plane(kSide * kSide, 500.0f), amplitude, dice.next());
      c.target = noisy(Plane(kSide * kSide, 500.0f), amplitude, dice.next());
      c.rect = square(dice.between(40, 216), dice.between(40, 216), kSizes[dice.between(0, 2)]);
      c.truthDx = dice.between(-15, 15);
      c.truthDy = dice.between(-15, 15);
      visit(c);
    }
    for (int k = 0; k < perKind; ++k) {
      // The phantom's texture at a twentieth of its contrast under noise of its full contrast.
      ValidationCase c = start("low texture under noise", gradient);
      const std::int32_t tdx = dice.between(-15, 15), tdy = dice.between(-15, 15);
      Plane faint = phantomPlane(0);
      for (float& v : faint) v = 500.0f + 0.05f * (v - 500.0f);
      c.source = noisy(faint, 20.0, dice.next());
      c.target = noisy(shifted(faint, tdx, tdy), 20.0, dice.next());
      c.rect = square(kTissue[dice.between(0, 5)][0], kTissue[dice.between(0, 5)][1], kSizes[dice.between(0, 2)]);
      c.truthDx = tdx;
      c.truthDy = tdy;
      visit(c);
    }
  }
  // The phantom's own steps on its lesion, raw and gradient, as the demo propagates them.
  for (const bool gradient : {false, true}) {
    for (std::int32_t t = 1; t < 24; ++t) {
      ValidationCase c = start("lesion, the phantom's own steps", gradient);
      c.source = phantomPlane(t - 1);
      c.target = phantomPlane(t);
      const Point2D s = phantomShift(t - 1), d = phantomShift(t);
      c.rect = square(152 + static_cast<std::int32_t>(s.x), 110 + static_cast<std::int32_t>(s.y), 26);
      c.truthDx = static_cast<std::int32_t>(d.x - s.x);
      c.truthDy = static_cast<std::int32_t>(d.y - s.y);
      visit(c);
    }
  }
}

// The table of docs/results.md: caught (copies more than 2 px off that are flagged) and false
// alarms (copies within 1 px that are flagged), per kind of step and matching.
TEST(MatchConfidence, FlagCatchesWrongCopiesAndSparesRightOnes) {
  struct Tally {
    std::int64_t wrong = 0, caught = 0, right = 0, alarms = 0;
  };
  std::vector<std::pair<std::string, Tally>> kinds;
  Tally all;
  std::int64_t steps = 0;
  forEachCase(40, [&](const ValidationCase& c) {
    const Outcome o = run(c);
    const std::string name = o.kind + (o.gradient ? " | gradient" : " | raw");
    auto it = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == name; });
    if (it == kinds.end()) it = kinds.insert(kinds.end(), {name, {}});
    for (Tally* t : {&it->second, &all}) {
      if (o.error > 2.0) ++t->wrong, t->caught += o.quality.doubtful;
      if (o.error <= 1.0) ++t->right, t->alarms += o.quality.doubtful;
    }
    ++steps;
  });
  auto row = [](const std::string& name, const Tally& t) {
    std::cout << "| " << name << " | " << t.caught << " / " << t.wrong << " | " << t.alarms << " / " << t.right
              << " |\n";
  };
  for (const auto& [name, t] : kinds) row(name, t);
  row("all " + std::to_string(steps) + " steps", all);
  EXPECT_GE(steps, 500);
  EXPECT_GE(all.caught * 100, all.wrong * 95);
  EXPECT_LE(all.alarms * 100, all.right * 5);
}

// The best score of the offsets more than 2 px from (dx, dy), in the plain table.
std::int64_t bestRival(const std::vector<std::int64_t>& scores, std::int32_t dx, std::int32_t dy) {
  std::int64_t best = 0;
  for (std::int32_t y = -20; y < 20; ++y)
    for (std::int32_t x = -20; x < 20; ++x)
      if ((x - dx) * (x - dx) + (y - dy) * (y - dy) > 4)
        best = std::max(best, scores[static_cast<std::size_t>((y + 20) * 40 + x + 20)]);
  return best;
}

// What the fast matcher hands a judging host is the plain algorithm's to the bit: the mask
// fill, the judgement, and every score except those it gave up on, which must lie below the
// best rival of the best offset. Planes of odd sizes, rectangles at, across and past every
// edge; noise, flat planes and moved smooth blocks, on which many offsets are given up on;
// on every kernel path this processor has.
TEST(MatchScores, FastAgreesWithReferenceOnRandomCases) {
  Dice dice{777u};
  enum Kind { noise, flat, blocks };
  auto randomPlane = [&](Kind kind, std::int32_t w, std::int32_t h, std::uint32_t seed, std::int32_t dx,
                         std::int32_t dy) {
    Plane p(static_cast<std::size_t>(w) * h);
    for (std::int32_t i = 0; i < h; ++i)
      for (std::int32_t j = 0; j < w; ++j) {
        const auto at = static_cast<std::uint32_t>(i * w + j);
        const auto block =
            mix(static_cast<std::uint32_t>((j - dx + 64) >> 3), static_cast<std::uint32_t>((i - dy + 64) >> 3) + seed);
        p[static_cast<std::size_t>(at)] = kind == flat    ? 7.0f
                                          : kind == noise ? static_cast<float>(mix(seed, at) % 50u)
                                                          : static_cast<float>(block % 50u + mix(seed, at) % 4u);
      }
    return p;
  };
  std::int64_t givenUp = 0;
  const KernelPath saved = kernelPath();
  for (int k = 0; k < 400; ++k) {
    const std::int32_t w = dice.between(1, 150), h = dice.between(1, 150);
    const auto kind = static_cast<Kind>(dice.between(0, 9) == 0 ? flat : dice.between(0, 1) == 0 ? noise : blocks);
    const std::uint32_t seed = dice.next() % 1000u;
    const Plane source = randomPlane(kind, w, h, seed, 0, 0);
    const bool sameSize = dice.between(0, 3) != 0;
    const std::int32_t tw = sameSize ? w : dice.between(1, 150), th = sameSize ? h : dice.between(1, 150);
    const Plane target = randomPlane(kind, tw, th, seed, dice.between(-25, 25), dice.between(-25, 25));
    const intRect rect{dice.between(-70, w + 10), dice.between(-70, h + 10), dice.between(0, 60), dice.between(0, 60)};
    const bool automatic = dice.between(0, 1) == 1, gradient = dice.between(0, 1) == 1;
    const PlaneView a{source.data(), w, h}, b{target.data(), tw, th};
    NullLog log;
    MatchScores reference;
    const auto r = gradient ? calculateMotionOffsetOnGradientsReference(rect, a, b, automatic, 25.0f, log, &reference)
                            : calculateMotionOffsetReference(rect, a, b, automatic, 25.0f, log, &reference);
    for (KernelPath path : {KernelPath::portable, KernelPath::avx2, KernelPath::popcnt}) {
      if (!setKernelPath(path)) continue;
      MatchScores fast;
      const auto f = gradient ? calculateMotionOffsetOnGradients(rect, a, b, automatic, 25.0f, log, &fast)
                              : calculateMotionOffset(rect, a, b, automatic, 25.0f, log, &fast);
      SCOPED_TRACE("case " + std::to_string(k) + (gradient ? " gradient" : " raw") + " path " +
                   std::to_string(static_cast<int>(path)));
      ASSERT_EQ(f, r);
      ASSERT_EQ(fast.templateOnes, reference.templateOnes);
      ASSERT_EQ(fast.searchOnes, reference.searchOnes);
      ASSERT_EQ(fast.searchPixels, reference.searchPixels);
      ASSERT_EQ(fast.scores.size(), reference.scores.size());
      auto stepOf = [&](const MatchScores& d) {
        return MatchStep{0,
                         1,
                         gradient,
                         r->dx,
                         r->dy,
                         r->score,
                         r->pixelCount,
                         d.scores,
                         d.templateOnes,
                         d.searchOnes,
                         d.searchPixels};
      };
      const MatchQuality judged = assessMatch(stepOf(fast)), truth = assessMatch(stepOf(reference));
      ASSERT_EQ(judged.reason, truth.reason);
      ASSERT_EQ(judged.confidence, truth.confidence);
      ASSERT_EQ(judged, truth);
      if (r->pixelCount == 0) continue;
      ASSERT_EQ(fast.scores.size(), 1600u);
      const std::int64_t rival = bestRival(reference.scores, r->dx, r->dy);
      ASSERT_EQ(bestRivalScore(fast.scores, r->dx, r->dy), rival);
      for (std::size_t o = 0; o < 1600; ++o) {
        if (fast.scores[o] == reference.scores[o]) continue;
        ASSERT_LT(fast.scores[o], 0) << "offset " << o;
        ASSERT_LT(reference.scores[o], rival) << "offset " << o;
        ++givenUp;
      }
    }
  }
  setKernelPath(saved);
  EXPECT_GT(givenUp, 0) << "no case gave up on an offset";
}

// The best rival read from a table, for every best offset, those on and past the table's
// edges included, on every path: a table of random scores, some negative (given up on), and
// the highest at each offset in turn around the best one, near it or not.
TEST(MatchScores, BestRivalScoreReadsEveryOffsetFarFromTheBest) {
  Dice dice{99u};
  std::vector<std::int64_t> scores(1600);
  for (std::int64_t& s : scores) s = static_cast<std::int64_t>(dice.between(0, 3000)) - 500;
  const KernelPath saved = kernelPath();
  for (KernelPath path : {KernelPath::portable, KernelPath::avx2, KernelPath::popcnt}) {
    if (!setKernelPath(path)) continue;
    for (std::int32_t dy = -22; dy < 22; ++dy)
      for (std::int32_t dx = -22; dx < 22; ++dx)
        for (std::int32_t y = std::max(dy - 3, -20); y <= std::min(dy + 3, 19); ++y)
          for (std::int32_t x = std::max(dx - 3, -20); x <= std::min(dx + 3, 19); ++x) {
            std::int64_t& probe = scores[static_cast<std::size_t>((y + 20) * 40 + x + 20)];
            const std::int64_t kept = probe;
            probe = 5000;
            ASSERT_EQ(bestRivalScore(scores, dx, dy), bestRival(scores, dx, dy))
                << dx << ", " << dy << " at " << x << ", " << y;
            probe = kept;
          }
  }
  setKernelPath(saved);
}

// Each reason on a small scene that shows it; a clear match is not doubtful.
TEST(MatchConfidence, NamesWhyAMatchIsDoubtful) {
  constexpr std::int32_t w = 160;
  auto plane = [](const std::function<float(int, int)>& value) {
    Plane p(static_cast<std::size_t>(w) * w);
    for (int i = 0; i < w; ++i)
      for (int j = 0; j < w; ++j) p[static_cast<std::size_t>(i) * w + j] = value(j, i);
    return p;
  };
  auto blocks = [](int x, int y) {
    return static_cast<float>(mix(static_cast<std::uint32_t>(x >> 2), static_cast<std::uint32_t>(y >> 2)) % 200u);
  };
  // Bars 6 px apart: every sixth offset matches as well as the true one.
  auto bars = [](int x, int) { return ((x % 6) + 6) % 6 < 3 ? 100.0f : 0.0f; };
  struct Case {
    const char* what;
    std::function<float(int, int)> source, target;
    intRect rect;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"textured, moved (4, -3)", blocks, [&](int x, int y) { return blocks(x - 4, y + 3); }, {60, 60, 30, 30}, ""},
      {"constant planes",
       [](int, int) { return 9.0f; },
       [](int, int) { return 9.0f; },
       {60, 60, 30, 30},
       "flat window"},
      {"window wholly outside", blocks, blocks, {400, 400, 10, 10}, "no pixel compared"},
      {"repeating bars", bars, [&](int x, int y) { return bars(x - 2, y); }, {60, 60, 30, 30}, "no distinct peak"},
      {"textured, moved 19 px",
       blocks,
       [&](int x, int y) { return blocks(x - 19, y); },
       {60, 60, 30, 30},
       "at the search limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Plane source = plane(c.source), target = plane(c.target);
    NullLog log;
    MatchScores details;
    const auto found =
        calculateMotionOffset(c.rect, {source.data(), w, w}, {target.data(), w, w}, true, 0.0f, log, &details);
    const MatchStep step{3,
                         4,
                         false,
                         found->dx,
                         found->dy,
                         found->score,
                         found->pixelCount,
                         details.scores,
                         details.templateOnes,
                         details.searchOnes,
                         details.searchPixels};
    const MatchQuality q = assessMatch(step);
    EXPECT_EQ(q.reason, c.reason);
    EXPECT_EQ(q.doubtful, *c.reason != '\0');
    EXPECT_EQ(q.dx, found->dx);
    EXPECT_EQ(q.score, found->score);
    EXPECT_GE(q.confidence, 0.0);
    EXPECT_LE(q.confidence, 1.0);
    if (!q.doubtful) {
      EXPECT_GT(q.confidence, 0.9);
    }
    if (q.reason == "no distinct peak") {
      EXPECT_LT(q.confidence, 0.2);
    }
  }
}

float blocky(int x, int y) {
  return static_cast<float>(mix(static_cast<std::uint32_t>(x >> 2), static_cast<std::uint32_t>(y >> 2)) % 200u);
}

// A listening host gets one call per motion-corrected step and the copy its quality;
// the log is the same with and without a listener, and without one nothing is kept.
TEST(MatchObserver, SeesEveryStepAndChangesNothing) {
  auto runOnce = [](bool listen, std::vector<RoiPtr>& copies, std::vector<MatchQualityRecorder::Step>& seen) {
    auto viewer = std::make_shared<ViewerController>();
    for (int k = 0; k < 4; ++k)
      viewer->addImage(testing::makeImage(128, 128, 1.0, [k](int x, int y) { return blocky(x - 2 * k, y + k); }));
    testing::Scene scene(viewer);
    MatchQualityRecorder recorder;
    if (listen) scene.host.setMatchObserver(&recorder);
    PropagationController controller(scene.host);
    testing::HeadlessOutlets outlets;
    outlets.connect(controller);
    outlets.useMotionCorrectionCheckBox.setState(kOnState);
    scene.add(1, testing::makeRectangle({50, 50, 20, 20}), true);
    viewer->setDisplayedImage(1);
    auto sender = testing::button("entireSeries");
    controller.propagateROIinSeries(sender.get());
    for (int k : {0, 2, 3}) copies.push_back(scene.rois(k).at(0));
    seen = recorder.steps();
    return outlets.panelText.string();
  };
  std::vector<RoiPtr> listened, plain;
  std::vector<MatchQualityRecorder::Step> seen, none;
  EXPECT_EQ(runOnce(true, listened, seen), runOnce(false, plain, none));
  EXPECT_TRUE(none.empty());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].fromImage, 1);
  EXPECT_EQ(seen[0].toImage, 2);
  EXPECT_EQ(seen[2].toImage, 0);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_FALSE(plain[k]->matchQuality().has_value());
    EXPECT_EQ(plain[k]->rect(), listened[k]->rect());
    ASSERT_TRUE(listened[k]->matchQuality().has_value());
    EXPECT_FALSE(listened[k]->matchQuality()->doubtful);
  }
  EXPECT_EQ(seen[0].quality, *listened[1]->matchQuality());
  EXPECT_EQ(seen[0].quality.dx, 2);
  EXPECT_EQ(seen[0].quality.dy, -1);

  // A copy moved afterwards (a move button, a drag) no longer sits where it was judged.
  listened[0]->roiMove({0, 0}, true);
  EXPECT_TRUE(listened[0]->matchQuality().has_value());
  listened[0]->roiMove({1, 0}, true);
  EXPECT_FALSE(listened[0]->matchQuality().has_value());
}

}  // namespace
}  // namespace vantrel
