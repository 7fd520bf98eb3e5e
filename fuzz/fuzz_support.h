#pragma once

// What the fuzz targets share: a scratch folder per process, a log that keeps its text,
// the way one input is cut into several files, and a check that stops on a finding.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "host/log_sink.h"

namespace vantrel::fuzz {

/// Between the files of one dicom_series_fuzzer input.
inline constexpr std::string_view kFileSeparator = "--vantrel-next-file--";
/// Most files one series input is cut into; the rest stays in the last.
inline constexpr std::size_t kMaxSeriesFiles = 3;

/// Stops the run as a finding (libFuzzer saves the input) when `ok` is false.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

/// A folder of this process's own, removed at exit.
inline const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-fuzz-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "cannot create a scratch folder");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchFolder(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return folder;
}

inline void writeBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(static_cast<bool>(out), "cannot write a scratch file");
}

/// Cuts `bytes` at kFileSeparator into at most kMaxSeriesFiles pieces.
inline std::vector<std::string_view> splitFiles(std::string_view bytes) {
  std::vector<std::string_view> files;
  while (files.size() + 1 < kMaxSeriesFiles) {
    const auto cut = bytes.find(kFileSeparator);
    if (cut == std::string_view::npos) break;
    files.push_back(bytes.substr(0, cut));
    bytes.remove_prefix(cut + kFileSeparator.size());
  }
  files.push_back(bytes);
  return files;
}

/// A log panel that keeps what was appended.
class StringLog : public LogSink {
 public:
  void appendPanel(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace vantrel::fuzz
