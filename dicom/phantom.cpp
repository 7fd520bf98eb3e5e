/*
 * Synthesises a moving dynamic contrast series with known answers. Each slice gets a fixed noise
 * texture, a lesion and an artery; blood and tissue concentrations are computed at that slice's
 * acquisition times and turned into signal changes. For each time point the content is then
 * sampled with a whole-pixel shift, and fixed noise is added. Random values come from hashes of
 * coordinates and seeds rather than from a running generator, so the order of evaluation does not
 * affect them. Images and truth records are appended in pairs, so equal indices belong together.
 */
#include "dicom/phantom.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/portable_random.h"
#include "pk/aif.h"
#include "pk/models.h"
#include "pk/relaxation.h"

namespace vantrel {

namespace {

// Breathing-like motion, one cycle per 12 time points (whole pixels; at most 3 px a step).
constexpr std::array<std::int32_t, 12> kShiftX{0, 1, 2, 2, 1, 0, -1, -2, -2, -1, -1, 0};
// The largest shift in either table is 6, which must stay below the margin of 8 in makePhantom, or
// sampling would run outside the content arrays.
constexpr std::array<std::int32_t, 12> kShiftY{0, 3, 5, 6, 5, 3, 0, -3, -5, -6, -4, -2};

// Centre and radius are in pixels before any motion; pixel centres lie at half-integers, hence the
// + 0.5 wherever distances are taken.
struct Lesion {
  double x, y, radius;
};

// The lesion of each slice (a sphere cut at two levels) in content coordinates.
Lesion lesionOf(std::int32_t slice) { return slice % 2 == 0 ? Lesion{152.0, 110.0, 9.0} : Lesion{150.0, 111.0, 6.0}; }

// Coordinates may be negative in the margin; the conversion to unsigned wraps in a defined way, so
// they still give repeatable hashes.
std::uint32_t hash(std::int32_t x, std::int32_t y, std::uint32_t seed) {
  return portableHash(seed, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
}

double unit(std::uint32_t h) { return hashUnit(h); }

// Rounds towards minus infinity for positive b, where plain division rounds towards zero:
// floorDiv(-3, 16) is -(18 / 16) = -1, not 0. Without it the cells on both sides of 0 would merge
// and the noise would break in the margin.
std::int32_t floorDiv(std::int32_t a, std::int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Smooth value noise of cell size `cell`, sampled at pixel centres; values in [0, 1).
double valueNoise(std::int32_t u, std::int32_t v, std::int32_t cell, std::uint32_t seed) {
  const std::int32_t cx = floorDiv(u, cell);
  const std::int32_t cy = floorDiv(v, cell);
  // The place within the cell, from 0 to 1: for u = 20 and a cell of 16, cx is 1 and fx is 4.5 /
  // 16 = 0.28125.
  const double fx = (u - cx * cell + 0.5) / cell;
  const double fy = (v - cy * cell + 0.5) / cell;
  // This weight has zero slope at both ends of a cell, so neighbouring cells join without a
  // visible crease; 0.28125 becomes about 0.193.
  const double wx = fx * fx * (3.0 - 2.0 * fx);
  const double wy = fy * fy * (3.0 - 2.0 * fy);
  const double a = unit(hash(cx, cy, seed));
  const double b = unit(hash(cx + 1, cy, seed));
  const double c = unit(hash(cx, cy + 1, seed));
  const double d = unit(hash(cx + 1, cy + 1, seed));
  const double top = a + (b - a) * wx;
  const double bottom = c + (d - c) * wx;
  return top + (bottom - top) * wy;
}

// Tissue in an elliptic body, air around it; (u, v) are content pixel coordinates.
double anatomy(std::int32_t u, std::int32_t v, std::int32_t slice) {
  // Seeds of neighbouring slices are 17 apart while one slice uses four in a row (1000 to 1003,
  // then 1017 to 1020), so slices do not share a texture.
  const std::uint32_t seed = 1000u + 17u * static_cast<std::uint32_t>(slice);
  const double ex = (u + 0.5 - 128.0) / 112.0;
  const double ey = (v + 0.5 - 134.0) / 98.0;
  const double grain = unit(hash(u, v, seed + 3u));
  // Outside the ellipse centred at (128, 134) with half-axes 112 and 98 the signal is 15 to 25;
  // inside, the terms below add up to between 260 and 730.
  if (ex * ex + ey * ey > 1.0) return 15.0 + 10.0 * grain;
  return 260.0 + 220.0 * valueNoise(u, v, 16, seed) + 140.0 * valueNoise(u, v, 8, seed + 1u) +
         80.0 * valueNoise(u, v, 4, seed + 2u) + 30.0 * grain;
}

// The signal of a spoiled gradient echo at R1 relative to that at R10.
double relativeSignal(double r1PerS, double r10PerS) {
  // Milliseconds to seconds, to match rates given per second. The signal scale of 1.0 cancels in
  // the ratio, which is 1 when both rates are equal.
  const double tr = kPhantomRepetitionTime / 1000.0;
  return pk::spoiledGradientEchoSignal(1.0, r1PerS, kPhantomFlipAngle, tr) /
         pk::spoiledGradientEchoSignal(1.0, r10PerS, kPhantomFlipAngle, tr);
}

// The blood's baseline signal in the artery.
constexpr double kBloodSignal = 300.0;

}  // namespace

// Alternates with the same parity as lesionOf: even slices pair the 9-pixel lesion with 0.6 and
// 0.25, odd ones the 6-pixel lesion with 0.2 and 0.3.
PhantomKinetics phantomKinetics(std::int32_t slice) {
  return slice % 2 == 0 ? PhantomKinetics{0.6, 0.25} : PhantomKinetics{0.2, 0.3};
}

Point2D phantomShift(std::int32_t timePoint) {
  // Negative time points count as 0, since a negative remainder would index outside the tables.
  // Time point 14 gives k = 2 and the shift (2, 5).
  const auto k = static_cast<std::size_t>(std::max(timePoint, 0) % 12);
  return {static_cast<double>(kShiftX[k]), static_cast<double>(kShiftY[k])};
}

Phantom makePhantom(const PhantomOptions& options) {
  Phantom phantom;
  // Requests out of range are clamped silently, so the code below reads the counts from `phantom`,
  // not from `options`. At least one image is always made.
  phantom.slices = std::clamp(options.slices, 1, 8);
  phantom.timePoints = std::clamp(options.timePoints, 1, 1000);
  const std::int32_t n = kPhantomSize;

  // Content and lesion mask do not depend on the time point: compute them once a slice.
  std::vector<std::vector<double>> content(static_cast<std::size_t>(phantom.slices));
  std::vector<std::vector<double>> lesionMask(static_cast<std::size_t>(phantom.slices));
  std::vector<double> arteryMask;
  // The content is sampled beyond the image by the largest shift, so motion brings new
  // tissue in at the borders rather than a copy of the edge.
  constexpr std::int32_t margin = 8;
  const std::int32_t extent = n + 2 * margin;
  for (std::int32_t s = 0; s < phantom.slices; ++s) {
    auto& c = content[static_cast<std::size_t>(s)];
    auto& m = lesionMask[static_cast<std::size_t>(s)];
    c.resize(static_cast<std::size_t>(extent) * extent);
    m.resize(c.size());
    const Lesion lesion = lesionOf(s);
    for (std::int32_t v = -margin; v < n + margin; ++v) {
      for (std::int32_t u = -margin; u < n + margin; ++u) {
        // Rows and columns are offset by the margin, so (-8, -8) is element 0. The artery mask and
        // the sampling loop use the same layout.
        const auto at = static_cast<std::size_t>(v + margin) * extent + static_cast<std::size_t>(u + margin);
        c[at] = anatomy(u, v, s);
        const double dx = u + 0.5 - lesion.x;
        const double dy = v + 0.5 - lesion.y;
        // A soft edge one pixel wide: for radius 9 the mask is 1 up to a distance of 8.5, 0.5 at 9
        // and 0 from 9.5 on.
        m[at] = std::clamp(lesion.radius + 0.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
      }
    }
  }
  arteryMask.resize(static_cast<std::size_t>(extent) * extent);
  for (std::int32_t v = -margin; v < n + margin; ++v) {
    for (std::int32_t u = -margin; u < n + margin; ++u) {
      const double dx = u + 0.5 - kPhantomArteryX, dy = v + 0.5 - kPhantomArteryY;
      arteryMask[static_cast<std::size_t>(v + margin) * extent + static_cast<std::size_t>(u + margin)] =
          std::clamp(kPhantomArteryRadius + 0.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
    }
  }

  // Per slice: the blood's and the lesion's concentration at each of its acquisition times.
  std::vector<std::vector<double>> blood(static_cast<std::size_t>(phantom.slices)),
      tissue(static_cast<std::size_t>(phantom.slices));
  for (std::int32_t s = 0; s < phantom.slices; ++s) {
    pk::Curve plasma;
    // The slice delay is in both the arrival and the acquisition time, so it cancels in time -
    // arrival: each slice sees the bolus at the same image index.
    const double arrival = kPhantomTimeStep * kPhantomBolusImage + kPhantomSliceDelay * s;
    for (std::int32_t t = 0; t < phantom.timePoints; ++t) {
      const double time = kPhantomTimeStep * t + kPhantomSliceDelay * s;
      const double cb = pk::parkerBlood_mM(time - arrival);
      blood[static_cast<std::size_t>(s)].push_back(cb);
      plasma.time_s.push_back(time);
      // The tissue model is driven by plasma, while the artery's signal uses whole blood; hence
      // both curves are kept.
      plasma.concentration_mM.push_back(pk::plasmaFromBlood(cb, kPhantomHematocrit));
    }
    pk::Parameters p;
    p.Ktrans_per_min = phantomKinetics(s).ktransPerMin;
    p.ve = phantomKinetics(s).ve;
    // Evaluated at the plasma curve's own times, so element t of the result belongs to time point
    // t.
    tissue[static_cast<std::size_t>(s)] = pk::evaluate(pk::Model::Tofts, p, plasma, plasma.time_s);
  }

  for (std::int32_t t = 0; t < phantom.timePoints; ++t) {
    const Point2D shift = phantomShift(t);
    // The shifts are whole numbers, so these casts lose nothing.
    const auto sx = static_cast<std::int32_t>(shift.x);
    const auto sy = static_cast<std::int32_t>(shift.y);
    for (std::int32_t s = 0; s < phantom.slices; ++s) {
      const Lesion lesion = lesionOf(s);
      // The relative signal change, 0 when there is no contrast agent; the mask scales it pixel by
      // pixel below.
      const double lesionGain =
          relativeSignal(1.0 / kPhantomLesionT10 + kPhantomRelaxivity * tissue[static_cast<std::size_t>(s)][t],
                         1.0 / kPhantomLesionT10) -
          1.0;
      const double arterySignal =
          kBloodSignal *
          relativeSignal(1.0 / kPhantomBloodT10 + kPhantomRelaxivity * blood[static_cast<std::size_t>(s)][t],
                         1.0 / kPhantomBloodT10);
      // There are at most 8 slices, fewer than the step of 97, so each image has its own seed: t =
      // 1, s = 2 gives 50099.
      const std::uint32_t noiseSeed = 50000u + 97u * static_cast<std::uint32_t>(t) + static_cast<std::uint32_t>(s);
      std::vector<float> plane(static_cast<std::size_t>(n) * n);
      const auto& c = content[static_cast<std::size_t>(s)];
      const auto& m = lesionMask[static_cast<std::size_t>(s)];
      for (std::int32_t i = 0; i < n; ++i) {
        for (std::int32_t j = 0; j < n; ++j) {
          // Subtracting the shift moves the content by +sx and +sy: what lies at x in the content
          // appears at x + sx, as the truth record says.
          const auto at =
              static_cast<std::size_t>(i - sy + margin) * extent + static_cast<std::size_t>(j - sx + margin);
          const double noise = 8.0 * (unit(hash(j, i, noiseSeed)) - 0.5);  // does not move
          const double tissueValue = c[at] * (1.0 + lesionGain * m[at]);
          // The lesion multiplies the texture, whereas the artery replaces it: mask 1 gives the
          // blood's signal, 0.5 the midpoint, 0 plain tissue.
          const double value = tissueValue + (arterySignal - tissueValue) * arteryMask[at] + noise;
          plane[static_cast<std::size_t>(i) * n + j] =
              static_cast<float>(std::clamp(std::floor(value + 0.5), 0.0, 4095.0));
        }
      }
      auto image = std::make_shared<SeriesImage>(n, n, std::move(plane));
      image->setPixelSpacing(kPhantomSpacing, kPhantomSpacing);
      // Puts the middle of the image at coordinate 0 in both directions.
      image->setOrigin(-0.5 * n * kPhantomSpacing, -0.5 * n * kPhantomSpacing);
      image->setSliceLocation(12.5 + 5.0 * s);
      image->info().acquisitionTime = kPhantomTimeStep * t + kPhantomSliceDelay * s;
      // Counts through all slices of one time point before the next: with 2 slices, t = 3 and s =
      // 1 gives number 8.
      image->info().instanceNumber = static_cast<std::int32_t>(phantom.images.size()) + 1;
      image->info().flipAngle = kPhantomFlipAngle;
      image->info().repetitionTime = kPhantomRepetitionTime;
      image->info().magneticFieldStrength = kPhantomFieldStrength;
      phantom.images.push_back(std::move(image));
      phantom.truth.push_back(
          {s, t, {lesion.x + sx, lesion.y + sy}, lesion.radius, sx, sy, {kPhantomArteryX + sx, kPhantomArteryY + sy}});
    }
  }
  const Lesion first = lesionOf(0);
  // Leaves 4 pixels around the lesion of slice 0: 2 * (9 + 4) = 26 across. The centre is
  // unshifted, which fits time point 0.
  const double size = 2.0 * (first.radius + 4.0);
  phantom.suggestedOval = {first.x, first.y, size, size};
  return phantom;
}

RoiPtr phantomSuggestedRoi(const Phantom& phantom) {
  // Needs a phantom with at least one image, which makePhantom guarantees. The first image is
  // slice 0 at time point 0, the one the suggested oval was laid out for.
  const SeriesImage& image = *phantom.images.front();
  RoiPtr roi = roiOnImage(kOvalRoi, image);
  roi->setROIRect(phantom.suggestedOval);
  return roi;
}

}  // namespace vantrel
