#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel {

/// Runs the command line `args` (without the program name). The log goes to `out` as it
/// is written; messages, alerts and progress go to `err`.
int runVantrel(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vantrel
