// Every kind of DICOM file vantrel writes, checked by dicom3tools' dciodvfy, the
// reference validator of DICOM objects: no error line, and no warning beyond the ones
// the README lists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/vantrel_cli.h"
#include "io/dicom_writer.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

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
    if (line.rfind("Error", 0) == 0 || line.rfind("Warning", 0) == 0 || line.rfind("Abort", 0) == 0) lines.push_back(line);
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
      {"no dates, no contrast", negative, false, false, false, false,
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
    const DicomWriteResult written = writeDicomSeries(images, temp.path(), options);
    ASSERT_EQ(written.error, "");
    ASSERT_FALSE(written.files.empty());
    for (const fs::path& file : written.files) {
      const std::vector<std::string> lines = findings(file);
      if (c.allowed.empty()) {
        EXPECT_THAT(lines, ::testing::IsEmpty()) << file;
      } else {
        EXPECT_FALSE(lines.empty()) << file;
      }
      for (const std::string& line : lines) {
        EXPECT_TRUE(std::any_of(c.allowed.begin(), c.allowed.end(), [&](const std::string& a) { return line.rfind(a, 0) == 0; }))
            << file << ": " << line;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
