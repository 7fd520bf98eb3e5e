/*
 * Limits how many slice locations of a series hold decoded pixels. The ensure methods decode what
 * a caller is about to read and move that location to the front of recent_; trim() later walks
 * that list and releases planes beyond the budget. Because trim() can release planes a command
 * still uses, hold(true) makes it do nothing meanwhile. Locations marked by keepModified() stay,
 * since decoding the file again would lose the change.
 */
#include "viewer/plane_cache.h"

#include <QObject>
#include <algorithm>
#include <exception>

#include "base/display_text.h"
#include "dicom/series.h"
#include "viewer/image_canvas.h"

namespace vantrel {

PlaneCache::PlaneCache(ViewerController& viewer, std::size_t keep)
    : viewer_(viewer), keep_(std::max<std::size_t>(keep, 1)) {
  const auto& images = viewer_.pixList();
  for (std::size_t k = 0; k < images.size(); ++k) {
    // Null images get no index, which is why the other methods can follow byLocation_ indexes
    // without a null check. The indexes rely on the image list keeping its order afterwards.
    if (!images[k]) continue;
    auto [at, isNew] = byLocation_.try_emplace(images[k]->sliceLocation());
    at->second.push_back(k);
    if (isNew) recent_.push_back(at->first);
  }
}

std::vector<bool> PlaneCache::keptWhenOpened(const std::vector<ImagePtr>& images, std::size_t keep) {
  std::set<double> kept;
  std::vector<bool> keeps(images.size(), false);
  for (std::size_t k = 0; k < images.size(); ++k) {
    if (!images[k]) continue;
    const double location = images[k]->sliceLocation();
    if (kept.size() < std::max<std::size_t>(keep, 1)) kept.insert(location);
    // With keep = 2 and locations 10, 10, 20, 30, 10, the result is true, true, true, false, true.
    keeps[k] = kept.count(location) != 0;
  }
  return keeps;
}

double PlaneCache::shownLocation() const {
  const auto& images = viewer_.pixList();
  const auto shown = static_cast<std::size_t>(std::max<int>(viewer_.imageView().curImage(), 0));
  return shown < images.size() && images[shown] ? images[shown]->sliceLocation() : 0.0;
}

bool PlaneCache::inMemory(double location) const {
  const auto at = byLocation_.find(location);
  // An unknown location has no planes to decode, so it counts as present.
  if (at == byLocation_.end()) return true;
  return std::all_of(at->second.begin(), at->second.end(),
                     [&](std::size_t k) { return viewer_.pixList()[k]->hasPlane(); });
}

void PlaneCache::touch(double location) {
  recent_.remove(location);
  recent_.push_front(location);
}

Status PlaneCache::ensureLocation(double location) {
  const auto at = byLocation_.find(location);
  if (at == byLocation_.end()) return {};
  if (!inMemory(location)) {
    std::vector<ImagePtr> images;
    for (const std::size_t k : at->second) images.push_back(viewer_.pixList()[k]);
    try {
      if (Status decoded = decodePlanes(images); !decoded) return decoded;
    } catch (const std::exception& e) {
      return refused(displayText(images.front()->info().file) + ": cannot be decoded again: " + e.what());
    }
  }
  // Also done when nothing had to be decoded, so the order follows use; a failed decode returns
  // earlier and leaves it alone.
  touch(location);
  return {};
}

Status PlaneCache::ensureShown() {
  if (viewer_.pixList().empty()) return {};
  return ensureLocation(shownLocation());
}

Status PlaneCache::ensureImage(int index) {
  const auto& images = viewer_.pixList();
  if (images.empty()) return {};
  // In a series of 80 images, -1 becomes 0 and 100 becomes 79.
  const auto k =
      static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(images.size()) - 1));
  return images[k] ? ensureLocation(images[k]->sliceLocation()) : Status{};
}

Status PlaneCache::ensureRead() {
  if (Status shown = ensureShown(); !shown) return shown;
  const auto& lists = viewer_.roiList();
  const auto& images = viewer_.pixList();
  // A set, so a location with ROIs on several images is visited once.
  std::set<double> withRois;
  for (std::size_t k = 0; k < lists.size() && k < images.size(); ++k) {
    if (images[k] && !lists[k].empty()) withRois.insert(images[k]->sliceLocation());
  }
  for (const double location : withRois) {
    if (Status read = ensureLocation(location); !read) return read;
  }
  return {};
}

Status PlaneCache::ensureAll() {
  for (const auto& [location, images] : byLocation_) {
    if (Status read = ensureLocation(location); !read) return read;
  }
  return {};
}

void PlaneCache::keepModified(std::size_t index) {
  const auto& images = viewer_.pixList();
  if (index < images.size() && images[index] && modified_.insert(images[index]->sliceLocation()).second)
    window_.reset();
}

std::pair<double, double> PlaneCache::dataWindowLevel() {
  if (window_) return *window_;
  const auto& images = viewer_.pixList();
  WindowSample sample(images);
  bool whole = true;
  for (const auto& [location, indexes] : byLocation_) {
    const bool there = inMemory(location);
    if (!there) {
      std::vector<ImagePtr> read;
      for (const std::size_t k : indexes) read.push_back(images[k]);
      try {
        // After one failure `whole` stays false, no further decoding is tried, and the result is
        // not stored in window_.
        whole = whole && decodePlanes(read);
      } catch (const std::exception&) {
        whole = false;
      }
    }
    for (const std::size_t k : indexes) sample.add(k, images[k]->fImage());
    // Releases just what this call decoded, before the next location, so at most one extra
    // location is in memory.
    if (!there)
      for (const std::size_t k : indexes) images[k]->releasePlane();
  }
  const std::pair<double, double> window = sample.windowLevel();
  if (whole) window_ = window;
  return window;
}

void PlaneCache::trim() {
  if (held_) return;
  // Put first, the shown location falls within the budget, as keep_ is at least 1.
  if (!viewer_.pixList().empty()) touch(shownLocation());
  std::size_t kept = 0;
  for (const double location : recent_) {
    if (!inMemory(location)) continue;
    const std::vector<std::size_t>& images = byLocation_.at(location);
    const bool fromFiles = std::all_of(images.begin(), images.end(),
                                       [&](std::size_t k) { return !viewer_.pixList()[k]->info().file.empty(); });
    // Protected locations use up budget too. With keep_ = 3 and A to E in memory, D modified, A to
    // C fit, D is fourth but stays, and E is released.
    if (++kept <= keep_ || modified_.count(location) != 0 || !fromFiles) continue;
    for (const std::size_t k : images) viewer_.pixList()[k]->releasePlane();
  }
}

std::size_t PlaneCache::locationsInMemory() const {
  return static_cast<std::size_t>(
      std::count_if(byLocation_.begin(), byLocation_.end(), [&](const auto& entry) { return inMemory(entry.first); }));
}

QString PlaneCache::statusText() const {
  const std::size_t in = locationsInMemory();
  if (in == locationCount()) return {};
  return QObject::tr("planes: %1 of %2 slice locations in memory").arg(in).arg(locationCount());
}

}  // namespace vantrel
