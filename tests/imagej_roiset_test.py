#!/usr/bin/python3
"""ImageJ ROI sets written by vantrel, measured by ImageJ itself (Debian's imagej, run in
batch mode on a private Xvfb display), and ROI sets ImageJ saved, read by vantrel.

usage: imagej_roiset_test.py VANTREL WORKDIR
"""
import csv
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_checks  # noqa: E402
from cli_checks import check, failures, run  # noqa: E402

VANTREL, WORK = sys.argv[1], sys.argv[2]
cli_checks.VANTREL = VANTREL
IJ_JAR = "/usr/share/java/ij.jar"


def imagej(macro):
    """Runs a macro in ImageJ's batch mode; its print() lines. The ROI Manager needs a
    display even in batch mode: xvfb-run gives a private one and stops it."""
    path = os.path.join(WORK, "macro.ijm")
    with open(path, "w") as f:
        f.write(macro)
    p = subprocess.Popen(["xvfb-run", "-a", "java", "-jar", IJ_JAR, "-batch", path], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = p.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)  # a macro error waits for a click that never comes
        out, err = p.communicate()
    check(p.returncode == 0, f"ImageJ: status {p.returncode}: {err[-2000:]}")
    return [l for l in out.splitlines() if l.strip()]


# One line per ROI of the Manager: name, slice, type, integer bounds, pixel count, raw mean.
MEASURE = """
for (i = 0; i < roiManager("count"); i++) {
  roiManager("select", i);
  Roi.getBounds(bx, by, bw, bh);
  Roi.getContainedPoints(xs, ys);
  sum = 0;
  for (k = 0; k < xs.length; k++) sum += getPixel(xs[k], ys[k]);
  getSelectionCoordinates(px, py);
  outline = "";
  for (k = 0; k < px.length; k++) outline = outline + px[k] + "," + py[k] + ";";
  inside = "";
  for (k = 0; k < xs.length; k++) inside = inside + xs[k] + "," + ys[k] + ";";
  print(Roi.getName + "\\t" + getSliceNumber() + "\\t" + Roi.getType + "\\t" + bx + " " + by + " " + bw + " " + bh +
        "\\t" + xs.length + "\\t" + d2s(sum / maxOf(xs.length, 1), 9) + "\\t" + outline + "\\t" + inside);
}
"""


def measured(series, roiset):
    lines = imagej(f'File.openSequence("{series}/");\nroiManager("Open", "{roiset}");\n' + MEASURE)
    rows = []
    for l in lines:
        name, slice_, kind, bounds, count, mean, outline, inside = l.split("\t")
        pairs = lambda text: [tuple(float(v) for v in p.split(",")) for p in text.split(";") if p]
        rows.append({"name": name, "slice": int(slice_), "type": kind, "bounds": [int(v) for v in bounds.split()],
                     "count": int(count), "mean": float(mean), "outline": pairs(outline),
                     "inside": {(int(x), int(y)) for x, y in pairs(inside)}})
    return rows


def crossings(poly, y):
    for (xa, ya), (xb, yb) in zip(poly, poly[1:] + poly[:1]):
        if (ya > y) != (yb > y):
            yield xa + (y - ya) * (xb - xa) / (yb - ya)


def filled(poly, strict):
    """Pixels whose centre is inside by the even-odd rule, crossings counted when left of
    the centre (strict) or at or left of it."""
    inside = set()
    for i in range(256):
        xs = sorted(crossings(poly, i + 0.5))
        for j in range(256):
            left = sum(1 for x in xs if (x < j + 0.5 if strict else x <= j + 0.5))
            if left % 2:
                inside.add((j, i))
    return inside


def on_edge(poly, x, y):
    return any(abs(c - x) < 1e-9 for c in crossings(poly, y))


def stats(series, rois):
    out = run("stats", series, "--rois", rois).stdout
    return list(csv.DictReader(io.StringIO(out)))


def write_json(path, document):
    with open(path, "w") as f:
        json.dump(document, f)
    return path


def ours_against_imagej(series):
    doc = {"displayedImage": 1, "images": [
        {"index": 1, "rois": [
            {"type": 6, "rect": [10, 20, 30, 40], "name": "whole box", "selected": True},
            {"type": 6, "rect": [60.3, 20.25, 17.4, 9.75], "name": "fractional box"},
            {"type": 15, "points": [[60.5, 70.25], [90, 71], [80.125, 99.75], [58, 88]], "name": "polygon"},
            {"type": 9, "rect": [130, 140, 40, 24], "name": "whole oval"},
            {"type": 9, "rect": [100.3, 120.8, 31.4, 17.9], "name": "fractional oval"},
            # Horizontal edges through pixel centres: vantrel counts a centre on the top edge,
            # ImageJ one on the bottom edge.
            {"type": 6, "rect": [40.25, 40.5, 20.75, 12.125], "name": "edge on top"},
            {"type": 6, "rect": [40.25, 40.25, 20.75, 12.25], "name": "edge on bottom"}]},
        {"index": 30, "rois": [
            {"type": 15, "points": [[120, 120], [150.5, 125], [160, 170.25], [118, 160], [135, 140]], "name": "crossed é"},
            {"type": 9, "rect": [80.5, 60.5, 7, 9], "name": "small oval"}]},
    ]}
    rois = write_json(os.path.join(WORK, "ours.json"), doc)
    zip_path = os.path.join(WORK, "RoiSet.zip")
    run("export", series, "--rois", rois, "--imagej-roiset", zip_path)
    theirs = measured(series, zip_path)
    mine = stats(series, rois)
    check(len(theirs) == len(mine) == 9, f"ImageJ found {len(theirs)} ROIs")
    for t, m in zip(theirs, mine):
        label = m["name"]
        check(t["name"] == m["name"] and t["slice"] == int(m["image"]) + 1, f"{label}: name or slice {t}")
        same = t["count"] == int(m["pixel_count"]) and abs(t["mean"] - float(m["mean"])) < 1e-6
        print(f"{label}: ImageJ {t['type']} {t['count']} px, mean {t['mean']:.6f}; vantrel {m['pixel_count']} px, "
              f"mean {float(m['mean']):.6f}")
        if label.startswith("edge"):
            want = (252, 273) if label == "edge on top" else (273, 252)  # (ImageJ, vantrel): 12 or 13 rows of 21
            check((t["count"], int(m["pixel_count"])) == want, f"{label}: ImageJ {t['count']} px, vantrel {m['pixel_count']}")
        elif m["type"] != "oval" or "whole" in label:
            check(same, f"{label}: ImageJ {t['count']} px mean {t['mean']}, vantrel {m['pixel_count']} px mean {m['mean']}")
        else:
            # ImageJ fills an oval inside its bounds rounded to whole pixels: measured by
            # vantrel on those bounds, it is the same set.
            x, y, w, h = t["bounds"]
            rounded = write_json(os.path.join(WORK, "rounded.json"), {"displayedImage": 0, "images": [
                {"index": t["slice"] - 1, "rois": [{"type": 9, "rect": [x + w / 2, y + h / 2, w, h], "name": label}]}]})
            r = stats(series, rounded)[0]
            check(t["count"] == int(r["pixel_count"]) and abs(t["mean"] - float(r["mean"])) < 1e-6,
                  f"{label}: ImageJ's oval is not vantrel's on its rounded bounds {t['bounds']}: {r}")
    # Read back by vantrel: the same document, ovals and rectangles included.
    back = os.path.join(WORK, "back.json")
    run("export", series, "--rois", zip_path, "--json", back)
    with open(back) as f:
        read = json.load(f)
    for a, b in zip([r for i in doc["images"] for r in i["rois"]], [r for i in read["images"] for r in i["rois"]]):
        # ImageJ keeps coordinates as floats.
        key = "points" if a["type"] == 15 else "rect"
        near = all(abs(u - v) < 1e-5 for u, v in zip(sum(a[key], []) if key == "points" else a[key],
                                                      sum(b[key], []) if key == "points" else b[key]))
        check(a["name"] == b["name"] and near and b["type"] == {6: "rectangle", 9: "oval", 15: "pencil"}[a["type"]],
              f"read back: {a} -> {b}")


def imagej_against_ours(series):
    zip_path = os.path.join(WORK, "fromimagej.zip")
    macro = f"""File.openSequence("{series}/");
function add(name, slice) {{ Roi.setName(name); Roi.setPosition(slice); roiManager("add"); }}
makeRectangle(12, 30, 41, 17); add("rect", 2);
makeOval(100, 110, 33, 21); add("oval", 5);
makePolygon(50, 60, 90.5, 62, 80, 99.25, 55, 85); add("polygon", 5);
makeSelection("freehand", newArray(130, 160, 170, 140), newArray(120, 118, 160, 150)); add("freehand", 7);
makeLine(10, 10, 50, 60); add("line", 3);
makePoint(40, 40); add("point", 3);
makeRectangle(20, 20, 10, 10); setKeyDown("shift"); makeOval(60, 60, 20, 20); setKeyDown("none"); add("composite", 4);
makeText("label", 30, 30); add("text", 4);
roiManager("Save", "{zip_path}");
"""
    imagej(macro)
    theirs = {t["name"]: t for t in measured(series, zip_path)}
    back = os.path.join(WORK, "fromimagej.json")
    p = run("export", series, "--rois", zip_path, "--json", back)
    for skipped in ("a line", "points", "a composite shape", "a text"):
        check(skipped + ", which vantrel does not handle; skipped" in p.stderr, f"no warning for {skipped}: {p.stderr}")
    with open(back) as f:
        read = json.load(f)
    names = [(i["index"], r["name"], r["type"]) for i in read["images"] for r in i["rois"]]
    check(names == [(1, "rect", "rectangle"), (4, "oval", "oval"), (4, "polygon", "pencil"), (6, "freehand", "pencil")],
          f"ImageJ's ROIs read as {names}")
    mine = {m["name"]: m for m in stats(series, zip_path)}
    for name in ("rect", "oval"):
        t, m = theirs.get(name), mine.get(name)
        check(t is not None and m is not None and t["count"] == int(m["pixel_count"])
              and abs(t["mean"] - float(m["mean"])) < 1e-6, f"{name}: ImageJ {t}, vantrel {m}")
    # ImageJ's polygon tools give whole-pixel vertices, so pixel centres fall exactly on
    # slanted edges. Both fill pixels whose centre is inside; a centre on an edge is in for
    # vantrel when the edge is on the shape's left (crossing at or left of the centre), for
    # ImageJ when it is on its right. Those centres are the only difference.
    for name in ("polygon", "freehand"):
        t, m = theirs[name], mine[name]
        poly = t["outline"]
        by_imagej_rule = filled(poly, strict=True)
        by_our_rule = filled(poly, strict=False)
        check(t["inside"] == by_imagej_rule, f"{name}: ImageJ's pixels are not the right-edge rule's")
        check(int(m["pixel_count"]) == len(by_our_rule), f"{name}: vantrel {m['pixel_count']} px, rule {len(by_our_rule)}")
        differing = t["inside"] ^ by_our_rule
        check(all(on_edge(poly, j + 0.5, i + 0.5) for j, i in differing), f"{name}: pixels off the edges differ")
        print(f"{name}: ImageJ {t['count']} px, vantrel {m['pixel_count']} px, {len(differing)} centres on edges differ")


def refused(series):
    good = os.path.join(WORK, "RoiSet.zip")
    with open(good, "rb") as f:
        data = f.read()
    cases = []
    cut = os.path.join(WORK, "cut.zip")
    with open(cut, "wb") as f:
        f.write(data[: len(data) * 2 // 3])
    cases.append((cut, "not a readable zip"))
    flipped = bytearray(data)
    flipped[60] ^= 0xff  # inside the first entry's data: its CRC no longer matches
    bad_crc = os.path.join(WORK, "crc.zip")
    with open(bad_crc, "wb") as f:
        f.write(bytes(flipped))
    cases.append((bad_crc, "damaged"))
    with zipfile.ZipFile(good) as z:
        first = z.read(z.namelist()[0])
    for name, label in (("../../escape.roi", "dotdot"), ("/etc/abs.roi", "absolute")):
        path = os.path.join(WORK, label + ".zip")
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("fine.roi", first)
            z.writestr(name, first)
        cases.append((path, f'entry "{name}": its path leaves the zip'))
    far = bytearray(first)
    far[56:60] = (49).to_bytes(4, "big")  # slice 49 of a 48-image series
    path = os.path.join(WORK, "far.zip")
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("far.roi", bytes(far))
    cases.append((path, "on slice 49, but the series has 48 images"))
    short = os.path.join(WORK, "short.zip")
    with zipfile.ZipFile(short, "w") as z:
        z.writestr("short.roi", first[:70])
    cases.append((short, 'entry "short.roi": '))
    for path, message in cases:
        out = path + ".json"
        if os.path.exists(out):
            os.remove(out)
        p = run("export", series, "--rois", path, "--json", out, expect=1)
        check(message in p.stderr, f"{os.path.basename(path)}: {p.stderr!r} lacks {message!r}")
        check(not os.path.exists(out), f"{os.path.basename(path)}: an output was written")


def main():
    os.makedirs(WORK, exist_ok=True)
    series = os.path.join(WORK, "series")
    shutil.rmtree(series, ignore_errors=True)
    run("phantom", series)
    ours_against_imagej(series)
    imagej_against_ours(series)
    refused(series)
    print("failures:", len(failures))
    return 1 if failures else 0


sys.exit(main())
