#pragma once

// The `vantrel pk` commands on curves: fit (a tracer-kinetic model), t1 (variable flip
// angle), concentration (signal to concentration) and aif (population inputs). Each reads
// its numbers from options or CSV files and writes one JSON object on stdout.

#include <CLI/CLI.hpp>
#include <iosfwd>
#include <string>

namespace vantrel {

class PkCommands {
 public:
  /// Adds `pk` and its subcommands to `app`.
  void add(CLI::App& app);
  /// True when the parsed command line chose `pk`.
  bool chosen() const;
  /// Runs the chosen subcommand; CommandFailed on refused input.
  int run(std::ostream& out, std::ostream& err);
  /// The `pk` command itself, to which the form on a series (`vantrel pk SERIES ...`) adds
  /// its positional argument and options beside the subcommands.
  CLI::App* command() const { return pk_; }

 private:
  CLI::App* pk_ = nullptr;
  CLI::App* fit_ = nullptr;
  CLI::App* t1_ = nullptr;
  CLI::App* concentration_ = nullptr;
  CLI::App* aif_ = nullptr;
  std::string model_, tissue_, aifFile_, flipAngles_, signals_, population_, times_;
  bool fitDelay_ = false;
  double tr_ = 0, flipAngle_ = 0, t10_ = 0, r1_ = 0, delay_ = 0, hematocrit_ = 0;
  int baseline_ = 0;
};

}  // namespace vantrel
