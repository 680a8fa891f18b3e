"""The complex least-squares fitter through the Python layer and through hand-built records.

Exact comparisons are used where the arithmetic is the same on both sides (data made by the fitter's own
model, conjugation by negation); comparisons with independent implementations state their tolerance.
"""

from __future__ import annotations

import numpy as np
import pytest
from scipy.optimize import least_squares

import orvex
from orvex.core import model
from orvex.synthetic import phantom
from orvex.core.acquisition import DEFAULT_FAT_SPECTRUM, FAT_SPECTRA, Acquisition

from conftest import library_signal, perturbed_truth, truth_maps

TWO_PI = model.FITTER_TWO_PI


# (water, fat, R2* 1/s, field map Hz, TE s, B0 T, spectrum, expected signal). The expectations are written
# out by hand, so they pin the signs independently of any code: fat at negative ppm rotates clockwise
# (negative phase), a positive field map counter-clockwise, R2* decays.
HAND_SIGNALS = [
    # One peak at -3.4 ppm, 3 T: f = -434.316 Hz, phase (6.2831853 * 1e-3) * f = -2.728888 rad.
    (0, 1, 0, 0, 1e-3, 3.0, "single_peak", -0.916039 - 0.401088j),
    (1, 0, 0, 100, 1e-3, 3.0, "single_peak", np.exp(1j * 0.2 * np.pi)),
    (2, 0, 50, 0, 2e-3, 1.5, "six_peak", 2 * np.exp(-0.1)),
    (0, 1, 0, 0, 0.0, 3.0, "six_peak", sum(FAT_SPECTRA["six_peak"].relative_amplitudes)),
]


@pytest.mark.parametrize("water, fat, r2star, fieldmap, te, b0, spectrum, expected", HAND_SIGNALS)
def test_fitter_model_signal_has_the_documented_signs(water, fat, r2star, fieldmap, te, b0, spectrum,
                                                      expected):
    acquisition = Acquisition((te,), b0)
    signal = library_signal(acquisition, np.full((1, 1), water, complex), np.full((1, 1), fat, complex),
                            np.full((1, 1), r2star), np.full((1, 1), fieldmap), FAT_SPECTRA[spectrum])
    assert signal[0, 0, 0] == pytest.approx(expected, abs=2e-6)  # expectations quoted to 6 decimals


def test_fitter_model_signal_matches_the_numpy_model(acquisition_3t):
    truth = phantom.make_slice((24, 20), snr=np.inf).truth
    ours = library_signal(acquisition_3t, **truth_maps(truth))
    reference = model.echo_signal(*truth_maps(truth).values(), acquisition_3t, DEFAULT_FAT_SPECTRUM, two_pi=TWO_PI)
    # Same formula, different grouping of the roundings (fused multiply-adds, sum order): a few ulps.
    np.testing.assert_allclose(ours, reference, rtol=0, atol=1e-14)


@pytest.mark.parametrize("clockwise", [True, False])
def test_noise_free_slice_started_at_the_truth_returns_the_truth_exactly(acquisition_3t, clockwise):
    # Data made with the fitter's own arithmetic give a zero residual at the truth, so the minimiser stops
    # at its first step without moving. Non-square, so that a transposed layout would show; with the
    # opposite precession the data are the conjugate and the Python layer conjugates in and out, exactly.
    truth = phantom.make_slice((40, 28), snr=np.inf).truth
    images = library_signal(acquisition_3t, **truth_maps(truth))
    acquisition = Acquisition(acquisition_3t.te_s, 3.0, precession_clockwise=clockwise)
    start = truth_maps(truth)
    if not clockwise:
        images = images.conj()
        start.update(water=truth.water.conj(), fat=truth.fat.conj())
    result = orvex.fit(images, acquisition, init=start)
    for name, expected in start.items():
        np.testing.assert_array_equal(getattr(result, name), expected, err_msg=name)
    np.testing.assert_array_equal(result.fitted_signal, images)
    np.testing.assert_array_equal(result.pdff, orvex.pdff_percent(truth.water, truth.fat))


def _minpack_fit(images: np.ndarray, start: np.ndarray, acquisition: Acquisition) -> np.ndarray:
    """Independent reference: MINPACK's lmder through scipy on the same model, Jacobian and settings."""
    te = np.asarray(acquisition.te_s)
    c = model.fat_basis(acquisition, DEFAULT_FAT_SPECTRUM, two_pi=TWO_PI)

    def parts(beta):
        precession = np.exp(-te * beta[4]) * np.exp(1j * (beta[5] * TWO_PI) * te)
        return precession, (beta[0] + 1j * beta[1] + (beta[2] + 1j * beta[3]) * c) * precession

    def residual(beta, data):
        difference = parts(beta)[1] - data
        return np.concatenate([difference.real, difference.imag])

    def jacobian(beta, data):
        precession, signal = parts(beta)
        columns = np.stack([precession, 1j * precession, c * precession, 1j * c * precession,
                            -te * signal, 1j * TWO_PI * te * signal], axis=1)
        return np.concatenate([columns.real, columns.imag])

    return np.array([least_squares(residual, beta, jac=jacobian, args=(data,), method="lm", x_scale="jac",
                                   ftol=1.4901161193847656e-08, xtol=1e-4, gtol=1e-4, max_nfev=50).x
                     for beta, data in zip(start, images)])


def _parameters(water, fat, r2star, fieldmap) -> np.ndarray:
    return np.stack([water.real, water.imag, fat.real, fat.imag, r2star, fieldmap], axis=-1)


@pytest.mark.slow
def test_noisy_slice_agrees_with_minpack_levenberg_marquardt():
    data = phantom.make_slice((48, 48), snr=30, seed=3)
    start = perturbed_truth(data, seed=5)
    body = data.truth.mask
    result = orvex.fit(data.images, data.acquisition, init=start, mask=body)

    ours = _parameters(result.water, result.fat, result.r2star, result.fieldmap)[body]
    reference = _minpack_fit(data.images[body], _parameters(start.water, start.fat, start.r2star,
                                                            start.fieldmap)[body], data.acquisition)
    # The same algorithm (lmder: pivoted QR, lmpar, the same tests and limits) differs only in rounding
    # (Eigen's norms and vectorised sums), which the conditioning amplifies to about 1e-13 here. A pixel in
    # which rounding flips a stopping test by one iteration may differ by up to xtol relative: allow 1 %.
    tolerance = np.array([1e-9, 1e-9, 1e-9, 1e-9, 1e-7, 1e-7])  # amplitudes (signal units), 1/s, Hz
    agreeing = np.all(np.abs(ours - reference) <= tolerance, axis=1)
    assert agreeing.mean() >= 0.99, f"{np.count_nonzero(~agreeing)} of {agreeing.size} pixels disagree"
    # And the answer is the right one: within the noise of the truth.
    assert np.median(np.abs(result.pdff - data.truth.pdff)[body]) < 3.0  # percentage points
    assert np.median(np.abs(result.fieldmap - data.truth.fieldmap)[body]) < 3.0  # Hz
