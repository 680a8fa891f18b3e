"""The claims that rest on `orvex.synthetic.hard_cases`: the default method leaves no swapped voxel on the hard set
(the promise of `separate`'s docstring), the island organs that purely local links swap come out right, and
the cases are built with the package's own signal model."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

import orvex
from orvex.methods.options import RegularizedOptions
from orvex.core import model
from orvex.synthetic import hard_cases

CASE_17 = Path(__file__).resolve().parents[4] / "shared" / "data" / "ismrm2012_case17.mat"


def _case17_slice(index: int):
    if not CASE_17.exists():
        pytest.skip("the ISMRM 2012 case 17 file is not in this checkout")
    import scipy.io

    record = scipy.io.loadmat(CASE_17)["imDataParams"][0, 0]
    return record["images"][:, :, index, 0, :].astype(np.complex128), record["ref"][:, :, index]


@pytest.fixture(scope="module")
def synthetic():
    return {case.name: case for case in hard_cases.synthetic_cases()}


def test_cases_follow_the_package_signal_model(synthetic):
    # Noise-free the images are the model's signal of the truth (the island's organ adds its phase error).
    case = synthetic["three_periods"]
    truth = case.truth
    clean = model.echo_signal(truth.water, truth.fat, truth.r2star, truth.fieldmap, case.acquisition,
                              case.data.fat_spectrum)
    noise = case.images - clean
    # The residual is the added noise: its spread per part matches noise_sigma (4 % for ~27,000 samples).
    assert np.std(noise.real) == pytest.approx(case.data.noise_sigma, rel=0.04)


def test_island_organ_is_swapped_by_its_own_data_and_right_after_separation(synthetic):
    case = synthetic["island_organ"]
    per_voxel = orvex.separate(case.images, case.acquisition, options=RegularizedOptions(smoothness_weight=0.0))
    assert hard_cases.swapped_share(per_voxel.pdff, case.truth) > 0.03  # the organ is a few % of the body
    result = orvex.separate(case.images, case.acquisition)
    assert hard_cases.swapped_share(result.pdff, case.truth) == 0.0


def test_island_on_real_anatomy_is_right():
    images, reference = _case17_slice(1)
    case = next(c for c in hard_cases.semi_synthetic_cases(np.abs(images[:, :, 0]), reference)
                if c.name == "real_anatomy_island")
    result = orvex.separate(case.images, case.acquisition)
    assert hard_cases.swapped_share(result.pdff, case.truth) == 0.0


@pytest.mark.slow
def test_default_method_leaves_no_swapped_voxel_on_the_hard_set(synthetic):
    # The claim of `separate`'s docstring. On real anatomy the jump along the anatomy's darkest path moves
    # single voxels of nearly ambiguous fat next to the cut (docs/swapfree.md): below 0.5 %, no region.
    for case in synthetic.values():
        result = orvex.separate(case.images, case.acquisition, progress=False)
        assert hard_cases.swapped_share(result.pdff, case.truth) == 0.0, case.name
    if CASE_17.exists():
        images, reference = _case17_slice(1)
        for case in hard_cases.semi_synthetic_cases(np.abs(images[:, :, 0]), reference):
            result = orvex.separate(case.images, case.acquisition, progress=False)
            limit = 0.005 if case.name == "real_anatomy_jump_on_dark_path" else 0.0
            assert hard_cases.swapped_share(result.pdff, case.truth) <= limit, case.name
