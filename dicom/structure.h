#pragma once

// The element structure of a file, walked from its bytes before GDCM sees it: Debian's
// GDCM aborts on assertions when a file ends inside its header, so truncated and
// inconsistent files are caught here, with the place named.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/error.h"
#include "dicom/values.h"

namespace vantrel::dicom {

// A file read in large blocks: the structure walk asks for a few bytes at a time, and a
// read call for each would make a large file slow to check.
class BlockFile {
 public:
  explicit BlockFile(const fs::path& path) {
    // Non-blocking, so that a FIFO put in a file's place cannot hang the load.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      error_ = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      error_ = "no longer a regular file";
    } else {
      size_ = static_cast<std::uint64_t>(st.st_size);
    }
  }
  /// The bytes of a file already in memory.
  explicit BlockFile(std::vector<char> bytes) { adopt(std::move(bytes)); }
  ~BlockFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  /// From now on, `bytes` stand for the file (a data set inflated from it).
  void adopt(std::vector<char> bytes) {
    block_ = std::move(bytes);
    blockAt_ = 0;
    size_ = block_.size();
  }

  /// Why the file could not be opened or read; empty while it can.
  const std::string& error() const { return error_; }
  std::uint64_t size() const { return size_; }

  /// False past the end of the file, or when reading fails (error() then says why).
  bool read(std::uint64_t pos, void* out, std::size_t n) {
    if (!error_.empty() || pos > size_ || size_ - pos < n) return false;
    if (pos < blockAt_ || pos + n > blockAt_ + block_.size()) {
      // Large reads (pixel data) go straight to their place.
      if (n >= kBlock / 16) return readAt(pos, static_cast<char*>(out), n);
      blockAt_ = pos;
      block_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size_ - pos)));
      if (!readAt(pos, block_.data(), block_.size())) {
        block_.clear();
        return false;
      }
    }
    std::memcpy(out, block_.data() + (pos - blockAt_), n);
    return true;
  }

 private:
  static constexpr std::size_t kBlock = 16u << 10;  // a header, mostly; pixel data are jumped over

  bool readAt(std::uint64_t pos, char* out, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(pos));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error_ = std::strerror(errno);
      if (got <= 0) return false;  // an error, or the file shrank while read
      out += got;
      pos += static_cast<std::uint64_t>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string error_;
  std::vector<char> block_;
  std::uint64_t blockAt_ = 0;
};

// Walks the element structure of a whole file, reading element headers only.
class StructureCheck {
 public:
  explicit StructureCheck(BlockFile& file) : file_(file), size_(file.size()) {}

  /// Empty when the file is well formed to its end; otherwise what is wrong.
  std::string run() {
    Status walked = check();
    return walked ? std::string() : std::move(walked).error().message;
  }

  /// Whether the file is well formed to its end, and if not, what is wrong.
  Status check() {
    std::uint64_t pos = 0;
    char magic[4] = {};
    hasMagic_ = read(128, magic, 4) && std::memcmp(magic, "DICM", 4) == 0;
    if (hasMagic_) pos = 132;
    // Without the preamble, a data set starts with its meta information or with group
    // 0008 in either byte order; anything else is decided on its first bytes.
    if (!hasMagic_) {
      unsigned char b[2];
      if (!read(0, b, 2)) return refused("too short");
      const std::uint32_t little = u16(b, false), big = u16(b, true);
      if (little != 0x0002 && little != 0x0008 && big != 0x0008) return refused("no DICOM data set at its start");
    }
    if (peekGroup(pos, false) == 0x0002) {
      if (!meta(pos)) return refused(error_);
      if (transferSyntax_.empty()) {
        return refused("file meta information without a transfer syntax: the file is truncated");
      }
    } else if (hasMagic_) {
      return refused("no file meta information");
    }
    if (pos >= size_) return refused("no data set after the file meta information: the file is truncated");
    if (transferSyntax_ == "1.2.840.10008.1.2.1.99") {
      // The data set after the meta information is one deflate stream: walk it inflated.
      if (Status inflated = inflate(pos); !inflated) return inflated;
      pos = 0;
    }
    if (transferSyntax_.empty()) {
      // No meta information: GDCM guesses; accept what walks cleanly either way.
      const std::uint64_t start = pos;
      explicit_ = false;
      if (dataset(pos, size_, false, 0, true)) return {};
      pos = start;
      explicit_ = true;
      error_.clear();
      return walkTop(pos);
    }
    explicit_ = transferSyntax_ != "1.2.840.10008.1.2";
    big_ = transferSyntax_ == "1.2.840.10008.1.2.2";
    return walkTop(pos);
  }

  bool hasMagic() const { return hasMagic_; }
  /// The file meta information's transfer syntax UID, empty when it has none.
  const std::string& transferSyntax() const { return transferSyntax_; }
  const std::optional<std::string>& seriesUid() const { return seriesUid_; }
  /// The top-level Pixel Data element: offset of its value and its length (or undefined).
  std::optional<std::pair<std::uint64_t, std::uint32_t>> pixelData() const { return pixelData_; }
  /// The items of encapsulated Pixel Data (the offset table first): value offset, length.
  const std::vector<std::pair<std::uint64_t, std::uint32_t>>& fragments() const { return fragments_; }
  /// Bytes from the start of the Pixel Data value to the end of the file.
  std::uint64_t pixelDataBytes() const { return pixelData_ ? size_ - pixelData_->first : 0; }

 private:
  bool read(std::uint64_t pos, void* out, std::size_t n) { return file_.read(pos, out, n); }
  Status walkTop(std::uint64_t& pos) {
    if (dataset(pos, size_, false, 0, true)) return {};
    return refused(error_);
  }
  std::uint32_t u16(const unsigned char* b, bool big) const {
    return big ? static_cast<std::uint32_t>(b[0] << 8 | b[1]) : static_cast<std::uint32_t>(b[0] | b[1] << 8);
  }
  std::uint32_t u32(const unsigned char* b, bool big) const {
    return big ? u16(b, true) << 16 | u16(b + 2, true) : u16(b, false) | u16(b + 2, false) << 16;
  }
  std::optional<std::uint32_t> peekGroup(std::uint64_t pos, bool big) {
    unsigned char b[2];
    if (!read(pos, b, 2)) return std::nullopt;
    return u16(b, big);
  }
  bool fail(std::string what) {
    if (error_.empty()) error_ = std::move(what);
    return false;
  }
  static bool longLength(const char vr[2]) {
    static const char* const kinds[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    return std::any_of(std::begin(kinds), std::end(kinds),
                       [&](const char* k) { return k[0] == vr[0] && k[1] == vr[1]; });
  }

  struct Header {
    std::uint32_t group = 0, element = 0, length = 0;
    char vr[2] = {0, 0};
    std::uint64_t valueAt = 0;
  };

  bool header(std::uint64_t pos, Header& h, bool explicitVr, bool big) {
    unsigned char b[12];
    if (!read(pos, b, 8)) {
      return fail("element header at byte " + std::to_string(pos) + " runs past the end of the file (" +
                  describeBytes(size_) + "): the file is truncated");
    }
    h.group = u16(b, big);
    h.element = u16(b + 2, big);
    if (h.group == 0xfffe || !explicitVr) {
      h.length = u32(b + 4, big);
      h.valueAt = pos + 8;
      return true;
    }
    h.vr[0] = static_cast<char>(b[4]);
    h.vr[1] = static_cast<char>(b[5]);
    if (h.vr[0] < 'A' || h.vr[0] > 'Z' || h.vr[1] < 'A' || h.vr[1] > 'Z') {
      return fail("no valid VR at byte " + std::to_string(pos + 4));
    }
    if (longLength(h.vr)) {
      if (!read(pos, b, 12))
        return fail("element header at byte " + std::to_string(pos) + " is cut off: the file is truncated");
      h.length = u32(b + 8, big);
      h.valueAt = pos + 12;
    } else {
      h.length = u16(b + 6, big);
      h.valueAt = pos + 8;
    }
    return true;
  }

  // Replaces the file from `from` on by its inflated bytes, within the bounds that
  // compressed pixel data have (a data set of flat pixels inflates a lot).
  Status inflate(std::uint64_t from) {
    constexpr std::uint64_t kMaxDeflated = 1ull << 30;
    const std::uint64_t deflated = size_ - from;
    if (deflated > kMaxDeflated) {
      return refused("deflated data set of " + describeBytes(deflated) + ", more than is read");
    }
    std::vector<char> in(static_cast<std::size_t>(deflated));
    if (!read(from, in.data(), in.size())) return refused("deflated data set cannot be read");
    const std::uint64_t limit = std::min<std::uint64_t>(deflated * 1024 + (64ull << 20), 4ull << 30);
    std::vector<char> out;
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return refused("deflated data set: zlib cannot start");
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int status = Z_OK;
    while (status == Z_OK) {
      if (out.size() >= limit) {
        inflateEnd(&z);
        return refused("deflated data set inflates to more than " + describeBytes(limit));
      }
      const std::size_t at = out.size();
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::max<std::uint64_t>(at * 2, 1u << 16))));
      z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z.avail_out = static_cast<uInt>(out.size() - at);
      status = ::inflate(&z, Z_NO_FLUSH);
      out.resize(out.size() - z.avail_out);
      if (status == Z_BUF_ERROR && z.avail_in == 0) break;  // the stream ends without its end mark
      if (status == Z_BUF_ERROR) status = Z_OK;
    }
    const std::string message = z.msg ? z.msg : "";
    inflateEnd(&z);
    if (status != Z_STREAM_END) {
      return refused("deflated data set is corrupt or cut short" +
                     (message.empty() ? std::string() : " (zlib: " + message + ")"));
    }
    file_.adopt(std::move(out));
    size_ = file_.size();
    return {};
  }

  std::string name(const Header& h) const { return "(" + hex4(h.group) + "," + hex4(h.element) + ")"; }

  bool meta(std::uint64_t& pos) {
    while (peekGroup(pos, false) == 0x0002) {
      Header h;
      if (!header(pos, h, true, false)) return false;
      if (h.length == kUndefinedLength || h.valueAt + h.length > size_) {
        return fail("meta element " + name(h) + " at byte " + std::to_string(pos) + " runs past the end of the file");
      }
      if (h.element == 0x0010 && h.length <= 64) {
        char text[64];
        if (!read(h.valueAt, text, h.length)) return fail("unreadable transfer syntax");
        transferSyntax_ = std::string(trim(std::string_view(text, h.length)));
      }
      pos = h.valueAt + h.length;
    }
    return true;
  }

  // Elements from `pos` to `end`, or up to an item delimiter when `delimited`.
  bool dataset(std::uint64_t& pos, std::uint64_t end, bool delimited, int depth, bool top) {
    if (depth > 16) return fail("sequences nested too deep at byte " + std::to_string(pos));
    while (pos < end) {
      Header h;
      if (!header(pos, h, explicit_, big_)) return false;
      if (h.group == 0xfffe && h.element == 0xe00d && delimited) {
        pos = h.valueAt;
        return true;
      }
      if (h.group == 0xfffe) return fail("misplaced item tag at byte " + std::to_string(pos));
      const bool pixel = top && h.group == 0x7fe0 && h.element == 0x0010;
      if (pixel) pixelData_ = std::make_pair(h.valueAt, h.length);
      if (h.length == kUndefinedLength) {
        // Undefined length: a sequence, UN holding one in implicit VR, or fragments.
        const bool saved = explicit_;
        if (explicit_ && h.vr[0] == 'U' && h.vr[1] == 'N') explicit_ = false;
        pos = h.valueAt;
        const bool ok = items(pos, end, true, depth + 1, pixel);
        explicit_ = saved;
        if (!ok) return false;
        continue;
      }
      if (h.length > end - std::min(end, h.valueAt)) {
        return fail(
            (pixel ? std::string("pixel data") : "element " + name(h)) + " of " + describeBytes(h.length) +
            " at byte " + std::to_string(h.valueAt) + " runs past the end of the " +
            (end == size_ ? "file (" + describeBytes(size_) + "): the file is truncated" : std::string("item")));
      }
      if (top && h.group == 0x0020 && h.element == 0x000e && h.length <= 64) {
        char text[64];
        if (read(h.valueAt, text, h.length)) seriesUid_ = std::string(trim(std::string_view(text, h.length)));
      }
      pos = h.valueAt + h.length;
      if (explicit_ && h.vr[0] == 'S' && h.vr[1] == 'Q') {
        std::uint64_t inner = h.valueAt;
        if (!items(inner, pos, false, depth + 1, false)) return false;
      }
    }
    if (delimited) return fail("item without its delimiter: the file is truncated");
    return pos == end || fail("element runs past its item at byte " + std::to_string(end));
  }

  // Items of a sequence (or fragments) from `pos`, up to `end` or a sequence delimiter.
  bool items(std::uint64_t& pos, std::uint64_t end, bool delimited, int depth, bool fragments) {
    while (pos < end) {
      Header h;
      if (!header(pos, h, false, big_)) return false;
      if (h.group == 0xfffe && h.element == 0xe0dd && delimited) {
        pos = h.valueAt;
        return true;
      }
      if (h.group != 0xfffe || h.element != 0xe000) return fail("no item tag at byte " + std::to_string(pos));
      if (h.length == kUndefinedLength) {
        if (fragments) return fail("pixel data fragment of undefined length at byte " + std::to_string(pos));
        pos = h.valueAt;
        if (!dataset(pos, end, true, depth, false)) return false;
        continue;
      }
      if (h.length > end - std::min(end, h.valueAt)) {
        return fail(std::string(fragments ? "pixel data fragment" : "item") + " of " + describeBytes(h.length) +
                    " at byte " + std::to_string(h.valueAt) + " runs past the end of the file (" +
                    describeBytes(size_) + "): the file is truncated");
      }
      std::uint64_t inner = h.valueAt;
      pos = h.valueAt + h.length;
      if (fragments) fragments_.emplace_back(h.valueAt, h.length);
      if (!fragments && !dataset(inner, pos, false, depth, false)) return false;
    }
    if (delimited) return fail("sequence without its delimiter: the file is truncated");
    return pos == end || fail("item runs past its sequence at byte " + std::to_string(end));
  }

  BlockFile& file_;
  std::uint64_t size_;
  bool hasMagic_ = false;
  bool explicit_ = true;
  bool big_ = false;
  std::string transferSyntax_;
  std::string error_;
  std::optional<std::string> seriesUid_;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> pixelData_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> fragments_;
};

}  // namespace vantrel::dicom
