#pragma once

// The intensity-curves dock: mean and SD of each ROI name over the images of the
// displayed slice location, as a Qt Charts plot.

#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "io/roi_statistics.h"

class QChart;
class QChartView;
class QLabel;

namespace vantrel {

class CurvesPanel : public QWidget {
  Q_OBJECT

 public:
  explicit CurvesPanel(QWidget* parent = nullptr);

  /// Recomputes the curves from the viewer's ROIs (or clears them for none).
  void refresh(const ViewerController* viewer);

  /// The curves shown, in the order of their colours.
  const std::vector<TimeIntensityCurve>& curves() const { return curves_; }
  /// Whether the x axis is the acquisition time (else the image index).
  bool timeAxis() const { return timeAxis_; }
  /// The hover text of one point: name, image, time and mean +- SD.
  QString describePoint(std::size_t curve, std::size_t point) const;
  /// The point of a curve nearest an x value of the plot, if the curve has any.
  std::optional<std::size_t> pointNear(std::size_t curve, double x) const;

  QChartView* chartView() const { return view_; }
  /// Writes the plot as PNG; an error message naming the file when it cannot.
  std::optional<std::string> savePng(const QString& path) const;

 private:
  void rebuild();
  void hovered(std::size_t curve, double x, bool state);
  void saveWithDialog();

  QChartView* view_ = nullptr;
  QLabel* hint_ = nullptr;
  std::vector<TimeIntensityCurve> curves_;
  bool timeAxis_ = false;
  double sliceLocation_ = 0.0;
};

}  // namespace vantrel
