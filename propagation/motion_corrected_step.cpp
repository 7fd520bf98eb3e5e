// The motion-corrected propagation step: the copy follows the offset found by matching.

#include "analysis/template_matching.h"
#include "propagation/propagation_controller.h"

namespace vantrel {

namespace {
PlaneView planeOf(const SeriesImage& image) { return {image.fImage(), image.pwidth(), image.pheight()}; }
}  // namespace

// Returns the new copy, or `roi` itself when the step cannot start or the matching gets no memory,
// so a caller recognises a step that made no copy by getting its own pointer back.
RoiPtr PropagationController::mcPropagateROInextImage(const RoiPtr& roi, std::int32_t fromImage, std::int32_t toImage) {
  const std::optional<StepStart> start = startStep(roi, fromImage, toImage);
  // The planes below are indexed without another range check, so a refused step must leave here.
  if (!start) return roi;
  const ViewerPtr& viewer = start->viewer;
  const SeriesImage& source = *viewer->pixList()[fromImage];

  // Each plane is read with its own size, so a target of another size is never overrun.
  const SeriesImage& target = *viewer->pixList()[toImage];
  // The manual value is read and passed on even in automatic mode; without a text field it is 0.
  const bool automatic = isOn(thresholdCheckBox);
  const float manual = thresholdTextField ? thresholdTextField->floatValue() : 0.0f;
  const bool gradient = isOn(useSobelCheckBox);
  // The scores are kept only for a listening host.
  MatchObserver* const observer = host_.matchObserver();
  MatchScores details;
  MatchScores* const wanted = observer ? &details : nullptr;
  const std::optional<MatchResult> match =
      gradient ? calculateMotionOffsetOnGradients(start->rect, planeOf(source), planeOf(target), automatic, manual,
                                                  *this, wanted)
               : calculateMotionOffset(start->rect, planeOf(source), planeOf(target), automatic, manual, *this, wanted);
  // An empty result means missing buffers, not a poor match: any offset found is applied, whatever
  // its score.
  if (!match) {
    host_.alerts().runAlert("Not enough memory",
                            "The working buffers of motion correction could not be allocated. "
                            "The ROI was not propagated to image " +
                                std::to_string(toImage) + ".");
    return roi;
  }

  RoiPtr copy = makeCopy(*viewer, roi, fromImage, toImage);
  copy->setROIMode(2);
  // The match gives a displacement, not a position: dx = 3, dy = -2 shifts the copy 3 right and 2
  // up, as negative y is up in moveButton too.
  copy->roiMove({static_cast<double>(match->dx), static_cast<double>(match->dy)}, true);
  viewer->needsDisplayUpdate();
  nameCopy(*copy);
  // Reported last, so the observer receives the copy already moved and named, while the rectangle
  // passed is the starting one used for matching.
  if (observer) {
    observer->stepMatched({fromImage, toImage, gradient, match->dx, match->dy, match->score, match->pixelCount,
                           details.scores, details.templateOnes, details.searchOnes, details.searchPixels, viewer.get(),
                           roi.get(), start->rect.x, start->rect.y, start->rect.width, start->rect.height},
                          *copy);
  }
  return copy;
}

}  // namespace vantrel
