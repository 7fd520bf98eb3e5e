/*
 * Computes SHA-256 through DCMTK's MAC class, for bytes in memory and for files read in 1 MiB
 * pieces. Bytes go in through add and hex closes the digest. One flag, good_, carries the first
 * failure through to the end, so an error comes out as an empty string.
 */
#include "cli/content_digest.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmsign/simdmac.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace vantrel {

Sha256::Sha256() : sha_(std::make_unique<SiMDMAC>(EMT_SHA256)) { good_ = sha_->initialize().good(); }

Sha256::~Sha256() = default;

void Sha256::add(std::string_view bytes) {
  // The library counts in unsigned long: fed in pieces it surely holds.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  // 2.5 GiB go in as three pieces of 1, 1 and 0.5 GiB.
  for (std::size_t at = 0; good_ && at < bytes.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - at);
    good_ = sha_->digest(reinterpret_cast<const unsigned char*>(bytes.data() + at), n).good();
  }
}

std::string Sha256::hex() {
  unsigned char digest[64];
  const bool done = good_ && sha_->getSize() == 32 && sha_->finalize(digest).good();
  // Finalizing ends the library's state, so a second hex() returns empty and a later add() does
  // nothing.
  good_ = false;
  if (!done) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int k = 0; k < 32; ++k) {
    text += kHex[digest[k] >> 4];
    text += kHex[digest[k] & 15];
  }
  return text;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 sha;
  sha.add(bytes);
  return sha.hex();
}

std::string sha256OfFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  Sha256 sha;
  std::vector<char> piece(1 << 20);
  // The last, short read fails yet leaves bytes in gcount(), which still count. An empty file
  // skips the loop and gets the digest of zero bytes.
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    sha.add(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
    if (in.eof()) break;
  }
  if (in.bad()) return {};
  return sha.hex();
}

}  // namespace vantrel
