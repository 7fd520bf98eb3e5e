#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "analysis/int_rect.h"
#include "host/controls.h"
#include "host/host.h"
#include "host/log_sink.h"

namespace vantrel {

/// The controller's outlets, working state and propagation commands. The plug-in's
/// GUIcontroller derives from it and adds the window, its creation and the manual
/// commands; the outlets are connected when the window is loaded.
class PropagationController : public LogSink {
 public:
  explicit PropagationController(Host& host) : host_(host) {}

  // Outlets, in the order of the controller's fields. Null until connected.
  TextView* panelText = nullptr;
  Slider* stepSlider = nullptr;
  TextView* roiInfo = nullptr;
  Label* thresholdLabel = nullptr;
  TextField* thresholdTextField = nullptr;
  CheckBox* thresholdCheckBox = nullptr;
  CheckBox* useMotionCorrectionCheckBox = nullptr;
  CheckBox* useSobelCheckBox = nullptr;

  // Working state, kept between commands.
  std::string nameOfROI;
  std::int32_t primeRoiType = 0;
  Point2D referencePointOfPrimeROI;

  /// Appends the text to the log panel unchanged and shows its end.
  void appendPanel(std::string_view text) override;
  /// Empties the log panel.
  void clearLog(Control* sender);

  // ROI geometry and annotations.
  std::optional<intRect> calculateROIrectFromROI(const RoiPtr& roi);
  bool updateReferencePointOfPrimeROI(const RoiPtr& roi);
  void updateOffsetOfROI(const RoiPtr& roi);
  PointList copyArrayOfMyPoints(const PointList& points);

  /// The selected-ROI lookup: the selected ROI nearest the start of `list`, made the only
  /// selected one. With no ROI selected it selects the last of the list and gives none;
  /// with an empty list it shows the "No ROI detected" alert and gives none.
  RoiPtr selectedRoiLookup(ViewerController& viewer, const RoiList& list);

  /// The propagation command of the "entireSeries", "forward" and "backward" buttons.
  void propagateROIinSeries(Control* sender);
  /// Copies the ROI in place onto image `toImage`.
  RoiPtr straightPropagateROInextImage(const RoiPtr& roi, std::int32_t fromImage, std::int32_t toImage);
  /// Copies the ROI onto image `toImage` and moves the copy by the motion that binary
  /// template matching finds between the two images.
  RoiPtr mcPropagateROInextImage(const RoiPtr& roi, std::int32_t fromImage, std::int32_t toImage);

  Host& host() { return host_; }

 protected:
  void showNoRoiAlert();
  static bool isOn(const CheckBox* box) { return box && box->state() == kOnState; }

  /// Copy rules 1 to 3: a new ROI of the source's type and geometry, with the source
  /// image's spacing and origin, appended to the target image's list.
  RoiPtr makeCopy(ViewerController& viewer, const RoiPtr& source, std::int32_t fromImage, std::int32_t toImage);
  /// Copy rule 4: the propagation's name and the reference point's copy text.
  void nameCopy(ROI& copy);
  /// Runs one step: motion-corrected when that box is on, else straight.
  RoiPtr propagateStep(const RoiPtr& roi, std::int32_t fromImage, std::int32_t toImage);
  struct StepStart {
    ViewerPtr viewer;
    intRect rect;
  };
  /// What both kinds of step do first: take the front-most viewer, store the source's
  /// type, compute its rectangle and log it with the image size. Gives nothing when the
  /// step ends there (no rectangle, or indexes outside the viewer's lists).
  std::optional<StepStart> startStep(const RoiPtr& roi, std::int32_t fromImage, std::int32_t toImage);

 private:
  Host& host_;
  // Set when a step's source gave no rectangle (a pencil without points): every later step
  // of the chain would give none again, alert included, so the command stops there.
  bool stepHadNoRectangle_ = false;
};

}  // namespace vantrel
