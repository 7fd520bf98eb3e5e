#pragma once

// A sampled curve (an arterial input or a tissue curve, time in s, concentration in mM) and
// how it is read between its samples: linearly, 0 before the first sample, the last value
// after the last one.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::pk {

struct Curve {
  std::vector<double> time_s;            // strictly increasing
  std::vector<double> concentration_mM;  // one value per time
};

/// The curve at `t_s`: linear between samples, 0 before the first, the last value after the last.
double valueAt(const Curve& curve, double t_s);

/// Refused, naming `what`, unless times and values are finite and as many, at least
/// `minPoints`, and the times strictly increasing.
Status checkCurve(const Curve& curve, std::string_view what, std::size_t minPoints = 3);

/// A curve from CSV text: one header row (its names ignored), comma separated, the first two
/// columns used (spaces around a cell ignored), full stop as decimal mark; checked by
/// checkCurve. `what` names it in messages.
Result<Curve> parseCurveCsv(std::string_view text, std::string_view what);

/// parseCurveCsv of the file at `path` (read with readTextFile), messages naming the path.
Result<Curve> readCurveCsv(const std::filesystem::path& path);

/// A comma-separated list of finite numbers, no spaces, full stop as decimal mark; `what`
/// (e.g. "--signals") names it in messages. An empty list is refused.
Result<std::vector<double>> parseNumberList(std::string_view text, std::string_view what);

}  // namespace vantrel::pk
