// Prints the known-truth table of docs/results.md: `known_truth_table [series per kind]
// [--enough N]` (rows short of copies to judge go on up to N times as many series; default 4).
// With `--misses`, also every missed wrong copy and every false flag, one line each;
// `--write DIR KIND NUMBER` writes that series as DICOM files into DIR and its ROI as DIR.rois.json,
// to be propagated by `vantrel propagate` or looked at in the viewer.

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "dicom/writer.h"
#include "exchange/roi_document.h"

#include "tests/known_truth.h"

int main(int argc, char** argv) {
  using namespace vantrel::truth;
  std::int32_t perKind = 12, enough = 4;
  bool misses = false, all = false;
  if (argc == 5 && std::strcmp(argv[1], "--write") == 0) {
    const TruthSeries series = makeTruthSeries(static_cast<std::size_t>(std::atoi(argv[3])), std::atoi(argv[4]));
    const auto written = vantrel::writeDicomSeries(series.viewer->pixList(), argv[2]);
    if (!written) {
      std::cerr << written.error().message << "\n";
      return 1;
    }
    vantrel::RoiDocument document;
    document.displayedImage = series.displayed;
    vantrel::DocumentRoi roi;
    roi.type = series.prime->type();
    roi.rect = series.prime->rect();
    roi.selected = true;
    document.images.push_back({series.displayed, {roi}});
    std::ofstream(std::string(argv[2]) + ".rois.json") << vantrel::formatRoiDocument(document);
    std::cout << series.kind << " " << series.number << ": " << series.viewer->pixList().size() << " images, displayed "
              << series.displayed << "\n";
    return 0;
  }
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--misses") == 0)
      misses = true;
    else if (std::strcmp(argv[k], "--enough") == 0 && k + 1 < argc)
      enough = std::atoi(argv[++k]);
    else if (std::strcmp(argv[k], "--all") == 0)
      misses = all = true;
    else
      perKind = std::atoi(argv[k]);
  }
  const Evaluation e = evaluate(perKind, enough);
  std::cout << markdownTable(e);
  if (!misses) return 0;
  for (const CopyOutcome& o : e.outcomes) {
    const bool missed = o.error > 2.0 && !o.quality.doubtful, falseFlag = o.error <= 1.0 && o.quality.doubtful;
    if (!missed && !falseFlag && !all) continue;
    std::cout << (missed         ? "missed "
                  : falseFlag    ? "false  "
                  : o.error > 2  ? "caught "
                  : o.error <= 1 ? "right  "
                                 : "middle ")
              << seriesKinds()[o.kind] << (o.gradient ? " gradient" : " raw") << " series " << o.series << " image "
              << o.image << " error " << o.error << " confidence " << o.quality.confidence << " reason '"
              << o.quality.reason << "' step '" << o.quality.stepReason << "' step ratio " << o.quality.scoreRatio
              << " prime " << o.primeCompared << " margin " << o.primeMargin << " ratio " << o.primeRatio << " chance "
              << o.primeChance << " stepconf " << o.quality.stepConfidence << "\n";
  }
  return 0;
}
