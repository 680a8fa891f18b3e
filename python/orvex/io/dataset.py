"""The dataset that every reader returns, the error every reader raises, and the checks they share."""

from __future__ import annotations

import glob as globbing
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import numpy as np

from ..core.acquisition import Acquisition


class ReadError(ValueError):
    """A file cannot be read as multi-echo images or as saved maps; the message names the file."""

    def __init__(self, path, reason: str):
        super().__init__(f"{path}: {reason}")
        self.path = str(path)
        self.reason = reason


def check_memory(path, what: str, shape, dtype) -> None:
    """Refuse, before allocating it, an array larger than this machine's memory: a MemoryError that names
    the file, the array, its shape and its size instead of numpy's bare one (or the kernel's OOM killer)."""
    needed = float(np.prod([float(size) for size in shape])) * np.dtype(dtype).itemsize
    try:
        physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError):
        return
    if needed > physical:
        raise MemoryError(f"{path}: cannot allocate {what} of shape {tuple(int(size) for size in shape)} "
                          f"({np.dtype(dtype).name}, {needed / 2**30:.3g} GiB): this machine has "
                          f"{physical / 2**30:.3g} GiB of memory")


def out_of_memory(path, what: str, shape, dtype) -> MemoryError:
    """The MemoryError of a failed allocation of `what` for the file `path`."""
    needed = float(np.prod([float(size) for size in shape])) * np.dtype(dtype).itemsize
    return MemoryError(f"{path}: not enough memory for {what} of shape {tuple(int(size) for size in shape)} "
                       f"({np.dtype(dtype).name}, {needed / 2**30:.3g} GiB)")


def checked_affine(affine, name: str = "affine") -> np.ndarray:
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
    dicom_reference : dict or None
        For DICOM input, the patient, study and frame-of-reference attributes of the source series (DICOM
        keyword to text) that maps written as DICOM copy, so that they join the study and overlay the
        source images; None for other formats.
    geometry_stated : bool
        Whether the file states the geometry; default (None): whether `affine` is given.
    """

    images: np.ndarray
    acquisition: Acquisition
    affine: np.ndarray = None
    source: str = ""
    format: str = ""
    notes: tuple = ()
    dicom_reference: Optional[dict] = None
    geometry_stated: Optional[bool] = None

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
        if self.geometry_stated is None:
            object.__setattr__(self, "geometry_stated", self.affine is not None)
        object.__setattr__(self, "affine", checked_affine(self.affine))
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

    @property
    def stated_voxel_size_mm(self):
        """`voxel_size_mm` when the file states a geometry, None when it has none (the identity affine is an
        assumption): the `voxel_size_mm` of `RegularizedOptions`, which then links slices weakly."""
        return self.voxel_size_mm if self.geometry_stated else None

    def save_npz(self, path) -> Path:
        """Write the dataset as an ``.npz`` file that `read` reads back unchanged; returns the path."""
        path = Path(path)
        acquisition = self.acquisition
        sense = {} if acquisition.precession_auto else \
            {"precession_clockwise": np.bool_(acquisition.precession_clockwise)}  # "auto": left unstated
        readout = {"readout": np.str_(acquisition.readout)}
        if acquisition.readout_axis is not None:
            readout["readout_axis"] = np.int64(acquisition.readout_axis)
        geometry = {"affine": self.affine} if self.geometry_stated else {}  # no geometry: none written
        np.savez(path, images=self.images, te_s=np.array(acquisition.te_s),
                 field_strength_t=np.float64(acquisition.field_strength_t), **geometry, **sense, **readout)
        return path if path.suffix == ".npz" else path.with_name(path.name + ".npz")


def checked_acquisition(path, te_s, field_strength_t, precession_clockwise,
                        precession_from_file: bool = False, readout: str = "monopolar",
                        readout_axis=None) -> Acquisition:
    """The acquisition with the checks a file must pass: valid values, strictly increasing echo times;
    `precession_from_file` when the sense is the file's statement (`Acquisition`)."""
    te = np.asarray(te_s, dtype=np.float64).ravel()
    try:
        acquisition = Acquisition(te, field_strength_t, precession_clockwise, precession_from_file,
                                  readout=readout, readout_axis=readout_axis)
    except (TypeError, ValueError) as error:
        raise ReadError(path, str(error)) from None
    if np.any(np.diff(te) <= 0):
        te_ms = ", ".join(f"{t * 1e3:g}" for t in te)
        raise ReadError(path, f"echo times must increase strictly from echo to echo, got {te_ms} ms "
                              "(a repeated or out-of-order echo time)")
    return acquisition


def complex_dtype(*part_dtypes) -> type:
    """complex64 when every part is stored in single precision or as integers of up to 16 bits (which
    single precision holds exactly), complex128 otherwise."""
    single = all((dtype.kind == "f" and dtype.itemsize <= 4) or (dtype.kind in "iu" and dtype.itemsize <= 2)
                 for dtype in map(np.dtype, part_dtypes))
    return np.complex64 if single else np.complex128


def drop_single_coil(path, images: np.ndarray, name: str) -> np.ndarray:
    """Complex images (nx, ny, nz, n_coils, n_echoes) with a single coil axis dropped."""
    if images.dtype.kind != "c":
        kind = "real-valued" if images.dtype.kind in "iuf" else f"of dtype {images.dtype}"
        raise ReadError(path, f"`{name}` is {kind}: separation needs the complex images (real and "
                              "imaginary parts, or magnitude and phase) of every echo")
    if images.dtype not in (np.complex64, np.complex128):
        images = images.astype(np.complex128)
    return images[:, :, :, 0, :] if images.shape[3] == 1 else images


def input_files(source) -> list:
    """[path, size in bytes, modification time in ns] of every file an input (`read`'s path) depends on.

    A .mat or .npz input is one file. A BIDS series is found by file names and takes its metadata from
    side-cars chosen by name, so every file in the folders involved counts: a change beside the series
    then shows as a different input, never as the same one. A DICOM folder is read recursively, so the
    files of its sub-folders count too.
    """
    source = str(source)
    path = Path(source)
    if path.is_file() and path.suffix.lower() in (".mat", ".npz"):
        files = [path]
    elif path.is_dir():
        files = list(path.rglob("*"))
    elif path.is_file():
        files = list(path.parent.iterdir())
    else:
        matches = [Path(match) for match in globbing.glob(source)] if globbing.has_magic(source) else []
        files = [file for folder in {match.parent for match in matches} for file in folder.iterdir()] + \
            [file for match in matches if match.is_dir() for file in match.rglob("*")]
    described = []
    for file in sorted(set(files)):
        try:
            status = file.stat()
        except OSError:
            continue
        if file.is_file():
            described.append([str(file), status.st_size, status.st_mtime_ns])
    return described
