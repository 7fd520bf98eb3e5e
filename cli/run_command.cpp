#include "cli/run_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "base/csv.h"
#include "cli/commands.h"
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

}  // namespace

Script readScriptFile(const fs::path& path) {
  std::string text;
  check(readWholeFile(path, text, kMaxScriptBytes));
  ScriptRead read = parseScript(text, path.filename().string());
  if (!read.script) fail(refused(joinLines(read.errors) + "\nThe script was not run and nothing was written."));
  return std::move(*read.script);
}

int runScriptOnStudy(const ViewerPtr& viewer, const RoiDocument& document, const std::string& roisPath,
                     const Script& script, const fs::path& outDir, bool report, std::ostream& out, std::ostream& err) {
  const ScriptCheck check = checkScript(script, *viewer);
  if (!check.errors.empty())
    fail(refused(joinLines(check.errors) + "\nThe script was not run and nothing was written."));
  const std::set<std::int32_t> sources(check.propagatedFrom.begin(), check.propagatedFrom.end());
  for (const std::int32_t image : sources) {
    if (auto copies = checkPencilCopies(document, image, viewer->pixList().size(), defaultMemoryBudget()); !copies) {
      fail(refused(fs::path(roisPath).filename().string() + ": " + copies.error().message));
    }
  }
  std::vector<std::string> names = {kWindowStateFile};
  if (report) names.push_back(kRunReportFile);
  requirePictures(outDir);
  OutputFolder folder = prepareOutputFolder(outDir, err, names);

  std::set<const ROI*> before;
  for (const RoiList& list : viewer->roiList()) {
    for (const RoiPtr& roi : list) before.insert(roi.get());
  }
  StreamAlerts alerts(err);
  Host host(alerts);
  host.viewers().open(viewer);
  const ScriptRun run = runScript(host, script, out);

  int status = kExitOk;
  if (run.stopped) {
    status = kExitScriptStopped;
  } else if (!run.unselectedPropagations.empty()) {
    status = kExitNothingSelected;
  } else if (alerts.count() > 0) {
    status = kExitAlert;
  }
  std::vector<OutputFile> extra;
  extra.push_back({kWindowStateFile, run.windowState.empty() ? "{}\n" : run.windowState});
  if (report) {
    nlohmann::ordered_json figures = {{"exitStatus", status},
                                      {"alerts", alerts.count()},
                                      {"copies", countCopies(*viewer, before, run.drawn)},
                                      {"doubtful", std::count_if(run.matches.begin(), run.matches.end(),
                                                                 [](const auto& m) { return m.quality.doubtful; })},
                                      {"stopped", run.stopped ? *run.stopped : ""}};
    extra.push_back({kRunReportFile, figures.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"});
  }
  writeOutputs(folder, run.log, *viewer, std::move(extra));
  warnDoubtfulMatches(run.matches, err);

  if (run.stopped) {
    err << "vantrel: " << *run.stopped << "\nThe script stopped there; the outputs hold what it had done.\n";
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

struct BatchRow {
  int number = 0;  // 1-based among the manifest's rows
  int line = 0;
  fs::path series, rois, script, out;
};

struct RowResult {
  std::string result;  // done, skipped, failed
  int exitStatus = 0;
  std::optional<int> alerts, copies, doubtful;
  double seconds = 0.0;
  std::string message;
};

// RFC 4180 fields; CRLF or LF line ends. Every problem is "manifest:line: what".
std::vector<std::vector<std::string>> splitCsv(std::string_view text, std::vector<int>& lines, std::string& error) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, fieldStarted = false;
  int line = 1, rowLine = 1;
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
    if (c == '"' && field.empty()) {
      quoted = fieldStarted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      fieldStarted = true;
    } else if (c == '\n') {
      endRow();
      rowLine = ++line;
    } else if (c == '\r' && k + 1 < text.size() && text[k + 1] == '\n') {
      continue;
    } else if (c == '\0') {
      error = std::to_string(line) + ": holds a NUL byte: not a text file";
      return {};
    } else {
      field += c;
      fieldStarted = true;
    }
  }
  if (quoted) {
    error = std::to_string(rowLine) + ": a quoted field is not closed";
    return {};
  }
  if (!field.empty() || !row.empty() || fieldStarted) endRow();
  return rows;
}

std::vector<BatchRow> readManifest(const fs::path& manifest) {
  std::string text;
  check(readWholeFile(manifest, text, 16u << 20));
  const std::string name = manifest.filename().string();
  std::vector<int> lines;
  std::string error;
  const auto rows = splitCsv(text, lines, error);
  if (!error.empty()) fail(refused(name + ":" + error));
  const fs::path base = manifest.parent_path();
  auto resolve = [&](const std::string& path) { return fs::path(path).is_absolute() ? fs::path(path) : base / path; };
  std::vector<BatchRow> result;
  std::map<fs::path, int> outputs;
  std::vector<std::string> problems;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto& fields = rows[k];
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
    const fs::path key = fs::weakly_canonical(row.out);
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

// The figures of a complete set of outputs, which an earlier run of the row wrote.
std::optional<RowResult> completedRow(const fs::path& out) {
  for (const char* name :
       {"log.txt", "rois.json", "stats.csv", "kinetics.csv", "overlay.png", "curves.png", kWindowStateFile}) {
    if (!fs::is_regular_file(out / name)) return std::nullopt;
  }
  std::string text;
  if (!readWholeFile(out / kRunReportFile, text, 1u << 20)) return std::nullopt;
  const auto figures = nlohmann::json::parse(text, nullptr, false);
  if (!figures.is_object() || !figures.value("exitStatus", nlohmann::json()).is_number_integer()) return std::nullopt;
  RowResult row;
  row.result = "skipped";
  row.exitStatus = figures["exitStatus"].get<int>();
  if (figures.value("alerts", nlohmann::json()).is_number_integer()) row.alerts = figures["alerts"].get<int>();
  if (figures.value("copies", nlohmann::json()).is_number_integer()) row.copies = figures["copies"].get<int>();
  if (figures.value("doubtful", nlohmann::json()).is_number_integer()) row.doubtful = figures["doubtful"].get<int>();
  return row;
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
  check(inputs.checkOutput(summaryPath, "name or folder for the manifest"));
  for (const BatchRow& row : rows) {
    CommandInputs manifestOnly;  // one row's outputs against the manifest alone
    manifestOnly.add(manifest, "the manifest");
    for (const std::string& name : outputSetNames({kWindowStateFile, kRunReportFile}))
      check(manifestOnly.checkOutput(row.out / name, "out in row " + std::to_string(row.number)));
  }
}

bool failed(int status) { return status != kExitOk && status != kExitAlert && status != kExitNothingSelected; }

std::string programPath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("vantrel") : self.string();
}

struct Child {
  std::size_t row;
  std::chrono::steady_clock::time_point start;
  fs::path errors;
};

}  // namespace

int runBatch(const fs::path& manifest, std::optional<int> jobs, bool force, std::ostream& err) {
  const std::vector<BatchRow> rows = readManifest(manifest);
  const fs::path summaryPath = manifest.parent_path() / "batch-summary.csv";
  refuseOutputsOverManifest(manifest, rows, summaryPath);
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  const std::size_t parallel = static_cast<std::size_t>(jobs.value_or(cores > 0 ? static_cast<int>(cores) : 1));

  char scratchTemplate[] = "/tmp/vantrel-batch-XXXXXX";
  if (!::mkdtemp(scratchTemplate)) fail(refused("cannot make a temporary folder: " + errnoText(errno)));
  const fs::path scratch = scratchTemplate;
  const std::string program = programPath();
  const bool terminal = &err == &std::cerr && ::isatty(STDERR_FILENO);

  std::vector<RowResult> results(rows.size());
  std::vector<std::size_t> pending;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (!force) {
      if (auto done = completedRow(rows[k].out)) {
        results[k] = *done;
        continue;
      }
    }
    pending.push_back(k);
  }
  std::reverse(pending.begin(), pending.end());
  const std::size_t skipped = rows.size() - pending.size();
  std::map<pid_t, Child> running;
  std::size_t finished = 0, failures = 0;
  auto progress = [&](bool last) {
    if (!terminal) return;
    err << "\rbatch: " << finished << "/" << pending.size() + running.size() + finished << " rows run, "
        << running.size() << " running, " << failures << " failed"
        << (skipped ? ", " + std::to_string(skipped) + " skipped" : "") << (last ? "\n" : "   ") << std::flush;
  };

  while (!pending.empty() || !running.empty()) {
    while (!pending.empty() && running.size() < parallel) {
      const std::size_t k = pending.back();
      pending.pop_back();
      const BatchRow& row = rows[k];
      const fs::path errors = scratch / ("row-" + std::to_string(row.number) + ".err");
      std::vector<std::string> args = {program,           "run",      row.series.string(), "--rois",
                                       row.rois.string(), "--script", row.script.string(), "--out",
                                       row.out.string(),  "--report"};
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      pid_t pid = 0;
      const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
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
    if (running.empty()) continue;
    int wstatus = 0;
    const pid_t pid = ::waitpid(-1, &wstatus, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // no child left to wait for
    }
    auto it = running.find(pid);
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
      if (auto report = completedRow(rows[child.row].out)) {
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

  std::string csv = "row,series,result,exit status,alerts,copies made,doubtful copies,time (s),message\r\n";
  auto number = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string(); };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const RowResult& r = results[k];
    csv += std::to_string(rows[k].number) + "," + csvCell(rows[k].series.string()) + "," + r.result + "," +
           std::to_string(r.exitStatus) + "," + number(r.alerts) + "," + number(r.copies) + "," + number(r.doubtful) +
           "," + (r.result == "skipped" ? std::string() : formatFixed(r.seconds, 3)) + "," + csvCell(r.message) +
           "\r\n";
    if (r.result == "failed")
      err << "row " << rows[k].number << " (" << manifest.filename().string() << ":" << rows[k].line
          << "): exit status " << r.exitStatus << (r.message.empty() ? "" : ": " + r.message) << "\n";
  }
  if (auto error = writeOutputFile(summaryPath, csv)) fail(outputFailed(*error));
  err << "batch: " << rows.size() << " rows, " << failures << " failed, " << skipped << " skipped; summary in "
      << summaryPath.string() << "\n";
  return failures > 0 ? kExitBatchRowFailed : kExitOk;
}

}  // namespace vantrel
