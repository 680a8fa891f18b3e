"""The default mask of `separate`: the noise level estimated from the background, tissue kept down to
SNR 5, air away from the body never reconstructed, and images without a noise background kept whole."""

from __future__ import annotations


import numpy as np
import pytest

import orvex
from orvex.synthetic import mask_cases, phantom
from orvex.methods.masking import noise_mask
from orvex.quality.noise import _uncorrelated_background, noise_variance
from shared_data import CASE_17


@pytest.mark.parametrize("protocol", ["3t_6echo", "1.5t_3echo"])
@pytest.mark.parametrize("snr", [5, 10, 30, 100])
def test_noise_variance_of_the_phantom_is_near_the_truth(protocol, snr):
    data = phantom.make_slice((128, 128), protocol=protocol, snr=snr, seed=2)
    # The background holds ~8,000 voxels: the median-based estimate is within a few % of the truth; the
    # dark spleen (R2* 250 1/s) at SNR 5 and 1.5 T sits in the noise cluster and lifts it by up to ~15 %.
    assert noise_variance(data.images) == pytest.approx(data.noise_sigma ** 2, rel=0.2)


@pytest.mark.parametrize("protocol", ["3t_6echo", "1.5t_3echo"])
@pytest.mark.parametrize("background", mask_cases.BACKGROUNDS)
@pytest.mark.parametrize("snr", [5, 10, 30, 100])
def test_mask_keeps_dark_tissue_and_drops_air_over_structured_backgrounds(protocol, background, snr):
    case = mask_cases.make_case(background, snr, protocol=protocol, seed=2)
    mask = noise_mask(case.images, noise_variance(case.images))
    # Measured over two seeds at SNR 5 to 100: at most 2 tissue voxels of ~8,000 lost (skin line at SNR 5
    # where the noise is 1.3 times the nominal), dark tissue >= 99.78 % kept, air >= 95 % out (the ghost at
    # SNR 20, whose copy of the body is then just bright enough to pass where it touches the body's rim).
    assert np.count_nonzero(case.tissue & ~mask) <= 3
    assert np.mean(mask[case.dark]) >= 0.995
    assert np.mean(~mask[case.air]) >= 0.93


def test_shaded_noise_passes_the_energy_test_but_not_the_mask():
    # What the coherence test mends: against the one noise level of the darkest background, noise whose
    # level grows across the image passes the energy test over the noisier part (the former rule kept 30 to
    # 45 % of this air); the body's coherence does not need that level.
    from orvex.methods.masking import _neighbourhood_passes

    shaded = mask_cases.make_case("shaded", 30, seed=2)
    variance = noise_variance(shaded.images)
    energy_only = _neighbourhood_passes(np.sum(np.abs(shaded.images) ** 2, axis=-1), variance, 6)
    assert np.mean(~energy_only[shaded.air]) < 0.8
    assert np.mean(~noise_mask(shaded.images, variance)[shaded.air]) >= 0.99


def test_images_without_a_noise_background_are_kept_whole():
    data = phantom.make_slice((48, 40), snr=30, seed=1)
    filled = data.images[12:36, 12:28]  # tissue only: its darkest cluster is correlated tissue, not noise
    assert noise_variance(filled) == 0.0
    assert noise_mask(filled, 0.0).all()
    zero_filled = np.where(data.truth.mask[..., None], phantom.make_slice((48, 40), snr=np.inf).images, 0)
    assert noise_variance(zero_filled) == 0.0
    np.testing.assert_array_equal(noise_mask(zero_filled, 0.0), data.truth.mask)


def test_default_mask_of_separate_is_the_noise_mask_and_a_given_mask_replaces_it():
    data = phantom.make_slice((64, 56), snr=20, seed=3)
    result = orvex.separate(data.images, data.acquisition)
    np.testing.assert_array_equal(result.mask, noise_mask(data.images, noise_variance(data.images)))
    everything = orvex.separate(data.images, data.acquisition, mask=np.ones((64, 56), bool))
    assert everything.mask.all()
    # Air left in does not disturb the tissue: the pair weights follow the signal energy (the same labels),
    # and the tissue level towards which dark voxels draw their field and R2* is weighted by energy, which
    # air barely moves (measured 0.003 Hz and 0.01 points of PDFF; the noise here is about 5 Hz and 2 points).
    body = data.truth.mask
    np.testing.assert_allclose(everything.fieldmap[body], result.fieldmap[body], rtol=0, atol=0.02)
    np.testing.assert_allclose(everything.pdff[body], result.pdff[body], atol=0.01)


def test_case_17_keeps_its_scored_voxels_and_drops_its_air():
    if not CASE_17.exists():
        pytest.skip("the ISMRM 2012 case 17 file is not in this checkout")
    import scipy.io

    record = scipy.io.loadmat(CASE_17)["imDataParams"][0, 0]
    scored = record["eval_mask"] > 0
    from scipy.ndimage import binary_fill_holes, distance_transform_edt

    lost, air_out = [], []
    for index in range(scored.shape[2]):
        images = record["images"][:, :, index, 0, :].astype(np.complex128)
        mask = noise_mask(images, noise_variance(images))
        lost.append(int(np.count_nonzero(scored[:, :, index] & ~mask)))
        air = distance_transform_edt(~binary_fill_holes(scored[:, :, index])) > 5
        air_out.append(float(np.mean(~mask[air])))
    # Of about 9,000 scored voxels per slice 0 / 0 / 1 / 2 are left out (skin along the field of view's
    # edge); the challenge asks for 99.95 % kept. Air (farther than 5 voxels from the scored region with its
    # holes filled) is all left out.
    assert all(count <= 4 for count in lost), lost
    assert min(air_out) >= 0.9, air_out


def _cluster_variance_by_selection(images: np.ndarray) -> float:
    """noise_variance written directly from its description: each cluster selected from the energies and
    its median taken. The library sorts once and reads medians off the sorted prefix; this is its oracle."""
    from scipy.stats import chi2

    dof = 2 * images.shape[-1]
    energy = np.sum(images.real ** 2 + images.imag ** 2, axis=-1)
    median_ratio, clip_ratio = chi2.median(dof), chi2.ppf(0.999, dof)

    def settle(variance):
        for _ in range(200):
            cluster = energy[energy <= variance * clip_ratio]
            update = float(np.median(cluster)) / median_ratio if cluster.size else 0.0
            if abs(update - variance) <= 1e-6 * variance:
                return update
            variance = update
        return variance

    starts = np.percentile(energy, (1, 2, 5, 10, 20, 50)) / median_ratio
    for variance in sorted({settle(float(start)) for start in starts if start > 0.0}):
        if _uncorrelated_background(images, energy <= variance * clip_ratio, 1.0):
            return variance
    return 0.0


@pytest.mark.parametrize("shape, bright_rows, quantised", [
    ((40, 30, 4), 0, False),    # noise only
    ((41, 29, 6), 12, False),   # a bright band over noise: clusters of odd and even sizes
    ((64, 48, 3), 20, True),    # energies with many ties (integer-valued samples)
])
def test_noise_variance_settles_where_selecting_each_cluster_does(shape, bright_rows, quantised):
    rng = np.random.default_rng(sum(shape))
    images = rng.normal(size=shape) + 1j * rng.normal(size=shape)
    images[:bright_rows] *= 25
    if quantised:
        images = np.round(images * 3) + 0j
    expected = _cluster_variance_by_selection(images)
    assert expected > 0.0
    assert noise_variance(images) == expected  # exact: the same order statistics, averaged the same way


@pytest.mark.parametrize("shape", [(1, 1), (2, 7), (4, 4), (9, 30)])
@pytest.mark.parametrize("width", [3, 5])
def test_neighbourhood_counts_are_the_voxels_inside_the_image(shape, width):
    # The noise test's limit depends on how many voxels of a neighbourhood lie inside the image; counted
    # along each axis, checked against a count of every window, edges and images narrower than a window
    # included.
    from orvex.methods.masking import _inside_window

    ones = np.pad(np.ones(shape, dtype=int), width // 2)
    brute = np.array([[ones[x:x + width, y:y + width].sum() for y in range(shape[1])] for x in range(shape[0])])
    counted = np.multiply.outer(_inside_window(shape[0], width), _inside_window(shape[1], width))
    np.testing.assert_array_equal(counted, brute)
