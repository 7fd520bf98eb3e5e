#pragma once

// Synthetic dynamic series whose motion is known, propagated by the program's own
// motion-corrected path, each copy compared with where it should lie: the measure of the
// copies' judgement.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/match_quality.h"
#include "host/viewer_controller.h"

namespace vantrel::truth {

/// The kinds of series, in the order of the table.
const std::vector<std::string>& seriesKinds();

/// One series: its images, the ROI drawn on the displayed image, and the true offset of the
/// content on every image from the displayed one.
struct TruthSeries {
  std::string kind;
  std::int32_t number = 0;  // within its kind
  ViewerPtr viewer;
  std::int32_t displayed = 0;
  RoiPtr prime;
  std::vector<Point2D> trueShift;  // content shift of each image less the displayed image's
};

/// Series `number` of `kind` (0 .. seriesKinds().size() - 1), the same on every machine.
TruthSeries makeTruthSeries(std::size_t kind, std::int32_t number);

/// One motion-corrected copy and how far it lies from the truth.
struct CopyOutcome {
  std::size_t kind = 0;
  bool gradient = false;
  std::int32_t series = 0;
  std::int32_t image = 0;
  double error = 0;  // px between the copy's centroid and its true place
  MatchQuality quality;
  double primeMargin = 0, primeRatio = 0, primeChance = 0;  // agreement with the prime ROI's picture, when compared
  bool primeCompared = false;
};

/// Propagates the series' ROI over the whole series with motion correction, as `vantrel
/// propagate --motion --gradient` would, and measures every copy.
std::vector<CopyOutcome> measureSeries(const TruthSeries& series, bool gradient);

/// Caught (copies more than 2 px off that are doubtful) and false flags (copies within
/// 1 px that are doubtful).
struct Tally {
  std::int64_t series = 0, copies = 0, wrong = 0, caught = 0, right = 0, flagged = 0;
  void add(const CopyOutcome& o);
};

/// A row says enough for a share with this many wrong copies (when its kind makes any) and
/// right ones.
inline constexpr std::int64_t kEnoughWrong = 20, kEnoughRight = 50;

/// `seriesPerKind` series of every kind, raw and gradient, and for a row with too few wrong
/// or right copies more of its kind, up to `enough` times as many: a tally per kind and
/// matching (index kind * 2 + gradient) and the outcomes, for whoever wants to look closer.
struct Evaluation {
  std::vector<Tally> tallies;
  std::vector<CopyOutcome> outcomes;
  std::int64_t series = 0;  // series made
};
Evaluation evaluate(std::int32_t seriesPerKind, std::int32_t enough = 1);

/// The table of docs/results.md, in markdown.
std::string markdownTable(const Evaluation& evaluation);

}  // namespace vantrel::truth
