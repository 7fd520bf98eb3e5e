/*
 * Pins how ROIs become integer rectangles, reference points and offset readouts.
 * calculateROIrectFromROI picks a rule by the type it is given and either logs that type and
 * returns a rectangle, or raises an alert and returns nothing. A centroid is turned into comment
 * text, readReferencePoint takes such text apart again, and offsetText subtracts the result from
 * the ROI's present centroid. The number helpers tested at the end settle what happens to values
 * that do not fit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "analysis/roi_geometry.h"
#include "host/numbers.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

using testing::makeOval;
using testing::makePencil;
using testing::makeRectangle;

// Joins what is logged without adding separators, so a line break in an expected log must come
// from the code under test.
struct StringLog : LogSink {
  void appendPanel(std::string_view text) override { text_ += text; }
  std::string text_;
};

struct RectCase {
  const char* what;
  RoiPtr roi;
  intRect expected;
  const char* logLine;
};

TEST(IntegerRectangle, FollowsTheRuleOfEachType) {
  // Oval: 50 - 21/2 = 39.5 gives 39, and 40 - 11/2 = 34.5 gives 34. Pencil: the bounds are
  // truncated before they are subtracted, so y from 3.9 to 15.8 becomes 3 to 15 and height 12,
  // where truncating the difference 11.9 would give 11. Pencil maxima begin at zero, so points
  // from -5.5 to -1.5 give x = -5 and width 0 - (-5) = 5.
  const RectCase cases[] = {
      {"rectangle truncates", makeRectangle({10.9, 20.1, 30.99, 40.5}), {10, 20, 30, 40}, "ROI type: rectangle\n"},
      {"negative origin truncates toward zero",
       makeRectangle({-3.7, -0.5, 4, 5}),
       {-3, 0, 4, 5},
       "ROI type: rectangle\n"},
      {"oval from centre and full size", makeOval({50.0, 40.0, 21.0, 11.0}), {39, 34, 21, 11}, "ROI type: oval\n"},
      {"pencil spans its points",
       makePencil({{10.7, 5.2}, {20.9, 15.8}, {12.3, 3.9}}),
       {10, 3, 10, 12},
       "ROI type: pencil\n"},
      {"pencil of one point", makePencil({{10.7, 5.2}}), {10, 5, 0, 0}, "ROI type: pencil\n"},
      {"pencil maxima start at zero", makePencil({{-5.5, -3.2}, {-1.5, -7.9}}), {-5, -7, 5, 7}, "ROI type: pencil\n"},
  };
  for (const auto& c : cases) {
    // The log and the alerts are new for each row, so the comparison also shows that exactly one
    // line was logged.
    StringLog log;
    RecordingAlerts alerts;
    const auto rect = calculateROIrectFromROI(c.roi.get(), c.roi->type(), log, alerts);
    ASSERT_TRUE(rect.has_value()) << c.what;
    EXPECT_EQ(*rect, c.expected) << c.what;
    EXPECT_EQ(log.text_, c.logLine) << c.what;
    EXPECT_TRUE(alerts.alerts.empty()) << c.what;
  }
}

// The pencil has both points and a rect. With the rectangle type passed in, the rect is used and
// 7.5, 8.5 truncate to 7, 8; the points would have given origin 1, 1 and size 4, 4.
TEST(IntegerRectangle, StoredTypeChoosesTheRuleNotTheRoi) {
  auto pencil = makePencil({{1, 1}, {5, 5}});
  pencil->setROIRect({7.5, 8.5, 2, 3});
  StringLog log;
  RecordingAlerts alerts;
  const auto rect = calculateROIrectFromROI(pencil.get(), kRectangleRoi, log, alerts);
  EXPECT_EQ(rect, (intRect{7, 8, 2, 3}));
  EXPECT_EQ(log.text_, "ROI type: rectangle\n");
}

TEST(IntegerRectangle, UnknownTypeAlertsAndLogsNothing) {
  auto roi = testing::makeRoi(10, {0, 0, 5, 5});
  StringLog log;
  RecordingAlerts alerts;
  EXPECT_FALSE(calculateROIrectFromROI(roi.get(), 10, log, alerts).has_value());
  // A null ROI with an unsupported type takes the same path as type 10: one alert, no result and
  // no log line.
  EXPECT_FALSE(calculateROIrectFromROI(nullptr, 0, log, alerts).has_value());
  EXPECT_EQ(log.text_, "");
  const RecordingAlerts::Alert expected{"Unknown ROI type", "ROI type is not supported by this plugin"};
  EXPECT_THAT(alerts.alerts, ::testing::ElementsAre(expected, expected));
}

// Without points there is no minimum or maximum to build a rectangle from, so the result is empty
// and the alert has its own title.
TEST(IntegerRectangle, PencilWithoutPointsHasNoRectangle) {
  auto empty = makePencil({});
  StringLog log;
  RecordingAlerts alerts;
  EXPECT_FALSE(calculateROIrectFromROI(empty.get(), kPencilRoi, log, alerts).has_value());
  ASSERT_EQ(alerts.alerts.size(), 1u);
  EXPECT_EQ(alerts.alerts[0].title, "Empty ROI");
}

TEST(IntegerRectangle, AbsurdCoordinatesSaturateInsteadOfOverflowing) {
  StringLog log;
  RecordingAlerts alerts;
  auto huge = makeRectangle({1e300, -1e300, std::numeric_limits<double>::quiet_NaN(), 3e9});
  EXPECT_EQ(calculateROIrectFromROI(huge.get(), kRectangleRoi, log, alerts),
            (intRect{INT32_MAX, INT32_MIN, 0, INT32_MAX}));
  // Both x bounds saturate, to INT32_MIN and INT32_MAX. Their difference, 4294967295, does not fit
  // 32 bits either, so the width has to be limited to INT32_MAX instead of wrapping to -1.
  auto wide = makePencil({{-3e9, 0}, {3e9, 1}});
  EXPECT_EQ(calculateROIrectFromROI(wide.get(), kPencilRoi, log, alerts), (intRect{INT32_MIN, 0, INT32_MAX, 1}));
}

TEST(ReferencePoint, StoresTypeAndCentroidWhateverTheType) {
  std::int32_t type = 0;
  Point2D point;
  auto rect = makeRectangle({10, 20, 4, 6});
  EXPECT_TRUE(updateReferencePointOfPrimeROI(rect.get(), type, point));
  EXPECT_EQ(type, kRectangleRoi);
  EXPECT_EQ(point, (Point2D{12, 23}));
  auto other = testing::makeRoi(10, {1, 1, 2, 2});
  // False does not mean the outputs are untouched: type and point are overwritten with 10 and the
  // centroid 1 + 2/2 = 2 on both axes.
  EXPECT_FALSE(updateReferencePointOfPrimeROI(other.get(), type, point));
  EXPECT_EQ(type, 10);
  EXPECT_EQ(point, (Point2D{2, 2}));
}

TEST(ReferencePoint, TextsHaveSixAndTwoDecimals) {
  EXPECT_EQ(primeRoiText({120.5, 64.25}), "120.500000 64.250000");
  EXPECT_EQ(copyRoiText({120.5, 64.25}), "120.50 64.25");
  EXPECT_EQ(copyRoiText({12.3456, 7.0}), "12.35 7.00");
  // -0.004 rounds to zero at two decimals but keeps its sign in the text.
  EXPECT_EQ(copyRoiText({-0.004, -12.5}), "-0.00 -12.50");
}

TEST(ReferencePoint, CommentReader) {
  struct Case {
    const char* comments;
    FloatPoint expected;
  };
  // The text is split at each single space and must give exactly two parts, else the result is (0,
  // 0). So "1  2" fails with an empty part in the middle, while " 1" has an empty first part, read
  // as 0. Each part yields its leading plain decimal: "1e5" stops at the e and gives 1, "7abc"
  // gives 7, and a plus sign, nan or inf gives 0. A tab does not separate parts but may stand
  // before a number.
  const Case cases[] = {
      {"120.500000 64.250000", {120.5f, 64.25f}},
      {"120.50 64.25", {120.5f, 64.25f}},
      {"-3.5 2", {-3.5f, 2.0f}},
      {"1 2 3", {0, 0}},
      {"42", {0, 0}},
      {"", {0, 0}},
      {"1  2", {0, 0}},
      {" 1", {0, 1.0f}},
      {"word 64.25", {0, 64.25f}},
      {"1e5 7abc", {1.0f, 7.0f}},
      {"+3 nan", {0, 0}},
      {"inf -inf", {0, 0}},
      {"\t5 .5", {5.0f, 0.5f}},
      {"- 3.", {0, 3.0f}},
  };
  for (const auto& c : cases) EXPECT_EQ(readReferencePoint(c.comments), c.expected) << '"' << c.comments << '"';
}

TEST(OffsetReadout, DifferenceOfCentroidAndCommentTruncated) {
  struct Case {
    Point2D centroid;
    const char* comments;
    const char* expected;
  };
  // Truncation is toward zero: 123.4 - 120.5 = 2.9 gives 2 and 60 - 64.25 = -4.25 gives -4.
  // Comments that cannot be read count as (0, 0), so the readout is then the truncated centroid
  // itself.
  const Case cases[] = {
      {{123.4, 60.0}, "120.500000 64.250000", "offset: (2, -4)"},
      {{123.4, 60.0}, "120.50 64.25", "offset: (2, -4)"},
      // 100.13 read as a float is 100.12999725..., so the difference 2.996... gives 2.
      {{103.126, 50.0}, "100.13 50.00", "offset: (2, 0)"},
      {{123.4, 60.0}, "1 2 3", "offset: (123, 60)"},
      {{123.4, 60.0}, "", "offset: (123, 60)"},
      {{0.3, 0.5}, "1.0 4.0", "offset: (0, -3)"},
  };
  for (const auto& c : cases) {
    // An oval's rect starts with its centre, so the centroid can be set directly.
    auto roi = makeOval({c.centroid.x, c.centroid.y, 4, 4});
    roi->setComments(c.comments);
    EXPECT_EQ(offsetText(*roi), c.expected) << c.comments;
  }
}

TEST(PointListCopy, NewPointsSameCoordinatesSameOrder) {
  auto pencil = makePencil({{1.5, 2.5}, {3.25, -4}, {1e-3, 7}});
  const PointList copy = copyArrayOfMyPoints(pencil->points());
  ASSERT_EQ(copy.size(), 3u);
  for (std::size_t k = 0; k < copy.size(); ++k) {
    // The list elements are pointers, so this asks for a different object, while the next checks
    // ask for equal coordinates. Moving a copied point below must then leave the pencil alone.
    EXPECT_NE(copy[k], pencil->points()[k]);
    EXPECT_EQ(copy[k]->x(), pencil->points()[k]->x());
    EXPECT_EQ(copy[k]->y(), pencil->points()[k]->y());
  }
  copy[0]->move(10, 10);
  EXPECT_EQ(pencil->points()[0]->x(), 1.5f);
  EXPECT_TRUE(copyArrayOfMyPoints({}).empty());
}

TEST(Numbers, TruncationSaturatesAndMapsNanToZero) {
  EXPECT_EQ(truncToInt32(3.9), 3);
  EXPECT_EQ(truncToInt32(-3.9), -3);
  EXPECT_EQ(truncToInt32(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(truncToInt32(1e10), INT32_MAX);
  EXPECT_EQ(truncToInt32(-1e10), INT32_MIN);
  EXPECT_EQ(truncToInt32(-std::numeric_limits<double>::infinity()), INT32_MIN);
  // Just below the limit the value must still be truncated and not saturated.
  EXPECT_EQ(truncToInt32(2147483646.9), 2147483646);
}

TEST(Numbers, LeadingFloatOutOfRange) {
  // A one with 60 zeros is past the float range and gives infinity, although the word "inf" reads
  // as 0. At the other end, 1e-61 is below the smallest float and gives 0.
  EXPECT_EQ(parseLeadingFloat("1" + std::string(60, '0')), std::numeric_limits<float>::infinity());
  EXPECT_EQ(parseLeadingFloat("-1" + std::string(60, '0')), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(parseLeadingFloat("0." + std::string(60, '0') + "1"), 0.0f);
  EXPECT_EQ(narrowToFloat(1e300), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrowToFloat(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrowToFloat(0.1), 0.1f);
}

}  // namespace
}  // namespace vantrel
