/*
 * Copies one selected ROI from the displayed image to other images of the series at the same slice
 * location, each step starting from the result of the one before. The command picks the source
 * ROI, settles the shared name and reference point, then walks forward, backward or both ways. A
 * straight step checks the front-most viewer, appends a copy to the target image's list and names
 * it. Name, type and reference point travel between the methods as members, so the command sets
 * name and reference point before the first step, and a step stores the type before copying.
 */
#include "propagation/propagation_controller.h"

#include <algorithm>
#include <cstdio>

#include "analysis/roi_geometry.h"
#include "host/numbers.h"

namespace vantrel {

namespace {

constexpr const char* kTag = "Kesto";

// The double remainder keeps the result in 0 to 99 even for a negative value: 2024 gives "24", 7
// gives "07" and -1 gives "99".
std::string twoDigits(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", ((value % 100) + 100) % 100);
  return buffer;
}

// "Kesto_yyMMdd_HHmm".
std::string dateName(const LocalDateTime& t) {
  return std::string(kTag) + "_" + twoDigits(t.year) + twoDigits(t.month) + twoDigits(t.day) + "_" + twoDigits(t.hour) +
         twoDigits(t.minute);
}

bool inRange(std::int32_t index, std::size_t size) { return index >= 0 && static_cast<std::size_t>(index) < size; }

}  // namespace

void PropagationController::appendPanel(std::string_view text) {
  if (!panelText) return;
  panelText->appendString(text);
  panelText->scrollToEndOfDocument();
}

void PropagationController::clearLog(Control* /*sender*/) {
  if (!panelText) return;
  panelText->setString("");
  panelText->scrollToEndOfDocument();
}

std::optional<intRect> PropagationController::calculateROIrectFromROI(const RoiPtr& roi) {
  return vantrel::calculateROIrectFromROI(roi.get(), primeRoiType, *this, host_.alerts());
}

bool PropagationController::updateReferencePointOfPrimeROI(const RoiPtr& roi) {
  return vantrel::updateReferencePointOfPrimeROI(roi.get(), primeRoiType, referencePointOfPrimeROI);
}

void PropagationController::updateOffsetOfROI(const RoiPtr& roi) {
  if (roi && roiInfo) roiInfo->setString(offsetText(*roi));
}

PointList PropagationController::copyArrayOfMyPoints(const PointList& points) {
  return vantrel::copyArrayOfMyPoints(points);
}

void PropagationController::showNoRoiAlert() {
  host_.alerts().runAlert("No ROI detected", "There are no ROI detected. Analysis is aborted.");
}

// Walks the list from its end, so the last assignment, the one returned, is the match with the
// lowest index. With entries 0 and 2 selected, it takes 2 first, then 0, and returns 0.
RoiPtr PropagationController::selectedRoiLookup(ViewerController& viewer, const RoiList& list) {
  if (list.empty()) {
    showNoRoiAlert();
    return nullptr;
  }
  // Taken before the loop because selectROI changes the selection while the loop is still testing
  // against it.
  const std::vector<RoiPtr> selected = viewer.selectedROIs();  // membership is tested against this snapshot
  RoiPtr chosen;
  for (std::size_t k = list.size(); k-- > 0;) {
    if (std::find(selected.begin(), selected.end(), list[k]) != selected.end()) {
      chosen = list[k];
      viewer.selectROI(chosen, true);
    }
  }
  // The caller gets null here and stops without an alert; the newly selected ROI is what the user
  // sees as the answer.
  if (!chosen) viewer.selectROI(list.back(), true);
  return chosen;
}

void PropagationController::propagateROIinSeries(Control* sender) {
  const ViewerPtr viewer = host_.viewers().frontMostDisplayed2DViewer();
  if (!viewer) {
    showNoRoiAlert();
    return;
  }
  const std::int32_t current = viewer->imageView().curImage();
  // The smaller of the two sizes, so that an index below it is valid in both the image list and
  // the ROI list.
  const std::size_t count = std::min(viewer->pixList().size(), viewer->roiList().size());
  if (!inRange(current, count) || viewer->roiList()[current].empty()) {
    showNoRoiAlert();
    return;
  }
  const RoiList currentList = viewer->roiList()[current];
  const double referenceLocation = viewer->pixList()[current]->sliceLocation();
  const RoiPtr prime = selectedRoiLookup(*viewer, currentList);
  if (!prime) return;

  // A ROI whose name already holds the tag keeps that name, so propagating again from an earlier
  // copy stays under the same name. Any other ROI is renamed from the current time.
  if (prime->name().find(kTag) != std::string::npos) {
    nameOfROI = prime->name();
  } else {
    nameOfROI = dateName(host_.now());
    prime->setName(nameOfROI);
  }
  if (!updateReferencePointOfPrimeROI(prime)) {
    host_.alerts().runAlert("ROI type is not recognized", "Please use oval, rectangle or pencil ROIs");
    return;
  }
  prime->setComments(primeRoiText(referencePointOfPrimeROI));

  // A null sender or a control without an identifier compares unequal to every name, so neither
  // loop runs.
  const std::optional<std::string> id = sender ? sender->identifier() : std::nullopt;
  const bool forward = id == "entireSeries" || id == "forward";
  const bool backward = id == "entireSeries" || id == "backward";
  const auto n = static_cast<std::int32_t>(count);
  // A modal alert may let the user close the viewer; the steps fetch it anew and the
  // lists below are the viewer's own, kept alive by `viewer`.
  auto matches = [&](std::int32_t index) { return viewer->pixList()[index]->sliceLocation() == referenceLocation; };
  stepHadNoRectangle_ = false;
  if (forward) {
    RoiPtr source = prime;
    std::int32_t sourceIndex = current;
    // The source moves on only at a match, so skipped images do not break the chain. From image 2
    // of 6 with matches at 4 and 5, the steps are 2 to 4, then 4 to 5.
    for (std::int32_t i = current; i < n - 1; ++i) {
      if (!matches(i + 1)) continue;
      source = propagateStep(source, sourceIndex, i + 1);
      // Ends the whole command, so the backward pass is skipped too.
      if (stepHadNoRectangle_) return;
      sourceIndex = i + 1;
    }
  }
  if (backward) {
    // Starts again from the prime ROI and its image, not from the last forward copy.
    RoiPtr source = prime;
    std::int32_t sourceIndex = current;
    for (std::int32_t j = current; j > 0; --j) {
      if (!matches(j - 1)) continue;
      source = propagateStep(source, sourceIndex, j - 1);
      if (stepHadNoRectangle_) return;
      sourceIndex = j - 1;
    }
  }
}

RoiPtr PropagationController::propagateStep(const RoiPtr& roi, std::int32_t fromImage, std::int32_t toImage) {
  return isOn(useMotionCorrectionCheckBox) ? mcPropagateROInextImage(roi, fromImage, toImage)
                                           : straightPropagateROInextImage(roi, fromImage, toImage);
}

std::optional<PropagationController::StepStart> PropagationController::startStep(const RoiPtr& roi,
                                                                                 std::int32_t fromImage,
                                                                                 std::int32_t toImage) {
  // Looked up and range-checked at every step, since the front-most viewer may no longer be the
  // one the command started with.
  ViewerPtr viewer = host_.viewers().frontMostDisplayed2DViewer();
  if (!viewer) return std::nullopt;
  const std::size_t count = std::min(viewer->pixList().size(), viewer->roiList().size());
  if (!inRange(fromImage, count) || !inRange(toImage, count)) return std::nullopt;
  const SeriesImage& source = *viewer->pixList()[fromImage];
  // Must come before the rectangle, whose calculation is given this member, and before makeCopy,
  // which builds the new ROI from it.
  primeRoiType = roi ? roi->type() : 0;
  const std::optional<intRect> rect = calculateROIrectFromROI(roi);
  if (!rect) {
    stepHadNoRectangle_ = true;
    return std::nullopt;
  }
  const intRect& r = *rect;
  appendPanel("ROI info: x:" + std::to_string(r.x) + ", y:" + std::to_string(r.y) +
              ", size:" + std::to_string(r.width) + ", size:" + std::to_string(r.height) + "\n");
  appendPanel("Pixel size of image: width:" + std::to_string(source.pwidth()) +
              ", height:" + std::to_string(source.pheight()) + "\n");
  return StepStart{std::move(viewer), r};
}

RoiPtr PropagationController::straightPropagateROInextImage(const RoiPtr& roi, std::int32_t fromImage,
                                                            std::int32_t toImage) {
  const std::optional<StepStart> start = startStep(roi, fromImage, toImage);
  // A step that cannot start hands back its own source, so the caller still has a ROI to go on
  // with.
  if (!start) return roi;
  RoiPtr copy = makeCopy(*start->viewer, roi, fromImage, toImage);
  start->viewer->needsDisplayUpdate();
  nameCopy(*copy);
  return copy;
}

// Relies on startStep having checked both indexes and stored the type: neither is checked again
// here. A pencil ROI is carried over by its points, the other types by their rectangle.
RoiPtr PropagationController::makeCopy(ViewerController& viewer, const RoiPtr& source, std::int32_t fromImage,
                                       std::int32_t toImage) {
  const SeriesImage& image = *viewer.pixList()[fromImage];
  RoiPtr copy = roiOnImage(primeRoiType, image);
  if (primeRoiType == kPencilRoi) {
    copy->setPoints(copyArrayOfMyPoints(source->points()));
  } else {
    copy->setROIRect(source->rect());
  }
  viewer.roiList()[toImage].push_back(copy);
  return copy;
}

// Every copy of one command gets the same name and reference point, because both members are set
// once, before the steps.
void PropagationController::nameCopy(ROI& copy) {
  copy.setName(nameOfROI);
  copy.setComments(copyRoiText(referencePointOfPrimeROI));
}

}  // namespace vantrel
