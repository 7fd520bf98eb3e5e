#pragma once

// Reading ROIs from any format vantrel knows, told apart by their first bytes.

#include <string>
#include <string_view>
#include <vector>

#include "exchange/roi_document.h"
#include "host/viewer_controller.h"

namespace vantrel {

/// A DICOM RT Structure Set of `images`, an ImageJ ROI set (or one ROI file), or a JSON
/// ROI document; what was skipped is added to `warnings`.
Result<RoiDocument> readRoisOfAnyFormat(std::string_view bytes, const std::vector<ImagePtr>& images,
                                        std::string_view sourceName, std::vector<std::string>& warnings);

}  // namespace vantrel
