"""A per-pixel complex water-fat fit with `scipy.optimize.least_squares`: the fitters' speed baseline.

What a Python user would write for the complex fitter's model, pixel by pixel:

    S_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k),   parameters (Re W, Im W, Re F, Im F, R2*, fm),

residuals model minus data with all real parts before all imaginary parts, and an analytic Jacobian. To make
it the strongest fair baseline it runs the same algorithm with the same settings as the library's complex
fitter: MINPACK's Levenberg-Marquardt (`method="lm"`, scaling by the Jacobian's column norms), factor 100,
at most 50 residual evaluations, ftol 1.49e-8, xtol 1e-4, gtol 1e-4, and 2 pi = 6.2831853 as the fitter
uses it. Both should therefore reach the same parameters; `fit_pixels` returns them for that check.
"""

from __future__ import annotations

import numpy as np
from scipy.optimize import least_squares

from orvex.core import model


def fit_pixel(signal: np.ndarray, te_s: np.ndarray, fat_basis: np.ndarray, start: np.ndarray) -> np.ndarray:
    """Fitted (Re W, Im W, Re F, Im F, R2* [1/s], fm [Hz]) of one pixel's complex echoes."""
    two_pi = model.FITTER_TWO_PI

    def precession(beta):
        return np.exp(-te_s * beta[4] + 1j * (te_s * (beta[5] * two_pi)))

    def residuals(beta):
        difference = (complex(beta[0], beta[1]) + complex(beta[2], beta[3]) * fat_basis) * precession(beta) - signal
        return np.concatenate([difference.real, difference.imag])

    def jacobian(beta):
        e = precession(beta)
        s = (complex(beta[0], beta[1]) + complex(beta[2], beta[3]) * fat_basis) * e
        columns = np.stack([e, 1j * e, fat_basis * e, 1j * fat_basis * e, -te_s * s, 1j * two_pi * te_s * s], axis=1)
        return np.concatenate([columns.real, columns.imag])

    return least_squares(residuals, start, jac=jacobian, method="lm", x_scale="jac", ftol=1.4901161193847656e-08,
                         xtol=1e-4, gtol=1e-4, max_nfev=50).x


def fit_pixels(images: np.ndarray, pixels: np.ndarray, start: dict, acquisition, fat_spectrum) -> np.ndarray:
    """Fits of the given (x, y) pixels (rows of `pixels`) from the starting maps; one row per pixel."""
    te_s = np.asarray(acquisition.te_s)
    fat_basis = model.fat_basis(acquisition, fat_spectrum, model.FITTER_TWO_PI)
    fitted = np.empty((len(pixels), 6))
    for row, (x, y) in enumerate(pixels):
        w, f = start["water"][x, y], start["fat"][x, y]
        beta0 = np.array([w.real, w.imag, f.real, f.imag, start["r2star"][x, y], start["fieldmap"][x, y]])
        fitted[row] = fit_pixel(images[x, y], te_s, fat_basis, beta0)
    return fitted
