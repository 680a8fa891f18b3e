"""Files in and out: multi-echo images with their acquisition, and the separated maps.

Readers (`read` asks the registry of `orvex.io.formats` which one the path is for: each reader says
whether a source is its own, and all read behind one protocol, `orvex.io.source.Reader`) return a `Dataset`: the complex echo images, the `Acquisition` and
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
  Phase stored as unsigned 12-bit integers 0..4095 is recognised too. Magnitudes must be finite and not
  negative, and echo indices must run from 1 without a gap.
  The input is a directory holding one series, any file of the series, or a glob matching its files. The
  affine is the files' own (they must share it). BIDS has no precession sense: it is left to the data.
- NumPy ``.npz`` with the keys ``images`` (complex, (nx, ny, n_echoes), (nx, ny, nz, n_echoes) or (nx, ny,
  nz, n_coils, n_echoes)), ``te_s`` (s), ``field_strength_t`` (T), and optionally ``precession_clockwise``
  (bool, default True), ``readout`` ("monopolar" or "bipolar"), ``readout_axis`` (0 or 1) and ``affine``
  (4 x 4, default identity). `Dataset.save_npz` writes them.
- DICOM (pydicom, the optional extra ``orvex[dicom]``): a directory searched recursively, a file, a glob
  or a list of files, in classic single-frame or enhanced multi-frame MR images, magnitude and phase (one
  series or two) or real and imaginary. RescaleSlope/Intercept are applied and the phase unit recognised
  (Real World Value Mapping in rad or mrad, radians, Siemens integers -4096..4096, milliradians); echo
  times (ms in DICOM) and field strength come from the headers; slices are sorted along the slice normal;
  the affine is RAS+ with x along a row, y down a column and z along the normal, like the NIfTI reader's.
  Where several multi-echo series qualify, ``read(..., series=N)`` chooses; see `orvex.io.dicom`.
  `Dataset.dicom_reference` keeps the patient, study and frame of reference of the source series. The
  readout is bipolar where a Siemens protocol says so (ucReadOutMode), and its axis the in-plane axis other
  than the phase-encoding direction (InPlanePhaseEncodingDirection).

Echo times must increase strictly along the echo axis: a repeated or out-of-order echo time means the
file or its side-cars are inconsistent; echo times of 0.2 s or more (milliseconds written as seconds) and
field strengths outside 0.01..12 T (1494 for 1.494 T) are refused. Where a file does not state the
precession sense it is "auto" (decided from the data by `separate` and `fit`, `orvex.quality.precession`), and
`Dataset.notes` says so; ``read(..., precession_clockwise=..., te_s=..., field_strength_t=...)`` overrides
what the file states (e.g. a BIDS series without ``MagneticFieldStrength``; the sense as True, False or
"auto").

Every problem with a file raises one `ReadError` (a `ValueError`) whose message names the file and what is
wrong.

Results: `write_result` is the one writer of a result directory, used by the command line, `orvex.batch`
and programs: NIfTI maps (float32, with the units in each header's description), one ``.npz`` (full
precision) or derived DICOM MR series in the patient, study and geometry of a DICOM input
(`orvex.io.dicom_maps`), the PNG overview if asked, and the manifest "orvex-result.json", switched into place atomically
(`results`, `result_directory`). `read_result` reads a result directory back, e.g. as the starting maps of
a per-pixel fit, only when its manifest matches its files.

The optional dependencies (scipy.io, h5py, nibabel, pydicom) are imported only by the readers and writers
that need them; DICOM files are recognised by their "DICM" marker without pydicom.
"""

from __future__ import annotations

import numbers
from dataclasses import replace
from typing import Optional

from .dataset import Dataset, ReadError, checked_acquisition, input_files
from .dicom import SeveralSeries
from .formats import READERS, reader_for
from .result_directory import MANIFEST_NAME
from .results import NPZ_RESULT_NAME, OVERVIEW_NAME, RESULT_FORMATS, read_result, write_result
from .source import ReadRequest, Reader, Source

__all__ = ["Dataset", "READERS", "Reader", "SeveralSeries", "Source", "MANIFEST_NAME", "NPZ_RESULT_NAME", "OVERVIEW_NAME", "RESULT_FORMATS", "ReadError",
           "input_files", "read", "read_result", "write_result"]


def read(path, *, precession_clockwise: Optional[bool] = None, te_s=None,
         field_strength_t: Optional[float] = None, series=None, readout: Optional[str] = None,
         readout_axis: Optional[int] = None) -> Dataset:
    """Read multi-echo images and their acquisition from a file (format chosen from the path).

    Parameters
    ----------
    path : str, path-like, or a list of them
        A ``.mat`` file in the ISMRM 2012 challenge layout (MATLAB v5 or v7.3), a ``.npz`` file, a BIDS
        multi-echo NIfTI series given as a directory, one of its ``.nii``/``.nii.gz``/``.json`` files, or a
        glob matching its files, or DICOM images given as a directory (searched recursively), a file, a glob
        or a list of files.
    precession_clockwise : bool or "auto", optional
        Override the file's precession sense (True: use the data as given; False: the data have the
        opposite sense and are conjugated for fitting; "auto": decided from the data).
    te_s : sequence of float, optional
        Override the file's echo times, in seconds, one per echo, strictly increasing.
    field_strength_t : float, optional
        Override the file's field strength, in tesla (0.01 to 12).
    series : int or str, optional
        DICOM only: the series number of the multi-echo series to read where the files hold several (the
        magnitude or the phase series of a pair selects the pair), or its SeriesInstanceUID as text (where
        two studies in the files share series numbers; the error listing the series shows the UIDs).
    readout : {"monopolar", "bipolar"}, optional
        Override the file's readout (`Acquisition.readout`); files that do not state it are monopolar.
    readout_axis : {0, 1}, optional
        Override the file's readout axis (0: x, 1: y; DICOM states it through the phase-encoding direction).

    Returns
    -------
    Dataset

    Raises
    ------
    ReadError
        The path does not exist or cannot be read as one of the formats, or an override does not fit the
        file; the message names the file and what is wrong.
    RuntimeError
        DICOM files are given but pydicom is not installed.
    """
    series = _checked_series(series)
    source = Source.of(path)
    dataset = reader_for(source).read(source, ReadRequest(series, te_s, field_strength_t))
    if series is not None and dataset.dicom_reference is None:
        raise ReadError(path, f"`series` chooses among DICOM series; this input is {dataset.format}")
    return _with_readout(_with_overrides(dataset, precession_clockwise, te_s, field_strength_t), readout,
                         readout_axis)


def _checked_series(series):
    """A series number (int), a SeriesInstanceUID (text of digits and dots), or None."""
    if series is None:
        return None
    if isinstance(series, str):
        text = series.strip()
        if text.isdigit():
            return int(text)
        if text and all(part.isdigit() for part in text.split(".")):
            return text
        raise ValueError(f"`series` must be a DICOM series number or a SeriesInstanceUID (digits and dots), "
                         f"got {series!r}")
    if isinstance(series, bool) or not isinstance(series, numbers.Integral):
        raise TypeError(f"`series` must be a DICOM series number (an integer) or a SeriesInstanceUID, got "
                        f"{series!r}")
    return int(series)


def _with_overrides(dataset: Dataset, precession_clockwise, te_s, field_strength_t) -> Dataset:
    """The dataset with the user's acquisition values in place of the file's, each noted."""
    acquisition, notes = dataset.acquisition, dataset.notes
    if precession_clockwise is not None:
        sense = precession_clockwise if isinstance(precession_clockwise, str) else bool(precession_clockwise)
        try:
            acquisition = replace(acquisition, precession_clockwise=sense, precession_from_file=False)
        except (TypeError, ValueError) as error:
            raise ValueError(f"`precession_clockwise`: {error}") from None
        notes = tuple(note for note in notes if "precession" not in note) + ("precession sense set by the user",)
    if te_s is not None:
        acquisition = checked_acquisition(dataset.source, te_s, acquisition.field_strength_t,
                                          acquisition.precession_clockwise, acquisition.precession_from_file,
                                          readout=acquisition.readout, readout_axis=acquisition.readout_axis)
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


def _with_readout(dataset: Dataset, readout, readout_axis) -> Dataset:
    """The dataset with the user's readout and readout axis in place of the file's, each noted."""
    changes = {name: value for name, value in (("readout", readout), ("readout_axis", readout_axis))
               if value is not None}
    if not changes:
        return dataset
    try:
        acquisition = replace(dataset.acquisition, **changes)
    except (TypeError, ValueError) as error:
        raise ValueError(str(error)) from None
    notes = tuple(note for note in dataset.notes if "readout" not in note) + \
        tuple(f"{name.replace('_', ' ')} set by the user" for name in changes)
    return replace(dataset, acquisition=acquisition, notes=notes)
