"""Bipolar readouts: the phase difference between the echoes of the two gradient polarities.

A bipolar multi-echo readout reads the odd and the even echoes with opposite gradient polarity. Gradient
delays and eddy currents then shift the echoes of one polarity against those of the other in k-space, which
in the image is a phase that is constant plus linear along the readout axis, with opposite sign for the two
polarities. The data are modelled as

    d_k(x) = exp(i sigma_k theta(x)) s_k(x),   sigma_k = +1 for k = 0, 2, 4, ... and -1 otherwise,
    theta(x) = constant_rad + slope_rad_per_voxel * x,

with s_k the water-fat signal of `orvex.model`, k counted from 0 and x the voxel index (from 0) along the
readout axis. Only the difference between the polarities is measurable (a phase common to all echoes
belongs to the amplitudes); theta is half of it. `BipolarCorrection.apply` removes it before the separation
and the fit. (A small amplitude difference between the polarities is not estimated: from magnitudes it
cannot be told from the magnitude beat of voxels that mix water and fat, docs/accuracy.md.)

Estimator (3 or more equally spaced echoes). For every echo triple (k - 1, k, k + 1),

    z_k = d_k^2 conj(d_(k-1)) conj(d_(k+1))

cancels the field map's phase and the R2* decay (2 t_k - t_(k-1) - t_(k+1) = 0) and carries 4 sigma_k theta
plus a phase of the voxel's own water-fat mixture. Summed with the sign of the middle echo, y = sum_k
z_k^(sigma_k) (z^(-1) read as conj(z)) has the phase 4 theta + phi(eta) for a voxel of fat fraction eta
(water and fat in phase), phi known from the fat spectrum and the echo times: 0 for water. So that fat is
not taken for a bipolar error, each voxel is compared with the hypotheses eta = 0, 2, ..., 100 %: the
magnitude features m_k = log|d_k^2 / (d_(k-1) d_(k+1))| (free of the field, the decay and theta) pick the
few fractions whose own features they match, and the voxel counts for the line theta through a narrow
periodic kernel K at the best of them:

    J(c, s) = sum_v w_v max_eta L_v(eta) K(arg y_v - 4 (c + s x_v) - phi(eta)),

with weights w_v = |y_v| / E_v (E_v the voxel's echo energy) over voxels brighter than a tenth of the
slice's 99th percentile. The slope along each in-plane axis comes first, from the phase of sum y(x + 1)
conj(y(x)) over neighbours (wrap-free; within a tissue the mixture's phase does not change and drops out);
the axis with the larger slope is the readout unless it is stated. J is then maximised over c on a grid of
256 values, and c and s are polished together by reweighted least squares on the voxels' matched phases.
With 3 echoes there is one triple per voxel and its magnitude hardly tells the fat fraction: the estimate
then rests on regions of nearly pure water or fat, and is unreliable where most tissue mixes them
(docs/accuracy.md).

theta is determined modulo pi / 2: adding pi / 2 multiplies the echoes by (-1)^k and a common phase, which
the field map absorbs as a shift of half its aliasing period, 1 / (2 dTE). The constant is reported in
(-pi/4, pi/4]; where the true one lies outside, water, fat, R2* and PDFF are the same and only the field
map differs by 1 / (2 dTE).

Detection (`evidence`): the RMS of the estimated theta over the weighted voxels, folded to the branch
nearest 0 (rad). Clean monopolar data of 4 or more echoes give at most about 0.02 rad (mixed voxels), the
bipolar errors met in practice several tenths. `LOOKS_BIPOLAR_RAD` is the threshold; 3-echo data are not
judged, because their mixed tissue alone reaches it (docs/accuracy.md, "Bipolar readouts").
"""

from __future__ import annotations

import logging
from dataclasses import dataclass, replace
from typing import Optional

import numpy as np

from . import model, precession
from .acquisition import BIPOLAR, Acquisition, FatSpectrum

logger = logging.getLogger(__name__)

#: Echo triples need at least three echoes.
MIN_ECHOES = 3
#: Echo spacings may differ by this fraction of their mean: the triples cancel the field map only for
#: equally spaced echoes (a 1 % difference leaves 2 pi fm * 0.01 dTE, 0.6 degrees at 100 Hz and 1.6 ms).
SPACING_TOLERANCE = 0.01
#: The RMS alternating phase (rad) above which data of 4 or more echoes look bipolar (`evidence`).
LOOKS_BIPOLAR_RAD = 0.05
#: Fewest echoes the detection judges.
DETECTION_MIN_ECHOES = 4
# Voxels taking part: echo energy above this share of the 99th percentile of the slice's energies.
_BRIGHT_SHARE = 0.1
# Width of the kernel K in the phase 4 theta (rad): about 0.04 rad of theta.
_KERNEL_WIDTH = 0.15
_FEATURE_WIDTH = 0.1  # of the magnitude features (log units)
_FAT_FRACTIONS = 51  # hypotheses 0, 2, ..., 100 % fat
_CANDIDATES = 3  # hypotheses kept per voxel, by their magnitude features
_CONSTANT_STEPS = 256  # grid of 4 c over one turn
_MAX_VOXELS = 20000


def polarity_signs(n_echoes: int) -> np.ndarray:
    """sigma_k: +1 for the echoes of the first polarity (k = 0, 2, ...), -1 for the second."""
    return np.where(np.arange(n_echoes) % 2 == 0, 1.0, -1.0)


@dataclass(frozen=True)
class BipolarCorrection:
    """The polarity difference estimated from the data (module description) and removed before fitting.

    Attributes
    ----------
    constant_rad, slope_rad_per_voxel : float
        theta(x) = constant_rad + slope_rad_per_voxel * x, x the voxel index from 0 along `axis`; the echoes
        of the first polarity carried exp(+i theta), those of the second exp(-i theta).
    axis : int
        The image axis (0: x, 1: y) along which the readout runs.
    axis_estimated : bool
        True when the data chose the axis (no readout axis stated).
    n_voxels : int
        Voxels that took part in the estimate.
    note : str
        One sentence for a person.
    """

    constant_rad: float
    slope_rad_per_voxel: float
    axis: int
    axis_estimated: bool
    n_voxels: int
    note: str = ""

    def theta(self, shape: tuple) -> np.ndarray:
        """theta (rad) on an (nx, ny) grid."""
        position = np.arange(shape[self.axis], dtype=np.float64)
        line = self.constant_rad + self.slope_rad_per_voxel * position
        return np.broadcast_to(line[:, None] if self.axis == 0 else line[None, :], tuple(shape[:2]))

    def apply(self, images: np.ndarray) -> np.ndarray:
        """(nx, ny, n_echoes) images with the polarity difference removed (a new array)."""
        return remove(images, self.theta(images.shape))

    def as_record(self) -> dict:
        return {"constant_rad": self.constant_rad, "slope_rad_per_voxel": self.slope_rad_per_voxel,
                "axis": self.axis, "axis_estimated": self.axis_estimated, "n_voxels": self.n_voxels, "note": self.note}


def remove(images: np.ndarray, theta: np.ndarray) -> np.ndarray:
    """Images (..., n_echoes) times exp(-i sigma_k theta), theta (rad) of the images' spatial shape."""
    sigma = polarity_signs(images.shape[-1])
    return images * np.exp(-1j * np.asarray(theta)[..., None] * sigma)


def add(images: np.ndarray, theta: np.ndarray) -> np.ndarray:
    """The inverse of `remove`: what a bipolar readout makes of monopolar images (for tests and measurements)."""
    sigma = polarity_signs(images.shape[-1])
    return images * np.exp(1j * np.asarray(theta)[..., None] * sigma)


def check_acquisition(acquisition: Acquisition, name: str = "acquisition") -> None:
    """`ValueError` unless the acquisition allows the estimate: 3 or more equally spaced echoes."""
    te = np.asarray(acquisition.te_s)
    if te.size < MIN_ECHOES:
        raise ValueError(f"`{name}` has {te.size} echoes; readout 'bipolar' needs at least {MIN_ECHOES}: the "
                         "polarity difference is told from the field map only by echo triples (give readout "
                         "'monopolar' to separate without the correction)")
    if not equally_spaced(te):
        raise ValueError(f"`{name}` has unequally spaced echoes {[round(t * 1e3, 4) for t in te]} ms; readout "
                         "'bipolar' needs equally spaced echoes, as bipolar readouts produce them")


def equally_spaced(te_s) -> bool:
    spacing = np.diff(np.asarray(te_s, dtype=np.float64))
    return spacing.size >= 1 and spacing.min() > 0 and \
        np.ptp(spacing) <= SPACING_TOLERANCE * float(np.mean(spacing))


# ----------------------------------------------------------------------------------------------------------
# The triple statistic


def _triples(images: np.ndarray) -> tuple:
    """(y, m, energy) of every voxel of (..., n_echoes) images: the signed triple sum y, the per-triple
    log-magnitude features m_k = -sigma_k log|d_k^2 / (d_(k-1) d_(k+1))| / 2 (log a for pure species whose
    decay cancels) and the echo energy (module description)."""
    sigma = polarity_signs(images.shape[-1])
    middle, before, after = images[..., 1:-1], images[..., :-2], images[..., 2:]
    z = middle * middle * np.conj(before) * np.conj(after)
    y = np.sum(np.where(sigma[1:-1] > 0, z, np.conj(z)), axis=-1)
    energy = np.sum(np.abs(images) ** 2, axis=-1)
    with np.errstate(divide="ignore", invalid="ignore"):
        log_magnitude = 2 * np.log(np.abs(middle)) - np.log(np.abs(before)) - np.log(np.abs(after))
    return y, -sigma[1:-1] * log_magnitude / 2.0, energy


@dataclass(frozen=True)
class _Hypotheses:
    """The triple statistic of noise-free voxels of fat fraction 0..1 (water and fat in phase): phase
    (rad) and magnitude features, for the acquisition and spectrum in the data's sense."""

    phase: np.ndarray  # (n,)
    features: np.ndarray  # (n, n_echoes - 2)

    @classmethod
    def of(cls, acquisition: Acquisition, fat_spectrum: FatSpectrum) -> "_Hypotheses":
        c = model.fat_basis(acquisition, fat_spectrum)
        if acquisition.precession_clockwise is False:
            c = np.conj(c)  # as the data deliver it
        fraction = np.linspace(0.0, 1.0, _FAT_FRACTIONS)[:, None]
        y, features, _ = _triples((1.0 - fraction) + fraction * c[None, :])
        return cls(np.angle(y), features)


@dataclass
class _Sample:
    """The voxels of the images that take part: their phase, weight, features and positions along x and y,
    and the neighbour sums of y along both axes."""

    phase: np.ndarray
    weight: np.ndarray
    features: np.ndarray
    position: np.ndarray  # (n, 2)
    gradients: np.ndarray  # (2,) complex

    @classmethod
    def of(cls, slices: list) -> "_Sample":
        parts, gradients = [], np.zeros(2, complex)
        for images in slices:
            y, features, energy = _triples(np.asarray(images, dtype=np.complex128))
            finite = np.isfinite(energy) & np.all(np.isfinite(features), axis=-1)
            if not finite.any():
                continue
            bright = finite & (energy > _BRIGHT_SHARE * np.percentile(energy[finite], 99)) & (np.abs(y) > 0)
            weight = np.where(bright, np.abs(y) / np.where(bright, energy, 1.0), 0.0)
            weighted = np.where(bright, y / np.where(bright, np.abs(y), 1.0), 0.0) * weight
            gradients += [np.sum(weighted[1:] * np.conj(weighted[:-1])),
                          np.sum(weighted[:, 1:] * np.conj(weighted[:, :-1]))]
            where = np.nonzero(bright)
            parts.append((np.angle(y[where]), weight[where], features[where],
                          np.stack(where, axis=1).astype(np.float64)))
        if not parts:
            return cls(np.zeros(0), np.zeros(0), np.zeros((0, 1)), np.zeros((0, 2)), gradients)
        phase, weight, features, position = (np.concatenate(column) for column in zip(*parts))
        keep = slice(None, None, max(1, phase.size // _MAX_VOXELS))  # evenly thinned
        return cls(phase[keep], weight[keep], features[keep], position[keep], gradients)

    @property
    def size(self) -> int:
        return self.phase.size


def _kernel(angle: np.ndarray) -> np.ndarray:
    """exp((cos a - 1) / w^2): 1 at a = 0, falling to a few percent 2.5 w away, periodic."""
    return np.exp((np.cos(angle) - 1.0) / _KERNEL_WIDTH ** 2)


def _candidates(sample: _Sample, hypotheses: _Hypotheses) -> tuple:
    """(phase offsets, magnitude weights), each (n, _CANDIDATES): the fat fractions whose magnitude
    features the voxel's match best."""
    difference = sample.features[:, None, :] - hypotheses.features[None, :, :]
    likeness = np.exp(-np.mean(difference ** 2, axis=-1) / (2 * _FEATURE_WIDTH ** 2))
    best = np.argsort(-likeness, axis=1)[:, :_CANDIDATES]
    return hypotheses.phase[best], np.take_along_axis(likeness, best, axis=1)


def _score(sample: _Sample, candidates: tuple, constant: np.ndarray, slope: float, axis: int) -> np.ndarray:
    """J of each constant (m,) at `slope` (module description)."""
    offsets, likeness = candidates
    base = sample.phase - 4.0 * slope * sample.position[:, axis]
    best = np.zeros((sample.size, np.size(constant)))
    for j in range(offsets.shape[1]):
        angle = base[:, None] - offsets[:, j, None] - 4.0 * np.asarray(constant)[None, :]
        best = np.maximum(best, _kernel(angle) * likeness[:, j, None])
    return sample.weight @ best


def _best_constant(sample: _Sample, candidates: tuple, slope: float, axis: int) -> float:
    """The constant in (-pi/4, pi/4] maximising J on a grid."""
    step = np.pi / 2 / _CONSTANT_STEPS
    grid = (np.arange(_CONSTANT_STEPS) - _CONSTANT_STEPS // 2 + 1) * step
    return float(grid[int(np.argmax(_score(sample, candidates, grid, slope, axis)))])


def _polished(sample: _Sample, candidates: tuple, constant: float, slope: float, axis: int) -> tuple:
    """(constant, slope) refined together: each voxel votes with its kernel weight under the candidate it
    matches best, and the line is the weighted least-squares fit of the votes' phases (a few rounds)."""
    offsets, likeness = candidates
    position = sample.position[:, axis]
    centre = float(np.average(position, weights=sample.weight))
    u = position - centre
    design = 4.0 * np.stack([np.ones_like(u), u], axis=1)
    for _ in range(10):
        angle = np.angle(np.exp(1j * (sample.phase[:, None] - offsets - 4.0 * (constant + slope * position)[:, None])))
        matched = _kernel(angle) * likeness
        pick = np.argmax(matched, axis=1)[:, None]
        vote = sample.weight * np.take_along_axis(matched, pick, axis=1)[:, 0]
        residual = np.take_along_axis(angle, pick, axis=1)[:, 0]
        normal = design.T @ (design * vote[:, None])
        if vote.sum() <= 0 or np.linalg.cond(normal) > 1e12:
            break
        step = np.linalg.solve(normal, design.T @ (vote * residual))
        constant, slope = constant + step[0] - step[1] * centre, slope + step[1]
        if np.max(np.abs(step)) < 1e-7:
            break
    return constant, slope


def estimate(slices: list, acquisition: Acquisition, fat_spectrum: FatSpectrum,
             axis: Optional[int] = None) -> BipolarCorrection:
    """The polarity difference of images, one (nx, ny, n_echoes) array per slice (coils combined, as
    delivered), for an acquisition of at least 3 equally spaced echoes (`check_acquisition`); `axis` the
    readout axis (0 or 1), or None to choose it from the data (module description)."""
    check_acquisition(acquisition)
    sample = _Sample.of(slices)
    estimated_axis = axis is None
    if sample.size == 0:
        return BipolarCorrection(0.0, 0.0, 0 if axis is None else axis, estimated_axis, 0,
                                 note="bipolar readout: no voxel with signal, nothing corrected")
    hypotheses = _Hypotheses.of(acquisition, fat_spectrum)
    slopes = np.angle(sample.gradients) / 4.0
    if estimated_axis:
        axis = int(np.argmax(np.abs(slopes)))
    slope = float(slopes[axis])
    candidates = _candidates(sample, hypotheses)
    constant = _best_constant(sample, candidates, slope, axis)
    constant, slope = _polished(sample, candidates, constant, slope, axis)
    constant = float(np.angle(np.exp(4j * constant)) / 4.0)  # the branch in (-pi/4, pi/4]
    slope = float(slope)
    note = (f"bipolar readout: polarity phase theta = {constant:+.3f} rad {slope:+.4f} rad/voxel along axis "
            f"{axis} ({'axis estimated' if estimated_axis else 'axis as stated'}), from {sample.size} voxels; "
            "removed before fitting")
    return BipolarCorrection(constant, slope, axis, estimated_axis, sample.size, note)


# ----------------------------------------------------------------------------------------------------------
# Detection


@dataclass(frozen=True)
class BipolarEvidence:
    """What images say about a bipolar readout: the RMS alternating phase (rad) over the weighted voxels of
    the estimate folded to the branch nearest 0, and the estimate itself."""

    rms_rad: float
    estimate: Optional[BipolarCorrection]

    @property
    def looks_bipolar(self) -> bool:
        return bool(np.isfinite(self.rms_rad) and self.rms_rad > LOOKS_BIPOLAR_RAD)


def evidence(slices: list, acquisition: Acquisition, fat_spectrum: FatSpectrum) -> BipolarEvidence:
    """`BipolarEvidence` of images (one (nx, ny, n_echoes) array per slice); NaN for acquisitions it does
    not judge (fewer than `DETECTION_MIN_ECHOES` or unequally spaced echoes)."""
    if acquisition.n_echoes < DETECTION_MIN_ECHOES or not equally_spaced(acquisition.te_s):
        return BipolarEvidence(float("nan"), None)
    found = estimate(slices, acquisition, fat_spectrum)
    if found.n_voxels == 0:
        return BipolarEvidence(float("nan"), found)
    sample = _Sample.of(slices)  # the same voxels as the estimate's
    theta = found.constant_rad + found.slope_rad_per_voxel * sample.position[:, found.axis]
    folded = np.angle(np.exp(4j * theta)) / 4.0
    rms = float(np.sqrt(np.average(folded ** 2, weights=sample.weight)))
    return BipolarEvidence(rms, found)


def resolve(volume, acquisition: Acquisition, fat_spectrum: FatSpectrum) -> tuple:
    """(acquisition with a definite sense of precession, PrecessionDecision, BipolarCorrection or None) for
    an `orvex.volumes` echo volume, decided on the slices of `precession.sample_slices`.

    A bipolar readout: the polarity difference is estimated (in the stated sense, or as given when the sense
    is left to the data) and the sense is decided on the corrected slices; a sense the data decide other
    than assumed is followed by a new estimate in it. A monopolar readout: the sense is decided as usual,
    and data that look bipolar (`evidence`) raise a warning that names the option."""
    slices = precession.sample_slices(volume)
    requested = precession.AUTO if acquisition.precession_auto else acquisition.precession_clockwise
    if acquisition.readout != BIPOLAR:
        decision = precession.decide(slices, acquisition, fat_spectrum, requested)
        acquisition = replace(acquisition, precession_clockwise=decision.clockwise)
        _warn_if_bipolar(slices, acquisition, fat_spectrum)
        return acquisition, decision, None
    check_acquisition(acquisition)
    assumed = True if acquisition.precession_auto else acquisition.precession_clockwise
    correction = estimate(slices, replace(acquisition, precession_clockwise=assumed), fat_spectrum,
                          acquisition.readout_axis)
    decision = precession.decide([correction.apply(images) for images in slices], acquisition, fat_spectrum,
                                 requested)
    acquisition = replace(acquisition, precession_clockwise=decision.clockwise)
    if decision.clockwise != assumed:
        correction = estimate(slices, acquisition, fat_spectrum, acquisition.readout_axis)
    logger.info(correction.note)
    return acquisition, decision, correction


def _warn_if_bipolar(slices: list, acquisition: Acquisition, fat_spectrum: FatSpectrum) -> None:
    found = evidence(slices, acquisition, fat_spectrum)
    if found.looks_bipolar:
        logger.warning(
            "the data look bipolar: odd and even echoes differ by an alternating phase of %.2f rad RMS over %d "
            "voxels (monopolar data stay below %.2f rad); if odd and even echoes were read with opposite "
            "gradient polarity, state readout='bipolar' (command line: --readout bipolar) to estimate and "
            "remove it, otherwise water and fat may be mixed up", found.rms_rad, found.estimate.n_voxels,
            LOOKS_BIPOLAR_RAD)
