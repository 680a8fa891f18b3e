"""Files in and out: multi-echo images with their acquisition, and the separated maps.

Readers (`read` picks one from the path) return a `Dataset`: the complex echo images, the `Acquisition` and
the affine. Images are indexed ``[x, y, z, echo]``, shape (nx, ny, nz, n_echoes), or ``[x, y, z, coil,
echo]``, shape (nx, ny, nz, n_coils, n_echoes), when the file holds more than one coil; a single slice has
nz = 1. The affine maps a voxel index (x, y, z) to world coordinates in mm (the NIfTI/nibabel convention);
formats without geometry get the identity (1 mm voxels at the origin).

Formats read:

- The ISMRM 2012 challenge MATLAB layout (``.mat``): a struct ``imDataParams`` with ``images`` [x, y, z,
  coils, echoes] (complex), ``TE`` (echo times in s), ``FieldStrength`` (T) and ``PrecessionIsClockwise``
  (> 0: use the data as given). MATLAB v5/v7 files are read with scipy, v7.3 files (HDF5) with h5py. In
  HDF5 MATLAB stores arrays column-major, so the datasets hold the axes in reverse order, and complex
  arrays as a compound of ``real`` and ``imag``. The file has no geometry.
- BIDS-style multi-echo NIfTI (``.nii``/``.nii.gz``, read with nibabel): one 3-D file per echo and part,
  named with the entities ``echo-<index>`` and ``part-mag``/``part-phase`` or ``part-real``/``part-imag``
  (e.g. ``sub-01_echo-2_part-phase_MEGRE.nii.gz``), with ``EchoTime`` (s) and ``MagneticFieldStrength`` (T)
  from the JSON side-cars. A side-car is the file's own ``.json``, or one named without the part entity,
  or without the echo and part entities, in the same directory (the more specific one wins). Phase images
  are accepted in radians (every value within +-2 pi, e.g. [-pi, pi) or [0, 2 pi)) or as the integers
  -4096..4096 of Siemens scanners (pi / 4096 radians per step); the choice is made for the whole series.
  The input is a directory holding one series, any file of the series, or a glob matching its files. The
  affine is the files' own (they must share it). BIDS has no precession sense: the data are used as given.
- NumPy ``.npz`` with the keys ``images`` (complex, (nx, ny, n_echoes), (nx, ny, nz, n_echoes) or (nx, ny,
  nz, n_coils, n_echoes)), ``te_s`` (s), ``field_strength_t`` (T), and optionally ``precession_clockwise``
  (bool, default True) and ``affine`` (4 x 4, default identity). `Dataset.save_npz` writes them.

Echo times must increase strictly along the echo axis: a repeated or out-of-order echo time means the
file or its side-cars are inconsistent. Where a file does not state the precession sense the data are used
as given, and `Dataset.notes` says so; ``read(..., precession_clockwise=...)`` overrides the file.

Every problem with a file raises one `ReadError` (a `ValueError`) whose message names the file and what is
wrong.

Writers: `write_result` saves a `WaterFatResult` as NIfTI maps (float32, with the units in each header's
description) or as one ``.npz`` (full precision); `read_result` reads either back, e.g. as the starting
maps of a per-pixel fit.

The optional dependencies (scipy.io, h5py, nibabel) are imported only by the readers and writers that
need them.
"""

from __future__ import annotations

import glob as globbing
import json
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Optional

import numpy as np

from .acquisition import Acquisition
from .result import WaterFatResult, pdff_percent


class ReadError(ValueError):
    """A file cannot be read as multi-echo images or as saved maps; the message names the file."""

    def __init__(self, path, reason: str):
        super().__init__(f"{path}: {reason}")
        self.path = str(path)
        self.reason = reason


# ----------------------------------------------------------------------------------------------------------
# The dataset


def _checked_affine(affine, name: str = "affine") -> np.ndarray:
    if affine is None:
        return np.eye(4)
    try:
        array = np.array(affine, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"`{name}` must be a 4 x 4 array of real numbers") from None
    if array.shape != (4, 4):
        raise ValueError(f"`{name}` must have shape (4, 4), got {array.shape}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"`{name}` must be finite, got {array.tolist()}")
    if not np.array_equal(array[3], [0.0, 0.0, 0.0, 1.0]):
        raise ValueError(f"`{name}` must have the last row [0, 0, 0, 1], got {array[3].tolist()}")
    if abs(np.linalg.det(array[:3, :3])) < 1e-12:
        raise ValueError(f"`{name}` must be invertible (voxels of non-zero size), got {array.tolist()}")
    return array


@dataclass(frozen=True, eq=False)
class Dataset:
    """Multi-echo images read from a file, with their acquisition and geometry.

    Attributes
    ----------
    images : numpy.ndarray, complex64 or complex128
        Echo images indexed ``[x, y, z, echo]``, shape (nx, ny, nz, n_echoes), or ``[x, y, z, coil, echo]``,
        shape (nx, ny, nz, n_coils, n_echoes), when there is more than one coil. Single precision when the
        file stores single precision or integers.
    acquisition : Acquisition
        Echo times (s), field strength (T) and precession sense.
    affine : numpy.ndarray, float64, shape (4, 4)
        Voxel index (x, y, z, 1) to world coordinates in mm; the identity when the file has no geometry.
    source : str
        What was read (a file, a directory or a glob).
    format : str
        The format the file was read as.
    notes : tuple of str
        Assumptions made while reading (e.g. a precession sense the file does not state).
    """

    images: np.ndarray
    acquisition: Acquisition
    affine: np.ndarray = None
    source: str = ""
    format: str = ""
    notes: tuple = ()

    def __post_init__(self):
        if not isinstance(self.acquisition, Acquisition):
            raise TypeError(f"`acquisition` must be an Acquisition, got {type(self.acquisition).__name__}")
        images = np.asarray(self.images)
        if images.dtype.kind != "c":
            raise TypeError(f"`images` must be complex, got dtype {images.dtype}")
        if images.ndim not in (4, 5):
            raise ValueError("`images` must have shape (nx, ny, nz, n_echoes) or (nx, ny, nz, n_coils, "
                             f"n_echoes), got {images.shape}")
        if images.shape[-1] != self.acquisition.n_echoes:
            raise ValueError(f"`images` has {images.shape[-1]} echoes on its last axis but `acquisition` "
                             f"has {self.acquisition.n_echoes} echo times")
        object.__setattr__(self, "images", images)
        object.__setattr__(self, "affine", _checked_affine(self.affine))
        object.__setattr__(self, "notes", tuple(self.notes))

    @property
    def spatial_shape(self) -> tuple:
        """(nx, ny, nz)."""
        return tuple(self.images.shape[:3])

    @property
    def n_coils(self) -> int:
        return self.images.shape[3] if self.images.ndim == 5 else 1

    @property
    def coil_axis(self) -> Optional[int]:
        """The axis of `images` that holds the coils (3), or None for one coil: the `coil_axis` argument
        of `orvex.separate` and `orvex.fit`."""
        return 3 if self.images.ndim == 5 else None

    @property
    def voxel_size_mm(self) -> np.ndarray:
        """Edge lengths of a voxel along x, y and z in mm (the column norms of the affine)."""
        return np.sqrt(np.sum(self.affine[:3, :3] ** 2, axis=0))

    def save_npz(self, path) -> Path:
        """Write the dataset as an ``.npz`` file that `read` reads back unchanged; returns the path."""
        path = Path(path)
        acquisition = self.acquisition
        np.savez(path, images=self.images, te_s=np.array(acquisition.te_s),
                 field_strength_t=np.float64(acquisition.field_strength_t),
                 precession_clockwise=np.bool_(acquisition.precession_clockwise), affine=self.affine)
        return path if path.suffix == ".npz" else path.with_name(path.name + ".npz")


# ----------------------------------------------------------------------------------------------------------
# Reading: format detection


_NIFTI_SUFFIXES = (".nii", ".nii.gz")


def _is_nifti(path: Path) -> bool:
    return path.name.endswith(_NIFTI_SUFFIXES)


def read(path, *, precession_clockwise: Optional[bool] = None) -> Dataset:
    """Read multi-echo images and their acquisition from a file (format chosen from the path).

    Parameters
    ----------
    path : str or path-like
        A ``.mat`` file in the ISMRM 2012 challenge layout (MATLAB v5 or v7.3), a ``.npz`` file, or a BIDS
        multi-echo NIfTI series given as a directory, one of its ``.nii``/``.nii.gz``/``.json`` files, or a
        glob matching its files.
    precession_clockwise : bool, optional
        Override the file's precession sense (True: use the data as given; False: the data have the
        opposite sense and are conjugated for fitting).

    Returns
    -------
    Dataset

    Raises
    ------
    ReadError
        The path does not exist or cannot be read as one of the formats; the message names the file and
        what is wrong.
    """
    text = str(path)
    target = Path(path)
    if target.is_dir():
        dataset = _read_bids(_bids_series_of_directory(target), text)
    elif target.is_file():
        if target.suffix.lower() == ".mat":
            dataset = _read_challenge_mat(target)
        elif target.suffix.lower() == ".npz":
            dataset = _read_npz(target)
        elif _is_nifti(target) or target.suffix == ".json":
            dataset = _read_bids(_bids_series_of_file(target), text)
        else:
            raise ReadError(target, "unknown format: expected a .mat (ISMRM 2012 challenge layout), a .npz, "
                                    "or BIDS .nii/.nii.gz files with JSON side-cars")
    elif globbing.has_magic(text):
        matches = [Path(match) for match in sorted(globbing.glob(text))]
        if not matches:
            raise ReadError(text, "no file matches this pattern")
        dataset = _read_bids(_bids_series_of_files(matches, text), text)
    else:
        raise ReadError(target, "no such file or directory")
    if precession_clockwise is not None:
        acquisition = replace(dataset.acquisition, precession_clockwise=bool(precession_clockwise))
        notes = tuple(note for note in dataset.notes if "precession" not in note)
        dataset = replace(dataset, acquisition=acquisition, notes=notes + ("precession sense set by the user",))
    return dataset


def _acquisition(path, te_s, field_strength_t, precession_clockwise) -> Acquisition:
    """The acquisition with the checks a file must pass: valid values, strictly increasing echo times."""
    te = np.asarray(te_s, dtype=np.float64).ravel()
    try:
        acquisition = Acquisition(te, field_strength_t, precession_clockwise)
    except (TypeError, ValueError) as error:
        raise ReadError(path, str(error)) from None
    if np.any(np.diff(te) <= 0):
        te_ms = ", ".join(f"{t * 1e3:g}" for t in te)
        raise ReadError(path, f"echo times must increase strictly from echo to echo, got {te_ms} ms "
                              "(a repeated or out-of-order echo time)")
    return acquisition


def _complex_dtype(*part_dtypes) -> type:
    """complex64 when every part is stored in single precision or as integers of up to 16 bits (which
    single precision holds exactly), complex128 otherwise."""
    single = all((dtype.kind == "f" and dtype.itemsize <= 4) or (dtype.kind in "iu" and dtype.itemsize <= 2)
                 for dtype in map(np.dtype, part_dtypes))
    return np.complex64 if single else np.complex128


def _drop_single_coil(path, images: np.ndarray, name: str) -> np.ndarray:
    """Complex images (nx, ny, nz, n_coils, n_echoes) with a single coil axis dropped."""
    if images.dtype.kind != "c":
        kind = "real-valued" if images.dtype.kind in "iuf" else f"of dtype {images.dtype}"
        raise ReadError(path, f"`{name}` is {kind}: separation needs the complex images (real and "
                              "imaginary parts, or magnitude and phase) of every echo")
    if images.dtype not in (np.complex64, np.complex128):
        images = images.astype(np.complex128)
    return images[:, :, :, 0, :] if images.shape[3] == 1 else images


# ----------------------------------------------------------------------------------------------------------
# The ISMRM 2012 challenge layout


_CHALLENGE_STRUCT = "imDataParams"
_CHALLENGE_FIELDS = ("images", "TE", "FieldStrength", "PrecessionIsClockwise")


def _read_challenge_mat(path: Path) -> Dataset:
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
        complex_data = np.empty(data.shape, dtype=_complex_dtype(data.dtype["real"]))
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
        clockwise = True
        notes.append("the file does not state PrecessionIsClockwise: data used as given (clockwise)")
    acquisition = _acquisition(path, te, field_strength, clockwise)
    images = _drop_single_coil(path, images, f"{_CHALLENGE_STRUCT}.images")
    notes.append("no geometry in the file: identity affine (1 mm voxels)")
    return Dataset(images, acquisition, None, str(path), fmt, tuple(notes))


# ----------------------------------------------------------------------------------------------------------
# NumPy .npz


def _npz_contents(path: Path) -> dict:
    """Every array of an .npz file (object arrays refused: loading them would run pickled code)."""
    try:
        with np.load(path, allow_pickle=False) as archive:
            return {key: archive[key] for key in archive.files}
    except MemoryError:
        raise
    except Exception as error:  # zip, pickle and format errors of numpy
        raise ReadError(path, f"not a readable .npz file ({error})") from None


def _read_npz(path: Path) -> Dataset:
    contents = _npz_contents(path)
    missing = [key for key in ("images", "te_s", "field_strength_t") if key not in contents]
    if missing:
        raise ReadError(path, f"lacks the key(s) {', '.join(missing)} (an .npz input holds images, te_s, "
                              "field_strength_t and optionally precession_clockwise and affine)")
    images = contents["images"]
    if images.ndim == 3:
        images = images[:, :, None, :]
    if images.ndim == 4:
        images = images[:, :, :, None, :]
    if images.ndim != 5:
        raise ReadError(path, "`images` must have shape (nx, ny, n_echoes), (nx, ny, nz, n_echoes) or "
                              f"(nx, ny, nz, n_coils, n_echoes), got {contents['images'].shape}")
    te = contents["te_s"]
    if te.dtype.kind not in "iuf" or te.ndim != 1 or te.size != images.shape[-1]:
        raise ReadError(path, f"`te_s` must hold one echo time (s) per echo: `images` has {images.shape[-1]} "
                              f"echoes, te_s has shape {te.shape}")
    field = contents["field_strength_t"]
    if field.size != 1 or field.dtype.kind not in "iuf":
        raise ReadError(path, f"`field_strength_t` must be one number (T), got shape {field.shape}")
    notes = []
    if "precession_clockwise" in contents:
        clockwise = bool(np.asarray(contents["precession_clockwise"]).ravel()[0])
    else:
        clockwise = True
        notes.append("the file does not state precession_clockwise: data used as given (clockwise)")
    acquisition = _acquisition(path, te, float(field.ravel()[0]), clockwise)
    images = _drop_single_coil(path, images, "images")
    affine = contents.get("affine")
    if affine is None:
        notes.append("no affine in the file: identity (1 mm voxels)")
    try:
        return Dataset(images, acquisition, affine, str(path), "NumPy .npz", tuple(notes))
    except (TypeError, ValueError) as error:
        raise ReadError(path, str(error)) from None


# ----------------------------------------------------------------------------------------------------------
# BIDS multi-echo NIfTI


_PART_PAIRS = (("mag", "phase"), ("real", "imag"))
_SERIES_ENTITIES = ("echo", "part")  # the entities that vary within one multi-echo series
_SIEMENS_PHASE_STEPS = 4096  # Siemens phase images store -pi..pi as the integers -4096..4096
_SAME_ECHO_TIME_S = 1e-7  # parts of one echo come from one acquisition: their echo times agree to 0.1 us
_SAME_FIELD_T = 1e-6
_SAME_GEOMETRY_MM = 1e-3


@dataclass(frozen=True)
class _BidsFile:
    """A NIfTI file named with BIDS entities (key-value pairs joined by "_", then a suffix)."""

    path: Path
    tokens: tuple  # the name's "_"-separated tokens without the extension

    @classmethod
    def of(cls, path: Path) -> "_BidsFile":
        name = path.name
        stem = name[:-len(".nii.gz")] if name.endswith(".nii.gz") else name.rsplit(".", 1)[0]
        return cls(path, tuple(stem.split("_")))

    def entity(self, key: str) -> Optional[str]:
        for token in self.tokens:
            if token.startswith(key + "-"):
                return token[len(key) + 1:]
        return None

    def stem_without(self, *keys: str) -> str:
        return "_".join(token for token in self.tokens if token.split("-", 1)[0] not in keys)

    @property
    def series(self) -> str:
        """The name shared by every echo and part of the series, e.g. "sub-01_echo-*_part-*_MEGRE"."""
        return "_".join(token.split("-", 1)[0] + "-*" if token.split("-", 1)[0] in _SERIES_ENTITIES else token
                        for token in self.tokens)


def _nifti_files(directory: Path) -> list:
    return [_BidsFile.of(path) for path in sorted(directory.iterdir()) if path.is_file() and _is_nifti(path)]


def _one_series(files: list, source, what: str) -> list:
    files = [file for file in files if file.entity("part") is not None]
    series = sorted({file.series for file in files})
    if not series:
        raise ReadError(source, f"{what} no NIfTI file named with part-mag/part-phase or part-real/part-imag "
                                "(one file per echo and part, e.g. sub-01_echo-1_part-mag_MEGRE.nii.gz)")
    if len(series) > 1:
        raise ReadError(source, f"{what} several series ({', '.join(series)}); name one of their files or a "
                                "glob")
    return files


def _bids_series_of_directory(directory: Path) -> list:
    return _one_series(_nifti_files(directory), directory, "holds")


def _bids_series_of_file(path: Path) -> list:
    if path.suffix == ".json":
        images = [path.with_suffix(suffix) for suffix in _NIFTI_SUFFIXES if path.with_suffix(suffix).exists()]
        if not images:
            raise ReadError(path, "is a side-car without its image (.nii or .nii.gz of the same name)")
        path = images[0]
    named = _BidsFile.of(path)
    if named.entity("part") is None:
        raise ReadError(path, "is not named as part of a multi-echo series: it needs the entities "
                              "echo-<index> and part-mag/part-phase or part-real/part-imag")
    return [file for file in _nifti_files(path.parent) if file.series == named.series]


def _bids_series_of_files(paths: list, pattern: str) -> list:
    return _one_series([_BidsFile.of(path) for path in paths if _is_nifti(path)], pattern, "matches")


def _sidecar(file: _BidsFile) -> dict:
    """The JSON metadata of a file: its own side-car over those named without part, or echo and part."""
    metadata, found = {}, False
    for stem in (file.stem_without("echo", "part"), file.stem_without("part"), file.stem_without()):
        path = file.path.with_name(stem + ".json")
        if stem and path.is_file():
            try:
                content = json.loads(path.read_text())
            except (OSError, UnicodeDecodeError, ValueError) as error:
                raise ReadError(path, f"not a readable JSON side-car ({error})") from None
            if not isinstance(content, dict):
                raise ReadError(path, "a JSON side-car must hold an object of metadata")
            metadata.update(content)
            found = True
    if not found:
        raise ReadError(file.path, f"has no JSON side-car ({file.stem_without()}.json with EchoTime in s and "
                                   "MagneticFieldStrength in T)")
    return metadata


def _metadata_number(file: _BidsFile, metadata: dict, key: str, unit: str) -> float:
    value = metadata.get(key)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ReadError(file.path, f"its JSON side-car must give {key} as a number in {unit}, got {value!r}")
    return float(value)


def _nifti_volume(path: Path, as_volume: bool = True):
    """(data as float64, affine, stored dtype) of one 2-D or 3-D NIfTI file; with `as_volume` a 2-D image
    becomes (nx, ny, 1)."""
    import nibabel

    try:
        image = nibabel.load(path)
        data = image.get_fdata(dtype=np.float64)
    except MemoryError:
        raise
    except Exception as error:  # nibabel, gzip and zlib errors of a damaged or foreign file
        raise ReadError(path, f"not a readable NIfTI file ({error})") from None
    shape = data.shape
    while data.ndim > 3 and data.shape[-1] == 1:
        data = data[..., 0]
    if data.ndim == 2 and as_volume:
        data = data[:, :, None]
    if data.ndim not in (2, 3):
        raise ReadError(path, f"holds data of shape {shape}: one 2-D or 3-D volume per echo and part "
                              "expected")
    return data, np.asarray(image.affine, dtype=np.float64), image.get_data_dtype()


def _phase_in_radians(source, phases: list) -> tuple:
    """The phase images in radians, and a note when they were rescaled from Siemens integers."""
    finite = all(np.all(np.isfinite(phase)) for phase in phases)
    low = min(float(phase.min()) for phase in phases)
    high = max(float(phase.max()) for phase in phases)
    if finite and -2 * np.pi * (1 + 1e-6) <= low and high <= 2 * np.pi * (1 + 1e-6):
        return phases, None
    integers = finite and all(np.array_equal(phase, np.round(phase)) for phase in phases)
    if integers and -_SIEMENS_PHASE_STEPS <= low and high <= _SIEMENS_PHASE_STEPS:
        scale = np.pi / _SIEMENS_PHASE_STEPS
        return ([phase * scale for phase in phases],
                f"phase rescaled from integers -{_SIEMENS_PHASE_STEPS}..{_SIEMENS_PHASE_STEPS} to radians")
    raise ReadError(source, f"the phase images span [{low:g}, {high:g}]: neither radians (within +-2 pi) nor "
                            f"the integers -{_SIEMENS_PHASE_STEPS}..{_SIEMENS_PHASE_STEPS} of Siemens")


def _echo_parts(files: list) -> tuple:
    """{echo index: {part: file}} and the pair of parts every echo has."""
    echoes = {}
    for file in files:
        echo = file.entity("echo")
        if echo is None or not echo.isdigit() or int(echo) < 1:
            raise ReadError(file.path, "needs an echo-<index> entity with an index from 1 (one file per echo)")
        part = file.entity("part")
        if part not in sum(_PART_PAIRS, ()):
            raise ReadError(file.path, f"has part-{part}: expected part-mag/part-phase or part-real/part-imag")
        if part in echoes.setdefault(int(echo), {}):
            raise ReadError(file.path, f"repeats echo {int(echo)} part-{part} of {echoes[int(echo)][part].path}")
        echoes[int(echo)][part] = file
    first = echoes[min(echoes)]
    pair = next((pair for pair in _PART_PAIRS if set(pair) <= set(first)), None)
    for echo, parts in sorted(echoes.items()):
        if pair is None or set(parts) != set(pair):
            found = ", ".join(f"part-{part}" for part in sorted(parts))
            wanted = "part-mag and part-phase, or part-real and part-imag" if pair is None else \
                f"part-{pair[0]} and part-{pair[1]} like echo {min(echoes)}"
            raise ReadError(next(iter(parts.values())).path, f"echo {echo} has {found}; every echo needs {wanted}")
    return dict(sorted(echoes.items())), pair


def _read_bids(files: list, source: str) -> Dataset:
    echoes, pair = _echo_parts(files)
    te_s, fields, volumes, dtypes = [], [], {part: [] for part in pair}, []
    reference = None
    for echo, parts in echoes.items():
        echo_times = {}
        for part in pair:
            file = parts[part]
            metadata = _sidecar(file)
            echo_times[part] = _metadata_number(file, metadata, "EchoTime", "s")
            fields.append((_metadata_number(file, metadata, "MagneticFieldStrength", "T"), file.path.name))
            data, affine, dtype = _nifti_volume(file.path)
            if reference is None:
                reference = (data.shape, affine, file.path.name)
            elif data.shape != reference[0]:
                raise ReadError(file.path, f"has shape {data.shape}, unlike {reference[2]} {reference[0]}")
            elif not np.allclose(affine, reference[1], atol=_SAME_GEOMETRY_MM):
                raise ReadError(file.path, f"has another geometry (affine) than {reference[2]}")
            volumes[part].append(data)
            dtypes.append(dtype)
        if abs(echo_times[pair[0]] - echo_times[pair[1]]) > _SAME_ECHO_TIME_S:
            raise ReadError(parts[pair[1]].path, f"EchoTime {echo_times[pair[1]]:g} s disagrees with "
                                                 f"{echo_times[pair[0]]:g} s of {parts[pair[0]].path.name}")
        te_s.append(echo_times[pair[0]])
    strengths = sorted({round(value, 9) for value, _ in fields})
    if strengths[-1] - strengths[0] > _SAME_FIELD_T:
        examples = ", ".join(f"{value:g} T ({next(name for v, name in fields if round(v, 9) == value)})"
                             for value in strengths)
        raise ReadError(source, f"the JSON side-cars disagree on MagneticFieldStrength: {examples}")
    notes = ["BIDS side-cars state no precession sense: data used as given (clockwise)"]
    acquisition = _acquisition(source, te_s, fields[0][0], True)
    if pair == ("mag", "phase"):
        phases, note = _phase_in_radians(source, volumes["phase"])
        notes += [note] if note else []
        images = np.stack([magnitude * np.exp(1j * phase) for magnitude, phase in zip(volumes["mag"], phases)],
                          axis=-1)
    else:
        images = np.stack(volumes["real"], axis=-1) + 1j * np.stack(volumes["imag"], axis=-1)
    images = images.astype(_complex_dtype(*dtypes), copy=False)
    fmt = f"BIDS multi-echo NIfTI ({pair[0]}/{pair[1]}, {len(echoes)} echoes)"
    return Dataset(images, acquisition, reference[1], source, fmt, tuple(notes))


# ----------------------------------------------------------------------------------------------------------
# Writing and reading the maps


NPZ_RESULT_NAME = "maps.npz"

# NIfTI maps: file name (before ".nii.gz"), header description (at most 80 characters), unit for the intent
# name (at most 16 characters), display range.
_NIFTI_MAPS = {
    "water": ("orvex water amplitude |W|, in the units of the input images", "a.u.", None),
    "fat": ("orvex fat amplitude |F|, in the units of the input images", "a.u.", None),
    "water_real": ("orvex real part of the complex water amplitude (input units)", "a.u.", None),
    "water_imag": ("orvex imaginary part of the complex water amplitude (input units)", "a.u.", None),
    "fat_real": ("orvex real part of the complex fat amplitude (input units)", "a.u.", None),
    "fat_imag": ("orvex imaginary part of the complex fat amplitude (input units)", "a.u.", None),
    "pdff": ("orvex proton-density fat fraction in percent (0-100)", "percent", (0.0, 100.0)),
    "r2star": ("orvex R2* in 1/s (shared by water and fat)", "1/s", None),
    "fieldmap": ("orvex B0 field-map offset in Hz", "Hz", None),
    "mask": ("orvex mask: 1 where the maps were estimated, 0 elsewhere", "", (0.0, 1.0)),
}
_COMPLEX_MAPS = ("water_real", "water_imag", "fat_real", "fat_imag")


def _result_maps(result: WaterFatResult, complex_maps: bool) -> dict:
    """The maps to write, by file name, after checking that they share one 2-D or 3-D shape."""
    maps = {"water": np.abs(result.water), "fat": np.abs(result.fat), "pdff": result.pdff,
            "r2star": result.r2star, "fieldmap": result.fieldmap, "mask": result.mask}
    if complex_maps:
        maps.update(water_real=np.real(result.water), water_imag=np.imag(result.water),
                    fat_real=np.real(result.fat), fat_imag=np.imag(result.fat))
    shape = np.shape(result.fieldmap)
    for name, array in maps.items():
        if np.shape(array) != shape or len(shape) not in (2, 3):
            raise ValueError(f"the result's maps must share one shape (nx, ny) or (nx, ny, nz): `fieldmap` "
                             f"has {shape}, `{name}` has {np.shape(array)}")
    return maps


def _checked_prefix(prefix: str) -> str:
    if not isinstance(prefix, str) or "/" in prefix or "\\" in prefix:
        raise ValueError(f"`prefix` must be a file-name prefix without directories, got {prefix!r}")
    return prefix


def write_result(result: WaterFatResult, outdir, affine=None, format: str = "nifti", prefix: str = "",
                 complex_maps: bool = True) -> list:
    """Write the maps of a separation to `outdir` (created if needed; files of the same names are replaced).

    Parameters
    ----------
    result : WaterFatResult
        Maps of shape (nx, ny) or (nx, ny, nz).
    outdir : str or path-like
    affine : array_like, shape (4, 4), optional
        Voxel index to world coordinates in mm, normally `Dataset.affine` of the input; default identity.
    format : {"nifti", "npz"}
        "nifti": one gzipped NIfTI-1 file per map, float32 (the mask uint8), with the affine as both sform
        and qform and the unit in the header's description and intent name: ``water.nii.gz`` and
        ``fat.nii.gz`` (magnitudes, units of the input images), ``pdff.nii.gz`` (percent), ``r2star.nii.gz``
        (1/s), ``fieldmap.nii.gz`` (Hz), ``mask.nii.gz`` (1 estimated, 0 not), and with `complex_maps` the
        real and imaginary parts ``water_real``, ``water_imag``, ``fat_real``, ``fat_imag``.
        "npz": one ``maps.npz`` in full precision with the keys water and fat (complex), pdff, r2star,
        fieldmap, mask, affine, and fitted_signal when the result has it.
    prefix : str
        Put before every file name, e.g. "sub-01_".
    complex_maps : bool, default True
        Also write the complex amplitudes (NIfTI), so that `read_result` restores them as the starting
        maps of a per-pixel fit.

    Returns
    -------
    list of pathlib.Path
        The files written.
    """
    maps = _result_maps(result, complex_maps)
    affine = _checked_affine(affine)
    prefix = _checked_prefix(prefix)
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    if format == "npz":
        path = outdir / f"{prefix}{NPZ_RESULT_NAME}"
        arrays = dict(water=result.water, fat=result.fat, pdff=result.pdff, r2star=result.r2star,
                      fieldmap=result.fieldmap, mask=np.asarray(result.mask, dtype=bool), affine=affine)
        if result.fitted_signal is not None:
            arrays["fitted_signal"] = result.fitted_signal
        np.savez_compressed(path, **arrays)
        return [path]
    if format != "nifti":
        raise ValueError(f"`format` must be 'nifti' or 'npz', got {format!r}")
    return [_write_nifti_map(outdir / f"{prefix}{name}.nii.gz", name, array, affine)
            for name, array in maps.items()]


def _write_nifti_map(path: Path, name: str, array: np.ndarray, affine: np.ndarray) -> Path:
    import nibabel

    description, unit, display_range = _NIFTI_MAPS[name]
    data = np.asarray(array, dtype=np.uint8 if name == "mask" else np.float32)
    image = nibabel.Nifti1Image(data, affine)
    image.set_sform(affine, code=1)  # scanner coordinates, exactly
    image.set_qform(affine, code=1)  # the nearest rigid form, for readers that use only the qform
    header = image.header
    header.set_xyzt_units("mm")
    header["descrip"] = description.encode("ascii")
    if unit:
        header.set_intent("estimate", name=unit)
    if display_range is not None:
        header["cal_min"], header["cal_max"] = display_range
    nibabel.save(image, path)
    return path


def read_result(path, prefix: str = "") -> tuple:
    """Read maps written by `write_result`: a directory of NIfTI maps, or a ``maps.npz`` (or its directory).

    Complex water and fat amplitudes are restored from their real and imaginary parts when those files
    exist; otherwise the magnitudes are taken as real amplitudes (zero phase). PDFF is recomputed from the
    amplitudes when its file is absent.

    Returns
    -------
    (WaterFatResult, numpy.ndarray)
        The maps (float64, complex128 amplitudes, boolean mask; no fitted signal) and the 4 x 4 affine.

    Raises
    ------
    ReadError
        The path holds no maps, or the maps are unreadable or of different shapes.
    """
    path = Path(path)
    prefix = _checked_prefix(prefix)
    if path.is_file() and path.suffix == ".npz":
        return _read_result_npz(path)
    if not path.is_dir():
        raise ReadError(path, "no such directory or .npz file of maps")
    if (path / f"{prefix}fieldmap.nii.gz").is_file():
        return _read_result_nifti(path, prefix)
    if (path / f"{prefix}{NPZ_RESULT_NAME}").is_file():
        return _read_result_npz(path / f"{prefix}{NPZ_RESULT_NAME}")
    raise ReadError(path, f"holds neither {prefix}fieldmap.nii.gz nor {prefix}{NPZ_RESULT_NAME} (the maps "
                          "that `orvex separate` writes)")


def _read_result_npz(path: Path) -> tuple:
    contents = _npz_contents(path)
    missing = [key for key in ("water", "fat", "r2star", "fieldmap", "mask") if key not in contents]
    if missing:
        raise ReadError(path, f"lacks the map(s) {', '.join(missing)}")
    return _assembled_result(path, contents, contents.get("affine"))


def _read_result_nifti(directory: Path, prefix: str) -> tuple:
    def load(name: str):
        return _nifti_volume(directory / f"{prefix}{name}.nii.gz", as_volume=False)[:2]

    def exists(name: str) -> bool:
        return (directory / f"{prefix}{name}.nii.gz").is_file()

    maps = {}
    for name in ("fieldmap", "r2star", "mask"):
        if not exists(name):
            raise ReadError(directory, f"lacks {prefix}{name}.nii.gz")
        maps[name], affine = load(name)
    for species in ("water", "fat"):
        if exists(f"{species}_real") and exists(f"{species}_imag"):
            maps[species] = load(f"{species}_real")[0] + 1j * load(f"{species}_imag")[0]
        elif exists(species):
            maps[species] = load(species)[0].astype(np.complex128)
        else:
            raise ReadError(directory, f"lacks {prefix}{species}.nii.gz")
    if exists("pdff"):
        maps["pdff"] = load("pdff")[0]
    return _assembled_result(directory, maps, affine)


def _assembled_result(path: Path, maps: dict, affine) -> tuple:
    shape = maps["fieldmap"].shape
    for name in ("water", "fat", "r2star", "pdff", "mask"):
        array = maps.get(name, maps["fieldmap"])
        if array.shape != shape:
            raise ReadError(path, f"the maps differ in shape: fieldmap {shape}, {name} {array.shape}")
    water = np.asarray(maps["water"], dtype=np.complex128)
    fat = np.asarray(maps["fat"], dtype=np.complex128)
    pdff = maps.get("pdff")
    result = WaterFatResult(
        water=water, fat=fat, r2star=np.asarray(maps["r2star"], dtype=np.float64),
        fieldmap=np.asarray(maps["fieldmap"], dtype=np.float64),
        pdff=pdff_percent(water, fat) if pdff is None else np.asarray(pdff, dtype=np.float64),
        mask=np.asarray(maps["mask"]) != 0, fitted_signal=maps.get("fitted_signal"))
    try:
        return result, _checked_affine(affine)
    except (TypeError, ValueError) as error:
        raise ReadError(path, str(error)) from None
