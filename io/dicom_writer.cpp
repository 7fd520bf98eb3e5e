/*
 * Writes a series of float images as single-frame MR DICOM files, IM00001.dcm onwards, in one
 * folder. For each image, chooseEncoding scans the pixels and decides how they fit in 16 bits, the
 * header elements go into a gdcm data set, and pixelBytes then packs the pixels with that same
 * Encoding. The Encoding ties the two together, as its texts go into the header while the numbers
 * parsed from them do the quantising. Errors come back as text in the result, and the first one
 * ends the run, leaving the files already written on disk and listed.
 */
#include "io/dicom_writer.h"

#include <gdcmAttribute.h>
#include <gdcmDataElement.h>
#include <gdcmDataSet.h>
#include <gdcmTrace.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <system_error>

namespace vantrel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kMrImageStorage = "1.2.840.10008.5.1.4.1.1.4";

// Stores a text value, replacing an element with the same tag. DICOM values need an even length,
// so an odd one gains a trailing NUL for UIDs or a space for other types: "1" becomes "1 ". The
// string is taken by value because of this padding.
void put(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element, gdcm::VR vr, std::string value) {
  if (value.size() % 2 != 0) value.push_back(vr == gdcm::VR::UI ? '\0' : ' ');
  gdcm::DataElement de(gdcm::Tag(group, element));
  de.SetVR(vr);
  de.SetByteValue(value.data(), static_cast<std::uint32_t>(value.size()));
  ds.Replace(de);
}

// US elements are binary, so they go through gdcm's typed attribute, which takes the
// representation from the tag, and not through the text path of put.
template <std::uint16_t Group, std::uint16_t Element>
void putUnsignedShort(gdcm::DataSet& ds, std::uint16_t value) {
  gdcm::Attribute<Group, Element> attribute{value};
  ds.Replace(attribute.GetAsDataElement());
}

// A DS value (at most 16 characters), shortest exact form first. Locale-free.
std::string decimalString(double value) {
  char buffer[64];
  std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
  // Drops one significant digit at a time until the text fits. For 1/3 the shortest form has 18
  // characters, and precision 14 gives 0.33333333333333, which is exactly 16.
  for (int precision = 16; (r.ec != std::errc() || r.ptr - buffer > 16) && precision > 0; --precision) {
    r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
  }
  return std::string(buffer, r.ptr);
}

// Gives 0 when the text does not parse or is out of range, since from_chars then leaves the value
// untouched.
double readBack(const std::string& text) {
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Pads on the left with zeros; a number already wider than the width is kept whole, not cut.
std::string padded(long long value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return digits;
}

// Civil date of a day number since 1970-01-01 (H. Hinnant's civil_from_days).
std::string dateString(std::int64_t days) {
  // Moves day 0 to 1 March of year 0. With years starting in March the leap day comes last, so
  // month lengths need no leap-year case. Day 0 of 1970 becomes 719468: era 4, day 135080 of the
  // era, year 1969, day 306, which is month index 10 and day 1, so 19700101.
  days += 719468;
  // An era is 400 years or 146097 days. The adjustment makes the division round down for negative
  // days too.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  return padded(y + (m <= 2), 4) + padded(m, 2) + padded(d, 2);
}

// Inverse of dateString. The digit check comes first so that stoi cannot throw and signs or blanks
// are refused.
std::optional<std::int64_t> parseDate(const std::string& s) {
  if (s.size() != 8 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int y = std::stoi(s.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(s.substr(4, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(s.substr(6, 2)));
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const std::int64_t yy = y - (m <= 2);
  const std::int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  const auto yoe = static_cast<unsigned>(yy - era * 400);
  // The -3 wraps when converted to unsigned, but the sum wraps back, so March gives month index 0
  // and February 11.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// TM "HHMMSS.FFFFFF" of a time of day in microseconds.
std::string timeString(std::int64_t micros) {
  const std::int64_t seconds = micros / 1000000;
  return padded(seconds / 3600, 2) + padded(seconds / 60 % 60, 2) + padded(seconds % 60, 2) + "." +
         padded(micros % 1000000, 6);
}

// How pixel values map to stored 16-bit words: value = stored * slope + intercept. The defaults
// are the identity, used when the pixels are whole numbers that fit. The minimum and maximum are
// in pixel units, not stored units, and later set the display window.
struct Encoding {
  bool isSigned = false;
  double slope = 1.0;
  double intercept = 0.0;
  std::string slopeText = "1";
  std::string interceptText = "0";
  double minimum = 0.0;
  double maximum = 0.0;
};

// Fills the encoding and returns an empty string, or returns the reason the image cannot be
// stored. Whole numbers are kept exactly, unsigned if possible: 0 to 4095 stays unsigned, -5 to
// 100 becomes signed. Everything else is spread over 0 to 65535, so a range of 0 to 1.5 gets a
// slope of about 2.2889e-5.
std::string chooseEncoding(const SeriesImage& image, Encoding& encoding) {
  const std::size_t count = static_cast<std::size_t>(image.pwidth()) * static_cast<std::size_t>(image.pheight());
  if (count == 0) return "the image has no pixels";
  // Rows and columns are stored as 16-bit unsigned numbers.
  if (image.pwidth() > 65535 || image.pheight() > 65535) return "more than 65535 rows or columns";
  const float* plane = image.fImage();
  double lo = plane[0];
  double hi = plane[0];
  bool integral = true;
  for (std::size_t i = 0; i < count; ++i) {
    const double v = plane[i];
    if (!std::isfinite(v)) return "pixel " + std::to_string(i) + " is not a finite number";
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    integral = integral && v == std::floor(v);
  }
  encoding.minimum = lo;
  encoding.maximum = hi;
  if (integral && lo >= 0 && hi <= 65535) return {};
  if (integral && lo >= -32768 && hi <= 32767) {
    encoding.isSigned = true;
    return {};
  }
  // Slope and intercept as the reader will parse them, so quantising uses those values.
  encoding.interceptText = decimalString(lo);
  encoding.intercept = readBack(encoding.interceptText);
  // A constant image has no range to divide, so it takes slope 1 and every pixel is stored as 0,
  // with the intercept carrying the value.
  encoding.slopeText = decimalString(hi > lo ? (hi - lo) / 65535.0 : 1.0);
  encoding.slope = readBack(encoding.slopeText);
  // Catches a slope that read back as 0, which pixelBytes would divide by.
  if (!(encoding.slope > 0)) return "the pixel range cannot be rescaled to 16 bits";
  return {};
}

std::vector<char> pixelBytes(const SeriesImage& image, const Encoding& encoding) {
  const std::size_t count = static_cast<std::size_t>(image.pwidth()) * static_cast<std::size_t>(image.pheight());
  std::vector<char> bytes(count * 2);
  const float* plane = image.fImage();
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t stored;
    if (encoding.isSigned) {
      // Exact, because signed encoding is chosen only for whole numbers within the 16-bit range.
      stored = static_cast<std::int32_t>(plane[i]);
    } else {
      // Rounds to the nearest step. With the range 0 to 1.5, a pixel of 0.5 is stored as 21845.
      // The clamp is needed because shortening slope and intercept to 16 characters can push the
      // end values slightly outside. With the identity encoding this returns the pixel itself.
      const double q = std::floor((plane[i] - encoding.intercept) / encoding.slope + 0.5);
      stored = static_cast<std::int32_t>(std::clamp(q, 0.0, 65535.0));
    }
    // Negative values become two's complement: -2 turns into 0xfffe, written as bytes fe ff.
    const auto word = static_cast<std::uint16_t>(stored);
    bytes[2 * i] = static_cast<char>(word & 0xff);  // little endian, whatever the machine
    bytes[2 * i + 1] = static_cast<char>(word >> 8);
  }
  return bytes;
}

}  // namespace

DicomWriteResult writeDicomSeries(const std::vector<ImagePtr>& images, const fs::path& folder,
                                  const DicomWriteOptions& options) {
  gdcm::Trace::SetWarning(false);
  DicomWriteResult result;
  std::optional<std::int64_t> baseDay;
  if (!options.acquisitionDate.empty()) {
    baseDay = parseDate(options.acquisitionDate);
    if (!baseDay) {
      result.error = "acquisition date \"" + options.acquisitionDate + "\" is not YYYYMMDD";
      return result;
    }
  }
  std::error_code ec;
  // The error_code overload reports failure without throwing, and a folder that already exists is
  // no error.
  fs::create_directories(folder, ec);
  if (ec) {
    result.error = folder.string() + ": cannot create the folder: " + ec.message();
    return result;
  }

  // Study, series and frame of reference UIDs are made once and shared by the whole call, which is
  // what groups the files; each image gets its own instance UID below.
  gdcm::UIDGenerator uids;
  const std::string studyUid = uids.Generate();
  result.seriesUid = uids.Generate();
  const std::string frameOfReference = uids.Generate();
  // Counts the images met so far at each slice location, matched by exact value. The third image
  // at one location gets temporal position 3, so the input order matters.
  std::map<double, std::int32_t> seenAtLocation;

  for (std::size_t index = 0; index < images.size(); ++index) {
    const fs::path path = folder / ("IM" + padded(static_cast<long long>(index) + 1, 5) + ".dcm");
    const SeriesImage* image = images[index].get();
    Encoding encoding;
    // A null image is turned into an error here, before the code below dereferences it.
    const std::string problem = image ? chooseEncoding(*image, encoding) : "no image";
    if (!problem.empty()) {
      result.error = path.string() + ": image " + std::to_string(index) + ": " + problem;
      return result;
    }

    gdcm::Writer writer;
    writer.SetFileName(path.c_str());
    gdcm::File& file = writer.GetFile();
    // Must agree with the byte order that pixelBytes produces.
    file.GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
    gdcm::DataSet& ds = file.GetDataSet();

    const double when = options.startTimeOfDay + image->info().acquisitionTime;
    // Written as a negated comparison so that NaN is refused as well. The bound allows at most
    // 1e18 microseconds, within the 64-bit limit of about 9.2e18.
    if (!(std::fabs(when) < 1e12)) {  // also keeps the conversion to microseconds defined
      result.error = path.string() + ": image " + std::to_string(index) + ": acquisition time out of range";
      return result;
    }
    const auto micros = static_cast<std::int64_t>(std::floor(when * 1e6 + 0.5));
    // Division rounding down, so that the time of day is never negative. At -1 microsecond the
    // offset is -1 day and the time is 23:59:59.999999.
    const std::int64_t dayOffset = micros >= 0 ? micros / 86400000000LL : -((-micros + 86399999999LL) / 86400000000LL);
    const std::int64_t timeOfDay = micros - dayOffset * 86400000000LL;

    put(ds, 0x0008, 0x0016, gdcm::VR::UI, kMrImageStorage);
    put(ds, 0x0008, 0x0018, gdcm::VR::UI, uids.Generate());
    // Study and series keep the base date, while acquisition and content dates move with images
    // that run past midnight. Without a base date no date is written and the day offset is
    // dropped.
    if (baseDay) {
      const std::string date = dateString(*baseDay + dayOffset);
      put(ds, 0x0008, 0x0020, gdcm::VR::DA, dateString(*baseDay));
      put(ds, 0x0008, 0x0021, gdcm::VR::DA, dateString(*baseDay));
      put(ds, 0x0008, 0x0022, gdcm::VR::DA, date);
      put(ds, 0x0008, 0x0023, gdcm::VR::DA, date);
    }
    put(ds, 0x0008, 0x0032, gdcm::VR::TM, timeString(timeOfDay));
    put(ds, 0x0008, 0x0033, gdcm::VR::TM, timeString(timeOfDay));
    put(ds, 0x0008, 0x0060, gdcm::VR::CS, "MR");
    put(ds, 0x0008, 0x0070, gdcm::VR::LO, "vantrel");
    put(ds, 0x0008, 0x103e, gdcm::VR::LO, options.seriesDescription);
    put(ds, 0x0010, 0x0010, gdcm::VR::PN, options.patientName);
    put(ds, 0x0010, 0x0020, gdcm::VR::LO, "VANTREL-PHANTOM");
    put(ds, 0x0020, 0x000d, gdcm::VR::UI, studyUid);
    put(ds, 0x0020, 0x000e, gdcm::VR::UI, result.seriesUid);
    put(ds, 0x0020, 0x0011, gdcm::VR::IS, "1");
    put(ds, 0x0020, 0x0013, gdcm::VR::IS, std::to_string(index + 1));
    // With the axial orientation written below, the slice normal is the z axis, so the slice
    // location serves as the z coordinate.
    put(ds, 0x0020, 0x0032, gdcm::VR::DS,
        decimalString(image->originX()) + "\\" + decimalString(image->originY()) + "\\" +
            decimalString(image->sliceLocation()));
    put(ds, 0x0020, 0x0037, gdcm::VR::DS, "1\\0\\0\\0\\1\\0");
    put(ds, 0x0020, 0x0052, gdcm::VR::UI, frameOfReference);
    if (options.temporalPositions) {
      put(ds, 0x0020, 0x0100, gdcm::VR::IS, std::to_string(++seenAtLocation[image->sliceLocation()]));
    }
    put(ds, 0x0020, 0x1041, gdcm::VR::DS, decimalString(image->sliceLocation()));
    putUnsignedShort<0x0028, 0x0002>(ds, 1);
    put(ds, 0x0028, 0x0004, gdcm::VR::CS, "MONOCHROME2");
    putUnsignedShort<0x0028, 0x0010>(ds, static_cast<std::uint16_t>(image->pheight()));
    putUnsignedShort<0x0028, 0x0011>(ds, static_cast<std::uint16_t>(image->pwidth()));
    // The spacing between rows comes first in DICOM, hence Y before X.
    put(ds, 0x0028, 0x0030, gdcm::VR::DS, decimalString(image->pixelSpacingY()) + "\\" + decimalString(image->pixelSpacingX()));
    putUnsignedShort<0x0028, 0x0100>(ds, 16);
    putUnsignedShort<0x0028, 0x0101>(ds, 16);
    putUnsignedShort<0x0028, 0x0102>(ds, 15);
    putUnsignedShort<0x0028, 0x0103>(ds, encoding.isSigned ? 1 : 0);
    // The window is in rescaled units, so it uses the pixel range and not the stored words. The
    // lower limit of 1 keeps a constant image from getting a zero width.
    put(ds, 0x0028, 0x1050, gdcm::VR::DS, decimalString((encoding.minimum + encoding.maximum) / 2));
    put(ds, 0x0028, 0x1051, gdcm::VR::DS, decimalString(std::max(encoding.maximum - encoding.minimum, 1.0)));
    // These are the very texts whose parsed values did the quantising, so a reader undoes the same
    // mapping.
    put(ds, 0x0028, 0x1052, gdcm::VR::DS, encoding.interceptText);
    put(ds, 0x0028, 0x1053, gdcm::VR::DS, encoding.slopeText);
    put(ds, 0x0028, 0x1054, gdcm::VR::LO, "US");

    const std::vector<char> bytes = pixelBytes(*image, encoding);
    gdcm::DataElement pixels(gdcm::Tag(0x7fe0, 0x0010));
    pixels.SetVR(gdcm::VR::OW);
    pixels.SetByteValue(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    ds.Replace(pixels);

    bool written = false;
    // An exception while writing is reported the same way as a false return.
    try {
      written = writer.Write();
    } catch (...) {
      written = false;
    }
    if (!written) {
      result.error = path.string() + ": cannot write the file";
      return result;
    }
    // Added only after a successful write, so on an error the list holds just the completed files.
    result.files.push_back(path);
  }
  return result;
}

}  // namespace vantrel
