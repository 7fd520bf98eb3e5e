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

std::vector<SliceFamily> sliceFamilies(const ViewerController& viewer, RoiFamilies& families) {
  std::vector<SliceFamily> found;
  for (std::size_t k : displayedSliceImages(viewer)) {
    if (k >= viewer.roiList().size()) break;
    for (const RoiPtr& roi : viewer.roiList()[k]) {
      if (!roi) continue;
      const int family = families.familyOf(roi);
      if (findFamily(found, family)) continue;
      found.push_back({family, roi->name(), {}, 1});
    }
  }
  std::map<std::string, int> seen;
  for (SliceFamily& f : found) {
    f.sharedBy = static_cast<int>(
        std::count_if(found.begin(), found.end(), [&](const SliceFamily& g) { return g.name == f.name; }));
    f.label = f.name.empty() ? QStringLiteral("(unnamed)") : QString::fromStdString(f.name);
    const int n = ++seen[f.name];
    if (f.sharedBy > 1) f.label += QStringLiteral(" #%1").arg(n);
  }
  return found;
}

const SliceFamily* findFamily(const std::vector<SliceFamily>& slice, int family) {
  const auto it = std::find_if(slice.begin(), slice.end(), [&](const SliceFamily& f) { return f.family == family; });
  return it == slice.end() ? nullptr : &*it;
}

}  // namespace vantrel
