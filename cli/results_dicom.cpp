#include "cli/results_dicom.h"

#include <QImage>
#include <algorithm>
#include <cstring>

#include "cli/commands.h"
#include "io/secondary_capture.h"

namespace vantrel {

namespace {

// The picture as written: a second drawing in the same process may differ from the first
// by a grey level here and there, and the DICOM must hold the PNG's pixels.
RgbPicture pictureOf(const std::filesystem::path& png, const std::string& name, const std::string& description) {
  const QImage image(QString::fromStdString(png.string()));
  if (image.isNull()) throw Refused{png.string() + ": cannot read the picture back"};
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  RgbPicture picture{name, description, rgb.width(), rgb.height(), {}};
  const auto row = static_cast<std::size_t>(rgb.width()) * 3;
  picture.rgb.resize(row * static_cast<std::size_t>(rgb.height()));
  for (int y = 0; y < rgb.height(); ++y) {  // scan lines are padded to 4 bytes
    std::memcpy(picture.rgb.data() + row * static_cast<std::size_t>(y), rgb.constScanLine(y), row);
  }
  return picture;
}

}  // namespace

void writeSecondaryCaptureResults(const ViewerController& viewer, const std::filesystem::path& outDir,
                                  const std::filesystem::path& dir) {
  const auto& images = viewer.pixList();
  const std::int32_t shown = std::clamp<std::int32_t>(viewer.imageView().curImage(), 0,
                                                      static_cast<std::int32_t>(images.size()) - 1);
  if (images.empty() || images[static_cast<std::size_t>(shown)]->info().file.empty()) {
    throw Refused{dir.string() + ": no DICOM file to take the study from"};
  }
  const std::vector<RgbPicture> pictures{
      pictureOf(outDir / "overlay.png", "overlay", "vantrel: images of one slice location with their ROIs"),
      pictureOf(outDir / "curves.png", "curves", "vantrel: mean and SD of each ROI over time"),
  };
  const SecondaryCaptureResult written =
      writeSecondaryCaptures(pictures, images[static_cast<std::size_t>(shown)]->info().file, dir);
  if (!written.error.empty()) throw Refused{written.error};
}

}  // namespace vantrel
