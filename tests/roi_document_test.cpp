/*
 * Carries ROI lists from JSON text to a viewer and back, and pins what each step must keep or
 * refuse. readRoiDocument parses text against the number of images in a series, applyRoiDocument
 * puts the result into a viewer, and roiDocumentFromViewer with writeRoiDocument or
 * formatRoiDocument goes the other way. Errors are compared as text, since they carry the file
 * label and the path to the bad value. Round trips compare whole documents, so a field lost on
 * either side fails even where no check names it.
 */
#include "exchange/roi_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <random>

#include "host/roi_family.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

using ::testing::HasSubstr;
using testing::makeViewer;

// Shared by several tests, which read it as part of a series of 6 images, so index 4 is in range.
// The later ROIs leave out name, comments and selected, and the last gives its type as a bare code
// instead of a word. The fraction in 10.5 matters to the locale test, which looks for it in the
// output.
constexpr const char* kIssueExample = R"({ "displayedImage": 4,
  "images": [
    { "index": 4,
      "rois": [
        { "type": "rectangle", "rect": [10.5, 20, 30, 40], "name": "", "comments": "", "selected": true },
        { "type": "oval", "rect": [50, 40, 21, 11] },
        { "type": "pencil", "points": [[10.7, 5.2], [20.9, 15.8], [12.3, 3.9]] },
        { "type": 10, "rect": [0, 0, 5, 5] } ] } ] })";

// The oval carries no selected or mode field, so the checks on rois[1] show that both may be
// absent and read as false and 0. Type 10 has no word in the format and must come through as the
// same number with its rect intact.
TEST(RoiDocument, ReadsEveryTypeWithDefaultsForOptionalFields) {
  auto read = readRoiDocument(kIssueExample, 6, "rois.json");
  // ASSERT leaves the test here on failure, before the result is dereferenced, and prints the
  // reader's own message as the reason.
  ASSERT_TRUE(read) << testing::errorOf(read);
  const RoiDocument& doc = *read;
  EXPECT_EQ(doc.displayedImage, 4);
  ASSERT_EQ(doc.images.size(), 1u);
  const auto& rois = doc.images[0].rois;
  ASSERT_EQ(rois.size(), 4u);
  EXPECT_EQ(rois[0].type, kRectangleRoi);
  EXPECT_EQ(rois[0].rect, (Rect2D{10.5, 20, 30, 40}));
  EXPECT_TRUE(rois[0].selected);
  EXPECT_EQ(rois[1].type, kOvalRoi);
  EXPECT_FALSE(rois[1].selected);
  EXPECT_EQ(rois[1].mode, 0);
  EXPECT_EQ(rois[2].type, kPencilRoi);
  ASSERT_EQ(rois[2].points.size(), 3u);
  // Compared with float literals and no tolerance: the decimal text must be rounded to the same
  // float the compiler picks for 10.7f.
  EXPECT_EQ(rois[2].points[0], std::make_pair(10.7f, 5.2f));
  EXPECT_EQ(rois[3].type, 10);
  EXPECT_EQ(rois[3].rect, (Rect2D{0, 0, 5, 5}));
}

// Both members are borrowed pointers, so text built at run time has to outlive the table that
// holds it.
struct BadDocument {
  const char* text;
  const char* message;  // the whole message after "rois.json: "
};

// Each document holds exactly one fault; the message names its place.
TEST(RoiDocument, RefusesBadDocumentsNamingThePlace) {
  // Builds a document whose pencil is the third ROI, after a rectangle and an oval. The path in
  // the message must therefore say rois[2]; a count kept per type would say rois[0].
  const auto pencil = [](const char* points) {
    return std::string(R"({"displayedImage":0,"images":[{"index":1,"rois":[{"type":"rectangle","rect":[0,0,1,1]},)") +
           R"({"type":"oval","rect":[0,0,1,1]},{"type":"pencil","points":)" + points + "}]}]}";
  };
  // These strings are named locals because the table stores their c_str() pointers. A temporary
  // would be destroyed at the end of its expression and leave the pointer dangling.
  const std::string emptyPencil = pencil("[]");
  // 1e8 is past the limit of 1e7 and is the second number of the second point, which gives the
  // path points[1][1].
  const std::string farPoint = pencil("[[1,2],[3,1e8]]");
  const std::string shortPoint = pencil("[[1,2],[3]]");
  // The table is read for 6 images, so 5 is the last index accepted and 6 the first refused. In
  // the duplicate case, index 2 stands at entries 0 and 2 with a 3 between them, so comparing
  // neighbours alone would miss it. 99999999999 is an integer but too large for the field, so it
  // gets a range message, while 1.5 gets the integer message. Type 15 with a rect is refused as a
  // pencil, which shows that the rules follow the code as well as the word.
  const BadDocument cases[] = {
      {emptyPencil.c_str(), "images[0].rois[2].points: a pencil ROI needs at least one point"},
      {farPoint.c_str(), "images[0].rois[2].points[1][1]: number out of range (largest magnitude 10000000)"},
      {shortPoint.c_str(), "images[0].rois[2].points[1]: a point must be [x, y]"},
      {R"([1, 2])", "document: must be a JSON object"},
      {R"({"images": []})", "document: missing field \"displayedImage\""},
      {R"({"displayedImage": 0})", "document: missing field \"images\""},
      {R"({"displayedImage": 0, "images": [], "extra": 1})", "extra: unknown field"},
      {R"({"displayedImage": 9, "images": []})", "displayedImage: image 9 is outside the series (images 0 to 5)"},
      {R"({"displayedImage": -1, "images": []})", "displayedImage: image -1 is outside the series (images 0 to 5)"},
      {R"({"displayedImage": 1.5, "images": []})", "displayedImage: must be an integer"},
      {R"({"displayedImage": 99999999999, "images": []})", "displayedImage: number out of range"},
      {R"({"displayedImage": 0, "images": {}})", "images: must be a list"},
      {R"({"displayedImage": 0, "images": [{"rois": []}]})", "images[0]: missing field \"index\""},
      {R"({"displayedImage": 0, "images": [{"index": 2}]})", "images[0]: missing field \"rois\""},
      {R"({"displayedImage": 0, "images": [{"index": 6, "rois": []}]})",
       "images[0].index: image 6 is outside the series (images 0 to 5)"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": []}, {"index": 3, "rois": []}, {"index": 2, "rois": []}]})",
       "images[2].index: image 2 is already listed at images[0]"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"rect": [0, 0, 1, 1]}]}]})",
       "images[0].rois[0]: missing field \"type\""},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": "polygon", "rect": [0, 0, 1, 1]}]}]})",
       "images[0].rois[0].type: unknown ROI type \"polygon\" (rectangle, oval, pencil or a type code)"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": 6.5, "rect": [0, 0, 1, 1]}]}]})",
       "images[0].rois[0].type: must be an integer"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": "oval"}]}]})",
       "images[0].rois[0]: missing field \"rect\""},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": "oval", "rect": [0, 0, 1]}]}]})",
       "images[0].rois[0].rect: must be [x, y, width, height]"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": "oval", "rect": [0, "a", 1, 1]}]}]})",
       "images[0].rois[0].rect[1]: must be a number"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": "oval", "rect": [0, 0, -1, 1]}]}]})",
       "images[0].rois[0].rect[2]: width must not be negative"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": "oval", "rect": [1e300, 0, 1, 1]}]}]})",
       "images[0].rois[0].rect[0]: number out of range (largest magnitude 10000000)"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": "oval", "rect": [0, 0, 1, 1], "points": []}]}]})",
       "images[0].rois[0].points: only a pencil ROI takes points"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": 15, "rect": [0, 0, 1, 1]}]}]})",
       "images[0].rois[0].rect: a pencil ROI takes points, not a rect"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": 6, "rect": [0, 0, 1, 1], "name": 3}]}]})",
       "images[0].rois[0].name: must be a string"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": 6, "rect": [0, 0, 1, 1], "selected": 1}]}]})",
       "images[0].rois[0].selected: must be true or false"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": 6, "rect": [0, 0, 1, 1], "selcted": true}]}]})",
       "images[0].rois[0].selcted: unknown field"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [7]}]})",
       "images[0].rois[0]: an ROI must be an object"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": 6, "rect": [0, 0, 1, 1], "family": 0}]}]})",
       "images[0].rois[0].family: a family is a number from 1 to 2147483647"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": 6, "rect": [0, 0, 1, 1], "family": "a"}]}]})",
       "images[0].rois[0].family: must be an integer"},
      {R"({"displayedImage": 0, "images": [{"index": 2, "rois": [{"type": 6, "rect": [0, 0, 1, 1], "family": 3000000000}]}]})",
       "images[0].rois[0].family: number out of range"},
  };
  for (const auto& c : cases) {
    auto read = readRoiDocument(c.text, 6, "rois.json");
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it. The text is
    // printed because the rows have no names.
    EXPECT_FALSE(read) << c.text;
    // The whole message is compared, so a document refused for some other reason than its one
    // fault fails as well.
    EXPECT_EQ(testing::errorOf(read), std::string("rois.json: ") + c.message) << c.text;
  }
}

// Covers empty text, a truncated object, a trailing comma, and NaN, which JSON does not have.
// 1e400 does not fit a double and is refused as invalid JSON, unlike 1e300 in the table above,
// which parses and then fails the coordinate range check with a path.
TEST(RoiDocument, RefusesTextThatIsNotJsonAndSeriesWithoutImages) {
  for (const char* text : {"", "{", "{\"displayedImage\": 0,}", "nan", "{\"displayedImage\": NaN}", "[1e400]"}) {
    auto read = readRoiDocument(text, 6, "rois.json");
    EXPECT_FALSE(read);
    // Only the start of the message is checked, so the detail after the colon is free to vary.
    EXPECT_THAT(testing::errorOf(read), HasSubstr("rois.json: not valid JSON: ")) << text;
  }
  // With no images even index 0 is out of range, and a range ending at -1 would make no sense, so
  // this case has a message of its own.
  auto empty = readRoiDocument(R"({"displayedImage": 0, "images": []})", 0, "rois.json");
  EXPECT_EQ(testing::errorOf(empty), "rois.json: displayedImage: the series has no images");
}

TEST(RoiDocument, RefusesPencilsPastThePointLimitAndImagesTheViewerCannotShow) {
  std::string text = R"({"displayedImage":0,"images":[{"index":0,"rois":[{"type":"pencil","points":[)";
  // The loop runs up to and including the limit, so it writes 1000001 points, exactly one too
  // many. The comma goes before each point except the first, because a trailing comma would make
  // the text invalid JSON and hide the error under test.
  for (std::size_t k = 0; k <= kMaxPencilPoints; ++k) text += k ? ",[1,2]" : "[1,2]";
  text += "]}]}]}";
  EXPECT_EQ(testing::errorOf(readRoiDocument(text, 1, "big.json")),
            "big.json: images[0].rois[0].points: a pencil ROI may hold at most 1000000 points, this one has 1000001");
  // curImage is 16-bit: clamping 40000 would silently show another image.
  EXPECT_EQ(testing::errorOf(readRoiDocument(R"({"displayedImage": 40000, "images": []})", 50000, "rois.json")),
            "rois.json: displayedImage: the viewer can display images 0 to 32767 only");
}

TEST(RoiDocument, ApplyAddsRoisWithTheImageGeometryAndSelection) {
  auto viewer = makeViewer({0, 0, 0, 0, 0, 0});
  // The two spacings differ and the origin is not zero, so swapped axes or values left at their
  // defaults show up below. 0.5 and 0.75 are exact in float, which permits the exact comparison.
  viewer->pixList()[4]->setPixelSpacing(0.5, 0.75);
  viewer->pixList()[4]->setOrigin(-10.0, 20.0);
  // A selected ROI is already on the image: applying must keep it at the front of the list but
  // take its selection away.
  auto existing = testing::makeRectangle({1, 1, 2, 2});
  viewer->roiList()[4].push_back(existing);
  viewer->selectROI(existing, true);

  auto read = readRoiDocument(kIssueExample, 6, "rois.json");
  ASSERT_TRUE(read);
  EXPECT_TRUE(applyRoiDocument(*read, *viewer).ok());

  const auto& rois = viewer->roiList()[4];
  // One ROI was there and four were added, so the document's ROI k is now at k + 1. The pencil,
  // third in the document, is rois[3].
  ASSERT_EQ(rois.size(), 5u);
  EXPECT_EQ(rois[0], existing);
  EXPECT_EQ(rois[1]->pixelSpacingX(), 0.5f);
  EXPECT_EQ(rois[1]->pixelSpacingY(), 0.75f);
  EXPECT_EQ(rois[1]->imageOrigin(), (Point2D{-10.0, 20.0}));
  EXPECT_EQ(rois[3]->points().size(), 3u);
  EXPECT_EQ(rois[3]->points()[2]->x(), 12.3f);
  EXPECT_EQ(rois[4]->type(), 10);
  // Only the document's first ROI is marked selected, so the selection afterwards is that one
  // alone and not the union with the earlier one.
  EXPECT_EQ(viewer->selectedROIs(), std::vector<RoiPtr>{rois[1]});
  EXPECT_EQ(viewer->imageView().curImage(), 4);
}

// Indices are checked on reading against the count passed in, here 6, but the viewer has 3 images.
// Applying must therefore check them again, and before it adds anything, so that a refusal leaves
// the lists and the displayed image as they were.
TEST(RoiDocument, ApplyRefusesADocumentForAnotherSeriesAndChangesNothing) {
  auto read = readRoiDocument(kIssueExample, 6, "rois.json");
  ASSERT_TRUE(read);
  auto viewer = makeViewer({0, 0, 0});
  const Status applied = applyRoiDocument(*read, *viewer);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message, "displayed image 4 is not in the series");
  for (const auto& list : viewer->roiList()) EXPECT_TRUE(list.empty());
  EXPECT_EQ(viewer->imageView().curImage(), 0);
}

TEST(RoiDocument, WrittenDocumentReadsBackToTheViewerState) {
  auto viewer = makeViewer({0, 0, 0, 0});
  // Neither 0.1 nor 1/3 is exact in binary. They read back equal only if the writer prints enough
  // digits to identify the double.
  auto rect = testing::makeRectangle({0.1, 1.0 / 3.0, 30, 40});
  rect->setName("Kesto_260305_1407");
  rect->setComments("12.345678 9.000000");
  rect->setROIMode(2);
  viewer->roiList()[3].push_back(rect);
  viewer->roiList()[1].push_back(testing::makeRoi(10, {1, 2, 3, 4}));
  // The last point mixes a very small and a large coordinate, which may be printed with an
  // exponent and must still parse to the same float.
  auto pencil = testing::makePencil({{10.7, 5.2}, {20.9, 15.8}, {1e-7, 3.4028e+06}});
  // The name holds a quote, a backslash, a two-byte UTF-8 character and a line break. The first
  // two and the line break must be escaped in a JSON string.
  pencil->setName("quote \" and \\ and \xc3\xa9 and \n");
  viewer->roiList()[1].push_back(pencil);
  viewer->selectROI(pencil, true);
  viewer->setDisplayedImage(3);

  const std::string text = writeRoiDocument(*viewer);
  auto read = readRoiDocument(text, 4, "out.json");
  ASSERT_TRUE(read) << testing::errorOf(read) << "\n" << text;
  // Comparing with a document taken straight from the viewer covers each field that takes part in
  // equality; the checks below add the order and the form of the text.
  EXPECT_EQ(*read, roiDocumentFromViewer(*viewer));
  const auto& doc = *read;
  ASSERT_EQ(doc.images.size(), 2u);
  EXPECT_EQ(doc.images[0].index, 1);  // index order, empty images left out
  EXPECT_EQ(doc.images[1].index, 3);
  // The pencil is second on image 1 because the type 10 ROI was pushed before it.
  EXPECT_TRUE(doc.images[0].rois[1].selected);
  EXPECT_EQ(doc.images[1].rois[0].mode, 2);
  // Short decimals for floats, not their widened doubles.
  EXPECT_THAT(text, HasSubstr("[10.7, 5.2]"));
  EXPECT_THAT(text, HasSubstr("\"type\": 10,"));
}

// Two ROIs of one name apart, and their copies with each: the families survive a
// write and a read, never join a family the viewer has, and come from names without them.
TEST(RoiDocument, FamiliesReadBackApartFromTheViewersAndFromNamesWithoutThem) {
  auto viewer = makeViewer({0, 0, 0, 0});
  std::vector<RoiPtr> rois;
  for (int k = 0; k < 4; ++k) {
    rois.push_back(testing::makeRectangle({k * 10.0, 0, 5, 5}));
    rois.back()->setName("Kesto_260305_1407");
    // Family 77 is met first, on image 0, and is written as 1; family 5 follows on image 1 and
    // becomes 2 although it is the smaller number. Read back over images 0 to 3 this gives 1, 2,
    // 1, 2.
    rois.back()->setFamily(k % 2 == 0 ? 77 : 5);  // images 0 and 2: one family; 1 and 3 the other
    viewer->roiList()[static_cast<std::size_t>(k)].push_back(rois.back());
  }
  const std::string text = writeRoiDocument(*viewer);
  EXPECT_THAT(text, HasSubstr("\"family\": 2"));  // numbered from 1 in order of appearance
  const auto read = readRoiDocument(text, 4, "rois.json");
  ASSERT_TRUE(read) << testing::errorOf(read);
  std::vector<std::int32_t> families;
  for (const DocumentImage& image : read->images) families.push_back(image.rois[0].family);
  EXPECT_EQ(families, (std::vector<std::int32_t>{1, 2, 1, 2}));

  auto other = makeViewer({0, 0, 0, 0});
  auto own = testing::makeRectangle({0, 0, 1, 1});
  // The viewer has a family of its own before the document is applied, so the document's numbers
  // cannot be taken over blindly: they have to be mapped to families not in use there, with equal
  // numbers staying equal.
  own->setFamily(ensureFamily(*own));
  other->roiList()[0].push_back(own);
  ASSERT_TRUE(applyRoiDocument(*read, *other).ok());
  const RoiList& first = other->roiList()[0];
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[1]->family(), own->family());
  EXPECT_EQ(first[1]->family(), other->roiList()[2][0]->family());
  EXPECT_NE(first[1]->family(), other->roiList()[1][0]->family());
  // Writing numbers the families afresh: the viewer's own ROI comes first on image 0 and takes 1,
  // so the document's first family, which was 1 in the file, is now 2.
  EXPECT_EQ(roiDocumentFromViewer(*other).images[0].rois[1].family, 2);

  // Without families, the ROIs of one name make one family, as before documents held them.
  const auto old = readRoiDocument(
      R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": 6, "rect": [0, 0, 1, 1], "name": "a"},
         {"type": 6, "rect": [2, 0, 1, 1], "name": "b"}]}, {"index": 1, "rois": [{"type": 6, "rect": [0, 0, 1, 1], "name": "a"}]}]})",
      4, "old.json");
  ASSERT_TRUE(old) << testing::errorOf(old);
  auto third = makeViewer({0, 0, 0, 0});
  ASSERT_TRUE(applyRoiDocument(*old, *third).ok());
  EXPECT_EQ(third->roiList()[0][0]->family(), third->roiList()[1][0]->family());
  // A shared name joins ROIs across images, while a different name on the same image stays apart.
  EXPECT_NE(third->roiList()[0][0]->family(), third->roiList()[0][1]->family());
}

TEST(RoiDocument, PointsReadBackAsTheSameFloat) {
  // A fixed seed makes each run use the same points, so a failure can be repeated.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-1e7f, 1e7f);
  std::vector<std::pair<float, float>> points;
  // Zeros of both signs, a tiny value, the accepted limit of 1e7 itself on both sides, and
  // 8388607.5, the largest float that still has a fractional part.
  for (float v : {0.0f, -0.0f, 1e-30f, 0.1f, 1e7f, -1e7f, 9999999.0f, 8388607.5f, 0.3f, 1.0f / 3.0f})
    points.emplace_back(v, -v);
  for (int k = 0; k < 20000; ++k) {
    // Random bit patterns reach all exponents, where a uniform draw would hardly ever give a tiny
    // number. memcpy is the defined way to view the bits as a float.
    std::uint32_t bits = random();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // NaN, infinity and values past 1e7 would be refused by the reader, so they are replaced with
    // a value in range. The list ends with 20010 points, well under the pencil limit.
    if (!std::isfinite(f) || std::fabs(f) > 1e7f) f = coordinate(random);
    points.emplace_back(f, coordinate(random));
  }
  RoiDocument doc;
  doc.images.push_back({0, {DocumentRoi{kPencilRoi, {}, points, "", "", 0, false, std::nullopt}}});
  auto read = readRoiDocument(formatRoiDocument(doc), 1, "p.json");
  ASSERT_TRUE(read) << testing::errorOf(read);
  EXPECT_EQ(*read, doc);
}

TEST(RoiDocument, ReadsAndWritesTheSameUnderADecimalCommaLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The name is copied because a later setlocale call may overwrite the string the pointer refers
  // to.
  const std::string saved = previous ? previous : "C";
  // A failed setlocale returns null and changes nothing, so the skip below has no locale to
  // restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    GTEST_SKIP() << "no locale with a decimal comma on this machine";
  }
  auto read = readRoiDocument(kIssueExample, 6, "rois.json");
  std::string written;
  if (read) written = formatRoiDocument(*read);
  // The locale belongs to the whole process. It is put back before the first ASSERT, which could
  // leave the test early and pass the decimal comma on to the tests after it.
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_TRUE(read) << testing::errorOf(read);
  EXPECT_EQ(read->images[0].rois[0].rect.x, 10.5);
  // Whole numbers in a rect are written with ".0", and the decimal mark is a point although the
  // locale used a comma.
  EXPECT_THAT(written, HasSubstr("[10.5, 20.0, 30.0, 40.0]"));
}

}  // namespace
}  // namespace vantrel
