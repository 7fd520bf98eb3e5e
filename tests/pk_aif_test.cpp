// The population inputs against values computed apart from this code: Parker's Eq. 1 with
// Table 1's values evaluated by Python, the published Georgiou table read here on its own,
// and Georgiou's functional form after 5 min evaluated by Python.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pk/aif.h"

namespace vantrel::pk {
namespace {

struct Point {
  double t_s, mM;
};

void expectWithinFigure(double got, double want, double t) {
  EXPECT_NEAR(got, want, 1e-4 + 0.01 * std::abs(want)) << "t = " << t << " s";
}

TEST(PkAif, ParkerIsThePublishedFormula) {
  // python3: sum of A_n/(sigma_n sqrt(2 pi)) exp(-(t-T_n)^2/(2 sigma_n^2)) + alpha exp(-beta t)/(1+exp(-s(t-tau))), t
  // in min.
  const Point expected[] = {{0, 0.080384673301978266},  {2, 0.33768267294544657},   {5, 1.8333961555068961},
                            {8, 4.8261236361284237},    {10, 6.0421584015245315},   {12, 5.4520389272864573},
                            {15, 2.7956822964719379},   {20, 1.059676684403783},    {25, 0.99670880554529218},
                            {29, 1.1543391316686888},   {35, 1.1852540799633906},   {45, 0.93949016709823852},
                            {60, 0.88718723525884946},  {90, 0.81549512421387926},  {120, 0.74960428189785611},
                            {180, 0.63336409296820007}, {300, 0.45216422484696633}, {600, 0.19471665355376944}};
  for (const Point& p : expected) expectWithinFigure(parkerBlood_mM(p.t_s), p.mM, p.t_s);
  EXPECT_EQ(parkerBlood_mM(-0.001), 0);
}

TEST(PkAif, GeorgiouIsThePublishedTableThenItsFunctionalForm) {
  std::ifstream in(VANTREL_GEORGIOU_TABLE);
  ASSERT_TRUE(in) << VANTREL_GEORGIOU_TABLE;
  std::string line;
  std::getline(in, line);
  std::vector<Point> table;
  while (std::getline(in, line)) {
    char* end = nullptr;
    const double t = std::strtod(line.c_str(), &end);
    table.push_back({t, std::strtod(end + 1, nullptr)});
  }
  ASSERT_EQ(table.size(), 3001u);
  ASSERT_NEAR(table.back().t_s, 300, 1e-9);
  for (std::size_t i = 0; i < table.size(); ++i) {
    expectWithinFigure(georgiouBlood_mM(table[i].t_s), table[i].mM, table[i].t_s);
    if (i + 1 < table.size()) {
      const double mid = (table[i].t_s + table[i + 1].t_s) / 2;
      expectWithinFigure(georgiouBlood_mM(mid), (table[i].mM + table[i + 1].mM) / 2, mid);
    }
  }
  // python3, Table 3: sum A_i exp(-m_i t) * sum over k of gamma variates x^a exp(-x/beta)/(beta^(a+1) Gamma(a+1)).
  const Point later[] = {{300.05, 0.65104246043690917}, {310, 0.63881767996938033}, {360, 0.58159223918861136},
                         {450, 0.49252383198429395},    {600, 0.37399805031156902}, {900, 0.21577333314662489}};
  for (const Point& p : later) expectWithinFigure(georgiouBlood_mM(p.t_s), p.mM, p.t_s);
  EXPECT_EQ(georgiouBlood_mM(-0.01), 0);
}

TEST(PkAif, DelayAndHematocritShiftAndScaleEachTime) {
  const std::vector<double> times = {0, 4.99, 5, 15, 65};
  const Result<std::vector<double>> c = populationAif(PopulationAif::Parker, times, 5, 0.4);
  ASSERT_TRUE(c.ok());
  const double expected[] = {0, 0, 0.080384673301978266 / 0.6, 6.0421584015245315 / 0.6, 0.88718723525884946 / 0.6};
  for (std::size_t i = 0; i < times.size(); ++i) expectWithinFigure((*c)[i], expected[i], times[i]);
  for (double h : {1.0, -0.1, 1.5, double(NAN)})
    EXPECT_FALSE(populationAif(PopulationAif::Georgiou, times, 0, h).ok()) << h;
  EXPECT_FALSE(populationAif(PopulationAif::Parker, times, INFINITY, 0).ok());
}

}  // namespace
}  // namespace vantrel::pk
