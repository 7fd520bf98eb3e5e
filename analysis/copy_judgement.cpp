#include "analysis/copy_judgement.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "analysis/gradient.h"
#include "analysis/template_matching_kernels.h"

namespace vantrel {

namespace {

constexpr std::int32_t R = searchMargin;

struct Window {
  std::int64_t x0 = 0, y0 = 0, w = 0, h = 0;
};

// The plane's values over the window, or its gradient magnitudes as a zero-filled gradient
// plane of the whole image would hold them; outside the plane NaN.
std::vector<float> valuesOver(PlaneView plane, const Window& win, bool gradient) {
  const auto size = static_cast<std::size_t>(win.w * win.h);
  std::vector<float> out(size, std::nanf(""));
  const std::int64_t pw = std::max(plane.width, 0), ph = std::max(plane.height, 0);
  if (!plane.data) return out;
  if (!gradient) {
    for (std::int64_t i = 0; i < win.h; ++i) {
      const std::int64_t y = win.y0 + i;
      if (y < 0 || y >= ph) continue;
      for (std::int64_t j = 0; j < win.w; ++j) {
        const std::int64_t x = win.x0 + j;
        if (x >= 0 && x < pw) out[static_cast<std::size_t>(i * win.w + j)] = plane.data[y * pw + x];
      }
    }
    return out;
  }
  // The window widened by a pixel, cut to the plane: each pixel's 3 x 3 neighbourhood.
  const std::int64_t cx0 = std::max<std::int64_t>(win.x0 - 1, 0), cy0 = std::max<std::int64_t>(win.y0 - 1, 0);
  const std::int64_t cx1 = std::min(win.x0 + win.w + 1, pw), cy1 = std::min(win.y0 + win.h + 1, ph);
  if (cx1 - cx0 < 3 || cy1 - cy0 < 3) {
    // Too thin for a neighbourhood: the image's gradient plane holds 0 there.
    for (std::int64_t i = 0; i < win.h; ++i)
      for (std::int64_t j = 0; j < win.w; ++j) {
        const std::int64_t x = win.x0 + j, y = win.y0 + i;
        if (x >= 0 && x < pw && y >= 0 && y < ph) out[static_cast<std::size_t>(i * win.w + j)] = 0.0f;
      }
    return out;
  }
  const std::int64_t cw = cx1 - cx0, ch = cy1 - cy0;
  std::vector<float> crop(static_cast<std::size_t>(cw * ch)), magnitude(crop.size(), 0.0f);
  for (std::int64_t i = 0; i < ch; ++i) std::copy_n(plane.data + (cy0 + i) * pw + cx0, cw, crop.begin() + i * cw);
  applySobelOperatorOn(crop.data(), magnitude.data(), static_cast<std::int32_t>(ch), static_cast<std::int32_t>(cw));
  for (std::int64_t i = 0; i < win.h; ++i) {
    const std::int64_t y = win.y0 + i;
    if (y < 0 || y >= ph) continue;
    for (std::int64_t j = 0; j < win.w; ++j) {
      const std::int64_t x = win.x0 + j;
      if (x < 0 || x >= pw) continue;
      // The image's outermost rows and columns have no gradient.
      const bool edge = x == 0 || y == 0 || x == pw - 1 || y == ph - 1;
      out[static_cast<std::size_t>(i * win.w + j)] =
          edge ? 0.0f : magnitude[static_cast<std::size_t>((y - cy0) * cw + (x - cx0))];
    }
  }
  return out;
}

// The mean of the values that are numbers, over the sub-window (x, y, w, h) of a window
// `stride` wide; in eight independent sums, which the compiler keeps in one register.
float meanOf(const std::vector<float>& v, std::int64_t stride, std::int64_t x, std::int64_t y, std::int64_t w,
             std::int64_t h) {
  float sum[8] = {}, count[8] = {};
  for (std::int64_t i = y; i < y + h; ++i) {
    const float* row = v.data() + i * stride + x;
    std::int64_t j = 0;
    for (; j + 8 <= w; j += 8)
      for (int l = 0; l < 8; ++l) {
        const bool number = row[j + l] == row[j + l];
        sum[l] += number ? row[j + l] : 0.0f;
        count[l] += number ? 1.0f : 0.0f;
      }
    for (; j < w; ++j)
      if (row[j] == row[j]) sum[0] += row[j], count[0] += 1.0f;
  }
  double total = 0.0, n = 0.0;
  for (int l = 0; l < 8; ++l) total += sum[l], n += count[l];
  return n > 0.0 ? static_cast<float>(total / n) : 0.0f;
}

// The median of the numbers among every `step`-th value of every `step`-th row of the
// window (x, y, w, h) of a plane `pw` x `ph`, the part outside the plane left out.
float medianOf(const float* plane, std::int64_t pw, std::int64_t ph, std::int64_t x, std::int64_t y, std::int64_t w,
               std::int64_t h, std::int64_t step) {
  std::vector<float> kept;
  kept.reserve(static_cast<std::size_t>((w / step + 1) * (h / step + 1)));
  for (std::int64_t i = y; i < y + h; i += step) {
    if (i < 0 || i >= ph) continue;
    for (std::int64_t j = x; j < x + w; j += step) {
      if (j < 0 || j >= pw) continue;
      const float value = plane[i * pw + j];
      if (value == value) kept.push_back(value);
    }
  }
  if (kept.empty()) return 0.0f;
  auto middle = kept.begin() + static_cast<std::ptrdiff_t>(kept.size() / 2);
  std::nth_element(kept.begin(), middle, kept.end());
  return *middle;
}

// Row `row` of a window's values as bits, from column `first`, `width` columns into
// `words` words: those above `threshold`, and (when `numbers` is given) those that are numbers.
void rowBitsPortable(const float* row, std::int64_t width, float threshold, std::uint64_t* above,
                     std::uint64_t* numbers, std::int64_t& aboveCount) {
  for (std::int64_t k = 0; k * 64 < width; ++k) {
    const std::int64_t n = std::min<std::int64_t>(64, width - k * 64);
    std::uint64_t a = 0, in = 0;
    for (std::int64_t b = 0; b < n; ++b) {
      const float v = row[k * 64 + b];
      a |= static_cast<std::uint64_t>(v > threshold) << b;
      in |= static_cast<std::uint64_t>(v == v) << b;
    }
    above[k] = a;
    if (numbers) numbers[k] = in;
    aboveCount += std::popcount(a);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same, eight values to a compare: a small ROI's comparison spends most of its time here.
__attribute__((target("avx2,popcnt"))) void rowBitsAvx2(const float* row, std::int64_t width, float threshold,
                                                        std::uint64_t* above, std::uint64_t* numbers,
                                                        std::int64_t& aboveCount) {
  const __m256 t = _mm256_set1_ps(threshold);
  for (std::int64_t k = 0; k * 64 < width; ++k) {
    const std::int64_t n = std::min<std::int64_t>(64, width - k * 64);
    const float* from = row + k * 64;
    std::uint64_t a = 0, in = 0;
    std::int64_t b = 0;
    for (; b + 8 <= n; b += 8) {
      const __m256 v = _mm256_loadu_ps(from + b);
      // Ordered compares: a value that is not a number is neither above nor a number.
      a |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, t, _CMP_GT_OQ)))) << b;
      in |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, v, _CMP_ORD_Q)))) << b;
    }
    for (; b < n; ++b) {
      a |= static_cast<std::uint64_t>(from[b] > threshold) << b;
      in |= static_cast<std::uint64_t>(from[b] == from[b]) << b;
    }
    above[k] = a;
    if (numbers) numbers[k] = in;
    aboveCount += __builtin_popcountll(a);
  }
}
#endif

void rowBits(const float* row, std::int64_t width, float threshold, std::uint64_t* above, std::uint64_t* numbers,
             std::int64_t& aboveCount) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kernelPath() == KernelPath::avx2) return rowBitsAvx2(row, width, threshold, above, numbers, aboveCount);
#endif
  rowBitsPortable(row, width, threshold, above, numbers, aboveCount);
}

// The template bits inside their plane that agree with the target's, over `count` words
// (rows of whole words follow each other in all three).
std::int64_t agreeingBits(const std::uint64_t* ones, const std::uint64_t* inside, const std::uint64_t* target,
                          std::int64_t count) {
  std::int64_t n = 0;
  for (std::int64_t k = 0; k < count; ++k) n += std::popcount(inside[k] & ~(ones[k] ^ target[k]));
  return n;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("popcnt"))) std::int64_t agreeingBitsPopcnt(const std::uint64_t* ones,
                                                                  const std::uint64_t* inside,
                                                                  const std::uint64_t* target, std::int64_t count) {
  std::int64_t n = 0;
  for (std::int64_t k = 0; k < count; ++k) n += __builtin_popcountll(inside[k] & ~(ones[k] ^ target[k]));
  return n;
}
#else
constexpr auto agreeingBitsPopcnt = agreeingBits;
#endif

}  // namespace

std::int64_t medianSampling(std::int64_t width, std::int64_t height) {
  // The median of a few thousand pixels sets a threshold as well as that of all of them, and
  // costs a small part of a large window's comparison instead of most of it.
  std::int64_t step = kMedianSampling;
  auto taken = [&](std::int64_t k) { return ((width + k - 1) / k) * ((height + k - 1) / k); };
  while (taken(step) > kMedianPixels) ++step;
  return step;
}

PrimeWindow primeWindow(PlaneView anchor, const intRect& rect, bool gradient, bool median) {
  PrimeWindow p;
  p.median = median;
  p.plane = anchor;
  p.rect = rect;
  p.gradient = gradient;
  const Window t{std::int64_t{rect.x} - R, std::int64_t{rect.y} - R, std::max<std::int64_t>(rect.width, 0) + 2 * R,
                 std::max<std::int64_t>(rect.height, 0) + 2 * R};
  p.x0 = t.x0, p.y0 = t.y0, p.width = t.w, p.height = t.h, p.words = (t.w + 63) / 64;
  const std::vector<float> from = valuesOver(anchor, t, gradient);
  const float threshold =
      median ? medianOf(from.data(), t.w, t.h, 0, 0, t.w, t.h, 1) : meanOf(from, t.w, 0, 0, t.w, t.h);
  p.ones.assign(static_cast<std::size_t>(t.h * p.words), 0);
  p.inside.assign(p.ones.size(), 0);
  for (std::int64_t i = 0; i < t.h; ++i)
    rowBits(from.data() + i * t.w, t.w, threshold, p.ones.data() + i * p.words, p.inside.data() + i * p.words,
            p.onesCount);
  for (std::uint64_t w : p.inside) p.compared += std::popcount(w);
  return p;
}

AnchorAgreement anchorAgreement(const PrimeWindow& prime, PlaneView target, std::int32_t dx, std::int32_t dy) {
  AnchorAgreement a;
  a.compared = prime.compared;
  if (a.compared == 0) return a;
  constexpr std::int64_t reach = kAnchorReach;
  const std::int64_t words = prime.words;
  const Window s{prime.x0 + dx - reach, prime.y0 + dy - reach, prime.width + 2 * reach, prime.height + 2 * reach};
  // The target's rows as bits from the window's first column (outside the plane below the
  // threshold, as the matching counts it); each column offset is then a funnel shift of two words.
  const std::int64_t searchWords = (s.w + 63) / 64 + 1;
  std::vector<std::uint64_t> above(static_cast<std::size_t>(s.h * searchWords));
  std::int64_t toOnes = 0;
  if (prime.gradient) {
    const std::vector<float> to = valuesOver(target, s, true);
    const float threshold = prime.median ? medianOf(to.data(), s.w, s.h, reach, reach, prime.width, prime.height, 1)
                                         : meanOf(to, s.w, reach, reach, prime.width, prime.height);
    for (std::int64_t row = 0; row < s.h; ++row)
      rowBits(to.data() + row * s.w, s.w, threshold, above.data() + row * searchWords, nullptr, toOnes);
  } else {
    // Raw pixels are read in place, a row at a time, the part outside the plane as -inf.
    const std::int64_t pw = target.data ? std::max(target.width, 0) : 0,
                       ph = target.data ? std::max(target.height, 0) : 0;
    const std::int64_t c0 = std::clamp<std::int64_t>(-s.x0, 0, s.w), c1 = std::clamp<std::int64_t>(pw - s.x0, c0, s.w);
    float threshold = 0.0f;
    if (prime.median) {
      threshold = medianOf(target.data, pw, ph, s.x0 + reach, s.y0 + reach, prime.width, prime.height,
                           medianSampling(prime.width, prime.height));
    } else {
      float sum[8] = {}, count = 0.0f;
      for (std::int64_t row = reach; row < reach + prime.height; ++row) {
        const std::int64_t y = s.y0 + row;
        if (y < 0 || y >= ph) continue;
        const std::int64_t j0 = std::max(c0, reach), j1 = std::min(c1, reach + prime.width);
        const float* line = target.data + y * pw + s.x0;
        std::int64_t j = j0;
        for (; j + 8 <= j1; j += 8)
          for (int l = 0; l < 8; ++l) sum[l] += line[j + l];
        for (; j < j1; ++j) sum[0] += line[j];
        count += static_cast<float>(std::max<std::int64_t>(j1 - j0, 0));
      }
      double total = 0.0;
      for (float v : sum) total += v;
      threshold = count > 0.0f ? static_cast<float>(total / count) : 0.0f;
    }
    std::vector<float> line(static_cast<std::size_t>(s.w), -std::numeric_limits<float>::infinity());
    for (std::int64_t row = 0; row < s.h; ++row) {
      const std::int64_t y = s.y0 + row;
      if (y < 0 || y >= ph || c1 <= c0) continue;
      std::copy(target.data + y * pw + s.x0 + c0, target.data + y * pw + s.x0 + c1, line.begin() + c0);
      rowBits(line.data(), s.w, threshold, above.data() + row * searchWords, nullptr, toOnes);
    }
  }
  const std::int64_t shifts = 2 * reach + 1;
  std::vector<std::uint64_t> shifted(static_cast<std::size_t>(shifts * s.h * words));
  for (std::int64_t ox = 0; ox < shifts; ++ox)
    for (std::int64_t row = 0; row < s.h; ++row) {
      std::uint64_t* out = shifted.data() + (ox * s.h + row) * words;
      const std::uint64_t* in = above.data() + row * searchWords;
      for (std::int64_t k = 0; k < words; ++k) out[k] = ox == 0 ? in[k] : (in[k] >> ox) | (in[k + 1] << (64 - ox));
    }
  // Bits past the window's width are outside the template: `inside` holds 0 there.
  const auto scoreAt = kernelPath() == KernelPath::portable ? agreeingBits : agreeingBitsPopcnt;
  for (std::int64_t oy = -reach; oy <= reach; ++oy)
    for (std::int64_t ox = -reach; ox <= reach; ++ox) {
      const std::int64_t score =
          scoreAt(prime.ones.data(), prime.inside.data(), shifted.data() + ((ox + reach) * s.h + reach + oy) * words,
                  prime.height * words);
      std::int64_t& best = std::max(std::abs(ox), std::abs(oy)) <= 1 ? a.near : a.away;
      best = std::max(best, score);
    }
  const double f = static_cast<double>(prime.onesCount) / static_cast<double>(a.compared);
  const double g = static_cast<double>(toOnes) / static_cast<double>(s.w * s.h);
  a.chance = f * g + (1.0 - f) * (1.0 - g);
  a.margin = static_cast<double>(a.near - a.away) / std::sqrt(static_cast<double>(a.compared - a.near) + 1.0);
  a.ratio = static_cast<double>(a.near) / static_cast<double>(a.compared);
  return a;
}

AnchorAgreement anchorAgreement(PlaneView anchor, PlaneView target, const intRect& anchorRect, std::int32_t dx,
                                std::int32_t dy, bool gradient) {
  return anchorAgreement(primeWindow(anchor, anchorRect, gradient, false), target, dx, dy);
}

namespace {

// The raw pixels of `image` over the part of the window (x0, y0, w, h) inside it, each the
// mean of its neighbours within `r` inside the image (along the row, then down the column);
// `origin` receives the part's first column and row.
std::vector<float> smoothedPart(PlaneView image, std::int64_t x0, std::int64_t y0, std::int64_t w, std::int64_t h,
                                std::int64_t r, std::int64_t& width, std::int64_t& height, std::int64_t& ox,
                                std::int64_t& oy) {
  const std::int64_t pw = image.data ? std::max(image.width, 0) : 0, ph = image.data ? std::max(image.height, 0) : 0;
  ox = std::clamp<std::int64_t>(x0, 0, pw), oy = std::clamp<std::int64_t>(y0, 0, ph);
  width = std::clamp<std::int64_t>(x0 + w, ox, pw) - ox, height = std::clamp<std::int64_t>(y0 + h, oy, ph) - oy;
  if (width == 0 || height == 0) return {};
  // Rows within r of the part, each averaged along itself.
  const std::int64_t ry0 = std::max<std::int64_t>(oy - r, 0), ry1 = std::min(oy + height + r, ph);
  std::vector<float> across(static_cast<std::size_t>((ry1 - ry0) * width));
  for (std::int64_t y = ry0; y < ry1; ++y)
    for (std::int64_t j = 0; j < width; ++j) {
      const std::int64_t x = ox + j, k0 = std::max<std::int64_t>(x - r, 0), k1 = std::min(x + r + 1, pw);
      double sum = 0.0;
      for (std::int64_t k = k0; k < k1; ++k) sum += image.data[y * pw + k];
      across[static_cast<std::size_t>((y - ry0) * width + j)] = static_cast<float>(sum / static_cast<double>(k1 - k0));
    }
  std::vector<float> out(static_cast<std::size_t>(width * height));
  for (std::int64_t i = 0; i < height; ++i) {
    const std::int64_t y = oy + i, k0 = std::max<std::int64_t>(y - r, 0), k1 = std::min(y + r + 1, ph);
    for (std::int64_t j = 0; j < width; ++j) {
      double sum = 0.0;
      for (std::int64_t k = k0; k < k1; ++k) sum += across[static_cast<std::size_t>((k - ry0) * width + j)];
      out[static_cast<std::size_t>(i * width + j)] = static_cast<float>(sum / static_cast<double>(k1 - k0));
    }
  }
  return out;
}

}  // namespace

SmoothedAgreement smoothedAgreement(PlaneView anchor, PlaneView target, const intRect& anchorRect, std::int32_t dx,
                                    std::int32_t dy, bool alsoAtMedian, std::optional<SmoothedPrime>* kept) {
  // Only the windows are smoothed: each a part of its image, with coordinates of its own.
  constexpr std::int64_t reach = kAnchorReach;
  const std::int64_t x0 = std::int64_t{anchorRect.x} - R, y0 = std::int64_t{anchorRect.y} - R;
  const std::int64_t w = std::max<std::int64_t>(anchorRect.width, 0) + 2 * R,
                     h = std::max<std::int64_t>(anchorRect.height, 0) + 2 * R;
  std::optional<SmoothedPrime> local;
  std::optional<SmoothedPrime>& prime = kept ? *kept : local;
  if (!prime || prime->plane.data != anchor.data || prime->plane.width != anchor.width ||
      prime->plane.height != anchor.height || !(prime->rect == anchorRect)) {
    prime.emplace();
    prime->plane = anchor;
    prime->rect = anchorRect;
    prime->part = smoothedPart(anchor, x0, y0, w, h, kSmoothingRadius, prime->width, prime->height, prime->x0, prime->y0);
  }
  if (prime->part.empty()) {
    SmoothedAgreement none;
    if (alsoAtMedian) none.atMedian = AnchorAgreement{};
    return none;
  }
  std::int64_t tw = 0, th = 0, tx = 0, ty = 0;
  const std::vector<float> t = smoothedPart(target, x0 + dx - reach, y0 + dy - reach, w + 2 * reach, h + 2 * reach,
                                            kSmoothingRadius, tw, th, tx, ty);
  // Parts are at most a window wide, well within 32 bits.
  const std::int64_t ax = prime->x0, ay = prime->y0;
  const intRect rect{static_cast<std::int32_t>(anchorRect.x - ax), static_cast<std::int32_t>(anchorRect.y - ay),
                     anchorRect.width, anchorRect.height};
  const PlaneView from{prime->part.data(), static_cast<std::int32_t>(prime->width),
                       static_cast<std::int32_t>(prime->height)},
      to{t.empty() ? nullptr : t.data(), static_cast<std::int32_t>(tw), static_cast<std::int32_t>(th)};
  const auto ox = static_cast<std::int32_t>(ax + dx - tx), oy = static_cast<std::int32_t>(ay + dy - ty);
  SmoothedAgreement out;
  if (!prime->atMean) prime->atMean = primeWindow(from, rect, false);
  out.atMean = anchorAgreement(*prime->atMean, to, ox, oy);
  if (alsoAtMedian) {
    if (!prime->atMedian) prime->atMedian = primeWindow(from, rect, false, true);
    out.atMedian = anchorAgreement(*prime->atMedian, to, ox, oy);
  }
  return out;
}

double likeness(double ratio, double chance) { return chance < 1.0 ? (ratio - chance) / (1.0 - chance) : 0.0; }

MatchQuality judgeCopy(MatchQuality q, double stepChance, const std::optional<MatchQuality>& source, Point2D centroid,
                       std::int32_t width, std::int32_t height, const std::optional<AnchorAgreement>& anchor,
                       const std::optional<AnchorAgreement>& atMedian, const SecondLook& second) {
  q.stepConfidence = q.confidence;
  q.stepDoubtful = q.doubtful;
  q.stepReason = q.reason;
  q.chainSteps = source ? source->chainSteps + 1 : 1;
  q.chainDx = (source ? source->chainDx : 0) + q.dx;
  q.chainDy = (source ? source->chainDy : 0) + q.dy;
  q.doubtfulFrom = source ? source->doubtfulFrom : -1;
  if (source) q.confidence = std::min(q.confidence, source->confidence);
  const double stepLikeness = likeness(q.scoreRatio, stepChance);
  struct View {
    bool compared = false, confirms = false, confirmsStep = false, drifted = false, unlike = false;
    double margin = 0.0;
  };
  auto view = [&](const std::optional<AnchorAgreement>& a) {
    View v;
    if (!a || a->compared == 0) return v;
    v.compared = true;
    v.margin = a->margin;
    const double relative = likeness(a->ratio, a->chance) / std::max(stepLikeness, 1e-3);
    v.confirms = a->margin >= kConfirmingMargin && relative >= kConfirmingLikeness;
    v.confirmsStep = a->margin >= kConfirmingStepMargin && relative >= kConfirmingLikeness;
    v.drifted = a->margin < kDriftMargin;
    v.unlike = relative < kUnlikeLikeness && stepLikeness > kClearStepLikeness && a->margin < kConfirmingMargin;
    return v;
  };
  const View mean = view(anchor), median = view(atMedian);
  if (mean.compared) {
    const double m = std::max(std::max(mean.margin, median.margin), 0.0);
    q.confidence = std::min(q.confidence, m / (m + 2.0));
  }
  // The prime ROI's picture, found again at the copy's place: evidence apart from the chain.
  const bool confirmed = mean.confirms, confirmsStep = mean.confirmsStep;
  // The picture elsewhere, or unlike, however the windows are thresholded: a lesion that
  // takes up contrast moves the mean of its window, and with it every mask pixel near it.
  const bool drifted = (mean.drifted && (!median.compared || median.drifted)) || second.smoothedElsewhere;
  const bool returned = second.returned, smoothed = second.smoothedConfirms;
  const bool unlike = mean.unlike && (!median.compared || median.unlike);
  const bool inside = centroid.x >= 0 && centroid.y >= 0 && centroid.x < width && centroid.y < height;
  // An offset within a pixel of the step before, from a copy that was trusted, that the prime
  // ROI's picture does not put elsewhere: the motion goes on as it went.
  const bool steady = source && !source->doubtful && std::abs(q.dx - source->dx) <= 1 &&
                      std::abs(q.dy - source->dy) <= 1 && mean.compared && mean.margin >= 0.0 &&
                      (!median.compared || median.margin >= 0.0);
  // Motion goes on smoothly from one time point to the next: an offset far from the step
  // before (from no motion at a chain's start) needs evidence of its own.
  const std::int32_t beforeDx = source ? source->dx : 0, beforeDy = source ? source->dy : 0;
  const bool smooth = std::abs(q.dx - beforeDx) <= kSmoothReach && std::abs(q.dy - beforeDy) <= kSmoothReach;
  // The copy's own window, matched back from the far end of the chain, finds the prime ROI.
  // Texture that repeats can draw the match back onto a chain's wrong place as well, so it
  // counts alone only for an offset that goes on as the motion did.
  const bool returnedHere = returned && !drifted, back = returnedHere && smooth;
  const bool clearSteady = !q.stepDoubtful && smooth && (!source || !source->doubtful);
  if (!inside) {
    q.reason = "outside the image";
  } else if (q.stepDoubtful && !((confirmsStep || steady || back || smoothed) && q.stepReason == "no distinct peak")) {
    q.reason = q.stepReason;
  } else if (source && source->doubtful && !confirmed && !smoothed) {
    q.reason = "made from a doubtful copy";
  } else if (drifted) {
    q.reason = "drifted from the prime ROI";
  } else if (!smooth && !confirmed && !returnedHere) {
    q.reason = "breaks from the motion before";
  } else if (unlike && !back && !clearSteady) {
    q.reason = "unlike the prime ROI";
  } else {
    q.reason.clear();
  }
  q.doubtful = !q.reason.empty();
  // A doubtful copy is at most even odds, whatever its step's peak.
  if (q.doubtful) q.confidence = std::min(q.confidence, 0.5);
  return q;
}

std::string doubtText(const MatchQuality& quality) {
  if (quality.reason == "made from a doubtful copy" && quality.doubtfulFrom >= 0)
    return quality.reason + ", since image " + std::to_string(quality.doubtfulFrom);
  return quality.reason;
}

}  // namespace vantrel
