"""Fixed synthetic slices for the whole-image methods' record-level tests: the same input on every platform.

A disc of tissue in noise whose fat fraction, field map and R2* vary smoothly across it, at 1.5 T with the
six-peak spectrum. The images are computed with Python's `math` module (the C library's exp, cos and sin, as
the library uses) and integer pseudo-noise, so they hold the same bits wherever the library's own arithmetic
does; `slice_truth` gives the maps that made them.
"""

from __future__ import annotations

import math

import numpy as np

FAT_PPM = (-3.80, -3.40, -2.60, -1.94, -0.39, 0.60)
FAT_AMPLITUDES = (0.087, 0.693, 0.128, 0.004, 0.039, 0.048)
FIELD_STRENGTH_T = 1.5
GAMMA_MHZ_PER_T = 42.58


def uniform_noise(n: int, seed: int) -> list[float]:
    """n values in [-1, 1), exact binary fractions from a 64-bit linear congruential generator."""
    state, values = seed, []
    for _ in range(n):
        state = (6364136223846793005 * state + 1442695040888963407) % 2**64
        values.append((state >> 11) / 2.0**52 - 1.0)
    return values


def _tissue(nx: int, ny: int, x: int, y: int) -> tuple:
    """(inside, fat fraction 0..1, field map Hz, R2* 1/s) of voxel (x, y)."""
    u, v = 2.0 * x / (nx - 1) - 1.0, 2.0 * y / (ny - 1) - 1.0
    fat_fraction = min(max(0.5 + 0.5 * math.sin(3.0 * u) * math.cos(2.0 * v), 0.0), 1.0)
    return u * u + v * v < 0.8, fat_fraction, 80.0 * u + 40.0 * v * v, 30.0 + 20.0 * v


def slice_truth(nx: int, ny: int) -> dict:
    """The maps of `synthetic_slice`: mask (bool), pdff (percent), fieldmap (Hz), r2star (1/s), (nx, ny)."""
    values = np.array([[_tissue(nx, ny, x, y) for y in range(ny)] for x in range(nx)])
    return {"mask": values[..., 0] > 0, "pdff": 100.0 * values[..., 1], "fieldmap": values[..., 2],
            "r2star": values[..., 3]}


def synthetic_slice(nx: int, ny: int, te_s: tuple, seed: int, non_finite: bool) -> np.ndarray:
    """The echo images (nx, ny, n_echoes) of the disc of tissue in noise; with `non_finite`, two NaN samples
    inside the tissue."""
    images = np.zeros((nx, ny, len(te_s)), complex, order="F")
    noise = iter(uniform_noise(2 * images.size, seed))
    for x in range(nx):
        for y in range(ny):
            inside, fat_fraction, field_hz, r2star_per_s = _tissue(nx, ny, x, y)
            for k, t in enumerate(te_s):
                fat_basis = sum(a * complex(math.cos(w), math.sin(w)) for a, w in
                                ((a, 2.0 * math.pi * GAMMA_MHZ_PER_T * FIELD_STRENGTH_T * p * t)
                                 for p, a in zip(FAT_PPM, FAT_AMPLITUDES)))
                angle = 2.0 * math.pi * field_hz * t + 0.3
                signal = ((100.0 * (1.0 - fat_fraction) + 100.0 * fat_fraction * fat_basis) * math.exp(-r2star_per_s * t)
                          * complex(math.cos(angle), math.sin(angle)))
                images[x, y, k] = (signal if inside else 0.0) + 1.5 * complex(next(noise), next(noise))
    if non_finite:  # NaN samples inside the tissue
        images[nx // 2, ny // 2, 1] = complex(math.nan, 0.0)
        images[nx // 2 + 1, ny // 2, 0] = complex(1.0, math.nan)
    return images




def records(nx, ny, te_s, seed, non_finite) -> tuple:
    """(image record, algorithm record with the fat spectrum, output record, output planes) of a slice."""
    from orvex.native import binding

    images = synthetic_slice(nx, ny, te_s, seed, non_finite)
    image = binding.image_record(te_s, FIELD_STRENGTH_T, 1.0, np.asfortranarray(images.real),
                                 np.asfortranarray(images.imag))
    return (image, binding.algo_record(FAT_PPM, FAT_AMPLITUDES), *binding.whole_image_outputs(nx, ny))
