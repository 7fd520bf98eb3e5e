/*
 * Checks the synthetic perfusion series from makePhantom, then uses it as known input for template
 * matching and for DICOM write and read round trips. The phantom tests compare pixels and image
 * info with the truth records that come with the images, and with signal models recomputed here.
 * Images and truth share one index, time point * 2 + slice, so entries 0 and 1 are the unshifted
 * references for the two slices. The writer tests send images through writeDicomSeries and
 * loadDicomSeries in temporary folders, and compare error texts and folder contents when writing
 * fails.
 */
#include "dicom/phantom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "analysis/template_matching.h"
#include "dicom/series.h"
#include "dicom/writer.h"

#include "tests/fixtures.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Satisfies the log parameter of the matching calls and drops the text.
class DiscardLog : public LogSink {
 public:
  void appendPanel(std::string_view) override {}
};

// Copies the pixels so that whole planes can be compared with ==. The two pointers select the
// vector's range constructor, and widening the width before the multiplication keeps the product
// out of int.
std::vector<float> planeOf(const SeriesImage& image) {
  return {image.fImage(), image.fImage() + static_cast<std::size_t>(image.pwidth()) * image.pheight()};
}

PlaneView viewOf(const SeriesImage& image) { return {image.fImage(), image.pwidth(), image.pheight()}; }

TEST(Phantom, InterleavesSlicesTimePointByTimePoint) {
  const Phantom phantom = makePhantom();
  ASSERT_EQ(phantom.slices, 2);
  ASSERT_EQ(phantom.timePoints, 24);
  // The size checks are fatal because the loop below indexes both lists without bounds checks.
  ASSERT_EQ(phantom.images.size(), 48u);
  ASSERT_EQ(phantom.truth.size(), 48u);
  for (std::size_t i = 0; i < phantom.images.size(); ++i) {
    const SeriesImage& image = *phantom.images[i];
    const PhantomTruth& truth = phantom.truth[i];
    // For i = 5 this gives slice 1 and time point 2, and so below an acquisition time of 6 * 2 +
    // 0.5 = 12.5 and instance number 6.
    EXPECT_EQ(truth.slice, static_cast<int>(i % 2));
    EXPECT_EQ(truth.timePoint, static_cast<int>(i / 2));
    EXPECT_EQ(image.pwidth(), 256);
    EXPECT_EQ(image.pheight(), 256);
    EXPECT_EQ(image.pixelSpacingX(), 1.25);
    EXPECT_EQ(image.sliceLocation(), truth.slice == 0 ? 12.5 : 17.5);
    // Minus half the image width: 256 * 1.25 / 2 = 160.
    EXPECT_EQ(image.originX(), -160.0);
    EXPECT_EQ(image.info().acquisitionTime, 6.0 * truth.timePoint + 0.5 * truth.slice);
    EXPECT_EQ(image.info().instanceNumber, static_cast<int>(i) + 1);
    // The slice number doubles as the index of that slice's time point 0 image. For i = 0 and 1
    // the entry is compared with itself, which requires a zero shift there. Exact comparison of
    // the coordinates relies on shifts by whole pixels.
    EXPECT_EQ(truth.lesionCentre.x - truth.shiftX, phantom.truth[truth.slice].lesionCentre.x);
    EXPECT_EQ(truth.lesionCentre.y - truth.shiftY, phantom.truth[truth.slice].lesionCentre.y);
  }
  EXPECT_EQ(phantom.suggestedOval.x, phantom.truth[0].lesionCentre.x);
  EXPECT_EQ(phantom.suggestedOval.y, phantom.truth[0].lesionCentre.y);
  const RoiPtr roi = phantomSuggestedRoi(phantom);
  EXPECT_EQ(roi->type(), kOvalRoi);
  EXPECT_EQ(roi->rect(), phantom.suggestedOval);
}

TEST(Phantom, IsTheSameOnEveryCallAndIntegerValued) {
  const Phantom a = makePhantom();
  const Phantom b = makePhantom();
  for (std::size_t i = 0; i < a.images.size(); ++i) {
    const std::vector<float> plane = planeOf(*a.images[i]);
    ASSERT_EQ(plane, planeOf(*b.images[i]));
    // The limit is the largest 12-bit value. NaN fails too, because it is not equal to its own
    // floor.
    for (float v : plane) ASSERT_TRUE(v == std::floor(v) && v >= 0 && v <= 4095) << v;
  }
}

TEST(Phantom, MovesItsWholeContentRigidlyByWholePixels) {
  const Phantom phantom = makePhantom();
  int maxX = 0, maxY = 0;
  for (int t = 1; t < phantom.timePoints; ++t) {
    const Point2D now = phantomShift(t), before = phantomShift(t - 1);
    // Bounds the movement between neighbouring time points, as opposed to the largest distance
    // from the start, which is checked after the loop.
    EXPECT_LE(std::abs(now.x - before.x), 3);
    EXPECT_LE(std::abs(now.y - before.y), 3);
    maxX = std::max(maxX, static_cast<int>(std::abs(now.x)));
    maxY = std::max(maxY, static_cast<int>(std::abs(now.y)));
  }
  EXPECT_EQ(maxX, 2);
  EXPECT_EQ(maxY, 6);
  // Away from the lesion, the artery and the borders, time point t is time point 0 moved by the
  // shift, up to the (unmoving) noise of the two images.
  for (std::size_t i = 2; i < phantom.images.size(); ++i) {
    // The loop starts at 2 because images 0 and 1 are the references the others are compared with.
    const PhantomTruth& truth = phantom.truth[i];
    const SeriesImage& first = *phantom.images[static_cast<std::size_t>(truth.slice)];
    const SeriesImage& image = *phantom.images[i];
    float worst = 0;
    // The margin of 10 keeps the lookup in the reference image inside the plane: with a vertical
    // shift of up to 6, rows 10 to 245 read from rows 4 to 251.
    for (int y = 10; y < 246; ++y) {
      for (int x = 10; x < 246; ++x) {
        // Adding 0.5 measures from the pixel's centre, and the 2 extra pixels of radius leave out
        // partly covered edge pixels. These regions change with contrast agent, so they would not
        // match time point 0 even when the motion is right.
        if (std::hypot(x + 0.5 - truth.lesionCentre.x, y + 0.5 - truth.lesionCentre.y) < truth.lesionRadius + 2 ||
            std::hypot(x + 0.5 - truth.arteryCentre.x, y + 0.5 - truth.arteryCentre.y) < kPhantomArteryRadius + 2)
          continue;
        // Looks up where this content lay at time point 0. With shiftX = 2, the pixel at x = 50 is
        // compared with x = 48.
        const float moved = first.fImage()[(y - truth.shiftY) * 256 + (x - truth.shiftX)];
        worst = std::max(worst, std::fabs(image.fImage()[y * 256 + x] - moved));
      }
    }
    // Both images bring their own noise, so the limit is twice the 4.5 that the kinetics test
    // below grants a single image.
    EXPECT_LE(worst, 9.0f) << "image " << i;
  }
}

// Parker's whole-blood AIF (Magn Reson Med 2006;56:993, Eq. 1, Table 1), t in s.
double parkerBlood(double seconds) {
  // The Gaussian and exponential terms are not zero at negative times, so blood before the bolus
  // arrives has to be cut to zero explicitly.
  if (seconds < 0) return 0.0;
  // The model's constants are in minutes, while callers pass seconds.
  const double t = seconds / 60.0, pi = 3.14159265358979323846;
  auto gauss = [&](double a, double centre, double sigma) {
    // Normalised so that a is the area under the curve, not its peak height.
    return a / (sigma * std::sqrt(2 * pi)) * std::exp(-(t - centre) * (t - centre) / (2 * sigma * sigma));
  };
  return gauss(0.809, 0.17046, 0.0563) + gauss(0.330, 0.365, 0.132) +
         1.050 * std::exp(-0.1685 * t) / (1 + std::exp(-38.078 * (t - 0.483)));
}

// Spoiled gradient echo signal relative to full relaxation.
double spgr(double r1, double flipDegrees, double trSeconds) {
  // The relaxation rate is per second and the repetition time in seconds, so the exponent has no
  // unit. Callers use ratios of two results, in which any common scale cancels.
  const double a = flipDegrees * 3.14159265358979323846 / 180.0, e = std::exp(-trSeconds * r1);
  return std::sin(a) * (1 - e) / (1 - e * std::cos(a));
}

// The lesion's centre pixel against the published models, computed here by plain
// numerical convolution: the Tofts tissue concentration of the plasma AIF the phantom's
// artery shows at the slice's times (linear between them), through the signal equation
// from the pixel's own baseline. The artery's centre follows Parker's AIF the same way.
TEST(Phantom, LesionFollowsItsToftsModelAndTheArteryTheAif) {
  const Phantom phantom = makePhantom();
  const double tr = kPhantomRepetitionTime / 1000.0;
  for (int slice = 0; slice < 2; ++slice) {
    SCOPED_TRACE("slice " + std::to_string(slice));
    std::vector<double> times, plasma;
    for (int t = 0; t < phantom.timePoints; ++t) {
      // Times are taken from the slice's own images, since the two slices are acquired half a
      // second apart.
      const double time = phantom.images[static_cast<std::size_t>(t * 2 + slice)]->info().acquisitionTime;
      times.push_back(time);
      // Time counts from this slice's first image, so the bolus arrives at the same image in both
      // slices. The push_back above must come first, as front() needs an element. Dividing by one
      // minus the haematocrit turns whole-blood concentration into plasma concentration.
      plasma.push_back(parkerBlood(time - times.front() - kPhantomBolusImage * kPhantomTimeStep) /
                       (1 - kPhantomHematocrit));
    }
    const PhantomKinetics k = phantomKinetics(slice);
    // kep is Ktrans divided by ve. Both rates are converted from per minute because the
    // convolution below runs in seconds.
    const double kep = k.ktransPerMin / k.ve / 60.0, ktrans = k.ktransPerMin / 60.0;  // per s
    auto cp = [&](double t) {
      // Zero before the first sample, and the sample itself at exactly that time. Later times are
      // interpolated: with samples 6 s apart, 3 s after the first gives the mean of plasma[0] and
      // plasma[1]. Past the last sample the final value is held.
      if (t <= times.front()) return t < times.front() ? 0.0 : plasma.front();
      for (std::size_t n = 1; n < times.size(); ++n)
        if (t <= times[n])
          return plasma[n - 1] + (plasma[n] - plasma[n - 1]) * (t - times[n - 1]) / (times[n] - times[n - 1]);
      return plasma.back();
    };
    const SeriesImage& first = *phantom.images[static_cast<std::size_t>(slice)];
    const PhantomTruth& origin = phantom.truth[static_cast<std::size_t>(slice)];
    for (int t = 0; t < phantom.timePoints; ++t) {
      const std::size_t i = static_cast<std::size_t>(t * 2 + slice);
      const PhantomTruth& truth = phantom.truth[i];
      EXPECT_EQ(phantom.images[i]->info().flipAngle, kPhantomFlipAngle);
      EXPECT_EQ(phantom.images[i]->info().repetitionTime, kPhantomRepetitionTime);
      double tissue = 0.0;
      const double step = 0.01;
      // Midpoint rule: each 0.01 s slice of input is taken at its middle and decays at kep until
      // the image's time. For t = 0 the loop does not run, so tissue stays 0 and the expected
      // signal equals the baseline.
      for (double u = times.front(); u < times[static_cast<std::size_t>(t)]; u += step)
        tissue +=
            ktrans * cp(u + step / 2) * std::exp(-kep * (times[static_cast<std::size_t>(t)] - u - step / 2)) * step;
      // The casts drop the fraction, giving the pixel that contains the point: (100.5, 60.5)
      // becomes 60 * 256 + 100 = 15460.
      const auto at = [](const Point2D& c) {
        return static_cast<std::size_t>(c.y) * 256 + static_cast<std::size_t>(c.x);
      };
      const double base = first.fImage()[at(origin.lesionCentre)];
      const double r10 = 1 / kPhantomLesionT10;
      // The ratio of the two signals scales the measured baseline, so the pixel's unknown
      // full-relaxation signal cancels out.
      const double expected =
          base * spgr(r10 + kPhantomRelaxivity * tissue, kPhantomFlipAngle, tr) / spgr(r10, kPhantomFlipAngle, tr);
      // Noise in the baseline is magnified by the same ratio as the signal, and the image adds its
      // own. A signal at twice the baseline is therefore allowed 9 + 4.5 = 13.5.
      EXPECT_NEAR(phantom.images[i]->fImage()[at(truth.lesionCentre)], expected, 4.5 * expected / base + 4.5) << t;
      const double b10 = 1 / kPhantomBloodT10;
      // Undoes the plasma conversion, because the artery pixel shows whole blood.
      const double blood = plasma[static_cast<std::size_t>(t)] * (1 - kPhantomHematocrit);
      const double arteryBase = first.fImage()[at(origin.arteryCentre)];
      const double artery =
          arteryBase * spgr(b10 + kPhantomRelaxivity * blood, kPhantomFlipAngle, tr) / spgr(b10, kPhantomFlipAngle, tr);
      EXPECT_NEAR(phantom.images[i]->fImage()[at(truth.arteryCentre)], artery, 4.5 * artery / arteryBase + 4.5) << t;
    }
  }
}

// The motion-corrected step's matching (automatic threshold, raw or gradient planes)
// finds every step's shift along each slice, starting from the suggested ROI.
TEST(Phantom, BinaryTemplateMatchingFollowsTheMotion) {
  const Phantom phantom = makePhantom();
  DiscardLog log;
  for (const bool gradient : {false, true}) {
    for (int slice = 0; slice < phantom.slices; ++slice) {
      SCOPED_TRACE(std::string(gradient ? "gradient" : "raw") + " slice " + std::to_string(slice));
      const PhantomTruth& first = phantom.truth[static_cast<std::size_t>(slice)];
      // The square reaches 4 pixels past the lesion on each side, so its outline is inside the
      // template: a radius of 20 gives a side of 48.
      const int size = static_cast<int>(2 * (first.lesionRadius + 4));
      intRect rect{static_cast<int>(first.lesionCentre.x) - size / 2, static_cast<int>(first.lesionCentre.y) - size / 2,
                   size, size};
      for (int t = 1; t < phantom.timePoints; ++t) {
        // Neighbouring time points of one slice lie phantom.slices entries apart in the
        // interleaved list.
        const auto from = static_cast<std::size_t>((t - 1) * phantom.slices + slice);
        const auto to = static_cast<std::size_t>(t * phantom.slices + slice);
        const PlaneView a = viewOf(*phantom.images[from]), b = viewOf(*phantom.images[to]);
        const auto found = gradient ? calculateMotionOffsetOnGradients(rect, a, b, true, 45.0f, log)
                                    : calculateMotionOffset(rect, a, b, true, 45.0f, log);
        ASSERT_TRUE(found.has_value());
        // Matching runs from one time point to the next, so the expected offset is the difference
        // of the two shifts, not the shift itself. The check is fatal because a wrong offset would
        // misplace the rectangle for the steps that follow.
        ASSERT_EQ(found->dx, phantom.truth[to].shiftX - phantom.truth[from].shiftX) << "time point " << t;
        ASSERT_EQ(found->dy, phantom.truth[to].shiftY - phantom.truth[from].shiftY) << "time point " << t;
        // Moves the rectangle along with the lesion, so that it fits the image that becomes the
        // source in the next step.
        rect.x += found->dx;
        rect.y += found->dy;
      }
    }
  }
}

using testing::TempFolder;

// Both kinds of file give the phantom back whole and in its order: classic MR images
// (one a file) and Enhanced MR images (one multi-frame file a slice location).
TEST(DicomWriter, GivesThePhantomBackInTheSameOrder) {
  const Phantom phantom = makePhantom();
  for (const bool enhanced : {false, true}) {
    SCOPED_TRACE(enhanced ? "enhanced" : "classic");
    // A fresh folder for each kind, so that the load finds a single series.
    TempFolder temp;
    DicomWriteOptions options;
    options.enhanced = enhanced;
    const Result<WrittenSeries> written = writeDicomSeries(phantom.images, temp.path(), options);
    ASSERT_EQ(testing::errorOf(written), "");
    ASSERT_EQ(written->files.size(), enhanced ? 2u : phantom.images.size());
    const SeriesLoadResult loaded = loadDicomSeries(temp.path());
    ASSERT_EQ(loaded.errorMessage(), "");
    ASSERT_EQ(loaded.series.size(), 1u);
    EXPECT_EQ(loaded.series[0].uid, written->seriesUid);
    EXPECT_EQ(loaded.series[0].description, "vantrel phantom");
    ASSERT_EQ(loaded.images.size(), phantom.images.size());
    for (std::size_t i = 0; i < phantom.images.size(); ++i) {
      SCOPED_TRACE(i);
      const SeriesImage& original = *phantom.images[i];
      const SeriesImage& back = *loaded.images[i];
      // Exact equality is possible because the phantom's values are whole numbers that fit
      // unsigned 16-bit storage.
      EXPECT_EQ(planeOf(back), planeOf(original));
      EXPECT_EQ(back.sliceLocation(), original.sliceLocation());
      EXPECT_EQ(back.pixelSpacingX(), original.pixelSpacingX());
      EXPECT_EQ(back.pixelSpacingY(), original.pixelSpacingY());
      EXPECT_EQ(back.originX(), original.originX());
      EXPECT_EQ(back.originY(), original.originY());
      EXPECT_EQ(back.info().acquisitionTime, original.info().acquisitionTime);
      if (enhanced) {
        // A file holds one slice and its frames are the time points, counted from 0. Image 5 is
        // frame 2 of the second file.
        EXPECT_EQ(back.info().file, written->files[i % 2].string());
        EXPECT_EQ(back.info().frame, static_cast<int>(i / 2));
      } else {
        EXPECT_EQ(back.info().instanceNumber, original.info().instanceNumber);
        EXPECT_EQ(back.info().file, written->files[i].string());
      }
    }
  }
}

TEST(DicomWriter, RescalesPlanesThatAreNotUnsigned16BitIntegers) {
  struct Case {
    const char* name;
    std::vector<float> values;
    float tolerance;
  };
  // Spreading a plane's range over 65535 steps gives a rounding error of at most half a step, and
  // 1.01 leaves room for float arithmetic. For the fractions the range is 1234.56 + 3.75 =
  // 1238.31, so the tolerance is about 0.0095. The signed case spans exactly 65535 and so must
  // come back unchanged. The last case has a range of zero, which gives nothing to scale by.
  const std::vector<Case> cases{
      {"signed integers", {-32768, -5, 0, 7, 32767, 12, -1, 3}, 0.0f},
      {"fractions", {-3.75f, 0.1f, 1234.56f, 17.0f, 999.999f, -0.5f, 2.25f, 100.0f}, 1238.31f / 65535 / 2 * 1.01f},
      {"beyond 16 bits", {0, 70000, 123456, 5, 99999, 1, 2, 3}, 123456.0f / 65535 / 2 * 1.01f},
      {"one value", {2.5f, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f}, 0.0f},
  };
  for (const bool enhanced : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (enhanced ? ", enhanced" : ", classic"));
      TempFolder temp;
      const std::vector<ImagePtr> images{std::make_shared<SeriesImage>(4, 2, c.values)};
      DicomWriteOptions options;
      options.enhanced = enhanced;
      ASSERT_EQ(testing::errorOf(writeDicomSeries(images, temp.path(), options)), "");
      const SeriesLoadResult loaded = loadDicomSeries(temp.path());
      ASSERT_EQ(loaded.errorMessage(), "");
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        // at(0) throws if no image was loaded, where plain indexing would be undefined.
        EXPECT_NEAR(loaded.images.at(0)->fImage()[i], c.values[i], c.tolerance);
      }
    }
  }
}

// Sorted because directory iteration has no set order and ElementsAre compares in order. Names
// with a leading dot are listed too, so leftover temporary files show up.
std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A failure on any file leaves none of the new files, not even those written before it.
TEST(DicomWriter, AFailureLeavesNoNewFile) {
  const auto good = [] { return std::make_shared<SeriesImage>(2, 1, std::vector<float>{1.0f, 2.0f}); };
  const auto bad = [] { return std::make_shared<SeriesImage>(2, 1, std::vector<float>{1.0f, NAN}); };
  {
    TempFolder temp;
    // The good image comes first, so the failure strikes when there is already a valid image to
    // write. File names count from 1 and the message counts images and pixels from 0, hence
    // IM00002 with image 1, pixel 1.
    const Result<WrittenSeries> written = writeDicomSeries({good(), bad()}, temp.path());
    EXPECT_EQ(testing::errorOf(written),
              (temp.path() / "IM00002.dcm").string() + ": image 1: pixel 1 is not a finite number");
    EXPECT_FALSE(written.ok());  // and so no files
    EXPECT_THAT(filesIn(temp.path()), ::testing::IsEmpty());
  }
  {
    // The last rename would fail: found before any file is renamed.
    TempFolder temp;
    fs::create_directory(temp.path() / "IM00003.dcm");
    const Result<WrittenSeries> written = writeDicomSeries({good(), good(), good()}, temp.path());
    EXPECT_EQ(testing::errorOf(written),
              (temp.path() / "IM00003.dcm").string() + ": cannot write: a folder is in the way");
    // The blocking folder survives, and neither the two images before it nor temporary files
    // remain.
    EXPECT_THAT(filesIn(temp.path()), ::testing::ElementsAre("IM00003.dcm"));
  }
  {
    // What a killed run left is removed by the next; what a running one writes is not.
    TempFolder temp;
    // The first name is expected to go. The second is to stay as another run's work, and the third
    // because it lacks the leading dot, although its ending is the same as the first's.
    for (const char* name : {".IM00001.dcm.part999999999", ".MF00002.dcm.part1", "IM00009.dcm.part999999999"}) {
      // The unnamed stream closes at the end of the statement, so the file is complete before the
      // writer runs.
      std::ofstream(temp.path() / name) << "x";
    }
    ASSERT_EQ(testing::errorOf(writeDicomSeries({good()}, temp.path())), "");
    EXPECT_THAT(filesIn(temp.path()),
                ::testing::ElementsAre(".MF00002.dcm.part1", "IM00001.dcm", "IM00009.dcm.part999999999"));
  }
  {
    // Images of one slice location in one enhanced file must share their size.
    TempFolder temp;
    DicomWriteOptions options;
    options.enhanced = true;
    // Both images hold two pixels, 2 by 1 against 1 by 2, so comparing pixel counts alone would
    // not tell them apart.
    const std::vector<ImagePtr> images{good(), std::make_shared<SeriesImage>(1, 2, std::vector<float>{1.0f, 2.0f})};
    const Result<WrittenSeries> written = writeDicomSeries(images, temp.path(), options);
    EXPECT_EQ(testing::errorOf(written),
              (temp.path() / "MF00001.dcm").string() +
                  ": image 1: its size or pixel spacing differs from the other images at its slice location");
    EXPECT_THAT(filesIn(temp.path()), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace vantrel
