// The loader's grey conversion loop against the same conversion written one sample at
// a time, on random samples and formats: bit-identical floats.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "dicom/pixels.h"

namespace vantrel::dicom {
namespace {

TEST(GreyPlane, AgreesBitForBitWithTheStraightforwardConversion) {
  std::mt19937_64 random(20261218);
  const auto pick = [&](unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(random); };
  std::vector<float> lut;
  for (int round = 0; round < 3000; ++round) {
    GreyFormat f;
    f.bits = 8u << pick(0, 2);
    f.stored = pick(1, f.bits + 2);  // past Bits Allocated too, as files may say
    f.highBit = pick(0, f.bits + 1);
    f.isSigned = pick(0, 1) == 1;
    switch (pick(0, 3)) {
      case 0:
        break;  // no rescale
      case 1:
        f.slope = 1.0, f.intercept = -1024.0;
        break;
      case 2:
        f.slope = std::uniform_real_distribution<double>(-3, 3)(random), f.intercept = 17.25;
        break;
      default: {
        lut.resize(pick(1, 300));
        for (float& e : lut) e = static_cast<float>(pick(0, 65535));
        f.lut = &lut;
        f.lutFirst = static_cast<std::int32_t>(pick(0, 400)) - 200;
      }
    }
    const std::size_t pixels = pick(1, 200);
    std::vector<char> samples(pixels * f.bits / 8);
    for (char& c : samples) c = static_cast<char>(random());
    std::vector<float> fast(pixels), plain(pixels);
    greyPlane(samples.data(), pixels, f, fast.data());
    greyPlaneStraightforward(samples.data(), pixels, f, plain.data());
    ASSERT_EQ(std::memcmp(fast.data(), plain.data(), pixels * sizeof(float)), 0)
        << "slope " << f.slope << " lut " << lut.size() << "bits " << f.bits << " stored " << f.stored << " high bit "
        << f.highBit << " signed " << f.isSigned;
  }
}

}  // namespace
}  // namespace vantrel::dicom
