/*
 * Runs the plug-in on a built-in phantom whose true motion and kinetics are known, and reports how
 * close the results come. The demo propagates one ROI in its own viewer, fits a Tofts model in a
 * second viewer over the same images, writes both results as one output set, then prints its
 * comparison tables to err, while the plug-in's log goes to out. A failing step throws
 * CommandFailed through take, check or fail. A separate command writes the phantom as DICOM files.
 */
#include <cmath>
#include <ostream>
#include <sstream>

#include "cli/commands.h"
#include "results/pk_series.h"
#include "cli/vantrel_cli.h"
#include "dicom/phantom.h"
#include "dicom/writer.h"
#include "host/numbers.h"

namespace vantrel {

namespace {

std::string pair(double x, double y, int digits) {
  return "(" + formatFixed(x, digits) + ", " + formatFixed(y, digits) + ")";
}

// The unit follows only a real value, so a missing one reads "undefined" and not "undefined %".
std::string figure(const std::optional<double>& value, int digits, const char* unit) {
  return value ? formatFixed(*value, digits) + unit : std::string("undefined");
}

// The lesion's kinetics as a few lines of text.
std::string describeKinetics(const CurveKinetics& k) {
  // runDemo passes no options to displayedKinetics, so the initial phase named in the heading is
  // taken from default options too.
  const KineticsOptions defaults;
  std::string text = "Kinetics of " + k.label +
                     " (baseline: the first image; initial phase: " + formatFixed(defaults.initialPhase, 0) + " s):\n";
  // The multi-byte "·" stays in the last column: alignedTable pads by bytes, and only the last
  // cell of a row goes unpadded.
  const std::vector<std::vector<std::string>> rows = {
      {"  baseline S0", figure(k.baseline, 1, "")},
      {"  peak enhancement", figure(k.peakEnhancement, 1, " %") + " at " + figure(k.timeToPeak, 1, " s")},
      {"  initial enhancement",
       figure(k.initialEnhancement, 1, " %") + ", wash-in " + figure(k.washInSlope, 2, " %/s")},
      {"  delayed-phase change", figure(k.delayedChange, 1, " %")},
      {"  curve type", k.curveType()},
      {"  initial area, 60 s / 90 s", figure(k.initialArea60, 0, " %·s") + " / " + figure(k.initialArea90, 0, " %·s")},
  };
  text += alignedTable(rows);
  for (const std::string& note : k.notes) text += "  (" + note + ")\n";
  return text;
}

// The phantom's lesion and artery, each propagated with motion correction from image 0,
// fitted with the Tofts model against the artery's curve.
PkSeriesResult fitPhantomKinetics(const Phantom& phantom, std::ostream& out, std::ostream& err) {
  // A viewer of its own keeps these ROIs out of runDemo's viewer, where every ROI but the prime
  // one is counted as a copy and the outputs are drawn from.
  auto viewer = std::make_shared<ViewerController>(phantom.images);
  viewer->setDisplayedImage(0);
  StreamAlerts alerts(err);
  Host host(alerts);
  host.viewers().open(viewer);
  // Inside the lesion (radius 9) by 3 px, so that its pixels are the lesion's alone.
  const struct {
    const char* name;
    // Sizes are full diameters: 12 = 2 * (9 - 3) for the lesion, and the artery's oval likewise
    // stays 2 px inside its radius.
    Rect2D oval;
  } rois[] = {
      {"Kesto lesion", {phantom.suggestedOval.x, phantom.suggestedOval.y, 12.0, 12.0}},
      {"Kesto artery",
       {kPhantomArteryX, kPhantomArteryY, 2.0 * (kPhantomArteryRadius - 2.0), 2.0 * (kPhantomArteryRadius - 2.0)}}};
  // Takes the log of both runs and is dropped on return, so that out shows only the demo's main
  // propagation.
  std::ostringstream log;
  for (const auto& r : rois) {
    RoiPtr roi = roiOnImage(kOvalRoi, *phantom.images.front());
    roi->setROIRect(r.oval);
    roi->setName(r.name);
    // The plug-in propagates the first selected ROI of the displayed image. With the lesion still
    // selected, the second pass would propagate it again and the artery would get no copies.
    viewer->deselectAll();
    viewer->roiList()[0].push_back(roi);
    viewer->selectROI(roi, true);
    const PluginRun run = runPlugin(host, {"entireSeries", true, true, std::nullopt}, log);
    warnDoubtfulMatches(run.matches, err);
  }
  (void)out;
  PkSeriesOptions options;
  options.model = "tofts";
  // Must equal the artery's name in the table above, by which the fit is told which curve is the
  // arterial input.
  options.aifRoi = "Kesto artery";
  options.t10 = kPhantomLesionT10;
  options.aifT10 = kPhantomBloodT10;
  options.agent = "gadoterate";
  options.hematocrit = kPhantomHematocrit;
  options.baseline = kPhantomBolusImage;
  return take(fitPkSeries(*viewer, {}, options, nullptr));
}

}  // namespace

int runDemo(const std::filesystem::path& outDir, std::ostream& out, std::ostream& err) {
  // The pictures and the output folder are secured before any computing, so that a refusal here
  // costs no finished work.
  requirePictures(outDir);
  OutputFolder folder = prepareOutputFolder(outDir, err);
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
  // Motion correction and the gradient are on; the absent threshold makes propagationScript switch
  // the automatic one on.
  const PluginRun run = runPlugin(host, {"entireSeries", true, true, std::nullopt}, out);
  const PkSeriesResult kinetics = fitPhantomKinetics(phantom, out, err);
  // The fit's files are made before writeOutputs starts and join the same set, so a failure in
  // making them leaves the folder's old set in place.
  writeOutputs(folder, run.log, *viewer, take(makePkOutputs(kinetics, outDir)));
  warnDoubtfulMatches(run.matches, err);

  // How far each copy's centre lies from where the phantom's motion puts the lesion, and
  // how the match behind it was judged.
  const Point2D start = prime->centroid();
  const PhantomTruth& origin = phantom.truth[displayed];
  double worst = 0.0;
  int copies = 0, doubtful = 0;
  std::vector<std::vector<std::string>> table = {{"image", "time point", "copy centre (x, y)", "truth (x, y)",
                                                  "distance (px)", "offset", "score ratio", "confidence", "doubtful"}};
  for (std::size_t k = 0; k < viewer->roiList().size(); ++k) {
    for (const RoiPtr& roi : viewer->roiList()[k]) {
      // The source is told from its copies by pointer, as it sits in the same lists.
      if (roi == prime) continue;
      const PhantomTruth& t = phantom.truth[k];
      const Point2D c = roi->centroid();
      // The lesion's true shift since the displayed image is added to the source's own centre, so
      // an ROI drawn off the lesion's centre is not charged for that offset. With a start x of 100
      // and a true centre moving from 101 to 104, the copy is expected at 103; one found at 103.5
      // is 0.5 px off in x.
      const double tx = start.x + (t.lesionCentre.x - origin.lesionCentre.x);
      const double ty = start.y + (t.lesionCentre.y - origin.lesionCentre.y);
      const double d = std::hypot(c.x - tx, c.y - ty);
      worst = std::max(worst, d);
      ++copies;
      std::vector<std::string> row = {std::to_string(k), std::to_string(t.timePoint), pair(c.x, c.y, 1),
                                      pair(tx, ty, 1), formatFixed(d, 2)};
      // A copy without a recorded match keeps its five cells; alignedTable accepts rows of unequal
      // length.
      if (const auto& q = roi->matchQuality()) {
        doubtful += q->doubtful;
        row.insert(row.end(),
                   {"(" + std::to_string(q->dx) + ", " + std::to_string(q->dy) + ")", formatFixed(q->scoreRatio, 3),
                    formatFixed(q->confidence, 2), q->doubtful ? "yes: " + q->reason : "no"});
      }
      table.push_back(std::move(row));
    }
  }
  err << "\n" << alignedTable(table);
  err << copies << " copies on slice A of the phantom; the farthest lies " << formatFixed(worst, 2)
      << " px from the lesion's true place; " << doubtful << " doubtful.\n";

  for (const CurveKinetics& k : displayedKinetics(*viewer)) err << "\n" << describeKinetics(k);

  // How far the Tofts fit of the lesion lies from the phantom's own parameters.
  std::vector<std::vector<std::string>> fits = {
      {"ROI", "slice location", "Ktrans fitted (/min)", "truth", "ve fitted", "truth", "RMSE (mM)"}};
  std::string distances;
  for (const PkRow& r : kinetics.rows) {
    // The truth is taken for the slice of image 0, the image on which both fitted ROIs were drawn.
    const PhantomKinetics truth = phantomKinetics(phantom.truth[0].slice);
    fits.push_back({r.name, formatFixed(r.sliceLocation, 1), formatFixed(r.ktrans.value_or(NAN), 4),
                    formatFixed(truth.ktransPerMin, 4), formatFixed(r.ve.value_or(NAN), 4), formatFixed(truth.ve, 4),
                    formatFixed(r.rmse, 4)});
    // Differences are fitted minus true, so a minus sign means too low: 0.24 against a truth of
    // 0.25 gives -0.0100 /min and -4.0 %.
    distances += r.name + ": Ktrans lies " + formatFixed(*r.ktrans - truth.ktransPerMin, 4) + " /min (" +
                 formatFixed(100.0 * (*r.ktrans - truth.ktransPerMin) / truth.ktransPerMin, 1) + " %) and ve " +
                 formatFixed(*r.ve - truth.ve, 4) + " from the phantom's truth.\n";
  }
  err << "\nTofts fit against the AIF of the artery's copies (pk.csv, pk.png):\n" << alignedTable(fits) << distances;
  err << "\nOutputs in " << outDir.string() << "/\n";
  // An alert changes only the exit status; the outputs and the report are already written by now.
  return alerts.count() > 0 ? kExitAlert : kExitOk;
}

int runPhantom(const std::filesystem::path& dir, bool enhanced, std::ostream& err) {
  const Phantom phantom = makePhantom();
  DicomWriteOptions options;
  options.enhanced = enhanced;
  const Result<WrittenSeries> written = writeDicomSeries(phantom.images, dir, options);
  // Only the writer's message is kept: whatever kind of error it was, the command ends as refused.
  if (!written) fail(refused(written.error().message));
  err << "wrote " << written->files.size() << " DICOM files of series " << written->seriesUid << " to " << dir.string()
      << "/\n";
  return kExitOk;
}

}  // namespace vantrel
