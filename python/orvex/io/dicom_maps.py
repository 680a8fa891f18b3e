"""Separated maps as derived DICOM MR series (pydicom, imported when used), for PACS viewers.

Each map becomes one series of classic MR images, one file per slice named ``<prefix><map>_<slice>.dcm``
(slices numbered from 1 along the affine's z axis): water and fat (magnitudes, units of the input images),
PDFF (percent), R2* (1/s), field map (Hz) and, when the result has them, the standard deviations
pdff_sd, r2star_sd and fieldmap_sd. Every series gets new Series and SOP Instance UIDs, ImageType
DERIVED\\SECONDARY\\<map>, a SeriesDescription naming the map and its unit, and the geometry of the affine
(ImagePositionPatient per slice, ImageOrientationPatient, PixelSpacing; the affine's RAS+ axes turned into
DICOM's LPS+), so that a viewer overlays the maps on the source series.

Pixel values are signed 16-bit integers; RescaleSlope/RescaleIntercept (and a Real World Value Mapping
with the UCUM unit) give the physical value. PDFF and its SD are stored in steps of 0.01 percent, R2*, the
field map and their SDs in steps of 0.1 (1/s or Hz); a map whose values exceed the 16-bit range at that
step gets a step ten (or a hundred, ...) times coarser. Water and fat use 1/32000 of their largest value.
Values that are not finite (outside the reconstructed region) are stored as 0.

The patient, study and frame of reference come from `Dataset.dicom_reference` when the input was DICOM,
so the maps join the source study; otherwise every call writes a fresh patient ("ORVEX^ANONYMOUS"), study
and frame of reference, shared by the maps of that call.

`dicom_files` is the "dicom" entry of the result writer's formats (`orvex.io.results.RESULT_FORMATS`): it
yields the files as bytes, and the writer puts them in the result directory with its manifest.
"""

from __future__ import annotations

import copy
import datetime
import io as bytes_io
import math
from typing import Iterator, Mapping, Optional

import numpy as np

from .dicom import pydicom_module

_MR_IMAGE_STORAGE = "1.2.840.10008.5.1.4.1.1.4"
_LARGEST_STORED = 32767
_MAGNITUDE_STEPS = 32000  # water and fat: their largest value is stored as this integer

# map name: (series description, ImageType value 3, UCUM unit code or None, nominal step in that unit)
DICOM_MAPS = {
    "water": ("water", "WATER", None, None),
    "fat": ("fat", "FAT", None, None),
    "pdff": ("PDFF (%)", "FAT_FRACTION", "%", 0.01),
    "r2star": ("R2* (1/s)", "R2_STAR", "/s", 0.1),
    "fieldmap": ("field map (Hz)", "FIELD_MAP", "Hz", 0.1),
    "pdff_sd": ("PDFF SD (%)", "FAT_FRACTION_SD", "%", 0.01),
    "r2star_sd": ("R2* SD (1/s)", "R2_STAR_SD", "/s", 0.1),
    "fieldmap_sd": ("field map SD (Hz)", "FIELD_MAP_SD", "Hz", 0.1),
}


def _result_maps(result) -> dict:
    """The maps of a `WaterFatResult` that are written as DICOM series (uncertainties when present)."""
    maps = {"water": np.abs(result.water), "fat": np.abs(result.fat)}
    for name in ("pdff", "r2star", "fieldmap", "pdff_sd", "r2star_sd", "fieldmap_sd"):
        if getattr(result, name, None) is not None:
            maps[name] = np.asarray(getattr(result, name))
    return maps


def _scaling(name: str, values: np.ndarray) -> float:
    """The RescaleSlope that stores `values` as 16-bit integers (intercept 0)."""
    largest = float(np.max(np.abs(values), initial=0.0))
    step = DICOM_MAPS[name][3]
    if step is None:
        return float(f"{largest / _MAGNITUDE_STEPS:.4e}") if largest > 0 else 1.0  # 5 digits: < 32767
    if largest > _LARGEST_STORED * step:
        step *= 10.0 ** math.ceil(math.log10(largest / (_LARGEST_STORED * step)))
    return float(f"{step:.6g}")


def _slice_geometry(affine: np.ndarray, nz: int) -> tuple:
    """(ImageOrientationPatient, PixelSpacing, [ImagePositionPatient per slice], slice step in mm)."""
    patient = np.diag([-1.0, -1.0, 1.0, 1.0]) @ affine  # RAS+ to DICOM's LPS+
    column_spacing, row_spacing = np.linalg.norm(patient[:3, 0]), np.linalg.norm(patient[:3, 1])
    along_row, along_column = patient[:3, 0] / column_spacing, patient[:3, 1] / row_spacing
    if abs(along_row @ along_column) > 1e-4:
        raise ValueError("`affine` has x and y axes that are not perpendicular: DICOM images cannot hold "
                         "such a shear")
    positions = [patient[:3, 3] + k * patient[:3, 2] for k in range(nz)]
    return (np.concatenate([along_row, along_column]), (row_spacing, column_spacing), positions,
            float(np.linalg.norm(patient[:3, 2])))


def _ds(value: float) -> str:
    """A decimal string of at most 16 characters."""
    text = f"{value:.10g}"
    return text if len(text) <= 16 else f"{value:.8e}"


def _study(reference: Optional[dict], generate_uid) -> dict:
    """The patient, study and frame-of-reference attributes the maps carry."""
    if reference:  # the source's identifiers; UIDs it lacks (type 1: never empty) are made up
        study = dict(reference)
        for keyword in ("StudyInstanceUID", "FrameOfReferenceUID"):
            study[keyword] = study.get(keyword) or generate_uid()
        return study
    now = datetime.datetime.now()
    return {"PatientName": "ORVEX^ANONYMOUS", "PatientID": "ORVEX-" + generate_uid()[-12:],
            "StudyInstanceUID": generate_uid(), "StudyID": "1", "StudyDate": now.strftime("%Y%m%d"),
            "StudyTime": now.strftime("%H%M%S"), "FrameOfReferenceUID": generate_uid(),
            "StudyDescription": "orvex maps"}


def _series_header(study: dict, name: str, number: int, slope: float, volume: np.ndarray, geometry: tuple):
    """The attributes shared by the slices of one map's series."""
    from pydicom.dataset import Dataset as DicomDataset
    from pydicom.uid import generate_uid

    from .. import __version__

    description, type_value, unit, _ = DICOM_MAPS[name]
    orientation, spacing, _, step = geometry
    now = datetime.datetime.now()
    image = DicomDataset()
    for keyword in _COPIED_KEYWORDS:
        setattr(image, keyword, study.get(keyword, ""))
    image.SOPClassUID, image.Modality = _MR_IMAGE_STORAGE, "MR"
    image.ImageType = ["DERIVED", "SECONDARY", type_value]
    image.SeriesInstanceUID, image.SeriesNumber = generate_uid(), number
    image.SeriesDescription = f"{study.get('SeriesDescription', '')[:40]} orvex {description}".strip()
    image.SeriesDate = image.ContentDate = now.strftime("%Y%m%d")
    image.SeriesTime = image.ContentTime = now.strftime("%H%M%S")
    image.Manufacturer, image.SoftwareVersions = "orvex", f"orvex {__version__}"
    image.DerivationDescription = f"orvex water-fat separation: {description}"
    image.ScanningSequence, image.SequenceVariant = "RM", "NONE"  # research mode: a derived image
    image.ImageOrientationPatient = [_ds(value) for value in orientation]
    image.PixelSpacing = [_ds(value) for value in spacing]
    image.SliceThickness = _ds(float(study.get("SliceThickness", 0) or 0) or step or 1.0)
    image.SpacingBetweenSlices = _ds(step or 1.0)
    image.Rows, image.Columns = volume.shape[1], volume.shape[0]
    image.SamplesPerPixel, image.PhotometricInterpretation = 1, "MONOCHROME2"
    image.BitsAllocated, image.BitsStored, image.HighBit, image.PixelRepresentation = 16, 16, 15, 1
    image.RescaleSlope, image.RescaleIntercept, image.RescaleType = _ds(slope), "0", "US"
    low, high = float(volume.min()), float(volume.max())
    image.WindowCenter, image.WindowWidth = _ds((low + high) / 2), _ds(max(high - low, slope))
    if unit is not None:
        code = DicomDataset()
        code.CodeValue, code.CodingSchemeDesignator, code.CodeMeaning = unit, "UCUM", unit
        mapping = DicomDataset()
        mapping.RealWorldValueFirstValueMapped, mapping.RealWorldValueLastValueMapped = -32768, 32767
        mapping.RealWorldValueSlope, mapping.RealWorldValueIntercept = slope, 0.0
        mapping.LUTLabel, mapping.LUTExplanation = type_value[:16], description
        mapping.MeasurementUnitsCodeSequence = [code]
        image.RealWorldValueMappingSequence = [mapping]
    return image


_COPIED_KEYWORDS = ("PatientName", "PatientID", "PatientBirthDate", "PatientSex", "PatientAge",
                    "StudyInstanceUID", "StudyID", "StudyDate", "StudyTime", "AccessionNumber",
                    "ReferringPhysicianName", "StudyDescription", "FrameOfReferenceUID",
                    "PositionReferenceIndicator", "PatientPosition", "BodyPartExamined", "MagneticFieldStrength")


def dicom_files(result, affine: np.ndarray, prefix: str, complex_maps: bool,
                reference: Optional[Mapping] = None) -> Iterator:
    """(file name, bytes, maps held) of every slice of every map's series; the first slice of a series
    stands for its map in the manifest. `complex_maps` does not apply: DICOM series hold magnitudes."""
    pydicom = pydicom_module()
    from pydicom.dataset import FileMetaDataset
    from pydicom.uid import ExplicitVRLittleEndian, PYDICOM_IMPLEMENTATION_UID, generate_uid

    study = _study(reference, generate_uid)
    source_number = int(float(study.get("SeriesNumber", 0) or 0))
    maps = _result_maps(result)
    shape = np.shape(result.fieldmap)
    nz = shape[2] if len(shape) == 3 else 1
    geometry = _slice_geometry(affine, nz)
    normal = np.cross(geometry[0][:3], geometry[0][3:])
    for index, (name, values) in enumerate(maps.items()):
        volume = np.asarray(values, dtype=np.float64).reshape(shape[0], shape[1], nz)
        volume = np.where(np.isfinite(volume), volume, 0.0)
        slope = _scaling(name, volume)
        stored = np.clip(np.round(volume / slope), -_LARGEST_STORED - 1, _LARGEST_STORED).astype("<i2")
        # New series numbers after the source's (100 N + 1, ...), or from 1001 without a source series.
        number = 100 * source_number + index + 1 if source_number else 1000 + index + 1
        series = _series_header(study, name, number, slope, volume, geometry)
        for k, position in enumerate(geometry[2]):
            image = copy.deepcopy(series)
            image.file_meta = FileMetaDataset()
            image.file_meta.MediaStorageSOPClassUID = _MR_IMAGE_STORAGE
            image.file_meta.MediaStorageSOPInstanceUID = image.SOPInstanceUID = generate_uid()
            image.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
            image.file_meta.ImplementationClassUID = PYDICOM_IMPLEMENTATION_UID
            image.InstanceNumber = k + 1
            image.ImagePositionPatient = [_ds(value) for value in position]
            image.SliceLocation = _ds(float(position @ normal))
            image.PixelData = np.ascontiguousarray(stored[:, :, k].T).tobytes()
            buffer = bytes_io.BytesIO()
            pydicom.dcmwrite(buffer, image, enforce_file_format=True)
            yield f"{prefix}{name}_{k + 1:04d}.dcm", buffer.getvalue(), (name,) if k == 0 else ()
