"""The regularised method through its entry point (`orvex_separate_regularized`) on the fixed synthetic slices,
against the maps that made them, in physical units.

The method has no earlier interface whose bits it owes, so it is held to what it estimates: on a disc of
tissue at a signal of 100 with noise of sd 1.5 per real and imaginary part (SNR about 67), 1.5 T, the
six-peak spectrum, its field map, R2* and fat fraction lie within a few noise sd of the truth everywhere in
the tissue (no voxel swapped: a swap moves PDFF by tens of points and the field map by about 217 Hz), and its
mask is the tissue less the voxels with a non-finite sample. The bounds are about 1.5 times the largest
errors measured; 3 echoes leave the six parameters no degree of freedom, hence their wider bounds.
"""

from __future__ import annotations

import numpy as np
import pytest

from orvex.core.result import pdff_percent
from orvex.native import binding

from fixed_slices import records, slice_truth

# (nx, ny, echo times, seed, non-finite samples) and the largest errors allowed inside the tissue:
# field map (Hz), R2* (1/s), PDFF (percentage points).
CASES = {
    "3 echoes": ((24, 20, (1.1e-3, 2.7e-3, 4.3e-3), 4, False), (5.0, 20.0, 2.5)),
    "6 echoes, non-finite samples": ((20, 18, tuple(1.0e-3 * (1 + k) for k in range(6)), 5, True),
                                     (2.5, 13.0, 1.8)),
    "7 echoes without a common step": ((18, 16, (1.0e-3, 2.0e-3, 3.0e-3, 4.0e-3, 5.0e-3, 6.0e-3, 7.3141e-3), 6,
                                        False), (2.5, 13.0, 1.5)),
}


@pytest.mark.parametrize("name", CASES)
def test_regularized_maps_match_the_truth_within_the_noise(name):
    (nx, ny, te_s, seed, non_finite), (fieldmap_hz, r2star_per_s, pdff_points) = CASES[name]
    image, algo, out_record, out = records(nx, ny, te_s, seed, non_finite)
    algo.r2_grid_min, algo.r2_grid_max, algo.r2_grid_n, algo.mask_threshold = 0.0, 250.0, 26, 0.05
    binding.call("orvex_separate_regularized", image, algo, None, out_record)
    truth = slice_truth(nx, ny)
    tissue = truth["mask"].copy()
    if non_finite:  # the voxels with a NaN sample are left out
        tissue[nx // 2, ny // 2] = tissue[nx // 2 + 1, ny // 2] = False
    np.testing.assert_array_equal(out["mask"] > 0.5, tissue)
    summary = binding.last_solve_summary()
    assert (summary.voxels_solved, summary.voxels_refused) == (np.count_nonzero(tissue), 2 if non_finite else 0)
    pdff = pdff_percent(out["wat_r"] + 1j * out["wat_i"], out["fat_r"] + 1j * out["fat_i"])
    assert np.max(np.abs(out["fm"] - truth["fieldmap"])[tissue]) < fieldmap_hz
    assert np.max(np.abs(out["r2starmap"] - truth["r2star"])[tissue]) < r2star_per_s
    assert np.max(np.abs(pdff - truth["pdff"])[tissue]) < pdff_points
