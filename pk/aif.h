#pragma once

// Population arterial input functions, whole blood as published, t in s from the start of
// the published curve:
//  - Parker et al., Magn Reson Med 2006;56:993, Eq. 1 with Table 1's values;
//  - Georgiou et al., Magn Reson Med, doi:10.1002/mrm.27524: the published
//    table (0-5 min every 0.1 s, pk/georgiou2018_aif_table.csv, built in) read linearly,
//    after 5 min the paper's functional form with its Table 3 values.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::pk {

enum class PopulationAif { Parker, Georgiou };

/// "parker", "georgiou".
const char* populationAifName(PopulationAif aif);
/// The AIF of a name populationAifName gives; none for any other text.
std::optional<PopulationAif> populationAifFromName(std::string_view name);

/// Parker's whole-blood concentration in mM at `t_s`; 0 for t < 0.
double parkerBlood_mM(double t_s);
/// Georgiou's whole-blood concentration in mM at `t_s`; 0 for t < 0.
double georgiouBlood_mM(double t_s);
/// Georgiou's functional form alone (Table 3), for every t >= 0; 0 for t < 0.
double georgiouFunctionalForm_mM(double t_s);
/// parkerBlood_mM or georgiouBlood_mM.
double populationBlood_mM(PopulationAif aif, double t_s);

/// Refused unless 0 <= H < 1 (and finite).
Status checkHematocrit(double hematocrit);
/// Plasma concentration of a blood concentration: Cb / (1 - H).
double plasmaFromBlood(double blood_mM, double hematocrit);

/// Cb(t - delay_s) / (1 - hematocrit) at each of `times_s` (0 for t < delay_s): the `pk aif`
/// output. Refused for a bad hematocrit or a value not finite.
Result<std::vector<double>> populationAif(PopulationAif aif, std::span<const double> times_s, double delay_s,
                                          double hematocrit);

}  // namespace vantrel::pk
