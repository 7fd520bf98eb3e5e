/*
 * Loads DICOM files and folders with loadDicomSeries and checks the images, error messages and
 * warnings that come back. The inputs are known files whose pixel values are written out here,
 * damaged copies of them, and series that writeDicomSeries puts into a temporary folder to be read
 * back. Planes are mostly compared whole and by exact float equality, through copies made by
 * planeOf. The later tests work with images that have geometry but no pixels: keepPlanes decides
 * during the load which planes stay, and decodePlanes fills the others afterwards from the same
 * files, which must still be in place and unchanged.
 */
#include "dicom/series.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "dicom/phantom.h"
#include "dicom/writer.h"

#include "tests/fixtures.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Real files nobody here wrote: Debian's python3-pydicom test data.
fs::path pydicomFile(const std::string& name) { return fs::path(VANTREL_PYDICOM_FILES) / name; }

using testing::TempFolder;

using testing::readBytes;
using testing::writeBytes;

// Overwrites the value of an explicit-VR little-endian US element.
void patchUnsignedShort(std::string& bytes, std::uint16_t group, std::uint16_t element, std::uint16_t value) {
  // The length field (2, 0) is part of the pattern, so only a US element with a single value
  // matches. For group 0x0028, element 0x0010 the bytes are 28 00 10 00 'U' 'S' 02 00.
  const char header[] = {static_cast<char>(group & 0xff),
                         static_cast<char>(group >> 8),
                         static_cast<char>(element & 0xff),
                         static_cast<char>(element >> 8),
                         'U',
                         'S',
                         2,
                         0};
  // The size has to be passed: the header holds zero bytes, and a string built from the pointer
  // alone would end at the first of them, after one byte for group 0x0028.
  const auto at = bytes.find(std::string(header, sizeof header));
  // A fatal assertion returns from this helper only. The calling test is marked as failed but goes
  // on, with the bytes unpatched.
  ASSERT_NE(at, std::string::npos);
  // The value follows 4 bytes of tag, 2 of VR and 2 of length, low byte first: 40000 is 0x9c40 and
  // is stored as 40 9c.
  bytes[at + 8] = static_cast<char>(value & 0xff);
  bytes[at + 9] = static_cast<char>(value >> 8);
}

// Without a warnings vector the messages are dropped. The callback holds the bare pointer, so the
// vector has to outlive the call.
SeriesLoadResult load(const fs::path& path, std::vector<std::string>* warnings = nullptr) {
  SeriesLoadOptions options;
  options.warn = [warnings](const std::string& message) {
    if (warnings) warnings->push_back(message);
  };
  return loadDicomSeries(path, options);
}

// Copies the plane, so the result stays valid after the image is released or its memory reused.
// The image must have its plane: fImage() is null once the plane has been let go. The cast makes
// the product of width and height a 64-bit one on the platforms with a 64-bit size_t.
std::vector<float> planeOf(const SeriesImage& image) {
  return {image.fImage(), image.fImage() + static_cast<std::size_t>(image.pwidth()) * image.pheight()};
}

// The sum is made in double and rounded to float once, at the end. The tests compare with exact
// equality, so adding up in float could differ from the loader in the last bit. Pure red, 255,
// gives 76.245; equal channels keep their value, as the weights add up to 1.
float luminance(double r, double g, double b) { return static_cast<float>(0.299 * r + 0.587 * g + 0.114 * b); }

// The uncompressed file is loaded first as the reference, and each twin must give the same floats
// with no tolerance. Location and spacing are compared too, because the twins differ in how the
// header is encoded and not just in how the pixels are.
TEST(DicomSeries, LosslessTwinsGiveTheUncompressedPlane) {
  const SeriesLoadResult reference = load(pydicomFile("MR_small.dcm"));
  ASSERT_EQ(reference.errorMessage(), "");
  ASSERT_EQ(reference.images.size(), 1u);
  for (const char* twin : {"MR_small_RLE.dcm", "MR_small_bigendian.dcm", "MR_small_expb.dcm", "MR_small_implicit.dcm",
                           "MR_small_jpeg_ls_lossless.dcm", "MR_small_jp2klossless.dcm", "MR_small_padded.dcm"}) {
    SCOPED_TRACE(twin);
    const SeriesLoadResult result = load(pydicomFile(twin));
    ASSERT_EQ(result.errorMessage(), "");
    ASSERT_EQ(result.images.size(), 1u);
    const SeriesImage& image = *result.images[0];
    EXPECT_EQ(planeOf(image), planeOf(*reference.images[0]));
    EXPECT_EQ(image.sliceLocation(), reference.images[0]->sliceLocation());
    EXPECT_EQ(image.pixelSpacingX(), 0.3125);
  }
}

TEST(DicomSeries, TakesGeometryFromPositionOrientationAndSpacing) {
  const SeriesLoadResult result = load(pydicomFile("MR_small.dcm"));
  ASSERT_EQ(result.errorMessage(), "");
  const SeriesImage& image = *result.images.at(0);
  EXPECT_EQ(image.pwidth(), 64);
  EXPECT_EQ(image.pheight(), 64);
  EXPECT_EQ(image.pixelSpacingX(), 0.3125);
  EXPECT_EQ(image.pixelSpacingY(), 0.3125);
  EXPECT_EQ(image.originX(), -83.9063);
  EXPECT_EQ(image.originY(), -91.2);
  // The file's Slice Location says 0; the position projected on the normal is 6.6406.
  EXPECT_EQ(image.sliceLocation(), 6.6406);
  EXPECT_EQ(image.info().instanceNumber, 1);
  EXPECT_EQ(image.info().frame, 0);
  // Acquisition times count from the earliest image of the load, so an image loaded alone is at 0.
  EXPECT_EQ(image.info().acquisitionTime, 0.0);
  EXPECT_EQ(fs::path(image.info().file).filename(), "MR_small.dcm");
  EXPECT_EQ(image.fImage()[0], 905.0f);
  EXPECT_EQ(image.fImage()[1], 1019.0f);
  // Planes are stored row by row: this is row 32, column 17 of a plane 64 wide, index 2065. A
  // loader that swapped rows and columns could still pass on the first pixel.
  EXPECT_EQ(image.fImage()[32 * 64 + 17], 291.0f);
}

TEST(DicomSeries, AppliesRescaleInterceptAndSlope) {
  const SeriesLoadResult result = load(pydicomFile("CT_small.dcm"));  // slope 1, intercept -1024
  ASSERT_EQ(result.errorMessage(), "");
  const float* plane = result.images.at(0)->fImage();
  // The first number is the stored sample, the second the intercept: 175 * 1 - 1024 = -849. The
  // sums are whole numbers that a float holds exactly, so equality needs no tolerance.
  EXPECT_EQ(plane[0], 175.0f - 1024.0f);
  EXPECT_EQ(plane[1], 180.0f - 1024.0f);
  EXPECT_EQ(plane[3], 143.0f - 1024.0f);
}

TEST(DicomSeries, ConvertsColourToGreyByLuminance) {
  const SeriesLoadResult rgb = load(pydicomFile("SC_rgb_small_odd.dcm"));
  ASSERT_EQ(rgb.errorMessage(), "");
  // Nine pixels in three runs of one colour each. The first is 0.299 * 166 + 0.587 * 141 + 0.114 *
  // 52 = 138.329, and the fraction has to survive: grey values are not rounded to whole numbers.
  const std::vector<float> expected{luminance(166, 141, 52),
                                    luminance(166, 141, 52),
                                    luminance(166, 141, 52),
                                    luminance(63, 87, 176),
                                    luminance(63, 87, 176),
                                    luminance(63, 87, 176),
                                    158.0f,
                                    158.0f,
                                    158.0f};
  EXPECT_EQ(planeOf(*rgb.images.at(0)), expected);

  // Lossy JPEG in YBR_FULL: the Y channel, close to the RGB file's luminance.
  const SeriesLoadResult ybr = load(pydicomFile("SC_rgb_small_odd_jpeg.dcm"));
  ASSERT_EQ(ybr.errorMessage(), "");
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(ybr.images.at(0)->fImage()[i], expected[i], 3.0f);

  // RLE keeps colour planes apart: rows of red, green, blue, grey bands.
  const SeriesLoadResult rle = load(pydicomFile("SC_rgb_rle.dcm"));
  ASSERT_EQ(rle.errorMessage(), "");
  const float* plane = rle.images.at(0)->fImage();
  // The index is row * 100 + column, so these read column 50 of rows 0, 20, 50 and 70, one row
  // from each of four colour bands.
  EXPECT_EQ(plane[0 * 100 + 50], luminance(255, 0, 0));
  EXPECT_EQ(plane[20 * 100 + 50], luminance(0, 255, 0));
  EXPECT_EQ(plane[50 * 100 + 50], luminance(128, 128, 255));
  EXPECT_EQ(plane[70 * 100 + 50], luminance(64, 64, 64));

  // Uncompressed 4:2:2 (two samples a pixel in the file): Y of each pixel.
  const SeriesLoadResult subsampled = load(pydicomFile("SC_ybr_full_422_uncompressed.dcm"));
  ASSERT_EQ(subsampled.errorMessage(), "");
  const float* y = subsampled.images.at(0)->fImage();
  // In 4:2:2 two neighbouring pixels share their colour samples, stored as Y Y Cb Cr. Column 51 is
  // odd and so takes the second Y of its pair: in row 0 that is byte 25 * 4 + 1 = 101. The values
  // are whole numbers because Y is used as stored, 76 where the luminance of pure red would be
  // 76.245.
  EXPECT_EQ(y[0 * 100 + 51], 76.0f);
  EXPECT_EQ(y[20 * 100 + 51], 149.0f);
  EXPECT_EQ(y[50 * 100 + 51], 143.0f);
  EXPECT_EQ(y[70 * 100 + 51], 64.0f);
}

TEST(DicomSeries, GivesOneImagePerFrame) {
  const SeriesLoadResult single = load(pydicomFile("SC_rgb_rle.dcm"));
  const SeriesLoadResult two = load(pydicomFile("SC_rgb_rle_2frame.dcm"));
  ASSERT_EQ(two.errorMessage(), "");
  ASSERT_EQ(two.images.size(), 2u);
  EXPECT_EQ(planeOf(*two.images[0]), planeOf(*single.images.at(0)));
  EXPECT_EQ(two.images[1]->fImage()[50], luminance(0, 255, 255));
  EXPECT_EQ(two.images[1]->fImage()[30 * 100 + 50], luminance(127, 0, 127));
  EXPECT_EQ(two.images[0]->info().frame, 0);
  EXPECT_EQ(two.images[1]->info().frame, 1);
  // Both images name the same file, so the file alone does not identify an image; the frame index,
  // counted from 0, tells them apart.
  EXPECT_EQ(two.images[0]->info().file, two.images[1]->info().file);

  // An RT dose grid: 15 frames 5 mm apart along the normal (Grid Frame Offset Vector).
  const SeriesLoadResult dose = load(pydicomFile("rtdose.dcm"));
  ASSERT_EQ(dose.errorMessage(), "");
  ASSERT_EQ(dose.images.size(), 15u);
  // The locations run from -761.87 to -691.87 for k = 14. They are sums of doubles, which may
  // round differently in the loader, so the comparison allows a few units in the last place.
  for (std::size_t k = 0; k < 15; ++k) EXPECT_DOUBLE_EQ(dose.images[k]->sliceLocation(), -761.87 + 5.0 * k);
  EXPECT_EQ(dose.images[0]->fImage()[0], 1249000.0f);
  // The plane is 10 pixels wide: this is row 4, column 4, and index 99 below is row 9, column 9.
  EXPECT_EQ(dose.images[7]->fImage()[4 * 10 + 4], 1023000.0f);
  EXPECT_EQ(dose.images[14]->fImage()[99], 799000.0f);
}

TEST(DicomSeries, RefusesTruncatedAndCorruptFilesWithAMessage) {
  TempFolder temp;
  struct Case {
    std::string name;
    std::string bytes;
    std::string what;
  };
  const std::string mr = readBytes(pydicomFile("MR_small.dcm"));
  const std::string rle = readBytes(pydicomFile("MR_small_RLE.dcm"));
  const std::string jls = readBytes(pydicomFile("MR_small_jpeg_ls_lossless.dcm"));
  const std::string j2k = readBytes(pydicomFile("MR_small_jp2klossless.dcm"));
  std::string garbledRle = rle;
  // Overwrites the second half with a falling byte pattern: an offset ending in 00 gives ff, one
  // ending in 01 gives fe. The file keeps its length, so no missing bytes give the damage away.
  for (std::size_t i = rle.size() / 2; i < rle.size(); ++i) garbledRle[i] = static_cast<char>(0xff ^ i);
  const std::vector<Case> cases{
      {"mr_cut_in_pixels.dcm", mr.substr(0, 3000), "truncated"},
      {"mr_cut_in_pixel_header.dcm", mr.substr(0, 1506), ""},
      {"mr_cut_in_header.dcm", mr.substr(0, 700), ""},
      {"rle_cut.dcm", rle.substr(0, 3000), ""},
      {"rle_garbled.dcm", garbledRle, ""},
      {"jpeg_ls_cut.dcm", jls.substr(0, 2500), ""},
      {"jpeg2000_cut.dcm", j2k.substr(0, 2500), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = temp.path() / c.name;
    writeBytes(path, c.bytes);
    std::vector<std::string> warnings;
    const SeriesLoadResult result = load(path, &warnings);
    EXPECT_TRUE(result.images.empty());
    EXPECT_NE(result.errorMessage().find(path.string() + ": "), std::string::npos) << result.errorMessage();
    EXPECT_NE(result.errorMessage().find(c.what), std::string::npos) << result.errorMessage();
  }
  // 8192 bytes counted from byte 1500 would reach 9692, which is 62 more than the 9630 the file
  // has. The message is checked with its numbers, so a change of wording in the loader has to be
  // made here too.
  const SeriesLoadResult shipped = load(pydicomFile("MR_truncated.dcm"));
  EXPECT_TRUE(shipped.images.empty());
  EXPECT_NE(shipped.errorMessage().find(
                "MR_truncated.dcm: pixel data of 8192 bytes at byte 1500 runs past the end of the file "
                "(9630 bytes): the file is truncated"),
            std::string::npos)
      << shipped.errorMessage();
}

TEST(DicomSeries, RefusesDeclaredSizesBeforeAllocating) {
  TempFolder temp;
  struct Case {
    const char* source;
    std::uint16_t rows, columns;
    const char* what;
  };
  // The cases reach different checks. 65535 * 65535 = 4294836225 is above the signed 32-bit limit
  // of 2147483647. 40000 * 40000 = 1600000000 is below it, so that image gets as far as the byte
  // count: 2 bytes a pixel make 3200000000, against the 8192 bytes of a 64 x 64 plane. Compressed
  // data have no fixed size to compare with, so the RLE file is refused because the declared size
  // is out of proportion to the file.
  const Case cases[] = {
      {"MR_small.dcm", 65535, 65535, "image of 65535 x 65535 pixels does not fit in 32 bits"},
      {"MR_small.dcm", 40000, 40000, "pixel data hold 8192 bytes but the declared image size needs 3200000000 bytes"},
      {"MR_small.dcm", 0, 64, "has no pixels"},
      {"MR_small_RLE.dcm", 40000, 40000, "declared image size (3200000000 bytes) far beyond the file's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = readBytes(pydicomFile(c.source));
    patchUnsignedShort(bytes, 0x0028, 0x0010, c.rows);
    patchUnsignedShort(bytes, 0x0028, 0x0011, c.columns);
    const fs::path path = temp.path() / "patched.dcm";
    writeBytes(path, bytes);
    const SeriesLoadResult result = load(path);
    EXPECT_TRUE(result.images.empty());
    // rfind with start position 0 can match only at the beginning, so this asks that the message
    // starts with the path.
    EXPECT_EQ(result.errorMessage().rfind(path.string() + ": ", 0), 0u) << result.errorMessage();
    EXPECT_NE(result.errorMessage().find(c.what), std::string::npos) << result.errorMessage();
  }
}

TEST(DicomSeries, SkipsFilesThatAreNotDicomImagesWithOneWarningEach) {
  TempFolder temp;
  writeBytes(temp.path() / "deep" / "er" / "image.dcm", readBytes(pydicomFile("MR_small.dcm")));
  writeBytes(temp.path() / "notes.txt", "not a DICOM file at all\n");
  writeBytes(temp.path() / "empty", "");
  writeBytes(temp.path() / "deep" / "report.dcm", readBytes(pydicomFile("test-SR.dcm")));
  std::vector<std::string> warnings;
  const SeriesLoadResult result = load(temp.path(), &warnings);
  ASSERT_EQ(result.errorMessage(), "");
  ASSERT_EQ(result.images.size(), 1u);
  ASSERT_EQ(warnings.size(), 3u);
  // The order in which a folder lists its entries is unspecified, so the warnings are sorted
  // before they are compared by index. The paths share the folder as prefix and then sort as deep,
  // empty, notes.txt.
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings[0], (temp.path() / "deep" / "report.dcm").string() + ": DICOM file without an image, skipped");
  EXPECT_EQ(warnings[1], (temp.path() / "empty").string() + ": not a DICOM file, skipped");
  EXPECT_EQ(warnings[2], (temp.path() / "notes.txt").string() + ": not a DICOM file, skipped");
}

TEST(DicomSeries, ReportsMissingInputAndFoldersWithoutImages) {
  TempFolder temp;
  const SeriesLoadResult missing = load(temp.path() / "nothing-here");
  EXPECT_EQ(missing.errorMessage(), (temp.path() / "nothing-here").string() + ": no such file or folder");
  const SeriesLoadResult empty = load(temp.path());
  EXPECT_EQ(empty.errorMessage(), temp.path().string() + ": no DICOM images found");
  writeBytes(temp.path() / "a.txt", "text");
  // The text that is only a warning when the file turns up in a folder becomes the error message
  // when the file itself is what was asked for.
  const SeriesLoadResult single = load(temp.path() / "a.txt");
  EXPECT_EQ(single.errorMessage(), (temp.path() / "a.txt").string() + ": not a DICOM file, skipped");
  EXPECT_TRUE(single.images.empty());
}

TEST(DicomSeries, ListsSeveralSeriesAndLoadsOnlyTheChosenOne) {
  TempFolder temp;
  writeBytes(temp.path() / "mr.dcm", readBytes(pydicomFile("MR_small.dcm")));
  writeBytes(temp.path() / "ct.dcm", readBytes(pydicomFile("CT_small.dcm")));
  const SeriesLoadResult both = load(temp.path());
  EXPECT_TRUE(both.needsSeriesChoice);
  EXPECT_TRUE(both.images.empty());
  EXPECT_NE(both.errorMessage(), "");
  ASSERT_EQ(both.series.size(), 2u);
  // The order of the list is part of what is checked: CT comes before MR although mr.dcm was
  // written first. The choice below relies on it by taking the UID at index 0.
  EXPECT_EQ(both.series[0].uid, "1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322");  // CT
  EXPECT_EQ(both.series[1].uid, "1.3.6.1.4.1.5962.1.3.4.1.20040826185059.5457");   // MR
  EXPECT_EQ(both.series[0].imageCount, 1u);
  EXPECT_EQ(both.series[1].imageCount, 1u);

  SeriesLoadOptions options;
  options.seriesUid = both.series[0].uid;
  const SeriesLoadResult ct = loadDicomSeries(temp.path(), options);
  ASSERT_EQ(ct.errorMessage(), "");
  ASSERT_EQ(ct.images.size(), 1u);
  // The width tells the two series apart: the CT image is 128 pixels wide, the MR image 64.
  EXPECT_EQ(ct.images[0]->pwidth(), 128);
  EXPECT_FALSE(ct.needsSeriesChoice);

  options.seriesUid = "1.2.3";
  const SeriesLoadResult unknown = loadDicomSeries(temp.path(), options);
  EXPECT_TRUE(unknown.images.empty());
  EXPECT_EQ(unknown.errorMessage(), temp.path().string() + ": no series with Series Instance UID 1.2.3");
}

// Every file in the folder, one at a time: images or messages, never a stop on one of
// GDCM's assertions (truncated headers, RT dose frames without Number of Frames).
TEST(DicomSeries, LoadsOrRefusesEveryShippedFile) {
  std::size_t loaded = 0;
  for (const auto& entry : fs::directory_iterator(VANTREL_PYDICOM_FILES)) {
    if (entry.path().extension() != ".dcm") continue;
    // GDCM's JPEG 2000 codec leaks its decoder when this file's fragments fail to decode.
    if (entry.path().filename() == "JPEG2000-embedded-sequence-delimiter.dcm") continue;
    SCOPED_TRACE(entry.path().string());
    const SeriesLoadResult result = load(entry.path());
    // The two flags must differ: a load gives images and no message, or a message and no images.
    // Both at once, or neither, fails.
    EXPECT_NE(result.images.empty(), result.errorMessage().empty());
    loaded += result.images.empty() ? 0 : 1;
    for (const ImagePtr& image : result.images) EXPECT_GT(image->pwidth(), 0);
  }
  // Refusing everything would satisfy the check in the loop, so a minimum number of loaded files
  // is required as well.
  EXPECT_GT(loaded, 30u);
}

TEST(DicomSeries, RefusesEveryCutOfAFileWithoutStopping) {
  TempFolder temp;
  for (const char* name : {"MR_small.dcm", "MR_small_implicit.dcm", "MR_small_bigendian.dcm", "MR_small_RLE.dcm"}) {
    const std::string bytes = readBytes(pydicomFile(name));
    const std::size_t step = std::string(name) == "MR_small.dcm" ? 1 : 5;  // every header byte once
    // Below byte 1600 the cut moves by 1 or 5 bytes, then by 331 through the rest: 1600, 1931,
    // 2262 and so on. It starts with an empty file and stays below the full size, so the whole
    // file, which would load, is not among the inputs.
    for (std::size_t cut = 0; cut < bytes.size(); cut += cut < 1600 ? step : 331) {
      const fs::path path = temp.path() / "cut.dcm";
      writeBytes(path, bytes.substr(0, cut));
      const SeriesLoadResult result = load(path);
      ASSERT_TRUE(result.images.empty()) << name << " cut at " << cut;
      ASSERT_NE(result.errorMessage(), "") << name << " cut at " << cut;
    }
  }
}

// A bad file of another series does not stand in the way of the chosen one.
TEST(DicomSeries, IgnoresProblemsOfSeriesThatAreNotChosen) {
  TempFolder temp;
  writeBytes(temp.path() / "ct.dcm", readBytes(pydicomFile("CT_small.dcm")));
  // The same cut is refused as truncated when that file is loaded by itself. Here it must leave
  // neither a message nor a missing image, because the chosen UID belongs to the CT file.
  writeBytes(temp.path() / "mr_cut.dcm", readBytes(pydicomFile("MR_small.dcm")).substr(0, 3000));
  SeriesLoadOptions options;
  options.seriesUid = "1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322";
  const SeriesLoadResult result = loadDicomSeries(temp.path(), options);
  EXPECT_EQ(result.errorMessage(), "");
  EXPECT_EQ(result.images.size(), 1u);
}

// A 4 x 3 image with one value in its 12 pixels, so that the first pixel is enough to recognise
// the image after it has been written and read back. The time is in seconds from the start of the
// series.
ImagePtr timedImage(double acquisitionTime, float value) {
  auto image = std::make_shared<SeriesImage>(4, 3, std::vector<float>(12, value));
  image->info().acquisitionTime = acquisitionTime;
  return image;
}

TEST(DicomSeries, OrdersByAcquisitionTimeAcrossMidnight) {
  for (const bool withDates : {true, false}) {
    SCOPED_TRACE(withDates ? "with dates" : "times only");
    TempFolder temp;
    // Written out of order: instance numbers and file names follow this list.
    const std::vector<ImagePtr> images{timedImage(12, 3), timedImage(0, 1), timedImage(6, 2), timedImage(18, 4)};
    // In list order the clock times are 00:00:00, 23:59:48, 23:59:54 and 00:00:06. A sort by clock
    // alone would give the pixel values 3, 4, 1, 2. To get 1, 2, 3, 4 the load has to notice the
    // passing of midnight, by the dates in one round and from the times alone in the other.
    DicomWriteOptions write;
    write.acquisitionDate = withDates ? "20231231" : "";
    write.startTimeOfDay = 86400.0 - 12.0;  // 23:59:48: times 12 and 18 fall on the next day
    write.temporalPositions = false;
    ASSERT_EQ(testing::errorOf(writeDicomSeries(images, temp.path(), write)), "");
    const SeriesLoadResult result = load(temp.path());
    ASSERT_EQ(result.errorMessage(), "");
    ASSERT_EQ(result.images.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(result.images[i]->fImage()[0], static_cast<float>(i + 1));
      EXPECT_EQ(result.images[i]->info().acquisitionTime, 6.0 * i);
    }
    // The earliest image stood second in the list given to the writer, so it carries instance
    // number 2: sorting by time leaves the numbers as they are in the files.
    EXPECT_EQ(result.images[0]->info().instanceNumber, 2);
  }
}

TEST(DicomSeries, BreaksTimeTiesByInstanceNumberNotFileName) {
  TempFolder temp;
  // With equal times, the pixel value of each image is also its instance number, which shows below
  // which key decided the order.
  const std::vector<ImagePtr> images{timedImage(0, 1), timedImage(0, 2), timedImage(0, 3)};
  DicomWriteOptions write;
  write.temporalPositions = false;
  const Result<WrittenSeries> written = writeDicomSeries(images, temp.path(), write);
  ASSERT_EQ(testing::errorOf(written), "");
  // Names now sort against the instance numbers.
  fs::rename(written->files[0], temp.path() / "c.dcm");
  fs::rename(written->files[2], temp.path() / "a.dcm");
  // The image with value 3 is now in a.dcm and the one with value 1 in c.dcm, so an order by file
  // name would put 3 before 1.
  const SeriesLoadResult result = load(temp.path());
  ASSERT_EQ(result.images.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(result.images[i]->fImage()[0], static_cast<float>(i + 1));
}

// The planes' memory is kept from load to load: a load into the memory of an earlier
// series must give what a load into fresh memory gives, and images kept from a load
// stay whole while others come and go.
TEST(DicomSeries, LoadsAlikeIntoReusedAndFreshMemory) {
  TempFolder temp;
  const fs::path a = temp.path() / "a", b = temp.path() / "b";
  const Phantom phantom = makePhantom({1, 3});
  std::vector<ImagePtr> other;
  for (const ImagePtr& image : phantom.images) {
    // The copy must have a plane of its own. If it shared the phantom's pixels, the loop below
    // would change both series and they would no longer differ.
    auto changed = std::make_shared<SeriesImage>(*image);
    for (std::int32_t i = 0; i < image->pwidth() * image->pheight(); ++i)
      changed->fImage()[i] = 1000.0f - image->fImage()[i];
    other.push_back(changed);
  }
  ASSERT_EQ(testing::errorOf(writeDicomSeries(phantom.images, a)), "");
  ASSERT_EQ(testing::errorOf(writeDicomSeries(other, b)), "");
  SeriesLoadResult first = load(b);
  ASSERT_EQ(first.errorMessage(), "");
  const std::vector<float> otherPlane = planeOf(*first.images[2]);
  first = {};  // its memory is free for the next load
  // Runs right after the planes of series b were freed. Pixels left over from b would show up as a
  // difference from the load into fresh memory further down.
  SeriesLoadResult reused = load(a);
  ASSERT_EQ(reused.errorMessage(), "");
  const SeriesLoadResult kept = load(b);  // held: the next load has fresh memory
  const SeriesLoadResult fresh = load(a);
  ASSERT_EQ(fresh.errorMessage(), "");
  ASSERT_EQ(reused.images.size(), fresh.images.size());
  for (std::size_t i = 0; i < fresh.images.size(); ++i)
    EXPECT_EQ(planeOf(*reused.images[i]), planeOf(*fresh.images[i])) << i;
  // Makes sure that the two series really differ in this plane. If they were equal, left-over
  // pixels could not be noticed.
  EXPECT_NE(planeOf(*fresh.images[2]), otherPlane);
  const ImagePtr last = kept.images[2];
  // Gives back the memory of one load while an image of another is still held; the held plane must
  // not change.
  reused = {};
  EXPECT_EQ(planeOf(*last), otherPlane);
}

TEST(DicomSeries, ReportsProgressPerFile) {
  TempFolder temp;
  std::vector<ImagePtr> images;
  for (int i = 0; i < 5; ++i) images.push_back(timedImage(i, static_cast<float>(i)));
  ASSERT_EQ(testing::errorOf(writeDicomSeries(images, temp.path())), "");
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  SeriesLoadOptions options;
  options.progress = [&](std::size_t done, std::size_t total) { calls.emplace_back(done, total); };
  ASSERT_EQ(loadDicomSeries(temp.path(), options).errorMessage(), "");
  // One call for each file, in order, with the finished file already counted: (1, 5) up to (5, 5),
  // and no call with 0.
  ASSERT_EQ(calls.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(calls[i], std::make_pair(i + 1, std::size_t{5}));
}

TEST(DicomSeries, KeepsOnlyThePlanesAskedForAndStillChecksTheOthers) {
  for (const bool enhanced : {false, true}) {
    SCOPED_TRACE(enhanced ? "enhanced" : "a file per image");
    TempFolder temp;
    const Phantom phantom = makePhantom({3, 4});
    DicomWriteOptions write;
    write.enhanced = enhanced;
    ASSERT_EQ(testing::errorOf(writeDicomSeries(phantom.images, temp.path(), write)), "");
    const SeriesLoadResult all = load(temp.path());
    ASSERT_EQ(all.errorMessage(), "");
    std::size_t asked = 0;
    SeriesLoadOptions options;
    // The callback sees the images of the series with their geometry filled in, and returns one
    // flag for each image in the same order. It is called once for the whole load, not once per
    // file.
    options.keepPlanes = [&](const std::vector<ImagePtr>& images) {
      ++asked;
      std::vector<bool> keep;
      for (const ImagePtr& image : images) {
        EXPECT_FALSE(image->hasPlane());  // asked before any pixel is decoded
        // Choosing by location keeps the images of one slice at its different times, not just a
        // single image.
        keep.push_back(image->sliceLocation() == images[1]->sliceLocation());
      }
      return keep;
    };
    const SeriesLoadResult some = loadDicomSeries(temp.path(), options);
    ASSERT_EQ(some.errorMessage(), "");
    EXPECT_EQ(asked, 1u);
    ASSERT_EQ(some.images.size(), all.images.size());
    for (std::size_t i = 0; i < all.images.size(); ++i) {
      SCOPED_TRACE(i);
      const SeriesImage &kept = *some.images[i], &full = *all.images[i];
      EXPECT_EQ(kept.info().file, full.info().file);
      EXPECT_EQ(kept.sliceLocation(), full.sliceLocation());
      EXPECT_EQ(kept.pwidth(), full.pwidth());
      ASSERT_EQ(kept.hasPlane(), full.sliceLocation() == all.images[1]->sliceLocation());
      if (kept.hasPlane()) {
        EXPECT_EQ(planeOf(kept), planeOf(full));
      } else {
        EXPECT_EQ(kept.fImage(), nullptr);
        // A copy of an image without a plane is again without one; copying must cope with the null
        // pixel pointer.
        EXPECT_FALSE(SeriesImage(kept).hasPlane());
      }
    }
    // A broken file of a slice location not kept is refused as in a full load.
    const fs::path broken = all.images[0]->info().file;
    // The old bytes are read and shortened before writeBytes is entered, so the file can be its
    // own source.
    writeBytes(broken, readBytes(broken).substr(0, fs::file_size(broken) - 100));
    const SeriesLoadResult refusedLoad = loadDicomSeries(temp.path(), options);
    EXPECT_TRUE(refusedLoad.images.empty());
    EXPECT_EQ(refusedLoad.errorMessage(), load(temp.path()).errorMessage());
    EXPECT_NE(refusedLoad.errorMessage().find("truncated"), std::string::npos) << refusedLoad.errorMessage();
  }
}

TEST(DicomSeries, DecodesThePlanesLetGoAgainAllOrNothing) {
  SeriesLoadOptions none;
  // Lets go of each plane, so whatever pixels the images have later must come from decodePlanes.
  none.keepPlanes = [](const std::vector<ImagePtr>& images) { return std::vector<bool>(images.size(), false); };
  // Comparing doubles exactly works here because both loads compute the locations from the same
  // files in the same way.
  const auto at = [](const SeriesLoadResult& loaded, double location) {
    std::vector<ImagePtr> images;
    for (const ImagePtr& image : loaded.images)
      if (image->sliceLocation() == location) images.push_back(image);
    return images;
  };
  for (const bool enhanced : {false, true}) {
    SCOPED_TRACE(enhanced ? "enhanced" : "a file per image");
    TempFolder temp;
    DicomWriteOptions write;
    write.enhanced = enhanced;
    ASSERT_EQ(testing::errorOf(writeDicomSeries(makePhantom({3, 4}).images, temp.path(), write)), "");
    const SeriesLoadResult all = load(temp.path());
    const SeriesLoadResult some = loadDicomSeries(temp.path(), none);
    ASSERT_EQ(some.errorMessage(), "");
    const double second = all.images[1]->sliceLocation();
    ASSERT_EQ(testing::errorOf(decodePlanes(at(some, second))), "");
    for (std::size_t i = 0; i < all.images.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(some.images[i]->hasPlane(), all.images[i]->sliceLocation() == second);
      if (some.images[i]->hasPlane()) {
        EXPECT_EQ(planeOf(*some.images[i]), planeOf(*all.images[i]));
      }
    }
    // Some frames of a file (enhanced: the file of a slice location), out of order.
    const double first = all.images[0]->sliceLocation();
    std::vector<std::size_t> firstAt;
    for (std::size_t i = 0; i < all.images.size(); ++i)
      if (all.images[i]->sliceLocation() == first) firstAt.push_back(i);
    ASSERT_GE(firstAt.size(), 3u);
    // Passing the third image before the first checks that each plane goes to the image it belongs
    // to and not to the next in file order. The one between them is not asked for and must stay
    // without a plane.
    ASSERT_EQ(testing::errorOf(decodePlanes({some.images[firstAt[2]], some.images[firstAt[0]]})), "");
    for (const std::size_t i : {firstAt[0], firstAt[2]}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(planeOf(*some.images[i]), planeOf(*all.images[i]));
      // The refusals below expect images without planes. A plane left here from the successful
      // call would look like one handed out by a failed call.
      some.images[i]->releasePlane();
    }
    EXPECT_FALSE(some.images[firstAt[1]]->hasPlane());
    // A file cut short since the load: refused, naming it, and no image of the call gets
    // its plane, not even those of the files still whole.
    const fs::path cut = all.images[0]->info().file;
    writeBytes(cut, readBytes(cut).substr(0, fs::file_size(cut) - 100));
    // Joins images of the location whose file was cut with images of another location whose files
    // are whole. The whole ones could be decoded, which is what puts the all-or-nothing rule to
    // the test.
    std::vector<ImagePtr> wanted = at(some, first);
    const std::vector<ImagePtr> third = at(some, all.images[2]->sliceLocation());
    wanted.insert(wanted.end(), third.begin(), third.end());
    const std::string message = testing::errorOf(decodePlanes(wanted));
    EXPECT_NE(message.find(cut.filename().string()), std::string::npos) << message;
    for (const ImagePtr& image : wanted) EXPECT_FALSE(image->hasPlane());
    // Gone, or another image in its place.
    fs::remove(cut);
    EXPECT_NE(testing::errorOf(decodePlanes(wanted)).find(cut.filename().string()), std::string::npos);
    if (!enhanced) {
      // Without an overwrite option copy_file fails if the target exists, so this depends on the
      // removal above. The path then leads to a readable file again, but with a different image in
      // it.
      fs::copy_file(all.images[2]->info().file, cut);
      EXPECT_NE(testing::errorOf(decodePlanes(at(some, first))).find("has changed since the series was opened"),
                std::string::npos);
    }
  }
  // Pixels that GDCM decodes, in a child, as the load does.
  TempFolder temp;
  fs::copy_file(pydicomFile("MR_small_jp2klossless.dcm"), temp.path() / "j2k.dcm");
  const SeriesLoadResult all = load(temp.path());
  const SeriesLoadResult some = loadDicomSeries(temp.path(), none);
  ASSERT_EQ(some.errorMessage(), "");
  // Confirms that the load left no pixels, so that the equality below is the work of decodePlanes.
  ASSERT_FALSE(some.images[0]->hasPlane());
  ASSERT_EQ(testing::errorOf(decodePlanes(some.images)), "");
  EXPECT_EQ(planeOf(*some.images[0]), planeOf(*all.images[0]));
}

}  // namespace
}  // namespace vantrel
