/*
 * Turns DICOM date and time text into day numbers and seconds that can be compared and subtracted.
 * The combined form is cut after the eighth character and handed to the separate date and time
 * parsers; dateAndTime prefers that form and falls back to a time element with an optional date.
 * Each parser gives nullopt for text that does not fit. Without a date the day is 0, and
 * unwrapMidnight can then put the early times of a series on the following day.
 */
#include "dicom/moments.h"

namespace vantrel::dicom {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day comes last and one formula covers the month
  // lengths. 1970-01-01 becomes year 1969, day 306 of that year and day 135080 of era 4; 4 *
  // 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Callers pass at most four characters that allDigits has checked, so the value fits an int.
int digitsValue(std::string_view s) {
  int value = 0;
  for (char c : s) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

// DA "YYYYMMDD" (or the old "YYYY.MM.DD").
std::optional<std::int64_t> parseDate(std::string_view s) {
  std::string digits;
  for (char c : trim(s)) {
    if (c != '.' && c != '-') digits.push_back(c);
  }
  if (digits.size() != 8 || !allDigits(digits)) return std::nullopt;
  const int year = digitsValue(std::string_view(digits).substr(0, 4));
  const int month = digitsValue(std::string_view(digits).substr(4, 2));
  const int day = digitsValue(std::string_view(digits).substr(6, 2));
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

// TM "HH[MM[SS[.F...]]]" (or the old "HH:MM:SS.F"): seconds since midnight.
std::optional<double> parseTime(std::string_view s) {
  s = trim(s);
  std::string whole;
  std::string_view fraction;
  const auto dot = s.find('.');
  for (char c : s.substr(0, dot)) {
    if (c != ':') whole.push_back(c);
  }
  if (dot != std::string_view::npos) fraction = s.substr(dot + 1);
  // Minutes and seconds may be absent, but only as whole pairs: "0730" gives 27000, while "073" is
  // refused.
  if (whole.size() < 2 || whole.size() > 6 || whole.size() % 2 != 0 || !allDigits(whole)) return std::nullopt;
  if (!fraction.empty() && !allDigits(fraction)) return std::nullopt;
  const std::string_view w = whole;
  const int hours = digitsValue(w.substr(0, 2));
  const int minutes = w.size() >= 4 ? digitsValue(w.substr(2, 2)) : 0;
  const int seconds = w.size() >= 6 ? digitsValue(w.substr(4, 2)) : 0;
  // Second 60 is let through, as a leap second is written that way.
  if (hours > 23 || minutes > 59 || seconds > 60) return std::nullopt;
  double frac = 0;
  double scale = 0.1;
  for (char c : fraction.substr(0, 9)) {
    frac += (c - '0') * scale;
    scale /= 10;
  }
  return hours * 3600.0 + minutes * 60.0 + seconds + frac;
}

bool operator<(const ReadMoment& a, const ReadMoment& b) {
  return a.day != b.day ? a.day < b.day : a.seconds < b.seconds;
}

double secondsBetween(const ReadMoment& from, const ReadMoment& to) {
  return static_cast<double>(to.day - from.day) * 86400.0 + (to.seconds - from.seconds);
}

// DT "YYYYMMDDHHMMSS.F&ZZXX"; the offset from UTC is ignored (one series, one zone).
std::optional<ReadMoment> parseDateTime(std::string_view s) {
  s = trim(s);
  // The search starts behind the date, so dashes within the first eight characters are not taken
  // for a zone. Without a sign, zone is npos and the whole text stays.
  const auto zone = s.find_first_of("+-", 8);
  s = s.substr(0, zone);
  if (s.size() < 10) return std::nullopt;
  const auto day = parseDate(s.substr(0, 8));
  const auto seconds = parseTime(s.substr(8));
  if (!day || !seconds) return std::nullopt;
  return ReadMoment{*day, *seconds, true};
}

std::optional<ReadMoment> dateAndTime(const gdcm::DataSet& ds, std::optional<Tag> dateTime, const Tag& date,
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
  // A time alone still orders images within a day; hasDate tells prepareTimes that day 0 is no
  // real date.
  return ReadMoment{day.value_or(0), *seconds, day.has_value()};
}

// Without dates, a series that crosses midnight would sort its last images first: the
// largest gap between the times of day, if it is not the one across midnight, marks
// where the series started; everything before it belongs to the next day.
void unwrapMidnight(std::vector<ReadMoment*>& moments) {
  std::vector<double> times;
  for (const ReadMoment* m : moments) times.push_back(m->seconds);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  if (times.size() < 2) return;
  // The gap across midnight is the one to beat. For times 5, 10, 86390 and 86395 it is 5 + 86400 -
  // 86395 = 10, and the gap of 86380 after 10 is larger; so cut is 10, and 5 and 10 move to the
  // next day. On a tie nothing moves.
  double wrapGap = times.front() + 86400.0 - times.back();
  double largest = wrapGap;
  double cut = 0;
  bool crosses = false;
  for (std::size_t i = 0; i + 1 < times.size(); ++i) {
    if (times[i + 1] - times[i] > largest) {
      largest = times[i + 1] - times[i];
      cut = times[i];
      crosses = true;
    }
  }
  if (!crosses) return;
  for (ReadMoment* m : moments) {
    if (m->seconds <= cut) m->day += 1;
  }
}

}  // namespace vantrel::dicom
