#pragma once

// Builders for series, ROIs and a controller with headless controls, shared by the tests.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/controls.h"
#include "host/host.h"
#include "propagation/propagation_controller.h"

namespace vantrel::testing {

using PixelFn = std::function<float(int column, int row)>;

/// The message of a failed `result`, empty on success: a test compares it as a string.
template <class T>
std::string errorOf(const Result<T>& result) {
  return result ? std::string() : result.error().message;
}

/// An image of `width` x `height` with pixels from `pixel` (0 when none is given).
ImagePtr makeImage(int width, int height, double sliceLocation = 0.0, const PixelFn& pixel = {});

/// A viewer with one image per slice location, all of the same size.
ViewerPtr makeViewer(const std::vector<double>& sliceLocations, int width = 64, int height = 64,
                     const PixelFn& pixel = {});

RoiPtr makeRectangle(Rect2D rect);
RoiPtr makeOval(Rect2D rect);
RoiPtr makePencil(const std::vector<Point2D>& points);
RoiPtr makeRoi(std::int32_t type, Rect2D rect);

/// A host with recorded alerts, a fixed clock (2026-03-05 14:07) and one viewer.
struct Scene {
  RecordingAlerts alerts;
  Host host{alerts};
  ViewerPtr viewer;

  explicit Scene(ViewerPtr v);
  /// Adds `roi` to image `index`, optionally selected.
  RoiPtr add(std::int32_t index, RoiPtr roi, bool selected = false);
  RoiList& rois(std::int32_t index) { return viewer->roiList().at(index); }
};

/// The controller's outlets as headless controls, connected to `controller`.
struct HeadlessOutlets {
  HeadlessTextView panelText;
  HeadlessSlider stepSlider;
  HeadlessTextView roiInfo;
  HeadlessLabel thresholdLabel;
  HeadlessTextField thresholdTextField;
  HeadlessCheckBox thresholdCheckBox;
  HeadlessCheckBox useMotionCorrectionCheckBox;
  HeadlessCheckBox useSobelCheckBox;

  void connect(PropagationController& controller);
};

/// An empty folder of its own for the running test, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The whole content of a file (empty when it cannot be read).
std::string readBytes(const std::filesystem::path& path);
/// Writes `bytes` as the whole file, making its folders.
void writeBytes(const std::filesystem::path& path, const std::string& bytes);

/// A sender carrying an identifier, or none.
std::unique_ptr<HeadlessButton> button(std::optional<std::string> identifier);

}  // namespace vantrel::testing

// A test that steers the program through a test hook skips, saying so, in a build without
// them (its target gets VANTREL_TEST_HOOKS from tests/CMakeLists.txt when they are on).
#ifdef VANTREL_TEST_HOOKS
#define VANTREL_NEEDS_TEST_HOOKS() static_cast<void>(0)
#else
#define VANTREL_NEEDS_TEST_HOOKS()                                                                            \
  GTEST_SKIP() << "needs the test hooks, which this build lacks: configure with -DVANTREL_TEST_HOOKS=ON, as " \
                  "scripts/test.sh does"
#endif
