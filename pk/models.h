#pragma once

// The tracer-kinetic models: tofts, extended-tofts, patlak, 2cxm, 2cum. Each is evaluated
// exactly for a piecewise-linear plasma input Cp (read as valueAt reads a Curve), by a
// recursive convolution that integrates the exponential kernels exactly on each linear
// piece: O(samples) per evaluation. evaluateReference is the plain fine-grid numerical
// convolution of the published formulas that the fast path is held to.
//
// Units as the command line's: time s, concentration mM, Ktrans and PS per min, Fp
// ml/100 ml/min, ve and vp fractions. delay_s shifts the input: the model uses Cp(t - delay_s).

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pk/curve.h"

namespace vantrel::pk {

enum class Model { Tofts, ExtendedTofts, Patlak, TwoCompartmentExchange, TwoCompartmentUptake };

/// "tofts", "extended-tofts", "patlak", "2cxm", "2cum".
const char* modelName(Model model);
/// The model of a name modelName gives; none for any other text.
std::optional<Model> modelFromName(std::string_view name);

enum class Parameter { Ktrans, ve, vp, Fp, PS, Delay };

/// The output key: "Ktrans_per_min", "ve", "vp", "Fp_ml_per_100ml_per_min", "PS_per_min", "delay_s".
const char* outputKey(Parameter parameter);

struct ParameterBounds {
  double lower;
  double upper;
};
/// The fit's bounds: Ktrans [0,5], ve [0,1], vp [0,1], Fp [0,200], PS [0,5], delay [-10,10].
ParameterBounds bounds(Parameter parameter);
/// The first start of a fit: Ktrans 0.6, ve 0.2, vp 0.01, Fp 20, PS 0.035, delay 0.
double startValue(Parameter parameter);

/// The parameters `model` has, in the order of its output keys (the delay not among them).
std::span<const Parameter> modelParameters(Model model);

struct Parameters {
  double Ktrans_per_min = 0;
  double ve = 0;
  double vp = 0;
  double Fp_ml_per_100ml_per_min = 0;
  double PS_per_min = 0;
  double delay_s = 0;

  /// The value of `parameter`.
  double get(Parameter parameter) const;
  /// Sets `parameter` to `value`.
  void set(Parameter parameter, double value);
};

/// C(t) in mM at each of `times_s` (any order) into `out_mM` (as many), for plasma input
/// `aif`, exact for its piecewise-linear reading. `aif` must pass checkCurve with 1 point or more.
/// A parameter a model divides by (ve, vp) at 0 gives the model's limit there.
void evaluate(Model model, const Parameters& p, const Curve& aif, std::span<const double> times_s,
              std::span<double> out_mM);
/// evaluate into a new vector.
std::vector<double> evaluate(Model model, const Parameters& p, const Curve& aif, std::span<const double> times_s);

/// The same by trapezoidal numerical convolution of Cp(u - delay) with the model's impulse
/// response on a grid of `step_s` (plus the input's own sample times): slow, for tests.
std::vector<double> evaluateReference(Model model, const Parameters& p, const Curve& aif,
                                      std::span<const double> times_s, double step_s = 0.01);

}  // namespace vantrel::pk
