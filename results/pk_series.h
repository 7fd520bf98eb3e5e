#pragma once

// `vantrel pk SERIES`: tracer-kinetic models fitted to the curves of a series' ROI
// families (and, with maps, to each of their pixels), written as pk.csv, pk.png and
// DICOM Parametric Maps.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/viewer_controller.h"
#include "results/output_files.h"
#include "results/pk_results.h"

namespace vantrel {

struct PkSeriesOptions {
  std::string model = "tofts";
  std::optional<std::string> aifRoi;
  std::optional<std::int32_t> aifFamily;     // the artery's family as its ROIs hold it, where a
                                             // name does not tell it (the viewer's pick); aifRoi its label
  std::optional<std::string> aifPopulation;  // parker, georgiou
  double hematocrit = 0.42;
  std::optional<double> t10;          // s
  std::vector<std::string> t1Series;  // folders of variable-flip-angle series
  std::optional<double> aifT10;       // s
  std::optional<double> r1;           // per mM per s
  std::optional<std::string> agent;
  int baseline = 1;
  bool fitDelay = false;
  std::optional<double> aifDelay;  // s after the slice location's first image
  bool maps = false;
  std::filesystem::path out;
};

/// The relaxivity of `agent` at `fieldStrength` T from the published table (plasma,
/// 37 °C), or why there is none.
Result<double> agentRelaxivity(const std::string& agent, std::optional<double> fieldStrength);

/// The agents of the table, for --help and messages.
std::string agentNames();

/// The blood T10 assumed for an artery at `fieldStrength` T (none: 1.5 T).
double bloodT10(std::optional<double> fieldStrength);

/// What was fitted: a row per family and slice location, the AIF of each location, and
/// the maps (one per parameter key, a frame per slice location) when asked.
struct PkMap {
  std::string key;  // Ktrans_per_min, ve, ...
  std::vector<double> sliceLocations;
  std::vector<std::size_t> gridImages;     // the image whose grid each frame is on
  std::vector<std::vector<float>> frames;  // NaN outside the families
};

struct PkSeriesResult {
  std::vector<PkRow> rows;
  std::vector<PkAifCurve> aifs;
  std::vector<PkMap> maps;
  std::vector<std::string> warnings;
};

/// Checks the options among themselves (refused, saying why).
Status checkPkOptions(const PkSeriesOptions& options);

/// Fits the curves of the viewer's ROI families. `t1Images`: the images of the
/// variable-flip-angle series, when T10 comes from them. Progress of the maps goes to
/// `progress` when it is set. Refused, saying why, when the series or the options do
/// not allow it.
Result<PkSeriesResult> fitPkSeries(const ViewerController& viewer, const std::vector<ImagePtr>& t1Images,
                                   const PkSeriesOptions& options, std::ostream* progress);

/// pk.csv and pk.png; an outputFailed Error naming the picture when it cannot be drawn.
Result<std::vector<OutputFile>> makePkOutputs(const PkSeriesResult& result, const std::filesystem::path& dir);

/// The names the maps of `model` (with the delay when fitted) take in DIR/maps: pk_KEY.dcm
/// and pk_KEY.png for each output key.
std::vector<std::string> pkMapNames(const std::string& model, bool fitDelay);

/// Each map as a DICOM Parametric Map, pk_KEY.dcm, and a picture of its first slice
/// location over that location's first image, pk_KEY.png.
Result<std::vector<OutputFile>> makePkMapOutputs(const PkSeriesResult& result, const ViewerController& viewer,
                                                 const std::string& model);

}  // namespace vantrel
