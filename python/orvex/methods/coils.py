"""Combining the images of several receive coils into one complex image per echo, preserving phase.

Coil c sees s_c(r, t_k) = C_c(r) m(r, t_k) + noise, with a complex sensitivity C_c that does not depend on
the echo. Any combination with echo-independent weights w(r),

    m'(r, t_k) = sum_c conj(w_c(r)) s_c(r, t_k) = (w(r)^H C(r)) m(r, t_k) + w(r)^H noise,

multiplies the true signal of every echo of a pixel by the same complex number, so the echo-to-echo
evolution that chemical-shift encoding measures (the field-map phase, the water-fat phase, the R2* decay)
is preserved exactly, whatever the weights. Water and fat of the combined image carry that common factor:
the fat fraction, R2* and field map are unchanged. What the weights decide is the signal-to-noise ratio
and whether the common factor's phase is smooth. (Root-sum-of-squares, by contrast, discards the phase.)

The weights are the matched filter of Roemer et al. (MRM 1990), w = C / ||C||, with the sensitivities
estimated from the data themselves, up to a per-pixel factor that does not matter:

1. A virtual reference coil: a = the dominant eigenvector of the slice's coil covariance sum_r s(r) s(r)^H
   at the first echo, and v(r) = a^H s(r, t_0), the signal of the coil combination that sees the most.
2. q_c(r) = s_c(r, t_0) conj(v(r)) = C_c(r) conj(a^H C(r)) |m(r, t_0)|^2: the object's phase cancels, and
   what remains is the sensitivity with the smooth phase of the virtual coil, weighted by the first echo's
   energy (bright pixels speak loudest, noise-only background hardly at all).
3. The coil maps q_c are smoothed with a Gaussian of `smoothing_px` pixels (sensitivities vary over many
   pixels, noise does not) and normalised per pixel: w(r) = q_s(r) / ||q_s(r)||.

With unit-norm weights and white noise of equal power in every coil (pre-whitened data), the combined noise
keeps the per-coil standard deviation, and the combined signal is ||C(r)|| m(r, t) up to the smooth phase
of the virtual coil. A pixel whose neighbourhood holds no signal at all is combined to 0. One coil is
returned unchanged (its weight is 1).

The slice is the unit: sensitivities are estimated in 2-D within each slice, so slices need not be
contiguous.
"""

from __future__ import annotations

import numpy as np
from scipy.ndimage import gaussian_filter

from ..core.blas import one_blas_thread
from ..core.checks import finite_real

# Gaussian width of the sensitivity smoothing, in pixels. Measured on the synthetic slice (64, 128 and 256
# pixels square) seen by eight coils whose Gaussian sensitivity profiles have a width of 0.3 of the field
# of view: the share of the optimal (true-sensitivity) SNR reached in the body, mean / 1st percentile, is
# 0.93 / 0.50 at 0.5 pixel and SNR 10 (noisy weights), 0.994 / 0.98 or better at 4 pixels for every size
# and SNR from 10 to 100, and falls again once the smoothing reaches the sensitivities' own scale (0.90 /
# 0.84 at 16 pixels on the 64-pixel slice).
DEFAULT_SMOOTHING_PX = 4.0


def _virtual_reference(first_echo: np.ndarray) -> np.ndarray:
    """Coil weights a (n_coils,) of the dominant eigenvector of the first echo's coil covariance, with its
    arbitrary phase fixed so that the virtual coil's image sum, sum_r a^H s(r), is real and positive (the
    combination then does not depend on the order of the coils or on the eigensolver's choice of phase)."""
    coils = first_echo.reshape(-1, first_echo.shape[-1])
    covariance = coils.T @ coils.conj()  # sum_r s(r) s(r)^H, element (c, d) = sum s_c conj(s_d)
    _, vectors = np.linalg.eigh(covariance)
    dominant = vectors[:, -1]  # eigenvalues ascend
    image_sum = np.sum(coils @ dominant.conj())
    return dominant * np.exp(1j * np.angle(image_sum))


def sensitivity_weights(first_echo: np.ndarray, smoothing_px: float = DEFAULT_SMOOTHING_PX) -> np.ndarray:
    """Unit-norm combination weights w (nx, ny, n_coils) from the first echo's coil images (nx, ny, n_coils)."""
    reference = first_echo @ _virtual_reference(first_echo).conj()  # v(r) = a^H s(r) = sum_c conj(a_c) s_c(r)
    maps = first_echo * reference.conj()[:, :, None]
    smoothed = np.empty_like(maps)
    for coil in range(maps.shape[-1]):
        plane = maps[:, :, coil]
        smoothed[:, :, coil].real = gaussian_filter(plane.real, smoothing_px, mode="nearest")
        smoothed[:, :, coil].imag = gaussian_filter(plane.imag, smoothing_px, mode="nearest")
    norm = np.sqrt(np.sum(smoothed.real ** 2 + smoothed.imag ** 2, axis=-1, keepdims=True))
    return np.divide(smoothed, norm, out=np.zeros_like(smoothed), where=norm > 0)


@one_blas_thread
def combine_slice(images: np.ndarray, smoothing_px: float = DEFAULT_SMOOTHING_PX) -> np.ndarray:
    """Complex (nx, ny, n_echoes) images of one slice from its coil images (nx, ny, n_coils, n_echoes).
    One coil gives a view of the slice in its own precision (complex64 or complex128: the methods read
    either, converting block by block); several are combined in double precision."""
    if images.shape[2] == 1:  # a view: the slice may be hundreds of MiB
        single = images[:, :, 0]
        return single if single.dtype in (np.complex64, np.complex128) else single.astype(np.complex128)
    data = np.asarray(images, dtype=np.complex128)
    weights = sensitivity_weights(data[:, :, :, 0], smoothing_px)
    return np.einsum("xyc,xyce->xye", weights.conj(), data)


class CombinedSlices:
    """The coil-combined slices (nx, ny, n_echoes) of an `orvex.volumes` echo volume, `combine_slice` of
    each, as a sequence. With one coil a slice is made when it is asked for and not kept (a view of
    double-precision input, else one slice in double precision), so that single-precision input is never
    widened as a whole; several coils are combined once each and kept, since combining costs more than
    keeping the result."""

    def __init__(self, volume):
        self._volume = volume
        self._kept = {} if volume.data.shape[3] > 1 else None

    def __len__(self) -> int:
        return self._volume.n_slices

    def __getitem__(self, z: int) -> np.ndarray:
        if not 0 <= z < len(self):
            raise IndexError(z)
        if self._kept is None:
            return combine_slice(self._volume.data[:, :, z])
        if z not in self._kept:
            self._kept[z] = combine_slice(self._volume.data[:, :, z])
        return self._kept[z]

    def __iter__(self):
        return (self[z] for z in range(len(self)))


def combine_coils(images, coil_axis: int = -2, *, smoothing_px: float = DEFAULT_SMOOTHING_PX) -> np.ndarray:
    """Combine multi-coil echo images into one complex image per echo, preserving the echo phases.

    Parameters
    ----------
    images : array_like, complex
        Shape (nx, ny, n_coils, n_echoes) or (nx, ny, nz, n_coils, n_echoes) with the coils on `coil_axis`
        (any axis but x, y and the echoes; the default -2 is the ISMRM 2012 challenge layout).
    coil_axis : int, default -2
        The axis of the coils, as numpy counts axes. Default -2: the layout of the ISMRM 2012 challenge
        files and of `orvex.io.Dataset` with several coils, echoes last and coils just before.
    smoothing_px : float, default 4
        Gaussian width (standard deviation, pixels) of the sensitivity smoothing; positive and finite.
        Default 4: sensitivities vary slowly, and 4 pixels keeps the combined SNR within 1 % of the optimum
        while narrower widths let noise into the weights (docs/accuracy.md, "Defaults of separate").

    Returns
    -------
    numpy.ndarray, complex128, shape (nx, ny, n_echoes) or (nx, ny, nz, n_echoes)
        m'(r, t) = w(r)^H s(r, t) with the unit-norm matched-filter weights of the module's description:
        every echo of a pixel is the true signal times the same complex factor.

    Raises
    ------
    TypeError, ValueError
        An argument has the wrong type, layout or value; the message names it.
    """
    from .volumes import echo_volume

    smoothing = finite_real(smoothing_px, "smoothing_px")
    if not smoothing > 0:
        raise ValueError(f"`smoothing_px` must be positive, got {smoothing}")
    volume = echo_volume(images, coil_axis)
    combined = np.stack([combine_slice(volume.data[:, :, z], smoothing) for z in range(volume.n_slices)],
                        axis=2).astype(np.complex128, copy=False)
    return combined if volume.is_volume else combined[:, :, 0]

