/*
 * Turns fitted rows into the text of pk.csv and picks the value range a parameter map is coloured
 * over. Both results depend on the arguments alone, and no file is written here.
 */
#include "results/pk_results.h"

#include <algorithm>
#include <cmath>

#include "base/csv.h"
#include "host/numbers.h"

namespace vantrel {

namespace {

// A parameter the model lacks gives an empty cell, so it can't be read as a fitted 0.
std::string number(const std::optional<double>& value) { return value ? formatShortest(*value) : std::string(); }

}  // namespace

std::pair<double, double> mapDisplayRange(const std::vector<float>& map) {
  std::vector<float> values;
  for (const float v : map)
    if (std::isfinite(v)) values.push_back(v);
  if (values.empty()) return {0.0, 1.0};
  std::sort(values.begin(), values.end());
  // With 200 finite values the low index is 200 * 2 / 100 = 4 and the high one 196. If lo and hi
  // come out equal, the return widens the range.
  double lo = values[values.size() * 2 / 100];
  const double hi = values[std::min(values.size() - 1, values.size() * 98 / 100)];
  if (lo >= 0.0) lo = 0.0;  // a rate or a fraction from 0
  return {lo, hi > lo ? hi : lo + std::max(std::fabs(lo) * 0.1, 1e-3)};
}

std::string formatPkCsv(const std::vector<PkRow>& rows) {
  std::string out =
      "name,family,slice_location,model,Ktrans_per_min,ve,vp,Fp_ml_per_100ml_per_min,PS_per_min,delay_s,rmse_mM,"
      "converged,points_used,t10_s,r1_per_mM_per_s,hematocrit,aif\r\n";
  for (const PkRow& r : rows) {
    out += csvCell(r.name) + ',' + std::to_string(r.family) + ',' + formatShortest(r.sliceLocation) + ',' +
           csvCell(r.model) + ',' + number(r.ktrans) + ',' + number(r.ve) + ',' + number(r.vp) + ',' + number(r.fp) +
           ',' + number(r.ps) + ',' + number(r.delay) + ',' + formatShortest(r.rmse) + ',' + (r.converged ? "1" : "0") +
           ',' + std::to_string(r.pointsUsed) + ',' + formatShortest(r.t10) + ',' + formatShortest(r.r1) + ',' +
           formatShortest(r.hematocrit) + ',' + csvCell(r.aif) + "\r\n";
  }
  return out;
}

}  // namespace vantrel
