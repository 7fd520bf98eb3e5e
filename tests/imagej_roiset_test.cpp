#include "exchange/imagej_roiset.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/fixtures.h"

namespace vantrel {
namespace {

DocumentRoi roi(std::int32_t type, Rect2D rect, std::string name) {
  DocumentRoi r;
  r.type = type;
  r.rect = rect;
  r.name = std::move(name);
  return r;
}

RoiDocument sample() {
  DocumentRoi pencil;
  pencil.type = kPencilRoi;
  pencil.points = {{1.25f, 2.5f}, {30.75f, 4}, {12, 40.125f}};
  pencil.name = "h\xc3\xa9 \xf0\x9f\x98\x80";  // a name outside the basic plane: a UTF-16 surrogate pair
  RoiDocument document;
  document.images.push_back(
      {0, {roi(kRectangleRoi, {3, 4, 10, 6}, "whole"), roi(kOvalRoi, {20.5, 30.25, 7.5, 3}, "oval"), pencil}});
  document.images.push_back({4, {roi(kRectangleRoi, {3.5, 4.25, 10, 6.5}, "fractional")}});
  return document;
}

TEST(ImageJRoiSet, RoundTripKeepsTypesPositionsNamesAndCoordinates) {
  const Result<std::string> written = writeImageJRoiSet(sample());
  ASSERT_EQ(testing::errorOf(written), "");
  std::vector<std::string> warnings;
  const Result<RoiDocument> read = readImageJRoiSet(*written, 5, "RoiSet.zip", warnings);
  ASSERT_EQ(testing::errorOf(read), "");
  EXPECT_TRUE(warnings.empty());
  RoiDocument expected = sample();
  for (auto& r : expected.images[0].rois) r.selected = true;
  EXPECT_EQ(*read, expected);
}

TEST(ImageJRoiSet, WhatImageJCannotHoldIsRefused) {
  RoiDocument far;
  far.images.push_back({0, {roi(kRectangleRoi, {40000, 0, 5, 5}, "far")}});
  EXPECT_NE(testing::errorOf(writeImageJRoiSet(far)).find("beyond ImageJ's +-32767"), std::string::npos);
  DocumentRoi big;
  big.type = kPencilRoi;
  big.points.assign(70000, {1.0f, 2.0f});
  RoiDocument many;
  many.images.push_back({0, {big}});
  EXPECT_NE(testing::errorOf(writeImageJRoiSet(many)).find("70000 points"), std::string::npos);
}

TEST(ImageJRoiSet, DamagedInputIsRefusedOrReadNeverOverrun) {
  const std::string zip = writeImageJRoiSet(sample()).value();
  // One ROI file on its own, then cut and spoilt: every outcome is a document or a message.
  RoiDocument one;
  one.images.push_back({0, {sample().images[0].rois[2]}});
  const std::string zipOfOne = writeImageJRoiSet(one).value();
  std::mt19937 random(11);
  for (const std::string& whole : {zip, zipOfOne}) {
    for (std::size_t cut = 0; cut <= whole.size(); cut += 7) {
      std::vector<std::string> warnings;
      const Result<RoiDocument> read = readImageJRoiSet(std::string_view(whole).substr(0, cut), 5, "x.zip", warnings);
      EXPECT_NE(read.ok(), !testing::errorOf(read).empty());
    }
    for (int trial = 0; trial < 300; ++trial) {
      std::string spoilt = whole;
      for (int k = 0; k < 4; ++k) spoilt[random() % spoilt.size()] = static_cast<char>(random());
      std::vector<std::string> warnings;
      const Result<RoiDocument> read = readImageJRoiSet(spoilt, 5, "x.zip", warnings);
      EXPECT_NE(read.ok(), !testing::errorOf(read).empty());
    }
  }
}

TEST(ImageJRoiSet, SingleRoiFilesAreReadAndCheckedToo) {
  // A position past the series, then a bare ROI file (what ImageJ saves for one ROI).
  RoiDocument one;
  one.images.push_back({2, {sample().images[0].rois[2]}});
  const Result<std::string> written = writeImageJRoiSet(one);
  ASSERT_EQ(testing::errorOf(written), "");
  std::vector<std::string> warnings;
  ASSERT_TRUE(readImageJRoiSet(*written, 3, "RoiSet.zip", warnings).ok());
  EXPECT_NE(testing::errorOf(readImageJRoiSet(*written, 2, "RoiSet.zip", warnings))
                .find("on slice 3, but the series has 2 images"),
            std::string::npos);
  std::string bare = "Iout";
  bare.resize(64, '\0');
  bare[5] = static_cast<char>(228);  // version
  bare[6] = 3;                       // a line
  bare[59] = 1;                      // position 1
  const Result<RoiDocument> line = readImageJRoiSet(bare, 3, "line.roi", warnings);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->images.empty());
  EXPECT_EQ(warnings.back(), "line.roi: a line, which vantrel does not handle; skipped");
  bare[6] = 0;  // a polygon of no points
  EXPECT_EQ(testing::errorOf(readImageJRoiSet(bare, 3, "p.roi", warnings)), "p.roi: a polygon without points");
  bare[6] = 1;
  bare[63] = 100;  // second header past the end
  EXPECT_EQ(testing::errorOf(readImageJRoiSet(bare, 3, "r.roi", warnings)),
            "r.roi: the file ends before its second header");
}

}  // namespace
}  // namespace vantrel
