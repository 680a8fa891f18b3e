"""Single NIfTI files (nibabel, imported when used): reading one 2-D or 3-D volume.

A ``.nii.gz`` file is first read through to its end with Python's gzip, which checks the stream's CRC-32
and length: nibabel reads only the bytes the header asks for and never reaches the checksum, so a flipped
byte in the data would otherwise be read as a wrong voxel.
"""

from __future__ import annotations

import gzip
import zlib
from pathlib import Path

import numpy as np

from .dataset import ReadError, check_memory, out_of_memory

NIFTI_SUFFIXES = (".nii", ".nii.gz")


def is_nifti(path: Path) -> bool:
    return path.name.endswith(NIFTI_SUFFIXES)



_CHUNK_BYTES = 1 << 20


def check_gzip_stream(path: Path) -> None:
    """ReadError naming `path` unless it is a complete gzip stream whose CRC-32 and length match its data."""
    try:
        with gzip.open(path, "rb") as stream:
            while stream.read(_CHUNK_BYTES):
                pass
    except (OSError, EOFError, zlib.error) as error:  # BadGzipFile is an OSError
        raise ReadError(path, f"is a damaged gzip file ({error or type(error).__name__}): its data do not "
                              "match the stream's checksum or end early; copy it again from its source") from None


def nifti_volume(path: Path, as_volume: bool = True):
    """(data as float64, affine, stored dtype) of one 2-D or 3-D NIfTI file; with `as_volume` a 2-D image
    becomes (nx, ny, 1)."""
    import nibabel

    if path.name.endswith(".gz"):
        check_gzip_stream(path)
    try:
        image = nibabel.load(path)
    except Exception as error:  # nibabel errors of a damaged or foreign header
        raise ReadError(path, f"not a readable NIfTI file ({error})") from None
    # The header gives the size: refuse an impossible one before nibabel allocates it.
    check_memory(path, "its voxel array", image.shape, np.float64)
    try:
        data = image.get_fdata(dtype=np.float64)
    except MemoryError:
        raise out_of_memory(path, "its voxel array", image.shape, np.float64) from None
    except Exception as error:  # nibabel, gzip and zlib errors of a damaged file
        raise ReadError(path, f"not a readable NIfTI file ({error})") from None
    shape = data.shape
    while data.ndim > 3 and data.shape[-1] == 1:
        data = data[..., 0]
    if data.ndim == 2 and as_volume:
        data = data[:, :, None]
    if data.ndim not in (2, 3):
        raise ReadError(path, f"holds data of shape {shape}: one 2-D or 3-D volume per echo and part "
                              "expected")
    return data, np.asarray(image.affine, dtype=np.float64), image.get_data_dtype()
