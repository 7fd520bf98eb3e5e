/*
 * Draws the displayed image of a viewer with its ROIs and turns mouse and keyboard input into view
 * changes, ROI edits and selection. Points pass between image and canvas through toImage and
 * toCanvas, which rest on the widget's size, zoom_ and pan_. A mouse press sets drag_, the moves
 * act on it and the release finishes it. The grey picture is kept in cache_, so whatever changes
 * the pixels, the window or the subtraction must clear cacheValid_. Finished ROI edits go through
 * edited(), which updates the viewer and emits roisEdited.
 */
#include "viewer/image_canvas.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "host/numbers.h"
#include "viewer/navigation.h"
#include "viewer/palette.h"
#include "viewer/plane_cache.h"
#include "viewer/roi_families.h"

namespace vantrel {

namespace {

constexpr double kMinZoom = 0.1;
constexpr double kMaxZoom = 64.0;
constexpr double kHitTolerance = 4.0;   // canvas pixels around an outline that still hit it
constexpr double kMinShape = 3.0;       // canvas pixels: smaller drags are clicks, not shapes
constexpr double kPencilSpacing = 2.0;  // canvas pixels between recorded pencil points

// Projects p on the line through a and b and clamps the position t to the segment, so beyond an
// end the distance is to that end: for a (0,0), b (10,0) and p (13,4), t is 1.3, clamped to 1, and
// the result is 5. When a and b coincide, t is 0, which avoids a division by zero.
double distanceToSegment(QPointF p, QPointF a, QPointF b) {
  const QPointF ab = b - a;
  const double len2 = QPointF::dotProduct(ab, ab);
  const double t = len2 > 0 ? std::clamp(QPointF::dotProduct(p - a, ab) / len2, 0.0, 1.0) : 0.0;
  const QPointF d = p - (a + t * ab);
  return std::hypot(d.x(), d.y());
}

// The sign depends on the drawing direction, so a caller that wants the size takes the absolute
// value. The corners (0,0), (1,0), (1,1), (0,1) sum to 2 and give 1.
double polygonArea(const QPolygonF& polygon) {
  double twice = 0;
  for (qsizetype k = 0; k < polygon.size(); ++k) {
    const QPointF a = polygon[k];
    const QPointF b = polygon[(k + 1) % polygon.size()];
    twice += a.x() * b.y() - b.x() * a.y();
  }
  return twice / 2;
}

}  // namespace

// Gives the outline in image coordinates, with the closing edge left to the caller. What rect()
// means depends on the type: for an oval x and y are the centre, for a rectangle a corner, and
// finishShape stores them the same way. An oval of {50, 40, 20, 10} starts at (60, 40) and passes
// (50, 45) a quarter turn on. A pencil ROI without points gives an empty outline.
QPolygonF roiOutline(const ROI& roi) {
  QPolygonF outline;
  const Rect2D r = roi.rect();
  if (roi.type() == kPencilRoi) {
    for (const auto& p : roi.points()) {
      if (p) outline << QPointF(p->x(), p->y());
    }
  } else if (roi.type() == kOvalRoi) {
    constexpr int steps = 72;
    for (int k = 0; k < steps; ++k) {
      const double a = 2 * std::numbers::pi * k / steps;
      outline << QPointF(r.x + r.width / 2 * std::cos(a), r.y + r.height / 2 * std::sin(a));
    }
  } else {
    outline << QPointF(r.x, r.y) << QPointF(r.x + r.width, r.y) << QPointF(r.x + r.width, r.y + r.height)
            << QPointF(r.x, r.y + r.height);
  }
  return outline;
}

// Lays the images' pixels end to end and remembers where each image starts; a null image takes no
// room. The stride thins out large series: 3,500,000 pixels give 3, and anything up to 1,999,999
// gives 1. The reserve is only a first allocation, not a limit.
WindowSample::WindowSample(const std::vector<ImagePtr>& images) {
  std::size_t total = 0;
  for (const auto& image : images) {
    base_.push_back(total);
    if (image) total += static_cast<std::size_t>(image->pwidth()) * static_cast<std::size_t>(image->pheight());
  }
  stride_ = std::max<std::size_t>(1, total / 1'000'000);
  sample_.reserve(std::min<std::size_t>(total, 1'100'000));
}

// The index must be the image's position in the list given to the constructor. The first sample is
// rounded up to a multiple of the stride, so the spacing carries on across image borders: with
// base 10 and stride 4 it is 12, pixel 2 of this plane. NaN is left out because it would break the
// ordering that nth_element relies on.
void WindowSample::add(std::size_t index, const float* plane) {
  if (index >= base_.size() || plane == nullptr) return;
  const std::size_t base = base_[index];
  const std::size_t end = index + 1 < base_.size() ? base_[index + 1] : base;
  // The multiples of the stride within this image's pixels.
  for (std::size_t next = (base + stride_ - 1) / stride_ * stride_; next < end; next += stride_) {
    const float v = plane[next - base];
    if (std::isfinite(v)) sample_.push_back(v);
  }
}

// Takes the 1st and 99th percentiles as the ends of the window, so that a few extreme pixels do
// not stretch it. For the 101 values 0 to 100 these are 1 and 99, which gives width 98 and level
// 50. Equal ends give width 1 at that value. nth_element reorders sample_, whose order carries no
// meaning.
std::pair<double, double> WindowSample::windowLevel() {
  if (sample_.empty()) return {1.0, 0.0};
  auto at = [&](double q) {
    const auto k = static_cast<std::size_t>(q * static_cast<double>(sample_.size() - 1));
    std::nth_element(sample_.begin(), sample_.begin() + static_cast<std::ptrdiff_t>(k), sample_.end());
    return static_cast<double>(sample_[k]);
  };
  const double lo = at(0.01);
  const double hi = at(0.99);
  if (!(hi > lo)) return {1.0, lo};
  return {hi - lo, (lo + hi) / 2};
}

std::pair<double, double> dataWindowLevel(const ViewerController& viewer, PlaneCache* planes) {
  if (planes) return planes->dataWindowLevel();
  WindowSample sample(viewer.pixList());
  for (std::size_t k = 0; k < viewer.pixList().size(); ++k) {
    if (viewer.pixList()[k]) sample.add(k, viewer.pixList()[k]->fImage());
  }
  return sample.windowLevel();
}

// Mouse tracking delivers moves with no button down, which the cursor read-out needs. The opaque
// attribute tells Qt not to clear the background, so paintEvent has to fill the whole widget
// itself.
ImageCanvas::ImageCanvas(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  setMinimumSize(200, 200);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

ImageCanvas::~ImageCanvas() {
  if (viewer_) viewer_->setDisplayHook({});
}

// The hook captures this, so it is taken off the old viewer here and in the destructor: the viewer
// is shared, may live on, and would otherwise keep calling into this canvas. A null viewer is
// allowed and leaves the canvas without an image.
void ImageCanvas::setViewer(ViewerPtr viewer) {
  if (viewer_) viewer_->setDisplayHook({});
  viewer_ = std::move(viewer);
  zoom_ = 1.0;
  pan_ = {};
  drag_ = Drag::None;
  if (viewer_) {
    viewer_->setDisplayHook([this] { refresh(); });
    resetWindowLevel();
  }
  refresh();
}

void ImageCanvas::setTool(RoiTool tool) {
  tool_ = tool;
  drag_ = Drag::None;
  setCursor(tool == RoiTool::Select ? Qt::ArrowCursor : Qt::CrossCursor);
  update();
}

// Capped at 32768 images, so that the highest index, 32767, still fits a signed 16-bit number.
int ImageCanvas::imageCount() const {
  return viewer_ ? static_cast<int>(std::min<std::size_t>(viewer_->pixList().size(), INT16_MAX + 1u)) : 0;
}

int ImageCanvas::displayedImage() const { return viewer_ ? viewer_->imageView().curImage() : 0; }

// With a plane cache the image's plane is read first; if that fails, the old image stays and
// planesMissing carries the reason. Moving and drawing drags are dropped, as their press point
// belongs to the former image, while panning and windowing go on.
void ImageCanvas::setDisplayedImage(int index) {
  if (!viewer_) return;
  const int before = displayedImage();
  if (planes_) {
    if (const Status read = planes_->ensureImage(index); !read) {
      emit planesMissing(QString::fromStdString(read.error().message));
      return;
    }
  }
  viewer_->setDisplayedImage(index);
  if (displayedImage() == before) return;
  if (drag_ == Drag::Move || drag_ == Drag::Shape || drag_ == Drag::Pencil) drag_ = Drag::None;
  cacheValid_ = false;
  update();
  emit imageChanged(displayedImage());
}

// Keeps the width at 1e-6 or more, as displayImage divides by it, and replaces NaN or infinity by
// width 1 or level 0.
void ImageCanvas::setWindowLevel(double width, double level) {
  windowWidth_ = std::isfinite(width) ? std::max(width, 1e-6) : 1.0;
  windowLevel_ = std::isfinite(level) ? level : 0.0;
  cacheValid_ = false;
  update();
  emit viewChanged();
}

void ImageCanvas::setSubtraction(std::optional<int> baselineTime) {
  subtraction_ = baselineTime;
  cacheValid_ = false;
  update();
  emit viewChanged();
}

// Looks up the displayed slice at the baseline time. A negative result means there is nothing to
// subtract, and displayImage then shows the plain pixels.
int ImageCanvas::subtractedImage() const {
  if (!subtraction_ || !viewer_) return -1;
  const int shown = displayedImage();
  const SliceTimeIndex index(*viewer_);
  const SeriesPosition at = index.position(shown);
  if (at.timeCount == 0) return -1;
  return index.image(at.slice, *subtraction_);
}

void ImageCanvas::resetWindowLevel() {
  if (!viewer_) return;
  const auto [width, level] = dataWindowLevel(*viewer_, planes_);
  setWindowLevel(width, level);
}

// Zooms while the image point under anchor stays where it is. That point has to be taken before
// zoom_ changes, and pan_ cleared before toCanvas, so that the difference is the new pan. With a
// canvas 400 wide and an image of 100 pixels, fitted at scale 4, anchor 300 is image x 75; at zoom
// 2 it would land on 400, so the pan becomes -100.
void ImageCanvas::setZoom(double zoom, QPointF anchor) {
  const QPointF fixed = toImage(anchor);
  zoom_ = std::clamp(zoom, kMinZoom, kMaxZoom);
  pan_ = {};
  pan_ = anchor - toCanvas(fixed);
  update();
  emit viewChanged();
}

void ImageCanvas::actualPixels() {
  if (!currentImage()) return;
  // scale() is the fit times zoom_, so zoom_ / scale() is 1 / fit and brings the scale to 1: a fit
  // of 4 asks for zoom 0.25. The clamp in setZoom still applies.
  setZoom(zoom_ / scale(), QPointF(width() / 2.0, height() / 2.0));
}

void ImageCanvas::fitToWindow() {
  zoom_ = 1.0;
  pan_ = {};
  update();
  emit viewChanged();
}

const SeriesImage* ImageCanvas::currentImage() const {
  if (!viewer_) return nullptr;
  const int k = displayedImage();
  if (k < 0 || static_cast<std::size_t>(k) >= viewer_->pixList().size()) return nullptr;
  const SeriesImage* image = viewer_->pixList()[static_cast<std::size_t>(k)].get();
  return image && image->pwidth() > 0 && image->pheight() > 0 ? image : nullptr;
}

RoiList* ImageCanvas::currentList() const {
  if (!viewer_) return nullptr;
  const int k = displayedImage();
  if (k < 0 || static_cast<std::size_t>(k) >= viewer_->roiList().size()) return nullptr;
  return &viewer_->roiList()[static_cast<std::size_t>(k)];
}

// Canvas pixels per image pixel. The lower bound on the fit keeps the result above zero, since
// toImage divides by it.
double ImageCanvas::scale() const {
  const SeriesImage* image = currentImage();
  if (!image) return 1.0;
  const double fit =
      std::min(width() / static_cast<double>(image->pwidth()), height() / static_cast<double>(image->pheight()));
  return std::max(fit, 1e-6) * zoom_;
}

QPointF ImageCanvas::imageOrigin() const {
  const SeriesImage* image = currentImage();
  if (!image) return pan_;
  const double s = scale();
  return QPointF(width() / 2.0 - s * image->pwidth() / 2.0, height() / 2.0 - s * image->pheight() / 2.0) + pan_;
}

QPointF ImageCanvas::toImage(QPointF canvasPoint) const { return (canvasPoint - imageOrigin()) / scale(); }

QPointF ImageCanvas::toCanvas(QPointF imagePoint) const { return imageOrigin() + imagePoint * scale(); }

QPointF ImageCanvas::clampToImage(QPointF p) const {
  const SeriesImage* image = currentImage();
  if (!image) return p;
  return {std::clamp(p.x(), 0.0, static_cast<double>(image->pwidth())),
          std::clamp(p.y(), 0.0, static_cast<double>(image->pheight()))};
}

void ImageCanvas::refresh() {
  cacheValid_ = false;
  update();
}

void ImageCanvas::setNotice(const QString& notice) {
  if (notice == notice_) return;
  notice_ = notice;
  update();
}

// Rebuilds the picture only when cacheValid_ was cleared or the size differs. Without a plane
// cache_ is emptied, and as an empty picture fails the size test, it is built once the plane is
// there.
const QImage& ImageCanvas::displayImage() {
  const SeriesImage* image = currentImage();
  if (!image || !image->hasPlane()) {
    cache_ = QImage();
    return cache_;
  }
  if (cacheValid_ && cache_.width() == image->pwidth() && cache_.height() == image->pheight()) return cache_;
  cacheValid_ = true;
  cache_ = QImage(image->pwidth(), image->pheight(), QImage::Format_Grayscale8);
  if (cache_.isNull()) return cache_;
  // Maps the window onto 0 to 255: width 400 and level 40 give lo -160 and gain 0.6375, so a value
  // of 40 becomes 127.5 and is stored as 127.
  const double lo = windowLevel_ - windowWidth_ / 2;
  const double gain = 255.0 / windowWidth_;
  const float* plane = image->fImage();
  // The baseline of a displayed subtraction, when it has the image's size.
  const float* base = nullptr;
  if (const int b = subtractedImage(); b >= 0) {
    const SeriesImage* baseline = viewer_->pixList()[static_cast<std::size_t>(b)].get();
    if (baseline && baseline->hasPlane() && baseline->pwidth() == image->pwidth() &&
        baseline->pheight() == image->pheight())
      base = baseline->fImage();
  }
  for (int i = 0; i < image->pheight(); ++i) {
    uchar* line = cache_.scanLine(i);
    const std::size_t offset = static_cast<std::size_t>(i) * static_cast<std::size_t>(image->pwidth());
    const float* row = plane + offset;
    const float* baseRow = base ? base + offset : nullptr;
    for (int j = 0; j < image->pwidth(); ++j) {
      const double value =
          baseRow ? static_cast<double>(row[j]) - static_cast<double>(baseRow[j]) : static_cast<double>(row[j]);
      const double g = (value - lo) * gain;
      // NaN is turned to black by hand, as clamp would pass it on and converting it to uchar is
      // undefined.
      line[j] = std::isnan(g) ? 0 : static_cast<uchar>(std::clamp(g, 0.0, 255.0));
    }
  }
  return cache_;
}

void ImageCanvas::setOverlayPainter(OverlayPainter painter) {
  overlay_ = std::move(painter);
  update();
}

// Paints back to front, so the order of the blocks decides what covers what. ROI corners are
// converted to canvas points first, which keeps line widths, handles and labels the same size at
// any zoom.
void ImageCanvas::paintEvent(QPaintEvent* /*event*/) {
  QPainter p(this);
  p.fillRect(rect(), QColor(18, 18, 22));
  const SeriesImage* image = currentImage();
  if (!image) {
    p.setPen(QColor(170, 170, 170));
    p.drawText(rect(), Qt::AlignCenter, viewer_ ? tr("No image") : tr("File > Open folder, or Open demo series"));
    return;
  }
  const QImage& shown = displayImage();
  const QRectF target(imageOrigin(), QSizeF(image->pwidth() * scale(), image->pheight() * scale()));
  p.drawImage(target, shown);
  if (overlay_) overlay_(p, target, *image);

  p.setRenderHint(QPainter::Antialiasing);
  RoiFamilies ownFamilies;
  RoiFamilies& families = families_ ? *families_ : ownFamilies;
  const std::vector<SliceFamily> slice = sliceFamilies(*viewer_, families);
  QFont font = p.font();
  font.setPixelSize(12);
  font.setBold(true);
  p.setFont(font);
  if (const RoiList* list = currentList()) {
    for (const RoiPtr& roi : *list) {
      if (!roi) continue;
      const bool selected = viewer_->isSelected(roi);
      const int familyId = families.familyOf(roi);
      if (families.isHidden(familyId)) continue;
      const SliceFamily* family = findFamily(slice, familyId);
      const QColor colour = family ? family->colour : families.colourOf(familyId);
      QPolygonF outline;
      for (const QPointF& q : roiOutline(*roi)) outline << toCanvas(q);
      // A copy whose match is doubtful is dashed red, with the reason beside its name.
      const bool doubtful = roi->matchQuality() && roi->matchQuality()->doubtful;
      const QColor line = doubtful ? kDoubtfulColour : colour;
      // The selection is a light halo under the ROI's own colour, which it keeps.
      if (selected) {
        p.setPen(QPen(QColor(255, 255, 255, 150), 6.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPolygon(outline);
      }
      QPen pen(line, selected || doubtful ? 2.5 : 1.5);
      if (doubtful || (roi->type() != kRectangleRoi && roi->type() != kOvalRoi && roi->type() != kPencilRoi))
        pen.setStyle(Qt::DashLine);
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawPolygon(outline);
      const QRectF box = outline.boundingRect();
      if (selected) {
        p.setPen(QPen(Qt::white, 1.0));
        p.setBrush(colour);
        for (QPointF c : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()}) {
          p.drawRect(QRectF(c - QPointF(2.5, 2.5), QSizeF(5, 5)));
        }
      }
      QString label = family && (!roi->name().empty() || family->sharedBy > 1) ? family->label : QString();
      if (doubtful) label += (label.isEmpty() ? QString() : QStringLiteral("  ")) + doubtfulLabel(*roi->matchQuality());
      if (!label.isEmpty()) {
        QPainterPath path;
        path.addText(box.topLeft() + QPointF(0, -4), font, label);
        p.strokePath(path, QPen(QColor(0, 0, 0, 200), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.fillPath(path, line);
      }
    }
  }
  if (!notice_.isEmpty()) {
    QFont bold = p.font();
    bold.setPixelSize(13);
    p.setFont(bold);
    const QRectF box =
        p.fontMetrics()
            .boundingRect(rect().adjusted(8, 8, -8, -8), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, notice_)
            .adjusted(-6, -4, 6, 4);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(120, 50, 0, 220));
    p.drawRoundedRect(box, 4, 4);
    p.setPen(QColor(255, 200, 120));
    p.drawText(box.adjusted(6, 4, -6, -4), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, notice_);
  }
  // The shape being drawn.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(120, 255, 120), 1.5, Qt::DashLine));
  if (drag_ == Drag::Shape) {
    const QRectF box = QRectF(toCanvas(pressImage_), toCanvas(lastImage_)).normalized();
    if (tool_ == RoiTool::Oval) {
      p.drawEllipse(box);
    } else {
      p.drawRect(box);
    }
  } else if (drag_ == Drag::Pencil) {
    QPolygonF line;
    for (const QPointF& q : pencil_) line << toCanvas(q);
    p.drawPolyline(line);
  }
}

void ImageCanvas::reportCursor(QPointF canvasPoint) {
  cursor_ = canvasPoint;
  emit cursorMoved();
}

// Searches from the end of the list, because paintEvent draws in list order and the last ROI lies
// on top. Hidden families cannot be hit. A point counts when it is inside the outline or within 4
// canvas pixels of an edge, which is 2 image pixels at scale 2.
RoiPtr ImageCanvas::roiAt(QPointF imagePoint) const {
  const RoiList* list = currentList();
  if (!list) return nullptr;
  const double tolerance = kHitTolerance / scale();
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if (!*it || (families_ && families_->isHidden(families_->familyOf(*it)))) continue;
    const QPolygonF outline = roiOutline(**it);
    if (outline.isEmpty()) continue;
    if (outline.size() >= 3 && outline.containsPoint(imagePoint, Qt::OddEvenFill)) return *it;
    for (qsizetype k = 0; k < outline.size(); ++k) {
      if (distanceToSegment(imagePoint, outline[k], outline[(k + 1) % outline.size()]) <= tolerance) return *it;
    }
  }
  return nullptr;
}

// Removes selected ROIs from the displayed image's list only; when none of them is there, it
// returns without reporting an edit.
void ImageCanvas::deleteSelected() {
  RoiList* list = currentList();
  if (!list) return;
  const auto selected = viewer_->selectedROIs();
  const auto before = list->size();
  std::erase_if(*list,
                [&](const RoiPtr& roi) { return std::find(selected.begin(), selected.end(), roi) != selected.end(); });
  if (list->size() == before) return;
  for (const RoiPtr& roi : selected) {
    if (std::find(list->begin(), list->end(), roi) == list->end()) viewer_->deselectROI(roi);
  }
  edited(RoiEdit::Delete,
         before - list->size() == 1 ? tr("Delete ROI") : tr("Delete %1 ROIs").arg(before - list->size()));
}

void ImageCanvas::edited(RoiEdit edit, const QString& what) {
  if (viewer_) viewer_->needsDisplayUpdate();
  emit roisEdited(edit, what);
}

void ImageCanvas::addRoi(const RoiPtr& roi, const QString& what) {
  RoiList* list = currentList();
  if (!list) return;
  list->push_back(roi);
  viewer_->selectROI(roi, true);
  edited(RoiEdit::Draw, what);
}

// The size is tested in canvas pixels, after clamping: at scale 10 a side of 0.3 image pixels is
// enough, at scale 1 it takes 3. A box wholly outside the image collapses to a line or a point and
// is dropped.
void ImageCanvas::finishShape() {
  const SeriesImage* image = currentImage();
  const QPointF a = clampToImage(pressImage_);
  const QPointF b = clampToImage(lastImage_);
  const QRectF canvasBox = QRectF(toCanvas(a), toCanvas(b)).normalized();
  if (!image || canvasBox.width() < kMinShape || canvasBox.height() < kMinShape) return;
  const QRectF box = QRectF(a, b).normalized();
  const bool oval = tool_ == RoiTool::Oval;
  RoiPtr roi = roiOnImage(oval ? kOvalRoi : kRectangleRoi, *image);
  if (oval) {
    roi->setROIRect({box.center().x(), box.center().y(), box.width(), box.height()});
  } else {
    roi->setROIRect({box.x(), box.y(), box.width(), box.height()});
  }
  addRoi(roi, oval ? tr("Draw oval") : tr("Draw rectangle"));
}

// The area is scaled to canvas pixels before it is compared with 9, the square of kMinShape: at
// scale 2 an area of 2 gives 8 and is dropped, 3 gives 12 and is kept.
void ImageCanvas::finishPencil() {
  const SeriesImage* image = currentImage();
  // A pencil needs a closed shape with an area; a click or a line is no ROI.
  if (!image || pencil_.size() < 3 || std::abs(polygonArea(pencil_)) * scale() * scale() < kMinShape * kMinShape)
    return;
  PointList points;
  for (const QPointF& q : pencil_) points.push_back(MyPoint::point(q.x(), q.y()));
  RoiPtr roi = roiOnImage(kPencilRoi, *image);
  roi->setPoints(std::move(points));
  addRoi(roi, tr("Draw pencil ROI"));
}

void ImageCanvas::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A fitted image scales with the canvas: the zoom read-out changes with it.
  emit viewChanged();
}

// Right and middle buttons work with any tool; the left one needs a displayed image. The press
// points and movedBy_ must be set afresh here, as the moves that follow are measured from them.
void ImageCanvas::mousePressEvent(QMouseEvent* event) {
  emit activated();
  setFocus(Qt::MouseFocusReason);
  const QPointF pos = event->position();
  pressCanvas_ = lastCanvas_ = pos;
  pressImage_ = lastImage_ = toImage(pos);
  movedBy_ = {};
  moved_ = false;
  if (!viewer_) return;
  if (event->button() == Qt::RightButton) {
    drag_ = Drag::WindowLevel;
    startWidth_ = windowWidth_;
    startLevel_ = windowLevel_;
    return;
  }
  if (event->button() == Qt::MiddleButton) {
    drag_ = Drag::Pan;
    return;
  }
  if (event->button() != Qt::LeftButton || !currentImage()) return;
  switch (tool_) {
    case RoiTool::Select: {
      const RoiPtr hit = roiAt(pressImage_);
      // Shift toggles the ROI that was hit. On empty ground, unlike a plain click, it keeps the
      // selection and starts no pan.
      if (event->modifiers() & Qt::ShiftModifier) {
        if (hit && viewer_->isSelected(hit)) {
          viewer_->deselectROI(hit);
        } else if (hit) {
          viewer_->selectROI(hit, false);
        }
        drag_ = hit ? Drag::Move : Drag::None;
        edited(RoiEdit::Selection);
        return;
      }
      if (!hit) {
        if (!viewer_->selectedROIs().empty()) {
          viewer_->deselectAll();
          edited(RoiEdit::Selection);
        }
        drag_ = Drag::Pan;
        return;
      }
      // A ROI already selected is left as it is, so that dragging one of several moves them all.
      if (!viewer_->isSelected(hit)) {
        viewer_->selectROI(hit, true);
        edited(RoiEdit::Selection);
      }
      drag_ = Drag::Move;
      return;
    }
    case RoiTool::Rectangle:
    case RoiTool::Oval:
      drag_ = Drag::Shape;
      return;
    case RoiTool::Pencil:
      drag_ = Drag::Pencil;
      pencil_.clear();
      pencil_ << clampToImage(pressImage_);
      return;
  }
}

void ImageCanvas::mouseMoveEvent(QMouseEvent* event) {
  const QPointF pos = event->position();
  reportCursor(pos);
  const QPointF image = toImage(pos);
  if (QLineF(pos, pressCanvas_).length() >= 1.0) moved_ = true;
  switch (drag_) {
    case Drag::None:
      break;
    case Drag::Pan:
      pan_ += pos - lastCanvas_;
      update();
      emit viewChanged();
      break;
    case Drag::WindowLevel: {
      // Right-drag: sideways widens the window, downwards raises the level.
      const QPointF d = pos - pressCanvas_;
      // A drag of 200 canvas pixels changes the width by its starting value: from 400, 100 pixels
      // to the right give 600. As it is measured from the press, dragging back restores the start.
      const double unit = std::max(startWidth_, 1e-6) / 200.0;
      setWindowLevel(startWidth_ + d.x() * unit, startLevel_ + d.y() * unit);
      break;
    }
    case Drag::Move: {
      // By whole pixels from where the drag began, as the move buttons move.
      const QPointF total(std::round(image.x() - pressImage_.x()), std::round(image.y() - pressImage_.y()));
      // Only the difference from what was already moved is applied; rounding each small step by
      // itself would lose a slow drag. From a press at 10.0, a move to 10.6 gives total 1 and
      // moves by 1; going on to 11.4 still gives 1, so d is null and nothing moves.
      const QPointF d = total - movedBy_;
      movedBy_ = total;
      if (d.isNull()) break;
      if (RoiList* list = currentList()) {
        for (const RoiPtr& roi : *list) {
          if (viewer_->isSelected(roi)) roi->roiMove({d.x(), d.y()}, true);
        }
      }
      update();
      break;
    }
    case Drag::Shape:
      update();
      break;
    case Drag::Pencil:
      if (QLineF(toCanvas(pencil_.back()), pos).length() >= kPencilSpacing) {
        pencil_ << clampToImage(image);
        update();
      }
      break;
  }
  lastCanvas_ = pos;
  lastImage_ = image;
}

// drag_ is cleared before the shape is finished, so listeners to the edit find no drag in
// progress. Whether a ROI came of the drawing is read from the list's length: unchanged means it
// was dropped, and a hint is emitted.
void ImageCanvas::mouseReleaseEvent(QMouseEvent* event) {
  lastCanvas_ = event->position();
  lastImage_ = toImage(lastCanvas_);
  const Drag finished = drag_;
  drag_ = Drag::None;
  switch (finished) {
    case Drag::Move:
      if (moved_) edited(RoiEdit::Move, tr("Move ROI"));
      break;
    case Drag::Shape:
    case Drag::Pencil: {
      const RoiList* list = currentList();
      const std::size_t before = list ? list->size() : 0;
      if (finished == Drag::Shape) {
        finishShape();
      } else {
        pencil_ << clampToImage(lastImage_);
        finishPencil();
        pencil_.clear();
      }
      if (list && list->size() == before) {
        const SeriesImage* shown = currentImage();
        const bool outside = shown && !(pressImage_.x() >= 0 && pressImage_.y() >= 0 &&
                                        pressImage_.x() < shown->pwidth() && pressImage_.y() < shown->pheight());
        emit hint(outside ? tr("Nothing drawn: the drawing started outside the image; start it on the image.")
                          : tr("Nothing drawn: the shape has no area; drag wider."));
      }
      break;
    }
    default:
      break;
  }
  update();
}

// A usual wheel notch is 120 units: 240 with Ctrl zooms by 1.25 twice, 1.5625 in all, around the
// pointer. Without Ctrl, turning the wheel forwards goes back in time, hence the minus.
void ImageCanvas::wheelEvent(QWheelEvent* event) {
  const int steps = event->angleDelta().y() / 120;
  if (steps == 0) return;
  if (event->modifiers() & Qt::ControlModifier) {
    setZoom(zoom_ * std::pow(1.25, steps), event->position());
  } else {
    stepTime(-steps);
  }
  event->accept();
}

void ImageCanvas::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Left:
      stepTime(-1);
      break;
    case Qt::Key_Right:
      stepTime(1);
      break;
    case Qt::Key_Up:
      stepSlice(-1);
      break;
    case Qt::Key_Down:
      stepSlice(1);
      break;
    case Qt::Key_PageUp:
      stepTime(-10);
      break;
    case Qt::Key_PageDown:
      stepTime(10);
      break;
    case Qt::Key_Home:
      stepTime(INT16_MIN);
      break;
    case Qt::Key_End:
      stepTime(INT16_MAX);
      break;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
      deleteSelected();
      break;
    case Qt::Key_Escape:
      drag_ = Drag::None;
      pencil_.clear();
      update();
      break;
    default:
      QWidget::keyPressEvent(event);
      return;
  }
  event->accept();
}

void ImageCanvas::leaveEvent(QEvent* /*event*/) {
  cursor_.reset();
  emit cursorMoved();
}

// Replaces Qt's default, which would treat this as another press. The drag is cleared so that the
// release that follows does no more than repaint.
void ImageCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !viewer_ || !currentImage()) return;
  drag_ = Drag::None;
  if (const RoiPtr hit = roiAt(toImage(event->position()))) {
    viewer_->selectROI(hit, true);
    edited(RoiEdit::Selection);
    emit roiDoubleClicked(hit);
  }
}

// Stays in the slice and stops at both ends: from time 15 of 20 (counted from 0), 10 steps on give
// 19, and the huge steps of Home and End land on the first and last time. The inner max keeps the
// upper bound at 0 or more, as clamp needs.
void ImageCanvas::stepTime(int steps) {
  if (!viewer_) return;
  const SliceTimeIndex index(*viewer_);
  const SeriesPosition at = index.position(displayedImage());
  const long time = std::clamp<long>(static_cast<long>(at.time) + steps, 0, std::max(at.timeCount - 1, 0));
  setDisplayedImage(index.image(at.slice, static_cast<int>(time)));
}

void ImageCanvas::stepSlice(int steps) {
  if (!viewer_) return;
  const SliceTimeIndex index(*viewer_);
  const SeriesPosition at = index.position(displayedImage());
  setDisplayedImage(index.image(std::clamp(at.slice + steps, 0, std::max(at.sliceCount - 1, 0)), at.time));
}

// Floors rather than truncates, so that -0.3 becomes -1 and is refused, not taken for column 0.
// The range test is written as a negation, which also refuses NaN. The value is the image's own
// pixel, even while a subtraction is displayed.
std::optional<CursorPixel> ImageCanvas::cursorPixel() const {
  const SeriesImage* image = currentImage();
  if (!image || !image->hasPlane() || !cursor_) return std::nullopt;
  const QPointF q = toImage(*cursor_);
  const double fx = std::floor(q.x());
  const double fy = std::floor(q.y());
  if (!(fx >= 0 && fy >= 0 && fx < image->pwidth() && fy < image->pheight())) return std::nullopt;
  const int column = static_cast<int>(fx);
  const int row = static_cast<int>(fy);
  return CursorPixel{column, row,
                     image->fImage()[static_cast<std::size_t>(row) * static_cast<std::size_t>(image->pwidth()) +
                                     static_cast<std::size_t>(column)]};
}

}  // namespace vantrel
