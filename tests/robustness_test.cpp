// Bad inputs through the `vantrel` command as a user meets them: what it says, its exit
// status, and that a refused command leaves no output behind. Each case backs a row of
// docs/robustness.md; the fuzzers' findings are kept here with their inputs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <tuple>

#include "analysis/template_matching.h"
#include "analysis/template_matching_reference.h"
#include "cli/commands.h"
#include "cli/vantrel_cli.h"
#include "dicom/series.h"
#include "dicom/writer.h"
#include "exchange/roi_document.h"
#include "tests/cli_run.h"
#include "tests/dicom_edits.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::readBytes;
using testing::writeBytes;

// Drives the vantrel command inside the test process with damaged DICOM files, broken ROI
// documents, extreme ROIs and blocked output paths. The BadInputs fixture writes a sound series of
// three square images of this side for each test; a test then spoils a file or writes a document,
// calls propagate() or vantrel(), and checks the captured status and text. Later checks read the
// out folder, which the fixture leaves uncreated so that its existence shows whether a command
// made it. The memory, pencil and matcher tests call library functions directly.
constexpr int kSide = 96;

// Fills the plane with whole grey values from 0 to 250 that look irregular but are the same on
// every run. With seed 1, pixel 0 is 1 and pixel 1 is (7919 + 0 + 1) % 251 = 139. The k / 13 term
// keeps the values from repeating every 251 pixels, and another seed shifts them all, modulo 251,
// so the images of a series differ.
ImagePtr texturedImage(int width, int height, double time, int seed) {
  std::vector<float> plane(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (std::size_t k = 0; k < plane.size(); ++k) plane[k] = static_cast<float>((k * 7919 + k / 13 + seed) % 251);
  auto image = std::make_shared<SeriesImage>(width, height, std::move(plane));
  image->info().acquisitionTime = time;
  return image;
}

struct BadInputs : ::testing::Test {
  fs::path dir, series, out;

  void SetUp() override {
    // The test name and process id keep tests that run at the same time apart; the remove_all
    // below clears what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() /
          ("vantrel-bad-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
           std::to_string(::getpid()));
    fs::remove_all(dir);
    series = dir / "series";
    out = dir / "out";
    writeSeries(series, {texturedImage(kSide, kSide, 0, 1), texturedImage(kSide, kSide, 6, 2),
                         texturedImage(kSide, kSide, 12, 3)});
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::vector<fs::path> writeSeries(const fs::path& folder, const std::vector<ImagePtr>& images) {
    const Result<WrittenSeries> written = writeDicomSeries(images, folder);
    EXPECT_EQ(testing::errorOf(written), "");
    return written ? written->files : std::vector<fs::path>{};
  }
  fs::path file(int k) const { return series / ("IM0000" + std::to_string(k + 1) + ".dcm"); }
  fs::path document(const std::string& json, const std::string& name = "rois.json") const {
    const fs::path path = dir / name;
    writeBytes(path, json);
    return path;
  }
  // A document with one selected ROI on image 0.
  fs::path roiDocument(const std::string& roi) const {
    return document(R"({"displayedImage": 0, "images": [{"index": 0, "rois": [)" + roi + "]}]}");
  }
  CliRun propagate(const fs::path& from, const fs::path& rois, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"propagate", from.string(), "--rois", rois.string(), "--out", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return vantrel(args);
  }
  fs::path rectangle() const {
    return roiDocument(R"({"type": "rectangle", "rect": [40, 40, 12, 10], "selected": true})");
  }
};

// ---- DICOM files -------------------------------------------------------------------

struct DicomFault {
  const char* what;
  // Changes the bytes of a sound file in place.
  std::function<void(std::string&)> edit;
  // Must follow the file's path and a colon directly in the error text.
  const char* message;
};

TEST_F(BadInputs, ADicomFaultInOneFileOfTheSeriesStopsTheLoadNamingTheFile) {
  const std::vector<DicomFault> faults = {
      {"truncated in the pixel data", [](std::string& b) { b.resize(b.size() - 300); },
       "pixel data of 18432 bytes at byte "},
      {"corrupt element header", [](std::string& b) { b[testing::findElement(b, 0x0028, 0x0010, "US") + 4] = '\x01'; },
       "no valid VR at byte"},
      {"compressed transfer syntax on plain data",
       [](std::string& b) { testing::replaceSameLength(b, "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.5"); },
       "compressed pixel data without fragments"},
      {"unknown transfer syntax UID",
       [](std::string& b) { testing::replaceSameLength(b, "1.2.840.10008.1.2.1", "1.2.840.10008.9.9.9"); },
       "unsupported transfer syntax 1.2.840.10008.9.9.9"},
      {"declared size far larger than the data",
       [](std::string& b) { testing::setUnsignedShort(b, 0x0028, 0x0010, 4000); },
       "pixel data hold 18432 bytes but the declared image size needs 768000 bytes"},
      {"declared size past 2^31 pixels",
       [](std::string& b) {
         testing::setUnsignedShort(b, 0x0028, 0x0010, 0xffff);
         testing::setUnsignedShort(b, 0x0028, 0x0011, 0xffff);
       },
       "image of 65535 x 65535 pixels does not fit in 32 bits"},
      // Found by dicom_series_fuzzer: GDCM stopped the program on an assertion.
      {"Rescale Intercept without Rescale Slope",
       [](std::string& b) { ASSERT_TRUE(testing::renameElement(b, 0x0028, 0x1051, "DS", 0x1052)); },
       "Rescale Intercept (0028,1052) without Rescale Slope (0028,1053)"},
      // Found by dicom_series_fuzzer: the stored bits were shifted by the High Bit, past a word.
      {"High Bit at Bits Allocated",
       [](std::string& b) { ASSERT_TRUE(testing::setUnsignedShort(b, 0x0028, 0x0102, 16)); },
       "High Bit (0028,0102) 16 at or past Bits Allocated 16"},
      {"High Bit far past Bits Allocated",
       [](std::string& b) { ASSERT_TRUE(testing::setUnsignedShort(b, 0x0028, 0x0102, 1039)); },
       "High Bit (0028,0102) 1039 at or past Bits Allocated 16"},
  };
  const std::string good = readBytes(file(1));
  for (const DicomFault& fault : faults) {
    SCOPED_TRACE(fault.what);
    std::string bytes = good;
    fault.edit(bytes);
    writeBytes(file(1), bytes);
    const CliRun run = propagate(series, rectangle());
    EXPECT_EQ(run.status, kExitRefusedInput);
    EXPECT_THAT(run.err, HasSubstr("vantrel: " + file(1).string() + ": " + fault.message));
    EXPECT_FALSE(fs::exists(out)) << "a refused command made its output folder";
  }
}

// Found by the DICOM fuzzers: files on which GDCM stopped the program on an assertion.
// They are now read in a child process first; the parent never reads them.
TEST_F(BadInputs, FilesOnWhichTheDicomLibraryStopsAreRefusedAndTheCommandGoesOn) {
  const std::string stops = "the DICOM library (GDCM) stops on this file; it is malformed";
  const std::string good = readBytes(file(2));
  for (const auto& [group, element, vr, wrong] :
       {std::tuple{0x0002, 0x0016, "AE", "AM"}, std::tuple{0x0002, 0x0003, "UI", "EI"}}) {
    SCOPED_TRACE(std::string("file meta VR ") + vr + " made " + wrong);
    std::string bytes = good;
    const std::size_t at =
        testing::findElement(bytes, static_cast<std::uint16_t>(group), static_cast<std::uint16_t>(element), vr);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at + 4, 2, wrong);
    writeBytes(file(2), bytes);
    const CliRun run = propagate(series, rectangle());
    EXPECT_EQ(run.status, kExitRefusedInput);
    EXPECT_THAT(run.err, HasSubstr("vantrel: " + file(2).string() + ": " + stops));
    EXPECT_FALSE(fs::exists(out));
  }
  // A JPEG stream with a marker cut short, in a colour file of another writer.
  std::string jpeg = readBytes(fs::path(VANTREL_PYDICOM_FILES) / "SC_rgb_dcmtk_+eb+cy+s2.dcm");
  ASSERT_EQ(jpeg.substr(1868, 4), std::string("\x01\xff\xc4\x00", 4));
  jpeg.replace(1868, 4, std::string("\xff\x00<\x01", 4));
  writeBytes(dir / "jpeg.dcm", jpeg);
  const CliRun run = vantrel({"info", (dir / "jpeg.dcm").string()});
  EXPECT_EQ(run.status, kExitRefusedInput);
  EXPECT_THAT(run.err, HasSubstr((dir / "jpeg.dcm").string() + ": " + stops));

  // A JPEG 2000 file with part of its header copied into its pixel data: GDCM read out
  // of bounds decoding it, which depends on what lies beyond, so either message may come.
  const std::string j2k = readBytes(fs::path(VANTREL_PYDICOM_FILES) / "SC_rgb_gdcm_KY.dcm");
  ASSERT_EQ(j2k.size(), 2998u);
  writeBytes(dir / "j2k.dcm", j2k.substr(0, 752) + "\xcd\xd1" + j2k.substr(754, 1145) + "\x85" + j2k.substr(1900, 15) +
                                  j2k.substr(1206, 613) + j2k.substr(2528, 470));
  const CliRun cut = vantrel({"info", (dir / "j2k.dcm").string()});
  EXPECT_EQ(cut.status, kExitRefusedInput);
  EXPECT_THAT(cut.err, ::testing::AnyOf(HasSubstr("j2k.dcm: cannot decode the pixel data (1.2.840.10008.1.2.4.91)"),
                                        HasSubstr("j2k.dcm: " + stops)));
}

// JPEG files the fuzzer made, which GDCM's own codec refuses and hands to an outside
// decoder through the shell (pvrg-jpeg), which loops for ever on them: the protected
// readers run no program, so each is refused at once rather than after the 30 s of
// processor time a file's decoding may take (twice: GDCM decodes twice on reading).
TEST_F(BadInputs, FilesOnWhichAnOutsideDecoderWouldLoopAreRefusedAtOnce) {
  for (const char* name : {"jpeg_decoder_loop.dcm", "jpeg_outside_decoder_loop.dcm"}) {
    SCOPED_TRACE(name);
    // Both inputs are copied to the same name, so the second copy has to overwrite the first.
    fs::copy_file(fs::path(VANTREL_TEST_INPUTS) / name, dir / "loop.dcm", fs::copy_options::overwrite_existing);
    const auto start = std::chrono::steady_clock::now();
    const CliRun run = vantrel({"info", (dir / "loop.dcm").string()});
    // The limit lies below the 30 s of processor time, so a file that was only stopped by that
    // limit would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(run.status, kExitRefusedInput);
    EXPECT_THAT(run.err, HasSubstr("loop.dcm: cannot decode the pixel data (1.2.840.10008.1.2.4.50)"));
  }
}

// The fuzzers' own files: their pixels were read with a shift past the sample's width.
TEST_F(BadInputs, StoredBitsPastTheAllocatedOnesAreRefused) {
  const std::pair<const char*, const char*> files[] = {
      {"high_bit_past_bits_allocated.dcm", "High Bit (0028,0102) 1039 at or past Bits Allocated 16"},
      {"bits_stored_past_bits_allocated.dcm", "Bits Stored (0028,0101) 65312 past Bits Allocated 32"},
  };
  for (const auto& [name, message] : files) {
    SCOPED_TRACE(name);
    fs::copy_file(fs::path(VANTREL_TEST_INPUTS) / name, dir / "bits.dcm", fs::copy_options::overwrite_existing);
    const CliRun run = vantrel({"info", (dir / "bits.dcm").string()});
    EXPECT_EQ(run.status, kExitRefusedInput);
    EXPECT_THAT(run.err, HasSubstr("bits.dcm: " + std::string(message)));
  }
}

TEST_F(BadInputs, FilesThatCannotBeTiedToTheSeriesAreSkippedWithAWarning) {
  // Cut before its Series Instance UID, a file belongs to no series; so does a text file.
  const std::string bytes = readBytes(file(2));
  writeBytes(file(2), bytes.substr(0, 400));
  writeBytes(series / "notes.txt", "not an image\n");
  const CliRun run = propagate(series, rectangle(), {"--direction", "forward"});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  // The byte named depends on the length of the file's generated UIDs.
  EXPECT_THAT(run.err, HasSubstr("warning: " + file(2).string() + ": unreadable DICOM file (element ("));
  EXPECT_THAT(run.err, HasSubstr("runs past the end of the file (400 bytes): the file is truncated), skipped"));
  EXPECT_THAT(run.err, HasSubstr("warning: " + (series / "notes.txt").string() + ": not a DICOM file, skipped"));
  const auto read = readRoiDocument(readBytes(out / "rois.json"), 2, "rois.json");
  ASSERT_TRUE(read) << testing::errorOf(read);
  EXPECT_EQ(read->images.size(), 2u);  // the two readable images, each with its ROI
}

TEST_F(BadInputs, PydicomFilesOfOtherKindsAreReadOrRefused) {
  const fs::path files = VANTREL_PYDICOM_FILES;
  // Deflated data sets are read (their values: series_values_test).
  CliRun run = vantrel({"info", (files / "image_dfl.dcm").string()});
  EXPECT_EQ(run.status, kExitOk) << run.err;

  // Colour and multi-frame: one grey image per frame; the ROI propagates to the second.
  run = propagate(files / "SC_rgb_rle_2frame.dcm",
                  roiDocument(R"({"type": "oval", "rect": [50, 50, 20, 20], "selected": true})"),
                  {"--motion-correction", "--gradient"});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Pixel size of image: width:100, height:100\n"));
  EXPECT_THAT(run.out, HasSubstr("Corresponding offset vector: ("));

  // A frame count far beyond the data: past the series limit, or past what the data hold.
  const std::string twoFrames = readBytes(files / "SC_rgb_rle_2frame.dcm");
  const std::size_t at = testing::findElement(twoFrames, 0x0028, 0x0008, "IS");
  ASSERT_NE(at, std::string::npos);
  std::string many = twoFrames;
  many.replace(at + 6, 4, std::string("\x06\x00", 2) + "99999 ");
  writeBytes(dir / "frames99999.dcm", many);
  run = vantrel({"info", (dir / "frames99999.dcm").string()});
  EXPECT_EQ(run.status, kExitRefusedInput);
  EXPECT_THAT(run.err, HasSubstr("has 99999 images, more than 32767"));
  many = twoFrames;
  many.replace(at + 8, 2, "99");
  writeBytes(dir / "frames99.dcm", many);
  run = vantrel({"info", (dir / "frames99.dcm").string()});
  EXPECT_EQ(run.status, kExitRefusedInput);
  EXPECT_THAT(run.err,
              HasSubstr("frames99.dcm: RLE pixel data in 2 fragments for 99 frames (one fragment a frame is read)"));
}

TEST_F(BadInputs, ImagesOfMixedSizesInOneSeriesAreEachReadWithinTheirOwnBounds) {
  fs::remove_all(series);
  writeSeries(series, {texturedImage(kSide, kSide, 0, 1), texturedImage(60, 130, 6, 2), texturedImage(130, 41, 12, 3)});
  const CliRun run = propagate(series, rectangle(), {"--motion-correction", "--gradient"});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Pixel size of image: width:60, height:130\n"));
  const auto read = readRoiDocument(readBytes(out / "rois.json"), 3, "rois.json");
  ASSERT_TRUE(read) << testing::errorOf(read);
  EXPECT_EQ(read->images.size(), 3u);
}

TEST_F(BadInputs, MissingPositionsFallBackToSliceLocationThenToZero) {
  std::string bytes = readBytes(file(1));
  ASSERT_TRUE(testing::renameElement(bytes, 0x0020, 0x0032, "DS", 0x0031));
  writeBytes(file(1), bytes);
  ASSERT_TRUE(testing::renameElement(bytes, 0x0020, 0x1041, "DS", 0x1040));
  writeBytes(file(2), bytes);
  const CliRun run = vantrel({"info", series.string()});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  // Our writer puts every image at slice location 0, so all three still match.
  EXPECT_EQ(propagate(series, rectangle()).status, kExitOk);
}

TEST_F(BadInputs, ASeriesNeedingMoreThanTheMemoryBudgetIsRefusedBeforeDecoding) {
  SeriesLoadOptions options;
  options.maxPlaneBytes = 2 * kSide * kSide * sizeof(float);  // two of the three planes
  const SeriesLoadResult result = loadDicomSeries(series, options);
  EXPECT_TRUE(result.images.empty());
  EXPECT_THAT(result.errorMessage(),
              HasSubstr("needs 1 MiB for its 3 images, more than the 0 MiB allowed (half the memory)"));
  options.maxPlaneBytes = 3 * kSide * kSide * sizeof(float);
  EXPECT_EQ(loadDicomSeries(series, options).images.size(), 3u);
  // What a command keeps is counted, with one file's decode buffer: one plane of three.
  options.keepPlanes = [](const std::vector<ImagePtr>& images) {
    std::vector<bool> keep(images.size(), false);
    keep[1] = true;
    return keep;
  };
  options.maxPlaneBytes = 2 * kSide * kSide * sizeof(float);
  const SeriesLoadResult one = loadDicomSeries(series, options);
  ASSERT_EQ(one.images.size(), 3u) << one.errorMessage();
  EXPECT_TRUE(one.images[1]->hasPlane());
  options.maxPlaneBytes = 2 * kSide * kSide * sizeof(float) - 1;
  EXPECT_THAT(loadDicomSeries(series, options).errorMessage(),
              HasSubstr("needs 1 MiB for the 1 of its 3 images that are read, more than the 0 MiB allowed"));
}

// ---- ROI documents -----------------------------------------------------------------

TEST_F(BadInputs, BrokenRoiDocumentsAreRefusedBeforeAnythingRuns) {
  const std::string many = [] {
    std::string rois;
    for (std::size_t k = 0; k <= kMaxSelectedRois; ++k)
      rois += R"({"type": 6, "rect": [1, 1, 1, 1], "selected": true},)";
    rois.pop_back();
    return R"({"displayedImage": 0, "images": [{"index": 0, "rois": [)" + rois + "]}]}";
  }();
  const struct {
    std::string json, message;
  } cases[] = {
      {"{\"displayedImage\": 0, \"images\": [", "rois.json: not valid JSON: parse error at line 1, column 34"},
      {R"({"displayedImage": 0, "images": [], "extra": 1})", "rois.json: extra: unknown field"},
      {R"({"displayedImage": 7, "images": []})",
       "rois.json: displayedImage: image 7 is outside the series (images 0 to 2)"},
      {R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "polygon", "rect": [0, 0, 1, 1]}]}]})",
       "rois.json: images[0].rois[0].type: unknown ROI type \"polygon\""},
      {R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "oval", "rect": [1e8, 0, 1, 1]}]}]})",
       "rois.json: images[0].rois[0].rect[0]: number out of range (largest magnitude 10000000)"},
      {R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "pencil", "points": []}]}]})",
       "rois.json: images[0].rois[0].points: a pencil ROI needs at least one point"},
      {R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "rectangle", "rect": [0, 0, -1, 1]}]}]})",
       "rois.json: images[0].rois[0].rect[2]: width must not be negative"},
      {many, "rois.json: images[0].rois[1000].selected: a document may select at most 1000 ROIs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const CliRun run = propagate(series, document(c.json));
    EXPECT_EQ(run.status, kExitRefusedInput);
    EXPECT_THAT(run.err, HasSubstr("vantrel: " + c.message));
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(BadInputs, AnUnsupportedRoiTypeBringsThePluginsAlertAndStatus2) {
  // A numeric type passes the document reader even if it is unsupported, unlike the unknown name
  // "polygon" above. The refusal therefore comes later, with the alert's own status.
  const CliRun run = propagate(series, roiDocument(R"({"type": 10, "rect": [40, 40, 5, 5], "selected": true})"));
  EXPECT_EQ(run.status, kExitAlert);
  EXPECT_THAT(run.err, HasSubstr("ROI type is not recognized: Please use oval, rectangle or pencil ROIs"));
  EXPECT_EQ(run.out, "");  // no step ran
}

TEST(PencilCopies, APencilWhoseCopiesWouldNotFitIsRefusedBeforeRunning) {
  RoiDocument document;
  DocumentRoi pencil;
  pencil.type = kPencilRoi;
  pencil.points.assign(1000, {1.0f, 2.0f});
  document.images = {{0, {pencil}}, {2, {pencil, pencil}}};
  constexpr std::uint64_t kNeeded = 1000 * 2 * 96;  // two copies of 1000 points
  EXPECT_TRUE(checkPencilCopies(document, 0, 3, kNeeded).ok());
  EXPECT_TRUE(checkPencilCopies(document, 1, 3, 1).ok());  // no pencil on image 1
  EXPECT_TRUE(checkPencilCopies(document, 0, 1, 1).ok());  // nowhere to copy to
  const Status tooMany = checkPencilCopies(document, 0, 3, kNeeded - 1);
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().message,
            "a pencil ROI of 1000 points on image 0, copied onto up to 2 images, would need about 0 MiB, more than "
            "the 0 MiB allowed (half the memory)");
}

// ---- ROIs at and beyond the edges, with motion correction -------------------------

TEST_F(BadInputs, RoisAtAndBeyondEveryEdgePropagateWithMotionCorrection) {
  const std::string side = std::to_string(kSide);
  const char* big = "10000000";
  const std::string rois[] = {
      R"({"type": "rectangle", "rect": [0, 0, 10, 10], "selected": true})",
      R"({"type": "rectangle", "rect": [)" + std::to_string(kSide - 10) + ", " + std::to_string(kSide - 10) +
          R"(, 10, 10], "selected": true})",
      R"({"type": "oval", "rect": [0, 0, 30, 30], "selected": true})",
      R"({"type": "rectangle", "rect": [-500, -500, 10, 10], "selected": true})",
      R"({"type": "rectangle", "rect": [)" + side + ", " + side + R"(, 10, 10], "selected": true})",
      R"({"type": "rectangle", "rect": [-)" + std::string(big) + R"(, 0, 10000000, 10], "selected": true})",
      R"({"type": "pencil", "points": [[-5, -5], [)" + side + R"(, 3], [40, 200]], "selected": true})",
      R"({"type": "pencil", "points": [[1e7, 1e7]], "selected": true})",
  };
  for (const std::string& roi : rois) {
    for (const char* gradient : {"--gradient", "--threshold=45"}) {
      SCOPED_TRACE(roi + " " + gradient);
      fs::remove_all(out);
      const CliRun run = propagate(series, roiDocument(roi), {"--motion-correction", gradient});
      EXPECT_EQ(run.status, kExitOk) << run.err;
      const auto read = readRoiDocument(readBytes(out / "rois.json"), 3, "rois.json");
      ASSERT_TRUE(read) << testing::errorOf(read);
      EXPECT_EQ(read->images.size(), 3u);  // a copy on each of the other two images
    }
  }
}

// Found by matching_fuzzer: the fast matcher summed a plane holding NaNs in another
// operand order and logged "-nan" where the reference logged "nan".
TEST(FuzzRegressions, ANanThresholdIsLoggedAlikeByBothMatchers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> plane(3 * 29, 1.0f);
  // Two NaNs of opposite sign are needed: which sign their sum carries can depend on the order of
  // the operands, and the log prints it.
  plane[5] = -nan;
  plane[40] = nan;
  const PlaneView view{plane.data(), 3, 29};
  struct Log : LogSink {
    std::string text;
    void appendPanel(std::string_view t) override { text += t; }
  } fast, reference;
  // Position plus size gives 0 in one direction and -1 in the other, so the rectangle ends before
  // the plane although its values are at the limits of 32 bits.
  const intRect rect{-3, std::numeric_limits<std::int32_t>::min(), 3, std::numeric_limits<std::int32_t>::max()};
  EXPECT_EQ(calculateMotionOffset(rect, view, view, true, 30.0f, fast),
            calculateMotionOffsetReference(rect, view, view, true, 30.0f, reference));
  EXPECT_EQ(fast.text, reference.text);
  // Equal texts could both say "-nan"; this pins the printed form to the one without a sign.
  EXPECT_THAT(fast.text, HasSubstr("threshold: nan\n"));
}

// ---- outputs -----------------------------------------------------------------------

TEST_F(BadInputs, AFailedWriteLeavesNoNewOutputBesideTheOldOnes) {
  fs::create_directories(out);
  writeBytes(out / "log.txt", "old log\n");
  // A folder with an output's name blocks that one file while the rest of out stays writable, so
  // the failure comes from writing and not from the input.
  fs::create_directories(out / "curves.png");  // the last output cannot be written
  const CliRun run = propagate(series, rectangle());
  EXPECT_EQ(run.status, kExitOutputFailed);
  EXPECT_THAT(run.err, HasSubstr((out / "curves.png").string() + ": cannot write: a folder is in the way"));
  EXPECT_EQ(readBytes(out / "log.txt"), "old log\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
  // The lock file stays behind after the failure, but no temporary or finished output does.
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("log.txt", "curves.png", ".vantrel.lock"));

  fs::remove_all(out);
  // With a plain file in its place the folder cannot be made at all. That counts as refused input,
  // not as a failed output as above.
  writeBytes(out, "a file where the folder should be");
  const CliRun blocked = propagate(series, rectangle());
  EXPECT_EQ(blocked.status, kExitRefusedInput);
  EXPECT_THAT(blocked.err, HasSubstr(out.string() + ": cannot create the output folder"));
}

}  // namespace
}  // namespace vantrel
