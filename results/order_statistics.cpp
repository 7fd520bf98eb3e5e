#include "results/order_statistics.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vantrel {

namespace {

// Unsigned keys in the order of the floats: -0 just below +0, where < sees them equal.
std::uint32_t keyOf(float v) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

float valueOf(std::uint32_t key) {
  const std::uint32_t bits = (key & 0x80000000u) != 0 ? key & 0x7fffffffu : ~key;
  float v = 0.0f;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

constexpr std::size_t kBins = 1u << 16;

// The bin holding `rank` in `counts`, and the rank within it.
std::pair<std::size_t, std::size_t> binOf(const std::vector<std::uint32_t>& counts, std::size_t rank) {
  std::size_t below = 0, bin = 0;
  while (below + counts[bin] <= rank) below += counts[bin++];
  return {bin, rank - below};
}

}  // namespace

std::vector<float> orderStatistics(std::vector<float>& values, const std::vector<std::size_t>& ranks) {
  std::vector<float> out;
  if (ranks.empty()) return out;
  // The high 16 bits of every key, then the low 16 bits of those in the bins asked for.
  // Images repeat values, so neighbouring values are counted in two tables in turn: a
  // count waits less on its own last increment.
  const std::size_t n = values.size();
  std::vector<std::uint32_t> twice(2 * kBins, 0);
  // Whether both zeros are among the values: which one a rank lands on is then
  // std::nth_element's to say.
  bool negativeZero = false, positiveZero = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t key = keyOf(values[i]);
    ++twice[(i & 1) * kBins + (key >> 16)];
    negativeZero = negativeZero || key == 0x7fffffffu;
    positiveZero = positiveZero || key == 0x80000000u;
  }
  std::vector<std::uint32_t> high(twice.begin(), twice.begin() + kBins);
  for (std::size_t b = 0; b < kBins; ++b) high[b] += twice[kBins + b];
  std::vector<std::pair<std::size_t, std::size_t>> at;
  std::vector<std::size_t> bins;
  for (std::size_t rank : ranks) {
    at.push_back(binOf(high, rank));
    if (std::find(bins.begin(), bins.end(), at.back().first) == bins.end()) bins.push_back(at.back().first);
  }
  // Each high bin's table among those asked for (none: the table past them, not read).
  const std::size_t none = bins.size();
  std::vector<std::uint32_t> tableOf(kBins, static_cast<std::uint32_t>(none));
  for (std::size_t b = 0; b < bins.size(); ++b) tableOf[bins[b]] = static_cast<std::uint32_t>(b);
  twice.assign(2 * (bins.size() + 1) * kBins, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t key = keyOf(values[i]);
    ++twice[((i & 1) * (bins.size() + 1) + tableOf[key >> 16]) * kBins + (key & 0xffffu)];
  }
  std::vector<std::vector<std::uint32_t>> low(bins.size(), std::vector<std::uint32_t>(kBins, 0));
  for (std::size_t b = 0; b < bins.size(); ++b) {
    for (std::size_t l = 0; l < kBins; ++l) low[b][l] = twice[b * kBins + l] + twice[(bins.size() + 1 + b) * kBins + l];
  }
  bool zero = false;
  for (const auto& [bin, within] : at) {
    const std::size_t b = static_cast<std::size_t>(std::find(bins.begin(), bins.end(), bin) - bins.begin());
    const std::size_t lowBits = binOf(low[b], within).first;
    out.push_back(valueOf(static_cast<std::uint32_t>(bin << 16 | lowBits)));
    zero = zero || out.back() == 0.0f;
  }
  if (!zero || !(negativeZero && positiveZero)) return out;
  // Which zero std::nth_element lands on depends on its path: take its own answer.
  out.clear();
  for (std::size_t rank : ranks) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
    out.push_back(values[rank]);
  }
  return out;
}

}  // namespace vantrel
