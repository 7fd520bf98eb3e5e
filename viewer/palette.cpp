/*
 * Picks the colours that tell ROIs apart by name. sliceRoiNames() gathers the distinct names at
 * the displayed slice location, and nameColour() turns a name's position in such a list into a
 * palette entry, so views agree on a colour when they pass the same list.
 */
#include "viewer/palette.h"

#include <algorithm>

namespace vantrel {

QColor paletteColour(std::size_t k) {
  static const QColor colours[] = {
      {255, 140, 26}, {30, 160, 255},  {235, 60, 170}, {60, 190, 75},
      {230, 50, 50},  {150, 100, 240}, {0, 185, 185},  {190, 150, 30},
  };
  // The index wraps around the eight entries: k = 9 gives entry 1, the same blue as k = 1.
  return colours[k % (sizeof colours / sizeof colours[0])];
}

QString doubtfulLabel(const MatchQuality& quality) {
  return QStringLiteral("? ") + QString::fromStdString(quality.reason);
}

std::vector<std::size_t> displayedSliceImages(const ViewerController& viewer) {
  std::vector<std::size_t> indexes;
  const auto& images = viewer.pixList();
  const int shown = viewer.imageView().curImage();
  if (shown < 0 || static_cast<std::size_t>(shown) >= images.size() || !images[shown]) return indexes;
  const double location = images[shown]->sliceLocation();
  for (std::size_t k = 0; k < images.size(); ++k) {
    // Locations are compared exactly, without a tolerance; images that differ in the last digit
    // count as separate slices.
    if (images[k] && images[k]->sliceLocation() == location) indexes.push_back(k);
  }
  return indexes;
}

std::vector<std::string> sliceRoiNames(const ViewerController& viewer) {
  std::vector<std::string> names;
  for (std::size_t k : displayedSliceImages(viewer)) {
    // The indexes ascend, so once one lies past the ROI lists the later ones do too.
    if (k >= viewer.roiList().size()) break;
    for (const RoiPtr& roi : viewer.roiList()[k]) {
      if (roi && std::find(names.begin(), names.end(), roi->name()) == names.end()) names.push_back(roi->name());
    }
  }
  return names;
}

QColor nameColour(const std::vector<std::string>& names, const std::string& name) {
  const auto it = std::find(names.begin(), names.end(), name);
  return paletteColour(it == names.end() ? 0 : static_cast<std::size_t>(it - names.begin()));
}

}  // namespace vantrel
