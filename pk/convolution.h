#pragma once

// The exact convolution behind the models (used by models.cpp and fit.cpp): a plasma input
// read piecewise linearly, convolved with exp(-k t) kernels by a recursion over its linear
// pieces, and the expansion of each model into such kernels with the derivatives of their
// weights and rates. Times here are in minutes, the models' own unit.

#include <span>
#include <vector>

#include "pk/curve.h"
#include "pk/models.h"

namespace vantrel::pk {

/// C(tau) = sum_j w[j] F_j(tau) + v Cp(tau), F_j = integral of Cp(u) exp(-k[j] (tau - u)) du.
struct KernelExpansion {
  int kernels = 0;
  double w[2] = {0, 0};
  double k[2] = {0, 0};  // per min
  double v = 0;
  // d/d theta of each, theta the model's parameters in modelParameters order, in their own units.
  double dw[2][5] = {};
  double dk[2][5] = {};
  double dv[5] = {};
};

/// The expansion of `model` at `p`. A divisor (ve, vp, Fp + PS) at 0 is taken as a tiny
/// positive value, which gives the model's limit.
KernelExpansion expandModel(Model model, const Parameters& p);

/// The plasma input in minutes, ready for repeated convolutions.
class PlasmaInput {
 public:
  PlasmaInput() = default;
  explicit PlasmaInput(const Curve& aif);

  /// For each of the `tau` (min, increasing): F_j and, when `g` is given, G_j (the integral
  /// of Cp(u) (tau - u) exp(-k[j] (tau - u)) du, -dF_j/dk) for the `kernels` rates `k`,
  /// Cp(tau) into `cp` and its slope (per min, the right-hand one) into `slope` when given.
  /// Arrays are laid out [kernel][point].
  void convolve(std::span<const double> tau, int kernels, const double* k, double* f, double* g, double* cp,
                double* slope) const;

  bool empty() const { return t_.empty(); }

 private:
  std::vector<double> t_, c_, s_;  // times (min), values, slope of the piece starting there
};

}  // namespace vantrel::pk
