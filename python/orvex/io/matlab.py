"""The ISMRM 2012 water-fat challenge layout in MATLAB files: v5/v7 read with scipy, v7.3 (HDF5) with h5py.

A struct ``imDataParams`` with ``images`` [x, y, z, coils, echoes] (complex), ``TE`` (echo times in s),
``FieldStrength`` (T) and ``PrecessionIsClockwise`` (> 0: use the data as given). In HDF5 MATLAB stores
arrays column-major, so the datasets hold the axes in reverse order, and complex arrays as a compound of
``real`` and ``imag``. The file has no geometry.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from .dataset import Dataset, ReadError, checked_acquisition, complex_dtype, drop_single_coil

_CHALLENGE_STRUCT = "imDataParams"
_CHALLENGE_FIELDS = ("images", "TE", "FieldStrength", "PrecessionIsClockwise")


class ChallengeMatReader:
    """The ISMRM 2012 challenge layout in a MATLAB file (``.mat``, v5 or v7.3)."""

    description = "a .mat (ISMRM 2012 challenge layout)"

    def may_read(self, source) -> bool:
        return source.kind == "file" and source.path.suffix.lower() == ".mat"

    def read(self, source, request) -> Dataset:
        return read_challenge_mat(source.path)


def read_challenge_mat(path: Path) -> Dataset:
    import h5py

    if h5py.is_hdf5(path):
        fields, fmt = _mat73_fields(path), "ISMRM 2012 challenge layout, MATLAB v7.3 (HDF5)"
    else:
        fields, fmt = _mat5_fields(path), "ISMRM 2012 challenge layout, MATLAB v5"
    return _challenge_dataset(path, fields, fmt)


def _missing_struct(path: Path, names) -> ReadError:
    found = ", ".join(sorted(names)) or "none"
    return ReadError(path, f"has no struct `{_CHALLENGE_STRUCT}` (variables found: {found})")


def _mat5_fields(path: Path) -> dict:
    import scipy.io

    try:
        contents = scipy.io.loadmat(path, variable_names=[_CHALLENGE_STRUCT])
    except MemoryError:
        raise
    except Exception as error:  # scipy raises many kinds for a damaged or foreign file
        raise ReadError(path, f"not a readable MATLAB file ({error})") from None
    if _CHALLENGE_STRUCT not in contents:
        names = [name for name, _, _ in scipy.io.whosmat(path)]
        raise _missing_struct(path, names)
    struct = contents[_CHALLENGE_STRUCT]
    if struct.dtype.names is None or struct.size != 1:
        raise ReadError(path, f"`{_CHALLENGE_STRUCT}` must be a 1 x 1 struct, got a {struct.dtype} array "
                              f"of shape {struct.shape}")
    record = struct.ravel()[0]
    return {name: np.asarray(record[name]) for name in struct.dtype.names if name in _CHALLENGE_FIELDS}


def _matlab_class(node) -> str:
    value = node.attrs.get("MATLAB_class", b"")
    return value.decode() if isinstance(value, bytes) else str(value)


def _mat73_array(path: Path, dataset, name: str) -> np.ndarray:
    """A MATLAB array from its HDF5 dataset: axes back in MATLAB order, compound real/imag as complex."""
    if dataset.attrs.get("MATLAB_empty", 0):
        return np.zeros((0,))
    data = dataset[()]
    if data.dtype.names is not None:
        if set(data.dtype.names) != {"real", "imag"}:
            raise ReadError(path, f"`{_CHALLENGE_STRUCT}.{name}` is a compound of {data.dtype.names}, not "
                                  "a complex array")
        complex_data = np.empty(data.shape, dtype=complex_dtype(data.dtype["real"]))
        complex_data.real, complex_data.imag = data["real"], data["imag"]
        data = complex_data
    elif data.dtype.kind not in "iufb":
        raise ReadError(path, f"`{_CHALLENGE_STRUCT}.{name}` is a MATLAB {_matlab_class(dataset) or 'object'}"
                              ", not a numeric array")
    # MATLAB writes column-major arrays, so HDF5 (row-major) sees the axes reversed.
    return np.asarray(data).T


def _mat73_fields(path: Path) -> dict:
    import h5py

    try:
        with h5py.File(path, "r") as file:
            node = file.get(_CHALLENGE_STRUCT)
            if node is None:
                raise _missing_struct(path, [name for name in file if not name.startswith("#")])
            if not isinstance(node, h5py.Group) or _matlab_class(node) not in ("struct", ""):
                raise ReadError(path, f"`{_CHALLENGE_STRUCT}` must be a struct, got MATLAB class "
                                      f"{_matlab_class(node) or 'unknown'}")
            return {name: _mat73_array(path, node[name], name) for name in _CHALLENGE_FIELDS
                    if isinstance(node.get(name), h5py.Dataset)}
    except (OSError, KeyError, TypeError) as error:
        raise ReadError(path, f"not a readable MATLAB v7.3 file ({error})") from None


def _scalar_field(path: Path, fields: dict, name: str) -> float:
    value = fields[name]
    if value.size != 1 or value.dtype.kind not in "iufb":
        raise ReadError(path, f"`{_CHALLENGE_STRUCT}.{name}` must be one real number, got a {value.dtype} "
                              f"array of shape {value.shape}")
    return float(value.ravel()[0])


def _challenge_dataset(path: Path, fields: dict, fmt: str) -> Dataset:
    missing = [name for name in _CHALLENGE_FIELDS[:3] if name not in fields]
    if missing:
        raise ReadError(path, f"`{_CHALLENGE_STRUCT}` lacks the field(s) {', '.join(missing)} (it needs "
                              "images [x, y, z, coils, echoes], TE in s and FieldStrength in T)")
    images = fields["images"]
    if images.ndim != 5:
        raise ReadError(path, f"`{_CHALLENGE_STRUCT}.images` must have 5 axes [x, y, z, coils, echoes], "
                              f"got shape {images.shape}")
    te = fields["TE"]
    if te.dtype.kind not in "iuf" or te.size != images.shape[4]:
        raise ReadError(path, f"`{_CHALLENGE_STRUCT}.TE` must hold one echo time (s) per echo: `images` has "
                              f"{images.shape[4]} echoes, TE has shape {te.shape}")
    field_strength = _scalar_field(path, fields, "FieldStrength")
    notes = []
    if "PrecessionIsClockwise" in fields:
        clockwise = _scalar_field(path, fields, "PrecessionIsClockwise") > 0
    else:
        clockwise = "auto"
        notes.append("the file does not state PrecessionIsClockwise: decided from the data (auto)")
    acquisition = checked_acquisition(path, te, field_strength, clockwise, precession_from_file=True)
    images = drop_single_coil(path, images, f"{_CHALLENGE_STRUCT}.images")
    notes.append("no geometry in the file: identity affine (1 mm voxels)")
    return Dataset(images, acquisition, None, str(path), fmt, tuple(notes))

