/*
 * Loads one DICOM image series from a file or a folder into float images in display order, or
 * reports why it cannot. Headers are first read in a child process where one can be had, so that a
 * file on which GDCM aborts is marked instead of ending the program; the files are then checked by
 * StructureCheck and turned into a FileRecord with a FrameMeta for each frame. Once a series is
 * chosen and fits the memory budget, its frames are sorted by the time keys they all share, and
 * ChildDecoder decodes its files in batches. FrameMeta::file indexes the record list, so that list
 * must keep its order once headers are read. A fault in a file of another series does not stop the
 * load, one in the chosen series does.
 */
#include "io/dicom_series.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdcmAttribute.h>
#include <gdcmDataSet.h>
#include <gdcmImage.h>
#include <gdcmImageApplyLookupTable.h>
#include <gdcmImageReader.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>
#include <gdcmTransferSyntax.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

namespace vantrel {

namespace {

namespace fs = std::filesystem;
using gdcm::Tag;

const Tag kPixelData(0x7fe0, 0x0010);
// Both sequences are consulted in two places that must agree on them: FunctionalGroups, which
// reads the values, and interceptWithoutSlope, which refuses files before GDCM decodes them.
const Tag kPerFrameGroups(0x5200, 0x9230);
const Tag kSharedGroups(0x5200, 0x9229);

// Compressed pixel data may shrink a lot (a flat JPEG 2000 frame to a few hundred
// bytes), so only sizes far beyond the file are refused.
constexpr std::uint64_t kMaxCompressionRatio = 1024;
// Added on top of the ratio so that tiny files are not refused: 1,000 bytes of compressed data may
// declare up to 1,024,000 + 67,108,864 = 68,132,864 bytes of pixels.
constexpr std::uint64_t kCompressionAllowance = 64ull << 20;

void quietGdcm() {
  // Failures come back as our own messages; GDCM's would only clutter stderr.
  static const bool once = [] {
    // The settings are global to GDCM, so they are made once per process; the static initialiser
    // also keeps two threads from running this at the same time.
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
    return true;
  }();
  (void)once;
}

// DICOM pads values to an even length with a space or a NUL, and both are cut here. The result is
// a view into the caller's characters, so it must not outlive them.
std::string_view trim(std::string_view s) {
  const auto isPad = [](char c) { return c == ' ' || c == '\0' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isPad(s.front())) s.remove_prefix(1);
  while (!s.empty() && isPad(s.back())) s.remove_suffix(1);
  return s;
}

// Absent, without plain bytes (a sequence, for example) and blank after trimming all give nullopt,
// so callers have a single case to handle. The text is copied out because the data set may be a
// short-lived sequence item.
std::optional<std::string> stringValue(const gdcm::DataSet& ds, const Tag& tag) {
  if (!ds.FindDataElement(tag)) return std::nullopt;
  const gdcm::ByteValue* bv = ds.GetDataElement(tag).GetByteValue();
  if (bv == nullptr || bv->GetPointer() == nullptr) return std::nullopt;
  const std::string_view text = trim(std::string_view(bv->GetPointer(), bv->GetLength()));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<double> parseNumber(std::string_view s) {
  s = trim(s);
  // std::from_chars takes a minus sign but no plus sign, and DICOM decimal strings may carry one.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text has to be used up, so "1.5mm" is refused instead of read as 1.5. The finite
  // check is needed because from_chars also accepts "inf" and "nan".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A multi-valued DS or IS; empty when missing or when any value does not parse.
std::vector<double> numbers(const gdcm::DataSet& ds, const Tag& tag) {
  const auto text = stringValue(ds, tag);
  std::vector<double> values;
  if (!text) return values;
  std::string_view rest = *text;
  // Each round takes the text up to the next backslash: "0.7\0.5" gives 0.7, then 0.5. An empty
  // value, as in "1\\2" with two backslashes or after a trailing one, does not parse and empties
  // the whole result, so a caller that checks the count never gets shifted values.
  while (true) {
    const auto cut = rest.find('\\');
    const auto value = parseNumber(rest.substr(0, cut));
    if (!value) return {};
    values.push_back(*value);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return values;
}

// Takes the first of several values, but an unparsable later one still makes the whole element
// count as missing, because numbers() then returns nothing.
std::optional<double> number(const gdcm::DataSet& ds, const Tag& tag) {
  const auto values = numbers(ds, tag);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::optional<std::int64_t> integer(const gdcm::DataSet& ds, const Tag& tag) {
  const auto value = number(ds, tag);
  // The limit lies just under 2^53 (about 9.007e15), up to which a double holds each whole number
  // exactly, so the cast below loses nothing. "12.0" passes as 12, "12.5" does not.
  if (!value || *value != std::trunc(*value) || std::fabs(*value) > 9.0e15) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// The tag is a template parameter because gdcm::Attribute takes its type from it. The value must
// be exactly two bytes long before GDCM converts it; another length counts as missing.
template <std::uint16_t Group, std::uint16_t Element>
std::optional<std::uint32_t> unsignedShort(const gdcm::DataSet& ds) {
  gdcm::Attribute<Group, Element> attribute;
  if (!ds.FindDataElement(attribute.GetTag())) return std::nullopt;
  const gdcm::DataElement& de = ds.GetDataElement(attribute.GetTag());
  const gdcm::ByteValue* bv = de.GetByteValue();
  if (bv == nullptr || bv->GetLength() != 2) return std::nullopt;
  attribute.SetFromDataElement(de);
  return attribute.GetValue();
}

// ---- dates and times -------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day is the last day of its year: January and
  // February belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // For 1970-01-01 the year has become 1969, so era is 4 and yoe 369; here (153 * 10 + 2) / 5 + 1
  // - 1 = 306. The -3 wraps in unsigned arithmetic and still yields m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Continuing that example, doe is 134685 + 92 - 3 + 306 = 135080, and 4 * 146097 + 135080 -
  // 719468 = 0, the epoch day. An era is 400 years of 146097 days.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool allDigits(std::string_view s) {
  // std::all_of is true for an empty range, so emptiness is refused separately; digitsValue would
  // otherwise turn a missing field into 0.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that has passed allDigits and is short enough for an int; the callers here pass two
// or four digits.
int digitsValue(std::string_view s) {
  int value = 0;
  for (char c : s) value = value * 10 + (c - '0');
  return value;
}

// DA "YYYYMMDD" (or the old "YYYY.MM.DD").
std::optional<std::int64_t> parseDate(std::string_view s) {
  std::string digits;
  for (char c : trim(s)) {
    if (c != '.' && c != '-') digits.push_back(c);
  }
  // Checked after the separators are gone, so "2024.01.15" and "20240115" both reach this point as
  // the same eight digits.
  if (digits.size() != 8 || !allDigits(digits)) return std::nullopt;
  const int year = digitsValue(std::string_view(digits).substr(0, 4));
  const int month = digitsValue(std::string_view(digits).substr(4, 2));
  const int day = digitsValue(std::string_view(digits).substr(6, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

// TM "HH[MM[SS[.F...]]]" (or the old "HH:MM:SS.F"): seconds since midnight.
std::optional<double> parseTime(std::string_view s) {
  // "143005.25" splits into 14, 30 and 05 plus the fraction 25, which gives 50400 + 1800 + 5 +
  // 0.25 = 52205.25 seconds.
  s = trim(s);
  std::string whole;
  std::string_view fraction;
  const auto dot = s.find('.');
  for (char c : s.substr(0, dot)) {
    if (c != ':') whole.push_back(c);
  }
  if (dot != std::string_view::npos) fraction = s.substr(dot + 1);
  // Fields come in pairs of digits from the left, so an odd count such as "930" is refused because
  // it cannot be split without guessing. Two digits alone are a whole hour.
  if (whole.size() < 2 || whole.size() > 6 || whole.size() % 2 != 0 || !allDigits(whole)) return std::nullopt;
  if (!fraction.empty() && !allDigits(fraction)) return std::nullopt;
  const std::string_view w = whole;
  const int hours = digitsValue(w.substr(0, 2));
  const int minutes = w.size() >= 4 ? digitsValue(w.substr(2, 2)) : 0;
  const int seconds = w.size() >= 6 ? digitsValue(w.substr(4, 2)) : 0;
  // A seconds value of 60 is let through for leap seconds; it then equals the first second of the
  // next minute.
  if (hours > 23 || minutes > 59 || seconds > 60) return std::nullopt;
  double frac = 0;
  double scale = 0.1;
  // Nine digits, a billionth of a second, are enough; further ones were checked to be digits but
  // add nothing.
  for (char c : fraction.substr(0, 9)) {
    frac += (c - '0') * scale;
    scale /= 10;
  }
  return hours * 3600.0 + minutes * 60.0 + seconds + frac;
}

// A moment: a day number (0 when no date is known) and seconds into that day. Kept
// apart so that differences within one day stay exact.
struct Moment {
  std::int64_t day = 0;
  double seconds = 0;
  bool hasDate = false;
};

// hasDate takes no part. A dated and an undated moment would compare by a real day number against
// 0, so prepareTimes brings all moments of a series to one footing before the sort.
bool operator<(const Moment& a, const Moment& b) {
  return a.day != b.day ? a.day < b.day : a.seconds < b.seconds;
}

double secondsBetween(const Moment& from, const Moment& to) {
  // The days are subtracted as integers before the conversion, so large day numbers cost no
  // precision. From 23:59:50 on one day to 00:00:10 on the next this is 86400 + (10 - 86390) = 20
  // seconds. The result is negative when `to` is earlier.
  return static_cast<double>(to.day - from.day) * 86400.0 + (to.seconds - from.seconds);
}

// DT "YYYYMMDDHHMMSS.F&ZZXX"; the offset from UTC is ignored (one series, one zone).
std::optional<Moment> parseDateTime(std::string_view s) {
  s = trim(s);
  // The search starts behind the eight digits of the date, so that only a sign in the time part is
  // taken for the start of the zone offset.
  const auto zone = s.find_first_of("+-", 8);
  s = s.substr(0, zone);
  // Eight digits of date and at least two of time are required. A DT that holds only a date is
  // refused, which lets dateAndTime fall back to the separate elements.
  if (s.size() < 10) return std::nullopt;
  const auto day = parseDate(s.substr(0, 8));
  const auto seconds = parseTime(s.substr(8));
  if (!day || !seconds) return std::nullopt;
  return Moment{*day, *seconds, true};
}

// Prefers the combined DT element and falls back to the separate date and time when it is missing
// or unparsable. A time is required; a missing or bad date only leaves day 0 with hasDate false,
// which prepareTimes later deals with.
std::optional<Moment> dateAndTime(const gdcm::DataSet& ds, std::optional<Tag> dateTime, const Tag& date,
                                  const Tag& time) {
  if (const auto dt = dateTime ? stringValue(ds, *dateTime) : std::nullopt) {
    if (auto moment = parseDateTime(*dt)) return moment;
  }
  const auto t = stringValue(ds, time);
  if (!t) return std::nullopt;
  const auto seconds = parseTime(*t);
  if (!seconds) return std::nullopt;
  const auto d = stringValue(ds, date);
  const auto day = d ? parseDate(*d) : std::nullopt;
  return Moment{day.value_or(0), *seconds, day.has_value()};
}

// Without dates, a series that crosses midnight would sort its last images first: the
// largest gap between the times of day, if it is not the one across midnight, marks
// where the series started; everything before it belongs to the next day.
void unwrapMidnight(std::vector<Moment*>& moments) {
  std::vector<double> times;
  for (const Moment* m : moments) times.push_back(m->seconds);
  std::sort(times.begin(), times.end());
  // Frames taken at the same time add no gap, and when all times are equal nothing is left to
  // unwrap.
  times.erase(std::unique(times.begin(), times.end()), times.end());
  if (times.size() < 2) return;
  // With times of 86390, 86395, 5 and 10 seconds, the sorted list is 5, 10, 86390, 86395. The gap
  // across midnight is 5 + 86400 - 86395 = 10, but the gap between 10 and 86390 is 86380, so the
  // series started at 86390.
  double wrapGap = times.front() + 86400.0 - times.back();
  double largest = wrapGap;
  double cut = 0;
  bool crosses = false;
  for (std::size_t i = 0; i + 1 < times.size(); ++i) {
    // Only a strictly larger gap counts, so on a tie with the one across midnight the times stay
    // as they are.
    if (times[i + 1] - times[i] > largest) {
      largest = times[i + 1] - times[i];
      cut = times[i];
      crosses = true;
    }
  }
  if (!crosses) return;
  // Adds to the day, so the caller has to set it to 0 for all moments first. In the example above,
  // 5 and 10 move to day 1 and sort after 86395.
  for (Moment* m : moments) {
    if (m->seconds <= cut) m->day += 1;
  }
}

// ---- per-file and per-frame header data ------------------------------------------

struct FrameMeta {
  std::size_t file = 0;  // index into the file records
  std::int32_t frame = 0;
  // Position and orientation are set only when all three or all six values parse. sliceLocationOf
  // needs both and otherwise uses the Slice Location element.
  std::optional<std::array<double, 3>> position;
  std::optional<std::array<double, 6>> orientation;
  std::optional<double> sliceLocationTag;
  double spacingX = 1.0;  // between columns
  double spacingY = 1.0;  // between rows
  double slope = 1.0;
  double intercept = 0.0;
  double gridOffset = 0.0;  // RT dose grids: frame offset along the normal
  // This key and the times below are optional rather than zero by default, because prepareTimes
  // must tell a missing key from a true 0.
  std::optional<double> temporalPosition;
  std::optional<double> triggerTime;
  std::optional<Moment> acquisition;
  std::optional<Moment> content;
  // Stays 0 when the element is missing or not a whole number; such frames then tie on this key
  // and are ordered by path and frame.
  std::int64_t instanceNumber = 0;
};

// A record either has an empty problem and one frameMeta entry per frame, in frame order, or a
// problem and no usable frameMeta. For files refused early only path, seriesUid and problem are
// set, and frames stays at 1, so each still counts as one image of its series.
struct FileRecord {
  fs::path path;
  std::string seriesUid;
  std::string description;
  std::string sopClassUid;
  std::string sopInstanceUid;
  std::string studyUid;
  std::string frameOfReferenceUid;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint64_t frames = 1;
  std::string problem;  // why this file cannot be loaded; raised only for the chosen series
  std::vector<FrameMeta> frameMeta;
};

// The first item of `sequence` inside `ds`, handed to `use` while it is alive.
template <typename Use>
bool withFirstItem(const gdcm::DataSet& ds, const Tag& sequence, Use&& use) {
  // True means that the item existed and `use` was called, not that `use` found what it looked
  // for.
  if (!ds.FindDataElement(sequence)) return false;
  // GetValueAsSQ may build a new sequence from raw bytes; the smart pointer keeps it alive during
  // the call, so `use` must not keep the data set it is given.
  const gdcm::SmartPointer<gdcm::SequenceOfItems> items = ds.GetDataElement(sequence).GetValueAsSQ();
  if (!items || items->GetNumberOfItems() < 1) return false;
  // GDCM numbers sequence items from 1.
  use(items->GetItem(1).GetNestedDataSet());
  return true;
}

// Enhanced multi-frame files keep geometry, rescale and timing in functional groups:
// per-frame first, then shared, then the top level of the file.
class FunctionalGroups {
 public:
  // Keeps a reference to `ds`, which must outlive this object. The two sequences are fetched once
  // here instead of for each frame and group.
  explicit FunctionalGroups(const gdcm::DataSet& ds) : top_(ds) {
    if (ds.FindDataElement(kPerFrameGroups)) perFrame_ = ds.GetDataElement(kPerFrameGroups).GetValueAsSQ();
    if (ds.FindDataElement(kSharedGroups)) shared_ = ds.GetDataElement(kSharedGroups).GetValueAsSQ();
  }

  template <typename Use>
  bool with(std::uint64_t frame, const Tag& group, Use&& use) const {
    // `frame` counts from 0 and GDCM's items from 1. The fallback is by whole group: when the
    // frame's own item has the group, the shared one is not asked, even for an attribute that the
    // frame's group lacks. A file with fewer items than frames uses the shared groups for the
    // rest.
    if (perFrame_ && frame < perFrame_->GetNumberOfItems() &&
        withFirstItem(perFrame_->GetItem(frame + 1).GetNestedDataSet(), group, use)) {
      return true;
    }
    return shared_ && shared_->GetNumberOfItems() >= 1 &&
           withFirstItem(shared_->GetItem(1).GetNestedDataSet(), group, use);
  }

  const gdcm::DataSet& top() const { return top_; }

 private:
  const gdcm::DataSet& top_;
  gdcm::SmartPointer<gdcm::SequenceOfItems> perFrame_;
  gdcm::SmartPointer<gdcm::SequenceOfItems> shared_;
};

void readGeometry(const gdcm::DataSet& ds, FrameMeta& meta) {
  const auto ipp = numbers(ds, Tag(0x0020, 0x0032));
  // With a count other than three, the meta keeps what it had. That lets readFrames run the same
  // readers first on the top level and then on functional groups, where they overwrite only what
  // they find.
  if (ipp.size() == 3) meta.position = std::array<double, 3>{ipp[0], ipp[1], ipp[2]};
}

void readOrientation(const gdcm::DataSet& ds, FrameMeta& meta) {
  const auto iop = numbers(ds, Tag(0x0020, 0x0037));
  if (iop.size() == 6) meta.orientation = std::array<double, 6>{iop[0], iop[1], iop[2], iop[3], iop[4], iop[5]};
}

void readSpacing(const gdcm::DataSet& ds, FrameMeta& meta) {
  const auto spacing = numbers(ds, Tag(0x0028, 0x0030));
  // Zero or negative spacing is ignored, which leaves the value read before or the default of 1.0.
  if (spacing.size() == 2 && spacing[0] > 0 && spacing[1] > 0) {
    meta.spacingY = spacing[0];  // Pixel Spacing is row spacing, then column spacing
    meta.spacingX = spacing[1];
  }
}

void readRescale(const gdcm::DataSet& ds, FrameMeta& meta) {
  // Slope and intercept are replaced independently, so a group that holds only one of them keeps
  // the other from the top level.
  if (const auto slope = number(ds, Tag(0x0028, 0x1053))) meta.slope = *slope;
  if (const auto intercept = number(ds, Tag(0x0028, 0x1052))) meta.intercept = *intercept;
}

std::vector<FrameMeta> readFrames(const gdcm::DataSet& ds, std::size_t fileIndex, std::uint64_t frames) {
  // Whatever the top level says is collected once and copied into each frame, so ordinary
  // single-frame files are complete after this part and the functional groups only refine the
  // copy.
  FrameMeta base;
  base.file = fileIndex;
  readGeometry(ds, base);
  readOrientation(ds, base);
  readSpacing(ds, base);
  readRescale(ds, base);
  base.sliceLocationTag = number(ds, Tag(0x0020, 0x1041));
  if (const auto tpi = number(ds, Tag(0x0020, 0x0100))) base.temporalPosition = tpi;
  base.triggerTime = number(ds, Tag(0x0018, 0x1060));
  base.acquisition = dateAndTime(ds, Tag(0x0008, 0x002a), Tag(0x0008, 0x0022), Tag(0x0008, 0x0032));
  base.content = dateAndTime(ds, std::nullopt, Tag(0x0008, 0x0023), Tag(0x0008, 0x0033));
  base.instanceNumber = integer(ds, Tag(0x0020, 0x0013)).value_or(0);

  std::vector<FrameMeta> result;
  // `frames` comes from the file; readHeader calls this only after limiting it to
  // kMaxSeriesImages, which bounds both this allocation and the loop.
  result.reserve(static_cast<std::size_t>(frames));
  const FunctionalGroups groups(ds);
  const auto gridOffsets = numbers(ds, Tag(0x3004, 0x000c));
  for (std::uint64_t f = 0; f < frames; ++f) {
    FrameMeta meta = base;
    meta.frame = static_cast<std::int32_t>(f);
    groups.with(f, Tag(0x0020, 0x9113), [&](const gdcm::DataSet& g) { readGeometry(g, meta); });
    groups.with(f, Tag(0x0020, 0x9116), [&](const gdcm::DataSet& g) { readOrientation(g, meta); });
    groups.with(f, Tag(0x0028, 0x9110), [&](const gdcm::DataSet& g) { readSpacing(g, meta); });
    groups.with(f, Tag(0x0028, 0x9145), [&](const gdcm::DataSet& g) { readRescale(g, meta); });
    groups.with(f, Tag(0x0020, 0x9111), [&](const gdcm::DataSet& g) {
      if (const auto tpi = number(g, Tag(0x0020, 0x9128))) meta.temporalPosition = tpi;
      if (const auto dt = stringValue(g, Tag(0x0018, 0x9074))) {
        if (const auto moment = parseDateTime(*dt)) meta.acquisition = moment;
      }
    });
    // Used only when there is exactly one offset per frame. They are taken relative to the first,
    // because the position already places the first frame: 10, 12.5, 15 become 0, 2.5, 5.
    if (gridOffsets.size() == frames) meta.gridOffset = gridOffsets[f] - gridOffsets[0];
    result.push_back(meta);
  }
  return result;
}

double sliceLocationOf(const FrameMeta& meta) {
  // The slice location is the position projected on the slice normal, the cross product of the row
  // and column directions. For orientation 1, 0, 0, 0, 1, 0 the normal is (0, 0, 1), so position
  // (-120, -120, 35) gives 35. This follows oblique slices too, which a single coordinate would
  // not.
  if (meta.position && meta.orientation) {
    const auto& o = *meta.orientation;
    const std::array<double, 3> normal{o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
    const auto& p = *meta.position;
    return p[0] * normal[0] + p[1] * normal[1] + p[2] * normal[2] + meta.gridOffset;
  }
  return meta.sliceLocationTag.value_or(0.0) + meta.gridOffset;
}

std::string describeBytes(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// Only the low 16 bits are shown, padded with zeros: 0x20 becomes "0020".
std::string hex4(std::uint32_t v) {
  const char* digits = "0123456789ABCDEF";
  return {digits[(v >> 12) & 15], digits[(v >> 8) & 15], digits[(v >> 4) & 15], digits[v & 15]};
}

// A length of all ones means that the end is marked by a delimiter item; it must be tested before
// a length is added to an offset.
constexpr std::uint32_t kUndefinedLength = 0xffffffffu;

// Walks the element structure of a whole file, reading element headers only, before
// GDCM sees it: Debian's GDCM aborts on assertions when a file ends inside its header,
// so truncated and inconsistent files are caught here, with the place named.
class StructureCheck {
 public:
  StructureCheck(const fs::path& path, std::uint64_t size) : in_(path, std::ios::binary), size_(size) {}

  /// Empty when the file is well formed to its end; otherwise what is wrong.
  std::string run() {
    // Meant to run once per object, since the walk leaves its findings in the members that the
    // accessors below return. What was found before a fault stays available.
    std::uint64_t pos = 0;
    char magic[4] = {};
    // A DICOM file has 128 bytes of preamble and then "DICM". Files without them are still
    // accepted when they start directly with file meta information or with a data set that walks.
    hasMagic_ = read(128, magic, 4) && std::memcmp(magic, "DICM", 4) == 0;
    if (hasMagic_) pos = 132;
    if (peekGroup(pos, false) == 0x0002) {
      if (!meta(pos)) return error_;
      if (transferSyntax_.empty()) return "file meta information without a transfer syntax: the file is truncated";
    } else if (hasMagic_) {
      return "no file meta information";
    }
    if (pos >= size_) return "no data set after the file meta information: the file is truncated";
    // The data set of this syntax is one compressed stream, so its element headers cannot be
    // walked.
    if (transferSyntax_ == "1.2.840.10008.1.2.1.99") return "deflated transfer syntax";
    if (transferSyntax_.empty()) {
      // No meta information: GDCM guesses; accept what walks cleanly either way.
      const std::uint64_t start = pos;
      explicit_ = false;
      if (dataset(pos, size_, false, 0, true)) return {};
      // The failed walk has moved `pos` and left an error. Both are reset, because fail() keeps
      // the first message and would otherwise report the implicit attempt.
      pos = start;
      explicit_ = true;
      error_.clear();
      return dataset(pos, size_, false, 0, true) ? std::string() : error_;
    }
    // Of the syntaxes walked here, one has no VRs in its element headers and one is big-endian;
    // the others, including the compressed ones, use explicit VRs in little-endian order.
    explicit_ = transferSyntax_ != "1.2.840.10008.1.2";
    big_ = transferSyntax_ == "1.2.840.10008.1.2.2";
    return dataset(pos, size_, false, 0, true) ? std::string() : error_;
  }

  // Like the other accessors, it means something only after run().
  bool hasMagic() const { return hasMagic_; }
  /// The file meta information's transfer syntax UID, empty when it has none.
  const std::string& transferSyntax() const { return transferSyntax_; }
  // Filled as soon as the walk passes the element, so a file that breaks further on can still be
  // assigned to its series.
  const std::optional<std::string>& seriesUid() const { return seriesUid_; }
  /// The top-level Pixel Data element: offset of its value and its length (or undefined).
  std::optional<std::pair<std::uint64_t, std::uint32_t>> pixelData() const { return pixelData_; }
  /// Bytes from the start of the Pixel Data value to the end of the file.
  std::uint64_t pixelDataBytes() const { return pixelData_ ? size_ - pixelData_->first : 0; }

 private:
  bool read(std::uint64_t pos, void* out, std::size_t n) {
    // The first comparison keeps the subtraction from wrapping below zero when `pos` lies beyond
    // the end.
    if (pos > size_ || size_ - pos < n) return false;
    // A short read leaves the stream's failure bits set, and a seek would then do nothing.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(pos));
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return in_.gcount() == static_cast<std::streamsize>(n);
  }
  // Assembles the value byte by byte, so the result does not depend on the machine's own byte
  // order.
  std::uint32_t u16(const unsigned char* b, bool big) const {
    return big ? static_cast<std::uint32_t>(b[0] << 8 | b[1]) : static_cast<std::uint32_t>(b[0] | b[1] << 8);
  }
  std::uint32_t u32(const unsigned char* b, bool big) const {
    // The bytes 12 34 56 78 (hex) give 0x12345678 when big and 0x78563412 when little.
    return big ? u16(b, true) << 16 | u16(b + 2, true) : u16(b, false) | u16(b + 2, false) << 16;
  }
  std::optional<std::uint32_t> peekGroup(std::uint64_t pos, bool big) {
    unsigned char b[2];
    // At the end of the file the result is empty and equals no group number, which ends the loop
    // in meta().
    if (!read(pos, b, 2)) return std::nullopt;
    return u16(b, big);
  }
  bool fail(std::string what) {
    // Keeps the first message, which names the innermost place, while callers further out also
    // return false. Returning false lets a check fail in one statement.
    if (error_.empty()) error_ = std::move(what);
    return false;
  }
  // In explicit VR these kinds have two reserved bytes and then a 32-bit length, so their header
  // is 12 bytes long. The others have a 16-bit length in a header of 8 bytes; mixing the two up
  // would lose the place of every following element.
  static bool longLength(const char vr[2]) {
    static const char* const kinds[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return k[0] == vr[0] && k[1] == vr[1]; });
  }

  struct Header {
    std::uint32_t group = 0, element = 0, length = 0;
    // Stays zero for implicit VR and for item tags, so comparisons with "SQ" or "UN" fail there.
    char vr[2] = {0, 0};
    std::uint64_t valueAt = 0;
  };

  bool header(std::uint64_t pos, Header& h, bool explicitVr, bool big) {
    unsigned char b[12];
    if (!read(pos, b, 8)) {
      return fail("element header at byte " + std::to_string(pos) + " runs past the end of the file (" +
                  describeBytes(size_) + "): the file is truncated");
    }
    h.group = u16(b, big);
    h.element = u16(b + 2, big);
    // Item and delimiter tags never carry a VR, not even in an explicit VR data set.
    if (h.group == 0xfffe || !explicitVr) {
      h.length = u32(b + 4, big);
      h.valueAt = pos + 8;
      return true;
    }
    h.vr[0] = static_cast<char>(b[4]);
    h.vr[1] = static_cast<char>(b[5]);
    // Two capital letters are the form of a VR. Anything else shows that the walk has lost its
    // place or that the data are not in explicit VR.
    if (h.vr[0] < 'A' || h.vr[0] > 'Z' || h.vr[1] < 'A' || h.vr[1] > 'Z') {
      return fail("no valid VR at byte " + std::to_string(pos + 4));
    }
    if (longLength(h.vr)) {
      // Reads the header again from its start, now with the four bytes that hold the long length.
      if (!read(pos, b, 12)) return fail("element header at byte " + std::to_string(pos) + " is cut off: the file is truncated");
      h.length = u32(b + 8, big);
      h.valueAt = pos + 12;
    } else {
      h.length = u16(b + 6, big);
      h.valueAt = pos + 8;
    }
    return true;
  }

  std::string name(const Header& h) const { return "(" + hex4(h.group) + "," + hex4(h.element) + ")"; }

  // The meta group is in explicit VR little-endian order whatever the data set uses, hence the
  // fixed arguments to header(). On success `pos` is at the first element after the group.
  bool meta(std::uint64_t& pos) {
    while (peekGroup(pos, false) == 0x0002) {
      Header h;
      if (!header(pos, h, true, false)) return false;
      // The sum is made in 64 bits, so a 32-bit length cannot wrap it around to a small offset.
      if (h.length == kUndefinedLength || h.valueAt + h.length > size_) {
        return fail("meta element " + name(h) + " at byte " + std::to_string(pos) + " runs past the end of the file");
      }
      // The limit matches the buffer below. A longer value leaves the transfer syntax empty, which
      // run() reports.
      if (h.element == 0x0010 && h.length <= 64) {
        char text[64];
        if (!read(h.valueAt, text, h.length)) return fail("unreadable transfer syntax");
        transferSyntax_ = std::string(trim(std::string_view(text, h.length)));
      }
      pos = h.valueAt + h.length;
    }
    return true;
  }

  // Elements from `pos` to `end`, or up to an item delimiter when `delimited`.
  bool dataset(std::uint64_t& pos, std::uint64_t end, bool delimited, int depth, bool top) {
    // dataset() and items() call each other once per nesting level, so a file could otherwise use
    // up the stack. Sixteen levels pass, the seventeenth is refused.
    if (depth > 16) return fail("sequences nested too deep at byte " + std::to_string(pos));
    while (pos < end) {
      Header h;
      if (!header(pos, h, explicit_, big_)) return false;
      if (h.group == 0xfffe && h.element == 0xe00d && delimited) {
        pos = h.valueAt;
        return true;
      }
      if (h.group == 0xfffe) return fail("misplaced item tag at byte " + std::to_string(pos));
      // Only the top level counts: a nested item, such as one with an icon image, may hold pixel
      // data of its own, which must not replace the main element.
      const bool pixel = top && h.group == 0x7fe0 && h.element == 0x0010;
      if (pixel) pixelData_ = std::make_pair(h.valueAt, h.length);
      if (h.length == kUndefinedLength) {
        // Undefined length: a sequence, UN holding one in implicit VR, or fragments.
        const bool saved = explicit_;
        if (explicit_ && h.vr[0] == 'U' && h.vr[1] == 'N') explicit_ = false;
        // items() moves `pos` past the closing delimiter, so the loop goes on with the next
        // element. The VR mode is restored before the result is tested, so it holds on both ways
        // out.
        pos = h.valueAt;
        const bool ok = items(pos, end, true, depth + 1, pixel);
        explicit_ = saved;
        if (!ok) return false;
        continue;
      }
      // std::min stops the subtraction from wrapping when the header itself crosses the end: with
      // end at 100 and the value at 103, the room is 0 and any length above 0 fails.
      if (h.length > end - std::min(end, h.valueAt)) {
        return fail((pixel ? std::string("pixel data") : "element " + name(h)) + " of " + describeBytes(h.length) +
                    " at byte " + std::to_string(h.valueAt) + " runs past the end of the " +
                    (end == size_ ? "file (" + describeBytes(size_) + "): the file is truncated" : std::string("item")));
      }
      if (top && h.group == 0x0020 && h.element == 0x000e && h.length <= 64) {
        char text[64];
        if (read(h.valueAt, text, h.length)) seriesUid_ = std::string(trim(std::string_view(text, h.length)));
      }
      // `pos` moves behind the element first and then serves as the limit for the walk through its
      // items. Only a VR of SQ shows a sequence of known length; in implicit VR such an element is
      // stepped over without a look inside.
      pos = h.valueAt + h.length;
      if (explicit_ && h.vr[0] == 'S' && h.vr[1] == 'Q') {
        std::uint64_t inner = h.valueAt;
        if (!items(inner, pos, false, depth + 1, false)) return false;
      }
    }
    if (delimited) return fail("item without its delimiter: the file is truncated");
    // `pos` can end up beyond `end` when an empty element has a header that crosses the limit, a
    // case the length check above lets pass.
    return pos == end || fail("element runs past its item at byte " + std::to_string(end));
  }

  // Items of a sequence (or fragments) from `pos`, up to `end` or a sequence delimiter.
  bool items(std::uint64_t& pos, std::uint64_t end, bool delimited, int depth, bool fragments) {
    while (pos < end) {
      Header h;
      // Items have no VR in any syntax, so explicit VR is always off here; explicit_ still governs
      // the elements inside them.
      if (!header(pos, h, false, big_)) return false;
      if (h.group == 0xfffe && h.element == 0xe0dd && delimited) {
        pos = h.valueAt;
        return true;
      }
      if (h.group != 0xfffe || h.element != 0xe000) return fail("no item tag at byte " + std::to_string(pos));
      if (h.length == kUndefinedLength) {
        // A fragment is plain compressed data, without elements in which a delimiter could be
        // found, so its length has to be given.
        if (fragments) return fail("pixel data fragment of undefined length at byte " + std::to_string(pos));
        pos = h.valueAt;
        if (!dataset(pos, end, true, depth, false)) return false;
        continue;
      }
      if (h.length > end - std::min(end, h.valueAt)) {
        return fail(std::string(fragments ? "pixel data fragment" : "item") + " of " + describeBytes(h.length) +
                    " at byte " + std::to_string(h.valueAt) + " runs past the end of the file (" +
                    describeBytes(size_) + "): the file is truncated");
      }
      // The item's contents must fill it exactly, which dataset() checks against the new `pos`.
      // Fragments are only stepped over, since their bytes are not elements.
      std::uint64_t inner = h.valueAt;
      pos = h.valueAt + h.length;
      if (!fragments && !dataset(inner, pos, false, depth, false)) return false;
    }
    if (delimited) return fail("sequence without its delimiter: the file is truncated");
    return pos == end || fail("item runs past its sequence at byte " + std::to_string(end));
  }

  std::ifstream in_;
  std::uint64_t size_;
  bool hasMagic_ = false;
  // Changes during the walk: dataset() turns it off inside an undefined-length UN element and then
  // puts the old value back.
  bool explicit_ = true;
  bool big_ = false;
  std::string transferSyntax_;
  std::string error_;
  std::optional<std::string> seriesUid_;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> pixelData_;
};

// `image` also covers a file of a series that cannot be loaded, with the reason in
// FileRecord::problem. The loader skips the other two with a warning that carries `why`.
enum class HeaderOutcome { image, notDicom, noImage };

// At the top level, or in the first item of the functional groups' Pixel Value
// Transformation, where GDCM reads the rescale of the first frame.
bool interceptWithoutSlope(const gdcm::DataSet& ds) {
  const auto lacksSlope = [](const gdcm::DataSet& d) {
    return d.FindDataElement(Tag(0x0028, 0x1052)) && !d.FindDataElement(Tag(0x0028, 0x1053));
  };
  if (lacksSlope(ds)) return true;
  bool lacks = false;
  // One group lacking the slope is enough, even when the other has it.
  for (const Tag& groups : {kSharedGroups, kPerFrameGroups}) {
    withFirstItem(ds, groups, [&](const gdcm::DataSet& item) {
      withFirstItem(item, Tag(0x0028, 0x9145), [&](const gdcm::DataSet& g) { lacks = lacks || lacksSlope(g); });
    });
  }
  return lacks;
}

// `index` must be the place the record will get in the caller's list, as it is stored in each
// FrameMeta. With the outcome `image` a fault goes into record.problem, with the others into
// `why`.
HeaderOutcome readHeader(const fs::path& path, std::size_t index, FileRecord& record, std::string& why) {
  record.path = path;
  std::error_code ec;
  const std::uint64_t fileSize = fs::file_size(path, ec);
  if (ec) {
    why = "cannot read the file: " + ec.message();
    return HeaderOutcome::notDicom;
  }
  StructureCheck structure(path, fileSize);
  // Has to come before the GDCM reader below, which is given only files whose structure holds up
  // to the end.
  const std::string broken = structure.run();
  if (!broken.empty()) {
    // A broken file of the chosen series must stop the load, not drop a time point.
    if (structure.hasMagic() && structure.seriesUid()) {
      record.seriesUid = *structure.seriesUid();
      record.problem = broken;
      return HeaderOutcome::image;
    }
    why = structure.hasMagic() ? "unreadable DICOM file (" + broken + ")" : "not a DICOM file";
    return HeaderOutcome::notDicom;
  }

  gdcm::Reader reader;
  reader.SetFileName(path.c_str());
  bool ok = false;
  try {
    // Reads up to Pixel Data and skips that element's value, so that scanning a folder does not
    // load the images.
    ok = reader.ReadUpToTag(kPixelData, {kPixelData});
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    const std::string& uid = structure.transferSyntax();
    // GDCM answers TS_END for a UID it does not know, which allows a more precise message than
    // "unreadable".
    const bool unknownSyntax = !uid.empty() && gdcm::TransferSyntax::GetTSType(uid.c_str()) == gdcm::TransferSyntax::TS_END;
    const std::string fault = unknownSyntax ? "unsupported transfer syntax " + uid : "unreadable DICOM file";
    // As for broken files: one of the chosen series must stop the load.
    if (structure.hasMagic() && structure.seriesUid()) {
      record.seriesUid = *structure.seriesUid();
      record.problem = fault;
      return HeaderOutcome::image;
    }
    why = structure.hasMagic() ? fault : "not a DICOM file";
    return HeaderOutcome::notDicom;
  }
  const gdcm::File& file = reader.GetFile();
  const gdcm::DataSet& ds = file.GetDataSet();
  const auto rows = unsignedShort<0x0028, 0x0010>(ds);
  const auto columns = unsignedShort<0x0028, 0x0011>(ds);
  if (!rows || !columns) {
    why = "DICOM file without an image";
    return HeaderOutcome::noImage;
  }
  if (!structure.pixelData()) {
    // Image attributes but no pixels: most likely cut off before them.
    record.seriesUid = stringValue(ds, Tag(0x0020, 0x000e)).value_or("");
    record.problem = "no pixel data: the file is truncated";
    return HeaderOutcome::image;
  }
  const gdcm::TransferSyntax& ts = file.GetHeader().GetDataSetTransferSyntax();

  record.seriesUid = stringValue(ds, Tag(0x0020, 0x000e)).value_or("");
  record.description = stringValue(ds, Tag(0x0008, 0x103e)).value_or("");
  record.sopClassUid = stringValue(ds, Tag(0x0008, 0x0016)).value_or("");
  record.sopInstanceUid = stringValue(ds, Tag(0x0008, 0x0018)).value_or("");
  record.studyUid = stringValue(ds, Tag(0x0020, 0x000d)).value_or("");
  record.frameOfReferenceUid = stringValue(ds, Tag(0x0020, 0x0052)).value_or("");
  record.rows = *rows;
  record.columns = *columns;
  const auto frames = integer(ds, Tag(0x0028, 0x0008));
  // A missing, unparsable, zero or negative count is taken as a single frame. The optional itself
  // is kept, because a check further down needs to know whether the element was there.
  record.frames = frames && *frames > 0 ? static_cast<std::uint64_t>(*frames) : 1;
  const std::uint64_t samples = unsignedShort<0x0028, 0x0002>(ds).value_or(1);
  // A missing element becomes 0, which the list of supported sizes below refuses.
  const std::uint64_t bitsAllocated = unsignedShort<0x0028, 0x0100>(ds).value_or(0);
  const std::uint32_t length = structure.pixelData()->second;
  const std::uint64_t available = structure.pixelDataBytes();

  const std::uint64_t pixels = std::uint64_t{record.rows} * record.columns;
  const std::string photometric = stringValue(ds, Tag(0x0028, 0x0004)).value_or("");
  // 4:2:2 data hold two samples a pixel (Y Y Cb Cr per pixel pair).
  const std::uint64_t stored = photometric.size() > 4 && photometric.substr(photometric.size() - 4) == "_422" ? 2 : samples;
  // The size the header promises: 512 x 512 pixels, one frame, one sample and 16 bits need 524288
  // bytes. The two caps hold the product down for absurd headers; a value that reaches past them
  // is refused by the checks below in any case.
  const std::uint64_t expected = pixels * std::min<std::uint64_t>(record.frames, kMaxSeriesImages + 1) * stored *
                                 std::min<std::uint64_t>(bitsAllocated / 8, 8);
  // The first check that matches supplies the message. The comparisons with `expected` come last,
  // because it is meaningful only once the frame count, bits and samples have been accepted.
  std::string& problem = record.problem;
  if (pixels == 0) {
    problem = "image of " + std::to_string(record.columns) + " x " + std::to_string(record.rows) + " pixels has no pixels";
  } else if (pixels > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    problem = "image of " + std::to_string(record.columns) + " x " + std::to_string(record.rows) +
              " pixels does not fit in 32 bits";
  } else if (record.frames > kMaxSeriesImages) {
    problem = std::to_string(record.frames) + " frames, more than the " + std::to_string(kMaxSeriesImages) +
              " images a series may have";
  } else if (bitsAllocated != 8 && bitsAllocated != 16 && bitsAllocated != 32) {
    problem = "unsupported Bits Allocated " + std::to_string(bitsAllocated);
  } else if (samples != 1 && samples != 3) {
    problem = "unsupported Samples per Pixel " + std::to_string(samples);
  } else if (interceptWithoutSlope(ds)) {
    // GDCM stops the program on an assertion for this one too.
    problem = "Rescale Intercept (0028,1052) without Rescale Slope (0028,1053)";
  } else if (ds.FindDataElement(Tag(0x0028, 0x0009)) && !frames) {
    // GDCM stops the program on an assertion for this combination.
    problem = "Frame Increment Pointer without Number of Frames";
  } else if (ts.IsEncoded() || ts == gdcm::TransferSyntax::TS_END) {
    problem = std::string("unsupported transfer syntax ") + (ts.GetString() ? ts.GetString() : "(unknown)");
  } else if (ts.IsEncapsulated() != (length == kUndefinedLength)) {
    // Compressed data must come as fragments, which are stored with undefined length, and
    // uncompressed data must not.
    problem = ts.IsEncapsulated() ? "compressed pixel data without fragments" : "uncompressed pixel data of undefined length";
  } else if (ts.IsEncapsulated() && expected > available * kMaxCompressionRatio + kCompressionAllowance) {
    problem = "declared image size (" + describeBytes(expected) + ") far beyond the file's " + describeBytes(available) +
              " of compressed pixel data";
  } else if (!ts.IsEncapsulated() && length < expected) {
    // Only too little data is a fault. More is normal: a 3 x 3 image of 8 bits needs 9 bytes but
    // is stored in 10, because values have an even length.
    problem = "pixel data hold " + describeBytes(length) + " but the declared image size needs " + describeBytes(expected);
  }
  // Runs only for a header that passed all checks, so the frame count used for allocation is
  // within the limit.
  if (problem.empty()) {
    try {
      record.frameMeta = readFrames(ds, index, record.frames);
    } catch (...) {
      problem = "unreadable image attributes";
    }
  }
  return HeaderOutcome::image;
}

// ---- ordering --------------------------------------------------------------------

// Sort keys that every image of the series has; the others take no part.
struct KeyUse {
  // Each flag starts true and is cleared by the first image without the key. Comparing by a key
  // that only some images have would give contradictory orders, which std::stable_sort does not
  // allow.
  bool temporalPosition = true;
  bool triggerTime = true;
  bool acquisition = true;
  bool content = true;
};

void prepareTimes(std::vector<FrameMeta>& frames, KeyUse& use) {
  for (const FrameMeta& f : frames) {
    use.temporalPosition = use.temporalPosition && f.temporalPosition.has_value();
    use.triggerTime = use.triggerTime && f.triggerTime.has_value();
    use.acquisition = use.acquisition && f.acquisition.has_value();
    use.content = use.content && f.content.has_value();
  }
  // Called only for a key that every frame has, since it dereferences the optional without a test.
  const auto normalise = [&](std::optional<Moment> FrameMeta::*field) {
    bool allDated = true;
    for (const FrameMeta& f : frames) allDated = allDated && (f.*field)->hasDate;
    if (allDated) return;
    std::vector<Moment*> moments;
    // A single undated frame makes all of them give up their day: beside it, a frame dated
    // 2024-01-01 would have day 19723 and sort far after day 0. The pointers stay valid because
    // `frames` is not resized here.
    for (FrameMeta& f : frames) {
      (f.*field)->day = 0;
      moments.push_back(&*(f.*field));
    }
    unwrapMidnight(moments);
  };
  if (use.acquisition) normalise(&FrameMeta::acquisition);
  if (use.content) normalise(&FrameMeta::content);
}

// Keys are tried in turn, and a tie passes on to the next. The optionals may be dereferenced
// because their flags in `use` say that every frame has them; prepareTimes must therefore have run
// on the same frames.
bool lessInSeries(const FrameMeta& a, const FrameMeta& b, const KeyUse& use, const std::vector<FileRecord>& files) {
  if (use.temporalPosition && *a.temporalPosition != *b.temporalPosition) return *a.temporalPosition < *b.temporalPosition;
  if (use.triggerTime && *a.triggerTime != *b.triggerTime) return *a.triggerTime < *b.triggerTime;
  if (use.acquisition && (*a.acquisition < *b.acquisition || *b.acquisition < *a.acquisition)) {
    return *a.acquisition < *b.acquisition;
  }
  if (use.content && (*a.content < *b.content || *b.content < *a.content)) return *a.content < *b.content;
  if (a.instanceNumber != b.instanceNumber) return a.instanceNumber < b.instanceNumber;
  // Path and frame number settle the remaining ties, so repeated loads of the same files give the
  // same order.
  if (a.file != b.file) return files[a.file].path < files[b.file].path;
  return a.frame < b.frame;
}

// ---- pixels ------------------------------------------------------------------------

// Reads the file's pixels into one float plane per frame. The frames must match the
// header that passed the size checks.
std::string decodeFile(const FileRecord& record, std::vector<std::vector<float>>& planes) {
  gdcm::ImageReader reader;
  reader.SetFileName(record.path.c_str());
  if (!reader.Read()) return "cannot read the image";
  // A pointer, because a palette image is replaced by its colour version below. `palette` is
  // declared outside that block since it owns the new image, which is used until the end.
  const gdcm::Image* image = &reader.GetImage();

  gdcm::ImageApplyLookupTable palette;
  if (image->GetPhotometricInterpretation() == gdcm::PhotometricInterpretation::PALETTE_COLOR) {
    palette.SetInput(*image);
    if (!palette.Apply()) return "cannot apply the palette colour table";
    image = &palette.GetOutput();
  }

  const unsigned dims = image->GetNumberOfDimensions();
  const std::uint64_t frames = dims >= 3 ? image->GetDimension(2) : 1;
  // The planes, the shared memory and frameMeta are all sized from the record, so an image of
  // another size would not fit them.
  if (image->GetDimension(0) != record.columns || image->GetDimension(1) != record.rows || frames != record.frames) {
    return "image dimensions differ from the header";
  }
  const gdcm::PixelFormat& format = image->GetPixelFormat();
  const unsigned samples = format.GetSamplesPerPixel();
  const unsigned bits = format.GetBitsAllocated();
  if ((samples != 1 && samples != 3) || (bits != 8 && bits != 16 && bits != 32)) {
    return "unsupported pixel format";
  }
  const std::uint64_t pixels = std::uint64_t{record.rows} * record.columns;
  const std::uint64_t bytesPerSample = bits / 8;
  const std::uint64_t expected = pixels * frames * samples * bytesPerSample;
  // GetBuffer writes as many bytes as the image says it has, so that number must equal the size of
  // the buffer.
  if (image->GetBufferLength() != expected) return "decoded pixel data have an unexpected size";
  std::vector<char> buffer(static_cast<std::size_t>(expected));
  if (!image->GetBuffer(buffer.data())) {
    return std::string("cannot decode the pixel data (") + image->GetTransferSyntax().GetString() + ")";
  }

  // Values beyond Bits Stored (overlays, stale bits) are dropped, signed ones extended.
  const unsigned stored = std::min<unsigned>(std::max<unsigned>(format.GetBitsStored(), 1), bits);
  // With 12 bits stored and the high bit at 11 the shift is 0; with the high bit at 15 it is 4. An
  // inconsistent high bit gives 0 instead of a wrapped difference.
  const unsigned shift = format.GetHighBit() + 1u >= stored ? format.GetHighBit() + 1u - stored : 0u;
  const bool isSigned = format.GetPixelRepresentation() == 1;
  const std::uint64_t mask = stored >= 64 ? ~0ull : (1ull << stored) - 1;
  const auto sample = [&](std::uint64_t index) -> double {
    // GDCM hands out decoded samples in the machine's byte order.
    const char* p = buffer.data() + index * bytesPerSample;
    std::uint64_t raw = 0;
    if (bytesPerSample == 1) {
      raw = static_cast<unsigned char>(*p);
    } else if (bytesPerSample == 2) {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      raw = v;
    } else {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      raw = v;
    }
    raw = (raw >> shift) & mask;
    // With 12 bits stored, a raw value of 4095 has its top bit set and becomes 4095 - 4096 = -1;
    // 2047 has not and stays 2047.
    if (isSigned && stored < 64 && (raw >> (stored - 1)) & 1u) {
      return static_cast<double>(static_cast<std::int64_t>(raw) - static_cast<std::int64_t>(1ull << stored));
    }
    return static_cast<double>(raw);
  };

  using PI = gdcm::PhotometricInterpretation;
  const PI::PIType pi = image->GetPhotometricInterpretation();
  // JPEG 2000's RCT/ICT decode to RGB; the other YBR forms carry luminance in Y.
  const bool lumaFirst = samples == 3 && pi != PI::RGB && pi != PI::YBR_RCT && pi != PI::YBR_ICT;
  // Planar data hold all first channels of a frame, then all second ones, while interleaved data
  // hold the three channels of each pixel together.
  const bool planar = samples == 3 && image->GetPlanarConfiguration() == 1;

  planes.assign(static_cast<std::size_t>(frames), {});
  for (std::uint64_t f = 0; f < frames; ++f) {
    const FrameMeta& meta = record.frameMeta[static_cast<std::size_t>(f)];
    std::vector<float>& plane = planes[static_cast<std::size_t>(f)];
    plane.resize(static_cast<std::size_t>(pixels));
    const std::uint64_t frameStart = f * pixels * samples;
    for (std::uint64_t i = 0; i < pixels; ++i) {
      double value;
      if (samples == 1) {
        // Slope and intercept are those of this very frame, as they may differ within a file.
        // Colour values are reduced to one brightness without a rescale.
        value = sample(frameStart + i) * meta.slope + meta.intercept;
      } else {
        const auto channel = [&](std::uint64_t c) {
          // For channel 2 of pixel 1 in a frame of 4 pixels, the planar index is 2 * 4 + 1 = 9 and
          // the interleaved one 1 * 3 + 2 = 5, both from the start of the frame.
          return sample(planar ? frameStart + c * pixels + i : frameStart + i * 3 + c);
        };
        // The weights add up to 1, so an RGB pixel of equal channels keeps its value: 255, 255,
        // 255 gives 255.
        value = lumaFirst ? channel(0) : 0.299 * channel(0) + 0.587 * channel(1) + 0.114 * channel(2);
      }
      plane[static_cast<std::size_t>(i)] = static_cast<float>(value);
    }
  }
  return {};
}

std::string named(const fs::path& path, const std::string& what) { return path.string() + ": " + what; }

// Debian builds GDCM with its assertions on, and some malformed files stop the program
// inside it, or make it read out of bounds. So GDCM reads a file's header here only
// after a child process has read it (one child for all the files while none fails),
// and decodes pixels only in a child, into memory shared with it.
void readHeaderAndDiscard(const fs::path& path) {
  // The results are thrown away: all that matters is whether the process survives the call. It has
  // to go through the same readHeader as the real pass, so that both meet the same faults.
  FileRecord record;
  std::string why;
  readHeader(path, 0, record, why);
}

void resetCrashHandlersInChild() {
  // No host's or sanitizer's crash handler in the child: GDCM's faults end it by signal.
  for (const int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, SIG_DFL);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);  // and no core file for a fault that is expected
}

constexpr const char* kGdcmStops = "the DICOM library (GDCM) stops on this file; it is malformed";

// Turns exceptions into messages. In a child this matters doubly: one that escaped would end the
// process by a signal, and the file would be reported as one that stops GDCM.
std::string decodeGuarded(const FileRecord& record, std::vector<std::vector<float>>& planes) {
  try {
    return decodeFile(record, planes);
  } catch (const std::exception& e) {
    return std::string("cannot decode the image: ") + e.what();
  } catch (...) {
    return "cannot decode the image";
  }
}

// Decodes the files of the chosen series in children, a batch of files per child, into
// memory shared with this process: a fork per file would cost more than many decodes.
// A child that dies on a file marks that file, and the next child starts after it.
class ChildDecoder {
 public:
  // Holds pointers only, so the records must stay where they are for as long as this object lives.
  // Indices passed to decode() count within this list.
  explicit ChildDecoder(std::vector<const FileRecord*> records) : records_(std::move(records)) {}
  // The object owns a memory mapping that its destructor releases, and a copy would release it a
  // second time.
  ChildDecoder(const ChildDecoder&) = delete;
  ChildDecoder& operator=(const ChildDecoder&) = delete;
  ~ChildDecoder() { unmap(); }

  /// The planes of file `index` (of the records given), or why they cannot be had.
  std::string decode(std::size_t index, std::vector<std::vector<float>>& planes) {
    if (inParent_) return decodeGuarded(*records_[index], planes);
    // A new batch is due when the file lies outside the mapped range, or when an earlier child
    // died before reaching it. Calls in rising order make the best use of each batch.
    if (!shared_ || index < first_ || index >= end_ || slot(index).status == kPending) {
      // No memory or no child could be had, so this one file is decoded here; the next call tries
      // a batch again.
      if (!runBatch(index)) return decodeGuarded(*records_[index], planes);
    }
    Slot& s = slot(index);
    if (s.status == kStopped) return kGdcmStops;
    if (s.status == kFailed) return s.message;
    if (s.status != kDone) {
      // A sanitizer's report in the child: meet the same fault here, where it is reported.
      inParent_ = true;
      return decodeGuarded(*records_[index], planes);
    }
    const FileRecord& record = *records_[index];
    const std::size_t pixels = static_cast<std::size_t>(record.rows) * record.columns;
    const float* data = reinterpret_cast<const float*>(static_cast<char*>(shared_) + s.offset);
    // The planes are copied out because the next batch unmaps this memory.
    planes.assign(static_cast<std::size_t>(record.frames), {});
    for (std::size_t f = 0; f < planes.size(); ++f) planes[f].assign(data + f * pixels, data + (f + 1) * pixels);
    return {};
  }

 private:
  static constexpr char kPending = 0, kDone = 'K', kFailed = 'E', kStopped = 'S';
  // 64 images of 512 x 512 floats, 1 MiB each, fill a batch exactly. A single file above the limit
  // gets a batch to itself.
  static constexpr std::uint64_t kBatchBytes = 64u << 20;
  struct Slot {
    char status;
    char message[255];
    // Counted in bytes from the start of the mapping to the file's first plane.
    std::uint64_t offset;
  };
  struct Header {
    std::uint64_t current;  // the file the child is decoding
  };

  static std::uint64_t bytesOf(const FileRecord& r) {
    return std::uint64_t{r.rows} * r.columns * r.frames * sizeof(float);
  }
  Header& header() { return *static_cast<Header*>(shared_); }
  // Takes an index into records_, not into the batch, and is valid only from first_ up to but not
  // including end_.
  Slot& slot(std::size_t index) {
    return static_cast<Slot*>(static_cast<void*>(static_cast<char*>(shared_) + sizeof(Header)))[index - first_];
  }
  // May be called repeatedly, as the pointer is cleared after the release.
  void unmap() {
    if (shared_) ::munmap(shared_, sharedBytes_);
    shared_ = nullptr;
  }

  // Decodes files from `from` on, as many as fit in one batch, in one child.
  bool runBatch(std::size_t from) {
    unmap();
    std::size_t end = from;
    std::uint64_t pixelBytes = 0;
    // The first file is always taken, whatever its size, so that each batch makes progress.
    while (end < records_.size() && (end == from || pixelBytes + bytesOf(*records_[end]) <= kBatchBytes)) {
      pixelBytes += bytesOf(*records_[end]);
      ++end;
    }
    const std::size_t count = end - from;
    // The mapping holds the header, the slots, padding and then the planes. Rounding up to a
    // multiple of 64 aligns the floats: a header of 8 bytes and three slots of 264 make 800, so
    // the planes start at 832.
    const std::uint64_t pixelsAt = (sizeof(Header) + count * sizeof(Slot) + 63) / 64 * 64;
    sharedBytes_ = static_cast<std::size_t>(pixelsAt + pixelBytes);
    // A shared mapping is what carries the child's results back; with a private one its writes
    // would stay in the child.
    void* shared = ::mmap(nullptr, sharedBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return false;
    shared_ = shared;
    first_ = from;
    end_ = end;
    std::uint64_t offset = pixelsAt;
    for (std::size_t k = from; k < end; ++k) {
      slot(k).status = kPending;
      slot(k).offset = offset;
      offset += bytesOf(*records_[k]);
    }
    header().current = from;
    // Output still waiting in stdio buffers would be copied into the child and could then appear
    // twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      unmap();
      return false;
    }
    if (pid == 0) {
      resetCrashHandlersInChild();
      for (std::size_t k = from; k < end; ++k) {
        // Noted before the decoding starts, so that after a crash the parent knows which file was
        // being worked on.
        header().current = k;
        const FileRecord& record = *records_[k];
        std::vector<std::vector<float>> local;
        std::string problem = decodeGuarded(record, local);
        Slot& s = slot(k);
        if (problem.empty()) {
          const std::size_t pixels = static_cast<std::size_t>(record.rows) * record.columns;
          auto* out = reinterpret_cast<float*>(static_cast<char*>(shared_) + s.offset);
          for (std::size_t f = 0; f < local.size(); ++f) std::memcpy(out + f * pixels, local[f].data(), pixels * sizeof(float));
          // Set only after the planes are copied; a child that dies earlier leaves the slot
          // pending.
          s.status = kDone;
        } else {
          // Long messages are cut to 254 characters to leave room for the closing NUL, since the
          // slot has a fixed size.
          const std::size_t n = std::min(problem.size(), sizeof s.message - 1);
          problem.copy(s.message, n);
          s.message[n] = '\0';
          s.status = kFailed;
        }
      }
      ::_exit(0);
    }
    int exit = 0;
    while (::waitpid(pid, &exit, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(exit)) {
      const std::uint64_t current = header().current;
      // The number was written by a process that crashed, so it is checked before it is used as an
      // index. Files finished earlier keep their results, and later ones stay pending for the next
      // child.
      if (current >= from && current < end && slot(current).status == kPending) slot(current).status = kStopped;
    } else if (!WIFEXITED(exit) || WEXITSTATUS(exit) != 0) {
      inParent_ = true;  // a sanitizer's exit: the rest is decoded here
    }
    return true;
  }

  std::vector<const FileRecord*> records_;
  void* shared_ = nullptr;
  std::size_t sharedBytes_ = 0;
  // The mapped batch covers the records from first_ up to but not including end_.
  std::size_t first_ = 0;
  std::size_t end_ = 0;
  // Never cleared once set: from then on each file is decoded in this process.
  bool inParent_ = false;
};

// Returns indices into `paths`, so the caller must not reorder the list afterwards. Leaving the
// loop early keeps the files found so far; the rest is then read in this process without a trial.
std::set<std::size_t> filesThatStopGdcm(const std::vector<fs::path>& paths) {
  std::set<std::size_t> stopping;
  std::size_t next = 0;
  while (next < paths.size()) {
    int fds[2];
    if (::pipe(fds) != 0) break;  // no child to be had: read in this process
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      break;
    }
    if (pid == 0) {
      ::close(fds[0]);
      resetCrashHandlersInChild();
      for (std::size_t k = next; k < paths.size(); ++k) {
        const std::uint64_t index = k;
        // The index is sent before the file is read, so the last one to arrive names the file that
        // was open when the child died.
        if (::write(fds[1], &index, sizeof index) != static_cast<ssize_t>(sizeof index)) ::_exit(3);
        readHeaderAndDiscard(paths[k]);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent's copy of the write end has just been closed; while it was open, the reads below
    // would never see the end of the pipe.
    std::optional<std::uint64_t> started;
    std::uint64_t index = 0;
    // The pipe is emptied before waitpid: with many files it could fill up, and the child would
    // block in write while the parent waited for it to end.
    for (;;) {
      const ssize_t n = ::read(fds[0], &index, sizeof index);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof index)) break;
      started = index;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a signal (GDCM's abort) marks the file; any other end, such as a sanitizer's
    // exit status, leaves the rest to this process, which then meets the same fault.
    if (!WIFSIGNALED(status)) break;
    // Without a plausible index no file can be blamed. The check also guarantees that `next` grows
    // in each round, so the loop ends.
    if (!started || *started < next || *started >= paths.size()) break;
    stopping.insert(static_cast<std::size_t>(*started));
    // If file 3 of 10 stops the first child, the next one starts at file 4. Each such file
    // therefore costs one more fork, and no file is tried twice.
    next = static_cast<std::size_t>(*started) + 1;
  }
  return stopping;
}

// A file that stopped the child: its series, when the file names one, cannot be loaded.
HeaderOutcome stoppedHeader(const fs::path& path, FileRecord& record, std::string& why) {
  const std::string fault = kGdcmStops;
  record.path = path;
  std::error_code ec;
  // Reads the element headers without GDCM, only to learn the magic and the series UID; the
  // outcome of the walk does not matter here. The size may be a failure value, which is why `ec`
  // is tested before the findings are used.
  StructureCheck structure(path, fs::file_size(path, ec));
  (void)structure.run();
  if (!ec && structure.hasMagic() && structure.seriesUid()) {
    record.seriesUid = *structure.seriesUid();
    record.problem = fault;
    return HeaderOutcome::image;
  }
  why = fault;
  return HeaderOutcome::notDicom;
}

// Half the machine's physical memory: the planes, and the decode buffer of one file
// beside them, must leave room for the rest of the program.
std::uint64_t defaultPlaneBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  // When the system does not tell its memory size, 8 GiB is the budget.
  if (pages <= 0 || pageSize <= 0) return std::uint64_t{8} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2;
}

}  // namespace

SeriesLoadResult loadDicomSeries(const fs::path& fileOrFolder, const SeriesLoadOptions& options) {
  quietGdcm();
  SeriesLoadResult result;
  const auto warn = [&](const std::string& message) {
    if (options.warn) options.warn(message);
  };

  std::error_code ec;
  std::vector<fs::path> paths;
  const bool isFolder = fs::is_directory(fileOrFolder, ec);
  if (isFolder) {
    fs::recursive_directory_iterator it(fileOrFolder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // A separate error code, so that a single entry whose type cannot be read is passed over;
      // only an error of the iteration itself fails the load.
      std::error_code typeError;
      if (it->is_regular_file(typeError)) paths.push_back(it->path());
    }
    // On an error the loop ends with `ec` set. A partly read folder is refused, since it could
    // silently lack images.
    if (ec) {
      result.error = named(fileOrFolder, "cannot read the folder: " + ec.message());
      return result;
    }
    // Directory order is unspecified. Sorting makes record indices, warnings and the pick of a
    // series description repeatable, and it must precede the trial below, which returns indices
    // into this list.
    std::sort(paths.begin(), paths.end());
  } else if (fs::is_regular_file(fileOrFolder, ec)) {
    paths.push_back(fileOrFolder);
  } else {
    result.error = named(fileOrFolder, "no such file or folder");
    return result;
  }

  const std::set<std::size_t> stopping = filesThatStopGdcm(paths);
  std::vector<FileRecord> files;
  std::string lastSkip;
  for (std::size_t k = 0; k < paths.size(); ++k) {
    const fs::path& path = paths[k];
    FileRecord record;
    std::string why;
    const HeaderOutcome outcome =
        stopping.count(k) ? stoppedHeader(path, record, why) : readHeader(path, files.size(), record, why);
    if (outcome != HeaderOutcome::image) {
      lastSkip = named(path, why + ", skipped");
      warn(lastSkip);
      continue;
    }
    files.push_back(std::move(record));
  }
  if (files.empty()) {
    // For a single file the reason it was skipped says more than a general message.
    result.error = isFolder ? named(fileOrFolder, "no DICOM images found") : lastSkip;
    return result;
  }

  // Ordered by UID, and so is the list in the result. Files without a UID fall together under the
  // empty string.
  std::map<std::string, SeriesEntry> series;
  for (const FileRecord& f : files) {
    SeriesEntry& entry = series[f.seriesUid];
    entry.uid = f.seriesUid;
    if (entry.description.empty()) entry.description = f.description;
    entry.imageCount += static_cast<std::size_t>(f.frames);
  }
  // Filled before a series is chosen, so that a caller who must choose gets the list along with
  // the error.
  for (const auto& [uid, entry] : series) result.series.push_back(entry);

  std::string chosen;
  if (options.seriesUid) {
    if (series.count(*options.seriesUid) == 0) {
      result.error = named(fileOrFolder, "no series with Series Instance UID " + *options.seriesUid);
      return result;
    }
    chosen = *options.seriesUid;
  } else if (series.size() > 1) {
    result.needsSeriesChoice = true;
    result.error = named(fileOrFolder, "holds " + std::to_string(series.size()) +
                                           " series; choose one by its Series Instance UID");
    return result;
  } else {
    chosen = series.begin()->first;
  }

  const std::size_t total = series[chosen].imageCount;
  // readHeader limits single files only; this catches a series that exceeds the limit through many
  // files together.
  if (total > kMaxSeriesImages) {
    result.error = named(fileOrFolder, "series " + chosen + " has " + std::to_string(total) + " images, more than " +
                                           std::to_string(kMaxSeriesImages));
    return result;
  }
  std::vector<FrameMeta> frames;
  std::uint64_t planeBytes = 0;
  for (const FileRecord& f : files) {
    if (f.seriesUid != chosen) continue;
    // Only now do faults noted by readHeader or stoppedHeader become errors. Leaving the file out
    // would make a gap in the series that nobody could see.
    if (!f.problem.empty()) {
      result.error = named(f.path, f.problem);
      return result;
    }
    frames.insert(frames.end(), f.frameMeta.begin(), f.frameMeta.end());
    planeBytes += std::uint64_t{f.rows} * f.columns * f.frames * sizeof(float);
  }
  const std::uint64_t budget = options.maxPlaneBytes != 0 ? options.maxPlaneBytes : defaultPlaneBudget();
  // Checked from the headers alone, before any pixel is decoded or plane allocated.
  if (planeBytes > budget) {
    constexpr std::uint64_t kMiB = 1u << 20;
    // The need is rounded up and the budget down, so the message cannot show two equal numbers:
    // 100.5 MiB against 100.2 reads as 101 against 100.
    result.error = named(fileOrFolder, "series " + chosen + " needs " + std::to_string((planeBytes + kMiB - 1) / kMiB) +
                                           " MiB for its " + std::to_string(total) + " images, more than the " +
                                           std::to_string(budget / kMiB) + " MiB allowed (half the memory)");
    return result;
  }

  KeyUse use;
  // Must run before the sort, since it decides which keys count and may shift days across
  // midnight.
  prepareTimes(frames, use);
  std::stable_sort(frames.begin(), frames.end(),
                   [&](const FrameMeta& a, const FrameMeta& b) { return lessInSeries(a, b, use, files); });

  // Where each (file, frame) goes in display order.
  std::map<std::pair<std::size_t, std::int32_t>, std::size_t> slot;
  // Decoding goes file by file while the sort may have mixed the frames of several files, so each
  // decoded plane has to look up its place.
  for (std::size_t i = 0; i < frames.size(); ++i) slot[{frames[i].file, frames[i].frame}] = i;

  std::vector<ImagePtr> images(frames.size());
  std::vector<std::size_t> chosenFiles;
  std::vector<const FileRecord*> chosenRecords;
  for (std::size_t fi = 0; fi < files.size(); ++fi) {
    if (files[fi].seriesUid != chosen) continue;
    chosenFiles.push_back(fi);
    // Points into `files`, which is not changed from here on.
    chosenRecords.push_back(&files[fi]);
  }
  ChildDecoder decoder(chosenRecords);
  std::size_t done = 0;
  for (std::size_t ci = 0; ci < chosenFiles.size(); ++ci) {
    const std::size_t fi = chosenFiles[ci];
    const FileRecord& record = files[fi];
    std::vector<std::vector<float>> planes;
    const std::string problem = decoder.decode(ci, planes);
    // One failure ends the load. The images made so far are dropped, because result.images is set
    // only at the very end.
    if (!problem.empty()) {
      result.error = named(record.path, problem);
      return result;
    }
    for (std::size_t f = 0; f < planes.size(); ++f) {
      const FrameMeta& meta = record.frameMeta[f];
      auto image = std::make_shared<SeriesImage>(static_cast<std::int32_t>(record.columns),
                                                 static_cast<std::int32_t>(record.rows), std::move(planes[f]));
      image->setPixelSpacing(meta.spacingX, meta.spacingY);
      // Only x and y go into the origin; the place along the normal is carried by the slice
      // location.
      if (meta.position) image->setOrigin((*meta.position)[0], (*meta.position)[1]);
      image->setSliceLocation(sliceLocationOf(meta));
      image->info().file = record.path.string();
      image->info().frame = meta.frame;
      image->info().sopClassUid = record.sopClassUid;
      image->info().sopInstanceUid = record.sopInstanceUid;
      image->info().studyUid = record.studyUid;
      image->info().seriesUid = record.seriesUid;
      image->info().frameOfReferenceUid = record.frameOfReferenceUid;
      image->info().position = meta.position;
      image->info().orientation = meta.orientation;
      // integer() allows values up to 9.0e15, so they are clamped here instead of being cut to
      // their low 32 bits. The sort used the full value.
      image->info().instanceNumber = static_cast<std::int32_t>(
          std::clamp<std::int64_t>(meta.instanceNumber, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max()));
      images[slot.at({fi, meta.frame})] = std::move(image);
    }
    done += planes.size();
    // Reported once per file, so a multi-frame file advances the count by all its frames at once.
    if (options.progress) options.progress(done, total);
  }

  // Acquisition time from the first image, by the best clock every image has.
  if (!frames.empty()) {
    // frames[i] and images[i] are the same picture, as `slot` was built from the sorted frames.
    // The clock is chosen for the whole series, so all times share one origin; with no common
    // clock they are all 0.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      double t = 0;
      if (use.acquisition) {
        t = secondsBetween(*frames.front().acquisition, *frames[i].acquisition);
      } else if (use.content) {
        t = secondsBetween(*frames.front().content, *frames[i].content);
      } else if (use.triggerTime) {
        // Trigger Time is in milliseconds, the result in seconds: 850 after a first value of 100
        // gives 0.75.
        t = (*frames[i].triggerTime - *frames.front().triggerTime) / 1000.0;
      }
      images[i]->info().acquisitionTime = t;
    }
  }
  result.images = std::move(images);
  return result;
}

}  // namespace vantrel
