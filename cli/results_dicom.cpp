/*
 * Turns overlay.png and curves.png from the output folder into DICOM secondary captures tied to
 * the image on show in the viewer. A separate step checks and makes the target folder. A bad
 * folder counts as refused input, an unreadable picture or a failed write as an output failure.
 */
#include "cli/results_dicom.h"

#include <QImage>
#include <algorithm>

#include "cli/commands.h"
#include "results/rgb_picture.h"

namespace vantrel {

namespace {

// The picture as written: a second drawing in the same process may differ from the first
// by a grey level here and there, and the DICOM must hold the PNG's pixels.
RgbPicture pictureOf(const std::filesystem::path& png, const std::string& name, const std::string& description) {
  const QImage image(QString::fromStdString(png.string()));
  // Qt reports a file it cannot load as a null image, not as an exception.
  if (image.isNull()) fail(outputFailed(png.string() + ": cannot read the picture back"));
  return rgbPictureOf(image, name, description);
}

}  // namespace

void prepareSecondaryCaptureFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  // Comes before create_directories so that the message can name the link and its missing target.
  if (auto dangling = danglingLinkIn(dir)) {
    fail(refused(dangling->string() + ": is a symbolic link to nothing (" +
                 std::filesystem::read_symlink(*dangling, ec).string() +
                 "): make what it links to, or choose another folder"));
  }
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    fail(refused(dir.string() + ": cannot create the folder" + (ec ? ": " + ec.message() : "")));
  }
}

void writeSecondaryCaptureResults(const ViewerController& viewer, const std::filesystem::path& outDir,
                                  const std::filesystem::path& dir) {
  const auto& images = viewer.pixList();
  if (images.empty()) fail(refused(dir.string() + ": no series"));
  // The index is clamped to the list: with 10 images, -1 becomes 0 and 12 becomes 9. The empty
  // test must come first, or the upper bound would be -1, below the lower one.
  const std::int32_t shown =
      std::clamp<std::int32_t>(viewer.imageView().curImage(), 0, static_cast<std::int32_t>(images.size()) - 1);
  const std::vector<RgbPicture> pictures{pictureOf(outDir / "overlay.png", "overlay", kOverlayDescription),
                                         pictureOf(outDir / "curves.png", "curves", kCurvesDescription)};
  const Result<WrittenCaptures> written =
      writeSecondaryCaptures(pictures, images[static_cast<std::size_t>(shown)]->info().file, dir,
                             images[static_cast<std::size_t>(shown)]->info().frame);
  if (!written) fail(outputFailed(written.error().message));
}

}  // namespace vantrel
