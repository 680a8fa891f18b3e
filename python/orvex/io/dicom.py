"""DICOM multi-echo gradient-echo images (pydicom, imported when used): a folder, a list of files or a glob.

Both MR storage classes are read: classic single-frame MR images (one file per slice, echo and part) and
enhanced multi-frame MR (the frames of one or more files, described by the per-frame and shared functional
groups). Each image is a magnitude, phase, real or imaginary part, told apart by ComplexImageComponent, by
the third and later values of ImageType / FrameType ("M", "P", "R", "I", "MAGNITUDE", "PHASE", ... and the
"M_FFE"-style values of Philips), or by the private image-type elements of GE (0043,102F) and Philips
(2005,1011); an image with none of these markers is a magnitude image, which every scanner writes by
default.

Stored values become physical ones through RescaleSlope/RescaleIntercept. Phase is then recognised as:
radians or milliradians where a Real World Value Mapping states the unit (its slope and intercept replace
the rescale); radians where every value lies within +-2 pi; the Siemens integers -4096..4096 (pi / 4096
radians per step; stored as 12-bit 0..4095 with slope 2 and intercept -4096, or directly as -4096..4095)
where the values are integers in that range, except on GE whose integer phase is in milliradians; and
milliradians where non-integer values lie within +-1000 pi. The choice is made for the whole series and
stated in the dataset's notes.

The readout: bipolar or monopolar where a Siemens protocol states ucReadOutMode (CSA series header),
monopolar otherwise (noted); its axis is the in-plane axis that InPlanePhaseEncodingDirection does not
name (ROW: phase encoded along x, readout along y; COL: readout along x).

Echoes are grouped by EchoTime (ms in DICOM, s in the dataset) and checked against EchoNumbers; slices are
sorted along the slice normal (row direction x column direction of ImageOrientationPatient) by their
ImagePositionPatient. The image index (x, y, z) runs along a row (DICOM column index), down a column (DICOM
row index) and along the normal, and the affine maps it to RAS+ world coordinates in mm like the NIfTI
reader's: DICOM's patient coordinates (LPS+) with x and y negated; its columns are the row direction times
the spacing of columns (PixelSpacing[1]), the column direction times the spacing of rows (PixelSpacing[0]),
and the mean step from the first to the last slice position (equal gaps required).

A folder may hold several series. Series that share a study, frame of reference, matrix and orientation
belong to one acquisition; a series holding both parts of a pair (magnitude and phase, or real and
imaginary) or two such series (paired by rank of SeriesNumber, e.g. Siemens' magnitude series N and phase
series N + 1) at two or more echo times form a candidate. One candidate is read; several raise a
`ReadError` that lists them, and ``series=N`` chooses the one holding series number N, or
``series="<SeriesInstanceUID>"`` the one holding that series (where two studies share series numbers,
the list shows the UIDs). Files that are not
images (DICOMDIR, structured reports, presentation states) are skipped; a header that cannot be used (e.g.
a derived image without an echo time) is an error only if its series is the one read. Files are Part 10
files with the "DICM" marker, or bare data sets without preamble and file meta, which some tools write.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import numpy as np

from ..core.constants import TWO_PI
from .dataset import Dataset, ReadError, checked_acquisition

_EXTRA_HINT = "pip install 'orvex[dicom]'"
_PARTS = ("mag", "phase", "real", "imag")
_PART_NAMES = {"mag": "magnitude", "phase": "phase", "real": "real", "imag": "imaginary"}
_PAIRS = (("real", "imag"), ("mag", "phase"))  # real/imaginary first: no phase scaling to guess
_TYPE_VALUES = {"M": "mag", "MAG": "mag", "MAGNITUDE": "mag", "P": "phase", "PHA": "phase", "PHASE": "phase",
                "R": "real", "REAL": "real", "I": "imag", "IMAG": "imag", "IMAGINARY": "imag"}
_GE_IMAGE_TYPES = {0: "mag", 1: "phase", 2: "real", 3: "imag"}
_PHILIPS_IMAGE_TYPES = {"M": "mag", "P": "phase", "R": "real", "I": "imag"}
_SIEMENS_PHASE_STEPS = 4096  # Siemens phase images store -pi..pi as the integers -4096..4096
# Tolerances: echo times agree to 1 us, positions to 0.01 mm, direction cosines to 1e-4, fields to 1 mT.
_SAME_TE_MS = 1e-3
_SAME_POSITION_MM = 1e-2
_SAME_DIRECTION = 1e-4
_SAME_FIELD_T = 1e-3
# DICOM has no element for the precession sense of the complex data: it is left to the data ("auto").
_PRECESSION_NOTE = "DICOM states no precession sense: decided from the data (auto)"


class SeveralSeries(ReadError):
    """The files hold more than one multi-echo series; `series_numbers` holds one series number of each
    (None where a series has none), and `choices` for each the value of ``read(..., series=...)`` that
    selects it alone: its series number, or its SeriesInstanceUID where the number does not tell it from
    another (two studies in one folder, say)."""

    def __init__(self, path, reason: str, series_numbers: list, choices: list):
        super().__init__(path, reason)
        self.series_numbers = series_numbers
        self.choices = choices


def pydicom_module():
    """pydicom, or a RuntimeError that says how to install it."""
    try:
        import pydicom
    except ImportError:
        raise RuntimeError(f"DICOM files need the package pydicom ({_EXTRA_HINT})") from None
    return pydicom


_DICOM_SUFFIXES = ("", ".dcm", ".dicom", ".ima")


def is_dicom_file(path: Path) -> bool:
    """A DICOM Part 10 file (a 128-byte preamble and "DICM"), or a data set written without them, as some
    tools do: it starts with an element of group 0002 (file meta) or 0008 (identification), followed in
    explicit VR by two capital letters, or in implicit VR by a length; the latter only in a file named like
    DICOM (no suffix, .dcm, .dicom, .ima), which a length alone cannot tell from other binary data."""
    try:
        with open(path, "rb") as file:
            head = file.read(132)
    except OSError:
        return False
    if head[128:132] == b"DICM":
        return True
    if head[:2] not in (b"\x02\x00", b"\x08\x00") or len(head) < 8:
        return False
    explicit = head[4:6].isalpha() and head[4:6].isupper()
    return explicit or Path(path).suffix.lower() in _DICOM_SUFFIXES


def dicom_files_below(directory: Path) -> list:
    """The DICOM files in a directory and its sub-directories (hidden ones skipped), in path order."""
    found = []
    for root, directories, names in os.walk(directory):
        directories[:] = sorted(name for name in directories if not name.startswith("."))
        found += [Path(root) / name for name in sorted(names)
                  if not name.startswith(".") and is_dicom_file(Path(root) / name)]
    return found


@dataclass(frozen=True, eq=False)
class _Frame:
    """One 2-D image: a single-frame file (frame None) or a frame of a multi-frame file."""

    path: Path
    frame: Optional[int]
    series_uid: str
    series_number: Optional[int]
    description: str
    acquisition_key: tuple  # study, frame of reference, matrix and orientation shared by a candidate's series
    part: str
    echo_number: Optional[int]
    te_ms: float
    position: np.ndarray  # ImagePositionPatient, mm (LPS+)
    orientation: np.ndarray  # ImageOrientationPatient: row direction, column direction
    pixel_spacing: tuple  # (between rows, between columns), mm
    shape: tuple  # (rows, columns)
    thickness: Optional[float]
    field_t: Optional[float]
    rescale: tuple  # (slope, intercept)
    real_world: Optional[tuple]  # (slope, intercept, unit code) of a Real World Value Mapping
    manufacturer: str
    readout: Optional[str] = None  # "monopolar" or "bipolar" where the headers say
    readout_axis: Optional[int] = None  # the image axis of the readout: the in-plane axis not phase-encoded

    @property
    def name(self) -> str:
        return self.path.name if self.frame is None else f"{self.path.name} frame {self.frame + 1}"

    @property
    def normal(self) -> np.ndarray:
        return np.cross(self.orientation[:3], self.orientation[3:])


def _first_item(container, keyword: str):
    sequence = getattr(container, keyword, None) if container is not None else None
    return sequence[0] if sequence else None


class _Header:
    """Attribute look-up for one frame: the frame's functional groups, then the shared ones, then the
    file's top level (a single-frame file has only the top level)."""

    def __init__(self, dataset, frame: Optional[int]):
        self.dataset = dataset
        self.groups = []
        if frame is not None:
            self.groups.append(dataset.PerFrameFunctionalGroupsSequence[frame])
            shared = _first_item(dataset, "SharedFunctionalGroupsSequence")
            if shared is not None:
                self.groups.append(shared)

    def item(self, sequence: str):
        """The first item of a functional-group sequence, or None."""
        for group in self.groups:
            item = _first_item(group, sequence)
            if item is not None:
                return item
        return None

    def value(self, sequence: Optional[str], keyword: str, default=None):
        """An attribute from a functional-group sequence of the frame, else from the file's top level."""
        item = self.item(sequence) if sequence else None
        if item is not None and keyword in item:
            return item[keyword].value
        return self.dataset.get(keyword, default) if keyword in self.dataset else default


def _private_value(dataset, group: int, creator: str, element: int):
    """A private element's value by its creator (the block it was reserved in), or None."""
    for block in range(0x10, 0x100):
        owner = dataset.get((group, block))
        if owner is None:
            return None
        if creator in str(owner.value):
            found = dataset.get((group, (block << 8) | element))
            return None if found is None else found.value
    return None


# Image axis of the readout for each InPlanePhaseEncodingDirection: phase encoded along a row (x) leaves the
# readout down the columns (y), and the other way round.
_READOUT_AXIS = {"ROW": 1, "COL": 0}
# Siemens protocols state the readout as ucReadOutMode: 0x1 monopolar, 0x2 bipolar, in the text of the
# protocol, which classic images carry in the CSA series header and enhanced (XA) images in the
# MrPhoenixProtocol element. The other makers' headers state no readout polarity that pydicom exposes.
_SIEMENS_READOUT = re.compile(rb"ucReadOutMode\s*=\s*(0x[0-9a-fA-F]+|\d+)")
_SIEMENS_READOUT_MODES = {1: "monopolar", 2: "bipolar"}
_SIEMENS_PROTOCOLS = ((0x0029, "SIEMENS CSA HEADER", 0x20), (0x0021, "SIEMENS MR SDS 01", 0x19))


def _readout(header: _Header) -> tuple:
    """(readout or None, readout axis or None) that the headers state."""
    direction = header.value("MRFOVGeometrySequence", "InPlanePhaseEncodingDirection")
    axis = _READOUT_AXIS.get(str(direction or "").strip().upper())
    for group, creator, element in _SIEMENS_PROTOCOLS:
        protocol = _private_value(header.dataset, group, creator, element)
        protocol = protocol.encode("latin-1", "replace") if isinstance(protocol, str) else protocol
        found = _SIEMENS_READOUT.search(protocol) if isinstance(protocol, bytes) else None
        if found:
            return _SIEMENS_READOUT_MODES.get(int(found.group(1), 0)), axis
    return None, axis


def _part(header: _Header, frame: Optional[int]) -> str:
    component = header.value("MRImageFrameTypeSequence", "ComplexImageComponent")
    if component in ("MAGNITUDE", "PHASE", "REAL", "IMAGINARY"):
        return _TYPE_VALUES[component]
    image_type = header.value("MRImageFrameTypeSequence", "FrameType") if frame is not None else None
    image_type = image_type or header.dataset.get("ImageType") or []
    image_type = [image_type] if isinstance(image_type, str) else list(image_type)
    parts = {_TYPE_VALUES.get(value) or _TYPE_VALUES.get(str(value).split("_")[0]) for value in image_type[2:]}
    parts.discard(None)
    if len(parts) == 1:
        return parts.pop()
    ge_type = _private_value(header.dataset, 0x0043, "GEMS_PARM", 0x2F)
    if isinstance(ge_type, bytes):
        ge_type = int.from_bytes(ge_type[:2], "little", signed=True) if len(ge_type) >= 2 else None
    if ge_type in _GE_IMAGE_TYPES:
        return _GE_IMAGE_TYPES[ge_type]
    philips_type = _private_value(header.dataset, 0x2005, "Philips", 0x11)
    if isinstance(philips_type, bytes):
        philips_type = philips_type.decode("ascii", "replace")
    return _PHILIPS_IMAGE_TYPES.get(str(philips_type or "").strip(), "mag")


def _numbers(path, frame_name: str, value, count: int, keyword: str) -> np.ndarray:
    try:
        array = np.array([float(entry) for entry in (value if count > 1 else [value])], dtype=np.float64)
    except (TypeError, ValueError):
        array = np.array([])
    if array.size != count or not np.all(np.isfinite(array)):
        raise ReadError(path, f"{frame_name} lacks a valid {keyword} ({count} number{'s' * (count > 1)}), "
                              f"got {value!r}")
    return array


def _real_world(header: _Header) -> Optional[tuple]:
    item = header.item("RealWorldValueMappingSequence") or _first_item(header.dataset,
                                                                       "RealWorldValueMappingSequence")
    if item is None or "RealWorldValueSlope" not in item:
        return None
    unit = _first_item(item, "MeasurementUnitsCodeSequence")
    code = str(unit.get("CodeValue", "")) if unit is not None else ""
    return float(item.RealWorldValueSlope), float(item.get("RealWorldValueIntercept", 0.0)), code


def _frame(path: Path, dataset, frame: Optional[int]) -> _Frame:
    header = _Header(dataset, frame)
    name = "the image" if frame is None else f"frame {frame + 1}"
    te = header.value("MREchoSequence", "EffectiveEchoTime") if frame is not None else None
    te = header.value(None, "EchoTime") if te is None else te
    if te in (None, ""):
        raise ReadError(path, f"{name} states no EchoTime")
    orientation = _numbers(path, name, header.value("PlaneOrientationSequence", "ImageOrientationPatient"), 6,
                           "ImageOrientationPatient")
    position = _numbers(path, name, header.value("PlanePositionSequence", "ImagePositionPatient"), 3,
                        "ImagePositionPatient")
    spacing = _numbers(path, name, header.value("PixelMeasuresSequence", "PixelSpacing"), 2, "PixelSpacing")
    thickness = header.value("PixelMeasuresSequence", "SliceThickness")
    field = dataset.get("MagneticFieldStrength")
    readout, readout_axis = _readout(header)
    echo_numbers = header.value(None, "EchoNumbers") if frame is None else None
    if echo_numbers not in (None, ""):
        echo_numbers = int(echo_numbers[0] if not isinstance(echo_numbers, (int, str)) else echo_numbers)
    orientation_key = tuple(np.round(orientation, 3) + 0.0)
    return _Frame(
        path=path, frame=frame, series_uid=str(dataset.get("SeriesInstanceUID", path.parent)),
        series_number=int(dataset.SeriesNumber) if dataset.get("SeriesNumber") not in (None, "") else None,
        description=str(dataset.get("SeriesDescription", "") or dataset.get("ProtocolName", "") or ""),
        acquisition_key=(str(dataset.get("StudyInstanceUID", "")), str(dataset.get("FrameOfReferenceUID", "")),
                         int(dataset.Rows), int(dataset.Columns), orientation_key),
        part=_part(header, frame), echo_number=echo_numbers or None,
        te_ms=float(_numbers(path, name, te, 1, "EchoTime")[0]), position=position, orientation=orientation,
        pixel_spacing=tuple(spacing), shape=(int(dataset.Rows), int(dataset.Columns)),
        thickness=float(thickness) if thickness not in (None, "") else None,
        field_t=float(field) if field not in (None, "") else None,
        rescale=(float(header.value("PixelValueTransformationSequence", "RescaleSlope", 1.0) or 1.0),
                 float(header.value("PixelValueTransformationSequence", "RescaleIntercept", 0.0) or 0.0)),
        real_world=_real_world(header), manufacturer=str(dataset.get("Manufacturer", "")).upper(),
        readout=readout, readout_axis=readout_axis)


def _image_frames(path: Path, dataset) -> list:
    """The frames of an image file; [] for a DICOM file without pixel data (DICOMDIR, reports, ...)."""
    if "Rows" not in dataset or "Columns" not in dataset:
        return []
    try:
        count = int(dataset.get("NumberOfFrames", 1) or 1)
        if "PerFrameFunctionalGroupsSequence" in dataset:
            if len(dataset.PerFrameFunctionalGroupsSequence) != count:
                raise ReadError(path, f"has {count} frames but {len(dataset.PerFrameFunctionalGroupsSequence)} "
                                      "per-frame functional groups")
            return [_frame(path, dataset, frame) for frame in range(count)]
        if count != 1:
            raise ReadError(path, f"has {count} frames without per-frame functional groups (not an MR image)")
        return [_frame(path, dataset, None)]
    except ReadError:
        raise
    except (AttributeError, TypeError, ValueError, KeyError, IndexError) as error:  # malformed attributes
        raise ReadError(path, f"has an unreadable MR image header ({error})") from None


def _scan(paths: list) -> tuple:
    """(frames of the image files, number of DICOM files without images, {series UID: the first ReadError of
    a file of that series whose header cannot be used}). A header problem matters only if its series is
    read: a folder may hold derived or secondary images beside the multi-echo series."""
    pydicom = pydicom_module()
    frames, skipped, problems = [], 0, {}
    for path in paths:
        try:
            dataset = pydicom.dcmread(path, stop_before_pixels=True, force=True)  # force: no preamble
        except MemoryError:
            raise
        except Exception as error:  # pydicom's parse errors of a damaged or foreign file
            raise ReadError(path, f"not a readable DICOM file ({error})") from None
        try:
            found = _image_frames(path, dataset)
        except ReadError as problem:
            problems.setdefault(str(dataset.get("SeriesInstanceUID", path.parent)), problem)
            continue
        frames += found
        skipped += not found
    return frames, skipped, problems


# ----------------------------------------------------------------------------------------------------------
# Series and candidates


def _echo_time_count(frames: list) -> int:
    return len({round(frame.te_ms / _SAME_TE_MS) for frame in frames})


@dataclass(frozen=True, eq=False)
class _Series:
    uid: str
    frames: list

    @property
    def number(self) -> Optional[int]:
        return self.frames[0].series_number

    @property
    def parts(self) -> list:
        return [part for part in _PARTS if any(frame.part == part for frame in self.frames)]

    @property
    def n_echoes(self) -> int:
        return _echo_time_count(self.frames)

    def label(self) -> str:
        number = "?" if self.number is None else self.number
        return f'{number} "{self.frames[0].description}"'

    def summary(self) -> str:
        return (f"series {self.label()}: {'/'.join(self.parts)}, {self.n_echoes} echo time"
                f"{'s' * (self.n_echoes != 1)}, {len(self.frames)} image{'s' * (len(self.frames) != 1)}")


def _series_of(frames: list) -> list:
    by_uid = {}
    for frame in frames:
        by_uid.setdefault(frame.series_uid, []).append(frame)
    return sorted((_Series(uid, members) for uid, members in by_uid.items()),
                  key=lambda series: (series.number is None, series.number or 0, series.uid))


def _candidates(series: list) -> list:
    """Lists of series that together hold both parts of a pair at two or more echo times."""
    acquisitions = {}
    for one in series:
        acquisitions.setdefault(one.frames[0].acquisition_key, []).append(one)
    candidates = []
    for members in acquisitions.values():
        complete = [[one] for one in members if any(set(pair) <= set(one.parts) for pair in _PAIRS)]
        singles = [one for one in members if len(one.parts) == 1 and one.n_echoes >= 2]
        for pair in _PAIRS:
            first = [one for one in singles if one.parts == [pair[0]]]
            second = [one for one in singles if one.parts == [pair[1]]]
            if first and len(first) == len(second):
                complete += [[a, b] for a, b in zip(first, second)]  # ranks of SeriesNumber pair up
        candidates += [group for group in complete
                       if _echo_time_count([frame for one in group for frame in one.frames]) >= 2]
    return sorted(candidates, key=lambda group: min(one.number or 0 for one in group))


def _candidate_label(group: list) -> str:
    numbers = "+".join("?" if one.number is None else str(one.number) for one in group)
    parts = "/".join(part for part in _PARTS if any(part in one.parts for one in group))
    echoes = _echo_time_count([frame for one in group for frame in one.frames])
    return f'series {numbers} "{group[0].frames[0].description}" ({parts}, {echoes} echoes)'


def _group_number(group: list) -> Optional[int]:
    return min((one.number for one in group if one.number is not None), default=None)


def _choices(candidates: list) -> list:
    """For each candidate the `series` value that selects it alone: its lowest series number where no other
    candidate holds that number, else the SeriesInstanceUID of its first series."""
    def selects_alone(number) -> bool:
        return number is not None and sum(any(one.number == number for one in group) for group in candidates) == 1

    return [_group_number(group) if selects_alone(_group_number(group)) else group[0].uid for group in candidates]


def _listing(candidates: list) -> str:
    return "; ".join(_candidate_label(group) + ("" if isinstance(choice, int) else
                                                f" [SeriesInstanceUID {choice}]")
                     for group, choice in zip(candidates, _choices(candidates)))


def _chosen(series: list, source, choice, problems: dict) -> tuple:
    """The series of the one candidate (the one holding series number `choice`, or the series whose
    SeriesInstanceUID is `choice`, if given), and the others."""
    candidates = _candidates(series)
    if isinstance(choice, str):
        candidates = [group for group in candidates if any(one.uid == choice for one in group)]
    elif choice is not None:
        candidates = [group for group in candidates if any(one.number == choice for one in group)]
    if len(candidates) == 1:
        for one in candidates[0]:
            if one.uid in problems:
                raise problems[one.uid]
        return candidates[0], [one for one in series if one not in candidates[0]]
    if not candidates:
        found = "; ".join(one.summary() for one in series) or "none"
        if problems:
            found += (f"; {len(problems)} series with images whose headers cannot be used, e.g. "
                      f"{next(iter(problems.values()))}")
        holding = f" holds series number {choice}" if isinstance(choice, int) else \
            f" has SeriesInstanceUID {choice}" if choice is not None else " is in the files"
        raise ReadError(source, "no multi-echo series with both parts (magnitude and phase, or real and "
                                f"imaginary images at two or more echo times){holding}; found {found}")
    choices = _choices(candidates)
    by_uid = any(isinstance(value, str) for value in choices)
    how = ("series=N or series='SeriesInstanceUID' (orvex: --series N or --series UID), the UID where the "
           "number is not unique" if by_uid else "series=N (orvex: --series N)")
    which = f" with series number {choice} (in different studies)" if isinstance(choice, int) else ""
    raise SeveralSeries(source, f"holds {len(candidates)} multi-echo series{which}: {_listing(candidates)}; "
                                f"choose one with {how}",
                        [_group_number(group) for group in candidates], choices)


# ----------------------------------------------------------------------------------------------------------
# One candidate: echoes, slices, geometry, values


def _echo_groups(frames: list) -> list:
    """[(te_ms, frames)] in order of echo time, after checking the echo numbers: one per echo time and,
    where they tell echoes apart (distinct numbers), none missing between the first and the last."""
    groups = {}
    for frame in frames:
        groups.setdefault(round(frame.te_ms / _SAME_TE_MS), []).append(frame)
    echoes = [(members[0].te_ms, members) for _, members in sorted(groups.items())]
    numbered = {}
    for te_ms, members in echoes:
        numbers = sorted({frame.echo_number for frame in members if frame.echo_number is not None})
        if len(numbers) > 1:
            example = next(frame for frame in members if frame.echo_number == numbers[1])
            raise ReadError(example.path, f"{example.name}: EchoNumbers {numbers[1]} at EchoTime {te_ms:g} ms, "
                                          f"which images of echo number {numbers[0]} have as well")
        if numbers:
            numbered.setdefault(numbers[0], next(frame for frame in members if frame.echo_number == numbers[0]))
    if len(numbered) == len(echoes) > 1:
        missing = [number for number in range(min(numbered), max(numbered)) if number not in numbered]
        if missing:
            after = numbered[min(number for number in numbered if number > missing[0])]
            raise ReadError(after.path, f"echo numbers {', '.join(map(str, sorted(numbered)))} of the series: "
                                        f"echo {missing[0]} is missing")
    return echoes


def _check_geometry(frames: list, field_given: bool) -> None:
    """One matrix, orientation and pixel spacing; one field strength, stated by every image unless the
    caller gives it."""
    first = frames[0]
    for frame in frames[1:]:
        if frame.shape != first.shape:
            raise ReadError(frame.path, f"{frame.name} has {frame.shape[0]} x {frame.shape[1]} pixels, unlike "
                                        f"{first.name} ({first.shape[0]} x {first.shape[1]})")
        if not np.allclose(frame.orientation, first.orientation, atol=_SAME_DIRECTION):
            raise ReadError(frame.path, f"{frame.name} has another ImageOrientationPatient than {first.name}")
        if not np.allclose(frame.pixel_spacing, first.pixel_spacing, atol=_SAME_POSITION_MM):
            raise ReadError(frame.path, f"{frame.name} has PixelSpacing {list(frame.pixel_spacing)} mm, unlike "
                                        f"{first.name} ({list(first.pixel_spacing)} mm)")
    stated = [frame for frame in frames if frame.field_t is not None]
    if len(stated) < len(frames) and not field_given:
        unstated = next(frame for frame in frames if frame.field_t is None)
        raise ReadError(unstated.path, f"{unstated.name} states no MagneticFieldStrength (give it: "
                                       "field_strength_t=..., --field-strength T)")
    other = next((frame for frame in stated if abs(frame.field_t - stated[0].field_t) > _SAME_FIELD_T), None)
    if other is not None:
        raise ReadError(other.path, f"{other.name} has MagneticFieldStrength {other.field_t:g} T, unlike "
                                    f"{stated[0].name} ({stated[0].field_t:g} T): mixed field strengths")


def _slice_stacks(echoes: list, pair: tuple) -> tuple:
    """{(echo index, part): frames sorted along the normal} and the slice positions along it (mm)."""
    normal = echoes[0][1][0].normal
    stacks, reference = {}, None
    for index, (te_ms, members) in enumerate(echoes):
        for part in pair:
            stack = sorted((frame for frame in members if frame.part == part),
                           key=lambda frame: float(frame.position @ normal))
            where = f"echo {index + 1} (TE {te_ms:g} ms)"
            if not stack:
                other = next(frame for frame in members if frame.part != part)
                raise ReadError(other.path, f"{where} has {_PART_NAMES[other.part]} images but no "
                                            f"{_PART_NAMES[part]} image: a missing file or series")
            depths = np.array([frame.position @ normal for frame in stack])
            repeated = np.flatnonzero(np.diff(depths) < _SAME_POSITION_MM)
            if repeated.size:
                a, b = stack[repeated[0]], stack[repeated[0] + 1]
                raise ReadError(b.path, f"{b.name} and {a.name} are both {_PART_NAMES[part]} images of {where} "
                                        f"at slice position {depths[repeated[0]]:.2f} mm (repeated images in one "
                                        "series?)")
            if reference is None:
                reference = (depths, where, part)
            elif depths.size != reference[0].size or not np.allclose(depths, reference[0], atol=_SAME_POSITION_MM):
                missing = [depth for depth in reference[0] if not np.any(np.abs(depths - depth) < _SAME_POSITION_MM)]
                detail = f"no image at slice position {missing[0]:.2f} mm (a missing file?)" if missing else \
                    "slices at other positions"
                raise ReadError(stack[0].path, f"{where} has {depths.size} {_PART_NAMES[part]} slices, "
                                               f"{reference[1]} {reference[0].size} {_PART_NAMES[reference[2]]} "
                                               f"slices: {detail}")
            stacks[index, part] = stack
    return stacks, reference[0]


def _affine(stack: list, depths: np.ndarray) -> np.ndarray:
    """Voxel index (x along a row, y down a column, z along the normal) to RAS+ world coordinates in mm."""
    first = stack[0]
    row_spacing, column_spacing = first.pixel_spacing
    if len(stack) > 1:
        gaps = np.diff(depths)
        if np.max(np.abs(gaps - gaps.mean())) > _SAME_POSITION_MM + 0.01 * gaps.mean():
            raise ReadError(first.path, "the slices are unequally spaced (gaps of "
                                        f"{', '.join(f'{gap:.3g}' for gap in gaps)} mm): a missing slice?")
        step = (stack[-1].position - first.position) / (len(stack) - 1)
    else:
        step = first.normal * (first.thickness or 1.0)
    patient = np.eye(4)
    patient[:3, 0] = first.orientation[:3] * column_spacing
    patient[:3, 1] = first.orientation[3:] * row_spacing
    patient[:3, 2] = step
    patient[:3, 3] = first.position
    return np.diag([-1.0, -1.0, 1.0, 1.0]) @ patient  # LPS+ to RAS+


def _pixels(stacks: dict) -> dict:
    """{(path, frame): stored values indexed (x, y)} of every frame of the stacks, read file by file."""
    pydicom = pydicom_module()
    wanted = {}
    for stack in stacks.values():
        for frame in stack:
            wanted.setdefault(frame.path, []).append(frame.frame)
    pixels = {}
    for path, frames in wanted.items():
        try:
            dataset = pydicom.dcmread(path, force=True)
        except MemoryError:
            raise
        except Exception as error:  # pydicom's parse errors of a file changed since its header was read
            raise ReadError(path, f"not a readable DICOM file ({error})") from None
        if "TransferSyntaxUID" not in dataset.file_meta:  # a bare data set: uncompressed, as it was parsed
            _declare_encoding(dataset)
        syntax = dataset.file_meta.TransferSyntaxUID
        try:
            array = dataset.pixel_array
        except MemoryError:
            raise
        except Exception as error:  # pydicom raises several types for pixel data it cannot decode
            raise ReadError(path, f"pixel data in transfer syntax {getattr(syntax, 'name', syntax)} cannot be "
                                  f"decoded ({error}); export uncompressed, or install pydicom's decoders "
                                  "(e.g. pylibjpeg, gdcm)") from None
        if int(dataset.get("SamplesPerPixel", 1)) != 1:
            raise ReadError(path, "holds colour images: MR magnitude, phase, real or imaginary images expected")
        for frame in frames:
            plane = array if frame is None else array[frame] if array.ndim == 3 else array
            pixels[path, frame] = np.asarray(plane).T  # stored values, (x, y)
    return pixels


def _declare_encoding(dataset) -> None:
    """Name the uncompressed transfer syntax of a data set read without file meta, for the pixel decoder."""
    from pydicom.dataset import FileMetaDataset
    from pydicom.uid import ExplicitVRBigEndian, ExplicitVRLittleEndian, ImplicitVRLittleEndian

    implicit, little = dataset.original_encoding
    if not hasattr(dataset, "file_meta") or dataset.file_meta is None:
        dataset.file_meta = FileMetaDataset()
    dataset.file_meta.TransferSyntaxUID = ImplicitVRLittleEndian if implicit else \
        ExplicitVRLittleEndian if little else ExplicitVRBigEndian


def _physical(frame: _Frame, stored: np.ndarray, real_world: bool) -> np.ndarray:
    slope, intercept = frame.real_world[:2] if real_world else frame.rescale
    return stored * slope + intercept


_RADIAN_UNITS = {"rad": 1.0, "mrad": 1e-3}


def _phase_units(frames: list, pixels: dict, source) -> tuple:
    """How the phase frames become radians, ((from the Real World Value Mapping?, factor after the
    rescale), note), decided for the whole series."""
    if all(frame.real_world and frame.real_world[2] in _RADIAN_UNITS for frame in frames):
        units = "/".join(sorted({frame.real_world[2] for frame in frames}))
        return (True, None), f"phase in {units} from the Real World Value Mapping"
    low, high, integers = np.inf, -np.inf, True
    for frame in frames:
        value = _physical(frame, pixels[frame.path, frame.frame], False)
        low, high = min(low, float(value.min())), max(high, float(value.max()))
        integers = integers and np.array_equal(value, np.round(value))
    if -TWO_PI * (1 + 1e-6) <= low and high <= TWO_PI * (1 + 1e-6):
        return (False, 1.0), None
    if integers and -_SIEMENS_PHASE_STEPS <= low and high <= _SIEMENS_PHASE_STEPS and \
            not any(frame.manufacturer.startswith("GE") for frame in frames):
        return (False, np.pi / _SIEMENS_PHASE_STEPS), (
            f"phase rescaled from the Siemens integers -{_SIEMENS_PHASE_STEPS}..{_SIEMENS_PHASE_STEPS} "
            "(pi/4096 rad per step)")
    if -1000 * np.pi * (1 + 1e-3) <= low and high <= 1000 * np.pi * (1 + 1e-3):
        return (False, 1e-3), "phase read as milliradians"
    raise ReadError(source, f"the phase images span [{low:g}, {high:g}] after RescaleSlope/Intercept: neither "
                            f"radians, milliradians nor the integers -{_SIEMENS_PHASE_STEPS}.."
                            f"{_SIEMENS_PHASE_STEPS} of Siemens, and no Real World Value Mapping states the unit")


def _radians(frame: _Frame, stored: np.ndarray, units: tuple) -> np.ndarray:
    real_world, factor = units
    if real_world:
        return _physical(frame, stored, True) * _RADIAN_UNITS[frame.real_world[2]]
    return _physical(frame, stored, False) * factor


def _storage(frames: list) -> str:
    return "enhanced MR" if any(frame.frame is not None for frame in frames) else "classic MR"


# The identifying attributes of the input that maps written from it copy, so that they join its study.
REFERENCE_KEYWORDS = ("PatientName", "PatientID", "PatientBirthDate", "PatientSex", "PatientAge",
                      "StudyInstanceUID", "StudyID", "StudyDate", "StudyTime", "AccessionNumber",
                      "ReferringPhysicianName", "StudyDescription", "FrameOfReferenceUID",
                      "PositionReferenceIndicator", "SeriesInstanceUID", "SeriesNumber", "SeriesDescription",
                      "PatientPosition", "BodyPartExamined", "SliceThickness", "MagneticFieldStrength")


def _reference(path: Path) -> dict:
    dataset = pydicom_module().dcmread(path, stop_before_pixels=True, force=True)
    return {keyword: str(dataset.get(keyword)) for keyword in REFERENCE_KEYWORDS
            if dataset.get(keyword) not in (None, "")}


class DicomReader:
    """DICOM MR images: a directory searched recursively, a file, a glob, or a list of files (every file of a
    list that is not one BIDS series must be DICOM)."""

    description = "DICOM files"

    def may_read(self, source) -> bool:
        return source.kind == "list" or bool(source.dicom_files)

    def read(self, source, request) -> Dataset:
        if source.kind == "list":
            unknown = next((path for path in source.paths if not is_dicom_file(path)), None)
            if unknown is not None:
                raise ReadError(unknown, "not a DICOM file: a list of files must be DICOM files or the NIfTI files "
                                         "of one BIDS series")
        return read_dicom(list(source.dicom_files), source.text, request.series, request.field_strength_t)


def read_dicom(paths: list, source: str, series=None,
               field_strength_t: Optional[float] = None) -> Dataset:
    """The one multi-echo series of the files (or the one holding series number `series`, or whose
    SeriesInstanceUID is `series` when it is text); a field strength given stands in for
    MagneticFieldStrength where the headers lack it."""
    frames, skipped, problems = _scan(paths)
    if not frames and not problems:
        raise ReadError(source, "holds no DICOM image (only directories, reports or other non-image objects)")
    found = _series_of(frames)
    chosen, others = _chosen(found, source, series, problems)
    members = [frame for one in chosen for frame in one.frames]
    parts = {frame.part for frame in members}
    pair = next(pair for pair in _PAIRS if set(pair) <= parts)
    members = [frame for frame in members if frame.part in pair]
    _check_geometry(members, field_strength_t is not None)
    echoes = _echo_groups(members)
    stacks, depths = _slice_stacks(echoes, pair)
    affine = _affine(stacks[0, pair[0]], depths)
    pixels = _pixels(stacks)
    notes = [_PRECESSION_NOTE]
    if pair == ("mag", "phase"):
        units, note = _phase_units([frame for (_, part), stack in stacks.items() if part == "phase"
                                    for frame in stack], pixels, source)
        notes += [note] if note else []

        def plane(first: _Frame, second: _Frame) -> np.ndarray:
            return _physical(first, pixels[first.path, first.frame], False) * \
                np.exp(1j * _radians(second, pixels[second.path, second.frame], units))
    else:
        def plane(first: _Frame, second: _Frame) -> np.ndarray:
            return _physical(first, pixels[first.path, first.frame], False) + \
                1j * _physical(second, pixels[second.path, second.frame], False)
    # The stored values are integers of at most 16 bits (or single-precision floats) with a rescale
    # that single precision represents to its own rounding: complex64 keeps them.
    rows, columns = stacks[0, pair[0]][0].shape
    images = np.empty((columns, rows, len(depths), len(echoes)), dtype=np.complex64)
    for echo in range(len(echoes)):
        for z, (first, second) in enumerate(zip(stacks[echo, pair[0]], stacks[echo, pair[1]])):
            images[:, :, z, echo] = plane(first, second)
    if others:
        notes.append("other series, not read: " + "; ".join(one.summary() for one in others))
    if skipped:
        notes.append(f"{skipped} DICOM file{'s' * (skipped > 1)} without images skipped")
    field = members[0].field_t if members[0].field_t is not None else field_strength_t
    readout = members[0].readout or "monopolar"
    if members[0].readout is None:
        notes.append("the headers state no readout polarity: monopolar assumed (give readout 'bipolar' if odd "
                     "and even echoes were read with opposite gradients)")
    acquisition = checked_acquisition(source, [te_ms / 1e3 for te_ms, _ in echoes], field, "auto",
                                      readout=readout, readout_axis=members[0].readout_axis)
    label = _candidate_label(chosen).replace(" echoes)", f" echoes, {len(depths)} slices)")
    return Dataset(images, acquisition, affine, source, f"DICOM {_storage(members)}, {label}", tuple(notes),
                   dicom_reference=_reference(members[0].path))
