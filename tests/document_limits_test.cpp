// ROI documents at their limits: what the reader echoes, fields given twice, the order
// of the checks, the memory reading takes, and that what vantrel writes it reads back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "cli/commands.h"
#include "cli/vantrel_cli.h"
#include "dicom/writer.h"
#include "exchange/roi_document.h"
#include "tests/cli_run.h"
#include "tests/fixtures.h"

// Every allocation of this program is counted, so that a test can see the most memory
// a call held at once.
namespace {
// Both counters are constant-initialized, so allocations made by static constructors before main
// are counted as well. The first holds the bytes now allocated, the second the highest total since
// a test last reset it.
std::atomic<std::int64_t> liveBytes{0}, peakBytes{0};

// Counts the block's usable size, which may exceed the size asked for, because uncounted() can
// read that same figure back from the pointer alone; adding one measure and subtracting another
// would make the total drift. A request for 0 bytes becomes 1, since malloc(0) may return null,
// which would be taken for exhausted memory.
void* counted(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  const std::int64_t now = liveBytes += static_cast<std::int64_t>(malloc_usable_size(p));
  // Raises the peak without a lock. A failed exchange reloads `peak` with the value now stored, so
  // the loop ends once this total is written or another thread has stored one at least as high.
  // With a peak of 120 and a new total of 150 it stores 150; with 100 it does nothing.
  for (std::int64_t peak = peakBytes; now > peak && !peakBytes.compare_exchange_weak(peak, now);) {
  }
  return p;
}
// Deleting null is legal and must leave the count alone. The size is read before the block is
// freed, as it cannot be asked for afterwards.
void uncounted(void* p) {
  if (!p) return;
  liveBytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
// The nothrow form has to report failure as null; letting bad_alloc out of a noexcept function
// would end the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
// The size passed in is ignored: it is the one asked for, while the total is kept in usable sizes.
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::readBytes;

// Returns the reader's message, or an empty string when the text is accepted. Six images make 0 to
// 5 the valid indexes, and the name passed here is the prefix of the messages expected below.
std::string read(const std::string& text, std::int32_t images = 6) {
  const Result<RoiDocument> result = readRoiDocument(text, images, "rois.json");
  return testing::errorOf(result);
}

// No byte a terminal would act on, and none that is not UTF-8 here.
bool printable(const std::string& s) {
  // The bytes are taken as unsigned because a signed char would make those from 0x80 up negative,
  // and the UTF-8 bytes of an accented letter would then fail the test for being below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c == 0xFF || c == 0xFE || c == 0xC0) return false;
  }
  return true;
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  while (times-- > 0) out += piece;
  return out;
}

TEST(DocumentReader, EchoedTextIsCutAndEscaped) {
  // With the 1 put before them these make a number of 401 digits, while the largest double has
  // 309.
  const std::string digits(400, '7');
  // The expected texts are fragments of the message, so a case need not spell out the parser's own
  // wording. In the last case the string is never closed and the quoted token starts with its
  // quote: 1 byte and 19 letters of 2 bytes make 39, and a twentieth letter would end at 41, past
  // the 40 bytes kept.
  const struct {
    std::string text, expected;
  } cases[] = {
      // A number too large for a double: nlohmann quotes the whole token.
      {R"({"displayedImage": 1)" + digits + "}",
       "number overflow parsing '1777777777777777777777777777777777777777...'"},
      {R"({"displayedImage": 0, "images": [], "x)" + std::string("\xff\xfe") + R"(": 1})", "'\"x\\xFF'"},
      {R"({"displayedImage": 0, "images": [], "\u001b[31mred": 1})", "rois.json: \\x1B[31mred: unknown field"},
      {R"({"displayedImage": 0, "images": [], ")" + std::string(100, 'k') + R"(": 1})",
       "rois.json: " + std::string(40, 'k') + "...: unknown field"},
      {R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "poly\u00e9\u0007", "rect": [0, 0, 1, 1]}]}]})",
       "type: unknown ROI type \"poly\xc3\xa9\\x07\""},
      {R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "\u202egpj.exe\u0085\\", "rect": [0, 0, 1, 1]}]}]})",
       "type: unknown ROI type \"\\u{202E}gpj.exe\\u{0085}\\\\\""},
      // A cut never splits a character.
      {R"({"displayedImage": 0, "images": [], ")" + repeat("\xc3\xa9", 30), "'\"" + repeat("\xc3\xa9", 19) + "...'"},
  };
  for (const auto& c : cases) {
    const std::string error = read(c.text);
    SCOPED_TRACE(c.expected);
    EXPECT_THAT(error, HasSubstr(c.expected));
    // Looks at the whole message, so a raw byte outside the expected fragment fails too.
    EXPECT_TRUE(printable(error)) << error;
    // Holds the length down even for the token of 401 digits.
    EXPECT_LT(error.size(), 250u);
  }
}

TEST(DocumentReader, AFieldGivenTwiceIsRefusedNamingItsObject) {
  // The paths in the messages count positions in the arrays, not the values of the fields: the
  // image given index 1 and then 2 is still images[0], and the repeated `selected` belongs to the
  // second ROI, rois[1].
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"displayedImage": 0, "images": [], "displayedImage": 1})",
       "rois.json: document: the field \"displayedImage\" is given twice"},
      {R"({"displayedImage": 0, "images": [{"index": 1, "index": 2, "rois": []}]})",
       "rois.json: images[0]: the field \"index\" is given twice"},
      {R"({"displayedImage": 0, "images": [{"index": 1, "rois": [{"type": 1, "rect": [0, 0, 1, 1]},
          {"type": 1, "rect": [0, 0, 1, 1], "selected": true, "selected": false}]}]})",
       "rois.json: images[0].rois[1]: the field \"selected\" is given twice"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.message);
  // Keys inside a name are text, not fields.
  EXPECT_EQ(read(R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": 1, "rect": [0, 0, 1, 1],
                   "name": "\"selected\": true, \"selected\": false"}]}]})"),
            "");
}

// The streaming reader checks each object when it closes, as a reader of the whole tree
// would: fields in another order give the same document, or the same first fault.
TEST(DocumentReader, TheFaultReportedDoesNotDependOnTheOrderOfTheFields) {
  // Each refused pair carries several faults, so that it shows which one wins. The document's own
  // displayedImage goes before an image's index, the index before the ROIs in that image, and an
  // unknown field before a rect of three numbers. Of two unknown fields `aa` is reported, the
  // first by name, although `zz` stands before it in both texts.
  const struct {
    const char* text;
    const char* reordered;
    const char* message;  // empty: both read, to the same document
  } cases[] = {
      {R"({"displayedImage": 7, "images": [{"index": 9, "rois": []}]})",
       R"({"images": [{"index": 9, "rois": []}], "displayedImage": 7})",
       "rois.json: displayedImage: image 7 is outside the series (images 0 to 5)"},
      {R"({"displayedImage": 0, "images": [{"index": 9, "rois": [{"type": "oval", "rect": [0, 0, -1, 1]}]}]})",
       R"({"displayedImage": 0, "images": [{"rois": [{"type": "oval", "rect": [0, 0, -1, 1]}], "index": 9}]})",
       "rois.json: images[0].index: image 9 is outside the series (images 0 to 5)"},
      {R"({"displayedImage": 0, "images": [{"index": 1, "rois": [{"type": "pencil", "rect": [0, 0, 1, 1], "points": [[1e9, 0]]}]}]})",
       R"({"displayedImage": 0, "images": [{"index": 1, "rois": [{"points": [[1e9, 0]], "rect": [0, 0, 1, 1], "type": "pencil"}]}]})",
       "rois.json: images[0].rois[0].rect: a pencil ROI takes points, not a rect"},
      {R"({"displayedImage": 0, "images": [{"index": 1, "rois": [{"type": "oval", "rect": [0, 0, 1], "zz": 1, "aa": 2}]}]})",
       R"({"displayedImage": 0, "images": [{"index": 1, "rois": [{"zz": 1, "rect": [0, 0, 1], "aa": 2, "type": "oval"}]}]})",
       "rois.json: images[0].rois[0].aa: unknown field"},
      {R"({"displayedImage": 2, "images": [{"index": 2, "rois": [{"type": "pencil", "points": [[1, 2], [3, 4.5]],
            "name": "a", "comments": "b", "mode": 2, "selected": true}]}]})",
       R"({"images": [{"rois": [{"selected": true, "mode": 2, "comments": "b", "name": "a",
            "points": [[1, 2], [3, 4.5]], "type": "pencil"}], "index": 2}], "displayedImage": 2})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<RoiDocument> a = readRoiDocument(c.text, 6, "rois.json"),
                              b = readRoiDocument(c.reordered, 6, "rois.json");
    EXPECT_EQ(testing::errorOf(a), c.message);
    EXPECT_EQ(testing::errorOf(b), c.message);
    // Only accepted pairs hold documents to compare; the assertion keeps the dereferences below
    // from touching a failed result.
    if (!*c.message) {
      ASSERT_TRUE(a && b);
      EXPECT_EQ(*a, *b);
      // Two documents that had both lost their points would still be equal, so the count is
      // checked as well.
      EXPECT_EQ(a->images[0].rois[0].points.size(), 2u);
    }
  }
}

// A JSON tree took about 40 times the text (a value of 16 bytes and a list for each point);
// read as it is parsed, a document takes about its own size.
TEST(DocumentReader, ReadingTakesAboutTheTextsOwnSizeInMemory) {
  // Four pencils of 500,000 points at about 6 bytes each, such as ",[1,2]", make a text of about
  // 12 MB, large enough for the cost per point to outweigh any fixed cost.
  std::string text = R"({"displayedImage": 0, "images": [{"index": 0, "rois": [)";
  for (int roi = 0; roi < 4; ++roi) {
    text += roi ? ", " : "";
    text += R"({"type": "pencil", "points": [)";
    for (std::size_t k = 0; k < 500'000; ++k) text += k ? ",[1,2]" : "[1,2]";
    text += "]}";
  }
  text += "]}]}";
  // The text is already allocated and so is part of this baseline; subtracting it leaves only what
  // the call itself takes. The peak never falls by itself, so it is set back to the baseline just
  // before the call and read just after it, before any assertion can allocate.
  const std::int64_t before = liveBytes;
  peakBytes = before;
  const Result<RoiDocument> result = readRoiDocument(text, 1, "big.json");
  const std::int64_t peak = peakBytes - before;
  ASSERT_TRUE(result) << testing::errorOf(result);
  EXPECT_EQ(result->images[0].rois[3].points.size(), 500'000u);
  // Twice the text, about 24 MB here, leaves room for a growing point list, which holds its old
  // and new blocks together while it moves.
  EXPECT_LT(peak, static_cast<std::int64_t>(2 * text.size())) << "peak " << peak << " for " << text.size() << " bytes";
}

// ---- what is written reads back -------------------------------------------------------

RoiPtr rectangle(double x, bool selected, ViewerController& viewer, std::size_t image) {
  // Only x varies between callers; y, width and height stay well within the limits, so a refusal
  // can only come from x, the number of ROIs or the number selected.
  auto roi = testing::makeRectangle({x, 1, 2, 2});
  viewer.roiList()[image].push_back(roi);
  if (selected) viewer.selectROI(roi, false);
  return roi;
}

TEST(DocumentLimits, WhatTheViewerWouldWriteIsCheckedAgainstTheReadersLimits) {
  // A budget of 2^40 bytes, far above any document made here, so that the size limit never hides
  // the limit a case is about.
  constexpr std::uint64_t kAny = std::uint64_t{1} << 40;
  struct Case {
    const char* what;
    std::function<void(ViewerController&)> fill;
    const char* problem;  // empty: reads back
  };
  const Case cases[] = {
      {"as many ROIs as a document holds",
       [](ViewerController& v) {
         // Spreading the ROIs as 33334, 33333 and 33333 over three images shows that the limit
         // applies to the document's total.
         for (std::size_t k = 0; k < kMaxDocumentRois; ++k) rectangle(1, false, v, k % 3);
       },
       ""},
      {"one ROI more",
       [](ViewerController& v) {
         for (std::size_t k = 0; k <= kMaxDocumentRois; ++k) rectangle(1, false, v, k % 3);
       },
       "100001 ROIs, more than the 100000 a document may hold"},
      {"one selected ROI too many",
       [](ViewerController& v) {
         // 1001 ROIs are far below the limit of 100000, so the number selected is the only thing
         // wrong.
         for (std::size_t k = 0; k <= kMaxSelectedRois; ++k) rectangle(1, true, v, 0);
       },
       "1001 selected ROIs, more than the 1000 a document may select"},
      {"a rectangle moved past the coordinate limit", [](ViewerController& v) { rectangle(1e7 + 1, false, v, 2); },
       "an ROI of image 2 has a rectangle a document cannot hold (past 10000000 pixels, or of negative size)"},
      {"a pencil point past it",
       [](ViewerController& v) {
         // Only the middle point is out of range, so a check of the first and last points alone
         // would miss it.
         v.roiList()[1].push_back(testing::makePencil({{1, 1}, {2e7, 3}, {4, 4}}));
       },
       "an ROI of image 1 has a point past 10000000 pixels, which a document cannot hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto viewer = testing::makeViewer({0, 0, 0}, 8, 8);
    c.fill(*viewer);
    const Status readable = checkReadableDocument(*viewer, kAny);
    EXPECT_EQ(testing::errorOf(readable), c.problem);
    // The text is written even for a viewer the check refuses, and is then given to the real
    // reader. Both must agree in every case: a check looser than the reader would let unreadable
    // documents out, and a stricter one would refuse good ones.
    const Result<RoiDocument> back = readRoiDocument(writeRoiDocument(*viewer), 3, "rois.json");
    EXPECT_EQ(back.ok(), readable.ok()) << testing::errorOf(back);
  }
  // The size: exactly what formatRoiDocument writes.
  auto viewer = testing::makeViewer({0, 0, 0}, 8, 8);
  viewer->roiList()[1].push_back(testing::makePencil({{1.5, 1}, {2, 3.25}, {4, 4}}));
  // The name has a letter of two bytes and a newline, which JSON must escape, so a size counted in
  // characters or without escapes would come out wrong.
  rectangle(0.1, true, *viewer, 2)->setName("n\xc3\xa9\n");
  const std::uint64_t size = writeRoiDocument(*viewer).size();
  EXPECT_EQ(formattedDocumentSize(roiDocumentFromViewer(*viewer)), size);
  // The limit is inclusive: a budget of exactly the document's size passes, and one byte less is
  // refused.
  EXPECT_EQ(testing::errorOf(checkReadableDocument(*viewer, size)), "");
  EXPECT_THAT(testing::errorOf(checkReadableDocument(*viewer, size - 1)),
              HasSubstr("MiB that can be read with the memory allowed"));
}

// The significant digits of a number's text: "10000000.0" has one, "1.5e-07" two.
std::string significantDigits(std::string_view text) {
  // Leading zeros are skipped and trailing ones dropped, so "0.00125" and "1.25e-03" both give
  // "125". The text is cut at the e first, as the exponent's digits say nothing about precision.
  std::string digits;
  for (char c : text.substr(0, text.find('e'))) {
    if (std::isdigit(static_cast<unsigned char>(c)) && (c != '0' || !digits.empty())) digits += c;
  }
  // For a zero no digit was kept: find_last_not_of returns npos, adding 1 wraps it to 0, and the
  // result is empty.
  return digits.substr(0, digits.find_last_not_of('0') + 1);
}

// Comparing bits tells -0.0 from 0.0, which compare equal as doubles.
std::uint64_t bitsOf(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Numbers are written in the JSON serializer's layout, with digits as short as its own or
// shorter (its Grisu2 is not always shortest), and read back to the same double.
TEST(DocumentLimits, RectanglesAreWrittenAsTheJsonSerializerWritesTheirNumbers) {
  // The fixed seed makes a failure repeat with the same numbers.
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> ordinary(-1e7, 1e7), scale(0.5, 20.0);
  // Around the points where the layout changes, and the ends of the doubles.
  const double edges[] = {1e-5,
                          1e-4,
                          1e15,
                          1e16,
                          1e22,
                          1e300,
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::max()};
  // Draws one number of the given kind. Kinds 5 and 6 both reach the default, so two draws in
  // seven are arbitrary bit patterns.
  const auto draw = [&](int kind) {
    switch (kind) {
      case 0:
        return std::round(ordinary(random));
      case 1:
        return ordinary(random);
      case 2: {
        const double edge = edges[random() % std::size(edges)] * (random() % 2 ? 1 : -1);
        // Either a value from half to twenty times the edge, which falls on both sides of it, or
        // the very next double towards zero or away from it.
        const double v = random() % 2 ? edge * scale(random) : std::nextafter(edge, random() % 2 ? 0.0 : edge * 2);
        // Going beyond the largest double gives infinity, which JSON has no number for, so the
        // edge itself is used instead.
        return std::isfinite(v) ? v : edge;
      }
      case 3:  // subnormal
        // Dropping 12 bits leaves an integer below 2^52, and 2^52 times 2^-1074 is 2^-1022, the
        // smallest normal double. Each result therefore lies below that, and the scaling is exact.
        return std::ldexp(static_cast<double>(random() >> 12), -1074) * (random() % 2 ? 1 : -1);
      case 4:
        // Half of these are negative zero. The others are integers shifted by 0 to 63 bits, so
        // that short and long ones both occur.
        return random() % 2 ? -0.0 : static_cast<double>(static_cast<std::int64_t>(random() >> (random() % 64)));
      default: {
        const std::uint64_t bits = random();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return std::isfinite(v) ? v : 0.0;
      }
    }
  };
  int shorter = 0;
  for (int k = 0; k < 20000; ++k) {
    Rect2D r;
    double* fields[] = {&r.x, &r.y, &r.width, &r.height};
    // As 4 and 7 share no factor, each field meets all seven kinds within seven rectangles; x, for
    // example, takes kinds 0, 4, 1, 5, 2, 6 and 3.
    for (std::size_t f = 0; f < 4; ++f) *fields[f] = draw(static_cast<int>((k * 4 + f) % 7));
    RoiDocument document;
    // The text is picked apart below instead of going through readRoiDocument, since many of these
    // numbers lie far past the coordinate limit.
    document.images = {{0, {DocumentRoi{kOvalRoi, r, {}, "", "", 0, false, std::nullopt}}}};
    const std::string text = formatRoiDocument(document);
    const std::size_t start = text.find("\"rect\": [");
    ASSERT_NE(start, std::string::npos);
    std::string_view rest = std::string_view(text).substr(start + 9);
    for (double* v : fields) {
      const std::string_view written = rest.substr(0, rest.find_first_of(",]"));
      // Steps over the number and the comma and space after it: for "1.5, 2.0" it drops 3 + 2
      // characters and leaves "2.0".
      rest.remove_prefix(written.size() + 2);
      const std::string serializer = nlohmann::json(*v).dump();
      SCOPED_TRACE(serializer);
      double back = 1.0;
      ASSERT_EQ(std::from_chars(written.data(), written.data() + written.size(), back).ec, std::errc{});
      ASSERT_EQ(bitsOf(back), bitsOf(*v)) << written;
      // The digits must give the same double in the JSON library's parser as in from_chars, since
      // other readers may use either way.
      ASSERT_EQ(bitsOf(nlohmann::json::parse(written).get<double>()), bitsOf(*v)) << written;
      const std::string digits = significantDigits(written), theirs = significantDigits(serializer);
      ASSERT_LE(digits.size(), theirs.size()) << written;
      // With equal digits the whole text must match, which pins the layout: the place of the
      // point, a closing ".0" and the form of the exponent. Numbers whose digits differ are only
      // counted.
      if (digits == theirs) {
        ASSERT_EQ(written, serializer);
      } else {
        ++shorter;
      }
    }
  }
  // The count goes into the test report for information; no value of it fails the test.
  RecordProperty("shorterThanTheSerializer", shorter);
}

// `rois` rectangles spread over the images, the first one selected on image 0.
std::string manyRois(std::size_t rois, std::size_t images) {
  // ROI k goes to image k modulo `images`, so the selected first one lands on image 0. With fewer
  // ROIs than images the later images are still written, with empty lists.
  std::vector<std::string> lists(images);
  for (std::size_t k = 0; k < rois; ++k) {
    std::string& list = lists[k % images];
    list += list.empty() ? "" : ",";
    list += k == 0 ? R"({"type": "rectangle", "rect": [4, 4, 6, 6], "selected": true})"
                   : R"({"type": "rectangle", "rect": [1, 1, 2, 2]})";
  }
  std::string text = R"({"displayedImage": 0, "images": [)";
  for (std::size_t i = 0; i < images; ++i) {
    text += (i ? "," : "") + std::string(R"({"index": )") + std::to_string(i) + R"(, "rois": [)" + lists[i] + "]}";
  }
  return text + "]}";
}

// A propagation onto a series long enough to pass the ROI limit used to write a
// document its own reader refused.
TEST(DocumentLimits, APropagationPastTheRoiLimitIsRefusedBeforeRunningAndOneWithinItReadsBack) {
  testing::TempFolder dir;
  constexpr std::size_t kImages = 30;
  std::vector<ImagePtr> images;
  for (std::size_t k = 0; k < kImages; ++k) {
    // The images share slice location 0, so the selected ROI can be copied onto each of the other
    // 29; their acquisition times set them apart.
    images.push_back(
        testing::makeImage(24, 24, 0.0, [k](int j, int i) { return static_cast<float>((j * 3 + i * 5 + k) % 17); }));
    images.back()->info().acquisitionTime = static_cast<double>(k);
  }
  ASSERT_EQ(testing::errorOf(writeDicomSeries(images, dir.path() / "series")), "");
  const fs::path rois = dir.path() / "rois.json", out = dir.path() / "out";
  const auto propagate = [&](std::size_t count) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the command opens it.
    std::ofstream(rois) << manyRois(count, kImages);
    return vantrel({"propagate", (dir.path() / "series").string(), "--rois", rois.string(), "--out", out.string()});
  };

  // 100000 - 30 + 2 gives 99972 ROIs, and 29 copies would make 100001, one too many. The second
  // run starts with 99971 and ends at exactly 100000.
  const CliRun refused = propagate(kMaxDocumentRois - kImages + 2);
  EXPECT_EQ(refused.status, kExitRefusedInput);
  EXPECT_THAT(refused.err, HasSubstr("vantrel: rois.json: its 99972 ROIs and up to 29 copies would make more than the "
                                     "100000 ROIs a document may hold"));
  // A missing output folder shows that the refusal came before anything was written.
  EXPECT_FALSE(fs::exists(out));

  const CliRun run = propagate(kMaxDocumentRois - kImages + 1);
  ASSERT_EQ(run.status, kExitOk) << run.err;
  const Result<RoiDocument> back = readRoiDocument(readBytes(out / "rois.json"), kImages, "rois.json");
  ASSERT_TRUE(back) << testing::errorOf(back);
  std::size_t total = 0;
  for (const DocumentImage& image : back->images) total += image.rois.size();
  EXPECT_EQ(total, kMaxDocumentRois);
}

// A script can make what no estimate before it foresees: many presses, or a step of 2^31 - 1
// pixels. What it leaves is written only when the reader takes it back.
TEST(DocumentLimits, WhatAScriptLeavesIsWrittenOnlyWhenItReadsBack) {
  testing::TempFolder dir;
  constexpr std::size_t kImages = 30;
  std::vector<ImagePtr> images;
  for (std::size_t k = 0; k < kImages; ++k) {
    images.push_back(testing::makeImage(24, 24, 0.0, [](int j, int i) { return static_cast<float>((j + i) % 7); }));
    images.back()->info().acquisitionTime = static_cast<double>(k);
  }
  ASSERT_EQ(testing::errorOf(writeDicomSeries(images, dir.path() / "series")), "");
  const fs::path rois = dir.path() / "rois.json", script = dir.path() / "steps.txt";
  // The first case starts from the same 99972 ROIs that propagate refuses at once; here the script
  // runs, its 29 copies make 100001, and the check on writing stops them. The second moves a
  // single selected ROI far past the limit of 10000000 pixels.
  const struct {
    const char* name;
    std::size_t rois;
    const char* steps;
    const char* said;
  } cases[] = {
      {"copies past the ROI limit", kMaxDocumentRois - kImages + 2, "press forwardButton\n",
       "100001 ROIs, more than the 100000 a document may hold"},
      {"an ROI moved past the coordinate limit", 1, "set stepSlider 2147483647\npress rightButton\npress rightButton\n",
       "an ROI of image 0 has a rectangle a document cannot hold (past 10000000 pixels, or of negative size)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir.path() / "out";
    // Clears what an earlier case may have left, so the checks for absent files speak of this run
    // alone.
    fs::remove_all(out);
    std::ofstream(rois) << manyRois(c.rois, kImages);
    std::ofstream(script) << c.steps;
    const CliRun run = vantrel({"run", (dir.path() / "series").string(), "--rois", rois.string(), "--script",
                                script.string(), "--out", out.string()});
    // This status differs from the one for refused input: the files given were readable, and only
    // the result could not be written.
    EXPECT_EQ(run.status, kExitOutputFailed) << run.err;
    EXPECT_THAT(run.err, HasSubstr("vantrel: " + (out / "rois.json").string() +
                                   ": not written, as the ROI document reader would refuse it: " + c.said +
                                   "; no output was written"));
    EXPECT_FALSE(fs::exists(out / "rois.json"));
    // The log is held back together with the document, so a failed run does not leave half of its
    // output.
    EXPECT_FALSE(fs::exists(out / "log.txt"));
  }
}

// A pencil of the largest size, copied in place: the estimate made before propagating
// covers what is then written, and the document reads back whole.
TEST(DocumentLimits, ABigPencilsCopiesAreCoveredByTheEstimateAndReadBack) {
  RoiDocument document;
  DocumentRoi pencil;
  pencil.type = kPencilRoi;
  pencil.selected = true;
  pencil.name = "lesion";
  for (std::size_t k = 0; k < kMaxPencilPoints; ++k) {
    // The points lie on a circle of radius 8 around (12, 12.25), so they stay between 4 and 20.25,
    // inside the image of 24 x 24. As k stops short of the maximum, the last point does not repeat
    // the first.
    const double a = 6.283185307179586 * static_cast<double>(k) / kMaxPencilPoints;
    pencil.points.emplace_back(static_cast<float>(12.0 + 8.0 * std::cos(a)),
                               static_cast<float>(12.25 + 8.0 * std::sin(a)));
  }
  document.images = {{0, {pencil}}};
  // Three images share slice location 0 and the fourth lies at 5, so copies are due on images 1
  // and 2 only.
  auto viewer = testing::makeViewer({0, 0, 0, 5}, 24, 24);
  ASSERT_EQ(testing::errorOf(applyRoiDocument(document, *viewer)), "");
  RecordingAlerts alerts;
  Host host(alerts);
  // The viewer must be open in the host before the plugin runs, since runPlugin is given the host
  // and no viewer.
  host.viewers().open(viewer);
  std::ostringstream log;
  runPlugin(host, {}, log);
  const std::string written = writeRoiDocument(*viewer);
  ASSERT_EQ(viewer->roiList()[2].size(), 1u);  // copies on images 1 and 2, not on image 3 (another slice)

  // Refused for any budget too small to read the written document back.
  const std::uint64_t budget = written.size() * kMemoryPerDocumentByte;
  // Together with the next check this brackets the estimate: a tenth above the real need must be
  // enough, so the estimate may be too high by 10% at most.
  EXPECT_TRUE(checkDocumentGrowth(document, 0, 2, budget + written.size() * kMemoryPerDocumentByte / 10).ok());
  // One document byte less than was really written must be refused, so the estimate never falls
  // below the true size.
  const Status tooSmall = checkDocumentGrowth(document, 0, 2, budget - kMemoryPerDocumentByte);
  ASSERT_FALSE(tooSmall.ok());
  EXPECT_THAT(tooSmall.error().message, HasSubstr("propagating onto up to 2 images would write a document of"));

  const Result<RoiDocument> back = readRoiDocument(written, 4, "rois.json");
  ASSERT_TRUE(back) << testing::errorOf(back);
  // Image 3 received no copy and is left out of the document, so three entries come back for four
  // images.
  ASSERT_EQ(back->images.size(), 3u);
  EXPECT_EQ(back->images[2].rois[0].points, pencil.points);
}

}  // namespace
}  // namespace vantrel
