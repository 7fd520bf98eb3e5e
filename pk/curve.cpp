/*
 * Reads sampled curves and number lists from text, checks them and interpolates between samples.
 * readCurveCsv loads a file for parseCurveCsv, which splits it into lines and cells, converts
 * these with parseNumber and passes the result through checkCurve. valueAt relies on the strictly
 * increasing times that checkCurve demands and does not test them itself. Parsing stops at the
 * first fault with a message that names the source.
 */
#include "pk/curve.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "base/display_text.h"
#include "base/input_file.h"

namespace vantrel::pk {

namespace {

std::string quoted(std::string_view text) { return "\"" + displayText(text, {.maxBytes = 40}) + "\""; }

// from_chars reads the C locale's numbers whatever the user's locale; "+1" and "1e" it does not take.
bool parseNumber(std::string_view text, double& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars also reads "inf" and "nan", hence the finite test. Comparing ptr with the end
  // refuses trailing text, as in "1.5x".
  return ec == std::errc() && ptr == end && std::isfinite(value);
}

// A cell without the spaces a spreadsheet or a hand may put around it.
std::string_view trimmed(std::string_view cell) {
  const std::size_t start = cell.find_first_not_of(" \t");
  // A cell of blanks becomes an empty view, which parseNumber refuses.
  if (start == std::string_view::npos) return {};
  return cell.substr(start, cell.find_last_not_of(" \t") - start + 1);
}

}  // namespace

double valueAt(const Curve& curve, double t_s) {
  const std::vector<double>& t = curve.time_s;
  const std::vector<double>& c = curve.concentration_mM;
  // The shorter length counts, so a curve that never went through checkCurve is not read past
  // either array.
  const std::size_t n = std::min(t.size(), c.size());
  // The negated comparison sends NaN to 0 as well.
  if (n == 0 || !(t_s >= t.front())) return 0;
  if (t_s >= t[n - 1]) return c[n - 1];
  // The two returns above leave 1 <= j < n, so both neighbours exist. With times 0 and 10 and
  // values 1 and 3, t_s = 4 gives j = 1, w = 0.4 and the result 1.8.
  const std::size_t j = std::upper_bound(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(n), t_s) - t.begin();
  const double w = (t_s - t[j - 1]) / (t[j] - t[j - 1]);  // t[j - 1] <= t_s < t[j]
  return c[j - 1] + w * (c[j] - c[j - 1]);
}

Status checkCurve(const Curve& curve, std::string_view what, std::size_t minPoints) {
  const std::string name(what);
  // Comes first because the loop below indexes both arrays by the length of one.
  if (curve.time_s.size() != curve.concentration_mM.size()) {
    return refused(name + ": " + std::to_string(curve.time_s.size()) + " times but " +
                   std::to_string(curve.concentration_mM.size()) + " concentrations");
  }
  if (curve.time_s.size() < minPoints) {
    return refused(name + ": " + std::to_string(curve.time_s.size()) + " points; at least " +
                   std::to_string(minPoints) + " are needed");
  }
  for (std::size_t i = 0; i < curve.time_s.size(); ++i) {
    if (!std::isfinite(curve.time_s[i]) || !std::isfinite(curve.concentration_mM[i])) {
      return refused(name + ": point " + std::to_string(i + 1) + " is not a finite number");
    }
    // Equal times are refused too: valueAt divides by the difference of neighbouring times.
    if (i > 0 && !(curve.time_s[i] > curve.time_s[i - 1])) {
      return refused(name + ": times must increase strictly, but point " + std::to_string(i + 1) +
                     " is at or before point " + std::to_string(i));
    }
  }
  return {};
}

Result<Curve> parseCurveCsv(std::string_view text, std::string_view what) {
  const std::string name(what);
  Curve curve;
  std::size_t lineNumber = 0;
  bool header = true;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // Files with CRLF line ends leave a carriage return here, which would spoil the last number.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    ++lineNumber;
    // The first line is dropped whatever it holds, even numbers. It has been counted by then, as
    // blank lines are, so messages give the line number in the file.
    if (header) {
      header = false;
      continue;
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;  // a blank line, as at the end
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) {
      return refused(name + ", line " + std::to_string(lineNumber) + ": two comma-separated columns expected, got " +
                     quoted(line));
    }
    const std::string_view first = trimmed(line.substr(0, comma));
    std::string_view second = line.substr(comma + 1);
    // Cutting at the next comma ignores further columns: "10, 0.5, note" gives 10 and 0.5.
    second = trimmed(second.substr(0, second.find(',')));
    double t = 0, c = 0;
    if (!parseNumber(first, t) || !parseNumber(second, c)) {
      // The first cell is parsed again to find out which of the two to blame.
      return refused(name + ", line " + std::to_string(lineNumber) + ": " +
                     quoted(parseNumber(first, t) ? second : first) + " is not a finite number");
    }
    curve.time_s.push_back(t);
    curve.concentration_mM.push_back(c);
  }
  // Text with no data rows gets here with an empty curve and is refused for having too few points.
  if (Status ok = checkCurve(curve, what); !ok) return std::move(ok).error();
  return curve;
}

Result<Curve> readCurveCsv(const std::filesystem::path& path) {
  std::string text;
  // The limit passed is 64 MiB.
  if (Status ok = readTextFile(path, text, 64u << 20); !ok) return std::move(ok).error();
  return parseCurveCsv(text, displayText(path.string()));
}

Result<std::vector<double>> parseNumberList(std::string_view text, std::string_view what) {
  const std::string name(what);
  std::vector<double> values;
  if (text.empty()) return refused(name + ": no numbers given");
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    double value = 0;
    // Items are not trimmed, so a space is refused. So is a trailing comma: "5,10," yields 5, 10
    // and then an empty item.
    if (!parseNumber(item, value)) {
      return refused(name + ": " + quoted(item) + " is not a finite number (a list is comma separated, no spaces)");
    }
    values.push_back(value);
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return values;
}

}  // namespace vantrel::pk
