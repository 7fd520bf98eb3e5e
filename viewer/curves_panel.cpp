#include "viewer/curves_panel.h"

#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QCursor>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPushButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <limits>

#include "host/numbers.h"
#include "io/pictures.h"
#include "viewer/palette.h"

namespace vantrel {

namespace {

QString number(double value, int decimals) { return QString::fromStdString(formatFixed(value, decimals)); }

QString displayName(const std::string& name) {
  return name.empty() ? QStringLiteral("(unnamed)") : QString::fromStdString(name);
}

// 1, 2 or 5 times a power of ten, at least `raw`.
double niceStep(double raw) {
  if (!(raw > 0) || !std::isfinite(raw)) return 1.0;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10 * power;
}

}  // namespace

CurvesPanel::CurvesPanel(QWidget* parent) : QWidget(parent) {
  auto* chart = new QChart;
  chart->setMargins(QMargins(4, 4, 4, 4));
  chart->legend()->setAlignment(Qt::AlignBottom);
  view_ = new QChartView(chart, this);
  view_->setRenderHint(QPainter::Antialiasing);
  view_->setMinimumSize(320, 240);

  hint_ = new QLabel(this);
  auto* save = new QPushButton(tr("Save as PNG…"), this);
  save->setObjectName(QStringLiteral("saveCurvesButton"));
  connect(save, &QPushButton::clicked, this, [this] { saveWithDialog(); });

  auto* bar = new QHBoxLayout;
  bar->addWidget(hint_, 1);
  bar->addWidget(save);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(view_, 1);
  layout->addLayout(bar);
  rebuild();
}

void CurvesPanel::refresh(const ViewerController* viewer) {
  curves_.clear();
  timeAxis_ = false;
  if (viewer) {
    const std::vector<std::size_t> images = displayedSliceImages(*viewer);
    if (!images.empty()) {
      sliceLocation_ = viewer->pixList()[images.front()]->sliceLocation();
      curves_ = timeIntensityCurves(computeRoiStatistics(*viewer), sliceLocation_);
      const double first = viewer->pixList()[images.front()]->info().acquisitionTime;
      timeAxis_ = std::any_of(images.begin(), images.end(),
                              [&](std::size_t k) { return viewer->pixList()[k]->info().acquisitionTime != first; });
    }
  }
  rebuild();
}

void CurvesPanel::rebuild() {
  QChart* chart = view_->chart();
  chart->removeAllSeries();
  for (QAbstractAxis* axis : chart->axes()) {
    chart->removeAxis(axis);
    delete axis;
  }
  auto* axisX = new QValueAxis;
  auto* axisY = new QValueAxis;
  axisX->setTitleText(timeAxis_ ? tr("acquisition time (s)") : tr("image"));
  axisY->setTitleText(tr("mean intensity ± SD"));
  axisX->setLabelFormat(QStringLiteral("%g"));
  chart->addAxis(axisX, Qt::AlignBottom);
  chart->addAxis(axisY, Qt::AlignLeft);

  double xMin = std::numeric_limits<double>::infinity(), xMax = -xMin;
  double yMin = xMin, yMax = -xMin;
  for (std::size_t c = 0; c < curves_.size(); ++c) {
    const QColor colour = paletteColour(c);
    auto* mean = new QLineSeries;
    auto* upper = new QLineSeries;
    auto* lower = new QLineSeries;
    mean->setName(displayName(curves_[c].name));
    for (const CurvePoint& p : curves_[c].points) {
      if (!p.mean) continue;
      const double x = timeAxis_ ? p.acquisitionTime : p.imageIndex;
      const double sd = p.sd.value_or(0.0);
      mean->append(x, *p.mean);
      upper->append(x, *p.mean + sd);
      lower->append(x, *p.mean - sd);
      xMin = std::min(xMin, x);
      xMax = std::max(xMax, x);
      yMin = std::min(yMin, *p.mean - sd);
      yMax = std::max(yMax, *p.mean + sd);
    }
    auto* band = new QAreaSeries(upper, lower);
    // The band does not own its edges; they go with it.
    upper->setParent(band);
    lower->setParent(band);
    band->setName(displayName(curves_[c].name) + QStringLiteral(" ± SD"));
    QColor fill = colour;
    fill.setAlpha(60);
    band->setBrush(fill);
    band->setPen(Qt::NoPen);
    chart->addSeries(band);
    mean->setPen(QPen(colour, 2));
    mean->setPointsVisible(true);
    chart->addSeries(mean);
    for (QAbstractSeries* s : {static_cast<QAbstractSeries*>(band), static_cast<QAbstractSeries*>(mean)}) {
      s->attachAxis(axisX);
      s->attachAxis(axisY);
    }
    // The band's legend entry adds nothing to the curve's.
    for (QLegendMarker* marker : chart->legend()->markers(band)) marker->setVisible(false);
    connect(mean, &QLineSeries::hovered, this, [this, c](const QPointF& point, bool state) { hovered(c, point.x(), state); });
  }
  if (xMin <= xMax) {
    const double padX = xMax > xMin ? (xMax - xMin) * 0.03 : 1.0;
    const double padY = yMax > yMin ? (yMax - yMin) * 0.08 : 1.0;
    axisX->setRange(xMin - padX, xMax + padX);
    axisY->setRange(yMin - padY, yMax + padY);
    // Ticks at round values from 0, the range kept tight around the points.
    axisX->setTickType(QValueAxis::TicksDynamic);
    axisX->setTickAnchor(0.0);
    axisX->setTickInterval(niceStep((xMax - xMin + 2 * padX) / 5));
    axisY->applyNiceNumbers();
    axisY->setLabelFormat(axisY->max() - axisY->min() >= 10 ? QStringLiteral("%.0f") : QStringLiteral("%.2f"));
    chart->setTitle(tr("ROI intensity at slice location %1 mm").arg(number(sliceLocation_, 2)));
    hint_->setText(tr("Hover a point for its image and value."));
  } else {
    axisX->setRange(0, 1);
    axisY->setRange(0, 1);
    chart->setTitle(tr("No ROI on this slice location"));
    hint_->setText(tr("Draw an ROI, or run the plug-in."));
  }
}

std::optional<std::size_t> CurvesPanel::pointNear(std::size_t curve, double x) const {
  if (curve >= curves_.size()) return std::nullopt;
  std::optional<std::size_t> best;
  double bestDistance = std::numeric_limits<double>::infinity();
  const auto& points = curves_[curve].points;
  for (std::size_t k = 0; k < points.size(); ++k) {
    if (!points[k].mean) continue;
    const double px = timeAxis_ ? points[k].acquisitionTime : points[k].imageIndex;
    if (std::abs(px - x) < bestDistance) {
      bestDistance = std::abs(px - x);
      best = k;
    }
  }
  return best;
}

QString CurvesPanel::describePoint(std::size_t curve, std::size_t point) const {
  if (curve >= curves_.size() || point >= curves_[curve].points.size()) return {};
  const CurvePoint& p = curves_[curve].points[point];
  QString text = displayName(curves_[curve].name) + QStringLiteral("\n") + tr("image %1, %2 s").arg(p.imageIndex).arg(number(p.acquisitionTime, 1));
  if (p.mean) {
    text += QStringLiteral("\n") + tr("mean %1 ± %2 (%3 pixels)").arg(number(*p.mean, 2), number(p.sd.value_or(0.0), 2)).arg(p.valueCount);
  } else {
    text += QStringLiteral("\n") + tr("no finite pixel");
  }
  return text;
}

void CurvesPanel::hovered(std::size_t curve, double x, bool state) {
  if (!state) {
    QToolTip::hideText();
    return;
  }
  if (auto k = pointNear(curve, x)) QToolTip::showText(QCursor::pos(), describePoint(curve, *k), view_);
}

std::optional<std::string> CurvesPanel::savePng(const QString& path) const {
  return vantrel::savePng(view_->grab().toImage(), path.toStdString());
}

void CurvesPanel::saveWithDialog() {
  const QString path = QFileDialog::getSaveFileName(this, tr("Save the curves"), QStringLiteral("curves.png"), tr("PNG images (*.png)"));
  if (path.isEmpty()) return;
  if (auto error = savePng(path)) hint_->setText(QString::fromStdString(*error));
  else hint_->setText(tr("Saved %1").arg(path));
}

}  // namespace vantrel
