#!/usr/bin/python3
"""scipy's curve_fit on the Tofts curves that vantrel_pk_bench fits (its --write-curves
file): the plain reference a fit's time is measured against. The model is the same exact
convolution of the piecewise-linear input (each linear piece integrated in closed form),
written the way numpy code is, with the same bounds and the same first start.

  pk_scipy_bench.py CURVES.json OUT.json [--repeats N]

OUT.json is in Google Benchmark's layout (CPU microseconds per fit, the median of the
repeats, and the errors against the truth), for bench/summarize.py.
"""

import argparse
import json
import statistics
import sys
import time
from pathlib import Path

import numpy as np
from scipy.optimize import curve_fit


def tofts_model(times_s, aif_mM):
    t = np.asarray(times_s) / 60.0  # min
    c = np.asarray(aif_mM)
    dt = np.diff(t)
    ends = t[1:]
    lag = t[:, None] - ends[None, :]  # from the end of each piece to each time
    before = lag >= 0

    def model(_, ktrans, ve):
        k = ktrans / ve
        x = k * dt
        e = np.exp(-x)
        i0 = -np.expm1(-x) / x
        i1 = (i0 - e) / x
        piece = dt * (c[1:] * i0 - (c[1:] - c[:-1]) * i1)  # each piece's integral, seen from its end
        weights = np.where(before, np.exp(-k * np.where(before, lag, 0)), 0.0)
        return ktrans * weights @ piece

    return model


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("curves", type=Path)
    parser.add_argument("out", type=Path)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    data = json.loads(args.curves.read_text())
    times = np.asarray(data["times_s"])
    model = tofts_model(times, data["aif_mM"])
    curves = data["curves"]
    per_fit = []
    fits = []
    for _ in range(args.repeats):
        fits = []
        start = time.process_time()
        for curve in curves:
            p, _ = curve_fit(model, times, np.asarray(curve["tissue_mM"]), p0=[0.6, 0.2],
                             bounds=([0.0, 1e-4], [5.0, 1.0]))
            fits.append(p)
        per_fit.append((time.process_time() - start) / len(curves) * 1e6)
    dk = sorted(abs(p[0] - c["Ktrans_per_min"]) for p, c in zip(fits, curves))
    dv = sorted(abs(p[1] - c["ve"]) for p, c in zip(fits, curves))
    within = sum(abs(p[0] - c["Ktrans_per_min"]) <= 0.005 + 0.1 * c["Ktrans_per_min"] and abs(p[1] - c["ve"]) <= 0.05
                 for p, c in zip(fits, curves))
    median = statistics.median(per_fit)
    bench = {
        "name": "scipy_curve_fit_tofts/60", "run_name": "scipy_curve_fit_tofts/60", "run_type": "iteration",
        "iterations": len(curves) * args.repeats, "real_time": median, "cpu_time": median, "time_unit": "us",
        "ktrans_err_median": dk[len(dk) // 2], "ktrans_err_max": dk[-1], "ve_err_median": dv[len(dv) // 2],
        "ve_err_max": dv[-1], "within_figures": within / len(curves),
    }
    import scipy
    args.out.write_text(json.dumps({"context": {"scipy": scipy.__version__, "numpy": np.__version__,
                                                "python": sys.version.split()[0]}, "benchmarks": [bench]}, indent=1))
    print(f"scipy curve_fit, Tofts, 60 points: {median:.1f} us per fit (CPU), Ktrans error median {dk[len(dk) // 2]:.4g}"
          f" max {dk[-1]:.4g}, ve error median {dv[len(dv) // 2]:.4g} max {dv[-1]:.4g}, within the figures "
          f"{within}/{len(curves)}")


if __name__ == "__main__":
    main()
