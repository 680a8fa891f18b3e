"""Small input files in the layouts that scanners and the ISMRM 2012 challenge use, written for the tests.

- The challenge's MATLAB struct `imDataParams`, as a v5 file (scipy) and as a v7.3 file written the way
  MATLAB writes one: an HDF5 file behind a 512-byte MATLAB header, the struct a group with MATLAB_class
  "struct", every array stored column-major (HDF5 sees its axes reversed, vectors and scalars at least 2-D)
  and complex arrays as a compound of real and imag.
- A BIDS multi-echo NIfTI series: one 3-D file per echo and part with a JSON side-car each.
"""

from __future__ import annotations

import json
from pathlib import Path

import h5py
import nibabel
import numpy as np
import scipy.io

MATLAB_73_HEADER = ("MATLAB 7.3 MAT-file, Platform: GLNXA64, Created on: Tue Dec 16 00:00:00 2025 "
                    "HDF5 schema 1.00 .")


def challenge_fields(images, te_s, field_strength_t, precession_clockwise=1.0) -> dict:
    """The fields of `imDataParams`; images (x, y, z, coils, echoes), TE as MATLAB's 1 x n row."""
    return {"images": images, "TE": np.asarray(te_s, dtype=np.float64)[None, :],
            "FieldStrength": float(field_strength_t), "PrecessionIsClockwise": float(precession_clockwise)}


def write_challenge_v5(path: Path, fields: dict, variable: str = "imDataParams") -> Path:
    scipy.io.savemat(path, {variable: fields})
    return path


def _matlab_class(array: np.ndarray) -> str:
    return {"f4": "single", "f8": "double", "c8": "single", "c16": "double", "u1": "uint8",
            "b1": "logical"}[f"{array.dtype.kind}{array.dtype.itemsize}"]


def write_challenge_v73(path: Path, fields: dict, variable: str = "imDataParams") -> Path:
    with h5py.File(path, "w", userblock_size=512) as file:
        struct = file.create_group(variable)
        struct.attrs["MATLAB_class"] = np.bytes_("struct")
        for name, value in fields.items():
            array = np.asarray(value)
            matlab_class = _matlab_class(array)
            if array.ndim < 2:  # MATLAB has no arrays of fewer than two dimensions
                array = array.reshape(1, -1)
            stored = array.T  # column-major
            if stored.dtype.kind == "c":
                part = stored.real.dtype
                compound = np.empty(stored.shape, dtype=[("real", part), ("imag", part)])
                compound["real"], compound["imag"] = stored.real, stored.imag
                stored = compound
            elif stored.dtype == bool:
                stored = stored.astype(np.uint8)
            dataset = struct.create_dataset(name, data=stored)
            dataset.attrs["MATLAB_class"] = np.bytes_(matlab_class)
    with open(path, "r+b") as file:  # the header MATLAB puts in the user block
        file.write(MATLAB_73_HEADER.ljust(116).encode("ascii") + bytes(8) + b"\x00\x02" + b"IM")
    return path


def write_bids_series(directory: Path, images, te_s, field_strength_t: float, affine, parts=("mag", "phase"),
                      siemens_phase: bool = False, name: str = "sub-01_echo-{echo}_part-{part}_MEGRE",
                      sidecar=lambda echo, part: {}) -> list:
    """One NIfTI file per echo and part of complex images (x, y, z, echoes), float32 (phase in radians, or
    int16 steps of pi/4096 with `siemens_phase`); side-car {EchoTime, MagneticFieldStrength} updated by
    ``sidecar(echo, part)`` (None as a value drops the key). Returns the image paths."""
    directory.mkdir(parents=True, exist_ok=True)
    paths = []
    for index, te in enumerate(te_s):
        echo = images[..., index]
        for part in parts:
            data = {"mag": np.abs(echo), "real": echo.real, "imag": echo.imag}.get(part)
            if part == "phase":
                data = np.round(np.angle(echo) * 4096 / np.pi).clip(-4096, 4095).astype(np.int16) \
                    if siemens_phase else np.angle(echo)
            data = data if data.dtype == np.int16 else data.astype(np.float32)
            stem = name.format(echo=index + 1, part=part)
            path = directory / f"{stem}.nii.gz"
            nibabel.save(nibabel.Nifti1Image(data, affine), path)
            metadata = {"EchoTime": float(te), "MagneticFieldStrength": float(field_strength_t)}
            metadata.update(sidecar(index + 1, part))
            metadata = {key: value for key, value in metadata.items() if value is not None}
            (directory / f"{stem}.json").write_text(json.dumps(metadata))
            paths.append(path)
    return paths


def oblique_affine() -> np.ndarray:
    """Voxel to world (mm): anisotropic voxels rotated about two axes and shifted; no shear."""
    a, b = np.deg2rad(20.0), np.deg2rad(-35.0)
    rotation_z = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
    rotation_x = np.array([[1, 0, 0], [0, np.cos(b), -np.sin(b)], [0, np.sin(b), np.cos(b)]])
    affine = np.eye(4)
    affine[:3, :3] = rotation_z @ rotation_x @ np.diag([0.75, 1.5, 4.0])
    affine[:3, 3] = [-91.5, 12.25, 40.0]
    return affine
