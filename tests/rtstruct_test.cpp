/*
 * Sends ROI documents through writeRtStruct and readRtStruct and compares what returns with what
 * went in. Both calls need the image series, which is built in memory with the identity and plane
 * values that tie a contour in patient space to an image; roundTrip() joins the calls for the
 * tests of content. The other tests spoil one value of a series, or bytes of a written file, and
 * look for the text of the refusal.
 */
#include "exchange/rtstruct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "results/roi_statistics.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

using testing::makeImage;

// A series of `count` images in memory with DICOM identity and an oblique plane.
std::vector<ImagePtr> series(int count, double spacingX, double spacingY, bool oneFile = false) {
  std::vector<ImagePtr> images;
  const double c = std::cos(0.4), s = std::sin(0.4);
  for (int k = 0; k < count; ++k) {
    ImagePtr image = makeImage(64, 48, k * 2.0);
    image->setPixelSpacing(spacingX, spacingY);
    ImageInfo& info = image->info();
    info.sopClassUid = "1.2.840.10008.5.1.4.1.1.4.1";
    // With oneFile the images share one SOP Instance UID, so the frame number below is what tells
    // them apart; otherwise the UID ends in the image number, such as 1.2.3.100.0.
    info.sopInstanceUid = oneFile ? "1.2.3.100" : "1.2.3.100." + std::to_string(k);
    info.frame = oneFile ? k : 0;
    info.studyUid = "1.2.3.1";
    info.seriesUid = "1.2.3.2";
    info.frameOfReferenceUid = "1.2.3.3";
    // Both directions have length 1 (for the second, 0.6 * 0.6 + 0.8 * 0.8 = 1) and are
    // perpendicular, as -0.6cs + 0.6cs = 0. Parallel directions are refused by the writer, as a
    // later test shows.
    info.orientation = std::array<double, 6>{c, s, 0, -s * 0.6, c * 0.6, 0.8};
    info.position = std::array<double, 3>{-40.25 + k * 0.1, 17.5, 3.0 + k * 2.0};
    images.push_back(image);
  }
  return images;
}

DocumentRoi pencil(std::vector<std::pair<float, float>> points, std::string name = "p") {
  DocumentRoi roi;
  roi.type = kPencilRoi;
  roi.points = std::move(points);
  roi.name = std::move(name);
  return roi;
}

// Errors are expected rather than asserted, since an ASSERT cannot leave a function that returns a
// value. A failed read gives an empty document, so callers check the number of images before they
// index into it.
RoiDocument roundTrip(const std::vector<ImagePtr>& images, const RoiDocument& document) {
  const Result<std::string> written = writeRtStruct(images, document, {"t", "d", "20260101", "120000"});
  EXPECT_EQ(testing::errorOf(written), "");
  const Result<RoiDocument> read = readRtStruct(*written, images, "rt.dcm");
  EXPECT_EQ(testing::errorOf(read), "");
  return read ? *read : RoiDocument{};
}

TEST(RtStruct, RandomPencilsAndRectanglesComeBackExactly) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-20.0f, 90.0f);
  for (int trial = 0; trial < 20; ++trial) {
    // Spacings run from 0.5 by 1.7 in trial 0 to 1.83 by 0.75 in trial 19, so mixing up x and y
    // shows; at trial 10 both are 1.2.
    const auto images = series(3, 0.5 + trial * 0.07, 1.7 - trial * 0.05);
    RoiDocument document;
    document.images.push_back({1, {}});
    for (int r = 0; r < 4; ++r) {
      std::vector<std::pair<float, float>> points;
      for (int k = 0; k < 3 + r * 5; ++k) points.emplace_back(coordinate(random), coordinate(random));
      document.images[0].rois.push_back(pencil(points, "p" + std::to_string(r)));
    }
    DocumentRoi rect;
    rect.name = "r";
    rect.rect = {std::floor(coordinate(random)) + 0.25, 3.5, 17.0, 0.0};  // a flat rectangle too
    document.images[0].rois.push_back(rect);
    const RoiDocument back = roundTrip(images, document);
    ASSERT_EQ(back.images.size(), 1u);
    // Reading sets selection and family itself, so the expected document is brought to that state
    // before the comparison: families 1 to 5 in the order of the ROIs.
    std::int32_t family = 0;
    for (auto& roi : document.images[0].rois) {
      roi.selected = true;    // the shown image's ROIs come back selected
      roi.family = ++family;  // each structure a family
    }
    EXPECT_EQ(back.images[0], document.images[0]) << "trial " << trial;
  }
}

TEST(RtStruct, FramesOfOneFileAreReferencedByNumber) {
  const auto images = series(4, 1.0, 1.0, /*oneFile=*/true);
  RoiDocument document;
  // Image 3 is frame 3 counted from 0, while DICOM numbers referenced frames from 1, so a shift
  // made on one side only would give another index.
  for (int k : {0, 3}) document.images.push_back({k, {pencil({{1, 2}, {5, 2}, {3, 7}})}});
  const RoiDocument back = roundTrip(images, document);
  ASSERT_EQ(back.images.size(), 2u);
  EXPECT_EQ(back.images[0].index, 0);
  EXPECT_EQ(back.images[1].index, 3);
}

TEST(RtStruct, OrderOfRoisOnEachImageIsKept) {
  // Names first seen in one order on image 0, in the other on image 1.
  const auto images = series(2, 1.0, 1.0);
  RoiDocument document;
  document.images.push_back({0, {pencil({{1, 1}, {2, 1}, {2, 3}}, "b"), pencil({{4, 4}, {6, 4}, {5, 8}}, "a")}});
  document.images.push_back({1, {pencil({{4, 4}, {6, 4}, {5, 8}}, "a"), pencil({{1, 1}, {2, 1}, {2, 3}}, "b")}});
  // One order for the whole file cannot serve both images: b comes first on image 0 and a on image
  // 1.
  const RoiDocument back = roundTrip(images, document);
  ASSERT_EQ(back.images.size(), 2u);
  EXPECT_EQ(back.images[0].rois[0].name, "b");
  EXPECT_EQ(back.images[1].rois[0].name, "a");
  EXPECT_TRUE(back.images[0].rois[1].selected);
  EXPECT_FALSE(back.images[1].rois[0].selected);
}

// The ROI an oval comes back as from an RT Structure Set of a series of that pixel spacing.
DocumentRoi ovalThroughRtStruct(Rect2D rect, double spacingX, double spacingY) {
  DocumentRoi oval;
  oval.type = kOvalRoi;
  oval.rect = rect;
  const RoiDocument back = roundTrip(series(1, spacingX, spacingY), {0, {{0, {oval}}}});
  return back.images.size() == 1 && back.images[0].rois.size() == 1 ? back.images[0].rois[0] : DocumentRoi{};
}

TEST(RtStruct, OvalIsAPolygonCloseToTheEllipse) {
  const auto points = ovalThroughRtStruct({30, 20, 21, 9}, 0.7, 1.3).points;
  ASSERT_EQ(points.size(), static_cast<std::size_t>(kOvalPolygonSides));
  // The shoelace sum over the edges, with the remainder joining the last vertex to the first. Its
  // sign follows the direction of the polygon, so the absolute value is compared.
  double area = 0;
  for (std::size_t k = 0; k < points.size(); ++k) {
    const auto& [x0, y0] = points[k];
    const auto& [x1, y1] = points[(k + 1) % points.size()];
    area += (double{x0} * y1 - double{x1} * y0) / 2;
  }
  // About 148.4 square pixels. A polygon of 128 evenly turned vertices on the ellipse falls short
  // by about 0.04 %, inside the limit of 0.1 %; one of 64 would miss by about 0.16 % and fail.
  const double ellipse = std::numbers::pi * 21 * 9 / 4;
  EXPECT_LT(std::fabs(std::fabs(area) - ellipse) / ellipse, 0.001);
}

// An oval goes as its 128-point polygon, which leaves out pixels whose centres lie between
// the polygon and the ellipse: [60.5, 70.25, 31, 17.5] covers 426 pixels, read back 425.
TEST(RtStruct, AnOvalComesBackAsItsPolygonOnePixelShort) {
  const Rect2D rect{60.5, 70.25, 31, 17.5};
  const DocumentRoi polygon = ovalThroughRtStruct(rect, 1.0, 1.0);
  ASSERT_EQ(polygon.type, kPencilRoi);
  auto pixels = [](const ROI& roi) {
    int count = 0;
    for (int i = 0; i < 200; ++i)
      for (int j = 0; j < 200; ++j) count += roiContainsPixel(roi, j, i);
    return count;
  };
  const RoiPtr drawn = ROI::initWithType(kOvalRoi, 1, 1, {});
  drawn->setROIRect(rect);
  const RoiPtr read = ROI::initWithType(kPencilRoi, 1, 1, {});
  PointList points;
  for (const auto& [x, y] : polygon.points) points.push_back(MyPoint::point(x, y));
  read->setPoints(std::move(points));
  EXPECT_EQ(pixels(*drawn), 426);
  EXPECT_EQ(pixels(*read), 425);
}

TEST(RtStruct, NamesALongStringCannotHoldComeBackWhole) {
  const auto images = series(1, 1.0, 1.0);
  // 86 characters with a backslash and a tab. DICOM's Long String ends at 64 characters and takes
  // the backslash as the separator of values, so the name cannot travel in one as it stands. The
  // tab returns as a space.
  const std::string name = "a\\b\tc " + std::string(80, 'z');
  const RoiDocument back = roundTrip(images, {0, {{0, {pencil({{1, 1}, {2, 1}, {2, 3}}, name)}}}});
  ASSERT_EQ(back.images.size(), 1u);
  // Whole but for the control characters, which no DICOM text may hold.
  EXPECT_EQ(back.images[0].rois[0].name, "a\\b c " + std::string(80, 'z'));
}

TEST(RtStruct, SeriesWithoutWhatTheFileNeedsIsRefused) {
  struct Case {
    const char* what;
    void (*spoil)(ImageInfo&);
    const char* message;
  };
  const Case cases[] = {
      {"no SOP Instance UID", [](ImageInfo& i) { i.sopInstanceUid.clear(); }, "image 1 has no SOP Instance"},
      {"no orientation", [](ImageInfo& i) { i.orientation.reset(); }, "image 1 lacks a usable Image Position"},
      {"parallel directions", [](ImageInfo& i) { i.orientation = std::array<double, 6>{1, 0, 0, 1, 0, 0}; },
       "image 1 lacks a usable"},
      {"another series", [](ImageInfo& i) { i.seriesUid = "9"; }, "image 1 belongs to another series"},
      {"another frame of reference", [](ImageInfo& i) { i.frameOfReferenceUid = "9"; }, "another Frame of Reference"},
  };
  for (const Case& c : cases) {
    auto images = series(2, 1.0, 1.0);
    // Image 0 stays intact, so a foreign series or frame of reference is a difference from it, and
    // the message must count from 0 to say image 1.
    c.spoil(images[1]->info());
    const Result<std::string> written = writeRtStruct(images, {});
    EXPECT_NE(testing::errorOf(written).find(c.message), std::string::npos)
        << c.what << ": " << testing::errorOf(written);
    EXPECT_FALSE(written.ok()) << c.what;
  }
  RoiDocument outside;
  outside.images.push_back({5, {pencil({{1, 1}, {2, 1}, {2, 3}})}});
  EXPECT_EQ(testing::errorOf(writeRtStruct(series(2, 1.0, 1.0), outside)),
            "the ROIs name image 5, which the series lacks");
}

TEST(RtStruct, ReadingRefusesWhatIsNotAStructureSetOfTheSeries) {
  const auto images = series(2, 1.0, 1.0);
  const Result<std::string> written = writeRtStruct(images, {0, {{0, {pencil({{1, 1}, {2, 1}, {2, 3}})}}}});
  ASSERT_EQ(testing::errorOf(written), "");
  auto other = series(2, 1.0, 1.0);
  for (auto& image : other) image->info().seriesUid = "7.7";
  EXPECT_NE(testing::errorOf(readRtStruct(*written, other, "rt.dcm"))
                .find("rt.dcm: refers to series 1.2.3.2, not to the loaded series 7.7"),
            std::string::npos);
  other = series(2, 1.0, 1.0);
  other[0]->info().sopInstanceUid = "5.5";
  EXPECT_NE(testing::errorOf(readRtStruct(*written, other, "rt.dcm"))
                .find("contour 1: image 1.2.3.100.0 is not in the series"),
            std::string::npos);
  // A few bytes declaring gigabytes: refused before GDCM allocates them.
  std::string huge = *written;
  // The length 4 is given because the pattern ends in a NUL byte, which a plain C string would
  // lose.
  const std::size_t data = huge.find(std::string("\x06\x30\x50\x00", 4));
  ASSERT_NE(data, std::string::npos);
  // Replacing four bytes by four keeps the file's size. Read as a little-endian length they claim
  // 2147483647 bytes, far more than the file holds.
  huge.replace(data + 4, 4, std::string("\xff\xff\xff\x7f", 4));
  EXPECT_EQ(testing::errorOf(readRtStruct(huge, images, "huge.dcm")),
            "huge.dcm: not a readable DICOM file (an element is longer than the file, or the file is cut short)");
  // Damaged bytes of every length: refused or read, never a fault.
  for (std::size_t cut = 0; cut < written->size(); cut += 97) {
    const Result<RoiDocument> read = readRtStruct(std::string_view(*written).substr(0, cut), images, "cut.dcm");
    // Exactly one of the two must hold: a document without an error text, or a refusal with one.
    EXPECT_TRUE(read.ok() != !testing::errorOf(read).empty());
  }
}

}  // namespace
}  // namespace vantrel
