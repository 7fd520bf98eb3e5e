#include "results/output_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <system_error>
#include <thread>

#include "base/display_text.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = ".vantrel.lock";
constexpr const char* kStagingName = ".vantrel-next";
constexpr const char* kCommitName = ".vantrel-commit";

// What the signal handler removes: the files of a set being staged, relative to the
// staging folder's descriptor (never through its name, which a link could take), and the
// staging folder in the output folder; and whether a switch is under way, which it lets finish.
constexpr std::size_t kMaxStaged = 32;
char gStagedNames[kMaxStaged][256];
volatile std::sig_atomic_t gStagedCount = 0;
constexpr std::size_t kMaxStagedFolders = 4;  // folders of the set ("maps"), in the staging folder
char gStagedFolders[kMaxStagedFolders][64];
volatile std::sig_atomic_t gStagedFolderCount = 0;
volatile std::sig_atomic_t gStagingFolderFd = -1;  // the output folder's, while a set is staged
volatile std::sig_atomic_t gStagingFd = -1;        // the staging folder's, once it is open
volatile std::sig_atomic_t gSwitching = 0;
volatile std::sig_atomic_t gDeferredSignal = 0;

void armStaging(int dirFd, const std::vector<const OutputFile*>& files, const std::vector<std::string>& folders) {
  std::size_t n = 0;
  for (const OutputFile* f : files) {
    if (n == kMaxStaged || f->name.size() >= sizeof gStagedNames[0]) break;  // the next run removes the rest
    std::memcpy(gStagedNames[n++], f->name.c_str(), f->name.size() + 1);
  }
  gStagedCount = static_cast<std::sig_atomic_t>(n);
  std::size_t m = 0;
  for (const std::string& folder : folders) {
    if (m == kMaxStagedFolders || folder.size() >= sizeof gStagedFolders[0]) break;
    std::memcpy(gStagedFolders[m++], folder.c_str(), folder.size() + 1);
  }
  gStagedFolderCount = static_cast<std::sig_atomic_t>(m);
  gStagingFd = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gStagingFolderFd = dirFd;
}

void disarmStaging() {
  gStagingFolderFd = -1;
  gStagingFd = -1;
}

// Async-signal-safe: removes the staged files and the staging folder.
void removeStaging() noexcept {
  const int dirFd = gStagingFolderFd;
  if (dirFd < 0) return;
  if (const int stagingFd = gStagingFd; stagingFd >= 0) {
    for (std::sig_atomic_t k = 0; k < gStagedCount; ++k) ::unlinkat(stagingFd, gStagedNames[k], 0);
    for (std::sig_atomic_t k = 0; k < gStagedFolderCount; ++k) ::unlinkat(stagingFd, gStagedFolders[k], AT_REMOVEDIR);
  }
  ::unlinkat(dirFd, kStagingName, AT_REMOVEDIR);  // a link in its place is not removed as a folder
}

extern "C" void onInterrupt(int signal) {
  const int savedErrno = errno;
  if (gSwitching) {  // a few renames from a whole set: finished before the program ends
    gDeferredSignal = signal;
    errno = savedErrno;
    return;
  }
  removeStaging();
  removeTemporaryFileInProgress();
  std::signal(signal, SIG_DFL);
  std::raise(signal);  // delivered when the handler returns: the program ends by the signal
  errno = savedErrno;
}

void beginSwitch() { gSwitching = 1; }

void endSwitch() {
  gSwitching = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (const int signal = gDeferredSignal) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
}

// Test hook, in test builds only (VANTREL_TEST_HOOKS): with VANTREL_TEST_PAUSE=<point>:<n>
// and VANTREL_TEST_PAUSE_FILE=<file>, the write makes <file> on reaching that point and
// waits (at most a minute) until it is gone, so that tests can interrupt it there.
void pauseForTest([[maybe_unused]] const char* point, [[maybe_unused]] std::size_t n) {
#ifdef VANTREL_TEST_HOOKS
  const char* wanted = std::getenv("VANTREL_TEST_PAUSE");
  const char* file = std::getenv("VANTREL_TEST_PAUSE_FILE");
  if (!wanted || !file || std::string(point) + ":" + std::to_string(n) != wanted) return;
  // Whole when it appears: a test reads the pid as soon as the file is there.
  const std::string partial = std::string(file) + ".part";
  std::ofstream(partial) << ::getpid() << "\n";
  std::error_code ec;
  fs::rename(partial, file, ec);
  for (int k = 0; k < 6000 && fs::exists(file, ec); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
#endif
}

std::string joined(const char* folder, const std::string& name) { return std::string(folder) + "/" + name; }

// An output's folder within the output folder ("maps" of "maps/pk_ve.dcm"), or "" for one
// in the output folder itself; and its name there.
std::string folderOf(const std::string& name) {
  const auto slash = name.find('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}
std::string leafOf(const std::string& name) {
  const auto slash = name.find('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The folders of a set's outputs in the output folder, opened (made when `make`) without
// following a link: a link in the place of one would take the set elsewhere, outside the
// folder that is locked and repaired. Closed when this goes.
class SetFolders {
 public:
  explicit SetFolders(int dirFd) : dirFd_(dirFd) {}
  SetFolders(const SetFolders&) = delete;
  SetFolders& operator=(const SetFolders&) = delete;
  ~SetFolders() {
    for (auto& [name, fd] : fds_) ::close(fd);
  }
  // The descriptor of `folder` ("" the output folder's); -1 with `error` set when it cannot be had.
  int open(const std::string& folder, bool make, int& error) {
    error = 0;
    if (folder.empty()) return dirFd_;
    for (const auto& [name, fd] : fds_)
      if (name == folder) return fd;
    if (make && ::mkdirat(dirFd_, folder.c_str(), 0755) != 0 && errno != EEXIST) {
      error = errno;
      return -1;
    }
    const int fd = ::openat(dirFd_, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      error = errno == ELOOP ? ENOTDIR : errno;  // a link: not a folder of ours
      return -1;
    }
    fds_.emplace_back(folder, fd);
    return fd;
  }
  void sync() {
    for (const auto& [name, fd] : fds_) ::fsync(fd);
  }

 private:
  int dirFd_;
  std::vector<std::pair<std::string, int>> fds_;
};

// What a file that is not a folder is, in messages.
const char* fileKind(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISREG(mode)) return "file";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  return "device";
}

bool isFolderAt(int dirFd, const char* name) {
  struct stat st {};
  return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Writes a new file `name` in the folder `folderFd`, synced. The errno, or 0.
int writeNewFile(int folderFd, const std::string& name, std::string_view bytes) {
  const int fd = ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  int error = writeAll(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

// A name that an earlier version of this program gave an output while writing it:
// ".<output>.new<pid>" or ".<output>.tmp<pid>".
bool isOldTemporaryName(const std::string& entry, const std::vector<std::string>& outputs) {
  for (const std::string& output : outputs) {
    for (const char* kind : {".new", ".tmp"}) {
      const std::string prefix = "." + output + kind;
      if (entry.size() <= prefix.size() || !entry.starts_with(prefix)) continue;
      if (entry.find_first_not_of("0123456789", prefix.size()) == std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<fs::path> danglingLinkIn(const fs::path& path) {
  fs::path prefix;
  for (const fs::path& part : path) {
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;  // the rest is to be made
    if (S_ISLNK(st.st_mode) && ::stat(prefix.c_str(), &st) != 0 && errno == ENOENT) return prefix;
  }
  return std::nullopt;
}

// ---- outputs against inputs ----

void CommandInputs::add(const fs::path& path, std::string what) { inputs_.push_back({path, std::move(what)}); }

Status CommandInputs::checkOutput(const fs::path& output, const std::string& option) {
  struct stat st {};
  const bool exists = ::stat(output.c_str(), &st) == 0;
  if (exists) {
    // Inputs are looked at only when an output exists: a fresh output folder costs nothing.
    for (; identified_ < inputs_.size(); ++identified_) {
      struct stat in {};
      if (::stat(inputs_[identified_].path.c_str(), &in) == 0)
        identities_.emplace(std::pair<std::uint64_t, std::uint64_t>(in.st_dev, in.st_ino), identified_);
    }
    if (auto it = identities_.find({st.st_dev, st.st_ino}); it != identities_.end()) {
      const Input& input = inputs_[it->second];
      return refused(displayText(output.string()) + ": the output would replace " + input.what + " (" +
                     displayText(input.path.string()) + ") that this command reads; choose another " + option);
    }
  }
  // A device or a FIFO takes each output in turn; a file would keep only the last.
  if (exists && !S_ISREG(st.st_mode)) return {};
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(fs::absolute(output, ec), ec);
  if (ec) return {};
  if (auto [it, fresh] = outputs_.emplace(canonical, option); !fresh) {
    return refused(displayText(output.string()) + ": is the " + it->second + " output too; choose another " + option);
  }
  return {};
}

// ---- the output folder ----

OutputFolder::~OutputFolder() { close(); }

OutputFolder::OutputFolder(OutputFolder&& other) noexcept
    : dir_(std::move(other.dir_)), names_(std::move(other.names_)), dirFd_(other.dirFd_), lockFd_(other.lockFd_) {
  other.dirFd_ = other.lockFd_ = -1;
}

OutputFolder& OutputFolder::operator=(OutputFolder&& other) noexcept {
  if (this != &other) {
    close();
    dir_ = std::move(other.dir_);
    names_ = std::move(other.names_);
    dirFd_ = other.dirFd_;
    lockFd_ = other.lockFd_;
    other.dirFd_ = other.lockFd_ = -1;
  }
  return *this;
}

void OutputFolder::close() {
  if (dirFd_ >= 0 && gStagingFolderFd == dirFd_) disarmStaging();
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
  if (dirFd_ >= 0) ::close(dirFd_);
  lockFd_ = dirFd_ = -1;
}

Status OutputFolder::open(const fs::path& dir, std::vector<std::string> names, std::ostream& notes) {
  close();
  dir_ = dir;
  names_ = std::move(names);
  const std::string shown = displayText(dir.string());
  std::error_code ec;
  if (auto dangling = danglingLinkIn(dir)) {
    return refused(displayText(dangling->string()) + ": is a symbolic link to nothing (" +
                   displayText(fs::read_symlink(*dangling, ec).string()) +
                   "): make what it links to, or choose another output folder");
  }
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    return refused(shown + ": cannot create the output folder" + (ec ? ": " + ec.message() : ""));
  }
  dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) return refused(shown + ": cannot open the output folder: " + errnoText(errno));
  if (Status lock = openLock(notes); !lock) return lock;
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return refused(shown + ": cannot lock the output folder: " + errnoText(errno));
    char holder[32] = {};
    const ssize_t n = ::pread(lockFd_, holder, sizeof holder - 1, 0);
    long pid = 0;
    const bool known = n > 0 && std::from_chars(holder, holder + n, pid).ec == std::errc{} && pid > 0;
    notes << "vantrel: " << shown << ": in use by another vantrel run"
          << (known ? " (process " + std::to_string(pid) + ")" : std::string()) << "; waiting for it to end\n"
          << std::flush;
    while (::flock(lockFd_, LOCK_EX) != 0) {
      if (errno != EINTR) return refused(shown + ": cannot lock the output folder: " + errnoText(errno));
    }
  }
  // Who holds it, for the message of a run that waits.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lockFd_, 0) == 0) (void)::pwrite(lockFd_, pid.data(), pid.size(), 0);
  // Writing the set opens its staging folder and one file at a time: say so now, before
  // the run, rather than lose the run's work at the end.
  if (Status descriptors = checkFreeDescriptors(2, "writing the outputs"); !descriptors) {
    return refused(shown + ": " + descriptors.error().message);
  }
  return repair(notes);
}

Status OutputFolder::openLock(std::ostream& notes) {
  const std::string place = displayText(dir_.string()) + "/" + kLockName;
  struct stat st {};
  if (::fstatat(dirFd_, kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    // A link is removed itself (never followed, and never a lock of vantrel's); anything else
    // may be the user's.
    if (!S_ISLNK(st.st_mode) || ::unlinkat(dirFd_, kLockName, 0) != 0) {
      return refused(place + ": is a " + (S_ISDIR(st.st_mode) ? std::string("folder") : fileKind(st.st_mode)) +
                     ", not vantrel's lock file: remove it or choose another output folder");
    }
    notes << "warning: " << place << ": removed the symbolic link in the place of vantrel's lock file (not followed)\n";
  }
  lockFd_ = ::openat(dirFd_, kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (lockFd_ >= 0) return {};
  const int error = errno;
  if ((error != EACCES && error != EPERM) || ::fstatat(dirFd_, kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return refused(displayText(dir_.string()) + ": cannot write in the output folder: " + errnoText(error));
  }
  // It is there and may not be opened: it, not the folder, is what stops the run.
  std::string owner;
  if (st.st_uid != ::geteuid()) {
    owner = " (the lock file of another user's runs, uid " + std::to_string(st.st_uid) +
            ": they hold this folder; choose another output folder)";
  }
  return refused(place + ": cannot open the output folder's lock file: " + errnoText(error) + owner);
}

Status OutputFolder::repair(std::ostream& notes) {
  const std::string shown = displayText(dir_.string());
  // Something else by the name of a folder of ours (a link, a file) is removed itself, never
  // followed: through a link, the repair would move or delete files elsewhere.
  for (const char* marker : {kCommitName, kStagingName}) {
    struct stat st {};
    if (::fstatat(dirFd_, marker, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    const std::string place = shown + "/" + marker;
    if (::unlinkat(dirFd_, marker, 0) != 0) {
      return refused(place + ": cannot remove the " + fileKind(st.st_mode) +
                     " in the place of vantrel's own folder: " + errnoText(errno));
    }
    notes << "warning: " << place << ": removed the " << fileKind(st.st_mode)
          << " in the place of vantrel's own folder (not followed)\n";
  }
  std::error_code ec;
  if (isFolderAt(dirFd_, kCommitName)) {
    // The set there was whole before its switch began: finish it.
    std::size_t moved = 0;
    SetFolders folders(dirFd_);
    // Puts `from` (in the commit folder) in the place of `name` (in the output folder).
    auto finish = [&](const std::string& from, const std::string& name) -> Status {
      const std::string folder = folderOf(name), leaf = leafOf(name);
      int error = 0;
      const int placeFd = folders.open(folder, true, error);
      if (placeFd < 0) {
        return refused(shown + "/" + folder + ": cannot finish the switch an interrupted run began: " +
                       (error == ENOTDIR ? std::string("not a folder") : errnoText(error)));
      }
      switch (outputPlaceOf(placeFd, leaf.c_str())) {
        case OutputPlace::kReplace:
          if (::renameat(dirFd_, from.c_str(), placeFd, leaf.c_str()) != 0) error = errno;
          break;
        case OutputPlace::kWriteThrough: {
          std::string bytes;
          if (auto read = readWholeFile(dir_ / from, bytes, std::uintmax_t{1} << 40); !read) return read;
          error = writeThrough(placeFd, leaf.c_str(), bytes);
          if (error == 0) ::unlinkat(dirFd_, from.c_str(), 0);
          break;
        }
        case OutputPlace::kFolder:
          return refused(shown + "/" + name +
                         ": cannot finish the switch an interrupted run began: a folder is in the way");
      }
      if (error != 0) {
        return refused(shown + "/" + name + ": cannot finish the switch an interrupted run began: " + errnoText(error));
      }
      ++moved;
      return {};
    };
    for (fs::directory_iterator it(dir_ / kCommitName, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string from = joined(kCommitName, name);
      struct stat st {};
      if (::fstatat(dirFd_, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // A folder of the set: its files go to the output folder's folder of that name.
        std::error_code inner;
        for (fs::directory_iterator file(dir_ / from, inner), last; !inner && file != last; file.increment(inner)) {
          const std::string leaf = file->path().filename().string();
          const std::string fromFile = from + "/" + leaf;
          struct stat fst {};
          if (::fstatat(dirFd_, fromFile.c_str(), &fst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(fst.st_mode)) {
            ::unlinkat(dirFd_, fromFile.c_str(), S_ISDIR(fst.st_mode) ? AT_REMOVEDIR : 0);  // vantrel stages files only
            continue;
          }
          if (Status done = finish(fromFile, name + "/" + leaf); !done) return done;
        }
        if (inner) return refused(shown + "/" + from + ": cannot read: " + inner.message());
        ::unlinkat(dirFd_, from.c_str(), AT_REMOVEDIR);
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        ::unlinkat(dirFd_, from.c_str(), 0);  // vantrel stages files only
        continue;
      }
      if (Status done = finish(from, name); !done) return done;
    }
    if (ec) return refused(shown + "/" + kCommitName + ": cannot read: " + ec.message());
    folders.sync();
    ::fsync(dirFd_);
    if (::unlinkat(dirFd_, kCommitName, AT_REMOVEDIR) != 0) {
      return refused(shown + "/" + kCommitName + ": cannot remove: " + errnoText(errno));
    }
    if (moved > 0) {
      notes << "warning: " << shown << ": a run was stopped while it switched to its new outputs; finished the "
            << "switch (" << moved << (moved == 1 ? " file was" : " files were") << " still to be put in place)\n";
    }
  }
  if (isFolderAt(dirFd_, kStagingName)) {
    fs::remove_all(dir_ / kStagingName, ec);
    if (ec) return refused(shown + "/" + kStagingName + ": cannot remove: " + ec.message());
    notes << "warning: " << shown << ": removed the unfinished outputs of a run that was stopped before it switched "
          << "to them; the outputs are still those of the run before it\n";
  }
  std::size_t removed = 0;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (isOldTemporaryName(name, names_) && ::unlinkat(dirFd_, name.c_str(), 0) == 0) ++removed;
  }
  if (removed > 0) {
    notes << "warning: " << shown << ": removed " << removed << " temporary " << (removed == 1 ? "file" : "files")
          << " of an interrupted run\n";
  }
  return {};
}

Status OutputFolder::write(const std::vector<OutputFile>& files) {
  const std::string shown = displayText(dir_.string());
  if (dirFd_ < 0) return outputFailed(shown + ": the output folder is not open");
  // An output in a folder of the output folder ("maps/pk_ve.dcm") is of the same set: staged
  // in a folder of that name in the staging folder and switched with the others.
  SetFolders folders(dirFd_);
  std::vector<std::string> setFolders;
  struct Placed {
    const OutputFile* file;
    int fd;  // of the folder it goes in
    std::string leaf;
  };
  std::vector<Placed> staged, through;
  for (const OutputFile& f : files) {
    const std::string folder = folderOf(f.name), leaf = leafOf(f.name);
    int error = 0;
    const int fd = folders.open(folder, true, error);
    if (fd < 0) {
      return outputFailed(shown + "/" + folder + ": cannot write: " +
                          (error == ENOTDIR ? std::string("not a folder (a file or a link is in the way)")
                                            : errnoText(error)));
    }
    if (!folder.empty() && std::find(setFolders.begin(), setFolders.end(), folder) == setFolders.end())
      setFolders.push_back(folder);
    switch (outputPlaceOf(fd, leaf.c_str())) {
      case OutputPlace::kFolder:
        return outputFailed(shown + "/" + f.name + ": cannot write: a folder is in the way");
      case OutputPlace::kWriteThrough:
        through.push_back({&f, fd, leaf});
        break;
      case OutputPlace::kReplace:
        staged.push_back({&f, fd, leaf});
        break;
    }
  }
  auto failed = [&](const OutputFile& f, int error) {
    return shown + "/" + f.name + ": cannot write: " + errnoText(error);
  };

  std::vector<const OutputFile*> stagedFiles;
  for (const Placed& p : staged) stagedFiles.push_back(p.file);
  armStaging(dirFd_, stagedFiles, setFolders);
  auto abandon = [&](std::string why) {
    removeStaging();
    disarmStaging();
    return outputFailed(std::move(why));
  };
  if (::mkdirat(dirFd_, kStagingName, 0755) != 0) {
    const int error = errno;
    disarmStaging();  // what is there is not this run's to remove
    return outputFailed(shown + ": cannot write in the output folder: " + errnoText(error));
  }
  const int stagingFd = ::openat(dirFd_, kStagingName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (stagingFd < 0) return abandon(shown + ": cannot write in the output folder: " + errnoText(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{stagingFd};
  gStagingFd = stagingFd;
  for (const std::string& folder : setFolders) {
    if (::mkdirat(stagingFd, folder.c_str(), 0755) != 0)
      return abandon(shown + ": cannot write in the output folder: " + errnoText(errno));
  }

  for (std::size_t k = 0; k < staged.size(); ++k) {
    if (const int error = writeNewFile(stagingFd, staged[k].file->name, staged[k].file->bytes))
      return abandon(failed(*staged[k].file, error));
    pauseForTest("staging", k + 1);
  }
  for (const std::string& folder : setFolders) {
    const int fd = ::openat(stagingFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      const int error = errno;
      if (fd >= 0) ::close(fd);
      return abandon(shown + ": cannot write in the output folder: " + errnoText(error));
    }
    ::close(fd);
  }
  if (::fsync(stagingFd) != 0) return abandon(shown + ": cannot write in the output folder: " + errnoText(errno));
  // What the user made a link or a device is not the folder's to switch.
  for (const Placed& p : through) {
    if (const int error = writeThrough(p.fd, p.leaf.c_str(), p.file->bytes)) return abandon(failed(*p.file, error));
  }

  // From the rename on, the next run finishes the switch whatever happens to this one.
  beginSwitch();
  if (::renameat(dirFd_, kStagingName, dirFd_, kCommitName) != 0) {
    Error why = abandon(shown + ": cannot write in the output folder: " + errnoText(errno));
    endSwitch();
    return why;
  }
  disarmStaging();
  ::fsync(dirFd_);
  pauseForTest("switching", 0);
  for (std::size_t k = 0; k < staged.size(); ++k) {
    const std::string from = joined(kCommitName, staged[k].file->name);
    if (::renameat(dirFd_, from.c_str(), staged[k].fd, staged[k].leaf.c_str()) != 0) {
      const int error = errno;
      endSwitch();
      return outputFailed(failed(*staged[k].file, error) + " (" + std::to_string(k) + " of the " +
                          std::to_string(staged.size()) + " new outputs are in place; the next run into " + shown +
                          " puts the others in place)");
    }
    pauseForTest("switching", k + 1);
  }
  folders.sync();
  ::fsync(dirFd_);
  for (const std::string& folder : setFolders) ::unlinkat(dirFd_, joined(kCommitName, folder).c_str(), AT_REMOVEDIR);
  ::unlinkat(dirFd_, kCommitName, AT_REMOVEDIR);
  endSwitch();
  return {};
}

// ---- standard output ----

CheckedOutputBuffer::CheckedOutputBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }

bool CheckedOutputBuffer::drain() {
  const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
  setp(buffer_, buffer_ + sizeof buffer_);
  if (n == 0) return error_ == 0;
  wrote_ = true;
  if (error_ == 0) error_ = writeAll(fd_, std::string_view(buffer_, n));
  return error_ == 0;
}

CheckedOutputBuffer::int_type CheckedOutputBuffer::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int CheckedOutputBuffer::sync() { return drain() ? 0 : -1; }

Status CheckedOutputBuffer::close() {
  drain();
  // A file system may report a failed write only when the file is closed.
  if (fd_ >= 0 && ::close(fd_) != 0 && wrote_ && error_ == 0 && errno != EINTR) error_ = errno;
  fd_ = -1;
  if (error_ != 0) return outputFailed(errnoText(error_));
  return {};
}

// ---- the process ----

void reserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 1 ? O_RDONLY : O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void cleanUpOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before {};
    // A signal the program was started ignoring (a background job's SIGINT) stays ignored.
    if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);  // a file past `ulimit -f` fails its write (EFBIG) and is told
}

}  // namespace vantrel
