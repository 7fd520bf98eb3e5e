#pragma once

// Spoiled gradient echo relaxometry: T1 from variable flip angles, and signal to
// contrast-agent concentration. Angles in degrees, TR and T1 in s, R1 per s, r1 per mM per s.

#include <span>
#include <vector>

#include "base/error.h"

namespace vantrel::pk {

/// S(alpha) = S0 sin(alpha) (1 - E1) / (1 - E1 cos(alpha)), E1 = exp(-TR R1).
double spoiledGradientEchoSignal(double S0, double R1_per_s, double flipAngle_deg, double tr_s);

struct T1Fit {
  double R1_per_s = 0;
  double S0 = 0;  // signal at full relaxation, signal units
  bool converged = false;
};

/// Refused unless there are 2 flip angles or more, as many signals, TR > 0, every angle in
/// (0, 90] and every value finite.
Status checkT1Inputs(std::span<const double> flipAngles_deg, double tr_s, std::span<const double> signals);

/// checkT1Inputs, then the unweighted non-linear least-squares fit of S0 and R1 to the
/// signals, started from the linear (DESPOT1) estimate.
Result<T1Fit> fitT1(std::span<const double> flipAngles_deg, double tr_s, std::span<const double> signals);

/// S0 of the signal equation from the baseline signal Sb: Sb (1 - E10 cos a)/(sin a (1 - E10)),
/// E10 = exp(-TR/T10). No checks: for per-pixel use after the inputs are checked once.
double fullRelaxationSignal(double baseline, double flipAngle_deg, double tr_s, double t10_s);

/// The concentration in mM of one signal given S0 (fullRelaxationSignal); NaN where E1 <= 0
/// or is not finite (no concentration gives that signal). No checks, for per-pixel use.
double concentrationOfSignal(double signal, double S0, double flipAngle_deg, double tr_s, double t10_s,
                             double r1_per_mM_per_s);

/// Concentration in mM of each signal: baseline Sb the mean of the first `baseline` signals,
/// S0 = Sb (1 - E10 cos a)/(sin a (1 - E10)), E1 = (S0 sin a - S)/(S0 sin a - S cos a),
/// R1 = -ln(E1)/TR, C = (R1 - 1/T10)/r1. Refused when baseline < 1 or more than the signals,
/// Sb <= 0, a point's E1 <= 0 (or not finite), TR, T10 or r1 <= 0, the angle outside (0, 90],
/// or a value not finite.
Result<std::vector<double>> concentrationFromSignal(std::span<const double> signals, double flipAngle_deg, double tr_s,
                                                    double t10_s, double r1_per_mM_per_s, int baseline);

}  // namespace vantrel::pk
