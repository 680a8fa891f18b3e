"""The one writer of a result directory (maps, PNG overview, manifest) and its reader.

`write_result` is used by the command line (`orvex separate`, `orvex fit`), by `orvex.batch` and by
programs: it writes a complete run into a temporary sibling and switches the directory to it in one atomic
step (`result_directory`), with the manifest "orvex-result.json" last. `read_result` reads only a directory
whose manifest matches its files.

Extending it:

- A new map is ONE entry of `RESULT_MAPS`: its file name, the `WaterFatResult` field it stores (a map is
  written when the result's field is not None, so optional maps need nothing else), the part of a
  complex field, the header description with its unit, the unit, and the display range. `read_result`
  restores every field that `WaterFatResult` declares from the entries that name it.
- A new output format is ONE function ``files(result, affine, prefix, complex_maps, reference=None)``
  yielding ``(file name, contents, names of the maps in the file)``, and its entry in `RESULT_FORMATS` (the
  ``"dicom"`` entry's function lives in ``io/dicom_maps.py``). `contents` is the file's bytes, or a function
  without arguments that returns them: slow work (compression) that the writer runs on its threads, several
  files side by side. `reference` is the input's `Dataset.dicom_reference` (patient, study, frame of
  reference) for formats that carry them. The files are written in the order yielded, checksummed and
  listed in the manifest by the writer; a format without a reader is written but not read back.

Threads: the NIfTI maps are gzip-compressed side by side (zlib releases the interpreter lock; each file's
bytes are those of compressing it alone), and the PNG overview is drawn while they are compressed and
written. At most a few files per thread are held in memory at a time.
"""

from __future__ import annotations

import functools
import gzip
import io as bytes_io
import logging
import os
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, fields
from datetime import datetime, timezone
from pathlib import Path
from typing import Callable, Iterator, Mapping, Optional, Union

import numpy as np

from ..core.result import SolveSummary, WaterFatResult, pdff_percent
from .dataset import ReadError, checked_affine
from .dicom_maps import dicom_files
from .nifti import nifti_volume
from .npz import npz_contents
from .result_directory import MANIFEST_NAME, StagedResult, read_verified

NPZ_RESULT_NAME = "maps.npz"
OVERVIEW_NAME = "overview.png"
# gzip level of the NIfTI maps: nibabel's own default. Noisy float32 maps hardly compress better at higher
# levels, which cost several times the time.
NIFTI_GZIP_LEVEL = 1
# Files computed ahead of the one being written, per writing thread: enough to keep every thread busy
# while the disk takes a file, few enough that the held maps stay a small part of the run's memory.
_FILES_AHEAD_PER_THREAD = 2

_log = logging.getLogger("orvex.io")


@dataclass(frozen=True)
class ResultMap:
    """One map file of a result: ``<prefix><name>.nii.gz`` in NIfTI, the key `field` in ``maps.npz``.

    Attributes
    ----------
    name : str
        File name before the suffix.
    field : str
        The `WaterFatResult` field it stores.
    part : {"abs", "real", "imag"} or None
        The part of a complex field it stores; None for a real field stored as it is.
    description : str
        The NIfTI header's description, with the unit (at most 80 ASCII characters).
    unit : str
        The NIfTI intent name (at most 16 characters); empty for none.
    display_range : (float, float) or None
        The header's cal_min and cal_max, for viewers.
    stored : numpy dtype
        The data type of the NIfTI file.
    """

    name: str
    field: str
    part: Optional[str]
    description: str
    unit: str
    display_range: Optional[tuple] = None
    stored: type = np.float32

    @property
    def complex_part(self) -> bool:
        return self.part in ("real", "imag")


RESULT_MAPS = (
    ResultMap("water", "water", "abs", "orvex water amplitude |W|, in the units of the input images", "a.u."),
    ResultMap("fat", "fat", "abs", "orvex fat amplitude |F|, in the units of the input images", "a.u."),
    ResultMap("pdff", "pdff", None, "orvex proton-density fat fraction in percent (0-100)", "percent",
              (0.0, 100.0)),
    ResultMap("r2star", "r2star", None, "orvex R2* in 1/s (shared by water and fat)", "1/s"),
    ResultMap("fieldmap", "fieldmap", None, "orvex B0 field-map offset in Hz", "Hz"),
    ResultMap("mask", "mask", None, "orvex mask: 1 where the maps were estimated, 0 elsewhere", "", (0.0, 1.0),
              np.uint8),
    ResultMap("water_real", "water", "real", "orvex real part of the complex water amplitude (input units)",
              "a.u."),
    ResultMap("water_imag", "water", "imag", "orvex imaginary part of the complex water amplitude (input units)",
              "a.u."),
    ResultMap("fat_real", "fat", "real", "orvex real part of the complex fat amplitude (input units)", "a.u."),
    ResultMap("fat_imag", "fat", "imag", "orvex imaginary part of the complex fat amplitude (input units)",
              "a.u."),
    # The quality maps (`orvex.quality`), NaN outside the mask; results that lack them simply omit them.
    ResultMap("pdff_sd", "pdff_sd", None, "orvex PDFF sd from the noise (Cramer-Rao), percentage points", "percent"),
    ResultMap("r2star_sd", "r2star_sd", None, "orvex R2* sd from the noise (Cramer-Rao), 1/s", "1/s"),
    ResultMap("fieldmap_sd", "fieldmap_sd", None, "orvex field-map sd from the noise (Cramer-Rao), Hz", "Hz"),
    ResultMap("swap_risk", "swap_risk", None, "orvex water-fat swap risk, 0-1 (0.5 or more: doubtful)", "",
              (0.0, 1.0)),
    ResultMap("status", "status", None, "orvex fit status: 0 not fitted, 1 converged, 2 evaluation cap, 3 not run",
              "", (0.0, 3.0), np.uint8),
)
_REQUIRED_FIELDS = ("water", "fat", "r2star", "fieldmap", "mask")


def _map_values(result: WaterFatResult, entry: ResultMap) -> Optional[np.ndarray]:
    values = getattr(result, entry.field, None)
    if values is None:
        return None
    values = np.asarray(values)
    return {"abs": np.abs, "real": np.real, "imag": np.imag}.get(entry.part, lambda array: array)(values)


def _written_maps(result: WaterFatResult, complex_maps: bool) -> list:
    """(entry, values) of every map the result has, after checking that they share one 2-D or 3-D shape."""
    maps = [(entry, _map_values(result, entry)) for entry in RESULT_MAPS
            if complex_maps or not entry.complex_part]
    maps = [(entry, values) for entry, values in maps if values is not None]
    shape = np.shape(result.fieldmap)
    for entry, values in maps:
        if values.shape != shape or len(shape) not in (2, 3):
            raise ValueError(f"the result's maps must share one shape (nx, ny) or (nx, ny, nz): `fieldmap` "
                             f"has {shape}, `{entry.field}` has {values.shape}")
    return maps


# ----------------------------------------------------------------------------------------------------------
# Formats: functions yielding (file name, bytes, maps in the file)


def _nifti_files(result: WaterFatResult, affine: np.ndarray, prefix: str, complex_maps: bool,
                 reference: Optional[Mapping] = None) -> Iterator:
    """One gzipped NIfTI-1 file per map (float32, the mask uint8), the affine as sform and qform."""
    import nibabel

    for entry, values in _written_maps(result, complex_maps):
        image = nibabel.Nifti1Image(np.asarray(values, dtype=entry.stored), affine)
        image.set_sform(affine, code=1)  # scanner coordinates, exactly
        image.set_qform(affine, code=1)  # the nearest rigid form, for readers that use only the qform
        header = image.header
        header.set_xyzt_units("mm")
        header["descrip"] = entry.description.encode("ascii")
        if entry.unit:
            header.set_intent("estimate", name=entry.unit)
        if entry.display_range is not None:
            header["cal_min"], header["cal_max"] = entry.display_range
        # mtime 0: the same maps give the same bytes, so a rerun's files compare equal to the last run's.
        compress = functools.partial(gzip.compress, image.to_bytes(), compresslevel=NIFTI_GZIP_LEVEL, mtime=0)
        yield f"{prefix}{entry.name}.nii.gz", compress, (entry.name,)


def _npz_files(result: WaterFatResult, affine: np.ndarray, prefix: str, complex_maps: bool,
               reference: Optional[Mapping] = None) -> Iterator:
    """One ``maps.npz`` in full precision: every field of the result (water and fat complex) and the affine."""
    _written_maps(result, complex_maps)  # the shape check
    arrays = {}
    for entry in RESULT_MAPS:
        values = getattr(result, entry.field, None)
        if values is not None and entry.field not in arrays:
            arrays[entry.field] = np.asarray(values, dtype=bool) if entry.field == "mask" else np.asarray(values)
    if result.fitted_signal is not None:
        arrays["fitted_signal"] = result.fitted_signal
    buffer = bytes_io.BytesIO()
    np.savez_compressed(buffer, affine=affine, **arrays)
    yield f"{prefix}{NPZ_RESULT_NAME}", buffer.getvalue(), tuple(arrays)


RESULT_FORMATS: dict = {"nifti": _nifti_files, "npz": _npz_files, "dicom": dicom_files}


def _checked_prefix(prefix: str) -> str:
    if not isinstance(prefix, str) or any(character in prefix for character in "/\\\0"):
        raise ValueError(f"`prefix` must be a file-name prefix without directories, got {prefix!r}")
    return prefix


# ----------------------------------------------------------------------------------------------------------
# Writing


def write_result(result: WaterFatResult, outdir, affine=None, format: str = "nifti", prefix: str = "",
                 complex_maps: bool = True, *, dicom_reference: Optional[Mapping] = None, overview: bool = False,
                 caption: str = "", provenance: Union[Mapping, Callable[[], Mapping], None] = None,
                 progress: Optional[Callable[[str], None]] = None, threads: Optional[int] = None) -> list:
    """Write a result directory: the maps, optionally the PNG overview, and the manifest, atomically.

    The directory `outdir` is replaced as a whole, in one step, once the new run is complete on disk: a
    reader sees the previous run or this one, never a mixture, also after a crash, a kill or a full disk
    (which leave the previous run and raise an error naming the file). `outdir` becomes a symbolic link to
    the hidden sibling that holds the run (module `orvex.io.result_directory`); copy it with ``cp -rL``.

    Parameters
    ----------
    result : WaterFatResult
        Maps of shape (nx, ny) or (nx, ny, nz).
    outdir : str or path-like
        The result directory: absent, empty, or a result written before (replaced). A directory of other
        files is refused rather than touched.
    affine : array_like, shape (4, 4), optional
        Voxel index to world coordinates in mm, normally `Dataset.affine` of the input; default identity.
    format : {"nifti", "npz", "dicom"}
        "nifti" (default: what viewers open): one gzipped NIfTI-1 file per map, float32 (the mask uint8),
        with the affine as both sform and qform and the unit in the header's description and intent name:
        ``water.nii.gz`` and ``fat.nii.gz`` (magnitudes, units of the input images), ``pdff.nii.gz``
        (percent), ``r2star.nii.gz`` (1/s), ``fieldmap.nii.gz`` (Hz), ``mask.nii.gz`` (1 estimated, 0 not),
        and with `complex_maps` the real and imaginary parts ``water_real``, ``water_imag``, ``fat_real``,
        ``fat_imag``; and the quality maps when the result has them, NaN outside the mask:
        ``pdff_sd.nii.gz`` (percentage points), ``r2star_sd.nii.gz`` (1/s), ``fieldmap_sd.nii.gz`` (Hz),
        ``swap_risk.nii.gz`` (0-1). "npz": one ``maps.npz`` in full precision with the keys water and fat
        (complex), pdff, r2star, fieldmap, mask, affine, the quality maps, and fitted_signal when the
        result has it. The manifest's "quality" entry holds the sense of precession used with the data's
        evidence and the quality summary (`orvex.quality.summary`). "dicom": one derived
        MR series per map (water, fat, pdff, r2star, fieldmap and the SD maps the result has), a
        ``<map>_<slice>.dcm`` file per slice of signed 16-bit values with RescaleSlope for the unit, for a
        PACS viewer (`orvex.io.dicom_maps`); written, not read back.
    prefix : str
        Put before every file name, e.g. "sub-01_" (default none).
    complex_maps : bool, default True
        Also write the complex amplitudes (NIfTI), so that `read_result` restores them as the starting
        maps of a per-pixel fit (default on: without them a fit starts from zero phase).
    dicom_reference : mapping, optional
        `Dataset.dicom_reference` of a DICOM input: DICOM maps join its patient, study and frame of
        reference, so that viewers overlay them on the source; without it they get a fresh patient and study.
    overview : bool, default False
        Also write the PNG overview ``<prefix>overview.png`` (`orvex.io.plotting.plot_result`). Off by
        default for programs, which draw what they need (drawing takes matplotlib and a second); the
        command line turns it on.
    caption : str
        The overview's title before "slice k of n", e.g. the input file and the method.
    provenance : mapping, or a callable returning one, optional
        Entries added to the manifest, e.g. ``command``, ``input`` (path and files with sizes and
        modification times) and ``settings``; a callable is called after the maps are written (so it can
        hold their timing).
    progress : callable, optional
        Called with each file's name before it is written (a progress display).
    threads : int, optional
        Threads that compress the maps side by side (>= 1), the overview being drawn on one more; default
        the CPUs of the process's affinity mask. The files' bytes do not depend on it.

    Returns
    -------
    list of pathlib.Path
        The files written, under `outdir` (the manifest not included).

    Raises
    ------
    ValueError
        A wrong argument (named), or maps of different shapes.
    OSError
        The result could not be written (`result_directory.ResultWriteError`); the message names the file,
        and `outdir` keeps its previous result.
    """
    if format not in RESULT_FORMATS:
        raise ValueError(f"`format` must be one of {', '.join(map(repr, RESULT_FORMATS))}, got {format!r}")
    affine = checked_affine(affine)
    prefix = _checked_prefix(prefix)
    threads = _writer_threads(threads)
    _written_maps(result, complex_maps)  # refuse mismatched maps before touching the disk
    written, maps = [], {}
    announce = progress or (lambda name: None)
    # The overview is drawn mostly under the interpreter lock, the maps are compressed outside it: the
    # overview gets a thread of its own beside the `threads` that compress.
    pool = ThreadPoolExecutor(max_workers=threads + bool(overview), thread_name_prefix="orvex-write")
    try:
        with StagedResult(outdir) as staged:
            drawn = pool.submit(_overview_png, result, caption) if overview else None
            files = RESULT_FORMATS[format](result, affine, prefix, complex_maps, reference=dicom_reference)
            for name, data, held in _computed_ahead(files, pool, _FILES_AHEAD_PER_THREAD * threads):
                announce(name)
                written.append(staged.write(name, data))
                maps.update(dict.fromkeys(held, name))
            if overview:
                announce(f"{prefix}{OVERVIEW_NAME}")
                written.append(staged.write(f"{prefix}{OVERVIEW_NAME}", drawn.result()))
            announce(MANIFEST_NAME)
            details = dict(provenance() if callable(provenance) else provenance or {})
            staged.commit({"orvex_version": _version(), "written_at": datetime.now(timezone.utc).isoformat(),
                           **details, "format": format, "prefix": prefix,
                           "shape": list(np.shape(result.fieldmap)), "maps": maps,
                           "overview": f"{prefix}{OVERVIEW_NAME}" if overview else None,
                           **_quality(result), **_solve(result)})
    finally:
        pool.shutdown(wait=True, cancel_futures=True)  # nothing runs on after an error
    _log.info("wrote %s: %s", staged.outdir, ", ".join(path.name for path in written))
    return written


def _writer_threads(threads) -> int:
    if threads is None:
        try:
            return max(1, len(os.sched_getaffinity(0)))
        except (AttributeError, OSError):  # not Linux
            return os.cpu_count() or 1
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"`threads` must be a positive integer or None, got {threads!r}")
    return threads


def _computed_ahead(files: Iterator, pool: ThreadPoolExecutor, ahead: int) -> Iterator:
    """A format's ``(name, bytes, maps)`` in its order, the contents given as functions computed on `pool`
    up to `ahead` files before the one handed out."""
    pending = deque()
    for name, contents, held in files:
        pending.append((name, pool.submit(contents) if callable(contents) else contents, held))
        if len(pending) > ahead:
            yield _finished(*pending.popleft())
    while pending:
        yield _finished(*pending.popleft())


def _finished(name: str, contents, held: tuple) -> tuple:
    return name, contents.result() if isinstance(contents, Future) else contents, held


def _quality(result: WaterFatResult) -> dict:
    """The manifest's "quality" entry: the sense of precession used with its evidence and the summary of
    the quality maps (`orvex.quality.summary`); none for a result without them."""
    from ..quality.summary import summary

    if result.precession is None and result.swap_risk is None and result.bipolar is None:
        return {}
    return {"quality": summary(result)}


def _solve(result: WaterFatResult) -> dict:
    """The manifest's "solve" entry: how each whole-image library call ended (`SolveSummary`, one per slice
    or per volume); none for a result without them (a per-pixel fit)."""
    return {"solve": [summary.as_record() for summary in result.solve]} if result.solve else {}


def _solve_summaries(path: Path, manifest: dict) -> tuple:
    """The `SolveSummary` entries of a manifest, as written by `_solve`."""
    try:
        return tuple(SolveSummary.from_record(record) for record in manifest.get("solve", []))
    except (TypeError, ValueError) as error:
        raise ReadError(path, f"its {MANIFEST_NAME} holds a malformed solve summary: {error}") from None


def _overview_png(result: WaterFatResult, caption: str) -> bytes:
    from .plotting import plot_result

    buffer = bytes_io.BytesIO()
    plot_result(result, buffer, caption=caption)
    return buffer.getvalue()


def _version() -> str:
    from .. import __version__

    return __version__


# ----------------------------------------------------------------------------------------------------------
# Reading


def read_result(path, prefix: Optional[str] = None) -> tuple:
    """Read a result directory written by `write_result` (or its ``maps.npz``), checked against its manifest.

    The directory must hold an "orvex-result.json" listing every file with its size and SHA-256, and every
    file must match: an interrupted, tampered or mixed directory is refused, never read in part. Complex
    water and fat amplitudes are restored from their real and imaginary parts when the run has them;
    otherwise the magnitudes are taken as real amplitudes (zero phase). PDFF is recomputed from the
    amplitudes when the run has no PDFF map.

    Parameters
    ----------
    path : str or path-like
        The result directory, or the ``maps.npz`` inside it.
    prefix : str, optional
        The file-name prefix the result was written with; default: the one its manifest records.

    Returns
    -------
    (WaterFatResult, numpy.ndarray)
        A pair: the maps (float64, complex128 amplitudes, boolean mask; the fitted signal only from an
        ``.npz``) and the 4 x 4 affine (voxel index to world coordinates in mm).

    Raises
    ------
    ReadError
        The path holds no complete result, its manifest is missing or does not match its files, or the
        maps are unreadable or of different shapes; the message names the path and what is wrong.
    """
    path = Path(path)
    if path.suffix == ".npz" and not path.is_dir():
        path = path.parent
    return read_verified(path, lambda run, manifest: _parsed_result(path, run, manifest, prefix))


def _parsed_result(path: Path, run: Path, manifest: dict, prefix: Optional[str]) -> tuple:
    if prefix is not None and _checked_prefix(prefix) != manifest.get("prefix"):
        raise ReadError(path, f"was written with the prefix {manifest.get('prefix')!r}, not {prefix!r}")
    maps = manifest.get("maps")
    if not isinstance(maps, dict) or not all(isinstance(file, str) for file in maps.values()):
        raise ReadError(path, f"its {MANIFEST_NAME} lists no maps")
    listed = {entry["name"] for entry in manifest["files"]}
    unlisted = sorted(set(maps.values()) - listed)
    if unlisted:
        raise ReadError(path, f"its {MANIFEST_NAME} names map files it does not list: {', '.join(unlisted)}")
    solve = _solve_summaries(path, manifest)
    if manifest.get("format") == "npz":
        [file] = set(maps.values()) or {None}
        contents = npz_contents(run / file)
        values = {name: contents[name] for name in maps if name in contents}
        values["fitted_signal"] = contents.get("fitted_signal")
        return _assembled_result(path, values, contents.get("affine"), solve)
    if manifest.get("format") != "nifti":
        raise ReadError(path, f"holds maps in the format {manifest.get('format')!r}, which orvex writes but "
                              "does not read back; write them as nifti or npz")
    return _nifti_result(path, run, maps, solve)


def _nifti_result(path: Path, run: Path, maps: dict, solve: tuple) -> tuple:
    parts, affine = {}, None
    for entry in RESULT_MAPS:
        if entry.name in maps:
            parts[entry.field, entry.part], affine = nifti_volume(run / maps[entry.name], as_volume=False)[:2]
    values = {}
    for field in dict.fromkeys(entry.field for entry in RESULT_MAPS):
        if (field, "real") in parts and (field, "imag") in parts:
            values[field] = parts[field, "real"] + 1j * parts[field, "imag"]
        elif (field, "abs") in parts:
            values[field] = parts[field, "abs"].astype(np.complex128)
        elif (field, None) in parts:
            values[field] = parts[field, None]
    return _assembled_result(path, values, affine, solve)


def _assembled_result(path: Path, maps: dict, affine, solve: tuple) -> tuple:
    missing = [name for name in _REQUIRED_FIELDS if name not in maps]
    if missing:
        raise ReadError(path, f"lacks the map(s) {', '.join(missing)}")
    shape = maps["fieldmap"].shape
    for name, array in maps.items():
        if name != "fitted_signal" and array.shape != shape:
            raise ReadError(path, f"the maps differ in shape: fieldmap {shape}, {name} {array.shape}")
    water = np.asarray(maps["water"], dtype=np.complex128)
    fat = np.asarray(maps["fat"], dtype=np.complex128)
    known = {field.name for field in fields(WaterFatResult)}
    # Maps stored as integers (codes) come back as the integers they are; the others in double precision.
    integers = {entry.field: entry.stored for entry in RESULT_MAPS if np.dtype(entry.stored).kind in "iu"}
    others = {name: np.asarray(array, dtype=integers.get(name, np.float64)) for name, array in maps.items()
              if name in known and name not in ("water", "fat", "mask", "fitted_signal")}
    if "pdff" not in others:
        others["pdff"] = pdff_percent(water, fat)
    result = WaterFatResult(water=water, fat=fat, mask=np.asarray(maps["mask"]) != 0,
                            fitted_signal=maps.get("fitted_signal"), solve=solve, **others)
    try:
        return result, checked_affine(affine)
    except (TypeError, ValueError) as error:
        raise ReadError(path, str(error)) from None
