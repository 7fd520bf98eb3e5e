/*
 * Draws the result pictures with QPainter into in-memory QImages: a montage of one slice location
 * with its ROIs, time-intensity curves, tracer-kinetic fits and colour maps. The render functions
 * ask preparePictures for a Qt application before they paint, and hand back a null image when
 * there is nothing to draw or drawing cannot be had. encodePng turns a null image into an error,
 * which is how such a failure reaches the callers of the write functions. ROI families and curves
 * take their colours from one palette by number, so the montage and the curve picture agree.
 */
#include "results/pictures.h"

#include <QBuffer>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/file_writer.h"
#include "base/threads.h"
#include "host/limits.h"
#include "host/numbers.h"
#include "host/roi_family.h"
#include "results/order_statistics.h"
#include "results/pk_results.h"
#include "results/png_rgb.h"
#include "results/qt_messages.h"
#include "results/roi_statistics.h"

namespace vantrel {

namespace {

const QColor kPalette[] = {
    {255, 140, 26}, {30, 160, 255},  {235, 60, 170}, {60, 190, 75},
    {230, 50, 50},  {150, 100, 240}, {0, 185, 185},  {190, 150, 30},
};

// Wraps round after the eighth colour: k = 8 is drawn like k = 0, so families eight apart look
// alike.
QColor colourOf(std::size_t k) { return kPalette[k % (sizeof kPalette / sizeof kPalette[0])]; }

// The length is passed along, so a zero byte inside the string does not end it; bytes that are not
// valid UTF-8 come out as replacement characters.
QString text(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A name or reason as drawn: its first kMaxLabelCharacters characters, then an ellipsis.
// Outside text may be of any length, and Qt lays out and outlines every glyph it is given.
QString labelText(std::string_view s) {
  // The cut may split a character, but the 4 spare bytes place that character past the limit,
  // where truncate drops it. With a limit of 10, at most 44 bytes are read, and a longer text
  // still decodes to more than 10 units, so it is seen as too long below.
  const std::size_t room = 4 * static_cast<std::size_t>(kMaxLabelCharacters) + 4;  // UTF-8: at most 4 bytes each
  QString out = QString::fromUtf8(s.data(), static_cast<qsizetype>(std::min(s.size(), room)));
  // Qt counts UTF-16 units, so a character outside the basic plane, such as an emoji, counts as
  // two here.
  if (out.size() <= kMaxLabelCharacters) return out;
  out.truncate(kMaxLabelCharacters);
  // The truncation can fall between the two halves of a surrogate pair; a lone first half is no
  // character, so it goes too.
  if (out.back().isHighSurrogate()) out.chop(1);
  return out + QChar(0x2026);
}

QString displayName(const std::string& name) { return name.empty() ? QStringLiteral("(unnamed)") : labelText(name); }

// Sized in pixels, not points, because the layouts below are fixed in pixels and must not depend
// on a screen's resolution. Qt substitutes another font when this family is not installed.
QFont uiFont(int pixels, bool bold = false) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// The images at the displayed image's slice location, in list order.
std::vector<std::size_t> displayedSlice(const ViewerController& viewer, double& sliceLocation) {
  // Returns an empty list, with sliceLocation left as it was, when there is no displayed image.
  // The indexes it does return belong to non-null images, which the callers rely on when they
  // dereference pixList()[k] untested.
  std::vector<std::size_t> indexes;
  const auto& images = viewer.pixList();
  // A negative current index is taken as image 0 rather than wrapping to a huge unsigned number.
  const auto shown = static_cast<std::size_t>(std::max<int>(viewer.imageView().curImage(), 0));
  if (shown >= images.size() || !images[shown]) return indexes;
  sliceLocation = images[shown]->sliceLocation();
  // Locations are compared exactly, without a tolerance, so images belong together only when they
  // carry the very same value as the displayed one.
  for (std::size_t k = 0; k < images.size(); ++k) {
    if (images[k] && images[k]->sliceLocation() == sliceLocation) indexes.push_back(k);
  }
  return indexes;
}

// The curves of the slice location's ROIs, from the statistics of those ROIs only; curve k
// is the family that FamilyNumbering numbers k + 1 over these images.
std::vector<TimeIntensityCurve> sliceCurves(const ViewerController& viewer, const std::vector<std::size_t>& indexes,
                                            double sliceLocation) {
  std::vector<RoiStatisticsRow> rows;
  // The numbering lives for this one call and depends on the visiting order, so the indexes must
  // come in the same order as those given to FamilyColours, or the two pictures would disagree on
  // colours.
  FamilyNumbering families;
  for (auto k : indexes) {
    for (const auto& roi : viewer.roiList()[k]) {
      if (!roi) continue;
      rows.push_back(roiStatistics(*roi, *viewer.pixList()[k], static_cast<std::int32_t>(k)));
      // roiStatistics sees one ROI on one image and cannot know which family it belongs to across
      // the series, so the number is filled in here.
      rows.back().family = families.number(*roi);
    }
  }
  return timeIntensityCurves(rows, sliceLocation);
}

// Each family's colour, in the order the curves give them (first appearance over the
// slice's images in index order), so both pictures use the same colours; no statistics
// needed. ROIs of families the slice lacks are white.
class FamilyColours {
 public:
  // Family numbers start at 1, hence the minus 1: family 1 takes palette entry 0, as curve 0 does.
  // Null entries are skipped, so a later lookup never meets one.
  FamilyColours(const ViewerController& viewer, const std::vector<std::size_t>& indexes) {
    FamilyNumbering families;
    for (auto k : indexes) {
      for (const auto& roi : viewer.roiList()[k]) {
        if (roi) colours_.emplace(roi.get(), colourOf(static_cast<std::size_t>(families.number(*roi) - 1)));
      }
    }
  }
  // Read only once made: the tiles are drawn on several threads.
  QColor operator()(const ROI& roi) const {
    // Uses find, not operator[], because a lookup must not insert into a map that several threads
    // are reading.
    const auto it = colours_.find(&roi);
    return it == colours_.end() ? QColor(Qt::white) : it->second;
  }

 private:
  // Keyed by address and owning nothing: the table is good only as long as the viewer keeps the
  // same ROI objects.
  std::unordered_map<const ROI*, QColor> colours_;
};

// Text with a dark halo, readable on any image.
void haloText(QPainter& p, QPointF baseline, const QString& s, const QFont& font, const QColor& colour) {
  // The text is turned into outlines so that it can be stroked and filled separately. The stroke
  // must come first: the 3 px pen is centred on the outline, so the fill covers its inner half and
  // 1.5 px of dark remains around the letters.
  QPainterPath path;
  path.addText(baseline, font, s);
  // Saved and restored so that the antialiasing switched on here does not leak into what the
  // caller draws next.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.strokePath(path, QPen(QColor(0, 0, 0, 200), 3.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.fillPath(path, colour);
  p.restore();
}

// Halo text drawn once into a small picture and stamped wherever it recurs: the copies of
// one ROI carry the same name on every tile, and stroking a text path is slow.
class LabelStamps {
 public:
  void draw(QPainter& p, QPointF baseline, const QString& s, const QFont& font, const QColor& colour) {
    // The key holds what decides the look: text, colour with its alpha, and font. Without the
    // colour, two families of the same name would share the first one's stamp. The zero characters
    // keep the three parts from running together.
    const QString key = s + QChar(0) + colour.name(QColor::HexArgb) + QChar(0) + font.key();
    auto it = stamps_.find(key);
    if (it == stamps_.end()) {
      const QFontMetricsF metrics(font);
      // Room on each side for the halo's 1.5 px and for glyphs that reach a little past their
      // advance width; without it the stamp would cut them off.
      const int margin = 3;
      QImage stamp(static_cast<int>(std::ceil(metrics.horizontalAdvance(s))) + 2 * margin,
                   static_cast<int>(std::ceil(metrics.height())) + 2 * margin, QImage::Format_ARGB32_Premultiplied);
      if (stamp.isNull()) {  // no memory for it: drawn in place
        haloText(p, baseline, s, font, colour);
        return;
      }
      // A new QImage holds undefined pixels, so it must be cleared before anything is painted on
      // it.
      stamp.fill(Qt::transparent);
      QPainter sp(&stamp);
      haloText(sp, QPointF(margin, margin + metrics.ascent()), s, font, colour);
      // The painter has to let go of the image before the image is moved into the map.
      sp.end();
      it = stamps_.emplace(key, Stamp{std::move(stamp), QPointF(margin, margin + metrics.ascent())}).first;
    }
    // The stored baseline is where the text starts inside the stamp. With an ascent of 11 it is
    // (3, 14), so text wanted at (50, 40) puts the stamp's corner at (47, 26).
    p.drawImage(baseline - it->second.baseline, it->second.image);
  }

 private:
  struct Stamp {
    QImage image;
    QPointF baseline;
  };
  std::map<QString, Stamp> stamps_;
};

// The grey range of a picture: lo is drawn black and hi white. Code that makes one keeps hi above
// lo, because windowed divides by their difference.
struct Window {
  double lo = 0.0;
  double hi = 1.0;
};

// 1st and 99th percentiles of the finite pixels, from an even sample of at most ~1M.
Window percentileWindow(const ViewerController& viewer, const std::vector<std::size_t>& indexes,
                        double* median = nullptr) {
  std::size_t total = 0;
  // One factor is widened before the multiplication, so the product is not limited to the range of
  // int.
  for (auto k : indexes)
    total += static_cast<std::size_t>(viewer.pixList()[k]->pwidth()) * viewer.pixList()[k]->pheight();
  // The division rounds down: 3,145,728 pixels give a stride of 3 and about a million samples,
  // while fewer than 2,097,152 pixels give 1, which reads them all.
  const std::size_t stride = std::max<std::size_t>(1, total / (1u << 20));
  std::vector<float> sample;
  sample.reserve(std::min<std::size_t>(total, (1u << 20) + indexes.size()));
  // The stepping restarts at pixel 0 of each image, so an image can add one sample more than its
  // even share; that is the indexes.size() in the reservation above.
  for (auto k : indexes) {
    const SeriesImage& image = *viewer.pixList()[k];
    const std::size_t n = static_cast<std::size_t>(image.pwidth()) * image.pheight();
    for (std::size_t i = 0; i < n; i += stride)
      if (std::isfinite(image.fImage()[i])) sample.push_back(image.fImage()[i]);
  }
  // With no finite pixel the default window 0 to 1 is returned and *median is not written, so the
  // caller has to initialise it. The return also protects the size() - 1 in rank from wrapping.
  if (sample.empty()) return {};
  // Nearest rank, counted from 0: for 101 samples the 1st percentile is rank 1, the median rank 50
  // and the 99th percentile rank 99.
  const auto rank = [&](double q) {
    return static_cast<std::size_t>(std::llround(q * static_cast<double>(sample.size() - 1)));
  };
  std::vector<std::size_t> ranks = {rank(0.01), rank(0.99)};
  // Asked for last, so that positions 0 and 1 of the result are the window's ends whether or not a
  // median is wanted.
  if (median) ranks.push_back(rank(0.5));
  const std::vector<float> at = orderStatistics(sample, ranks);
  Window w{at[0], at[1]};
  if (median) *median = at[2];
  // Equal ends would make windowed divide by zero; the negated comparison also catches a NaN.
  if (!(w.hi - w.lo > 0.0) || !std::isfinite(w.hi - w.lo)) {
    // Flat data shows mid-grey.
    const double half = std::max(std::fabs(w.lo) * 1e-3, 1.0);
    // Centred on the flat value: 500 gives 499 to 501 and so grey 128, and 20000 gives 19980 to
    // 20020, since the half width grows with the value but is never below 1.
    w = {w.lo - half, w.lo + half};
  }
  return w;
}

// Maps lo to 0 and hi to 255 in a straight line. With a window of 100 to 300, a pixel of 150
// becomes 63.75 and is drawn as grey 64.
QImage windowed(const SeriesImage& image, Window w) {
  // Grey in RGB32, which the painter draws without converting it first.
  QImage out(image.pwidth(), image.pheight(), QImage::Format_RGB32);
  // Out of memory gives a null image, which the caller can pass to drawImage without effect.
  if (out.isNull()) return out;
  const double scale = 255.0 / (w.hi - w.lo);
  for (int i = 0; i < image.pheight(); ++i) {
    const float* row = image.fImage() + static_cast<std::size_t>(i) * image.pwidth();
    // A scan line of a 32-bit format is aligned to 4 bytes and holds one QRgb per pixel, which is
    // what makes this cast valid.
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(i));
    for (int j = 0; j < image.pwidth(); ++j) {
      const double v = (static_cast<double>(row[j]) - w.lo) * scale;
      // Clamped before the cast, because converting a double outside int's range is undefined;
      // infinities end up black or white. Adding 0.5 rounds to the nearest grey, and 255.5 still
      // truncates to 255. NaN needs its own case since clamp would let it through.
      const auto grey = static_cast<int>(std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 255.0) + 0.5);  // NaN shows black
      line[j] = qRgb(grey, grey, grey);
    }
  }
  return out;
}

std::string shortNumber(double v, int decimals) {
  std::string s = formatFixed(v, decimals);
  // Zeros are stripped only after a decimal point, so 12.50 becomes 12.5 and 3.00 becomes 3, but
  // 100 keeps its zeros.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A small negative value can round to zero and keep its sign: -0.04 with one decimal would
  // otherwise be shown as -0.
  return s == "-0" ? "0" : s;
}

// Tells whether time can serve as an axis or a label: one image that differs from the first is
// enough. An empty list gives false, and front() is then never evaluated.
bool hasDistinctTimes(const ViewerController& viewer, const std::vector<std::size_t>& indexes) {
  for (auto k : indexes)
    if (viewer.pixList()[k]->info().acquisitionTime != viewer.pixList()[indexes.front()]->info().acquisitionTime)
      return true;
  return false;
}

// The length of a pencil's outline in tile pixels, or infinity past `limit` points.
double outlineLength(const ROI& roi, double scale) {
  // Adds up the edges including the closing one, for which the index wraps to the first point: a
  // 10 by 10 square at scale 2 gives 80. No points, or a single one, give 0.
  const auto& points = roi.points();
  double length = 0.0;
  for (std::size_t k = 0; k < points.size(); ++k) {
    const auto& a = points[k];
    const auto& b = points[(k + 1) % points.size()];
    length += std::hypot(static_cast<double>(b->x()) - a->x(), static_cast<double>(b->y()) - a->y()) * scale;
  }
  // A NaN sum would fail the caller's greater-than test and send the outline to the slow path, so
  // anything not finite is reported as infinitely long.
  return std::isfinite(length) ? length : INFINITY;
}

// A pencil whose outline crosses the tile many times over (a tangle of self-crossing
// edges, or a very long outline): Qt's antialiased rasterizer takes minutes on it, so it is
// filled from the pixel spans the statistics count and outlined without antialiasing;
// an outline that would cover the tile many times over is left out, the fill shows it.
void drawTangledPencil(QPainter& p, const ROI& roi, const SeriesImage& image, double scale, double ink, QSizeF tile,
                       const QColor& colour) {
  // One mask pixel per image pixel, stretched over the tile below exactly as the grey image is, so
  // that the fill lines up with the pixels it stands for.
  QImage mask(image.pwidth(), image.pheight(), QImage::Format_ARGB32_Premultiplied);
  if (mask.isNull()) return;
  mask.fill(Qt::transparent);
  QColor fill = colour;
  fill.setAlpha(60);
  // The mask format stores colours already multiplied by their alpha: at alpha 60 a channel of 255
  // is stored as 60. A plain colour written here would come out too bright.
  const QRgb premultiplied = qPremultiply(fill.rgba());
  // The spans are half open, from begin up to but not including end. They overwrite the mask
  // rather than blend into it, so pixels met twice do not grow darker.
  for (const PixelSpan& span : roiPixelSpans(roi, image.pwidth(), image.pheight())) {
    auto* line = reinterpret_cast<QRgb*>(mask.scanLine(span.row));
    std::fill(line + span.begin, line + span.end, premultiplied);
  }
  p.save();
  // Smoothing is used only when shrinking; enlarged pixels keep their sharp edges.
  p.setRenderHint(QPainter::SmoothPixmapTransform, scale < 1.0);
  p.drawImage(QRectF(0, 0, image.pwidth() * scale, image.pheight() * scale), mask);
  // At a width of 1 px the outline's length is roughly the number of pixels it inks, so it is
  // compared with a multiple of the tile's area. An infinite length fails the test, and only the
  // fill is drawn.
  if (ink <= kMaxOutlineCover * tile.width() * tile.height()) {
    QPolygonF polygon;
    polygon.reserve(static_cast<qsizetype>(roi.points().size()));
    for (const auto& point : roi.points()) polygon << QPointF(point->x() * scale, point->y() * scale);
    p.setRenderHint(QPainter::Antialiasing, false);
    QPen pen(colour, 1.0);
    // Keeps the line one device pixel wide under whatever transformation the painter carries.
    pen.setCosmetic(true);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPolygon(polygon);
  }
  p.restore();
}

// `crowded`: one of many ROIs on its tile, drawn without antialiasing or halo, which
// cost ten times more and cannot be told apart there.
void drawRoi(QPainter& p, const ROI& roi, const SeriesImage& image, double scale, QSizeF tile, const QColor& colour,
             bool selected, bool crowded, bool dashed) {
  QPainterPath path;
  const Rect2D r = roi.rect();
  if (roi.type() == kPencilRoi) {
    const double ink = outlineLength(roi, scale);
    // Two separate limits, on the number of points and on the drawn length, because a few points
    // can still make a very long outline. The length is measured against the tile's width plus
    // height, 320 px for a 160 px square tile.
    if (roi.points().size() > kMaxSmoothPencilPoints || ink > kMaxSmoothOutlineTiles * (tile.width() + tile.height())) {
      drawTangledPencil(p, roi, image, scale, ink, tile, colour);
      return;
    }
    QPolygonF polygon;
    for (const auto& point : roi.points()) polygon << QPointF(point->x() * scale, point->y() * scale);
    path.addPolygon(polygon);
    path.closeSubpath();
    // Where the outline crosses itself, an area enclosed twice is left unfilled.
    path.setFillRule(Qt::OddEvenFill);
  } else if (roi.type() == kOvalRoi) {
    // For an oval the rectangle's x and y are its centre and width and height are full diameters;
    // for the other types they are a corner, as in the branch below.
    path.addEllipse(QPointF(r.x * scale, r.y * scale), r.width / 2.0 * scale, r.height / 2.0 * scale);
  } else {
    path.addRect(QRectF(r.x * scale, r.y * scale, r.width * scale, r.height * scale));
  }
  const double width = selected ? 2.8 : 2.0;
  p.save();
  p.setRenderHint(QPainter::Antialiasing, !crowded);
  QColor fill = colour;
  fill.setAlpha(40);
  p.fillPath(path, fill);
  if (!crowded) p.strokePath(path, QPen(QColor(0, 0, 0, 170), width + 2.0));
  QPen pen(colour, crowded ? 1.0 : width);
  pen.setCosmetic(crowded);
  // A type other than rectangle, oval and pencil was drawn above as its bounding rectangle; the
  // dashes show that this is not its true shape.
  if (dashed || (roi.type() != kRectangleRoi && roi.type() != kOvalRoi && roi.type() != kPencilRoi)) {
    pen.setStyle(Qt::DashLine);
  }
  p.strokePath(path, pen);
  p.restore();
}

// Qt hands large fills to its global thread pool and waits for them: where no thread
// can be started it would wait for ever. One pool thread is started now, while one can
// be, and kept, and the pool is held to it, so that drawing never needs another.
Status startDrawingThread() {
  try {
    // A probe: std::thread throws when the system refuses a thread, which gives a reason to
    // report. Joining at once leaves nothing running.
    std::thread([] {}).join();
  } catch (const std::system_error& e) {
    return refused("drawing needs a thread, and none can be started (" + e.code().message() +
                   "; see ulimit -u and -v)");
  }
  // Qt's thread ends the program when what it allocates as it starts cannot be had (its
  // entry catches nothing), so room for a thread's stack and allocation arena is made sure
  // of first.
  constexpr std::size_t kThreadRoom = std::size_t{80} << 20;
  // The block is given back as soon as the test is over; it only shows that this much could be had
  // at this moment. The nothrow form returns null instead of throwing.
  if (!std::unique_ptr<char[]>(new (std::nothrow) char[kThreadRoom])) {
    return refused("drawing needs memory for a thread, and not enough can be had (see ulimit -v)");
  }
  QThreadPool* pool = QThreadPool::globalInstance();
  pool->setMaxThreadCount(1);
  // A negative timeout means an idle thread is never retired. It is set before the first task, so
  // the thread that task starts is kept for later drawing.
  pool->setExpiryTimeout(-1);
  // An empty task is enough to make the pool start its thread.
  pool->start([] {});
  // Waits at most 30 seconds, so that a thread that never comes up is reported instead of hanging
  // the program.
  if (!pool->waitForDone(30'000)) return refused("drawing needs a thread, and Qt's did not start");
  return {};
}

}  // namespace

void prepareDrawingEnvironment() {
  // Qt reads these variables while the application object is built, so once one exists setting
  // them would change nothing.
  if (QCoreApplication::instance()) return;
  // Pictures are made headless: offscreen unless the caller chose a platform, and
  // without GLib's event loop, which ends the program (SIGTRAP) when it lacks a descriptor.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
}

Status preparePictures() {
  // A function-local static is initialised once, and other threads that arrive meanwhile wait for
  // it. The result is kept whatever it is: after a failure, later calls return the same error and
  // do not try again.
  static const Status prepared = []() -> Status {
    if (QCoreApplication* existing = QCoreApplication::instance()) {
      if (qobject_cast<QGuiApplication*>(existing)) return {};  // a desktop program, with its own threads
      return refused("drawing needs a Qt GUI application, and another kind runs");
    }
    // The event loop's wake-up, and the font files; fontconfig copes with fewer.
    if (Status descriptors = checkFreeDescriptors(kDescriptorsForPictures, "drawing"); !descriptors) return descriptors;
    // Has to come before the application is constructed below, which is when the platform is
    // chosen.
    prepareDrawingEnvironment();
    // Qt's chatter (a headless run's missing XDG_RUNTIME_DIR, a painter's complaints) is
    // not for our users; the programs hold it from their start, a library user from here.
    holdQtMessages("vantrel");
    // QGuiApplication keeps a reference to argc and uses argv for as long as it lives, so both
    // must outlast it and cannot be ordinary locals.
    static int argc = 1;
    static char name[] = "vantrel";
    static char* argv[] = {name, nullptr};
    // Never deleted, so it is there until the process ends and no destructor of it runs among the
    // other statics at exit.
    static QGuiApplication* application = new QGuiApplication(argc, argv);
    (void)application;
    if (Status thread = startDrawingThread(); !thread) return thread;
    // The fonts are found and loaded on first use, some milliseconds: here, where a caller
    // can do other work beside it, rather than in the first picture.
    for (const QFont& font : {uiFont(16, true), uiFont(12), uiFont(12, true)})
      (void)QFontMetricsF(font).horizontalAdvance(QStringLiteral("0"));
    return {};
  }();
  return prepared;
}

// For callers that need just a yes or no; the reason for a failure is dropped here and can be had
// from preparePictures.
bool ensureGuiApplication() { return preparePictures().ok(); }

// Chooses the images that become tiles. Up to the limit that is the whole slice; beyond it the
// displayed image comes first, then images with a doubtful copy, then an even pick from the rest.
// The counts gathered on the way feed description().
OverlayPlan planOverlay(const ViewerController& viewer) {
  OverlayPlan plan;
  const auto all = displayedSlice(viewer, plan.sliceLocation);
  plan.total = all.size();
  if (all.empty()) return plan;
  const auto shown = static_cast<std::size_t>(std::max<int>(viewer.imageView().curImage(), 0));
  // Judges an image, not its copies: one with three doubtful ROIs adds 1 to the counts below,
  // since the bool is summed as 0 or 1.
  auto hasDoubtful = [&](std::size_t k) {
    return std::any_of(viewer.roiList()[k].begin(), viewer.roiList()[k].end(),
                       [](const RoiPtr& roi) { return roi && roi->matchQuality() && roi->matchQuality()->doubtful; });
  };
  const auto limit = static_cast<std::size_t>(kMaxOverlayTiles);
  // Here evenlySpaced keeps its false, which description() reads as everything being shown.
  if (all.size() <= limit) {
    plan.images = all;
    for (auto k : all) plan.doubtfulShown += hasDoubtful(k);
    plan.doubtfulTotal = plan.doubtfulShown;
    return plan;
  }
  // The displayed image and the doubtful copies first, the rest evenly spaced over the series.
  std::vector<std::size_t> chosen{shown}, rest;
  plan.doubtfulShown += hasDoubtful(shown);
  // Doubtful images go to rest only once chosen is full. Then room below is 0 and nothing is taken
  // from rest, so doubtfulShown stays the exact number shown.
  for (auto k : all) {
    plan.doubtfulTotal += hasDoubtful(k);
    if (k == shown) continue;
    if (hasDoubtful(k) && chosen.size() < limit) {
      chosen.push_back(k);
      ++plan.doubtfulShown;
    } else {
      rest.push_back(k);
    }
  }
  const std::size_t room = limit - chosen.size();
  for (std::size_t i = 0; i < room && !rest.empty(); ++i) {
    // Spreads the picks from the first to the last entry: 100 entries and room for 5 give
    // positions 0, 24, 49, 74 and 99. Room for one is handled apart, as the formula would divide
    // by zero.
    const std::size_t at = room == 1 ? 0 : i * (rest.size() - 1) / (room - 1);
    chosen.push_back(rest[at]);
  }
  // Priority order is no longer wanted: sorting puts the tiles back in series order, and it is
  // what lets unique find repeats.
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  plan.images = std::move(chosen);
  plan.evenlySpaced = true;
  return plan;
}

std::string OverlayPlan::description() const {
  std::string text = std::to_string(total) + (total == 1 ? " image" : " images");
  if (!evenlySpaced) return text;
  // With 120 images, 40 tiles and 3 of 3 doubtful images shown, this reads: 120 images, 40 shown:
  // the displayed one, those with a doubtful copy (3) and the others evenly spaced.
  return text + ", " + std::to_string(images.size()) + " shown: the displayed one" +
         (doubtfulShown == 0               ? std::string()
          : doubtfulShown == doubtfulTotal ? ", those with a doubtful copy (" + std::to_string(doubtfulShown) + ")"
                                           : ", the first " + std::to_string(doubtfulShown) + " of the " +
                                                 std::to_string(doubtfulTotal) + " with a doubtful copy") +
         " and the others evenly spaced";
}

namespace {

// The window of the montage: from the 1st percentile of the images' pixels to the 99.5th
// of their ROIs' pixels, the same on every tile, so that what the ROIs hold keeps its
// contrast as it enhances; without ROI pixels, or with ROIs no brighter than the median
// pixel, the 1st to 99th percentile of all.
struct MontageWindow {
  Window window;
  // Picks the wording in the montage's header, so it must say which rule really set the window.
  bool fromRois = false;
};

MontageWindow montageWindow(const ViewerController& viewer, const std::vector<std::size_t>& indexes) {
  // Needs its starting value, because percentileWindow leaves it alone when no pixel is finite.
  double median = 0.0;
  const Window all = percentileWindow(viewer, indexes, &median);
  std::vector<float> inside;
  for (auto k : indexes) {
    const SeriesImage& image = *viewer.pixList()[k];
    for (const auto& roi : viewer.roiList()[k]) {
      if (!roi) continue;
      // Uses the pixel spans that the statistics count, not the drawn shape. A pixel under two
      // ROIs goes in twice and weighs double.
      for (const PixelSpan& span : roiPixelSpans(*roi, image.pwidth(), image.pheight())) {
        const float* row = image.fImage() + static_cast<std::size_t>(span.row) * image.pwidth();
        for (std::int32_t j = span.begin; j < span.end; ++j)
          if (std::isfinite(row[j])) inside.push_back(row[j]);
      }
    }
  }
  if (inside.empty()) return {all, false};
  // Nearest rank again: 1001 values give rank 995. The list is not empty here, so the subtraction
  // cannot wrap.
  const auto idx = static_cast<std::size_t>(std::llround(0.995 * static_cast<double>(inside.size() - 1)));
  // Puts the value of that rank in its place without a full sort, which is all a single percentile
  // needs.
  std::nth_element(inside.begin(), inside.begin() + static_cast<std::ptrdiff_t>(idx), inside.end());
  const double hi = inside[idx];
  // ROIs no brighter than the images' median (flat data among them) keep the plain window.
  if (!(hi > median) || !(hi > all.lo)) return {all, false};
  // The tests above leave hi greater than lo, as windowed requires.
  return {{all.lo, hi}, true};
}

// An ROI that carries no match figures counts as not doubtful.
bool doubtful(const ROI& roi) { return roi.matchQuality() && roi.matchQuality()->doubtful; }

const QColor kDoubtful(255, 48, 48);

// Threads that draw an overlay's tiles (this one among them), a tile for each 4 at most.
constexpr int kDrawingThreads = 4;

}  // namespace

// The order is: plan the tiles, find the window while the header is laid out, draw tiles without
// text on several threads, then place them here with their names and frames, and finish with the
// key. A null picture means there was no image, no usable Qt or no memory for the canvas.
QImage renderOverlay(const ViewerController& viewer) {
  const OverlayPlan plan = planOverlay(viewer);
  if (plan.images.empty() || !preparePictures()) return {};
  const std::vector<std::size_t>& indexes = plan.images;
  const double slice = plan.sliceLocation;
  double location = 0.0;
  // Numbered over the whole slice, not just the tiles chosen: leaving images out could change the
  // order of first appearance, and the colours would no longer match the curves.
  const FamilyColours familyColour(viewer, displayedSlice(viewer, location));
  // The window, from a sample of every pixel shown, is found while the header is laid out
  // and drawn (its fonts loaded); the header's second line waits for it.
  MontageWindow montage;
  // The task writes montage through a reference, so montage must not be read before the wait()
  // further down.
  Beside windowBeside([&] { montage = montageWindow(viewer, indexes); }, !addressSpaceLimited());
  const bool times = hasDistinctTimes(viewer, indexes);

  const int n = static_cast<int>(indexes.size());
  // Up to 5 images stand in one row. Beyond that, 20 images give 5 + 1 = 6 columns and 4 rows, and
  // 100 images are held to 8 columns, which makes 13 rows.
  const int cols = n <= 5 ? n : std::min(8, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n)))) + 1);
  const int rows = (n + cols - 1) / cols;
  int maxW = 1, maxH = 1;
  // One tile size and one scale serve the whole montage, taken from the largest width and height;
  // a smaller image leaves part of its tile dark.
  for (auto k : indexes) {
    maxW = std::max(maxW, viewer.pixList()[k]->pwidth());
    maxH = std::max(maxH, viewer.pixList()[k]->pheight());
  }
  const int tileLong = n <= 5 ? 320 : n <= 16 ? 240 : 160;  // never below 128 px
  // The longer side fills the tile: images of 512 by 256 on a 320 px tile get scale 0.625 and
  // tiles of 320 by 160. The lower bound of 1 below keeps a very thin image from vanishing.
  const double scale = static_cast<double>(tileLong) / std::max(maxW, maxH);
  const int tileW = std::max(1, static_cast<int>(std::lround(maxW * scale)));
  const int tileH = std::max(1, static_cast<int>(std::lround(maxH * scale)));

  const QFont titleFont = uiFont(16, true), keyFont = uiFont(12);
  const QString title =
      QStringLiteral("Slice location %1 mm  \u2022  %2").arg(text(formatFixed(slice, 2)), text(plan.description()));
  struct KeyItem {
    QString label;
    int kind;  // 0: frame of the displayed image, 1: ROI outline, 2: doubtful copy
  };
  const std::vector<KeyItem> key = {{QStringLiteral("displayed image: the source of the copies"), 0},
                                    {QStringLiteral("ROI or copy, in its name\u2019s colour"), 1},
                                    {QStringLiteral("doubtful copy (its match is in stats.csv)"), 2}};
  const QFontMetricsF titleMetrics(titleFont), keyMetrics(keyFont);
  const int gap = 6, header = 62, footer = 30, swatch = 26;
  double keyWidth = 0.0;
  // The same spacings (swatch, 8, label, 22) are used when the key is drawn at the end; change
  // both together or the key will not fit the width.
  for (const KeyItem& item : key) keyWidth += swatch + 8 + keyMetrics.horizontalAdvance(item.label) + 22;
  const double titleWidth = titleMetrics.horizontalAdvance(title);
  // From here on the window is final; the task must be done before montage is read on the next
  // line.
  windowBeside.wait();
  const Window window = montage.window;
  const QString windowText =
      QStringLiteral("Window %1 \u2013 %2, the same on every image: ")
          .arg(text(shortNumber(window.lo, 1)), text(shortNumber(window.hi, 1))) +
      (montage.fromRois ? QStringLiteral("1st percentile of the pixels to 99.5th of the ROIs\u2019 pixels")
                        : QStringLiteral("1st to 99th percentile of the pixels"));
  const double textWidth = std::max({titleWidth, keyMetrics.horizontalAdvance(windowText), keyWidth});
  const int gridWidth = gap + cols * (tileW + gap);
  // Text may be wider than a grid of few tiles, so the wider one decides; the grid is then
  // centred.
  const int width = std::max(gridWidth, static_cast<int>(std::ceil(textWidth)) + 2 * gap + 8);
  QImage out(width, header + rows * (tileH + gap) + footer, QImage::Format_RGB32);
  if (out.isNull()) return out;
  out.fill(QColor(24, 24, 28));

  QPainter p(&out);
  p.setPen(QColor(235, 235, 235));
  p.setFont(titleFont);
  p.drawText(QRectF(gap + 4, 4, width - 2 * gap, 26), Qt::AlignVCenter | Qt::AlignLeft, title);
  p.setFont(keyFont);
  p.setPen(QColor(170, 170, 170));
  p.drawText(QRectF(gap + 4, 32, width - 2 * gap, 22), Qt::AlignVCenter | Qt::AlignLeft, windowText);

  const int left = (width - gridWidth) / 2;
  const auto shown = static_cast<std::size_t>(viewer.imageView().curImage());
  // Each tile drawn into a picture of its own, on a few threads, then put in its place:
  // a tile draws only inside itself, so the montage is the same in any order.
  std::vector<QImage> tiles(static_cast<std::size_t>(n));
  // Char, not bool: vector<bool> packs elements into shared bytes, and threads marking
  // neighbouring tiles would then race.
  std::vector<char> tileDoubtful(static_cast<std::size_t>(n), 0);
  std::atomic<int> nextTile{0};
  // Text is drawn afterwards on this thread only: each thread would load its own font
  // engines, and fontconfig does not survive running out of memory in one.
  const auto drawTiles = [&] {
    // Each fetch_add hands out a different number, so no two threads take the same tile and no
    // lock is needed. The counter runs past n, once for each thread that finds nothing left.
    for (int t; (t = nextTile.fetch_add(1)) < n;) {
      const std::size_t k = indexes[static_cast<std::size_t>(t)];
      const SeriesImage& image = *viewer.pixList()[k];
      QImage& picture = tiles[static_cast<std::size_t>(t)];
      picture = QImage(tileW, tileH, QImage::Format_RGB32);
      if (picture.isNull()) continue;  // no memory for it: the tile stays empty
      picture.fill(QColor(24, 24, 28));
      // Hides the montage's own painter p on purpose of scope: a painter may not be shared between
      // threads, and this one touches nothing but its tile.
      QPainter p(&picture);
      const QSizeF tile(tileW, tileH);
      bool anyDoubtful = false;
      const QImage grey = windowed(image, window);
      p.setRenderHint(QPainter::SmoothPixmapTransform, scale < 1.0);
      p.drawImage(QRectF(0, 0, image.pwidth() * scale, image.pheight() * scale), grey);
      // The text pass below repeats this test; keep the two alike, so that plain outlines go with
      // plain names.
      const bool crowded = viewer.roiList()[k].size() > kMaxSmoothRoisPerTile;
      for (const auto& roi : viewer.roiList()[k]) {
        if (!roi) continue;
        const bool bad = doubtful(*roi);
        anyDoubtful = anyDoubtful || bad;
        drawRoi(p, *roi, image, scale, tile, bad ? kDoubtful : familyColour(*roi), viewer.isSelected(roi), crowded,
                bad);
      }
      tileDoubtful[static_cast<std::size_t>(t)] = anyDoubtful ? 1 : 0;
    }
  };
  // One thread per 4 tiles within 1 to 4: 3 tiles use one, 10 use two, 16 or more use four. With a
  // limited address space it is one. The loop below reads tiles and tileDoubtful without locks, so
  // the work has to be finished when this call returns.
  runOnThreads(addressSpaceLimited() ? 1u : static_cast<unsigned>(std::clamp(n / 4, 1, kDrawingThreads)), drawTiles);
  const QFont nameFont = uiFont(12, true), labelFont = uiFont(12, true);
  LabelStamps stamps;
  for (int t = 0; t < n; ++t) {
    const std::size_t k = indexes[static_cast<std::size_t>(t)];
    // Tiles run left to right, then down: with 6 columns tile 7 stands in column 1 of row 1,
    // counting from 0.
    const QPointF origin(left + gap + (t % cols) * (tileW + gap), header + (t / cols) * (tileH + gap));
    const QRectF tile(origin, QSizeF(tileW, tileH));
    if (!tiles[static_cast<std::size_t>(t)].isNull()) {
      p.drawImage(origin, tiles[static_cast<std::size_t>(t)]);
      const SeriesImage& image = *viewer.pixList()[k];
      const bool crowded = viewer.roiList()[k].size() > kMaxSmoothRoisPerTile;
      p.save();
      // The clip is given in montage coordinates and so must be set before the translation; after
      // it, positions are relative to the tile's corner.
      p.setClipRect(tile);
      p.translate(origin);
      // Names after every outline, so no outline crosses a name.
      const QFontMetricsF metrics(nameFont);
      int names = 0;
      for (const auto& roi : viewer.roiList()[k]) {
        // A doubtful copy is labelled even without a name, because its label is the reason for the
        // doubt. ROIs skipped here do not use up the names allowed per tile.
        if (!roi || (roi->name().empty() && !doubtful(*roi))) continue;
        if (++names > kMaxNamesPerTile) break;
        double left = 0.0, top = 0.0;
        if (roi->type() == kPencilRoi) {
          if (roi->points().empty()) continue;
          // Starts at infinity so that the first point always replaces it; an empty outline was
          // skipped just above, as it would leave infinity as the position.
          left = top = INFINITY;
          for (const auto& pt : roi->points())
            left = std::min<double>(left, pt->x()), top = std::min<double>(top, pt->y());
        } else if (roi->type() == kOvalRoi) {
          // From the oval's centre back to its left and top edges; the absolute value covers a
          // negative size.
          left = roi->rect().x - std::fabs(roi->rect().width) / 2.0;
          top = roi->rect().y - std::fabs(roi->rect().height) / 2.0;
        } else {
          // With a negative width or height the given corner is not the upper left one, so the
          // smaller of the two edges is taken.
          left = std::min(roi->rect().x, roi->rect().x + roi->rect().width);
          top = std::min(roi->rect().y, roi->rect().y + roi->rect().height);
        }
        const QString label =
            doubtful(*roi) ? QStringLiteral("? ") + labelText(roi->matchQuality()->reason) : labelText(roi->name());
        // std::clamp needs its upper bound not below the lower, hence the inner max: a label wider
        // than the tile starts at 2 and is clipped on the right.
        double x = std::clamp(left * scale, 2.0, std::max(2.0, tileW - metrics.horizontalAdvance(label) - 2.0));
        double y = top * scale - 4.0;
        // Above the ROI there may be no room, or the image label is in the way. With an ascent of
        // 11, a top edge at 100 puts the baseline at 96, but one at 20 would give 16, less than
        // 31, so the name moves below the edge, to 35.
        if (y < metrics.ascent() + 20.0) y = std::max(top * scale, 0.0) + metrics.ascent() + 4.0;
        y = std::min(y, tileH - metrics.descent() - 2.0);
        const QColor colour = doubtful(*roi) ? kDoubtful : familyColour(*roi);
        if (crowded) {
          p.setFont(nameFont);
          p.setPen(colour);
          p.drawText(QPointF(x, y), label);
        } else {
          stamps.draw(p, QPointF(x, y), label, nameFont, colour);
        }
      }
      // Image label in the corner.
      QString label = QStringLiteral("#%1").arg(k);
      // When the images share one time it tells them apart in nothing, so it is left out.
      if (times) label += QStringLiteral("   t = %1 s").arg(text(shortNumber(image.info().acquisitionTime, 1)));
      const QFontMetricsF labelMetrics(labelFont);
      const QRectF box(0, 0, labelMetrics.horizontalAdvance(label) + 12, labelMetrics.height() + 6);
      p.fillRect(box, QColor(0, 0, 0, 160));
      p.setFont(labelFont);
      p.setPen(QColor(255, 255, 255));
      p.drawText(box, Qt::AlignCenter, label);
      p.restore();
    }
    // Also reached for a tile that could not be drawn. The frame lies 2 px outside the tile, in
    // the gap, and needs the clip lifted by the restore above. The displayed image's frame takes
    // precedence over the doubtful one.
    if (k == shown) {
      p.setPen(QPen(QColor(255, 255, 255, 220), 2.0));
      p.setBrush(Qt::NoBrush);
      p.drawRect(tile.adjusted(-2, -2, 2, 2));
    } else if (tileDoubtful[static_cast<std::size_t>(t)]) {
      p.setPen(QPen(kDoubtful, 2.0, Qt::DashLine));
      p.setBrush(Qt::NoBrush);
      p.drawRect(tile.adjusted(-2, -2, 2, 2));
    }
  }

  // The key.
  p.setFont(keyFont);
  double x = gap + 4;
  const double y = out.height() - footer / 2.0;
  for (const KeyItem& item : key) {
    const QRectF box(x, y - 7, swatch, 14);
    p.setBrush(Qt::NoBrush);
    if (item.kind == 0) {
      p.setPen(QPen(QColor(255, 255, 255, 220), 2.0));
      p.drawRect(box);
    } else {
      // Smoothing is for the ellipses only; the straight box stays crisp.
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(item.kind == 1 ? colourOf(0) : kDoubtful, 2.0, item.kind == 1 ? Qt::SolidLine : Qt::DashLine));
      p.drawEllipse(box);
      p.setRenderHint(QPainter::Antialiasing, false);
    }
    p.setPen(QColor(200, 200, 200));
    const double w = keyMetrics.horizontalAdvance(item.label);
    p.drawText(QRectF(x + swatch + 8, y - 10, w + 4, 20), Qt::AlignVCenter | Qt::AlignLeft, item.label);
    x += swatch + 8 + w + 22;
  }
  return out;
}

namespace {

// An axis ready to draw: lo and hi are whole multiples of step, and decimals is how many digits
// its tick labels need.
struct Axis {
  double lo = 0.0, hi = 1.0, step = 0.2;
  int decimals = 1;
};

// Round ticks (1, 2 or 5 times a power of ten), about `target` of them, covering [lo, hi].
Axis niceAxis(double lo, double hi, int target) {
  // Callers start their bounds at plus and minus infinity, so a plot without data arrives here and
  // gets 0 to 1.
  if (!std::isfinite(lo) || !std::isfinite(hi)) lo = 0.0, hi = 1.0;
  // A single value needs some width around it, or the mapping to pixels would divide by zero: 100
  // becomes 95 to 105, and 0 becomes -0.5 to 0.5.
  if (!(hi > lo)) {
    const double half = std::max(std::fabs(lo) * 0.05, 0.5);
    lo -= half, hi += half;
  }
  // For 0 to 100 and a target of 8 this is 12.5: magnitude 10, fraction 1.25, so the step becomes
  // 20 and there are 6 ticks.
  const double raw = (hi - lo) / target;
  // Two finite bounds can still lie so far apart that their difference overflows; the default axis
  // is used then.
  if (!std::isfinite(raw) || raw <= 0.0) return {};
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double fraction = raw / magnitude;
  const double step = (fraction <= 1.0 ? 1.0 : fraction <= 2.0 ? 2.0 : fraction <= 5.0 ? 5.0 : 10.0) * magnitude;
  Axis axis;
  axis.step = step;
  // Rounded outwards, so the data always lies inside: 3 to 97 with a step of 20 gives 0 to 100.
  axis.lo = std::floor(lo / step) * step;
  axis.hi = std::ceil(hi / step) * step;
  // A step of 0.2 needs 1 decimal, 0.05 needs 2 and 20 needs none. The small addition keeps a
  // logarithm that lands just under a whole number, as may happen for 0.001, from adding a digit.
  axis.decimals = std::clamp(static_cast<int>(-std::floor(std::log10(step) + 1e-9)), 0, 8);
  return axis;
}

}  // namespace

QImage renderCurves(const ViewerController& viewer, const KineticsOptions& kineticsOptions) {
  double slice = 0.0;
  const auto indexes = displayedSlice(viewer, slice);
  if (indexes.empty() || !preparePictures()) return {};
  const auto curves = sliceCurves(viewer, indexes, slice);
  // Entry k belongs to curves[k]; only the curves that will be drawn are worked out.
  std::vector<CurveKinetics> kinetics;
  for (std::size_t k = 0; k < std::min(curves.size(), kMaxCurves); ++k) {
    kinetics.push_back(curveKinetics(curves[k], kineticsOptions));
  }
  const bool byTime = hasDistinctTimes(viewer, indexes);
  // When the images share one time the points would fall on one vertical line, so the image index
  // is used instead.
  auto xOf = [&](const CurvePoint& c) { return byTime ? c.acquisitionTime : static_cast<double>(c.imageIndex); };

  double xlo = INFINITY, xhi = -INFINITY, ylo = INFINITY, yhi = -INFINITY;
  // The x range spans the slice's images, including those without an ROI, so a gap at either end
  // of the series stays visible.
  for (auto k : indexes) {
    const double x = byTime ? viewer.pixList()[k]->info().acquisitionTime : static_cast<double>(k);
    xlo = std::min(xlo, x), xhi = std::max(xhi, x);
  }
  // A point that has a mean must also have an SD, which is read here without a test. The range
  // includes the SD bars, not just the means.
  for (const auto& curve : curves)
    for (const auto& c : curve.points)
      if (c.mean) ylo = std::min(ylo, *c.mean - *c.sd), yhi = std::max(yhi, *c.mean + *c.sd);
  // The bounds are still crossed when no point had a value; the empty plot then gets axes and a
  // message.
  const bool anyValue = ylo <= yhi;
  if (!anyValue) ylo = 0.0, yhi = 1.0;
  // Leaves 6 % of air above and below. The empty case, 0 to 1, becomes -0.06 to 1.06 and is
  // rounded out to -0.2 to 1.2.
  const double ypad = (yhi - ylo) * 0.06;
  const Axis ax = niceAxis(xlo, xhi, 8), ay = niceAxis(ylo - ypad, yhi + ypad, 6);

  const int width = 1000, height = 620;
  QImage out(width, height, QImage::Format_RGB32);
  if (out.isNull()) return out;
  out.fill(Qt::white);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  QFontMetricsF legendMetrics(uiFont(13)), kineticsMetrics(uiFont(11));
  // Under each name: its curve type and peak enhancement.
  auto kineticsLines = [&](const CurveKinetics& k) {
    const QString peak =
        k.peakEnhancement
            ? QStringLiteral("peak %1 %").arg(text(formatFixed(*k.peakEnhancement, 1))) +
                  (k.timeToPeak ? QStringLiteral(" at %1 s").arg(text(shortNumber(*k.timeToPeak, 1))) : QString())
            : QStringLiteral("peak undefined");
    // Figures made from doubtful copies cannot be trusted as they stand: said under the name.
    const QString type =
        k.doubtfulImages.empty()
            ? text(k.curveType())
            : QStringLiteral("%1  \u2022  %2 doubtful, in red").arg(text(k.curveType())).arg(k.doubtfulImages.size());
    return QStringList{type, peak};
  };
  // The legend holds the names that fit in the plot's height (58 px each, with their kinetics).
  const std::size_t legendRows = std::min<std::size_t>(kinetics.size(), (height - 62 - 72 - 30) / 58 + 1);
  double legendWidth = 120.0;
  // At most 8 rows come out of the formula above: (620 - 62 - 72 - 30) / 58 is 7 in whole numbers,
  // plus 1.
  for (std::size_t k = 0; k < legendRows; ++k) {
    legendWidth = std::max(legendWidth, legendMetrics.horizontalAdvance(displayName(curves[k].label)) + 44.0);
    for (const QString& line : kineticsLines(kinetics[k]))
      legendWidth = std::max(legendWidth, kineticsMetrics.horizontalAdvance(line) + 44.0);
  }
  // The legend takes its width from the plot, so it is capped: the plot keeps at least 578 of the
  // 1000 px, and longer names are shortened with an ellipsis.
  legendWidth = std::min(legendWidth, 300.0);
  const QRectF plot(88, 62, width - 88 - 34 - legendWidth, height - 62 - 72);
  auto px = [&](double x) { return plot.left() + (x - ax.lo) / (ax.hi - ax.lo) * plot.width(); };
  // Subtracted from the bottom because picture rows count downwards while values grow upwards.
  auto py = [&](double y) { return plot.bottom() - (y - ay.lo) / (ay.hi - ay.lo) * plot.height(); };

  p.setPen(QColor(30, 30, 30));
  p.setFont(uiFont(18, true));
  p.drawText(QRectF(plot.left(), 10, width - plot.left() - 20, 30), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("Time\u2013intensity curves"));
  p.setFont(uiFont(13));
  p.setPen(QColor(90, 90, 90));
  p.drawText(QRectF(plot.left(), 36, width - plot.left() - 20, 20), Qt::AlignLeft | Qt::AlignVCenter,
             QStringLiteral("Slice location %1 mm  \u2022  mean \u00b1 SD of the ROI pixels  \u2022  %2 image%3%4")
                 .arg(text(formatFixed(slice, 2)))
                 .arg(indexes.size())
                 .arg(indexes.size() == 1 ? "" : "s")
                 .arg(curves.size() > kMaxCurves
                          ? QStringLiteral("  \u2022  first %1 of %2 names").arg(kMaxCurves).arg(curves.size())
                          : QString()));

  // Grid and ticks.
  p.setFont(uiFont(12));
  const QPen gridPen(QColor(228, 228, 232), 1.0);
  const QPen tickPen(QColor(60, 60, 60), 1.0);
  // Ticks are counted as whole numbers and each position is computed from lo, so rounding errors
  // do not add up and the last tick is not lost. The bound of 100 in the loop keeps an odd axis
  // from running on.
  const auto xTicks = static_cast<int>(std::llround((ax.hi - ax.lo) / ax.step));
  for (int t = 0; t <= xTicks && t <= 100; ++t) {
    const double v = ax.lo + t * ax.step;
    const double x = px(v);
    p.setPen(gridPen);
    p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    p.setPen(tickPen);
    p.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + 5));
    p.drawText(QRectF(x - 40, plot.bottom() + 7, 80, 18), Qt::AlignHCenter | Qt::AlignTop,
               text(formatFixed(v, ax.decimals)));
  }
  const auto yTicks = static_cast<int>(std::llround((ay.hi - ay.lo) / ay.step));
  for (int t = 0; t <= yTicks && t <= 100; ++t) {
    const double v = ay.lo + t * ay.step;
    const double y = py(v);
    p.setPen(gridPen);
    p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    p.setPen(tickPen);
    p.drawLine(QPointF(plot.left() - 5, y), QPointF(plot.left(), y));
    p.drawText(QRectF(0, y - 9, plot.left() - 8, 18), Qt::AlignRight | Qt::AlignVCenter,
               text(formatFixed(v, ay.decimals)));
  }
  p.setPen(QPen(QColor(40, 40, 40), 1.2));
  p.setBrush(Qt::NoBrush);
  p.drawRect(plot);

  p.setFont(uiFont(14));
  p.setPen(QColor(30, 30, 30));
  p.drawText(QRectF(plot.left(), plot.bottom() + 32, plot.width(), 24), Qt::AlignCenter,
             byTime ? QStringLiteral("Acquisition time (s)") : QStringLiteral("Image index"));
  p.save();
  // Moves the origin to the title's centre and then turns it, so the text rectangle can be given
  // around zero and reads upwards.
  p.translate(22, plot.center().y());
  p.rotate(-90);
  p.drawText(QRectF(-plot.height() / 2, -12, plot.height(), 24), Qt::AlignCenter,
             QStringLiteral("Signal intensity (mean \u00b1 SD)"));
  p.restore();

  p.save();
  // The clip is 6 px larger than the plot, so a marker of radius 4.2 on the very edge is drawn
  // whole.
  p.setClipRect(plot.adjusted(-6, -6, 6, 6));
  for (std::size_t k = 0; k < std::min(curves.size(), kMaxCurves); ++k) {
    const QColor colour = colourOf(k);
    // Runs of points with figures; an image without any breaks the line.
    std::vector<std::vector<const CurvePoint*>> runs(1);
    // A new run is opened only if the current one holds something, so several empty images in a
    // row make a single break. The pointers refer into curves, which must not change while the
    // runs are in use.
    for (const auto& c : curves[k].points) {
      if (c.mean)
        runs.back().push_back(&c);
      else if (!runs.back().empty())
        runs.emplace_back();
    }
    for (const auto& run : runs) {
      if (run.empty()) continue;
      QPolygonF band, line;
      for (const auto* c : run) band << QPointF(px(xOf(*c)), py(*c->mean + *c->sd));
      // Goes back along the lower edge after the upper edge went forward; in the same direction
      // the band would cross itself.
      for (auto it = run.rbegin(); it != run.rend(); ++it)
        band << QPointF(px(xOf(**it)), py(*(*it)->mean - *(*it)->sd));
      for (const auto* c : run) line << QPointF(px(xOf(*c)), py(*c->mean));
      QColor fill = colour;
      fill.setAlpha(48);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawPolygon(band);
      p.setPen(QPen(colour.darker(115), 1.2));
      // Drawn over the band and before the line and markers, so the mean stays on top. A run of a
      // single point has a band without width and shows just this bar and its marker.
      for (const auto* c : run) {
        const double x = px(xOf(*c)), top = py(*c->mean + *c->sd), bottom = py(*c->mean - *c->sd);
        p.drawLine(QPointF(x, top), QPointF(x, bottom));
        p.drawLine(QPointF(x - 4, top), QPointF(x + 4, top));
        p.drawLine(QPointF(x - 4, bottom), QPointF(x + 4, bottom));
      }
      p.setPen(QPen(colour, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawPolyline(line);
      // A point made from a doubtful copy is a red ring, as the overlay draws the copy.
      for (std::size_t i = 0; i < run.size(); ++i) {
        const bool bad = run[i]->doubtful;
        p.setPen(QPen(bad ? kDoubtful : QColor(Qt::white), 1.5));
        p.setBrush(bad ? QColor(Qt::white) : colour);
        p.drawEllipse(line[static_cast<qsizetype>(i)], 4.2, 4.2);
      }
    }
  }
  p.restore();

  // Legend.
  const double lx = plot.right() + 18;
  double ly = plot.top() + 4;
  p.setFont(uiFont(13, true));
  p.setPen(QColor(30, 30, 30));
  p.drawText(QPointF(lx, ly + 12), QStringLiteral("ROI"));
  ly += 26;
  p.setFont(uiFont(13));
  // Must go on using index k as the curves do: the colour, name and kinetics of a row are matched
  // by it alone.
  for (std::size_t k = 0; k < legendRows && ly < plot.bottom(); ++k, ly += 58) {
    const QColor colour = colourOf(k);
    QColor fill = colour;
    fill.setAlpha(48);
    p.fillRect(QRectF(lx, ly, 26, 14), fill);
    p.setPen(QPen(colour, 2.4));
    p.drawLine(QPointF(lx, ly + 7), QPointF(lx + 26, ly + 7));
    p.setPen(QColor(30, 30, 30));
    p.drawText(QRectF(lx + 34, ly - 3, legendWidth - 38, 20), Qt::AlignLeft | Qt::AlignVCenter,
               legendMetrics.elidedText(displayName(curves[k].label), Qt::ElideRight, legendWidth - 38));
    p.setFont(uiFont(11));
    p.setPen(QColor(80, 80, 80));
    const QStringList lines = kineticsLines(kinetics[k]);
    for (int line = 0; line < lines.size(); ++line)
      p.drawText(QRectF(lx + 34, ly + 15 + 15 * line, legendWidth - 38, 15), Qt::AlignLeft | Qt::AlignVCenter,
                 kineticsMetrics.elidedText(lines[line], Qt::ElideRight, legendWidth - 38));
    p.setFont(uiFont(13));
  }
  // Tells apart a slice without ROIs and ROIs that cover no usable pixel; otherwise the empty axes
  // would leave the reader guessing.
  if (!anyValue) {
    p.setFont(uiFont(15));
    p.setPen(QColor(120, 120, 120));
    p.drawText(plot, Qt::AlignCenter,
               curves.empty() ? QStringLiteral("No ROI on this slice location")
                              : QStringLiteral("No ROI covers a pixel with a value"));
  }
  return out;
}

namespace {

// A plot frame with its ticks and axis titles; the mapping of values to pixels.
struct PlotFrame {
  // px and py divide by the axis length, which niceAxis keeps above zero, and py turns the y
  // direction as the curve picture does.
  QRectF rect;
  Axis x, y;
  double px(double v) const { return rect.left() + (v - x.lo) / (x.hi - x.lo) * rect.width(); }
  double py(double v) const { return rect.bottom() - (v - y.lo) / (y.hi - y.lo) * rect.height(); }
};

// Returns the frame so that the caller can place its data with the same axes. It draws outside
// rect too: about 86 px to the left for labels and title and 46 px below, which the caller has to
// leave free.
PlotFrame drawFrame(QPainter& p, const QRectF& rect, double xlo, double xhi, double ylo, double yhi,
                    const QString& xTitle, const QString& yTitle) {
  // Catches bounds still crossed for lack of data, and NaN. The x bounds need no such line,
  // because niceAxis replaces infinite ones.
  if (!(ylo <= yhi)) ylo = 0.0, yhi = 1.0;
  const double ypad = (yhi - ylo) * 0.06;
  PlotFrame f{rect, niceAxis(xlo, xhi, 6), niceAxis(ylo - ypad, yhi + ypad, 6)};
  p.setFont(uiFont(12));
  const QPen gridPen(QColor(228, 228, 232), 1.0), tickPen(QColor(60, 60, 60), 1.0);
  const auto xTicks = static_cast<int>(std::llround((f.x.hi - f.x.lo) / f.x.step));
  for (int t = 0; t <= xTicks && t <= 100; ++t) {
    const double v = f.x.lo + t * f.x.step, x = f.px(v);
    p.setPen(gridPen);
    p.drawLine(QPointF(x, rect.top()), QPointF(x, rect.bottom()));
    p.setPen(tickPen);
    p.drawText(QRectF(x - 40, rect.bottom() + 5, 80, 18), Qt::AlignHCenter | Qt::AlignTop,
               text(formatFixed(v, f.x.decimals)));
  }
  const auto yTicks = static_cast<int>(std::llround((f.y.hi - f.y.lo) / f.y.step));
  for (int t = 0; t <= yTicks && t <= 100; ++t) {
    const double v = f.y.lo + t * f.y.step, y = f.py(v);
    p.setPen(gridPen);
    p.drawLine(QPointF(rect.left(), y), QPointF(rect.right(), y));
    p.setPen(tickPen);
    p.drawText(QRectF(rect.left() - 68, y - 9, 62, 18), Qt::AlignRight | Qt::AlignVCenter,
               text(formatFixed(v, f.y.decimals)));
  }
  p.setPen(QPen(QColor(40, 40, 40), 1.2));
  p.setBrush(Qt::NoBrush);
  p.drawRect(rect);
  p.setFont(uiFont(13));
  p.setPen(QColor(30, 30, 30));
  p.drawText(QRectF(rect.left(), rect.bottom() + 24, rect.width(), 22), Qt::AlignCenter, xTitle);
  p.save();
  p.translate(rect.left() - 74, rect.center().y());
  p.rotate(-90);
  p.drawText(QRectF(-rect.height() / 2, -12, rect.height(), 24), Qt::AlignCenter, yTitle);
  p.restore();
  return f;
}

// A parameter without a value is left out altogether, not shown as zero, so the line lists just
// what the row's fit provides, for example: Ktrans 0.25/min, ve 0.3.
QString parameterLine(const PkRow& row) {
  QStringList parts;
  auto add = [&](const char* name, const std::optional<double>& v, int digits, const char* unit) {
    if (v) parts << QStringLiteral("%1 %2%3").arg(name, text(shortNumber(*v, digits)), unit);
  };
  add("Ktrans", row.ktrans, 3, "/min");
  add("ve", row.ve, 3, "");
  add("vp", row.vp, 3, "");
  add("Fp", row.fp, 1, "");
  add("PS", row.ps, 3, "/min");
  add("delay", row.delay, 1, " s");
  return parts.join(QStringLiteral(", "));
}

}  // namespace

QImage renderPkCurves(const std::vector<PkRow>& rows, const std::vector<PkAifCurve>& aifs) {
  if (!preparePictures()) return {};
  const std::size_t shown = std::min(rows.size(), kMaxCurves);
  // Fewer names than curves may be listed: the legend stops at 12 so that the picture's height
  // stays bounded.
  const int legendRows = static_cast<int>(std::min<std::size_t>(shown, 12));
  // Grows by 36 px for each row after the first: 1 row gives 600, 5 give 744 and 12 give 996.
  const int width = 1400, height = 600 + 36 * std::max(0, legendRows - 1);
  QImage out(width, height, QImage::Format_RGB32);
  if (out.isNull()) return out;
  out.fill(Qt::white);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(30, 30, 30));
  p.setFont(uiFont(18, true));
  p.drawText(
      QRectF(96, 10, width - 120, 30), Qt::AlignLeft | Qt::AlignVCenter,
      QStringLiteral("Tracer-kinetic fits%1").arg(rows.empty() ? QString() : " (" + text(rows.front().model) + ")"));
  p.setFont(uiFont(13));
  p.setPen(QColor(90, 90, 90));
  p.drawText(
      QRectF(96, 36, width - 120, 20), Qt::AlignLeft | Qt::AlignVCenter,
      QStringLiteral("Points: the mean concentration of each ROI family  \u2022  lines: the fitted model%1")
          .arg(rows.size() > shown ? QStringLiteral("  \u2022  first %1 of %2 curves").arg(shown).arg(rows.size())
                                   : QString()));

  double xlo = INFINITY, xhi = -INFINITY, ylo = INFINITY, yhi = -INFINITY;
  for (std::size_t k = 0; k < shown; ++k) {
    // Each time must have a concentration, which is indexed without a check. The fit may be
    // shorter than the times: NAN then stands in for it and is ignored.
    for (std::size_t i = 0; i < rows[k].times.size(); ++i) {
      xlo = std::min(xlo, rows[k].times[i]), xhi = std::max(xhi, rows[k].times[i]);
      for (const double v : {rows[k].concentration[i], i < rows[k].fitted.size() ? rows[k].fitted[i] : NAN})
        if (std::isfinite(v)) ylo = std::min(ylo, v), yhi = std::max(yhi, v);
    }
  }
  const int plotHeight = 420;
  const PlotFrame tissue =
      drawFrame(p, QRectF(96, 70, 760, plotHeight), xlo, xhi, ylo, yhi, QStringLiteral("Acquisition time (s)"),
                QStringLiteral("Tissue concentration (mM)"));
  p.save();
  p.setClipRect(tissue.rect.adjusted(-6, -6, 6, 6));
  for (std::size_t k = 0; k < shown; ++k) {
    const QColor colour = colourOf(k);
    QPolygonF fit;
    // A fitted value that is not finite is skipped, and the line joins its neighbours directly;
    // unlike the curve picture, it is not broken there.
    for (std::size_t i = 0; i < rows[k].fitted.size() && i < rows[k].times.size(); ++i)
      if (std::isfinite(rows[k].fitted[i])) fit << QPointF(tissue.px(rows[k].times[i]), tissue.py(rows[k].fitted[i]));
    p.setPen(QPen(colour.darker(120), 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(fit);
    p.setPen(QPen(Qt::white, 1.2));
    p.setBrush(colour);
    // Measured points come after the fitted line, so that the line does not hide them.
    for (std::size_t i = 0; i < rows[k].times.size(); ++i)
      if (std::isfinite(rows[k].concentration[i]))
        p.drawEllipse(QPointF(tissue.px(rows[k].times[i]), tissue.py(rows[k].concentration[i])), 4.0, 4.0);
  }
  p.restore();

  // The AIFs, beside.
  double alo = INFINITY, ahi = -INFINITY, blo = INFINITY, bhi = -INFINITY;
  // plasma must be as long as times here. Without any AIF the bounds stay infinite and the frame
  // gets default axes.
  for (const PkAifCurve& a : aifs)
    for (std::size_t i = 0; i < a.times.size(); ++i) {
      alo = std::min(alo, a.times[i]), ahi = std::max(ahi, a.times[i]);
      if (std::isfinite(a.plasma[i])) blo = std::min(blo, a.plasma[i]), bhi = std::max(bhi, a.plasma[i]);
    }
  const PlotFrame aif =
      drawFrame(p, QRectF(960, 70, 410, plotHeight), alo, ahi, blo, bhi, QStringLiteral("Acquisition time (s)"),
                QStringLiteral("AIF: plasma concentration (mM)"));
  p.save();
  p.setClipRect(aif.rect.adjusted(-6, -6, 6, 6));
  for (std::size_t k = 0; k < aifs.size() && k < kMaxCurves; ++k) {
    QPolygonF line;
    for (std::size_t i = 0; i < aifs[k].times.size(); ++i)
      if (std::isfinite(aifs[k].plasma[i])) line << QPointF(aif.px(aifs[k].times[i]), aif.py(aifs[k].plasma[i]));
    // Four shades of red in turn, at factors 100, 125, 150 and 175.
    p.setPen(QPen(QColor(200, 30, 30).darker(100 + 25 * static_cast<int>(k % 4)), 2.0));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(line);
  }
  p.restore();
  p.setFont(uiFont(12));
  p.setPen(QColor(80, 80, 80));
  // Only the first four are named, 16 px apart in the corner of the plot, although more lines may
  // be drawn.
  for (std::size_t k = 0; k < aifs.size() && k < 4; ++k)
    p.drawText(QRectF(aif.rect.left() + 8, aif.rect.top() + 6 + 16 * k, aif.rect.width() - 16, 16),
               Qt::AlignRight | Qt::AlignVCenter,
               text(aifs[k].label + " at " + shortNumber(aifs[k].sliceLocation, 2) + " mm"));

  // Legend: each curve's name, slice location and parameters.
  QFontMetricsF metrics(uiFont(13));
  double ly = tissue.rect.bottom() + 60;
  for (int k = 0; k < legendRows; ++k, ly += 36) {
    const QColor colour = colourOf(static_cast<std::size_t>(k));
    const PkRow& row = rows[static_cast<std::size_t>(k)];
    p.setPen(QPen(colour.darker(120), 2.2));
    p.drawLine(QPointF(96, ly + 8), QPointF(122, ly + 8));
    p.setPen(QPen(Qt::white, 1.2));
    p.setBrush(colour);
    p.drawEllipse(QPointF(109, ly + 8), 4.0, 4.0);
    p.setFont(uiFont(13));
    p.setPen(QColor(30, 30, 30));
    // Falls back from the label to the name, and from an empty name to the text for unnamed ones.
    const QString head = displayName(row.label.empty() ? row.name : row.label) +
                         QStringLiteral(" at %1 mm").arg(text(shortNumber(row.sliceLocation, 2)));
    p.drawText(QRectF(132, ly - 2, 1200, 20), Qt::AlignLeft | Qt::AlignVCenter,
               metrics.elidedText(head + QStringLiteral(":  ") + parameterLine(row) +
                                      QStringLiteral("  (RMSE %1 mM%2)")
                                          .arg(text(shortNumber(row.rmse, 4)),
                                               row.converged ? QString() : QStringLiteral(", not converged")),
                                  Qt::ElideRight, 1230));
  }
  // No rows at all still gives a valid picture that says so, rather than a null image and an
  // error.
  if (shown == 0) {
    p.setFont(uiFont(15));
    p.setPen(QColor(120, 120, 120));
    p.drawText(tissue.rect, Qt::AlignCenter, QStringLiteral("No curve was fitted"));
  }
  return out;
}

namespace {

// Blue through green and yellow to red, for t in [0, 1].
QColor mapColour(double t) {
  static const QColor stops[] = {{48, 18, 160},  {30, 120, 250}, {20, 200, 160},
                                 {160, 230, 40}, {250, 190, 30}, {230, 50, 30}};
  // Scaled to the five intervals between the six stops: t = 0.5 becomes 2.5, halfway between stops
  // 2 and 3, which gives the colour (90, 215, 100).
  t = std::clamp(t, 0.0, 1.0) * 5.0;
  // Held to 4 because t = 1 would otherwise select interval 5 and read past the last stop; with k
  // = 4 and f = 1 it gives the last stop exactly.
  const int k = std::min(static_cast<int>(t), 4);
  const double f = t - k;
  const QColor& a = stops[k];
  const QColor& b = stops[k + 1];
  return QColor(static_cast<int>(a.red() + (b.red() - a.red()) * f),
                static_cast<int>(a.green() + (b.green() - a.green()) * f),
                static_cast<int>(a.blue() + (b.blue() - a.blue()) * f));
}

}  // namespace

// The same scale as in the map pictures, packed as one 32-bit ARGB value with full alpha. Values
// outside 0 to 1 take the end colours; t must not be NaN.
unsigned parameterMapColour(double t) { return mapColour(t).rgba(); }

// image and map must each hold width times height values, row after row. The map is laid in colour
// over the grey image, enlarged, and given a colour bar running from lo to hi.
QImage renderMapPicture(const float* image, const float* map, int width, int height, double lo, double hi,
                        const std::string& label, const std::string& title) {
  if (!preparePictures() || width <= 0 || height <= 0) return {};
  SeriesImage grey(width, height, std::vector<float>(image, image + static_cast<std::size_t>(width) * height));
  // percentileWindow works on a viewer, so a temporary one is made around this single image.
  ViewerController one(std::vector<ImagePtr>{std::make_shared<SeriesImage>(grey)});
  const Window w = percentileWindow(one, {0});
  QImage base = windowed(grey, w).convertToFormat(QImage::Format_RGB32);
  // An empty or reversed range, or a NaN bound, gets the width 1 from lo, because the colours and
  // the bar's ticks divide by hi - lo.
  if (!(hi > lo)) hi = lo + 1.0;
  for (int i = 0; i < height; ++i) {
    auto* line = reinterpret_cast<QRgb*>(base.scanLine(i));
    for (int j = 0; j < width; ++j) {
      // Where the map has no finite value the grey image stays visible; values beyond lo or hi
      // take the colours at the ends.
      const float v = map[static_cast<std::size_t>(i) * width + j];
      if (std::isfinite(v)) line[j] = mapColour((v - lo) / (hi - lo)).rgb();
    }
  }
  // A whole number, so that map pixels stay equal squares: 128 px are enlarged 5 times to 640, 256
  // px twice to 512, and anything above 320 is left at its own size.
  const int scale = std::max(1, 640 / std::max(width, height));
  const QImage shownImage = base.scaled(width * scale, height * scale, Qt::KeepAspectRatio, Qt::FastTransformation);
  const int barWidth = 170;
  QImage out(shownImage.width() + barWidth + 40, shownImage.height() + 70, QImage::Format_RGB32);
  if (out.isNull()) return out;
  out.fill(Qt::white);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  p.setFont(uiFont(16, true));
  p.setPen(QColor(30, 30, 30));
  p.drawText(QRectF(20, 8, out.width() - 40, 24), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(uiFont(16, true)).elidedText(text(title), Qt::ElideRight, out.width() - 40));
  p.drawImage(QPointF(20, 50), shownImage);
  const QRectF bar(shownImage.width() + 36, 50, 22, shownImage.height());
  // Painted one row at a time from the bottom, where the fraction is 0 and the colour that of lo.
  for (int y = 0; y < static_cast<int>(bar.height()); ++y)
    p.fillRect(QRectF(bar.left(), bar.bottom() - y - 1, bar.width(), 1), mapColour(y / bar.height()));
  p.setPen(QPen(QColor(40, 40, 40), 1.0));
  p.setBrush(Qt::NoBrush);
  p.drawRect(bar);
  p.setFont(uiFont(12));
  const Axis a = niceAxis(lo, hi, 5);
  // niceAxis rounds outwards, so ticks beyond the bar are skipped: for 0.03 to 0.97 the axis is 0
  // to 1, but just 0.2, 0.4, 0.6 and 0.8 are drawn. The half step in the condition keeps the last
  // tick despite the rounding of repeated additions.
  for (double v = a.lo; v <= a.hi + a.step * 0.5; v += a.step) {
    if (v < lo - 1e-12 || v > hi + 1e-12) continue;
    const double y = bar.bottom() - (v - lo) / (hi - lo) * bar.height();
    p.drawLine(QPointF(bar.right(), y), QPointF(bar.right() + 5, y));
    p.drawText(QRectF(bar.right() + 8, y - 9, 80, 18), Qt::AlignLeft | Qt::AlignVCenter,
               text(formatFixed(v, a.decimals)));
  }
  p.save();
  p.translate(bar.right() + 80, bar.center().y());
  p.rotate(90);
  p.drawText(QRectF(-bar.height() / 2, -16, bar.height(), 16), Qt::AlignCenter, labelText(label));
  p.restore();
  return out;
}

// png is changed only on success, so the caller's string is not left half written.
Status encodePng(const QImage& image, std::string& png) {
  if (image.isNull()) return outputFailed("nothing to draw (no image, or no way to render text)");
  // An empty result means that the direct encoder did not take this image; Qt's writer is then
  // used instead.
  if (std::optional<std::string> fast = encodeRgbPng(image)) {
    png = std::move(*fast);
    return {};
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  // Qt maps quality 80 to zlib level 1: much faster than its default level on a montage,
  // for somewhat larger files.
  QImageWriter writer(&buffer, "PNG");
  writer.setQuality(80);
  if (!buffer.open(QIODevice::WriteOnly) || !writer.write(image))
    return outputFailed("cannot encode the picture as PNG");
  png.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  return {};
}

Status savePng(const QImage& image, const std::string& path) {
  // Encoded in memory, so that a failed write is told by its own reason, not the encoder's.
  std::string png;
  // An encoding failure is returned before the output file is touched, with the path put in front
  // so that the message says which picture it was.
  if (auto encoded = encodePng(image, png); !encoded) return outputFailed(path + ": " + encoded.error().message);
  return writeOutputFile(path, png);
}

// renderOverlay has no error of its own to give; its null image becomes one in encodePng.
Status writeOverlayPng(const ViewerController& viewer, const std::string& path) {
  return savePng(renderOverlay(viewer), path);
}

Status writeCurvesPng(const ViewerController& viewer, const std::string& path, const KineticsOptions& kinetics) {
  return savePng(renderCurves(viewer, kinetics), path);
}

}  // namespace vantrel
