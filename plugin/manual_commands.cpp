// The manual ROI commands of the control window.

#include <algorithm>
#include <array>
#include <new>

#include "analysis/gradient.h"
#include "host/numbers.h"
#include "plugin/GUIcontroller.h"

namespace vantrel {

namespace {

// The gradient operator's self-test neighbourhood; its magnitude is sqrt(640).
constexpr std::array<float, 9> kSelfTestNeighbourhood = {1, 2, 3, 4, 5, 6, 7, 8, 9};

bool contains(const std::vector<RoiPtr>& list, const RoiPtr& roi) {
  return std::find(list.begin(), list.end(), roi) != list.end();
}

// Null when the memory cannot be had.
std::unique_ptr<float[]> newBuffer(std::size_t count) {
  return std::unique_ptr<float[]>(new (std::nothrow) float[count]);
}

}  // namespace

ViewerPtr GUIcontroller::viewerWithRois(RoiList& list) {
  ViewerPtr viewer = host().viewers().frontMostDisplayed2DViewer();
  if (viewer) {
    const std::int32_t current = viewer->imageView().curImage();
    if (current >= 0 && static_cast<std::size_t>(current) < viewer->roiList().size()) {
      list = viewer->roiList()[current];  // a copy: the walk below must not see list changes
    }
  }
  if (!viewer || list.empty()) {
    showNoRoiAlert();
    return nullptr;
  }
  return viewer;
}

void GUIcontroller::selectButton(Control* /*sender*/) {
  if (!interfaceLoaded()) return;
  RoiList list;
  const ViewerPtr viewer = viewerWithRois(list);
  if (!viewer) return;
  const std::vector<RoiPtr> selected = viewer->selectedROIs();  // membership is tested against this snapshot
  bool any = false;
  for (std::size_t k = list.size(); k-- > 0;) {
    if (!contains(selected, list[k])) continue;
    any = true;
    const RoiPtr& previous = k == 0 ? list.back() : list[k - 1];
    viewer->selectROI(previous, true);
    updateOffsetOfROI(previous);
  }
  if (!any) {
    viewer->selectROI(list.back(), true);
    updateOffsetOfROI(list.back());
  }
}

void GUIcontroller::moveButton(Control* sender) {
  if (!interfaceLoaded()) return;
  RoiList list;
  const ViewerPtr viewer = viewerWithRois(list);
  if (!viewer) return;
  const RoiPtr target = selectedRoiLookup(*viewer, list);
  if (!target) return;

  // -s is the 32-bit negation, which wraps: a step of INT32_MIN moves up and left by it too.
  const std::int32_t step = truncToInt32(static_cast<double>(stepSlider->integerValue()));
  const double s = step;
  const double minusS = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(step));
  const std::optional<std::string> id = sender ? sender->identifier() : std::nullopt;
  Point2D offset;  // (0, 0) for any other identifier
  if (id == "up") {
    offset = {0.0, minusS};
  } else if (id == "down") {
    offset = {0.0, s};
  } else if (id == "left") {
    offset = {minusS, 0.0};
  } else if (id == "right") {
    offset = {s, 0.0};
  }
  target->roiMove(offset, true);
  updateOffsetOfROI(target);
}

void GUIcontroller::deleteAllROIs(Control* /*sender*/) {
  if (!interfaceLoaded()) return;
  if (const ViewerPtr viewer = host().viewers().frontMostDisplayed2DViewer()) viewer->roiDeleteAll();
}

void GUIcontroller::trySobel(Control* /*sender*/) {
  if (!interfaceLoaded()) return;
  const float v = sobelOperator(kSelfTestNeighbourhood.data());
  appendPanel("sobel: " + formatFixed(static_cast<double>(v), 6) + "\n");

  const ViewerPtr viewer = host().viewers().frontMostDisplayed2DViewer();
  if (!viewer) return;
  const std::int32_t current = viewer->imageView().curImage();
  if (current < 0 || static_cast<std::size_t>(current) >= viewer->pixList().size()) return;
  if (!viewer->pixList()[current]) return;
  SeriesImage& image = *viewer->pixList()[current];
  const std::int32_t w = image.pwidth();
  const std::int32_t h = image.pheight();
  // The image guarantees w * h fits in int32 and that its plane holds that many floats.
  const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  if (count > 0) {
    std::unique_ptr<float[]> buffer = allocateBuffer_ ? allocateBuffer_(count) : newBuffer(count);
    if (!buffer) {
      host().alerts().runAlert("Not enough memory", "The gradient trial could not obtain its working buffer of " +
                                                        std::to_string(count) + " pixels. The image is unchanged.");
      return;
    }
    // The filter leaves the border alone: zeros there.
    std::fill_n(buffer.get(), count, 0.0f);
    // The filter reads only the untouched plane; the plane is replaced once it is done.
    applySobelOperatorOn(image.fImage(), buffer.get(), h, w);
    std::copy(buffer.get(), buffer.get() + count, image.fImage());
  }
  viewer->needsDisplayUpdate();
}

}  // namespace vantrel
