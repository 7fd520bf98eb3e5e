/*
 * Checks the figures derived from a lesion's time-intensity curve against values worked out by
 * hand. Hand-made curves go through curveKinetics to cover enhancement, timing, slope, curve type
 * and areas, then the cases where a figure must be left undefined with a note. The later tests
 * follow the longer path: statistics rows grouped into curves, the CSV text, and ROIs placed on
 * phantom images in a viewer. Many curves have a baseline of 100, so that a mean of 150 reads
 * directly as 50 % enhancement.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dicom/phantom.h"
#include "results/kinetics.h"

namespace vantrel {
namespace {

using ::testing::ElementsAre;

// Builds a curve from acquisition times in seconds and mean values. Both lists must be equally
// long, since means is indexed by the positions of times.
TimeIntensityCurve curve(const std::vector<double>& times, const std::vector<double>& means) {
  TimeIntensityCurve c{"lesion", {}, 0, "lesion"};
  for (std::size_t k = 0; k < times.size(); ++k)
    c.points.push_back({static_cast<std::int32_t>(k), times[k], 10, means[k], 1.0, false});
  return c;
}

TEST(Kinetics, RegularCurveGivesEveryFigure) {
  // The peak is (250 - 100) / 100 = 150 %, reached after 60 s, so the slope is 150 / 60 = 2.5. The
  // delayed change compares the last value with the initial peak, not with the baseline: (160 -
  // 250) / 250 = -36 %.
  const CurveKinetics k = curveKinetics(curve({0, 60, 120, 180, 240}, {100, 250, 200, 180, 160}));
  EXPECT_EQ(k.points, 5);
  EXPECT_EQ(k.baseline, 100.0);
  EXPECT_EQ(k.peakEnhancement, 150.0);
  EXPECT_EQ(k.timeToPeak, 60.0);
  EXPECT_EQ(k.initialEnhancement, 150.0);
  EXPECT_EQ(k.washInSlope, 2.5);
  EXPECT_DOUBLE_EQ(*k.delayedChange, -36.0);
  EXPECT_EQ(k.curveType(), "fast / washout");
  // Enhancement rises from 0 to 150 % in 60 s, a triangle of 4500. The next 30 s add a trapezoid
  // of 4125, which makes 8625.
  EXPECT_EQ(k.initialArea60, 0.5 * 150 * 60);
  EXPECT_EQ(k.initialArea90, 0.5 * 150 * 60 + 0.5 * (150 + 125) * 30);  // E(90 s) halfway to 100 %
  EXPECT_TRUE(k.notes.empty());
}

// Two baseline images, steps of 15 to 130 s, the initial peak before the curve's own peak.
TEST(Kinetics, IrregularStepsAndALongerBaseline) {
  // The baseline is the mean of the first two images, (90 + 110) / 2 = 100. The initial phase runs
  // 120 s from the second of them, to 130 s, so it holds the images at 25 and 70 s but not the
  // higher one at 200 s.
  const CurveKinetics k = curveKinetics(curve({0, 10, 25, 70, 200, 260}, {90, 110, 140, 130, 150, 135}), {2, 120.0});
  EXPECT_EQ(k.baseline, 100.0);
  EXPECT_DOUBLE_EQ(*k.peakEnhancement, 50.0);  // 150 at 200 s, after the initial phase
  EXPECT_EQ(k.timeToPeak, 190.0);              // from the last baseline image, at 10 s
  EXPECT_DOUBLE_EQ(*k.initialEnhancement, 40.0);
  // The slope runs to the initial peak, 40 % at 25 s, from the last baseline image at 10 s.
  EXPECT_DOUBLE_EQ(*k.washInSlope, 40.0 / 15.0);
  // About -3.6 %, within 10 % either way, hence a plateau; an initial 40 % is below 50, hence
  // slow.
  EXPECT_DOUBLE_EQ(*k.delayedChange, (135.0 - 140.0) / 140.0 * 100.0);
  EXPECT_EQ(k.curveType(), "slow / plateau");
  // From 10 s, where E is already 10 %: 10 -> 25 s, then 25 -> 70 s, then to 100 s on the
  // line to 200 s.
  const double to70 = 0.5 * (10 + 40) * 15 + 0.5 * (40 + 30) * 45;
  EXPECT_DOUBLE_EQ(*k.initialArea60, to70);
  // The 90 s end at 100 s, between two images, where the line from 30 % at 70 s to 50 % at 200 s
  // has reached about 34.6 %.
  EXPECT_DOUBLE_EQ(*k.initialArea90, to70 + 0.5 * (30 + (30 + 20.0 * 30 / 130)) * 30);
}

TEST(Kinetics, TypesFollowTheBoundariesOfTheConvention) {
  const struct {
    double initial, last;
    const char* type;
  } cases[] = {
      {49.5, 149.5, "slow / plateau"}, {50, 180, "medium / persistent"}, {100, 225, "medium / persistent"},
      {100.5, 175, "fast / washout"},  {60, 176, "medium / plateau"},    {60, 144, "medium / plateau"},
      {60, 143, "medium / washout"},   {60, 177, "medium / persistent"},
  };
  for (const auto& c : cases) {
    // The image at 60 s falls in the initial phase and the one at 300 s after it, so the two
    // numbers of a case set the two halves of the type independently.
    const CurveKinetics k = curveKinetics(curve({0, 60, 300}, {100, 100 + c.initial, c.last}));
    EXPECT_EQ(k.curveType(), c.type) << c.initial << " then " << c.last;
  }
}

TEST(Kinetics, ACurveThatNeverEnhancesIsSlowAndFlat) {
  const CurveKinetics k = curveKinetics(curve({0, 60, 120, 180}, {200, 200, 200, 200}));
  EXPECT_EQ(k.peakEnhancement, 0.0);
  EXPECT_EQ(k.timeToPeak, 60.0);  // the first of the equal highest
  EXPECT_EQ(k.initialEnhancement, 0.0);
  EXPECT_EQ(k.washInSlope, 0.0);
  EXPECT_EQ(k.delayedChange, 0.0);
  EXPECT_EQ(k.curveType(), "slow / plateau");
  EXPECT_EQ(k.initialArea60, 0.0);
  EXPECT_EQ(k.initialArea90, 0.0);
}

// Figures that cannot be had are none, with the reason; nothing is made up.
TEST(Kinetics, UndefinedFiguresSayWhy) {
  const CurveKinetics single = curveKinetics(curve({0}, {100}));
  EXPECT_EQ(single.baseline, 100.0);
  // The figures are optionals, so this asks whether they are present, not whether they are zero.
  EXPECT_FALSE(single.peakEnhancement || single.timeToPeak || single.initialEnhancement || single.initialArea60);
  EXPECT_THAT(single.notes, ElementsAre("no image after the baseline"));
  EXPECT_EQ(single.curveType(), "undefined / undefined");

  const CurveKinetics sameTime = curveKinetics(curve({5, 5, 5}, {100, 150, 120}));
  EXPECT_EQ(sameTime.peakEnhancement, 50.0);  // needs no time
  EXPECT_FALSE(sameTime.timeToPeak || sameTime.initialEnhancement || sameTime.washInSlope || sameTime.delayedChange ||
               sameTime.initialArea60 || sameTime.initialArea90);
  EXPECT_THAT(sameTime.notes, ElementsAre("all images have the same acquisition time, so no time figure"));

  // One missing time rules out every time figure, even though the other images have theirs.
  const CurveKinetics noTime = curveKinetics(curve({0, std::nan(""), 30}, {100, 150, 120}));
  EXPECT_FALSE(noTime.timeToPeak || noTime.initialArea60);
  EXPECT_THAT(noTime.notes, ElementsAre("image 1 has no acquisition time, so no time figure"));

  const CurveKinetics backwards = curveKinetics(curve({0, 60, 30}, {100, 150, 120}));
  EXPECT_FALSE(backwards.timeToPeak);
  EXPECT_THAT(backwards.notes, ElementsAre("acquisition times go backwards at image 2, so no time figure"));

  // All the images lie within the 120 s initial phase, so nothing is left for a delayed change.
  // The areas are not extrapolated past the last image at 50 s, yet the initial type still stands.
  const CurveKinetics short_ = curveKinetics(curve({0, 20, 50}, {100, 180, 170}));
  EXPECT_EQ(short_.initialEnhancement, 80.0);
  EXPECT_FALSE(short_.delayedChange || short_.initialArea60 || short_.initialArea90);
  EXPECT_THAT(short_.notes, ElementsAre("no image after the initial phase, so no delayed phase",
                                        "the curve ends 50.0 s after the baseline, before 60.0 s",
                                        "the curve ends 50.0 s after the baseline, before 90.0 s"));
  EXPECT_EQ(short_.curveType(), "medium / undefined");

  EXPECT_THAT(curveKinetics(curve({0, 60}, {100, 120}), {3, 120.0}).notes,
              ElementsAre("the curve has 2 images with a value, fewer than the 3 baseline images"));
  // Enhancement is a share of the baseline, so a baseline of 0 would be a division by zero.
  EXPECT_THAT(curveKinetics(curve({0, 60}, {0, 120})).notes,
              ElementsAre("the baseline is not above 0, so no enhancement can be computed"));
  // An image without a value (no finite pixel) is left out, not read as 0.
  TimeIntensityCurve gap = curve({0, 60, 120}, {100, 0, 130});
  // With its mean gone, the middle image drops out and the peak is the 130 at 120 s.
  gap.points[1].mean.reset();
  EXPECT_EQ(curveKinetics(gap).peakEnhancement, 30.0);
  EXPECT_EQ(curveKinetics(gap).timeToPeak, 120.0);
}

TEST(Kinetics, CsvLeavesUndefinedFiguresEmptyAndSaysWhy) {
  const std::string csv = formatKineticsCsv(
      {curveKinetics(curve({0, 60, 120, 180, 240}, {100, 250, 200, 180, 160})), curveKinetics(curve({0}, {100}))}, {});
  // An undefined figure leaves its field empty so that the later columns keep their places; a 0
  // there would read as a measurement. Each row, the last included, ends in CR LF.
  EXPECT_EQ(csv,
            "name,family,images,baseline_images,baseline_s0,peak_enhancement_pct,time_to_peak_s,initial_phase_s,"
            "initial_enhancement_pct,wash_in_slope_pct_per_s,delayed_change_pct,initial_type,delayed_type,curve_type,"
            "iauc60_pct_s,iauc90_pct_s,undefined,doubtful_copies,doubtful_images\r\n"
            "lesion,,5,1,100,150,60,120,150,2.5,-36,fast,washout,fast / washout,4500,8625,,0,\r\n"
            "lesion,,1,1,100,,,120,,,,,,undefined / undefined,,,no image after the baseline,0,\r\n");
}

// The phantom's lesion (Tofts, Ktrans 0.6 /min, ve 0.25, the bolus at its third image)
// peaks three images after the bolus and washes out.
// A curve's doubtful copies are its family's, not those of another family of its name; two
// copies of one family on one image, one of them doubtful, make one doubtful image.
TEST(Kinetics, DoubtfulCopiesAreTheFamilysOwn) {
  std::vector<RoiStatisticsRow> rows;
  auto add = [&](std::int32_t image, std::string name, std::int32_t family, bool doubtful) {
    RoiStatisticsRow r;
    r.imageIndex = image;
    r.acquisitionTime = 10.0 * image;
    r.name = std::move(name);
    r.family = family;
    r.valueCount = 10;
    r.mean = 100.0 + image;
    r.sd = 1.0;
    // Image 0 stands for the one the ROI was drawn on, so it has no match to doubt.
    if (image > 0) {
      r.match = MatchQuality{};
      r.match->doubtful = doubtful;
    }
    rows.push_back(r);
  };
  // Family 1 is doubtful on images 2 and 4, with a second, undoubted copy on 4. Family 2 has the
  // same name and no doubts, and the drawn ROI is doubtful on image 3. The expected lists follow
  // in that order.
  for (std::int32_t k = 0; k < 5; ++k) {
    add(k, "Kesto", 1, k == 2 || k == 4);
    if (k == 4) add(k, "Kesto", 1, false);
    add(k, "Kesto", 2, false);
    add(k, "drawn", 0, k == 3);
  }
  std::vector<std::vector<std::int32_t>> doubtful;
  for (const TimeIntensityCurve& c : timeIntensityCurves(rows, 0.0)) doubtful.push_back(curveKinetics(c).doubtfulImages);
  EXPECT_THAT(doubtful, ElementsAre(ElementsAre(2, 4), ElementsAre(), ElementsAre(3)));
}

TEST(Kinetics, ThePhantomsLesionWashesOut) {
  const Phantom phantom = makePhantom();
  ViewerController viewer(phantom.images);
  // Every second image gets an ROI of its own, moved by that image's true shift so that it stays
  // on the lesion. A single shared ROI would pile up the moves.
  for (std::size_t k = 0; k < phantom.images.size(); k += 2) {
    RoiPtr roi = phantomSuggestedRoi(phantom);
    const PhantomTruth& t = phantom.truth[k];
    roi->roiMove({static_cast<double>(t.shiftX), static_cast<double>(t.shiftY)}, true);
    roi->setName("lesion");
    viewer.roiList()[k].push_back(roi);
  }
  const std::vector<CurveKinetics> all = displayedKinetics(viewer);
  // The ROIs share one name, so they form a single curve.
  ASSERT_EQ(all.size(), 1u);
  const CurveKinetics& k = all[0];
  EXPECT_EQ(k.points, 24);
  EXPECT_EQ(k.timeToPeak, 5 * kPhantomTimeStep);
  EXPECT_EQ(k.delayedType, "washout");
  EXPECT_GT(*k.peakEnhancement, 30.0);
  EXPECT_LT(*k.delayedChange, -10.0);
}

}  // namespace
}  // namespace vantrel
