#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace vantrel {

/// Exit statuses of the `vantrel` program.
enum ExitStatus : int {
  kExitOk = 0,                // the command did its work
  kExitRefusedInput = 1,      // bad options, series, ROI document or output folder
  kExitAlert = 2,             // the plug-in showed an alert
  kExitNothingSelected = 3,   // no ROI of the displayed image was selected: nothing propagated
  kExitOutputFailed = 4,      // the work was done but its outputs (or standard output) could not be written
  kExitScriptStopped = 5,     // a script line could not be done: the script stopped there, its outputs were written
  kExitBatchRowFailed = 6,    // a row of a batch failed; the others ran
  kExitPacsUnreachable = 7,   // no connection or association with the PACS, or it broke off the transfer
  kExitPacsNotDelivered = 8,  // the PACS answered but lacks what was asked, or refused it
};

/// Runs the command line `args` (without the program name). The log goes to `out` as it
/// is written; messages, alerts and progress go to `err`.
int runVantrel(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vantrel
