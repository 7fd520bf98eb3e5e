// The models' exact convolution against the plain fine-grid one, against a closed form, and
// the reading of a curve between its samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "pk/aif.h"
#include "pk/curve.h"
#include "pk/models.h"

namespace vantrel::pk {
namespace {

constexpr Model kModels[] = {Model::Tofts, Model::ExtendedTofts, Model::Patlak, Model::TwoCompartmentExchange,
                             Model::TwoCompartmentUptake};

TEST(PkCurve, ReadBetweenSamplesLinearlyZeroBeforeLastValueAfter) {
  const Curve c{{10, 20, 40}, {2, 4, -1}};
  const struct {
    double t, expected;
  } cases[] = {{-5, 0}, {9.999, 0}, {10, 2}, {15, 3}, {20, 4}, {30, 1.5}, {40, -1}, {1e6, -1}};
  for (const auto& k : cases) EXPECT_DOUBLE_EQ(valueAt(c, k.t), k.expected) << k.t;
}

TEST(PkCurve, CsvRefusesWhatTheCurveCannotBe) {
  const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"t,c\n0,1\n1,2\n", "2 points"},
      {"t,c\n0,1\n1,2\n1,3\n", "increase strictly"},
      {"t,c\n0,1\n2,x\n3,3\n", "\"x\" is not a finite number"},
      {"t,c\n0,1\n2,nan\n3,3\n", "not a finite number"},
      {"t,c\n0,1\n2,1e999\n3,3\n", "not a finite number"},
      {"t,c\n0,1\n2 3\n4,4\n", "two comma-separated columns"},
      {"t,c\n0,1\n2,1,5\n3,3\n4", "line 5"},
  };
  for (const auto& k : cases) {
    const Result<Curve> r = parseCurveCsv(k.text, "tissue.csv");
    ASSERT_FALSE(r.ok()) << k.text;
    EXPECT_NE(r.error().message.find(k.says), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos);
  }
  // Extra columns and spaces around cells ignored, CRLF and a blank last line taken, negative values kept.
  const Result<Curve> ok = parseCurveCsv("time_s,concentration_mM,x\r\n0,-0.01,a\r\n2.5,1e-2,b\r\n 5 , 3\r\n\r\n", "t");
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->time_s, (std::vector<double>{0, 2.5, 5}));
  EXPECT_EQ(ok->concentration_mM, (std::vector<double>{-0.01, 0.01, 3}));
}

TEST(PkCurve, NumberListsAreCommaSeparatedFiniteNumbers) {
  EXPECT_EQ(*parseNumberList("-1,0.5,2e1", "--times"), (std::vector<double>{-1, 0.5, 20}));
  for (const char* bad : {"", "1, 2", "1,,2", "1,", "inf", "1;2", "1,2,0x3", "1.5.2", "+1"}) {
    EXPECT_FALSE(parseNumberList(bad, "--times").ok()) << bad;
  }
}

// A constant input c from t0 has closed forms: Tofts ve c (1 - exp(-kep (t - t0))), Patlak
// vp c + Ktrans c (t - t0).
TEST(PkModels, StepInputGivesTheClosedForms) {
  const Curve step{{30, 31}, {2, 2}};
  const std::vector<double> times = {0, 30, 45, 90, 300};
  Parameters p;
  p.Ktrans_per_min = 0.3;
  p.ve = 0.25;
  p.vp = 0.05;
  const std::vector<double> tofts = evaluate(Model::Tofts, p, step, times);
  const std::vector<double> patlak = evaluate(Model::Patlak, p, step, times);
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double m = std::max(times[i] - 30, 0.0) / 60, c = times[i] >= 30 ? 2 : 0;
    EXPECT_NEAR(tofts[i], p.ve * c * (1 - std::exp(-p.Ktrans_per_min / p.ve * m)), 1e-13) << times[i];
    EXPECT_NEAR(patlak[i], p.vp * c + p.Ktrans_per_min * c * m, 1e-13) << times[i];
  }
}

Parameters randomParameters(std::mt19937& rng, bool delay) {
  auto u = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  Parameters p;
  p.Ktrans_per_min = u(0, 2);
  p.ve = u(0.05, 1);
  p.vp = u(0.01, 0.5);
  p.Fp_ml_per_100ml_per_min = u(1, 150);
  p.PS_per_min = u(0, 2);
  p.delay_s = delay ? u(-10, 10) : 0;
  return p;
}

// Random inputs, irregular and negative in places, tissue times of their own (some before
// the input starts, some after it ends), random delays: the fast path is the oracle's.
TEST(PkModels, ExactConvolutionMatchesTheFineGridOnRandomInputs) {
  std::mt19937 rng(20270103);
  auto u = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  for (int trial = 0; trial < 40; ++trial) {
    Curve aif;
    double t = u(-20, 20);
    const int m = 3 + static_cast<int>(rng() % 25);
    for (int i = 0; i < m; ++i) {
      aif.time_s.push_back(t);
      aif.concentration_mM.push_back(u(-0.5, 6));
      t += u(0.3, 12);
    }
    std::vector<double> times;
    double s = aif.time_s.front() - 15;
    while (s < t + 60) {
      times.push_back(s);
      s += u(0.5, 9);
    }
    const Parameters p = randomParameters(rng, trial % 2 == 1);
    for (Model model : kModels) {
      const std::vector<double> fast = evaluate(model, p, aif, times);
      const std::vector<double> slow = evaluateReference(model, p, aif, times, 0.02);
      double peak = 0;
      for (double v : slow) peak = std::max(peak, std::abs(v));
      for (std::size_t i = 0; i < times.size(); ++i) {
        ASSERT_NEAR(fast[i], slow[i], 2e-4 * peak + 1e-12)
            << modelName(model) << " trial " << trial << " t " << times[i] << " delay " << p.delay_s;
      }
    }
  }
}

// The time points may come in any order and repeat.
TEST(PkModels, EvaluationTakesTimesInAnyOrder) {
  Curve aif{{0, 5, 10, 20, 60}, {0, 4, 6, 3, 1}};
  Parameters p;
  p.Ktrans_per_min = 0.4;
  p.ve = 0.3;
  p.vp = 0.05;
  p.delay_s = 2.5;
  const std::vector<double> sorted = evaluate(Model::ExtendedTofts, p, aif, std::vector<double>{1, 7, 7, 30, 90});
  const std::vector<double> shuffled = evaluate(Model::ExtendedTofts, p, aif, std::vector<double>{30, 7, 90, 1, 7});
  EXPECT_EQ(shuffled, (std::vector<double>{sorted[3], sorted[1], sorted[4], sorted[0], sorted[2]}));
}

}  // namespace
}  // namespace vantrel::pk
