/*
 * Checks the way from an ROI's shape to its figures. roiPixelSpans lists, row by row, the pixels
 * whose centres lie in the ROI, and is held against roiContainsPixel, which decides one pixel at a
 * time. roiStatistics turns an ROI and its image into a row of figures, and computeRoiStatistics
 * does so for a viewer. Those rows then feed both formatStatisticsCsv and timeIntensityCurves.
 */
#include "results/roi_statistics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "tests/fixtures.h"

namespace vantrel {
namespace {

using testing::makeImage;
using testing::makeOval;
using testing::makePencil;
using testing::makeRectangle;
using testing::makeRoi;

// Spans are half-open, from begin up to but not including end, and must lie inside the image. An
// empty span is a failure too, since begin has to be less than end.
std::vector<std::vector<bool>> maskFromSpans(const std::vector<PixelSpan>& spans, int width, int height) {
  std::vector<std::vector<bool>> mask(static_cast<std::size_t>(height),
                                      std::vector<bool>(static_cast<std::size_t>(width)));
  for (const auto& s : spans) {
    EXPECT_TRUE(s.row >= 0 && s.row < height && s.begin >= 0 && s.begin < s.end && s.end <= width)
        << s.row << " " << s.begin << " " << s.end;
    for (int j = s.begin; j < s.end; ++j) mask[s.row][j] = true;
  }
  return mask;
}

// A pixel covered by two spans counts twice here, so the exact counts below also catch overlaps,
// which a mask would hide.
std::int64_t count(const std::vector<PixelSpan>& spans) {
  std::int64_t n = 0;
  for (const auto& s : spans) n += s.end - s.begin;
  return n;
}

// The fast spans must be exactly the pixels the plain rule accepts.
void expectSpansMatchReference(const ROI& roi, int width, int height, const std::string& label) {
  auto mask = maskFromSpans(roiPixelSpans(roi, width, height), width, height);
  // Mismatches are added up to report one failure per shape and not up to 1920, one for each pixel
  // of a 48 by 40 image.
  int mismatches = 0;
  for (int i = 0; i < height; ++i)
    for (int j = 0; j < width; ++j) mismatches += mask[i][j] != roiContainsPixel(roi, j, i);
  EXPECT_EQ(mismatches, 0) << label;
}

TEST(RoiPixels, SpansMatchThePlainRuleOverATableOfShapes) {
  // The largest coordinate the document reader accepts, so the spans are tried with shapes far
  // larger than the image.
  const float big = 1e7f;
  struct Case {
    std::string label;
    RoiPtr roi;
  };
  // Edges placed on pixel centres test the ties, where the two rules could easily disagree. Flat,
  // empty, one-point, two-point, non-finite and unsupported shapes must also give the same answer
  // from both functions.
  std::vector<Case> cases = {
      {"rect on pixel edges", makeRectangle({2, 3, 10, 5})},
      {"rect edges on centres", makeRectangle({2.5, 3.5, 10, 5})},
      {"rect fractional", makeRectangle({2.49, 3.51, 9.02, 4.98})},
      {"rect negative width", makeRectangle({12, 3, -10, 5})},
      {"rect over the edge", makeRectangle({-5, -5, 12, 70})},
      {"rect outside", makeRectangle({100, 100, 5, 5})},
      {"rect huge", makeRectangle({-1e7, -1e7, 2e7, 2e7})},
      {"rect empty", makeRectangle({4, 4, 0, 9})},
      {"oval", makeOval({20, 15, 21, 11})},
      {"oval on centres", makeOval({20.5, 15.5, 4, 4})},
      {"oval over the corner", makeOval({0, 0, 30, 30})},
      {"oval flat", makeOval({20, 15, 0, 11})},
      {"oval huge", makeOval({0, 0, 2e7, 2e7})},
      {"pencil triangle", makePencil({{10.7, 5.2}, {40.9, 15.8}, {12.3, 33.9}})},
      {"pencil concave", makePencil({{5, 5}, {40, 5}, {40, 40}, {22.5, 12.5}, {5, 40}})},
      {"pencil pentagram", makePencil({{32, 2}, {50, 58}, {2, 22}, {62, 22}, {14, 58}})},
      {"pencil on centres", makePencil({{2.5, 2.5}, {10.5, 2.5}, {10.5, 10.5}, {2.5, 10.5}})},
      {"pencil over the edge", makePencil({{-20, -20}, {80, 10}, {30, 90}})},
      {"pencil huge", makePencil({{-big, -big}, {big, -big}, {0, big}})},
      {"pencil two points", makePencil({{1, 1}, {30, 30}})},
      {"pencil one point", makePencil({{5, 5}})},
      {"pencil non-finite", makePencil({{1, 1}, {30, 1}, {std::numeric_limits<float>::infinity(), 30}})},
      {"other type", makeRoi(10, {0, 0, 20, 20})},
  };
  std::mt19937 random(11);
  // The range goes 8 or more past the 48 by 40 image on each side, so polygons can cross its
  // borders.
  std::uniform_real_distribution<float> coordinate(-8.0f, 56.0f);
  for (int k = 0; k < 40; ++k) {
    std::vector<Point2D> points;
    // Gives 3 to 11 corners in random order, so many polygons cross themselves and exercise the
    // even-odd rule.
    for (int p = 0; p < 3 + k % 9; ++p) points.push_back({coordinate(random), coordinate(random)});
    cases.push_back({"random pencil " + std::to_string(k), makePencil(points)});
  }
  for (const auto& c : cases) expectSpansMatchReference(*c.roi, 48, 40, c.label);
}

TEST(RoiPixels, CentreRuleGivesTheExpectedCounts) {
  EXPECT_EQ(count(roiPixelSpans(*makeRectangle({0, 0, 2, 2}), 10, 10)), 4);
  EXPECT_EQ(count(roiPixelSpans(*makeRectangle({0.5, 0.5, 2, 2}), 10, 10)), 4);  // half-open: centres 0.5, 1.5
  EXPECT_EQ(count(roiPixelSpans(*makeRectangle({0.6, 0.6, 2, 2}), 10, 10)), 4);  // centres 1.5, 2.5
  // With radius 2, the centres lie 0.5 or 1.5 from the middle on each axis, 16 pixels in all. The
  // four corners have 1.5² + 1.5² = 4.5, more than 2² = 4, and drop out, leaving 12.
  EXPECT_EQ(count(roiPixelSpans(*makeOval({5, 5, 4, 4}), 10, 10)), 12);
  EXPECT_EQ(count(roiPixelSpans(*makeRectangle({-3, -3, 5, 5}), 10, 10)), 4);  // only what is inside
  // Even-odd: the pentagram's inner pentagon is outside.
  auto star = makePencil({{32, 2}, {50, 58}, {2, 22}, {62, 22}, {14, 58}});
  EXPECT_FALSE(roiContainsPixel(*star, 32, 32));
  EXPECT_TRUE(roiContainsPixel(*star, 32, 10));
  // A huge ROI costs no more than the image.
  EXPECT_EQ(count(roiPixelSpans(*makeRectangle({-1e7, -1e7, 2e7, 2e7}), 3000, 2000)), 6'000'000);
}

TEST(RoiStatistics, FiguresSkipNonFinitePixelsAndAreaUsesTheSpacing) {
  // Values 10 * column + row; one NaN and one infinity inside the ROI.
  auto image = makeImage(8, 8, 12.5, [](int j, int i) { return static_cast<float>(10 * j + i); });
  // Pixels are stored row by row, so the index is row * width + column. The two bad values replace
  // 22 and 33.
  image->fImage()[2 * 8 + 2] = std::numeric_limits<float>::quiet_NaN();
  image->fImage()[3 * 8 + 3] = std::numeric_limits<float>::infinity();
  image->setPixelSpacing(0.5, 2.0);
  image->info().acquisitionTime = 7.25;
  auto roi = makeRectangle({1, 1, 3, 3});  // columns and rows 1..3
  roi->setName("A");

  auto row = roiStatistics(*roi, *image, 5);
  EXPECT_EQ(row.imageIndex, 5);
  EXPECT_EQ(row.sliceLocation, 12.5);
  EXPECT_EQ(row.acquisitionTime, 7.25);
  EXPECT_EQ(row.pixelCount, 9);
  EXPECT_EQ(row.valueCount, 7);
  // Area counts the skipped pixels as well: 9 pixels * 0.5 * 2.0 = 9, where the 7 usable values
  // would give 7.
  EXPECT_EQ(row.areaMm2, 9.0);
  // Values left: 11 12 13 21 23 31 32.
  const double values[] = {11, 12, 13, 21, 23, 31, 32};
  double mean = 0, ss = 0;
  for (double v : values) mean += v / 7;
  for (double v : values) ss += (v - mean) * (v - mean);
  EXPECT_DOUBLE_EQ(*row.mean, mean);
  // The sum of squares is divided by the number of values, 7, and not by 6: this is the population
  // deviation.
  EXPECT_DOUBLE_EQ(*row.sd, std::sqrt(ss / 7));
  EXPECT_EQ(*row.min, 11);
  EXPECT_EQ(*row.max, 32);
  // The centroid comes from the shape in pixel coordinates, 1 + 3/2 = 2.5, and depends neither on
  // the spacing nor on the pixels left out.
  EXPECT_EQ(row.centroid, (Point2D{2.5, 2.5}));
}

TEST(RoiStatistics, CsvQuotesNamesAndLeavesMissingFiguresEmpty) {
  auto viewer = testing::makeViewer({3.5, 3.5}, 4, 4, [](int j, int) { return static_cast<float>(j); });
  viewer->pixList()[1]->info().acquisitionTime = 1.5;
  auto a = makeRectangle({0, 0, 2, 1});
  a->setName("Kesto_260305_1407");
  auto b = makeOval({1, 1, 2, 2});
  b->setName("say \"hi\", then\nleave");
  auto outside = makePencil({{10, 10}, {20, 10}, {20, 20}});
  viewer->roiList()[0].push_back(a);
  viewer->roiList()[1].push_back(b);
  viewer->roiList()[1].push_back(outside);

  // Quotes in a name are doubled and a line break is written as a backslash and an n, so each ROI
  // stays on one line. The pencil outside the image covers no pixels: count and area are 0, the
  // figures are empty and not zero, but its centroid is still given. The fields from match_dx on
  // are empty because these ROIs have no match data.
  EXPECT_EQ(formatStatisticsCsv(computeRoiStatistics(*viewer)),
            "image,slice_location,acquisition_time_s,name,family,type,pixel_count,area_mm2,mean,sd,min,max,centroid_x,"
            "centroid_y,match_dx,match_dy,score_ratio,confidence,doubtful,doubt_reason,step_confidence,"
            "step_doubtful,step_reason,chain_steps,doubtful_from\r\n"
            "0,3.5,0,\"Kesto_260305_1407\",1,\"rectangle\",2,2,0.5,0.5,0,1,1,0.5,,,,,,,,,,,\r\n"
            "1,3.5,1.5,\"say \"\"hi\"\", then\\nleave\",2,\"oval\",4,4,0.5,0.5,0,1,1,1,,,,,,,,,,,\r\n"
            "1,3.5,1.5,\"\",3,\"pencil\",0,0,,,,,16.666666666666668,13.333333333333334,,,,,,,,,,,\r\n");
}

TEST(RoiStatistics, CurvesFollowEachNameOverOneSliceLocationPoolingSharedImages) {
  // Images 0, 2, 3 at slice 1; image 1 at slice 2. Pixel value = 100 * image + column.
  auto viewer = std::make_shared<ViewerController>();
  const double slices[] = {1, 2, 1, 1};
  for (int k = 0; k < 4; ++k) {
    auto image = makeImage(4, 4, slices[k], [k](int j, int) { return static_cast<float>(100 * k + j); });
    image->info().acquisitionTime = 10.0 * k;
    viewer->addImage(image);
  }
  auto add = [&](int index, const char* name, Rect2D rect) {
    auto roi = makeRectangle(rect);
    roi->setName(name);
    viewer->roiList()[index].push_back(roi);
  };
  // Image 3 is filled before image 0, yet the points must come out in image order and not in the
  // order of adding.
  add(3, "tumour", {0, 0, 1, 4});  // column 0
  add(0, "tumour", {0, 0, 2, 4});  // columns 0, 1
  add(0, "muscle", {3, 0, 1, 4});
  add(1, "tumour", {0, 0, 4, 4});  // other slice: left out
  add(2, "muscle", {3, 0, 1, 4});
  add(2, "muscle", {2, 0, 1, 4});    // pooled with the one above: columns 2 and 3
  add(2, "tumour", {20, 20, 2, 2});  // outside: a point without figures

  auto curves = timeIntensityCurves(computeRoiStatistics(*viewer), 1.0);
  ASSERT_EQ(curves.size(), 2u);
  EXPECT_EQ(curves[0].name, "tumour");
  ASSERT_EQ(curves[0].points.size(), 3u);
  EXPECT_EQ(curves[0].points[0].imageIndex, 0);
  EXPECT_EQ(*curves[0].points[0].mean, 0.5);
  EXPECT_EQ(*curves[0].points[0].sd, 0.5);
  EXPECT_EQ(curves[0].points[1].imageIndex, 2);
  // An ROI without usable pixels keeps its place in the curve with no mean, so a gap is not
  // mistaken for an intensity of 0.
  EXPECT_FALSE(curves[0].points[1].mean);
  EXPECT_EQ(curves[0].points[2].acquisitionTime, 30.0);
  EXPECT_EQ(*curves[0].points[2].mean, 300.0);

  EXPECT_EQ(curves[1].name, "muscle");
  ASSERT_EQ(curves[1].points.size(), 2u);
  EXPECT_EQ(curves[1].points[1].valueCount, 8);
  // Two ROIs of one name on image 2 are pooled by pixel: four of 202 and four of 203 give 8
  // values, mean 202.5 and deviation 0.5. Each ROI alone has deviation 0, so averaging the two
  // deviations would be wrong.
  EXPECT_DOUBLE_EQ(*curves[1].points[1].mean, 202.5);
  EXPECT_DOUBLE_EQ(*curves[1].points[1].sd, 0.5);
}

}  // namespace
}  // namespace vantrel
