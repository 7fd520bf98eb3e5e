/*
 * Writes a list of float images as 16-bit DICOM MR files in one folder, either one file per image
 * or one multi-frame file per slice location. writeDicomSeries checks the options, makes the UIDs
 * that the files share through SeriesContext, and picks writeClassic or writeEnhanced. Both choose
 * an Encoding from the pixels before they build a data set, because the pixel module, the window,
 * the rescale values and the pixel bytes must all agree on it. Finished files are handed to a
 * StagedFiles object, and commit is called only after the chosen writer has added them all without
 * a refusal.
 */
#include "dicom/writer.h"

#include <gdcmFile.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <system_error>

#include "dicom/output.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;
using dicom::put;
using dicom::putFD;
using dicom::putSequence;
using dicom::putUS;
using gdcm::VR;

constexpr const char* kMrImageStorage = "1.2.840.10008.5.1.4.1.1.4";
constexpr const char* kEnhancedMrImageStorage = "1.2.840.10008.5.1.4.1.1.4.1";

// Gives the double that a reader gets from the decimal text. Text that does not parse leaves 0,
// which chooseEncoding refuses when it is the slope.
double readBack(const std::string& text) {
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// How pixels become 16-bit words: pixel = stored * slope + intercept. chooseEncoding sets at most
// one of isSigned and rescaled. The defaults describe unsigned words with slope 1 and intercept 0,
// so appendPixels can run the same formula for rescaled and plain unsigned planes.
struct Encoding {
  bool isSigned = false;
  bool rescaled = false;
  double slope = 1.0;
  double intercept = 0.0;
  // The texts are what goes into the file, and slope and intercept are the numbers read back from
  // them; change a text and its number together.
  std::string slopeText = "1";
  std::string interceptText = "0";
  // The smallest and largest pixel before any rescaling, over all the planes that share this
  // encoding. putWindow derives the display window from them.
  double minimum = 0.0;
  double maximum = 0.0;
};

// Each side is widened before the multiplication, so the product is not formed in a narrower
// integer type.
std::size_t pixelCount(const SeriesImage& image) {
  return static_cast<std::size_t>(image.pwidth()) * static_cast<std::size_t>(image.pheight());
}

// One encoding for all the planes given (one file's).
Status chooseEncoding(const std::vector<const SeriesImage*>& images, Encoding& encoding) {
  // Expects an encoding still at its defaults, since the branches below set only what differs from
  // them.
  bool first = true;
  double lo = 0, hi = 0;
  bool integral = true;
  for (const SeriesImage* image : images) {
    const std::size_t count = pixelCount(*image);
    if (count == 0) return refused("the image has no pixels");
    // Rows and Columns are 16-bit elements, and putImagePixelModule casts to that width; 65536
    // would turn into 0 there.
    if (image->pwidth() > 65535 || image->pheight() > 65535) return refused("more than 65535 rows or columns");
    const float* plane = image->fImage();
    // The range starts from a real pixel. Starting from 0 would stretch a plane of 1000 to 1200 to
    // 0 to 1200 and waste most of the stored steps when it is rescaled.
    if (first) lo = hi = plane[0];
    first = false;
    for (std::size_t i = 0; i < count; ++i) {
      const double v = plane[i];
      // A NaN compares false with everything, so it could pass through min and max unnoticed, and
      // an infinity would ruin the slope. Both must stop here, before the casts to integers in
      // appendPixels.
      if (!std::isfinite(v)) return refused("pixel " + std::to_string(i) + " is not a finite number");
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      integral = integral && v == std::floor(v);
    }
  }
  encoding.minimum = lo;
  encoding.maximum = hi;
  // Whole-number planes that fit 16 bits are stored exactly, without rescaling: 0 to 4000 as
  // unsigned, -5 to 300 as signed. A range such as -5 to 40000 fits neither form and is rescaled
  // although its pixels are whole.
  if (integral && lo >= 0 && hi <= 65535) return {};
  if (integral && lo >= -32768 && hi <= 32767) {
    encoding.isSigned = true;
    return {};
  }
  // Slope and intercept as the reader will parse them, so quantising uses those values.
  encoding.rescaled = true;
  // The lowest pixel maps to stored 0 and the range is spread over 65535 steps. With pixels from
  // -1 to 64.535 the slope is 0.001, so a pixel of 9 is stored as (9 + 1) / 0.001 = 10000. A flat
  // plane has no range to divide, so it takes slope 1 and stores 0 throughout.
  encoding.interceptText = dicom::decimalString(lo);
  encoding.intercept = readBack(encoding.interceptText);
  encoding.slopeText = dicom::decimalString(hi > lo ? (hi - lo) / 65535.0 : 1.0);
  encoding.slope = readBack(encoding.slopeText);
  // Tests the value read back, not the computed one, since a tiny slope may become 0 in its text
  // and appendPixels divides by it.
  if (!(encoding.slope > 0)) return refused("the pixel range cannot be rescaled to 16 bits");
  return {};
}

// Adds two bytes per pixel to the end of bytes and leaves what is there, so writeEnhanced can call
// it once per frame to join the frames. The encoding must have been chosen from planes that
// include this image, or the signed cast below may meet values outside its range.
void appendPixels(const SeriesImage& image, const Encoding& encoding, std::vector<char>& bytes) {
  const std::size_t count = pixelCount(image);
  const float* plane = image.fImage();
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t stored;
    if (encoding.isSigned) {
      // chooseEncoding has established that these pixels are whole and lie within -32768 to 32767,
      // so nothing is cut off. The cast to an unsigned word below keeps the two's complement bits:
      // -2 becomes 0xFFFE, written as FE FF.
      stored = static_cast<std::int32_t>(plane[i]);
    } else {
      // Adding 0.5 before floor rounds to the nearest step. For a plain unsigned plane the formula
      // returns the pixel itself: floor(300 + 0.5) is 300.
      const double q = std::floor((plane[i] - encoding.intercept) / encoding.slope + 0.5);
      // Rounding in the slope and intercept texts can push the extreme pixels just past the ends.
      // Unclamped, 65536 would wrap to 0 in the 16-bit word and turn the brightest pixel into the
      // darkest.
      stored = static_cast<std::int32_t>(std::clamp(q, 0.0, 65535.0));
    }
    const auto word = static_cast<std::uint16_t>(stored);
    bytes.push_back(static_cast<char>(word & 0xff));  // little endian, whatever the machine
    bytes.push_back(static_cast<char>(word >> 8));
  }
}

// Describes the words that appendPixels produces: 16 bits allocated, 16 stored, high bit 15, one
// sample per pixel. A change to the word layout has to be made in both places.
void putImagePixelModule(gdcm::DataSet& ds, const SeriesImage& image, const Encoding& encoding) {
  putUS(ds, 0x0028, 0x0002, 1);
  put(ds, 0x0028, 0x0004, VR::CS, "MONOCHROME2");
  // Rows is the image height and Columns its width. The casts lose nothing because chooseEncoding
  // refuses sizes above 65535.
  putUS(ds, 0x0028, 0x0010, static_cast<std::uint16_t>(image.pheight()));
  putUS(ds, 0x0028, 0x0011, static_cast<std::uint16_t>(image.pwidth()));
  putUS(ds, 0x0028, 0x0100, 16);
  putUS(ds, 0x0028, 0x0101, 16);
  putUS(ds, 0x0028, 0x0102, 15);
  putUS(ds, 0x0028, 0x0103, encoding.isSigned ? 1 : 0);
}

// Image Position (Patient) as x, y and z joined by backslashes. The slice location can serve as z
// because kAxial fixes the slices perpendicular to the z axis.
std::string positionOf(const SeriesImage& image) {
  return dicom::decimalString(image.originX()) + "\\" + dicom::decimalString(image.originY()) + "\\" +
         dicom::decimalString(image.sliceLocation());
}

// Pixel Spacing lists the distance between rows first, so y comes before x. A swap would not show
// with square pixels.
std::string spacingOf(const SeriesImage& image) {
  return dicom::decimalString(image.pixelSpacingY()) + "\\" + dicom::decimalString(image.pixelSpacingX());
}

// Direction cosines: the first three values run along a row, towards +x, and the last three down a
// column, towards +y.
constexpr const char* kAxial = "1\\0\\0\\0\\1\\0";

// What every file of the series shares: patient, study, series, frame of reference,
// equipment.
struct SeriesContext {
  // A reference, so the caller's options must outlive the context; writeDicomSeries uses the
  // context only within its own call.
  const DicomWriteOptions& options;
  // Empty when no acquisition date was given. Classic files then carry times but no acquisition
  // dates, and enhanced files are refused.
  std::optional<std::int64_t> baseDay;
  // Made once per writeDicomSeries call, so that its files group into one study and one series in
  // one frame of reference.
  std::string studyUid, seriesUid, frameOfReference;
};

void putSeriesModules(gdcm::DataSet& ds, const SeriesContext& c) {
  const DicomWriteOptions& o = c.options;
  // The result is dereferenced without a test, which relies on writeDicomSeries having refused
  // start times that momentAfter cannot represent. Day 0 will do because only the time of day is
  // used.
  const std::string start = dicom::timeString(dicom::momentAfter(0, o.startTimeOfDay)->micros);
  if (c.baseDay) {
    put(ds, 0x0008, 0x0020, VR::DA, dicom::dateString(*c.baseDay));
    put(ds, 0x0008, 0x0021, VR::DA, dicom::dateString(*c.baseDay));
  } else {
    put(ds, 0x0008, 0x0020, VR::DA, "");  // Study Date is type 2
  }
  put(ds, 0x0008, 0x0030, VR::TM, start);
  put(ds, 0x0008, 0x0031, VR::TM, start);
  // The elements written empty in this function are ones that DICOM wants present even when their
  // value is unknown, so they must not simply be dropped.
  put(ds, 0x0008, 0x0050, VR::SH, "");
  put(ds, 0x0008, 0x0060, VR::CS, "MR");
  put(ds, 0x0008, 0x0070, VR::LO, "vantrel");
  put(ds, 0x0008, 0x0090, VR::PN, "");
  put(ds, 0x0008, 0x103e, VR::LO, o.seriesDescription);
  put(ds, 0x0008, 0x1090, VR::LO, "vantrel phantom");
  put(ds, 0x0010, 0x0010, VR::PN, o.patientName);
  put(ds, 0x0010, 0x0020, VR::LO, o.patientId);
  put(ds, 0x0010, 0x0030, VR::DA, "");
  put(ds, 0x0010, 0x0040, VR::CS, "O");
  put(ds, 0x0018, 0x0015, VR::CS, "ABDOMEN");
  put(ds, 0x0018, 0x1000, VR::LO, "1");
  put(ds, 0x0018, 0x1020, VR::LO, "vantrel");
  put(ds, 0x0018, 0x5100, VR::CS, "HFS");
  put(ds, 0x0020, 0x000d, VR::UI, c.studyUid);
  put(ds, 0x0020, 0x000e, VR::UI, c.seriesUid);
  put(ds, 0x0020, 0x0010, VR::SH, "1");
  put(ds, 0x0020, 0x0011, VR::IS, "1");
  put(ds, 0x0020, 0x0052, VR::UI, c.frameOfReference);
  put(ds, 0x0020, 0x1040, VR::LO, "");
}

// The window covers the full pixel range in rescaled units: 0 to 4000 gives centre 2000 and width
// 4000. The width is kept at 1 or more, so a flat plane does not get a width of 0.
void putWindow(gdcm::DataSet& ds, const Encoding& encoding) {
  put(ds, 0x0028, 0x1050, VR::DS, dicom::decimalString((encoding.minimum + encoding.maximum) / 2));
  put(ds, 0x0028, 0x1051, VR::DS, dicom::decimalString(std::max(encoding.maximum - encoding.minimum, 1.0)));
}

// Writes the same texts that slope and intercept were read back from, so a reader undoes exactly
// the mapping used for the pixels. US as a rescale type means unspecified; it is not the VR of
// that name.
void putRescale(gdcm::DataSet& ds, const Encoding& encoding) {
  put(ds, 0x0028, 0x1052, VR::DS, encoding.interceptText);
  put(ds, 0x0028, 0x1053, VR::DS, encoding.slopeText);
  put(ds, 0x0028, 0x1054, VR::LO, "US");
}

// index is the place in the caller's list, counted from 0, while file names count from 1: in a
// classic series, image 0 belongs to file number 1.
std::string imageProblem(const fs::path& path, std::size_t index, const std::string& problem) {
  return path.string() + ": image " + std::to_string(index) + ": " + problem;
}

// The day difference carries spans across midnight: from 23:59:50 to 00:00:10 the next day is
// 86400 - 86380 = 20 seconds.
double secondsBetween(const dicom::StampMoment& from, const dicom::StampMoment& to) {
  return static_cast<double>(to.day - from.day) * 86400.0 + static_cast<double>(to.micros - from.micros) / 1e6;
}

// Adds the image's acquisition time to the start time of day, both in seconds. Without a base day
// the count starts from day 0, so the day of the result is then no calendar date and must not be
// written.
std::optional<dicom::StampMoment> momentOf(const SeriesContext& c, const SeriesImage& image) {
  return dicom::momentAfter(c.baseDay.value_or(0), c.options.startTimeOfDay + image.info().acquisitionTime);
}

// ---- classic MR images -------------------------------------------------------------

Status writeClassic(const std::vector<ImagePtr>& images, const fs::path& folder, const SeriesContext& c,
                    dicom::StagedFiles& staged, WrittenSeries& result) {
  const DicomWriteOptions& o = c.options;
  const MrAcquisition& a = o.acquisition;
  // A first pass, because each file states the number of temporal positions of the whole series.
  // Locations are matched as exact doubles, so two that differ in the last digit count as
  // separate. Null images are skipped here and refused in the main loop.
  std::map<double, std::int32_t> countAtLocation;
  for (const ImagePtr& image : images) {
    if (image) ++countAtLocation[image->sliceLocation()];
  }
  std::int32_t temporalPositions = 0;
  // The largest count stands for the series: locations 0, 5, 0, 5, 0 give counts of 3 and 2, so
  // the files say 3.
  for (const auto& [location, count] : countAtLocation) temporalPositions = std::max(temporalPositions, count);
  std::map<double, std::int32_t> seenAtLocation;

  for (std::size_t index = 0; index < images.size(); ++index) {
    const fs::path path = folder / ("IM" + dicom::padded(static_cast<long long>(index) + 1, 5) + ".dcm");
    const SeriesImage* image = images[index].get();
    Encoding encoding;
    // A null image becomes a failed status here, and the return below comes before the first
    // dereference.
    const Status encoded = image ? chooseEncoding({image}, encoding) : refused("no image");
    if (!encoded) return refused(imageProblem(path, index, encoded.error().message));
    const std::optional<dicom::StampMoment> when = momentOf(c, *image);
    if (!when) return refused(imageProblem(path, index, "acquisition time out of range"));

    const gdcm::SmartPointer<gdcm::File> file = new gdcm::File;  // GDCM's writer shares it
    file->GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
    gdcm::DataSet& ds = file->GetDataSet();
    putSeriesModules(ds, c);
    put(ds, 0x0008, 0x0008, VR::CS, "ORIGINAL\\PRIMARY\\OTHER");
    put(ds, 0x0008, 0x0016, VR::UI, kMrImageStorage);
    put(ds, 0x0008, 0x0018, VR::UI, dicom::newUid());
    if (c.baseDay) {
      // Uses the day of the image's own moment, not the base day, so a series that runs past
      // midnight gets the next date for its later images.
      put(ds, 0x0008, 0x0022, VR::DA, dicom::dateString(when->day));
      put(ds, 0x0008, 0x0023, VR::DA, dicom::dateString(when->day));
    }
    put(ds, 0x0008, 0x0032, VR::TM, dicom::timeString(when->micros));
    put(ds, 0x0008, 0x0033, VR::TM, dicom::timeString(when->micros));
    if (!a.contrastAgent.empty()) {
      put(ds, 0x0018, 0x0010, VR::LO, a.contrastAgent);
      put(ds, 0x0018, 0x1040, VR::LO, "IV");
    }
    put(ds, 0x0018, 0x0020, VR::CS, "GR");
    put(ds, 0x0018, 0x0021, VR::CS, "SP\\SS");
    put(ds, 0x0018, 0x0022, VR::CS, a.cardiacGated ? "CG" : "");
    put(ds, 0x0018, 0x0023, VR::CS, "3D");
    put(ds, 0x0018, 0x0050, VR::DS, dicom::decimalString(a.sliceThickness));
    // An image's own figures (made in memory with them) before the series'.
    const ImageInfo& own = image->info();
    put(ds, 0x0018, 0x0080, VR::DS, dicom::decimalString(own.repetitionTime.value_or(a.repetitionTime)));
    put(ds, 0x0018, 0x0081, VR::DS, dicom::decimalString(a.echoTime));
    put(ds, 0x0018, 0x0083, VR::DS, "1");
    put(ds, 0x0018, 0x0087, VR::DS, dicom::decimalString(own.magneticFieldStrength.value_or(a.fieldStrength)));
    put(ds, 0x0018, 0x0091, VR::IS, "1");
    if (a.cardiacGated) {
      // ms, so that a reader that times the series by Trigger Time gets the same times.
      put(ds, 0x0018, 0x1060, VR::DS, dicom::decimalString(image->info().acquisitionTime * 1000.0));
    }
    put(ds, 0x0018, 0x1314, VR::DS, dicom::decimalString(own.flipAngle.value_or(a.flipAngle)));
    put(ds, 0x0020, 0x0013, VR::IS, std::to_string(index + 1));
    put(ds, 0x0020, 0x0032, VR::DS, positionOf(*image));
    put(ds, 0x0020, 0x0037, VR::DS, kAxial);
    if (o.temporalPositions) {
      // Counts up from 1 per location in list order: locations 0, 5, 0, 5 give 1, 1, 2, 2. The
      // indices follow time only if the list does.
      put(ds, 0x0020, 0x0100, VR::IS, std::to_string(++seenAtLocation[image->sliceLocation()]));
      put(ds, 0x0020, 0x0105, VR::IS, std::to_string(temporalPositions));
    }
    put(ds, 0x0020, 0x1041, VR::DS, dicom::decimalString(image->sliceLocation()));
    putImagePixelModule(ds, *image, encoding);
    put(ds, 0x0028, 0x0030, VR::DS, spacingOf(*image));
    putWindow(ds, encoding);
    // The MR image has no rescale of its own; only planes that need one get it.
    if (encoding.rescaled) putRescale(ds, encoding);
    std::vector<char> bytes;
    bytes.reserve(pixelCount(*image) * 2);
    appendPixels(*image, encoding, bytes);
    dicom::putPixelData(ds, bytes, true);

    if (auto added = staged.add(path, *file); !added) return added;
    // Recorded before the commit; if a later step fails, writeDicomSeries returns the error and
    // the list is dropped with the result.
    result.files.push_back(path);
  }
  return {};
}

// ---- enhanced MR images ------------------------------------------------------------

// The acquisition's functional groups, shared by every frame.
gdcm::DataSet sharedGroups(const SeriesImage& image, const Encoding& encoding, const MrAcquisition& a) {
  // Each block fills one item and wraps it in the sequence of its functional group. The first
  // image can stand for all the frames because writeEnhanced has already refused frames of another
  // size or pixel spacing.
  gdcm::DataSet shared;
  {
    gdcm::DataSet measures;
    put(measures, 0x0018, 0x0050, VR::DS, dicom::decimalString(a.sliceThickness));
    put(measures, 0x0028, 0x0030, VR::DS, spacingOf(image));
    putSequence(shared, 0x0028, 0x9110, {measures});
  }
  {
    gdcm::DataSet orientation;
    put(orientation, 0x0020, 0x0037, VR::DS, kAxial);
    putSequence(shared, 0x0020, 0x9116, {orientation});
  }
  {
    gdcm::DataSet anatomy;
    putSequence(anatomy, 0x0008, 0x2218, {dicom::codeItem("818981001", "SCT", "Abdomen")});
    put(anatomy, 0x0020, 0x9072, VR::CS, "U");
    putSequence(shared, 0x0020, 0x9071, {anatomy});
  }
  {
    gdcm::DataSet voi;
    // The encoding's range spans all the frames of the file, so one window fits them all and
    // brightness stays comparable from frame to frame.
    putWindow(voi, encoding);
    putSequence(shared, 0x0028, 0x9132, {voi});
  }
  {
    gdcm::DataSet frameType;
    put(frameType, 0x0008, 0x9007, VR::CS, "ORIGINAL\\PRIMARY\\VOLUME\\NONE");
    put(frameType, 0x0008, 0x9205, VR::CS, "MONOCHROME");
    put(frameType, 0x0008, 0x9206, VR::CS, "VOLUME");
    put(frameType, 0x0008, 0x9207, VR::CS, "NONE");
    put(frameType, 0x0008, 0x9208, VR::CS, "MAGNITUDE");
    put(frameType, 0x0008, 0x9209, VR::CS, "T1");
    putSequence(shared, 0x0018, 0x9226, {frameType});
  }
  {
    gdcm::DataSet timing;
    put(timing, 0x0018, 0x0080, VR::DS, dicom::decimalString(a.repetitionTime));
    put(timing, 0x0018, 0x0091, VR::IS, "1");
    put(timing, 0x0018, 0x1314, VR::DS, dicom::decimalString(a.flipAngle));
    std::vector<gdcm::DataSet> modes;
    for (const char* type : {"STATIC FIELD", "RF", "GRADIENT"}) {
      gdcm::DataSet mode;
      put(mode, 0x0018, 0x9177, VR::CS, type);
      put(mode, 0x0018, 0x9178, VR::CS, "IEC_NORMAL");
      modes.push_back(std::move(mode));
    }
    putSequence(timing, 0x0018, 0x9176, modes);
    put(timing, 0x0018, 0x9180, VR::CS, "DB_DT");
    putFD(timing, 0x0018, 0x9182, 20.0);
    gdcm::DataSet sar;
    put(sar, 0x0018, 0x9179, VR::CS, "IEC_WHOLE_BODY");
    putFD(sar, 0x0018, 0x9181, 0.5);
    putSequence(timing, 0x0018, 0x9239, {sar});
    // An RF echo train of 0 with a gradient echo train of 1 describes a gradient echo, in
    // agreement with the GRADIENT pulse sequence that writeEnhanced puts at the top level.
    putUS(timing, 0x0018, 0x9240, 0);
    putUS(timing, 0x0018, 0x9241, 1);
    putSequence(shared, 0x0018, 0x9112, {timing});
  }
  {
    gdcm::DataSet fov;
    put(fov, 0x0018, 0x1312, VR::CS, "COLUMN");
    put(fov, 0x0018, 0x0093, VR::DS, "100");
    put(fov, 0x0018, 0x0094, VR::DS, "100");
    // Phase encoding runs along the columns, so the frequency steps equal the width and the phase
    // steps the height.
    putUS(fov, 0x0018, 0x9058, static_cast<std::uint16_t>(image.pwidth()));
    putUS(fov, 0x0018, 0x9231, static_cast<std::uint16_t>(image.pheight()));
    putUS(fov, 0x0018, 0x9232, 1);
    putSequence(shared, 0x0018, 0x9125, {fov});
  }
  {
    gdcm::DataSet echo;
    putFD(echo, 0x0018, 0x9082, a.echoTime);
    putSequence(shared, 0x0018, 0x9114, {echo});
  }
  {
    gdcm::DataSet modifier;
    put(modifier, 0x0018, 0x9009, VR::CS, "NO");
    put(modifier, 0x0018, 0x9010, VR::CS, "NONE");
    put(modifier, 0x0018, 0x9016, VR::CS, "RF_AND_GRADIENT");
    put(modifier, 0x0018, 0x9021, VR::CS, "NO");
    put(modifier, 0x0018, 0x9026, VR::CS, "NONE");
    put(modifier, 0x0018, 0x9027, VR::CS, "NONE");
    put(modifier, 0x0018, 0x9077, VR::CS, "NO");
    put(modifier, 0x0018, 0x9081, VR::CS, "NO");
    putSequence(shared, 0x0018, 0x9115, {modifier});
  }
  {
    gdcm::DataSet imaging;
    put(imaging, 0x0018, 0x0095, VR::DS, "500");
    put(imaging, 0x0018, 0x9020, VR::CS, "NONE");
    put(imaging, 0x0018, 0x9022, VR::CS, "NO");
    put(imaging, 0x0018, 0x9028, VR::CS, "NONE");
    // The transmitter frequency in MHz: protons precess at 42.577478 MHz per tesla, so 1.5 T gives
    // about 63.87. It goes with the 1H nucleus that writeEnhanced states.
    putFD(imaging, 0x0018, 0x9098, 42.577478 * a.fieldStrength);
    putSequence(shared, 0x0018, 0x9006, {imaging});
  }
  {
    gdcm::DataSet receive;
    put(receive, 0x0018, 0x1250, VR::SH, "BODY");
    put(receive, 0x0018, 0x9041, VR::LO, "");
    put(receive, 0x0018, 0x9043, VR::CS, "BODY");
    put(receive, 0x0018, 0x9044, VR::CS, "NO");
    putSequence(shared, 0x0018, 0x9042, {receive});
  }
  {
    gdcm::DataSet transmit;
    put(transmit, 0x0018, 0x1251, VR::SH, "BODY");
    put(transmit, 0x0018, 0x9050, VR::LO, "");
    put(transmit, 0x0018, 0x9051, VR::CS, "BODY");
    putSequence(shared, 0x0018, 0x9049, {transmit});
  }
  {
    gdcm::DataSet diffusion;
    putFD(diffusion, 0x0018, 0x9087, 0.0);
    put(diffusion, 0x0018, 0x9075, VR::CS, "NONE");
    putSequence(shared, 0x0018, 0x9117, {diffusion});
  }
  {
    gdcm::DataSet averages;
    put(averages, 0x0018, 0x0083, VR::DS, "1");
    putSequence(shared, 0x0018, 0x9119, {averages});
  }
  // A sequence without items: the group is present and lists no saturation slabs.
  putSequence(shared, 0x0018, 0x9107, {});
  return shared;
}

Status writeEnhanced(const std::vector<ImagePtr>& images, const fs::path& folder, const SeriesContext& c,
                     dicom::StagedFiles& staged, WrittenSeries& result) {
  const MrAcquisition& a = c.options.acquisition;
  // Slice locations in the order they first appear, each with its images in list order.
  std::vector<double> locations;
  // The map sorts its keys, so the separate vector is what keeps the order of first appearance,
  // and with it the file numbering.
  std::map<double, std::vector<std::size_t>> atLocation;
  for (std::size_t index = 0; index < images.size(); ++index) {
    // Checked for the whole list before any file is built, so the later loops can dereference
    // freely. The message names the folder because no file has been assigned yet.
    if (!images[index]) return refused(imageProblem(folder, index, "no image"));
    const double location = images[index]->sliceLocation();
    // The lookup creates an empty entry for a new location, and that emptiness marks it as new;
    // the index must therefore be added after this test.
    if (atLocation[location].empty()) locations.push_back(location);
    atLocation[location].push_back(index);
  }
  // Made once outside the loop, so the files of the series share one dimension organization.
  const std::string dimensionUid = dicom::newUid();

  for (std::size_t l = 0; l < locations.size(); ++l) {
    const fs::path path = folder / ("MF" + dicom::padded(static_cast<long long>(l) + 1, 5) + ".dcm");
    const std::vector<std::size_t>& members = atLocation[locations[l]];
    if (members.size() > 65535) return refused(path.string() + ": more than 65535 frames at one slice location");
    std::vector<const SeriesImage*> frames;
    // frames[f] and members[f] refer to the same image, which lets the messages below give its
    // index in the caller's list.
    for (std::size_t index : members) frames.push_back(images[index].get());
    const SeriesImage& first = *frames.front();
    for (std::size_t f = 0; f < frames.size(); ++f) {
      // A multi-frame file has a single Rows and Columns and here one shared pixel spacing, and
      // frames are found in the pixel data by their equal size. Origins may differ, as each frame
      // carries its own position.
      if (frames[f]->pwidth() != first.pwidth() || frames[f]->pheight() != first.pheight() ||
          frames[f]->pixelSpacingX() != first.pixelSpacingX() || frames[f]->pixelSpacingY() != first.pixelSpacingY()) {
        return refused(imageProblem(path, members[f],
                                    "its size or pixel spacing differs from the other images at its slice location"));
      }
    }
    Encoding encoding;
    // Signedness is stated once per file, so the frames are encoded together: if one holds 0 to
    // 100 and another -3 to 50, both are stored signed.
    if (Status encoded = chooseEncoding(frames, encoding); !encoded) {
      return refused(path.string() + ": " + encoded.error().message);
    }
    std::vector<dicom::StampMoment> moments;
    for (std::size_t f = 0; f < frames.size(); ++f) {
      const std::optional<dicom::StampMoment> when = momentOf(c, *frames[f]);
      if (!when) return refused(imageProblem(path, members[f], "acquisition time out of range"));
      moments.push_back(*when);
    }
    // Taken once the vector is complete, since a further push_back could move its elements and
    // leave the reference dangling.
    const dicom::StampMoment& start = moments.front();

    const gdcm::SmartPointer<gdcm::File> file = new gdcm::File;  // GDCM's writer shares it
    file->GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
    gdcm::DataSet& ds = file->GetDataSet();
    putSeriesModules(ds, c);
    put(ds, 0x0008, 0x0008, VR::CS, "ORIGINAL\\PRIMARY\\VOLUME\\NONE");
    put(ds, 0x0008, 0x0016, VR::UI, kEnhancedMrImageStorage);
    put(ds, 0x0008, 0x0018, VR::UI, dicom::newUid());
    // Dates are written without testing baseDay, because writeDicomSeries refuses enhanced output
    // without an acquisition date.
    put(ds, 0x0008, 0x0023, VR::DA, dicom::dateString(start.day));
    put(ds, 0x0008, 0x002a, VR::DT, dicom::dateTimeString(start));
    put(ds, 0x0008, 0x0033, VR::TM, dicom::timeString(start.micros));
    put(ds, 0x0008, 0x9205, VR::CS, "MONOCHROME");
    put(ds, 0x0008, 0x9206, VR::CS, "VOLUME");
    put(ds, 0x0008, 0x9207, VR::CS, "NONE");
    put(ds, 0x0008, 0x9208, VR::CS, "MAGNITUDE");
    put(ds, 0x0008, 0x9209, VR::CS, "T1");
    put(ds, 0x0018, 0x0023, VR::CS, "3D");
    put(ds, 0x0018, 0x0087, VR::DS, dicom::decimalString(a.fieldStrength));
    put(ds, 0x0018, 0x9004, VR::CS, "RESEARCH");
    put(ds, 0x0018, 0x9005, VR::SH, "3D spoiled GRE");
    put(ds, 0x0018, 0x9008, VR::CS, "GRADIENT");
    put(ds, 0x0018, 0x9012, VR::CS, "NO");
    put(ds, 0x0018, 0x9014, VR::CS, "NO");
    put(ds, 0x0018, 0x9015, VR::CS, "NO");
    put(ds, 0x0018, 0x9017, VR::CS, "NONE");
    put(ds, 0x0018, 0x9018, VR::CS, "NO");
    put(ds, 0x0018, 0x9024, VR::CS, "NO");
    put(ds, 0x0018, 0x9025, VR::CS, "NONE");
    put(ds, 0x0018, 0x9029, VR::CS, "NONE");
    put(ds, 0x0018, 0x9032, VR::CS, "RECTILINEAR");
    put(ds, 0x0018, 0x9033, VR::CS, "SINGLE");
    put(ds, 0x0018, 0x9034, VR::CS, "LINEAR");
    put(ds, 0x0018, 0x9064, VR::CS, "NONE");
    // From the start of the first frame to the end of the last, in seconds, whereas frameDuration
    // is in milliseconds: a last frame starting 57 s after the first and lasting 3000 ms gives 60.
    // It takes the list order to be the time order.
    const double span = secondsBetween(start, moments.back());
    putFD(ds, 0x0018, 0x9073, span + a.frameDuration / 1000.0);
    putUS(ds, 0x0018, 0x9093, 1);
    put(ds, 0x0018, 0x9094, VR::CS, "FULL");
    put(ds, 0x0018, 0x9100, VR::CS, "1H");
    put(ds, 0x0018, 0x9174, VR::CS, "IEC");
    put(ds, 0x0020, 0x0013, VR::IS, std::to_string(l + 1));
    {
      // Declares time as the only dimension. The index item points at Temporal Position Index
      // inside the Frame Content Sequence, and carries the same UID as the organization item so
      // that the two belong together.
      gdcm::DataSet organization;
      put(organization, 0x0020, 0x9164, VR::UI, dimensionUid);
      putSequence(ds, 0x0020, 0x9221, {organization});
      gdcm::DataSet index;
      put(index, 0x0020, 0x9164, VR::UI, dimensionUid);
      dicom::putAT(index, 0x0020, 0x9165, 0x0020, 0x9128);
      dicom::putAT(index, 0x0020, 0x9167, 0x0020, 0x9111);
      put(index, 0x0020, 0x9421, VR::LO, "Temporal Position Index");
      putSequence(ds, 0x0020, 0x9222, {index});
    }
    putImagePixelModule(ds, first, encoding);
    put(ds, 0x0028, 0x0008, VR::IS, std::to_string(frames.size()));
    put(ds, 0x0028, 0x0301, VR::CS, "NO");
    put(ds, 0x0028, 0x2110, VR::CS, "00");
    putSequence(ds, 0x0040, 0x0555, {});
    put(ds, 0x2050, 0x0020, VR::CS, "IDENTITY");
    putSequence(ds, 0x5200, 0x9229, {sharedGroups(first, encoding, a)});

    std::vector<gdcm::DataSet> perFrame;
    std::vector<char> bytes;
    bytes.reserve(pixelCount(first) * 2 * frames.size());
    for (std::size_t f = 0; f < frames.size(); ++f) {
      gdcm::DataSet groups;
      gdcm::DataSet content;
      // One pass writes a frame's groups and its pixels, so item n of the per-frame sequence
      // describes frame n of the pixel data. Keep the two in step.
      put(content, 0x0018, 0x9074, VR::DT, dicom::dateTimeString(moments[f]));
      put(content, 0x0018, 0x9151, VR::DT, dicom::dateTimeString(moments[f]));
      putFD(content, 0x0018, 0x9220, a.frameDuration);
      // The temporal position and the dimension index value are equal because time is the only
      // dimension; both count from 1.
      dicom::putUL(content, 0x0020, 0x9128, static_cast<std::uint32_t>(f + 1));
      dicom::putUL(content, 0x0020, 0x9157, static_cast<std::uint32_t>(f + 1));
      putSequence(groups, 0x0020, 0x9111, {content});
      gdcm::DataSet position;
      put(position, 0x0020, 0x0032, VR::DS, positionOf(*frames[f]));
      putSequence(groups, 0x0020, 0x9113, {position});
      gdcm::DataSet transformation;
      // Written even when no rescaling was needed, then as slope 1 and intercept 0, unlike the
      // classic files, which leave it out.
      putRescale(transformation, encoding);
      putSequence(groups, 0x0028, 0x9145, {transformation});
      perFrame.push_back(std::move(groups));
      appendPixels(*frames[f], encoding, bytes);
    }
    putSequence(ds, 0x5200, 0x9230, perFrame);
    dicom::putPixelData(ds, bytes, true);

    if (auto added = staged.add(path, *file); !added) return added;
    result.files.push_back(path);
  }
  return {};
}

}  // namespace

// Validates the options before touching the disk, so a refused option leaves the folder as it was.
// Problems with single images turn up later, while files are being staged.
Result<WrittenSeries> writeDicomSeries(const std::vector<ImagePtr>& images, const fs::path& folder,
                                       const DicomWriteOptions& options) {
  WrittenSeries result;
  SeriesContext context{options, std::nullopt, dicom::newUid(), dicom::newUid(), dicom::newUid()};
  if (!options.acquisitionDate.empty()) {
    context.baseDay = dicom::parseDate(options.acquisitionDate);
    if (!context.baseDay) return refused("acquisition date \"" + options.acquisitionDate + "\" is not YYYYMMDD");
  }
  // The upper bound is one day in seconds: 86399.5 passes and 86400 is refused.
  if (!dicom::momentAfter(0, options.startTimeOfDay) || options.startTimeOfDay < 0 || options.startTimeOfDay >= 86400) {
    return refused("start time of day out of range");
  }
  if (options.enhanced && !context.baseDay) {
    return refused("enhanced files need an acquisition date");
  }
  std::error_code ec;
  // The error_code form reports failure as a value instead of throwing, and a folder that already
  // exists is not an error.
  fs::create_directories(folder, ec);
  if (ec) return outputFailed(folder.string() + ": cannot create the folder: " + ec.message());
  result.studyUid = context.studyUid;
  result.seriesUid = context.seriesUid;
  // Comes before the first add, so it cannot meet files staged by this call.
  dicom::StagedFiles::removeLeftovers(folder);

  dicom::StagedFiles staged;
  Status written = options.enhanced ? writeEnhanced(images, folder, context, staged, result)
                                    : writeClassic(images, folder, context, staged, result);
  // Only a complete set is committed; after a refusal the staged files go out of scope without a
  // commit.
  if (written) written = staged.commit();
  if (!written) return std::move(written).error();
  return result;
}

}  // namespace vantrel
