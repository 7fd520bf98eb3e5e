/*
 * Gives each family of ROIs a number among its namesakes and a colour, and builds the lists of
 * families to show. The three list functions differ in the images they pick; familiesOn does the
 * work, first forgetting what belonged to vanished families, then collecting each family once,
 * then labelling. Asking is not passive: looking up an ROI may start a family for it, and looking
 * up a number or colour stores it, so the order in which families are met settles what they get.
 */
#include "viewer/roi_families.h"

#include <algorithm>

#include "host/roi_family.h"
#include "viewer/palette.h"

namespace vantrel {

int RoiFamilies::familyOf(const RoiPtr& roi) { return roi ? ensureFamily(*roi) : 0; }

void RoiFamilies::join(const RoiPtr& roi, int family) {
  if (roi) roi->setFamily(family);
}

std::vector<RoiPtr> RoiFamilies::members(const ViewerController& viewer, int family) {
  std::vector<RoiPtr> found;
  for (const RoiList& list : viewer.roiList()) {
    for (const RoiPtr& roi : list) {
      if (roi && familyOf(roi) == family) found.push_back(roi);
    }
  }
  return found;
}

int RoiFamilies::numberOf(int family, const std::string& name) {
  if (const auto it = numbers_.find({family, name}); it != numbers_.end()) return it->second;
  // Numbers go up from the highest held under this name, so gaps are not refilled: with 1 and 3
  // held the next is 4, and a new name starts at 1.
  int highest = 0;
  for (const auto& [key, number] : numbers_)
    if (key.second == name) highest = std::max(highest, number);
  return numbers_[{family, name}] = highest + 1;
}

QColor RoiFamilies::colourOf(int family) {
  auto it = colours_.find(family);
  if (it == colours_.end()) {
    std::set<std::size_t> held;
    for (const auto& [f, place] : colours_) held.insert(place);
    // The lowest free place wins: with 0, 1 and 3 held, the new family gets 2.
    std::size_t place = 0;
    while (held.count(place)) ++place;
    it = colours_.emplace(family, place).first;
  }
  return paletteColour(it->second);
}

void RoiFamilies::forgetAbsent(const ViewerController& viewer) {
  std::set<int> present;
  // family() is read directly, as familyOf would start families for ROIs that have none.
  for (const RoiList& list : viewer.roiList())
    for (const RoiPtr& roi : list)
      if (roi && roi->family() != 0) present.insert(roi->family());
  // Only the family is tested, so a renamed family keeps the number it had under its old name and
  // gets it again if renamed back.
  std::erase_if(numbers_, [&](const auto& entry) { return !present.count(entry.first.first); });
  std::erase_if(colours_, [&](const auto& entry) { return !present.count(entry.first); });
}

void RoiFamilies::setHidden(int family, bool hidden) {
  if (hidden)
    hidden_.insert(family);
  else
    hidden_.erase(family);
}

namespace {

std::vector<SliceFamily> familiesOn(const ViewerController& viewer, RoiFamilies& families,
                                    const std::vector<std::size_t>& images) {
  families.forgetAbsent(viewer);
  std::vector<SliceFamily> found;
  for (std::size_t k : images) {
    if (k >= viewer.roiList().size()) break;
    for (const RoiPtr& roi : viewer.roiList()[k]) {
      if (!roi) continue;
      const int family = families.familyOf(roi);
      if (findFamily(found, family)) continue;
      found.push_back({family, roi->name(), {}, 1, families.colourOf(family)});
    }
  }
  for (SliceFamily& f : found) {
    // The count includes the family itself, so 1 means that no other has the name.
    f.sharedBy = static_cast<int>(
        std::count_if(found.begin(), found.end(), [&](const SliceFamily& g) { return g.name == f.name; }));
    f.label = f.name.empty() ? QStringLiteral("(unnamed)") : QString::fromStdString(f.name);
    // Numbered by the family, not its place, so that a rename elsewhere changes no number.
    // As the outputs write them apart: the first keeps the name, the next get " (2)", ...
    if (f.sharedBy > 1) {
      if (const int n = families.numberOf(f.family, f.name); n > 1) f.label += QStringLiteral(" (%1)").arg(n);
    }
  }
  return found;
}

}  // namespace

std::vector<SliceFamily> sliceFamilies(const ViewerController& viewer, RoiFamilies& families) {
  return familiesOn(viewer, families, displayedSliceImages(viewer));
}

std::vector<SliceFamily> seriesFamilies(const ViewerController& viewer, RoiFamilies& families) {
  std::vector<std::size_t> all(viewer.roiList().size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = k;
  return familiesOn(viewer, families, all);
}

std::vector<SliceFamily> locationFamilies(const ViewerController& viewer, RoiFamilies& families, double sliceLocation) {
  std::vector<std::size_t> images;
  // Exact equality, without tolerance: pass a location taken from an image, not one rounded or
  // recomputed.
  for (std::size_t k = 0; k < viewer.pixList().size(); ++k)
    if (viewer.pixList()[k] && viewer.pixList()[k]->sliceLocation() == sliceLocation) images.push_back(k);
  return familiesOn(viewer, families, images);
}

// The result points into `slice`, so it lasts only until that vector grows or goes.
const SliceFamily* findFamily(const std::vector<SliceFamily>& slice, int family) {
  const auto it = std::find_if(slice.begin(), slice.end(), [&](const SliceFamily& f) { return f.family == family; });
  return it == slice.end() ? nullptr : &*it;
}

}  // namespace vantrel
