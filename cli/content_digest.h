#pragma once

// Content digests, to tell whether a file is the one an earlier run read or wrote.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

class SiMDMAC;

namespace vantrel {

/// SHA-256 (DCMTK's, on OpenSSL), fed in pieces. A digest the library could not compute
/// is empty, which matches no digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(std::string_view bytes);
  /// The digest of what was added, as 64 lower-case hex digits; ends the digest.
  std::string hex();

 private:
  std::unique_ptr<SiMDMAC> sha_;
  bool good_ = false;
};

/// The SHA-256 of `bytes`.
std::string sha256Hex(std::string_view bytes);

/// The SHA-256 of a file's bytes, read a piece at a time; empty when it cannot be read.
std::string sha256OfFile(const std::filesystem::path& path);

}  // namespace vantrel
