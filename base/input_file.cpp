#include "base/input_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/display_text.h"
#include "base/file_writer.h"

namespace vantrel {

namespace {

// How long a FIFO may stay without a writer (a script that starts its writer just after
// vantrel gets one), and how long an attached writer may stay silent.
constexpr int kWriterWaitMs = 1000;
constexpr int kSilenceMs = 30'000;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `fd` to be readable (or its writer gone): false after `ms` of nothing.
bool waitReadable(int fd, int ms) {
  pollfd one{fd, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&one, 1, ms)) < 0 && errno == EINTR) {
  }
  return ready != 0;
}

}  // namespace

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

Status readWholeFile(const std::filesystem::path& path, std::string& content, std::uintmax_t maxBytes) {
  const std::string name = displayText(path.string());
  auto problem = [&name](const std::string& what) { return refused(name + ": " + what); };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    struct stat link {};
    if (error == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return problem("is a link to nothing");
    if (error == ENOENT || error == ENOTDIR) return problem("no such file");
    return problem("cannot read: " + errnoText(error));
  }
  // Nothing but a file or a pipe is opened: opening a device can have effects of its own.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
    return problem(std::string("is ") + kindOf(st.st_mode) + ", not a file");
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return problem("cannot read: " + errnoText(errno));
  if (::fstat(fd.get(), &st) != 0) return problem("cannot read: " + errnoText(errno));
  const bool pipe = S_ISFIFO(st.st_mode);
  if (!pipe && !S_ISREG(st.st_mode)) return problem(std::string("is ") + kindOf(st.st_mode) + ", not a file");
  const auto tooLarge = [&](std::uintmax_t size) {
    return problem("file too large (" + (pipe ? "more than " + std::to_string(maxBytes) : std::to_string(size)) +
                   " bytes)");
  };
  if (!pipe && static_cast<std::uintmax_t>(st.st_size) > maxBytes) return tooLarge(st.st_size);

  content.clear();
  if (!pipe) content.reserve(static_cast<std::size_t>(st.st_size));
  bool writerSeen = false;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      writerSeen = true;
      if (content.size() + static_cast<std::size_t>(n) > maxBytes) return tooLarge(content.size() + n);
      content.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // A file's end, or a pipe with no writer: a FIFO nobody has opened yet gets a moment.
      if (!pipe || writerSeen) break;
      if (!waitReadable(fd.get(), kWriterWaitMs))
        return problem("is " + std::string(kindOf(st.st_mode)) + " that nothing is written into");
      writerSeen = true;
    } else if (errno == EAGAIN) {
      writerSeen = true;  // a writer is there and has not written yet
      if (!waitReadable(fd.get(), kSilenceMs))
        return problem("is a pipe that sent nothing for " + std::to_string(kSilenceMs / 1000) + " s");
    } else if (errno != EINTR) {
      return problem("cannot read: " + errnoText(errno));
    }
  }
  return {};
}

void makePlainText(std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::size_t to = 0;
  for (std::size_t from = 0; from < text.size(); ++from) {
    if (text[from] == '\r' && from + 1 < text.size() && text[from + 1] == '\n') continue;
    text[to++] = text[from];
  }
  text.resize(to);
}

Status readTextFile(const std::filesystem::path& path, std::string& content, std::uintmax_t maxBytes) {
  Status read = readWholeFile(path, content, maxBytes);
  if (read) makePlainText(content);
  return read;
}

}  // namespace vantrel
