#pragma once

// Writing one output file. A regular file is replaced whole or not at all; what the user
// made a symbolic link, a device or a FIFO is written through and never replaced.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel {

/// Writes all of `data` to `fd`, going on after short writes and EINTR. 0, or the errno.
int writeAll(int fd, std::string_view data);

/// The system's text for an errno value, such as "No space left on device".
std::string errnoText(int error);

/// Refused, saying why, when `count` more file descriptors cannot be had ("only 2 more file
/// descriptors could be opened, and NEEDS needs 3 (Too many open files; see ulimit -n)").
Status checkFreeDescriptors(int count, const std::string& needs);

/// How the place of an output is written.
enum class OutputPlace {
  kReplace,       // nothing there, or a regular file: a new file is renamed into place
  kWriteThrough,  // a symbolic link, device, FIFO or socket: opened and written in place
  kFolder,        // a folder (not a link to one): cannot be written
};

/// What `name` in the folder `dirFd` (or AT_FDCWD) is, without following a link.
OutputPlace outputPlaceOf(int dirFd, const char* name);

/// Opens `path` (relative to `dirFd`), truncates it when it is a file, writes `content`
/// and closes it, syncing a regular file. The errno on failure, 0 when written.
int writeThrough(int dirFd, const char* path, std::string_view content);

/// Writes `content` to `path`. A regular file, or none, is replaced through a temporary
/// file beside it that is synced and renamed over it, so that an interrupted write leaves
/// the old file or the new one; temporary files that killed writers left for the same
/// path are removed first. A symbolic link, device or FIFO is written through, in place
/// and not atomically. Fails (outputFailed) with the reason, naming `path`.
Status writeOutputFile(const std::filesystem::path& path, std::string_view content);

/// For a signal handler: removes the temporary file of the write in progress, if any.
/// Async-signal-safe.
void removeTemporaryFileInProgress() noexcept;

}  // namespace vantrel
