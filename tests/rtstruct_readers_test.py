#!/usr/bin/python3
"""RT Structure Sets written by vantrel, checked with the readers users have: dciodvfy,
DCMTK, GDCM and pydicom; read back by vantrel; bad files refused.

usage: rtstruct_readers_test.py VANTREL WORKDIR
"""
import json
import math
import os
import shutil
import subprocess
import sys

import numpy as np
import pydicom
from pydicom.uid import generate_uid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_checks  # noqa: E402
from cli_checks import check, failures, run  # noqa: E402

VANTREL, WORK = sys.argv[1], sys.argv[2]
cli_checks.VANTREL = VANTREL

# Warnings dciodvfy may give, and why they are right (see docs/formats.md).
ACCEPTED_WARNINGS = [
    # The phantom's images carry neither; the structure set copies its study from them.
    "Missing attribute or value that would be needed to build DICOMDIR - Study Time",
    "Missing attribute or value that would be needed to build DICOMDIR - Study ID",
]


def rotation(ax, ay, az):
    cx, sx, cy, sy, cz, sz = math.cos(ax), math.sin(ax), math.cos(ay), math.sin(ay), math.cos(az), math.sin(az)
    rx = np.array([[1, 0, 0], [0, cx, -sx], [0, sx, cx]])
    ry = np.array([[cy, 0, sy], [0, 1, 0], [-sy, 0, cy]])
    rz = np.array([[cz, -sz, 0], [sz, cz, 0], [0, 0, 1]])
    return rz @ ry @ rx


def ds_text(v):
    return f"{v:.10g}"


def reoriented(source, target, r, spacing):
    """The phantom's series turned by r, with Pixel Spacing (rows, columns) = spacing."""
    os.makedirs(target, exist_ok=True)
    series, frame = generate_uid(), generate_uid()
    for name in sorted(os.listdir(source)):
        d = pydicom.dcmread(os.path.join(source, name))
        p = np.array([float(v) for v in d.ImagePositionPatient])
        d.ImagePositionPatient = [ds_text(v) for v in r @ p + np.array([12.5, -30.0, 7.25])]
        d.ImageOrientationPatient = [ds_text(v) for v in list(r[:, 0]) + list(r[:, 1])]
        d.PixelSpacing = [ds_text(spacing[0]), ds_text(spacing[1])]
        d.SeriesInstanceUID, d.FrameOfReferenceUID = series, frame
        d.SOPInstanceUID = generate_uid()
        d.file_meta.MediaStorageSOPInstanceUID = d.SOPInstanceUID
        d.save_as(os.path.join(target, name))


def pixel_of(image, point):
    """ROI coordinates of a patient point on image, from pydicom's attributes."""
    ipp = np.array([float(v) for v in image.ImagePositionPatient])
    iop = [float(v) for v in image.ImageOrientationPatient]
    row_spacing, column_spacing = (float(v) for v in image.PixelSpacing)
    m = np.column_stack([np.array(iop[:3]) * column_spacing, np.array(iop[3:]) * row_spacing])
    (i, j), *_ = np.linalg.lstsq(m, np.array(point) - ipp, rcond=None)
    return i + 0.5, j + 0.5  # pixel (0, 0)'s centre is ROI point (0.5, 0.5)


def outline(roi):
    if roi["type"] == "pencil":
        return [tuple(p) for p in roi["points"]]
    x, y, w, h = roi["rect"]
    if roi["type"] == "oval":
        n = 128
        return [(x + w / 2 * math.cos(2 * math.pi * k / n), y + h / 2 * math.sin(2 * math.pi * k / n)) for k in range(n)]
    return [(x, y), (x + w, y), (x + w, y + h), (x, y + h)]


def polygon_area(points):
    return abs(sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(points, points[1:] + points[:1]))) / 2


DOCUMENT = {
    "displayedImage": 2,
    "images": [
        {"index": 2, "rois": [
            {"type": 6, "rect": [30, 40.5, 50.25, 20], "name": "box", "selected": True},
            {"type": 9, "rect": [120.5, 130, 41, 27], "name": "lesion"},
            {"type": 15, "points": [[60.5, 70.25], [90, 71], [80.125, 99.75], [58, 88]], "name": "hand drawn"},
            # A name no DICOM LO can hold whole.
            {"type": 6, "rect": [5, 5, 3, 4], "name": "long\\name " + "x" * 70}]},
        {"index": 7, "rois": [
            {"type": 9, "rect": [121, 131, 41, 27], "name": "lesion"},
            {"type": 6, "rect": [0, 0, 256, 256], "name": "box"}]},
    ],
}


def study(series, label):
    work = os.path.join(WORK, label)
    os.makedirs(work, exist_ok=True)
    doc = os.path.join(work, "rois.json")
    with open(doc, "w") as f:
        json.dump(DOCUMENT, f)
    rt = os.path.join(work, "rt.dcm")
    run("export", series, "--rois", doc, "--rtstruct", rt)

    # dciodvfy: no error, only the accepted warnings.
    v = subprocess.run(["dciodvfy", rt], capture_output=True, text=True)
    lines = (v.stdout + v.stderr).splitlines()
    errors = [l for l in lines if l.startswith("Error")]
    warnings = [l[len("Warning - "):] for l in lines if l.startswith("Warning")]
    check(not errors, f"{label}: dciodvfy errors: {errors}")
    check(all(w in ACCEPTED_WARNINGS for w in warnings), f"{label}: dciodvfy warnings: {warnings}")

    # DCMTK and GDCM read it whole.
    d = subprocess.run(["dcmdump", "+L", rt], capture_output=True, text=True)
    check(d.returncode == 0 and "RTStructureSetStorage" in d.stdout and "CLOSED_PLANAR" in d.stdout
          and "E:" not in d.stderr, f"{label}: dcmdump: {d.stderr}")
    g = subprocess.run(["gdcmdump", rt], capture_output=True, text=True)
    check(g.returncode == 0 and "RTSTRUCT" in g.stdout and "hand drawn" in g.stdout, f"{label}: gdcmdump: {g.stderr}")

    # pydicom: the contours, mapped back to pixels with the images' geometry, are our ROIs.
    images = {}
    for name in os.listdir(series):
        im = pydicom.dcmread(os.path.join(series, name), stop_before_pixels=True)
        images[im.SOPInstanceUID] = im
    order = subprocess.run([VANTREL, "info", series], capture_output=True, text=True).stdout.splitlines()
    files = [l.split("\t")[1] for l in order if l[:1].isdigit() and "\t" in l]
    index_of = {pydicom.dcmread(f, stop_before_pixels=True).SOPInstanceUID: k for k, f in enumerate(files)}
    s = pydicom.dcmread(rt)
    check(s.Modality == "RTSTRUCT" and s.StudyInstanceUID == next(iter(images.values())).StudyInstanceUID,
          f"{label}: modality or study")
    names = {r.ROINumber: r.ROIName for r in s.StructureSetROISequence}
    check(sorted(names.values()) == sorted(["box", "lesion", "hand drawn", ("long/name " + "x" * 70)[:64]]),
          f"{label}: ROI names {names}")
    expected = {}
    for image in DOCUMENT["images"]:
        for roi in image["rois"]:
            name = {6: "rectangle", 9: "oval", 15: "pencil"}[roi["type"]]
            r = dict(roi, type=name)
            expected.setdefault((image["index"], roi["name"][:64].replace("\\", "/")), []).append(outline(r))
    worst = 0.0
    seen = 0
    for item in s.ROIContourSequence:
        name = names[item.ReferencedROINumber]
        for c in item.ContourSequence:
            check(c.ContourGeometricType == "CLOSED_PLANAR", f"{label}: contour type")
            ref = c.ContourImageSequence[0].ReferencedSOPInstanceUID
            image = images[ref]
            data = [float(v) for v in c.ContourData]
            check(len(data) == 3 * int(c.NumberOfContourPoints), f"{label}: point count")
            ours = [p for p in expected[(index_of[ref], name)] if len(p) == len(data) // 3]
            pts = [pixel_of(image, data[k:k + 3]) for k in range(0, len(data), 3)]
            best = min(max(math.hypot(a[0] - b[0], a[1] - b[1]) for a, b in zip(pts, o)) for o in ours)
            worst = max(worst, best)
            seen += 1
    check(seen == 6, f"{label}: {seen} contours")
    print(f"{label}: {seen} contours, pydicom points at most {worst:.3g} px from ours")
    check(worst < 1e-3, f"{label}: contour points {worst} px from ours")

    # Read back by vantrel: rectangles and pencils as they were, ovals as polygons.
    back = os.path.join(work, "back.json")
    run("export", series, "--rois", rt, "--json", back)
    with open(back) as f:
        read = json.load(f)
    check([i["index"] for i in read["images"]] == [2, 7], f"{label}: images read back")
    for original, got in zip(DOCUMENT["images"], read["images"]):
        check(len(original["rois"]) == len(got["rois"]), f"{label}: ROI count on image {original['index']}")
        for a, b in zip(original["rois"], got["rois"]):
            check(a["name"] == b["name"], f"{label}: name {a['name']!r} read back as {b['name']!r}")
            if a["type"] == 6:
                check(b["type"] == "rectangle" and b["rect"] == a["rect"], f"{label}: rectangle {a['rect']} -> {b}")
            elif a["type"] == 15:
                check(b["type"] == "pencil" and b["points"] == a["points"], f"{label}: pencil {a['points']} -> {b}")
            else:
                ellipse = math.pi * a["rect"][2] * a["rect"][3] / 4
                area = polygon_area([tuple(p) for p in b["points"]])
                check(b["type"] == "pencil" and abs(area - ellipse) / ellipse < 0.005,
                      f"{label}: oval area {area} against {ellipse}")
    # The same ROIs give the same statistics.
    for doc_type in (6, 15):
        only = {"displayedImage": 2, "images": [{"index": i["index"], "rois": [
            r for r in i["rois"] if r["type"] == doc_type]} for i in DOCUMENT["images"]]}
        only["images"] = [i for i in only["images"] if i["rois"]]
        p = os.path.join(work, f"only{doc_type}.json")
        with open(p, "w") as f:
            json.dump(only, f)
        rt_only = os.path.join(work, f"only{doc_type}.dcm")
        run("export", series, "--rois", p, "--rtstruct", rt_only)
        a = run("stats", series, "--rois", p).stdout
        b = run("stats", series, "--rois", rt_only).stdout
        check(a == b and a.count("\n") > 1, f"{label}: statistics of type {doc_type} differ after the round trip")
    return rt


def refused(series, rt, change, label, message):
    """A changed copy of rt must be refused with a message holding `message`, writing nothing."""
    bad = os.path.join(WORK, label + ".dcm")
    d = pydicom.dcmread(rt)
    change(d)
    d.save_as(bad)
    out = os.path.join(WORK, label + ".json")
    p = run("export", series, "--rois", bad, "--json", out, expect=1)
    check(message in p.stderr, f"{label}: message {p.stderr!r} lacks {message!r}")
    check(not os.path.exists(out), f"{label}: an output was written")


def plastimatch_rt(series, label):
    """The RT Structure Set plastimatch writes of a threshold of the series' first time point."""
    work = os.path.join(WORK, "plastimatch-" + label)
    shutil.rmtree(work, ignore_errors=True)
    volume = os.path.join(work, "volume")
    os.makedirs(volume)
    for name in sorted(os.listdir(series)):
        d = pydicom.dcmread(os.path.join(series, name), stop_before_pixels=True)
        if int(d.TemporalPositionIdentifier) == 1:
            shutil.copy(os.path.join(series, name), volume)
    ct, mask, out = (os.path.join(work, n) for n in ("ct.mha", "mask.mha", "rt"))
    for args in (["convert", "--input", volume, "--output-img", ct],
                 ["threshold", "--input", ct, "--output", mask, "--above", "500"],
                 ["convert", "--input-ss-img", mask, "--referenced-ct", volume, "--output-dicom", out]):
        p = subprocess.run(["plastimatch"] + args, capture_output=True, text=True)
        check(p.returncode == 0, f"plastimatch {args[0]}: {p.stderr[-300:]}")
    return os.path.join(out, [n for n in os.listdir(out) if n.endswith(".dcm")][0]), volume


def contour_values(contour):
    """Contour Data as numbers; pydicom gives a value past 64 KiB (which plastimatch writes for
    long contours) as its bytes."""
    data = contour.ContourData
    if isinstance(data, bytes):
        data = data.decode("ascii").strip(" \0").split("\\")
    return [float(v) for v in data]


def check_plastimatch(series, label):
    """vantrel reads plastimatch's contours onto the images of their planes, pixel for pixel
    as pydicom maps them, with or without a Contour Image Sequence."""
    rt, volume = plastimatch_rt(series, label)
    planes = [pydicom.dcmread(os.path.join(volume, n), stop_before_pixels=True) for n in sorted(os.listdir(volume))]

    def normal(im):
        iop = [float(v) for v in im.ImageOrientationPatient]
        return np.cross(iop[:3], iop[3:])

    def expected(d):
        contours = []
        for rc in d.ROIContourSequence:
            for c in rc.ContourSequence:
                data = contour_values(c)
                points = [data[k:k + 3] for k in range(0, len(data), 3)]
                on = [im for im in planes if all(abs(np.dot(normal(im), np.array(p) - [float(v) for v in im.ImagePositionPatient])) < 1e-3 for p in points)]
                check(len(on) == 1, f"{label}: pydicom finds {len(on)} planes for a contour")
                contours.append([pixel_of(on[0], p) for p in points])
        return ordered(contours)

    def ordered(contours):
        return sorted(contours, key=lambda c: (len(c), round(c[0][0], 2), round(c[0][1], 2)))

    def same(a, b):  # each contour of a matches one of b; vantrel keeps pencil points as floats
        left = list(b)
        for p in a:
            match = next((q for q in left if len(p) == len(q) and all(
                abs(u[0] - v[0]) < 1e-3 and abs(u[1] - v[1]) < 1e-3 for u, v in zip(p, q))), None)
            if match is None:
                return False
            left.remove(match)
        return len(a) == len(b)

    d = pydicom.dcmread(rt)
    said = sum("ContourImageSequence" in c for rc in d.ROIContourSequence for c in rc.ContourSequence)
    print(f"{label}: plastimatch wrote {said} Contour Image Sequences")
    stripped = os.path.join(WORK, f"plastimatch-{label}-no-images.dcm")
    for rc in d.ROIContourSequence:
        for c in rc.ContourSequence:
            if "ContourImageSequence" in c:
                del c.ContourImageSequence
    d.save_as(stripped)
    want = expected(d)
    check(len(want) > 1, f"{label}: plastimatch wrote {len(want)} contours")
    for file in (rt, stripped):
        back = os.path.join(WORK, f"plastimatch-{label}.json")
        run("export", series, "--rois", file, "--json", back)
        with open(back) as f:
            read = json.load(f)
        got = ordered([[tuple(p) for p in r["points"]] for i in read["images"] for r in i["rois"]])
        check(same(got, want), f"{label}: {os.path.basename(file)}: contours read differ from pydicom's")
        stats = run("stats", series, "--rois", file).stdout.splitlines()
        # Each on the first time point of its plane: images 0 and 1 (the phantom's two slices).
        check(all(int(line.split(",")[0]) < 2 for line in stats[1:]), f"{label}: contours off the first time point")
    # No image's plane within 0.02 mm: refused.
    for rc in d.ROIContourSequence:
        rc.ContourSequence = [c for c in rc.ContourSequence if not isinstance(c.ContourData, bytes)]
        for c in rc.ContourSequence:
            data = contour_values(c)
            c.ContourData = [f"{v + 0.05 * normal(planes[0])[k % 3]:.10g}" for k, v in enumerate(data)]
    off = os.path.join(WORK, f"plastimatch-{label}-off.dcm")
    d.save_as(off)
    p = run("export", series, "--rois", off, "--json", os.path.join(WORK, "off.json"), expect=1)
    check("lies on the plane of none within 0.02 mm" in p.stderr, f"{label}: off every plane: {p.stderr}")


def main():
    os.makedirs(WORK, exist_ok=True)
    axial = os.path.join(WORK, "series-axial")
    shutil.rmtree(axial, ignore_errors=True)
    run("phantom", axial)
    rt = study(axial, "axial")
    oblique = os.path.join(WORK, "series-oblique")
    shutil.rmtree(oblique, ignore_errors=True)
    reoriented(axial, oblique, rotation(0.35, -0.6, 0.9), (0.8, 1.3))
    rt_oblique = study(oblique, "oblique")

    # Written by another tool: plastimatch, for the axial and the oblique series.
    check_plastimatch(axial, "axial")
    check_plastimatch(oblique, "oblique")

    # propagate writes one after the run, and reads one.
    out = os.path.join(WORK, "run")
    prop_rt = os.path.join(WORK, "propagated.dcm")
    run("propagate", oblique, "--rois", os.path.join(WORK, "oblique", "rois.json"), "--out", out, "--rtstruct", prop_rt)
    v = subprocess.run(["dciodvfy", prop_rt], capture_output=True, text=True)
    check("Error" not in v.stdout + v.stderr, "propagated structure set: dciodvfy errors")
    with open(os.path.join(out, "rois.json")) as f:
        propagated = json.load(f)
    back = os.path.join(WORK, "propagated.json")
    run("export", oblique, "--rois", prop_rt, "--json", back)
    with open(back) as f:
        read = json.load(f)
    rects = lambda doc: [(i["index"], r["name"], r["rect"]) for i in doc["images"] for r in i["rois"] if r["type"] == "rectangle"]
    check(rects(read) == rects(propagated) and len(rects(read)) > 2, "propagated rectangles read back")
    run("propagate", oblique, "--rois", rt_oblique, "--out", os.path.join(WORK, "run2"))

    # Bad files: a clear message, nothing written.
    refused(oblique, rt, lambda d: None, "other-series", "refers to series")

    def first_contour(d):
        return d.ROIContourSequence[0].ContourSequence[0]

    def empty(d):
        c = first_contour(d)
        c.ContourData, c.NumberOfContourPoints = [], 0
    refused(oblique, rt_oblique, empty, "empty-contour", "contour 1: the contour has no points")

    def open_contour(d):
        first_contour(d).ContourGeometricType = "OPEN_PLANAR"
    refused(oblique, rt_oblique, open_contour, "open-contour", "contour type OPEN_PLANAR")

    def off_plane(d):
        c = first_contour(d)
        data = [float(v) for v in c.ContourData]
        data[5] += 0.5
        c.ContourData = [f"{v:.10g}" for v in data]
    refused(oblique, rt_oblique, off_plane, "non-planar", "point 2 lies 0.")

    def no_image(d):
        first_contour(d).ContourImageSequence[0].ReferencedSOPInstanceUID = generate_uid()
    refused(oblique, rt_oblique, no_image, "no-image", "is not in the series")

    def miscount(d):
        first_contour(d).NumberOfContourPoints = 3
    refused(oblique, rt_oblique, miscount, "miscount", "Number of Contour Points does not match")

    def not_rt(d):
        d.SOPClassUID = "1.2.840.10008.5.1.4.1.1.4"
    refused(oblique, rt_oblique, not_rt, "not-rt", "not an RT Structure Set")

    # Cut short: refused as unreadable, not half read.
    with open(rt_oblique, "rb") as f:
        data = f.read()
    cut = os.path.join(WORK, "cut.dcm")
    with open(cut, "wb") as f:
        f.write(data[: len(data) // 2])
    p = run("export", oblique, "--rois", cut, "--json", os.path.join(WORK, "cut.json"), expect=1)
    check("cut.dcm: " in p.stderr and not os.path.exists(os.path.join(WORK, "cut.json")), f"cut file: {p.stderr}")

    print("failures:", len(failures))
    return 1 if failures else 0


sys.exit(main())
