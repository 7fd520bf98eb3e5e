#pragma once

// A real PACS for tests: Orthanc with a configuration of its own in a temporary folder,
// on free ports, reachable on 127.0.0.1 by our AE title only. It runs in a process group
// of its own and is stopped when the server object goes, when the test program exits or
// is stopped by a signal, and (PR_SET_PDEATHSIG) when the test program is killed.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "net/pacs_node.h"

namespace vantrel::testing {

class OrthancServer {
 public:
  static constexpr const char* kAeTitle = "ORTHANC";
  static constexpr const char* kOurAeTitle = "VANTREL";

  /// Starts Orthanc with its storage in `root` (created if missing) and waits until it answers.
  /// `encoding` is the character set of its answers (its DefaultEncoding: Latin1, Utf8, ...).
  explicit OrthancServer(std::filesystem::path root, std::string encoding = "Latin1");
  ~OrthancServer();
  OrthancServer(const OrthancServer&) = delete;
  OrthancServer& operator=(const OrthancServer&) = delete;

  /// Stops it (SIGTERM, then SIGKILL after a bounded wait); `kill` sends SIGKILL at once.
  void stop(bool kill = false);
  /// Starts it again on the same ports and storage.
  void start();
  bool running() const { return pid_ > 0; }

  PacsNode node() const { return {kAeTitle, "127.0.0.1", dicomPort_}; }
  std::string nodeText() const { return node().text(); }
  std::uint16_t httpPort() const { return httpPort_; }

  /// Loads files into it with DCMTK's storescu; false when that fails.
  bool load(const std::vector<std::filesystem::path>& files) const;
  /// GET or POST (with `body`, "@FILE" for a file's bytes) on its REST API through curl;
  /// the response body, empty on failure.
  std::string rest(const std::string& path, const std::string* body = nullptr) const;

 private:
  std::filesystem::path root_;
  std::string encoding_;
  std::uint16_t dicomPort_ = 0, httpPort_ = 0;
  pid_t pid_ = -1;
};

/// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t freeLoopbackPort();

/// Runs a program with arguments, output to `log` (appended); its exit status, or -1.
/// It is killed after `timeoutSeconds`.
int runProgram(const std::vector<std::string>& argv, const std::filesystem::path& log, int timeoutSeconds = 120);

}  // namespace vantrel::testing
