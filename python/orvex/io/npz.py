"""NumPy ``.npz`` inputs: images, te_s, field_strength_t, and optionally precession_clockwise, readout
("monopolar" or "bipolar"; default monopolar), readout_axis (0 or 1) and affine."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from .dataset import Dataset, ReadError, checked_acquisition, drop_single_coil

# An .npz file is a zip archive: it starts with a local file header (or, empty, the end-of-archive record).
_ZIP_SIGNATURES = (b"PK\x03\x04", b"PK\x05\x06")


def npz_contents(path: Path) -> dict:
    """Every array of an .npz file (object arrays refused: loading them would run pickled code). A damaged
    member fails zip's CRC-32 check while it is read in full."""
    try:
        with open(path, "rb") as file:
            head = file.read(4)
    except OSError as error:
        raise ReadError(path, f"cannot be read ({error.strerror or error})") from None
    if head not in _ZIP_SIGNATURES:
        raise ReadError(path, f"is not an .npz archive (a zip file of .npy arrays, as numpy.savez writes): it "
                              f"starts with {head!r}; write it with numpy.savez or Dataset.save_npz")
    try:
        with np.load(path, allow_pickle=False) as archive:
            return {key: archive[key] for key in archive.files}
    except MemoryError:
        raise
    except Exception as error:  # zip, pickle and format errors of numpy
        raise ReadError(path, f"not a readable .npz file ({error})") from None


class NpzReader:
    """Images and acquisition in a NumPy ``.npz`` file (the keys of `Dataset.save_npz`)."""

    description = "a .npz"

    def may_read(self, source) -> bool:
        return source.kind == "file" and source.path.suffix.lower() == ".npz"

    def read(self, source, request) -> Dataset:
        return read_npz(source.path)


def read_npz(path: Path) -> Dataset:
    contents = npz_contents(path)
    missing = [key for key in ("images", "te_s", "field_strength_t") if key not in contents]
    if missing:
        raise ReadError(path, f"lacks the key(s) {', '.join(missing)} (an .npz input holds images, te_s, "
                              "field_strength_t and optionally precession_clockwise and affine)")
    images = contents["images"]
    if images.ndim == 3:
        images = images[:, :, None, :]
    if images.ndim == 4:
        images = images[:, :, :, None, :]
    if images.ndim != 5:
        raise ReadError(path, "`images` must have shape (nx, ny, n_echoes), (nx, ny, nz, n_echoes) or "
                              f"(nx, ny, nz, n_coils, n_echoes), got {contents['images'].shape}")
    te = contents["te_s"]
    if te.dtype.kind not in "iuf" or te.ndim != 1 or te.size != images.shape[-1]:
        raise ReadError(path, f"`te_s` must hold one echo time (s) per echo: `images` has {images.shape[-1]} "
                              f"echoes, te_s has shape {te.shape}")
    field = contents["field_strength_t"]
    if field.size != 1 or field.dtype.kind not in "iuf":
        raise ReadError(path, f"`field_strength_t` must be one number (T), got shape {field.shape}")
    notes = []
    if "precession_clockwise" in contents:
        clockwise = bool(np.asarray(contents["precession_clockwise"]).ravel()[0])
    else:
        clockwise = "auto"
        notes.append("the file does not state precession_clockwise: decided from the data (auto)")
    readout = str(np.asarray(contents["readout"]).ravel()[0]) if "readout" in contents else "monopolar"
    axis = contents.get("readout_axis")
    if axis is not None and (axis.size != 1 or axis.dtype.kind not in "iu"):
        raise ReadError(path, f"`readout_axis` must be one integer (0: x, 1: y), got {axis!r}")
    acquisition = checked_acquisition(path, te, float(field.ravel()[0]), clockwise, precession_from_file=True,
                                      readout=readout, readout_axis=None if axis is None else int(axis.ravel()[0]))
    images = drop_single_coil(path, images, "images")
    affine = contents.get("affine")
    if affine is None:
        notes.append("no affine in the file: identity (1 mm voxels)")
    try:
        return Dataset(images, acquisition, affine, str(path), "NumPy .npz", tuple(notes))
    except (TypeError, ValueError) as error:
        raise ReadError(path, str(error)) from None
