// The reference-point comment reader and the offset read-out, against a literal reading
// of their rules; and the two written forms read back.

#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analysis/roi_geometry.h"
#include "fuzz/fuzz_support.h"
#include "host/numbers.h"

namespace {

using namespace vantrel;

// The number at the start of a part, read with strtof on the characters the rule admits.
// Sets `exact` false when strtof reports a range error, where the two readers may differ.
float literalNumber(const std::string& part, bool& exact) {
  std::size_t pos = 0;
  while (pos < part.size() && (part[pos] == ' ' || (part[pos] >= '\t' && part[pos] <= '\r'))) ++pos;
  std::string number;
  if (pos < part.size() && part[pos] == '-') number += part[pos++];
  std::size_t digits = 0;
  while (pos < part.size() && part[pos] >= '0' && part[pos] <= '9') number += part[pos++], ++digits;
  if (pos < part.size() && part[pos] == '.') {
    number += part[pos++];
    while (pos < part.size() && part[pos] >= '0' && part[pos] <= '9') number += part[pos++], ++digits;
  }
  if (digits == 0) return 0.0f;
  errno = 0;
  const float value = std::strtof(number.c_str(), nullptr);
  if (errno == ERANGE) exact = false;
  return value;
}

// Split at every single space; exactly two parts give the point, anything else (0, 0).
FloatPoint literalReferencePoint(const std::string& comments, bool& exact) {
  if (comments.empty()) return {};
  std::vector<std::string> parts(1);
  for (char c : comments) {
    if (c == ' ')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  if (parts.size() != 2) return {};
  return {literalNumber(parts[0], exact), literalNumber(parts[1], exact)};
}

bool sameFloat(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// A written form read back lies within half its last decimal (and float rounding) of the value.
void checkReadBack(double value, float read, double halfStep) {
  const float narrow = narrowToFloat(value);
  if (std::isinf(narrow)) {
    fuzz::require(read == narrow, "an out-of-float-range reference point read back as another value");
    return;
  }
  const double tolerance = halfStep + 4.0 * std::fabs(static_cast<double>(narrow)) * FLT_EPSILON + FLT_TRUE_MIN;
  fuzz::require(std::fabs(static_cast<double>(read) - static_cast<double>(narrow)) <= tolerance,
                "a written reference point reads back as another value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const double x = in.ConsumeFloatingPoint<double>();
  const double y = in.ConsumeFloatingPoint<double>();
  const std::int32_t type = in.PickValueInArray<std::int32_t, 5>({kRectangleRoi, kOvalRoi, kPencilRoi, 0, 10});
  const std::string comments = in.ConsumeRemainingBytesAsString();

  bool exact = true;
  const FloatPoint expected = literalReferencePoint(comments, exact);
  const FloatPoint read = readReferencePoint(comments);
  if (exact) {
    fuzz::require(sameFloat(read.x, expected.x) && sameFloat(read.y, expected.y),
                  "readReferencePoint differs from the literal rule");
  }

  // The read-out: the centroid less the reference point, truncated with saturation.
  ROI roi(type, 1.0f, 1.0f, {0.0, 0.0});
  if (type == kPencilRoi) {
    roi.setPoints({MyPoint::point(x, y), MyPoint::point(x + 1.0, y), MyPoint::point(x, y + 1.0)});
  } else {
    roi.setROIRect({x, y, 2.0, 2.0});
  }
  roi.setComments(comments);
  const Point2D c = roi.centroid();
  const std::string text = offsetText(roi);
  const std::string literal = "offset: (" + std::to_string(truncToInt32(c.x - static_cast<double>(read.x))) + ", " +
                              std::to_string(truncToInt32(c.y - static_cast<double>(read.y))) + ")";
  fuzz::require(text == literal, "offsetText differs from the literal rule");

  if (std::isfinite(x) && std::isfinite(y)) {
    const FloatPoint prime = readReferencePoint(primeRoiText({x, y}));
    checkReadBack(x, prime.x, 5e-7);
    checkReadBack(y, prime.y, 5e-7);
    const FloatPoint copy = readReferencePoint(copyRoiText({x, y}));
    checkReadBack(x, copy.x, 5e-3);
    checkReadBack(y, copy.y, 5e-3);
  }
  return 0;
}
