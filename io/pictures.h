#pragma once

// Pictures of a viewer's ROIs: a montage of one slice location's images with their ROIs,
// and the time-intensity curves of those ROIs. QtGui only (QImage, QPainter).

#include <QImage>
#include <optional>
#include <string>

#include "host/viewer_controller.h"

namespace vantrel {

/// Makes sure pictures can be drawn, and says why not: a QGuiApplication, which text
/// rendering needs, is created when there is none (kept for the life of the process) on
/// the "offscreen" platform unless QT_QPA_PLATFORM names another, without GLib's event
/// loop; then kDescriptorsForPictures file descriptors must be free, and a thread must
/// start, which Qt's fills need (the application's thread pool is held to that one thread).
/// The first call decides; a program calls it early, before it has spent memory and
/// descriptors on other work.
/// Limits: Qt sets the C library's locale from the environment when it starts.
std::optional<std::string> preparePictures();

/// !preparePictures().
bool ensureGuiApplication();

/// The images of the displayed image's slice location in a grid, each windowed by the
/// 1st-99th percentile of all their pixels (one window, so enhancement shows), with their
/// ROIs and names, labelled with image index and time. A null image when the viewer has
/// no image or no application for text can be had.
/// Limits: at most kMaxOverlayTiles images, the first ones in list order, and the names
/// of the first kMaxNamesPerTile named ROIs of each. A pencil of more than
/// kMaxSmoothPencilPoints points, or whose outline is longer than kMaxSmoothOutlineTiles
/// times the tile's width and height, is filled by its pixels and outlined without
/// antialiasing (no outline past kMaxOutlineCover times the tile's area); the ROIs of a
/// tile holding more than kMaxSmoothRoisPerTile are drawn without antialiasing.
QImage renderOverlay(const ViewerController& viewer);

/// Mean +- SD of every ROI name over the displayed slice location's images, against
/// acquisition time (image index when the images share one time). Null as for the overlay.
/// Limits: the first kMaxCurves names are drawn, and the subtitle says so.
QImage renderCurves(const ViewerController& viewer);

/// Writes `image` as PNG through a temporary file renamed into place; an error message
/// naming `path` when it cannot.
std::optional<std::string> savePng(const QImage& image, const std::string& path);

/// renderOverlay, then savePng.
std::optional<std::string> writeOverlayPng(const ViewerController& viewer, const std::string& path);
/// renderCurves, then savePng.
std::optional<std::string> writeCurvesPng(const ViewerController& viewer, const std::string& path);

inline constexpr int kMaxOverlayTiles = 400;
inline constexpr int kMaxNamesPerTile = 100;
inline constexpr std::size_t kMaxSmoothPencilPoints = 10'000;
inline constexpr double kMaxSmoothOutlineTiles = 8.0;
inline constexpr double kMaxOutlineCover = 8.0;
inline constexpr std::size_t kMaxSmoothRoisPerTile = 200;
inline constexpr std::size_t kMaxCurves = 100;
inline constexpr int kDescriptorsForPictures = 3;

}  // namespace vantrel
