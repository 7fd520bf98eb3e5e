#pragma once
// Numbers for synthetic images that are the same on every machine and standard library
// (whose distributions differ): an integer hash, and its bits as a fraction.
#include <cstdint>

namespace vantrel {

/// A hash of three words, well mixed.
constexpr std::uint32_t portableHash(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::uint32_t h = a * 0x9E3779B1u ^ b * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

/// The hash's top 24 bits as a number in [0, 1).
constexpr double hashUnit(std::uint32_t h) { return static_cast<double>(h >> 8) * (1.0 / 16777216.0); }

}  // namespace vantrel
