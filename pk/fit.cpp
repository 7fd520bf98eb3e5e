/*
 * Fits the parameters of a tracer model to a measured tissue curve by nonlinear least squares.
 * Fitter::Impl prepares the plasma input, bounds and work arrays once; fit then scores many
 * starting points and refines two of them with levenbergMarquardt. Costs and derivatives both come
 * from run, which expands the model into exponential kernels and convolves these with the plasma
 * input. Fits write to the shared work arrays, so threads need a Fitter each; a copy has arrays of
 * its own. Times are in seconds outside and in minutes in the convolutions.
 */
#include "pk/fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "pk/convolution.h"
#include "pk/least_squares.h"

namespace vantrel::pk {

namespace {

constexpr double kMinutesPerSecond = 1.0 / 60;

// The lower bounds the fit works with: where a model divides by a parameter, a value far
// below any measurable one instead of 0.
double workingLower(Model model, Parameter p) {
  // expandModel copes with a divisor of 0 by itself; these floors keep the search away from that
  // limit.
  const bool divides =
      (p == Parameter::ve && model != Model::Patlak) ||
      (p == Parameter::vp && (model == Model::TwoCompartmentExchange || model == Model::TwoCompartmentUptake)) ||
      p == Parameter::Fp;
  if (!divides) return bounds(p).lower;
  return p == Parameter::Fp ? 1e-3 : 1e-4;
}

// Solves the small normal equations of a linear least-squares start; false when singular.
template <int N>
bool solveLinear(const std::array<std::array<double, N>, N>& a, const std::array<double, N>& b,
                 std::array<double, N>& x) {
  Eigen::Matrix<double, N, N> m;
  Eigen::Matrix<double, N, 1> v;
  for (int i = 0; i < N; ++i) {
    v(i) = b[i];
    for (int j = 0; j < N; ++j) m(i, j) = a[i][j];
  }
  // Full pivoting reveals the rank. A plasma input of zeros, for example, leaves an empty column
  // and so no solution.
  const auto lu = m.fullPivLu();
  if (!lu.isInvertible()) return false;
  const Eigen::Matrix<double, N, 1> s = lu.solve(v);
  for (int i = 0; i < N; ++i) x[i] = s(i);
  // One NaN or infinity among the components makes the sum non-finite. x has been written by then,
  // so the caller must drop it on false.
  return std::isfinite(s.sum());
}

}  // namespace

struct Fitter::Impl {
  Model model;
  bool fitDelay;
  // A view of the storage behind modelParameters, not a copy. Its order is the order of x, of the
  // bounds and of the derivative columns.
  std::span<const Parameter> names;  // the model's parameters; the delay follows when fitted
  int np = 0;
  // Kept in seconds beside the converted input because Fitter::curve passes it to evaluate.
  Curve aif;
  PlasmaInput input;
  std::vector<double> times;  // s
  // Scratch space that run and linearStart overwrite; nothing in it outlives the next evaluation.
  std::vector<double> tau, f, g, cp, slope, integral;
  // Borrowed from the caller by fit, which must set it before the first call of cost or
  // linearStart.
  const double* data = nullptr;
  double lower[kMaxParameters], upper[kMaxParameters];

  Impl(Model m, const Curve& plasma, std::vector<double> t, bool delay)
      : model(m), fitDelay(delay), names(modelParameters(m)), aif(plasma), input(plasma), times(std::move(t)) {
    np = static_cast<int>(names.size()) + (fitDelay ? 1 : 0);
    const std::size_t n = times.size();
    tau.resize(n);
    // Two rows of n points, as a KernelExpansion has at most two kernels; kernel k at point i is
    // at k * n + i.
    f.resize(2 * n);
    g.resize(2 * n);
    cp.resize(n);
    slope.resize(n);
    integral.resize(n);
    // Without a fitted delay these values stay for good, since shift then returns at once.
    for (std::size_t i = 0; i < n; ++i) tau[i] = times[i] * kMinutesPerSecond;
    for (std::size_t i = 0; i < names.size(); ++i) {
      lower[i] = workingLower(model, names[i]);
      upper[i] = bounds(names[i]).upper;
    }
    if (fitDelay) {
      lower[np - 1] = bounds(Parameter::Delay).lower;
      upper[np - 1] = bounds(Parameter::Delay).upper;
    }
  }

  Parameters parameters(const double* x) const {
    Parameters p;
    for (std::size_t i = 0; i < names.size(); ++i) p.set(names[i], x[i]);
    if (fitDelay) p.delay_s = x[np - 1];
    return p;
  }

  void shift(double delay_s) {
    if (!fitDelay) return;
    // A later arrival means reading the model earlier: 30 s with a delay of 6 s gives tau = 0.4
    // min.
    for (std::size_t i = 0; i < times.size(); ++i) tau[i] = (times[i] - delay_s) * kMinutesPerSecond;
  }

  // The model at x into `f` row 0 (as the curve), with the convolutions kept for the Jacobian.
  double cost(const double* x) { return run(x, nullptr, nullptr); }
  // Fills jtj, a full np by np matrix, and jtr. The residual is data minus model and the rows are
  // derivatives of the model, so jtr points downhill in cost.
  double normalEquations(const double* x, double* jtj, double* jtr) { return run(x, jtj, jtr); }

  double run(const double* x, double* jtj, double* jtr) {
    const Parameters p = parameters(x);
    const KernelExpansion e = expandModel(model, p);
    shift(p.delay_s);
    const std::size_t n = times.size();
    const bool jacobian = jtj != nullptr;
    // The derivative integrals and the slope are requested just when used, which keeps plain cost
    // evaluations cheap.
    input.convolve(tau, e.kernels, e.k, f.data(), jacobian ? g.data() : nullptr, cp.data(),
                   jacobian && fitDelay ? slope.data() : nullptr);
    const int nm = static_cast<int>(names.size());
    if (jacobian) {
      // The point loop adds to both arrays, so old contents would leak into the sums.
      std::fill(jtj, jtj + np * np, 0.0);
      std::fill(jtr, jtr + np, 0.0);
    }
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double c = e.v * cp[i];
      for (int k = 0; k < e.kernels; ++k) c += e.w[k] * f[k * n + i];
      const double r = data[i] - c;
      sum += r * r;
      if (!jacobian) continue;
      double row[kMaxParameters];
      for (int q = 0; q < nm; ++q) {
        double d = e.dv[q] * cp[i];
        // The product rule on w F, with dF/dk = -G: a parameter acts through the weight and
        // through the rate.
        for (int k = 0; k < e.kernels; ++k) d += e.dw[k][q] * f[k * n + i] - e.w[k] * e.dk[k][q] * g[k * n + i];
        row[q] = d;
      }
      if (fitDelay) {
        // C(t) = M(t - delay): dC/d delay = -M'(t - delay), M' = sum w (Cp - k F) + v Cp'.
        double slopeOfModel = e.v * slope[i];
        for (int k = 0; k < e.kernels; ++k) slopeOfModel += e.w[k] * (cp[i] - e.k[k] * f[k * n + i]);
        // The slope is per minute and the delay in seconds, hence the factor.
        row[np - 1] = -slopeOfModel * kMinutesPerSecond;
      }
      for (int a = 0; a < np; ++a) {
        jtr[a] += row[a] * r;
        for (int b = 0; b <= a; ++b) jtj[a * np + b] += row[a] * row[b];
      }
    }
    if (jacobian) {
      // The loop above fills the lower triangle; this mirrors it.
      for (int a = 0; a < np; ++a)
        for (int b = a + 1; b < np; ++b) jtj[a * np + b] = jtj[b * np + a];
    }
    // A NaN cost would break the ordering that std::sort needs and could win no comparison;
    // infinity simply ranks last.
    return std::isfinite(sum) ? sum : std::numeric_limits<double>::infinity();
  }

  // The linearised model (Murase's form for the Tofts models, Patlak's own) solved by linear
  // least squares at the given delay, into x; false where the model has none or it fails.
  bool linearStart(double delay_s, double* x) {
    // For the extended Tofts model the linear form is C = (Ktrans + kep vp) * integral of Cp - kep
    // * integral of C + vp Cp, with kep = Ktrans / ve. Tofts lacks the vp terms and Patlak the kep
    // terms.
    if (model != Model::Tofts && model != Model::ExtendedTofts && model != Model::Patlak) return false;
    shift(delay_s);
    const std::size_t n = times.size();
    // With a rate of 0 the kernel is 1 throughout, so the convolution is the plain integral.
    const double zero = 0;
    input.convolve(tau, 1, &zero, f.data(), nullptr, cp.data(), nullptr);  // f = integral of Cp
    integral[0] = 0;
    // Trapezoids, in mM min: values 1 and 3 at 0 s and 60 s add 2. The first entry is 0, so what
    // came before the first sample is left out.
    for (std::size_t i = 1; i < n; ++i)
      integral[i] = integral[i - 1] + (times[i] - times[i - 1]) * kMinutesPerSecond * (data[i] + data[i - 1]) / 2;
    const bool tofts = model != Model::Patlak, withVp = model != Model::Tofts;
    // Columns: integral of Cp, -integral of C (Tofts), Cp (vp).
    std::array<std::array<double, 3>, 3> a{};
    std::array<double, 3> b{}, s{};
    for (std::size_t i = 0; i < n; ++i) {
      const double col[3] = {f[i], tofts ? -integral[i] : 0, withVp ? cp[i] : 0};
      for (int r = 0; r < 3; ++r) {
        b[r] += col[r] * data[i];
        for (int c = 0; c < 3; ++c) a[r][c] += col[r] * col[c];
      }
    }
    // A column the model lacks is all zeros and would make the matrix singular. A 1 on its
    // diagonal, with 0 on the right-hand side, sets that unknown to 0.
    if (!tofts) a[1][1] = 1;
    if (!withVp) a[2][2] = 1;
    if (!solveLinear<3>(a, b, s)) return false;
    // The first coefficient of extended Tofts still contains kep vp. A solution of 0.30, 0.5 and
    // 0.1 gives Ktrans = 0.30 - 0.05 = 0.25 and ve = 0.25 / 0.5 = 0.5.
    const double kep = s[1], vp = s[2], ktrans = tofts && withVp ? s[0] - kep * vp : s[0];
    Parameters p;
    p.Ktrans_per_min = ktrans;
    p.ve = kep > 0 ? ktrans / kep : 1;
    p.vp = vp;
    for (std::size_t i = 0; i < names.size(); ++i) x[i] = p.get(names[i]);
    if (fitDelay) x[np - 1] = delay_s;
    // clamp would pass NaN through, so non-finite values become 0 first.
    for (int i = 0; i < np; ++i) x[i] = std::clamp(std::isfinite(x[i]) ? x[i] : 0.0, lower[i], upper[i]);
    return true;
  }

  FitResult fit(std::span<const double> tissue) {
    FitResult result;
    const std::size_t n = times.size();
    // A wrong length, an empty curve or a non-finite value gives NaN parameters and no error, so
    // callers looping over many curves can carry on.
    bool finite = tissue.size() == n && n > 0;
    for (std::size_t i = 0; finite && i < n; ++i) finite = std::isfinite(tissue[i]);
    if (!finite) {
      const double nan = std::numeric_limits<double>::quiet_NaN();
      result.parameters = {nan, nan, nan, nan, nan, nan};
      result.rmse_mM = nan;
      return result;
    }
    data = tissue.data();

    // Candidate starts, each scored by its cost: the fixed start, the linear estimates and a
    // coarse grid over the physiological range, at a few delays when the delay is fitted.
    struct Start {
      double x[kMaxParameters];
      double cost;
    };
    // Room for four model parameters at 3 grid values each and 5 delays, which is 405, plus 8 for
    // the fixed start and at most 5 linear ones.
    constexpr int kMaxStarts = 3 * 3 * 3 * 3 * 5 + 8;
    Start starts[kMaxStarts];
    int count = 0;
    auto add = [&](const double* x) {
      if (count == kMaxStarts) return;
      Start& s = starts[count++];
      std::copy(x, x + np, s.x);
      // Clamped before scoring, so the cost belongs to the point the search would start from.
      for (int i = 0; i < np; ++i) s.x[i] = std::clamp(s.x[i], lower[i], upper[i]);
      s.cost = cost(s.x);
    };
    double fixed[kMaxParameters];
    for (std::size_t i = 0; i < names.size(); ++i) fixed[i] = startValue(names[i]);
    if (fitDelay) fixed[np - 1] = startValue(Parameter::Delay);
    // Must be added first: the sort below leaves entry 0 alone so that the fixed start is tried
    // whatever its cost.
    add(fixed);
    const double delays0[] = {0};
    const double delays5[] = {-8, -4, 0, 4, 8};
    const std::span<const double> delays = fitDelay ? std::span<const double>(delays5) : delays0;
    for (double d : delays) {
      double x[kMaxParameters];
      if (linearStart(d, x)) add(x);
    }
    auto gridOf = [&](Parameter p) -> std::span<const double> {
      static constexpr double ktrans[] = {0.05, 0.25, 1.0}, ve[] = {0.1, 0.3, 0.6}, vp[] = {0.02, 0.08, 0.25},
                              fp[] = {10, 40, 120}, ps[] = {0.03, 0.15, 0.6};
      switch (p) {
        case Parameter::Ktrans:
          return ktrans;
        case Parameter::ve:
          return ve;
        case Parameter::vp:
          return vp;
        case Parameter::Fp:
          return fp;
        case Parameter::PS:
          return ps;
        case Parameter::Delay:
          break;
      }
      return {};
    };
    {
      const int nm = static_cast<int>(names.size());
      // Counts through the grid like an odometer, one digit per parameter, the first turning
      // fastest. Two parameters give (0,0), (1,0), (2,0), (0,1) and so on, 9 points in all.
      int digits[kMaxParameters] = {};
      while (true) {
        for (double d : delays) {
          double x[kMaxParameters];
          for (int i = 0; i < nm; ++i) x[i] = gridOf(names[i])[digits[i]];
          if (fitDelay) x[np - 1] = d;
          add(x);
        }
        int i = 0;
        while (i < nm && ++digits[i] == static_cast<int>(gridOf(names[i]).size())) digits[i++] = 0;
        // A carry out of the last digit means the grid is done.
        if (i == nm) break;
      }
    }

    // Levenberg-Marquardt from the fixed start and from the best other.
    std::sort(starts + 1, starts + count, [](const Start& a, const Start& b) { return a.cost < b.cost; });
    double best[kMaxParameters];
    double bestCost = std::numeric_limits<double>::infinity();
    const int runs = std::min(count, 2);
    for (int s = 0; s < runs; ++s) {
      double x[kMaxParameters];
      std::copy(starts[s].x, starts[s].x + np, x);
      const LeastSquaresOutcome o = levenbergMarquardt(*this, np, x, lower, upper, 200);
      result.evaluations += o.evaluations;
      // The first run is taken even at infinite cost, as otherwise best would stay unset.
      if (o.cost < bestCost || s == 0) {
        bestCost = o.cost;
        std::copy(x, x + np, best);
        result.converged = o.converged;
      }
    }
    result.evaluations += count;
    result.parameters = parameters(best);
    // Divided by the number of points, not reduced by the number of parameters: a cost of 0.36
    // over 36 points gives 0.1 mM.
    result.rmse_mM = std::sqrt(bestCost / static_cast<double>(n));
    return result;
  }
};

Fitter::Fitter(Model model, const Curve& aif, std::vector<double> times_s, bool fitDelay)
    : impl_(std::make_unique<Impl>(model, aif, std::move(times_s), fitDelay)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Fitter::~Fitter() = default;
Fitter::Fitter(Fitter&&) noexcept = default;
Fitter& Fitter::operator=(Fitter&&) noexcept = default;
// A deep copy. Neither this nor the methods below may be used on a moved-from Fitter, whose impl_
// is null.
Fitter::Fitter(const Fitter& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Fitter& Fitter::operator=(const Fitter& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}

FitResult Fitter::fit(std::span<const double> tissue_mM) { return impl_->fit(tissue_mM); }
Model Fitter::model() const { return impl_->model; }
bool Fitter::fitsDelay() const { return impl_->fitDelay; }
// A view into Impl, which ends when this Fitter is destroyed or assigned to.
std::span<const double> Fitter::times_s() const { return impl_->times; }
// Goes through evaluate, not the work arrays, so it leaves the state of the fit untouched.
std::vector<double> Fitter::curve(const Parameters& p) const {
  return evaluate(impl_->model, p, impl_->aif, impl_->times);
}

Status checkFitInputs(const Curve& tissue, const Curve& aif) {
  if (Status ok = checkCurve(tissue, "the tissue curve"); !ok) return ok;
  return checkCurve(aif, "the AIF");
}

// Checks first, as Fitter reports bad tissue data just as NaN. To fit many curves with the same
// times and AIF, keep one Fitter instead of repeating its setup here.
Result<FitResult> fitCurve(Model model, const Curve& tissue, const Curve& aif, bool fitDelay) {
  if (Status ok = checkFitInputs(tissue, aif); !ok) return std::move(ok).error();
  Fitter fitter(model, aif, tissue.time_s, fitDelay);
  return fitter.fit(tissue.concentration_mM);
}

}  // namespace vantrel::pk
