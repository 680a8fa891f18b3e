"""The output of both whole-image methods, bit for bit, on fixed synthetic slices.

The table-driven method's results are an exact contract: the same input gives the same bits in every
release. A rounding that moves (an amplitude solve written another way, a product the compiler fuses at one
call site and not at another) changes no tolerance-based test, so this test pins all seven output planes
of fixed slices by their SHA-256, through `orvex_separate_lut` (the silent twin of `VARPRO_LUT`). The
digests of the slices whose echo times lie on a common step were produced by the build of commit f422caa,
when the candidate search began to evaluate their residuals in the lag domain (a trigonometric polynomial
in the field map): the residuals moved by rounding (at most 2e-15 of the signal energy), so the weights and
every plane moved in the last bits (field maps by at most 2.5e-10 Hz on these slices), and a voxel whose
two best grid pairs tie exactly (grid ends one aliasing period apart) may pick the other one. The slice
whose echo times have no common step is still searched by the demodulated projections; its digest was
produced before that change (commit 796e7b4) and pins that path as it was. The inputs are computed with Python's `math` module (the C library's
exp, cos and sin, as the library uses) and integer pseudo-noise, so they are the same on every platform
where the library's own arithmetic is.

The regularised method's digests were last produced when its final R2* search went from golden section
(24 steps, to 5e-4 1/s) to Brent's method to 0.01 1/s, about 5 residual evaluations per voxel instead of
27: R2* moved by at most 0.004 1/s and the fat fraction by 0.001 points on the phantom and case 17 slices,
the field map not at all (docs/performance.md); and again when the R2* grid scan of the final fit moved
into the shared vector kernel, eight voxels at a time (the voxel's demodulation is rounded differently
there: R2* moved by at most 1e-7 1/s). Before that, the digests of slices whose echo times lie on
a common step had changed when the residual curves moved to the lag domain (the candidates' fields by at
most 2e-11 Hz; the labels and case 17's scores stayed the same). Work that only makes the method faster
must leave every bit as it is. The cases cover echo counts compiled with their count (3, 6) and one read
at run time (7), echo times with and without a common step, and NaN samples.

A deliberate change of the method's numerics changes these digests; the failure message gives the new one,
to be committed together with the reason for the change.
"""

from __future__ import annotations

import hashlib
import math

import numpy as np
import pytest

from orvex.native import binding

PLANES = ("r2starmap", "fm", "mask", "wat_r", "fat_r", "wat_i", "fat_i")  # record order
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


def synthetic_slice(nx: int, ny: int, te_s: tuple, seed: int, non_finite: bool) -> np.ndarray:
    """A disc of tissue (fat fraction, field map and R2* varying smoothly across it) in noise."""
    images = np.zeros((nx, ny, len(te_s)), complex, order="F")
    noise = iter(uniform_noise(2 * images.size, seed))
    for x in range(nx):
        for y in range(ny):
            u, v = 2.0 * x / (nx - 1) - 1.0, 2.0 * y / (ny - 1) - 1.0
            inside = u * u + v * v < 0.8
            fat_fraction = min(max(0.5 + 0.5 * math.sin(3.0 * u) * math.cos(2.0 * v), 0.0), 1.0)
            field_hz, r2_per_s = 80.0 * u + 40.0 * v * v, 30.0 + 20.0 * v
            for k, t in enumerate(te_s):
                fat_basis = sum(a * complex(math.cos(w), math.sin(w)) for a, w in
                                ((a, 2.0 * math.pi * GAMMA_MHZ_PER_T * FIELD_STRENGTH_T * p * t)
                                 for p, a in zip(FAT_PPM, FAT_AMPLITUDES)))
                angle = 2.0 * math.pi * field_hz * t + 0.3
                signal = ((100.0 * (1.0 - fat_fraction) + 100.0 * fat_fraction * fat_basis) * math.exp(-r2_per_s * t)
                          * complex(math.cos(angle), math.sin(angle)))
                images[x, y, k] = (signal if inside else 0.0) + 1.5 * complex(next(noise), next(noise))
    if non_finite:  # NaN samples inside the tissue
        images[nx // 2, ny // 2, 1] = complex(math.nan, 0.0)
        images[nx // 2 + 1, ny // 2, 0] = complex(1.0, math.nan)
    return images


# (nx, ny, echo times, seed, non-finite samples, downsampling factor) and the SHA-256 of the seven planes.
CASES = {
    "3 echoes, downsampled by 2": ((24, 20, (1.1e-3, 2.7e-3, 4.3e-3), 1, False, 2),
                                   "1c23b97cca464cb6b02c8babdaf197d5db48124da52e30e2218fea661a475af3"),
    "6 echoes, full resolution": ((17, 13, tuple(1.0e-3 * (1 + k) for k in range(6)), 2, False, 1),
                                  "6babb140d48d79daa3c3f94d165763bec32e12f8352aaa1a8d7908fcc6c08956"),
    "6 echoes, non-finite samples": ((20, 18, tuple(1.0e-3 * (1 + k) for k in range(6)), 3, True, 2),
                                     "2b7d5909b7ac70ad38bf74385b104ce7495d7bef8c504208ba6e9739333dabde"),
    "7 echoes without a common step, non-finite samples":
        ((18, 16, (1.0e-3, 2.0e-3, 3.0e-3, 4.0e-3, 5.0e-3, 6.0e-3, 7.3141e-3), 7, True, 2),
         "e29ee48897bbaa1e79f4bea91db21ba9525737a7f8f08307ea7efeb6cea1af0c"),
}


def _records(nx, ny, te_s, seed, non_finite) -> tuple:
    """(image record, algorithm record with the fat spectrum, output record, output planes) of a slice."""
    images = synthetic_slice(nx, ny, te_s, seed, non_finite)
    image = binding.image_record(te_s, FIELD_STRENGTH_T, 1.0, np.asfortranarray(images.real),
                              np.asfortranarray(images.imag))
    return (image, binding.algo_record(FAT_PPM, FAT_AMPLITUDES), *binding.whole_image_outputs(nx, ny))


def separate_lut(nx, ny, te_s, seed, non_finite, factor) -> dict:
    image, algo, out_record, out = _records(nx, ny, te_s, seed, non_finite)
    algo.fm_grid_min, algo.fm_grid_max, algo.fm_grid_n = -400.0, 400.0, 81
    algo.r2_grid_min, algo.r2_grid_max, algo.r2_grid_n = 0.0, 250.0, 26
    algo.mu, algo.mask_threshold, algo.downsample_factor = 1.0, 0.05, factor
    binding.call("orvex_separate_lut", image, algo, out_record, 2)
    return out


# (nx, ny, echo times, seed, non-finite samples) and the SHA-256 of the regularised method's seven planes.
REGULARIZED_CASES = {
    "3 echoes": ((24, 20, (1.1e-3, 2.7e-3, 4.3e-3), 4, False),
                 "daf6a6e47fd2c3052a228c9303f2490a230a8184b96c8c7a4056217e9e38706f"),
    "6 echoes, non-finite samples": ((20, 18, tuple(1.0e-3 * (1 + k) for k in range(6)), 5, True),
                                     "921a8f9112d98d77c45d2cffba42684655250860d7a791f8d3af66adaed8b064"),
    "7 echoes without a common step": ((18, 16, (1.0e-3, 2.0e-3, 3.0e-3, 4.0e-3, 5.0e-3, 6.0e-3, 7.3141e-3), 6, False),
                                       "2e471177380ddf00fd76f8e42517f7a27ad5642f57a84b39cecda7c53f2b8457"),
}


def separate_regularized(nx, ny, te_s, seed, non_finite) -> dict:
    image, algo, out_record, out = _records(nx, ny, te_s, seed, non_finite)
    algo.r2_grid_min, algo.r2_grid_max, algo.r2_grid_n, algo.mask_threshold = 0.0, 250.0, 26, 0.05
    binding.call("orvex_separate_regularized", image, algo, None, out_record)
    return out


METHODS = {"table-driven": (separate_lut, CASES), "regularised": (separate_regularized, REGULARIZED_CASES)}


@pytest.mark.parametrize("method, name", [(method, name) for method, (_, cases) in METHODS.items() for name in cases])
def test_output_is_pinned_bit_for_bit(method, name):
    run, cases = METHODS[method]
    arguments, expected = cases[name]
    out = run(*arguments)
    digest = hashlib.sha256(b"".join(out[plane].tobytes(order="F") for plane in PLANES)).hexdigest()
    assert digest == expected, f"{method}, {name}: the output planes' SHA-256 is now {digest}"
