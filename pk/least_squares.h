#pragma once

// Small dense bounded least squares (used by fit.cpp and relaxation.cpp): Levenberg-Marquardt
// on the normal equations, each step projected onto the bounds, parameters held at a bound
// their gradient pushes against left out of the step. At most kMaxParameters parameters;
// nothing is allocated.

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

namespace vantrel::pk {

constexpr int kMaxParameters = 6;

struct LeastSquaresOutcome {
  double cost = 0;  // sum of squared residuals at the point returned
  bool converged = false;
  int evaluations = 0;
};

/// Minimises the problem's sum of squares from `x` (np values, moved into the bounds first).
/// Problem: `double cost(const double* x)` the sum of squares; `double normalEquations(const
/// double* x, double* jtj, double* jtr)` the same, filling J'J (np x np, row-major) and J'r,
/// J the model's Jacobian, r = data - model.
template <class Problem>
LeastSquaresOutcome levenbergMarquardt(Problem& problem, int np, double* x, const double* lower, const double* upper,
                                       int maxIterations = 100) {
  using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kMaxParameters, kMaxParameters>;
  using Vector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kMaxParameters, 1>;
  LeastSquaresOutcome out;
  for (int p = 0; p < np; ++p) x[p] = std::clamp(x[p], lower[p], upper[p]);
  // The trial point's normal equations are made with its cost: most steps are taken, and
  // then the Jacobian is not evaluated again.
  double jtj[kMaxParameters * kMaxParameters], jtr[kMaxParameters], trial[kMaxParameters];
  double trialJtj[kMaxParameters * kMaxParameters], trialJtr[kMaxParameters];
  double cost = problem.normalEquations(x, jtj, jtr);
  ++out.evaluations;
  if (!std::isfinite(cost)) return {cost, false, out.evaluations};
  double lambda = 1e-3;
  for (int iteration = 0; iteration < maxIterations; ++iteration) {
    int index[kMaxParameters], nf = 0;
    for (int p = 0; p < np; ++p) {
      const bool heldLow = x[p] <= lower[p] && jtr[p] <= 0, heldHigh = x[p] >= upper[p] && jtr[p] >= 0;
      if (!heldLow && !heldHigh) index[nf++] = p;
    }
    if (nf == 0 || cost == 0) return {cost, true, out.evaluations};
    Matrix a(nf, nf);
    Vector b(nf);
    double largest = 0;
    for (int i = 0; i < nf; ++i) largest = std::max(largest, jtj[index[i] * np + index[i]]);
    for (int i = 0; i < nf; ++i) {
      b(i) = jtr[index[i]];
      for (int j = 0; j < nf; ++j) a(i, j) = jtj[index[i] * np + index[j]];
    }
    while (true) {
      Matrix damped = a;
      // Marquardt's scaling, with a floor for a parameter the curve does not depend on here.
      for (int i = 0; i < nf; ++i) damped(i, i) += lambda * std::max(a(i, i), 1e-12 * largest + 1e-300);
      const Vector step = damped.ldlt().solve(b);
      std::copy(x, x + np, trial);
      bool moved = false, small = true;
      for (int i = 0; i < nf; ++i) {
        const int p = index[i];
        const double value = std::clamp(x[p] + (std::isfinite(step(i)) ? step(i) : 0.0), lower[p], upper[p]);
        moved = moved || value != x[p];
        small = small && std::abs(value - x[p]) <= 1e-9 * (std::abs(x[p]) + 1e-6);
        trial[p] = value;
      }
      const double trialCost = moved ? problem.normalEquations(trial, trialJtj, trialJtr) : cost;
      if (moved) ++out.evaluations;
      if (trialCost < cost) {
        // A tiny gain means a minimum only when the step was not held short by the damping.
        const bool done = small || ((cost - trialCost) <= 1e-10 * cost && lambda <= 1);
        std::copy(trial, trial + np, x);
        std::copy(trialJtj, trialJtj + np * np, jtj);
        std::copy(trialJtr, trialJtr + np, jtr);
        cost = trialCost;
        lambda = std::max(lambda * 0.2, 1e-12);
        if (done) return {cost, true, out.evaluations};
        break;
      }
      lambda *= 8;
      // No step lowers the cost any more: a minimum, to the precision of the arithmetic.
      if (lambda > 1e14 || small) return {cost, true, out.evaluations};
    }
  }
  return {cost, false, out.evaluations};
}

}  // namespace vantrel::pk
