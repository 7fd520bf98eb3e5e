/*
 * Fits a tracer-kinetic model to the contrast curves of ROI families and packs the results as
 * files held in memory. fitPkSeries does the work: it checks the options, settles one relaxivity,
 * then at each slice location turns signals into concentration, builds the arterial input and fits
 * one row per family. If maps are asked for, a second pass fits single pixels on several threads,
 * reusing the acquisition, AIF and times stored by the first. makePkOutputs and makePkMapOutputs
 * take the finished result; the latter also needs the viewer that was fitted, because the result
 * keeps image indexes, not images.
 */
#include "results/pk_series.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "base/display_text.h"
#include "dicom/parametric_map.h"
#include "host/numbers.h"
#include "host/roi_family.h"
#include "pk/aif.h"
#include "pk/fit.h"
#include "pk/relaxation.h"
#include "results/pictures.h"  // after pk/: Qt defines `signals`
#include "results/roi_statistics.h"

namespace vantrel {

namespace {

// Relaxivities in plasma at 37 °C, L/(mmol·s): Rohrer M, Bauer H, Mintorovitch J, Requardt
// M, Weinmann HJ. Comparison of magnetic properties of MRI contrast media solutions at
// different magnetic field strengths. Invest Radiol 2005;40:715-724, Table 3.
struct AgentRelaxivity {
  const char* name;     // the generic name, as --agent takes it
  const char* product;  // what it is sold as, for messages
  double at15, at3;
};
constexpr AgentRelaxivity kAgents[] = {
    {"gadopentetate", "Magnevist, Gd-DTPA", 4.1, 3.7},  {"gadoterate", "Dotarem, Gd-DOTA", 3.6, 3.5},
    {"gadodiamide", "Omniscan, Gd-DTPA-BMA", 4.3, 4.0}, {"gadoteridol", "ProHance, Gd-HP-DO3A", 4.1, 3.7},
    {"gadobutrol", "Gadovist, Gd-BT-DO3A", 5.2, 5.0},   {"gadobenate", "MultiHance, Gd-BOPTA", 6.3, 5.5},
    {"gadoxetate", "Primovist, Gd-EOB-DTPA", 6.9, 6.2}, {"gadoversetamide", "OptiMARK, Gd-DTPA-BMEA", 4.7, 4.5},
    {"gadofosveset", "Vasovist, MS-325", 19.0, 9.9},
};

constexpr double kMinutes = 60.0;

// The family number of every ROI, as the statistics number them (over every image, in
// image and list order), so that a curve's family finds its ROIs.
using FamilyNumbers = std::map<const ROI*, std::int32_t>;
FamilyNumbers familyNumbers(const ViewerController& viewer) {
  FamilyNumbers numbers;
  FamilyNumbering numbering;
  for (const RoiList& list : viewer.roiList())
    for (const RoiPtr& roi : list)
      if (roi) numbers.emplace(roi.get(), numbering.number(*roi));
  return numbers;
}

std::string location(double sliceLocation) { return "slice location " + formatFixed(sliceLocation, 3); }

std::string imageName(const ViewerController& viewer, std::size_t k) {
  const std::string& file = viewer.pixList()[k]->info().file;
  return "image " + std::to_string(k) + (file.empty() ? std::string() : " (" + displayText(file) + ")");
}

// The images at one slice location, in time order.
std::vector<std::size_t> imagesAt(const ViewerController& viewer, double sliceLocation) {
  std::vector<std::size_t> images;
  for (std::size_t k = 0; k < viewer.pixList().size(); ++k)
    if (viewer.pixList()[k]->sliceLocation() == sliceLocation) images.push_back(k);
  // A stable sort, so images that share an acquisition time keep their list order. The first entry
  // later serves as the location's grid and as the origin of the AIF delay.
  std::stable_sort(images.begin(), images.end(), [&](std::size_t a, std::size_t b) {
    return viewer.pixList()[a]->info().acquisitionTime < viewer.pixList()[b]->info().acquisitionTime;
  });
  return images;
}

// The angle stays in degrees as the header gives it, while TR is converted from the header's ms to
// s: 4.5 ms is stored as 0.0045.
struct Acquisition {
  double flipAngle = 0.0;  // degrees
  double tr = 0.0;         // s
};

// Flip angle and TR of a slice location's images, which must all have the same.
Result<Acquisition> acquisitionOf(const ViewerController& viewer, const std::vector<std::size_t>& images,
                                  double sliceLocation) {
  Acquisition a;
  for (std::size_t n = 0; n < images.size(); ++n) {
    const ImageInfo& info = viewer.pixList()[images[n]]->info();
    const char* missing = !info.flipAngle        ? "Flip Angle (0018,1314)"
                          : !info.repetitionTime ? "Repetition Time (0018,0080)"
                                                 : nullptr;
    if (missing) {
      return refused(imageName(viewer, images[n]) + " has no " + missing +
                     "; signal to concentration needs each image's flip angle and TR");
    }
    // Written as negated ranges so that a NaN, for which these comparisons are false, is refused
    // as well. 90° passes; 0° and a TR of 0 do not.
    if (!(*info.flipAngle > 0.0 && *info.flipAngle <= 90.0) || !(*info.repetitionTime > 0.0)) {
      return refused(imageName(viewer, images[n]) + ": flip angle " + formatShortest(*info.flipAngle) + "° and TR " +
                     formatShortest(*info.repetitionTime) + " ms are not those of a spoiled gradient echo");
    }
    if (n == 0) {
      a = {*info.flipAngle, *info.repetitionTime / 1000.0};
      continue;
    }
    const ImageInfo& first = viewer.pixList()[images[0]]->info();
    if (*info.flipAngle != *first.flipAngle || *info.repetitionTime != *first.repetitionTime) {
      const bool angle = *info.flipAngle != *first.flipAngle;
      return refused(
          location(sliceLocation) + ": " + imageName(viewer, images[0]) + " and " + imageName(viewer, images[n]) +
          " differ in " +
          (angle ? "Flip Angle: " + formatShortest(*first.flipAngle) + "° and " + formatShortest(*info.flipAngle) + "°"
                 : "Repetition Time: " + formatShortest(*first.repetitionTime) + " ms and " +
                       formatShortest(*info.repetitionTime) + " ms") +
          "; one curve needs one acquisition");
    }
  }
  return a;
}

// The one field strength of the series, none when no image says it.
Result<std::optional<double>> fieldStrengthOf(const ViewerController& viewer) {
  std::optional<double> field;
  for (std::size_t k = 0; k < viewer.pixList().size(); ++k) {
    const auto& f = viewer.pixList()[k]->info().magneticFieldStrength;
    if (!f) continue;
    if (field && *field != *f)
      return refused("the images differ in Magnetic Field Strength (" + formatShortest(*field) + " T and " +
                     formatShortest(*f) + " T at " + imageName(viewer, k) + ")");
    field = f;
  }
  return field;
}

// The pixels of a family's ROIs on one image, as flat indexes into its plane.
std::vector<std::size_t> familyPixels(const ViewerController& viewer, const FamilyNumbers& numbers, std::size_t image,
                                      std::int32_t family) {
  const SeriesImage& im = *viewer.pixList()[image];
  // A set, because ROIs of one family may overlap on an image: a shared pixel then counts once. It
  // also hands the indexes back in ascending order.
  std::set<std::size_t> pixels;
  for (const RoiPtr& roi : viewer.roiList()[image]) {
    if (!roi || numbers.at(roi.get()) != family) continue;
    // Spans are half open. On a plane 256 wide, row 2 with begin 10 and end 13 gives 2 * 256 + 10
    // = 522, then 523 and 524.
    for (const PixelSpan& s : roiPixelSpans(*roi, im.pwidth(), im.pheight()))
      for (std::int32_t j = s.begin; j < s.end; ++j)
        pixels.insert(static_cast<std::size_t>(s.row) * static_cast<std::size_t>(im.pwidth()) + j);
  }
  return {pixels.begin(), pixels.end()};
}

// Where a family's copy on each image lies relative to its copy on `reference`: the
// whole-pixel shift of the centroid of its ROIs (copies are moved whole).
std::optional<std::pair<int, int>> shiftOf(const ViewerController& viewer, const FamilyNumbers& numbers,
                                           std::size_t reference, std::size_t image, std::int32_t family) {
  // When a family has several ROIs on the image, the plain mean of their centroids stands for its
  // position, each ROI weighing the same whatever its area. An image without the family gives
  // none, which also avoids a division by zero.
  auto centre = [&](std::size_t k) -> std::optional<Point2D> {
    Point2D sum{0, 0};
    int n = 0;
    for (const RoiPtr& roi : viewer.roiList()[k]) {
      if (!roi || numbers.at(roi.get()) != family) continue;
      const Point2D c = roi->centroid();
      sum.x += c.x, sum.y += c.y, ++n;
    }
    if (n == 0) return std::nullopt;
    return Point2D{sum.x / n, sum.y / n};
  };
  const auto a = centre(reference), b = centre(image);
  if (!a || !b) return std::nullopt;
  // The difference is rounded, not the two centres: x = 100.4 and 102.6 differ by 2.2 and give a
  // shift of 2, where rounding each centre first would give 3.
  return std::pair<int, int>{static_cast<int>(std::lround(b->x - a->x)), static_cast<int>(std::lround(b->y - a->y))};
}

// The T1 map's R1 fits at one slice location, from the variable-flip-angle images there.
class T1Map {
 public:
  // Groups the images at this location by flip angle after checking that they lie on `grid`; t10
  // reads all planes at one flat index, so a plane of another size or position would mix different
  // tissue into one fit. The map keeps plain pointers to the images, so they must outlive it.
  // Images at other locations are skipped before the checks and can't cause a refusal.
  static Result<T1Map> at(const std::vector<ImagePtr>& images, const SeriesImage& grid, double sliceLocation) {
    T1Map map;
    std::map<double, std::vector<const SeriesImage*>> byAngle;
    std::optional<double> tr;
    for (const ImagePtr& im : images) {
      if (im->sliceLocation() != sliceLocation) continue;
      const std::string name = im->info().file.empty() ? std::string("an image") : displayText(im->info().file);
      if (im->pwidth() != grid.pwidth() || im->pheight() != grid.pheight() ||
          std::fabs(im->pixelSpacingX() - grid.pixelSpacingX()) > 1e-4 ||
          std::fabs(im->pixelSpacingY() - grid.pixelSpacingY()) > 1e-4 ||
          std::fabs(im->originX() - grid.originX()) > 1e-3 || std::fabs(im->originY() - grid.originY()) > 1e-3) {
        return refused("--t1-series: " + name + " at " + location(sliceLocation) +
                       " is not on the grid of the dynamic series (size, spacing or position differ)");
      }
      if (!im->info().flipAngle || !im->info().repetitionTime)
        return refused("--t1-series: " + name + " has no Flip Angle or no Repetition Time");
      if (tr && *tr != *im->info().repetitionTime)
        return refused("--t1-series: the variable-flip-angle images differ in Repetition Time (" + formatShortest(*tr) +
                       " ms and " + formatShortest(*im->info().repetitionTime) + " ms at " + name + ")");
      tr = im->info().repetitionTime;
      byAngle[*im->info().flipAngle].push_back(im.get());
    }
    // This test also guards the next step: with no image at the location `tr` was never set, and
    // the refusal comes before *tr is read.
    if (byAngle.size() < 2) {
      return refused("--t1-series: " + std::to_string(byAngle.size()) + " flip angle" +
                     (byAngle.size() == 1 ? "" : "s") + " at " + location(sliceLocation) +
                     "; a T1 map needs at least 2");
    }
    map.tr_ = *tr / 1000.0;
    // std::map iterates in ascending angle, and the two vectors fill in step: planes_[i] holds the
    // images taken at angles_[i]. t10 relies on this pairing when it builds its samples.
    for (const auto& [angle, planes] : byAngle) {
      map.angles_.push_back(angle);
      map.planes_.push_back(planes);
    }
    map.width_ = grid.pwidth();
    return map;
  }

  /// T10 (s) of one pixel: the fit of its samples (the mean of images of one angle).
  Result<double> t10(std::size_t pixel) const {
    std::vector<double> samples;
    // One sample per angle, in the order of angles_. Two images at 5° with values 100 and 110 give
    // one sample of 105, so repeats don't add a point to the fit.
    for (const auto& planes : planes_) {
      double sum = 0.0;
      for (const SeriesImage* p : planes) sum += p->fImage()[pixel];
      samples.push_back(sum / static_cast<double>(planes.size()));
    }
    Result<pk::T1Fit> fit = pk::fitT1(angles_, tr_, samples);
    if (!fit) return std::move(fit).error();
    if (!(fit->R1_per_s > 0.0)) return refused("R1 is not positive");
    return 1.0 / fit->R1_per_s;
  }

  /// The mean T10 over `pixels`, of those whose fit succeeds.
  Result<double> meanT10(const std::vector<std::size_t>& pixels) const {
    double sum = 0.0;
    int n = 0;
    for (const std::size_t p : pixels) {
      // Failed pixels stay out of both the sum and the count, so they don't pull the mean down:
      // T10s of 1.0 and 1.4 beside one failed pixel give 1.2.
      if (auto t = t10(p); t && std::isfinite(*t)) sum += *t, ++n;
    }
    if (n == 0) return refused("no pixel of the ROI gives a T1 from the variable-flip-angle series");
    return sum / n;
  }

 private:
  std::vector<double> angles_;
  std::vector<std::vector<const SeriesImage*>> planes_;
  double tr_ = 0.0;
  int width_ = 0;
};

// The AIF of a slice location: plasma concentration against time.
struct Aif {
  std::vector<double> times, plasma;
  std::string label;
};

// A population curve, finely sampled so that its linear interpolation follows it.
Aif populationAif(const PkSeriesOptions& o, double start, double from, double to) {
  Aif aif;
  aif.label = "population:" + *o.aifPopulation;
  constexpr double step = 0.1;  // s
  // With a negative delay the bolus starts before the first image; sampling then begins at that
  // start, so the early part of the curve is not cut off.
  const double first = std::min(from, start);
  // Running one step beyond `to` puts the last sample past it: the loop stops once t + step
  // exceeds to + step, whatever rounding the repeated additions build up.
  for (double t = first; t <= to + step; t += step) {
    aif.times.push_back(t);
    aif.plasma.push_back(pk::plasmaFromBlood(
        pk::populationBlood_mM(*pk::populationAifFromName(*o.aifPopulation), t - start), o.hematocrit));
  }
  return aif;
}

// The parameters a fit of `model` gives, the delay last when it is fitted.
std::vector<pk::Parameter> fittedParameters(pk::Model model, bool fitDelay) {
  const auto own = pk::modelParameters(model);
  std::vector<pk::Parameter> all(own.begin(), own.end());
  if (fitDelay) all.push_back(pk::Parameter::Delay);
  return all;
}

void setParameters(PkRow& row, const pk::FitResult& fit, const std::vector<pk::Parameter>& fitted) {
  auto value = [&](pk::Parameter p) -> std::optional<double> {
    // A parameter that was not fitted is left out rather than copied, so it ends as an empty CSV
    // cell and not as a number that looks like a result. This covers the delay too when it is not
    // fitted.
    if (std::find(fitted.begin(), fitted.end(), p) == fitted.end()) return std::nullopt;
    return fit.parameters.get(p);
  };
  row.ktrans = value(pk::Parameter::Ktrans);
  row.ve = value(pk::Parameter::ve);
  row.vp = value(pk::Parameter::vp);
  row.fp = value(pk::Parameter::Fp);
  row.ps = value(pk::Parameter::PS);
  row.delay = value(pk::Parameter::Delay);
  row.rmse = fit.rmse_mM;
  row.converged = fit.converged;
}

pk::Curve curveOf(const std::vector<double>& times, const std::vector<double>& values) { return {times, values}; }

// One pixel to fit: where it lies on each image of its curve, its T10.
struct PixelWork {
  std::size_t group = 0;           // its family at its slice location
  std::size_t pixel = 0;           // on the grid of the slice location's frame
  std::vector<std::ptrdiff_t> at;  // its flat index on each image of the curve, -1 outside
  double t10 = 0.0;
};

}  // namespace

std::string agentNames() {
  std::string names;
  for (const AgentRelaxivity& a : kAgents) names += (names.empty() ? "" : ", ") + std::string(a.name);
  return names;
}

Result<double> agentRelaxivity(const std::string& agent, std::optional<double> fieldStrength) {
  const AgentRelaxivity* found = nullptr;
  for (const AgentRelaxivity& a : kAgents)
    if (agent == a.name) found = &a;
  if (!found)
    return refused("--agent " + displayText(agent) + ": not in the table; it holds " + agentNames() +
                   " (or give --r1)");
  if (!fieldStrength)
    return refused("--agent " + agent +
                   ": the series gives no Magnetic Field Strength (0018,0087) to choose r1 by; "
                   "give --r1");
  // The bands take in magnets a little off the nominal value: 1.494 T uses the 1.5 T column and
  // 2.89 T the 3 T one, while 2.0 T falls in the gap and is refused rather than interpolated.
  if (*fieldStrength >= 1.2 && *fieldStrength <= 1.8) return found->at15;
  if (*fieldStrength >= 2.6 && *fieldStrength <= 3.4) return found->at3;
  return refused("--agent " + agent + ": the table holds 1.5 T and 3 T, the series is at " +
                 formatShortest(*fieldStrength) + " T; give --r1");
}

// Blood T10 in s, used for an AIF ROI when neither --aif-t10 nor a T1 series gives one. 3 T gets
// 1.66; 1.5 T gets 1.44, and so does a series that states no field strength.
double bloodT10(std::optional<double> fieldStrength) { return fieldStrength && *fieldStrength > 2.25 ? 1.66 : 1.44; }

// Reports the first conflict it meets, in the order below. Later code leans on it: fitPkSeries
// dereferences the model, the AIF choice and the T10 source without testing them again.
Status checkPkOptions(const PkSeriesOptions& o) {
  if (!pk::modelFromName(o.model))
    return refused("--model " + displayText(o.model) + ": one of tofts, extended-tofts, patlak, 2cxm, 2cum");
  // Equal means both given or neither given, and either is refused. The same test settles T10 and
  // the relaxivity below; in the T10 one, the negated empty() plays the part of has_value().
  if (o.aifRoi.has_value() == o.aifPopulation.has_value())
    return refused("give one AIF: --aif-roi NAME (an artery ROI family) or --aif-population parker|georgiou");
  if (o.aifPopulation && *o.aifPopulation != "parker" && *o.aifPopulation != "georgiou")
    return refused("--aif-population " + displayText(*o.aifPopulation) + ": parker or georgiou");
  if (o.aifPopulation && o.aifT10)
    return refused("--aif-t10 goes with --aif-roi: a population AIF is a concentration already");
  if (o.aifRoi && o.aifDelay) return refused("--aif-delay goes with --aif-population: an AIF ROI has its own times");
  if (o.t10.has_value() == !o.t1Series.empty())
    return refused("give T10 one way: --t10 SECONDS or --t1-series DIR [DIR ...]");
  if (o.r1.has_value() == o.agent.has_value()) return refused("give the relaxivity one way: --r1 or --agent NAME");
  // A hematocrit of 1 would make the plasma share, 1 - hematocrit, zero, and the AIF is divided by
  // it. The negated form refuses NaN too.
  if (!(o.hematocrit >= 0.0 && o.hematocrit < 1.0)) return refused("--hematocrit: from 0 up to (not including) 1");
  for (const auto& [value, name] : {std::pair{o.t10, "--t10"}, {o.aifT10, "--aif-t10"}, {o.r1, "--r1"}})
    if (value && !(*value > 0.0)) return refused(std::string(name) + ": must be more than 0");
  if (o.baseline < 1) return refused("--baseline: at least 1 image");
  return {};
}

// Runs in two passes. The first fits mean curves, location by location, and stores in `done` what
// the second needs; the second fits pixels one by one. A bad header or an unusable curve refuses
// the whole run, whereas a location without the AIF ROI is skipped with a warning.
Result<PkSeriesResult> fitPkSeries(const ViewerController& viewer, const std::vector<ImagePtr>& t1Images,
                                   const PkSeriesOptions& o, std::ostream* progress) {
  if (Status ok = checkPkOptions(o); !ok) return std::move(ok).error();
  Result<std::optional<double>> field = fieldStrengthOf(viewer);
  if (!field) return std::move(field).error();
  double r1 = o.r1.value_or(0.0);
  if (o.agent) {
    Result<double> fromTable = agentRelaxivity(*o.agent, *field);
    if (!fromTable) return std::move(fromTable).error();
    r1 = *fromTable;
  }

  const std::vector<RoiStatisticsRow> stats = computeRoiStatistics(viewer);
  const FamilyNumbers numbers = familyNumbers(viewer);
  // Families as the statistics number them; slice locations in order.
  std::set<std::int32_t> families, named;
  std::set<double> locations;
  for (const RoiStatisticsRow& row : stats) {
    families.insert(row.family);
    if (o.aifRoi && !o.aifFamily && row.name == *o.aifRoi) named.insert(row.family);
    locations.insert(row.sliceLocation);
  }
  // A family given directly replaces the name lookup above. It is matched on the ROI's own
  // family() and then translated to the running number that the curves carry.
  if (o.aifFamily)
    for (const auto& [roi, number] : numbers)
      if (roi->family() == *o.aifFamily) named.insert(number);
  if (o.aifRoi && named.empty())
    return refused("--aif-roi " + displayText(*o.aifRoi) + ": no ROI of that name in the ROI document");
  if (named.size() > 1)
    return refused("--aif-roi " + displayText(*o.aifRoi) + ": " + std::to_string(named.size()) +
                   " separate ROI families have that name; give the artery's a name of its own");
  // 0 matches no curve, as family numbers start at 1.
  const std::int32_t arteryFamily = named.empty() ? 0 : *named.begin();
  if (families.empty() || (o.aifRoi && families.size() == 1))
    return refused("the ROI document holds no ROI to fit" + std::string(o.aifRoi ? " besides the AIF's" : ""));

  PkSeriesResult result;
  struct Location {
    double slice;
    std::vector<std::size_t> images;
    Acquisition acquisition;
    std::optional<T1Map> t1;
    Aif aif;
    std::vector<std::pair<std::int32_t, std::vector<std::size_t>>> curves;  // family: the curve's images
    std::vector<std::vector<double>> times;
  };
  std::vector<Location> done;
  const pk::Model model = *pk::modelFromName(o.model);
  const std::vector<pk::Parameter> fitted = fittedParameters(model, o.fitDelay);

  // Locations come out of the set once each, in ascending order. What is learnt at one is gathered
  // in `loc` and moved to `done` at the end; the early `continue` therefore leaves a location out
  // of the rows and the maps alike.
  for (const double slice : locations) {
    Location loc{slice, imagesAt(viewer, slice), {}, {}, {}, {}, {}};
    const std::vector<TimeIntensityCurve> curves = timeIntensityCurves(stats, slice);
    // The points of a curve in time order, those with a value.
    auto pointsOf = [&](const TimeIntensityCurve& c) {
      std::vector<CurvePoint> points;
      for (const CurvePoint& p : c.points)
        if (p.mean) points.push_back(p);
      std::stable_sort(points.begin(), points.end(),
                       [](const CurvePoint& a, const CurvePoint& b) { return a.acquisitionTime < b.acquisitionTime; });
      return points;
    };
    const TimeIntensityCurve* artery = nullptr;
    if (o.aifRoi) {
      for (const TimeIntensityCurve& c : curves)
        if (c.family == arteryFamily) artery = &c;
      // This comes before the header and T1 checks, so a location that can't be fitted anyway
      // doesn't refuse the run over a missing flip angle.
      if (!artery) {
        result.warnings.push_back(location(slice) + ": no copy of the AIF ROI " + displayText(*o.aifRoi) +
                                  " here, so its curves are not fitted");
        continue;
      }
    }
    Result<Acquisition> acquisition = acquisitionOf(viewer, loc.images, slice);
    if (!acquisition) return std::move(acquisition).error();
    loc.acquisition = *acquisition;
    const std::string at = location(slice) + ": ";
    if (!o.t1Series.empty()) {
      // The first image in time sets the grid, the same one the maps are laid on later, so a map
      // pixel can index the T1 planes directly.
      Result<T1Map> map = T1Map::at(t1Images, *viewer.pixList()[loc.images.front()], slice);
      if (!map) return std::move(map).error();
      loc.t1 = std::move(*map);
    }
    // T10 of a family: the value given, else the T1 map's mean over its first copy.
    auto t10Of = [&](const TimeIntensityCurve& curve, const std::vector<std::size_t>& images,
                     std::optional<double> given) -> Result<double> {
      if (given) return *given;
      Result<double> mean = loc.t1->meanT10(familyPixels(viewer, numbers, images.front(), curve.family));
      if (!mean) return refused(at + displayText(curve.label) + ": " + mean.error().message);
      return *mean;
    };
    auto concentrationOf = [&](const std::vector<CurvePoint>& points, const std::string& family,
                               double t10) -> Result<std::vector<double>> {  // family: its label
      // At least one point must follow the baseline: with a baseline of 5, five points are refused
      // and six accepted. The bolus check below relies on this when it searches for a peak after
      // the baseline.
      if (static_cast<int>(points.size()) <= o.baseline)
        return refused(at + displayText(family) + " has " + std::to_string(points.size()) +
                       " points, not more than the --baseline of " + std::to_string(o.baseline));
      std::vector<double> samples;
      for (const CurvePoint& p : points) samples.push_back(*p.mean);
      Result<std::vector<double>> c =
          pk::concentrationFromSignal(samples, loc.acquisition.flipAngle, loc.acquisition.tr, t10, r1, o.baseline);
      if (!c) return refused(at + displayText(family) + ": " + c.error().message);
      return c;
    };

    if (artery) {
      const std::vector<CurvePoint> points = pointsOf(*artery);
      std::vector<std::size_t> images;
      for (const CurvePoint& p : points) images.push_back(static_cast<std::size_t>(p.imageIndex));
      // T10 of the blood by preference: --aif-t10, else the T1 map over the artery when there is a
      // T1 series, else the value for the field strength. The empty value in the last branch is
      // what sends t10Of to the map.
      Result<double> t10 = t10Of(*artery, images,
                                 o.aifT10             ? o.aifT10
                                 : o.t1Series.empty() ? std::optional(bloodT10(*field))
                                                      : std::nullopt);
      if (!t10) return std::move(t10).error();
      Result<std::vector<double>> blood = concentrationOf(points, artery->label, *t10);
      if (!blood) return std::move(blood).error();
      loc.aif.label = "roi:" + (o.aifFamily ? *o.aifRoi : artery->name);
      for (std::size_t k = 0; k < points.size(); ++k) {
        // The agent stays in the plasma, so the blood concentration is divided by the plasma
        // share: 2.9 mM at a hematocrit of 0.42 becomes 2.9 / 0.58 = 5 mM.
        loc.aif.times.push_back(points[k].acquisitionTime);
        loc.aif.plasma.push_back((*blood)[k] / (1.0 - o.hematocrit));
      }
      // A bolus: a peak well above the baseline's spread, before the last point.
      double base = 0.0, spread = 0.0;
      for (int k = 0; k < o.baseline; ++k) base += (*blood)[static_cast<std::size_t>(k)] / o.baseline;
      for (int k = 0; k < o.baseline; ++k)
        spread = std::max(spread, std::fabs((*blood)[static_cast<std::size_t>(k)] - base));
      const auto peak = std::max_element(blood->begin() + o.baseline, blood->end());
      // The rise must reach 0.5 mM or five times the largest baseline deviation, whichever is
      // more: a deviation of 0.02 asks for 0.5, one of 0.2 for 1.0. A peak on the last point means
      // no fall was recorded after it. Either case just warns, and the fits go on with this AIF.
      if (*peak - base < std::max(0.5, 5.0 * spread) || peak == blood->end() - 1) {
        result.warnings.push_back(
            at + "the AIF ROI " + displayText(artery->name) + " shows no clear bolus (its peak, " +
            formatFixed(*peak, 2) + " mM at " +
            formatFixed(points[static_cast<std::size_t>(peak - blood->begin())].acquisitionTime, 1) + " s, " +
            (peak == blood->end() - 1 ? "is its last point" : "hardly rises above the baseline") +
            "); is it an artery?");
      }
    } else {
      const auto& pix = viewer.pixList();
      if (static_cast<std::size_t>(o.baseline) >= loc.images.size())
        return refused(at + std::to_string(loc.images.size()) + " images, not more than the --baseline of " +
                       std::to_string(o.baseline));
      const double first = pix[loc.images.front()]->info().acquisitionTime;
      // Without --aif-delay the bolus starts at the first image after the baseline: for a baseline
      // of 5 that is index 5, the sixth in time order. With it, the delay is counted from the
      // first image.
      const double start = o.aifDelay ? first + *o.aifDelay
                                      : pix[loc.images[static_cast<std::size_t>(o.baseline)]]->info().acquisitionTime;
      const double last = pix[loc.images.back()]->info().acquisitionTime;
      Aif aif = populationAif(o, start, first, last + 15.0);  // past the end, for a delay
      loc.aif = std::move(aif);
    }
    result.aifs.push_back({slice, loc.aif.label, loc.aif.times, loc.aif.plasma});

    for (const TimeIntensityCurve& curve : curves) {
      if (artery && curve.family == artery->family) continue;
      const std::vector<CurvePoint> points = pointsOf(curve);
      std::vector<std::size_t> images;
      for (const CurvePoint& p : points) images.push_back(static_cast<std::size_t>(p.imageIndex));
      Result<double> t10 = t10Of(curve, images, o.t10);
      if (!t10) return std::move(t10).error();
      Result<std::vector<double>> tissue = concentrationOf(points, curve.label, *t10);
      if (!tissue) return std::move(tissue).error();
      PkRow row;
      row.name = curve.name;
      row.label = curve.label;
      row.family = curve.family;
      row.sliceLocation = slice;
      row.model = o.model;
      row.pointsUsed = static_cast<int>(points.size());
      row.t10 = *t10;
      row.r1 = r1;
      row.hematocrit = o.hematocrit;
      row.aif = loc.aif.label;
      for (const CurvePoint& p : points) row.times.push_back(p.acquisitionTime);
      row.concentration = *tissue;
      const pk::Curve aif = curveOf(loc.aif.times, loc.aif.plasma);
      if (Status inputs = pk::checkFitInputs(curveOf(row.times, row.concentration), aif); !inputs)
        return refused(at + displayText(curve.label) + ": " + inputs.error().message);
      pk::Fitter fitter(model, aif, row.times, o.fitDelay);
      const pk::FitResult fit = fitter.fit(row.concentration);
      setParameters(row, fit, fitted);
      row.fitted = fitter.curve(fit.parameters);
      // The row is moved away here, so its times are read back from the stored copy below.
      // `images` and those times must stay in step, as pixel samples are taken from the one and
      // fitted at the other.
      result.rows.push_back(std::move(row));
      loc.curves.push_back({curve.family, images});
      loc.times.push_back(result.rows.back().times);
    }
    done.push_back(std::move(loc));
  }
  if (result.rows.empty()) return refused("no ROI family could be fitted");
  if (!o.maps) return result;

  // Maps: each pixel of a family's first copy, followed through the copies.
  struct Group {
    // Points into `done`, as do the two pointers below. That vector must not grow or change from
    // here on, or the workers would read freed memory.
    const Location* loc;
    std::size_t frame;
    const std::vector<std::size_t>* images;  // the curve's, in time order
    const std::vector<double>* times;
  };
  std::vector<Group> groups;
  std::vector<PixelWork> work;
  for (const pk::Parameter p : fitted) result.maps.push_back({pk::outputKey(p), {}, {}, {}});
  for (std::size_t m = 0; m < done.size(); ++m) {
    const Location& loc = done[m];
    const std::size_t gridImage = loc.images.front();
    const SeriesImage& grid = *viewer.pixList()[gridImage];
    // Each map gets one frame per location in the order of `done`, so frame m is the same location
    // in every map. Pixels start as NaN, and those not fitted stay so, which the picture and its
    // display range treat as no value.
    for (PkMap& map : result.maps) {
      map.sliceLocations.push_back(loc.slice);
      map.gridImages.push_back(gridImage);
      map.frames.emplace_back(static_cast<std::size_t>(grid.pwidth()) * grid.pheight(), NAN);
    }
    for (std::size_t c = 0; c < loc.curves.size(); ++c) {
      const auto& [family, images] = loc.curves[c];
      groups.push_back({&loc, m, &images, &loc.times[c]});
      const std::size_t first = images.front();
      std::vector<std::pair<int, int>> shifts;
      for (const std::size_t k : images)
        shifts.push_back(shiftOf(viewer, numbers, first, k, family).value_or(std::pair{0, 0}));
      const SeriesImage& own = *viewer.pixList()[first];
      // The family's pixels on its first copy, as on the grid of the location's first image.
      for (const std::size_t p : familyPixels(viewer, numbers, first, family)) {
        // Undoes the flat index: at a width of 256, 522 is row i = 2, column j = 10. It is taken
        // apart because the grid image may have another width.
        const int j = static_cast<int>(p % static_cast<std::size_t>(own.pwidth()));
        const int i = static_cast<int>(p / static_cast<std::size_t>(own.pwidth()));
        if (j >= grid.pwidth() || i >= grid.pheight()) continue;
        PixelWork w{groups.size() - 1, static_cast<std::size_t>(i) * grid.pwidth() + j, {}, 0.0};
        for (std::size_t n = 0; n < images.size(); ++n) {
          const SeriesImage& target = *viewer.pixList()[images[n]];
          const int x = j + shifts[n].first, y = i + shifts[n].second;
          // A pixel that the shift pushes off an image gets -1 there, and the worker then drops it
          // altogether, as a curve with a missing sample would no longer match the group's times.
          w.at.push_back(x >= 0 && y >= 0 && x < target.pwidth() && y < target.pheight()
                             ? static_cast<std::ptrdiff_t>(y) * target.pwidth() + x
                             : -1);
        }
        if (o.t10) {
          w.t10 = *o.t10;
        } else {
          // The T1 planes share the location's grid, so the grid index is used without any shift.
          // A failed fit becomes NaN, which the worker reads as a pixel to leave out.
          Result<double> t = loc.t1->t10(w.pixel);
          w.t10 = t && std::isfinite(*t) ? *t : NAN;
        }
        work.push_back(std::move(w));
      }
    }
  }
  // Several families may cover one pixel: the later one's fit is kept, as drawn over.
  std::vector<std::vector<std::size_t>> owner(done.size());
  for (std::size_t m = 0; m < done.size(); ++m)
    owner[m].assign(result.maps.empty() ? 0 : result.maps[0].frames[m].size(), SIZE_MAX);
  // Ascending k makes the last family win. It also gives each map pixel a single owner, so no two
  // workers write the same float and the frames need no lock.
  for (std::size_t k = 0; k < work.size(); ++k) owner[groups[work[k].group].frame][work[k].pixel] = k;

  std::atomic<std::size_t> next{0}, finished{0};
  std::mutex shown;
  const unsigned threads = std::max(1u, std::min(std::thread::hardware_concurrency(), 64u));
  auto worker = [&] {
    // A fitter per thread and group (one AIF, one set of times), made when first needed.
    std::vector<std::optional<pk::Fitter>> fitters(groups.size());
    std::vector<double> samples;
    for (std::size_t k; (k = next.fetch_add(1)) < work.size();) {
      const PixelWork& w = work[k];
      const Group& g = groups[w.group];
      samples.clear();
      // Pixels without a T10, or covered by a later family, skip the sampling and the fit but
      // still count as finished below, so that the progress count reaches the total.
      bool inside = std::isfinite(w.t10) && owner[g.frame][w.pixel] == k;
      for (std::size_t n = 0; n < g.images->size() && inside; ++n) {
        inside = w.at[n] >= 0;
        if (!inside) break;
        const float v = viewer.pixList()[(*g.images)[n]]->fImage()[w.at[n]];
        samples.push_back(v);
        inside = std::isfinite(v);
      }
      if (inside) {
        Result<std::vector<double>> c = pk::concentrationFromSignal(samples, g.loc->acquisition.flipAngle,
                                                                    g.loc->acquisition.tr, w.t10, r1, o.baseline);
        // A pixel whose signal can't be converted stays NaN without a message, so one bad pixel
        // doesn't stop the map.
        if (c) {
          if (!fitters[w.group])
            fitters[w.group].emplace(model, curveOf(g.loc->aif.times, g.loc->aif.plasma), *g.times, o.fitDelay);
          const pk::FitResult fit = fitters[w.group]->fit(*c);
          for (std::size_t q = 0; q < fitted.size(); ++q)
            result.maps[q].frames[g.frame][w.pixel] = static_cast<float>(fit.parameters.get(fitted[q]));
        }
      }
      const std::size_t count = finished.fetch_add(1) + 1;
      if (progress && (count % 256 == 0 || count == work.size())) {
        std::lock_guard lock(shown);
        *progress << "\rmaps: " << count << "/" << work.size() << " pixels" << (count == work.size() ? "\n" : "")
                  << std::flush;
      }
    }
  };
  std::vector<std::thread> pool;
  // The calling thread works as well, so the pool holds one fewer than `threads`. The joins must
  // come before the return, because the workers use this function's locals by reference.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  return result;
}

// Nothing is written to disk here; `dir` serves the error message alone. The picture is encoded
// into files[1], so pk.png must stay second in the list.
Result<std::vector<OutputFile>> makePkOutputs(const PkSeriesResult& result, const std::filesystem::path& dir) {
  std::vector<OutputFile> files = {{"pk.csv", formatPkCsv(result.rows)}, {"pk.png", {}}};
  if (Status drawn = encodePng(renderPkCurves(result.rows, result.aifs), files[1].bytes); !drawn)
    return outputFailed(displayText((dir / "pk.png").string()) + ": " + drawn.error().message);
  return files;
}

namespace {

struct MapUnit {
  const char* key;
  const char* description;
  const char* ucum;
  const char* meaning;
};
// Keys are compared with those pk::outputKey gave the maps, so a new fitted parameter needs a row
// here. `description` also labels the picture's colour bar; `ucum` and `meaning` go into the DICOM
// object.
constexpr MapUnit kMapUnits[] = {
    {"Ktrans_per_min", "Ktrans, per min", "/min", "per minute"},
    {"ve", "ve, extravascular extracellular volume fraction", "1", "ratio"},
    {"vp", "vp, plasma volume fraction", "1", "ratio"},
    {"Fp_ml_per_100ml_per_min", "Fp, plasma flow, ml/100 ml/min", "ml/(100.ml.min)",
     "milliliter per 100 milliliter per minute"},
    {"PS_per_min", "PS, permeability-surface area product, per min", "/min", "per minute"},
    {"delay_s", "bolus arrival delay, s", "s", "second"},
};

const MapUnit& unitOf(const std::string& key) {
  for (const MapUnit& u : kMapUnits)
    if (key == u.key) return u;
  return kMapUnits[0];
}

}  // namespace

// Gives the names makePkMapOutputs will use, in the same order, without running a fit: for ve,
// "pk_ve.dcm" and then "pk_ve.png". The two must change together. An unknown model gives an empty
// list.
std::vector<std::string> pkMapNames(const std::string& model, bool fitDelay) {
  std::vector<std::string> names;
  const auto m = pk::modelFromName(model);
  if (!m) return names;
  for (const pk::Parameter p : fittedParameters(*m, fitDelay)) {
    names.push_back("pk_" + std::string(pk::outputKey(p)) + ".dcm");
    names.push_back("pk_" + std::string(pk::outputKey(p)) + ".png");
  }
  return names;
}

Result<std::vector<OutputFile>> makePkMapOutputs(const PkSeriesResult& result, const ViewerController& viewer,
                                                 const std::string& model) {
  std::vector<OutputFile> files;
  // One UID shared by all parameters makes the maps one series, told apart by instance numbers
  // counted from 1.
  const std::string series = newParametricMapSeriesUid();
  int instance = 0;
  for (const PkMap& map : result.maps) {
    std::vector<ParametricMapFrame> frames;
    for (std::size_t f = 0; f < map.frames.size(); ++f) {
      ParametricMapFrame frame{viewer.pixList()[map.gridImages[f]].get(), map.frames[f], {}};
      for (const std::size_t k : imagesAt(viewer, map.sliceLocations[f]))
        frame.sources.push_back(viewer.pixList()[k].get());
      frames.push_back(std::move(frame));
    }
    const MapUnit& unit = unitOf(map.key);
    ParametricMapInfo info{
        map.key, std::string(unit.description) + " (" + model + ")", unit.ucum, unit.meaning, series, ++instance};
    Result<std::string> bytes = writeParametricMap(frames, info);
    if (!bytes) return outputFailed("maps/pk_" + map.key + ".dcm: " + bytes.error().message);
    files.push_back({"pk_" + map.key + ".dcm", std::move(*bytes)});
    // The picture: the first slice location's map over its first image.
    const SeriesImage& grid = *frames.front().grid;
    // The range comes from the first frame, the one pictured; the DICOM object above holds the
    // frames of all fitted locations.
    const auto [lo, hi] = mapDisplayRange(map.frames.front());
    OutputFile picture{"pk_" + map.key + ".png", {}};
    const std::string title = map.key + " (" + model + "), " + location(map.sliceLocations.front());
    if (Status drawn = encodePng(renderMapPicture(grid.fImage(), map.frames.front().data(), grid.pwidth(),
                                                  grid.pheight(), lo, hi, unit.description, title),
                                 picture.bytes);
        !drawn)
      return outputFailed("maps/" + picture.name + ": " + drawn.error().message);
    files.push_back(std::move(picture));
  }
  return files;
}

}  // namespace vantrel
