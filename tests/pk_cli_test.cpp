// The curve-level `vantrel pk` commands as other programs call them: their JSON on stdout,
// their keys, and refused input (exit 1, one line on stderr, nothing on stdout).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <numbers>

#include "cli_run.h"
#include "fixtures.h"
#include "pk/aif.h"
#include "pk/models.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Writes one row per time, so c needs at least as many values as t. The 17 significant digits let
// each double survive the trip through text exactly, so the command reads the same numbers the
// test computed with.
std::string csv(const std::vector<double>& t, const std::vector<double>& c) {
  std::string text = "time_s,concentration_mM\n";
  // The longest %.17g text of a finite double is 24 characters, so a row needs at most 51 bytes
  // with its comma, newline and terminator.
  char line[80];
  for (std::size_t i = 0; i < t.size(); ++i) {
    std::snprintf(line, sizeof line, "%.17g,%.17g\n", t[i], c[i]);
    text += line;
  }
  return text;
}

// Takes the output of a run that must succeed. Anything on stderr fails the test even when the
// exit status is 0, and text after the JSON document makes the parse throw.
nlohmann::ordered_json parsed(const CliRun& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.back(), '\n');
  return nlohmann::ordered_json::parse(run.out);
}

// The keys come back in the order the command wrote them, because ordered_json does not sort them.
// Comparing the result with a vector therefore checks the order as well as the names.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> k;
  for (auto it = object.begin(); it != object.end(); ++it) k.push_back(it.key());
  return k;
}

// The AIF from `pk aif` itself (plasma, hematocrit 0.42) every second; the tissue from the
// fine-grid model every 4 s on the same clock, starting elsewhere.
TEST(PkCli, FitGivesEachModelsKeysAndParameters) {
  testing::TempFolder temp;
  std::string times;
  std::vector<double> aifTimes;
  // The 301 times are built twice, as numbers and as the text "0,1,2,...", and the two must stay
  // in step: the command's values are paired with aifTimes by position.
  for (int t = 0; t <= 300; ++t) {
    aifTimes.push_back(t);
    times += (t ? "," : "") + std::to_string(t);
  }
  // The 20 s delay leaves the input at zero at first, so the tissue curve also has samples from
  // before the bolus arrives.
  const nlohmann::ordered_json aifOut = parsed(
      vantrel({"pk", "aif", "--population", "parker", "--times", times, "--delay", "20", "--hematocrit", "0.42"}));
  // The curve read back from the JSON both makes the tissue data and is written out for --aif.
  // Rounding in the printed values therefore cannot appear as a difference between the data and
  // the fit.
  const pk::Curve aif{aifTimes, aifOut["concentration_mM"].get<std::vector<double>>()};
  testing::writeBytes(temp.path() / "aif.csv", csv(aif.time_s, aif.concentration_mM));
  std::vector<double> tissueTimes;
  // Runs 2, 6, ..., 298, which is 75 samples. Whole numbers add up exactly in a double, so the
  // last step has no rounding to fear.
  for (double t = 2; t <= 300; t += 4) tissueTimes.push_back(t);

  // The truth is listed in field order: Ktrans, ve, vp, Fp, PS, delay. Fields the model does not
  // use stay 0. The keys are in the order of the output, which differs for 2cxm: Fp and PS come
  // before ve and vp.
  const struct {
    const char* model;
    pk::Parameters truth;
    std::vector<std::string> keys;
  } cases[] = {
      {"tofts", {0.25, 0.3, 0, 0, 0, 0}, {"Ktrans_per_min", "ve"}},
      {"extended-tofts", {0.25, 0.3, 0.05, 0, 0, 0}, {"Ktrans_per_min", "ve", "vp"}},
      {"patlak", {0.1, 0, 0.05, 0, 0, 0}, {"Ktrans_per_min", "vp"}},
      {"2cxm", {0, 0.2, 0.05, 40, 0.15, 0}, {"Fp_ml_per_100ml_per_min", "PS_per_min", "ve", "vp"}},
      {"2cum", {0, 0, 0.05, 40, 0.1, 0}, {"Fp_ml_per_100ml_per_min", "PS_per_min", "vp"}},
  };
  for (const auto& k : cases) {
    // Each model is fitted with and without --fit-delay, so the delay_s key is checked both for
    // being there and for being left out.
    for (bool delay : {false, true}) {
      pk::Parameters truth = k.truth;
      truth.delay_s = delay ? 4 : 0;
      const pk::Model model = *pk::modelFromName(k.model);
      // Made with the fine-grid reference instead of evaluate, so an error in the exact
      // convolution would not be built into the data too. The last argument is the grid step in
      // seconds.
      const std::vector<double> tissue = pk::evaluateReference(model, truth, aif, tissueTimes, 0.05);
      testing::writeBytes(temp.path() / "tissue.csv", csv(tissueTimes, tissue));
      std::vector<std::string> args = {"pk",       "fit",
                                       "--model",  k.model,
                                       "--tissue", (temp.path() / "tissue.csv").string(),
                                       "--aif",    (temp.path() / "aif.csv").string()};
      if (delay) args.push_back("--fit-delay");
      const nlohmann::ordered_json out = parsed(vantrel(args));
      // The expected order is the model's own keys, then delay_s if it was fitted, then the two
      // keys that describe the fit.
      std::vector<std::string> want = k.keys;
      if (delay) want.push_back("delay_s");
      want.push_back("rmse_mM");
      want.push_back("converged");
      EXPECT_EQ(keys(out), want) << k.model;
      for (pk::Parameter p : pk::modelParameters(model)) {
        const double expected = truth.get(p);
        // The allowance is absolute for ve and vp, and a fixed part plus a tenth of the truth for
        // the others. Fp 40 may be off by 5 + 4 = 9, and Ktrans 0.25 by 0.005 + 0.025 = 0.03.
        const double figure = p == pk::Parameter::Fp   ? 5 + 0.1 * expected
                              : p == pk::Parameter::ve ? 0.05
                              : p == pk::Parameter::vp ? 0.025
                                                       : 0.005 + 0.1 * expected;
        EXPECT_NEAR(out[pk::outputKey(p)].get<double>(), expected, figure) << k.model << " " << pk::outputKey(p);
      }
      if (delay) {
        EXPECT_NEAR(out["delay_s"].get<double>(), 4, 1) << k.model;
      }
      EXPECT_TRUE(out["converged"].get<bool>()) << k.model;
      // The data carry no noise, so the residual must be small, though not zero, since the curve
      // comes from a finite grid.
      EXPECT_LT(out["rmse_mM"].get<double>(), 1e-3) << k.model;
    }
  }
}

TEST(PkCli, T1ConcentrationAndAifWriteTheirValues) {
  const nlohmann::ordered_json t1 = parsed(
      vantrel({"pk", "t1", "--flip-angles", "2,10,20", "--tr", "0.005", "--signals", "93.35325,129.23907,78.73786"}));
  // Made with S0 3000, R1 1.0 /s by the signal equation.
  EXPECT_EQ(keys(t1), (std::vector<std::string>{"R1_per_s", "T1_s", "S0", "converged"}));
  // The allowance is 0.05 plus 5% of the true R1 of 1.0, so 0.9 to 1.1 passes.
  EXPECT_NEAR(t1["R1_per_s"].get<double>(), 1.0, 0.05 + 0.05);
  EXPECT_TRUE(t1["converged"].get<bool>());

  // A signal that never leaves its baseline means no change in R1, so each of the four
  // concentrations must be 0, the two baseline points included.
  const nlohmann::ordered_json c =
      parsed(vantrel({"pk", "concentration", "--signals", "100,100,100,100", "--flip-angle", "15", "--tr", "0.005",
                      "--t10", "1.4", "--r1", "4.5", "--baseline", "2"}));
  EXPECT_EQ(c["concentration_mM"].get<std::vector<double>>().size(), 4u);
  for (double v : c["concentration_mM"].get<std::vector<double>>()) EXPECT_NEAR(v, 0, 1e-9);

  // With a delay of -10 s, time t reads the formula at t + 10, so -10 gives Cb(0) and 10 gives
  // Cb(20). The equals sign keeps a value with a leading minus attached to its option. No
  // hematocrit is given, and the values expected are the undivided blood ones.
  const nlohmann::ordered_json a =
      parsed(vantrel({"pk", "aif", "--population=parker", "--times=-10,0,10", "--delay=-10"}));
  const std::vector<double> v = a["concentration_mM"].get<std::vector<double>>();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_NEAR(v[0], 0.080384673301978266, 1e-4);  // Parker's Cb(0), from Python
  EXPECT_NEAR(v[2], 1.059676684403783, 1e-4);     // Cb(20 s)
}

// Runs the command once per kind of bad input and looks for a fragment of the message that points
// to the cause.
TEST(PkCli, RefusedInputExitsOneWithOneLine) {
  testing::TempFolder temp;
  const std::string good = (temp.path() / "good.csv").string(), shortCsv = (temp.path() / "short.csv").string(),
                    flat = (temp.path() / "flat.csv").string(), text = (temp.path() / "text.csv").string();
  // Each of the other files breaks one rule: short.csv has two points where three are needed,
  // flat.csv repeats the time 10, and text.csv has a word in a cell. missing.csv is named but
  // never written.
  testing::writeBytes(good, "t,c\n0,0\n10,1\n20,2\n30,1\n");
  testing::writeBytes(shortCsv, "t,c\n0,0\n10,1\n");
  testing::writeBytes(flat, "t,c\n0,0\n10,1\n10,2\n");
  testing::writeBytes(text, "t,c\n0,0\n10,one\n20,2\n");
  const std::string missing = (temp.path() / "missing.csv").string();
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"pk"}, "name a command"},
      {{"pk", "fit", "--model", "tofts", "--tissue", good}, "--aif"},
      {{"pk", "fit", "--model", "toft", "--tissue", good, "--aif", good}, "--model"},
      {{"pk", "fit", "--model", "tofts", "--tissue", missing, "--aif", good}, "missing.csv"},
      {{"pk", "fit", "--model", "tofts", "--tissue", shortCsv, "--aif", good}, "at least 3"},
      {{"pk", "fit", "--model", "tofts", "--tissue", good, "--aif", flat}, "increase strictly"},
      {{"pk", "fit", "--model", "patlak", "--tissue", text, "--aif", good}, "\"one\""},
      {{"pk", "t1", "--flip-angles", "10", "--tr", "0.005", "--signals", "100"}, "at least 2"},
      {{"pk", "t1", "--flip-angles", "10,20", "--tr", "0.005", "--signals", "100"}, "2 flip angles but 1"},
      {{"pk", "t1", "--flip-angles", "10,20", "--tr", "0", "--signals", "100,200"}, "TR"},
      {{"pk", "t1", "--flip-angles", "10,20", "--tr=-0.005", "--signals", "100,200"}, "TR"},
      {{"pk", "t1", "--flip-angles", "0,20", "--tr", "0.005", "--signals", "100,200"}, "(0, 90]"},
      {{"pk", "t1", "--flip-angles", "10,91", "--tr", "0.005", "--signals", "100,200"}, "(0, 90]"},
      {{"pk", "t1", "--flip-angles", "10,20", "--tr", "nan", "--signals", "100,200"}, "finite"},
      {{"pk", "t1", "--flip-angles", "10, 20", "--tr", "0.005", "--signals", "100,200"}, "no spaces"},
      {{"pk", "concentration", "--signals", "100,150", "--flip-angle", "15", "--tr", "0.005", "--t10", "1.4", "--r1",
        "4.5", "--baseline", "0"},
       "baseline"},
      {{"pk", "concentration", "--signals", "100,150", "--flip-angle", "15", "--tr", "0.005", "--t10", "1.4", "--r1",
        "4.5", "--baseline", "3"},
       "baseline"},
      {{"pk", "concentration", "--signals=-1,150", "--flip-angle", "15", "--tr", "0.005", "--t10", "1.4", "--r1", "4.5",
        "--baseline", "1"},
       "above 0"},
      {{"pk", "concentration", "--signals", "100,1070", "--flip-angle", "15", "--tr", "0.005", "--t10", "1.4", "--r1",
        "4.5", "--baseline", "1"},
       "E1"},
      {{"pk", "concentration", "--signals", "100,150", "--flip-angle", "15", "--tr", "0.005", "--t10", "inf", "--r1",
        "4.5", "--baseline", "1"},
       "finite"},
      {{"pk", "aif", "--population", "parker", "--times", "0,10", "--hematocrit", "1"}, "hematocrit"},
      {{"pk", "aif", "--population", "parker", "--times", "0,10", "--hematocrit=-0.1"}, "hematocrit"},
      {{"pk", "aif", "--population", "weinmann", "--times", "0,10"}, "--population"},
      {{"pk", "aif", "--population", "georgiou", "--times", "0,x"}, "\"x\""},
  };
  // Only the fragment is matched, so the wording around it may change. Exactly one newline is
  // required, so a message without its line end fails just as one spread over two lines does.
  for (const auto& k : cases) {
    const CliRun run = vantrel(k.args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(k.says), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace
}  // namespace vantrel
