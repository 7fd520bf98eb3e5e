/*
 * Turns time-intensity curves into enhancement figures and writes them as CSV. Each curve is
 * reduced to the samples that have a value, then worked through in order: baseline, peak, time
 * checks, initial phase, delayed phase and areas. A stage that lacks its data adds a note and
 * either returns or leaves its own figures empty, so the figures found earlier are kept. The
 * viewer entry point selects the curves at the displayed slice location and runs the same
 * calculation on each.
 */
#include "results/kinetics.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "host/numbers.h"

namespace vantrel {

namespace {

struct Sample {
  double time;
  double value;
};

std::string seconds(double s) { return formatFixed(s, 1) + " s"; }

// Area under the straight lines through the samples from samples[first] to time `end`.
// Limits: samples[first].time <= end <= the last sample's time; times do not decrease.
double trapezoids(const std::vector<Sample>& samples, std::size_t first, double end,
                  const std::function<double(double)>& y) {
  // The segment that crosses `end` is cut there by interpolation. With y of 0, 100 and 50 at 0, 40
  // and 80 s and an end of 60 s, the first segment gives 2000; the second is cut at y = 75 and
  // gives 0.5 * 175 * 20 = 1750, in total 3750.
  double area = 0.0;
  for (std::size_t k = first + 1; k < samples.size() && samples[k - 1].time < end; ++k) {
    const Sample& a = samples[k - 1];
    const Sample& b = samples[k];
    // Two samples at one time enclose no area, and the interpolation below would divide by zero.
    if (b.time == a.time) continue;
    const double t1 = std::min(b.time, end);
    const double y1 = y(a.value) + (y(b.value) - y(a.value)) * (t1 - a.time) / (b.time - a.time);
    area += 0.5 * (y(a.value) + y1) * (t1 - a.time);
  }
  return area;
}

std::string number(const std::optional<double>& value) { return value ? formatShortest(*value) : std::string(); }

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b".
std::string quoted(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string CurveKinetics::curveType() const {
  return (initialType.empty() ? "undefined" : initialType) + " / " + (delayedType.empty() ? "undefined" : delayedType);
}

CurveKinetics curveKinetics(const TimeIntensityCurve& curve, const KineticsOptions& options) {
  CurveKinetics k;
  k.name = curve.name;
  k.family = curve.family;
  k.label = curve.label.empty() ? curve.name : curve.label;
  for (const CurvePoint& p : curve.points)
    if (p.doubtful) k.doubtfulImages.push_back(p.imageIndex);
  std::vector<Sample> samples;
  for (const CurvePoint& p : curve.points)
    if (p.mean) samples.push_back({p.acquisitionTime, *p.mean});
  k.points = static_cast<int>(samples.size());
  // At least 1, so the mean below never divides by zero and samples[nb - 1] exists.
  const auto nb = static_cast<std::size_t>(std::max(options.baselineImages, 1));
  if (samples.size() < nb) {
    k.notes.push_back("the curve has " + std::to_string(samples.size()) + (samples.size() == 1 ? " image" : " images") +
                      " with a value, fewer than the " + std::to_string(nb) + " baseline images");
    return k;
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < nb; ++i) sum += samples[i].value;
  const double s0 = sum / static_cast<double>(nb);
  k.baseline = s0;
  // The peak search starts at samples[nb], so it needs at least one sample past the baseline.
  if (samples.size() == nb) {
    k.notes.push_back("no image after the baseline");
    return k;
  }
  // Written as a negation so that a NaN baseline is turned away along with zero and negative ones.
  if (!(s0 > 0.0)) {
    k.notes.push_back("the baseline is not above 0, so no enhancement can be computed");
    return k;
  }
  auto enhancement = [s0](double s) { return (s - s0) / s0 * 100.0; };

  // Comparing raw values is enough, since enhancement rises with the value when s0 is above 0. The
  // strict comparison keeps the earliest of equal peaks.
  std::size_t peak = nb;
  for (std::size_t i = nb; i < samples.size(); ++i)
    if (samples[i].value > samples[peak].value) peak = i;
  k.peakEnhancement = enhancement(samples[peak].value);

  // These checks come after the peak enhancement, which needs no times. The later stages rely on
  // finite, non-decreasing times: the initial-phase loop stops at the first late sample, and the
  // areas assume that order.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!std::isfinite(samples[i].time)) {
      k.notes.push_back("image " + std::to_string(curve.points[i].imageIndex) +
                        " has no acquisition time, so no time figure");
      return k;
    }
    if (i > 0 && samples[i].time < samples[i - 1].time) {
      k.notes.push_back("acquisition times go backwards at image " + std::to_string(curve.points[i].imageIndex) +
                        ", so no time figure");
      return k;
    }
  }
  // With times that never decrease, equal first and last times mean that all of them are equal.
  if (samples.back().time == samples.front().time) {
    k.notes.push_back("all images have the same acquisition time, so no time figure");
    return k;
  }
  // Time zero for every figure below is the last baseline sample, not the first image of the
  // curve.
  const double tb = samples[nb - 1].time;
  k.timeToPeak = samples[peak].time - tb;

  std::optional<std::size_t> initial;
  // A sample at the baseline's own time is passed over, so the wash-in slope never divides by
  // zero. One exactly at the end of the phase still counts.
  for (std::size_t i = nb; i < samples.size() && samples[i].time <= tb + options.initialPhase; ++i) {
    if (samples[i].time > tb && (!initial || samples[i].value > samples[*initial].value)) initial = i;
  }
  if (!initial) {
    k.notes.push_back("no image within the initial phase (" + seconds(options.initialPhase) + " after the baseline)");
  } else {
    const double e = enhancement(samples[*initial].value);
    k.initialEnhancement = e;
    k.washInSlope = e / (samples[*initial].time - tb);
    // Both 50 and 100 count as medium. With S0 = 200 and an initial peak of 320 after 60 s, e is
    // 60, the type is medium and the slope is 1 %/s.
    k.initialType = e < 50.0 ? "slow" : e <= 100.0 ? "medium" : "fast";
    const Sample& last = samples.back();
    const double peakValue = samples[*initial].value;
    // The delayed phase is judged by the last sample alone, which must lie strictly past the
    // initial phase.
    if (!(last.time > tb + options.initialPhase)) {
      k.notes.push_back("no image after the initial phase, so no delayed phase");
    } else if (!(peakValue > 0.0)) {
      k.notes.push_back("the initial peak is not above 0, so no delayed change");
    } else {
      const double change = (last.value - peakValue) / peakValue * 100.0;
      k.delayedChange = change;
      // Changes of exactly 10 or -10 are a plateau. A fall from 320 to 280 is -12.5 %, a washout.
      k.delayedType = change > 10.0 ? "persistent" : change < -10.0 ? "washout" : "plateau";
    }
  }

  const double span = samples.back().time - tb;
  // Each window is paired with the field it fills. The area starts at the last baseline sample
  // with that sample's own enhancement, which need not be 0 when several images are averaged. A
  // curve ending exactly at the window still gets its area.
  for (const auto& [window, area] : {std::pair{60.0, &k.initialArea60}, std::pair{90.0, &k.initialArea90}}) {
    if (span < window) {
      k.notes.push_back("the curve ends " + seconds(span) + " after the baseline, before " + seconds(window));
    } else {
      *area = trapezoids(samples, nb - 1, tb + window, enhancement);
    }
  }
  return k;
}

std::vector<CurveKinetics> displayedKinetics(const ViewerController& viewer, const KineticsOptions& options) {
  std::vector<CurveKinetics> out;
  const auto& images = viewer.pixList();
  const std::int32_t shown = viewer.imageView().curImage();
  // No image shown, an index past the list or an empty entry gives an empty result, not an error.
  if (shown < 0 || static_cast<std::size_t>(shown) >= images.size() || !images[static_cast<std::size_t>(shown)])
    return out;
  const double location = images[static_cast<std::size_t>(shown)]->sliceLocation();
  const std::vector<RoiStatisticsRow> rows = computeRoiStatistics(viewer);
  for (const TimeIntensityCurve& curve : timeIntensityCurves(rows, location)) {
    out.push_back(curveKinetics(curve, options));
  }
  return out;
}

// The options fill only the baseline-count and initial-phase columns, so they must be the ones the
// figures were computed with.
std::string formatKineticsCsv(const std::vector<CurveKinetics>& kinetics, const KineticsOptions& options) {
  std::string out =
      "name,family,images,baseline_images,baseline_s0,peak_enhancement_pct,time_to_peak_s,initial_phase_s,"
      "initial_enhancement_pct,wash_in_slope_pct_per_s,delayed_change_pct,initial_type,delayed_type,curve_type,"
      "iauc60_pct_s,iauc90_pct_s,undefined,doubtful_copies,doubtful_images\r\n";
  for (const CurveKinetics& k : kinetics) {
    std::string notes;
    for (const std::string& n : k.notes) notes += (notes.empty() ? "" : "; ") + n;
    std::string images;
    for (std::int32_t i : k.doubtfulImages) images += (images.empty() ? "" : " ") + std::to_string(i);
    // Family 0 is written as an empty field. The notes are joined by semicolons but can hold
    // commas themselves, hence the quoting; the type words are fixed text without commas and go in
    // as they are.
    out += quoted(k.name) + ',' + (k.family != 0 ? std::to_string(k.family) : std::string()) + ',' +
           std::to_string(k.points) + ',' + std::to_string(std::max(options.baselineImages, 1)) + ',' +
           number(k.baseline) + ',' + number(k.peakEnhancement) + ',' + number(k.timeToPeak) + ',' +
           number(options.initialPhase) + ',' + number(k.initialEnhancement) + ',' + number(k.washInSlope) + ',' +
           number(k.delayedChange) + ',' + k.initialType + ',' + k.delayedType + ',' + k.curveType() + ',' +
           number(k.initialArea60) + ',' + number(k.initialArea90) + ',' + quoted(notes) + ',' +
           std::to_string(k.doubtfulImages.size()) + ',' + quoted(images) + "\r\n";
  }
  return out;
}

}  // namespace vantrel
