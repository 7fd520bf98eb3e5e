// The radix selection of the pictures' windows against std::nth_element, the way the
// windows were found before it: one call per rank, in order, on the same vector.
#include "results/order_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace vantrel {
namespace {

std::vector<float> byNthElement(std::vector<float> values, const std::vector<std::size_t>& ranks) {
  std::vector<float> out;
  for (std::size_t rank : ranks) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
    out.push_back(values[rank]);
  }
  return out;
}

TEST(OrderStatistics, FindTheValuesOfNthElementBitForBit) {
  std::mt19937 random(25);
  // Samples as images give them: integers with few distinct values, wide floats, signed
  // data around zero (both zeros), huge and tiny magnitudes.
  const auto draw = [&](int kind) -> float {
    switch (kind) {
      case 0:
        return static_cast<float>(std::uniform_int_distribution<int>(0, 4095)(random));
      case 1:
        return static_cast<float>(std::uniform_int_distribution<int>(0, 3)(random));
      case 2:
        return std::normal_distribution<float>(0.0f, 300.0f)(random);
      case 3: {
        const int v = std::uniform_int_distribution<int>(-2, 2)(random);
        return v == 0 && random() % 2 ? -0.0f : static_cast<float>(v);
      }
      default: {
        const float m = std::ldexp(1.0f, std::uniform_int_distribution<int>(-140, 127)(random));
        return random() % 2 ? -m : m * std::numeric_limits<float>::max() / std::ldexp(1.0f, 127);
      }
    }
  };
  for (int trial = 0; trial < 400; ++trial) {
    const int kind = trial % 5;
    const std::size_t size = 1 + random() % (trial < 200 ? 50 : 200'000);
    std::vector<float> values(size);
    for (float& v : values) v = draw(kind);
    const auto rank = [&](double q) {
      return static_cast<std::size_t>(std::llround(q * static_cast<double>(size - 1)));
    };
    const std::vector<std::size_t> ranks = {rank(0.01), rank(0.99), rank(0.5), random() % size};
    std::vector<float> copy = values;
    const std::vector<float> fast = orderStatistics(copy, ranks), plain = byNthElement(values, ranks);
    ASSERT_EQ(fast.size(), plain.size());
    for (std::size_t k = 0; k < fast.size(); ++k) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(fast[k]), std::bit_cast<std::uint32_t>(plain[k]))
          << "trial " << trial << ", size " << size << ", rank " << ranks[k];
    }
  }
}

}  // namespace
}  // namespace vantrel
