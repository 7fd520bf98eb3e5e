#include <cmath>
#include <ostream>

#include "cli/commands.h"
#include "cli/vantrel_cli.h"
#include "host/numbers.h"
#include "io/dicom_writer.h"
#include "io/phantom.h"

namespace vantrel {

int runDemo(const std::filesystem::path& outDir, std::ostream& out, std::ostream& err) {
  requirePictures(outDir);
  prepareOutputFolder(outDir);
  Phantom phantom = makePhantom();
  auto viewer = std::make_shared<ViewerController>(phantom.images);
  const std::int32_t displayed = 0;
  viewer->setDisplayedImage(displayed);
  RoiPtr prime = phantomSuggestedRoi(phantom);
  viewer->roiList()[displayed].push_back(prime);
  viewer->selectROI(prime, true);

  StreamAlerts alerts(err);
  Host host(alerts);
  host.viewers().open(viewer);
  const PluginRun run = runPlugin(host, {"entireSeries", true, true, std::nullopt}, out);
  writeOutputs(outDir, run.log, *viewer);

  // How far each copy's centre lies from where the phantom's motion puts the lesion.
  const Point2D start = prime->centroid();
  const PhantomTruth& origin = phantom.truth[displayed];
  double worst = 0.0;
  int copies = 0;
  err << "\nimage  time point  copy centre (x, y)    truth (x, y)          distance (px)\n";
  for (std::size_t k = 0; k < viewer->roiList().size(); ++k) {
    for (const RoiPtr& roi : viewer->roiList()[k]) {
      if (roi == prime) continue;
      const PhantomTruth& t = phantom.truth[k];
      const Point2D c = roi->centroid();
      const double tx = start.x + (t.lesionCentre.x - origin.lesionCentre.x);
      const double ty = start.y + (t.lesionCentre.y - origin.lesionCentre.y);
      const double d = std::hypot(c.x - tx, c.y - ty);
      worst = std::max(worst, d);
      ++copies;
      err << "  " << k << (k < 10 ? "    " : "   ") << t.timePoint << (t.timePoint < 10 ? "           " : "          ")
          << "(" << formatFixed(c.x, 1) << ", " << formatFixed(c.y, 1) << ")      (" << formatFixed(tx, 1) << ", "
          << formatFixed(ty, 1) << ")      " << formatFixed(d, 2) << "\n";
    }
  }
  err << copies << " copies on slice A of the phantom; the farthest lies " << formatFixed(worst, 2)
      << " px from the lesion's true place. Outputs in " << outDir.string() << "/\n";
  return alerts.count() > 0 ? kExitAlert : kExitOk;
}

int runPhantom(const std::filesystem::path& dir, std::ostream& err) {
  const Phantom phantom = makePhantom();
  const DicomWriteResult written = writeDicomSeries(phantom.images, dir);
  if (!written.error.empty()) throw Refused{written.error};
  err << "wrote " << written.files.size() << " DICOM files of series " << written.seriesUid << " to "
      << dir.string() << "/\n";
  return kExitOk;
}

}  // namespace vantrel
