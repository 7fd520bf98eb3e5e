#pragma once

// The pixel planes a viewer keeps of a series read from files: those of a few slice
// locations, the others decoded again from their files when shown or read.

#include <QString>
#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/limits.h"
#include "host/viewer_controller.h"

namespace vantrel {

class PlaneCache {
 public:
  /// `viewer` must outlive the cache; `keep` slice locations at most keep their planes
  /// (more while one command reads more).
  explicit PlaneCache(ViewerController& viewer, std::size_t keep = kViewerKeptSliceLocations);

  /// Which images of a series in display order keep their planes when it is opened:
  /// those of the first `keep` slice locations met.
  static std::vector<bool> keptWhenOpened(const std::vector<ImagePtr>& images,
                                          std::size_t keep = kViewerKeptSliceLocations);

  /// The planes of the shown slice location, then of every slice location with an ROI
  /// (what statistics, exports, curves, the kinetic model and the plug-in read), or of
  /// every image: decoded where missing, a slice location at a time. On failure the
  /// message names the file, and the images read so far keep their planes.
  Status ensureShown();
  /// Those of image `index` (clamped to the series), before it is shown.
  Status ensureImage(int index);
  Status ensureRead();
  Status ensureAll();

  /// Lets go of the planes of the slice locations least recently shown or read, down to
  /// the budget; never those of the shown one, of one with a plane modified (see
  /// keepModified) or of images made in memory. Only between commands, on the GUI thread.
  void trim();
  /// While a command runs, no plane is let go: it may hold any of them.
  void hold(bool held) { held_ = held; }
  /// Image `index`'s plane no longer is its file's: its slice location keeps its planes.
  void keepModified(std::size_t index);

  /// dataWindowLevel of the whole series, as if every plane were in memory: the planes
  /// not in memory decoded a slice location at a time and let go again. Kept until a
  /// plane is modified; what is in memory when a file cannot be decoded again.
  std::pair<double, double> dataWindowLevel();

  std::size_t locationsInMemory() const;
  std::size_t locationCount() const { return byLocation_.size(); }
  /// "planes: 3 of 80 slice locations in memory", or empty when all are.
  QString statusText() const;

 private:
  Status ensureLocation(double location);
  bool inMemory(double location) const;
  void touch(double location);
  double shownLocation() const;

  ViewerController& viewer_;
  std::size_t keep_;
  std::map<double, std::vector<std::size_t>> byLocation_;  // slice location: its images
  std::list<double> recent_;                               // most recently shown or read first
  std::set<double> modified_;
  bool held_ = false;
  std::optional<std::pair<double, double>> window_;
};

}  // namespace vantrel
