#pragma once

// Reading an input file whole: a regular file, or a pipe (a process substitution such as
// `<(cat rois.json)`, a FIFO being written), which can be read only once. Whatever else
// the path is (a folder, a device, a socket) is said, never read; a FIFO that nobody
// writes into is refused after a short wait instead of blocking.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace vantrel {

/// "a FIFO (named pipe)", "a character device", "a folder", ... for messages.
const char* kindOf(mode_t mode);

/// Reads the whole of `path` into `content`. Refused, naming the path and saying why,
/// when it is missing (or a link to nothing), not a regular file or a pipe, cannot be
/// read, holds more than `maxBytes`, or is a pipe that nothing is written into.
Status readWholeFile(const std::filesystem::path& path, std::string& content, std::uintmax_t maxBytes = 256u << 20);

/// `text` as a text input is read: without a UTF-8 byte order mark at its start and with
/// CRLF line ends made LF, as spreadsheets and Windows editors save them. In place.
void makePlainText(std::string& text);

/// readWholeFile, then makePlainText: every text input (script, manifest, configuration).
Status readTextFile(const std::filesystem::path& path, std::string& content, std::uintmax_t maxBytes);

}  // namespace vantrel
