"""The table-driven method's output, bit for bit, on fixed synthetic slices.

`orvex_separate_lut` promises the bits of `VARPRO_LUT`, the record interface's table-driven method: the same
input gives the same bits in every release. A rounding that moves (an amplitude solve written another way, a
product the compiler fuses at one call site and not at another) changes no tolerance-based test, so this
test pins all seven output planes of fixed slices (`fixed_slices`) by their SHA-256. The cases cover echo
counts compiled with their count (3, 6) and one read at run time (7), echo times with and without a common
step (the candidate search has a path for each), downsampling, and NaN samples.

A deliberate change of the method's numerics changes these digests; the failure message gives the new one.
"""

from __future__ import annotations

import hashlib

import pytest

from orvex.native import binding

from fixed_slices import records

PLANES = ("r2starmap", "fm", "mask", "wat_r", "fat_r", "wat_i", "fat_i")  # record order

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


def separate_lut(nx, ny, te_s, seed, non_finite, factor) -> dict:
    image, algo, out_record, out = records(nx, ny, te_s, seed, non_finite)
    algo.fm_grid_min, algo.fm_grid_max, algo.fm_grid_n = -400.0, 400.0, 81
    algo.r2_grid_min, algo.r2_grid_max, algo.r2_grid_n = 0.0, 250.0, 26
    algo.mu, algo.mask_threshold, algo.downsample_factor = 1.0, 0.05, factor
    binding.call("orvex_separate_lut", image, algo, out_record, 2)
    return out


@pytest.mark.parametrize("name", CASES)
def test_output_is_pinned_bit_for_bit(name):
    arguments, expected = CASES[name]
    out = separate_lut(*arguments)
    digest = hashlib.sha256(b"".join(out[plane].tobytes(order="F") for plane in PLANES)).hexdigest()
    assert digest == expected, f"{name}: the output planes' SHA-256 is now {digest}"
