/*
 * Replaces a file through a temporary sibling and reads one whole up to a limit, both returning a
 * message that starts with the path on failure and nullopt on success.
 */
#include "cli/output_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace vantrel {

std::optional<std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view content) {
  // The temporary file sits in path's own folder because rename cannot cross file systems. The
  // process ID keeps two processes apart: out.json in process 42 goes through .out.json.tmp42.
  const std::filesystem::path temp =
      path.parent_path() / ("." + path.filename().string() + ".tmp" + std::to_string(::getpid()));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return path.string() + ": cannot write: " + std::strerror(errno);
  auto fail = [&]() -> std::optional<std::string> {
    // Copied before close and unlink, which may change errno.
    const std::string reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return path.string() + ": cannot write: " + reason;
  };
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // An interrupted write took nothing, so the same bytes are tried again; a short write moves
    // done on and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail();
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename makes it the file.
  if (::fsync(fd) != 0) return fail();
  const int closed = ::close(fd);
  // Marks the descriptor as given up, so that fail() does not close it a second time.
  fd = -1;
  if (closed != 0 || ::rename(temp.c_str(), path.c_str()) != 0) return fail();
  return std::nullopt;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::string& content,
                                         std::uintmax_t maxBytes) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return path.string() + ": no such file";
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return path.string() + ": cannot read: " + ec.message();
  if (size > maxBytes) return path.string() + ": file too large (" + std::to_string(size) + " bytes)";
  std::ifstream in(path, std::ios::binary);
  if (!in) return path.string() + ": cannot read";
  content.assign(static_cast<std::size_t>(size), '\0');
  in.read(content.data(), static_cast<std::streamsize>(size));
  content.resize(static_cast<std::size_t>(in.gcount()));
  return std::nullopt;
}

}  // namespace vantrel
