"""The claims that rest on `orvex.synthetic.hard_cases`: the default method leaves no swapped voxel on the hard set
(the promise of `separate`'s docstring), the island organs that purely local links swap come out right, and
the cases are built with the package's own signal model."""

from __future__ import annotations


import numpy as np
import pytest

import orvex
from orvex.methods.options import RegularizedOptions
from orvex.core import model
from orvex.synthetic import hard_cases
from shared_data import CASE_17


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


# --- organs whose true field lies half a period from the body --------------------------------------------

def _own_preference(case, region):
    """(share of the region's voxels whose data prefer the truth, median residual ratio truth / swapped,
    median periodic distance of the swapped candidate from the truth in Hz) from the residual curves."""
    from orvex.core.acquisition import aliasing_period_hz
    from orvex.quality import residual_curve

    period = aliasing_period_hz(case.acquisition.te_s)
    basis = residual_curve.Basis.of(case.acquisition, case.data.fat_spectrum)
    offsets = np.linspace(-period / 2, period / 2, 256, endpoint=False)
    residual, _ = residual_curve.curve(case.images[region], offsets, basis)
    distance = (offsets[None, :] - case.truth.fieldmap[region][:, None] + period / 2) % period - period / 2
    near = np.abs(distance) < 40.0  # the truth's minimum: within 40 Hz of the true field
    at_truth = np.where(near, residual, np.inf).min(axis=1)
    at_swap = np.where(near, np.inf, residual).min(axis=1)
    swap_offset = distance[np.arange(len(distance)), np.argmin(np.where(near, np.inf, residual), axis=1)]
    return np.mean(at_truth < at_swap), np.median(at_truth / at_swap), np.median(swap_offset)


def test_half_period_organ_is_the_setting_where_the_pair_terms_swap(synthetic):
    # The organ of the held-out slice: its own data prefer the truth about 2:1, its true field lies half a
    # period (162 Hz) from the body and its swapped candidate 101 Hz below that, 61 Hz from the body.
    case = synthetic["half_period_organ"]
    organ = case.truth.regions["organ"] & case.truth.mask
    prefer, ratio, swap_offset = _own_preference(case, organ)
    assert 0.55 < prefer < 0.8 and 0.45 < ratio < 0.75
    assert swap_offset == pytest.approx(-101.0, abs=10.0)


def _half_period_organs():
    cases = [c for c in hard_cases.synthetic_cases() if c.name == "half_period_organ"]
    if CASE_17.exists():
        images, reference = _case17_slice(1)
        cases += [c for c in hard_cases.semi_synthetic_cases(np.abs(images[:, :, 0]), reference)
                  if c.name == "real_anatomy_half_period_organ"]
    return cases


@pytest.mark.parametrize("case", _half_period_organs(), ids=lambda case: case.name)
def test_half_period_organ_keeps_its_truth(case):
    result = orvex.separate(case.images, case.acquisition, progress=False)
    organ = case.truth.regions["organ"] & case.truth.mask
    # Not one organ voxel off by more than 40 points; elsewhere at most 0.1 % of the scored voxels: single
    # voxels of the band (SNR 5 there), none at this seed, at most 2 (0.05 %) at seeds 1 to 4 and on case
    # 17's other slices (docs/swapfree.md).
    assert not np.any(np.abs(result.pdff - case.truth.pdff)[organ] > 40)
    assert hard_cases.swapped_share(result.pdff, case.truth) <= 0.001


def _volume_cases():
    cases = hard_cases.volume_cases()
    if CASE_17.exists():
        import scipy.io

        record = scipy.io.loadmat(CASE_17)["imDataParams"][0, 0]
        magnitudes = np.abs(record["images"][:, :, 1:4, 0, 0])
        cases += hard_cases.volume_cases(magnitudes, record["ref"][:, :, 1:4])
    return cases


@pytest.mark.parametrize("case", _volume_cases(), ids=lambda case: case.name)
def test_links_between_slices_do_not_carry_a_swap_into_a_slice(case):
    # Without a stated slice spacing the slices are linked weakly, and every slice's organ keeps the
    # truth its own data and boundary give it, in the volume call as alone.
    volume = orvex.separate(case.images, case.acquisition, progress=False)
    for z in range(case.images.shape[2]):
        truth = hard_cases.slice_of(case.truth, z)
        alone = orvex.separate(case.images[:, :, z], case.acquisition, progress=False)
        organ = truth.regions["organ"] & truth.mask
        assert not np.any(np.abs(volume.pdff[:, :, z] - truth.pdff)[organ] > 40), z
        # Elsewhere single voxels of the bands at SNR 5 or of dark tissue (measured at most 0.15 % of a slice,
        # on a slice alone): 0.2 % of the voxels.
        assert hard_cases.swapped_share(volume.pdff[:, :, z], truth) <= 0.002, z
        assert hard_cases.swapped_share(alone.pdff, truth) <= 0.002, z


# --- the held-out abdomen's geometry: 157 x 256, three slices, an organ half a period off --------------------

def _abdomen_magnitudes(real):
    if not real:
        return None
    if not CASE_17.exists():
        pytest.skip("the ISMRM 2012 case 17 file is not in this checkout")
    import scipy.io

    return np.abs(scipy.io.loadmat(CASE_17)["imDataParams"][0, 0]["images"][:, :, 1:4, 0, 0])


# (band share, field step between slices in Hz, SNR, seed, real anatomy, stated voxel size). Before the
# continuity of the labelled field parted regions and the large-scale step asked the led labelling to lie
# within P/16 of its model, each of the first three swapped a whole organ: the bright bands (50 and 60 %)
# did not part it, and at 150 Hz steps slice 2's organ (0.42 P from the body) was led onto its swap, 0.11 P
# from the model. The last two swapped slice 2's organ with 1 mm stated, pulled onto its neighbour's field
# by links between slices weighted by the agreement of best fields 0.3 P apart, which is not squared.
ABDOMEN_CASES = [(0.2, 150.0, 40, 0, False, None), (0.5, 150.0, 20, 1, False, None), (0.6, 100.0, 20, 0, True, None),
                 (0.2, 100.0, 40, 0, False, (1, 1, 1)), (0.35, 100.0, 20, 0, True, (1, 1, 1))]


@pytest.mark.parametrize("band_share, step_hz, snr, seed, real, voxel_size_mm", ABDOMEN_CASES,
                         ids=lambda value: str(value))
def test_abdomen_organ_half_a_period_off_keeps_its_truth_in_the_volume_and_alone(band_share, step_hz, snr, seed,
                                                                                  real, voxel_size_mm):
    case = hard_cases.abdomen_volume(band_share, step_hz, snr, seed, _abdomen_magnitudes(real))
    assert case.images.shape[:3] == (*hard_cases.ABDOMEN_SHAPE, 3)
    volume = orvex.separate(case.images, case.acquisition, progress=False,
                            options=RegularizedOptions(voxel_size_mm=voxel_size_mm))
    for z in range(3):
        truth = hard_cases.slice_of(case.truth, z)
        organ = truth.regions["organ"] & truth.mask
        alone = orvex.separate(case.images[:, :, z], case.acquisition, progress=False)
        for result in (volume.pdff[:, :, z], alone.pdff):
            assert not np.any(np.abs(result - truth.pdff)[organ] > 40), z
            # Elsewhere single band voxels (measured 0.00 % on these cases): 0.1 % of the slice.
            assert hard_cases.swapped_share(result, truth) <= 0.001, z
