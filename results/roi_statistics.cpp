/*
 * Turns ROIs into pixels, pixels into figures, and figures into a CSV table and time-intensity
 * curves. roiPixelSpans lists the pixels whose centres lie inside a shape, and roiStatistics runs
 * over those spans on one image. computeRoiStatistics does so for the ROIs of a viewer, and its
 * rows feed both formatStatisticsCsv and timeIntensityCurves. The span code and roiContainsPixel
 * have to agree on every centre, so they share the same inside and crossing tests.
 */
#include "results/roi_statistics.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "base/csv.h"
#include "exchange/roi_document.h"
#include "host/numbers.h"
#include "host/roi_family.h"

namespace vantrel {

namespace {

// The smallest index k in [lo, hi] with k + 0.5 >= x (hi when there is none); NaN gives hi.
std::int32_t firstCentreAtOrAfter(double x, std::int32_t lo, std::int32_t hi) {
  // Written as a negation so that NaN, which fails every comparison, also ends here.
  if (!(x <= static_cast<double>(hi) + 0.5)) return hi;
  if (x <= static_cast<double>(lo) + 0.5) return lo;
  // The two tests above leave x between lo + 0.5 and hi + 0.5, so the cast cannot overflow. For x
  // = 2.5 this gives 2, for x = 2.6 it gives 3.
  auto k = static_cast<std::int32_t>(std::ceil(x - 0.5));
  k = std::clamp(k, lo, hi);
  // Settle on the exact comparison the pixel test makes.
  while (k > lo && static_cast<double>(k - 1) + 0.5 >= x) --k;
  while (k < hi && static_cast<double>(k) + 0.5 < x) ++k;
  return k;
}

// A null point counts as not finite, so after a true result the callers may dereference every
// point.
bool finitePoints(const PointList& points) {
  return std::all_of(points.begin(), points.end(),
                     [](const auto& p) { return p && std::isfinite(p->x()) && std::isfinite(p->y()); });
}

bool insideRectangle(Rect2D r, double cx, double cy) {
  // A negative width or height spans the other way: x = 10 with width -4 covers 6 to 10. The
  // half-open test below gives a centre on a shared edge to one of two adjoining rectangles, not
  // to both.
  const double x0 = std::min(r.x, r.x + r.width), x1 = std::max(r.x, r.x + r.width);
  const double y0 = std::min(r.y, r.y + r.height), y1 = std::max(r.y, r.y + r.height);
  return cx >= x0 && cx < x1 && cy >= y0 && cy < y1;
}

bool insideOval(Rect2D r, double cx, double cy) {
  // For an oval r.x and r.y are the centre, not a corner as for a rectangle.
  const double a = std::fabs(r.width) / 2.0, b = std::fabs(r.height) / 2.0;
  // The negated form also turns away NaN sizes, and no division by zero follows.
  if (!(a > 0.0) || !(b > 0.0)) return false;
  const double dx = (cx - r.x) / a, dy = (cy - r.y) / b;
  return dx * dx + dy * dy <= 1.0;
}

// Whether the edge from a to b crosses the line at height y, by the half-open rule
// that makes every closed polygon cross a line an even number of times.
bool crosses(double ya, double yb, double y) { return (ya > y) != (yb > y); }

// Call this for an edge that crosses y: then ya and yb differ and the division is defined. The
// edge from (0, 0) to (4, 2) meets y = 0.5 at x = 1.
double crossingX(double xa, double ya, double xb, double yb, double y) { return xa + (y - ya) * (xb - xa) / (yb - ya); }

void appendRun(std::vector<PixelSpan>& spans, std::int32_t row, std::int32_t begin, std::int32_t end) {
  if (begin < end) spans.push_back({row, begin, end});
}

// Bounding-box scan with the plain pixel test, for the shapes whose box is the rect.
std::vector<PixelSpan> scanBox(const ROI& roi, double x0, double x1, double y0, double y1, std::int32_t width,
                               std::int32_t height) {
  std::vector<PixelSpan> spans;
  // The end index may equal width, which leaves no columns. With an oval's right edge at exactly
  // 5.5, j1 is 5, yet column 5 has its centre on the edge and belongs to the oval; the extra
  // column below keeps it.
  const std::int32_t j0 = firstCentreAtOrAfter(x0, 0, width), j1 = firstCentreAtOrAfter(x1, 0, width);
  const std::int32_t i0 = firstCentreAtOrAfter(y0, 0, height), i1 = firstCentreAtOrAfter(y1, 0, height);
  // One column and row beyond the box so an inclusive edge is not lost.
  const std::int32_t jEnd = std::min(j1 + 1, width), iEnd = std::min(i1 + 1, height);
  for (std::int32_t i = i0; i < iEnd; ++i) {
    // -1 means that no run is open; columns start at 0, so it cannot be mistaken for one.
    std::int32_t start = -1;
    for (std::int32_t j = j0; j < jEnd; ++j) {
      const bool in = roiContainsPixel(roi, j, i);
      if (in && start < 0) start = j;
      if (!in && start >= 0) appendRun(spans, i, start, j), start = -1;
    }
    // A run that lasts to the final scanned column meets no outside pixel to end it.
    if (start >= 0) appendRun(spans, i, start, jEnd);
  }
  return spans;
}

std::vector<PixelSpan> pencilSpans(const PointList& points, std::int32_t width, std::int32_t height) {
  std::vector<PixelSpan> spans;
  const std::size_t n = points.size();
  // The same refusal as in roiContainsPixel, so that both give no pixels for such a pencil.
  if (n < 3 || !finitePoints(points)) return spans;
  struct Edge {
    std::int32_t firstRow, endRow;
    double xa, ya, xb, yb;
  };
  std::vector<Edge> edges;
  for (std::size_t k = 0; k < n; ++k) {
    const auto& a = points[k];
    const auto& b = points[(k + 1) % n];
    const double ya = a->y(), yb = b->y();
    if (ya == yb) continue;  // never crosses a row centre by the half-open rule
    // Rows whose centre y satisfies min <= y < max.
    const std::int32_t first = firstCentreAtOrAfter(std::min(ya, yb), 0, height);
    const std::int32_t end = firstCentreAtOrAfter(std::max(ya, yb), 0, height);
    // An edge that passes no row centre is dropped: from y = 1.6 to 2.4 both first and end are 2.
    // Rows outside the image are cut off by the limits 0 and height.
    if (first < end) edges.push_back({first, end, a->x(), ya, b->x(), yb});
  }
  // Ordered by first row, so that one index, next, can admit edges as the scan moves down. The
  // active list points into this vector, which must not grow from here on.
  std::sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) { return l.firstRow < r.firstRow; });
  std::vector<const Edge*> active;
  // Even-odd: a centre is inside when an odd number of crossings lie at or left of it.
  // Each crossing flips the parity from the first centre at or right of it on, so a row
  // costs its crossings and the columns between them, with no sort (a pencil that
  // zig-zags over every row crosses each row at every edge).
  std::vector<std::uint8_t> flips(static_cast<std::size_t>(width) + 1, 0);
  std::size_t next = 0;
  const std::int32_t firstRow = edges.empty() ? height : edges.front().firstRow;
  for (std::int32_t i = firstRow; i < height && (next < edges.size() || !active.empty()); ++i) {
    std::erase_if(active, [i](const Edge* e) { return e->endRow <= i; });
    while (next < edges.size() && edges[next].firstRow <= i) active.push_back(&edges[next++]);
    const double y = static_cast<double>(i) + 0.5;
    // An empty range until a crossing widens it, so a row without crossings is skipped.
    std::int32_t lo = width, hi = 0;
    for (const Edge* e : active) {
      if (!crosses(e->ya, e->yb, y)) continue;
      const std::int32_t k = firstCentreAtOrAfter(crossingX(e->xa, e->ya, e->xb, e->yb, y), 0, width);
      // Two crossings that land on the same column cancel out. Crossings left of the image go to
      // column 0, and those right of it to the extra slot at index width, so the row keeps an even
      // number of them.
      flips[static_cast<std::size_t>(k)] ^= 1;
      lo = std::min(lo, k), hi = std::max(hi, k);
    }
    // Crossings at 1.2 and 3.5 set columns 1 and 3, which gives the run [1, 3): the centre 3.5 has
    // both crossings at or left of it and is outside. As the crossings of a row are even in
    // number, an open run is closed by column hi at the latest.
    bool inside = false;
    std::int32_t start = 0;
    for (std::int32_t j = lo; j <= hi && lo <= hi; ++j) {
      if (!flips[static_cast<std::size_t>(j)]) continue;
      // Cleared as it is read, so the next row starts from all zeros without wiping the whole
      // array.
      flips[static_cast<std::size_t>(j)] = 0;
      inside = !inside;
      if (inside)
        start = j;
      else
        appendRun(spans, i, start, j);
    }
  }
  return spans;
}

std::string formatOptional(const std::optional<double>& value) {
  return value ? formatShortest(*value) : std::string();
}

std::string matchFields(const std::optional<MatchQuality>& m) {
  // The bare separators keep the row as wide as the header: eleven match columns need ten commas.
  // A column added to the header needs a change here and in the return below.
  if (!m) return ",,,,,,,,,,";
  return std::to_string(m->dx) + ',' + std::to_string(m->dy) + ',' + formatShortest(m->scoreRatio) + ',' +
         formatShortest(m->confidence) + ',' + (m->doubtful ? '1' : '0') + ',' + csvCell(m->reason) + ',' +
         formatShortest(m->stepConfidence) + ',' + (m->stepDoubtful ? '1' : '0') + ',' + csvCell(m->stepReason) + ',' +
         std::to_string(m->chainSteps) + ',' + (m->doubtfulFrom >= 0 ? std::to_string(m->doubtfulFrom) : std::string());
}

// Running count, mean and squared deviations that can be joined without the values themselves.
// Joining 0 and 2 (mean 1, m2 2) with 4 and 6 (mean 5, m2 2) gives mean 3 and m2 = 2 + 2 + 16 * 2
// * 2 / 4 = 20, the same as over all four values.
struct Accumulator {
  std::int64_t count = 0;
  double mean = 0.0;
  double m2 = 0.0;  // sum of squared deviations from the mean

  void merge(std::int64_t n, double otherMean, double otherM2) {
    // Without this, joining two empty sets would divide zero by zero and leave NaN in the mean.
    if (n == 0) return;
    const auto total = count + n;
    const double delta = otherMean - mean;
    mean += delta * static_cast<double>(n) / static_cast<double>(total);
    m2 += otherM2 + delta * delta * static_cast<double>(count) * static_cast<double>(n) / static_cast<double>(total);
    // Set last, because the line above still needs the count from before the merge.
    count = total;
  }
};

}  // namespace

bool roiContainsPixel(const ROI& roi, std::int32_t j, std::int32_t i) {
  const double cx = static_cast<double>(j) + 0.5, cy = static_cast<double>(i) + 0.5;
  switch (roi.type()) {
    case kRectangleRoi:
      return insideRectangle(roi.rect(), cx, cy);
    case kOvalRoi:
      return insideOval(roi.rect(), cx, cy);
    case kPencilRoi: {
      const auto& points = roi.points();
      const std::size_t n = points.size();
      if (n < 3 || !finitePoints(points)) return false;
      bool inside = false;
      for (std::size_t k = 0; k < n; ++k) {
        const double xa = points[k]->x(), ya = points[k]->y();
        const double xb = points[(k + 1) % n]->x(), yb = points[(k + 1) % n]->y();
        // Counts the crossings at or left of the centre. The comparison has to match the column
        // choice in pencilSpans, or the two would differ for centres exactly on an edge.
        if (crosses(ya, yb, cy) && crossingX(xa, ya, xb, yb, cy) <= cx) inside = !inside;
      }
      return inside;
    }
    default:
      return false;
  }
}

std::vector<PixelSpan> roiPixelSpans(const ROI& roi, std::int32_t width, std::int32_t height) {
  // A negative size is treated as an empty image; pencilSpans would otherwise turn a negative
  // width into a huge array size.
  width = std::max(width, 0);
  height = std::max(height, 0);
  const Rect2D r = roi.rect();
  switch (roi.type()) {
    case kRectangleRoi:
      return scanBox(roi, std::min(r.x, r.x + r.width), std::max(r.x, r.x + r.width), std::min(r.y, r.y + r.height),
                     std::max(r.y, r.y + r.height), width, height);
    case kOvalRoi: {
      const double a = std::fabs(r.width) / 2.0, b = std::fabs(r.height) / 2.0;
      return scanBox(roi, r.x - a, r.x + a, r.y - b, r.y + b, width, height);
    }
    case kPencilRoi:
      return pencilSpans(roi.points(), width, height);
    default:
      return {};
  }
}

RoiStatisticsRow roiStatistics(const ROI& roi, const SeriesImage& image, std::int32_t imageIndex) {
  RoiStatisticsRow row;
  row.imageIndex = imageIndex;
  row.sliceLocation = image.sliceLocation();
  row.acquisitionTime = image.info().acquisitionTime;
  row.name = roi.name();
  row.type = roi.type();
  row.centroid = roi.centroid();
  row.match = roi.matchQuality();
  const std::int32_t width = image.pwidth();
  const float* plane = image.fImage();
  // Welford's update: one pass, no loss from large means.
  Accumulator acc;
  double lo = 0.0, hi = 0.0;
  for (const PixelSpan& span : roiPixelSpans(roi, width, image.pheight())) {
    // Counted before the values are looked at, so that non-finite pixels still add to the area.
    row.pixelCount += span.end - span.begin;
    const float* line = plane + static_cast<std::size_t>(span.row) * static_cast<std::size_t>(width);
    for (std::int32_t j = span.begin; j < span.end; ++j) {
      const double v = line[j];
      if (!std::isfinite(v)) continue;  // NaN (and infinite) pixels have no place in the figures
      if (acc.count == 0 || v < lo) lo = v;
      if (acc.count == 0 || v > hi) hi = v;
      ++acc.count;
      // The deviation from the old mean is multiplied by the one from the new mean, so the order
      // of these lines matters. For 2 and then 4: delta is 2, the mean becomes 3, m2 grows by 2 *
      // 1 = 2, and the SD is sqrt(2 / 2) = 1.
      const double delta = v - acc.mean;
      acc.mean += delta / static_cast<double>(acc.count);
      acc.m2 += delta * (v - acc.mean);
    }
  }
  row.areaMm2 = static_cast<double>(row.pixelCount) * image.pixelSpacingX() * image.pixelSpacingY();
  row.valueCount = acc.count;
  // With no finite value the four figures stay unset and become empty CSV fields, rather than
  // zeros that look measured.
  if (acc.count > 0) {
    row.mean = acc.mean;
    row.sd = std::sqrt(std::max(acc.m2, 0.0) / static_cast<double>(acc.count));
    row.min = lo;
    row.max = hi;
  }
  return row;
}

std::vector<RoiStatisticsRow> computeRoiStatistics(const ViewerController& viewer) {
  std::vector<RoiStatisticsRow> rows;
  const auto& images = viewer.pixList();
  const auto& lists = viewer.roiList();
  // Numbered over every image, as the ROI document is, also for images without pixels.
  FamilyNumbering families;
  for (std::size_t k = 0; k < lists.size(); ++k) {
    for (const auto& roi : lists[k]) {
      if (!roi) continue;
      const std::int32_t family = families.number(*roi);
      if (k >= images.size() || !images[k]) continue;
      rows.push_back(roiStatistics(*roi, *images[k], static_cast<std::int32_t>(k)));
      // roiStatistics sees one ROI at a time and leaves the family at 0, so it is filled in here.
      rows.back().family = family;
    }
  }
  return rows;
}

std::string formatStatisticsCsv(const std::vector<RoiStatisticsRow>& rows) {
  std::string out =
      "image,slice_location,acquisition_time_s,name,family,type,pixel_count,area_mm2,mean,sd,min,max,centroid_x,"
      "centroid_y,match_dx,match_dy,score_ratio,confidence,doubtful,doubt_reason,step_confidence,step_doubtful,"
      "step_reason,chain_steps,doubtful_from\r\n";
  for (const auto& r : rows) {
    // The order of the fields has to follow the header above. Family 0 is written as an empty
    // field.
    out += std::to_string(r.imageIndex) + ',' + formatShortest(r.sliceLocation) + ',' +
           formatShortest(r.acquisitionTime) + ',' + csvCell(r.name) + ',' +
           (r.family != 0 ? std::to_string(r.family) : std::string()) + ',' + csvCell(roiTypeName(r.type)) + ',' +
           std::to_string(r.pixelCount) + ',' + formatShortest(r.areaMm2) + ',' + formatOptional(r.mean) + ',' +
           formatOptional(r.sd) + ',' + formatOptional(r.min) + ',' + formatOptional(r.max) + ',' +
           formatShortest(r.centroid.x) + ',' + formatShortest(r.centroid.y) + ',' + matchFields(r.match) + "\r\n";
  }
  return out;
}

std::vector<TimeIntensityCurve> timeIntensityCurves(const std::vector<RoiStatisticsRow>& rows, double sliceLocation) {
  const auto placeOf = [](const auto& emplaced) { return std::pair{emplaced.first->second, emplaced.second}; };
  struct Pool {
    std::int32_t imageIndex;
    double time;
    Accumulator acc;
    bool doubtful = false;
  };
  std::vector<const RoiStatisticsRow*> firsts;  // each curve's first row
  std::vector<std::vector<Pool>> pools;
  // Looked up by hash, so that many families, or one family on many images, cost rows, not
  // rows x families.
  std::unordered_map<std::string_view, std::size_t> nameIndex;
  std::unordered_map<std::int32_t, std::size_t> familyIndex;
  std::unordered_map<std::uint64_t, std::size_t> poolIndex;  // (curve, image) -> place in its list
  for (const auto& r : rows) {
    // An exact comparison of doubles: pass a location taken from the rows, not one that was
    // rounded or computed anew.
    if (r.sliceLocation != sliceLocation) continue;
    // Both maps hand out places in firsts and pools, with the next free place offered to emplace
    // and used only when the key is new. The name keys are views into the rows, which outlive this
    // call.
    const auto [n, added] = r.family != 0 ? placeOf(familyIndex.emplace(r.family, firsts.size()))
                                          : placeOf(nameIndex.emplace(r.name, firsts.size()));
    if (added) firsts.push_back(&r), pools.emplace_back();
    // Taken after pools may have grown, since growth would leave an earlier reference dangling.
    auto& list = pools[n];
    // The curve goes in the upper 32 bits and the image in the lower: curve 2, image 5 gives
    // 8589934597. The cast to 32 unsigned bits keeps a negative image index from spilling into the
    // curve's half.
    const std::uint64_t key = static_cast<std::uint64_t>(n) << 32 | static_cast<std::uint32_t>(r.imageIndex);
    const auto [at, fresh] = poolIndex.emplace(key, list.size());
    if (fresh) list.push_back(Pool{r.imageIndex, r.acquisitionTime, {}});
    Pool& pool = list[at->second];
    pool.doubtful = pool.doubtful || (r.match && r.match->doubtful);
    // Squaring the SD and multiplying by the count gives back the sum of squared deviations that
    // merge needs: SD 1 over 2 values is 2.
    if (r.mean && r.sd) pool.acc.merge(r.valueCount, *r.mean, *r.sd * *r.sd * static_cast<double>(r.valueCount));
  }
  std::vector<std::string> names;
  for (const RoiStatisticsRow* first : firsts) names.push_back(first->name);
  const std::vector<std::string> labels = distinctFamilyNames(names);
  std::vector<TimeIntensityCurve> curves;
  for (std::size_t n = 0; n < firsts.size(); ++n) {
    auto& list = pools[n];
    // Sorted only after the last row is placed, because poolIndex refers to places in the unsorted
    // lists.
    std::stable_sort(list.begin(), list.end(),
                     [](const Pool& a, const Pool& b) { return a.imageIndex < b.imageIndex; });
    TimeIntensityCurve curve{names[n], {}, firsts[n]->family, labels[n]};
    for (const auto& p : list) {
      CurvePoint point{p.imageIndex, p.time, p.acc.count, std::nullopt, std::nullopt, p.doubtful};
      if (p.acc.count > 0) {
        point.mean = p.acc.mean;
        point.sd = std::sqrt(std::max(p.acc.m2, 0.0) / static_cast<double>(p.acc.count));
      }
      curve.points.push_back(point);
    }
    curves.push_back(std::move(curve));
  }
  return curves;
}

}  // namespace vantrel
