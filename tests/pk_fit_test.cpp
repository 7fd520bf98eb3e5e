// Fits of synthetic curves made by the plain fine-grid convolution of the published models
// from Parker's input, with noise, with and without a delay, sampled from every 0.5 s for a
// minute to every 5 s for ten minutes: each parameter lies within the stated figures of
// its truth.

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include <Eigen/Dense>

#include "pk/aif.h"
#include "pk/fit.h"

namespace vantrel::pk {
namespace {

// Parker's plasma input (hematocrit 0.42) sampled every 0.5 s, its bolus 30 s after the start.
Curve parkerPlasma(double duration_s) {
  Curve c;
  for (double t = 0; t <= duration_s + 15; t += 0.5) {
    c.time_s.push_back(t);
    c.concentration_mM.push_back(plasmaFromBlood(t < 30 ? 0 : parkerBlood_mM(t - 30), 0.42));
  }
  return c;
}

struct Sampling {
  double step_s, duration_s;
};
constexpr Sampling kSamplings[] = {{0.5, 60}, {1, 180}, {2, 300}, {5, 600}};
constexpr double kNoise[] = {0, 0.001, 0.01, 0.02};

struct Truth {
  Model model;
  Parameters p;
};

Parameters params(double ktrans, double ve, double vp, double fp, double ps) {
  Parameters p;
  p.Ktrans_per_min = ktrans;
  p.ve = ve;
  p.vp = vp;
  p.Fp_ml_per_100ml_per_min = fp;
  p.PS_per_min = ps;
  return p;
}

const Truth kTruths[] = {
    {Model::Tofts, params(0.05, 0.1, 0, 0, 0)},
    {Model::Tofts, params(0.25, 0.3, 0, 0, 0)},
    {Model::Tofts, params(0.6, 0.5, 0, 0, 0)},
    {Model::ExtendedTofts, params(0.1, 0.2, 0.02, 0, 0)},
    {Model::ExtendedTofts, params(0.3, 0.4, 0.05, 0, 0)},
    {Model::ExtendedTofts, params(0.8, 0.5, 0.1, 0, 0)},
    {Model::Patlak, params(0.02, 0, 0.02, 0, 0)},
    {Model::Patlak, params(0.1, 0, 0.05, 0, 0)},
    {Model::Patlak, params(0.3, 0, 0.1, 0, 0)},
    {Model::TwoCompartmentExchange, params(0, 0.2, 0.05, 30, 0.1)},
    {Model::TwoCompartmentExchange, params(0, 0.3, 0.1, 60, 0.3)},
    {Model::TwoCompartmentExchange, params(0, 0.15, 0.1, 100, 0.15)},
    {Model::TwoCompartmentUptake, params(0, 0, 0.05, 30, 0.05)},
    {Model::TwoCompartmentUptake, params(0, 0, 0.1, 60, 0.2)},
    {Model::TwoCompartmentUptake, params(0, 0, 0.08, 80, 0.1)},
};

double tolerance(Parameter p, double truth) {
  switch (p) {
    case Parameter::Ktrans:
    case Parameter::PS:
      return 0.005 + 0.1 * truth;
    case Parameter::ve:
      return 0.05;
    case Parameter::vp:
      return 0.025;
    case Parameter::Fp:
      return 5 + 0.1 * truth;
    case Parameter::Delay:
      return 1;
  }
  return 0;
}

double rmse(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum / static_cast<double>(a.size()));
}

// The Cramer-Rao standard error of each checked parameter for noise `sd` at the truth, from
// the model's Jacobian by central differences: how well the data can determine it at all.
std::vector<double> standardErrors(Model model, const Parameters& truth, const std::vector<Parameter>& checked,
                                   const Curve& aif, const std::vector<double>& times, double sd) {
  const std::size_t n = times.size(), np = checked.size();
  Eigen::MatrixXd j(n, np);
  for (std::size_t q = 0; q < np; ++q) {
    const double h = checked[q] == Parameter::Delay ? 1e-3 : 1e-6 * std::max(1.0, truth.get(checked[q]));
    Parameters up = truth, down = truth;
    up.set(checked[q], truth.get(checked[q]) + h);
    down.set(checked[q], truth.get(checked[q]) - h);
    const std::vector<double> a = evaluate(model, up, aif, times), b = evaluate(model, down, aif, times);
    for (std::size_t i = 0; i < n; ++i) j(i, q) = (a[i] - b[i]) / (2 * h);
  }
  const Eigen::MatrixXd covariance = (j.transpose() * j).inverse() * sd * sd;
  std::vector<double> se(np);
  for (std::size_t q = 0; q < np; ++q) se[q] = std::sqrt(std::max(covariance(q, q), 0.0));
  return se;
}

TEST(PkFit, SyntheticCurvesGiveTheirParameters) {
  std::mt19937 rng(7);
  int failures = 0, fits = 0, undetermined = 0;
  std::ostringstream report;
  for (const Sampling& s : kSamplings) {
    const Curve aif = parkerPlasma(s.duration_s);
    std::vector<double> times;
    for (double t = 0; t <= s.duration_s + 1e-9; t += s.step_s) times.push_back(t);
    for (const Truth& truth : kTruths) {
      for (double delay : {0.0, 5.0}) {
        Parameters p = truth.p;
        p.delay_s = delay;
        const std::vector<double> clean = evaluateReference(truth.model, p, aif, times, 0.1);
        Fitter fitter(truth.model, aif, times, delay != 0);
        for (double sd : kNoise) {
          std::normal_distribution<double> noise(0, sd);
          std::vector<double> tissue = clean;
          if (sd > 0)
            for (double& v : tissue) v += noise(rng);
          const FitResult r = fitter.fit(tissue);
          ++fits;
          std::vector<Parameter> checked(modelParameters(truth.model).begin(), modelParameters(truth.model).end());
          if (delay != 0) checked.push_back(Parameter::Delay);
          // Every fit reaches the least-squares optimum: a cost no higher than the truth's.
          const double truthRmse = rmse(tissue, evaluate(truth.model, p, aif, times));
          bool bad = !(r.rmse_mM <= truthRmse * (1 + 1e-9) + 1e-12) || !r.converged;
          // The figures hold where the design determines the parameter: where noise leaves it
          // less determined than the figure asks (a minute of data says little of ve), four
          // standard errors exceed the figure and only the optimum is asked for.
          const std::vector<double> se = standardErrors(truth.model, p, checked, aif, times, sd);
          std::ostringstream line;
          for (std::size_t k = 0; k < checked.size(); ++k) {
            const Parameter q = checked[k];
            const double want = p.get(q), got = r.parameters.get(q);
            const bool determined = 4 * se[k] <= tolerance(q, want);
            const bool off = determined && !(std::abs(got - want) <= tolerance(q, want));
            if (!determined) ++undetermined;
            bad = bad || off;
            line << " " << outputKey(q) << " " << got << (off ? "!" : "") << " (" << want << " se " << se[k] << ")";
          }
          if (bad) {
            ++failures;
            report << modelName(truth.model) << " step " << s.step_s << " s, " << s.duration_s << " s, noise " << sd
                   << ", delay " << delay << ":" << line.str() << " rmse " << r.rmse_mM << " at the truth " << truthRmse
                   << "\n";
          }
        }
      }
    }
  }
  std::cout << undetermined << " parameter estimates of " << fits
            << " fits left undetermined by their design's noise\n";
  EXPECT_EQ(failures, 0) << failures << " of " << fits << " fits off:\n" << report.str();
}

}  // namespace
}  // namespace vantrel::pk

namespace vantrel::pk {
namespace {

// A map reuses one fitter per thread over its pixels: nothing of one curve may stay for the
// next, and fitters of several threads share nothing.
TEST(PkFit, AReusedFitterKeepsNothingOfTheCurveBefore) {
  const Curve aif = parkerPlasma(300);
  std::vector<double> times;
  for (double t = 0; t <= 300; t += 3) times.push_back(t);
  Parameters a = params(0.3, 0.4, 0.05, 0, 0), b = params(0.05, 0.8, 0.2, 0, 0);
  b.delay_s = -3;
  const std::vector<double> ca = evaluate(Model::ExtendedTofts, a, aif, times);
  const std::vector<double> cb = evaluate(Model::ExtendedTofts, b, aif, times);
  Fitter fitter(Model::ExtendedTofts, aif, times, true);
  const FitResult first = fitter.fit(ca);
  fitter.fit(cb);
  const FitResult again = fitter.fit(ca);
  Fitter copy = fitter;
  const FitResult copied = copy.fit(ca);
  for (const FitResult* r : {&again, &copied}) {
    EXPECT_EQ(r->parameters.Ktrans_per_min, first.parameters.Ktrans_per_min);
    EXPECT_EQ(r->parameters.ve, first.parameters.ve);
    EXPECT_EQ(r->parameters.vp, first.parameters.vp);
    EXPECT_EQ(r->parameters.delay_s, first.parameters.delay_s);
    EXPECT_EQ(r->rmse_mM, first.rmse_mM);
  }
  // One fitter per thread, as a map runs: each thread's fits are the sequential ones.
  std::vector<FitResult> parallel(4);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      Fitter own = fitter;
      for (int repeat = 0; repeat < 3; ++repeat) parallel[k] = own.fit(k % 2 ? cb : ca);
    });
  }
  for (std::thread& t : threads) t.join();
  const FitResult second = fitter.fit(cb);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(parallel[k].rmse_mM, (k % 2 ? second : first).rmse_mM) << k;

  std::vector<double> broken = ca;
  broken[7] = NAN;
  const FitResult none = fitter.fit(broken);
  EXPECT_TRUE(std::isnan(none.parameters.Ktrans_per_min) && std::isnan(none.rmse_mM));
  EXPECT_FALSE(none.converged);
  EXPECT_FALSE(fitter.fit(std::vector<double>(3, 0.0)).converged);  // not as many values as times
}

}  // namespace
}  // namespace vantrel::pk
