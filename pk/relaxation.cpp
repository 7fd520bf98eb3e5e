/*
 * Converts spoiled gradient echo signals into T1 and into contrast agent concentration. fitT1
 * checks its inputs, takes a starting point from a straight-line fit and refines S0 and R1 with
 * levenbergMarquardt over T1Problem. concentrationFromSignal checks its inputs, derives S0 from
 * the mean baseline through fullRelaxationSignal, then inverts the signal equation for each sample
 * with concentrationOfSignal. Angles stay in degrees up to the formulas, and times are in seconds.
 */
#include "pk/relaxation.h"

#include <cmath>
#include <numbers>
#include <string>

#include "pk/least_squares.h"

namespace vantrel::pk {

namespace {

double radians(double degrees) { return degrees * std::numbers::pi / 180; }

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

Status checkAngle(double flipAngle_deg) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(flipAngle_deg > 0 && flipAngle_deg <= 90)) {
    return refused("a flip angle must lie in (0, 90] degrees, not " + number(flipAngle_deg));
  }
  return {};
}

// S0 and R1 of the signal equation against the measured signals.
struct T1Problem {
  // Views of the caller's arrays, which must outlive the problem.
  std::span<const double> angles, signals;
  double tr;

  // x is {S0, R1}. With a null jtj only the sum of squares is computed; otherwise jtr must be
  // given as well, and both are cleared before summing.
  double run(const double* x, double* jtj, double* jtr) const {
    const double s0 = x[0], r1 = x[1], e = std::exp(-tr * r1);
    if (jtj) jtj[0] = jtj[1] = jtj[2] = jtj[3] = jtr[0] = jtr[1] = 0;
    double sum = 0;
    for (std::size_t i = 0; i < angles.size(); ++i) {
      const double a = radians(angles[i]), c = std::cos(a), s = std::sin(a), q = 1 - e * c;
      const double shape = s * (1 - e) / q, r = signals[i] - s0 * shape;
      sum += r * r;
      if (!jtj) continue;
      // The model's derivatives by S0 and by R1. The second follows from the quotient rule on (1 -
      // e) / (1 - e c), with de/dR1 = -tr e.
      const double row[2] = {shape, s0 * s * (1 - c) * tr * e / (q * q)};
      for (int u = 0; u < 2; ++u) {
        jtr[u] += row[u] * r;
        for (int v = 0; v < 2; ++v) jtj[u * 2 + v] += row[u] * row[v];
      }
    }
    // NaN becomes infinity, so a bad trial point never counts as lower cost, and a bad starting
    // point ends the solver unconverged.
    return std::isfinite(sum) ? sum : INFINITY;
  }
  double cost(const double* x) const { return run(x, nullptr, nullptr); }
  double normalEquations(const double* x, double* jtj, double* jtr) const { return run(x, jtj, jtr); }
};

}  // namespace

double spoiledGradientEchoSignal(double S0, double R1_per_s, double flipAngle_deg, double tr_s) {
  const double a = radians(flipAngle_deg), e = std::exp(-tr_s * R1_per_s);
  return S0 * std::sin(a) * (1 - e) / (1 - e * std::cos(a));
}

// The signal equation solved for S0, taking R1 as 1 / t10_s. At 90 degrees the cosine vanishes and
// this is baseline / (1 - e10).
double fullRelaxationSignal(double baseline, double flipAngle_deg, double tr_s, double t10_s) {
  const double a = radians(flipAngle_deg), e10 = std::exp(-tr_s / t10_s);
  return baseline * (1 - e10 * std::cos(a)) / (std::sin(a) * (1 - e10));
}

double concentrationOfSignal(double signal, double S0, double flipAngle_deg, double tr_s, double t10_s,
                             double r1_per_mM_per_s) {
  const double a = radians(flipAngle_deg);
  // The signal equation solved for E1 = exp(-TR R1).
  const double e1 = (S0 * std::sin(a) - signal) / (S0 * std::sin(a) - signal * std::cos(a));
  // An E1 of 0 or less has no logarithm, hence NaN. A signal below the baseline is not cut off:
  // its E1 exceeds the baseline's and the concentration comes out negative.
  if (!(e1 > 0) || !std::isfinite(e1)) return NAN;
  return (-std::log(e1) / tr_s - 1 / t10_s) / r1_per_mM_per_s;
}

Status checkT1Inputs(std::span<const double> flipAngles_deg, double tr_s, std::span<const double> signals) {
  // There are two unknowns, S0 and R1, so a single angle cannot determine them.
  if (flipAngles_deg.size() < 2) return refused("T1 needs at least 2 flip angles");
  if (flipAngles_deg.size() != signals.size()) {
    return refused(std::to_string(flipAngles_deg.size()) + " flip angles but " + std::to_string(signals.size()) +
                   " signals");
  }
  if (!(tr_s > 0) || !std::isfinite(tr_s)) return refused("TR must be a finite number above 0, not " + number(tr_s));
  for (double a : flipAngles_deg) {
    if (Status ok = checkAngle(a); !ok) return ok;
  }
  for (double s : signals) {
    if (!std::isfinite(s)) return refused("a signal is not a finite number");
  }
  return {};
}

Result<T1Fit> fitT1(std::span<const double> flipAngles_deg, double tr_s, std::span<const double> signals) {
  if (Status ok = checkT1Inputs(flipAngles_deg, tr_s, signals); !ok) return std::move(ok).error();
  // R1 from a millisecond to a thousand seconds of T1; S0 not negative.
  const double lower[2] = {0, 1e-3}, upper[2] = {INFINITY, 1e3};
  // DESPOT1: S/sin a = E1 S/tan a + S0 (1 - E1), a straight line; its estimate starts the fit.
  const std::size_t n = signals.size();
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = radians(flipAngles_deg[i]);
    const double x = signals[i] / std::tan(a), y = signals[i] / std::sin(a);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  // det is 0 when the x values all coincide, for instance when every signal is 0. The NaN then
  // fails the range test below.
  const double det = n * sxx - sx * sx;
  const double e1 = det != 0 ? (n * sxy - sx * sy) / det : NAN;
  // The NaN marks S0 as not yet estimated; 1 per s is the R1 used if the line gives none.
  double x[2] = {NAN, 1.0};
  // Only a slope strictly between 0 and 1 corresponds to a positive, finite R1. With TR 0.005 s, a
  // slope of 0.995 gives R1 of about 1.0025 per s.
  if (e1 > 0 && e1 < 1) {
    x[1] = std::clamp(-std::log(e1) / tr_s, lower[1], upper[1]);
    // The line's intercept is S0 (1 - E1), so it is divided by 1 - E1.
    x[0] = (sy - e1 * sx) / n / (1 - e1);
  }
  if (!(x[0] > 0) || !std::isfinite(x[0])) {
    // The best S0 for the starting R1, in closed form: the signal is linear in S0.
    double num = 0, den = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double shape = spoiledGradientEchoSignal(1, x[1], flipAngles_deg[i], tr_s);
      num += shape * signals[i];
      den += shape * shape;
    }
    // A negative best value is raised to 0, the lower bound of S0.
    x[0] = den > 0 ? std::max(num / den, 0.0) : 0;
  }
  T1Problem problem{flipAngles_deg, signals, tr_s};
  const LeastSquaresOutcome o = levenbergMarquardt(problem, 2, x, lower, upper, 200);
  return T1Fit{x[1], x[0], o.converged && std::isfinite(o.cost)};
}

Result<std::vector<double>> concentrationFromSignal(std::span<const double> signals, double flipAngle_deg, double tr_s,
                                                    double t10_s, double r1_per_mM_per_s, int baseline) {
  if (!(tr_s > 0) || !std::isfinite(tr_s)) return refused("TR must be a finite number above 0, not " + number(tr_s));
  if (!(t10_s > 0) || !std::isfinite(t10_s))
    return refused("T10 must be a finite number above 0, not " + number(t10_s));
  if (!(r1_per_mM_per_s > 0) || !std::isfinite(r1_per_mM_per_s)) {
    return refused("r1 must be a finite number above 0, not " + number(r1_per_mM_per_s));
  }
  if (Status ok = checkAngle(flipAngle_deg); !ok) return std::move(ok).error();
  for (double s : signals) {
    if (!std::isfinite(s)) return refused("a signal is not a finite number");
  }
  // The test for less than 1 comes first, so a negative count never reaches the unsigned cast; the
  // upper limit keeps the sum below within the signals.
  if (baseline < 1 || static_cast<std::size_t>(baseline) > signals.size()) {
    return refused("the baseline must be 1 to " + std::to_string(signals.size()) + " signals (the count given), not " +
                   std::to_string(baseline));
  }
  double sb = 0;
  for (int i = 0; i < baseline; ++i) sb += signals[i];
  sb /= baseline;
  // A mean of 0 would make S0 0 as well, leaving E1 without a usable value.
  if (!(sb > 0)) {
    return refused("the baseline signal (the mean of the first " + std::to_string(baseline) + " signals) is " +
                   number(sb) + "; it must be above 0");
  }
  // One S0 serves the whole series, so a signal equal to the baseline mean gives a concentration
  // of 0, up to rounding.
  const double s0 = fullRelaxationSignal(sb, flipAngle_deg, tr_s, t10_s);
  std::vector<double> out;
  out.reserve(signals.size());
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const double c = concentrationOfSignal(signals[i], s0, flipAngle_deg, tr_s, t10_s, r1_per_mM_per_s);
    // A single signal that cannot be inverted refuses the whole series, and the message counts
    // signals from 1.
    if (std::isnan(c)) {
      return refused("signal " + std::to_string(i + 1) + " (" + number(signals[i]) +
                     ") is beyond what the signal equation can give for this baseline (E1 <= 0 or not finite)");
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace vantrel::pk
