#pragma once

// Fitting a model to a tissue curve: unweighted least squares over all tissue points within
// the bounds of models.h, by Levenberg-Marquardt with analytic Jacobians projected onto the
// bounds, from several starts (the fixed start, a linear estimate where the model has one,
// a few more); the lowest-cost point found is reported.

#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "pk/curve.h"
#include "pk/models.h"

namespace vantrel::pk {

struct FitResult {
  Parameters parameters;   // the model's own parameters, the rest 0 (delay_s 0 unless fitted)
  double rmse_mM = 0;      // root mean square residual over the tissue points
  bool converged = false;  // the best start's iterations met the stopping test
  int evaluations = 0;     // model evaluations spent, over all starts
};

/// One model, one plasma input and one set of tissue times, fitted to many curves (the
/// pixels of a map) without allocating after construction. Not shared between threads:
/// make one per thread (construction copies what it needs; nothing is shared).
class Fitter {
 public:
  /// `aif` and `times_s` must pass checkFitInputs.
  Fitter(Model model, const Curve& aif, std::vector<double> times_s, bool fitDelay);
  ~Fitter();
  Fitter(Fitter&&) noexcept;
  Fitter& operator=(Fitter&&) noexcept;
  Fitter(const Fitter&);
  Fitter& operator=(const Fitter&);

  /// Fits the tissue concentrations `tissue_mM` (one per time). Non-finite values give a
  /// result with NaN parameters and rmse, not converged.
  FitResult fit(std::span<const double> tissue_mM);

  Model model() const;
  bool fitsDelay() const;
  /// The tissue times the fitter was made for.
  std::span<const double> times_s() const;
  /// The model curve of `p` at the fitter's times (for plots and residuals).
  std::vector<double> curve(const Parameters& p) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Refused, naming which, unless the tissue times and the AIF pass checkCurve (3 points or
/// more), the tissue times strictly increasing.
Status checkFitInputs(const Curve& tissue, const Curve& aif);

/// checkFitInputs, then one fit (`pk fit`).
Result<FitResult> fitCurve(Model model, const Curve& tissue, const Curve& aif, bool fitDelay);

}  // namespace vantrel::pk
