"""The default mask of `separate`: the noise level estimated from the background, tissue kept down to
SNR 5, air away from the body never reconstructed, and images without a noise background kept whole."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest
from scipy.ndimage import binary_dilation

import orvex
from orvex import phantom
from orvex.separation import noise_mask, noise_variance

CASE_17 = Path(__file__).resolve().parents[3] / "shared" / "data" / "ismrm2012_case17.mat"


@pytest.mark.parametrize("protocol", ["3t_6echo", "1.5t_3echo"])
@pytest.mark.parametrize("snr", [5, 10, 30, 100])
def test_tissue_is_kept_and_air_away_from_the_body_is_not(protocol, snr):
    data = phantom.make_slice((128, 128), protocol=protocol, snr=snr, seed=2)
    variance = noise_variance(data.images)
    # The background holds ~8,000 voxels: the median-based estimate is within a few % of the truth; the
    # dark spleen (R2* 250 1/s) at SNR 5 and 1.5 T sits in the noise cluster and lifts it by up to ~15 %.
    assert variance == pytest.approx(data.noise_sigma ** 2, rel=0.2)
    mask = noise_mask(data.images, variance)
    body = data.truth.mask
    assert mask[body].all()
    # The ring of air touching the body stays (partial volume); two voxels out at most 1 % of the air
    # passes its own test, and farther out nothing.
    near = binary_dilation(body, np.ones((3, 3), bool))
    second_ring = binary_dilation(near, np.ones((3, 3), bool)) & ~near
    assert np.mean(mask[second_ring]) <= 0.02
    assert not mask[~binary_dilation(second_ring | near, np.ones((3, 3), bool))].any()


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
    # Air left in does not disturb the tissue: the pair weights follow the signal energy (the field map is
    # identical), and the R2* level that dark voxels borrow towards is weighted by energy, which air barely
    # moves (0.01 points of PDFF; the noise of the PDFF here is about 2 points).
    body = data.truth.mask
    np.testing.assert_array_equal(everything.fieldmap[body], result.fieldmap[body])
    np.testing.assert_allclose(everything.pdff[body], result.pdff[body], atol=0.01)


def test_scored_voxels_of_case_17_are_kept():
    if not CASE_17.exists():
        pytest.skip("the ISMRM 2012 case 17 file is not in this checkout")
    import scipy.io

    record = scipy.io.loadmat(CASE_17)["imDataParams"][0, 0]
    scored = record["eval_mask"] > 0
    for index in range(scored.shape[2]):
        images = record["images"][:, :, index, 0, :].astype(np.complex128)
        mask = noise_mask(images, noise_variance(images))
        # The few scored voxels left out lie in the band of air-level signal along the edge of the field of
        # view (reference PDFF near 45 %, the value of noise); the former 2 % threshold lost twice as many.
        assert np.mean(mask[scored[:, :, index]]) >= 0.997, index
