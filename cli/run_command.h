#pragma once

// `vantrel run`: a script of the control window's actions on one study, or a batch of
// studies from a manifest, each run by a child process of this program.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "exchange/roi_document.h"
#include "host/viewer_controller.h"
#include "script/script.h"

namespace vantrel {

/// The script file read and its lines checked for form; fails only when it cannot be read.
/// Its problems are told with the check on the study, every one in one list.
ScriptRead readScriptFile(const std::filesystem::path& path);

/// What `run` writes beside propagate's outputs: the window's state, and with a report
/// the figures a batch reads back.
inline constexpr const char* kWindowStateFile = "window.json";
inline constexpr const char* kRunReportFile = "run-report.json";

/// What a run of a batch row ran on, as its run-report.json records it: vantrel's version,
/// the series' files (how many; the SHA-256 of their names, sizes and modification times)
/// and the SHA-256 of the ROI document and of the script. Taken before the run reads them,
/// so that a change while it runs is seen by the next batch. A digest that cannot be made
/// is empty and matches none.
struct RunInputs {
  std::string vantrel;
  std::size_t seriesFiles = 0;
  std::string seriesListing, rois, script;
};
RunInputs runInputsOf(const std::filesystem::path& series, const std::filesystem::path& rois,
                      const std::filesystem::path& script);

/// For a batch's row: this run gets SIGTERM, and ends as an interrupted run does, when the
/// batch that started it ends, even by SIGKILL.
void endWithBatch();

/// Checks the script against the study (refused, listing every problem of its form and of
/// the check in line order, nothing run or written), runs it on the
/// control window and the viewer, and writes propagate's outputs and window.json (and
/// run-report.json with `report`: the figures, what the run ran on and the digest of each
/// output) into `outDir`. The exit status.
int runScriptOnStudy(const ViewerPtr& viewer, const RoiDocument& document, const std::string& roisPath,
                     const ScriptRead& read, const std::filesystem::path& outDir,
                     const std::optional<RunInputs>& report, std::ostream& out, std::ostream& err);

/// Runs every row of a manifest (series, ROI document, script, output folder), `jobs` at
/// a time, by this program as child processes; rows whose outputs are complete are
/// skipped unless `force`. Writes batch-summary.csv beside the manifest. kExitOk, or
/// kExitBatchRowFailed when a row failed.
int runBatch(const std::filesystem::path& manifest, std::optional<int> jobs, bool force, std::ostream& err);

}  // namespace vantrel
