"""DICOM files written for the tests with pydicom, in the layouts MR scanners export.

`write_classic` writes one single-frame MR image file per slice, echo and part (magnitude and phase as two
series, as Siemens does, or in one series; or real and imaginary), `write_enhanced` one enhanced multi-frame
MR file with per-frame functional groups. Values are stored as integers the way scanners store them, and
each writer returns the largest error that quantisation can cause per part, so that tests can state their
tolerance. The geometry is computed here from a RAS+ NIfTI-style affine independently of the package: the
DICOM patient frame is LPS+, x runs along a row (DICOM column index), y down a column.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pydicom
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

MR_IMAGE = "1.2.840.10008.5.1.4.1.1.4"
ENHANCED_MR_IMAGE = "1.2.840.10008.5.1.4.1.1.4.1"
PHASE_ENCODINGS = ("siemens12", "siemens_signed", "radians", "milliradians", "milliradians_rwvm")


@dataclass
class Study:
    """The identifiers that every series of one examination shares."""

    patient_id: str = "PAT-0017"
    study_uid: str = field(default_factory=generate_uid)
    frame_of_reference_uid: str = field(default_factory=generate_uid)


def patient_geometry(affine: np.ndarray, nz: int) -> tuple:
    """(ImageOrientationPatient, PixelSpacing [rows, columns], ImagePositionPatient of each slice)."""
    lps = np.diag([-1.0, -1.0, 1.0, 1.0]) @ affine
    dx, dy = np.linalg.norm(lps[:3, 0]), np.linalg.norm(lps[:3, 1])
    orientation = np.concatenate([lps[:3, 0] / dx, lps[:3, 1] / dy])
    return orientation, [dy, dx], [lps[:3, 3] + k * lps[:3, 2] for k in range(nz)]


def _stored_parts(images: np.ndarray, parts: tuple, phase: str) -> tuple:
    """{part: (stored integer array, slope, intercept, rwvm unit or None)} and {part: max error}."""
    out, errors = {}, {}
    if parts == ("real", "imag"):
        slope = float(np.max(np.abs([images.real, images.imag]))) / 30000
        for part, values in (("real", images.real), ("imag", images.imag)):
            out[part] = (np.round(values / slope).astype(np.int16), slope, 0.0, None)
            errors[part] = slope / 2
        return out, errors
    magnitude = np.abs(images)
    slope = float(magnitude.max()) / 4095  # 12-bit magnitude
    out["mag"] = (np.round(magnitude / slope).astype(np.uint16), slope, 0.0, None)
    errors["mag"] = slope / 2
    angle = np.angle(images)
    # Phase is periodic: +pi is stored as -pi, as scanners do.
    if phase == "siemens12":  # 0..4095, slope 2, intercept -4096: steps of pi/2048
        out["phase"] = (np.mod(np.round((angle * 4096 / np.pi + 4096) / 2), 4096).astype(np.uint16), 2.0,
                        -4096.0, None)
        errors["phase"] = np.pi / 4096
    elif phase == "siemens_signed":  # -4096..4095, no rescale: steps of pi/4096
        out["phase"] = (np.mod(np.round(angle * 4096 / np.pi) + 4096, 8192).astype(np.int16) - 4096, 1.0, 0.0, None)
        errors["phase"] = np.pi / 8192
    elif phase == "radians":  # a rescale straight to radians
        step = np.pi / 30000
        out["phase"] = (np.round(angle / step).astype(np.int16), step, 0.0, None)
        errors["phase"] = step / 2
    elif phase in ("milliradians", "milliradians_rwvm"):  # integers in mrad (GE), the unit stated or not
        out["phase"] = (np.round(angle * 1000).astype(np.int16), 1.0, 0.0,
                        "mrad" if phase == "milliradians_rwvm" else None)
        errors["phase"] = 5e-4
    else:
        raise ValueError(phase)
    return out, errors


def _base(study: Study, sop_class: str, field_strength_t: float, series_number: int, description: str,
          series_uid: str, manufacturer: str) -> Dataset:
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = sop_class
    ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds.SOPClassUID, ds.SOPInstanceUID = sop_class, ds.file_meta.MediaStorageSOPInstanceUID
    ds.Modality, ds.Manufacturer = "MR", manufacturer
    ds.PatientName, ds.PatientID = "Test^Phantom", study.patient_id
    ds.StudyInstanceUID, ds.FrameOfReferenceUID = study.study_uid, study.frame_of_reference_uid
    ds.StudyDate, ds.StudyTime, ds.StudyID = "20251216", "101500", "17"
    ds.SeriesInstanceUID, ds.SeriesNumber, ds.SeriesDescription = series_uid, series_number, description
    ds.MagneticFieldStrength = field_strength_t
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    return ds


def _set_pixels(ds: Dataset, plane: np.ndarray) -> None:
    """A plane indexed (x, y) as DICOM rows (y) by columns (x)."""
    ds.Rows, ds.Columns = plane.shape[1], plane.shape[0]
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = 16, 16, 15
    ds.PixelRepresentation = int(plane.dtype.kind == "i")
    if plane.dtype == np.uint16 and plane.max() < 4096:
        ds.BitsStored, ds.HighBit = 12, 11
    ds.PixelData = np.ascontiguousarray(plane.T).tobytes()


def _rwvm(unit: str) -> list:
    code = Dataset()
    code.CodeValue, code.CodingSchemeDesignator, code.CodeMeaning = unit, "UCUM", unit
    mapping = Dataset()
    mapping.RealWorldValueFirstValueMapped, mapping.RealWorldValueLastValueMapped = 0, 4095
    mapping.RealWorldValueSlope, mapping.RealWorldValueIntercept = 1.0, 0.0
    mapping.MeasurementUnitsCodeSequence = [code]
    return [mapping]


_IMAGE_TYPE = {"mag": "M", "phase": "P", "real": "R", "imag": "I"}
_COMPONENT = {"mag": "MAGNITUDE", "phase": "PHASE", "real": "REAL", "imag": "IMAGINARY"}


def _mark_part(ds: Dataset, part: str, markers: str) -> None:
    """The part in ImageType (Siemens and others), or only in GE's or Philips' private elements."""
    if markers == "image_type":
        ds.ImageType = ["ORIGINAL", "PRIMARY", _IMAGE_TYPE[part], "ND"]
        return
    ds.ImageType = ["ORIGINAL", "PRIMARY", "OTHER"]
    if markers == "ge":
        block = ds.private_block(0x0043, "GEMS_PARM_01", create=True)
        block.add_new(0x2F, "SS", ["mag", "phase", "real", "imag"].index(part))
    elif markers == "philips":
        block = ds.private_block(0x2005, "Philips MR Imaging DD 001", create=True)
        block.add_new(0x11, "CS", _IMAGE_TYPE[part])
    else:
        raise ValueError(markers)


def write_classic(directory: Path, images: np.ndarray, te_s, field_strength_t: float, affine: np.ndarray, *,
                  parts=("mag", "phase"), phase: str = "siemens12", series_numbers=(5, 6),
                  description: str = "gre_6echo", study: Study = None, manufacturer: str = "SIEMENS",
                  markers: str = "image_type", part10: bool = True, shuffle_seed=None, annotate=None) -> tuple:
    """Single-frame MR files of complex images (x, y, z, echo): one series per part when two series numbers
    are given, else both parts in one series; the part marked as `markers` says. Without `part10` the files
    are bare data sets in implicit VR (no preamble, no file meta), as some tools write them. File names are
    random with `shuffle_seed` (so that their order says nothing). `annotate`, when given, is called with
    every data set before it is written (more header elements). Returns (paths, {part: largest quantisation
    error})."""
    directory.mkdir(parents=True, exist_ok=True)
    study = study or Study()
    stored, errors = _stored_parts(images, tuple(parts), phase)
    orientation, spacing, positions = patient_geometry(affine, images.shape[2])
    series_uids = [generate_uid() for _ in series_numbers]
    rng = np.random.default_rng(shuffle_seed)
    paths = []
    for p, part in enumerate(parts):
        which = p if len(series_numbers) == 2 else 0
        values, slope, intercept, unit = stored[part]
        for echo, te in enumerate(te_s):
            for z, position in enumerate(positions):
                ds = _base(study, MR_IMAGE, field_strength_t, series_numbers[which], description,
                           series_uids[which], manufacturer)
                _mark_part(ds, part, markers)
                ds.EchoTime, ds.EchoNumbers = f"{te * 1e3:.4f}", echo + 1
                ds.ImagePositionPatient = [f"{v:.6f}" for v in position]
                ds.ImageOrientationPatient = [f"{v:.8f}" for v in orientation]
                ds.PixelSpacing = [f"{v:.6f}" for v in spacing]
                ds.SliceThickness = f"{np.linalg.norm(affine[:3, 2]):.6f}"
                ds.InstanceNumber = echo * len(positions) + z + 1
                ds.RescaleSlope, ds.RescaleIntercept = f"{slope:.10g}", f"{intercept:.10g}"
                if unit:
                    ds.RealWorldValueMappingSequence = _rwvm(unit)
                _set_pixels(ds, values[:, :, z, echo])
                if annotate is not None:
                    annotate(ds)
                name = f"{rng.integers(1 << 40):012x}.dcm" if shuffle_seed is not None else \
                    f"s{series_numbers[which]:03d}_{part}_e{echo + 1}_z{z + 1}.dcm"
                path = directory / name
                if part10:
                    pydicom.dcmwrite(path, ds, enforce_file_format=True)
                else:
                    del ds.file_meta
                    pydicom.dcmwrite(path, ds, implicit_vr=True, little_endian=True)
                paths.append(path)
    return paths, errors


def write_enhanced(path: Path, images: np.ndarray, te_s, field_strength_t: float, affine: np.ndarray, *,
                   parts=("mag", "phase"), phase: str = "radians", series_number: int = 7,
                   description: str = "me_gre_enhanced", study: Study = None, shuffle_seed=0) -> tuple:
    """One enhanced MR file holding every slice, echo and part as frames (in shuffled order), with the
    part in ComplexImageComponent and FrameType, the echo time in MREchoSequence, position per frame,
    orientation and pixel spacing shared, and the rescale per frame. Returns (path, {part: max error})."""
    path.parent.mkdir(parents=True, exist_ok=True)
    study = study or Study()
    stored, errors = _stored_parts(images, tuple(parts), phase)
    orientation, spacing, positions = patient_geometry(affine, images.shape[2])
    ds = _base(study, ENHANCED_MR_IMAGE, field_strength_t, series_number, description, generate_uid(),
               "Philips")
    ds.ImageType = ["ORIGINAL", "PRIMARY", "MIXED", "NONE"]
    shared = Dataset()
    plane_orientation, measures = Dataset(), Dataset()
    plane_orientation.ImageOrientationPatient = [f"{v:.8f}" for v in orientation]
    measures.PixelSpacing = [f"{v:.6f}" for v in spacing]
    measures.SliceThickness = f"{np.linalg.norm(affine[:3, 2]):.6f}"
    shared.PlaneOrientationSequence, shared.PixelMeasuresSequence = [plane_orientation], [measures]
    frames = [(part, echo, z) for part in parts for echo in range(len(te_s)) for z in range(len(positions))]
    order = np.random.default_rng(shuffle_seed).permutation(len(frames))
    per_frame, planes = [], []
    for index in order:
        part, echo, z = frames[index]
        values, slope, intercept, unit = stored[part]
        group = Dataset()
        position, echo_item, frame_type, transform, content = Dataset(), Dataset(), Dataset(), Dataset(), Dataset()
        position.ImagePositionPatient = [f"{v:.6f}" for v in positions[z]]
        echo_item.EffectiveEchoTime = float(te_s[echo] * 1e3)
        frame_type.FrameType = ["ORIGINAL", "PRIMARY", _IMAGE_TYPE[part] + "_FFE", "NONE"]
        frame_type.ComplexImageComponent = _COMPONENT[part]
        transform.RescaleSlope, transform.RescaleIntercept = f"{slope:.10g}", f"{intercept:.10g}"
        transform.RescaleType = "US"
        content.InStackPositionNumber = z + 1
        group.PlanePositionSequence, group.MREchoSequence = [position], [echo_item]
        group.MRImageFrameTypeSequence, group.PixelValueTransformationSequence = [frame_type], [transform]
        group.FrameContentSequence = [content]
        if unit:
            group.RealWorldValueMappingSequence = _rwvm(unit)
        per_frame.append(group)
        planes.append(values[:, :, z, echo].astype(np.int16))
    ds.SharedFunctionalGroupsSequence, ds.PerFrameFunctionalGroupsSequence = [shared], per_frame
    ds.NumberOfFrames = len(planes)
    _set_pixels(ds, planes[0])
    ds.PixelRepresentation = 1
    ds.PixelData = b"".join(np.ascontiguousarray(plane.T).tobytes() for plane in planes)
    pydicom.dcmwrite(path, ds, enforce_file_format=True)
    return path, errors


def write_localizer(directory: Path, study: Study, affine: np.ndarray, shape=(24, 24)) -> Path:
    """A single-echo magnitude image (series 1), as every examination starts with."""
    directory.mkdir(parents=True, exist_ok=True)
    ds = _base(study, MR_IMAGE, 3.0, 1, "localizer", generate_uid(), "SIEMENS")
    ds.ImageType = ["ORIGINAL", "PRIMARY", "M", "ND"]
    orientation, spacing, positions = patient_geometry(affine, 1)
    ds.EchoTime, ds.EchoNumbers = "4.0", 1
    ds.ImagePositionPatient = [f"{v:.6f}" for v in positions[0]]
    ds.ImageOrientationPatient = [f"{v:.8f}" for v in orientation]
    ds.PixelSpacing = [f"{v:.6f}" for v in spacing]
    _set_pixels(ds, np.ones(shape, dtype=np.uint16))
    path = directory / "localizer.dcm"
    pydicom.dcmwrite(path, ds, enforce_file_format=True)
    return path
