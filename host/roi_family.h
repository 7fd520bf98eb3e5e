#pragma once

// Families of ROIs: an ROI and the copies propagated from it. Names do not tell them apart
// (the plug-in names every ROI of a propagation "Kesto_YYMMDD_HHMM", so two ROIs propagated
// in one minute share a name), so every host keeps the family in the ROI itself.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/viewer_controller.h"

namespace vantrel {

/// A family number never given before in this process.
std::int32_t newRoiFamily();

/// The ROI's family, after giving it a new one when it had none.
std::int32_t ensureFamily(ROI& roi);

/// Numbers families 1, 2, ... in the order they are first asked for: ROIs of one family
/// share a number, and ROIs without a family share one per name (as families were read
/// before documents held them). What documents, tables and curves key on.
class FamilyNumbering {
 public:
  std::int32_t number(const ROI& roi) { return number(roi.family(), roi.name()); }
  /// The same for an ROI of that family (0: none) and name, as a document holds it.
  std::int32_t number(std::int32_t family, const std::string& name);

 private:
  std::unordered_map<std::int32_t, std::int32_t> byFamily_;
  std::unordered_map<std::string, std::int32_t> byName_;
  std::int32_t next_ = 1;
};

/// Every ROI of the viewer.
std::set<const ROI*> roisOf(const ViewerController& viewer);

/// The ROI a propagation button propagates: the selected ROI of the displayed image nearest
/// the start of its list, as the plug-in's lookup finds it; null when there is none.
RoiPtr propagationSource(const ViewerController& viewer);

/// The ROIs of the viewer not in `before` (the copies a propagation from `source` made) join
/// `source`'s family, which it gets first when it has none. A source the propagation
/// renamed (from `sourceName`) that shares its family with other ROIs (the ROIs of one name
/// in a document without families are one) takes a new family with its copies.
void joinCopies(const ViewerController& viewer, ROI& source, const std::set<const ROI*>& before,
                const std::string& sourceName);

/// One name per family, for formats that tell families apart by their names only: the first
/// family of a name keeps it, the next ones get " (2)", " (3)", ..., never a name that another
/// family has. `names[k]` is family k's name.
std::vector<std::string> distinctFamilyNames(const std::vector<std::string>& names);

/// Whether `shown` is `name` as distinctFamilyNames may give it: the name itself, or the
/// name with " (N)" after it ("(N)" for an empty name).
bool isDistinctNameOf(std::string_view shown, std::string_view name);

/// What an export says when it wrote families apart: "2 separate ROI families share their
/// name with another; written apart as "A (2)", "B (2)"", or nothing when `shown` (the
/// names written) are `names`.
std::optional<std::string> familiesWrittenApart(const std::vector<std::string>& names,
                                                const std::vector<std::string>& shown);

}  // namespace vantrel
