#!/usr/bin/python3
"""Writes a dynamic series with pydicom, as a scanner's export would look to vantrel, and an
ROI document for it: uncompressed 16-bit MR images, two slice locations interleaved (file
order slice 0, slice 1, slice 0, ... at one time point per pair), a bright oval lesion that
takes up contrast and drifts a little, and an oval ROI of 30 x 26 pixels on it.
--locations gives more slice locations, 4 mm apart, interleaved alike.

  make_series.py FOLDER [--files N] [--size S] [--locations L]   FOLDER/series/*.dcm, FOLDER/rois.json

Written by an independent writer, so that the benchmark loads what a user's files hold,
not what vantrel's own writer makes.
"""

import argparse
import json
from pathlib import Path

import numpy as np
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, MRImageStorage, generate_uid


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("folder", type=Path)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--locations", type=int, default=2)
    args = parser.parse_args()
    locations = args.locations
    if locations < 1 or args.files < locations or args.files % locations:
        parser.error("--files must be a multiple of --locations, which must be at least 1")
    size = args.size
    series = args.folder / "series"
    series.mkdir(parents=True, exist_ok=True)

    rng = np.random.default_rng(25)
    study, uid, frame = generate_uid(), generate_uid(), generate_uid()
    rows, cols = np.mgrid[0:size, 0:size]
    body = ((cols - size / 2) / (0.42 * size)) ** 2 + ((rows - size / 2) / (0.36 * size)) ** 2 <= 1
    times = args.files // locations
    centre = (0.45 * size, 0.5 * size)
    for t in range(times):
        uptake = 1 - np.exp(-t / max(times / 8, 1))
        for location in range(locations):
            # A slow drift of the lesion, a pixel every few time points, as breathing would.
            x = centre[0] + 3 * np.sin(t / 7) + 4 * location
            y = centre[1] + 2 * np.cos(t / 9)
            lesion = ((cols - x) / 15) ** 2 + ((rows - y) / 13) ** 2 <= 1
            image = 200 * body + (300 + 900 * uptake) * lesion + rng.normal(0, 12, (size, size))
            pixels = np.clip(image, 0, 4095).astype(np.uint16)

            index = locations * t + location
            meta = FileMetaDataset()
            meta.MediaStorageSOPClassUID = MRImageStorage
            meta.MediaStorageSOPInstanceUID = generate_uid()
            meta.TransferSyntaxUID = ExplicitVRLittleEndian
            ds = FileDataset(None, {}, file_meta=meta, preamble=b"\0" * 128)
            ds.SOPClassUID = MRImageStorage
            ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
            ds.Modality = "MR"
            ds.PatientName = "Bench^Series"
            ds.PatientID = "BENCH"
            ds.StudyInstanceUID = study
            ds.SeriesInstanceUID = uid
            ds.FrameOfReferenceUID = frame
            ds.StudyDate = ds.SeriesDate = ds.AcquisitionDate = "20240101"
            seconds = 10 * 3600 + 5 * t
            ds.AcquisitionTime = f"{seconds // 3600:02d}{seconds // 60 % 60:02d}{seconds % 60:02d}.000000"
            ds.SeriesNumber = 1
            ds.InstanceNumber = index + 1
            ds.SliceLocation = 4.0 * location
            ds.ImagePositionPatient = [-128.0, -128.0, 4.0 * location]
            ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
            ds.PixelSpacing = [1.0, 1.0]
            ds.SliceThickness = 4.0
            ds.SamplesPerPixel = 1
            ds.PhotometricInterpretation = "MONOCHROME2"
            ds.Rows = ds.Columns = size
            ds.BitsAllocated = 16
            ds.BitsStored = 12
            ds.HighBit = 11
            ds.PixelRepresentation = 0
            ds.PixelData = pixels.tobytes()
            ds.is_little_endian, ds.is_implicit_VR = True, False
            ds.save_as(series / f"IM{index + 1:05d}.dcm", write_like_original=False)

    document = {
        "displayedImage": 0,
        "images": [
            {
                "index": 0,
                "rois": [
                    {
                        "type": "oval",
                        "rect": [centre[0] + 3 * np.sin(0), centre[1] + 2 * np.cos(0), 30, 26],
                        "name": "lesion",
                        "selected": True,
                    }
                ],
            }
        ],
    }
    (args.folder / "rois.json").write_text(json.dumps(document) + "\n")


if __name__ == "__main__":
    main()
