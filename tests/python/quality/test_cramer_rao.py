"""The uncertainty maps computed by the library (`orvex_cramer_rao_sd` through
`orvex.quality.uncertainty.cramer_rao_sd`) against the numpy implementation they replaced (cramer_rao_reference),
for every form of the fit on a table of voxels; the mask, the thread count and the validation at the
Python edge."""

from __future__ import annotations

import numpy as np
import pytest

from orvex.native import binding

from orvex.quality import uncertainty
from orvex.core.acquisition import DEFAULT_FAT_SPECTRUM, Acquisition

import cramer_rao_reference

ACQUISITION = Acquisition.uniform(6, first_te_s=1.2e-3, echo_spacing_s=1.0e-3, field_strength_t=3.0)
SIGMA = 0.02
NAMES = ("pdff_sd", "r2star_sd", "fieldmap_sd")

# (water, fat, r2star 1/s, fieldmap Hz, singular): voxels of either dominance, an even mix, a fast decay,
# and the ones with no information (no signal) or a non-finite input, whose maps are NaN.
VOXELS = {
    "water-dominant": (0.9 * np.exp(0.3j), 0.1 * np.exp(0.3j), 40.0, -30.0, False),
    "fat-dominant": (0.2 * np.exp(-1j), 0.7 * np.exp(-1j), 90.0, 120.0, False),
    "even mix, different phases": (0.5j, 0.45 + 0.1j, 60.0, 10.0, False),
    "fast decay": (0.3, 0.6, 400.0, -200.0, False),
    "no signal": (0.0, 0.0, 30.0, 0.0, True),
    "non-finite field map": (0.5, 0.5, 30.0, np.nan, True),
}


def _table():
    columns = list(zip(*VOXELS.values()))
    return (np.array(columns[0], complex), np.array(columns[1], complex), np.array(columns[2]),
            np.array(columns[3]), np.array(columns[4]))


@pytest.mark.parametrize("model_name", sorted(uncertainty.BOUND_MODELS))
def test_library_sd_equal_the_numpy_reference(model_name):
    water, fat, r2star, fieldmap, singular = _table()
    arguments = (water, fat, r2star, fieldmap)
    copies = [np.copy(a) for a in arguments]
    got = uncertainty.cramer_rao_sd(*arguments, SIGMA, ACQUISITION, DEFAULT_FAT_SPECTRUM, model_name, threads=2)
    for before, after in zip(copies, arguments):
        assert np.array_equal(before, after, equal_nan=True), "the caller's array was modified"
    expected = cramer_rao_reference.cramer_rao_sd(*arguments, SIGMA, ACQUISITION, DEFAULT_FAT_SPECTRUM, model_name)
    for name in NAMES:
        assert got[name].shape == r2star.shape
        if name == "fieldmap_sd" and model_name == "magnitude":
            assert np.all(np.isnan(got[name]))
            continue
        assert np.all(np.isnan(got[name][singular])), name
        assert np.all(np.isfinite(got[name][~singular])), name
        # The same formulas with other summation orders (echo by echo against a batched matmul), another LU
        # (Eigen against LAPACK) and the fat basis from one complex exponential per peak: rounding of 1e-16
        # grown by the conditioning of the information matrix: a few 1e-15 measured, 1e-12 leaves room for
        # another BLAS while still catching any wrong term (which moves an sd by percents).
        np.testing.assert_allclose(got[name][~singular], expected[name][~singular], rtol=1e-12, err_msg=name)


def _random_voxels(n, seed=3):
    rng = np.random.default_rng(seed)
    water = rng.uniform(0, 1, n) * np.exp(1j * rng.uniform(-np.pi, np.pi, n))
    fat = rng.uniform(0, 1, n) * np.exp(1j * rng.uniform(-np.pi, np.pi, n))
    return water, fat, rng.uniform(0, 300, n), rng.uniform(-300, 300, n)


@pytest.mark.parametrize("model_name", ["complex", "mixed", "magnitude"])
def test_sd_do_not_depend_on_the_thread_count(model_name):
    voxels = _random_voxels(5000)  # several ranges of voxels per thread
    one = uncertainty.cramer_rao_sd(*voxels, SIGMA, ACQUISITION, DEFAULT_FAT_SPECTRUM, model_name, threads=1)
    for threads in (2, 3):
        other = uncertainty.cramer_rao_sd(*voxels, SIGMA, ACQUISITION, DEFAULT_FAT_SPECTRUM, model_name, threads)
        for name in NAMES:
            np.testing.assert_array_equal(one[name], other[name], err_msg=f"{name}, {threads} threads")


def test_voxels_outside_the_mask_are_nan_and_the_others_as_without_a_mask():
    water, fat, r2star, fieldmap = _random_voxels(4)
    free = uncertainty.cramer_rao_sd(water, fat, r2star, fieldmap, SIGMA, ACQUISITION, DEFAULT_FAT_SPECTRUM)
    mask = np.array([1.0, 0.0, 1.0, 0.0])
    planes = {"r2starmap": r2star, "fm": fieldmap, "mask": mask, "wat_r": water.real, "fat_r": fat.real,
              "wat_i": water.imag, "fat_i": fat.imag}
    maps = binding.whole_image_inputs({k: np.asfortranarray(v.reshape(2, 2, order="F")) for k, v in planes.items()})
    dummy = np.zeros((2, 2, 6), order="F")
    record = binding.image_record(ACQUISITION.te_s, ACQUISITION.field_strength_t, 1.0, dummy, dummy)
    algo = binding.algo_record(DEFAULT_FAT_SPECTRUM.ppm, DEFAULT_FAT_SPECTRUM.relative_amplitudes)
    out = {name: np.empty((2, 2), order="F") for name in NAMES}
    binding.call("orvex_cramer_rao_sd", 0, record, algo, maps, SIGMA, *(binding.double_pointer(out[n]) for n in NAMES), 1)
    inside = mask > 0.5
    for name in NAMES:
        values = out[name].ravel(order="F")
        assert np.all(np.isnan(values[~inside]))
        np.testing.assert_array_equal(values[inside], free[name][inside])  # the same arithmetic per voxel


VOXEL = (np.array([0.5]), np.array([0.3]), np.array([40.0]), np.array([10.0]))
REFUSALS = [
    ({"model": "dixon"}, "`model`"),
    ({"sigma": 0.0}, "`sigma`"),
    ({"sigma": np.inf}, "`sigma`"),
    ({"threads": 0}, "`threads`"),
    ({"fat": np.array([0.3, 0.1])}, "`fat`"),
    ({"fieldmap": np.zeros((1, 1))}, "`fieldmap`"),
]


@pytest.mark.parametrize("change, named", REFUSALS, ids=[named + str(i) for i, (_, named) in enumerate(REFUSALS)])
def test_bad_arguments_are_refused_by_name(change, named):
    arguments = dict(zip(("water", "fat", "r2star", "fieldmap"), VOXEL), sigma=SIGMA, acquisition=ACQUISITION,
                     fat_spectrum=DEFAULT_FAT_SPECTRUM)
    arguments.update(change)
    with pytest.raises(ValueError, match=named):
        uncertainty.cramer_rao_sd(**arguments)
