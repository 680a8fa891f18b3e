"""Writing the maps of a separation and reading them back (NIfTI maps or one ``.npz``)."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from ..result import WaterFatResult, pdff_percent
from .dataset import ReadError, checked_affine
from .nifti import nifti_volume
from .npz import npz_contents

NPZ_RESULT_NAME = "maps.npz"

# NIfTI maps: file name (before ".nii.gz"), header description (at most 80 characters), unit for the intent
# name (at most 16 characters), display range.
_NIFTI_MAPS = {
    "water": ("orvex water amplitude |W|, in the units of the input images", "a.u.", None),
    "fat": ("orvex fat amplitude |F|, in the units of the input images", "a.u.", None),
    "water_real": ("orvex real part of the complex water amplitude (input units)", "a.u.", None),
    "water_imag": ("orvex imaginary part of the complex water amplitude (input units)", "a.u.", None),
    "fat_real": ("orvex real part of the complex fat amplitude (input units)", "a.u.", None),
    "fat_imag": ("orvex imaginary part of the complex fat amplitude (input units)", "a.u.", None),
    "pdff": ("orvex proton-density fat fraction in percent (0-100)", "percent", (0.0, 100.0)),
    "r2star": ("orvex R2* in 1/s (shared by water and fat)", "1/s", None),
    "fieldmap": ("orvex B0 field-map offset in Hz", "Hz", None),
    "mask": ("orvex mask: 1 where the maps were estimated, 0 elsewhere", "", (0.0, 1.0)),
}
_COMPLEX_MAPS = ("water_real", "water_imag", "fat_real", "fat_imag")


def _result_maps(result: WaterFatResult, complex_maps: bool) -> dict:
    """The maps to write, by file name, after checking that they share one 2-D or 3-D shape."""
    maps = {"water": np.abs(result.water), "fat": np.abs(result.fat), "pdff": result.pdff,
            "r2star": result.r2star, "fieldmap": result.fieldmap, "mask": result.mask}
    if complex_maps:
        maps.update(water_real=np.real(result.water), water_imag=np.imag(result.water),
                    fat_real=np.real(result.fat), fat_imag=np.imag(result.fat))
    shape = np.shape(result.fieldmap)
    for name, array in maps.items():
        if np.shape(array) != shape or len(shape) not in (2, 3):
            raise ValueError(f"the result's maps must share one shape (nx, ny) or (nx, ny, nz): `fieldmap` "
                             f"has {shape}, `{name}` has {np.shape(array)}")
    return maps


def _checked_prefix(prefix: str) -> str:
    if not isinstance(prefix, str) or "/" in prefix or "\\" in prefix:
        raise ValueError(f"`prefix` must be a file-name prefix without directories, got {prefix!r}")
    return prefix


def write_result(result: WaterFatResult, outdir, affine=None, format: str = "nifti", prefix: str = "",
                 complex_maps: bool = True) -> list:
    """Write the maps of a separation to `outdir` (created if needed; files of the same names are replaced).

    Parameters
    ----------
    result : WaterFatResult
        Maps of shape (nx, ny) or (nx, ny, nz).
    outdir : str or path-like
    affine : array_like, shape (4, 4), optional
        Voxel index to world coordinates in mm, normally `Dataset.affine` of the input; default identity.
    format : {"nifti", "npz"}
        "nifti": one gzipped NIfTI-1 file per map, float32 (the mask uint8), with the affine as both sform
        and qform and the unit in the header's description and intent name: ``water.nii.gz`` and
        ``fat.nii.gz`` (magnitudes, units of the input images), ``pdff.nii.gz`` (percent), ``r2star.nii.gz``
        (1/s), ``fieldmap.nii.gz`` (Hz), ``mask.nii.gz`` (1 estimated, 0 not), and with `complex_maps` the
        real and imaginary parts ``water_real``, ``water_imag``, ``fat_real``, ``fat_imag``.
        "npz": one ``maps.npz`` in full precision with the keys water and fat (complex), pdff, r2star,
        fieldmap, mask, affine, and fitted_signal when the result has it.
    prefix : str
        Put before every file name, e.g. "sub-01_".
    complex_maps : bool, default True
        Also write the complex amplitudes (NIfTI), so that `read_result` restores them as the starting
        maps of a per-pixel fit.

    Returns
    -------
    list of pathlib.Path
        The files written.
    """
    maps = _result_maps(result, complex_maps)
    affine = checked_affine(affine)
    prefix = _checked_prefix(prefix)
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    if format == "npz":
        path = outdir / f"{prefix}{NPZ_RESULT_NAME}"
        arrays = dict(water=result.water, fat=result.fat, pdff=result.pdff, r2star=result.r2star,
                      fieldmap=result.fieldmap, mask=np.asarray(result.mask, dtype=bool), affine=affine)
        if result.fitted_signal is not None:
            arrays["fitted_signal"] = result.fitted_signal
        np.savez_compressed(path, **arrays)
        return [path]
    if format != "nifti":
        raise ValueError(f"`format` must be 'nifti' or 'npz', got {format!r}")
    return [_write_nifti_map(outdir / f"{prefix}{name}.nii.gz", name, array, affine)
            for name, array in maps.items()]


def _write_nifti_map(path: Path, name: str, array: np.ndarray, affine: np.ndarray) -> Path:
    import nibabel

    description, unit, display_range = _NIFTI_MAPS[name]
    data = np.asarray(array, dtype=np.uint8 if name == "mask" else np.float32)
    image = nibabel.Nifti1Image(data, affine)
    image.set_sform(affine, code=1)  # scanner coordinates, exactly
    image.set_qform(affine, code=1)  # the nearest rigid form, for readers that use only the qform
    header = image.header
    header.set_xyzt_units("mm")
    header["descrip"] = description.encode("ascii")
    if unit:
        header.set_intent("estimate", name=unit)
    if display_range is not None:
        header["cal_min"], header["cal_max"] = display_range
    nibabel.save(image, path)
    return path


def read_result(path, prefix: str = "") -> tuple:
    """Read maps written by `write_result`: a directory of NIfTI maps, or a ``maps.npz`` (or its directory).

    Complex water and fat amplitudes are restored from their real and imaginary parts when those files
    exist; otherwise the magnitudes are taken as real amplitudes (zero phase). PDFF is recomputed from the
    amplitudes when its file is absent.

    Returns
    -------
    (WaterFatResult, numpy.ndarray)
        The maps (float64, complex128 amplitudes, boolean mask; no fitted signal) and the 4 x 4 affine.

    Raises
    ------
    ReadError
        The path holds no maps, or the maps are unreadable or of different shapes.
    """
    path = Path(path)
    prefix = _checked_prefix(prefix)
    if path.is_file() and path.suffix == ".npz":
        return _read_result_npz(path)
    if not path.is_dir():
        raise ReadError(path, "no such directory or .npz file of maps")
    if (path / f"{prefix}fieldmap.nii.gz").is_file():
        return _read_result_nifti(path, prefix)
    if (path / f"{prefix}{NPZ_RESULT_NAME}").is_file():
        return _read_result_npz(path / f"{prefix}{NPZ_RESULT_NAME}")
    raise ReadError(path, f"holds neither {prefix}fieldmap.nii.gz nor {prefix}{NPZ_RESULT_NAME} (the maps "
                          "that `orvex separate` writes)")


def _read_result_npz(path: Path) -> tuple:
    contents = npz_contents(path)
    missing = [key for key in ("water", "fat", "r2star", "fieldmap", "mask") if key not in contents]
    if missing:
        raise ReadError(path, f"lacks the map(s) {', '.join(missing)}")
    return _assembled_result(path, contents, contents.get("affine"))


def _read_result_nifti(directory: Path, prefix: str) -> tuple:
    def load(name: str):
        return nifti_volume(directory / f"{prefix}{name}.nii.gz", as_volume=False)[:2]

    def exists(name: str) -> bool:
        return (directory / f"{prefix}{name}.nii.gz").is_file()

    maps = {}
    for name in ("fieldmap", "r2star", "mask"):
        if not exists(name):
            raise ReadError(directory, f"lacks {prefix}{name}.nii.gz")
        maps[name], affine = load(name)
    for species in ("water", "fat"):
        if exists(f"{species}_real") and exists(f"{species}_imag"):
            maps[species] = load(f"{species}_real")[0] + 1j * load(f"{species}_imag")[0]
        elif exists(species):
            maps[species] = load(species)[0].astype(np.complex128)
        else:
            raise ReadError(directory, f"lacks {prefix}{species}.nii.gz")
    if exists("pdff"):
        maps["pdff"] = load("pdff")[0]
    return _assembled_result(directory, maps, affine)


def _assembled_result(path: Path, maps: dict, affine) -> tuple:
    shape = maps["fieldmap"].shape
    for name in ("water", "fat", "r2star", "pdff", "mask"):
        array = maps.get(name, maps["fieldmap"])
        if array.shape != shape:
            raise ReadError(path, f"the maps differ in shape: fieldmap {shape}, {name} {array.shape}")
    water = np.asarray(maps["water"], dtype=np.complex128)
    fat = np.asarray(maps["fat"], dtype=np.complex128)
    pdff = maps.get("pdff")
    result = WaterFatResult(
        water=water, fat=fat, r2star=np.asarray(maps["r2star"], dtype=np.float64),
        fieldmap=np.asarray(maps["fieldmap"], dtype=np.float64),
        pdff=pdff_percent(water, fat) if pdff is None else np.asarray(pdff, dtype=np.float64),
        mask=np.asarray(maps["mask"]) != 0, fitted_signal=maps.get("fitted_signal"))
    try:
        return result, checked_affine(affine)
    except (TypeError, ValueError) as error:
        raise ReadError(path, str(error)) from None
