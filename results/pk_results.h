#pragma once

// What `vantrel pk` tells of a series: a row of fitted parameters per ROI family and
// slice location (pk.csv), and the curves with their fits beside the AIF (pk.png).

#include <optional>
#include <string>
#include <utility>
#include <vector>

class QImage;  // QtGui's; declared only, so that the computing parts need no Qt

namespace vantrel {

/// One fitted curve: a ROI family at one slice location.
struct PkRow {
  std::string name;   // the family's name
  std::string label;  // as the curves show it: the name, with " (2)", ... when families share it
  int family = 0;     // its number, from 1, in the order the families first appear
  double sliceLocation = 0.0;
  std::string model;
  // Each parameter the model has; none for those it lacks.
  std::optional<double> ktrans, ve, vp, fp, ps, delay;
  double rmse = 0.0;
  bool converged = false;
  int pointsUsed = 0;
  double t10 = 0.0;  // s: the value given, or the T1 map's mean over the ROI
  double r1 = 0.0;   // per mM per s
  double hematocrit = 0.0;
  std::string aif;  // "roi:NAME" or "population:parker"
  // For the picture: the concentration curve and the model fitted to it.
  std::vector<double> times, concentration, fitted;
};

/// The AIF a slice location's fits used, as drawn: plasma concentration against time.
struct PkAifCurve {
  double sliceLocation = 0.0;
  std::string label;
  std::vector<double> times, plasma;
};

/// pk.csv: the header line
/// name,family,slice_location,model,Ktrans_per_min,ve,vp,Fp_ml_per_100ml_per_min,PS_per_min,delay_s,rmse_mM,converged,points_used,t10_s,r1_per_mM_per_s,hematocrit,aif
/// then one line per row; CRLF line ends as the other tables; text cells by csvCell.
std::string formatPkCsv(const std::vector<PkRow>& rows);

/// Each row's concentration (points) with its fitted model (line), the parameters in the
/// legend, and beside them the AIF of each slice location. A null image when no picture
/// can be drawn (preparePictures).
QImage renderPkCurves(const std::vector<PkRow>& rows, const std::vector<PkAifCurve>& aifs);

/// The colour of a map's value at `t` in [0, 1] of its range (blue, green, yellow, red), as
/// 0xAARRGGBB.
unsigned parameterMapColour(double t);

/// The range a map is shown in: 0 (or its 2nd percentile when that is below 0) to its
/// 98th percentile, of its finite values.
std::pair<double, double> mapDisplayRange(const std::vector<float>& values);

/// A parameter map over its image: the image in grey (its 1st to 99.5th percentile), the
/// map's finite pixels in colour from `lo` to `hi`, and a colour bar labelled `label`.
/// `map` holds width x height values of the image's grid, NaN where there is none.
QImage renderMapPicture(const float* image, const float* map, int width, int height, double lo, double hi,
                        const std::string& label, const std::string& title);

}  // namespace vantrel
