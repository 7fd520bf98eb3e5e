/*
 * Drives the run command on a phantom series written once for the suite, and checks exit status,
 * messages and the files left in the output folder. A test goes either through vantrel() in this
 * process, which yields the status and both streams, or through shell() and the built program,
 * where separate processes or the real standard error matter. The inputs are written into the
 * test's own folder first. The main batch test repeats one command in the same folder, so its
 * steps build on each other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/vantrel_cli.h"
#include "results/output_files.h"
#include "tests/cli_run.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// std::system returns a wait status, not the exit code, so it is unpacked here. A shell ended by a
// signal gives -1, which is no exit code, as those run from 0 to 255.
int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The phantom as DICOM files once for every test; a document whose oval on image 0 is
// named with the propagation's tag, so that copies keep its name whatever the date.
class ScriptCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new testing::TempFolder();
    ASSERT_EQ(vantrel({"phantom", (shared_->path() / "series").string()}).status, kExitOk);
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  static fs::path series() { return shared_->path() / "series"; }

  testing::TempFolder temp;
  // A reference into temp, so temp must stay declared before it: members are built in the order of
  // declaration. GoogleTest builds a new fixture for each test, and with it a new folder.
  const fs::path& dir = temp.path();

  // The temporary stream closes at the end of its statement, so the text is written out before a
  // command gets the path. Binary mode keeps \r\n as given, and a second call with the same name
  // replaces the file.
  fs::path writeFile(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  }
  fs::path document() {
    return writeFile("rois.json", R"({"displayedImage": 0, "images": [{"index": 0, "rois": [
      {"type": "oval", "rect": [152, 110, 26, 26], "name": "Kesto_lesion", "selected": true},
      {"type": "rectangle", "rect": [40, 40, 20, 20], "name": "muscle"}]}]})");
  }
  // The script is named steps.txt for each run, which is why the messages checked below begin with
  // that name and a line number.
  CliRun run(const std::string& script, const std::string& out = "out") {
    return vantrel({"run", series().string(), "--rois", document().string(), "--script",
                    writeFile("steps.txt", script).string(), "--out", (dir / out).string()});
  }

 private:
  static inline testing::TempFolder* shared_ = nullptr;
};

TEST_F(ScriptCommand, WritesWhatPropagateWritesForTheSameSettings) {
  // Through the program, one process each: the overlay of a second render in one process
  // is not byte-identical to the first.
  const std::string program = std::string(VANTREL_PROGRAM) + " ";
  const std::string common = series().string() + " --rois " + document().string() + " --out " + dir.string();
  ASSERT_EQ(shell(program + "propagate " + common +
                  "/propagated --motion-correction --gradient --threshold 150.5 "
                  "--direction forward >" +
                  dir.string() + "/p.out"),
            kExitOk);
  // These lines match the options above, except that the threshold takes two: the box must go off
  // first, because the number field is hidden while it is on and a script that sets a hidden field
  // is refused.
  writeFile("steps.txt",
            "set useMotionCorrectionCheckBox on\n"
            "set useSobelCheckBox on\n"
            "set thresholdCheckBox off\n"
            "set thresholdTextField 150.5\n"
            "press forwardButton\n");
  ASSERT_EQ(
      shell(program + "run " + common + "/out --script " + dir.string() + "/steps.txt >" + dir.string() + "/r.out"),
      kExitOk);
  EXPECT_EQ(slurp(dir / "r.out"), slurp(dir / "p.out"));
  EXPECT_THAT(slurp(dir / "r.out"), HasSubstr("Corresponding offset vector: ("));
  for (const char* name : {"log.txt", "rois.json", "stats.csv", "overlay.png", "curves.png"}) {
    // The files must agree byte for byte, pictures included. EXPECT_TRUE with == names the file on
    // a mismatch without printing its bytes.
    EXPECT_TRUE(slurp(dir / "out" / name) == slurp(dir / "propagated" / name)) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "propagated" / "window.json"));
  const auto window = nlohmann::json::parse(slurp(dir / "out" / "window.json"));
  EXPECT_EQ(window["controls"]["thresholdTextField"]["text"], "150.5");
  EXPECT_EQ(window["controls"]["panelText"]["text"], slurp(dir / "out" / "log.txt"));
  EXPECT_EQ(window["hidden"], nlohmann::json::array());
}

TEST_F(ScriptCommand, AHugeRoiNameIsCutInThePicturesKeptInTheDataAndQtSaysNothing) {
  // Through the program, whose standard error is where Qt would write.
  const std::string name(5'000'000, 'N');
  writeFile("rois.json", R"({"displayedImage": 0, "images": [{"index": 0, "rois": [
      {"type": "rectangle", "rect": [40, 40, 20, 20], "name": ")" +
                             name + R"(", "selected": true}]}]})");
  writeFile("steps.txt", "image 0\n");
  const std::string d = dir.string();
  // Standard error goes to a file of its own, so a single warning makes the check for an empty
  // file fail.
  ASSERT_EQ(shell(std::string(VANTREL_PROGRAM) + " run " + series().string() + " --rois " + d + "/rois.json --script " +
                  d + "/steps.txt --out " + d + "/out >" + d + "/stdout.txt 2>" + d + "/stderr.txt"),
            kExitOk);
  EXPECT_EQ(slurp(dir / "stderr.txt"), "");
  EXPECT_THAT(slurp(dir / "out" / "stats.csv"), HasSubstr("\"" + name + "\""));
}

TEST_F(ScriptCommand, RefusesAWrongScriptBeforeAnythingRunsOrIsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"press forwardButton\nfly away\n", "steps.txt:2: unknown action \"fly\""},
      {"set useSobelCheckBox yes\n", "steps.txt:1: set useSobelCheckBox: \"yes\" is neither on nor off"},
      {"image 48\n", "steps.txt:1: image 48 is outside the series (images 0 to 47)"},
      {"press clearLogButton\nselect \"lesion\"\n",
       "steps.txt:2: no ROI is named \"lesion\" (names: \"Kesto_lesion\", \"muscle\")"},
      {"set thresholdTextField 40\n", "steps.txt:1: thresholdTextField is hidden"},
  };
  for (const auto& [script, message] : cases) {
    const CliRun r = run(script);
    EXPECT_EQ(r.status, kExitRefusedInput) << script;
    EXPECT_THAT(r.err, HasSubstr(message)) << script;
    EXPECT_THAT(r.err, HasSubstr("The script was not run and nothing was written.")) << script;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "out")) << script;
  }
  // Problems of form and of the check on the study come in one list, in line order.
  const CliRun all = run("image 48\nfly away\nset useSobelCheckBox yes\nselect \"lesion\"\n");
  EXPECT_EQ(all.status, kExitRefusedInput);
  const std::vector<std::string> lines = {"steps.txt:1: image 48 is outside", "steps.txt:2: unknown action",
                                          "steps.txt:3: set useSobelCheckBox", "steps.txt:4: no ROI is named"};
  // Each search starts where the last text was found, so a message out of order is not found. A
  // missing one leaves the start as it was, and the rest are still checked.
  std::size_t from = 0;
  for (const std::string& line : lines) {
    const std::size_t found = all.err.find(line, from);
    EXPECT_NE(found, std::string::npos) << line << " in order in:\n" << all.err;
    if (found != std::string::npos) from = found;
  }
  const CliRun missing = vantrel({"run", series().string(), "--rois", document().string(), "--script",
                                  (dir / "none.txt").string(), "--out", (dir / "out").string()});
  EXPECT_EQ(missing.status, kExitRefusedInput);
  EXPECT_THAT(missing.err, HasSubstr("none.txt"));
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(ScriptCommand, OptionsThatDoNotGoTogetherAreRefused) {
  // The first list spells out its type, and the loop takes the type of the others from it. The
  // cases are a series without a script, a script without a series, a series beside a batch,
  // --jobs without a batch, and zero jobs.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"run", "series", "--rois", "r.json"},
                                               {"run", "--script", "s.txt"},
                                               {"run", "series", "--batch", "m.csv"},
                                               {"run", "series", "--rois", "r", "--script", "s", "--jobs", "2"},
                                               {"run", "--batch", "m.csv", "--jobs", "0"}}) {
    const CliRun r = vantrel(args);
    EXPECT_EQ(r.status, kExitRefusedInput) << args.back();
    EXPECT_THAT(r.err, HasSubstr("vantrel: ")) << args.back();
  }
}

TEST_F(ScriptCommand, AlertsAreShownAndTheScriptGoesOn) {
  // Image 1 has no ROI: the move alerts; the gradient trial still runs after it.
  const CliRun r = run("image 1\npress upButton\npress trySobelButton\n");
  EXPECT_EQ(r.status, kExitAlert);
  EXPECT_THAT(r.err, HasSubstr("No ROI detected: There are no ROI detected. Analysis is aborted."));
  EXPECT_EQ(r.out, "sobel: 25.298222\n");
  EXPECT_EQ(slurp(dir / "out" / "log.txt"), r.out);
}

TEST_F(ScriptCommand, ALineTheViewerCannotDoStopsTheScriptAndTheOutputsShowWhatWasDone) {
  // Delete all leaves no ROI 0 to select.
  const CliRun r = run("set stepSlider 9\npress deleteAllROIsButton\nselect 0\npress trySobelButton\n");
  EXPECT_EQ(r.status, kExitScriptStopped);
  EXPECT_THAT(r.err, HasSubstr("steps.txt:3: image 0 has no ROI 0 (it has 0 ROIs)"));
  EXPECT_EQ(r.out, "");
  const auto window = nlohmann::json::parse(slurp(dir / "out" / "window.json"));
  EXPECT_EQ(window["controls"]["stepSlider"]["value"], 9);
  EXPECT_THAT(slurp(dir / "out" / "rois.json"), ::testing::Not(HasSubstr("muscle")));
}

TEST_F(ScriptCommand, APropagationWithNothingSelectedIsTold) {
  const CliRun r = run("deselect\npress entireSeriesButton\n");
  EXPECT_EQ(r.status, kExitNothingSelected);
  EXPECT_THAT(r.err, HasSubstr("at line 2, so that press propagated nothing"));
}

TEST_F(ScriptCommand, SeveralPropagationsInARowOnOtherImages) {
  // Straight from image 0, then the muscle from image 1 (slice B's first) with motion correction.
  const CliRun r =
      run("press entireSeriesButton\n"
          "image 1\n"
          "draw rectangle 40 40 20 20 \"Kesto_muscle\"\n"
          "set useMotionCorrectionCheckBox on\n"
          "press forwardButton\n");
  // Drawing selects the new rectangle alone, so the second propagation copies the muscle and not
  // the lesion. Its name carries the tag, so the copies can be counted by name.
  ASSERT_EQ(r.status, kExitOk) << r.err;
  const std::string rois = slurp(dir / "out" / "rois.json");
  const auto doc = nlohmann::json::parse(rois);
  int lesions = 0, muscles = 0;
  for (const auto& image : doc["images"]) {
    for (const auto& roi : image["rois"]) {
      lesions += roi["name"] == "Kesto_lesion";
      muscles += roi["name"] == "Kesto_muscle";
    }
  }
  EXPECT_EQ(lesions, 24);  // the prime and a copy on each other time point of slice A
  // The 48 images are two slices of 24 time points. Image 1 is the first of its slice, so forward
  // reaches the other 23; with the drawn ROI that makes 24.
  EXPECT_EQ(muscles, 24);
}

// ---------------------------------------------------------------------------------------
// Batches, through the program itself: the rows run as its child processes.

TEST_F(ScriptCommand, BatchRunsEveryRowSkipsCompleteOnesAndSaysWhetherAnyFailed) {
  document();
  writeFile("good.txt", "set useMotionCorrectionCheckBox on\npress entireSeriesButton\n");
  writeFile("alert.txt", "image 1\npress upButton\n");
  writeFile("bad.txt", "press nowhere\n");
  writeFile("manifest.csv", "series,rois,script,out\r\n" + series().string() + ",rois.json,good.txt,a\r\n" +
                                series().string() + ",rois.json,bad.txt,b\r\n\r\n\"" + series().string() +
                                "\",\"rois.json\",alert.txt,\"c\"\r\n");
  const std::string command = "cd " + dir.string() + " && " + VANTREL_PROGRAM + " run --batch manifest.csv";
  ASSERT_EQ(shell(command + " --jobs 2 >stdout.txt 2>stderr.txt"), kExitBatchRowFailed) << slurp(dir / "stderr.txt");
  EXPECT_EQ(slurp(dir / "stdout.txt"), "");
  EXPECT_THAT(
      slurp(dir / "stderr.txt"),
      HasSubstr(
          "row 2 (manifest.csv:3): exit status 1: bad.txt:1: press: the control window has no control \"nowhere\""));
  auto rows = summaryRows(dir / "batch-summary.csv");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"row", "series", "result", "exit status", "alerts", "copies made",
                                               "doubtful copies", "time (s)", "message"}));
  // The iterators cut out the columns from result to doubtful copies and so leave out the time,
  // which varies. 23 copies are the 24 time points less the one copied from.
  EXPECT_EQ(std::vector<std::string>(rows[1].begin() + 2, rows[1].begin() + 7),
            (std::vector<std::string>{"done", "0", "0", "23", "0"}));
  // A refused script writes nothing, so there are no figures to report and those cells stay empty.
  EXPECT_EQ(std::vector<std::string>(rows[2].begin() + 2, rows[2].begin() + 6),
            (std::vector<std::string>{"failed", "1", "", ""}));
  EXPECT_EQ(std::vector<std::string>(rows[3].begin() + 2, rows[3].begin() + 6),
            (std::vector<std::string>{"done", "2", "1", "0"}));
  EXPECT_TRUE(fs::is_regular_file(dir / "a" / "window.json"));
  EXPECT_FALSE(fs::exists(dir / "b"));

  // Again: the complete rows are skipped with their figures; the failed one runs again.
  const auto before = fs::last_write_time(dir / "a" / "log.txt");
  // Without --force a row whose outputs are complete is skipped and its figures are shown again,
  // even if it ended with an alert. The unchanged time of log.txt shows that row 1 was not written
  // again.
  ASSERT_EQ(shell(command + " >stdout.txt 2>stderr.txt"), kExitBatchRowFailed);
  rows = summaryRows(dir / "batch-summary.csv");
  EXPECT_EQ(std::vector<std::string>(rows[1].begin() + 2, rows[1].begin() + 6),
            (std::vector<std::string>{"skipped", "0", "0", "23"}));
  EXPECT_EQ(rows[2][2], "failed");
  EXPECT_EQ(rows[3][2], "skipped");
  EXPECT_EQ(fs::last_write_time(dir / "a" / "log.txt"), before);

  // Forced, with the bad row fixed: every row runs again; an alert is no failure.
  writeFile("bad.txt", "press clearLogButton\n");
  ASSERT_EQ(shell(command + " --force >stdout.txt 2>stderr.txt"), kExitOk) << slurp(dir / "stderr.txt");
  rows = summaryRows(dir / "batch-summary.csv");
  EXPECT_EQ(rows[1][2], "done");
  EXPECT_EQ(rows[2][2], "done");
  EXPECT_EQ(rows[3][2], "done");
}

TEST_F(ScriptCommand, ABatchManifestWithABadRowRunsNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s,r.json,x.txt\n", "manifest.csv:1: 3 fields; a row holds 4"},
      {"s,r.json,x.txt,out\ns,r.json,y.txt,./out\n", "manifest.csv:2: output folder ./out is that of line 1 too"},
      {"s,r.json,,out\n", "manifest.csv:1: an empty field"},
      {"series,rois,script,out\n", "no row to run"},
      {"s,\"r.json,x.txt,out\n", "manifest.csv:1: a quoted field is not closed"},
  };
  for (const auto& [manifest, message] : cases) {
    const CliRun r = vantrel({"run", "--batch", writeFile("manifest.csv", manifest).string()});
    EXPECT_EQ(r.status, kExitRefusedInput) << manifest;
    EXPECT_THAT(r.err, HasSubstr(message)) << manifest;
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "batch-summary.csv"));
  }
}

TEST_F(ScriptCommand, AManifestSavedByASpreadsheetRunsItsRows) {
  document();
  // The UTF-8 byte order mark. Left in place it would become part of the first word, so that
  // neither the header nor the script's first action, press, would be recognised.
  const std::string bom = "\xEF\xBB\xBF";
  writeFile("steps.txt", bom + "press entireSeriesButton\r\n");
  writeFile("manifest.csv", bom + "series,rois,script,out\r\n" + series().string() + ",rois.json,steps.txt,a\r\n");
  const std::string command = "cd " + dir.string() + " && " + VANTREL_PROGRAM + " run --batch manifest.csv";
  ASSERT_EQ(shell(command + " >stdout.txt 2>stderr.txt"), kExitOk) << slurp(dir / "stderr.txt");
  const auto rows = summaryRows(dir / "batch-summary.csv");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][2], "done");
  EXPECT_TRUE(fs::is_regular_file(dir / "a" / "rois.json"));
}

}  // namespace
}  // namespace vantrel
