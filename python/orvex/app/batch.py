"""Cohort processing: water-fat separation of many scans on a Dask cluster, resumable and failure-isolated.

A batch is a list of scans, the manifest: a CSV file with one row per scan, or a glob of input files. Every
scan is one Dask task (`process_scan`) that runs on a worker: it reads its input file itself, separates
water and fat with `orvex.separate` (and refines the maps with `orvex.fit` when asked), writes the maps into
OUTROOT/<name>/ and returns a small record. Only the task's description (paths and settings) and the record
(times and a few statistics) pass through the scheduler, never images or maps.

Where the tasks run: a `LocalCluster` of worker processes, one per core, started for the batch (`workers=`),
or any running Dask scheduler (`scheduler=`), e.g. ``dask scheduler`` on one machine and ``dask worker``
on many; the paths of the manifest must then name the same files on every machine (a shared file system).

Threads: a Dask worker thread runs one scan at a time, and inside a scan the library's slice loop runs on
`threads_per_scan` threads (default 1, the plain single-threaded loop). A cohort has far more scans than
cores, so scans side by side keep every core busy without the slice threads of one scan competing with
those of another; the local cluster gives each worker process one thread. The results do not depend on the
number of threads, which is therefore not part of a scan's settings.

Resume: a scan's maps are written by `orvex.io.write_result`, like those of `orvex separate`: a complete
run is switched into OUTROOT/<name> in one atomic step, and its manifest "orvex-result.json" is the scan's
record: the input files (sizes and modification times), the settings, the orvex version, every output with
its size and SHA-256, the times taken and statistics inside the mask (median PDFF in percent, R2* in 1/s,
field map in Hz). A rerun skips a scan whose record matches (same input files, settings and version, every
output still there and unchanged) and redoes any other. A batch killed midway leaves only complete results
and partial runs; the next run removes the partial runs and redoes those scans.

Failures: a scan that fails (unreadable file, wrong shape, an error of the library, a worker that died) does
not stop the batch; its record, with the error, is written to OUTROOT/<name>.failed.json (an earlier
complete result of that name is left untouched) and a failed scan is retried by every rerun. The outcome of
every scan, succeeded ("done"), "skipped" or "failed", is listed in OUTROOT/batch-summary.csv; a batch
interrupted (Ctrl-C, SIGTERM) still writes it, with the scans not finished as "interrupted". A worker that
dies running a scan (killed for lack of memory, mostly) fails that scan with a message saying so; a local
cluster does not retry it on another worker.

SLURM: with ``cluster="slurm"`` the workers are SLURM jobs (`orvex.app.slurm`), the same tasks with the same
records. At the end the records of every scan in OUTROOT (`read_records`) make the QC report
OUTROOT/orvex-report.html (`orvex.app.report`).
"""

from __future__ import annotations

import csv
import glob as globbing
import json
import logging
import math
import os
import socket
import statistics
import time
import uuid
from contextlib import ExitStack
from io import StringIO
from dataclasses import asdict, dataclass
from datetime import datetime, timezone
from pathlib import Path
from typing import Optional

import numpy as np
from tqdm.auto import tqdm

from .. import __version__
from ..core.acquisition import READOUTS, FatSpectrum, as_fat_spectrum
from ..core.checks import finite_real, integer
from ..methods.fitting import MODELS
from ..io import MANIFEST_NAME, RESULT_FORMATS, input_files
from ..io.atomic_text import write_text_atomically
from ..io.result_directory import remove_leftovers
from ..methods.options import DEFAULT_METHOD, DEFAULT_MIN_ECHO_ENERGY_SHARE as DEFAULT_MASK_THRESHOLD, METHODS
from ..methods.volumes import worker_count
from .report import REJECTED_NAME, REPORT_NAME, sense_text, write_report
from .slurm import SlurmOptions

RECORD_NAME = MANIFEST_NAME  # a scan's record is its result manifest
SUMMARY_NAME = "batch-summary.csv"
FAILED_SUFFIX = ".failed.json"
FORMATS = tuple(RESULT_FORMATS)  # the writer's table: a format added there is a batch format too
CLUSTERS = ("local", "slurm")
# SLURM jobs by default: one per scan up to this many (each job is one worker processing scans in turn).
MAX_SLURM_JOBS = 100

MANIFEST_COLUMNS = ("input", "output", "field_strength_t", "precession_clockwise", "te_s", "readout",
                    "readout_axis")
_TRUE_WORDS = ("true", "yes", "1", "clockwise")
_FALSE_WORDS = ("false", "no", "0", "anticlockwise")
_INPUT_SUFFIXES = (".nii.gz", ".nii", ".npz", ".mat", ".json")
SUMMARY_COLUMNS = ("name", "status", "input", "seconds", "median_pdff_percent", "median_r2star_per_s",
                   "mask_voxels", "swap_risk_share", "median_pdff_sd", "precession", "worker", "error")


class UsageError(ValueError):
    """The batch cannot start: the manifest or a setting is wrong. Nothing has been run."""


# ----------------------------------------------------------------------------------------------------------
# The manifest


@dataclass(frozen=True)
class Scan:
    """One row of the manifest.

    Attributes
    ----------
    name : str
        The output folder's name under OUTROOT.
    input : str
        Absolute path (or glob, for a BIDS series) of the input, as `orvex.io.read` takes it.
    overrides : tuple of (str, value)
        Acquisition values that replace the file's: ``field_strength_t`` (T), ``precession_clockwise``
        (bool or "auto"), ``te_s`` (tuple of echo times in s), ``readout`` ("monopolar" or "bipolar"),
        ``readout_axis`` (0 or 1).
    """

    name: str
    input: str
    overrides: tuple = ()


def read_manifest(manifest) -> list:
    """The scans of a manifest: a ``.csv`` file, or a glob (or a single path) of input files.

    The CSV has a header row. Column ``input`` (required): an input file, BIDS directory or glob, relative
    to the CSV's folder unless absolute. Optional columns: ``output`` (the output folder's name; default the
    input's name without its extension), ``field_strength_t`` (T), ``precession_clockwise`` (true/false/auto,
    yes/no, 1/0, clockwise/anticlockwise), ``te_s`` (echo times in seconds separated by ";"), ``readout``
    (monopolar/bipolar) and ``readout_axis`` (0 or 1, the image axis of the readout), each
    replacing the file's value where the cell is not empty. A glob is read relative to the current folder;
    every match is one scan.

    Raises
    ------
    UsageError
        The manifest is missing, empty, has an unknown or missing column, a bad value, or two scans with
        the same output name; the message names the row.
    """
    text = os.path.expanduser(str(manifest))
    if text.lower().endswith(".csv"):
        if not os.path.isfile(text):
            raise UsageError(f"manifest {text}: no such file")
        scans = _read_csv(Path(text))
    else:
        if globbing.has_magic(text):
            matches = sorted(globbing.glob(text))
        else:
            matches = [text] if os.path.exists(text) else []
        if not matches:
            raise UsageError(f"manifest {text}: matches no file (give a .csv manifest or a glob of inputs)")
        scans = [Scan(_default_name(match, f"input {match}"), os.path.abspath(match)) for match in matches]
    if not scans:
        raise UsageError(f"manifest {text}: lists no scan")
    _check_unique_names(text, scans)
    return scans


def _read_csv(path: Path) -> list:
    try:
        with open(path, newline="", encoding="utf-8-sig") as file:  # -sig: spreadsheets start with a BOM
            rows = list(csv.reader(file))
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        raise UsageError(f"manifest {path}: cannot be read ({error})") from None
    if not rows:
        raise UsageError(f"manifest {path}: is empty (it needs a header row with the column `input`)")
    header = [cell.strip() for cell in rows[0]]
    unknown = [column for column in header if column not in MANIFEST_COLUMNS]
    repeated = sorted({column for column in header if header.count(column) > 1})
    if "input" not in header or unknown or repeated:
        problem = ("lacks the column `input`" if "input" not in header else
                   f"has unknown column(s) {unknown}" if unknown else f"repeats the column(s) {repeated}")
        raise UsageError(f"manifest {path}: the header {problem}; the columns are `input` (required) and "
                         f"optionally {', '.join(f'`{column}`' for column in MANIFEST_COLUMNS[1:])}")
    scans = []
    for line, row in enumerate(rows[1:], start=2):
        cells = [cell.strip() for cell in row]
        if not any(cells):
            continue
        if len(cells) > len(header):
            raise UsageError(f"manifest {path}, line {line}: {len(cells)} cells for {len(header)} columns")
        values = dict(zip(header, cells + [""] * (len(header) - len(cells))))
        scans.append(_scan_of_row(path, line, values))
    return scans


def _scan_of_row(path: Path, line: int, values: dict) -> Scan:
    where = f"manifest {path}, line {line}"
    if not values["input"]:
        raise UsageError(f"{where}: the column `input` is empty")
    source = os.path.join(path.parent, os.path.expanduser(values["input"]))
    name = values.get("output") or _default_name(values["input"], where)
    _check_name(name, where)
    overrides = []
    if values.get("field_strength_t"):
        field = _number(values["field_strength_t"], "field_strength_t", where)
        if field <= 0:
            raise UsageError(f"{where}: `field_strength_t` must be positive (T), got {field}")
        overrides.append(("field_strength_t", field))
    if values.get("precession_clockwise"):
        word = values["precession_clockwise"].lower()
        if word not in _TRUE_WORDS + _FALSE_WORDS + ("auto",):
            raise UsageError(f"{where}: `precession_clockwise` must be one of "
                             f"{list(_TRUE_WORDS + _FALSE_WORDS + ('auto',))}, got {values['precession_clockwise']!r}")
        overrides.append(("precession_clockwise", "auto" if word == "auto" else word in _TRUE_WORDS))
    if values.get("te_s"):
        te = tuple(_number(cell, "te_s", where) for cell in values["te_s"].split(";") if cell.strip())
        overrides.append(("te_s", te))
    if values.get("readout"):
        if values["readout"].lower() not in READOUTS:
            raise UsageError(f"{where}: `readout` must be one of {list(READOUTS)}, got {values['readout']!r}")
        overrides.append(("readout", values["readout"].lower()))
    if values.get("readout_axis"):
        if values["readout_axis"] not in ("0", "1"):
            raise UsageError(f"{where}: `readout_axis` must be 0 (x) or 1 (y), got {values['readout_axis']!r}")
        overrides.append(("readout_axis", int(values["readout_axis"])))
    return Scan(name, os.path.abspath(source), tuple(overrides))


def _number(text: str, column: str, where: str) -> float:
    try:
        return finite_real(float(text), column)
    except ValueError:
        raise UsageError(f"{where}: `{column}` must hold finite numbers, got {text!r}") from None


def _default_name(source: str, where: str) -> str:
    """The input's name without its extension: "sub-01.npz" -> "sub-01", a directory -> its name."""
    name = Path(source.rstrip("/\\")).name
    for suffix in _INPUT_SUFFIXES:
        if name.lower().endswith(suffix) and len(name) > len(suffix):
            name = name[:-len(suffix)]
            break
    _check_name(name, where)
    return name


def _check_name(name: str, where: str) -> None:
    """An output name is one folder name: no separator, no leading dot (the temporary folders have one),
    and none of the batch's own file names."""
    if (not name or name.startswith(".") or any(character in name for character in "/\\\0")
            or name in (SUMMARY_NAME, REPORT_NAME, REJECTED_NAME) or name.endswith(FAILED_SUFFIX)):
        raise UsageError(f"{where}: {name!r} cannot be an output name (one folder name, not starting with "
                         f"'.', not {SUMMARY_NAME!r}, {REPORT_NAME!r} or {REJECTED_NAME!r}, not ending in "
                         f"{FAILED_SUFFIX!r}); name the output in the manifest's `output` column")


def _check_unique_names(manifest: str, scans: list) -> None:
    by_name = {}
    for scan in scans:
        by_name.setdefault(scan.name, []).append(scan.input)
    repeated = {name: inputs for name, inputs in by_name.items() if len(inputs) > 1}
    if repeated:
        listed = "; ".join(f"{name!r} for {', '.join(inputs)}" for name, inputs in sorted(repeated.items()))
        raise UsageError(f"manifest {manifest}: output names must differ, but these repeat: {listed} (name "
                         "the outputs in a CSV manifest's `output` column)")


# ----------------------------------------------------------------------------------------------------------
# Settings: everything that changes a scan's outputs


@dataclass(frozen=True)
class Settings:
    """The settings of every scan of a batch (see `run` for their meaning)."""

    method: str = DEFAULT_METHOD
    mask_threshold: float = DEFAULT_MASK_THRESHOLD
    fat: FatSpectrum = None
    refine: Optional[str] = None
    precession_clockwise: Optional[bool] = None
    readout: Optional[str] = None
    readout_axis: Optional[int] = None
    format: str = "nifti"
    prefix: str = ""
    plot: bool = True

    def __post_init__(self):
        if self.method not in METHODS:
            raise UsageError(f"`method` must be one of {list(METHODS)}, got {self.method!r}")
        if self.refine is not None and self.refine not in MODELS:
            raise UsageError(f"`refine` must be None or one of {sorted(MODELS)}, got {self.refine!r}")
        if self.readout is not None and self.readout not in READOUTS:
            raise UsageError(f"`readout` must be None or one of {list(READOUTS)}, got {self.readout!r}")
        if self.readout_axis is not None and self.readout_axis not in (0, 1):
            raise UsageError(f"`readout_axis` must be None, 0 (x) or 1 (y), got {self.readout_axis!r}")
        if self.format not in FORMATS:
            raise UsageError(f"`format` must be one of {list(FORMATS)}, got {self.format!r}")
        if not isinstance(self.prefix, str) or any(character in self.prefix for character in "/\\\0"):
            raise UsageError(f"`prefix` must be a file-name prefix without folders, got {self.prefix!r}")
        try:
            threshold = finite_real(self.mask_threshold, "mask_threshold")
            object.__setattr__(self, "fat", as_fat_spectrum(self.fat))
        except (TypeError, ValueError) as error:
            raise UsageError(str(error)) from None
        if not 0.0 <= threshold < 1.0:
            raise UsageError(f"`mask_threshold` must be in [0, 1), got {threshold}")
        object.__setattr__(self, "mask_threshold", threshold)

    def as_record(self) -> dict:
        """The settings as JSON values (the fat spectrum by its peaks, not only its name)."""
        values = asdict(self)
        values["fat"] = {"name": self.fat.name, "ppm": list(self.fat.ppm),
                         "relative_amplitudes": list(self.fat.relative_amplitudes)}
        return _as_json(values)


def _as_json(value):
    """`value` as it reads back from JSON (tuples become lists), so that records compare equal."""
    return json.loads(json.dumps(value))


# ----------------------------------------------------------------------------------------------------------
# One scan, on a worker


def process_scan(scan: Scan, settings: Settings, outroot: str, threads_per_scan: int = 1) -> dict:
    """Skip, or separate and write, one scan; returns its record (status "done", "skipped" or "failed").

    Runs on a Dask worker. Never raises for a problem of the scan: the error goes into the record, which is
    also written to OUTROOT/<name>.failed.json.
    """
    outroot = Path(outroot)
    started = _now()
    identity = None
    try:
        remove_leftovers(outroot / scan.name)
        identity = _identity(scan, settings)
        earlier = _matching_record(outroot / scan.name, identity)
        if earlier is not None:
            return dict(earlier, status="skipped")
        record = _separate_and_write(scan, settings, outroot, identity, threads_per_scan, started)
    except Exception as error:  # any failure of this scan is its own: record it, let the batch go on
        record = failure_record(scan, settings, error, started, identity)
        _write_failure(outroot, record)
        return record
    _remove_file(outroot / f"{scan.name}{FAILED_SUFFIX}")
    return record


def _identity(scan: Scan, settings: Settings) -> dict:
    """What a record must hold for its outputs to stand for this scan and these settings."""
    return _as_json({"input": scan.input, "input_files": input_files(scan.input),
                     "overrides": dict(scan.overrides), "settings": settings.as_record(),
                     "orvex_version": __version__})


def _matching_record(folder: Path, identity: dict) -> Optional[dict]:
    """The folder's record when it is a complete result (its manifest matches every file) made from the
    same inputs and settings, else None."""
    from ..io.result_directory import read_verified

    try:
        record = read_verified(folder, lambda run, manifest: manifest)
    except (ValueError, OSError):
        return None
    if record.get("status") != "done" or any(record.get(key) != value for key, value in identity.items()):
        return None
    return record


def _separate_and_write(scan: Scan, settings: Settings, outroot: Path, identity: dict, threads: int,
                        started: str) -> dict:
    from .. import io
    from ..methods.fitting import fit
    from ..methods.options import dataset_options
    from ..methods.separation import separate

    from ..io.result_directory import check_target

    check_target(outroot / scan.name)  # files of the user's in the folder: refused before the work
    seconds = {}
    clock = time.perf_counter()
    overrides = dict(scan.overrides)
    dataset = io.read(scan.input, precession_clockwise=overrides.get("precession_clockwise",
                                                                     settings.precession_clockwise),
                      te_s=overrides.get("te_s"), field_strength_t=overrides.get("field_strength_t"),
                      readout=overrides.get("readout", settings.readout),
                      readout_axis=overrides.get("readout_axis", settings.readout_axis))
    seconds["read"], clock = _lap(clock)
    options = dataset_options(settings.method, fat=settings.fat, min_echo_energy_share=settings.mask_threshold,
                              voxel_size_mm=dataset.stated_voxel_size_mm)
    result = separate(dataset.images, dataset.acquisition, options=options, coil_axis=dataset.coil_axis,
                      workers=threads, progress=False)
    seconds["separate"], clock = _lap(clock)
    step = f"separate ({settings.method})"
    if settings.refine is not None:
        result = fit(dataset.images, dataset.acquisition, init=result, fat=settings.fat, model=settings.refine,
                     coil_axis=dataset.coil_axis, workers=threads, progress=False)
        seconds["fit"], clock = _lap(clock)
        step += f" + fit ({settings.refine})"
    record = {}

    def finished() -> dict:  # called by the writer once the maps are written, before its manifest
        seconds["write"] = time.perf_counter() - clock
        seconds["total"] = sum(seconds.values())
        record.update(identity, status="done", name=scan.name, command="orvex batch", started_at=started,
                      finished_at=_now(), worker=_worker_name(), seconds=seconds,
                      shape=list(dataset.spatial_shape), n_echoes=dataset.acquisition.n_echoes,
                      readout=dataset.acquisition.readout, readout_axis=dataset.acquisition.readout_axis,
                      n_coils=dataset.n_coils, statistics=_statistics(result))
        return record

    io.write_result(result, outroot / scan.name, affine=dataset.affine, format=settings.format,
                    prefix=settings.prefix, dicom_reference=dataset.dicom_reference, overview=settings.plot,
                    caption=f"{Path(scan.input).name}, {step}", provenance=finished)
    return record


def _statistics(result) -> dict:
    """Medians inside the mask: PDFF (percent), R2* (1/s), field map (Hz); None for an empty mask (or a
    non-finite median, which JSON cannot hold)."""
    inside = np.asarray(result.mask, dtype=bool)

    def median(values) -> Optional[float]:
        values = np.asarray(values)[inside]
        middle = float(np.median(values)) if values.size else math.nan
        return middle if math.isfinite(middle) else None

    from ..quality.summary import summary

    return {"mask_voxels": int(np.count_nonzero(inside)), "median_pdff_percent": median(result.pdff),
            "median_r2star_per_s": median(result.r2star), "median_fieldmap_hz": median(result.fieldmap),
            **summary(result)}


def failure_record(scan: Scan, settings: Settings, error: BaseException, started: str,
                   identity: Optional[dict] = None, worker: Optional[str] = None) -> dict:
    """The record of a scan that failed with `error`, on its worker or (`worker` "") when its task did not
    run to its end."""
    identity = identity if identity is not None else {"input": scan.input, "settings": settings.as_record(),
                                                      "orvex_version": __version__}
    message = " ".join(str(error).split()) or type(error).__name__
    return dict(identity, status="failed", name=scan.name, started_at=started, finished_at=_now(),
                worker=_worker_name() if worker is None else worker, error=message, error_type=type(error).__name__)


def _write_failure(outroot: Path, record: dict) -> None:
    try:
        _write_json(outroot / f"{record['name']}{FAILED_SUFFIX}", record)
    except OSError:
        pass  # the record still reaches the summary through the scheduler


def _write_json(path: Path, value) -> None:
    """Write by renaming a complete temporary file over `path`, so that a reader never sees half of it."""
    write_text_atomically(path, json.dumps(value, indent=1, allow_nan=False) + "\n")


def _remove_file(path: Path) -> None:
    try:
        path.unlink()
    except FileNotFoundError:
        pass


def _lap(since: float) -> tuple:
    now = time.perf_counter()
    return now - since, now


def _now() -> str:
    return datetime.now(timezone.utc).isoformat()


def _worker_name() -> str:
    return f"{socket.gethostname()}:{os.getpid()}"


# ----------------------------------------------------------------------------------------------------------
# The batch, on the client


@dataclass(frozen=True)
class BatchSummary:
    """The outcome of a batch: one record per scan in manifest order, and the wall-clock time."""

    records: tuple
    seconds: float
    outroot: Path

    def count(self, status: str) -> int:
        return sum(record["status"] == status for record in self.records)

    @property
    def failed(self) -> list:
        return [record for record in self.records if record["status"] == "failed"]

    def rows(self) -> list:
        """The rows of batch-summary.csv, as dicts over `SUMMARY_COLUMNS`."""
        rows = []
        for record in self.records:
            values = record.get("statistics", {})
            seconds = record.get("seconds", {}).get("total")
            rows.append({"name": record["name"], "status": record["status"], "input": record["input"],
                         "seconds": "" if seconds is None else f"{seconds:.3f}",
                         "median_pdff_percent": _cell(values.get("median_pdff_percent")),
                         "median_r2star_per_s": _cell(values.get("median_r2star_per_s")),
                         "mask_voxels": values.get("mask_voxels", ""),
                         "swap_risk_share": _cell(values.get("swap_risk_share")),
                         "median_pdff_sd": _cell(values.get("median_pdff_sd")),
                         "precession": sense_text(values.get("precession")), "worker": record.get("worker", ""),
                         "error": record.get("error", "")})
        return rows

    def write_csv(self, path: Path) -> Path:
        text = StringIO()
        writer = csv.DictWriter(text, fieldnames=SUMMARY_COLUMNS)
        writer.writeheader()
        writer.writerows(self.rows())
        return write_text_atomically(path, text.getvalue())

    def report(self) -> list:
        """The summary table as lines of text: counts, times, failures with their messages."""
        done = [record for record in self.records if record["status"] == "done"]
        lines = [f"scans      {len(self.records)}: {self.count('done')} succeeded, {self.count('skipped')} "
                 f"skipped, {self.count('failed')} failed",
                 f"time       {self.seconds:.1f} s in total"]
        if done:
            times = [record["seconds"]["total"] for record in done]
            longest = max(done, key=lambda record: record["seconds"]["total"])
            lines[-1] += (f"; per scan done: {statistics.mean(times):.2f} s mean, {statistics.median(times):.2f} s "
                          f"median, {longest['seconds']['total']:.2f} s longest ({longest['name']})")
        for index, record in enumerate(self.failed):
            lines.append(f"{'failed' if index == 0 else '':<10} {record['name']}: {record['error']}")
        lines.append(f"summary    {self.outroot / SUMMARY_NAME}")
        return lines


def _cell(value) -> str:
    return "" if value is None or not math.isfinite(value) else f"{value:.4g}"


def run(manifest, outroot, **options) -> BatchSummary:
    """Separate water and fat in every scan of a manifest on a Dask cluster; resumable (module description).

    `manifest` is a ``.csv`` manifest or a glob of input files (`read_manifest`); the other arguments are
    those of `run_scans`.
    """
    return run_scans(read_manifest(manifest), outroot, **options)


def run_scans(scans: list, outroot, *, workers: Optional[int] = None, scheduler=None, cluster: str = "local",
              slurm=None, threads_per_scan: int = 1, method: str = DEFAULT_METHOD,
              mask_threshold: float = DEFAULT_MASK_THRESHOLD, fat=None, refine: Optional[str] = None,
              precession_clockwise: Optional[bool] = None, readout: Optional[str] = None,
              readout_axis: Optional[int] = None, format: str = "nifti", prefix: str = "", plot: bool = True,
              report: bool = True, progress: bool = True) -> BatchSummary:
    """Separate water and fat in every one of `scans` (`Scan`s with distinct names) on a Dask cluster.

    Parameters
    ----------
    scans : list of Scan
    outroot : str or path-like
        Folder of the results (created if needed): OUTROOT/<name>/ per scan, failure records
        OUTROOT/<name>.failed.json, the summary OUTROOT/batch-summary.csv and the QC report
        OUTROOT/orvex-report.html.
    workers : int, optional
        Worker processes of the local cluster (one thread each), default the number of cores; or with
        ``cluster="slurm"`` the number of SLURM jobs, default one per scan up to `MAX_SLURM_JOBS`. At most
        one per scan. Not with `scheduler`.
    scheduler : str or dask.distributed.Client, optional
        A running Dask scheduler's address (e.g. "tcp://host:8786") or a client of one; its workers run
        the scans and need orvex installed and the inputs and OUTROOT at the same paths.
    cluster : {"local", "slurm"}, default "local"
        Without `scheduler`: worker processes on this machine, or SLURM jobs (`orvex.app.slurm`; needs
        dask-jobqueue, the inputs and OUTROOT on a file system the compute nodes share).
    slurm : orvex.app.slurm.SlurmOptions, optional
        Partition, wall time and memory of each SLURM job (default: `SlurmOptions()`).
    threads_per_scan : int, default 1
        Threads of the library's slice loop inside a scan (`workers` of `orvex.separate`).
    method, mask_threshold, fat
        As for `orvex.separate`.
    refine : str, optional
        Refine the separated maps voxel by voxel with `orvex.fit` and this model ("complex", "varpro",
        "mixed", "magnitude"); default no refinement. The magnitude model's debug log goes to the
        workers' current folder.
    precession_clockwise : bool, optional
        Override the files' precession sense (a manifest's column overrides this in turn).
    readout : {"monopolar", "bipolar"}, readout_axis : {0, 1}, optional
        Override the files' readout and its axis (`orvex.Acquisition`; a manifest's columns override these
        in turn).
    format : {"nifti", "npz", "dicom"}, prefix : str
        As for `orvex.io.write_result`.
    plot : bool, default True
        Also write the PNG overview "overview.png" of each scan.
    report : bool, default True
        Write the cohort's QC report OUTROOT/orvex-report.html at the end (`orvex.app.report`).
    progress : bool, default True
        A progress bar over the scans on standard error.

    Returns
    -------
    BatchSummary
        Also written as OUTROOT/batch-summary.csv.

    Raises
    ------
    UsageError
        A setting is wrong (before any scan is run).
    """
    settings = Settings(method=method, mask_threshold=mask_threshold, fat=fat, refine=refine,
                        precession_clockwise=precession_clockwise, readout=readout, readout_axis=readout_axis,
                        format=format, prefix=prefix, plot=bool(plot))
    if not scans:
        raise UsageError("no scan to run")
    _check_unique_names("the scans", scans)
    if cluster not in CLUSTERS:
        raise UsageError(f"`cluster` must be one of {list(CLUSTERS)}, got {cluster!r}")
    if workers is not None and scheduler is not None:
        raise UsageError("give `workers` (a local cluster) or `scheduler` (a running one), not both")
    if cluster != "local" and scheduler is not None:
        raise UsageError(f"give `cluster={cluster!r}` or `scheduler` (a running one), not both")
    if slurm is not None and cluster != "slurm":
        raise UsageError("`slurm` options apply to `cluster='slurm'` only")
    try:
        threads_per_scan = integer(threads_per_scan, "threads_per_scan", 1)
        if cluster == "slurm":
            n_workers = min(MAX_SLURM_JOBS if workers is None else integer(workers, "workers", 1), len(scans))
            slurm = SlurmOptions() if slurm is None else slurm
        else:
            n_workers = min(worker_count(workers), len(scans))
    except (TypeError, ValueError) as error:
        raise UsageError(str(error)) from None
    outroot = Path(os.path.abspath(os.path.expanduser(str(outroot))))
    if outroot.exists() and not outroot.is_dir():
        raise UsageError(f"`outroot` (-o) {outroot}: is a file, not a directory; give a directory for the "
                         "scans' results (created if needed)")
    begin = time.perf_counter()
    records = {}
    with ExitStack() as stack:
        if cluster == "slurm":
            _make_outroot(outroot)  # the jobs' logs go there
        client = _client(stack, n_workers, scheduler, slurm, threads_per_scan, outroot)  # connected first
        _make_outroot(outroot)
        try:
            _run_tasks(client, scans, settings, outroot, threads_per_scan, progress, records)
        finally:  # also when interrupted: the summary lists what finished and what did not
            summary = BatchSummary(tuple(records.get(scan.name) or _unfinished_record(scan, settings)
                                         for scan in scans), time.perf_counter() - begin, outroot)
            summary.write_csv(outroot / SUMMARY_NAME)
    if report:
        write_cohort_report(outroot)
    return summary


def _make_outroot(outroot: Path) -> None:
    try:
        outroot.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise OSError(f"cannot create the output directory {outroot}: {error.strerror or error}; give a "
                      "directory where you may write (-o)") from None


def _unfinished_record(scan: Scan, settings: Settings) -> dict:
    """The record of a scan whose task had not ended when the batch was interrupted."""
    return {"input": scan.input, "settings": settings.as_record(), "orvex_version": __version__,
            "status": "interrupted", "name": scan.name, "worker": "",
            "error": "not finished: the batch was interrupted; a rerun does it (finished scans are skipped)"}


def _client(stack: ExitStack, n_workers: int, scheduler, slurm, threads_per_scan: int, outroot: Path):
    """A Dask client of `scheduler`, of `n_workers` SLURM jobs (`slurm` options given), or of a local
    cluster of `n_workers` single-threaded processes."""
    from dask.distributed import Client, LocalCluster

    if isinstance(scheduler, Client):
        return scheduler
    if scheduler is not None:
        try:
            return stack.enter_context(Client(str(scheduler)))
        except (OSError, TimeoutError, ValueError) as error:
            reason = " ".join(str(error).split())
            raise RuntimeError(f"`scheduler` (--scheduler) {scheduler}: cannot connect ({reason}); is a Dask "
                               "scheduler running there, and is the address right? Nothing was written") from None
    if slurm is not None:
        from .slurm import slurm_cluster

        cluster = stack.enter_context(slurm_cluster(slurm, n_workers, threads_per_scan, outroot))
        return stack.enter_context(Client(cluster))
    import dask

    # Processes, not threads: the library releases the interpreter's lock, but reading files and
    # writing maps in Python do not. The scheduler's web server on a free port (its default 8787 may be
    # another cluster's, which makes Dask warn on standard error); logs below errors silenced.
    # A scan whose worker dies fails at once (its rerun retries it), rather than killing three more
    # workers the same way: a worker dies mostly for lack of memory, which a scan needs on any worker.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        cluster = stack.enter_context(LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                                                   dashboard_address=":0", silence_logs=logging.ERROR))
    return stack.enter_context(Client(cluster))


def _run_tasks(client, scans: list, settings: Settings, outroot: Path, threads: int, progress: bool,
               records: dict) -> None:
    """Submit one task per scan and collect the records into `records` (by scan name) as they finish."""
    from dask.distributed import as_completed

    batch = uuid.uuid4().hex[:8]
    futures = {client.submit(process_scan, scan, settings, str(outroot), threads, pure=False, retries=0,
                             key=f"orvex-scan-{batch}-{index}-{scan.name}"): scan
               for index, scan in enumerate(scans)}
    counts = dict.fromkeys(("done", "skipped", "failed"), 0)
    with tqdm(total=len(scans), desc="batch", unit="scan", disable=not progress) as bar:
        for future in as_completed(futures):
            scan = futures[future]
            try:
                record = future.result()
            except Exception as error:  # the task did not run to its end: its worker died or cannot load it
                record = failure_record(scan, settings, _task_failure(error), started="", worker="")
                _write_failure(outroot, record)
            records[scan.name] = record
            counts[record["status"]] += 1
            bar.set_postfix(counts, refresh=False)
            bar.update()


def _task_failure(error: Exception) -> Exception:
    """A task's failure as the user can act on it: a worker that died (Dask's KilledWorker) was killed, by
    the kernel or Dask's memory limit of a worker, almost always for lack of memory."""
    if type(error).__name__ != "KilledWorker":
        return error
    return MemoryError("the worker process running this scan died while running it (killed, most likely "
                       "for lack of memory: by the kernel, or by Dask's memory limit per worker); run fewer "
                       "scans side by side (--workers N, a fraction of the memory each) or give the workers "
                       "more memory, then rerun (finished scans are skipped)")


# ----------------------------------------------------------------------------------------------------------
# The records on disk, and the cohort's QC report


def read_records(outroot) -> list:
    """The record of every scan of OUTROOT, sorted by name: the manifest of its result (status "done"), or
    its failure record where its last run failed. `has_result` says whether a result directory is there
    (also beside a failure: an earlier complete result is kept). Records that cannot be read are left out."""
    outroot = Path(outroot)
    records = {}
    for entry in sorted(outroot.iterdir()) if outroot.is_dir() else []:
        if entry.name.startswith("."):
            continue
        if entry.name.endswith(FAILED_SUFFIX) and entry.is_file():
            record = _json_object(entry)
            name = entry.name[:-len(FAILED_SUFFIX)]
            if record is not None:
                records[name] = dict(record, name=name, has_result=records.get(name, {}).get("has_result", False))
        elif entry.is_dir() and (entry / RECORD_NAME).is_file():
            record = _json_object(entry / RECORD_NAME)
            if record is not None:
                earlier = records.get(entry.name)
                records[entry.name] = dict(earlier or record, name=entry.name, has_result=True)
                if earlier is None:
                    records[entry.name].setdefault("status", "done")
    return [records[name] for name in sorted(records)]


def _json_object(path: Path) -> Optional[dict]:
    try:
        value = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, ValueError):
        return None
    return value if isinstance(value, dict) else None


def write_cohort_report(outroot, path=None, title: Optional[str] = None) -> Path:
    """Write the QC report of the scans in OUTROOT (`orvex.app.report`) to `path`, default
    OUTROOT/orvex-report.html; returns the path."""
    outroot = Path(os.path.abspath(os.path.expanduser(str(outroot))))
    if not outroot.is_dir():
        raise UsageError(f"OUTROOT {outroot}: no such folder")
    return write_report(read_records(outroot), outroot, path, title)
