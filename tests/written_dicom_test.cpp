// The DICOM files vantrel writes: every kind checked by dicom3tools' dciodvfy, the
// reference validator of DICOM objects (no error line, and no warning beyond the ones
// docs/formats.md lists), and read back by vantrel itself.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/vantrel_cli.h"
#include "dicom/phantom.h"
#include "dicom/secondary_capture.h"
#include "dicom/series.h"
#include "dicom/writer.h"
#include "tests/dicom_edits.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::readBytes;
using testing::TempFolder;
using testing::writeBytes;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// dciodvfy's report lines for `file`, errors and warnings only.
std::vector<std::string> findings(const fs::path& file) {
  const std::string command = std::string(VANTREL_DCIODVFY) + " " + quoted(file.string()) + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"cannot run " + command};
  std::string output;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  ::pclose(pipe);
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Error", 0) == 0 || line.rfind("Warning", 0) == 0 || line.rfind("Abort", 0) == 0)
      lines.push_back(line);
  }
  return lines;
}

std::vector<fs::path> dicomFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".dcm") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

int vantrel(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = runVantrel(args, out, err);
  EXPECT_EQ(status, kExitOk) << err.str();
  return status;
}

TEST(DicomConformance, ThePhantomSeriesInBothKindsOfFile) {
  for (const bool enhanced : {false, true}) {
    SCOPED_TRACE(enhanced ? "enhanced" : "classic");
    TempFolder temp;
    std::vector<std::string> args{"phantom", temp.path().string()};
    if (enhanced) args.push_back("--enhanced");
    ASSERT_EQ(vantrel(args), kExitOk);
    const std::vector<fs::path> files = dicomFiles(temp.path());
    ASSERT_EQ(files.size(), enhanced ? 2u : 48u);
    for (const fs::path& file : files) EXPECT_THAT(findings(file), ::testing::IsEmpty()) << file;
  }
}

// ROI names with control characters (TAB, BEL, NUL, DEL), one past what an LO holds, and one
// shared by two families: every text attribute of the RT Structure Set is valid.
TEST(DicomConformance, AnRtStructureSetOfNamesWithControlCharacters) {
  TempFolder temp;
  const fs::path series = temp.path() / "series", rois = temp.path() / "rois.json", rt = temp.path() / "rt.dcm";
  ASSERT_EQ(vantrel({"phantom", series.string()}), kExitOk);
  const std::string longName = R"(tab\there bel\u0007 nul\u0000 del\u007f )" + std::string(70, 'x');
  writeBytes(rois, R"({"displayedImage": 0, "images": [{"index": 0, "rois": [
      {"type": "rectangle", "rect": [10, 10, 5, 5], "name": "a\tb\u0007c\u0000d\u007fe", "family": 1},
      {"type": "rectangle", "rect": [30, 10, 5, 5], "name": "a\tb\u0007c\u0000d\u007fe", "family": 2},
      {"type": "oval", "rect": [60, 60, 9, 7], "name": ")" +
                       longName + R"(", "family": 3}]}]})");
  ASSERT_EQ(vantrel({"export", series.string(), "--rois", rois.string(), "--rtstruct", rt.string()}), kExitOk);
  // The phantom lacks Study Time and ID, which only a DICOMDIR would need.
  for (const std::string& line : findings(rt)) EXPECT_THAT(line, ::testing::HasSubstr("DICOMDIR")) << line;
  const std::string bytes = readBytes(rt);
  for (const char c : {'\t', '\a', '\x7f'}) EXPECT_EQ(bytes.find(std::string("b") + c), std::string::npos);
}

// What other series give the writer: signed and rescaled planes, a gated acquisition,
// no dates, no contrast.
TEST(DicomConformance, TheWritersOtherForms) {
  const std::vector<float> fractions{-3.75f, 0.1f, 1234.56f, 17.0f};
  const std::vector<float> negative{-300, 5, 0, 7};
  // The MR image defines no rescale; planes that need one get it all the same (every
  // reader applies it), which dciodvfy warns about in these words.
  const std::vector<std::string> rescaleWarnings{
      "Warning - Non-identity Modality LUT Module (RescaleSlope and RescaleIntercept) not expected to be present in "
      "standard MR IOD",
      "Warning - Attribute is not present in standard DICOM IOD - (0x0028,0x105",
      "Warning - Dicom dataset contains attributes not present in standard DICOM IOD - this is a Standard Extended "
      "SOP Class"};
  struct Case {
    const char* name;
    std::vector<float> values;
    bool enhanced, gated, dated, contrast;
    std::vector<std::string> allowed;  // the beginnings of the warnings allowed
  };
  const std::vector<Case> cases{
      {"fractions, classic", fractions, false, false, true, true, rescaleWarnings},
      {"fractions, enhanced", fractions, true, false, true, true, {}},
      {"signed, classic", negative, false, false, true, true, {}},
      {"signed, enhanced", negative, true, false, true, true, {}},
      {"gated", negative, false, true, true, true, {}},
      // Without dates, Study Date is empty, which only a DICOMDIR would miss.
      {"no dates, no contrast",
       negative,
       false,
       false,
       false,
       false,
       {"Warning - Missing attribute or value that would be needed to build DICOMDIR - Study Date"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    DicomWriteOptions options;
    options.enhanced = c.enhanced;
    options.acquisition.cardiacGated = c.gated;
    if (!c.dated) options.acquisitionDate.clear();
    if (!c.contrast) options.acquisition.contrastAgent.clear();
    std::vector<ImagePtr> images;
    for (int k = 0; k < 3; ++k) {
      images.push_back(std::make_shared<SeriesImage>(2, 2, c.values));
      images.back()->info().acquisitionTime = 6.0 * k;
    }
    const Result<WrittenSeries> written = writeDicomSeries(images, temp.path(), options);
    ASSERT_EQ(testing::errorOf(written), "");
    ASSERT_FALSE(written->files.empty());
    for (const fs::path& file : written->files) {
      const std::vector<std::string> lines = findings(file);
      if (c.allowed.empty()) {
        EXPECT_THAT(lines, ::testing::IsEmpty()) << file;
      } else {
        EXPECT_FALSE(lines.empty()) << file;
      }
      for (const std::string& line : lines) {
        EXPECT_TRUE(std::any_of(c.allowed.begin(), c.allowed.end(),
                                [&](const std::string& a) { return line.rfind(a, 0) == 0; }))
            << file << ": " << line;
      }
    }
  }
}

// What pydicom, an independent reader, makes of a file: "KEY=value" lines.
std::string runPython(const std::string& script) {
  const std::string command = "/usr/bin/python3 -c " + quoted(script) + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "cannot run " + command;
  std::string output;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  ::pclose(pipe);
  return output;
}

std::string tightRgb(const QImage& image) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  std::string bytes;
  for (int y = 0; y < rgb.height(); ++y) {
    bytes.append(reinterpret_cast<const char*>(rgb.constScanLine(y)), static_cast<std::size_t>(rgb.width()) * 3);
  }
  return bytes;
}

// The pictures of a propagation as Secondary Capture images: valid, in the study of the
// series with a series of their own, and with the PNGs' pixels as pydicom reads them.
TEST(SecondaryCapture, HoldsThePicturesInTheStudyOfTheSeries) {
  TempFolder temp;
  const fs::path series = temp.path() / "series", out = temp.path() / "out", sc = temp.path() / "sc";
  ASSERT_EQ(vantrel({"phantom", series.string()}), kExitOk);
  writeBytes(
      temp.path() / "rois.json",
      R"({"displayedImage": 1, "images": [{"index": 1, "rois": [{"type": "oval", "rect": [150, 111, 20, 20], )"
      R"("name": "lesion", "selected": true}, {"type": "rectangle", "rect": [60, 100, 30, 30], "name": "liver"}]}]})");
  ASSERT_EQ(vantrel({"propagate", series.string(), "--rois", (temp.path() / "rois.json").string(), "--out",
                     out.string(), "--motion-correction", "--secondary-capture", sc.string()}),
            kExitOk);
  for (const char* name : {"overlay", "curves"}) {
    SCOPED_TRACE(name);
    const fs::path file = sc / (std::string(name) + ".dcm");
    EXPECT_THAT(findings(file), ::testing::IsEmpty());
    const fs::path raw = temp.path() / (std::string(name) + ".raw");
    const QImage png(QString::fromStdString((out / (std::string(name) + ".png")).string()));
    ASSERT_FALSE(png.isNull());
    const std::string report = runPython(
        "import pydicom\n"
        "d = pydicom.dcmread('" +
        file.string() +
        "')\n"
        "s = pydicom.dcmread('" +
        (series / "IM00002.dcm").string() +
        "', stop_before_pixels=True)\n"
        "print('class', d.SOPClassUID)\n"
        "print('same study', d.StudyInstanceUID == s.StudyInstanceUID, d.PatientID == s.PatientID)\n"
        "print('own series', d.SeriesInstanceUID != s.SeriesInstanceUID)\n"
        "print('source', d.SourceImageSequence[0].ReferencedSOPInstanceUID == s.SOPInstanceUID)\n"
        "print('size', d.Columns, d.Rows, d.SamplesPerPixel, d.PhotometricInterpretation)\n"
        "open('" +
        raw.string() + "', 'wb').write(d.pixel_array.astype('uint8').tobytes())\n");
    EXPECT_EQ(report, "class 1.2.840.10008.5.1.4.1.1.7\nsame study True True\nown series True\nsource True\nsize " +
                          std::to_string(png.width()) + " " + std::to_string(png.height()) + " 3 RGB\n");
    const std::string pixels = readBytes(raw);
    EXPECT_EQ(pixels.size(), static_cast<std::size_t>(png.width()) * png.height() * 3);
    EXPECT_TRUE(pixels == tightRgb(png)) << "the DICOM pixels differ from the PNG's";
  }
}

// Pictures of a series made in memory (the viewer's demo) start a study of their own;
// with no body part known, Laterality is empty ("unknown"), which dciodvfy warns about.
TEST(SecondaryCapture, OfASeriesMadeInMemoryStartsAStudy) {
  TempFolder temp;
  RgbPicture picture{"picture", "", 3, 2, {}};
  for (int k = 0; k < 18; ++k) picture.rgb.push_back(static_cast<std::uint8_t>(k * 14));
  const Result<WrittenCaptures> written = writeSecondaryCaptures({picture}, {}, temp.path());
  ASSERT_EQ(testing::errorOf(written), "");
  ASSERT_EQ(written->files.size(), 1u);
  EXPECT_FALSE(written->studyUid.empty());
  EXPECT_THAT(
      findings(written->files[0]),
      ::testing::ElementsAre(::testing::StartsWith("Warning - is only permitted to be empty when actually unknown")));
  picture.rgb.pop_back();
  EXPECT_EQ(testing::errorOf(writeSecondaryCaptures({picture}, {}, temp.path())),
            (temp.path() / "picture.dcm").string() + ": its bytes are not width x height x 3");
}

// A picture that cannot be written leaves neither; the run's other outputs stand.
TEST(SecondaryCapture, AFailedWriteLeavesNeitherFile) {
  TempFolder temp;
  const fs::path series = temp.path() / "series", sc = temp.path() / "sc";
  ASSERT_EQ(vantrel({"phantom", series.string()}), kExitOk);
  writeBytes(
      temp.path() / "rois.json",
      R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "oval", "rect": [150, 111, 20, 20], "selected": true}]}]})");
  fs::create_directories(sc / "curves.dcm");
  std::ostringstream out, err;
  const int status = runVantrel({"propagate", series.string(), "--rois", (temp.path() / "rois.json").string(), "--out",
                                 (temp.path() / "out").string(), "--secondary-capture", sc.string()},
                                out, err);
  EXPECT_EQ(status, kExitOutputFailed);
  EXPECT_EQ(err.str(), "vantrel: " + (sc / "curves.dcm").string() + ": cannot write: a folder is in the way\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(sc)) left.push_back(entry.path().filename().string());
  EXPECT_THAT(left, ::testing::ElementsAre("curves.dcm"));
  EXPECT_TRUE(fs::is_regular_file(temp.path() / "out" / "log.txt"));
}

// The same propagations on the classic and the enhanced files give the same log,
// document and statistics: the frames come back in the classic files' order, with their
// times and geometry.
TEST(EnhancedFiles, PropagateAsTheClassicFilesDo) {
  TempFolder temp;
  const fs::path classic = temp.path() / "classic", enhanced = temp.path() / "enhanced";
  ASSERT_EQ(vantrel({"phantom", classic.string()}), kExitOk);
  ASSERT_EQ(vantrel({"phantom", enhanced.string(), "--enhanced"}), kExitOk);
  const Rect2D oval = makePhantom().suggestedOval;
  const auto number = [](double v) { return std::to_string(v); };
  writeBytes(temp.path() / "rois.json",
             R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "oval", "rect": [)" + number(oval.x) +
                 ", " + number(oval.y) + ", " + number(oval.width) + ", " + number(oval.height) +
                 R"(], "name": "lesion", "selected": true}]}, {"index": 7, "rois": [{"type": "rectangle", )"
                 R"("rect": [140, 100, 20, 18], "name": "B", "selected": true}]}]})");
  struct Run {
    const char* name;
    std::vector<std::string> options;
  };
  const std::vector<Run> runs{
      {"slice A, every image, motion on the gradient", {"--motion-correction", "--gradient"}},
      {"slice B, backward from image 7, raw motion",
       {"--image", "7", "--direction", "backward", "--motion-correction"}},
      {"slice A, in place", {"--direction", "forward"}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    std::vector<std::string> outputs;
    for (const fs::path& series : {classic, enhanced}) {
      const fs::path out = temp.path() / ("out-" + series.filename().string());
      std::vector<std::string> args{"propagate", series.string(), "--rois", (temp.path() / "rois.json").string(),
                                    "--out",     out.string()};
      args.insert(args.end(), run.options.begin(), run.options.end());
      ASSERT_EQ(vantrel(args), kExitOk);
      // The copies' name holds the minute of the run, which the two runs may not share.
      outputs.push_back(
          std::regex_replace(readBytes(out / "log.txt") + readBytes(out / "rois.json") + readBytes(out / "stats.csv"),
                             std::regex("Kesto_[0-9]{6}_[0-9]{4}"), "Kesto_NAME"));
    }
    EXPECT_GT(outputs[0].size(), 1000u);
    EXPECT_EQ(outputs[1], outputs[0]);
  }
}

// Enhanced files whose frames carry no acquisition time are ordered by their Temporal
// Position Index (binary), which puts the two slice locations' frames time point by time
// point as in the classic files.
TEST(EnhancedFiles, TemporalPositionIndexOrdersFramesWithoutTimes) {
  TempFolder temp;
  const Phantom phantom = makePhantom({2, 5});
  DicomWriteOptions options;
  options.enhanced = true;
  const Result<WrittenSeries> written = writeDicomSeries(phantom.images, temp.path(), options);
  ASSERT_EQ(testing::errorOf(written), "");
  for (const fs::path& file : written->files) {
    std::string bytes = readBytes(file);
    int renamed = 0;
    while (testing::renameElement(bytes, 0x0018, 0x9074, "DT", 0x9073)) ++renamed;  // Frame Acquisition DateTime
    ASSERT_EQ(renamed, 5);
    writeBytes(file, bytes);
  }
  const SeriesLoadResult loaded = loadDicomSeries(temp.path());
  ASSERT_EQ(loaded.errorMessage(), "");
  ASSERT_EQ(loaded.images.size(), phantom.images.size());
  for (std::size_t i = 0; i < phantom.images.size(); ++i) {
    EXPECT_EQ(loaded.images[i]->sliceLocation(), phantom.images[i]->sliceLocation()) << i;
    EXPECT_EQ(loaded.images[i]->info().frame, static_cast<int>(i / 2)) << i;
  }
}

}  // namespace
}  // namespace vantrel
