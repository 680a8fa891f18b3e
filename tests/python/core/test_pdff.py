"""The fat fraction by magnitude discrimination: exact values, clipping, and its lower noise bias."""

from __future__ import annotations

import numpy as np
import pytest

import orvex
from orvex.synthetic import phantom


@pytest.mark.parametrize("water, fat, expected", [
    (1.0, 0.0, 0.0), (0.0, 2.0, 100.0), (1.0, 1.0, 50.0), (3.0, 1.0, 25.0), (1.0, 3.0, 75.0),
    (1j, 1j, 50.0), (0.6 + 0.8j, 3 * (0.6 + 0.8j), 75.0),  # a common phase does not matter
    (0.0, 0.0, 0.0),  # no signal
    # Opposite phases: the complex sum, not |W| + |F|, enters; 1 - 1/0.5 < 0 and 3/2 > 1 are clipped.
    (1.0, -0.5, 0.0), (-1.0, 3.0, 100.0),
    # Water-dominant with a fat amplitude at right angles: 100 (1 - 1 / |1 + 0.1i|).
    (1.0, 0.1j, 100.0 * (1.0 - 1.0 / np.sqrt(1.01))),
])
def test_pdff_by_magnitude_discrimination(water, fat, expected):
    # Tolerance: a few roundings of one division and one square root.
    assert orvex.pdff_percent(np.array([water]), np.array([fat]))[0] == pytest.approx(expected, abs=1e-12)


def test_magnitude_discrimination_lowers_the_noise_bias_at_low_fat_fractions():
    # Noisy phantom (SNR 15) fitted from its truth: in the pure-water spleen (0 %) and in muscle (2 %) the
    # noise of the small fat amplitude biases the plain ratio |F| / (|W| + |F|) upwards; magnitude
    # discrimination lets that noise in only through the signed |W + F| and is measured to be biased about
    # three times less (mean over the region).
    data = phantom.make_slice((96, 96), snr=15, seed=2)
    result = orvex.fit(data.images, data.acquisition, init=data.truth, model="varpro")
    water, fat = np.abs(result.water), np.abs(result.fat)
    with np.errstate(invalid="ignore"):  # 0 / 0 outside the body
        plain = 100.0 * fat / (water + fat)
    for region_name in ("spleen (iron)", "muscle"):
        region = data.truth.regions[region_name]
        true_pdff = data.truth.pdff[region].mean()
        plain_bias = plain[region].mean() - true_pdff
        discriminated_bias = result.pdff[region].mean() - true_pdff
        assert plain_bias > 1.0, region_name  # the bias exists at this SNR
        assert abs(discriminated_bias) < 0.5 * plain_bias, region_name
