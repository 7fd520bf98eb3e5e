/*
 * Turns the ROIs of the displayed slice location into mean-intensity curves and shows them as a Qt
 * chart, a coloured legend, a table of kinetics and a read-out line. refresh() fills curves_,
 * labels_, families_ and colours_ as parallel lists with one index, then draws the chart, fills
 * the table and places the displayed image's mark, in that order. Mouse events of the chart's
 * viewport come in through eventFilter(), which finds a point by its distance on screen and
 * describes it or emits imageChosen. timeAxis_ decides for drawing, marking and hit-testing alike
 * whether x is seconds or the image index, so a change of it needs a rebuild().
 */
#include "viewer/curves_panel.h"

#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QCursor>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPushButton>
#include <QScatterSeries>
#include <QScrollBar>
#include <QTableWidget>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "host/numbers.h"
#include "results/pictures.h"
#include "viewer/palette.h"
#include "viewer/roi_families.h"

namespace vantrel {

namespace {

constexpr double kHoverRadius = 12.0;  // viewport pixels around a point that hover it
constexpr int kKineticsRows = 7;       // curve type, five figures and the doubtful copies

QString number(double value, int decimals) { return QString::fromStdString(formatFixed(value, decimals)); }

QString displayName(const std::string& name) {
  return name.empty() ? QStringLiteral("(unnamed)") : QString::fromStdString(name);
}

// 1, 2 or 5 times a power of ten, at least `raw`.
double niceStep(double raw) {
  // Zero, negative and infinite input ends here, and so does NaN: the negated comparison is true
  // for it, where `raw <= 0` would let it through to log10.
  if (!(raw > 0) || !std::isfinite(raw)) return 1.0;
  // For raw = 0.37, log10 is about -0.43, its floor -1 and the power 0.1; the loop then passes
  // over 0.1 and 0.2 and returns 0.5.
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * power >= raw) return m * power;
  }
  // Reached when raw is above 5 times the power: 63.6 has the power 10, the candidates 10, 20 and
  // 50 are too small, and the step is 100.
  return 10 * power;
}

}  // namespace

CurvesPanel::CurvesPanel(QWidget* parent) : QWidget(parent) {
  auto* chart = new QChart;
  chart->setMargins(QMargins(4, 4, 4, 4));
  // The chart's own legend cuts long names to the same text; ours wraps them whole.
  chart->legend()->hide();
  chart->setTheme(QChart::ChartThemeDark);
  chart->setBackgroundRoundness(0);
  // The chart is made without a parent because the view's scene takes it over.
  view_ = new QChartView(chart, this);
  view_->setRenderHint(QPainter::Antialiasing);
  view_->setMinimumSize(180, 100);  // a small screen keeps the status line in view
  view_->setMouseTracking(true);
  // Without tracking, moves arrive only while a button is held, and hovering would show nothing.
  view_->viewport()->setMouseTracking(true);
  // The viewport receives the mouse events, not this panel, so they have to be filtered there;
  // their positions are then already in the viewport coordinates that pointAt() expects.
  view_->viewport()->installEventFilter(this);

  hint_ = new QLabel(this);
  hint_->setObjectName(QStringLiteral("curvesReadOut"));
  hint_->setWordWrap(true);
  // An explicit minimum of 1 replaces the label's own minimum width, so that a long word cannot
  // keep the dock from being narrowed.
  hint_->setMinimumWidth(1);
  // Two lines whatever it says, so that the plot does not move under the cursor.
  hint_->setFixedHeight(hint_->fontMetrics().lineSpacing() * 2 + 2);
  hint_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  warning_ = new QLabel(this);
  warning_->setObjectName(QStringLiteral("curvesWarning"));
  warning_->setWordWrap(true);
  warning_->setMinimumWidth(1);
  warning_->setStyleSheet(QStringLiteral("color: #ffb347;"));
  warning_->hide();
  legend_ = new QLabel(this);
  legend_->setObjectName(QStringLiteral("curvesLegend"));
  legend_->setWordWrap(true);
  legend_->setMinimumWidth(1);
  // refresh() writes HTML spans into this label, so the format is fixed here and not left to Qt's
  // detection.
  legend_->setTextFormat(Qt::RichText);
  auto* save = new QPushButton(tr("Save as PNG…"), this);
  save->setObjectName(QStringLiteral("saveCurvesButton"));
  connect(save, &QPushButton::clicked, this, [this] { saveWithDialog(); });

  // One column per curve, one row per figure: a dock's width holds two or three curves.
  kineticsTable_ = new QTableWidget(kKineticsRows, 0, this);
  kineticsTable_->setObjectName(QStringLiteral("kineticsTable"));
  // The labels stand in the order of the cells array in fillKinetics(), and kKineticsRows must
  // equal their number; a new figure needs a change in all three places.
  kineticsTable_->setVerticalHeaderLabels({tr("Curve type"), tr("Peak enhancement %"), tr("Time to peak s"),
                                           tr("Initial enhancement %"), tr("Wash-in slope %/s"),
                                           tr("Delayed change %"), tr("Doubtful copies")});
  kineticsTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  kineticsTable_->setSelectionMode(QAbstractItemView::NoSelection);
  kineticsTable_->setWordWrap(false);
  kineticsTable_->setMinimumWidth(1);
  kineticsTable_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // Rows of a fixed height let the table's whole height be computed below.
  kineticsTable_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  const int row = kineticsTable_->fontMetrics().lineSpacing() + 6;
  kineticsTable_->verticalHeader()->setDefaultSectionSize(row);
  kineticsTable_->horizontalHeader()->setFixedHeight(row);
  kineticsTable_->setToolTip(tr("Enhancement kinetics: baseline from the first image, initial phase 120 s"));
  // Its rows whatever the curves, so that the plot keeps its size, and room for the
  // scroll bar that several curves bring, so that it never covers the last row.
  kineticsTable_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The header counts as one more row, and the frame as top and bottom edge. With rows of 20
  // pixels, a frame of 1 and a scroll bar of 15, the height is 8 * 20 + 2 + 2 + 15 = 179.
  kineticsTable_->setFixedHeight((kKineticsRows + 1) * row + 2 * kineticsTable_->frameWidth() + 2 +
                                 kineticsTable_->horizontalScrollBar()->sizeHint().height());
  kineticsTable_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  auto* bar = new QHBoxLayout;
  bar->addWidget(hint_, 1);
  bar->addWidget(save);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(warning_);
  // The stretch of 1 gives the plot the height that the widgets around it leave over.
  layout->addWidget(view_, 1);
  layout->addWidget(legend_);
  layout->addWidget(kineticsTable_);
  layout->addLayout(bar);
  // Gives the chart its axes, title and hint before the first refresh(); view_ and hint_ must
  // exist by now.
  rebuild();
}

QSize CurvesPanel::sizeHint() const { return {400, 420}; }

// The lists are cleared first, so that a null viewer, or a slice location without images, runs on
// to an empty chart, legend and table. sliceLocation_ and xSpan_ then keep their old values, which
// are read only when there are curves.
void CurvesPanel::refresh(const ViewerController* viewer, RoiFamilies* families) {
  curves_.clear();
  labels_.clear();
  families_.clear();
  colours_.clear();
  timeAxis_ = false;
  QStringList shared, stacked;
  if (viewer) {
    const std::vector<std::size_t> images = displayedSliceImages(*viewer);
    if (!images.empty()) {
      RoiFamilies own;
      // Without the caller's families the numbering comes from a local object and lasts for this
      // call only.
      RoiFamilies& f = families ? *families : own;
      const std::vector<SliceFamily> slice = sliceFamilies(*viewer, f);
      sliceLocation_ = viewer->pixList()[images.front()]->sliceLocation();
      const double first = viewer->pixList()[images.front()]->info().acquisitionTime;
      // One image whose time differs from the first is enough for a time axis. If all times are
      // equal, the points would fall on a single x, so the image index takes over.
      timeAxis_ = std::any_of(images.begin(), images.end(),
                              [&](std::size_t k) { return viewer->pixList()[k]->info().acquisitionTime != first; });
      auto xOf = [&](std::size_t k) {
        return timeAxis_ ? viewer->pixList()[k]->info().acquisitionTime : static_cast<double>(k);
      };
      xSpan_ = {xOf(images.front()), xOf(images.front())};
      // Times need not rise with the image index, so the span is searched for as minimum and
      // maximum, not read from the two ends of the list.
      for (std::size_t k : images) xSpan_ = {std::min(xSpan_.first, xOf(k)), std::max(xSpan_.second, xOf(k))};
      // One row per family and image, keyed on the family, so that the curves pool an ROI
      // with its copies only. A family with several ROIs on one image (a propagation run
      // twice) counts its latest there, as a second run replaces the first.
      std::vector<RoiStatisticsRow> rows;
      std::map<int, int> stackedOn;  // family -> images where it has several ROIs
      for (std::size_t k : images) {
        // Stops at the first image without an ROI list. This counts on the image indices rising,
        // as a lower one later in the list would be passed over too.
        if (k >= viewer->roiList().size()) break;
        std::map<int, RoiPtr> latest;
        std::map<int, int> count;
        // Keeps the families in the order in which the image's list first names them; the maps
        // would sort them by number.
        std::vector<int> order;
        for (const RoiPtr& roi : viewer->roiList()[k]) {
          if (!roi) continue;
          const int family = f.familyOf(roi);
          // The count of a new family starts at 0, so its number is added once. A list with the
          // families 4, 2, 4 gives the order {4, 2}, a count of 2 for family 4, and its third ROI
          // as the latest.
          if (!count[family]++) order.push_back(family);
          latest[family] = roi;
        }
        for (int family : order) {
          if (count[family] > 1) ++stackedOn[family];
          RoiStatisticsRow row = roiStatistics(*latest[family], *viewer->pixList()[k], static_cast<std::int32_t>(k));
          row.family = family;
          rows.push_back(std::move(row));
        }
      }
      curves_ = timeIntensityCurves(rows, sliceLocation_);
      for (TimeIntensityCurve& curve : curves_) {
        // A curve whose family is not found in the slice still gets a colour and a label, from the
        // palette and from its own name.
        const SliceFamily* family = findFamily(slice, curve.family);
        families_.push_back(curve.family);
        // colours_.size() is read before the push, so it is this curve's own index.
        colours_.push_back(family ? family->colour : paletteColour(colours_.size()));
        labels_.push_back(family ? family->label : displayName(curve.name));
        // Two curves of one name both come by here, but the warning lists the name once.
        if (family && family->sharedBy > 1 && !shared.contains(displayName(family->name)))
          shared << displayName(family->name);
        // labels_.back() is this curve's label, pushed just above.
        if (const auto it = stackedOn.find(curve.family); it != stackedOn.end())
          stacked << tr("%1 has several ROIs on %2 image(s)").arg(labels_.back()).arg(it->second);
      }
    }
  }
  QStringList warnings;
  if (!shared.isEmpty())
    warnings << tr("Separate ROIs share the name %1; their curves are numbered. Double-click an ROI to rename it and "
                   "its copies.")
                    .arg(shared.join(QStringLiteral(", ")));
  if (!stacked.isEmpty())
    warnings << tr("%1 (a propagation ran again over its copies): the curve takes the latest ROI on each image.")
                    .arg(stacked.join(QStringLiteral("; ")));
  warning_->setText(warnings.join(QStringLiteral("\n")));
  warning_->setVisible(!warnings.isEmpty());
  QString legend;
  for (std::size_t c = 0; c < labels_.size(); ++c) {
    // Escaping comes before the spaces are replaced, or the ampersands of the new &nbsp; would be
    // escaped as well. The two-argument arg() fills both places in one pass, so a label that
    // contains "%1" is left as it is. The plain spaces between entries are where the text may
    // wrap.
    legend +=
        QStringLiteral("<span style=\"color:%1\">&#9632;</span>&nbsp;%2 &nbsp; ")
            // A label wraps as a whole, never before its "(2)".
            .arg(colours_[c].name(), labels_[c].toHtmlEscaped().replace(QLatin1Char(' '), QStringLiteral("&nbsp;")));
  }
  legend_->setText(legend);
  legend_->setVisible(!legend.isEmpty());
  // markImage() has to come after this call, which makes a new, empty mark_ and settles the y
  // range that the mark spans.
  rebuild();
  fillKinetics();
  markImage(viewer);
}

// Computes kinetics_ anew from curves_, one entry per curve, even for a curve whose figures are
// missing. labels_ and colours_ are read with the same index, so refresh() must have filled them.
void CurvesPanel::fillKinetics() {
  kinetics_.clear();
  for (const TimeIntensityCurve& curve : curves_) kinetics_.push_back(curveKinetics(curve));
  // A figure that could not be computed shows a dash, since a 0 would read as a result.
  auto figure = [](const std::optional<double>& v, int decimals) {
    return v ? number(*v, decimals) : QStringLiteral("—");
  };
  // Columns left from the last call are reused; the table deletes an old item when a new one is
  // set in its place.
  kineticsTable_->setColumnCount(static_cast<int>(kinetics_.size()));
  for (std::size_t c = 0; c < kinetics_.size(); ++c) {
    const CurveKinetics& k = kinetics_[c];
    auto* header = new QTableWidgetItem(labels_[c]);
    header->setForeground(colours_[c]);
    kineticsTable_->setHorizontalHeaderItem(static_cast<int>(c), header);
    // Same order as the vertical header labels set in the constructor.
    const QString cells[kKineticsRows] = {
        QString::fromStdString(k.curveType()), figure(k.peakEnhancement, 1), figure(k.timeToPeak, 1),
        figure(k.initialEnhancement, 1),       figure(k.washInSlope, 2),     figure(k.delayedChange, 1),
        QString::number(k.doubtfulImages.size())};
    // The notes concern the whole curve, so they are joined line by line and put on each cell of
    // its column.
    QString notes;
    for (const std::string& note : k.notes)
      notes += (notes.isEmpty() ? QString() : QStringLiteral("\n")) + QString::fromStdString(note);
    for (int row = 0; row < kKineticsRows; ++row) {
      auto* item = new QTableWidgetItem(cells[row]);
      item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      if (!notes.isEmpty()) item->setToolTip(notes);
      kineticsTable_->setItem(row, static_cast<int>(c), item);
    }
  }
}

QString CurvesPanel::warning() const { return warning_->text(); }

QString CurvesPanel::readOut() const { return hint_->text(); }

// Cheap enough for each change of image, as it moves the mark and leaves curves and chart alone.
// An image of another slice location, or a chart without curves, leaves markedX_ empty and so
// removes the mark.
void CurvesPanel::markImage(const ViewerController* viewer) {
  markedX_.reset();
  if (viewer && !curves_.empty()) {
    const int k = viewer->imageView().curImage();
    const auto& images = viewer->pixList();
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (k >= 0 && static_cast<std::size_t>(k) < images.size() && images[k] &&
        images[k]->sliceLocation() == sliceLocation_) {
      markedX_ = timeAxis_ ? images[k]->info().acquisitionTime : static_cast<double>(k);
    }
  }
  placeMark();
}

// Draws the mark as two points with the same x, from the bottom to the top of the y axis. Clearing
// first means that an empty markedX_ leaves no line.
void CurvesPanel::placeMark() {
  if (!mark_) return;
  mark_->clear();
  if (markedX_) mark_->append({{*markedX_, yLow_}, {*markedX_, yHigh_}});
}

// Draws the chart from scratch out of curves_, labels_ and colours_, and resets the hint. The new
// mark stays empty until placeMark() runs.
void CurvesPanel::rebuild() {
  QChart* chart = view_->chart();
  // removeAllSeries() deletes the series, the mark among them, so the pointer must not outlive the
  // call.
  mark_ = nullptr;
  chart->removeAllSeries();
  // removeAxis() hands the axis back to the caller, who has to delete it. axes() returns a list of
  // its own, so removing from the chart does not disturb the loop.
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

  // The bounds start inverted: xMin <= xMax becomes true below once a point with a mean has been
  // added, which is how an empty plot is recognised.
  double xMin = std::numeric_limits<double>::infinity(), xMax = -xMin;
  double yMin = xMin, yMax = -xMin;
  for (std::size_t c = 0; c < curves_.size(); ++c) {
    const QColor colour = colours_[c];
    auto* mean = new QLineSeries;
    auto* upper = new QLineSeries;
    auto* lower = new QLineSeries;
    mean->setName(labels_[c]);
    for (const CurvePoint& p : curves_[c].points) {
      // An image without a mean gets no point, and the line joins its neighbours directly.
      if (!p.mean) continue;
      const double x = timeAxis_ ? p.acquisitionTime : p.imageIndex;
      // Without an SD the band shrinks to the line at this point.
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
    band->setName(labels_[c] + QStringLiteral(" ± SD"));
    QColor fill = colour;
    fill.setAlpha(60);
    band->setBrush(fill);
    band->setPen(Qt::NoPen);
    // The band goes in before the mean, so that the line is drawn over it.
    chart->addSeries(band);
    mean->setPen(QPen(colour, 2));
    mean->setPointsVisible(true);
    chart->addSeries(mean);
    // An axis can be attached only when it and the series are both in the chart, hence after
    // addSeries().
    for (QAbstractSeries* s : {static_cast<QAbstractSeries*>(band), static_cast<QAbstractSeries*>(mean)}) {
      s->attachAxis(axisX);
      s->attachAxis(axisY);
    }
    // The band's legend entry adds nothing to the curve's.
    for (QLegendMarker* marker : chart->legend()->markers(band)) marker->setVisible(false);
    // Points made from doubtful copies: red rings over them, as the overlay draws the copies.
    auto* doubtful = new QScatterSeries;
    doubtful->setObjectName(QStringLiteral("doubtfulPoints"));
    doubtful->setName(labels_[c] + tr(" (doubtful copies)"));
    doubtful->setMarkerShape(QScatterSeries::MarkerShapeCircle);
    doubtful->setMarkerSize(10);
    doubtful->setColor(Qt::transparent);  // the curve's own point shows inside
    doubtful->setBorderColor(kDoubtfulColour);
    doubtful->setPen(QPen(kDoubtfulColour, 1.6));
    for (const CurvePoint& p : curves_[c].points)
      if (p.mean && p.doubtful) doubtful->append(timeAxis_ ? p.acquisitionTime : p.imageIndex, *p.mean);
    // The series is not in the chart yet, so nobody else would delete it.
    if (doubtful->count() == 0) {
      delete doubtful;
      continue;
    }
    chart->addSeries(doubtful);
    doubtful->attachAxis(axisX);
    doubtful->attachAxis(axisY);
    for (QLegendMarker* marker : chart->legend()->markers(doubtful)) marker->setVisible(false);
  }
  if (xMin <= xMax) {
    // Over every image of the slice location, so that the displayed image's mark is on
    // the plot even where no ROI is.
    xMin = std::min(xMin, xSpan_.first);
    xMax = std::max(xMax, xSpan_.second);
    // Times from 0 to 300 s get 9 s on either side; a single image gets 1.
    const double padX = xMax > xMin ? (xMax - xMin) * 0.03 : 1.0;
    // A flat plot still needs a height: one mean of 200 without SD gets max(1, 10) = 10 above and
    // below.
    double padY = yMax > yMin ? (yMax - yMin) * 0.08 : std::max(1.0, std::abs(yMax) * 0.05);
    // Intensities that are not negative get no negative axis for the SD band.
    bool negative = false;
    // The means decide, not the band: a mean of 2 with an SD of 5 reaches down to -3, yet the axis
    // is still cut at 0.
    for (const TimeIntensityCurve& curve : curves_)
      for (const CurvePoint& p : curve.points) negative = negative || (p.mean && *p.mean < 0);
    double low = yMin - padY;
    if (!negative) low = std::max(low, 0.0);
    axisX->setRange(xMin - padX, xMax + padX);
    axisY->setRange(low, yMax + padY);
    // Ticks at round values from 0, the range kept tight around the points.
    axisX->setTickType(QValueAxis::TicksDynamic);
    axisX->setTickAnchor(0.0);
    // Aims at about five ticks. For 0 to 300 s with a padding of 9, the raw step is 318 / 5 = 63.6
    // and becomes 100, with ticks at 0, 100, 200 and 300.
    axisX->setTickInterval(niceStep((xMax - xMin + 2 * padX) / 5));
    axisY->applyNiceNumbers();
    // applyNiceNumbers() may move both ends of the range, so the limit at 0 is applied again, and
    // yLow_ and yHigh_ are taken after it.
    if (!negative && axisY->min() < 0) axisY->setMin(0.0);
    // On a range below 10, whole numbers could give neighbouring ticks the same text.
    axisY->setLabelFormat(axisY->max() - axisY->min() >= 10 ? QStringLiteral("%.0f") : QStringLiteral("%.2f"));
    // The displayed image's time point: a dashed line across the plot.
    yLow_ = axisY->min();
    yHigh_ = axisY->max();
    mark_ = new QLineSeries;
    mark_->setName(tr("displayed image"));
    mark_->setPen(QPen(QColor(255, 255, 90), 1.5, Qt::DashLine));
    chart->addSeries(mark_);
    mark_->attachAxis(axisX);
    mark_->attachAxis(axisY);
    for (QLegendMarker* marker : chart->legend()->markers(mark_)) marker->setVisible(false);
    chart->setTitle(tr("Slice location %1 mm").arg(number(sliceLocation_, 2)));
    hint_->setText(tr("Hover a point for its image and value; click it to show the image."));
  } else {
    mark_ = nullptr;
    axisX->setRange(0, 1);
    axisY->setRange(0, 1);
    chart->setTitle(tr("No ROI on this slice location"));
    hint_->setText(tr("Draw an ROI, or run the plug-in."));
  }
}

// Compares along x alone, in the unit of the current axis, and skips points without a mean. Of two
// equally near points the first wins: with points at 0 and 60, an x of 30 gives the one at 0.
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

// Puts label, image and value on lines of their own for the tool tip; hoverAt() joins them for the
// read-out. Indices out of range give an empty text, and a missing SD shows as 0.
QString CurvesPanel::describePoint(std::size_t curve, std::size_t point) const {
  if (curve >= curves_.size() || point >= curves_[curve].points.size()) return {};
  const CurvePoint& p = curves_[curve].points[point];
  QString text =
      labels_[curve] + QStringLiteral("\n") + tr("image %1, %2 s").arg(p.imageIndex).arg(number(p.acquisitionTime, 1));
  if (p.mean) {
    text += QStringLiteral("\n") +
            tr("mean %1 ± %2 (%3 pixels)").arg(number(*p.mean, 2), number(p.sd.value_or(0.0), 2)).arg(p.valueCount);
  } else {
    text += QStringLiteral("\n") + tr("no finite pixel");
  }
  return text;
}

std::optional<QPointF> CurvesPanel::pointPosition(std::size_t curve, std::size_t point) const {
  if (curve >= curves_.size() || point >= curves_[curve].points.size() || !curves_[curve].points[point].mean)
    return std::nullopt;
  const CurvePoint& p = curves_[curve].points[point];
  QChart* chart = view_->chart();
  // The curves share the same two axes, so no series has to be named for the mapping. The result
  // is in the chart's coordinates; mapFromScene() takes it to the viewport and rounds it to whole
  // pixels.
  const QPointF scene = chart->mapToPosition(QPointF(timeAxis_ ? p.acquisitionTime : p.imageIndex, *p.mean));
  return QPointF(view_->mapFromScene(scene));
}

// Watches without consuming: the event goes on to the base class, which lets it through, so the
// chart view handles it as usual.
bool CurvesPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_->viewport()) {
    if (event->type() == QEvent::MouseMove) hoverAt(static_cast<QMouseEvent*>(event)->position());
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      if (const auto hit = pointAt(static_cast<QMouseEvent*>(event)->position()))
        emit imageChosen(curves_[hit->first].points[hit->second].imageIndex);
    }
    // Puts the general hint back when the cursor leaves. Without curves the advice to draw an ROI
    // stays.
    if (event->type() == QEvent::Leave && !curves_.empty())
      hint_->setText(tr("Hover a point for its image and value; click it to show the image."));
  }
  return QWidget::eventFilter(watched, event);
}

std::optional<std::pair<std::size_t, std::size_t>> CurvesPanel::pointAt(QPointF viewportPoint) const {
  // The nearest point on screen, whichever curve it is on.
  std::optional<std::pair<std::size_t, std::size_t>> best;
  // Starting from the radius makes it the limit: a point 6 right and 8 down is 10 pixels away and
  // hits, one at 9 and 9 is about 12.7 away and does not. On a tie the later curve wins, as it is
  // drawn on top.
  double bestDistance = kHoverRadius;
  for (std::size_t c = 0; c < curves_.size(); ++c) {
    for (std::size_t k = 0; k < curves_[c].points.size(); ++k) {
      const auto at = pointPosition(c, k);
      if (!at) continue;
      const double d = std::hypot(at->x() - viewportPoint.x(), at->y() - viewportPoint.y());
      if (d <= bestDistance) {
        bestDistance = d;
        best = {c, k};
      }
    }
  }
  return best;
}

void CurvesPanel::hoverAt(QPointF viewportPoint) {
  const auto best = pointAt(viewportPoint);
  if (!best) {
    QToolTip::hideText();
    if (!curves_.empty()) hint_->setText(tr("Hover a point for its image and value; click it to show the image."));
    return;
  }
  const QString text = describePoint(best->first, best->second);
  // replace() works in place, so it gets a copy; the tool tip still needs the line breaks.
  hint_->setText(QString(text).replace(QLatin1Char('\n'), QStringLiteral(" · ")));
  QToolTip::showText(view_->viewport()->mapToGlobal(viewportPoint.toPoint()), text, view_);
}

// Grabs the view as it is on screen, at its present size and with the mark; legend, table and
// warning are separate widgets and stay out. The qualified name is needed because this member
// hides the free function.
Status CurvesPanel::savePng(const QString& path) const {
  return vantrel::savePng(view_->grab().toImage(), path.toStdString());
}

void CurvesPanel::saveWithDialog() {
  const QString path =
      QFileDialog::getSaveFileName(this, tr("Save the curves"), QStringLiteral("curves.png"), tr("PNG images (*.png)"));
  // An empty path means that the dialog was cancelled.
  if (path.isEmpty()) return;
  if (const Status saved = savePng(path); !saved)
    hint_->setText(QString::fromStdString(saved.error().message));
  else
    hint_->setText(tr("Saved %1").arg(path));
}

}  // namespace vantrel
