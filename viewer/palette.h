#pragma once

// Colours of ROI names, shared by the image view and the curves so that an ROI and its
// curve look the same.

#include <QColor>
#include <QString>
#include <string>
#include <vector>

#include "host/match_quality.h"
#include "host/viewer_controller.h"

namespace vantrel {

/// The k-th colour of the palette (repeating).
QColor paletteColour(std::size_t k);

/// Copies whose match is doubtful are drawn and listed in this colour.
inline const QColor kDoubtfulColour{255, 70, 70};
/// What a doubtful copy shows beside its name: "? " and the reason.
QString doubtfulLabel(const MatchQuality& quality);

/// The ROI names of the images at the displayed image's slice location, in the order they
/// first appear (image order, then list order): the order of the time-intensity curves.
std::vector<std::string> sliceRoiNames(const ViewerController& viewer);

/// The colour of `name` among `names`; the first colour for a name not among them.
QColor nameColour(const std::vector<std::string>& names, const std::string& name);

/// The images at the displayed image's slice location, in list order; empty when the
/// viewer shows no image.
std::vector<std::size_t> displayedSliceImages(const ViewerController& viewer);

}  // namespace vantrel
