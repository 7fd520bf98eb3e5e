/*
 * Groups ROIs into families and finds names that keep those families apart in output. Around a
 * propagation, a caller takes roisOf first and hands that set to joinCopies afterwards, which
 * treats each ROI outside the set as a new copy. Family 0 means none, so real numbers start at 1.
 * The naming functions work on plain strings and touch no ROI.
 */
#include "host/roi_family.h"

#include "base/display_text.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

namespace vantrel {

std::int32_t newRoiFamily() {
  static std::atomic<std::int32_t> next{1};
  // Relaxed order is enough: the numbers only have to differ, and they order no other memory.
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::int32_t ensureFamily(ROI& roi) {
  if (roi.family() == 0) roi.setFamily(newRoiFamily());
  return roi.family();
}

// Both maps draw on one counter, so a family and a bare name never get the same number. Asking for
// family 7, then name "A" without a family, then family 7 again gives 1, 2, 1.
std::int32_t FamilyNumbering::number(std::int32_t family, const std::string& name) {
  bool added = false;
  std::int32_t number = 0;
  if (family != 0) {
    const auto found = byFamily_.try_emplace(family, next_);
    added = found.second, number = found.first->second;
  } else {
    const auto found = byName_.try_emplace(name, next_);
    added = found.second, number = found.first->second;
  }
  // The counter advances only for a new key, which keeps the numbers free of gaps.
  if (added) ++next_;
  return number;
}

std::set<const ROI*> roisOf(const ViewerController& viewer) {
  std::set<const ROI*> rois;
  for (const RoiList& list : viewer.roiList()) {
    for (const RoiPtr& roi : list) rois.insert(roi.get());
  }
  return rois;
}

RoiPtr propagationSource(const ViewerController& viewer) {
  const std::int32_t current = viewer.imageView().curImage();
  // The index is checked against the ROI lists, so a viewer without images gives null.
  if (current < 0 || static_cast<std::size_t>(current) >= viewer.roiList().size()) return nullptr;
  for (const RoiPtr& roi : viewer.roiList()[static_cast<std::size_t>(current)]) {
    if (roi && viewer.isSelected(roi)) return roi;
  }
  return nullptr;
}

void joinCopies(const ViewerController& viewer, ROI& source, const std::set<const ROI*>& before,
                const std::string& sourceName) {
  // Renamed, it leaves ROIs its old name grouped it with (a document without families).
  if (source.name() != sourceName && source.family() != 0) {
    bool shared = false;
    for (const RoiList& list : viewer.roiList()) {
      for (const RoiPtr& roi : list)
        shared |= roi && roi.get() != &source && before.count(roi.get()) && roi->family() == source.family();
    }
    // Back to 0, so that ensureFamily below hands out a fresh number; the older ROIs keep the old
    // one.
    if (shared) source.setFamily(0);
  }
  const std::int32_t family = ensureFamily(source);
  for (const RoiList& list : viewer.roiList()) {
    for (const RoiPtr& roi : list) {
      if (roi && !before.count(roi.get())) roi->setFamily(family);
    }
  }
}

std::vector<std::string> distinctFamilyNames(const std::vector<std::string>& names) {
  // All the original names are reserved up front, so a suffix never takes a name that comes later
  // in the list. "A", "A", "A (2)" becomes "A", "A (3)", "A (2)".
  std::unordered_set<std::string> taken(names.begin(), names.end());
  std::unordered_set<std::string> given;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    if (given.insert(name).second) {
      out.push_back(name);
      continue;
    }
    for (int n = 2;; ++n) {
      std::string candidate = name.empty() ? "(" + std::to_string(n) + ")" : name + " (" + std::to_string(n) + ")";
      if (!taken.count(candidate) && given.insert(candidate).second) {
        out.push_back(std::move(candidate));
        break;
      }
    }
  }
  return out;
}

bool isDistinctNameOf(std::string_view shown, std::string_view name) {
  if (shown == name) return true;
  if (shown.substr(0, name.size()) != name) return false;
  std::string_view rest = shown.substr(name.size());
  if (!name.empty()) {
    if (rest.empty() || rest.front() != ' ') return false;
    rest.remove_prefix(1);
  }
  // Three characters are the least that hold a digit between the parentheses. The test also keeps
  // the range passed to all_of valid, so it must come first.
  return rest.size() >= 3 && rest.front() == '(' && rest.back() == ')' &&
         std::all_of(rest.begin() + 1, rest.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> familiesWrittenApart(const std::vector<std::string>& names,
                                                const std::vector<std::string>& shown) {
  std::string renamed;
  std::size_t count = 0;
  for (std::size_t n = 0; n < names.size() && n < shown.size(); ++n) {
    if (shown[n] == names[n]) continue;
    // Only the first three names are quoted but all are counted: five renamed families list three
    // and end with "and 2 more".
    if (++count <= 3) renamed += (renamed.empty() ? "\"" : ", \"") + displayText(shown[n]) + "\"";
  }
  if (count == 0) return std::nullopt;
  return std::to_string(count) + " separate ROI famil" + (count == 1 ? "y shares its" : "ies share their") +
         " name with another; written apart as " + renamed +
         (count > 3 ? " and " + std::to_string(count - 3) + " more" : "");
}

}  // namespace vantrel
