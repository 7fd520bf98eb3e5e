#!/usr/bin/python3
"""vantrel pk on a series written here with known Tofts parameters per region and a motion
of the whole content: the ROI fits and the per-pixel maps against the truth, the maps
through dciodvfy and pydicom, a T1 map from variable-flip-angle series, and the refusals.
The signals come from the published models, computed here: Parker's AIF (Magn Reson Med
2006;56:993), the Tofts model by plain numerical convolution, the spoiled gradient echo
signal equation.

usage: pk_series_test.py VANTREL WORKDIR
"""
import csv
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pydicom

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_checks  # noqa: E402
from cli_checks import check, failures, run  # noqa: E402

VANTREL, WORK = sys.argv[1], sys.argv[2]
cli_checks.VANTREL = VANTREL

FLIP, TR_MS, FIELD = 15.0, 5.0, 3.0
R1 = 5.0  # gadobutrol in plasma at 3 T, Rohrer et al., Invest Radiol 2005;40:715
T10 = 1.2
HCT = 0.42
BASELINE = 3
# Regions: name, (x, y, width, height) on time point 0, Ktrans per min, ve.
REGIONS = [("A", (60, 70, 24, 20), 0.30, 0.30), ("B", (150, 120, 20, 26), 0.10, 0.20)]
SHIFTS = [(0, 0), (1, 2), (2, 3), (1, 4), (0, 2), (-1, 0), (-2, -2), (-1, -3), (0, -1), (1, 1), (2, 2), (1, 0)]


def parker(seconds):
    t = np.maximum(seconds, 0.0) / 60.0
    g = lambda a, c, s: a / (s * math.sqrt(2 * math.pi)) * np.exp(-((t - c) ** 2) / (2 * s * s))
    cb = g(0.809, 0.17046, 0.0563) + g(0.330, 0.365, 0.132) + 1.050 * np.exp(-0.1685 * t) / (
        1 + np.exp(-38.078 * (t - 0.483)))
    return np.where(seconds < 0, 0.0, cb)


def tofts(times, start, ktrans, ve):
    """Tissue concentration at `times` (s) for a Parker plasma AIF starting at `start`."""
    step = 0.02
    grid = np.arange(times[0] - 30.0, times[-1] + step, step)
    cp = parker(grid - start) / (1 - HCT)
    kernel = ktrans / 60.0 * np.exp(-(ktrans / ve / 60.0) * (grid - grid[0]))
    tissue = np.convolve(cp, kernel)[: len(grid)] * step
    return np.interp(times, grid, tissue)


def spgr(m0, r1, flip_deg, tr_s):
    a, e = math.radians(flip_deg), np.exp(-tr_s * r1)
    return m0 * math.sin(a) * (1 - e) / (1 - e * math.cos(a))


def write_series(folder, shifts=True, flip=FLIP, tr_ms=TR_MS, dynamic=True):
    """The phantom's files as a container, their pixels and acquisition replaced."""
    if os.path.exists(folder):
        shutil.rmtree(folder)
    run("phantom", folder)
    rng = np.random.default_rng(7)
    margin = 10
    m0 = 900 + 300 * rng.random((256 + 2 * margin, 256 + 2 * margin))
    files = sorted(os.listdir(folder))
    datasets = [pydicom.dcmread(os.path.join(folder, f)) for f in files]
    by_slice = {}
    for name, d in zip(files, datasets):
        by_slice.setdefault(float(d.SliceLocation), []).append((name, d))
    truth = {}
    for location, items in by_slice.items():
        seconds = [float(d.AcquisitionTime[:2]) * 3600 + float(d.AcquisitionTime[2:4]) * 60 + float(d.AcquisitionTime[4:])
                   for _, d in items]
        times = np.array(seconds) - seconds[0]
        start = times[BASELINE]
        r1 = np.full(m0.shape + (len(items),), 1.0 / T10)
        for name, (x, y, w, h), ktrans, ve in REGIONS:
            c = tofts(times, start, ktrans, ve) if dynamic else np.zeros(len(items))
            r1[y + margin:y + margin + h, x + margin:x + margin + w, :] += R1 * c
        for k, (name, d) in enumerate(items):
            dx, dy = SHIFTS[k % len(SHIFTS)] if shifts else (0, 0)
            s = spgr(m0, r1[:, :, k], flip, tr_ms / 1000.0)
            plane = s[margin - dy:margin - dy + 256, margin - dx:margin - dx + 256]
            plane = plane + rng.normal(0.0, 0.3, plane.shape)
            d.PixelData = np.clip(np.rint(plane), 0, 65535).astype(np.uint16).tobytes()
            d.FlipAngle = f"{flip:g}"
            d.RepetitionTime = f"{tr_ms:g}"
            d.MagneticFieldStrength = f"{FIELD:g}"
            d.save_as(os.path.join(folder, name))
        truth[location] = [(items[k][1].SOPInstanceUID) for k in range(len(items))]
    return by_slice, truth


def roi_document(path, by_slice, files_order):
    """Each region's rectangle (2 px inside it) on every image, moved by the motion."""
    images = []
    index = {name: k for k, name in enumerate(files_order)}
    for location, items in by_slice.items():
        for k, (name, d) in enumerate(items):
            dx, dy = SHIFTS[k % len(SHIFTS)]
            rois = [{"type": "rectangle", "rect": [x + 2 + dx, y + 2 + dy, w - 4, h - 4], "name": n}
                    for n, (x, y, w, h), _, _ in REGIONS]
            images.append({"index": index[name], "rois": rois})
    images.sort(key=lambda i: i["index"])
    json.dump({"displayedImage": 0, "images": images}, open(path, "w"))


def close(value, truth, absolute, relative):
    return value is not None and math.isfinite(value) and abs(value - truth) <= absolute + relative * abs(truth)


os.makedirs(WORK, exist_ok=True)
series = os.path.join(WORK, "series")
by_slice, uids = write_series(series)
files = sorted(os.listdir(series))
rois = os.path.join(WORK, "rois.json")
roi_document(rois, by_slice, files)
out = os.path.join(WORK, "out")
common = ["--rois", rois, "--model", "tofts", "--aif-population", "parker", "--agent", "gadobutrol",
          "--baseline", str(BASELINE)]
p = run("pk", series, *common, "--t10", str(T10), "--maps", "--out", out)

# pk.csv: its header, a row per region and slice location, the truth within 0.005 /min + 10 % and 0.05.
with open(os.path.join(out, "pk.csv"), newline="") as f:
    text = f.read()
header = text.split("\r\n")[0]
check(header == "name,family,slice_location,model,Ktrans_per_min,ve,vp,Fp_ml_per_100ml_per_min,PS_per_min,"
      "delay_s,rmse_mM,converged,points_used,t10_s,r1_per_mM_per_s,hematocrit,aif", f"pk.csv header: {header}")
rows = list(csv.DictReader(text.splitlines()))
check(len(rows) == 2 * len(REGIONS), f"pk.csv: {len(rows)} rows")
for row in rows:
    name = row["name"]
    _, _, ktrans, ve = next(r for r in REGIONS if r[0] == name)
    check(close(float(row["Ktrans_per_min"]), ktrans, 0.005, 0.10), f"{name}: Ktrans {row['Ktrans_per_min']} for {ktrans}")
    check(close(float(row["ve"]), ve, 0.05, 0), f"{name}: ve {row['ve']} for {ve}")
    check(row["vp"] == "" and row["delay_s"] == "", f"{name}: parameters tofts lacks are empty: {row}")
    check(row["r1_per_mM_per_s"] == "5" and row["aif"] == "population:parker" and row["points_used"] == "24",
          f"{name}: {row}")
    check(row["family"] == str([r[0] for r in REGIONS].index(name) + 1), f"{name}: family {row['family']}")
    print(f"ROI fit {name} at {row['slice_location']}: Ktrans {float(row['Ktrans_per_min']):.4f} for {ktrans}, "
          f"ve {float(row['ve']):.4f} for {ve}")

# The maps: valid DICOM, float frames per slice location on the series' grid, the truth
# inside each region (the pixels of its first copy), NaN elsewhere.
for key, index in (("Ktrans_per_min", 2), ("ve", 3)):
    path = os.path.join(out, "maps", f"pk_{key}.dcm")
    v = subprocess.run(["dciodvfy", path], capture_output=True, text=True)
    errors = [l for l in (v.stdout + v.stderr).splitlines() if l.startswith("Error")]
    check(not errors, f"{path}: dciodvfy: {errors}")
    d = pydicom.dcmread(path)
    check(d.SOPClassUID == "1.2.840.10008.5.1.4.1.1.30", f"{path}: SOP class {d.SOPClassUID}")
    check(int(d.NumberOfFrames) == len(by_slice) and d.Rows == 256 and d.Columns == 256, f"{path}: frames")
    label = d.SharedFunctionalGroupsSequence[0].RealWorldValueMappingSequence[0].LUTLabel
    check(key.split("_")[0].upper() in d.ContentLabel and key.split("_")[0].upper() in label,
          f"{path}: labels {d.ContentLabel} {label}")
    frames = d.pixel_array.reshape(-1, 256, 256)
    check(frames.dtype == np.float32, f"{path}: {frames.dtype}")
    for f, (location, items) in enumerate(by_slice.items()):
        refs = {s.ReferencedSOPInstanceUID for s in
                d.PerFrameFunctionalGroupsSequence[f].DerivationImageSequence[0].SourceImageSequence}
        check(refs == set(uids[location]), f"{path}: frame {f} refers to its slice location's images")
        position = float(d.PerFrameFunctionalGroupsSequence[f].PlanePositionSequence[0].ImagePositionPatient[2])
        check(abs(position - float(items[0][1].ImagePositionPatient[2])) < 1e-3, f"{path}: frame {f} position")
        inside = np.zeros((256, 256), bool)
        for name, (x, y, w, h), ktrans, ve in REGIONS:
            truth = (ktrans, ve)[index - 2]
            values = frames[f, y + 2:y + h - 2, x + 2:x + w - 2]
            inside[y + 2:y + h - 2, x + 2:x + w - 2] = True
            tol = (0.005, 0.10) if index == 2 else (0.05, 0)
            bad = np.sum(~(np.abs(values - truth) <= tol[0] + tol[1] * truth))
            check(bad == 0, f"{path}: frame {f} region {name}: {bad} of {values.size} pixels off, "
                  f"range {np.nanmin(values)}..{np.nanmax(values)} for {truth}")
            print(f"map {key} frame {f} {name}: {np.nanmin(values):.4f}..{np.nanmax(values):.4f} for {truth}")
        check(np.all(np.isnan(frames[f][~inside])), f"{path}: frame {f}: NaN outside the regions")

# The maps and pk.csv are one output set: a run stopped while it stages them leaves the old
# pair, one killed while it puts them in place leaves a switch that the next run finishes
# to the new pair (never new maps beside an old table). Needs the test hooks.
def pair(folder):
    """pk.csv's text and each map's values: what a run's outputs hold (the maps' UIDs differ)."""
    maps = {}
    for name in sorted(os.listdir(os.path.join(folder, "maps"))):
        path = os.path.join(folder, "maps", name)
        maps[name] = pydicom.dcmread(path).pixel_array.tobytes() if name.endswith(".dcm") else "picture"
    return open(os.path.join(folder, "pk.csv"), newline="").read(), maps


def stopped_run(folder, point, sig, t10):
    """A pk --maps run into `folder`, paused at `point` and ended by `sig`; False without hooks."""
    pause = os.path.join(WORK, "pause")
    env = dict(os.environ, VANTREL_TEST_PAUSE=point, VANTREL_TEST_PAUSE_FILE=pause)
    proc = subprocess.Popen([VANTREL, "pk", series, *common, "--t10", t10, "--maps", "--out", folder], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(30000):
        if os.path.exists(pause) or proc.poll() is not None:
            break
        time.sleep(0.01)
    paused = os.path.exists(pause)
    proc.send_signal(sig if paused else signal.SIGKILL)
    proc.wait()
    if paused:
        os.remove(pause)
    return paused


old_pair, new_pair = os.path.join(WORK, "pair-old"), os.path.join(WORK, "pair-new")
run("pk", series, *common, "--t10", str(T10), "--maps", "--out", old_pair)
run("pk", series, *common, "--t10", "2", "--maps", "--out", new_pair)
was, will = pair(old_pair), pair(new_pair)
check(was[0] != will[0], "the two runs of the pair test differ")
if stopped_run(old_pair, "staging:3", signal.SIGTERM, "2"):
    check(pair(old_pair) == was, "a run stopped while staging changed the set")
    check(not os.path.exists(os.path.join(old_pair, ".vantrel-next")), "a stopped run left its staging folder")
    check(stopped_run(old_pair, "switching:1", signal.SIGKILL, "2"), "no pause in the switch")
    # The next run into the folder, of any command, finishes the switch before its own work.
    p = run("propagate", series, "--rois", rois, "--out", old_pair, expect=3)  # its ROIs are not selected
    check("finished the switch" in p.stderr, f"the run after a killed switch: {p.stderr!r}")
    check(pair(old_pair) == will, "after a killed switch and its repair the pair is not the new one whole")
else:
    print("skipped: the pair of pk.csv and the maps stopped half way (a build without the test hooks)")

# T10 from variable-flip-angle series on the same grid, with no motion and no contrast.
vfa = []
for angle in (3.0, 8.0, 20.0):
    folder = os.path.join(WORK, f"vfa{angle:g}")
    write_series(folder, shifts=False, flip=angle, dynamic=False)
    vfa.append(folder)
# Each VFA series holds the dynamic one's time points too: one image per time point and angle.
# A folder per flip angle, and one folder holding the three series.
together = os.path.join(WORK, "vfa-all")
if os.path.exists(together):
    shutil.rmtree(together)
for folder in vfa:
    shutil.copytree(folder, os.path.join(together, os.path.basename(folder)))
rows = []
for t1 in (vfa, [together]):
    out2 = os.path.join(WORK, "out-t1")
    run("pk", series, *common, "--t1-series", *t1, "--out", out2)
    rows += list(csv.DictReader(open(os.path.join(out2, "pk.csv"), newline="")))
check(len(rows) == 4 * len(REGIONS), f"T1 map: {len(rows)} rows")
for row in rows:
    _, _, ktrans, ve = next(r for r in REGIONS if r[0] == row["name"])
    check(abs(float(row["t10_s"]) - T10) < 0.05 * T10, f"T1 map: t10 {row['t10_s']} for {T10}")
    check(close(float(row["Ktrans_per_min"]), ktrans, 0.005, 0.10), f"T1 map: Ktrans {row['Ktrans_per_min']}")
    check(close(float(row["ve"]), ve, 0.05, 0), f"T1 map: ve {row['ve']}")

# The phantom: its lesion and artery propagated with motion correction, the AIF from the
# artery's copies; the lesion's Tofts parameters (slice A: Ktrans 0.6 /min, ve 0.25) per
# ROI and per pixel.
phantom = os.path.join(WORK, "phantom")
if os.path.exists(phantom):
    shutil.rmtree(phantom)
run("phantom", phantom)
start = os.path.join(WORK, "phantom-rois.json")
json.dump({"displayedImage": 0, "images": [{"index": 0, "rois": [
    {"type": "oval", "rect": [152, 110, 12, 12], "name": "Kesto lesion", "selected": True}]}]}, open(start, "w"))
run("propagate", phantom, "--rois", start, "--motion-correction", "--gradient", "--out", os.path.join(WORK, "p1"))
doc = json.load(open(os.path.join(WORK, "p1", "rois.json")))
for image in doc["images"]:
    for roi in image["rois"]:
        roi["selected"] = False
    if image["index"] == 0:
        image["rois"].append({"type": "oval", "rect": [90, 150, 8, 8], "name": "Kesto artery", "selected": True})
json.dump(doc, open(start, "w"))
run("propagate", phantom, "--rois", start, "--motion-correction", "--gradient", "--out", os.path.join(WORK, "p2"))
both = os.path.join(WORK, "p2", "rois.json")
out3 = os.path.join(WORK, "out-phantom")
run("pk", phantom, "--rois", both, "--model", "tofts", "--aif-roi", "Kesto artery", "--t10", "1", "--agent",
    "gadoterate", "--baseline", "2", "--maps", "--out", out3)
rows = list(csv.DictReader(open(os.path.join(out3, "pk.csv"), newline="")))
check(len(rows) == 1 and rows[0]["name"] == "Kesto lesion" and rows[0]["aif"] == "roi:Kesto artery", f"phantom: {rows}")
check(close(float(rows[0]["Ktrans_per_min"]), 0.6, 0.005, 0.10) and close(float(rows[0]["ve"]), 0.25, 0.05, 0),
      f"phantom ROI fit: {rows[0]}")
print(f"phantom ROI fit: Ktrans {float(rows[0]['Ktrans_per_min']):.4f} for 0.6, ve {float(rows[0]['ve']):.4f} for 0.25")
for key, truth, tol in (("Ktrans_per_min", 0.6, (0.005, 0.10)), ("ve", 0.25, (0.05, 0))):
    values = pydicom.dcmread(os.path.join(out3, "maps", f"pk_{key}.dcm")).pixel_array
    values = values[np.isfinite(values)]
    bad = np.sum(~(np.abs(values - truth) <= tol[0] + tol[1] * truth))
    check(values.size > 100 and bad == 0, f"phantom map {key}: {bad} of {values.size} off")
    print(f"phantom map {key}: {values.size} pixels, {values.min():.4f}..{values.max():.4f} for {truth}")
# A lesion taken for the artery: said to show no clear bolus.
p = run("pk", phantom, "--rois", both, "--model", "tofts", "--aif-roi", "Kesto lesion", "--t10", "1", "--r1", "3.6",
        "--baseline", "2", "--out", os.path.join(WORK, "out-no-bolus"))
check("shows no clear bolus" in p.stderr, f"no clear bolus: {p.stderr!r}")

# Refusals: nothing is written.
refused = os.path.join(WORK, "refused")
cases = [
    (["--t10", str(T10), "--aif-t10", "1.6"], "--aif-t10 goes with --aif-roi"),
    (["--t10", "nan"], "not a finite number"),
    (["--t10", "inf"], "not a finite number"),
    ([], "give T10 one way"),
    (["--t10", "1", "--r1", "4"], "give the relaxivity one way"),
    (["--t10", "1", "--hematocrit", "1"], "--hematocrit"),
]
for extra, message in cases:
    p = run("pk", series, *common, *extra, "--out", refused, expect=1)
    check(message in p.stderr, f"{extra}: {p.stderr!r} lacks {message!r}")
check(not os.path.exists(os.path.join(refused, "pk.csv")), "a refused run writes nothing")
p = run("pk", series, *[a if a != "gadobutrol" else "gadolinium" for a in common], "--t10", "1", "--out", refused,
        expect=1)
check("not in the table" in p.stderr, p.stderr)

# A missing Flip Angle, and a Repetition Time that differs within a slice location.
for what, edit, message in (("flip", lambda d: delattr(d, "FlipAngle"), "has no Flip Angle (0018,1314)"),
                            ("tr", lambda d: setattr(d, "RepetitionTime", "6"), "differ in Repetition Time")):
    bad = os.path.join(WORK, f"bad-{what}")
    shutil.copytree(series, bad, dirs_exist_ok=True)
    d = pydicom.dcmread(os.path.join(bad, files[6]))
    edit(d)
    d.save_as(os.path.join(bad, files[6]))
    p = run("pk", bad, *common, "--t10", "1", "--out", refused, expect=1)
    check(message in p.stderr and files[6] in p.stderr, f"{what}: {p.stderr!r}")

if failures:
    print(f"{len(failures)} failure(s)")
    sys.exit(1)
print("pk series: all checks passed")
