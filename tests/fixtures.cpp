/*
 * Builds the images, viewers, ROIs, controls and scratch files that tests work on. Images from
 * makeImage are gathered by makeViewer, a Scene opens that viewer in its host, and HeadlessOutlets
 * gives a controller the controls it reads and writes. The controller receives plain pointers into
 * HeadlessOutlets, so that object must stay in place for as long as the controller uses them.
 */
#include "tests/fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace vantrel::testing {

// Pixels are stored row by row: column 2 of row 1 in a 64-wide image lands at 1 * 64 + 2 = 66. The
// callback takes the column first.
ImagePtr makeImage(int width, int height, double sliceLocation, const PixelFn& pixel) {
  auto image = std::make_shared<SeriesImage>(width, height);
  image->setSliceLocation(sliceLocation);
  if (pixel) {
    for (int i = 0; i < height; ++i)
      for (int j = 0; j < width; ++j) image->fImage()[static_cast<std::size_t>(i) * width + j] = pixel(j, i);
  }
  return image;
}

ViewerPtr makeViewer(const std::vector<double>& sliceLocations, int width, int height, const PixelFn& pixel) {
  auto viewer = std::make_shared<ViewerController>();
  for (double location : sliceLocations) viewer->addImage(makeImage(width, height, location, pixel));
  return viewer;
}

RoiPtr makeRoi(std::int32_t type, Rect2D rect) {
  auto roi = ROI::initWithType(type, 1.0f, 1.0f, {});
  roi->setROIRect(rect);
  return roi;
}

RoiPtr makeRectangle(Rect2D rect) { return makeRoi(kRectangleRoi, rect); }
RoiPtr makeOval(Rect2D rect) { return makeRoi(kOvalRoi, rect); }

RoiPtr makePencil(const std::vector<Point2D>& points) {
  auto roi = ROI::initWithType(kPencilRoi, 1.0f, 1.0f, {});
  PointList list;
  for (const auto& p : points) list.push_back(MyPoint::point(p.x, p.y));
  roi->setPoints(std::move(list));
  return roi;
}

Scene::Scene(ViewerPtr v) : viewer(std::move(v)) {
  host.setClock([] { return LocalDateTime{2026, 3, 5, 14, 7}; });
  host.viewers().open(viewer);
}

// An index without an image throws from at(). Passing false to selectROI adds to the selection
// instead of replacing it, so several ROIs can be added as selected.
RoiPtr Scene::add(std::int32_t index, RoiPtr roi, bool selected) {
  viewer->roiList().at(index).push_back(roi);
  if (selected) viewer->selectROI(roi, false);
  return roi;
}

// Starting values are written here too, so a test that wants others must set them after this call.
void HeadlessOutlets::connect(PropagationController& c) {
  c.panelText = &panelText;
  c.stepSlider = &stepSlider;
  c.roiInfo = &roiInfo;
  c.thresholdLabel = &thresholdLabel;
  c.thresholdTextField = &thresholdTextField;
  c.thresholdCheckBox = &thresholdCheckBox;
  c.useMotionCorrectionCheckBox = &useMotionCorrectionCheckBox;
  c.useSobelCheckBox = &useSobelCheckBox;
  stepSlider.setIntValue(3);
  thresholdTextField.setFloatValue(45.0f);
  thresholdCheckBox.setState(kOnState);
}

std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes can be read back on
  // return.
  std::ofstream(path, std::ios::binary) << bytes;
}

TempFolder::TempFolder() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "outside_a_test";
  for (char& c : name)
    if (c == '/') c = '_';  // parameterised test names
  // The process id keeps parallel test processes apart. Within one test the path is the same each
  // time, so create only one folder per test.
  path_ = std::filesystem::temp_directory_path() / ("vantrel_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

// The error_code overload reports a failed removal without throwing, which would end the program
// from a destructor.
TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::unique_ptr<HeadlessButton> button(std::optional<std::string> identifier) {
  return std::make_unique<HeadlessButton>(std::move(identifier));
}

}  // namespace vantrel::testing
