// Variable-flip-angle T1 and signal to concentration, on signals made here from the spoiled
// gradient echo equation, and their refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "pk/relaxation.h"

namespace vantrel::pk {
namespace {

// Takes the angle in degrees, tr in seconds and r1 per second. With s0 3000, r1 1, 10 degrees and
// tr 0.005, e is 0.995012 and the signal is 129.239.
double spgr(double s0, double r1, double angle_deg, double tr) {
  const double a = angle_deg * std::numbers::pi / 180, e = std::exp(-tr * r1);
  return s0 * std::sin(a) * (1 - e) / (1 - e * std::cos(a));
}

TEST(PkT1, VariableFlipAngleFitsGiveR1) {
  std::mt19937 rng(3);
  // The sets cover the fewest angles fitT1 takes, two, and the largest angle it allows, 90.
  const std::vector<std::vector<double>> angleSets = {{5, 20}, {2, 5, 10, 15, 20}, {3, 8, 30, 90}};
  for (double r1 : {0.3, 0.7, 1.5, 4.0, 20.0}) {
    for (const std::vector<double>& angles : angleSets) {
      for (double tr : {0.004, 0.01}) {
        for (double noise : {0.0, 0.002}) {
          const double s0 = 1800;
          std::vector<double> signals;
          double peak = 0;
          // The noise is scaled to the strongest signal of the set, so each angle gets the same
          // absolute spread.
          for (double a : angles) peak = std::max(peak, spgr(s0, r1, a, tr));
          std::normal_distribution<double> n(0, noise * peak);
          for (double a : angles) signals.push_back(spgr(s0, r1, a, tr) + (noise > 0 ? n(rng) : 0));
          const Result<T1Fit> fit = fitT1(angles, tr, signals);
          ASSERT_TRUE(fit.ok()) << fit.error().message;
          // The allowance grows with R1: 0.065 at 0.3 and 1.05 at 20.
          EXPECT_NEAR(fit->R1_per_s, r1, 0.05 + 0.05 * r1)
              << "R1 " << r1 << " TR " << tr << " noise " << noise << " angles " << angles.size();
          EXPECT_TRUE(fit->converged);
          // S0 is held to one part in a million only on exact signals, since noise would move it
          // further than that.
          if (noise == 0) {
            EXPECT_NEAR(fit->S0, s0, 1e-6 * s0);
          }
        }
      }
    }
  }
}

// Each refused call has one bad argument, and the last call shows that the upper limit of the
// angle is itself accepted.
TEST(PkT1, RefusesWhatCannotGiveT1) {
  const std::vector<double> two = {5, 20}, signals = {100, 200};
  EXPECT_FALSE(fitT1(std::vector<double>{5}, 0.005, std::vector<double>{100}).ok());
  EXPECT_FALSE(fitT1(two, 0.005, std::vector<double>{100, 200, 300}).ok());
  for (double tr : {0.0, -0.005, double(INFINITY)}) EXPECT_FALSE(fitT1(two, tr, signals).ok()) << tr;
  for (double a : {0.0, -5.0, 90.5, double(NAN)})
    EXPECT_FALSE(fitT1(std::vector<double>{5, a}, 0.005, signals).ok()) << a;
  EXPECT_FALSE(fitT1(two, 0.005, std::vector<double>{100, NAN}).ok());
  EXPECT_TRUE(fitT1(std::vector<double>{45, 90}, 0.005, signals).ok());  // 90 is allowed
}

// Turns known concentrations into signals through R1 = 1/T10 + r1 c and asks for them back. The
// three leading zeros are the baseline the conversion is told to use. The -0.01 must come back
// negative, so clipping at zero would fail.
TEST(PkConcentration, SignalsGiveBackTheirConcentrations) {
  const double t10 = 1.4, r1 = 4.5, tr = 0.005, angle = 15, s0 = 2500;
  const std::vector<double> truth = {0, 0, 0, 0.02, 0.5, 2.5, 6.0, 1.2, -0.01};
  std::vector<double> signals;
  for (double c : truth) signals.push_back(spgr(s0, 1 / t10 + r1 * c, angle, tr));
  const Result<std::vector<double>> c = concentrationFromSignal(signals, angle, tr, t10, r1, 3);
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_EQ(c->size(), truth.size());
  // The fixed part of the allowance is what makes the zero concentrations testable.
  for (std::size_t i = 0; i < truth.size(); ++i) EXPECT_NEAR((*c)[i], truth[i], 1e-5 + 1e-5 * std::abs(truth[i])) << i;
}

TEST(PkConcentration, RefusesWhatCannotBeConverted) {
  const std::vector<double> s = {100, 100, 150};
  // The baseline count must lie within 1 and the number of signals, so 0 and 4 fail for three
  // signals. The pair -5 and 5 averages to 0. A baseline of 100 puts S0 sin a near 1052, which
  // 1070 exceeds.
  const struct {
    std::vector<double> signals;
    double angle, tr, t10, r1;
    int baseline;
    const char* says;
  } cases[] = {
      {s, 15, 0.005, 1.4, 4.5, 0, "baseline"},
      {s, 15, 0.005, 1.4, 4.5, 4, "baseline"},
      {{-5, 5, 150}, 15, 0.005, 1.4, 4.5, 2, "above 0"},
      {{100, 100, 1070}, 15, 0.005, 1.4, 4.5, 2, "signal 3"},  // above S0 sin a: E1 < 0
      {s, 0, 0.005, 1.4, 4.5, 2, "flip angle"},
      {s, 15, 0, 1.4, 4.5, 2, "TR"},
      {s, 15, 0.005, -1, 4.5, 2, "T10"},
      {s, 15, 0.005, 1.4, 0, 2, "r1"},
      {{100, NAN, 150}, 15, 0.005, 1.4, 4.5, 2, "finite"},
  };
  for (const auto& k : cases) {
    const Result<std::vector<double>> c = concentrationFromSignal(k.signals, k.angle, k.tr, k.t10, k.r1, k.baseline);
    ASSERT_FALSE(c.ok()) << k.says;
    EXPECT_NE(c.error().message.find(k.says), std::string::npos) << c.error().message;
  }
}

}  // namespace
}  // namespace vantrel::pk
