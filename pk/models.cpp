/*
 * Computes tissue concentration curves for the models, with the derivatives a fit needs.
 * expandModel rewrites a model's parameters as one or two weighted exponential kernels plus a
 * share of Cp itself; PlasmaInput::convolve carries each kernel's convolution forward from one
 * time to the next; evaluate adds up the weighted parts. The parameter tables at the top are read
 * by enum position, and the per-model lists fix the column order of the derivatives.
 * evaluateReference shares none of that arithmetic: it integrates the impulse response on a grid.
 */
#include "pk/models.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "pk/convolution.h"

namespace vantrel::pk {

namespace {

// Times come in seconds and rates are per minute, so the fast path converts times first; rate
// times length is then a plain number.
constexpr double kMinutesPerSecond = 1.0 / 60;
// What a divisor at 0 is taken as: far below any physiological value, far above underflow.
constexpr double kTinyDivisor = 1e-9;

// Each parameter's output key, bounds and fixed start, in the order of Parameter.
struct ParameterFacts {
  const char* key;
  double lower, upper, start;
};
// Indexed by the enum's integer value, as is kMembers: a new Parameter needs its row at the same
// position in both.
constexpr ParameterFacts kFacts[] = {
    {"Ktrans_per_min", 0, 5, 0.6},           {"ve", 0, 1, 0.2},           {"vp", 0, 1, 0.01},
    {"Fp_ml_per_100ml_per_min", 0, 200, 20}, {"PS_per_min", 0, 5, 0.035}, {"delay_s", -10, 10, 0},
};
constexpr double Parameters::*kMembers[] = {
    &Parameters::Ktrans_per_min,          &Parameters::ve,         &Parameters::vp,
    &Parameters::Fp_ml_per_100ml_per_min, &Parameters::PS_per_min, &Parameters::delay_s};

// A parameter's position in its list is its column in expandModel's dw, dk and dv. vp is column 2
// in kExtendedTofts but column 1 in kPatlak, so reordering a list means renumbering the
// derivatives.
constexpr Parameter kTofts[] = {Parameter::Ktrans, Parameter::ve};
constexpr Parameter kExtendedTofts[] = {Parameter::Ktrans, Parameter::ve, Parameter::vp};
constexpr Parameter kPatlak[] = {Parameter::Ktrans, Parameter::vp};
constexpr Parameter kExchange[] = {Parameter::Fp, Parameter::PS, Parameter::ve, Parameter::vp};
constexpr Parameter kUptake[] = {Parameter::Fp, Parameter::PS, Parameter::vp};

// exp(-x) and I_n(x) = integral over [0, 1] of w^n exp(-x w) dw, n = 0, 1, 2. The closed
// forms lose digits to cancellation for small x, where the power series is quick instead.
struct Moments {
  double e, i0, i1, i2;
};
Moments moments(double x) {
  Moments m;
  m.e = std::exp(-x);
  if (x < 0.5) {
    // Holds 1 / (j + 1). The loop below reads up to index 18 (j = 16, plus 2), so more terms need
    // a longer table.
    static constexpr auto inverse = [] {
      std::array<double, 20> v{};
      for (std::size_t j = 0; j < v.size(); ++j) v[j] = 1.0 / static_cast<double>(j + 1);
      return v;
    }();
    // Integrating the series of exp(-x w) term by term gives I_n as the sum of term / (j + n + 1).
    // At x = 0.5 the first term left out is about 2e-20, below double precision; at x = 0 the
    // results are 1, 1/2 and 1/3.
    double term = 1;  // (-x)^j / j!
    m.i0 = m.i1 = m.i2 = 0;
    for (int j = 0; j < 17; ++j) {
      m.i0 += term * inverse[j];
      m.i1 += term * inverse[j + 1];
      m.i2 += term * inverse[j + 2];
      term *= -x * inverse[j];
    }
    return m;
  }
  m.i0 = -std::expm1(-x) / x;
  // Integration by parts gives each moment from the one before, so i0, i1 and i2 must be computed
  // in this order.
  m.i1 = (m.i0 - m.e) / x;
  m.i2 = (2 * m.i1 - m.e) / x;
  return m;
}

// The moments of the last two piece lengths seen: a regular sampling has one length, and
// a delayed input cuts each of its pieces in two of the same two lengths.
class MomentCache {
 public:
  explicit MomentCache(double k) : k_(k) {}
  // The reference points into the cache: it outlasts one further miss, and the second overwrites
  // it. The starting lengths of -1 match no real length.
  const Moments& at(double length) {
    for (int s = 0; s < 2; ++s) {
      // Lengths are differences of converted times, so equal sampling steps differ in their last
      // digits; an exact comparison would miss them.
      if (std::abs(length - length_[s]) <= 1e-12 * length) return value_[s];
    }
    next_ ^= 1;
    length_[next_] = length;
    value_[next_] = moments(k_ * length);
    return value_[next_];
  }

 private:
  double k_;
  double length_[2] = {-1, -1};
  Moments value_[2] = {};
  int next_ = 0;
};

}  // namespace

const char* modelName(Model model) {
  switch (model) {
    case Model::Tofts:
      return "tofts";
    case Model::ExtendedTofts:
      return "extended-tofts";
    case Model::Patlak:
      return "patlak";
    case Model::TwoCompartmentExchange:
      return "2cxm";
    case Model::TwoCompartmentUptake:
      return "2cum";
  }
  return "";
}

// Compares against modelName, so the spellings live in one place, but a new model must also be
// added to this list.
std::optional<Model> modelFromName(std::string_view name) {
  for (Model m : {Model::Tofts, Model::ExtendedTofts, Model::Patlak, Model::TwoCompartmentExchange,
                  Model::TwoCompartmentUptake}) {
    if (name == modelName(m)) return m;
  }
  return std::nullopt;
}

const char* outputKey(Parameter parameter) { return kFacts[static_cast<int>(parameter)].key; }

ParameterBounds bounds(Parameter parameter) {
  const ParameterFacts& f = kFacts[static_cast<int>(parameter)];
  return {f.lower, f.upper};
}

double startValue(Parameter parameter) { return kFacts[static_cast<int>(parameter)].start; }

std::span<const Parameter> modelParameters(Model model) {
  switch (model) {
    case Model::Tofts:
      return kTofts;
    case Model::ExtendedTofts:
      return kExtendedTofts;
    case Model::Patlak:
      return kPatlak;
    case Model::TwoCompartmentExchange:
      return kExchange;
    case Model::TwoCompartmentUptake:
      return kUptake;
  }
  return {};
}

double Parameters::get(Parameter parameter) const { return this->*kMembers[static_cast<int>(parameter)]; }

void Parameters::set(Parameter parameter, double value) { this->*kMembers[static_cast<int>(parameter)] = value; }

// The result stands for C(t) = v Cp(t) + the sum over j of w[j] times the convolution of Cp with
// exp(-k[j] t). Entries a case does not assign keep their initial values, which the cases count on
// being 0.
KernelExpansion expandModel(Model model, const Parameters& p) {
  KernelExpansion x;
  switch (model) {
    case Model::Tofts:
    case Model::ExtendedTofts: {
      // With ve at 0 the rate becomes Ktrans * 1e9, so the kernel dies out at once and adds only
      // about 1e-9 * Cp. An ordinary case: Ktrans 0.6 and ve 0.2 give a rate of 3 per min.
      const double ve = std::max(p.ve, kTinyDivisor), kt = p.Ktrans_per_min;
      x.kernels = 1;
      x.w[0] = kt;
      x.k[0] = kt / ve;
      x.dw[0][0] = 1;
      x.dk[0][0] = 1 / ve;
      x.dk[0][1] = -kt / (ve * ve);
      if (model == Model::ExtendedTofts) {
        x.v = p.vp;
        x.dv[2] = 1;
      }
      break;
    }
    case Model::Patlak:
      // The kernel's rate is not assigned: at rate 0 the convolution is the running integral of
      // Cp, which Ktrans scales.
      x.kernels = 1;
      x.w[0] = p.Ktrans_per_min;
      x.dw[0][0] = 1;
      x.v = p.vp;
      x.dv[1] = 1;
      break;
    case Model::TwoCompartmentExchange: {
      // theta = (Fp in ml/100 ml/min, PS, ve, vp); below d/dFp is per (ml/ml/min), scaled at the end.
      const double fp = std::max(p.Fp_ml_per_100ml_per_min / 100, kTinyDivisor), ps = p.PS_per_min;
      const double ve = std::max(p.ve, kTinyDivisor), vp = std::max(p.vp, kTinyDivisor);
      // a is the sum of the two rates and b their product. Fp 20, PS 0.035, ve 0.2 and vp 0.01
      // give a = 23.675 and b = 3.5, hence d = 23.377, K+ = 23.526, K- = 0.1488 and A = 0.849.
      const double a = (fp + ps) / vp + ps / ve, b = fp * ps / (vp * ve);
      // Rounding can push the difference slightly below 0 when the rates nearly coincide, and the
      // root would then be NaN.
      const double d = std::sqrt(std::max(a * a - 4 * b, 0.0));
      const double kPlus = (a + d) / 2, kMinus = a + d > 0 ? 2 * b / (a + d) : 0;  // no cancellation in K-
      // A is the fast kernel's share of the flow; the two weights add up to fp. At d = 0 the rates
      // are equal, so how the flow is split no longer changes the sum.
      const double A = d > 0 ? (fp / vp - kMinus) / d : 1;
      const double da[4] = {1 / vp, 1 / vp + 1 / ve, -ps / (ve * ve), -(fp + ps) / (vp * vp)};
      const double db[4] = {ps / (vp * ve), fp / (vp * ve), -b / ve, -b / vp};
      // The derivatives of fp / vp, the first term in A's numerator.
      const double dr[4] = {1 / vp, 0, 0, -fp / (vp * vp)};
      x.kernels = 2;
      x.w[0] = fp * A;
      x.w[1] = fp * (1 - A);
      x.k[0] = kPlus;
      x.k[1] = kMinus;
      for (int i = 0; i < 4; ++i) {
        // Each derivative comes from differentiating an identity: d^2 = a^2 - 4b, then K- (a + d)
        // = 2b, then A d = fp / vp - K-. Each uses the ones before it, so the order matters.
        const double dd = d > 0 ? (a * da[i] - 2 * db[i]) / d : 0;
        const double dkPlus = (da[i] + dd) / 2;
        const double dkMinus = a + d > 0 ? (2 * db[i] - kMinus * (da[i] + dd)) / (a + d) : 0;
        const double dA = d > 0 ? (dr[i] - dkMinus - A * dd) / d : 0;
        const double dfp = i == 0 ? 1 : 0;
        x.dw[0][i] = dfp * A + fp * dA;
        x.dw[1][i] = dfp * (1 - A) - fp * dA;
        x.dk[0][i] = dkPlus;
        x.dk[1][i] = dkMinus;
      }
      // Only column 0 is Fp: a change of 1 in ml/100 ml/min is 0.01 in the unit used above.
      for (int j = 0; j < 2; ++j) {
        x.dw[j][0] /= 100;
        x.dk[j][0] /= 100;
      }
      break;
    }
    case Model::TwoCompartmentUptake: {
      const double fp = std::max(p.Fp_ml_per_100ml_per_min / 100, kTinyDivisor), ps = p.PS_per_min;
      // The floor on fp keeps s above 0 even when Fp and PS are both 0, so the divisions by s
      // hold.
      const double vp = std::max(p.vp, kTinyDivisor), s = fp + ps;
      x.kernels = 2;
      x.w[0] = fp * ps / s;  // the uptake: a kernel of rate 0
      x.k[0] = 0;
      // The weights add up to fp: for fp 0.2 and ps 0.035 they are 0.0298 and 0.1702, with a
      // washout rate of 23.5 per min at vp 0.01.
      x.w[1] = fp * fp / s;
      x.k[1] = s / vp;
      x.dw[0][0] = ps * ps / (s * s) / 100;
      x.dw[0][1] = fp * fp / (s * s);
      x.dw[1][0] = fp * (fp + 2 * ps) / (s * s) / 100;
      x.dw[1][1] = -fp * fp / (s * s);
      x.dk[1][0] = 1 / vp / 100;
      x.dk[1][1] = 1 / vp;
      x.dk[1][2] = -s / (vp * vp);
      break;
    }
  }
  return x;
}

// Lists of unequal length are cut to the shorter. c_ and s_ are sized from t_, so the class must
// declare t_ before them.
PlasmaInput::PlasmaInput(const Curve& aif)
    : t_(std::min(aif.time_s.size(), aif.concentration_mM.size())),
      c_(aif.concentration_mM.begin(), aif.concentration_mM.begin() + static_cast<std::ptrdiff_t>(t_.size())),
      s_(t_.size()) {
  for (std::size_t i = 0; i < t_.size(); ++i) t_[i] = aif.time_s[i] * kMinutesPerSecond;
  // Slopes are in mM per min; neighbouring sample times must differ.
  for (std::size_t i = 0; i + 1 < t_.size(); ++i) s_[i] = (c_[i + 1] - c_[i]) / (t_[i + 1] - t_[i]);
  if (!s_.empty()) s_.back() = 0;  // the last value holds after the last sample
}

// tau is in minutes and must ascend, since the walk along the input never turns back. Kernel kk's
// value at time i goes to f[kk * n + i]. g receives the convolution with t exp(-k t), which is
// minus the derivative of f by k. g, cp and slope may be null.
void PlasmaInput::convolve(std::span<const double> tau, int kernels, const double* k, double* f, double* g, double* cp,
                           double* slope) const {
  const std::size_t n = tau.size(), m = t_.size();
  double F[2] = {0, 0}, G[2] = {0, 0};
  MomentCache cache[2] = {MomentCache(kernels > 0 ? k[0] : 0), MomentCache(kernels > 1 ? k[1] : 0)};
  std::size_t j = 0;  // the piece [t_[j], t_[j + 1]) holds pos; j = m - 1 after the last sample
  double pos = m ? t_[0] : 0, cpos = m ? c_[0] : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double q = tau[i];
    // Before the first sample the input counts as 0; pos stays at t_[0], so the first later time
    // starts integrating there.
    if (m == 0 || q < t_[0]) {
      for (int kk = 0; kk < kernels; ++kk) {
        f[kk * n + i] = 0;
        if (g) g[kk * n + i] = 0;
      }
      if (cp) cp[i] = 0;
      if (slope) slope[i] = 0;
      continue;
    }
    while (pos < q) {
      // Each step stops at the next input sample or at q, whichever comes first, so that Cp is
      // linear within it.
      const bool node = j + 1 < m && t_[j + 1] <= q;
      const double next = node ? t_[j + 1] : q;
      const double cnext = node ? c_[j + 1] : c_[j] + s_[j] * (next - t_[j]);
      const double length = next - pos, rise = cnext - cpos;
      for (int kk = 0; kk < kernels; ++kk) {
        const Moments& mm = cache[kk].at(length);
        const double before = F[kk];
        // The old integral decays over the step and the new piece is added, with Cp written
        // backwards from its end as cnext - rise * w. Check at rate 0: Cp going from 1 to 3 over a
        // length of 2 gives 2 * (3 - 2 * 0.5) = 4, the trapezoid's area.
        F[kk] = mm.e * before + length * (cnext * mm.i0 - rise * mm.i1);
        // Everything integrated earlier is now older by length, which adds length times the old F;
        // hence the copy taken before F was updated.
        if (g) G[kk] = mm.e * (G[kk] + length * before) + length * length * (cnext * mm.i1 - rise * mm.i2);
      }
      pos = next;
      cpos = cnext;
      if (node) ++j;
    }
    for (int kk = 0; kk < kernels; ++kk) {
      f[kk * n + i] = F[kk];
      if (g) g[kk * n + i] = G[kk];
    }
    if (cp) cp[i] = cpos;
    // At a sample time j has already moved on, so this is the slope of the piece that follows.
    if (slope) slope[i] = s_[j];
  }
}

void evaluate(Model model, const Parameters& p, const Curve& aif, std::span<const double> times_s,
              std::span<double> out_mM) {
  const std::size_t n = times_s.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // convolve needs ascending times; order maps each sorted position back to the caller's.
  // Subtracting one delay from all of them leaves the sorting intact.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return times_s[a] < times_s[b]; });
  std::vector<double> tau(n), f(2 * n), cp(n);
  for (std::size_t i = 0; i < n; ++i) tau[i] = (times_s[order[i]] - p.delay_s) * kMinutesPerSecond;
  const KernelExpansion x = expandModel(model, p);
  PlasmaInput(aif).convolve(tau, x.kernels, x.k, f.data(), nullptr, cp.data(), nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    double c = x.v * cp[i];
    for (int kk = 0; kk < x.kernels; ++kk) c += x.w[kk] * f[kk * n + i];
    out_mM[order[i]] = c;
  }
}

std::vector<double> evaluate(Model model, const Parameters& p, const Curve& aif, std::span<const double> times_s) {
  std::vector<double> out(times_s.size());
  evaluate(model, p, aif, times_s, out);
  return out;
}

// The formulas divide by ve, vp and fp + ps with no floor, so the divisors a model uses must be
// above 0.
std::vector<double> evaluateReference(Model model, const Parameters& p, const Curve& aif,
                                      std::span<const double> times_s, double step_s) {
  // The impulse response h(tau), tau in min, and the weight of Cp(t) itself, as published.
  const double kt = p.Ktrans_per_min, ve = p.ve, vp = p.vp, fp = p.Fp_ml_per_100ml_per_min / 100, ps = p.PS_per_min;
  double direct = 0;
  auto h = [&](double tau) -> double {
    switch (model) {
      case Model::Tofts:
      case Model::ExtendedTofts:
        return kt * std::exp(-(kt / ve) * tau);
      case Model::Patlak:
        return kt;
      case Model::TwoCompartmentExchange: {
        const double a = (fp + ps) / vp + ps / ve;
        const double root = std::sqrt(a * a - 4 * fp * ps / (vp * ve));
        const double kPlus = (a + root) / 2, kMinus = (a - root) / 2;
        const double A = (fp / vp - kMinus) / (kPlus - kMinus);
        return fp * (A * std::exp(-kPlus * tau) + (1 - A) * std::exp(-kMinus * tau));
      }
      case Model::TwoCompartmentUptake: {
        const double E = ps / (fp + ps);
        return fp * (E + (1 - E) * std::exp(-(fp + ps) * tau / vp));
      }
    }
    return 0;
  };
  // The exchange and uptake models get no direct term: their kernels already include the plasma's
  // share.
  if (model == Model::ExtendedTofts || model == Model::Patlak) direct = vp;
  if (times_s.empty() || aif.time_s.empty()) return std::vector<double>(times_s.size(), 0.0);

  // Nodes of the integration over u (s): a regular grid from the delayed input's first
  // sample, with the input's own samples among them so that its kinks fall on nodes.
  const double start = aif.time_s.front() + p.delay_s, end = *std::max_element(times_s.begin(), times_s.end());
  std::vector<double> nodes;
  // Each node is computed from its index, so rounding does not pile up over many steps; step_s
  // must be above 0 for the loop to end.
  for (double u = start; u < end; u = start + step_s * static_cast<double>(nodes.size())) nodes.push_back(u);
  for (double t : aif.time_s) {
    if (t + p.delay_s > start && t + p.delay_s < end) nodes.push_back(t + p.delay_s);
  }
  std::sort(nodes.begin(), nodes.end());
  // u - delay_s can round to just below the first sample, so it is held there.
  auto cp = [&](double u) { return valueAt(aif, std::max(u - p.delay_s, aif.time_s.front())); };

  std::vector<double> out;
  for (double t : times_s) {
    if (t < start) {
      out.push_back(0);
      continue;
    }
    double sum = 0;
    // The last interval is cut at t: nodes 0, 0.01 and 0.02 with t = 0.025 end in a piece half as
    // wide.
    for (std::size_t i = 0; i < nodes.size() && nodes[i] < t; ++i) {
      const double u0 = nodes[i], u1 = i + 1 < nodes.size() ? std::min(nodes[i + 1], t) : t;
      const double f0 = cp(u0) * h((t - u0) / 60), f1 = cp(u1) * h((t - u1) / 60);
      sum += (u1 - u0) / 60 * (f0 + f1) / 2;
    }
    out.push_back(sum + direct * valueAt(aif, t - p.delay_s));
  }
  return out;
}

}  // namespace vantrel::pk
