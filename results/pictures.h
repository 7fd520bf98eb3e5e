#pragma once

// Pictures of a viewer's ROIs: a montage of one slice location's images with their ROIs,
// and the time-intensity curves of those ROIs. QtGui only (QImage, QPainter).

#include <QImage>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/viewer_controller.h"
#include "results/kinetics.h"

namespace vantrel {

/// Makes sure pictures can be drawn; refused, saying why, when they cannot: a QGuiApplication, which text
/// rendering needs, is created when there is none (kept for the life of the process) on
/// the "offscreen" platform unless QT_QPA_PLATFORM names another, without GLib's event
/// loop; then kDescriptorsForPictures file descriptors must be free, and a thread must
/// start, which Qt's fills need (the application's thread pool is held to that one thread).
/// The first call decides; a program calls it early, before it has spent memory and
/// descriptors on other work.
/// Limits: Qt sets the C library's locale from the environment when it starts.
Status preparePictures();

/// preparePictures().ok().
bool ensureGuiApplication();

/// What preparePictures changes in the environment (the platform, no GLib), done alone: a
/// caller that starts threads before preparePictures calls this first, as the environment
/// must not change while another thread reads it.
void prepareDrawingEnvironment();

/// Most images an overlay shows, each at least 128 px on its long side.
inline constexpr int kMaxOverlayTiles = 48;

/// Which images of the displayed slice location an overlay shows: all of them up to
/// kMaxOverlayTiles; beyond, the displayed image, those holding a doubtful copy, and the
/// others evenly spaced from the first to the last, in list order.
struct OverlayPlan {
  double sliceLocation = 0.0;
  std::size_t total = 0;            // images at the slice location
  std::vector<std::size_t> images;  // those shown
  std::size_t doubtfulShown = 0;    // of them, those with a doubtful copy
  std::size_t doubtfulTotal = 0;    // images of the slice location with a doubtful copy
  bool evenlySpaced = false;        // a choice was made
  /// "24 images", or "500 images, 48 shown: the displayed one, ... and the others evenly spaced".
  std::string description() const;
};
OverlayPlan planOverlay(const ViewerController& viewer);

/// The planned images in a grid under a title (slice location, which images) and the
/// window's line, with a key below: the displayed image framed in white, ROIs and copies
/// in their name's colour, doubtful copies dashed in red with their reason (their tile
/// framed dashed). One window for all tiles, from the 1st percentile of their pixels to
/// the 99.5th of their ROIs' pixels, so the ROIs' enhancement keeps its contrast. A null
/// image when the viewer has no image or no application for text can be had.
/// Limits: the names of the first kMaxNamesPerTile named ROIs of each tile, each cut to
/// kMaxLabelCharacters (in the curves' legend too). A pencil of
/// more than kMaxSmoothPencilPoints points, or whose outline is longer than
/// kMaxSmoothOutlineTiles times the tile's width and height, is filled by its pixels and
/// outlined without antialiasing (no outline past kMaxOutlineCover times the tile's area);
/// the ROIs of a tile holding more than kMaxSmoothRoisPerTile are drawn without antialiasing.
QImage renderOverlay(const ViewerController& viewer);

/// Mean +- SD of every ROI name over the displayed slice location's images, against
/// acquisition time (image index when the images share one time), each name's curve type
/// and peak enhancement under it in the legend. Null as for the overlay.
/// Limits: the first kMaxCurves names are drawn, and the subtitle says so.
QImage renderCurves(const ViewerController& viewer, const KineticsOptions& kinetics = {});

/// Encodes `image` as PNG into `png`; an Error when it cannot (a null image).
Status encodePng(const QImage& image, std::string& png);

/// Writes `image` as PNG to `path` by writeOutputFile (a regular file is replaced
/// atomically, a link or device written through); an Error naming `path` when it
/// cannot, with the system's reason for a failed write.
Status savePng(const QImage& image, const std::string& path);

/// renderOverlay, then savePng.
Status writeOverlayPng(const ViewerController& viewer, const std::string& path);
/// renderCurves, then savePng.
Status writeCurvesPng(const ViewerController& viewer, const std::string& path, const KineticsOptions& kinetics = {});

inline constexpr int kMaxNamesPerTile = 100;
/// ROI names (and doubtful copies' reasons) are drawn cut to this many characters, then "…".
inline constexpr int kMaxLabelCharacters = 40;
inline constexpr std::size_t kMaxSmoothPencilPoints = 10'000;
inline constexpr double kMaxSmoothOutlineTiles = 8.0;
inline constexpr double kMaxOutlineCover = 8.0;
inline constexpr std::size_t kMaxSmoothRoisPerTile = 200;
inline constexpr std::size_t kMaxCurves = 100;
/// File descriptors drawing holds at once: the wake-ups of two event loops (the
/// application's and its drawing thread's) and Qt's plugin loader, which opens the image
/// formats' folder and a plugin while a PNG is encoded (fonts are read one at a time, before).
inline constexpr int kDescriptorsForPictures = 4;

}  // namespace vantrel
