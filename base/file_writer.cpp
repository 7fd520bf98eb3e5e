/*
 * Writes output files so that a regular file is swapped in whole, while links, devices and FIFOs
 * are written in place. outputPlaceOf picks the way; both ways push their bytes through writeAll
 * and pass errno values back, which writeOutputFile turns into text. The replacing way shares a
 * path buffer and a flag with the signal handler: armed once the temporary file exists, disarmed
 * once it is renamed or removed. checkFreeDescriptors stands apart and probes how many descriptors
 * can be had.
 */
#include "base/file_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/display_text.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// The temporary file of the write in progress, for the signal handler.
char gTemporaryPath[4096];
volatile std::sig_atomic_t gTemporaryArmed = 0;

void armTemporary(const std::string& path) {
  if (path.size() >= sizeof gTemporaryPath) return;  // the next write removes it
  std::memcpy(gTemporaryPath, path.c_str(), path.size() + 1);
  // Keeps the compiler from setting the flag before the path is complete; a handler interrupting
  // this thread in between would unlink a half-copied name.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gTemporaryArmed = 1;
}

void disarmTemporary() { gTemporaryArmed = 0; }

// Signal 0 delivers nothing and only tests the pid. EPERM still means a live process, one this
// user may not signal.
bool processAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Temporary files "<prefix><pid>.tmp" of writers that are gone. A writer holds a lock on
// its file from the moment it makes it, and the pid keeps the file of a writer that has
// not taken its lock yet.
void removeAbandonedTemporaries(const fs::path& folder, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    // With the prefix ".out.tif.vantrel-", the name ".out.tif.vantrel-4711.tmp" leaves "4711" to
    // parse; an empty or partly numeric middle is skipped.
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size() - 4;
    pid_t pid = 0;
    const auto [ptr, error] = std::from_chars(first, last, pid);
    if (error != std::errc{} || ptr != last || pid <= 0) continue;
    // A file bearing this process's own pid goes on to the lock test, as an earlier process may
    // have had the same pid.
    if (pid != ::getpid() && processAlive(pid)) continue;
    // O_NOFOLLOW turns a link away, and O_NONBLOCK keeps a FIFO of that name from stalling the
    // sweep.
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      ::unlink(it->path().c_str());
    }
    ::close(fd);
  }
}

}  // namespace

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string errnoText(int error) { return std::system_category().message(error); }

OutputPlace outputPlaceOf(int dirFd, const char* name) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return OutputPlace::kReplace;
  if (S_ISREG(st.st_mode)) return OutputPlace::kReplace;
  if (S_ISDIR(st.st_mode)) return OutputPlace::kFolder;
  return OutputPlace::kWriteThrough;
}

int writeThrough(int dirFd, const char* path, std::string_view content) {
  const int fd = ::openat(dirFd, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return errno;
  int error = writeAll(fd, content);
  struct stat st {};
  // Only a regular file is synced: fsync on a pipe or a terminal fails with EINVAL, which would
  // turn a good write into an error.
  if (error == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

Status writeOutputFile(const fs::path& path, std::string_view content) {
  auto failed = [&](int error) {
    return outputFailed(displayText(path.string()) + ": cannot write: " + errnoText(error));
  };
  switch (outputPlaceOf(AT_FDCWD, path.c_str())) {
    case OutputPlace::kFolder:
      return outputFailed(displayText(path.string()) + ": cannot write: a folder is in the way");
    case OutputPlace::kWriteThrough:
      if (const int error = writeThrough(AT_FDCWD, path.c_str(), content)) return failed(error);
      return {};
    case OutputPlace::kReplace:
      break;
  }
  // The temporary file shares the target's folder because rename cannot cross file systems.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string prefix = "." + path.filename().string() + ".vantrel-";
  removeAbandonedTemporaries(folder, prefix);
  const std::string temp = (folder / (prefix + std::to_string(::getpid()) + ".tmp")).string();

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  // Armed only after O_EXCL has made the file, so that the handler does not unlink one this call
  // did not create.
  armTemporary(temp);
  ::flock(fd, LOCK_EX);  // tells the sweep above, in other writers, that this one lives
  int error = writeAll(fd, content);
  // The data must be on disk before the rename makes it the file.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temp.c_str());
  disarmTemporary();
  if (error != 0) return failed(error);
  return {};
}

void removeTemporaryFileInProgress() noexcept {
  if (gTemporaryArmed) ::unlink(gTemporaryPath);
}

Status checkFreeDescriptors(int count, const std::string& needs) {
  std::vector<int> opened;
  std::string reason;
  for (int k = 0; k < count; ++k) {
    // The descriptors stay open together, since opening and closing one at a time would not show
    // the limit.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      reason = errnoText(errno);
      break;
    }
    opened.push_back(fd);
  }
  for (int fd : opened) ::close(fd);
  if (reason.empty()) return {};
  return refused("only " + std::to_string(opened.size()) + " more file descriptors could be opened, and " + needs +
                 " needs " + std::to_string(count) + " (" + reason + "; see ulimit -n)");
}

}  // namespace vantrel
