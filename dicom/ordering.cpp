/*
 * Decides the order of a series' frames and the seconds shown for each. prepareTimes must run
 * first: it clears the flag of every time key that some frame lacks and puts undated moments on a
 * common footing. lessInSeries and acquisitionTimes then read a key without checking it, relying
 * on its flag in KeyUse. acquisitionTimes also expects frames already sorted, since it measures
 * from the first one. The slice location is worked out from one frame's geometry alone and needs
 * none of this.
 */
#include "dicom/ordering.h"

namespace vantrel::dicom {

void prepareTimes(std::vector<FrameMeta>& frames, KeyUse& use) {
  for (const FrameMeta& f : frames) {
    // Flags are only ever cleared here, so one frame without the key switches it off for the whole
    // series. Comparing some pairs by a key and others without it could make the order contradict
    // itself.
    use.temporalPosition = use.temporalPosition && f.temporalPosition.has_value();
    use.triggerTime = use.triggerTime && f.triggerTime.has_value();
    use.acquisition = use.acquisition && f.acquisition.has_value();
    use.content = use.content && f.content.has_value();
  }
  const auto normalise = [&](std::optional<ReadMoment> FrameMeta::*field) {
    bool allDated = true;
    // The dereference relies on the key's flag being set, which is why both calls below are
    // guarded by it.
    for (const FrameMeta& f : frames) allDated = allDated && (f.*field)->hasDate;
    // With a date missing anywhere, the real day numbers cannot be compared with the 0 of undated
    // frames; all days are then dropped, and only the times of day count.
    if (allDated) return;
    std::vector<ReadMoment*> moments;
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
  if (use.temporalPosition && *a.temporalPosition != *b.temporalPosition)
    return *a.temporalPosition < *b.temporalPosition;
  if (use.triggerTime && *a.triggerTime != *b.triggerTime) return *a.triggerTime < *b.triggerTime;
  // Moments are tested in both directions because neither being less means they are equal, and the
  // next key must decide.
  if (use.acquisition && (*a.acquisition < *b.acquisition || *b.acquisition < *a.acquisition)) {
    return *a.acquisition < *b.acquisition;
  }
  if (use.content && (*a.content < *b.content || *b.content < *a.content)) return *a.content < *b.content;
  if (a.instanceNumber != b.instanceNumber) return a.instanceNumber < b.instanceNumber;
  // Path and frame number settle what is left, so that frames with equal keys do not depend on the
  // order in which they were read.
  if (a.file != b.file) return files[a.file].path < files[b.file].path;
  return a.frame < b.frame;
}

namespace {

const char* acquisitionTagName(AcquisitionTag tag) {
  switch (tag) {
    case AcquisitionTag::dateTime:
      return "Acquisition DateTime (0008,002A)";
    case AcquisitionTag::dateAndTime:
      return "Acquisition Date (0008,0022) and Time (0008,0032)";
    case AcquisitionTag::frameAcquisition:
      return "Frame Acquisition DateTime (0018,9074)";
    case AcquisitionTag::frameReference:
      return "Frame Reference DateTime (0018,9151)";
    case AcquisitionTag::none:
      break;
  }
  return "";
}

const char* spacingTagName(SpacingTag tag) {
  switch (tag) {
    case SpacingTag::pixelSpacing:
      return "Pixel Spacing (0028,0030)";
    case SpacingTag::imagerPixelSpacing:
      return "Imager Pixel Spacing (0018,1164)";
    case SpacingTag::nominalScannedPixelSpacing:
      return "Nominal Scanned Pixel Spacing (0018,2010)";
    case SpacingTag::none:
      break;
  }
  return "";
}

// The names of the distinct tags of `frames`, in order of first use, joined by ", ".
template <typename Name>
std::string distinctNames(const std::vector<FrameMeta>& frames, Name&& name) {
  std::vector<std::string> names;
  for (const FrameMeta& f : frames) {
    std::string n = name(f);
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
  }
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return joined;
}

}  // namespace

std::string acquisitionTimes(const std::vector<FrameMeta>& frames, const KeyUse& use, std::vector<double>& seconds) {
  // Every return leaves one entry per frame; when no key gives a time, they all stay 0.
  seconds.assign(frames.size(), 0.0);
  if (frames.empty()) return {};
  const FrameMeta& first = frames.front();
  const auto varies = [&](auto&& differs) {
    return std::any_of(frames.begin(), frames.end(), [&](const FrameMeta& f) { return differs(f); });
  };
  // A key with the same value in all frames says nothing about time, so the next one is tried.
  // Trigger Time is in milliseconds: 20 and 70 give 0 and 0.05 s.
  if (use.triggerTime && varies([&](const FrameMeta& f) { return *f.triggerTime != *first.triggerTime; })) {
    for (std::size_t i = 0; i < frames.size(); ++i) seconds[i] = (*frames[i].triggerTime - *first.triggerTime) / 1000.0;
    return "Trigger Time (0018,1060)";
  }
  const auto moments = [&](std::optional<ReadMoment> FrameMeta::*field) {
    if (!varies([&](const FrameMeta& f) { return secondsBetween(*(first.*field), *(f.*field)) != 0.0; })) return false;
    for (std::size_t i = 0; i < frames.size(); ++i) seconds[i] = secondsBetween(*(first.*field), *(frames[i].*field));
    return true;
  };
  if (use.acquisition && moments(&FrameMeta::acquisition)) {
    // Frames may have their moments from different tags, so each tag used is named once.
    return distinctNames(frames, [](const FrameMeta& f) { return std::string(acquisitionTagName(f.acquisitionFrom)); });
  }
  if (use.content && moments(&FrameMeta::content)) return "Content Date (0008,0023) and Time (0008,0033)";
  // One frame without a positive resolution rules this source out, since its position could not be
  // turned into seconds.
  const bool resolved = std::all_of(frames.begin(), frames.end(), [](const FrameMeta& f) {
    return f.temporalResolution && *f.temporalResolution > 0;
  });
  if (use.temporalPosition && resolved &&
      varies([&](const FrameMeta& f) { return *f.temporalPosition != *first.temporalPosition; })) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Positions 1 and 4 at 500 ms lie (4 - 1) * 500 / 1000 = 1.5 s apart.
      seconds[i] = (*frames[i].temporalPosition - *first.temporalPosition) * *frames[i].temporalResolution / 1000.0;
    }
    return "Temporal Position Identifier (0020,0100) and Temporal Resolution (0020,0110)";
  }
  return {};
}

std::string spacingTags(const std::vector<FrameMeta>& frames) {
  return distinctNames(frames, [](const FrameMeta& f) { return std::string(spacingTagName(f.spacingFrom)); });
}

double sliceLocationOf(const FrameMeta& meta) {
  if (meta.position && meta.orientation) {
    const auto& o = *meta.orientation;
    // The cross product of the row and column directions. Rows along (1,0,0) and columns along
    // (0,1,0) give (0,0,1), so a position of (-120,-120,35) lies at 35 plus the grid offset.
    const std::array<double, 3> normal{o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
    const auto& p = *meta.position;
    return p[0] * normal[0] + p[1] * normal[1] + p[2] * normal[2] + meta.gridOffset;
  }
  return meta.sliceLocationTag.value_or(0.0) + meta.gridOffset;
}

}  // namespace vantrel::dicom
