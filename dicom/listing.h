#pragma once

// The files of a series folder: regular files and links to them, every other entry
// said for what it is, and what cannot be read either stopping the load or counted.

#include <sys/stat.h>

#include <functional>

#include "base/error.h"
#include "base/input_file.h"
#include "dicom/series.h"
#include "dicom/values.h"

namespace vantrel::dicom {

// The files of a folder and of its folders, depth first. Whatever is not a regular file
// or a folder is skipped with one warning saying what it is; links to files are read,
// links to folders are not followed (no loops, no way out of the folder).
class FolderListing {
 public:
  /// Counts the entries skipped as unreadable (with options.skipUnreadable) in `unreadableSkipped`.
  FolderListing(const SeriesLoadOptions& options, std::size_t& unreadableSkipped,
                std::function<void(const std::string&)> warn)
      : options_(options), unreadableSkipped_(unreadableSkipped), warn_(std::move(warn)) {}

  /// The files below `root`, sorted; or why the load must stop.
  Status list(const fs::path& root, std::vector<fs::path>& files) {
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
      const fs::path folder = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      fs::directory_iterator it(folder, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        // The folder's listing says what most entries are; the others are asked.
        const fs::file_type listed = it->symlink_status(ec).type();
        if (ec) ec.clear();
        if (listed == fs::file_type::directory) {
          pending.push_back(path);
          continue;
        }
        if (listed == fs::file_type::regular) {
          files.push_back(path);  // one gone since is met when its header is read
          continue;
        }
        struct stat own {};
        if (::lstat(path.c_str(), &own) != 0) {
          // Even a file deleted since the folder was listed: the series would lose an image.
          if (Status s = unreadable(path, "cannot read the file: " + std::string(std::strerror(errno))); !s) return s;
          continue;
        }
        if (S_ISDIR(own.st_mode)) {
          pending.push_back(path);
        } else if (S_ISREG(own.st_mode)) {
          files.push_back(path);
        } else if (S_ISLNK(own.st_mode)) {
          if (Status s = link(path, files); !s) return s;
        } else {
          warn_(named(path, std::string("is ") + kindOf(own.st_mode) + ", skipped"));
        }
      }
      if (ec) {
        if (Status s = unreadable(folder, "cannot read the folder: " + ec.message()); !s) return s;
      }
    }
    std::sort(files.begin(), files.end());
    return {};
  }

 private:
  Status link(const fs::path& path, std::vector<fs::path>& files) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        warn_(named(path, "is a link to nothing (its target does not exist), skipped"));
      } else if (errno == ELOOP) {
        warn_(named(path, "is a link in a loop, skipped"));
      } else {
        return unreadable(path, "cannot read the link's target: " + std::string(std::strerror(errno)));
      }
    } else if (S_ISREG(target.st_mode)) {
      files.push_back(path);
    } else if (S_ISDIR(target.st_mode)) {
      warn_(named(path, "is a link to a folder, not followed, skipped"));
    } else {
      warn_(named(path, std::string("is a link to ") + kindOf(target.st_mode) + ", skipped"));
    }
    return {};
  }

  // Stops the load on `path`, or (skipUnreadable) counts it and goes on.
  Status unreadable(const fs::path& path, const std::string& what) {
    if (!options_.skipUnreadable) return refused(named(path, what));
    ++unreadableSkipped_;
    warn_(named(path, what + ", skipped"));
    return {};
  }

  const SeriesLoadOptions& options_;
  std::size_t& unreadableSkipped_;
  std::function<void(const std::string&)> warn_;
};

}  // namespace vantrel::dicom
