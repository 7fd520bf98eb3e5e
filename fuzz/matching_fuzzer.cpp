// The matching, on raw planes and on their gradients, against the straightforward
// reference; and the motion-corrected step on two images, against the same reference.
// Planes carry NaN, infinities and huge values; rectangles lie at and beyond every edge.
// Each input runs on the portable, the AVX2 or the POPCNT path (where the processor has it).

#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "analysis/match_confidence.h"
#include "analysis/roi_geometry.h"
#include "analysis/template_matching.h"
#include "analysis/template_matching_kernels.h"
#include "analysis/template_matching_reference.h"
#include "fuzz/fuzz_support.h"
#include "host/controls.h"
#include "host/host.h"
#include "host/numbers.h"
#include "propagation/propagation_controller.h"

namespace {

using namespace vantrel;
constexpr std::int32_t kMaxSide = 48;  // keeps the reference's 1600 full passes quick

// One byte picks the kind, and the byte itself is the value in 9 of 16 cases: 23 gives 23 % 16 = 7
// and so the pixel 23.0. When the input has run out the provider returns 0, so all remaining
// pixels are NaN.
float pixelValue(FuzzedDataProvider& in) {
  const std::uint8_t kind = in.ConsumeIntegral<std::uint8_t>();
  switch (kind % 16) {
    case 0:
      return std::numeric_limits<float>::quiet_NaN();
    case 1:
      return std::numeric_limits<float>::infinity();
    case 2:
      return -std::numeric_limits<float>::infinity();
    case 3:
      return FLT_MAX;
    case 4:
      return -FLT_MAX;
    case 5:
      return FLT_TRUE_MIN;
    case 6:
      return in.ConsumeFloatingPoint<float>();
    default:
      return static_cast<float>(kind);  // texture
  }
}

// Half of the choices fall within 70 pixels of the plane, for a side of 48 from -70 to 118. The
// 32-bit limits are there so that sums such as x + width leave the range of the type.
std::int32_t coordinate(FuzzedDataProvider& in, std::int32_t side) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return std::numeric_limits<std::int32_t>::min();
    case 1:
      return std::numeric_limits<std::int32_t>::max();
    case 2:
      return in.ConsumeIntegral<std::int32_t>();
    default:
      return in.ConsumeIntegralInRange<std::int32_t>(-70, side + 70);  // at and beyond the edges
  }
}

// Mostly from -3 to a little more than the side, which covers negative, empty and oversized
// rectangles. The rest are the largest 32-bit value or an arbitrary one.
std::int32_t extent(FuzzedDataProvider& in, std::int32_t side) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return std::numeric_limits<std::int32_t>::max();
    case 1:
      return in.ConsumeIntegral<std::int32_t>();
    default:
      return in.ConsumeIntegralInRange<std::int32_t>(-3, side + 5);
  }
}

// Pixels lie row by row, and their number is width times height. Either side may be 0, and then
// there are none.
struct Plane {
  std::int32_t width = 0, height = 0;
  std::vector<float> pixels;
  // Borrows the pixels: the view holds only while this plane lives and its vector is not resized.
  PlaneView view() const { return {pixels.data(), width, height}; }
};

// Neither side may be negative, as both are converted to an unsigned size before the
// multiplication.
Plane plane(FuzzedDataProvider& in, std::int32_t width, std::int32_t height) {
  Plane p{width, height, std::vector<float>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height))};
  for (float& v : p.pixels) v = pixelValue(in);
  return p;
}

// Two missing results count as the same. The values are compared only when both are there.
bool same(const std::optional<MatchResult>& a, const std::optional<MatchResult>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// The motion-corrected step on a viewer of the two images, the ROI built from the same
// rectangle: its copy must be moved by the reference's offset and its log must end
// with the reference's four lines.
void checkStep(const Plane& source, const Plane& target, const intRect& rect, std::int32_t type, bool gradient,
               bool automatic, float manual) {
  RecordingAlerts alerts;
  Host host(alerts);
  // The source becomes image 0 and the target image 1, which the checks on roiList()[0] and
  // roiList()[1] below rely on.
  auto viewer = std::make_shared<ViewerController>(
      std::vector<ImagePtr>{std::make_shared<SeriesImage>(source.width, source.height, source.pixels),
                            std::make_shared<SeriesImage>(target.width, target.height, target.pixels)});
  host.viewers().open(viewer);
  PropagationController controller(host);
  HeadlessTextView panel;
  HeadlessCheckBox sobel, thresholdBox;
  HeadlessTextField field;
  controller.panelText = &panel;
  controller.useSobelCheckBox = &sobel;
  controller.thresholdCheckBox = &thresholdBox;
  controller.thresholdTextField = &field;
  // The step takes its settings from the controls, so the fuzzed choices go in through the check
  // boxes and the text field, not as arguments.
  sobel.setState(gradient ? kOnState : kOffState);
  thresholdBox.setState(automatic ? kOnState : kOffState);
  field.setFloatValue(manual);

  auto roi = ROI::initWithType(type, 1.0f, 1.0f, {0.0, 0.0});
  if (type == kPencilRoi) {
    // Three corners are enough for the points to span the rectangle. The sum is made in double
    // because x + width can pass the 32-bit range: 2147483647 twice gives 4294967294.
    roi->setPoints({MyPoint::point(rect.x, rect.y), MyPoint::point(static_cast<double>(rect.x) + rect.width, rect.y),
                    MyPoint::point(rect.x, static_cast<double>(rect.y) + rect.height)});
  } else {
    roi->setROIRect({static_cast<double>(rect.x), static_cast<double>(rect.y), static_cast<double>(rect.width),
                     static_cast<double>(rect.height)});
  }
  viewer->roiList()[0].push_back(roi);
  const RoiPtr copy = controller.mcPropagateROInextImage(roi, 0, 1);
  fuzz::require(copy != nullptr, "the step lost its ROI");

  // For types 0 and 10 the step must hand back the very same ROI and leave the target image alone.
  // The check ends here because there is no rectangle to give the reference.
  if (type != kRectangleRoi && type != kOvalRoi && type != kPencilRoi) {
    fuzz::require(copy == roi && viewer->roiList()[1].empty(), "an unknown type was propagated");
    return;
  }
  // What the step computed its windows from.
  std::int32_t primeRoiType = type;
  // The rectangle is derived from the ROI again instead of taking `rect`, since the way through
  // the ROI's own coordinates need not give the same integers. Its messages go to a log of their
  // own, to keep them out of the text compared below.
  fuzz::StringLog rectLog;
  const auto stepRect = vantrel::calculateROIrectFromROI(roi.get(), primeRoiType, rectLog, alerts);
  fuzz::require(stepRect.has_value(), "a known type without a rectangle");
  fuzz::StringLog reference;
  // The threshold is read back from the field, so the reference gets the value the step saw even
  // if the field does not keep `manual` as given.
  const auto expected = gradient ? calculateMotionOffsetOnGradientsReference(*stepRect, source.view(), target.view(),
                                                                             automatic, field.floatValue(), reference)
                                 : calculateMotionOffsetReference(*stepRect, source.view(), target.view(), automatic,
                                                                  field.floatValue(), reference);
  if (!expected) return;  // no memory for the reference: nothing to compare
  fuzz::require(copy != roi && viewer->roiList()[1].size() == 1 && viewer->roiList()[1][0] == copy,
                "the copy is not on the target image");
  // The panel may hold other text of the step before the matching's lines, so only its end is
  // compared. The size is tested first, or the subtraction would wrap on a shorter log.
  const std::string& log = panel.string();
  fuzz::require(log.size() >= reference.text().size() &&
                    log.compare(log.size() - reference.text().size(), std::string::npos, reference.text()) == 0,
                "the step's matching log differs from the reference");
  fuzz::require(copy->mode() == 2, "the copy is not in mode 2");
  if (type == kPencilRoi) {
    for (std::size_t k = 0; k < roi->points().size(); ++k) {
      // The offset is added in double and narrowed once, and the copy must match exactly. Far out
      // the move can vanish: near 2147483648 floats lie at least 128 apart, so adding 3 rounds
      // back to the same number.
      const float wantX = narrowToFloat(static_cast<double>(roi->points()[k]->x()) + expected->dx);
      const float wantY = narrowToFloat(static_cast<double>(roi->points()[k]->y()) + expected->dy);
      fuzz::require(copy->points()[k]->x() == wantX && copy->points()[k]->y() == wantY,
                    "the pencil copy is not moved by the reference offset");
    }
  } else {
    // Only the origin may move. Width and height have to come through the step unchanged.
    fuzz::require(copy->rect().x == roi->rect().x + expected->dx && copy->rect().y == roi->rect().y + expected->dy &&
                      copy->rect().width == roi->rect().width && copy->rect().height == roi->rect().height,
                  "the copy is not moved by the reference offset");
  }
}

// With a judging host the fast matcher gives the reference's result and log, the same
// judgement, and each score but those it gave up on, which lie below the best rival.
void checkJudged(const Plane& source, const Plane& target, const intRect& rect, bool automatic, float manual,
                 const std::optional<MatchResult>& reference, const std::string& referenceLog) {
  // Both matchers run again, now with a place for their scores. Asking for scores must not change
  // the fast matcher's result or log, so these are held against the `reference` made without them.
  MatchScores fastScores, referenceScores;
  fuzz::StringLog fastLog, plainLog;
  const auto fast = calculateMotionOffset(rect, source.view(), target.view(), automatic, manual, fastLog, &fastScores);
  const auto plain =
      calculateMotionOffsetReference(rect, source.view(), target.view(), automatic, manual, plainLog, &referenceScores);
  fuzz::require(same(fast, reference) && fastLog.text() == referenceLog,
                "a judged matching differs from the reference");
  // Without a match there is no offset to judge, and the scores are not looked at.
  if (!fast || !plain) return;
  // Both steps are built from the fast result, already shown equal to the reference. They differ
  // only in the scores and counts, so a different judgement can come from nowhere else.
  auto stepOf = [&](const MatchScores& d) {
    return MatchStep{0,
                     1,
                     false,
                     fast->dx,
                     fast->dy,
                     fast->score,
                     fast->pixelCount,
                     d.scores,
                     d.templateOnes,
                     d.searchOnes,
                     d.searchPixels};
  };
  // The judgement must agree even where the fast matcher gave up on scores. The equal sizes
  // checked here also let the loop below index both lists with one k.
  fuzz::require(assessMatch(stepOf(fastScores)) == assessMatch(stepOf(referenceScores)) &&
                    fastScores.templateOnes == referenceScores.templateOnes &&
                    fastScores.searchOnes == referenceScores.searchOnes &&
                    fastScores.searchPixels == referenceScores.searchPixels &&
                    fastScores.scores.size() == referenceScores.scores.size(),
                "the judgement of a match differs from the reference's");
  // Taken from the reference's scores, which are the complete ones, for the offset that was
  // chosen.
  const std::int64_t rival = bestRivalScore(referenceScores.scores, fast->dx, fast->dy);
  // A negative fast score marks an offset given up on, allowed only strictly below the rival. With
  // a rival of 900, a reference score of 850 may come back negative, but one of 900 may not, and
  // 849 in place of 850 fails as well.
  for (std::size_t k = 0; k < fastScores.scores.size(); ++k)
    fuzz::require(fastScores.scores[k] == referenceScores.scores[k] ||
                      (fastScores.scores[k] < 0 && referenceScores.scores[k] < rival),
                  "a score handed to a judging host differs from the reference's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The order of the draws below gives each input byte its meaning, so changing it makes saved
  // inputs mean something else. The settings come before the planes, so a short input loses pixels
  // first.
  FuzzedDataProvider in(data, size);
  // A path the processor lacks leaves the last one chosen.
  setKernelPath(in.PickValueInArray({KernelPath::portable, KernelPath::avx2, KernelPath::popcnt}));
  // A side of 0 is wanted: the matchers must agree on empty planes too.
  const std::int32_t width = in.ConsumeIntegralInRange<std::int32_t>(0, kMaxSide);
  const std::int32_t height = in.ConsumeIntegralInRange<std::int32_t>(0, kMaxSide);
  // Mostly the same size; sometimes a target of its own size.
  const bool ownSize = in.ConsumeIntegralInRange<int>(0, 3) == 0;
  const std::int32_t targetWidth = ownSize ? in.ConsumeIntegralInRange<std::int32_t>(0, kMaxSide) : width;
  const std::int32_t targetHeight = ownSize ? in.ConsumeIntegralInRange<std::int32_t>(0, kMaxSide) : height;
  // The braces matter: their elements are evaluated from left to right, so x, y, width and height
  // are drawn in that order with every compiler. Function arguments would not promise this.
  const intRect rect{coordinate(in, width), coordinate(in, height), extent(in, width), extent(in, height)};
  const bool automatic = in.ConsumeBool();
  // Drawn like a pixel, so the manual threshold can also be NaN, infinite or huge.
  const float manual = pixelValue(in);
  const bool gradient = in.ConsumeBool();
  const std::int32_t type = in.PickValueInArray<std::int32_t, 5>({kRectangleRoi, kOvalRoi, kPencilRoi, 0, 10});
  const bool shifted = in.ConsumeBool();
  const Plane source = plane(in, width, height);
  // A shifted copy of the source, so that the search finds real offsets, or planes of their own.
  Plane target;
  // The copy below uses one width for both planes, so it is made only when the target has the
  // source's size. Otherwise the flag is ignored and the target gets pixels of its own.
  if (shifted && !ownSize) {
    const int dx = in.ConsumeIntegralInRange<int>(-22, 22), dy = in.ConsumeIntegralInRange<int>(-22, 22);
    target = Plane{width, height, std::vector<float>(source.pixels.size(), 0.0f)};
    for (std::int32_t r = 0; r < height; ++r)
      for (std::int32_t c = 0; c < width; ++c) {
        // Looks back from the target to the source, which moves the content right by dx and down
        // by dy. With dx = 3, target column 3 takes source column 0, and columns 0 to 2 keep their
        // 0.
        const std::int32_t sc = c - dx, sr = r - dy;
        if (sc >= 0 && sr >= 0 && sc < width && sr < height)
          target.pixels[static_cast<std::size_t>(r) * width + c] =
              source.pixels[static_cast<std::size_t>(sr) * width + sc];
      }
  } else {
    target = plane(in, targetWidth, targetHeight);
  }

  fuzz::StringLog fastLog, referenceLog;
  const auto fast = calculateMotionOffset(rect, source.view(), target.view(), automatic, manual, fastLog);
  const auto reference =
      calculateMotionOffsetReference(rect, source.view(), target.view(), automatic, manual, referenceLog);
  // The details are printed before the run is stopped, because require() gives only its fixed
  // message and the two logs show where the matchers part.
  if (!same(fast, reference) || fastLog.text() != referenceLog.text()) {
    std::fprintf(stderr,
                 "source %dx%d, target %dx%d, rect (%d, %d, %d, %d), automatic %d, manual %g\n"
                 "fast:\n%s\nreference:\n%s\n",
                 width, height, target.width, target.height, rect.x, rect.y, rect.width, rect.height, automatic,
                 static_cast<double>(manual), fastLog.text().c_str(), referenceLog.text().c_str());
    fuzz::require(false, "the matching differs from the reference");
  }

  checkJudged(source, target, rect, automatic, manual, reference, referenceLog.text());

  // The gradient matchers run on every input, whatever `gradient` says. That flag only chooses the
  // mode of the step below.
  fuzz::StringLog fastGradientLog, referenceGradientLog;
  const auto fastGradient =
      calculateMotionOffsetOnGradients(rect, source.view(), target.view(), automatic, manual, fastGradientLog);
  const auto referenceGradient = calculateMotionOffsetOnGradientsReference(rect, source.view(), target.view(),
                                                                           automatic, manual, referenceGradientLog);
  fuzz::require(same(fastGradient, referenceGradient) && fastGradientLog.text() == referenceGradientLog.text(),
                "the gradient matching differs from the reference");

  // The viewer's images need pixels, so the step is left out for empty planes, which the direct
  // matchings above have already covered.
  if (width > 0 && height > 0 && target.width > 0 && target.height > 0) {
    checkStep(source, target, rect, type, gradient, automatic, manual);
  }
  return 0;
}
