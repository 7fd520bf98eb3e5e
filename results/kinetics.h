#pragma once

// Enhancement kinetics of time-intensity curves, read as in breast DCE-MRI: baseline,
// peak and initial enhancement, wash-in, delayed phase, curve type and initial areas.

#include <optional>
#include <string>
#include <vector>

#include "results/roi_statistics.h"

namespace vantrel {

struct KineticsOptions {
  int baselineImages = 1;       // images before contrast arrival, averaged into S0
  double initialPhase = 120.0;  // s after the last baseline image
};

/// The figures of one curve. A figure that the curve cannot give is none, and `notes`
/// says why; nothing is extrapolated. Times are acquisition times in s; enhancement
/// E(t) = (S(t) - S0) / S0 in %.
struct CurveKinetics {
  std::string name;
  std::int32_t family = 0;                   // the curve's family (0: a curve of a name)
  std::string label;                         // the curve's label: the name, numbered when curves share it
  int points = 0;                            // images of the curve with a value
  std::optional<double> baseline;            // S0: mean of the first baselineImages means
  std::optional<double> peakEnhancement;     // largest E after the baseline, %
  std::optional<double> timeToPeak;          // from the last baseline image to that peak, s
  std::optional<double> initialEnhancement;  // largest E within the initial phase, %
  std::optional<double> washInSlope;         // initial enhancement / its time after the baseline, %/s
  std::optional<double> delayedChange;       // (S last - S initial peak) / S initial peak, %
  std::string initialType;                   // "slow", "medium", "fast", or empty
  std::string delayedType;                   // "persistent", "plateau", "washout", or empty
  std::optional<double> initialArea60;       // area under E over the 60 s after the baseline, %·s
  std::optional<double> initialArea90;       // the same over 90 s
  std::vector<std::string> notes;            // why figures are missing
  std::vector<std::int32_t> doubtfulImages;  // images whose copy of the curve is doubtful
  /// "fast / washout", "slow / plateau", ...; "undefined" for a part that is missing.
  std::string curveType() const;
};

/// The kinetics of one curve; its points in image order (their times must not decrease
/// for the time figures).
CurveKinetics curveKinetics(const TimeIntensityCurve& curve, const KineticsOptions& options = {});

/// The kinetics of each ROI family on the viewer's displayed slice location, in the order
/// of timeIntensityCurves. What a viewer shows beside its curves.
std::vector<CurveKinetics> displayedKinetics(const ViewerController& viewer, const KineticsOptions& options = {});

/// kinetics.csv: a header line, then one line per curve; CRLF line ends, empty fields for
/// undefined figures, the reasons, then the count and the images of the curve's doubtful
/// copies (whose figures cannot be trusted as they stand).
std::string formatKineticsCsv(const std::vector<CurveKinetics>& kinetics, const KineticsOptions& options);

}  // namespace vantrel
