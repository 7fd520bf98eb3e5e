// The numbers a series gives, against pydicom: time axis, pixel spacing, Modality LUT,
// 16- and 32-bit colour RLE, deflated files. Fixtures are written by pydicom from its
// own sample files, and expected values computed by it, at test time.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "dicom/series.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

fs::path pydicomFile(const std::string& name) { return fs::path(VANTREL_PYDICOM_FILES) / name; }

// Runs a Python script with Debian's python3 (which has pydicom and numpy); returns
// what it printed.
std::string python(const std::string& script, const fs::path& folder) {
  const fs::path file = folder / "script.py";
  testing::writeBytes(file,
                      "import sys, pydicom, numpy as np\nfrom pydicom.data import get_testdata_file\n"
                      "FILES = '" +
                          std::string(VANTREL_PYDICOM_FILES) + "'\nOUT = sys.argv[1]\n" + script);
  const std::string command = "/usr/bin/python3 '" + file.string() + "' '" + folder.string() + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::vector<double> numbersIn(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> values;
  for (double v; in >> v;) values.push_back(v);
  return values;
}

SeriesLoadResult load(const fs::path& path, unsigned children = 0) {
  SeriesLoadOptions options;
  options.children = children;
  SeriesLoadResult result = loadDicomSeries(path, options);
  EXPECT_EQ(result.errorMessage(), "");
  return result;
}

double meanOf(const SeriesImage& image) {
  double sum = 0;
  const std::size_t n = static_cast<std::size_t>(image.pwidth()) * static_cast<std::size_t>(image.pheight());
  for (std::size_t i = 0; i < n; ++i) sum += image.fImage()[i];
  return sum / static_cast<double>(n);
}

// Four copies of MR_small as a dynamic series, written out of time order, whose only
// clock is `clock` (the other time tags removed or the same for all).
const char* kDynamicSeries = R"(
for k, when in enumerate([750, 0, 500, 250]):
    d = pydicom.dcmread(FILES + '/MR_small.dcm')
    d.SOPInstanceUID = d.SOPInstanceUID + '.' + str(k + 1)
    d.InstanceNumber = k + 1
    for t in ('TriggerTime', 'TemporalPositionIdentifier', 'TemporalResolution', 'ContentTime', 'ContentDate'):
        if t in d: del d[t]
    d.AcquisitionTime = '120000'
    if clock == 'trigger':
        d.TriggerTime = str(when)
    else:
        d.TemporalPositionIdentifier = when // 250 + 1
        d.TemporalResolution = '250'
    d.save_as(OUT + '/IM%d.dcm' % k)
)";

TEST(SeriesValues, TimesComeFromTheKeyThatOrderedTheSeries) {
  struct Case {
    const char* clock;
    const char* source;
  };
  const Case cases[] = {
      {"trigger", "Trigger Time (0018,1060)"},
      {"position", "Temporal Position Identifier (0020,0100) and Temporal Resolution (0020,0110)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock);
    TempFolder temp;
    ASSERT_EQ(python("clock = '" + std::string(c.clock) + "'" + kDynamicSeries, temp.path()), "");
    fs::remove(temp.path() / "script.py");
    const SeriesLoadResult result = load(temp.path());
    ASSERT_EQ(result.images.size(), 4u);
    EXPECT_EQ(result.timeSource, c.source);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(result.images[i]->info().acquisitionTime, 0.25 * i);
    // Instance numbers 2, 4, 3, 1 in time order: the order is the clock's.
    EXPECT_EQ(result.images[0]->info().instanceNumber, 2);
    EXPECT_EQ(result.images[3]->info().instanceNumber, 1);
  }
}

// A multi-frame file whose frames carry their own moments in the functional groups
// (Frame Content Sequence), written out of time order: Frame Acquisition DateTime, or
// Frame Reference DateTime when that is all a frame has.
TEST(SeriesValues, FramesAreTimedByTheirFrameDateTimes) {
  for (const char* tag : {"FrameAcquisitionDateTime", "FrameReferenceDateTime"}) {
    SCOPED_TRACE(tag);
    TempFolder temp;
    ASSERT_EQ(python("tag = '" + std::string(tag) + R"('
from pydicom.dataset import Dataset
from pydicom.sequence import Sequence
d = pydicom.dcmread(FILES + '/MR_small.dcm')
for t in ('AcquisitionTime', 'AcquisitionDate', 'AcquisitionDateTime', 'ContentTime', 'ContentDate', 'TriggerTime'):
    if t in d: del d[t]
a = d.pixel_array
d.PixelData = b''.join((a + 1000 * k).astype(a.dtype).tobytes() for k in range(3))
d.NumberOfFrames = 3
items = []
for when in ['20240105120000', '20240105120002.5', '20240105120001']:
    frame = Dataset()
    setattr(frame, tag, when)
    group = Dataset()
    group.FrameContentSequence = Sequence([frame])
    items.append(group)
d.PerFrameFunctionalGroupsSequence = Sequence(items)
d.save_as(OUT + '/frames.dcm')
)",
                     temp.path()),
              "");
    const SeriesLoadResult result = load(temp.path() / "frames.dcm");
    ASSERT_EQ(result.images.size(), 3u);
    EXPECT_EQ(result.timeSource, std::string(tag) == "FrameAcquisitionDateTime"
                                     ? "Frame Acquisition DateTime (0018,9074)"
                                     : "Frame Reference DateTime (0018,9151)");
    const int frames[] = {0, 2, 1};
    const double seconds[] = {0.0, 1.0, 2.5};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(result.images[i]->info().frame, frames[i]);
      EXPECT_DOUBLE_EQ(result.images[i]->info().acquisitionTime, seconds[i]);
      EXPECT_EQ(result.images[i]->fImage()[0],
                905.0f + 1000.0f * static_cast<float>(frames[i]));  // MR_small's first pixel
    }
  }
}

TEST(SeriesValues, TheFilesSayingNoTimeGiveZerosAndSaySo) {
  const SeriesLoadResult result = load(pydicomFile("CT_small.dcm"));
  ASSERT_EQ(result.images.size(), 1u);
  EXPECT_EQ(result.timeSource, "");
  EXPECT_EQ(result.spacingSource, "Pixel Spacing (0028,0030)");
}

TEST(SeriesValues, SpacingFallsBackToImagerThenNominalScannedPixelSpacing) {
  TempFolder temp;
  const std::string out = python(R"(
d = pydicom.dcmread(FILES + '/MR_small.dcm')
del d.PixelSpacing
d.ImagerPixelSpacing = ['0.5', '0.25']
d.save_as(OUT + '/imager.dcm')
del d.ImagerPixelSpacing
d.NominalScannedPixelSpacing = ['0.2', '0.4']
d.save_as(OUT + '/nominal.dcm')
del d.NominalScannedPixelSpacing
d.save_as(OUT + '/none.dcm')
)",
                                 temp.path());
  ASSERT_EQ(out, "");
  struct Case {
    const char* file;
    double x, y;
    const char* source;
  };
  const Case cases[] = {
      {"imager.dcm", 0.25, 0.5, "Imager Pixel Spacing (0018,1164)"},
      {"nominal.dcm", 0.4, 0.2, "Nominal Scanned Pixel Spacing (0018,2010)"},
      {"none.dcm", 1.0, 1.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const SeriesLoadResult result = load(temp.path() / c.file);
    ASSERT_EQ(result.images.size(), 1u);
    EXPECT_EQ(result.images[0]->pixelSpacingX(), c.x);
    EXPECT_EQ(result.images[0]->pixelSpacingY(), c.y);
    EXPECT_EQ(result.spacingSource, c.source);
  }
}

// A CT and an MR image whose rescale is a Modality LUT: 16-bit entries in OW from a
// first mapped value above the smallest stored value (clamped at both ends), and 8-bit
// entries in US from a negative first value on signed pixels. pydicom's
// apply_modality_lut gives the mean and four pixels of each.
TEST(SeriesValues, AModalityLutSequenceIsAppliedAsPydicomAppliesIt) {
  TempFolder temp;
  const std::string out = python(R"(
from pydicom.dataset import Dataset
from pydicom.sequence import Sequence
from pydicom.pixel_data_handlers.util import apply_modality_lut
import struct
def with_lut(source, name, descriptor_vr, descriptor, data_vr, entries):
    d = pydicom.dcmread(FILES + '/' + source)
    for t in ('RescaleSlope', 'RescaleIntercept', 'RescaleType'):
        if t in d: del d[t]
    item = Dataset()
    item.add_new(0x00283002, descriptor_vr, descriptor)
    item.add_new(0x00283004, 'LO', 'test')
    if data_vr == 'OW':
        item.add_new(0x00283006, 'OW', struct.pack('<%dH' % len(entries), *entries))
    else:
        item.add_new(0x00283006, 'US', entries)
    d.ModalityLUTSequence = Sequence([item])
    d.save_as(OUT + '/' + name)
    r = pydicom.dcmread(OUT + '/' + name)
    values = apply_modality_lut(r.pixel_array, r).astype(np.float64).ravel()
    print(repr(values.mean()), values[0], values[1], values[100], values[-1], values.min(), values.max())
with_lut('MR_small.dcm', 'mr_lut.dcm', 'US', [1000, 200, 16], 'OW', [(i * 37 + 11) % 65536 for i in range(1000)])
with_lut('CT_small.dcm', 'ct_lut.dcm', 'SS', [300, -100, 8], 'US', [(i * 7) % 256 for i in range(300)])
d = pydicom.dcmread(OUT + '/mr_lut.dcm')
d.ModalityLUTSequence[0].LUTData = d.ModalityLUTSequence[0].LUTData[:-2]
d.save_as(OUT + '/short_lut.dcm')
)",
                                 temp.path());
  const std::vector<double> expected = numbersIn(out);
  ASSERT_EQ(expected.size(), 14u) << out;
  for (int k = 0; k < 2; ++k) {
    const char* name = k == 0 ? "mr_lut.dcm" : "ct_lut.dcm";
    SCOPED_TRACE(name);
    const SeriesLoadResult result = load(temp.path() / name);
    ASSERT_EQ(result.images.size(), 1u);
    const SeriesImage& image = *result.images[0];
    const double* e = expected.data() + 7 * k;
    const std::size_t last = static_cast<std::size_t>(image.pwidth()) * static_cast<std::size_t>(image.pheight()) - 1;
    EXPECT_NEAR(meanOf(image), e[0], 1e-6 * std::abs(e[0]));
    EXPECT_EQ(image.fImage()[0], e[1]);
    EXPECT_EQ(image.fImage()[1], e[2]);
    EXPECT_EQ(image.fImage()[100], e[3]);
    EXPECT_EQ(image.fImage()[last], e[4]);
    EXPECT_EQ(*std::min_element(image.fImage(), image.fImage() + last + 1), e[5]);
    EXPECT_EQ(*std::max_element(image.fImage(), image.fImage() + last + 1), e[6]);
  }
  const SeriesLoadResult shortLut = loadDicomSeries(temp.path() / "short_lut.dcm");
  EXPECT_TRUE(shortLut.images.empty());
  EXPECT_EQ(shortLut.errorMessage(), (temp.path() / "short_lut.dcm").string() +
                                         ": Modality LUT Data hold 999 entries where its descriptor says 1000");
}

std::vector<float> planeOf(const SeriesImage& image) {
  return {image.fImage(), image.fImage() + static_cast<std::size_t>(image.pwidth()) * image.pheight()};
}

// pydicom's deflated sample, and MR_small deflated by GDCM's gdcmconv -d; a cut and a
// garbled stream are refused.
TEST(SeriesValues, DeflatedFilesAreReadAndBrokenStreamsRefused) {
  TempFolder temp;
  const std::string out = python(R"(
d = pydicom.dcmread(FILES + '/image_dfl.dcm')
a = d.pixel_array.astype(np.float64).ravel()
print(repr(a.mean()), repr((a * a).sum()), a[0], a[1000], a[-1])
)",
                                 temp.path());
  const std::vector<double> expected = numbersIn(out);
  ASSERT_EQ(expected.size(), 5u) << out;
  const SeriesLoadResult dfl = load(pydicomFile("image_dfl.dcm"));
  ASSERT_EQ(dfl.images.size(), 1u);
  const std::vector<float> plane = planeOf(*dfl.images[0]);
  double squares = 0;
  for (const float v : plane) squares += static_cast<double>(v) * v;
  EXPECT_DOUBLE_EQ(meanOf(*dfl.images[0]), expected[0]);
  EXPECT_EQ(squares, expected[1]);
  EXPECT_EQ(plane[0], expected[2]);
  EXPECT_EQ(plane[1000], expected[3]);
  EXPECT_EQ(plane.back(), expected[4]);

  const fs::path gdcm = temp.path() / "mr_deflated.dcm";
  ASSERT_EQ(std::system(("gdcmconv -d '" + pydicomFile("MR_small.dcm").string() + "' '" + gdcm.string() + "'").c_str()),
            0);
  const SeriesLoadResult deflated = load(gdcm);
  const SeriesLoadResult plain = load(pydicomFile("MR_small.dcm"));
  ASSERT_EQ(deflated.images.size(), 1u);
  EXPECT_EQ(planeOf(*deflated.images[0]), planeOf(*plain.images.at(0)));
  EXPECT_EQ(deflated.images[0]->pixelSpacingX(), 0.3125);

  const std::string bytes = testing::readBytes(pydicomFile("image_dfl.dcm"));
  std::string garbled = bytes;
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) garbled[i] = static_cast<char>(i * 131);
  const std::pair<std::string, std::string> broken[] = {
      {bytes.substr(0, bytes.size() / 2), "deflated data set is corrupt or cut short"},
      {garbled, "broken.dcm: "},  // zlib's error, or a structure fault in what it inflated
  };
  for (const auto& [content, message] : broken) {
    const fs::path path = temp.path() / "broken.dcm";
    testing::writeBytes(path, content);
    const SeriesLoadResult result = loadDicomSeries(path);
    EXPECT_TRUE(result.images.empty());
    EXPECT_THAT(result.errorMessage(), ::testing::HasSubstr(message));
  }
}

// GDCM's deflated forms of pydicom's RGB files (SC_rgb.dcm, SC_rgb16.dcm: the installed
// package has their RLE twins, made from them with gdcmconv, which gdcmconv --raw gives
// back) and of rtdose.dcm: Pixel Data near the end of a short deflate stream. Each pixel
// as pydicom reads the deflated file, colour by luminance in float64 rounded to float32.
TEST(SeriesValues, ShortDeflatedFilesOfGdcmAreReadAsPydicomReadsThem) {
  TempFolder temp;
  const std::pair<const char*, bool> sources[] = {
      {"SC_rgb_rle.dcm", true}, {"SC_rgb_rle_16bit.dcm", true}, {"rtdose.dcm", false}};
  for (const auto& [name, rle] : sources) {
    SCOPED_TRACE(name);
    const fs::path raw = temp.path() / "raw.dcm", deflated = temp.path() / "deflated.dcm";
    const std::string source = pydicomFile(name).string();
    ASSERT_EQ(std::system(("gdcmconv --raw '" + source + "' '" + raw.string() + "'").c_str()), 0);
    ASSERT_EQ(std::system(("gdcmconv -d '" + (rle ? raw.string() : source) + "' '" + deflated.string() + "'").c_str()),
              0);
    const std::string out = python(R"(
d = pydicom.dcmread(OUT + '/deflated.dcm')
assert d.file_meta.TransferSyntaxUID == '1.2.840.10008.1.2.1.99'
a = d.pixel_array.astype(np.float64)
if d.SamplesPerPixel == 3:
    a = (0.299 * a[..., 0] + 0.587 * a[..., 1] + 0.114 * a[..., 2])
for frame in a.astype(np.float32).reshape(-1, d.Rows * d.Columns):
    print(' '.join(repr(float(v)) for v in frame))
)",
                                   temp.path());
    const std::vector<double> expected = numbersIn(out);
    const SeriesLoadResult result = load(deflated);
    ASSERT_FALSE(result.images.empty());
    const std::size_t pixels = static_cast<std::size_t>(result.images[0]->pwidth()) * result.images[0]->pheight();
    ASSERT_EQ(expected.size(), pixels * result.images.size()) << out.substr(0, 300);
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < result.images.size(); ++k) {
      for (std::size_t i = 0; i < pixels; ++i)
        wrong += result.images[k]->fImage()[i] != static_cast<float>(expected[k * pixels + i]);
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// Colour RLE of 8, 16 and 32 bits a sample, one and two frames: the grey of each pixel
// is pydicom's RGB (its own RLE decoder) by luminance, computed the same way in float64
// and rounded to float32. Grey RLE of 32 bits equals its uncompressed twin.
TEST(SeriesValues, RleColourOfEveryDepthDecodesAsPydicomDoes) {
  TempFolder temp;
  const char* files[] = {"SC_rgb_rle.dcm",       "SC_rgb_rle_2frame.dcm",
                         "SC_rgb_rle_16bit.dcm", "SC_rgb_rle_16bit_2frame.dcm",
                         "SC_rgb_rle_32bit.dcm", "SC_rgb_rle_32bit_2frame.dcm"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::string out = python("d = pydicom.dcmread(FILES + '/" + std::string(name) + R"(')
a = d.pixel_array.astype(np.float64).reshape(-1, d.Rows * d.Columns, 3)
grey = (0.299 * a[:, :, 0] + 0.587 * a[:, :, 1] + 0.114 * a[:, :, 2]).astype(np.float32)
for frame in grey:
    print(' '.join(repr(float(v)) for v in frame))
)",
                                   temp.path());
    const std::vector<double> expected = numbersIn(out);
    // One child (and one decoding thread, this one, which keeps its buffers from file
    // to file) and the default pool.
    for (const unsigned children : {1u, 0u}) {
      const SeriesLoadResult result = load(pydicomFile(name), children);
      ASSERT_FALSE(result.images.empty());
      const std::size_t pixels = static_cast<std::size_t>(result.images[0]->pwidth()) * result.images[0]->pheight();
      ASSERT_EQ(expected.size(), pixels * result.images.size()) << out.substr(0, 300);
      std::size_t wrong = 0;
      for (std::size_t k = 0; k < result.images.size(); ++k) {
        for (std::size_t i = 0; i < pixels; ++i)
          wrong += result.images[k]->fImage()[i] != static_cast<float>(expected[k * pixels + i]);
      }
      EXPECT_EQ(wrong, 0u) << children << " children";
    }
  }
  const SeriesLoadResult rle = load(pydicomFile("rtdose_rle.dcm"));
  const SeriesLoadResult plain = load(pydicomFile("rtdose.dcm"));
  ASSERT_EQ(rle.images.size(), plain.images.size());
  for (std::size_t k = 0; k < rle.images.size(); ++k) EXPECT_EQ(planeOf(*rle.images[k]), planeOf(*plain.images[k]));
}

// GDCM's codecs print on files they read well; that must not reach the user, and our
// own warnings must.
TEST(SeriesValues, TheLibrarysChatterStaysHiddenAndOurWarningsDoNot) {
  TempFolder temp;
  const fs::path dir = temp.path() / "series";
  testing::writeBytes(dir / "jpeg.dcm", testing::readBytes(pydicomFile("JPEG-lossy.dcm")));
  testing::writeBytes(dir / "notes.txt", "not DICOM");
  const fs::path captured = temp.path() / "stderr.txt";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  std::vector<std::string> warnings;
  SeriesLoadOptions options;
  options.warn = [&](const std::string& message) { warnings.push_back(message); };
  const SeriesLoadResult result = loadDicomSeries(dir, options);
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(result.errorMessage(), "");
  EXPECT_EQ(result.images.size(), 1u);
  EXPECT_EQ(testing::readBytes(captured), "");
  EXPECT_EQ(warnings, std::vector<std::string>{(dir / "notes.txt").string() + ": not a DICOM file, skipped"});
}

}  // namespace
}  // namespace vantrel
