/*
 * Offers the settings of a kinetic model fit, runs the fit on the window's series, lists its rows
 * beside the fitted curves and lays a chosen parameter map over the canvas. A fit reads the
 * widgets into options, keeps the result in `last_` and fills the table and the map list from it.
 * Choosing a map builds a constant overlay and pushes an undo step, whose redo stores the overlay
 * and asks for a repaint; the canvas then calls back to paint it. `choosing_` is set while code
 * changes the map list, so that those changes push no steps of their own.
 */
#include "viewer/kinetic_model_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTableWidget>
#include <QUndoCommand>
#include <QUndoStack>
#include <QVBoxLayout>
#include <cmath>
#include <map>

#include "host/numbers.h"
#include "host/roi_family.h"
#include "results/pictures.h"
#include "viewer/edit_history.h"
#include "viewer/image_canvas.h"
#include "viewer/viewer_window.h"

namespace vantrel {

namespace {

// These strings are both what the list shows and what `options()` passes to the fit, so they stay
// untranslated.
const char* const kModels[] = {"tofts", "extended-tofts", "patlak", "2cxm", "2cum"};
// Passed on by their text as well. In the list they follow the "r1 value" entry, so the first
// agent has index 1.
const char* const kAgents[] = {"gadoterate", "gadobutrol", "gadopentetate",   "gadodiamide", "gadoteridol",
                               "gadobenate", "gadoxetate", "gadoversetamide", "gadofosveset"};

QString text(const std::string& s) { return QString::fromStdString(s); }

// Showing a map, or none, as a step of the window's history: the ROIs are not touched.
class MapStep : public QUndoCommand {
 public:
  // Shared ownership keeps both overlays alive for undo and redo after a later fit has replaced
  // the result they were built from.
  MapStep(KineticModelDialog& dialog, std::shared_ptr<const ParameterMapOverlay> before,
          std::shared_ptr<const ParameterMapOverlay> after, const QString& text)
      : QUndoCommand(text), dialog_(dialog), before_(std::move(before)), after_(std::move(after)) {}
  // `QUndoStack::push` calls this at once, so pushing the step is also what first shows the map.
  void redo() override { dialog_.showOverlay(after_); }
  void undo() override { dialog_.showOverlay(before_); }

 private:
  KineticModelDialog& dialog_;
  std::shared_ptr<const ParameterMapOverlay> before_, after_;
};

// The family each number of a fit's rows stands for (the fit numbers families as the
// statistics do, in image and list order), as the ROIs hold it.
std::map<int, int> familiesByNumber(const ViewerController& viewer, RoiFamilies& families) {
  // The numbering has to see the ROIs in the same order as the fit did, or the numbers would stand
  // for other families. `emplace` keeps the first entry, so the first ROI met with a number
  // decides its family.
  std::map<int, int> ids;
  FamilyNumbering numbering;
  for (const RoiList& list : viewer.roiList())
    for (const RoiPtr& roi : list)
      if (roi) ids.emplace(numbering.number(*roi), families.familyOf(roi));
  return ids;
}

}  // namespace

KineticModelDialog::KineticModelDialog(ViewerWindow& window) : QDialog(&window), window_(window) {
  setWindowTitle(tr("Kinetic model"));
  setObjectName(QStringLiteral("kineticModelDialog"));
  auto* form = new QFormLayout;
  form->setRowWrapPolicy(QFormLayout::DontWrapRows);  // a label beside its field, in any width
  model_ = new QComboBox;
  for (const char* m : kModels) model_->addItem(QString::fromLatin1(m));
  form->addRow(tr("Model"), model_);
  aif_ = new QComboBox;
  form->addRow(tr("Arterial input"), aif_);
  auto seconds = [](double value) {
    auto* box = new QDoubleSpinBox;
    box->setRange(0.01, 10.0);
    box->setDecimals(3);
    box->setSingleStep(0.05);
    box->setSuffix(QStringLiteral(" s"));
    box->setValue(value);
    return box;
  };
  t10_ = seconds(1.0);
  form->addRow(tr("Tissue T10"), t10_);
  aifT10_ = seconds(bloodT10(std::nullopt));
  form->addRow(tr("Blood T10 (AIF ROI)"), aifT10_);
  relaxivity_ = new QComboBox;
  relaxivity_->addItem(tr("r1 value"));
  for (const char* a : kAgents) relaxivity_->addItem(QString::fromLatin1(a));
  form->addRow(tr("Relaxivity"), relaxivity_);
  r1_ = new QDoubleSpinBox;
  r1_->setRange(0.1, 100.0);
  r1_->setDecimals(2);
  r1_->setValue(4.5);
  r1_->setSuffix(QStringLiteral(" /mM/s"));
  form->addRow(tr("r1"), r1_);
  baseline_ = new QSpinBox;
  baseline_->setRange(1, 32767);
  baseline_->setValue(1);
  form->addRow(tr("Baseline images"), baseline_);
  hematocrit_ = new QDoubleSpinBox;
  hematocrit_->setRange(0.0, 0.99);
  hematocrit_->setDecimals(2);
  hematocrit_->setSingleStep(0.01);
  hematocrit_->setValue(0.42);
  form->addRow(tr("Hematocrit"), hematocrit_);
  maps_ = new QCheckBox(tr("Fit each pixel (maps)"));
  form->addRow(QString(), maps_);
  fit_ = new QPushButton(tr("Fit"));
  fit_->setDefault(true);
  form->addRow(QString(), fit_);
  mapChoice_ = new QComboBox;
  mapChoice_->addItem(tr("None"));
  form->addRow(tr("Map shown"), mapChoice_);

  table_ = new QTableWidget(0, 9);
  table_->setHorizontalHeaderLabels({tr("ROI"), tr("Slice (mm)"), tr("Ktrans (/min)"), tr("ve"), tr("vp"), tr("Fp"),
                                     tr("PS (/min)"), tr("RMSE (mM)"), tr("Converged")});
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  picture_ = new QLabel;
  picture_->setAlignment(Qt::AlignCenter);
  picture_->setMinimumSize(320, 150);
  picture_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

  auto* right = new QVBoxLayout;
  right->addWidget(table_, 1);
  right->addWidget(picture_, 2);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(right, 1);

  // Index 0 of the relaxivity list takes the r1 typed in; an agent replaces it. The first two
  // arterial inputs are population curves, so the blood T10 counts only from index 2 on, where the
  // ROIs start. `options()` relies on the same positions.
  auto updateEnabled = [this] {
    r1_->setEnabled(relaxivity_->currentIndex() == 0);
    aifT10_->setEnabled(aif_->currentIndex() >= 2);
  };
  connect(relaxivity_, &QComboBox::currentIndexChanged, this, updateEnabled);
  connect(aif_, &QComboBox::currentIndexChanged, this, updateEnabled);
  connect(fit_, &QPushButton::clicked, this,
          [this] { window_.reportError(tr("Cannot fit the kinetic model"), fit()); });
  // Without the guard, refilling the list in `fit()` or following an undo in `showOverlay()` would
  // come back here and push further steps.
  connect(mapChoice_, &QComboBox::currentTextChanged, this, [this](const QString& key) {
    if (!choosing_) chooseMap(key);
  });
  refreshChoices();
  // Called once by hand because no relaxivity signal has fired since the connection was made.
  updateEnabled();
  // Room for the table and the fitted curves beside the choices, leaving part of the
  // viewer in sight on a small screen.
  const QRect screen = window_.screen()->availableGeometry();
  // (No smaller than the layout allows, which it would only enforce once shown, after the
  // window has been placed by this size.)
  resize(QSize(std::min(1000, screen.width() * 7 / 10), std::min(620, screen.height() * 8 / 10))
             .expandedTo(minimumSizeHint()));
  canvas_ = window_.canvas();
  // The painter captures `this`, which is why the destructor has to take it off a canvas that is
  // still there.
  canvas_->setOverlayPainter(
      [this](QPainter& p, const QRectF& target, const SeriesImage& image) { paintOverlay(p, target, image); });
}

KineticModelDialog::~KineticModelDialog() {
  // The window's parts may be gone before it (its children are deleted in turn).
  if (canvas_) canvas_->setOverlayPainter({});
}

// Rebuilds the arterial inputs from the ROIs there are now and keeps the choice by its text. If
// that text is gone, the first population curve stays current, as Qt selects the first item added
// to an empty list.
void KineticModelDialog::refreshChoices() {
  const QString current = aif_->currentText();
  aif_->clear();
  aif_->addItems({tr("Population: Parker"), tr("Population: Georgiou")});
  // By family: two ROIs propagated in one minute share a name, and either may be the artery.
  if (const ViewerPtr& viewer = window_.viewer()) {
    // The family goes along as item data, which `options()` reads back to tell apart ROIs of the
    // same name.
    for (const SliceFamily& f : seriesFamilies(*viewer, window_.families()))
      aif_->addItem(tr("ROI: %1").arg(f.label), f.family);
  }
  if (const int at = aif_->findText(current); at >= 0) aif_->setCurrentIndex(at);
}

PkSeriesOptions KineticModelDialog::options() const {
  PkSeriesOptions o;
  o.model = model_->currentText().toStdString();
  if (aif_->currentIndex() == 0) o.aifPopulation = "parker";
  if (aif_->currentIndex() == 1) o.aifPopulation = "georgiou";
  if (aif_->currentIndex() >= 2) {
    o.aifRoi = aif_->currentText().mid(tr("ROI: ").size()).toStdString();
    o.aifFamily = aif_->currentData().toInt();
    o.aifT10 = aifT10_->value();
  }
  o.t10 = t10_->value();
  if (relaxivity_->currentIndex() == 0)
    o.r1 = r1_->value();
  else
    o.agent = relaxivity_->currentText().toStdString();
  o.baseline = baseline_->value();
  o.hematocrit = hematocrit_->value();
  o.maps = maps_->isChecked();
  return o;
}

// Returns early without a viewer, when the planes can't be read or when the fit fails; the earlier
// result, table and map list are then left as they were.
Status KineticModelDialog::fit() {
  const ViewerPtr& viewer = window_.viewer();
  if (!viewer) return refused("no series is shown");
  if (Status read = window_.readPlanes(); !read) return read;
  Result<PkSeriesResult> fitted = fitPkSeries(*viewer, {}, options(), nullptr);
  if (!fitted) return std::move(fitted).error();
  last_ = std::move(*fitted);
  // A parameter the fit left empty shows as a dash, so it can't be taken for a fitted zero.
  const auto cell = [](const std::optional<double>& v, int digits) {
    return v ? text(formatFixed(*v, digits)) : QStringLiteral("–");
  };
  // Each row named as the curves of its slice location name its family.
  std::map<int, int> idOfNumber = familiesByNumber(*viewer, window_.families());
  // `row.family` is the fit's own number and must go through the map before it can be looked up
  // among the families of the row's slice location. A row whose family isn't found there keeps its
  // label, and the table falls back to the name if that is empty.
  for (PkRow& row : last_->rows) {
    const std::vector<SliceFamily> there = locationFamilies(*viewer, window_.families(), row.sliceLocation);
    if (const SliceFamily* f = findFamily(there, idOfNumber[row.family])) row.label = f->label.toStdString();
  }
  table_->setRowCount(static_cast<int>(last_->rows.size()));
  for (int r = 0; r < table_->rowCount(); ++r) {
    const PkRow& row = last_->rows[static_cast<std::size_t>(r)];
    const QString cells[] = {text(row.label.empty() ? row.name : row.label),
                             text(formatFixed(row.sliceLocation, 2)),
                             cell(row.ktrans, 4),
                             cell(row.ve, 4),
                             cell(row.vp, 4),
                             cell(row.fp, 2),
                             cell(row.ps, 4),
                             text(formatFixed(row.rmse, 4)),
                             row.converged ? tr("yes") : tr("no")};
    // The table takes ownership of each item and deletes the one it replaces from an earlier fit.
    for (int c = 0; c < 9; ++c) table_->setItem(r, c, new QTableWidgetItem(cells[c]));
  }
  // Drawn after the loop above, so that the curves get the rows with their labels already set.
  const QImage curves = renderPkCurves(last_->rows, last_->aifs);
  picture_->setPixmap(
      QPixmap::fromImage(curves.scaledToWidth(std::max(560, picture_->width()), Qt::SmoothTransformation)));
  // Clearing the list changes its text to an empty one, which matches no map; unguarded, that
  // would push a "Hide map" step.
  choosing_ = true;
  mapChoice_->clear();
  mapChoice_->addItem(tr("None"));
  for (const PkMap& map : last_->maps) mapChoice_->addItem(text(map.key));
  choosing_ = false;
  // Index 1 is the first map, after "None". The list is set under the guard and `chooseMap()`
  // called directly, so showing the map takes one step in the history.
  if (!last_->maps.empty()) {
    choosing_ = true;
    mapChoice_->setCurrentIndex(1);
    choosing_ = false;
    chooseMap(mapChoice_->currentText());
  }
  return {};
}

// Builds the overlay for `key` and pushes the step that shows it. "None" matches no map key, which
// leaves `next` null and hides the map.
void KineticModelDialog::chooseMap(const QString& key) {
  std::shared_ptr<const ParameterMapOverlay> next;
  if (last_) {
    for (const PkMap& map : last_->maps) {
      if (text(map.key) != key) continue;
      // The frame of the slice location shown, else the first.
      std::size_t frame = 0;
      if (const ViewerPtr& viewer = window_.viewer()) {
        const auto shown = static_cast<std::size_t>(std::max<int>(viewer->imageView().curImage(), 0));
        // With frames at 10, 20 and 30 mm and an image at 20 mm shown, this picks frame 1; without
        // a match it stays 0.
        for (std::size_t f = 0; f < map.sliceLocations.size(); ++f)
          if (shown < viewer->pixList().size() && viewer->pixList()[shown]->sliceLocation() == map.sliceLocations[f])
            frame = f;
      }
      auto overlay = std::make_shared<ParameterMapOverlay>();
      overlay->key = key;
      overlay->sliceLocation = map.sliceLocations[frame];
      const SeriesImage& grid = *window_.viewer()->pixList()[map.gridImages[frame]];
      overlay->width = grid.pwidth();
      overlay->height = grid.pheight();
      overlay->values = map.frames[frame];
      overlay->gridImage = map.gridImages[frame];
      std::map<int, int> idOfNumber = familiesByNumber(*window_.viewer(), window_.families());
      // The families fitted at this location are kept because `paintOverlay()` follows their ROIs
      // from one time point to another.
      for (const PkRow& row : last_->rows)
        if (row.sliceLocation == overlay->sliceLocation) overlay->families.push_back(idOfNumber[row.family]);
      std::tie(overlay->lo, overlay->hi) = mapDisplayRange(overlay->values);
      next = std::move(overlay);
    }
  }
  // This compares pointers, and a newly built overlay never equals the old one. It therefore stops
  // just the case of "None" chosen while no map is shown.
  if (next == overlay_) return;
  window_.history().stack()->push(
      new MapStep(*this, overlay_, next, next ? tr("Show map %1").arg(next->key) : tr("Hide map")));
}

// Run by both undo and redo, so the list is brought in line with the overlay here. A key the list
// doesn't hold gives -1 and selects the first entry.
void KineticModelDialog::showOverlay(std::shared_ptr<const ParameterMapOverlay> overlay) {
  overlay_ = std::move(overlay);
  choosing_ = true;
  const int at = overlay_ ? mapChoice_->findText(overlay_->key) : 0;
  mapChoice_->setCurrentIndex(at >= 0 ? at : 0);
  choosing_ = false;
  window_.canvas()->update();
}

void KineticModelDialog::paintOverlay(QPainter& p, const QRectF& target, const SeriesImage& image) const {
  // The map belongs to one slice location and one pixel grid. Other time points of that location
  // pass this test, which is why the shift below is needed.
  if (!overlay_ || image.sliceLocation() != overlay_->sliceLocation || image.pwidth() != overlay_->width ||
      image.pheight() != overlay_->height)
    return;
  QImage colours(overlay_->width, overlay_->height, QImage::Format_ARGB32);
  // Pixels without a finite value keep this transparent fill, so the image shows through them.
  colours.fill(Qt::transparent);
  const double span = overlay_->hi - overlay_->lo;
  for (int i = 0; i < overlay_->height; ++i) {
    auto* line = reinterpret_cast<QRgb*>(colours.scanLine(i));
    for (int j = 0; j < overlay_->width; ++j) {
      const float v = overlay_->values[static_cast<std::size_t>(i) * overlay_->width + j];
      // The value is placed within the display range: with a range of 0.1 to 0.5, a value of 0.3
      // gives 0.5.
      if (std::isfinite(v)) line[j] = parameterMapColour((v - overlay_->lo) / span);
    }
  }
  // On a later time point the map moves as the families' copies moved since its grid image.
  QPointF shift(0, 0);
  if (const ViewerPtr& viewer = window_.viewer()) {
    // Starts one past the end, meaning not found.
    std::size_t shown = viewer->pixList().size();
    for (std::size_t k = 0; k < viewer->pixList().size(); ++k)
      if (viewer->pixList()[k].get() == &image) shown = k;
    auto centre = [&](std::size_t k, int family) -> std::optional<QPointF> {
      if (k >= viewer->roiList().size()) return std::nullopt;
      for (const RoiPtr& roi : viewer->roiList()[k])
        if (roi && roi->family() == family) return QPointF(roi->centroid().x, roi->centroid().y);
      return std::nullopt;
    };
    int n = 0;
    for (const int family : overlay_->families) {
      const auto from = centre(overlay_->gridImage, family), to = centre(shown, family);
      // Each family's move is rounded to whole pixels, and one without a ROI on both images is
      // left out. Moves of 2.3 and 4.1 count as 2 and 4, so the map shifts by their mean, 3.
      if (from && to) shift += QPointF(std::round(to->x() - from->x()), std::round(to->y() - from->y())), ++n;
    }
    if (n > 0) shift /= n;
  }
  // Canvas pixels per map pixel: a map 128 wide on a target 512 wide gives 4, so a shift of 3
  // pixels moves it by 12.
  const double scale = target.width() / overlay_->width;
  // The canvas draws its ROIs with the same painter afterwards, so opacity, pen and font must be
  // restored.
  p.save();
  p.setOpacity(0.8);
  p.drawImage(target.translated(shift * scale), colours);
  p.setOpacity(1.0);
  // The colour bar, at the canvas's right edge.
  const QRect canvas = p.viewport();
  const QRectF bar(canvas.right() - 70, canvas.top() + 40, 16, std::min(240.0, canvas.height() - 80.0));
  // Filled from the bottom up in strips one pixel high, so low values lie at the bottom, matching
  // the `lo` and `hi` labels.
  for (int y = 0; y < static_cast<int>(bar.height()); ++y)
    p.fillRect(QRectF(bar.left(), bar.bottom() - y - 1, bar.width(), 1),
               QColor::fromRgba(parameterMapColour(y / bar.height())));
  p.setPen(QColor(230, 230, 230));
  p.setBrush(Qt::NoBrush);
  p.drawRect(bar);
  QFont font = p.font();
  font.setPixelSize(11);
  p.setFont(font);
  p.drawText(QRectF(bar.left() - 60, bar.top() - 22, 130, 16), Qt::AlignCenter, overlay_->key);
  p.drawText(QRectF(bar.right() + 4, bar.top() - 8, 60, 16), Qt::AlignLeft | Qt::AlignVCenter,
             text(formatFixed(overlay_->hi, 3)));
  p.drawText(QRectF(bar.right() + 4, bar.bottom() - 8, 60, 16), Qt::AlignLeft | Qt::AlignVCenter,
             text(formatFixed(overlay_->lo, 3)));
  p.restore();
}

}  // namespace vantrel
