"""The phase-preserving coil combination on synthetic multi-coil data with known truth."""

from __future__ import annotations

import numpy as np
import pytest

import orvex
from orvex.methods import coils
from orvex.synthetic import phantom
from orvex.app.demo import swapped_share


def sensitivities(nx: int, ny: int, n_coils: int = 8, width: float = 0.6) -> np.ndarray:
    """Smooth complex sensitivities (nx, ny, n_coils) of coils placed around the body: Gaussian magnitude
    profiles (width in units of half the field of view) and smoothly varying phases of several radians."""
    u = ((2.0 * np.arange(nx) + 1.0) / nx - 1.0)[:, None]
    v = ((2.0 * np.arange(ny) + 1.0) / ny - 1.0)[None, :]
    maps = []
    for c in range(n_coils):
        angle = 2.0 * np.pi * c / n_coils
        centre_u, centre_v = 1.1 * np.cos(angle), 0.9 * np.sin(angle)
        magnitude = np.exp(-((u - centre_u) ** 2 + (v - centre_v) ** 2) / (2.0 * width**2))
        phase = angle + 0.8 * (u * np.sin(angle) - v * np.cos(angle)) + 0.3 * u * v
        maps.append(magnitude * np.exp(1j * phase))
    return np.stack(maps, axis=-1)


def coil_images(clean: phantom.SyntheticSlice, sensitivity: np.ndarray, sigma: float, seed: int = 0) -> np.ndarray:
    """(nx, ny, n_coils, n_echoes) = C_c(r) m(r, t) plus white noise of `sigma` per part and coil."""
    data = sensitivity[:, :, :, None] * clean.images[:, :, None, :]
    if sigma > 0:
        rng = np.random.default_rng(seed)
        data = data + sigma * (rng.standard_normal(data.shape) + 1j * rng.standard_normal(data.shape))
    return data


@pytest.fixture(scope="module")
def clean():
    return phantom.make_slice((64, 56), snr=np.inf)


def test_every_echo_of_a_pixel_gets_the_same_factor(clean):
    # Noise-free: combined(r, t) / m(r, t) must not depend on t; that is what preserves the field-map and
    # water-fat phase evolution. Tolerance: a few roundings of an 8-term sum relative to its size.
    sensitivity = sensitivities(64, 56)
    combined = coils.combine_coils(coil_images(clean, sensitivity, 0.0))
    body = clean.truth.mask
    ratio = combined[body] / clean.images[body]
    np.testing.assert_allclose(ratio, ratio[:, :1] * np.ones_like(ratio), rtol=1e-12, atol=0)
    # The factor is w^H C with unit-norm weights close to C / ||C||: its magnitude is nearly ||C||.
    efficiency = np.abs(ratio[:, 0]) / np.linalg.norm(sensitivity[body], axis=-1)
    assert efficiency.min() > 0.99


def test_separation_of_combined_coils_recovers_the_truth(clean):
    # Water and fat carry the common factor; PDFF, R2* and field map are those of the single-coil truth.
    images = coil_images(clean, sensitivities(64, 56), 0.0)
    result = orvex.separate(images, clean.acquisition, coil_axis=2)
    refined = orvex.fit(images, clean.acquisition, init=result, coil_axis=2, model="varpro")
    body = clean.truth.mask
    # Noise-free, so the refinement converges to the model's exact solution (varpro's xtol 1e-5).
    np.testing.assert_allclose(refined.pdff[body], clean.truth.pdff[body], rtol=0, atol=1e-6)
    np.testing.assert_allclose(refined.r2star[body], clean.truth.r2star[body], rtol=0, atol=1e-6)
    np.testing.assert_allclose(refined.fieldmap[body], clean.truth.fieldmap[body], rtol=0, atol=1e-6)


def test_noisy_combination_reaches_the_optimal_snr_and_keeps_the_noise_level(clean):
    sensitivity = sensitivities(64, 56)
    sigma = 0.1  # SNR 10 per coil at unit proton density
    noisy = coil_images(clean, sensitivity, sigma, seed=3)
    weights = coils.sensitivity_weights(noisy[:, :, :, 0])
    body = clean.truth.mask
    # Share of the SNR of the matched filter with the true sensitivities: |w^H C| / ||C|| <= 1.
    efficiency = np.abs(np.sum(weights.conj() * sensitivity, axis=-1)) / np.linalg.norm(sensitivity, axis=-1)
    assert np.mean(efficiency[body]) > 0.99
    # Unit-norm weights keep the per-coil noise level: the noise of the combined later echoes (weights from
    # the first echo) has the standard deviation sigma per part, to the sampling error of ~2000 pixels.
    noise = np.einsum("xyc,xyce->xye", weights.conj(), noisy - coil_images(clean, sensitivity, 0.0))[:, :, 1:]
    assert np.std(noise[body].real) == pytest.approx(sigma, rel=0.05)


def test_noisy_multi_coil_slice_is_separated_without_swaps(clean):
    images = coil_images(clean, sensitivities(64, 56), 0.05, seed=5)
    result = orvex.separate(images, clean.acquisition, coil_axis=-2)
    assert swapped_share(result.pdff, clean.truth) == 0.0


def test_one_coil_is_returned_unchanged(clean):
    images = clean.images[:, :, None, :]
    np.testing.assert_array_equal(coils.combine_coils(images), clean.images)


def test_combination_does_not_depend_on_the_order_of_the_coils(clean):
    images = coil_images(clean, sensitivities(64, 56, n_coils=4), 0.05, seed=1)
    # Tolerance: the order of the 4-term sums and of the eigenvector computation, relative to the signal.
    np.testing.assert_allclose(coils.combine_coils(images[:, :, ::-1]), coils.combine_coils(images), rtol=0,
                               atol=1e-12)


@pytest.mark.parametrize("smoothing", [0.0, -1.0, np.nan])
def test_smoothing_width_must_be_positive(clean, smoothing):
    with pytest.raises(ValueError, match="`smoothing_px`"):
        coils.combine_coils(clean.images[:, :, None, :], smoothing_px=smoothing)
