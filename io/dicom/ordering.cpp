/*
 * Works out the order of a series' frames and each frame's place along the slice normal.
 * prepareTimes must run first: it clears the flag of a key that some frame lacks and puts the
 * remaining times on one scale. lessInSeries then dereferences the flagged keys unchecked.
 * sliceLocationOf needs neither.
 */
#include "io/dicom/ordering.h"

namespace vantrel::dicom {

void prepareTimes(std::vector<FrameMeta>& frames, KeyUse& use) {
  for (const FrameMeta& f : frames) {
    use.temporalPosition = use.temporalPosition && f.temporalPosition.has_value();
    use.triggerTime = use.triggerTime && f.triggerTime.has_value();
    use.acquisition = use.acquisition && f.acquisition.has_value();
    use.content = use.content && f.content.has_value();
  }
  const auto normalise = [&](std::optional<Moment> FrameMeta::*field) {
    // A single undated frame moves every frame to day 0, so that dated and bare times are not
    // mixed in one comparison.
    bool allDated = true;
    for (const FrameMeta& f : frames) allDated = allDated && (f.*field)->hasDate;
    if (allDated) return;
    std::vector<Moment*> moments;
    for (FrameMeta& f : frames) {
      (f.*field)->day = 0;
      moments.push_back(&*(f.*field));
    }
    unwrapMidnight(moments);
  };
  if (use.acquisition) normalise(&FrameMeta::acquisition);
  if (use.content) normalise(&FrameMeta::content);
}

bool lessInSeries(const FrameMeta& a, const FrameMeta& b, const KeyUse& use, const std::vector<FileRecord>& files) {
  if (use.temporalPosition && *a.temporalPosition != *b.temporalPosition) return *a.temporalPosition < *b.temporalPosition;
  if (use.triggerTime && *a.triggerTime != *b.triggerTime) return *a.triggerTime < *b.triggerTime;
  // Equal moments, where neither is less than the other, fall through to the next key.
  if (use.acquisition && (*a.acquisition < *b.acquisition || *b.acquisition < *a.acquisition)) {
    return *a.acquisition < *b.acquisition;
  }
  if (use.content && (*a.content < *b.content || *b.content < *a.content)) return *a.content < *b.content;
  if (a.instanceNumber != b.instanceNumber) return a.instanceNumber < b.instanceNumber;
  if (a.file != b.file) return files[a.file].path < files[b.file].path;
  return a.frame < b.frame;
}

double sliceLocationOf(const FrameMeta& meta) {
  if (meta.position && meta.orientation) {
    const auto& o = *meta.orientation;
    // Cross product of the row and column directions: 1,0,0 and 0,1,0 give 0,0,1, so a position of
    // 5,7,12.5 lies at 12.5 plus the grid offset.
    const std::array<double, 3> normal{o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
    const auto& p = *meta.position;
    return p[0] * normal[0] + p[1] * normal[1] + p[2] * normal[2] + meta.gridOffset;
  }
  return meta.sliceLocationTag.value_or(0.0) + meta.gridOffset;
}

}  // namespace vantrel::dicom
