// Fitting, the cost of a parametric map: one Tofts fit of a 60-point curve, reusing one
// fitter as a map does, on a fixed set of noisy curves. `--write-curves FILE` writes the
// same curves (JSON) for bench/pk_scipy_bench.py, which times scipy's curve_fit on them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pk/aif.h"
#include "pk/fit.h"

namespace vantrel::pk {
namespace {

// truths[k] holds the parameters that tissues[k] was made from, so the two lists must stay in
// step. The input and every tissue curve share the one list of times.
struct Curves {
  std::vector<double> times;
  Curve aif;
  std::vector<Parameters> truths;
  std::vector<std::vector<double>> tissues;
};

// 64 curves of 60 points every 5 s; Parker's plasma input (hematocrit 0.42) on the same
// times, its bolus at 30 s; Ktrans 0.05 to 1 /min, ve 0.1 to 0.6; noise 0.01 mM.
const Curves& curves() {
  static const Curves c = [] {
    Curves c;
    for (int i = 0; i < 60; ++i) c.times.push_back(5.0 * i);
    c.aif.time_s = c.times;
    // The input is zero before the bolus, and from then on the blood curve is read at the time
    // since the bolus: the sample at 35 s takes its value at 5 s.
    for (double t : c.times)
      c.aif.concentration_mM.push_back(t < 30 ? 0 : plasmaFromBlood(parkerBlood_mM(t - 30), 0.42));
    // The fixed seed gives the same curves in every run with the same standard library, so a file
    // from --write-curves matches the curves timed here.
    std::mt19937 rng(60);
    std::uniform_real_distribution<double> ktrans(0.05, 1), ve(0.1, 0.6);
    std::normal_distribution<double> noise(0, 0.01);
    for (int k = 0; k < 64; ++k) {
      Parameters p;
      // Ktrans, ve and the 60 noise values come from one generator in this order; an extra or
      // moved draw changes all that follows.
      p.Ktrans_per_min = ktrans(rng);
      p.ve = ve(rng);
      std::vector<double> tissue = evaluate(Model::Tofts, p, c.aif, c.times);
      for (double& v : tissue) v += noise(rng);
      c.truths.push_back(p);
      c.tissues.push_back(std::move(tissue));
    }
    return c;
  }();
  return c;
}

// If the file cannot be opened, the stream stays failed, the writes do nothing and the result is
// false.
bool writeCurves(const char* path) {
  const Curves& c = curves();
  std::ofstream out(path);
  auto list = [&](const std::vector<double>& v) {
    out << "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      char text[32];
      // 17 significant digits let a reader recover the exact double. The longest such text has 24
      // characters, so 32 bytes hold it with its terminator.
      std::snprintf(text, sizeof text, "%.17g", v[i]);
      out << (i ? "," : "") << text;
    }
    out << "]";
  };
  out << "{\"times_s\":";
  list(c.times);
  out << ",\"aif_mM\":";
  list(c.aif.concentration_mM);
  out << ",\"curves\":[";
  for (std::size_t k = 0; k < c.tissues.size(); ++k) {
    out << (k ? "," : "") << "{\"Ktrans_per_min\":" << c.truths[k].Ktrans_per_min << ",\"ve\":" << c.truths[k].ve
        << ",\"tissue_mM\":";
    list(c.tissues[k]);
    out << "}";
  }
  out << "]}\n";
  return static_cast<bool>(out);
}

// Errors against the truth over all curves, as counters beside the time: scipy's script
// writes the same, so that the two are compared at their accuracy.
void accuracy(benchmark::State& state, const std::vector<FitResult>& fits) {
  const Curves& c = curves();
  std::vector<double> dk, dv;
  int within = 0;
  // Pairs by index, so fits must be in the order of the truths.
  for (std::size_t k = 0; k < fits.size(); ++k) {
    const double a = std::abs(fits[k].parameters.Ktrans_per_min - c.truths[k].Ktrans_per_min);
    const double b = std::abs(fits[k].parameters.ve - c.truths[k].ve);
    dk.push_back(a);
    dv.push_back(b);
    // Both parameters must be close enough. For a true Ktrans of 0.5 the allowance is 0.005 + 0.05
    // = 0.055, so 0.55 counts and 0.56 does not.
    within += a <= 0.005 + 0.1 * c.truths[k].Ktrans_per_min && b <= 0.05;
  }
  std::sort(dk.begin(), dk.end());
  std::sort(dv.begin(), dv.end());
  // With 64 fits this is element 32, the upper of the two middle values. An empty list would have
  // no such element.
  state.counters["ktrans_err_median"] = dk[dk.size() / 2];
  state.counters["ktrans_err_max"] = dk.back();
  state.counters["ve_err_median"] = dv[dv.size() / 2];
  state.counters["ve_err_max"] = dv.back();
  state.counters["within_figures"] = static_cast<double>(within) / static_cast<double>(fits.size());
}

void fitCurves(benchmark::State& state, Model model, bool delay, bool reuse) {
  const Curves& c = curves();
  // Built outside the loop, so its setup is not part of the reused fit's time.
  Fitter fitter(model, c.aif, c.times, delay);
  std::vector<FitResult> fits(c.tissues.size());
  std::size_t k = 0;
  for (auto _ : state) {
    if (reuse) {
      fits[k] = fitter.fit(c.tissues[k]);
    } else {
      // Here the setup and the copies of the times and values into a Curve are timed too, which is
      // what sets the one-shot figure apart.
      fits[k] = *fitCurve(model, Curve{c.times, c.tissues[k]}, c.aif, delay);
    }
    benchmark::DoNotOptimize(fits[k]);
    k = (k + 1) % c.tissues.size();
  }
  // The timed loop may stop before it has reached every curve, so all are fitted again, untimed,
  // before the counters are taken. The one-shot run's counters therefore also come from the reused
  // fitter.
  for (std::size_t j = 0; j < c.tissues.size(); ++j) fits[j] = fitter.fit(c.tissues[j]);
  // The curves were made with the Tofts model, so only its fits are held against the truths.
  if (model == Model::Tofts) accuracy(state, fits);
  double evaluations = 0;
  for (const FitResult& f : fits) evaluations += f.evaluations;
  state.counters["evaluations"] = evaluations / static_cast<double>(fits.size());
}

void BM_tofts_fit(benchmark::State& state) { fitCurves(state, Model::Tofts, false, true); }
void BM_tofts_fit_one_shot(benchmark::State& state) { fitCurves(state, Model::Tofts, false, false); }
void BM_tofts_fit_delay(benchmark::State& state) { fitCurves(state, Model::Tofts, true, true); }
void BM_extended_tofts_fit(benchmark::State& state) { fitCurves(state, Model::ExtendedTofts, false, true); }
void BM_2cxm_fit(benchmark::State& state) { fitCurves(state, Model::TwoCompartmentExchange, false, true); }
BENCHMARK(BM_tofts_fit)->Name("tofts_fit/60")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_tofts_fit_one_shot)->Name("tofts_fit_one_shot/60")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_tofts_fit_delay)->Name("tofts_fit_delay/60")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_extended_tofts_fit)->Name("extended_tofts_fit/60")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_2cxm_fit)->Name("2cxm_fit/60")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::pk

int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, since it would reject this flag as
  // unrecognized.
  if (argc == 3 && std::strcmp(argv[1], "--write-curves") == 0) return vantrel::pk::writeCurves(argv[2]) ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
