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
as given, and `Dataset.notes` says so; ``read(..., precession_clockwise=..., te_s=..., field_strength_t=...)``
overrides what the file states (e.g. a BIDS series without ``MagneticFieldStrength``).

Every problem with a file raises one `ReadError` (a `ValueError`) whose message names the file and what is
wrong.

Results: `write_result` is the one writer of a result directory, used by the command line, `orvex.batch`
and programs: NIfTI maps (float32, with the units in each header's description) or one ``.npz`` (full
precision), the PNG overview if asked, and the manifest "orvex-result.json", switched into place atomically
(`results`, `result_directory`). `read_result` reads a result directory back, e.g. as the starting maps of
a per-pixel fit, only when its manifest matches its files.

The optional dependencies (scipy.io, h5py, nibabel) are imported only by the readers and writers that
need them.
"""

from __future__ import annotations

import glob as globbing
from dataclasses import replace
from pathlib import Path
from typing import Optional

from .bids import bids_series_of_directory, bids_series_of_file, bids_series_of_files, read_bids
from .dataset import Dataset, ReadError, checked_acquisition, input_files
from .matlab import read_challenge_mat
from .nifti import is_nifti
from .npz import read_npz
from .result_directory import MANIFEST_NAME
from .results import NPZ_RESULT_NAME, OVERVIEW_NAME, RESULT_FORMATS, read_result, write_result

__all__ = ["Dataset", "MANIFEST_NAME", "NPZ_RESULT_NAME", "OVERVIEW_NAME", "RESULT_FORMATS", "ReadError",
           "input_files", "read", "read_result", "write_result"]


def read(path, *, precession_clockwise: Optional[bool] = None, te_s=None,
         field_strength_t: Optional[float] = None) -> Dataset:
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
    te_s : sequence of float, optional
        Override the file's echo times, in seconds, one per echo, strictly increasing.
    field_strength_t : float, optional
        Override the file's field strength, in tesla (> 0).

    Returns
    -------
    Dataset

    Raises
    ------
    ReadError
        The path does not exist or cannot be read as one of the formats, or an override does not fit the
        file; the message names the file and what is wrong.
    """
    text = str(path)
    target = Path(path)
    if target.is_dir():
        dataset = read_bids(bids_series_of_directory(target), text, te_s, field_strength_t)
    elif target.is_file():
        if target.suffix.lower() == ".mat":
            dataset = read_challenge_mat(target)
        elif target.suffix.lower() == ".npz":
            dataset = read_npz(target)
        elif is_nifti(target) or target.suffix == ".json":
            dataset = read_bids(bids_series_of_file(target), text, te_s, field_strength_t)
        else:
            raise ReadError(target, "unknown format: expected a .mat (ISMRM 2012 challenge layout), a .npz, "
                                    "or BIDS .nii/.nii.gz files with JSON side-cars")
    elif globbing.has_magic(text):
        matches = [Path(match) for match in sorted(globbing.glob(text))]
        if not matches:
            raise ReadError(text, "no file matches this pattern")
        dataset = read_bids(bids_series_of_files(matches, text), text, te_s, field_strength_t)
    else:
        raise ReadError(target, "no such file or directory")
    return _with_overrides(dataset, precession_clockwise, te_s, field_strength_t)


def _with_overrides(dataset: Dataset, precession_clockwise, te_s, field_strength_t) -> Dataset:
    """The dataset with the user's acquisition values in place of the file's, each noted."""
    acquisition, notes = dataset.acquisition, dataset.notes
    if precession_clockwise is not None:
        acquisition = replace(acquisition, precession_clockwise=bool(precession_clockwise))
        notes = tuple(note for note in notes if "precession" not in note) + ("precession sense set by the user",)
    if te_s is not None:
        acquisition = checked_acquisition(dataset.source, te_s, acquisition.field_strength_t,
                                          acquisition.precession_clockwise)
        notes += ("echo times set by the user",)
    if field_strength_t is not None:
        try:
            acquisition = replace(acquisition, field_strength_t=field_strength_t)
        except (TypeError, ValueError) as error:
            raise ReadError(dataset.source, str(error)) from None
        notes = tuple(note for note in notes if "field strength" not in note) + ("field strength set by the user",)
    try:
        return replace(dataset, acquisition=acquisition, notes=notes)
    except (TypeError, ValueError) as error:  # e.g. echo times that do not match the images' echoes
        raise ReadError(dataset.source, f"the echo times given do not fit: {error}") from None
