#!/usr/bin/python3
"""The curve-level commands `vantrel pk fit|t1|concentration|aif` held, from outside, to the
interface other programs call them by. Every expected value is computed here with numpy from
the published models: tissue curves by a fine-grid numerical convolution of the linearly
interpolated plasma input, Parker's AIF from its formula, Georgiou's from its table and
functional form, the spoiled gradient echo equation and the signal-to-concentration formula.

usage: pk_interface_test.py VANTREL WORKDIR GEORGIOU_TABLE_CSV
"""
import concurrent.futures
import json
import math
import os
import shutil
import subprocess
import sys

import numpy as np

VANTREL, WORK, GEORGIOU_CSV = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)
    return ok


def _no_constants(name):
    raise ValueError(f"not a finite number: {name}")


def finite_json(value):
    """True when every number in a parsed JSON value is finite."""
    if isinstance(value, dict):
        return all(finite_json(v) for v in value.values())
    if isinstance(value, list):
        return all(finite_json(v) for v in value)
    if isinstance(value, float):
        return math.isfinite(value)
    return True


def run(*args):
    p = subprocess.run([VANTREL, "pk", *args], capture_output=True, text=True)
    return p


def ok_json(*args):
    """Runs a command that must succeed; its JSON object (None when it did not)."""
    p = run(*args)
    what = "vantrel pk " + " ".join(args)
    if not check(p.returncode == 0, f"{what}: status {p.returncode}\n{p.stderr}"):
        return None
    try:
        out = json.loads(p.stdout, parse_constant=_no_constants)
    except ValueError as e:
        check(False, f"{what}: stdout is not strict JSON ({e}): {p.stdout!r}")
        return None
    check(isinstance(out, dict), f"{what}: not one JSON object")
    check(finite_json(out), f"{what}: a number that is not finite: {p.stdout}")
    check(p.stdout.strip().count("\n") == 0, f"{what}: more than one line on stdout")
    return out


def refused(what, *args):
    p = run(*args)
    line = p.stderr.strip()
    check(p.returncode == 1, f"{what}: status {p.returncode}, expected 1 (stderr {p.stderr!r})")
    check(p.stdout == "", f"{what}: stdout not empty on refusal: {p.stdout!r}")
    check(line != "" and "\n" not in line, f"{what}: stderr is not one line: {p.stderr!r}")


def write_csv(name, times, values, header="time_s,concentration_mM", extra=None):
    path = os.path.join(WORK, name)
    with open(path, "w") as f:
        if header is not None:
            f.write(header + "\n")
        for i, (t, c) in enumerate(zip(times, values)):
            f.write(f"{float(t)!r},{float(c)!r}" + (f",{extra[i]}" if extra else "") + "\n")
    return path


def csv_list(values):
    return ",".join(repr(float(v)) for v in values)


# --- Population AIFs -----------------------------------------------------------------------

def parker_blood(t_s):
    """Parker et al., Magn Reson Med 2006;56:993, Eq. 1 with Table 1; t in min inside."""
    t = np.asarray(t_s, float) / 60.0
    out = np.zeros_like(t)
    for a, tn, sig in ((0.809, 0.17046, 0.0563), (0.330, 0.365, 0.132)):
        out += a / (sig * math.sqrt(2 * math.pi)) * np.exp(-((t - tn) ** 2) / (2 * sig**2))
    out += 1.050 * np.exp(-0.1685 * t) / (1 + np.exp(-38.078 * (t - 0.483)))
    return out


GEORGIOU = np.loadtxt(GEORGIOU_CSV, delimiter=",", skiprows=1)


def georgiou_form(t_s):
    """Georgiou et al.'s functional form with its Table 3 values (t in min), gamma variates
    in logarithms."""
    t = t_s / 60.0
    if t <= 0:
        return 0.0
    alpha, beta, tau = 5.26, 0.032, 0.129
    exps = sum(a * math.exp(-m * t) for a, m in ((0.37, 0.11), (0.33, 1.17), (10.06, 16.02)))
    total, k = 0.0, 0
    while t > k * tau:
        x = t - k * tau
        a = (k + 1) * alpha + k
        total += math.exp(a * math.log(x) - x / beta - (a + 1) * math.log(beta) - math.lgamma(a + 1))
        k += 1
    return exps * total


def georgiou_blood(t_s):
    t = np.asarray(t_s, float)
    out = np.interp(t, GEORGIOU[:, 0], GEORGIOU[:, 1])
    out[t < 0] = 0.0
    for i in np.nonzero(t > GEORGIOU[-1, 0])[0]:
        out[i] = georgiou_form(t[i])
    return out


def check_aif():
    check(abs(parker_blood([0.0])[0] - 0.0804) < 5e-5, "this test's Parker formula: Cb(0) is not 0.0804 mM")
    times = np.array([0.0, 0.37, 1.23, 5.0, 10.2, 10.25, 17.0, 29.99, 60.0, 119.5, 299.95, 300.0, 300.04, 301.0,
                      333.3, 420.0, 600.0, 900.0])
    for pop, blood in (("parker", parker_blood), ("georgiou", georgiou_blood)):
        for delay, hct in ((0.0, None), (2.7, 0.42), (-4.5, 0.0), (12.0, 0.999)):
            args = ["aif", "--population", pop, "--times", csv_list(times)]
            if delay:
                args.append(f"--delay={delay!r}")
            if hct is not None:
                args += ["--hematocrit", repr(hct)]
            out = ok_json(*args)
            if out is None:
                continue
            got = np.array(out.get("concentration_mM", []), float)
            shifted = times - delay
            want = np.where(shifted < 0, 0.0, blood(np.maximum(shifted, 0.0))) / (1 - (hct or 0.0))
            if check(got.shape == want.shape, f"pk aif {pop}: {got.size} values for {want.size} times"):
                bad = np.abs(got - want) > 1e-4 + 0.01 * np.abs(want)
                check(not bad.any(), f"pk aif {pop} delay {delay} hct {hct}: at t = {times[bad]} got "
                      f"{got[bad]}, expected {want[bad]}")
    # Negative times in any order, with the option's = form.
    out = ok_json("aif", "--population=parker", "--times=30,-10,0,15")
    if out is not None:
        want = np.array([parker_blood([30.0])[0], 0.0, 0.0804, parker_blood([15.0])[0]])
        check(np.allclose(out["concentration_mM"], want, rtol=0.01, atol=1e-4),
              f"pk aif with negative times: {out['concentration_mM']}, expected {want}")
    # The functional form alone lies beyond the figure from the table at some of those times
    # (the first 20 s), so the check tells the table from the form.
    table = np.interp(times, GEORGIOU[:, 0], GEORGIOU[:, 1])
    form = np.array([georgiou_form(t) for t in times])
    check((np.abs(form - table) > 1e-4 + 0.01 * table)[times <= 300].any(),
          "this test: Georgiou's form should lie beyond the figure from its table early on")
    for h in ("1", "1.5", "-0.1"):
        refused(f"pk aif --hematocrit {h}", "aif", "--population", "parker", "--times", "0,10",
                f"--hematocrit={h}")
    refused("pk aif of an unknown population", "aif", "--population", "weinmann", "--times", "0,10")
    refused("pk aif without times", "aif", "--population", "parker")
    p = run("aif", "--population", "parker", "--times", "0, 10")
    if p.returncode == 0:
        check(json.loads(p.stdout) == ok_json("aif", "--population", "parker", "--times", "0,10"),
              "pk aif: a list with a space misread")
    else:
        refused("pk aif with a space in its list", "aif", "--population", "parker", "--times", "0, 10")


# --- T1 and concentration ------------------------------------------------------------------

def golden(f, lo, hi, n=120):
    """The minimum of a unimodal f on [lo, hi] by golden-section search."""
    g = (math.sqrt(5) - 1) / 2
    for _ in range(n):
        a, b = hi - g * (hi - lo), lo + g * (hi - lo)
        if f(a) < f(b):
            hi = b
        else:
            lo = a
    return (lo + hi) / 2


def spgr(s0, r1, tr, angles_deg):
    a = np.radians(angles_deg)
    e1 = math.exp(-tr * r1)
    return s0 * np.sin(a) * (1 - e1) / (1 - e1 * np.cos(a))


def t1_least_squares(angles, tr, signals):
    """The unweighted least-squares (R1, S0) of the signals: S0 is linear for a given R1, R1
    is found on a log grid and then refined by golden section."""
    def cost(r1):
        shape = spgr(1.0, r1, tr, angles)
        s0 = max(0.0, shape @ signals / (shape @ shape))
        return np.sum((s0 * shape - signals) ** 2), s0
    grid = np.exp(np.linspace(math.log(1e-3), math.log(1e3), 4000))
    i = int(np.argmin([cost(r)[0] for r in grid]))
    r1 = golden(lambda r: cost(r)[0], grid[max(i - 1, 0)], grid[min(i + 1, grid.size - 1)], 200)
    return r1, cost(r1)[1]


def check_t1():
    rng = np.random.default_rng(11)
    cases = [  # angles, TR, R1, S0, relative noise
        ([2, 10], 0.005, 1.0, 3000.0, 0.0), ([2, 5, 10, 15, 20], 0.004, 0.35, 800.0, 0.0),
        ([3, 8, 15, 25, 90], 0.0075, 2.5, 1200.0, 0.0), ([2, 10, 20], 0.005, 0.7, 2000.0, 0.002),
        ([2, 5, 10, 15, 20], 0.0045, 1.6, 500.0, 0.002), ([4, 12, 30], 0.01, 0.25, 100.0, 0.002)]
    for angles, tr, r1, s0, noise in cases:
        signals = spgr(s0, r1, tr, angles)
        signals = signals + rng.normal(0, noise * signals.max(), signals.size)
        out = ok_json("t1", "--flip-angles", csv_list(angles), f"--tr={tr!r}", "--signals", csv_list(signals))
        if out is None:
            continue
        what = f"pk t1 angles {angles} TR {tr} R1 {r1} noise {noise}"
        if not check({"R1_per_s", "S0", "converged"} <= out.keys(), f"{what}: keys {list(out)}"):
            continue
        check(out["converged"] is True, f"{what}: not converged")
        check(abs(out["R1_per_s"] - r1) <= 0.05 + 0.05 * r1, f"{what}: R1 {out['R1_per_s']}")
        if noise == 0:
            check(abs(out["R1_per_s"] - r1) <= 1e-4 * r1 and abs(out["S0"] - s0) <= 1e-4 * s0,
                  f"{what}: R1 {out['R1_per_s']}, S0 {out['S0']} of exact signals")
        else:  # the least-squares optimum on the signals as given, not a linearised fit
            r1_ls, s0_ls = t1_least_squares(angles, tr, signals)
            check(abs(out["R1_per_s"] - r1_ls) <= 1e-5 * r1_ls and abs(out["S0"] - s0_ls) <= 1e-5 * s0_ls,
                  f"{what}: R1 {out['R1_per_s']}, S0 {out['S0']}; least squares gives {r1_ls}, {s0_ls}")
    good = ["--tr", "0.005"]
    for what, angles, signals, extra in (
            ("one flip angle", "10", "100", good), ("counts differ", "2,10,20", "100,200", good),
            ("TR 0", "2,10", "100,200", ["--tr", "0"]), ("TR < 0", "2,10", "100,200", ["--tr=-0.005"]),
            ("angle 0", "0,10", "100,200", good), ("angle > 90", "10,90.5", "100,200", good),
            ("negative angle", "-5,10", "100,200", good)):
        refused(f"pk t1 {what}", "t1", f"--flip-angles={angles}", "--signals", signals, *extra)


def concentration(signals, alpha_deg, tr, t10, r1, n):
    a = math.radians(alpha_deg)
    sb = np.mean(signals[:n])
    e10 = math.exp(-tr / t10)
    s0 = sb * (1 - e10 * math.cos(a)) / (math.sin(a) * (1 - e10))
    e1 = (s0 * math.sin(a) - signals) / (s0 * math.sin(a) - signals * math.cos(a))
    return (-np.log(e1) / tr - 1 / t10) / r1


def check_concentration():
    rng = np.random.default_rng(5)
    for alpha, tr, t10, r1, n in ((15, 0.005, 1.4, 4.5, 3), (30, 0.0035, 0.8, 3.4, 1), (90, 0.01, 2.0, 5.0, 5)):
        signals = np.concatenate([100 + rng.normal(0, 1.0, 5), [180.0, 240.0, 150.0, 97.0, 120.0]])
        out = ok_json("concentration", "--signals", csv_list(signals), "--flip-angle", str(alpha),
                      "--tr", repr(tr), "--t10", repr(t10), "--r1", repr(r1), f"--baseline={n}")
        if out is None:
            continue
        got, want = np.array(out.get("concentration_mM", []), float), concentration(signals, alpha, tr, t10, r1, n)
        what = f"pk concentration alpha {alpha} baseline {n}"
        if check(got.shape == want.shape, f"{what}: {got.size} values for {want.size} signals"):
            check(np.all(np.abs(got - want) <= 1e-5 + 1e-5 * np.abs(want)), f"{what}: {got}, expected {want}")
            check(want.min() < 0, "this test: a signal below baseline should give a negative concentration")
    common = ["--flip-angle", "15", "--tr", "0.005", "--t10", "1.4", "--r1", "4.5"]
    ok_json("concentration", "--signals", "100,101,99", *common, "--baseline", "3")  # N = every signal
    for what, signals, n in (("baseline 0", "100,101,99,180", "0"), ("baseline beyond the signals", "100,101,99", "4"),
                             ("baseline signal 0", "0,0,99,180", "2"), ("baseline signal < 0", "-5,-6,99", "2"),
                             ("E1 <= 0", "100,101,99,1070", "3")):
        refused(f"pk concentration {what}", "concentration", "--signals=" + signals, *common, "--baseline", n)


# --- Models and fits -----------------------------------------------------------------------

KEYS = {"tofts": ["Ktrans_per_min", "ve"], "extended-tofts": ["Ktrans_per_min", "ve", "vp"],
        "patlak": ["Ktrans_per_min", "vp"], "2cxm": ["Fp_ml_per_100ml_per_min", "PS_per_min", "ve", "vp"],
        "2cum": ["Fp_ml_per_100ml_per_min", "PS_per_min", "vp"]}


def tolerance(key, true):
    if key in ("Ktrans_per_min", "PS_per_min"):
        return 0.005 + 0.1 * abs(true)
    if key == "Fp_ml_per_100ml_per_min":
        return 5 + 0.1 * abs(true)
    return {"ve": 0.05, "vp": 0.025, "delay_s": 1.0}[key]


def kernel(model, p, s_min):
    """The impulse response (per min) at s_min minutes, and the vp·Cp(t) weight beside it."""
    if model in ("tofts", "extended-tofts"):
        k, ve = p["Ktrans_per_min"], p["ve"]
        return k * np.exp(-(k / ve) * s_min), p.get("vp", 0.0)
    if model == "patlak":
        return np.full_like(s_min, p["Ktrans_per_min"]), p["vp"]
    fp, ps, vp = p["Fp_ml_per_100ml_per_min"] / 100, p["PS_per_min"], p["vp"]
    if model == "2cum":
        e = ps / (fp + ps)
        return fp * (e + (1 - e) * np.exp(-(fp + ps) * s_min / vp)), 0.0
    ve = p["ve"]
    a = (fp + ps) / vp + ps / ve
    root = math.sqrt(a * a - 4 * fp * ps / (vp * ve))
    kp, km = (a + root) / 2, (a - root) / 2
    amp = (fp / vp - km) / (kp - km)
    return fp * (amp * np.exp(-kp * s_min) + (1 - amp) * np.exp(-km * s_min)), 0.0


def cp_at(aif_t, aif_c, t):
    """The plasma input between samples: linear, 0 before the first, the last value after."""
    return np.where(t < aif_t[0], 0.0, np.interp(t, aif_t, aif_c))


def model_curve(model, p, aif_t, aif_c, times, delay=0.0, dt=0.01):
    """C at the given times by a trapezoidal convolution on a grid of dt seconds that starts
    where the delayed input starts (so its step from 0 to its first value lies on the grid)."""
    start = aif_t[0] + delay
    n = max(int(math.ceil((times.max() - start) / dt)) + 2, 2)
    u = start + dt * np.arange(n)
    cp = np.interp(np.maximum(u - delay, aif_t[0]), aif_t, aif_c)
    h, vp = kernel(model, p, dt * np.arange(n) / 60.0)
    size = 1 << int(math.ceil(math.log2(2 * n)))
    full = np.fft.irfft(np.fft.rfft(cp, size) * np.fft.rfft(h, size), size)[:n]
    conv = (full - 0.5 * (cp[0] * h + cp * h[0])) * dt / 60.0
    conv[0] = 0.0
    out = np.interp(times, u, conv, left=0.0)
    return out + vp * cp_at(aif_t, aif_c, times - delay)


def rmse(a, b):
    return math.sqrt(np.mean((a - b) ** 2))


def cramer_rao(model, p, aif_t, aif_c, times, delay, fit_delay, sigma):
    """Standard errors of the parameters (and delay) from the model's Jacobian at the truth."""
    keys = KEYS[model] + (["delay_s"] if fit_delay else [])
    cols = []
    for key in keys:
        value = delay if key == "delay_s" else p[key]
        step = 0.01 if key == "delay_s" else 1e-4 * max(abs(value), 1e-2)
        curves = []
        for v in (value - step, value + step):
            q = dict(p)
            d = delay
            if key == "delay_s":
                d = v
            else:
                q[key] = v
            curves.append(model_curve(model, q, aif_t, aif_c, times, d))
        cols.append((curves[1] - curves[0]) / (2 * step))
    j = np.array(cols).T
    try:
        cov = sigma**2 * np.linalg.inv(j.T @ j)
    except np.linalg.LinAlgError:
        return {k: math.inf for k in keys}
    return {k: math.sqrt(max(cov[i, i], 0.0)) for i, k in enumerate(keys)}


def fit(model, tissue_path, aif_path, fit_delay):
    args = ["fit", "--model", model, "--tissue", tissue_path, "--aif", aif_path]
    return ok_json(*args + (["--fit-delay"] if fit_delay else []))


def check_keys(what, model, out, fit_delay):
    want = set(KEYS[model]) | {"rmse_mM", "converged"} | ({"delay_s"} if fit_delay else set())
    ok = check(want <= out.keys(), f"{what}: keys {sorted(out)} lack {sorted(want - out.keys())}")
    if not fit_delay:
        ok &= check("delay_s" not in out, f"{what}: delay_s output without --fit-delay")
    ok &= check(isinstance(out.get("converged"), bool), f"{what}: converged is not a bool")
    return ok


PARAMETER_SETS = [
    ("tofts", {"Ktrans_per_min": 0.05, "ve": 0.1}), ("tofts", {"Ktrans_per_min": 0.25, "ve": 0.3}),
    ("tofts", {"Ktrans_per_min": 1.2, "ve": 0.6}),
    ("extended-tofts", {"Ktrans_per_min": 0.1, "ve": 0.2, "vp": 0.02}),
    ("extended-tofts", {"Ktrans_per_min": 0.6, "ve": 0.45, "vp": 0.1}),
    ("patlak", {"Ktrans_per_min": 0.02, "vp": 0.05}), ("patlak", {"Ktrans_per_min": 0.15, "vp": 0.2}),
    ("2cxm", {"Fp_ml_per_100ml_per_min": 40.0, "PS_per_min": 0.15, "ve": 0.3, "vp": 0.08}),
    ("2cxm", {"Fp_ml_per_100ml_per_min": 120.0, "PS_per_min": 0.6, "ve": 0.4, "vp": 0.15}),
    ("2cum", {"Fp_ml_per_100ml_per_min": 30.0, "PS_per_min": 0.1, "vp": 0.05}),
    ("2cum", {"Fp_ml_per_100ml_per_min": 90.0, "PS_per_min": 0.4, "vp": 0.12}),
]
SAMPLINGS = [(0.5, 60.0), (1.0, 180.0), (2.0, 300.0), (5.0, 600.0)]
NOISES = [0.001, 0.01, 0.02]
HCT = 0.42


def plasma_parker(times):
    return parker_blood(times) / (1 - HCT)


def accuracy_cases():
    """(model, params, tissue times, delay, noise, --fit-delay) over the figures' range."""
    cases = []
    for i, (model, p) in enumerate(PARAMETER_SETS):
        for j, (step, duration) in enumerate(SAMPLINGS):
            times = np.arange(0.0, duration + step / 2, step)
            cases.append((model, p, times, 0.0, 0.0, False))
            cases.append((model, p, times, 5.0, 0.0, True))
            noise = NOISES[(i + j) % 3]
            cases.append((model, p, times, 5.0 if (i + j) % 2 else 0.0, noise, (i + j) % 2 == 1 or j == 0))
        # Noise-free beyond the figures' grid: few points, many points, delays of either sign
        # near the bounds.
        for step, duration, delay in ((5.0, 60.0, 5.0), (0.5, 600.0, 0.0), (1.0, 180.0, -9.3), (1.0, 180.0, 9.6)):
            cases.append((model, p, np.arange(0.0, duration + step / 2, step), delay, 0.0, delay != 0))
    return cases


def judge_fit(case, index):
    model, p, times, delay, noise, fit_delay = case
    # Parker's curve starts at 0.08 mM, a step the cost takes as the delay moves a tissue time
    # across it; the AIF's samples lie between the tissue's so that no fit sits on that edge.
    aif_t = np.arange(0.25, times.max() + 20.0, 0.5)
    aif_c = plasma_parker(aif_t)
    clean = model_curve(model, p, aif_t, aif_c, times, delay)
    rng = np.random.default_rng(1000 + index)
    tissue = clean + rng.normal(0.0, noise, times.size) if noise else clean
    tissue_path = write_csv(f"tissue{index}.csv", times, tissue)
    aif_path = write_csv(f"aif{index}.csv", aif_t, aif_c)
    return case, tissue, aif_t, aif_c, fit(model, tissue_path, aif_path, fit_delay)


def check_accuracy():
    cases = accuracy_cases()
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = list(pool.map(judge_fit, cases, range(len(cases))))
    judged, excused = 0, 0
    for (model, p, times, delay, noise, fit_delay), tissue, aif_t, aif_c, out in results:
        what = (f"pk fit {model} {p} step {times[1] - times[0]} s to {times[-1]:.0f} s, delay {delay}, "
                f"noise {noise}{' --fit-delay' if fit_delay else ''}")
        if out is None or not check_keys(what, model, out, fit_delay):
            continue
        fitted_delay = out.get("delay_s", 0.0)
        fitted = {k: out[k] for k in KEYS[model]}
        peak = np.abs(tissue).max()
        # The reported rmse is that of the reported parameters under the published model.
        own = rmse(model_curve(model, fitted, aif_t, aif_c, times, fitted_delay), tissue)
        check(abs(own - out["rmse_mM"]) <= 2e-5 * peak + 1e-3 * own,
              f"{what}: rmse_mM {out['rmse_mM']}, the model at the reported values gives {own}")
        truth = dict(p, delay_s=delay)
        truth_cost = rmse(model_curve(model, p, aif_t, aif_c, times, delay if fit_delay else 0.0), tissue)
        check(out["rmse_mM"] <= truth_cost * (1 + 1e-6) + 1e-6 * peak,
              f"{what}: rmse_mM {out['rmse_mM']} above the truth's {truth_cost}")
        if noise == 0:
            check(out["converged"] is True, f"{what}: not converged")
            check(out["rmse_mM"] <= 5e-5 * peak, f"{what}: noise-free rmse_mM {out['rmse_mM']} (peak {peak})")
            se = {k: 0.0 for k in truth}
        else:
            se = cramer_rao(model, p, aif_t, aif_c, times, delay, fit_delay, noise)
        for key, value in fitted.items() | ({("delay_s", fitted_delay)} if fit_delay else set()):
            tol = tolerance(key, truth[key])
            if 4 * se[key] > tol:
                excused += 1
                if os.environ.get("PK_SHOW_EXCUSED"):
                    print(f"excused: {what}: {key} {value}, true {truth[key]}, error {se[key]:.3g}, figure {tol:.3g}")
                continue
            judged += 1
            check(abs(value - truth[key]) <= tol, f"{what}: {key} {value}, true {truth[key]} (± {tol})")
    print(f"accuracy: {len(cases)} fits, {judged} estimates held to the figures, {excused} left to the optimum "
          "(4 Cramér–Rao errors beyond the figure)")


def check_cramer_rao_reasoning():
    """The accuracy check excuses an estimate from its figure where four Cramér–Rao errors
    exceed it. That holds when the fits reach the least-squares optimum, whose spread is then
    the Cramér–Rao error (no unbiased estimate does better): repeated noisy fits must spread
    as the errors say, both where the figure is held and where it is excused (there a few
    percent of any fitter's estimates fall outside it)."""
    cases = [("tofts", {"Ktrans_per_min": 0.25, "ve": 0.3}, 0.5, 60.0, 0.02, 0.0),
             ("2cxm", {"Fp_ml_per_100ml_per_min": 40.0, "PS_per_min": 0.15, "ve": 0.3, "vp": 0.08}, 2.0, 300.0,
              0.01, 0.0),
             ("2cum", {"Fp_ml_per_100ml_per_min": 30.0, "PS_per_min": 0.1, "vp": 0.05}, 2.0, 300.0, 0.02, 5.0)]
    repeats = 32
    for model, p, step, duration, noise, delay in cases:
        fit_delay = delay != 0
        times = np.arange(0.0, duration + step / 2, step)
        aif_t = np.arange(0.25, duration + 20.0, 0.5)
        aif_c = plasma_parker(aif_t)
        clean = model_curve(model, p, aif_t, aif_c, times, delay)
        errors = cramer_rao(model, p, aif_t, aif_c, times, delay, fit_delay, noise)
        aif_path = write_csv(f"cr_aif_{model}.csv", aif_t, aif_c)
        rng = np.random.default_rng(77)
        paths = [write_csv(f"cr_{model}_{r}.csv", times, clean + rng.normal(0, noise, times.size))
                 for r in range(repeats)]
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            outs = [o for o in pool.map(lambda path: fit(model, path, aif_path, fit_delay), paths) if o is not None]
        truth = dict(p, delay_s=delay)
        for key, se in errors.items():
            values = np.array([o[key] for o in outs])
            spread = values.std(ddof=1)
            tol = tolerance(key, truth[key])
            check(0.6 * se <= spread <= 1.6 * se,
                  f"pk fit {model} repeated with noise {noise}: {key} spread {spread}, Cramér–Rao error {se}")
            print(f"Cramér–Rao: {model} {key}: spread {spread:.3g} over {values.size} fits, error {se:.3g}, "
                  f"figure {tol:.3g} ({'excused' if 4 * se > tol else 'held'}), "
                  f"{int(np.sum(np.abs(values - truth[key]) > tol))} outside it")


def check_reference_grid():
    """This test's own convolution: halving its grid changes C by far less than the 0.1 % of
    the peak the models must reach."""
    aif_t = np.arange(0.0, 320.0, 0.5)
    aif_c = plasma_parker(aif_t)
    times = np.arange(0.0, 300.0, 1.7)
    for model, p in PARAMETER_SETS:
        a = model_curve(model, p, aif_t, aif_c, times, 3.3, dt=0.01)
        b = model_curve(model, p, aif_t, aif_c, times, 3.3, dt=0.005)
        check(np.abs(a - b).max() <= 1e-6 * np.abs(a).max(), f"this test's {model} convolution grid too coarse")


def check_clocks_and_inputs():
    """Tissue and AIF on different clocks, neither starting at 0; the AIF starting with a
    non-zero value after the tissue starts and ending before it ends; the delay's sign."""
    model, p = "extended-tofts", {"Ktrans_per_min": 0.3, "ve": 0.25, "vp": 0.05}
    aif_t = np.arange(17.0, 200.0, 0.7)
    aif_c = plasma_parker(aif_t - 10.0)  # already 0.5 mM or more at its first sample
    times = np.arange(3.0, 301.0, 3.1)  # starts before the AIF, ends 100 s after it
    for delay, fit_delay in ((0.0, False), (4.237, True), (-3.06, True)):
        tissue = model_curve(model, p, aif_t, aif_c, times, delay)
        what = f"pk fit on different clocks, delay {delay}"
        out = fit(model, write_csv("clock_tissue.csv", times, tissue), write_csv("clock_aif.csv", aif_t, aif_c),
                  fit_delay)
        if out is None or not check_keys(what, model, out, fit_delay):
            continue
        check(out["rmse_mM"] <= 5e-5 * tissue.max(), f"{what}: rmse_mM {out['rmse_mM']} of a noise-free curve")
        for key in KEYS[model]:
            check(abs(out[key] - p[key]) <= 1e-3 * max(p[key], 0.01), f"{what}: {key} {out[key]}, true {p[key]}")
        if fit_delay:
            check(abs(out["delay_s"] - delay) <= 0.05, f"{what}: delay_s {out['delay_s']}")
    # No hematocrit inside pk fit: the tissue made from Cp = Cb/(1 - H) gives the truth with
    # that Cp, and the whole-blood curve gives Ktrans scaled by 1/(1 - H).
    p = {"Ktrans_per_min": 0.2, "ve": 0.35}
    aif_t = np.arange(0.0, 300.0, 1.0)
    times = np.arange(0.0, 300.0, 2.0)
    tissue_path = write_csv("hct_tissue.csv", times, model_curve("tofts", p, aif_t, plasma_parker(aif_t), times))
    out = fit("tofts", tissue_path, write_csv("hct_blood.csv", aif_t, parker_blood(aif_t)), False)
    if out is not None:
        check(abs(out["Ktrans_per_min"] - 0.2 / (1 - HCT)) <= 1e-3 and abs(out["ve"] - 0.35 / (1 - HCT)) <= 1e-3,
              f"pk fit with a whole-blood AIF: {out} (a hematocrit applied inside?)")


def check_bounds():
    """Curves whose best fit lies on a bound: the fit stays inside and reaches the constrained
    optimum, found here by a one-dimensional search along the bound."""
    aif_t = np.arange(0.0, 320.0, 1.0)
    aif_c = plasma_parker(aif_t)
    times = np.arange(0.0, 300.0, 2.0)

    def tofts_cost(k, ve, tissue):
        return rmse(model_curve("tofts", {"Ktrans_per_min": k, "ve": ve}, aif_t, aif_c, times), tissue)

    # ve above 1: the fit holds ve at 1, Ktrans at its best for ve = 1.
    tissue = model_curve("tofts", {"Ktrans_per_min": 0.3, "ve": 1.6}, aif_t, aif_c, times)
    out = fit("tofts", write_csv("b_ve.csv", times, tissue), write_csv("b_aif.csv", aif_t, aif_c), False)
    if out is not None:
        best_k = golden(lambda k: tofts_cost(k, 1.0, tissue), 0.0, 5.0)
        check(abs(out["ve"] - 1.0) <= 1e-6, f"pk fit tofts beyond ve's bound: ve {out['ve']}")
        check(out["rmse_mM"] <= tofts_cost(best_k, 1.0, tissue) * (1 + 1e-4) + 1e-9,
              f"pk fit tofts beyond ve's bound: rmse {out['rmse_mM']}, at ve 1 the best is "
              f"{tofts_cost(best_k, 1.0, tissue)} (Ktrans {best_k})")
    # Ktrans above 5: held at 5, ve at its best for Ktrans = 5.
    tissue = model_curve("tofts", {"Ktrans_per_min": 8.0, "ve": 0.5}, aif_t, aif_c, times)
    out = fit("tofts", write_csv("b_k.csv", times, tissue), write_csv("b_aif.csv", aif_t, aif_c), False)
    if out is not None:
        best_ve = golden(lambda ve: tofts_cost(5.0, ve, tissue), 0.01, 1.0)
        check(abs(out["Ktrans_per_min"] - 5.0) <= 1e-6, f"pk fit tofts beyond Ktrans' bound: {out}")
        check(out["rmse_mM"] <= tofts_cost(5.0, best_ve, tissue) * (1 + 1e-4) + 1e-9,
              f"pk fit tofts beyond Ktrans' bound: rmse {out['rmse_mM']}, at Ktrans 5 the best is "
              f"{tofts_cost(5.0, best_ve, tissue)} (ve {best_ve})")
    # A falling curve: Ktrans held at 0 (ve then plays no part).
    tissue = -0.2 * model_curve("tofts", {"Ktrans_per_min": 0.3, "ve": 0.3}, aif_t, aif_c, times)
    out = fit("tofts", write_csv("b_neg.csv", times, tissue), write_csv("b_aif.csv", aif_t, aif_c), False)
    if out is not None:
        check(out["Ktrans_per_min"] == 0.0 or abs(out["Ktrans_per_min"]) <= 1e-9,
              f"pk fit tofts of a falling curve: Ktrans {out['Ktrans_per_min']}")
        check(0 <= out["ve"] <= 1, f"pk fit tofts of a falling curve: ve {out['ve']} outside [0, 1]")
        check(abs(out["rmse_mM"] - rmse(tissue, 0 * tissue)) <= 1e-6, f"pk fit tofts of a falling curve: {out}")
    # Plasma below zero: vp held at 0 in the extended model, the rest as Tofts' best.
    base = {"Ktrans_per_min": 0.25, "ve": 0.3}
    tissue = model_curve("tofts", base, aif_t, aif_c, times) - 0.03 * cp_at(aif_t, aif_c, times)
    out = fit("extended-tofts", write_csv("b_vp.csv", times, tissue), write_csv("b_aif.csv", aif_t, aif_c), False)
    if out is not None:
        check(abs(out["vp"]) <= 1e-9, f"pk fit extended-tofts wanting vp < 0: vp {out['vp']}")
        check(out["Ktrans_per_min"] >= 0 and 0 <= out["ve"] <= 1, f"pk fit extended-tofts wanting vp < 0: {out}")
    # A bolus 15 s late: the delay is held at 10 s.
    tissue = model_curve("tofts", base, aif_t, aif_c, times, 15.0)
    out = fit("tofts", write_csv("b_delay.csv", times, tissue), write_csv("b_aif.csv", aif_t, aif_c), True)
    if out is not None:
        check(9.9 <= out["delay_s"] <= 10.0, f"pk fit tofts of a bolus 15 s late: delay_s {out['delay_s']}")
    # Fits never leave their bounds and give finite numbers, whatever the curve (noise, a
    # flat tissue curve, a flat input).
    rng = np.random.default_rng(3)
    noise_path = write_csv("b_noise.csv", times, rng.normal(0, 0.05, times.size))
    zero_path = write_csv("b_zero.csv", times, 0 * times)
    box = {"Ktrans_per_min": (0, 5), "ve": (0, 1), "vp": (0, 1), "Fp_ml_per_100ml_per_min": (0, 200),
           "PS_per_min": (0, 5), "delay_s": (-10, 10)}
    aif_path = write_csv("b_aif.csv", aif_t, aif_c)
    for model in KEYS:
        for what, tissue_path, input_path in (("noise", noise_path, aif_path), ("a flat curve", zero_path, aif_path),
                                              ("a flat input", noise_path, zero_path)):
            out = fit(model, tissue_path, input_path, True)
            if out is not None and check_keys(f"pk fit {model} of {what}", model, out, True):
                for key in KEYS[model] + ["delay_s"]:
                    lo, hi = box[key]
                    check(lo <= out[key] <= hi, f"pk fit {model} of {what}: {key} {out[key]} outside [{lo}, {hi}]")


def check_csv_rules():
    aif_t = np.arange(0.0, 200.0, 1.0)
    aif_c = plasma_parker(aif_t)
    aif = write_csv("c_aif.csv", aif_t, aif_c)
    times = np.arange(0.0, 200.0, 4.0)
    p = {"Ktrans_per_min": 0.2, "ve": 0.3}
    tissue = model_curve("tofts", p, aif_t, aif_c, times) - 0.004  # below 0 at first: valid noise
    plain = fit("tofts", write_csv("c_plain.csv", times, tissue), aif, False)
    variants = {
        "other header names": write_csv("c_names.csv", times, tissue, header="t,roi 1 (a.u.),x"),
        "a numeric header row": write_csv("c_numhead.csv", times, tissue, header="0,99"),
        "a third column": write_csv("c_third.csv", times, tissue, extra=["note"] * times.size),
    }
    if check(plain is not None, "pk fit of a curve with negative values refused"):
        check(abs(plain["Ktrans_per_min"] - 0.2) < 0.02, f"pk fit with negative values: {plain}")
        for what, path in variants.items():
            out = fit("tofts", path, aif, False)
            check(out is not None and all(abs(out[k] - plain[k]) <= 1e-9 * max(1, abs(plain[k])) for k in KEYS["tofts"]),
                  f"pk fit of a CSV with {what}: {out}, expected {plain}")
    three = write_csv("c_three.csv", [0.0, 60.0, 120.0], [0.0, 0.3, 0.4])
    ok_json("fit", "--model", "tofts", "--tissue", three, "--aif", aif)
    ok_json("fit", "--model", "tofts", "--tissue", three, "--aif", three)
    two = write_csv("c_two.csv", [0.0, 60.0], [0.0, 0.3])
    equal = write_csv("c_equal.csv", [0.0, 60.0, 60.0, 120.0], [0.0, 0.3, 0.3, 0.4])
    falling = write_csv("c_falling.csv", [0.0, 60.0, 30.0, 120.0], [0.0, 0.3, 0.3, 0.4])
    text = os.path.join(WORK, "c_text.csv")
    with open(text, "w") as f:
        f.write("time_s,concentration_mM\n0,0\n1,abc\n2,0.3\n")
    one_column = os.path.join(WORK, "c_onecol.csv")
    with open(one_column, "w") as f:
        f.write("time_s\n0\n1\n2\n")
    missing = os.path.join(WORK, "no_such.csv")
    for what, path in (("2 rows", two), ("equal times", equal), ("falling times", falling), ("a cell not a number", text),
                       ("one column", one_column), ("a missing file", missing)):
        refused(f"pk fit, tissue with {what}", "fit", "--model", "tofts", "--tissue", path, "--aif", aif)
        refused(f"pk fit, AIF with {what}", "fit", "--model", "tofts", "--tissue", three, "--aif", path)
    refused("pk fit of an unknown model", "fit", "--model", "toft", "--tissue", three, "--aif", aif)
    refused("pk fit without an AIF", "fit", "--model", "tofts", "--tissue", three)
    refused("pk fit without a model", "fit", "--tissue", three, "--aif", aif)
    refused("pk fit with an unknown option", "fit", "--model", "tofts", "--tissue", three, "--aif", aif, "--hematocrit",
            "0.4")
    refused("pk t1 with a TR not a number", "t1", "--flip-angles", "2,10", "--tr", "abc", "--signals", "1,2")
    out = ok_json("fit", "--model=tofts", f"--tissue={three}", f"--aif={aif}")
    check(out is None or "delay_s" not in out, "pk fit with = options")


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    check_reference_grid()
    # Two lines of checks side by side (their files have names of their own), then the fits
    # that run three at a time.
    lines = ((check_aif, check_t1, check_concentration), (check_csv_rules, check_clocks_and_inputs, check_bounds))
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        list(pool.map(lambda checks: [c() for c in checks], lines))
    check_accuracy()
    check_cramer_rao_reasoning()
    if failures:
        print(f"{len(failures)} failures")
        return 1
    shutil.rmtree(WORK, ignore_errors=True)
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
