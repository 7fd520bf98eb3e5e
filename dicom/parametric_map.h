#pragma once

// DICOM Parametric Map objects (float pixels) of fitted parameters, written with DCMTK's
// dcmpmap: one object per parameter, one frame per slice location.

#include <string>
#include <vector>

#include "base/error.h"
#include "host/series_image.h"

namespace vantrel {

/// One frame: its values on the grid of `grid` (NaN where there is none) and the images
/// it was derived from (the time points of its slice location).
struct ParametricMapFrame {
  const SeriesImage* grid = nullptr;
  std::vector<float> values;
  std::vector<const SeriesImage*> sources;
};

struct ParametricMapInfo {
  std::string key;          // the parameter's output key, e.g. Ktrans_per_min: Content and LUT Label
  std::string description;  // e.g. "Ktrans (Tofts), per min"
  std::string unit;         // UCUM: /min, 1, ml/(100.ml.min), s
  std::string unitMeaning;  // per minute, ratio, ...
  std::string seriesUid;    // of the maps written together; a new one when empty
  int instanceNumber = 1;
};

/// A new UID for the series that maps written together share.
std::string newParametricMapSeriesUid();

/// The Parametric Map as the bytes of a DICOM file (explicit VR little endian): Float
/// Pixel Data, the Real World Value Mapping naming the parameter and its unit, each
/// frame's plane position and orientation from its grid image, and each frame's source
/// images referenced (Derivation Image). Study and Frame of Reference are the sources'.
/// Refused, saying why, when DCMTK cannot make it (no frame, grids of other sizes).
Result<std::string> writeParametricMap(const std::vector<ParametricMapFrame>& frames, const ParametricMapInfo& info);

}  // namespace vantrel
