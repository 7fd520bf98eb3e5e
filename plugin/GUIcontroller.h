#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/host.h"
#include "plugin/window.h"
#include "propagation/propagation_controller.h"

namespace vantrel {

class PluginFilter;

/// The control window's controller: creates the window from the interface file
/// "GUIcontroller", connects its outlets and actions, closes it when the host has no 2D
/// viewer left, and runs the manual ROI commands. Propagation comes from the base.
///
/// When the window cannot be loaded, or lacks a control, the controller shows the alert
/// "Interface file could not be loaded", keeps no window and no outlet, observes nothing,
/// and its commands do nothing.
class GUIcontroller : public WindowController, public PropagationController {
 public:
  /// A controller for the filter's host, with its window on screen at starting values.
  static std::unique_ptr<GUIcontroller> initWithFilter(PluginFilter& filter);
  /// The same without a filter: the host and the toolkit's loader are given directly.
  static std::unique_ptr<GUIcontroller> init(Host& host, WindowLoader& loader);
  /// Stops observing, then the window closes with the base.
  ~GUIcontroller() override;

  /// The filter that created the controller; null after `init`. Nothing reads it.
  PluginFilter* thisFilter = nullptr;

  /// Registers `closeViewer` for "CloseViewerNotification" from any sender.
  void awakeFromNib() override;
  void windowDidLoad() override;

  /// Closes the window when the host reports no displayed 2D viewer.
  void closeViewer(const Notification& notification);
  /// Shows the manual threshold field and its label exactly when the box is not on.
  void thresholdCheckBoxIsClicked(Control* sender);

  // Manual ROI commands, on the front-most viewer's displayed image.
  /// Selects the ROI before the selected one, wrapping from the first to the last.
  void selectButton(Control* sender);
  /// Moves the selected ROI by the step, in the direction of the sender's identifier.
  void moveButton(Control* sender);
  /// Removes every ROI of the front-most viewer.
  void deleteAllROIs(Control* sender);
  /// Logs the gradient operator's self-test, then replaces the displayed image's plane
  /// by its gradient magnitude. Limits: a plane the working buffer cannot be had for is
  /// left unchanged, with an alert.
  void trySobel(Control* sender);

  /// An action of the window: runs a controller method with the sending control.
  using Action = void (*)(GUIcontroller& controller, Control* sender);
  /// The dispatch table: the method of that action name, or null.
  static Action actionNamed(std::string_view name);

  /// Whether the window was loaded and connected.
  bool interfaceLoaded() const { return isWindowLoaded(); }

  /// Where the gradient trial gets its working buffer: `count` floats, or null.
  using BufferAllocator = std::function<std::unique_ptr<float[]>(std::size_t count)>;
  void setWorkingBufferAllocator(BufferAllocator allocator) { allocateBuffer_ = std::move(allocator); }

 protected:
  std::optional<std::string> connectWindow(Window& window) override;
  void windowDidFailToLoad(const std::string& reason) override;

 private:
  explicit GUIcontroller(Host& host);
  /// Creation steps 1 to 10.
  void create(WindowLoader& loader);
  /// The front-most viewer and its displayed image's ROI list; null, and the shared
  /// alert, when there is no viewer or no ROI there.
  ViewerPtr viewerWithRois(RoiList& list);

  BufferAllocator allocateBuffer_;
};

}  // namespace vantrel
