#pragma once

// The intensity-curves dock: mean and SD of each ROI name over the images of the
// displayed slice location, as a Qt Charts plot.

#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "results/kinetics.h"
#include "results/roi_statistics.h"

class QChart;
class QChartView;
class QLabel;
class QLineSeries;
class QTableWidget;

namespace vantrel {

class RoiFamilies;

class CurvesPanel : public QWidget {
  Q_OBJECT

 signals:
  /// A point of a curve was clicked: show its image.
  void imageChosen(int image);

 public:
  explicit CurvesPanel(QWidget* parent = nullptr);
  /// The same whatever the curves: the dock keeps its width between slice locations.
  QSize sizeHint() const override;

  /// Recomputes the curves from the viewer's ROIs (or clears them for none): one curve
  /// per ROI family (an ROI and its copies), so that ROIs which only share a name stay
  /// apart. Without `families` every ROI is a family of its own.
  void refresh(const ViewerController* viewer, RoiFamilies* families = nullptr);
  /// Marks the displayed image's time point on the curves.
  void markImage(const ViewerController* viewer);

  /// The curves shown, in the order of their colours; `name` is the ROIs' name.
  const std::vector<TimeIntensityCurve>& curves() const { return curves_; }
  /// The legend's label of each curve: the name, numbered when families share it.
  const std::vector<QString>& labels() const { return labels_; }
  /// Each curve's colour, its family's on the image and in the ROI list.
  const std::vector<QColor>& colours() const { return colours_; }
  /// The family of each curve, in the curves' order.
  const std::vector<int>& families() const { return families_; }
  /// The warning shown when separate ROIs share a name, or a family has several ROIs on
  /// one image; empty otherwise.
  QString warning() const;
  /// The legend under the plot: every curve's whole label in its colour.
  QLabel* legend() const { return legend_; }
  /// The x value of the displayed image's mark, if it is on the curves' slice location.
  std::optional<double> markedX() const { return markedX_; }
  /// The read-out under the plot: the hovered point's text, or a hint.
  QString readOut() const;
  /// The point of curve `curve` at `point` in the chart view's viewport coordinates.
  std::optional<QPointF> pointPosition(std::size_t curve, std::size_t point) const;
  /// Whether the x axis is the acquisition time (else the image index).
  bool timeAxis() const { return timeAxis_; }
  /// The hover text of one point: name, image, time and mean +- SD.
  QString describePoint(std::size_t curve, std::size_t point) const;
  /// The point of a curve nearest an x value of the plot, if the curve has any.
  std::optional<std::size_t> pointNear(std::size_t curve, double x) const;

  /// The enhancement kinetics of each curve, in the curves' order.
  const std::vector<CurveKinetics>& kinetics() const { return kinetics_; }
  /// The table of those figures under the plot, one column per curve.
  QTableWidget* kineticsTable() const { return kineticsTable_; }

  QChartView* chartView() const { return view_; }
  /// Writes the plot as PNG; an error message naming the file when it cannot.
  Status savePng(const QString& path) const;

 private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void rebuild();
  void fillKinetics();
  void placeMark();
  void hoverAt(QPointF viewportPoint);
  /// The curve and point nearest a place of the plot, within the hover radius.
  std::optional<std::pair<std::size_t, std::size_t>> pointAt(QPointF viewportPoint) const;
  void saveWithDialog();

  QChartView* view_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* warning_ = nullptr;
  QLabel* legend_ = nullptr;
  std::vector<int> families_;
  std::vector<QColor> colours_;                // each curve's family's colour
  std::pair<double, double> xSpan_{0.0, 0.0};  // the slice location's images, first to last
  QLineSeries* mark_ = nullptr;
  QTableWidget* kineticsTable_ = nullptr;
  std::vector<CurveKinetics> kinetics_;
  std::vector<TimeIntensityCurve> curves_;
  std::vector<QString> labels_;
  std::optional<double> markedX_;
  double yLow_ = 0.0;
  double yHigh_ = 1.0;
  bool timeAxis_ = false;
  double sliceLocation_ = 0.0;
};

}  // namespace vantrel
