#pragma once
// Order statistics of large float samples (the pictures' windows), by a two-pass radix
// selection instead of one std::nth_element per rank.
#include <cstddef>
#include <vector>

namespace vantrel {

/// The values at `ranks` (0-based positions in ascending order, each below the size) of
/// `values`, which hold no NaN: the values that std::nth_element, called once per rank
/// in the order given on the same vector, would find. `values` may be reordered.
std::vector<float> orderStatistics(std::vector<float>& values, const std::vector<std::size_t>& ranks);

}  // namespace vantrel
