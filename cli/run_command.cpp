/*
 * Runs a script on one study, or a manifest of such runs as child processes. A single run checks
 * the script and its propagations before it prepares the output folder, then writes one set of
 * outputs, optionally with a report that holds figures and digests. A batch reads and checks its
 * whole manifest, judges each row's folder by that report, and starts this same program with `run
 * ... --report` for the rows that need it. One loop reaps the children and takes stop signals, and
 * the summary is written last. The report's keys are therefore a contract between the writing half
 * and the judging half.
 */
#include "cli/run_command.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "base/csv.h"
#include "base/display_text.h"
#include "cli/commands.h"
#include "cli/content_digest.h"
#include "cli/vantrel_cli.h"
#include "host/numbers.h"
#include "results/output_files.h"

extern char** environ;

namespace vantrel {

namespace fs = std::filesystem;

namespace {

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// The ROIs there at the end that neither the document nor a draw line made: the copies
// that propagations made and that are still there.
int countCopies(const ViewerController& viewer, std::set<const ROI*> before, const std::vector<RoiPtr>& drawn) {
  for (const RoiPtr& roi : drawn) before.insert(roi.get());
  int copies = 0;
  for (const RoiList& list : viewer.roiList()) {
    for (const RoiPtr& roi : list) copies += !before.contains(roi.get());
  }
  return copies;
}

// The series' files, as a listing of names (relative to the series), sizes and
// modification times: how many, and the listing's digest. A series that cannot be walked
// gets no digest.
std::pair<std::size_t, std::string> seriesListing(const fs::path& series) {
  // Every filesystem call here reports through this one code, so an error in the walk ends the
  // loop and reaches the test after it.
  std::error_code ec;
  std::vector<std::string> lines;
  auto add = [&](const fs::path& file, const fs::path& name) {
    // `stat` follows links, so a linked file is listed with its target's size and time. Whatever
    // is not a regular file, or cannot be examined, is left out without failing the listing.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // The NUL bytes and the newline keep the parts apart: without them a name ending in a digit
    // could run into the size and two different listings could digest alike.
    lines.push_back(name.string() + '\0' + std::to_string(st.st_size) + '\0' + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + '\n');
  };
  // A series given as a single file is listed under its bare file name, a folder's files under
  // their paths relative to it, so moving the series elsewhere does not change the listing.
  if (!fs::is_directory(series, ec)) {
    add(series, series.filename());
  } else {
    fs::recursive_directory_iterator it(series, ec), end;
    for (; !ec && it != end; it.increment(ec)) add(it->path(), it->path().lexically_relative(series));
  }
  // An empty digest stands for "unknown", and changeSinceRun takes it as a change, so a series
  // that cannot be listed makes its row run again.
  if (ec || lines.empty()) return {lines.size(), std::string()};
  // Directory iteration has no set order; sorting makes the digest depend on the files alone.
  std::sort(lines.begin(), lines.end());
  Sha256 sha;
  for (const std::string& line : lines) sha.add(line);
  return {lines.size(), sha.hex()};
}

// changeSinceRun looks these keys up by the same names in an earlier report, so renaming one makes
// each row with an older report run again. `seriesFiles` is a number, the others are strings.
nlohmann::ordered_json inputsJson(const RunInputs& inputs) {
  return {{"vantrel", inputs.vantrel},
          {"seriesFiles", inputs.seriesFiles},
          {"seriesListingSha256", inputs.seriesListing},
          {"roisSha256", inputs.rois},
          {"scriptSha256", inputs.script}};
}

}  // namespace

// Used on both sides of the comparison: its values go into a run's report, and changeSinceRun
// calls it again on the row's present files. No file of the series is opened, only examined, while
// the ROI document and the script are digested by content.
RunInputs runInputsOf(const fs::path& series, const fs::path& rois, const fs::path& script) {
  RunInputs inputs;
  inputs.vantrel = VANTREL_VERSION;
  std::tie(inputs.seriesFiles, inputs.seriesListing) = seriesListing(series);
  inputs.rois = sha256OfFile(rois);
  inputs.script = sha256OfFile(script);
  return inputs;
}

void endWithBatch() {
  // An orphan would go on writing into a folder that its batch no longer accounts for.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// Only the file name goes to the parser, not the folder it lies in. Problems in the script's form
// stay in the returned ScriptRead, and runScriptOnStudy refuses them together with those the study
// brings up.
ScriptRead readScriptFile(const fs::path& path) {
  std::string text;
  check(readTextFile(path, text, kMaxScriptBytes));
  return parseScript(text, path.filename().string());
}

// The order matters: every refusal that depends on the script or the document comes before the
// output folder is prepared, so a refused run leaves earlier outputs as they were. Once the script
// has started, outputs are written even if it stops halfway, and the exit status tells the
// difference.
int runScriptOnStudy(const ViewerPtr& viewer, const RoiDocument& document, const std::string& roisPath,
                     const ScriptRead& read, const fs::path& outDir, const std::optional<RunInputs>& report,
                     std::ostream& out, std::ostream& err) {
  if (const std::vector<std::string> problems = scriptProblems(read, *viewer); !problems.empty())
    fail(refused(joinLines(problems) + "\nThe script was not run and nothing was written."));
  const Script& script = *read.script;
  const ScriptCheck check = checkScript(script, *viewer);
  // A set, so an image that the script propagates from several times is checked once.
  const std::set<std::int32_t> sources(check.propagatedFrom.begin(), check.propagatedFrom.end());
  for (const std::int32_t image : sources) {
    // The copies are checked for the whole series, by its image count, against the memory budget
    // before any is made. The refusal names the ROI document, since that is the file the user can
    // change.
    if (auto copies = checkPencilCopies(document, image, viewer->pixList().size(), defaultMemoryBudget()); !copies) {
      fail(refused(fs::path(roisPath).filename().string() + ": " + copies.error().message));
    }
  }
  // These names come on top of the standard outputs. The report is named only when one is to be
  // written.
  std::vector<std::string> names = {kWindowStateFile};
  if (report) names.push_back(kRunReportFile);
  requirePictures(outDir);
  OutputFolder folder = prepareOutputFolder(outDir, err, names);

  // Taken before the script runs: countCopies later subtracts these ROIs and the drawn ones from
  // what the viewer then holds. With 2 ROIs at the start, 1 drawn and 13 at the end, none deleted,
  // the figure is 10.
  std::set<const ROI*> before;
  for (const RoiList& list : viewer->roiList()) {
    for (const RoiPtr& roi : list) before.insert(roi.get());
  }
  StreamAlerts alerts(err);
  Host host(alerts);
  host.viewers().open(viewer);
  const ScriptRun run = runScript(host, script, out);

  // The first case that holds wins: a stopped script outranks a propagation with nothing selected,
  // which outranks alerts. A run with 2 alerts and one such propagation ends with
  // kExitNothingSelected, and its report still says 2 alerts.
  int status = kExitOk;
  if (!run.ran) {
    status = kExitScriptStopped;
  } else if (!run.unselectedPropagations.empty()) {
    status = kExitNothingSelected;
  } else if (alerts.count() > 0) {
    status = kExitAlert;
  }
  std::vector<OutputFile> files = makeOutputs(outDir, run.log, *viewer);
  // The file is written even without a window state, as an empty JSON object, because judgeRow
  // counts a set lacking any of its files as incomplete.
  files.push_back({kWindowStateFile, run.windowState.empty() ? "{}\n" : run.windowState});
  if (report) {
    nlohmann::ordered_json figures = {{"exitStatus", status},
                                      {"alerts", alerts.count()},
                                      {"copies", countCopies(*viewer, before, run.drawn)},
                                      {"doubtful", std::count_if(run.matches.begin(), run.matches.end(),
                                                                 [](const auto& m) { return m.quality.doubtful; })},
                                      {"stopped", run.ran ? "" : run.ran.error().message}};
    figures["ranOn"] = inputsJson(*report);
    // Digested from the bytes about to be written, before the report joins the list. The report
    // cannot hold its own digest, and changeSinceRun skips it accordingly.
    nlohmann::ordered_json digests = nlohmann::ordered_json::object();
    for (const OutputFile& file : files) digests[file.name] = sha256Hex(file.bytes);
    figures["outputs"] = std::move(digests);
    // Bytes that are not valid UTF-8, as a path or message may hold, are replaced; by default
    // `dump` would throw and the run would end without its outputs.
    files.push_back({kRunReportFile, figures.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"});
  }
  // Qualified because the local ScriptCheck named `check` hides the function here. The files go to
  // the folder in one call, as one set.
  vantrel::check(folder.write(files));
  warnDoubtfulMatches(run.matches, err);

  if (!run.ran) {
    err << "vantrel: " << run.ran.error().message << "\nThe script stopped there; the outputs hold what it had done.\n";
  } else if (!run.unselectedPropagations.empty()) {
    std::string lines;
    for (int line : run.unselectedPropagations) lines += (lines.empty() ? "" : ", ") + std::to_string(line);
    err << script.source << ": no ROI of the displayed image was selected at line"
        << (run.unselectedPropagations.size() > 1 ? "s " : " ") << lines
        << ", so that press propagated nothing (the plug-in selected the last ROI of the image and "
           "stopped). Select the ROI first, e.g. with select \"NAME\".\n";
  }
  return status;
}

// ---------------------------------------------------------------------------------------
// Batches

namespace {

// A manifest row with its paths already resolved against the manifest's folder. `number` names the
// row in messages and in its error file; `line` is where the row starts in the manifest, which
// differs from it when there is a header, a blank line or a quoted line break.
struct BatchRow {
  int number = 0;  // 1-based among the manifest's rows
  int line = 0;
  fs::path series, rois, script, out;
};

// One line of the summary. The optional figures stay unset when no report could be read, and then
// give empty cells, not zeros. Rows that a stop kept from starting get the result "not run".
struct RowResult {
  std::string result;  // done, skipped, failed
  int exitStatus = 0;
  std::optional<int> alerts, copies, doubtful;
  double seconds = 0.0;
  std::string message;
};

// RFC 4180 fields; CRLF or LF line ends. Refused with "line: what".
Result<std::vector<std::vector<std::string>>> splitCsv(std::string_view text, std::vector<int>& lines) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // `fieldStarted` is cleared only at the end of a row, so it tells whether the row held anything
  // at all: a line of just `""` is a row with one empty field, while a bare line end is blank and
  // dropped.
  bool quoted = false, fieldStarted = false;
  int line = 1, rowLine = 1;
  // Rows and `lines` grow together, so the same index gives a row and its line number; blank lines
  // are left out of both.
  auto endRow = [&]() {
    row.push_back(std::move(field));
    field.clear();
    const bool blank = row.size() == 1 && row[0].empty() && !fieldStarted;
    if (!blank) {
      rows.push_back(std::move(row));
      lines.push_back(rowLine);
    }
    row.clear();
    fieldStarted = false;
  };
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (quoted) {
      if (c == '"') {
        // A doubled quote inside a quoted field stands for one quote character: `"a""b"` gives
        // a"b. The second one is stepped over so that it does not close the field.
        if (k + 1 < text.size() && text[k + 1] == '"') {
          field += '"';
          ++k;
        } else {
          quoted = false;
        }
      } else {
        if (c == '\n') ++line;
        field += c;
      }
      continue;
    }
    // A quote opens a quoted field only while the field is still empty; further on, as in `5"x`,
    // it is kept as an ordinary character.
    if (c == '"' && field.empty()) {
      quoted = fieldStarted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      fieldStarted = true;
    } else if (c == '\n') {
      endRow();
      // Moves to the line after the break, where the next row begins.
      rowLine = ++line;
    } else if (c == '\r' && k + 1 < text.size() && text[k + 1] == '\n') {
      // Drops the CR of a CRLF and leaves the LF to end the row. A CR standing alone falls through
      // and stays in the field.
      continue;
    } else if (c == '\0') {
      return refused(std::to_string(line) + ": holds a NUL byte: not a text file");
    } else {
      field += c;
      fieldStarted = true;
    }
  }
  if (quoted) {
    return refused(std::to_string(rowLine) + ": a quoted field is not closed");
  }
  // The last row may lack a line end. After a final newline nothing is pending, so no extra row
  // arises.
  if (!field.empty() || !row.empty() || fieldStarted) endRow();
  return rows;
}

// The folder a path names however it is spelt, made or not: absolute, its existing part
// resolved through links, the rest normalised, without a trailing separator.
fs::path folderKey(const fs::path& path) {
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  // Resolving can fail, for instance on a folder that may not be searched; the absolute path is
  // then used as it is.
  if (fs::path resolved = fs::weakly_canonical(key, ec); !ec) key = std::move(resolved);
  key = key.lexically_normal();
  // A trailing separator leaves an empty file name: `/a/out/` becomes `/a/out`, so both spellings
  // give one key. The root has no file name either and is kept.
  if (!key.has_filename() && key != key.root_path()) key = key.parent_path();
  return key;
}

// Problems are gathered over all rows and refused together, so a manifest can be put right in one
// go and no row starts from a faulty one.
std::vector<BatchRow> readManifest(const fs::path& manifest) {
  std::string text;
  check(readTextFile(manifest, text, 16u << 20));
  const std::string name = manifest.filename().string();
  std::vector<int> lines;
  Result<std::vector<std::vector<std::string>>> split = splitCsv(text, lines);
  if (!split) fail(refused(name + ":" + split.error().message));
  const auto& rows = *split;
  const fs::path base = manifest.parent_path();
  // Relative paths count from the manifest's folder, not the current one: `a.json` in
  // `study/list.csv` is `study/a.json`.
  auto resolve = [&](const std::string& path) { return fs::path(path).is_absolute() ? fs::path(path) : base / path; };
  std::vector<BatchRow> result;
  std::map<fs::path, int> outputs;
  std::vector<std::string> problems;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto& fields = rows[k];
    // The header is optional and is recognised only as the first row, by its first two names and
    // its four fields.
    if (k == 0 && fields.size() == 4 && fields[0] == "series" && fields[1] == "rois") continue;  // the header
    const std::string place = name + ":" + std::to_string(lines[k]) + ": ";
    if (fields.size() != 4) {
      problems.push_back(place + std::to_string(fields.size()) + " fields; a row holds 4: series,rois,script,out");
      continue;
    }
    if (std::any_of(fields.begin(), fields.end(), [](const std::string& f) { return f.empty(); })) {
      problems.push_back(place + "an empty field; a row holds 4: series,rois,script,out");
      continue;
    }
    BatchRow row{static_cast<int>(result.size()) + 1,
                 lines[k],
                 resolve(fields[0]),
                 resolve(fields[1]),
                 resolve(fields[2]),
                 resolve(fields[3])};
    const fs::path key = folderKey(row.out);
    // `emplace` leaves an existing entry alone, so the message names the line that claimed the
    // folder first. Two rows sharing a folder could run at the same time and replace each other's
    // outputs.
    if (auto [it, fresh] = outputs.emplace(key, row.line); !fresh) {
      problems.push_back(place + "output folder " + fields[3] + " is that of line " + std::to_string(it->second) +
                         " too; each row needs its own");
      continue;
    }
    result.push_back(std::move(row));
  }
  if (!problems.empty()) fail(refused(joinLines(problems) + "\nThe batch was not run."));
  if (result.empty()) fail(refused(name + ": no row to run (a row holds series,rois,script,out)"));
  return result;
}

// What a batch row's run writes, its report last.
constexpr const char* kRowOutputs[] = {"log.txt",     "rois.json",  "stats.csv",      "kinetics.csv",
                                       "overlay.png", "curves.png", kWindowStateFile, kRunReportFile};
// Looked for both before and after the folder is opened in judgeRow: before, to know that a repair
// was due; after, to see whether anything was left.
constexpr const char* kUnfinishedSets[] = {".vantrel-commit", ".vantrel-next"};

// Does not follow links, so a dangling link counts as there. So does a path that cannot be
// examined: only a definite "not found" gives false.
bool existsHere(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// The figures an earlier run of the row wrote in its report.
std::optional<RowResult> reportedFigures(const fs::path& out) {
  std::string text;
  // The size limit, 1 MiB, bounds what is read from a folder that may hold something else under
  // this name.
  if (!readWholeFile(out / kRunReportFile, text, 1u << 20)) return std::nullopt;
  // Parsing without exceptions: malformed text gives a discarded value, which is not an object and
  // so yields no figures.
  const auto figures = nlohmann::json::parse(text, nullptr, false);
  // The exit status is required, the other figures are optional. Looking up with a null default
  // keeps a missing key or a wrong type from throwing.
  if (!figures.is_object() || !figures.value("exitStatus", nlohmann::json()).is_number_integer()) return std::nullopt;
  RowResult row;
  row.result = "skipped";
  row.exitStatus = figures["exitStatus"].get<int>();
  if (figures.value("alerts", nlohmann::json()).is_number_integer()) row.alerts = figures["alerts"].get<int>();
  if (figures.value("copies", nlohmann::json()).is_number_integer()) row.copies = figures["copies"].get<int>();
  if (figures.value("doubtful", nlohmann::json()).is_number_integer()) row.doubtful = figures["doubtful"].get<int>();
  return row;
}

// Whether the row's folder holds the whole set of an earlier run of it: its figures then;
// else why the row runs (empty for a folder with no outputs yet). The folder is first
// repaired as a run would (told on `err`), so that a switch an interrupted run began is
// finished, or its unfinished set dropped, before the set there is judged.
struct Judgement {
  // With `skip` set the row is not run. With both empty the row runs as a first run; with only
  // `why` set it runs again, and the summary gives that reason.
  std::optional<RowResult> skip;
  std::string why;
};

// Why the set in the row's folder is not what a run of the row would write now: an output
// that is not the file its run wrote, or an input that is not the one it ran on. Empty
// when none.
std::string changeSinceRun(const BatchRow& row) {
  const std::string shown = displayText(row.out.string());
  std::string text;
  (void)readWholeFile(row.out / kRunReportFile, text, 1u << 20);
  const auto report = nlohmann::json::parse(text, nullptr, false);
  const auto& outputs = report.is_object() ? report.value("outputs", nlohmann::json()) : nlohmann::json();
  const auto& ranOn = report.is_object() ? report.value("ranOn", nlohmann::json()) : nlohmann::json();
  // Without both objects there is nothing to compare with, so the row runs again.
  if (!outputs.is_object() || !ranOn.is_object()) {
    return shown + "/" + kRunReportFile + " does not say what the row ran on (an older vantrel wrote it)";
  }
  for (const char* name : kRowOutputs) {
    if (std::string_view(name) == kRunReportFile) continue;
    // An empty digest means the file could not be read, and counts as changed like a digest that
    // differs.
    const std::string digest = sha256OfFile(row.out / name);
    if (digest.empty() || outputs.value(name, nlohmann::json()) != digest)
      return shown + "/" + name + " is not the file its run wrote";
  }
  // Taken from the files as they are now, which means reading the ROI document and the script and
  // examining the whole series for each row that gets this far.
  const nlohmann::json now = inputsJson(runInputsOf(row.series, row.rois, row.script));
  if (ranOn.value("vantrel", nlohmann::json()) != now["vantrel"]) {
    return "its outputs were made by vantrel " + displayText(ranOn.value("vantrel", std::string("(unknown)"))) +
           ", this is " + VANTREL_VERSION;
  }
  const struct {
    std::vector<const char*> keys;
    std::string what;
  } inputs[] = {{{"seriesFiles", "seriesListingSha256"}, "the series " + displayText(row.series.string())},
                {{"roisSha256"}, "the ROI document " + displayText(row.rois.string())},
                {{"scriptSha256"}, "the script " + displayText(row.script.string())}};
  for (const auto& input : inputs) {
    for (const char* key : input.keys) {
      const nlohmann::json& value = now[key];
      // An empty digest now is a change even if the report holds an empty one too: two unknowns do
      // not prove the input the same. The file count is a number and is only compared.
      if (ranOn.value(key, nlohmann::json()) != value || (value.is_string() && value.get<std::string>().empty()))
        return input.what + " changed since its outputs were made";
    }
  }
  return {};
}

// The checks go from cheap to costly: folder, leftovers, missing files, report, then digests. The
// exit status in the report plays no part, so an unchanged row whose script stopped is skipped as
// well, with that status in its summary line.
Judgement judgeRow(const BatchRow& row, std::ostream& err) {
  std::error_code ec;
  if (!fs::is_directory(row.out, ec)) return {};
  const std::string shown = displayText(row.out.string());
  bool interrupted = false;
  // Noted before the folder is opened, because opening repairs it and may remove these very
  // traces.
  for (const char* name : kUnfinishedSets) interrupted = interrupted || existsHere(row.out / name);
  OutputFolder folder;  // held while the set is read, so that no run switches it meanwhile
  if (auto opened = folder.open(row.out, {std::begin(kRowOutputs), std::end(kRowOutputs)}, err); !opened) {
    return {std::nullopt, "its output folder could not be repaired: " + opened.error().message};
  }
  for (const char* name : kUnfinishedSets) {
    if (existsHere(row.out / name)) return {std::nullopt, shown + "/" + name + " is left from an interrupted run"};
  }
  std::vector<std::string> missing;
  for (const char* name : kRowOutputs) {
    if (!fs::is_regular_file(row.out / name, ec)) missing.push_back(name);
  }
  // All eight files missing means the row has no earlier run, so no reason is given. If only some
  // are missing, the first one is named.
  if (missing.size() == std::size(kRowOutputs)) return {};  // no outputs yet
  if (!missing.empty()) return {std::nullopt, shown + "/" + missing.front() + " is missing"};
  auto figures = reportedFigures(row.out);
  if (!figures) return {std::nullopt, shown + "/" + kRunReportFile + " cannot be read"};
  if (std::string why = changeSinceRun(row); !why.empty()) return {std::nullopt, std::move(why)};
  if (interrupted) figures->message = "repaired: the outputs an interrupted run left were put in order";
  return {figures, ""};
}

// The rows check their own outputs against their inputs; the batch, the manifest's.
void refuseOutputsOverManifest(const fs::path& manifest, const std::vector<BatchRow>& rows,
                               const fs::path& summaryPath) {
  CommandInputs inputs;
  inputs.add(manifest, "the manifest");
  for (const BatchRow& row : rows) {
    inputs.add(row.rois, "the ROI document of row " + std::to_string(row.number));
    inputs.add(row.script, "the script of row " + std::to_string(row.number));
  }
  // The summary is checked against every input, since it could fall on a ROI document or script
  // that lies beside the manifest.
  check(inputs.checkOutput(summaryPath, "name or folder for the manifest"));
  for (const BatchRow& row : rows) {
    CommandInputs manifestOnly;  // one row's outputs against the manifest alone
    manifestOnly.add(manifest, "the manifest");
    for (const std::string& name : outputSetNames({kWindowStateFile, kRunReportFile}))
      check(manifestOnly.checkOutput(row.out / name, "out in row " + std::to_string(row.number)));
  }
}

// Alerts and a propagation with nothing selected count as done, as the run went to its end. A
// stopped script counts as failed, although it leaves outputs and a report.
bool failed(int status) { return status != kExitOk && status != kExitAlert && status != kExitNothingSelected; }

std::string programPath() {
  std::error_code ec;
  // The link names the executable that is running, however it was called, so the rows run the same
  // program as the batch.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("vantrel") : self.string();
}

// Held in a map under the child's process id. `row` is an index into the rows and their results,
// and `errors` is the file that takes the child's stderr.
struct Child {
  std::size_t row;
  std::chrono::steady_clock::time_point start;
  fs::path errors;
};

// While a batch runs: SIGCHLD and the signals that stop a run are held, to be taken one at
// a time; the rows start with the signal mask the batch had. Undone at the end.
class BatchSignals {
 public:
  BatchSignals() {
    sigemptyset(&held_);
    sigaddset(&held_, SIGCHLD);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      // A signal the program was started ignoring (a background job's SIGINT) stays ignored.
      struct sigaction before {};
      if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) sigaddset(&held_, signal);
    }
    // Rows whose ends are discarded (SIGCHLD ignored) could not be waited for.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, &oldChild_);
    ::pthread_sigmask(SIG_BLOCK, &held_, &oldMask_);
    // The rows get the mask from before the block. Without this attribute and its flag they would
    // inherit the held signals, and a stop passed on to them would stay pending.
    posix_spawnattr_init(&rows_);
    posix_spawnattr_setsigmask(&rows_, &oldMask_);
    posix_spawnattr_setflags(&rows_, POSIX_SPAWN_SETSIGMASK);
  }
  ~BatchSignals() {
    posix_spawnattr_destroy(&rows_);
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    ::sigaction(SIGCHLD, &oldChild_, nullptr);
  }
  BatchSignals(const BatchSignals&) = delete;
  BatchSignals& operator=(const BatchSignals&) = delete;

  const posix_spawnattr_t* forRows() const { return &rows_; }

  /// Waits for the next held signal.
  int next() {
    // The wait also returns with an error, for example when a handler for some other signal has
    // run; it is then simply begun again.
    for (;;) {
      const int signal = ::sigwaitinfo(&held_, nullptr);
      if (signal > 0) return signal;
    }
  }

  /// Ends the program by `signal`, as it would have ended without the batch's care.
  [[noreturn]] void endBy(int signal, std::ostream& err) {
    // Neither way out of here flushes streams or runs destructors, so the messages must go out
    // first.
    err << std::flush;
    std::signal(signal, SIG_DFL);
    ::raise(signal);  // held until the mask is restored
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    // The mask the program started with may itself block the signal, and restoring it would then
    // deliver nothing; so it is unblocked expressly.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Reached only if the signal did not end the program. The status follows the shell's
    // convention: 143 for SIGTERM, which is 15.
    std::_Exit(128 + signal);
  }

 private:
  sigset_t held_, oldMask_;
  struct sigaction oldChild_ {};
  posix_spawnattr_t rows_;
};

}  // namespace

// Everything that can refuse the batch as a whole comes before the first row starts. After that a
// row's failure is recorded in its result and the others go on.
int runBatch(const fs::path& manifest, std::optional<int> jobs, bool force, std::ostream& err) {
  // A pipe has no folder for the rows' paths and the summary to be taken from.
  if (struct stat st{}; ::stat(manifest.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    fail(refused(displayText(manifest.string()) +
                 ": is a pipe; a manifest is a file, as its rows' paths are taken from its folder "
                 "and batch-summary.csv is written there"));
  }
  const std::vector<BatchRow> rows = readManifest(manifest);
  const fs::path summaryPath = manifest.parent_path() / "batch-summary.csv";
  refuseOutputsOverManifest(manifest, rows, summaryPath);
  // An earlier batch's summary must not pass for this one's, should this one be killed.
  if (std::error_code ec; !fs::remove(summaryPath, ec) && ec) {
    fail(refused(displayText(summaryPath.string()) +
                 ": cannot remove the summary of an earlier batch: " + ec.message()));
  }
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  // Without a given number there is one child per online processor, or one if that count cannot be
  // had.
  const std::size_t parallel = static_cast<std::size_t>(jobs.value_or(cores > 0 ? static_cast<int>(cores) : 1));

  // An array and not a literal, because `mkdtemp` writes the chosen name over the X's.
  char scratchTemplate[] = "/tmp/vantrel-batch-XXXXXX";
  if (!::mkdtemp(scratchTemplate)) fail(refused("cannot make a temporary folder: " + errnoText(errno)));
  const fs::path scratch = scratchTemplate;
  const std::string program = programPath();
  const bool terminal = &err == &std::cerr && ::isatty(STDERR_FILENO);

  std::vector<RowResult> results(rows.size());
  std::vector<std::string> reasons(rows.size());  // why a row that was not forced runs
  std::vector<std::size_t> pending;
  // Rows are judged one after another before any starts, and judging may repair their folders.
  // With `force` no folder is looked at and no reason is recorded.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (!force) {
      Judgement judged = judgeRow(rows[k], err);
      if (judged.skip) {
        results[k] = *judged.skip;
        continue;
      }
      reasons[k] = std::move(judged.why);
    }
    pending.push_back(k);
  }
  // Reversed so that taking from the back starts the rows in manifest order.
  std::reverse(pending.begin(), pending.end());
  const std::size_t skipped = rows.size() - pending.size();
  std::map<pid_t, Child> running;
  std::size_t finished = 0, failures = 0;
  auto progress = [&](bool last) {
    if (!terminal) return;
    // The three counts add up to the rows that are to run, whatever their stage: with 4 pending, 2
    // running and 1 finished it shows 1/7. The line rewrites itself, and the trailing spaces cover
    // the rest of a longer one.
    err << "\rbatch: " << finished << "/" << pending.size() + running.size() + finished << " rows run, "
        << running.size() << " running, " << failures << " failed"
        << (skipped ? ", " + std::to_string(skipped) + " skipped" : "") << (last ? "\n" : "   ") << std::flush;
  };

  // The rows' ends and the signals that stop a batch are taken in turn here: a stop is
  // passed on to the running rows, which end as an interrupted run does, and the batch
  // then writes the summary of what ran and ends by that signal.
  BatchSignals signals;
  int stop = 0;
  while (!pending.empty() || !running.empty()) {
    // Fills the free places. After a stop no row is started, but the outer loop goes on until the
    // running ones have been reaped.
    while (!stop && !pending.empty() && running.size() < parallel) {
      const std::size_t k = pending.back();
      pending.pop_back();
      const BatchRow& row = rows[k];
      const fs::path errors = scratch / ("row-" + std::to_string(row.number) + ".err");
      std::vector<std::string> args = {program,           "run",      row.series.string(), "--rois",
                                       row.rois.string(), "--script", row.script.string(), "--out",
                                       row.out.string(),  "--report"};
      // These pointers lead into the strings of `args`, which must stay unchanged and alive until
      // the spawn has returned. The null ends the list.
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // Rows run side by side, so none may read the batch's input, and their stderr goes to a file
      // each so that messages do not mix.
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      pid_t pid = 0;
      const int spawned = posix_spawn(&pid, program.c_str(), &actions, signals.forRows(), argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      // `posix_spawn` returns the error number itself and leaves `errno` out of it. The row is
      // recorded as failed and the next one is tried.
      if (spawned != 0) {
        results[k] = {
            "failed", kExitRefusedInput, {}, {}, {}, 0.0, "cannot start " + program + ": " + errnoText(spawned)};
        ++finished;
        ++failures;
        continue;
      }
      running.emplace(pid, Child{k, std::chrono::steady_clock::now(), errors});
      progress(false);
    }
    // Nothing is left to wait for, as when the last spawns all failed; waiting for a signal here
    // could last forever.
    if (running.empty()) {
      if (stop) break;
      continue;
    }
    int wstatus = 0;
    // Reaps before it sleeps. Several children ending together may leave only one SIGCHLD pending,
    // so the loop comes back here until no ended child remains. One that ends between this call
    // and the wait is not missed, as its signal is held.
    const pid_t pid = ::waitpid(-1, &wstatus, WNOHANG);
    if (pid < 0) break;  // no child left to wait for
    if (pid == 0) {
      if (const int signal = signals.next(); signal != SIGCHLD) {
        stop = signal;
        // The map's key is the process id, so `row` here is a pid, not a row number.
        for (const auto& [row, child] : running) ::kill(row, signal);
      }
      continue;
    }
    auto it = running.find(pid);
    // A child that this loop did not start is reaped and ignored.
    if (it == running.end()) continue;
    const Child child = it->second;
    running.erase(it);
    RowResult& result = results[child.row];
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - child.start).count();
    result.exitStatus =
        WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
    result.result = failed(result.exitStatus) ? "failed" : "done";
    // The report is read only when this run wrote the outputs.
    if (result.exitStatus == kExitOk || result.exitStatus == kExitAlert || result.exitStatus == kExitNothingSelected ||
        result.exitStatus == kExitScriptStopped) {
      // Only the figures are taken over; the exit status stays the one the process ended with. A
      // row whose script stopped is failed and yet has its figures in the summary.
      if (auto report = reportedFigures(rows[child.row].out)) {
        result.alerts = report->alerts;
        result.copies = report->copies;
        result.doubtful = report->doubtful;
      }
    }
    std::string errors;
    (void)readWholeFile(child.errors, errors, 1u << 20);
    if (failed(result.exitStatus)) {
      ++failures;
      // The program's own message says why; else the first line there is.
      std::size_t start = 0;
      // The first non-empty line is kept as a fallback, and the search ends at the first line with
      // the program's prefix, whose 9 characters are cut off: "vantrel: no such file" gives "no
      // such file". At the last line, `find` may return npos, which is brought down to the text's
      // length.
      while (start < errors.size()) {
        const std::size_t stop = std::min(errors.find('\n', start), errors.size());
        const std::string_view line = std::string_view(errors).substr(start, stop - start);
        if (result.message.empty() && !line.empty()) result.message = std::string(line);
        if (line.rfind("vantrel: ", 0) == 0) {
          result.message = std::string(line.substr(9));
          break;
        }
        start = stop + 1;
      }
      if (result.message.empty() && !WIFEXITED(wstatus))
        result.message = "ended by signal " + std::to_string(result.exitStatus - 128);
    }
    ++finished;
    progress(false);
  }
  progress(true);
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  std::size_t notRun = 0;
  // What is still pending was never started, as a stop keeps the loop from taking more rows.
  for (const std::size_t k : pending) {
    results[k].result = "not run";
    results[k].message = "the batch was stopped by signal " + std::to_string(stop) + " (SIG" + sigabbrev_np(stop) +
                         ") before this row began";
    ++notRun;
  }

  std::string csv = "row,series,result,exit status,alerts,copies made,doubtful copies,time (s),message\r\n";
  auto number = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string(); };
  // Every row of the manifest gets a line, in manifest order, whichever finished first. The reason
  // for running again stands alone as "ran again: ..." or in brackets after the row's own message.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const RowResult& r = results[k];
    std::string message = r.message;
    if (!reasons[k].empty())
      message += (message.empty() ? "ran again: " : " (ran again: ") + reasons[k] + (message.empty() ? "" : ")");
    csv += std::to_string(rows[k].number) + "," + csvCell(rows[k].series.string()) + "," + r.result + "," +
           std::to_string(r.exitStatus) + "," + number(r.alerts) + "," + number(r.copies) + "," + number(r.doubtful) +
           "," + (r.result == "skipped" ? std::string() : formatFixed(r.seconds, 3)) + "," + csvCell(message) + "\r\n";
    if (r.result == "failed")
      err << "row " << rows[k].number << " (" << manifest.filename().string() << ":" << rows[k].line
          << "): exit status " << r.exitStatus << (r.message.empty() ? "" : ": " + r.message) << "\n";
  }
  // Written before the closing message and before a stop signal ends the program, so a batch that
  // was stopped still leaves its summary.
  check(writeOutputFile(summaryPath, csv));
  err << "batch: " << rows.size() << " rows, " << failures << " failed, " << skipped << " skipped"
      << (stop ? ", " + std::to_string(notRun) + " not run: stopped by SIG" + sigabbrev_np(stop) : std::string())
      << "; summary in " << summaryPath.string() << "\n";
  // Does not return: the caller sees a program ended by that signal, not an exit status of the
  // batch.
  if (stop) signals.endBy(stop, err);
  return failures > 0 ? kExitBatchRowFailed : kExitOk;
}

}  // namespace vantrel
