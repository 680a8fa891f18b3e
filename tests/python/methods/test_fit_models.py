"""The four fitting models through `orvex.fit`: noise-free recovery, echo minimums, reconstruct-then-refine,
the common background rule, frames and the status map."""

from __future__ import annotations

import logging

import numpy as np
import pytest
from scipy.ndimage import binary_erosion

import orvex
from orvex.core import model
from orvex.methods import fitting
from orvex.synthetic import phantom

from conftest import fit_from_truth
from orvex.core.acquisition import Acquisition

MODELS = ["complex", "varpro", "mixed", "magnitude"]


@pytest.fixture(scope="module")
def noise_free():
    return phantom.make_slice((40, 36), snr=np.inf)


def _perturbed(truth) -> dict:
    return {"water": truth.water * 1.1, "fat": truth.fat * 0.9, "r2star": truth.r2star + 10.0,
            "fieldmap": truth.fieldmap + 5.0}


# Tolerances at convergence on noise-free data, set by each minimiser's stopping tolerances: the complex
# and variable-projection fits stop at xtol 1e-4 and 1e-5, the mixed fit at ftol and xtol 1e-3, the
# magnitude fit at ftol and xtol 1e-4 (measured errors are 10 to 1000 times below these bounds).
RECOVERY = {  # model: (PDFF percentage points, R2* 1/s, field map Hz or None when not fitted)
    "complex": (1e-4, 1e-3, 1e-4),
    "varpro": (1e-6, 1e-6, 1e-6),
    "mixed": (1e-4, 1e-3, 1e-4),
    "magnitude": (0.05, 0.1, None),
}


@pytest.mark.parametrize("model", MODELS)
def test_models_recover_the_noise_free_truth_from_a_perturbed_start(noise_free, model):
    truth = noise_free.truth
    start = _perturbed(truth)
    result = fit_from_truth(noise_free, start, model)
    body = truth.mask
    pdff_tolerance, r2star_tolerance, fieldmap_tolerance = RECOVERY[model]
    assert np.max(np.abs(result.pdff - truth.pdff)[body]) < pdff_tolerance
    assert np.max(np.abs(result.r2star - truth.r2star)[body]) < r2star_tolerance
    if fieldmap_tolerance is None:  # magnitudes do not see the field map: it stays as it started
        np.testing.assert_array_equal(result.fieldmap[body], start["fieldmap"][body])
        np.testing.assert_allclose(np.abs(result.water[body]), np.abs(truth.water[body]), rtol=0, atol=1e-3)
    else:
        assert np.max(np.abs(result.fieldmap - truth.fieldmap)[body]) < fieldmap_tolerance
        # Complex amplitudes in the frame of the images (tolerance: the PDFF tolerance as a relative error).
        np.testing.assert_allclose(result.water[body], truth.water[body], rtol=0, atol=pdff_tolerance)


@pytest.mark.parametrize("model, fewest", [("complex", 3), ("varpro", 3), ("mixed", 3), ("magnitude", 6)])
def test_too_few_echoes_for_the_model_are_refused(model, fewest):
    te = tuple(1e-3 * (k + 1) for k in range(fewest - 1))
    init = {"water": np.ones((3, 2)), "fat": np.zeros((3, 2)), "r2star": np.zeros((3, 2)),
            "fieldmap": np.zeros((3, 2))}
    expected = f"`images` has {fewest - 1} echoes; model '{model}' needs at least {fewest}"
    with pytest.raises(ValueError, match=expected):
        orvex.fit(np.ones((3, 2, fewest - 1), complex), Acquisition(te, 3.0), init=init, model=model)


@pytest.mark.parametrize("model", ["complex", "varpro", "mixed"])
def test_reconstruct_then_refine_on_a_noisy_slice(model):
    # Two lines: the separation's maps are the start, its mask the default mask of the fit.
    data = phantom.make_slice((48, 40), snr=30, seed=3)
    start = orvex.separate(data.images, data.acquisition)
    refined = orvex.fit(data.images, data.acquisition, init=start, model=model)
    np.testing.assert_array_equal(refined.mask, start.mask)
    body = data.truth.mask
    # Noise-limited errors at SNR 30: the CRB of the PDFF is about 1.5 points, of the field map 1.5 Hz.
    assert np.median(np.abs(refined.pdff - data.truth.pdff)[body]) < 2.5
    assert np.median(np.abs(refined.fieldmap - data.truth.fieldmap)[body]) < 2.5
    assert np.median(np.abs(refined.r2star - data.truth.r2star)[body]) < 12.0


@pytest.mark.parametrize("model", MODELS)
def test_pixels_outside_the_mask_keep_their_start_in_every_model(noise_free, model):
    # The library's background rules differ by fitter (the variable-projection fitter returns zero
    # amplitudes and the starting field map); the Python layer gives every model the same one.
    start = _perturbed(noise_free.truth)
    mask = noise_free.truth.mask.copy()
    mask[:20] = False
    result = orvex.fit(noise_free.images, noise_free.acquisition, init=start, mask=mask, model=model)
    outside = ~mask
    np.testing.assert_array_equal(result.mask, mask)
    for name in ("water", "fat", "r2star"):
        np.testing.assert_array_equal(getattr(result, name)[outside], start[name][outside])
    np.testing.assert_array_equal(result.fieldmap[outside], 0.0)
    np.testing.assert_array_equal(result.fitted_signal[outside], 0.0)
    assert result.status.dtype == np.uint8
    np.testing.assert_array_equal(result.status[outside], 0)
    assert np.isin(result.status[mask], (fitting.CONVERGED, fitting.ITERATION_CAP)).all()


@pytest.mark.parametrize("model", MODELS)
def test_opposite_precession_returns_results_in_the_frame_of_the_images(noise_free, model):
    # The same data delivered conjugated with the opposite precession flag: the library then fits the
    # conjugate of the conjugate, i.e. the same numbers, and the Python layer conjugates amplitudes and
    # fitted signal back, so the results are the exact conjugates.
    start = _perturbed(noise_free.truth)
    clockwise = orvex.fit(noise_free.images, noise_free.acquisition, init=start, model=model)
    flipped = Acquisition(noise_free.acquisition.te_s, noise_free.acquisition.field_strength_t, False)
    conjugate_start = dict(start, water=start["water"].conj(), fat=start["fat"].conj())
    anticlockwise = orvex.fit(noise_free.images.conj(), flipped, init=conjugate_start, model=model)
    np.testing.assert_array_equal(anticlockwise.water, clockwise.water.conj())
    np.testing.assert_array_equal(anticlockwise.fat, clockwise.fat.conj())
    np.testing.assert_array_equal(anticlockwise.fitted_signal, clockwise.fitted_signal.conj())
    np.testing.assert_array_equal(anticlockwise.fieldmap, clockwise.fieldmap)
    np.testing.assert_array_equal(anticlockwise.r2star, clockwise.r2star)


def test_magnitude_model_fits_amplitudes_of_any_common_phase(noise_free):
    # The magnitude fitter varies only the real parts of the amplitudes. Starting amplitudes with a phase
    # are rotated to be (nearly) real before the fit and back after it: the fitted magnitudes are right
    # whatever the common phase, and the phase of the start is kept.
    truth = noise_free.truth
    body = truth.mask
    for phase in (0.0, 2.0, -2.9):
        start = dict(_perturbed(truth), water=truth.water * 1.1 * np.exp(1j * phase),
                     fat=truth.fat * 0.9 * np.exp(1j * phase))
        result = orvex.fit(noise_free.images, noise_free.acquisition, init=start, model="magnitude")
        np.testing.assert_allclose(result.pdff[body], truth.pdff[body], rtol=0, atol=0.05)
        expected_phase = np.angle(truth.water[body] * np.exp(1j * phase))
        water_phase = np.angle(result.water[body])
        np.testing.assert_allclose(np.angle(np.exp(1j * (water_phase - expected_phase))), 0.0, atol=1e-9)


def test_status_tells_converged_from_capped_pixels_and_is_logged(caplog):
    # From the truth every noise-free pixel converges at once. From a start 150 Hz and 30 1/s off with
    # amplitudes halved and doubled, on noisy data, the variable-projection fit (at most 10 residual
    # evaluations) runs out of evaluations on part of the slice (about a quarter here). The logger says how
    # many did.
    clean = phantom.make_slice((24, 20), snr=np.inf, seed=3)
    truth = clean.truth
    start = {"water": truth.water, "fat": truth.fat, "r2star": truth.r2star, "fieldmap": truth.fieldmap}
    noisy = phantom.make_slice((24, 20), snr=30, seed=3)
    far_start = {"water": truth.water * 0.5, "fat": truth.fat * 1.5, "r2star": truth.r2star + 30.0,
                 "fieldmap": truth.fieldmap + 150.0}
    with caplog.at_level(logging.INFO, logger="orvex.fitting"):
        exact = orvex.fit(clean.images, clean.acquisition, init=start, mask=truth.mask, model="varpro")
        far = orvex.fit(noisy.images, noisy.acquisition, init=far_start, mask=truth.mask, model="varpro")
    assert (exact.status[truth.mask] == fitting.CONVERGED).all()
    assert (far.status[truth.mask] == fitting.ITERATION_CAP).any()
    assert (exact.status[~truth.mask] == 0).all() and (far.status[~truth.mask] == 0).all()
    capped = 100.0 * np.mean(far.status[truth.mask] == fitting.ITERATION_CAP)
    assert f"{capped:.1f} % stopped at the evaluation cap" in caplog.text


def _cramer_rao_std(truth, acquisition, spectrum, sigma, pixels) -> dict:
    """Cramer-Rao standard deviations of R2* and field map at the true parameters of `pixels`: the
    diagonal of sigma^2 (J^T J)^-1, J the Jacobian of (Re s, Im s) with respect to (Re W, Im W, Re F, Im F,
    R2*, fm), by central differences of the numpy model (relative accuracy ~1e-8, ample for a bound)."""
    theta = np.stack([truth.water.real[pixels], truth.water.imag[pixels], truth.fat.real[pixels],
                      truth.fat.imag[pixels], truth.r2star[pixels], truth.fieldmap[pixels]], axis=-1)

    def signal(parameters):
        water = parameters[:, 0] + 1j * parameters[:, 1]
        fat = parameters[:, 2] + 1j * parameters[:, 3]
        s = model.echo_signal(water, fat, parameters[:, 4], parameters[:, 5], acquisition, spectrum)
        return np.concatenate([s.real, s.imag], axis=-1)

    steps = (1e-6, 1e-6, 1e-6, 1e-6, 1e-4, 1e-4)
    jacobian = np.stack([(signal(theta + step * unit) - signal(theta - step * unit)) / (2 * step)
                         for step, unit in zip(steps, np.eye(6))], axis=-1)
    covariance = sigma**2 * np.linalg.inv(np.einsum("pki,pkj->pij", jacobian, jacobian))
    return {"r2star": np.sqrt(covariance[:, 4, 4]), "fieldmap": np.sqrt(covariance[:, 5, 5])}


@pytest.mark.slow
@pytest.mark.parametrize("protocol", ["3t_6echo", "1.5t_3echo"])
def test_refinement_after_separation_reaches_the_cramer_rao_bound(protocol):
    # 40 noise draws of a small slice at SNR 30, separated and refined by the complex and the
    # variable-projection fits. Per pixel of the liver and of the subcutaneous fat (away from tissue
    # edges), the spread of R2* and field map over the draws is compared with the bound; the median ratio
    # over the pixels must be 1 within the sampling error (40 draws: about 11 % per pixel, a few percent
    # for the median over ~100 pixels). A fit that stopped early or a separation that swapped would spread
    # far more.
    clean = phantom.make_slice((32, 32), protocol=protocol, snr=30)
    pixels = binary_erosion(clean.truth.regions["liver"], iterations=1) | binary_erosion(
        clean.truth.regions["subcutaneous fat"], iterations=1)
    bound = _cramer_rao_std(clean.truth, clean.acquisition, clean.fat_spectrum, clean.noise_sigma, pixels)
    estimates = {(fit_model, name): [] for fit_model in ("complex", "varpro") for name in bound}
    for draw in range(40):
        data = phantom.make_slice((32, 32), protocol=protocol, snr=30, seed=100 + draw)
        start = orvex.separate(data.images, data.acquisition)
        for fit_model in ("complex", "varpro"):
            refined = orvex.fit(data.images, data.acquisition, init=start, model=fit_model)
            for name in bound:
                estimates[fit_model, name].append(getattr(refined, name)[pixels])
    for (fit_model, name), values in estimates.items():
        ratio = np.median(np.std(values, axis=0, ddof=1) / bound[name])
        assert 0.85 < ratio < 1.15, (fit_model, name, ratio)
