#pragma once

// The `vantrel pacs` commands (find, get, store) and pacs:// series addresses, which
// any command that reads a series takes: the series is retrieved into the cache first.

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

class PacsCommands {
 public:
  /// Adds `pacs` and its subcommands to `app`.
  void add(CLI::App& app);
  /// True when the parsed command line chose one of them.
  bool chosen() const;
  /// Runs the chosen one; CommandFailed on failure.
  int run(std::ostream& out, std::ostream& err);

 private:
  CLI::App* pacs_ = nullptr;
  CLI::App* find_ = nullptr;
  CLI::App* get_ = nullptr;
  CLI::App* store_ = nullptr;
  std::string node_, seriesUid_, dir_;
  std::optional<std::string> aeTitle_, configPath_, patient_, studyDate_, modality_;
  std::optional<int> timeout_;
  bool json_ = false;
  int limit_ = 1000, maxTime_ = 300;
  std::vector<std::string> files_;
};

/// SERIES as given, or for a pacs://NODE/SERIES_UID address the cache folder it was
/// retrieved into (files already in the cache are not fetched again; a series the cache
/// holds whole needs no network), with `uid` set to the series UID.
std::string resolveSeriesArgument(const std::string& series, std::optional<std::string>& uid, std::ostream& err);

/// Sends `files` with C-STORE to `node` (a known node's name or AET@HOST:PORT) or, when
/// none is named, to the PACS a pacs:// `series` came from; refused when there is neither,
/// CommandFailed when the PACS cannot be reached or refuses a file.
void storeResults(const std::optional<std::string>& node, const std::string& series,
                  const std::vector<std::filesystem::path>& files, std::ostream& err);

}  // namespace vantrel
