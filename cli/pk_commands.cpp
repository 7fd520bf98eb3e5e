/*
 * Runs the pk calculations on numbers from options and CSV files and prints each result as one
 * line of JSON. add() binds the options to members, so run() must follow parsing; it reads the
 * lists and curves, hands them to the pk functions and gathers what they return. Subcommands share
 * members such as signals_ and tr_, which works because at most one is chosen. Computed numbers go
 * through finite() before anything is printed, so a refused run leaves no partial JSON on out.
 */
#include "cli/pk_commands.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>

#include "cli/commands.h"
#include "pk/aif.h"
#include "pk/curve.h"
#include "pk/fit.h"
#include "pk/models.h"
#include "pk/relaxation.h"

namespace vantrel {

namespace {

using Json = nlohmann::ordered_json;  // keys in the order written

// A number the output may hold: finite, or the command fails rather than print null.
double finite(double value, const char* key) {
  if (!std::isfinite(value)) fail(refused(std::string("the result has no finite ") + key));
  return value;
}

int print(const Json& result, std::ostream& out) {
  out << result.dump() << "\n";
  return kExitOk;
}

}  // namespace

void PkCommands::add(CLI::App& app) {
  pk_ = app.add_subcommand("pk", "Quantitative DCE: tracer-kinetic models, T1, concentration and population AIFs");
  pk_->footer(
      "Each command writes one JSON object on stdout. Units: time s, concentration mM, Ktrans and PS per min,\n"
      "Fp ml/100 ml/min, ve and vp fractions, R1 per s, r1 per mM per s, TR s, flip angles degrees.\n"
      "Lists are comma separated without spaces; a negative value is written --name=-5.\n"
      "CSV files: a header row, then time_s,concentration_mM rows (further columns ignored).");
  // `vantrel pk SERIES ...` takes no subcommand: the form on a series is added beside these.
  pk_->require_subcommand(0, 1);

  fit_ = pk_->add_subcommand("fit", "Fit a tracer-kinetic model to a tissue curve, given the plasma input");
  // The check lets through just the listed names, and run() relies on it when it dereferences
  // modelFromName() without a test. A name added here must be known there too.
  fit_->add_option("--model", model_, "tofts, extended-tofts, patlak, 2cxm or 2cum")
      ->required()
      ->check(CLI::IsMember({"tofts", "extended-tofts", "patlak", "2cxm", "2cum"}));
  fit_->add_option("--tissue", tissue_, "CSV of the tissue concentration: time_s,concentration_mM")
      ->type_name("FILE")
      ->required();
  fit_->add_option("--aif", aifFile_,
                   "CSV of the arterial PLASMA concentration on the same clock (no hematocrit is applied)")
      ->type_name("FILE")
      ->required();
  // With a delay of 3 s, the tissue at 20 s is modelled from the plasma input at 17 s.
  fit_->add_flag("--fit-delay", fitDelay_,
                 "Also fit delay_s in [-10, 10] s: the model uses Cp(t - delay_s), positive when the bolus "
                 "reaches the tissue after the AIF shows it");
  fit_->footer(
      "Output: the model's parameters (tofts Ktrans_per_min, ve; extended-tofts also vp; patlak Ktrans_per_min,\n"
      "vp; 2cxm Fp_ml_per_100ml_per_min, PS_per_min, ve, vp; 2cum Fp_ml_per_100ml_per_min, PS_per_min, vp),\n"
      "delay_s with --fit-delay, rmse_mM and converged.\n"
      "Example: vantrel pk fit --model tofts --tissue tumour.csv --aif plasma.csv");

  t1_ = pk_->add_subcommand("t1", "T1 from a variable-flip-angle spoiled gradient echo");
  t1_->add_option("--flip-angles", flipAngles_, "Flip angles in degrees, each in (0, 90]")
      ->type_name("DEG,DEG,...")
      ->required();
  t1_->add_option("--tr", tr_, "Repetition time in s")->required();
  t1_->add_option("--signals", signals_, "The signal at each flip angle")->type_name("S,S,...")->required();
  t1_->footer(
      "Output: R1_per_s, T1_s, S0 (signal at full relaxation) and converged.\n"
      "Example: vantrel pk t1 --flip-angles 2,5,10,15 --tr 0.005 --signals 120.5,260.1,330.7,310.2");

  concentration_ =
      pk_->add_subcommand("concentration", "Contrast-agent concentration from spoiled gradient echo signals");
  concentration_->add_option("--signals", signals_, "The signal at each time point")->type_name("S,S,...")->required();
  concentration_->add_option("--flip-angle", flipAngle_, "Flip angle in degrees, in (0, 90]")->required();
  concentration_->add_option("--tr", tr_, "Repetition time in s")->required();
  concentration_->add_option("--t10", t10_, "T1 before contrast in s")->required();
  concentration_->add_option("--r1", r1_, "Relaxivity in per mM per s")->required();
  // With signals 100,101,99,180 and N = 3, the reference is the mean of the first three, 100, and
  // the output still has four values.
  concentration_->add_option("--baseline", baseline_, "Signals before contrast arrival (the first N), averaged")
      ->type_name("N")
      ->required();
  concentration_->footer(
      "Output: concentration_mM, one value per signal, the baseline's included.\n"
      "Example: vantrel pk concentration --signals 100,101,99,180,240,210 --flip-angle 15 --tr 0.005 --t10 1.4 "
      "--r1 4.5 --baseline 3");

  aif_ = pk_->add_subcommand("aif", "A population arterial input function at the given times");
  // As with --model, run() dereferences populationAifFromName() on the strength of this check.
  aif_->add_option("--population", population_, "parker or georgiou")
      ->required()
      ->check(CLI::IsMember({"parker", "georgiou"}));
  aif_->add_option("--times", times_, "Times in s (t = 0 the start of the published curve)")
      ->type_name("SECONDS,...")
      ->required();
  // With a delay of 10, time 25 takes the curve at 15 s, and time 5 gives 0.
  aif_->add_option("--delay", delay_, "Shift in s: the output is Cb(t - delay), 0 before it")->capture_default_str();
  // With H = 0.42 the values are divided by 0.58, so 5.8 mM in blood becomes 10 mM in plasma. H =
  // 1 is left out because the divisor would be 0.
  aif_->add_option("--hematocrit", hematocrit_, "0 <= H < 1: the output is Cb/(1 - H), a plasma AIF for pk fit")
      ->capture_default_str();
  aif_->footer(
      "Output: concentration_mM at each time, whole blood as published unless --hematocrit is given.\n"
      "Parker et al., Magn Reson Med 2006;56:993; Georgiou et al., Magn Reson Med, doi:10.1002/mrm.27524.\n"
      "Example: vantrel pk aif --population parker --times 0,10,20,30 --hematocrit 0.42");
}

// pk_ is null until add() has run. A bare pk without a subcommand counts as chosen too, and run()
// then refuses it.
bool PkCommands::chosen() const { return pk_ && *pk_; }

int PkCommands::run(std::ostream& out, std::ostream& /*err*/) {
  if (*fit_) {
    const pk::Model model = *pk::modelFromName(model_);
    const pk::Curve tissue = take(pk::readCurveCsv(tissue_));
    const pk::Curve aif = take(pk::readCurveCsv(aifFile_));
    const pk::FitResult r = take(pk::fitCurve(model, tissue, aif, fitDelay_));
    Json result;
    // The model decides which keys appear and in what order, since Json keeps the order of
    // insertion; the loop itself knows no model by name.
    for (pk::Parameter p : pk::modelParameters(model)) {
      result[pk::outputKey(p)] = finite(r.parameters.get(p), pk::outputKey(p));
    }
    // The key is present only when a delay was fitted, so a reader can tell a fitted 0 from no fit
    // at all.
    if (fitDelay_) result["delay_s"] = finite(r.parameters.delay_s, "delay_s");
    result["rmse_mM"] = finite(r.rmse_mM, "rmse_mM");
    // A fit that did not converge is still printed and returns kExitOk, so a caller must look at
    // this flag.
    result["converged"] = r.converged;
    return print(result, out);
  }
  if (*t1_) {
    const std::vector<double> angles = take(pk::parseNumberList(flipAngles_, "--flip-angles"));
    const std::vector<double> signals = take(pk::parseNumberList(signals_, "--signals"));
    const pk::T1Fit r = take(pk::fitT1(angles, tr_, signals));
    Json result;
    result["R1_per_s"] = finite(r.R1_per_s, "R1_per_s");
    // T1 is the reciprocal of R1: 0.8 per s gives 1.25 s. An R1 of 0 passes the test above but
    // gives infinity here, which finite() refuses.
    result["T1_s"] = finite(1 / r.R1_per_s, "T1_s");
    result["S0"] = finite(r.S0, "S0");
    result["converged"] = r.converged;
    return print(result, out);
  }
  if (*concentration_) {
    const std::vector<double> signals = take(pk::parseNumberList(signals_, "--signals"));
    const std::vector<double> c = take(pk::concentrationFromSignal(signals, flipAngle_, tr_, t10_, r1_, baseline_));
    // One value that is not finite fails the whole command; leaving it out would shift the later
    // values against their signals.
    for (double v : c) finite(v, "concentration");
    return print(Json{{"concentration_mM", c}}, out);
  }
  if (*aif_) {
    const std::vector<double> times = take(pk::parseNumberList(times_, "--times"));
    const std::vector<double> c =
        take(pk::populationAif(*pk::populationAifFromName(population_), times, delay_, hematocrit_));
    for (double v : c) finite(v, "concentration");
    return print(Json{{"concentration_mM", c}}, out);
  }
  // Here the form on a series, `vantrel pk SERIES ...`, runs when it is added.
  fail(refused("pk: name a command: fit, t1, concentration or aif (vantrel pk --help)"));
}

}  // namespace vantrel
