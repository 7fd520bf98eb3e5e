#pragma once

// The judgement of a motion-corrected copy, not only of its step: each copy is made from
// the one before, so a wrong step spoils the rest of its chain, and steps each right to a
// pixel can add up to a drift. The copy is compared with the prime ROI's own picture too.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/int_rect.h"
#include "analysis/template_matching.h"
#include "host/match_observer.h"
#include "host/match_quality.h"

namespace vantrel {

/// How far from the chain's place the prime ROI's picture is looked for in the copy's image.
inline constexpr std::int32_t kAnchorReach = 3;

/// The prime ROI's window (its rectangle widened by searchMargin, on its own image)
/// compared with the copy's image at the chain's place and at every offset up to
/// kAnchorReach px around it, thresholded as the matching does (each window at its mean).
struct AnchorAgreement {
  std::int64_t compared = 0;  // window pixels inside the prime ROI's image
  std::int64_t near = 0;      // best score within 1 px of the chain's place
  std::int64_t away = 0;      // best score 2 to kAnchorReach px from it
  double margin = 0.0;        // (near - away) / sqrt(compared - near + 1), as a match's peak margin
  double ratio = 0.0;         // near / compared
  double chance = 0.0;        // the ratio two unrelated masks as full as these would reach
};

/// The prime ROI's window as mask bits, the same for every copy of a chain: made once.
struct PrimeWindow {
  PlaneView plane;  // what it was made from
  intRect rect;
  bool gradient = false;
  bool median = false;                                            // thresholded at the median, else at the mean
  std::int64_t x0 = 0, y0 = 0, width = 0, height = 0, words = 0;  // the window; words per row
  std::vector<std::uint64_t> ones, inside;                        // above the window's mean; inside the plane
  std::int64_t compared = 0, onesCount = 0;
  bool madeFrom(PlaneView p, const intRect& r, bool g, bool m = false) const {
    return p.data == plane.data && p.width == plane.width && p.height == plane.height && r == rect && g == gradient &&
           m == median;
  }
};

/// The window around `rect` (widened by searchMargin) of `anchor`, raw or its Sobel
/// gradient magnitudes, thresholded at its mean.
PrimeWindow primeWindow(PlaneView anchor, const intRect& rect, bool gradient, bool median = false);

/// The agreement of the prime ROI's window with `target` moved by (dx, dy). Nothing
/// compared (all 0) when the window lies wholly outside the prime ROI's plane.
AnchorAgreement anchorAgreement(const PrimeWindow& prime, PlaneView target, std::int32_t dx, std::int32_t dy);

/// The same, making the prime ROI's window first.
AnchorAgreement anchorAgreement(PlaneView anchor, PlaneView target, const intRect& anchorRect, std::int32_t dx,
                                std::int32_t dy, bool gradient);

/// The box mean that smooths raw pixels for smoothedAgreement: (2 r + 1) x (2 r + 1).
inline constexpr std::int32_t kSmoothingRadius = 2;

/// The agreement of the prime ROI's picture with the copy's image moved by (dx, dy) as
/// anchorAgreement finds it, on the raw pixels of both smoothed by a box mean of
/// kSmoothingRadius (over the neighbours inside the image): noise that hides the texture
/// from thresholded pixels averages out, whatever the matching compared.
/// `atMedian` (when `alsoAtMedian`): the same with each window thresholded at its median.
struct SmoothedAgreement {
  AnchorAgreement atMean;
  std::optional<AnchorAgreement> atMedian;
};
/// The prime ROI's smoothed window, the same for every copy of a chain: made once.
struct SmoothedPrime {
  PlaneView plane;  // what it was made from
  intRect rect;
  std::vector<float> part;  // the smoothed pixels of the window's part inside the plane
  std::int64_t width = 0, height = 0, x0 = 0, y0 = 0;
  std::optional<PrimeWindow> atMean, atMedian;  // the part's window, made when first asked
};
/// `prime`, when given, keeps the prime ROI's smoothed window from one call to the next
/// (made again when `anchor` or `anchorRect` differ from what it was made from).
SmoothedAgreement smoothedAgreement(PlaneView anchor, PlaneView target, const intRect& anchorRect, std::int32_t dx,
                                    std::int32_t dy, bool alsoAtMedian = false,
                                    std::optional<SmoothedPrime>* prime = nullptr);
/// From this margin the smoothed pictures confirm the copy's place.
inline constexpr double kSmoothedConfirmingMargin = 1.5;

/// Below this (negative) margin the prime ROI's picture lies clearly elsewhere than the copy.
inline constexpr double kDriftMargin = -1.0;
/// From this margin, with at least kConfirmingLikeness, the prime ROI's picture confirms the
/// copy's place on its own: neither an indistinct step nor a doubtful source makes it doubtful.
inline constexpr double kConfirmingMargin = 1.0;
/// An indistinct step needs more: the best of 49 offsets on unrelated content reaches 1.
inline constexpr double kConfirmingStepMargin = 1.5;
/// The target window's median is taken from every second pixel of every second row.
inline constexpr std::int64_t kMedianSampling = 2;
/// A large window's median is taken from a sparser grid, of about this many pixels at most.
inline constexpr std::int64_t kMedianPixels = 4096;
/// The grid step for the target window's median over a window `width` x `height`: every
/// kMedianSampling-th pixel, or sparser, the smallest step that keeps to kMedianPixels.
std::int64_t medianSampling(std::int64_t width, std::int64_t height);
inline constexpr double kConfirmingLikeness = 0.3;
/// A copy whose window is less like the prime ROI's than this share of its step's likeness
/// (each above chance), after a step that matched well, follows other content.
inline constexpr double kUnlikeLikeness = 0.15;
inline constexpr double kClearStepLikeness = 0.7;
/// A step whose offset lies farther than this from the step before (on either axis; from no
/// motion for a chain's first step) breaks from the motion so far.
inline constexpr std::int32_t kSmoothReach = 3;

/// How far a score ratio lies above chance, as a share of the way from chance to 1.
double likeness(double ratio, double chance);

/// The copy's judgement from its step's (`step`, as assessMatch gives it, and the ratio
/// unrelated masks as full as the step's would reach), the judgement of the copy it was made
/// from (none for the prime ROI or an ROI placed by hand), the copy's centroid on an image
/// of `width` x `height`, and the agreement with the prime ROI, the windows thresholded at
/// their means and (raw matching) at their medians. Reasons, first that holds:
/// "outside the image", the step's own, "made from a doubtful copy", "drifted from the prime
/// ROI", "breaks from the motion before", "unlike the prime ROI".
/// Evidence for the copy's place lifts some of them. A step's "no distinct peak": the prime
/// ROI's picture confirms the place; or the offset lies within a pixel of the step before
/// (whose copy was trusted) and the prime ROI's picture does not lie elsewhere; or
/// `returned` (the copy's window, matched back into the prime ROI's image, lands on the prime
/// ROI: returnMatch) with an offset within kSmoothReach of the step before. "Made from a
/// doubtful copy": the prime ROI's picture confirms the place (a match back could land on the
/// same wrong place as the chain's steps, so it does not count). "Breaks from the motion
/// before": the prime ROI's picture confirms the place, or `returned`. "Unlike the prime
/// ROI": a clear step within kSmoothReach of the step before, from a trusted copy, or
/// `returned` with such an offset. `returned` never counts where the picture lies elsewhere.
/// `smoothedConfirms`: the smoothed pictures confirm the place (smoothedAgreement, margin at
/// least kSmoothedConfirmingMargin); that lifts "no distinct peak" and "made from a doubtful
/// copy". `smoothedElsewhere`: they put the prime ROI's picture 2-3 px away (margin below
/// kDriftMargin at the mean and at the median): "drifted from the prime ROI".
struct SecondLook {
  bool returned = false;
  bool smoothedConfirms = false;
  bool smoothedElsewhere = false;
};
MatchQuality judgeCopy(MatchQuality step, double stepChance, const std::optional<MatchQuality>& source,
                       Point2D centroid, std::int32_t width, std::int32_t height,
                       const std::optional<AnchorAgreement>& anchor,
                       const std::optional<AnchorAgreement>& atMedian = std::nullopt, const SecondLook& second = {});

/// Why the copy is doubtful, for people: its reason, and for a chain's the image where the
/// doubt began ("made from a doubtful copy, since image 14").
std::string doubtText(const MatchQuality& quality);

}  // namespace vantrel
