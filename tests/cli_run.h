#pragma once

// The `vantrel` program run in this process, for the tests that drive its commands.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/vantrel_cli.h"
#include "results/output_files.h"

namespace vantrel {

struct CliRun {
  int status;
  std::string out, err;
};

inline CliRun vantrel(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = runVantrel(args, out, err);
  return {status, out.str(), err.str()};
}

/// `text` with the ROI names' minutes ("Kesto_260305_1407") made one, to compare runs.
inline std::string withoutDateNames(const std::string& text) {
  return std::regex_replace(text, std::regex("Kesto_[0-9]{6}_[0-9]{4}"), "Kesto_NAME");
}

/// A whole file; a test failure when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::string text;
  EXPECT_TRUE(readWholeFile(path, text).ok()) << path;
  return text;
}

/// The cells of a CSV file the program wrote (the batch summary), row by row.
inline std::vector<std::vector<std::string>> summaryRows(const std::filesystem::path& path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(slurp(path));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (char c : line) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

}  // namespace vantrel
