#pragma once

// Pictures of a viewer's ROIs: a montage of one slice location's images with their ROIs,
// and the time-intensity curves of those ROIs. QtGui only (QImage, QPainter).

#include <QImage>
#include <optional>
#include <string>

#include "host/viewer_controller.h"

namespace vantrel {

/// Makes sure a QGuiApplication exists, which text rendering needs. When there is none it
/// creates one (kept for the life of the process) on the "offscreen" platform, unless
/// QT_QPA_PLATFORM names another. False when another kind of application object exists.
/// Limits: Qt sets the C library's locale from the environment when it starts.
bool ensureGuiApplication();

/// The images of the displayed image's slice location in a grid, each windowed by the
/// 1st-99th percentile of all their pixels (one window, so enhancement shows), with their
/// ROIs and names, labelled with image index and time. A null image when the viewer has
/// no image or no application for text can be had.
/// Limits: at most kMaxOverlayTiles images, the first ones in list order.
QImage renderOverlay(const ViewerController& viewer);

/// Mean +- SD of every ROI name over the displayed slice location's images, against
/// acquisition time (image index when the images share one time). Null as for the overlay.
QImage renderCurves(const ViewerController& viewer);

/// Encodes `image` as PNG into `png`; the reason when it cannot (a null image).
std::optional<std::string> encodePng(const QImage& image, std::string& png);

/// Writes `image` as PNG to `path` by writeOutputFile (a regular file is replaced
/// atomically, a link or device written through); an error message naming `path` when it
/// cannot, with the system's reason for a failed write.
std::optional<std::string> savePng(const QImage& image, const std::string& path);

/// renderOverlay, then savePng.
std::optional<std::string> writeOverlayPng(const ViewerController& viewer, const std::string& path);
/// renderCurves, then savePng.
std::optional<std::string> writeCurvesPng(const ViewerController& viewer, const std::string& path);

inline constexpr int kMaxOverlayTiles = 400;

}  // namespace vantrel
