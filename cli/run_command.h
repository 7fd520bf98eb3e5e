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

/// The script file read and its lines checked for form; fails (refused), listing every problem
/// with its line, when it cannot be read or has any.
Script readScriptFile(const std::filesystem::path& path);

/// What `run` writes beside propagate's outputs: the window's state, and with a report
/// the figures a batch reads back.
inline constexpr const char* kWindowStateFile = "window.json";
inline constexpr const char* kRunReportFile = "run-report.json";

/// Checks the script against the study (refused, nothing run or written), runs it on the
/// control window and the viewer, and writes propagate's outputs and window.json (and
/// run-report.json with `report`) into `outDir`. The exit status.
int runScriptOnStudy(const ViewerPtr& viewer, const RoiDocument& document, const std::string& roisPath,
                     const Script& script, const std::filesystem::path& outDir, bool report, std::ostream& out,
                     std::ostream& err);

/// Runs every row of a manifest (series, ROI document, script, output folder), `jobs` at
/// a time, by this program as child processes; rows whose outputs are complete are
/// skipped unless `force`. Writes batch-summary.csv beside the manifest. kExitOk, or
/// kExitBatchRowFailed when a row failed.
int runBatch(const std::filesystem::path& manifest, std::optional<int> jobs, bool force, std::ostream& err);

}  // namespace vantrel
