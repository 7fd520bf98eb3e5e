// Writes the seed corpora of the fuzz targets into the folder given, one sub-folder per
// target, from the project's own writers. DICOM files from Debian's python3-pydicom are
// added by scripts/fuzz.sh at run time.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dicom/writer.h"
#include "exchange/imagej_roiset.h"
#include "exchange/roi_document.h"
#include "exchange/rtstruct.h"
#include "fuzz/exchange_series.h"
#include "fuzz/fuzz_support.h"
#include "tests/dicom_edits.h"
#include "tests/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel;
namespace testing = vantrel::testing;  // the test support it shares

// Sub-folders are made on demand, so a new target needs no setup of its own. A seed of the same
// name from an earlier run is overwritten.
void writeSeed(const fs::path& folder, const std::string& name, const std::string& bytes) {
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary) << bytes;
}

// Pixel k is (37k + 11 seed) mod 200, so a row of seed 1 begins 11, 48, 85, 122, 159, 196, 33.
// Images with different seeds thus differ in content but stay whole numbers from 0 to 199.
ImagePtr texturedImage(std::int32_t width, std::int32_t height, double sliceLocation, double time, int seed) {
  std::vector<float> plane(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (std::size_t k = 0; k < plane.size(); ++k) plane[k] = static_cast<float>((k * 37 + seed * 11) % 200);
  auto image = std::make_shared<SeriesImage>(width, height, std::move(plane));
  image->setSliceLocation(sliceLocation);
  image->info().acquisitionTime = time;
  return image;
}

// The files of one series written by our own writer, as bytes.
std::vector<std::string> series(const fs::path& scratch, const std::vector<ImagePtr>& images, bool enhanced = false) {
  // The folder is emptied for every series, so the files are returned as bytes: paths from one
  // call would be gone after the next.
  fs::remove_all(scratch);
  DicomWriteOptions options;
  options.enhanced = enhanced;
  const Result<WrittenSeries> written = writeDicomSeries(images, scratch, options);
  if (!written) {
    std::cerr << "fuzz_seeds: " << written.error().message << "\n";
    std::exit(1);
  }
  std::vector<std::string> files;
  for (const fs::path& file : written->files) files.push_back(testing::readBytes(file));
  return files;
}

// The separator stands only between files: three files get two, and fuzz::splitFiles cuts them
// back into the same three. A fourth would stay glued to the third, since it makes at most
// kMaxSeriesFiles pieces.
std::string joined(const std::vector<std::string>& files) {
  std::string out;
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (k != 0) out += fuzz::kFileSeparator;
    out += files[k];
  }
  return out;
}

void dicomSeeds(const fs::path& root) {
  const fs::path scratch = root / ".scratch";
  // Two slice locations and two acquisition times among images of one size. The seeds below index
  // up to same[2], so the writer has to give at least three files here.
  const auto same = series(scratch, {texturedImage(24, 20, 0.0, 0.0, 1), texturedImage(24, 20, 0.0, 6.0, 2),
                                     texturedImage(24, 20, 5.0, 6.5, 3)});
  // 480 pixels against 527, so the two files of one series disagree on rows, columns and plane
  // size.
  const auto mixed = series(scratch, {texturedImage(24, 20, 0.0, 0.0, 1), texturedImage(17, 31, 0.0, 6.0, 2)});
  // Multi-frame files with per-frame functional groups, one a slice location.
  const auto enhanced = series(scratch,
                               {texturedImage(24, 20, 0.0, 0.0, 1), texturedImage(24, 20, 5.0, 0.5, 2),
                                texturedImage(24, 20, 0.0, 6.0, 3), texturedImage(24, 20, 5.0, 6.5, 4)},
                               true);
  // Image Position (0020,0032) and Slice Location (0020,1041) move to neighbouring element
  // numbers, so a reader finds neither under its own tag while the rest of the file stays as
  // written.
  std::string noPosition = same[1];
  testing::renameElement(noPosition, 0x0020, 0x0032, "DS", 0x0031);
  testing::renameElement(noPosition, 0x0020, 0x1041, "DS", 0x1040);
  // Rows and Columns both claim 65535, which is 4294836225 pixels, while the pixel data still hold
  // the 24 x 20 = 480 that were written.
  std::string huge = same[2];
  testing::setUnsignedShort(huge, 0x0028, 0x0010, 0xffff);
  testing::setUnsignedShort(huge, 0x0028, 0x0011, 0xffff);
  // Only the transfer syntax UID changes, from explicit little endian to explicit big endian and,
  // below, to RLE. The data set keeps its bytes and so contradicts its header. The UIDs have equal
  // lengths, so no element length or offset shifts.
  std::string bigEndian = same[0];
  testing::replaceSameLength(bigEndian, "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2");
  std::string rle = same[0];
  testing::replaceSameLength(rle, "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.5");

  const fs::path file = root / "dicom_file";
  writeSeed(file, "own_0.dcm", same[0]);
  writeSeed(file, "own_mixed.dcm", mixed[1]);
  writeSeed(file, "own_enhanced.dcm", enhanced[0]);
  writeSeed(file, "no_position.dcm", noPosition);
  writeSeed(file, "declared_huge.dcm", huge);
  writeSeed(file, "claims_big_endian.dcm", bigEndian);
  writeSeed(file, "claims_rle.dcm", rle);
  writeSeed(file, "truncated.dcm", same[0].substr(0, same[0].size() / 2));

  // These inputs are cut up again by the series fuzzer, so each is a whole folder in one file. The
  // damaged file stands beside intact ones, to reach the code that compares files with each other.
  const fs::path folder = root / "dicom_series";
  writeSeed(folder, "same_series", joined(same));
  writeSeed(folder, "mixed_sizes", joined(mixed));
  writeSeed(folder, "enhanced", joined(enhanced));
  writeSeed(folder, "missing_position", joined({same[0], noPosition, same[2]}));
  writeSeed(folder, "declared_huge", joined({same[0], huge}));
  // The subtraction cannot wrap: the preamble of a DICOM file alone is longer than 100 bytes.
  writeSeed(folder, "truncated_second", joined({same[0], same[1].substr(0, same[1].size() - 100)}));
  fs::remove_all(scratch);
}

// One document with every kind of ROI, one with the least content, and one written by hand for
// values that the formatter would not be given here.
void documentSeeds(const fs::path& root) {
  const fs::path folder = root / "roi_document";
  RoiDocument document;
  document.displayedImage = 4;
  DocumentRoi rectangle{kRectangleRoi, {10.5, 20, 30, 40}, {}, "Kesto_260305_1407", "120.500000 64.250000", 0,
                        true,          std::nullopt};
  // The match is filled in by field name inside a lambda, so fields not named keep their defaults
  // and the oval can still be built in one expression.
  DocumentRoi oval{kOvalRoi, {50, 40, 21, 11}, {}, "", "", 2, false, [] {
                     MatchQuality m;
                     m.dx = 1;
                     m.dy = -3;
                     m.score = 3390;
                     m.pixelCount = 3676;
                     // Agrees with the two fields above: 3390 / 3676 = 0.922198...
                     m.scoreRatio = 0.92219804134929276;
                     m.confidence = m.stepConfidence = 0.97;
                     m.doubtful = m.stepDoubtful = true;
                     m.reason = m.stepReason = "no distinct peak";
                     m.chainDx = 1;
                     m.chainDy = -3;
                     return m;
                   }()};
  DocumentRoi pencil{kPencilRoi, {},          {{10.7f, 5.2f}, {20.9f, 15.8f}, {12.3f, 3.9f}}, "p", "12.35 7.00", 0,
                     false,      std::nullopt};
  // Type 10 is none of the rectangle, oval and pencil types, so the document also carries a type
  // given as a bare number.
  DocumentRoi other{10, {0, 0, 5, 5}, {}, "", "", 0, false, std::nullopt};
  // The indices are out of order and have gaps, and image 0 has an empty ROI list.
  document.images = {{4, {rectangle, oval, pencil, other}}, {0, {}}, {39, {pencil}}};
  writeSeed(folder, "full.json", formatRoiDocument(document));
  writeSeed(folder, "minimal.json", R"({"displayedImage": 0, "images": []})");
  // Extreme but parseable numbers: a side of 1e-300, coordinates of ten million, negative points
  // and the smallest 32-bit mode. Most keys are left out, so the reader's defaults are used too.
  writeSeed(folder, "edges.json",
            R"({"displayedImage": 1, "images": [{"index": 1, "rois": [)"
            R"({"type": "rectangle", "rect": [-10000000, 0, 10000000, 1e-300], "selected": true},)"
            R"({"type": "pencil", "points": [[-0.5, -0.5], [11.5, 9.5], [0, 9.99]]},)"
            R"({"type": 9, "rect": [0, 0, 0, 0], "mode": -2147483648}]}]})");
}

// The bytes of a written seed file; the seed maker stops when it cannot make one.
std::string made(Result<std::string> written) {
  if (!written) {
    std::cerr << "fuzz_seeds: " << written.error().message << "\n";
    std::exit(1);
  }
  return std::move(*written);
}

// The indices must lie in 0 to 2, because writeRtStruct refuses a document naming images that the
// series lacks. All shapes fit in its 16 x 12 pixels.
void exchangeSeeds(const fs::path& root) {
  const fs::path folder = root / "roi_exchange";
  RoiDocument document;
  DocumentRoi rectangle{kRectangleRoi, {1.5, 2, 6, 4}, {}, "box", "", 0, false, std::nullopt};
  // The two escaped bytes are an e with acute accent in UTF-8, which takes the name beyond ASCII
  // in both formats.
  DocumentRoi oval{kOvalRoi, {8, 6, 5.5, 3}, {}, "lesion \xc3\xa9", "", 0, false, std::nullopt};
  DocumentRoi pencil{kPencilRoi, {}, {{1.7f, 5.2f}, {10.9f, 1.8f}, {12.3f, 9.9f}}, "p", "", 0, false, std::nullopt};
  document.images = {{0, {rectangle, oval, pencil}}, {2, {pencil, rectangle}}};
  const auto images = fuzz::exchangeSeries();
  // Written for the very series the fuzzer reads onto, since readRtStruct refuses a file of
  // another series. Date and time are given because empty ones would mean the local time now.
  writeSeed(folder, "rt.dcm", made(writeRtStruct(images, document, {"seed", "seed", "20260101", "000000"})));
  writeSeed(folder, "RoiSet.zip", made(writeImageJRoiSet(document)));
  RoiDocument one;
  one.images = {{1, {pencil}}};
  writeSeed(folder, "one.zip", made(writeImageJRoiSet(one)));
}

// From well-formed pairs to a leading blank, a double blank, an exponent, a word in place of a
// number, and a value of about 1e41, past the largest float (about 3.4e38).
void referencePointSeeds(const fs::path& root) {
  const fs::path folder = root / "reference_point";
  const char* texts[] = {"120.500000 64.250000",
                         "120.50 64.25",
                         "-3.9 7",
                         " 1 2",
                         "1  2",
                         "1e5 2",
                         "x 2",
                         "99999999999999999999999999999999999999999 0.000000000000000000000000000000000000000000001"};
  int k = 0;
  for (const char* text : texts)
    writeSeed(folder, "comment_" + std::to_string(k++), std::string(text) + std::string(17, '\x01'));
}

void matchingSeeds(const fs::path& root) {
  const fs::path folder = root / "matching";
  // The fixed seed gives the same bytes on every run, as the standard defines this generator's
  // output exactly.
  std::mt19937 random(20261218);
  for (int k = 0; k < 6; ++k) {
    // Sizes run from 2048 to 7168 bytes. The matching fuzzer takes at least one byte per pixel, so
    // two planes of 48 x 48 need 4608 or more: the small seeds run dry early, the largest can fill
    // both.
    std::string bytes(2048 + 1024 * k, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    writeSeed(folder, "random_" + std::to_string(k), bytes);
  }
}

void scriptSeeds(const fs::path& root) {
  const fs::path folder = root / "script";
  writeSeed(
      folder, "every_action.txt",
      "# every action\nset useMotionCorrectionCheckBox on\nset thresholdCheckBox off\n"
      "set thresholdTextField 3.5\nset stepSlider -4\nselect \"Kesto_a\" also\ndeselect 0\nselect 0\n"
      "press forwardButton\npress upButton\npress selectROIButton\ndraw rectangle 1 2 3 4 \"r\"\n"
      "draw oval 5 5 2 2\ndraw pencil 1 1 4 1 4 4\npress trySobelButton\npress clearLogButton\n"
      "image 1\npress trySobelButton\nimage 0\npress entireSeriesButton\npress deleteAllROIsButton\ndeselect all\n");
  // Tests the quoting: an escaped quote, an escaped backslash, \n and a # inside the name, then a
  // # outside the quotes that starts a comment.
  writeSeed(folder, "quotes.txt", "select \"a \\\" \\\\ \\n # b\" also # c\n");
}

}  // namespace

// Exits with 2 on wrong usage and with 1 when a writer refuses a seed, so a calling script can
// tell the two apart.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds FOLDER\n";
    return 2;
  }
  const fs::path root = argv[1];
  dicomSeeds(root);
  documentSeeds(root);
  exchangeSeeds(root);
  referencePointSeeds(root);
  matchingSeeds(root);
  scriptSeeds(root);
  return 0;
}
