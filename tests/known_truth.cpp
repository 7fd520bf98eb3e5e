/*
 * Makes synthetic image series whose motion is known exactly, runs the plug-in on them and counts
 * how well its doubt marks agree with the real errors. makeTruthSeries draws a recipe from seeded
 * dice, renders each image as a shifted window on a texture canvas, and keeps the shift relative
 * to the displayed image. measureSeries compares each copied ROI with that shift, evaluate gathers
 * the outcomes into tallies, and markdownTable prints them. Every draw moves one shared dice state
 * on, so adding or removing a draw changes the rest of the series. Measuring a series empties and
 * refills the ROI lists of its viewer, so its runs must follow one another.
 */
#include "tests/known_truth.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>

#include "base/portable_random.h"
#include "cli/commands.h"
#include "host/alerts.h"
#include "host/host.h"

namespace vantrel::truth {

namespace {

constexpr std::int32_t kSize = 160;      // image side
constexpr std::int32_t kCanvas = 512;    // texture canvas side
// Centres the image on the canvas, (512 - 160) / 2, which leaves room for shifts of up to 176 px
// each way. A larger shift would read outside the canvas.
constexpr std::int32_t kCanvasAt = 176;  // canvas position of the image's (0, 0) at no shift

constexpr auto hash = portableHash;
constexpr auto unit = hashUnit;

// A portable random source: the standard distributions differ between libraries.
struct Dice {
  std::uint32_t state;
  // Each output is the state for the next draw, so the seed fixes the whole sequence.
  std::uint32_t next() { return state = hash(state, 0xA5A5u, 0x5A5Au); }
  std::int32_t between(std::int32_t lo, std::int32_t hi) {  // inclusive
    // hi must not be below lo: the remainder is taken by the number of values, which has to be at
    // least 1. For 0 to 2 it is 3, giving 0, 1 or 2.
    return lo + static_cast<std::int32_t>(next() % static_cast<std::uint32_t>(hi - lo + 1));
  }
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(next()); }
  bool coin() { return next() % 2 == 1; }
};

// Smooth value noise of cell size `cell` at pixel centres, in [0, 1).
double valueNoise(std::int32_t u, std::int32_t v, std::int32_t cell, std::uint32_t seed) {
  const std::int32_t cx = u / cell, cy = v / cell;  // u, v >= 0 on the canvas
  // Position within the cell, measured at the pixel's centre. With a cell of 16, u = 20 lies in
  // cell 1 at (4 + 0.5) / 16 = 0.28.
  const double fx = (u - cx * cell + 0.5) / cell, fy = (v - cy * cell + 0.5) / cell;
  // These weights have zero slope at both ends of a cell, so neighbouring cells join without a
  // crease.
  const double wx = fx * fx * (3.0 - 2.0 * fx), wy = fy * fy * (3.0 - 2.0 * fy);
  // A corner's value depends on its grid position and the seed alone, so cells that share a corner
  // agree on it and the noise is continuous.
  auto at = [&](std::int32_t x, std::int32_t y) {
    return unit(hash(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), seed));
  };
  const double top = at(cx, cy) + (at(cx + 1, cy) - at(cx, cy)) * wx;
  const double bottom = at(cx, cy + 1) + (at(cx + 1, cy + 1) - at(cx, cy + 1)) * wx;
  return top + (bottom - top) * wy;
}

// Tissue-like texture from 0 to about 1 on a canvas, one of a few, made once.
const std::vector<float>& canvas(std::uint32_t which) {
  // Map entries stay where they are when others are added, so the references handed out remain
  // valid.
  static std::map<std::uint32_t, std::vector<float>> made;
  auto it = made.find(which);
  if (it != made.end()) return it->second;
  std::vector<float> c(static_cast<std::size_t>(kCanvas) * kCanvas);
  // Each canvas uses four seeds, seed to seed + 3; a step of 13 keeps those of different canvases
  // apart.
  const std::uint32_t seed = 7000u + 13u * which;
  // Three layers of ever finer cells and one of single pixels; the weights add up to 1, which
  // keeps the texture between 0 and 1.
  for (std::int32_t v = 0; v < kCanvas; ++v)
    for (std::int32_t u = 0; u < kCanvas; ++u)
      c[static_cast<std::size_t>(v) * kCanvas + u] = static_cast<float>(
          0.45 * valueNoise(u, v, 16, seed) + 0.3 * valueNoise(u, v, 8, seed + 1u) +
          0.17 * valueNoise(u, v, 4, seed + 2u) +
          0.08 * unit(hash(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v), seed + 3u)));
  return made.emplace(which, std::move(c)).first->second;
}

struct Shift {
  // Whole pixels, so a shifted image needs no interpolation and its true shift is exact.
  std::int32_t x = 0, y = 0;
};

// How a series is made; every figure per image.
struct Recipe {
  std::int32_t timePoints = 20;
  // A positive shift moves the content right and down. This list and the next two need one entry
  // per time point.
  std::vector<Shift> shift;    // content shift of each image
  std::vector<double> uptake;  // lesion signal above the tissue
  // Applied after the lesion is added and before the noise, so the noise keeps its size when the
  // signal fades.
  std::vector<double> gain;    // the whole image's signal scale
  double contrast = 500.0;     // tissue texture's range
  double noise = 4.0;          // half-width of the uniform noise
  double lesionRadius = 8.0;
  bool onLesion = true;     // the ROI around the lesion, else on plain tissue
  bool nearBorder = false;  // the ROI a few px from an edge
};

// Swings both axes on one sine, so the content moves to and fro along a line. ax and ay are the
// largest amplitudes in pixels; y gets at least half of its own, while x may get next to nothing.
std::vector<Shift> breathing(Dice& dice, std::int32_t n, double ax, double ay) {
  const double period = dice.uniform(8.0, 14.0), phase = dice.uniform(0.0, 2.0 * std::numbers::pi);
  const double bx = dice.uniform(0.0, ax), by = dice.uniform(0.5 * ay, ay);
  std::vector<Shift> s(static_cast<std::size_t>(n));
  for (std::int32_t t = 0; t < n; ++t) {
    const double w = 2.0 * std::numbers::pi * t / period + phase;
    s[static_cast<std::size_t>(t)] = {static_cast<std::int32_t>(std::lround(bx * std::sin(w))),
                                      static_cast<std::int32_t>(std::lround(by * std::sin(w)))};
  }
  return s;
}

// A lesion that takes up contrast by time point `peakAt` and then keeps `after` of it at the end.
std::vector<double> enhancing(std::int32_t n, double peak, std::int32_t peakAt, double after) {
  // peakAt must be above 0, since the rise divides by it. With n = 13, peak 300, peakAt 3 and
  // after 0.5, the signal is 100 at t = 1, 300 at t = 3, 250 at t = 6 and 150 at the end. A
  // negative after ends below the tissue.
  std::vector<double> u(static_cast<std::size_t>(n));
  for (std::int32_t t = 0; t < n; ++t)
    u[static_cast<std::size_t>(t)] =
        t <= peakAt ? peak * t / peakAt : peak * (1.0 + (after - 1.0) * (t - peakAt) / std::max(1, n - 1 - peakAt));
  return u;
}

// The position of a name seeds its series and picks its rows in the table, so reordering the list
// makes different series. recipe compares these texts literally: a name without a branch there
// would keep the general settings and have no motion.
const std::vector<std::string> kKinds = {
    "no motion",
    "breathing",
    "slow drift",
    "jumps within the search",
    "motion past the search",
    "a displaced source image",
    "washout",
    "flat texture",
    "strong noise",
    "the image border",
    "a lesion that enhances",
    "enhancement on low texture",
};

// Draws the settings common to every kind first, then lets the branch for the kind replace some of
// them. The index of the displayed image is returned through the last parameter.
Recipe recipe(std::size_t kind, Dice& dice, std::int32_t& displayed) {
  Recipe r;
  const std::int32_t n = r.timePoints = dice.between(16, 24);
  // One time in three the displayed image is among the first three, where the lesion may have
  // taken up little contrast yet; otherwise it can be any image.
  displayed = dice.between(0, 2) == 0 ? dice.between(0, 2) : dice.between(0, n - 1);
  r.shift.assign(static_cast<std::size_t>(n), {});
  r.uptake = enhancing(n, dice.uniform(150.0, 400.0), dice.between(2, 6), dice.uniform(0.5, 1.0));
  r.gain.assign(static_cast<std::size_t>(n), 1.0);
  r.lesionRadius = dice.uniform(5.0, 11.0);
  const std::string& name = kKinds[kind];
  if (name == "no motion") {
    r.onLesion = dice.coin();
  } else if (name == "breathing") {
    r.shift = breathing(dice, n, 3.0, 7.0);
  } else if (name == "slow drift") {
    // At most 1.3 px per image, so about 30 px by the last of 24 images.
    const double speed = dice.uniform(0.3, 1.3), angle = dice.uniform(0.0, 2.0 * std::numbers::pi);
    for (std::int32_t t = 0; t < n; ++t)
      r.shift[static_cast<std::size_t>(t)] = {static_cast<std::int32_t>(std::lround(speed * std::cos(angle) * t)),
                                              static_cast<std::int32_t>(std::lround(speed * std::sin(angle) * t))};
  } else if (name == "jumps within the search") {
    Shift s;
    for (std::int32_t t = 0; t < n; ++t) {
      // An image jumps with a chance of 4 in 10 and otherwise keeps the position of the one
      // before. The clamp holds the accumulated shift within 30 px on each axis, however many
      // jumps add up.
      if (t > 0 && dice.between(0, 9) < 4) {
        s.x = std::clamp(s.x + dice.between(-14, 14), -30, 30);
        s.y = std::clamp(s.y + dice.between(-14, 14), -30, 30);
      }
      r.shift[static_cast<std::size_t>(t)] = s;
    }
  } else if (name == "motion past the search") {
    r.shift = breathing(dice, n, 1.0, 2.0);
    std::int32_t at = dice.between(1, n - 1);
    // Moves the start of the jump off the displayed image: to the next one, or to the previous one
    // when the displayed image is the last.
    if (at == displayed) at = displayed == n - 1 ? displayed - 1 : displayed + 1;
    const std::int32_t jump = (dice.coin() ? 1 : -1) * dice.between(21, 32), other = dice.between(-5, 5);
    const bool onX = dice.coin();
    // The jump lasts to the end, splitting the series into two groups of images 21 to 32 px apart
    // on one axis, apart from the small breathing motion.
    for (std::int32_t t = at; t < n; ++t) {
      r.shift[static_cast<std::size_t>(t)].x += onX ? jump : other;
      r.shift[static_cast<std::size_t>(t)].y += onX ? other : jump;
    }
  } else if (name == "a displaced source image") {
    // The displayed image and its neighbour lie far from all the others.
    r.shift = breathing(dice, n, 1.0, 3.0);
    const std::int32_t off = (dice.coin() ? 1 : -1) * dice.between(22, 28);
    const bool onX = dice.coin();
    // The next image, or the previous one when the displayed image is the last, so the index stays
    // in range.
    const std::int32_t other = displayed + 1 < n ? displayed + 1 : displayed - 1;
    // The conditional yields the field itself, not its value, so the offset is added to the chosen
    // axis of the stored shift.
    for (std::int32_t t : {displayed, other}) (onX ? r.shift[t].x : r.shift[t].y) += off;
  } else if (name == "washout") {
    r.shift = breathing(dice, n, 2.0, 5.0);
    r.onLesion = true;
    r.contrast = dice.uniform(60.0, 300.0);
    r.noise = dice.uniform(4.0, 20.0);
    // The lesion peaks early and ends within 30 % of its peak above or below the tissue, so its
    // look late in the series differs strongly from its look at the peak.
    r.uptake = enhancing(n, dice.uniform(500.0, 1000.0), dice.between(2, 4), dice.uniform(-0.3, 0.3));
    // The whole image fades in a straight line, from 1 at the first image to 0.6 at the last.
    for (std::int32_t t = 0; t < n; ++t) r.gain[static_cast<std::size_t>(t)] = 1.0 - 0.4 * t / (n - 1);
  } else if (name == "flat texture") {
    r.shift = breathing(dice, n, 2.0, 5.0);
    // The texture's range is not far above the noise, whose half-width stays at 4, so there is
    // little pattern to match.
    r.contrast = dice.uniform(5.0, 30.0);
    r.onLesion = false;
  } else if (name == "strong noise") {
    r.shift = breathing(dice, n, 2.0, 5.0);
    r.noise = dice.uniform(40.0, 200.0);
  } else if (name == "the image border") {
    r.shift = breathing(dice, n, 3.0, 8.0);
    r.contrast = dice.uniform(150.0, 500.0);
    r.noise = dice.uniform(4.0, 40.0);
    r.nearBorder = true;
    r.onLesion = false;
  } else if (name == "a lesion that enhances") {
    r.shift = breathing(dice, n, 2.0, 6.0);
    r.contrast = dice.uniform(200.0, 400.0);
    r.uptake = enhancing(n, dice.uniform(600.0, 1200.0), dice.between(3, 8), dice.uniform(0.8, 1.1));
  } else if (name == "enhancement on low texture") {
    r.shift = breathing(dice, n, 2.0, 6.0);
    r.contrast = dice.uniform(8.0, 40.0);
    r.noise = dice.uniform(4.0, 10.0);
    // Here the lesion's signal is many times the texture's range, so what changes over time
    // outweighs what stays the same.
    r.uptake = enhancing(n, dice.uniform(300.0, 700.0), dice.between(3, 8), dice.uniform(0.6, 1.1));
  }
  return r;
}

}  // namespace

const std::vector<std::string>& seriesKinds() { return kKinds; }

TruthSeries makeTruthSeries(std::size_t kind, std::int32_t number) {
  // The seed comes from the kind and the number alone, so a series does not depend on which others
  // were made before it.
  Dice dice{hash(static_cast<std::uint32_t>(kind) + 1u, static_cast<std::uint32_t>(number) + 1u, 4242u)};
  TruthSeries series;
  // The checked access throws for a kind outside the list, before recipe indexes the same list
  // unchecked.
  series.kind = kKinds.at(kind);
  series.number = number;
  const Recipe r = recipe(kind, dice, series.displayed);
  const std::vector<float>& tissue = canvas(dice.next() % 4u);
  const std::uint32_t noiseSeed = dice.next();

  // The ROI's place on the displayed image, and the lesion's on the content.
  const std::int32_t size = r.onLesion ? static_cast<std::int32_t>(2.0 * r.lesionRadius) + 8 : dice.between(14, 36);
  std::int32_t cx = dice.between(50, kSize - 50), cy = dice.between(50, kSize - 50);
  if (r.nearBorder) {
    // Only one axis is brought near an edge; the other keeps its place from the middle of the
    // image. At 10 px from the edge, an ROI of 36 px reaches past it.
    const std::int32_t from = dice.between(10, 30);
    switch (dice.between(0, 3)) {
      case 0:
        cx = from;
        break;
      case 1:
        cx = kSize - 1 - from;
        break;
      case 2:
        cy = from;
        break;
      default:
        cy = kSize - 1 - from;
        break;
    }
  }
  const Shift at = r.shift[static_cast<std::size_t>(series.displayed)];
  // Taking off the displayed image's shift puts the lesion under the ROI there. With cx = 80 and a
  // shift of 3, the lesion lies at 77.5 on the content, which that image shows at 80.5.
  const double lesionU = cx - at.x + 0.5, lesionV = cy - at.y + 0.5;  // content coordinates

  series.viewer = std::make_shared<ViewerController>();
  for (std::int32_t t = 0; t < r.timePoints; ++t) {
    const Shift s = r.shift[static_cast<std::size_t>(t)];
    std::vector<float> plane(static_cast<std::size_t>(kSize) * kSize);
    for (std::int32_t i = 0; i < kSize; ++i)
      for (std::int32_t j = 0; j < kSize; ++j) {
        const std::int32_t u = j - s.x, v = i - s.y;  // content pixel shown at (j, i)
        const double texture = tissue[static_cast<std::size_t>(v + kCanvasAt) * kCanvas + (u + kCanvasAt)];
        double value = 300.0 + r.contrast * texture;
        if (r.onLesion) {
          const double d = std::hypot(u + 0.5 - lesionU, v + 0.5 - lesionV);
          // Softens the rim over one pixel: with a radius of 8 the weight is 1 up to 7.5 px from
          // the centre, 0.5 at 8 and 0 from 8.5 on.
          value += r.uptake[static_cast<std::size_t>(t)] * std::clamp(r.lesionRadius + 0.5 - d, 0.0, 1.0);
        }
        value *= r.gain[static_cast<std::size_t>(t)];
        // The image index goes into the hash, so the noise differs from image to image and does
        // not move with the content.
        const double noise =
            r.noise *
            (2.0 * unit(hash(static_cast<std::uint32_t>(i * kSize + j), static_cast<std::uint32_t>(t), noiseSeed)) -
             1.0);
        // Rounds to whole numbers and clips to 0 to 4095, the range of 12-bit pixels.
        plane[static_cast<std::size_t>(i) * kSize + j] =
            static_cast<float>(std::clamp(std::floor(value + noise + 0.5), 0.0, 4095.0));
      }
    auto image = std::make_shared<SeriesImage>(kSize, kSize, std::move(plane));
    // One slice location for all the images and times 6 s apart make this a single slice followed
    // over time.
    image->setSliceLocation(5.0);
    image->info().acquisitionTime = 6.0 * t;
    series.viewer->addImage(std::move(image));
    // How far a faultless copy would move from the displayed image; for that image itself it is
    // (0, 0).
    series.trueShift.push_back({static_cast<double>(s.x - at.x), static_cast<double>(s.y - at.y)});
  }
  const bool oval = dice.coin();
  series.prime = ROI::initWithType(oval ? kOvalRoi : kRectangleRoi, 1.0f, 1.0f, {});
  const double half = size / 2.0;
  // An oval's rect starts with its centre and a rectangle's with its corner, so only the latter
  // takes off half the size. Either way the centroid is (cx + 0.5, cy + 0.5).
  series.prime->setROIRect(oval ? Rect2D{cx + 0.5, cy + 0.5, 1.0 * size, 1.0 * size}
                                : Rect2D{cx + 0.5 - half, cy + 0.5 - half, 1.0 * size, 1.0 * size});
  return series;
}

std::vector<CopyOutcome> measureSeries(const TruthSeries& series, bool gradient) {
  ViewerController& viewer = *series.viewer;
  // Clears what an earlier run left, since every ROI found on the other images below is counted as
  // a copy.
  for (auto& list : viewer.roiList()) list.clear();
  // The run works on a new ROI with the same shape, so the series' own prime stays as it was made
  // for the next run.
  RoiPtr prime = ROI::initWithType(series.prime->type(), 1.0f, 1.0f, {});
  prime->setROIRect(series.prime->rect());
  viewer.roiList()[static_cast<std::size_t>(series.displayed)].push_back(prime);
  viewer.selectROI(prime, false);
  viewer.setDisplayedImage(series.displayed);
  RecordingAlerts alerts;
  Host host(alerts);
  // A fixed clock keeps the run independent of the time of day.
  host.setClock([] { return LocalDateTime{2026, 3, 5, 14, 7}; });
  host.viewers().open(series.viewer);
  std::ostringstream log;
  const PluginRun run = runPlugin(host, {"entireSeries", true, gradient, std::nullopt}, log);
  host.viewers().close(series.viewer);

  std::vector<CopyOutcome> outcomes;
  const Point2D start = prime->centroid();
  for (std::size_t t = 0; t < viewer.roiList().size(); ++t) {
    // The prime's own image has no copy to judge.
    if (static_cast<std::int32_t>(t) == series.displayed) continue;
    for (const RoiPtr& copy : viewer.roiList()[t]) {
      CopyOutcome o;
      o.kind = static_cast<std::size_t>(std::find(kKinds.begin(), kKinds.end(), series.kind) - kKinds.begin());
      o.gradient = gradient;
      o.series = series.number;
      o.image = static_cast<std::int32_t>(t);
      const Point2D c = copy->centroid();
      // The distance between the copy's movement and the true one. If the content moved by (3, -2)
      // and the copy by (4, -2), the error is 1 px.
      o.error = std::hypot(c.x - start.x - series.trueShift[t].x, c.y - start.y - series.trueShift[t].y);
      if (copy->matchQuality()) o.quality = *copy->matchQuality();
      for (const auto& step : run.matches)
        if (step.toImage == o.image && step.anchor) {
          o.primeCompared = true;
          o.primeMargin = step.anchor->margin;
          o.primeRatio = step.anchor->ratio;
          o.primeChance = step.anchor->chance;
        }
      outcomes.push_back(std::move(o));
    }
  }
  return outcomes;
}

void Tally::add(const CopyOutcome& o) {
  ++copies;
  // A copy more than 2 px off is wrong, and one within 1 px is right. Those between count as
  // copies only, so an error of 1.5 px neither helps nor harms either rate. The doubtful mark adds
  // 1 or 0 to the matching count.
  if (o.error > 2.0) ++wrong, caught += o.quality.doubtful;
  if (o.error <= 1.0) ++right, flagged += o.quality.doubtful;
}

Evaluation evaluate(std::int32_t seriesPerKind, std::int32_t enough) {
  Evaluation e;
  // Two rows per kind: kind * 2 for raw matching and the one after it for gradient matching. The
  // table relies on this order.
  e.tallies.resize(kKinds.size() * 2);
  // A row short of wrong (when its kind makes any) or right copies to judge goes on with more
  // series of its kind, up to `enough` times as many: which series those are depends on the
  // copies alone, not on their judgement.
  auto short_ = [&](const Tally& t) { return (t.wrong > 0 && t.wrong < kEnoughWrong) || t.right < kEnoughRight; };
  for (std::size_t kind = 0; kind < kKinds.size(); ++kind) {
    std::int32_t made = 0;
    for (std::int32_t k = 0; k < seriesPerKind * std::max(enough, 1); ++k) {
      // The first seriesPerKind series are measured both ways; after that, only a row still short
      // is measured. With 5 per kind and enough at 3, the loop ends at 15 series at the latest.
      bool measure[2] = {k < seriesPerKind, k < seriesPerKind};
      for (const bool gradient : {false, true})
        if (k >= seriesPerKind && short_(e.tallies[kind * 2 + gradient])) measure[gradient] = true;
      // A row that has enough is no longer measured and so cannot fall short again, which makes it
      // right to stop here.
      if (!measure[0] && !measure[1]) break;
      const TruthSeries series = makeTruthSeries(kind, k);
      ++made;
      for (const bool gradient : {false, true}) {
        if (!measure[gradient]) continue;
        ++e.tallies[kind * 2 + gradient].series;
        for (CopyOutcome& o : measureSeries(series, gradient)) {
          // The tally must read the outcome before the next statement moves it away.
          e.tallies[kind * 2 + gradient].add(o);
          e.outcomes.push_back(std::move(o));
        }
      }
    }
    // Counts each series once, even when it was measured both ways.
    e.series += made;
  }
  return e;
}

std::string markdownTable(const Evaluation& evaluation) {
  auto percent = [](std::int64_t part, std::int64_t whole) {
    // A dash for a rate over no copies, which would otherwise divide by zero.
    if (whole == 0) return std::string("–");
    std::ostringstream s;
    s.setf(std::ios::fixed);
    s.precision(1);
    s << 100.0 * static_cast<double>(part) / static_cast<double>(whole) << " %";
    return s.str();
  };
  std::ostringstream out;
  out << "| kind of series | matching | series | copies | caught (of > 2 px off) | false flags (of within 1 px) |\n"
      << "| --- | --- | --- | --- | --- | --- |\n";
  Tally all;
  for (std::size_t k = 0; k < evaluation.tallies.size(); ++k) {
    const Tally& t = evaluation.tallies[k];
    out << "| " << kKinds[k / 2] << " | " << (k % 2 ? "gradient" : "raw") << " | " << t.series << " | " << t.copies
        << " | " << t.caught << " / " << t.wrong << " (" << percent(t.caught, t.wrong) << ") | " << t.flagged << " / "
        << t.right << " (" << percent(t.flagged, t.right) << ") |\n";
    // The series counts are not summed, because a series measured both ways stands in two rows;
    // the last row takes its number from the evaluation instead.
    all.copies += t.copies, all.wrong += t.wrong, all.caught += t.caught, all.right += t.right,
        all.flagged += t.flagged;
  }
  out << "| **all " << evaluation.series << " series** | | | " << all.copies << " | " << all.caught << " / "
      << all.wrong << " (" << percent(all.caught, all.wrong) << ") | " << all.flagged << " / " << all.right << " ("
      << percent(all.flagged, all.right) << ") |\n";
  return out.str();
}

}  // namespace vantrel::truth
