#include "exchange/imagej_roiset.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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
  EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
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

// The little-endian field of `width` bytes at `at`.
void putLittle(std::string& bytes, std::size_t at, std::uint32_t value, int width) {
  for (int k = 0; k < width; ++k) bytes[at + static_cast<std::size_t>(k)] = static_cast<char>(value >> (8 * k));
}

std::uint32_t little(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int k = 3; k >= 0; --k)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
  return value;
}

// The offsets of every record with `signature` (a local header, a central directory entry).
std::vector<std::size_t> records(const std::string& zip, std::string_view signature) {
  std::vector<std::size_t> at;
  for (std::size_t k = zip.find(signature); k != std::string::npos; k = zip.find(signature, k + 1)) at.push_back(k);
  return at;
}

TEST(ImageJRoiSet, MessagesGiveTheTrueValueAndReason) {
  // Two rectangles on one image: entries "0001-0007-0008.roi" and "0001-0017-0008.roi".
  RoiDocument two;
  two.images.push_back({0, {roi(kRectangleRoi, {3, 4, 10, 6}, "a"), roi(kRectangleRoi, {3, 14, 10, 6}, "b")}});
  const auto written = writeImageJRoiSet(two);
  ASSERT_TRUE(written.ok());
  const std::string zip = *written;
  const std::vector<std::size_t> local = records(zip, "PK\x03\x04"), central = records(zip, "PK\x01\x02");
  ASSERT_EQ(local.size(), 2u);
  ASSERT_EQ(central.size(), 2u);
  std::vector<std::string> warnings;
  const auto error = [&](const std::string& bytes) {
    return testing::errorOf(readImageJRoiSet(bytes, 3, "RoiSet.zip", warnings));
  };

  // The second entry named as the first, in both of its headers.
  std::string same = zip;
  same.replace(local[1] + 30, 18, "0001-0007-0008.roi");
  same.replace(central[1] + 46, 18, "0001-0007-0008.roi");
  EXPECT_EQ(error(same), "RoiSet.zip: two entries are named \"0001-0007-0008.roi\"; a zip holds each name once");

  // The first entry's size, as both headers declare it, larger and smaller than what it holds.
  const std::uint32_t size = little(zip, central[0] + 24);
  for (const std::uint32_t declared : {size + 100, size - 10}) {
    std::string lying = zip;
    putLittle(lying, local[0] + 22, declared, 4);
    putLittle(lying, central[0] + 24, declared, 4);
    EXPECT_EQ(error(lying), "RoiSet.zip: entry \"0001-0007-0008.roi\": damaged (its header says " +
                                std::to_string(declared) + " bytes, it holds " + std::to_string(size) + ")")
        << declared;
  }

  // A position that is no slice: negative in the header, or in a hyperstack's second header.
  std::string bare = "Iout";
  bare.resize(128, '\0');
  bare[5] = static_cast<char>(228);  // version
  bare[6] = 1;                       // a rectangle
  bare[11] = bare[15] = 8;           // left 0, right 8
  bare[13] = 4;                      // bottom 4
  for (const std::size_t at : {56u, 64u + 4u}) {
    std::string negative = bare;
    negative[63] = 64;  // the second header
    for (std::size_t k = 0; k < 4; ++k) negative[at + k] = static_cast<char>("\xff\xff\xff\xfb"[k]);
    EXPECT_EQ(testing::errorOf(readImageJRoiSet(negative, 3, "r.roi", warnings)),
              "r.roi: image position -5, which is no slice (slices count from 1)");
  }
  std::string far = bare;
  far[56] = 0x7f;
  far[57] = far[58] = far[59] = static_cast<char>(0xff);
  EXPECT_EQ(testing::errorOf(readImageJRoiSet(far, 3, "r.roi", warnings)),
            "r.roi: on slice 2147483647, but the series has 3 images");
}

}  // namespace
}  // namespace vantrel
