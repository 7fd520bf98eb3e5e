// The copies' judgement: against truth on synthetic series of known motion, propagated as
// the program does, and the rules of the chain, the image's edge and the search limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <string>

#include "analysis/copy_judgement.h"
#include "analysis/match_confidence.h"
#include "tests/fixtures.h"
#include "tests/known_truth.h"

namespace vantrel {
namespace {

// Every kind, raw and gradient: copies more than 2 px off are caught, copies within 1 px
// spared. Rows short of wrong or right copies take more series of their kind; one that
// still has too few does not say enough for a share.
TEST(KnownTruth, CopiesOffTheTruthAreDoubtfulAndRightOnesAreNot) {
  // The whole set takes about 1.3 s, some 13 s under the sanitizers.
  const truth::Evaluation e = truth::evaluate(12, 4);
  std::cout << truth::markdownTable(e);
  std::int64_t copies = 0;
  for (std::size_t k = 0; k < e.tallies.size(); ++k) {
    const truth::Tally& t = e.tallies[k];
    const std::string name = truth::seriesKinds()[k / 2] + (k % 2 ? " | gradient" : " | raw");
    SCOPED_TRACE(name);
    if (t.wrong >= truth::kEnoughWrong) {
      EXPECT_GE(static_cast<double>(t.caught), 0.95 * static_cast<double>(t.wrong));
    }
    if (t.right >= truth::kEnoughRight) {
      EXPECT_LE(static_cast<double>(t.flagged), 0.05 * static_cast<double>(t.right));
    }
    copies += t.copies;
  }
  EXPECT_GE(e.series, 100);
  EXPECT_GE(copies, 5000);
}

MatchQuality clearStep(std::int32_t dx, std::int32_t dy) {
  MatchQuality q;
  q.dx = dx;
  q.dy = dy;
  q.score = 900;
  q.pixelCount = 1000;
  q.scoreRatio = 0.9;
  q.confidence = 0.95;
  return q;
}

AnchorAgreement agreement(double margin, double ratio) {
  AnchorAgreement a;
  a.compared = 1000;
  a.margin = margin;
  a.ratio = ratio;
  a.chance = 0.5;
  return a;
}

// The rules on their own: a table of a step, the copy it was made from, where the copy
// lies, and what the prime ROI's picture says there.
TEST(CopyJudgement, ChainEdgeAndSearchLimitRules) {
  MatchQuality doubtfulSource = clearStep(1, 0);
  doubtfulSource.doubtful = true;
  doubtfulSource.reason = "no distinct peak";
  doubtfulSource.doubtfulFrom = 7;
  doubtfulSource.chainSteps = 3;
  doubtfulSource.chainDx = 4;
  MatchQuality limit = clearStep(19, 0);
  limit.doubtful = true;
  limit.reason = "at the search limit";
  MatchQuality indistinct = clearStep(1, 1);
  indistinct.doubtful = true;
  indistinct.reason = "no distinct peak";
  indistinct.confidence = 0.2;
  struct Case {
    const char* what;
    MatchQuality step;
    std::optional<MatchQuality> source;
    Point2D centroid;
    std::optional<AnchorAgreement> anchor;
    const char* reason;
    std::optional<AnchorAgreement> atMedian = std::nullopt;
    SecondLook second = {};
  };
  MatchQuality indistinctSteady = indistinct;
  indistinctSteady.dx = 1, indistinctSteady.dy = 0;
  const std::vector<Case> cases = {
      {"clear step from the prime ROI", clearStep(2, 1), std::nullopt, {50, 50}, std::nullopt, ""},
      {"made from a doubtful copy",
       clearStep(2, 1),
       doubtfulSource,
       {50, 50},
       std::nullopt,
       "made from a doubtful copy"},
      {"made from a doubtful copy, the prime ROI not found there",
       clearStep(2, 1),
       doubtfulSource,
       {50, 50},
       agreement(0.5, 0.6),
       "made from a doubtful copy"},
      {"made from a doubtful copy, the prime ROI found there again",
       clearStep(2, 1),
       doubtfulSource,
       {50, 50},
       agreement(5.0, 0.9),
       ""},
      {"centre left of the image", clearStep(-3, 0), std::nullopt, {-0.5, 50}, std::nullopt, "outside the image"},
      {"centre below the image", clearStep(0, 3), std::nullopt, {50, 100.0}, agreement(5.0, 0.9), "outside the image"},
      {"centre on the last pixel", clearStep(0, 3), std::nullopt, {99.9, 99.9}, std::nullopt, ""},
      {"at the search limit, even where the prime ROI agrees",
       limit,
       std::nullopt,
       {50, 50},
       agreement(5.0, 0.9),
       "at the search limit"},
      {"indistinct step the prime ROI confirms", indistinct, clearStep(0, 0), {50, 50}, agreement(3.0, 0.85), ""},
      {"indistinct step the prime ROI does not confirm",
       indistinct,
       clearStep(-3, 0),
       {50, 50},
       agreement(0.3, 0.85),
       "no distinct peak"},
      {"chain drifted from the prime ROI",
       clearStep(1, 0),
       clearStep(1, 0),
       {50, 50},
       agreement(-4.0, 0.8),
       "drifted from the prime ROI"},
      {"after a clear step that goes on as the one before, nothing like the prime ROI",
       clearStep(1, 0),
       clearStep(1, 0),
       {50, 50},
       agreement(0.5, 0.52),
       ""},
      {"an indistinct step that goes on as the one before, nothing like the prime ROI",
       indistinctSteady,
       clearStep(1, 0),
       {50, 50},
       agreement(0.5, 0.52),
       "unlike the prime ROI"},
      {"a clear step 5 px from the one before",
       clearStep(6, 0),
       clearStep(1, 0),
       {50, 50},
       agreement(0.5, 0.52),
       "breaks from the motion before"},
      {"a chain's first step 4 px from no motion",
       clearStep(0, -4),
       std::nullopt,
       {50, 50},
       std::nullopt,
       "breaks from the motion before"},
      {"a clear step 5 px from the one before, the prime ROI found there",
       clearStep(6, 0),
       clearStep(1, 0),
       {50, 50},
       agreement(3.0, 0.85),
       ""},
      {"a clear step 5 px from the one before, matched back to the prime ROI",
       clearStep(6, 0),
       clearStep(1, 0),
       {50, 50},
       agreement(0.5, 0.6),
       "",
       std::nullopt,
       {true}},
      {"a clear step 5 px from the one before, matched back, nothing like the prime ROI",
       clearStep(6, 0),
       clearStep(1, 0),
       {50, 50},
       agreement(0.5, 0.52),
       "unlike the prime ROI",
       std::nullopt,
       {true}},
      {"indistinct step matched back to the prime ROI",
       indistinct,
       clearStep(0, 0),
       {50, 50},
       agreement(0.3, 0.85),
       "",
       std::nullopt,
       {true}},
      {"indistinct step 4 px from the one before, matched back to the prime ROI",
       indistinct,
       clearStep(-3, 0),
       {50, 50},
       agreement(0.3, 0.85),
       "no distinct peak",
       std::nullopt,
       {true}},
      {"indistinct step the smoothed pictures confirm",
       indistinct,
       clearStep(0, 0),
       {50, 50},
       agreement(0.3, 0.85),
       "",
       std::nullopt,
       {false, true}},
      {"made from a doubtful copy, the smoothed pictures confirm",
       clearStep(2, 1),
       doubtfulSource,
       {50, 50},
       agreement(0.5, 0.6),
       "",
       std::nullopt,
       {false, true}},
      {"clear chain, the smoothed pictures put the prime ROI 2-3 px away",
       clearStep(1, 0),
       clearStep(1, 0),
       {50, 50},
       agreement(-0.5, 0.8),
       "drifted from the prime ROI",
       std::nullopt,
       {false, false, true}},
      {"made from a doubtful copy, matched back to the prime ROI",
       clearStep(2, 1),
       doubtfulSource,
       {50, 50},
       agreement(0.5, 0.6),
       "made from a doubtful copy",
       std::nullopt,
       {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MatchQuality q = judgeCopy(c.step, 0.5, c.source, c.centroid, 100, 100, c.anchor, c.atMedian, c.second);
    EXPECT_EQ(q.reason, c.reason);
    EXPECT_EQ(q.doubtful, *c.reason != '\0');
    EXPECT_EQ(q.stepReason, c.step.reason);
    EXPECT_EQ(q.stepConfidence, c.step.confidence);
    if (q.doubtful) {
      EXPECT_LE(q.confidence, 0.5);
    }
    if (c.source) {
      EXPECT_EQ(q.chainSteps, c.source->chainSteps + 1);
      EXPECT_EQ(q.chainDx, c.source->chainDx + c.step.dx);
      EXPECT_EQ(q.doubtfulFrom, c.source->doubtfulFrom);
    }
  }
  MatchQuality chained = judgeCopy(clearStep(2, 1), 0.5, doubtfulSource, {50, 50}, 100, 100, std::nullopt);
  EXPECT_EQ(doubtText(chained), "made from a doubtful copy, since image 7");
}

// A jump past the search: the step that misses it and every later copy of its pass are
// doubtful, the later ones as made from a doubtful copy, and say where the doubt began.
TEST(CopyJudgement, DoubtPassesDownTheChainOfARealPropagation) {
  const std::size_t kind = static_cast<std::size_t>(
      std::find(truth::seriesKinds().begin(), truth::seriesKinds().end(), "motion past the search") -
      truth::seriesKinds().begin());
  const truth::TruthSeries series = truth::makeTruthSeries(kind, 1);
  const auto outcomes = truth::measureSeries(series, false);
  std::int64_t chained = 0;
  for (const truth::CopyOutcome& o : outcomes) {
    SCOPED_TRACE("image " + std::to_string(o.image));
    if (o.error > 2.0) {
      EXPECT_TRUE(o.quality.doubtful);
    }
    if (o.quality.reason == "made from a doubtful copy") {
      ++chained;
      EXPECT_GE(o.quality.doubtfulFrom, 0);
      EXPECT_NE(o.quality.doubtfulFrom, o.image);
    }
  }
  EXPECT_GT(chained, 0);
}

// Propagates the series' ROI through the plug-in's controller, `observer` listening (or
// none), as a user presses `button`; the log panel's text.
std::string propagateSeries(const truth::TruthSeries& series, MatchObserver* observer, const char* button,
                            bool gradient) {
  ViewerController& viewer = *series.viewer;
  for (auto& list : viewer.roiList()) list.clear();
  testing::Scene scene(series.viewer);
  scene.add(series.displayed, testing::makeRoi(series.prime->type(), series.prime->rect()), true);
  viewer.setDisplayedImage(series.displayed);
  scene.host.setMatchObserver(observer);
  PropagationController controller(scene.host);
  testing::HeadlessOutlets outlets;
  outlets.connect(controller);
  outlets.useMotionCorrectionCheckBox.setState(kOnState);
  outlets.useSobelCheckBox.setState(gradient ? kOnState : 0);
  auto sender = testing::button(button);
  controller.propagateROIinSeries(sender.get());
  scene.host.viewers().close(series.viewer);
  return outlets.panelText.string();
}

// Judging changes neither the log nor a copy: propagations with and without the listener,
// raw and gradient, on series of several kinds.
TEST(CopyJudgement, LogAndCopiesAreTheSameWithAndWithoutJudging) {
  for (std::size_t kind : {0u, 4u, 5u, 9u}) {
    const truth::TruthSeries series = truth::makeTruthSeries(kind, 2);
    for (const bool gradient : {false, true}) {
      SCOPED_TRACE(series.kind + (gradient ? " gradient" : " raw"));
      auto runOnce = [&](bool listen, std::vector<Rect2D>& rects) {
        MatchQualityRecorder recorder;
        const std::string log = propagateSeries(series, listen ? &recorder : nullptr, "entireSeries", gradient);
        for (const auto& list : series.viewer->roiList())
          for (const RoiPtr& roi : list) rects.push_back(roi->rect());
        return log;
      };
      std::vector<Rect2D> judged, plain;
      EXPECT_EQ(runOnce(true, judged), runOnce(false, plain));
      EXPECT_EQ(judged, plain);
      EXPECT_EQ(judged.size(), series.viewer->pixList().size());
    }
  }
}

// The judgement takes only the second looks whose answer can change it, and keeps the
// prime ROI's windows over a chain: every copy of series of every kind, raw and gradient,
// is judged as taking every second look on windows made afresh judges it.
TEST(CopyJudgement, SecondLooksLeftOutAndWindowsKeptChangeNoJudgement) {
  struct Both : MatchObserver {
    MatchQualityRecorder plain{SecondLooks::all};
    MatchQualityRecorder lazy;
    std::int64_t steps = 0, doubtful = 0;
    void stepMatched(const MatchStep& step, ROI& copy) override {
      // Fresh windows for every step: the plain recorder sees a new chain each time.
      plain = MatchQualityRecorder(SecondLooks::all);
      plain.stepMatched(step, copy);
      const MatchQuality expected = *copy.matchQuality();
      lazy.stepMatched(step, copy);
      ASSERT_TRUE(*copy.matchQuality() == expected)
          << "image " << step.toImage << ": \"" << doubtText(*copy.matchQuality()) << "\" at "
          << copy.matchQuality()->confidence << ", not \"" << doubtText(expected) << "\" at " << expected.confidence;
      ++steps;
      doubtful += expected.doubtful;
    }
  };
  std::int64_t steps = 0, doubtful = 0;
  for (std::size_t kind = 0; kind < truth::seriesKinds().size(); ++kind) {
    for (std::int32_t number = 0; number < 4; ++number) {
      const truth::TruthSeries series = truth::makeTruthSeries(kind, number);
      for (const bool gradient : {false, true}) {
        SCOPED_TRACE(series.kind + (gradient ? " gradient " : " raw ") + std::to_string(number));
        Both both;
        propagateSeries(series, &both, "entireSeries", gradient);
        steps += both.steps, doubtful += both.doubtful;
      }
    }
  }
  EXPECT_GT(steps, 1500);
  EXPECT_GT(doubtful, steps / 10);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// The recorder keeps the prime ROI's window over a chain; a later propagation, after the
// prime ROI's image changed in place (as the gradient trial changes it), is judged as a
// recorder that never saw the first would judge it.
TEST(CopyJudgement, APropagationAfterTheImageChangedIsJudgedAnew) {
  const truth::TruthSeries series = truth::makeTruthSeries(1, 0);
  auto propagate = [&](MatchQualityRecorder& recorder) { propagateSeries(series, &recorder, "forward", false); };
  MatchQualityRecorder used, fresh;
  propagate(used);
  SeriesImage& shown = *series.viewer->pixList()[static_cast<std::size_t>(series.displayed)];
  for (std::int32_t k = 0; k < shown.pwidth() * shown.pheight(); ++k) shown.fImage()[k] = 4095.0f - shown.fImage()[k];
  const std::size_t before = used.steps().size();
  propagate(used);
  propagate(fresh);
  ASSERT_EQ(used.steps().size() - before, fresh.steps().size());
  ASSERT_GT(fresh.steps().size(), 1u);
  for (std::size_t k = 0; k < fresh.steps().size(); ++k) {
    EXPECT_EQ(used.steps()[before + k].quality, fresh.steps()[k].quality) << "step " << k;
  }
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// The comparison with the prime ROI's window, pixel by pixel as it is described: each window
// thresholded at the mean (or the median) of its pixels inside the plane, template pixels
// outside the plane taking no part, target pixels outside it below the threshold.
AnchorAgreement plainAgreement(PlaneView a, PlaneView b, const intRect& r, std::int32_t dx, std::int32_t dy,
                               bool median) {
  const std::int64_t x0 = std::int64_t{r.x} - 20, y0 = std::int64_t{r.y} - 20, w = r.width + 40, h = r.height + 40;
  auto at = [](PlaneView p, std::int64_t x, std::int64_t y) -> std::optional<float> {
    if (x < 0 || y < 0 || x >= p.width || y >= p.height) return std::nullopt;
    return p.data[y * p.width + x];
  };
  auto threshold = [&](PlaneView p, std::int64_t ox, std::int64_t oy, std::int64_t step) {
    std::vector<float> v;
    double sum = 0;
    for (std::int64_t i = 0; i < h; i += step)
      for (std::int64_t j = 0; j < w; j += step)
        if (auto value = at(p, x0 + ox + j, y0 + oy + i)) v.push_back(*value), sum += *value;
    if (v.empty()) return 0.0f;
    if (!median) return static_cast<float>(sum / static_cast<double>(v.size()));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const float ta = threshold(a, 0, 0, 1), tb = threshold(b, dx, dy, median ? medianSampling(w, h) : 1);
  AnchorAgreement g;
  std::int64_t onesA = 0, onesB = 0;
  for (std::int64_t i = 0; i < h; ++i)
    for (std::int64_t j = 0; j < w; ++j)
      if (auto value = at(a, x0 + j, y0 + i)) ++g.compared, onesA += *value > ta;
  if (g.compared == 0) return g;
  for (std::int64_t i = -3; i < h + 3; ++i)
    for (std::int64_t j = -3; j < w + 3; ++j) {
      const auto value = at(b, x0 + dx + j, y0 + dy + i);
      onesB += value && *value > tb;
    }
  for (std::int64_t oy = -3; oy <= 3; ++oy)
    for (std::int64_t ox = -3; ox <= 3; ++ox) {
      std::int64_t score = 0;
      for (std::int64_t i = 0; i < h; ++i)
        for (std::int64_t j = 0; j < w; ++j) {
          const auto from = at(a, x0 + j, y0 + i);
          if (!from) continue;
          const auto to = at(b, x0 + dx + ox + j, y0 + dy + oy + i);
          score += (*from > ta) == (to && *to > tb);
        }
      std::int64_t& best = std::max(std::abs(ox), std::abs(oy)) <= 1 ? g.near : g.away;
      best = std::max(best, score);
    }
  const double f = static_cast<double>(onesA) / static_cast<double>(g.compared);
  const double s = static_cast<double>(onesB) / static_cast<double>((w + 6) * (h + 6));
  g.chance = f * s + (1 - f) * (1 - s);
  g.margin = static_cast<double>(g.near - g.away) / std::sqrt(static_cast<double>(g.compared - g.near) + 1.0);
  g.ratio = static_cast<double>(g.near) / static_cast<double>(g.compared);
  return g;
}

// Planes of odd sizes, windows at, across and past every edge, offsets that take the
// target's window out of its plane; small integer pixels, so that every sum is exact.
TEST(CopyJudgement, PrimeComparisonAgreesWithThePlainCount) {
  std::uint32_t state = 4711u;
  auto next = [&](std::int32_t lo, std::int32_t hi) {
    state = state * 1664525u + 1013904223u;
    return lo + static_cast<std::int32_t>((state >> 8) % static_cast<std::uint32_t>(hi - lo + 1));
  };
  for (int k = 0; k < 300; ++k) {
    const std::int32_t w = next(1, 140), h = next(1, 140), tw = next(0, 3) ? w : next(1, 140),
                       th = next(0, 3) ? h : next(1, 140);
    std::vector<float> a(static_cast<std::size_t>(w) * h), b(static_cast<std::size_t>(tw) * th);
    for (float& v : a) v = static_cast<float>(next(0, 40));
    for (float& v : b) v = static_cast<float>(next(0, 40));
    // Every fourth window large enough for a sparser median.
    const std::int32_t most = k % 4 == 0 ? 130 : 70;
    const intRect r{next(-60, w + 10), next(-60, h + 10), next(0, most), next(0, most)};
    const std::int32_t dx = next(-30, 30), dy = next(-30, 30);
    const bool median = next(0, 1) == 1;
    SCOPED_TRACE("case " + std::to_string(k));
    const PlaneView pa{a.data(), w, h}, pb{b.data(), tw, th};
    const AnchorAgreement fast = anchorAgreement(primeWindow(pa, r, false, median), pb, dx, dy);
    const AnchorAgreement plain = plainAgreement(pa, pb, r, dx, dy, median);
    ASSERT_EQ(fast.compared, plain.compared);
    ASSERT_EQ(fast.near, plain.near);
    ASSERT_EQ(fast.away, plain.away);
    ASSERT_EQ(fast.chance, plain.chance);
    ASSERT_EQ(fast.margin, plain.margin);
  }
}

// The smoothed comparison against smoothing both whole planes first, as it is described
// (each pixel the mean of its neighbours within 2 px inside the plane, along the row and
// then down the column), and comparing them as the prime ROI's window is compared.
TEST(CopyJudgement, SmoothedComparisonAgreesWithSmoothingTheWholePlanes) {
  // The mean within 2 px inside the plane along one axis: (step, count) is (1, w) along the
  // rows, (w, h) down the columns.
  auto meanAlong = [](const std::vector<float>& v, std::int64_t w, std::int64_t h, bool down) {
    std::vector<float> out(v.size());
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x = 0; x < w; ++x) {
        const std::int64_t at = down ? y : x, count = down ? h : w, step = down ? w : 1;
        double sum = 0;
        int n = 0;
        for (std::int64_t k = std::max<std::int64_t>(at - 2, 0); k <= std::min<std::int64_t>(at + 2, count - 1); ++k)
          sum += v[static_cast<std::size_t>(y * w + x + (k - at) * step)], ++n;
        out[static_cast<std::size_t>(y * w + x)] = static_cast<float>(sum / n);
      }
    return out;
  };
  auto smoothWhole = [&](const std::vector<float>& v, std::int64_t w, std::int64_t h) {
    return meanAlong(meanAlong(v, w, h, false), w, h, true);
  };
  std::uint32_t state = 1234u;
  auto next = [&](std::int32_t lo, std::int32_t hi) {
    state = state * 1664525u + 1013904223u;
    return lo + static_cast<std::int32_t>((state >> 8) % static_cast<std::uint32_t>(hi - lo + 1));
  };
  for (int k = 0; k < 200; ++k) {
    const std::int32_t w = next(1, 120), h = next(1, 120);
    std::vector<float> a(static_cast<std::size_t>(w) * h), b(a.size());
    for (float& v : a) v = static_cast<float>(next(0, 40));
    for (float& v : b) v = static_cast<float>(next(0, 40));
    const intRect r{next(-60, w + 10), next(-60, h + 10), next(0, 60), next(0, 60)};
    const std::int32_t dx = next(-30, 30), dy = next(-30, 30);
    SCOPED_TRACE("case " + std::to_string(k));
    const std::vector<float> sa = smoothWhole(a, w, h), sb = smoothWhole(b, w, h);
    const SmoothedAgreement parts = smoothedAgreement({a.data(), w, h}, {b.data(), w, h}, r, dx, dy, true);
    for (const bool median : {false, true}) {
      const AnchorAgreement whole =
          anchorAgreement(primeWindow({sa.data(), w, h}, r, false, median), {sb.data(), w, h}, dx, dy);
      const AnchorAgreement& part = median ? *parts.atMedian : parts.atMean;
      ASSERT_EQ(part.compared, whole.compared);
      ASSERT_EQ(part.near, whole.near);
      ASSERT_EQ(part.away, whole.away);
      ASSERT_EQ(part.margin, whole.margin);
    }
  }
}

}  // namespace
}  // namespace vantrel
