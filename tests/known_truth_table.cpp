// Prints the known-truth table of docs/results.md: `known_truth_table [series per kind]`.
// With `--misses`, also every missed wrong copy and every false flag, one line each.

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "tests/known_truth.h"

int main(int argc, char** argv) {
  using namespace vantrel::truth;
  std::int32_t perKind = 12;
  bool misses = false, all = false;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--misses") == 0)
      misses = true;
    else if (std::strcmp(argv[k], "--all") == 0)
      misses = all = true;
    else
      perKind = std::atoi(argv[k]);
  }
  const Evaluation e = evaluate(perKind);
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
