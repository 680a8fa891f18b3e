"""A synthetic abdominal slice with known water, fat, R2* and field map (seeded, reproducible).

The slice is an elliptical body with a rim of subcutaneous fat around muscle, a liver with three inserts of
higher fat fraction, an iron-loaded spleen (high R2*) and a vertebral body of bone marrow near 55 % fat.
Every tissue has a proton density rho, a fat fraction eta and an R2*; its water and fat amplitudes are
W = rho (1 - eta) e^{i phi} and F = rho eta e^{i phi} with one smooth receive phase phi. The field map is a
smooth polynomial centred at 120 Hz (far from 0 Hz, as after imperfect shimming) that spans about 40 to
240 Hz over the body.

The images are generated with the library's signal model (`orvex.model.echo_signal`, fat basis from the
spectrum at 42.58 MHz/T) plus complex white Gaussian noise. SNR is the signal of unit proton density at
echo time 0 over the noise standard deviation of each of the real and imaginary parts.

Protocols (`PROTOCOLS`):
    "3t_6echo"   (default) 3 T, 6 echoes, TE = 1.2 ms + k * 1.0 ms: a typical 3 T confounder-corrected
                 protocol whose echo spacing samples the water-fat phase (434 Hz for the main fat peak)
                 at about 156 degrees per echo.
    "1.5t_3echo" 1.5 T, 3 echoes, TE = 1.6 ms + k * 1.6 ms: about 125 degrees of water-fat phase per echo
                 (217 Hz), the minimal 3-point acquisition.

Array convention: maps have shape (nx, ny) indexed [x, y]; images have shape (nx, ny, n_echoes).
"""

from __future__ import annotations

from dataclasses import dataclass
from types import MappingProxyType

import numpy as np

from ..core import model
from ..core.acquisition import Acquisition, FatSpectrum, as_fat_spectrum
from ..core.checks import finite_real

PROTOCOLS = MappingProxyType({
    "3t_6echo": Acquisition.uniform(6, first_te_s=1.2e-3, echo_spacing_s=1.0e-3, field_strength_t=3.0),
    "1.5t_3echo": Acquisition.uniform(3, first_te_s=1.6e-3, echo_spacing_s=1.6e-3, field_strength_t=1.5),
})

FIELDMAP_CENTRE_HZ = 120.0


@dataclass(frozen=True)
class _Tissue:
    name: str
    proton_density: float
    pdff_percent: float
    r2star_per_s: float


# Drawn in this order, each over the ones before it.
_TISSUES = (
    _Tissue("subcutaneous fat", 1.0, 92.0, 45.0),
    _Tissue("muscle", 0.7, 2.0, 35.0),
    _Tissue("liver", 0.9, 6.0, 45.0),
    _Tissue("liver insert 15%", 0.9, 15.0, 45.0),
    _Tissue("liver insert 30%", 0.9, 30.0, 45.0),
    _Tissue("liver insert 45%", 0.9, 45.0, 45.0),
    _Tissue("spleen (iron)", 0.8, 0.0, 250.0),
    _Tissue("bone marrow", 0.9, 55.0, 90.0),
)


@dataclass(frozen=True, eq=False)
class Truth:
    """The known maps of a synthetic slice, shape (nx, ny) each.

    Attributes
    ----------
    water, fat : complex128
        Amplitudes at echo time 0, in the frame of the images.
    r2star : float64, 1/s (0 outside the body)
    fieldmap : float64, Hz (defined everywhere)
    pdff : float64, percent (0 outside the body)
    mask : bool, the body
    regions : dict of str to bool arrays, one per tissue (disjoint)
    """

    water: np.ndarray
    fat: np.ndarray
    r2star: np.ndarray
    fieldmap: np.ndarray
    pdff: np.ndarray
    mask: np.ndarray
    regions: dict


@dataclass(frozen=True, eq=False)
class SyntheticSlice:
    """Images with their truth: `images` complex (nx, ny, n_echoes), `truth`, `acquisition`,
    `fat_spectrum` and the noise standard deviation `noise_sigma` per real and imaginary part."""

    images: np.ndarray
    truth: Truth
    acquisition: Acquisition
    fat_spectrum: FatSpectrum
    noise_sigma: float


def _tissue_masks(u: np.ndarray, v: np.ndarray) -> dict:
    def ellipse(cu, cv, ru, rv):
        return ((u - cu) / ru) ** 2 + ((v - cv) / rv) ** 2 <= 1.0

    body = ellipse(0.0, 0.0, 0.9, 0.7)
    return {
        "subcutaneous fat": body,
        "muscle": ellipse(0.0, 0.0, 0.8, 0.6),
        "liver": ellipse(-0.25, -0.05, 0.42, 0.35),
        "liver insert 15%": ellipse(-0.48, -0.05, 0.08, 0.08),
        "liver insert 30%": ellipse(-0.22, -0.22, 0.08, 0.08),
        "liver insert 45%": ellipse(-0.10, 0.12, 0.08, 0.08),
        "spleen (iron)": ellipse(0.5, -0.2, 0.15, 0.18),
        "bone marrow": ellipse(0.1, 0.42, 0.1, 0.1),
    }


def _shape(value) -> tuple[int, int]:
    try:
        nx, ny = (int(n) for n in value)
    except (TypeError, ValueError):
        raise TypeError(f"`shape` must be two integers (nx, ny), got {value!r}") from None
    if nx < 8 or ny < 8:
        raise ValueError(f"`shape` must be at least (8, 8) to draw the anatomy, got {(nx, ny)}")
    return nx, ny


def make_slice(shape=(128, 128), *, protocol="3t_6echo", snr: float = 30.0, seed: int = 0,
               fat=None) -> SyntheticSlice:
    """Generate the synthetic slice.

    Parameters
    ----------
    shape : (int, int), default (128, 128)
        (nx, ny), at least (8, 8).
    protocol : str or Acquisition, default "3t_6echo"
        A name from `PROTOCOLS` or any acquisition. With ``precession_clockwise=False`` the images are the
        complex conjugate of the model signal, as such a scanner delivers them (the truth's amplitudes are
        conjugated alike).
    snr : float, default 30
        Unit proton-density signal at echo time 0 over the noise standard deviation per real and
        imaginary part; ``numpy.inf`` gives noise-free images.
    seed : int, default 0
        Seed of the noise.
    fat : FatSpectrum or str, optional
        The fat spectrum of the simulation; default the six-peak spectrum.

    Returns
    -------
    SyntheticSlice
    """
    nx, ny = _shape(shape)
    if isinstance(protocol, Acquisition):
        acquisition = protocol
    elif protocol in PROTOCOLS:
        acquisition = PROTOCOLS[protocol]
    else:
        raise ValueError(f"`protocol` must be an Acquisition or one of {list(PROTOCOLS)}, got {protocol!r}")
    snr = finite_real(snr, "snr") if snr != np.inf else np.inf
    if not snr > 0:
        raise ValueError(f"`snr` must be positive, got {snr}")
    spectrum = as_fat_spectrum(fat)

    u = ((2.0 * np.arange(nx) + 1.0) / nx - 1.0)[:, None] * np.ones((1, ny))
    v = np.ones((nx, 1)) * ((2.0 * np.arange(ny) + 1.0) / ny - 1.0)[None, :]
    proton_density, fat_fraction, r2star = np.zeros((3, nx, ny))
    regions = {}
    covered = np.zeros((nx, ny), dtype=bool)
    masks = _tissue_masks(u, v)
    for tissue in reversed(_TISSUES):  # the last-drawn tissue owns its pixels
        region = masks[tissue.name] & ~covered
        covered |= region
        regions[tissue.name] = region
        proton_density[region] = tissue.proton_density
        fat_fraction[region] = tissue.pdff_percent / 100.0
        r2star[region] = tissue.r2star_per_s
    regions = {tissue.name: regions[tissue.name] for tissue in _TISSUES}

    receive_phase = 0.5 + 1.0 * u - 0.7 * v
    water = proton_density * (1.0 - fat_fraction) * np.exp(1j * receive_phase)
    fat_amplitude = proton_density * fat_fraction * np.exp(1j * receive_phase)
    fieldmap = FIELDMAP_CENTRE_HZ + 60.0 * u - 40.0 * v + 50.0 * u * u

    images = model.echo_signal(water, fat_amplitude, r2star, fieldmap, acquisition, spectrum)
    noise_sigma = 0.0 if snr == np.inf else 1.0 / snr
    if noise_sigma > 0:
        rng = np.random.default_rng(seed)
        images = images + noise_sigma * (rng.standard_normal(images.shape)
                                         + 1j * rng.standard_normal(images.shape))
    if not acquisition.precession_clockwise:
        images, water, fat_amplitude = images.conj(), water.conj(), fat_amplitude.conj()

    truth = Truth(water=water, fat=fat_amplitude, r2star=r2star, fieldmap=fieldmap,
                  pdff=100.0 * fat_fraction, mask=covered, regions=regions)
    return SyntheticSlice(images=images, truth=truth, acquisition=acquisition, fat_spectrum=spectrum,
                          noise_sigma=noise_sigma)
