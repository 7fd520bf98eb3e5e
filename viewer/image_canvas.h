#pragma once

// The image view of a desktop viewer: draws a ViewerController's displayed image and its
// ROIs, and turns the mouse and keys into the host layer's operations.

#include <QImage>
#include <QPointF>
#include <QPolygonF>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "host/viewer_controller.h"

namespace vantrel {

enum class RoiTool { Select, Rectangle, Oval, Pencil };
/// What kind of ROI edit the user made, for what follows it (the script recorder): the
/// edit's name is for people, and translated.
enum class RoiEdit { Selection, Draw, Move, Delete };

class RoiFamilies;
class PlaneCache;

/// The pixel under the cursor and its value.
struct CursorPixel {
  int column = 0;
  int row = 0;
  double value = 0.0;
};

/// The ROI's outline in image coordinates (pixels): a rectangle's corners, an oval as a
/// polygon, a pencil's points; other types by their rect as a rectangle.
QPolygonF roiOutline(const ROI& roi);

/// Window and level from the data: the 1st and 99th percentiles of the finite pixels of
/// every image (an even sample), as width and centre. Width 1 around the value for flat
/// data; (1, 0) without pixels. With `planes`, also of the images whose planes are not
/// in memory (as the cache decodes them).
std::pair<double, double> dataWindowLevel(const ViewerController& viewer, PlaneCache* planes = nullptr);

/// The sample of dataWindowLevel: every stride-th pixel of the series in display order,
/// taken from the images in any order.
class WindowSample {
 public:
  explicit WindowSample(const std::vector<ImagePtr>& images);
  void add(std::size_t index, const float* plane);
  std::pair<double, double> windowLevel();

 private:
  std::vector<std::size_t> base_;  // each image: its first pixel's place in the series
  std::size_t stride_ = 1;
  std::vector<float> sample_;
};

class ImageCanvas : public QWidget {
  Q_OBJECT

 public:
  explicit ImageCanvas(QWidget* parent = nullptr);
  ~ImageCanvas() override;

  /// Shows `viewer` (or nothing): window and level from its data, zoom to fit. The canvas
  /// repaints whenever the viewer asks for a display update.
  void setViewer(ViewerPtr viewer);
  const ViewerPtr& viewer() const { return viewer_; }
  /// The planes of the viewer's series not all in memory: each image shown is decoded
  /// first, and not shown when that fails (planesMissing says why). Not owned.
  void setPlanes(PlaneCache* planes) { planes_ = planes; }

  /// Where the labels and colours of ROIs come from; the canvas does not own it.
  void setFamilies(RoiFamilies* families) { families_ = families; }

  void setTool(RoiTool tool);
  RoiTool tool() const { return tool_; }

  /// Shows image `index` (clamped to the series) through the viewer.
  void setDisplayedImage(int index);
  int displayedImage() const;
  int imageCount() const;
  /// Steps through the time points of the displayed slice location (clamped).
  void stepTime(int steps);
  /// Steps to the same time point of another slice location (clamped).
  void stepSlice(int steps);
  /// The pixel under the cursor in the image displayed now, if the cursor is over one.
  std::optional<CursorPixel> cursorPixel() const;

  double windowWidth() const { return windowWidth_; }
  double windowLevel() const { return windowLevel_; }
  /// Limits: the width is kept at least 1e-6.
  void setWindowLevel(double width, double level);
  /// Window and level from the data again.
  void resetWindowLevel();

  /// 1 shows the whole image fitted into the canvas.
  double zoom() const { return zoom_; }
  /// Screen pixels per image pixel: 1 is 1:1.
  double pixelScale() const { return scale(); }
  /// 1:1, one screen pixel per image pixel, about the canvas's centre.
  void actualPixels();
  /// Zooms keeping the image point under `anchor` (canvas coordinates) where it is.
  /// Limits: 0.1 to 64.
  void setZoom(double zoom, QPointF anchor);
  QPointF pan() const { return pan_; }
  /// Zoom 1, no pan.
  void fitToWindow();

  /// Canvas point to image coordinates (pixels), and back.
  QPointF toImage(QPointF canvasPoint) const;
  QPointF toCanvas(QPointF imagePoint) const;

  /// The top-most ROI of the displayed image at an image point (inside it or within a
  /// few screen pixels of its outline), or null.
  RoiPtr roiAt(QPointF imagePoint) const;
  /// Removes the selected ROIs of the displayed image.
  void deleteSelected();
  /// Redraws from the viewer, re-reading the pixel plane (which commands may replace).
  void refresh();
  /// Displayed subtraction: each image is shown minus the image at time point
  /// `baselineTime` (from 0) of its own slice location; none for the plain images. Only
  /// what is shown changes: the planes, the figures and what the plug-in reads stay.
  void setSubtraction(std::optional<int> baselineTime);
  std::optional<int> subtraction() const { return subtraction_; }
  /// The image the displayed one is shown minus, or -1 without subtraction.
  int subtractedImage() const;

  /// A warning drawn over the image's top left corner (e.g. that its pixels were
  /// replaced); empty for none.
  void setNotice(const QString& notice);
  /// Draws over the displayed image (`target`: where its pixels lie on the canvas) before
  /// the ROIs; none for nothing. It draws only: the image data stay as they are.
  using OverlayPainter = std::function<void(QPainter& painter, const QRectF& target, const SeriesImage& image)>;
  void setOverlayPainter(OverlayPainter painter);
  const QString& notice() const { return notice_; }

 signals:
  /// Something the user should know about what the last gesture did not do.
  void hint(const QString& text);
  /// An image could not be shown: its planes could not be decoded again.
  void planesMissing(const QString& message);
  /// The displayed image changed.
  void imageChanged(int index);
  /// The cursor moved over the canvas or left it.
  void cursorMoved();
  /// Window, level, zoom or pan changed.
  void viewChanged();
  /// ROIs were added, moved, removed or selected by the user; `what` names the edit
  /// ("Draw oval", "Move ROI"), empty when only the selection changed.
  void roisEdited(RoiEdit edit, const QString& what);
  /// The user double-clicked an ROI (it is selected now).
  void roiDoubleClicked(const RoiPtr& roi);
  /// The user pressed into the canvas, which makes its viewer the front-most.
  void activated();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  enum class Drag { None, Pan, WindowLevel, Move, Shape, Pencil };

  const SeriesImage* currentImage() const;
  RoiList* currentList() const;
  double scale() const;
  QPointF imageOrigin() const;
  QPointF clampToImage(QPointF p) const;
  const QImage& displayImage();
  void reportCursor(QPointF canvasPoint);
  void finishShape();
  void finishPencil();
  void addRoi(const RoiPtr& roi, const QString& what);
  void edited(RoiEdit edit, const QString& what = {});

  ViewerPtr viewer_;
  PlaneCache* planes_ = nullptr;
  OverlayPainter overlay_;
  RoiFamilies* families_ = nullptr;
  QString notice_;
  std::optional<QPointF> cursor_;  // canvas point of the cursor while it is over the canvas
  RoiTool tool_ = RoiTool::Select;
  double windowWidth_ = 1.0;
  std::optional<int> subtraction_;
  QPointF movedBy_;  // whole pixels the selected ROIs moved since the drag began
  double windowLevel_ = 0.0;
  double zoom_ = 1.0;
  QPointF pan_;

  QImage cache_;
  bool cacheValid_ = false;

  Drag drag_ = Drag::None;
  QPointF pressCanvas_;
  QPointF lastCanvas_;
  QPointF pressImage_;
  QPointF lastImage_;
  double startWidth_ = 1.0;
  double startLevel_ = 0.0;
  bool moved_ = false;
  QPolygonF pencil_;
};

}  // namespace vantrel
