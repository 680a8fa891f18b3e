"""Per-voxel standard deviations of PDFF, R2* and field map: the Cramer-Rao bound at the estimate.

With complex white Gaussian noise of standard deviation sigma in each of the real and imaginary parts, the
Fisher information of a model whose real data y (m values per voxel) depend on parameters theta is

    I = J^T J / sigma^2,   J_ij = dy_i / dtheta_j,

and the covariance of an efficient estimator is I^-1. Each form of the fit (`orvex.methods.fitting.MODELS`) sees
the echoes S_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k) through its own real view and parameters:

    "complex", "varpro"  y = (Re S_k, Im S_k) of every echo; theta = (Re W, Im W, Re F, Im F, R2*, fm).
                         Variable projection solves the same least-squares problem, so it has the same bound.
    "mixed"              y = (|S_0|, Re S_k, Im S_k for k >= 1); theta = (W, F, phi, R2*, fm), W and F real
                         on one common phase phi.
    "common_phase"       y = (Re S_k, Im S_k) of every echo; theta = (W, F, phi, R2*, fm), W and F real on one
                         common phase phi: the regularised method's default final fit.
    "magnitude"          y = |S_k| of every echo; theta = (W, F, R2*), W and F real (the field map is not
                         estimated: its sd is NaN). At high SNR the noise of a magnitude is sigma too (the
                         Rician bias of dark voxels is not modelled).

The derivatives of S are dS/dW = E_k (times i for Im W, times c_k for F), dS/dR2* = -t_k S_k,
dS/dfm = i 2 pi t_k S_k, dS/dphi = i S_k, with E_k = exp(-R2* t_k) exp(i 2 pi fm t_k) (times exp(i phi) for
the real-amplitude models), and those of a magnitude d|S|/dtheta = Re(conj(S) dS/dtheta) / |S|. The sd of
R2* (1/s) and of the field map (Hz) are the square roots of the diagonal of I^-1; the PDFF (percent) is a
function of the amplitudes, and its variance is g^T C g with g the gradient of the magnitude-discrimination
fat fraction (`orvex.core.result.pdff_percent`) and C the amplitudes' block of I^-1 (the delta method). The
bound is evaluated at the estimated parameters, so that it needs no truth.

The noise sigma of each slice comes from `orvex.quality.noise.noise_sigma`: the residuals of the fitted
model in its own view where it leaves two or more degrees of freedom, else the image's background (3 echoes:
the six parameters fit the six real data exactly, the common phase leaves one degree), else the neighbours'
magnitude differences. Where none is available the maps are NaN. Outside the mask every sd is NaN (nothing
was estimated).

The bound itself is computed by the library (`orvex_cramer_rao_sd`, each voxel's p x p information matrix on the stack, the voxels shared out
over threads), which keeps this per-voxel work off the interpreter's lock.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ..native import binding



@dataclass(frozen=True)
class BoundModel:
    """How a form of the fit sees the echoes: `magnitude_echoes` leading echoes by their magnitude (all of
    them when None) and the others as real and imaginary parts; amplitudes complex (4 real parameters) or
    real on one common phase (`common_phase`, 2 amplitudes plus the phase unless `fieldmap_fitted` is off,
    where the magnitudes see no phase at all)."""
    code: int  # the library's ORVEX_MODEL_* number
    magnitude_echoes: int | None
    complex_amplitudes: bool
    fieldmap_fitted: bool = True

    def n_parameters(self) -> int:
        if self.complex_amplitudes:
            return 6
        return 5 if self.fieldmap_fitted else 3

    def n_data(self, n_echoes: int) -> int:
        magnitudes = n_echoes if self.magnitude_echoes is None else min(self.magnitude_echoes, n_echoes)
        return magnitudes + 2 * (n_echoes - magnitudes)

    def residual_degrees(self, n_echoes: int) -> int:
        """Degrees of freedom m - p that the fit leaves a voxel's residual (0 or less: none)."""
        return self.n_data(n_echoes) - self.n_parameters()

    def view(self, signal: np.ndarray) -> np.ndarray:
        """The real data (..., m) of complex echoes (..., n_echoes) as this form of the fit sees them."""
        split = signal.shape[-1] if self.magnitude_echoes is None else self.magnitude_echoes
        return np.concatenate([np.abs(signal[..., :split]), signal[..., split:].real, signal[..., split:].imag],
                              axis=-1)


#: The bound of each form of the fit (`orvex.methods.fitting.MODELS`) and of the regularised method's
#: common-phase final fit (`separate` reports the bound of the amplitudes it used).
BOUND_MODELS = {"complex": BoundModel(0, magnitude_echoes=0, complex_amplitudes=True),
                "varpro": BoundModel(3, magnitude_echoes=0, complex_amplitudes=True),
                "mixed": BoundModel(2, magnitude_echoes=1, complex_amplitudes=False),
                "magnitude": BoundModel(1, magnitude_echoes=None, complex_amplitudes=False, fieldmap_fitted=False),
                "common_phase": BoundModel(4, magnitude_echoes=0, complex_amplitudes=False)}


def residual_energy(signals: np.ndarray, fitted_signal: np.ndarray, model: str = "complex") -> np.ndarray:
    """Per voxel, the squared residual of the data as the form of the fit `model` sees them: signals and
    fitted_signal (n, n_echoes) complex in one frame; returns (n,)."""
    bound = BOUND_MODELS[model]
    return np.sum((bound.view(signals) - bound.view(fitted_signal)) ** 2, axis=-1)


def cramer_rao_sd(water, fat, r2star, fieldmap, sigma: float, acquisition, fat_spectrum,
                  model: str = "complex", threads: int = 1) -> dict:
    """The sd maps of voxels (any common shape, amplitudes in the model's frame) for the form of the fit
    `model` (`BOUND_MODELS`): pdff_sd (percent points), r2star_sd (1/s) and fieldmap_sd (Hz); NaN where the
    information matrix is singular or an input is not finite, and the field map's NaN where the model does
    not fit it. Computed by the library (`orvex_cramer_rao_sd`) on `threads` threads (the maps do not depend
    on it); the caller's arrays are only read.

    Raises
    ------
    ValueError
        `model` unknown, the maps' shapes differ, `sigma` not finite and > 0, `threads` < 1.
    """
    if model not in BOUND_MODELS:
        raise ValueError(f"`model` must be one of {sorted(BOUND_MODELS)}, got {model!r}")
    shape = np.shape(r2star)
    for name, values in {"water": water, "fat": fat, "fieldmap": fieldmap}.items():
        if np.shape(values) != shape:
            raise ValueError(f"`{name}` must have the shape of `r2star` {shape}, got {np.shape(values)}")
    if not (np.isfinite(sigma) and sigma > 0):
        raise ValueError(f"`sigma` must be finite and > 0, got {sigma}")
    if int(threads) < 1:
        raise ValueError(f"`threads` must be >= 1, got {threads}")
    n_voxels = int(np.prod(shape, dtype=np.int64))
    out = {name: np.full(shape, np.nan) for name in ("pdff_sd", "r2star_sd", "fieldmap_sd")}
    if n_voxels == 0:
        return out
    water, fat = np.asarray(water, dtype=np.complex128).ravel(), np.asarray(fat, dtype=np.complex128).ravel()
    # the voxels as one (n, 1) plane; np.array copies, so the caller's arrays are never handed to the library
    planes = {"r2starmap": r2star, "fm": fieldmap, "mask": np.ones(n_voxels), "wat_r": water.real,
              "fat_r": fat.real, "wat_i": water.imag, "fat_i": fat.imag}
    maps = binding.whole_image_inputs({name: np.array(np.reshape(plane, (n_voxels, 1)), dtype=np.float64, order="F")
                                    for name, plane in planes.items()})
    record = binding.ImDataParams()
    record.te[:len(acquisition.te_s)] = [float(t) for t in acquisition.te_s]
    record.nTE, record.field_strength = len(acquisition.te_s), float(acquisition.field_strength_t)
    record.precession_clockwise, record.nx, record.ny = 1.0, n_voxels, 1
    algo = binding.algo_record(fat_spectrum.ppm, fat_spectrum.relative_amplitudes)
    planes_out = {name: np.empty((n_voxels, 1), order="F") for name in out}
    binding.call("orvex_cramer_rao_sd", BOUND_MODELS[model].code, record, algo, maps, float(sigma),
              *(binding.double_pointer(planes_out[name]) for name in out), int(threads))
    return {name: values.reshape(shape) for name, values in planes_out.items()}
