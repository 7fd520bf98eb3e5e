/*
 * Runs one command line with a checked buffer behind standard output, so that a failed write there
 * also shows in the exit status.
 */
#include <unistd.h>

#include <iostream>
#include <new>

#include "cli/vantrel_cli.h"
#include "results/output_files.h"
#include "results/qt_messages.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  vantrel::holdQtMessages("vantrel");
  try {
    vantrel::reserveStandardDescriptors();
    vantrel::cleanUpOnInterrupt();
    vantrel::CheckedOutputBuffer buffer(STDOUT_FILENO);
    std::ostream out(&buffer);
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = vantrel::runVantrel(args, out, std::cerr);
    out.flush();
    if (auto closed = buffer.close(); !closed) {
      std::cerr << "vantrel: cannot write to standard output: " << closed.error().message << "\n";
      // A refusal keeps its own status even when the output failed too; another status, success
      // included, gives way to kExitOutputFailed.
      if (status != vantrel::kExitRefusedInput) status = vantrel::kExitOutputFailed;
    }
    return status;
  } catch (const std::bad_alloc&) {
    std::cerr << "vantrel: not enough memory\n" << std::flush;
    return vantrel::kExitRefusedInput;
  }
}
