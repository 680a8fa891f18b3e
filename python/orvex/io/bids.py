"""BIDS-style multi-echo NIfTI series: one 3-D file per echo and part, metadata in JSON side-cars.

Files are named with the entities ``echo-<index>`` and ``part-mag``/``part-phase`` or
``part-real``/``part-imag``; ``EchoTime`` (s) and ``MagneticFieldStrength`` (T) come from the side-cars.
Phase is accepted in radians, as the signed integers -4096..4096 of Siemens scanners, or as their unsigned
12-bit form 0..4095 (DICOM stores phase without sign: 0 is -pi, 4096 would be +pi). Magnitudes must be
finite and not negative, and the echo indices must run from 1 without a gap (a missing echo file would
otherwise shift every later echo time's image). BIDS states no sense of precession: it is left to the data
("auto", `orvex.precession`).
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import numpy as np

from ..core.constants import TWO_PI
from .dataset import Dataset, ReadError, checked_acquisition, complex_dtype
from .nifti import NIFTI_SUFFIXES, is_nifti, nifti_volume

_PART_PAIRS = (("mag", "phase"), ("real", "imag"))
_SERIES_ENTITIES = ("echo", "part")  # the entities that vary within one multi-echo series
_SIEMENS_PHASE_STEPS = 4096  # Siemens phase images store -pi..pi as the integers -4096..4096
_UNSIGNED_PHASE_LEVELS = 4096  # ... or, unsigned 12-bit, as 0..4095 with 0 at -pi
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
    return [_BidsFile.of(path) for path in sorted(directory.iterdir()) if path.is_file() and is_nifti(path)]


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


class BidsReader:
    """A BIDS multi-echo NIfTI series: a directory holding one, one of its files (``.nii``, ``.nii.gz`` or
    ``.json`` side-car), a glob matching its files, or a list of them. A directory or glob without NIfTI files
    is this format's too when it holds no DICOM file (its error then says what a series needs)."""

    description = "BIDS .nii/.nii.gz files with JSON side-cars"

    def may_read(self, source) -> bool:
        if source.kind == "file":
            return is_nifti(source.path) or source.path.suffix == ".json"
        if source.kind == "list":
            return all(is_nifti(path) for path in source.paths)
        return bool(source.nifti_files) or not source.dicom_files

    def read(self, source, request) -> Dataset:
        if source.kind == "file":
            files = bids_series_of_file(source.path)
        elif source.kind == "directory":
            files = bids_series_of_directory(source.path)
        else:
            files = bids_series_of_files(list(source.paths), source.text)
        return read_bids(files, source.text, request.te_s, request.field_strength_t)


def bids_series_of_directory(directory: Path) -> list:
    return _one_series(_nifti_files(directory), directory, "holds")


def bids_series_of_file(path: Path) -> list:
    if path.suffix == ".json":
        images = [path.with_suffix(suffix) for suffix in NIFTI_SUFFIXES if path.with_suffix(suffix).exists()]
        if not images:
            raise ReadError(path, "is a side-car without its image (.nii or .nii.gz of the same name)")
        path = images[0]
    named = _BidsFile.of(path)
    if named.entity("part") is None:
        raise ReadError(path, "is not named as part of a multi-echo series: it needs the entities "
                              "echo-<index> and part-mag/part-phase or part-real/part-imag")
    return [file for file in _nifti_files(path.parent) if file.series == named.series]


def bids_series_of_files(paths: list, pattern: str) -> list:
    return _one_series([_BidsFile.of(path) for path in paths if is_nifti(path)], pattern, "matches")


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


def _metadata_number(file: _BidsFile, metadata: dict, key: str, unit: str, given: Optional[float]) -> float:
    """The side-car's number `key`; a value the user gives replaces it (and may stand for a missing one)."""
    value = metadata.get(key)
    if given is not None:
        return float(given)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ReadError(file.path, f"its JSON side-car must give {key} as a number in {unit}, got {value!r}")
    return float(value)


def _phase_in_radians(source, phases: list) -> tuple:
    """The phase images in radians, and a note when they were rescaled from Siemens integers."""
    finite = all(np.all(np.isfinite(phase)) for phase in phases)
    low = min(float(phase.min()) for phase in phases)
    high = max(float(phase.max()) for phase in phases)
    if finite and -TWO_PI * (1 + 1e-6) <= low and high <= TWO_PI * (1 + 1e-6):
        return phases, None
    integers = finite and all(np.array_equal(phase, np.round(phase)) for phase in phases)
    if integers and 0 <= low and high < _UNSIGNED_PHASE_LEVELS:
        # A signed series spans negative values too; one that never goes below 0 is the unsigned form.
        scale = TWO_PI / _UNSIGNED_PHASE_LEVELS
        return ([phase * scale - np.pi for phase in phases],
                f"phase rescaled from unsigned integers 0..{_UNSIGNED_PHASE_LEVELS - 1} to radians")
    if integers and -_SIEMENS_PHASE_STEPS <= low and high <= _SIEMENS_PHASE_STEPS:
        scale = np.pi / _SIEMENS_PHASE_STEPS
        return ([phase * scale for phase in phases],
                f"phase rescaled from integers -{_SIEMENS_PHASE_STEPS}..{_SIEMENS_PHASE_STEPS} to radians")
    raise ReadError(source, f"the phase images span [{low:g}, {high:g}]: neither radians (within +-2 pi) nor "
                            f"the integers -{_SIEMENS_PHASE_STEPS}..{_SIEMENS_PHASE_STEPS} or "
                            f"0..{_UNSIGNED_PHASE_LEVELS - 1} of Siemens")


def _check_magnitudes(echoes: dict, magnitudes: list) -> None:
    """ReadError naming the file of the first magnitude image with a negative or non-finite value."""
    for (echo, parts), magnitude in zip(echoes.items(), magnitudes):
        finite = np.isfinite(magnitude)
        if not finite.all():
            raise ReadError(parts["mag"].path, f"the magnitude of echo {echo} holds "
                                               f"{magnitude.size - np.count_nonzero(finite)} non-finite values")
        low = float(magnitude.min(initial=0.0))
        if low < 0:
            raise ReadError(parts["mag"].path, f"the magnitude of echo {echo} holds negative values (down to "
                                               f"{low:g}): a magnitude is never negative (real part given as "
                                               "part-mag?)")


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
    missing = sorted(set(range(1, max(echoes) + 1)) - set(echoes))
    if missing:
        named = ", ".join(map(str, missing))
        raise ReadError(next(iter(echoes[max(echoes)].values())).path,
                        f"the series has echoes {', '.join(map(str, sorted(echoes)))} but not echo {named}: "
                        "every echo from 1 to the last is needed (a missing file?)")
    first = echoes[min(echoes)]
    pair = next((pair for pair in _PART_PAIRS if set(pair) <= set(first)), None)
    for echo, parts in sorted(echoes.items()):
        if pair is None or set(parts) != set(pair):
            found = ", ".join(f"part-{part}" for part in sorted(parts))
            wanted = "part-mag and part-phase, or part-real and part-imag" if pair is None else \
                f"part-{pair[0]} and part-{pair[1]} like echo {min(echoes)}"
            raise ReadError(next(iter(parts.values())).path, f"echo {echo} has {found}; every echo needs {wanted}")
    return dict(sorted(echoes.items())), pair


def read_bids(files: list, source: str, te_s=None, field_strength_t: Optional[float] = None) -> Dataset:
    """The series of `files`; `te_s` (s) and `field_strength_t` (T), when given, replace the side-cars'
    EchoTime and MagneticFieldStrength, which may then be absent."""
    echoes, pair = _echo_parts(files)
    given_te = list(te_s) if te_s is not None and len(te_s) == len(echoes) else [None] * len(echoes)
    te_s, fields, volumes, dtypes = [], [], {part: [] for part in pair}, []
    reference = None
    for index, (echo, parts) in enumerate(echoes.items()):
        echo_times = {}
        for part in pair:
            file = parts[part]
            metadata = _sidecar(file)
            echo_times[part] = _metadata_number(file, metadata, "EchoTime", "s", given_te[index])
            fields.append((_metadata_number(file, metadata, "MagneticFieldStrength", "T", field_strength_t),
                           file.path.name))
            data, affine, dtype = nifti_volume(file.path)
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
    notes = ["BIDS side-cars state no precession sense: decided from the data (auto)"]
    acquisition = checked_acquisition(source, te_s, fields[0][0], "auto")
    if pair == ("mag", "phase"):
        _check_magnitudes(echoes, volumes["mag"])
        phases, note = _phase_in_radians(source, volumes["phase"])
        notes += [note] if note else []
        images = np.stack([magnitude * np.exp(1j * phase) for magnitude, phase in zip(volumes["mag"], phases)],
                          axis=-1)
    else:
        images = np.stack(volumes["real"], axis=-1) + 1j * np.stack(volumes["imag"], axis=-1)
    images = images.astype(complex_dtype(*dtypes), copy=False)
    fmt = f"BIDS multi-echo NIfTI ({pair[0]}/{pair[1]}, {len(echoes)} echoes)"
    return Dataset(images, acquisition, reference[1], source, fmt, tuple(notes))


# ----------------------------------------------------------------------------------------------------------
# A whole BIDS dataset: its multi-echo series

#: The entities that say where a series lies; the others (acq, run, ...) describe it.
_PLACE_ENTITIES = ("sub", "ses")
#: The datatype folder of multi-echo GRE series (func/ holds multi-echo BOLD time series, not for this).
ANATOMY = "anat"


@dataclass(frozen=True)
class BidsSeries:
    """One multi-echo gradient-echo series of a BIDS dataset, as `find_series` finds it.

    Attributes
    ----------
    subject, session : str, str or None
        The labels of ``sub-<label>`` and ``ses-<label>`` (without the keys).
    datatype : str
        The folder it lies in: "anat".
    entities : tuple of (str, str)
        The name's other entities in their order, e.g. (("acq", "fast"), ("run", "1")), without echo
        and part, which vary within the series.
    suffix : str
        The name's suffix, e.g. "MEGRE".
    files : tuple of pathlib.Path
        The series' NIfTI files, sorted.
    """

    subject: str
    session: Optional[str]
    datatype: str
    entities: tuple
    suffix: str
    files: tuple

    @property
    def name(self) -> str:
        """The series' name without echo and part, e.g. "sub-01_ses-1_acq-fast_MEGRE"."""
        place = [("sub", self.subject)] + ([("ses", self.session)] if self.session is not None else [])
        return "_".join([f"{key}-{value}" for key, value in place + list(self.entities)] + [self.suffix])

    @property
    def folder(self) -> Path:
        """The series' folder relative to the dataset's root, e.g. sub-01/ses-1/anat."""
        return Path(f"sub-{self.subject}", *([f"ses-{self.session}"] if self.session is not None else []),
                    self.datatype)


def _is_multi_echo(file: _BidsFile) -> bool:
    """Named as a multi-echo GRE series: suffix MEGRE, or one file per echo and part."""
    return file.tokens[-1] == "MEGRE" or (file.entity("echo") is not None and file.entity("part") is not None)


def find_series(root) -> list:
    """Every multi-echo GRE series of the BIDS dataset at `root` (``*_MEGRE`` files, or files named with
    ``echo-<n>`` and ``part-<mag|phase|real|imag>``) in its sub-<label>/[ses-<label>/]anat/ folders, sorted
    by folder and name. Only the names are read: whether a series is complete is the reader's to say."""
    root = Path(root)
    found = {}
    for subject_folder in sorted(root.glob("sub-*/")):
        session_folders = sorted(subject_folder.glob("ses-*/")) or [subject_folder]
        for place in session_folders:
            for datatype in [place / ANATOMY] if (place / ANATOMY).is_dir() else []:
                for file in _nifti_files(datatype):
                    if _is_multi_echo(file):
                        found.setdefault((subject_folder, place, datatype, file.series), []).append(file)
    series = []
    for (subject_folder, place, datatype, _), files in found.items():
        first = files[0]
        entities = tuple(tuple(token.split("-", 1)) for token in first.tokens[:-1] if "-" in token
                         and token.split("-", 1)[0] not in _PLACE_ENTITIES + _SERIES_ENTITIES)
        session = place.name[len("ses-"):] if place != subject_folder else None
        series.append(BidsSeries(subject_folder.name[len("sub-"):], session, datatype.name, entities,
                                 first.tokens[-1], tuple(file.path for file in files)))
    return sorted(series, key=lambda one: (str(one.folder), one.name))
