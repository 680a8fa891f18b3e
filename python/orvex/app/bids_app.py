"""The BIDS App: water-fat maps of every multi-echo GRE series of a BIDS dataset, as a BIDS derivatives
dataset, and the cohort's QC report.

    orvex bids BIDS_DIR OUTPUT_DIR participant [--participant-label 01 02] [--session-label 1]
    orvex bids BIDS_DIR OUTPUT_DIR group

Following the BIDS Apps conventions, the participant level processes the chosen participants (all by
default; labels with or without "sub-"), and can run for different participants at the same time, e.g. one
SLURM job each; the group level gathers their outcomes into OUTPUT_DIR/orvex-report.html.

Series: every ``*_MEGRE`` series, or one named with ``echo-<n>`` and ``part-mag|phase`` (or real/imag),
in sub-<label>/[ses-<label>/]anat/ (`orvex.io.bids.find_series`), read by the package's own BIDS reader.
Each series is one scan of `orvex.app.batch`: the same task, resumable with the same record, a failing series
recorded without stopping the others.

Output (a BIDS derivatives dataset; README "BIDS App"):

- OUTPUT_DIR/dataset_description.json with DatasetType "derivative", GeneratedBy (orvex, its version,
  the command) and DatasetLinks naming the raw dataset ("raw").
- For a series sub-01_ses-1_acq-fast_echo-<n>_part-<p>_MEGRE in sub-01/ses-1/anat/, every map as
  sub-01/ses-1/anat/sub-01_ses-1_acq-fast_desc-<map>_MEGRE.nii.gz: the input's entities without echo and
  part, the map as the ``desc`` label (letters and digits only: pdff, water, fat, r2star, fieldmap, mask,
  pdffsd, r2starsd, fieldmapsd, swaprisk, waterreal, waterimag, fatreal, fatimag) and the input's
  suffix, so that the maps of a series sort together and point to their source. Each has a JSON side-car
  of the same name: Description, Units, Sources (BIDS URIs of the input files), the method and settings,
  the precession decision, the quality summary and, where the record holds one, the solve summary.
- OUTPUT_DIR/.orvex/: the scans' result directories and records (`orvex.app.batch`'s OUTROOT), hidden so
  that BIDS tools do not index them. The maps above are hard links to the files of these directories (copies
  where the file system has no hard links), replaced file by file, each in one rename, when a series is
  redone; a rerun that skips a series leaves its files as they are.
"""

from __future__ import annotations

import json
import os
import shutil
import uuid
from pathlib import Path
from typing import Optional

from .. import __version__
from . import batch
from ..io.atomic_text import write_text_atomically
from ..io.bids import BidsSeries, find_series
from ..io.results import RESULT_MAPS

LEVELS = ("participant", "group")
WORK_FOLDER = ".orvex"
DESCRIPTION_NAME = "dataset_description.json"
BIDS_VERSION = "1.9.0"
RAW_LINK = "raw"  # the DatasetLinks name of the input dataset in the side-cars' BIDS URIs
_UNITS = {entry.name: entry.unit for entry in RESULT_MAPS}
_DESCRIPTIONS = {entry.name: entry.description for entry in RESULT_MAPS}


def desc_label(map_name: str) -> str:
    """The ``desc`` label of a map: its name without the underscores that BIDS labels may not hold."""
    return map_name.replace("_", "")


def derivative_name(series: BidsSeries, map_name: str, extension: str = ".nii.gz") -> str:
    """The file name of a map of `series`: sub-<label>[_ses-<label>]_<entities>_desc-<map>_<suffix>."""
    place = [f"sub-{series.subject}"] + ([f"ses-{series.session}"] if series.session is not None else [])
    entities = [f"{key}-{value}" for key, value in series.entities if key != "desc"]
    return "_".join(place + entities + [f"desc-{desc_label(map_name)}", series.suffix]) + extension


def _labels(values, key: str) -> Optional[set]:
    """Labels given with or without their key ("sub-01" or "01")."""
    if not values:
        return None
    return {value[len(key) + 1:] if value.startswith(f"{key}-") else value for value in values}


def chosen_series(bids_dir: Path, participant_labels=None, session_labels=None) -> list:
    """The series of the dataset of the chosen participants and sessions (all when None).

    Raises
    ------
    batch.UsageError
        BIDS_DIR is no BIDS dataset, a label names no participant or session of it, or no series is left.
    """
    if not bids_dir.is_dir():
        raise batch.UsageError(f"BIDS_DIR {bids_dir}: no such folder")
    if not (bids_dir / DESCRIPTION_NAME).is_file():
        raise batch.UsageError(f"BIDS_DIR {bids_dir}: not a BIDS dataset (no {DESCRIPTION_NAME})")
    found = find_series(bids_dir)
    subjects, sessions = _labels(participant_labels, "sub"), _labels(session_labels, "ses")
    for wanted, have, what in ((subjects, {one.subject for one in found}, "participant"),
                               (sessions, {one.session for one in found} - {None}, "session")):
        unknown = sorted((wanted or set()) - have)
        if unknown:
            raise batch.UsageError(f"BIDS_DIR {bids_dir}: no multi-echo series of the {what}(s) "
                                   f"{', '.join(unknown)}; those with one: {', '.join(sorted(have)) or 'none'}")
    chosen = [one for one in found if (subjects is None or one.subject in subjects)
              and (sessions is None or one.session in sessions)]
    if not chosen:
        raise batch.UsageError(f"BIDS_DIR {bids_dir}: holds no multi-echo GRE series (*_MEGRE, or files "
                               "named with echo-<n> and part-mag/part-phase) of the chosen participants")
    return chosen


def _checked_output(bids_dir: Path, output_dir: Path) -> None:
    if output_dir == bids_dir:
        raise batch.UsageError(f"OUTPUT_DIR {output_dir}: must differ from BIDS_DIR (e.g. "
                               f"{bids_dir / 'derivatives' / 'orvex'})")
    if output_dir.exists() and not output_dir.is_dir():
        raise batch.UsageError(f"OUTPUT_DIR {output_dir}: exists and is not a folder")
    description = output_dir / DESCRIPTION_NAME
    if description.exists():
        try:
            generated = json.loads(description.read_text(encoding="utf-8")).get("GeneratedBy") or [{}]
            ours = generated[0].get("Name") == "orvex"
        except (OSError, UnicodeDecodeError, ValueError, AttributeError, TypeError, IndexError):
            ours = False
        if not ours:
            raise batch.UsageError(f"OUTPUT_DIR {output_dir}: holds another dataset ({DESCRIPTION_NAME} not "
                                   "generated by orvex); give a folder of its own, e.g. derivatives/orvex")


def _write_if_changed(path: Path, text: str) -> None:
    """Write `text` to `path` by renaming a complete temporary file over it; an equal file is left alone."""
    try:
        if path.read_text(encoding="utf-8") == text:
            return
    except (OSError, UnicodeDecodeError):
        pass
    write_text_atomically(path, text)


def _json_text(value) -> str:
    return json.dumps(value, indent=1, allow_nan=False) + "\n"


def _dataset_description(bids_dir: Path, output_dir: Path, command: str) -> dict:
    try:
        raw = os.path.relpath(bids_dir, output_dir)
    except ValueError:  # another drive
        raw = str(bids_dir)
    return {"Name": "orvex water-fat separation", "BIDSVersion": BIDS_VERSION, "DatasetType": "derivative",
            "GeneratedBy": [{"Name": "orvex", "Version": __version__,
                             "Description": "water, fat, PDFF, R2*, field map and their quality maps from "
                                            "multi-echo gradient-echo series", "Command": command}],
            "DatasetLinks": {RAW_LINK: raw}}


def _sidecar(series: BidsSeries, bids_dir: Path, record: dict, map_name: str) -> dict:
    statistics = record.get("statistics") or {}
    sidecar = {"Description": _DESCRIPTIONS.get(map_name, map_name)}
    if _UNITS.get(map_name):
        sidecar["Units"] = _UNITS[map_name]
    settings = record.get("settings") or {}
    sidecar.update({
        "Sources": [f"bids:{RAW_LINK}:{path.relative_to(bids_dir).as_posix()}" for path in series.files],
        "Method": settings.get("method"), "Refinement": settings.get("refine"), "Settings": settings,
        "AcquisitionOverrides": record.get("overrides") or {},
        "PrecessionDecision": statistics.get("precession"),
        "QualitySummary": {key: value for key, value in statistics.items() if key != "precession"},
        "OrvexVersion": record.get("orvex_version")})
    if record.get("solve"):
        sidecar["SolveSummary"] = record["solve"]
    return sidecar


def _link_or_copy(source: Path, target: Path) -> None:
    """Put `source` at `target` in one rename: a hard link (no space taken), or a copy where the file
    system has none; a target that is already the same file is left alone."""
    if target.exists() and os.path.samefile(source, target):
        return
    temporary = target.with_name(f".{target.name}.{uuid.uuid4().hex}")
    try:
        try:
            os.link(source, temporary)
        except OSError:
            shutil.copy2(source, temporary)
        os.replace(temporary, target)
    finally:
        if temporary.exists():
            temporary.unlink()


def publish(series: BidsSeries, bids_dir: Path, output_dir: Path) -> list:
    """Put the maps of the series' result directory at their BIDS names, each with its side-car made from
    the directory's record; returns the paths of the maps."""
    run = output_dir / WORK_FOLDER / series.name
    record = json.loads((run / batch.RECORD_NAME).read_text(encoding="utf-8"))
    folder = output_dir / series.folder
    folder.mkdir(parents=True, exist_ok=True)
    published = []
    for map_name, file_name in (record.get("maps") or {}).items():
        if not file_name.endswith(".nii.gz"):
            continue
        target = folder / derivative_name(series, map_name)
        _link_or_copy(run / file_name, target)
        _write_if_changed(folder / derivative_name(series, map_name, ".json"),
                          _json_text(_sidecar(series, bids_dir, record, map_name)))
        published.append(target)
    return published


def run(bids_dir, output_dir, level: str, *, participant_labels=None, session_labels=None, command: str = "",
        **options):
    """Run the BIDS App at `level` (module description).

    Parameters
    ----------
    bids_dir, output_dir : str or path-like
        The BIDS dataset, and the derivatives dataset to write (created if needed; e.g.
        BIDS_DIR/derivatives/orvex).
    level : {"participant", "group"}
    participant_labels, session_labels : list of str, optional
        The participants and sessions to process (default all), with or without "sub-" / "ses-".
    command : str
        The command line, for GeneratedBy.
    **options
        For the participant level, those of `orvex.app.batch.run_scans` (the cluster, the separation and
        refinement settings); `format` and `prefix` are the BIDS naming's.

    Returns
    -------
    orvex.app.batch.BatchSummary for "participant" (with the records of OUTPUT_DIR/.orvex), the report's path
    for "group".
    """
    if level not in LEVELS:
        raise batch.UsageError(f"the analysis level must be one of {list(LEVELS)}, got {level!r}")
    bids_dir = Path(os.path.abspath(os.path.expanduser(str(bids_dir))))
    output_dir = Path(os.path.abspath(os.path.expanduser(str(output_dir))))
    _checked_output(bids_dir, output_dir)
    if level == "group":
        return _group(bids_dir, output_dir, participant_labels, session_labels)
    series = chosen_series(bids_dir, participant_labels, session_labels)
    for name in ("format", "prefix", "report"):
        if name in options:
            raise batch.UsageError(f"`{name}` is set by the BIDS App (NIfTI maps named by BIDS entities)")
    output_dir.mkdir(parents=True, exist_ok=True)
    _write_if_changed(output_dir / DESCRIPTION_NAME, _json_text(_dataset_description(bids_dir, output_dir,
                                                                                     command)))
    scans = [batch.Scan(one.name, str(one.files[0])) for one in series]
    summary = batch.run_scans(scans, output_dir / WORK_FOLDER, report=False, **options)
    for one, record in zip(series, summary.records):
        if record["status"] in ("done", "skipped"):
            publish(one, bids_dir, output_dir)
    return summary


def _group(bids_dir: Path, output_dir: Path, participant_labels, session_labels) -> Path:
    from .report import REPORT_NAME, write_report

    work = output_dir / WORK_FOLDER
    if not work.is_dir():
        raise batch.UsageError(f"OUTPUT_DIR {output_dir}: holds no participant results (run the participant "
                               "level first)")
    names = None
    if participant_labels or session_labels:
        names = {one.name for one in chosen_series(bids_dir, participant_labels, session_labels)}
    records = [record for record in batch.read_records(work) if names is None or record["name"] in names]
    return write_report(records, work, output_dir / REPORT_NAME, title=f"orvex QC report: {bids_dir.name}")
