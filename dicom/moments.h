#pragma once

// Dates and times of DICOM (DA, TM, DT) as moments that can be ordered and subtracted.

#include "dicom/values.h"

namespace vantrel::dicom {

// A moment read from a file: a day number (0 when no date is known) and seconds into
// that day, kept apart so that differences within one day stay exact. (Not the
// writer's Moment: one name for two layouts would be one type to the linker.)
struct ReadMoment {
  std::int64_t day = 0;
  double seconds = 0;
  bool hasDate = false;
};

bool operator<(const ReadMoment& a, const ReadMoment& b);
double secondsBetween(const ReadMoment& from, const ReadMoment& to);

/// DA "YYYYMMDD" (or the old "YYYY.MM.DD"): days since 1970-01-01.
std::optional<std::int64_t> parseDate(std::string_view s);
/// TM "HH[MM[SS[.F...]]]" (or the old "HH:MM:SS.F"): seconds since midnight.
std::optional<double> parseTime(std::string_view s);
/// DT "YYYYMMDDHHMMSS.F&ZZXX"; the offset from UTC is ignored (one series, one zone).
std::optional<ReadMoment> parseDateTime(std::string_view s);
/// From a DT element when it parses, else from a TM element and, when it has one, a DA.
std::optional<ReadMoment> dateAndTime(const gdcm::DataSet& ds, std::optional<Tag> dateTime, const Tag& date,
                                      const Tag& time);
/// Moves times of day that belong to the next day past midnight (see the source).
void unwrapMidnight(std::vector<ReadMoment*>& moments);

}  // namespace vantrel::dicom
