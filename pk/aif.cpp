/*
 * Computes contrast agent concentrations in blood from two population curves and turns them into
 * delayed plasma curves. populationAif checks the hematocrit and the delay, then takes each time
 * through populationBlood_mM and plasmaFromBlood. The Georgiou branch reads a built-in table,
 * parsed on first use and then shared, and goes over to a formula past its end. Times come in as
 * seconds and the formulas work in minutes.
 */
#include "pk/aif.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string>

#include "pk/curve.h"

namespace vantrel::pk {

// The published Georgiou table, built in from pk/georgiou2018_aif_table.csv.
extern const char kGeorgiouTableCsv[];

namespace {

const Curve& georgiouTable() {
  // The built-in text is known good: a fault here is a build fault, caught by the tests.
  static const Curve table = [] {
    // Runs once, at the first call, even with several threads. A text that fails to parse leaves
    // an empty curve, which georgiouBlood_mM answers with the functional form.
    Result<Curve> curve = parseCurveCsv(kGeorgiouTableCsv, "the built-in Georgiou table");
    return curve ? std::move(curve).value() : Curve{};
  }();
  return table;
}

}  // namespace

const char* populationAifName(PopulationAif aif) { return aif == PopulationAif::Parker ? "parker" : "georgiou"; }

std::optional<PopulationAif> populationAifFromName(std::string_view name) {
  if (name == "parker") return PopulationAif::Parker;
  if (name == "georgiou") return PopulationAif::Georgiou;
  return std::nullopt;
}

double parkerBlood_mM(double t_s) {
  // Written as a negation so that NaN gives 0 too.
  if (!(t_s >= 0)) return 0;
  const double t = t_s / 60;  // min
  constexpr double A[2] = {0.809, 0.330}, T[2] = {0.17046, 0.365}, sigma[2] = {0.0563, 0.132};
  constexpr double alpha = 1.050, beta = 0.1685, s = 38.078, tau = 0.483;
  double c = 0;
  for (int n = 0; n < 2; ++n) {
    const double z = (t - T[n]) / sigma[n];
    // Two Gaussian peaks for the passes of the bolus. At t = 0.17046 min the first adds 0.809 /
    // (0.0563 * 2.5066), about 5.73 mM.
    c += A[n] / (sigma[n] * std::sqrt(2 * std::numbers::pi)) * std::exp(-z * z / 2);
  }
  return c + alpha * std::exp(-beta * t) / (1 + std::exp(-s * (t - tau)));
}

double georgiouFunctionalForm_mM(double t_s) {
  // Zero is left out as well, since the first term below would take log(0).
  if (!(t_s > 0)) return 0;
  const double t = t_s / 60;  // min
  constexpr double A[3] = {0.37, 0.33, 10.06}, m[3] = {0.11, 1.17, 16.02};
  constexpr double alpha = 5.26, beta = 0.032, tau = 0.129;
  double decay = 0;
  for (int i = 0; i < 3; ++i) decay += A[i] * std::exp(-m[i] * t);
  // Reached near 6270 min, where 0.37 exp(-0.11 t) falls below the limit. This also bounds the
  // loop below, which an infinite time would never leave.
  if (decay < 1e-300) return 0;  // thousands of minutes on: nothing left, and no recirculations to sum
  // The gamma variates of the recirculations, in logarithms: beta^(a+1) underflows for later k.
  double sum = 0;
  // One term per recirculation begun by t, so the cost grows with time: at 5 min, k runs from 0 to
  // 38. The strict comparison keeps x above 0 for the logarithm.
  for (int k = 0; t > k * tau; ++k) {
    const double x = t - k * tau, a = (k + 1) * alpha + k;
    sum += std::exp(a * std::log(x) - x / beta - (a + 1) * std::log(beta) - std::lgamma(a + 1));
  }
  return decay * sum;
}

double georgiouBlood_mM(double t_s) {
  if (!(t_s >= 0)) return 0;
  const Curve& table = georgiouTable();
  if (table.time_s.empty() || t_s > table.time_s.back()) return georgiouFunctionalForm_mM(t_s);
  return valueAt(table, t_s);
}

double populationBlood_mM(PopulationAif aif, double t_s) {
  return aif == PopulationAif::Parker ? parkerBlood_mM(t_s) : georgiouBlood_mM(t_s);
}

Status checkHematocrit(double hematocrit) {
  if (!(hematocrit >= 0 && hematocrit < 1)) {
    return refused("the hematocrit must be at least 0 and below 1, not " + std::to_string(hematocrit));
  }
  return {};
}

double plasmaFromBlood(double blood_mM, double hematocrit) { return blood_mM / (1 - hematocrit); }

Result<std::vector<double>> populationAif(PopulationAif aif, std::span<const double> times_s, double delay_s,
                                          double hematocrit) {
  if (Status ok = checkHematocrit(hematocrit); !ok) return std::move(ok).error();
  if (!std::isfinite(delay_s)) return refused("the delay is not a finite number");
  std::vector<double> out;
  out.reserve(times_s.size());
  for (double t : times_s) {
    if (!std::isfinite(t)) return refused("a time is not a finite number");
    // With a delay of 10 s, the time 15 s reads the curve at 5 s. The times may come in any order;
    // the output keeps it.
    out.push_back(t < delay_s ? 0 : plasmaFromBlood(populationBlood_mM(aif, t - delay_s), hematocrit));
  }
  return out;
}

}  // namespace vantrel::pk
