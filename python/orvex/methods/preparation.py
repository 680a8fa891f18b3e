"""The images of a slice made ready for a whole-image method, and the method's planes made into maps.

The library reads echo-major (nx, ny, n_echoes) stacks of doubles. A slice's images are scaled by a power of
two (`orvex.quality.noise.images_scale`: exact, so the data lose nothing and the amplitudes scale back
exactly; the table-driven method's confidence weights 1 / (residual + 1e-9) would otherwise depend on the
scanner's intensity scale), copied block by block into the stacks, and the voxels outside the mask set to
zero, which both methods treat as background. The data are conjugated where the method needs them in the
model's frame. The planes the method writes are scaled back and conjugated back into the images' frame.
"""

from __future__ import annotations

import numpy as np

from ..core.blocks import sample_blocks
from ..native import binding
from ..quality.noise import noise_variance
from .masking import echo_energy_mask, noise_mask


#: Blocks that stay in the cache while they are copied into the library's echo-major stacks: the copy
#: transposes the samples, so each block is read and written while its lines are still cached.
_CACHED_BLOCK_BYTES = 256 << 10


def _stack_energy(real: np.ndarray, imag: np.ndarray) -> np.ndarray:
    """`orvex.quality.noise.scaled_energy` of the images that echo-major (nx, ny, n_echoes) stacks hold, to
    the bit. Up to 7 echoes numpy adds a voxel's terms one after the other, so the stacks are summed echo by
    echo over whole planes, the same additions in the same order (numpy sums a short last axis slowly); from 8
    terms on it sums pairwise, and the stacks are summed as the images are."""
    n_echoes = real.shape[2]
    if n_echoes >= 8:
        return np.concatenate([np.sum(np.ascontiguousarray(real[rows]) ** 2 + np.ascontiguousarray(imag[rows]) ** 2,
                                      axis=-1) for rows in sample_blocks(real.shape)])
    energy, term, square = (np.empty(real.shape[:2], order="F") for _ in range(3))
    np.multiply(real[:, :, 0], real[:, :, 0], out=energy)
    energy += np.multiply(imag[:, :, 0], imag[:, :, 0], out=square)
    for k in range(1, n_echoes):
        np.multiply(real[:, :, k], real[:, :, k], out=term)
        term += np.multiply(imag[:, :, k], imag[:, :, k], out=square)
        energy += term
    return energy


def fill_stacks(images: np.ndarray, keep: np.ndarray, min_echo_energy_share: float, noise_test: bool, scale: float,
                real: np.ndarray, imag: np.ndarray, conjugate: bool) -> None:
    """Writes the scaled real and imaginary parts of the pixels of `keep` that hold signal into `real` and
    `imag` (nx, ny, n_echoes, echo-major), zeros elsewhere, which both methods treat as background (their own
    first-echo threshold is set to 0, so that the masks here alone decide); `imag` negated when `conjugate`.
    Signal: echo energy above `min_echo_energy_share` of the largest (`echo_energy_mask`) and, with
    `noise_test` (no mask from the caller), the `noise_mask` of the slice's background noise."""
    # The kept pixels are scaled and split block by block, straight into the stacks (the input and the two
    # stacks are the only slice-sized arrays); the masks are then decided on the stacks' energies, and the
    # pixels without signal zeroed (and the imaginary parts negated) in one pass over each stack.
    for rows in sample_blocks(images.shape, _CACHED_BLOCK_BYTES):
        block = images[rows] * scale if keep[rows].all() else np.where(keep[rows, :, None], images[rows], 0) * scale
        real[rows], imag[rows] = block.real, block.imag
    energy = _stack_energy(real, imag)  # sum_k |scale s_k|^2 of the kept pixels
    magnitude = np.sqrt(energy)
    inside = echo_energy_mask(magnitude, min_echo_energy_share)
    if noise_test:  # no mask from the caller: every voxel is kept, the stacks hold images * scale
        inside &= noise_mask(images, noise_variance(images, scale, energy=energy), scale, energy=energy)
    _zero_outside(real, inside)
    _zero_outside(imag, inside, negate=conjugate)


#: The sign bit of a float64, as the int64 that holds it.
_SIGN_BIT = np.int64(-(2 ** 63))


def _zero_outside(stack: np.ndarray, inside: np.ndarray, negate: bool = False) -> None:
    """Sets the samples of a (nx, ny, n_echoes) float64 stack outside `inside` (nx, ny) to +0.0, and then
    flips the sign of every sample when `negate`, in place: the same bits as ``stack[~inside] = 0`` followed
    by ``np.negative(stack, out=stack)``. Done on the bit patterns (AND with all ones or all zeros per pixel,
    XOR with the sign bit) in one pass over each echo's plane, as (y, x) arrays whose rows lie in memory
    like the per-pixel pattern's: a boolean assignment would first gather the outside pixels' indices, and
    the negation take a second pass."""
    bits = stack.view(np.int64).T  # (n_echoes, ny, nx), x contiguous
    if not inside.all():
        np.bitwise_and(bits, np.where(np.ascontiguousarray(inside.T), np.int64(-1), np.int64(0)), out=bits)
    if negate:
        np.bitwise_xor(bits, _SIGN_BIT, out=bits)


def hands_conjugate(acquisition, method: str) -> bool:
    """Whether the library is handed the conjugate of the images. The table-driven method conjugates whatever
    it reads; data used as given are handed to it conjugated, so that it fits them in the model's frame (its
    precession flag is not read). The regularised method takes the sense as a flag."""
    return method == "lut" and acquisition.precession_clockwise


def image_record(acquisition, method: str, real: np.ndarray, imag: np.ndarray):
    """The image record of stacks filled by `fill_stacks` (conjugated where `hands_conjugate` says)."""
    if method == "lut":
        return binding.image_record(acquisition.te_s, acquisition.field_strength_t, 1.0, real, imag)
    return binding.image_record(acquisition.te_s, acquisition.field_strength_t,
                                1.0 if acquisition.precession_clockwise else -1.0, real, imag)


def maps_of_planes(planes: dict, scale: float, acquisition) -> dict:
    # Both methods worked on the conjugate of data not used as given: back to the images' frame.
    conjugate = not acquisition.precession_clockwise
    return {"water": _amplitude(planes["wat_r"], planes["wat_i"], scale, conjugate),
            "fat": _amplitude(planes["fat_r"], planes["fat_i"], scale, conjugate),
            "r2star": planes["r2starmap"], "fieldmap": planes["fm"], "mask": planes["mask"] > 0.5}


def _amplitude(real: np.ndarray, imag: np.ndarray, scale: float, conjugate: bool) -> np.ndarray:
    """(real + i imag) / scale, conjugated when asked, each part divided on its own (a complex division
    by scale + 0i would turn an infinite part into a NaN in the other, and could flip the sign of a zero),
    straight into a complex result laid out like the planes (Fortran order, as the other maps)."""
    result = np.empty(real.shape, dtype=np.complex128, order="F")
    np.divide(real, scale, out=result.real)
    np.divide(imag, -scale if conjugate else scale, out=result.imag)
    return result
