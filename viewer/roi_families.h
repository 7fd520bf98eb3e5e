#pragma once

// Which ROIs belong together: an ROI and the copies a propagation made of it, as the
// ROIs keep it (host/roi_family.h); what the viewer's views ask of it.

#include <QColor>
#include <QString>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/viewer_controller.h"

namespace vantrel {

class RoiFamilies {
 public:
  /// The ROI's family; an ROI not seen before starts a family of its own.
  int familyOf(const RoiPtr& roi);
  /// Puts `roi` into `family`.
  void join(const RoiPtr& roi, int family);
  /// Every ROI of the viewer that belongs to `family`, in image and list order.
  std::vector<RoiPtr> members(const ViewerController& viewer, int family);
  void clear() {
    numbers_.clear();
    colours_.clear();
    hidden_.clear();
  }

  /// The number a family is told apart by among families of one name: given once, kept
  /// when another family of that name is renamed or deleted; a new family takes the number
  /// after the highest one held.
  int numberOf(int family, const std::string& name);
  /// The colour a family is shown in everywhere (image, curves, ROI list): given once, kept
  /// when other families come or go; a new family takes the first colour none holds.
  QColor colourOf(int family);
  /// Forgets the numbers and colours of families that are no longer in `viewer`, so that
  /// ROIs loaded in place of others, or drawn after Delete all ROIs, count from the start.
  void forgetAbsent(const ViewerController& viewer);
  /// Families the user hid: not drawn, not picked on the image.
  bool isHidden(int family) const { return hidden_.count(family) > 0; }
  void setHidden(int family, bool hidden);
  void showAll() { hidden_.clear(); }

 private:
  std::map<std::pair<int, std::string>, int> numbers_;
  std::map<int, std::size_t> colours_;  // a family's place in the palette
  std::set<int> hidden_;
};

/// The families of ROIs at the displayed image's slice location, in the order they first
/// appear (image order, then list order), with the label each is shown with: its name,
/// "(unnamed)" without one, and a number after the name when separate families share it.
struct SliceFamily {
  int family = 0;
  std::string name;
  QString label;
  int sharedBy = 1;  // how many families of this slice location have this name
  QColor colour;
};
std::vector<SliceFamily> sliceFamilies(const ViewerController& viewer, RoiFamilies& families);
/// The same over every image of the series.
std::vector<SliceFamily> seriesFamilies(const ViewerController& viewer, RoiFamilies& families);
/// The same over the images at `sliceLocation`.
std::vector<SliceFamily> locationFamilies(const ViewerController& viewer, RoiFamilies& families, double sliceLocation);

/// The entry of `family` among `slice`, or null.
const SliceFamily* findFamily(const std::vector<SliceFamily>& slice, int family);

}  // namespace vantrel
