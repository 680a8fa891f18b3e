"""Bipolar readouts: the phase (and amplitude) difference between the echoes of the two gradient polarities.

A bipolar multi-echo readout reads the odd and the even echoes with opposite gradient polarity. Gradient
delays and eddy currents then shift the echoes of one polarity against those of the other in k-space, which
in the image is a phase that is constant plus linear along the readout axis, with opposite sign for the two
polarities; the receive chain may also scale one polarity slightly. The data are modelled as

    d_k(x) = a^[k odd] exp(i sigma_k theta(x)) s_k(x),   sigma_k = +1 for k = 0, 2, 4, ... and -1 otherwise,
    theta(x) = constant_rad + slope_rad_per_voxel * x,

with s_k the water-fat signal of `orvex.core.model`, k counted from 0, x the voxel index (from 0) along the
readout axis and a the amplitude ratio of the second polarity to the first. Only the difference between
the polarities is measurable (a phase common to all echoes belongs to the amplitudes); theta is half of it.
`BipolarCorrection.apply` removes both before the separation and the fit.

Estimator (3 or more equally spaced echoes), on up to 1200 bright voxels (echo energy above a tenth of the
slice's 99th percentile, evenly thinned):

1. Axis and first slope. For every echo triple, z_k = d_k^2 conj(d_(k-1)) conj(d_(k+1)) cancels the field
   map's phase and the R2* decay (2 t_k - t_(k-1) - t_(k+1) = 0) and carries 4 sigma_k theta plus a phase of
   the voxel's own water-fat mixture; y = sum_k z_k^(sigma_k) (z^(-1) read as conj(z)) carries 4 theta. The
   phase of sum y(x + 1) conj(y(x)) over neighbours is 4 times the slope along that axis (wrap-free; within
   a tissue the mixture's phase does not change and drops out). The axis with the larger slope is the
   readout unless it is stated.
2. The line. Fat must not be taken for a bipolar error, so every voxel is explained by the full model:
   R_v(theta) is its least-squares residual, after removing theta, of g_k e^(i phi) (W + F c_k) e^((-R2* +
   i 2 pi fm) t_k) with W and F real (water and fat share one phase, as they do within a voxel), minimised
   over phi, W and F exactly (the closed form of the regularised method's common-phase final fit, here in
   numpy: the larger eigenvalue of a 2 x 2 form) and over fm (one aliasing period) and R2* (0..400 1/s) on
   a grid, refined by local search with 3 echoes (their minimum is sharp: a grid alone makes R_v jump from
   theta to theta). Removing the wrong theta leaves an alternating phase that the fat of no fraction
   explains. R_v is tabulated over one branch of theta (each voxel scaled by its median), sum_v R_v(c + s
   x_v) is searched over a grid of c and of s about the triples' slope, and the best line is polished on
   R_v itself (parabolas, finer grids).
3. The amplitude ratio a (4 or more echoes; 1 with 3): the a in g_k (a on the second polarity's echoes)
   minimising sum_v R_v with the line removed, by parabolas in log a within +-15 %.

With 3 echoes each voxel has 6 real data for the 5 unknowns of the in-phase model: one datum per voxel
tells the line, and any other phase pattern with curvature over the three echoes (a first echo whose phase
is off, as eddy currents make it) reads as a bipolar phase of a quarter of its size; the estimate is
noisier than with more echoes (docs/accuracy.md).

theta is determined modulo pi / 2: adding pi / 2 multiplies the echoes by (-1)^k and a common phase, which
the field map absorbs as a shift of half its aliasing period, 1 / (2 dTE). The constant is reported in
(-pi/4, pi/4]; where the true one lies outside, water, fat, R2* and PDFF are the same and only the field
map differs by 1 / (2 dTE).

Detection (`evidence`): steps 1 and 2 on 300 voxels with one round of the polish, giving the RMS over the
voxels of theta folded to the branch nearest 0 (rad), and the likelihood ratio of that line against theta =
0. Data look bipolar when both are large: the RMS above `LOOKS_BIPOLAR_RAD` (an alternating phase of 0.05
rad already moves PDFF by more than 2 points in half the tissue) and the ratio above
`MIN_LIKELIHOOD_RATIO` (so that the noise of a dark or short acquisition, whose line wanders, raises no
warning; with 3 echoes the short search's line is often no better than none, and only a clear error
passes). Measured in docs/accuracy.md, "Bipolar readouts".
"""

from __future__ import annotations

import logging
from dataclasses import dataclass, replace
from typing import Optional

import numpy as np

from ..core import model
from ..core.acquisition import BIPOLAR, Acquisition, FatSpectrum
from . import sense

logger = logging.getLogger("orvex.bipolar")  # the name the documentation gives

#: Echo triples need at least three echoes.
MIN_ECHOES = 3
#: Echo spacings may differ by this fraction of their mean: the triples cancel the field map only for
#: equally spaced echoes (a 1 % difference leaves 2 pi fm * 0.01 dTE, 0.6 degrees at 100 Hz and 1.6 ms).
SPACING_TOLERANCE = 0.01
#: The RMS alternating phase (rad) above which data look bipolar (`evidence`).
LOOKS_BIPOLAR_RAD = 0.05
#: Fewest echoes for an estimate of the amplitude ratio, and the largest |log ratio| searched (about 15 %).
RATIO_MIN_ECHOES = 4
MAX_LOG_AMPLITUDE_RATIO = 0.15
#: The likelihood ratio (chi-squared, 2 degrees of freedom for monopolar data) that the line must also
#: exceed: noise alone reaches 50 with probability 1e-11, so low SNR alone raises no warning.
MIN_LIKELIHOOD_RATIO = 50.0
# Voxels taking part: echo energy above this share of the 99th percentile of the slice's energies.
_BRIGHT_SHARE = 0.1
_MAX_VOXELS = 1200
_THETA_STEPS = 32  # tabulated theta over one branch (pi / 2): 0.05 rad apart
# The table is made on this many voxels of the sample at most, evenly spread; the detection uses this
# many voxels in all (it needs the line to a hundredth of a radian only).
_TABLE_VOXELS, _DETECTION_VOXELS = 600, 300


@dataclass(frozen=True)
class _Grid:
    """Where the in-phase residual is minimised: field-map samples per aliasing period, R2* values (1/s),
    and the rounds of local search about the best of them (each halving the steps)."""

    field_steps: int
    r2star_per_s: np.ndarray
    refinements: int


# (to find the line, to polish it). With 3 echoes the in-phase model leaves one datum per voxel: its
# residual's minimum over field map and R2* is sharp, a grid alone misses it by more than theta changes it,
# and the grid is refined by local search. With more echoes the grid's miss is alike at every theta.
_GRIDS_THREE_ECHOES = (_Grid(32, np.linspace(0.0, 400.0, 5), 2), _Grid(32, np.linspace(0.0, 400.0, 9), 5))
_GRIDS = (_Grid(32, np.linspace(0.0, 400.0, 5), 0), _Grid(48, np.linspace(0.0, 400.0, 17), 0))


def _grids(acquisition: Acquisition) -> tuple:
    return _GRIDS_THREE_ECHOES if acquisition.n_echoes == MIN_ECHOES else _GRIDS
# Slopes searched about the triples' one: +-_SLOPE_SPAN_RAD of theta across the voxels, in 2 x _SLOPE_STEPS steps.
_SLOPE_SPAN_RAD, _SLOPE_STEPS = 0.4, 8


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
    amplitude_ratio : float
        Amplitude of the second polarity's echoes over the first's (1 with 3 echoes: not estimated).
    n_voxels : int
        Voxels that took part in the estimate.
    note : str
        One sentence for a person.
    """

    constant_rad: float
    slope_rad_per_voxel: float
    axis: int
    axis_estimated: bool
    amplitude_ratio: float
    n_voxels: int
    note: str = ""

    def theta(self, shape: tuple) -> np.ndarray:
        """theta (rad) on an (nx, ny) grid."""
        position = np.arange(shape[self.axis], dtype=np.float64)
        line = self.constant_rad + self.slope_rad_per_voxel * position
        return np.broadcast_to(line[:, None] if self.axis == 0 else line[None, :], tuple(shape[:2]))

    def apply(self, images: np.ndarray) -> np.ndarray:
        """(nx, ny, n_echoes) images with the polarity difference removed (a new array)."""
        return remove(images, self.theta(images.shape), self.amplitude_ratio)

    def as_record(self) -> dict:
        return {"constant_rad": self.constant_rad, "slope_rad_per_voxel": self.slope_rad_per_voxel,
                "axis": self.axis, "axis_estimated": self.axis_estimated,
                "amplitude_ratio": self.amplitude_ratio, "n_voxels": self.n_voxels, "note": self.note}


class CorrectedSlices:
    """A sequence of coil-combined slices (e.g. `coils.CombinedSlices`) with a correction applied to each
    slice as it is asked for; the corrected slice is not kept (one slice of working memory at a time)."""

    def __init__(self, slices, correction: BipolarCorrection):
        self._slices, self._correction = slices, correction

    def __len__(self) -> int:
        return len(self._slices)

    def __getitem__(self, z: int) -> np.ndarray:
        return self._correction.apply(self._slices[z])

    def __iter__(self):
        return (self[z] for z in range(len(self)))


def remove(images: np.ndarray, theta, amplitude_ratio=1.0) -> np.ndarray:
    """Images (..., n_echoes) times exp(-i sigma_k theta), the second polarity's echoes divided by the
    amplitude ratio; theta (rad) and the ratio scalars or of the images' spatial shape."""
    sigma = polarity_signs(images.shape[-1])
    gain = np.where(sigma > 0, 1.0, 1.0 / np.asarray(amplitude_ratio, dtype=np.float64)[..., None])
    return images * (np.exp(-1j * np.asarray(theta)[..., None] * sigma) * gain)


def add(images: np.ndarray, theta, amplitude_ratio=1.0) -> np.ndarray:
    """The inverse of `remove`: what a bipolar readout makes of monopolar images (for tests and measurements)."""
    return remove(images, -np.asarray(theta), 1.0 / np.asarray(amplitude_ratio, dtype=np.float64))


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


def _triple_sum(images: np.ndarray) -> np.ndarray:
    """y = sum_k z_k^(sigma_k) of every voxel of (..., n_echoes) images (module description)."""
    sigma = polarity_signs(images.shape[-1])
    middle, before, after = images[..., 1:-1], images[..., :-2], images[..., 2:]
    z = middle * middle * np.conj(before) * np.conj(after)
    return np.sum(np.where(sigma[1:-1] > 0, z, np.conj(z)), axis=-1)


@dataclass
class _Sample:
    """The bright voxels that take part (at most `_MAX_VOXELS`, evenly spread): their echoes and positions
    along x and y, and the neighbour sums of the triple statistic along both axes."""

    signals: np.ndarray  # (n, n_echoes)
    position: np.ndarray  # (n, 2)
    gradients: np.ndarray  # (2,) complex

    @classmethod
    def of(cls, slices: list) -> "_Sample":
        chosen, gradients = [], np.zeros(2, complex)
        for images in slices:
            images = np.asarray(images, dtype=np.complex128)
            y, energy = _triple_sum(images), np.sum(np.abs(images) ** 2, axis=-1)
            finite = np.isfinite(energy) & np.isfinite(y)
            if not finite.any():
                continue
            bright = finite & (energy > _BRIGHT_SHARE * np.percentile(energy[finite], 99)) & (np.abs(y) > 0)
            # unit phasors weighted by |y| / energy: bright voxels count by their energy, not its square
            weighted = np.where(bright, y / np.where(bright, energy, 1.0), 0.0)
            gradients += [np.sum(weighted[1:] * np.conj(weighted[:-1])),
                          np.sum(weighted[:, 1:] * np.conj(weighted[:, :-1]))]
            where = np.nonzero(bright)
            chosen.append((images[where], np.stack(where, axis=1).astype(np.float64)))
        if not chosen:
            return cls(np.zeros((0, 1), complex), np.zeros((0, 2)), gradients)
        signals, position = (np.concatenate(column) for column in zip(*chosen))
        keep = slice(None, None, max(1, -(-signals.shape[0] // _MAX_VOXELS)))
        return cls(signals[keep], position[keep], gradients)

    @property
    def size(self) -> int:
        return self.signals.shape[0]

    def thinned(self, count: int) -> "_Sample":
        """At most `count` of the voxels, evenly spread."""
        keep = slice(None, None, max(1, -(-self.size // count)))
        return _Sample(self.signals[keep], self.position[keep], self.gradients)


def _best_projection(q_water, q_fat, g_ww, g_wf, g_ff) -> np.ndarray:
    """max over phi of p^T G^-1 p with p = Re(e^(-i phi) q), q = (q_water, q_fat) the projections of the data
    on the water and fat bases and G = [[g_ww, g_wf], [g_wf, g_ff]] the real part of their Gram matrix: the
    larger eigenvalue of a 2 x 2 form in (cos phi, sin phi). Arrays broadcast."""
    det = g_ww * g_ff - g_wf ** 2

    def form(u_water, u_fat, v_water, v_fat):
        return (g_ff * u_water * v_water - g_wf * (u_water * v_fat + u_fat * v_water) + g_ww * u_fat * v_fat) / det

    real = form(q_water.real, q_fat.real, q_water.real, q_fat.real)
    imag = form(q_water.imag, q_fat.imag, q_water.imag, q_fat.imag)
    mixed = form(q_water.real, q_fat.real, q_water.imag, q_fat.imag)
    return 0.5 * (real + imag) + np.sqrt(0.25 * (real - imag) ** 2 + mixed ** 2)


def _in_phase_residual(signals: np.ndarray, acquisition: Acquisition, fat_spectrum: FatSpectrum,
                       theta: np.ndarray, grid: "_Grid", amplitude_ratio: float = 1.0) -> np.ndarray:
    """R_v(theta) (n, m): each voxel's least-squares residual, after removing theta (n, m) rad, of the
    model g_k e^(i phi) (W + F c_k) e^((-R2* + i 2 pi fm) t_k) with W and F real (one phase) and g_k the
    amplitude ratio on the second polarity's echoes (1 on the first's), minimised over phi, W and F
    exactly, and over fm and R2* on `grid` (`grid.field_steps` over one aliasing period, `grid.r2star_per_s`)
    and then, with `grid.refinements`, by shrinking 3 x 3 searches about the best grid point (3 echoes make
    the residual's minimum sharp, and a grid alone makes R_v jump from theta to theta); signals (n, n_echoes)."""
    te = np.asarray(acquisition.te_s)
    c = model.fat_basis(acquisition, fat_spectrum)
    if acquisition.precession_clockwise is False:
        c = np.conj(c)  # the data's frame: the conjugate model (the field map's sign does not matter here)
    period = 1.0 / float(np.mean(np.diff(te)))
    field_step = period / grid.field_steps
    fields = np.arange(grid.field_steps) * field_step
    precession_phase = np.exp(-2j * np.pi * np.outer(te, fields))
    corrected = remove(signals[:, None, :], theta)  # unitary: the data's energy is kept
    energy = np.sum(np.abs(signals) ** 2, axis=-1)[:, None]
    gain = np.where(polarity_signs(te.size) > 0, 1.0, float(amplitude_ratio))
    best = np.full(theta.shape, np.inf)
    best_field, best_r2star = np.zeros(theta.shape), np.zeros(theta.shape)
    for r2star in grid.r2star_per_s:
        decay = gain * np.exp(-r2star * te)
        q_water = corrected @ (decay[:, None] * precession_phase)  # (n, m, fields)
        q_fat = corrected @ ((decay * np.conj(c))[:, None] * precession_phase)
        decay2 = decay ** 2
        residual = energy[..., None] - _best_projection(q_water, q_fat, decay2.sum(), float(np.real(decay2 @ c)),
                                                         float(decay2 @ np.abs(c) ** 2))
        pick = np.argmin(residual, axis=-1)
        value = np.take_along_axis(residual, pick[..., None], axis=-1)[..., 0]
        better = value < best
        best, best_field = np.where(better, value, best), np.where(better, fields[pick], best_field)
        best_r2star = np.where(better, r2star, best_r2star)
    r2star_step = float(np.diff(grid.r2star_per_s[:2])[0]) if grid.r2star_per_s.size > 1 else 0.0
    low, high = float(grid.r2star_per_s[0]), float(grid.r2star_per_s[-1])
    offsets = np.array([-1.0, 0.0, 1.0])
    d_field, d_r2star = (o.ravel() for o in np.meshgrid(offsets, offsets, indexing="ij"))
    for _ in range(grid.refinements):
        field_step, r2star_step = field_step / 2, r2star_step / 2
        trial_field = best_field[..., None] + field_step * d_field  # (n, m, 9)
        trial_r2star = np.clip(best_r2star[..., None] + r2star_step * d_r2star, low, high)
        basis = gain * np.exp((-trial_r2star - 2j * np.pi * trial_field)[..., None] * te)  # conjugated
        q_water = np.einsum("nmtk,nmk->nmt", basis, corrected)
        q_fat = np.einsum("nmtk,nmk->nmt", basis * np.conj(c), corrected)
        decay2 = np.abs(basis) ** 2
        residual = energy[..., None] - _best_projection(q_water, q_fat, decay2.sum(axis=-1),
                                                         np.real(decay2 @ c), decay2 @ np.abs(c) ** 2)
        pick = np.argmin(residual, axis=-1)[..., None]
        best = np.take_along_axis(residual, pick, axis=-1)[..., 0]
        best_field = np.take_along_axis(trial_field, pick, axis=-1)[..., 0]
        best_r2star = np.take_along_axis(trial_r2star, pick, axis=-1)[..., 0]
    return np.maximum(best, 0.0)


def _line(sample: _Sample, acquisition: Acquisition, fat_spectrum: FatSpectrum, axis: Optional[int],
          table_voxels: int, polish_spans: tuple, polish_rounds: int) -> tuple:
    """(constant, slope, axis) of the line theta minimising sum_v R_v(c + s x_v): the axis (unless given) and
    a first slope from the triples; R_v tabulated over one branch of theta on a coarse grid of field map and
    R2* (on at most `table_voxels` voxels), interpolated on a grid of (c, s) about that slope (0.025 rad
    steps of c); then refined on R_v itself on a fine grid by parabolas through 3 x 3 trials, `polish_rounds`
    times at each of `polish_spans` (in units of the table's step of theta, 0.05 rad)."""
    slopes = np.angle(sample.gradients) / 4.0
    if axis is None:
        axis = int(np.argmax(np.abs(slopes)))
    slope = float(slopes[axis])
    step = np.pi / 2 / _THETA_STEPS
    thetas = (np.arange(_THETA_STEPS) - _THETA_STEPS // 2) * step
    coarse = slice(None, None, max(1, -(-sample.size // table_voxels)))
    table = _in_phase_residual(sample.signals[coarse], acquisition, fat_spectrum,
                               np.broadcast_to(thetas, (sample.signals[coarse].shape[0], thetas.size)),
                               _grids(acquisition)[0])
    table /= np.maximum(np.median(table, axis=1, keepdims=True), 1e-300)  # each voxel by its own scale
    position = sample.position[:, axis]
    centre = 0.5 * (position.min() + position.max())
    u = position - centre
    slopes = slope + np.linspace(-1.0, 1.0, 2 * _SLOPE_STEPS + 1) * _SLOPE_SPAN_RAD / max(np.ptp(u), 1.0)
    constants = (np.arange(2 * _THETA_STEPS) - _THETA_STEPS) * (step / 2)

    def total(mid: np.ndarray, along: np.ndarray) -> np.ndarray:
        """sum_v of the tabulated R_v at theta = mid + along u_v (periodic linear interpolation)."""
        where = ((mid[:, None, None] + along[None, :, None] * u[coarse][None, None, :]) / step) % _THETA_STEPS
        low = np.floor(where).astype(int)
        share = where - low
        rows = np.arange(table.shape[0])[None, None, :]
        values = (1 - share) * table[rows, (low + _THETA_STEPS // 2) % _THETA_STEPS] + \
            share * table[rows, (low + 1 + _THETA_STEPS // 2) % _THETA_STEPS]
        return values.sum(axis=-1)

    scores = total(constants, slopes)
    best_mid, best_slope = np.unravel_index(np.argmin(scores), scores.shape)
    mid, slope = float(constants[best_mid]), float(slopes[best_slope])
    for span in np.asarray(polish_spans) * step:
        for _ in range(polish_rounds):
            mids = mid + span * np.array([-1.0, 0.0, 1.0])
            alongs = slope + span / max(np.ptp(u), 1.0) * np.array([-1.0, 0.0, 1.0])
            theta = (mids[:, None, None] + alongs[None, :, None] * u[None, None, :]).reshape(9, -1).T
            values = _in_phase_residual(sample.signals, acquisition, fat_spectrum, theta,
                                        _grids(acquisition)[1]).sum(axis=0).reshape(3, 3)
            mid = _parabola_minimum(mids, values[:, 1])
            slope = _parabola_minimum(alongs, values[1, :])
    return mid - slope * centre, slope, axis


def _parabola_minimum(points: np.ndarray, values: np.ndarray) -> float:
    """The vertex of the parabola through three equally spaced points, kept within them."""
    curvature = values[0] - 2 * values[1] + values[2]
    if not curvature > 0:
        return float(points[np.argmin(values)])
    shift = 0.5 * (values[0] - values[2]) / curvature
    return float(points[1] + np.clip(shift, -1.0, 1.0) * (points[1] - points[0]))


def _amplitude_ratio(sample: _Sample, acquisition: Acquisition, fat_spectrum: FatSpectrum,
                     theta: np.ndarray) -> float:
    """The amplitude ratio minimising sum_v R_v with the line theta_v (n,) removed: parabolas in log ratio
    through 3 trials, shrinking, within +-`MAX_LOG_AMPLITUDE_RATIO`."""
    log_ratio, grid = 0.0, _grids(acquisition)[1]
    for span in (MAX_LOG_AMPLITUDE_RATIO / 2, MAX_LOG_AMPLITUDE_RATIO / 8, MAX_LOG_AMPLITUDE_RATIO / 32):
        trials = log_ratio + span * np.array([-1.0, 0.0, 1.0])
        values = np.array([_in_phase_residual(sample.signals, acquisition, fat_spectrum, theta[:, None], grid,
                                              np.exp(trial)).sum() for trial in trials])
        log_ratio = float(np.clip(_parabola_minimum(trials, values), -MAX_LOG_AMPLITUDE_RATIO,
                                  MAX_LOG_AMPLITUDE_RATIO))
    return float(np.exp(log_ratio))


def estimate(slices: list, acquisition: Acquisition, fat_spectrum: FatSpectrum,
             axis: Optional[int] = None) -> BipolarCorrection:
    """The polarity difference of images, one (nx, ny, n_echoes) array per slice (coils combined, as
    delivered), for an acquisition of at least 3 equally spaced echoes (`check_acquisition`); `axis` the
    readout axis (0 or 1), or None to choose it from the data (module description)."""
    check_acquisition(acquisition)
    sample = _Sample.of(slices)
    estimated_axis = axis is None
    if sample.size == 0:
        return BipolarCorrection(0.0, 0.0, 0 if axis is None else axis, estimated_axis, 1.0, 0,
                                 note="bipolar readout: no voxel with signal, nothing corrected")
    constant, slope, axis = _line(sample, acquisition, fat_spectrum, axis, _TABLE_VOXELS, (1.0, 0.25), 2)
    ratio = 1.0
    if acquisition.n_echoes >= RATIO_MIN_ECHOES:
        ratio = _amplitude_ratio(sample, acquisition, fat_spectrum, constant + slope * sample.position[:, axis])
    constant = float(np.angle(np.exp(4j * constant)) / 4.0)  # the branch in (-pi/4, pi/4]
    note = (f"bipolar readout: polarity phase theta = {constant:+.3f} rad {slope:+.4f} rad/voxel along axis "
            f"{axis} ({'axis estimated' if estimated_axis else 'axis as stated'}), amplitude ratio {ratio:.3f}, "
            f"from {sample.size} voxels; removed before fitting")
    return BipolarCorrection(constant, float(slope), axis, estimated_axis, ratio, sample.size, note)


# ----------------------------------------------------------------------------------------------------------
# Detection


@dataclass(frozen=True)
class BipolarEvidence:
    """What images say about a bipolar readout: the RMS over the voxels of the line theta fitted to them,
    folded to the branch nearest 0 (rad); the likelihood ratio of that line against theta = 0, (J(0) -
    J(line)) / sigma^2 with sigma^2 = J(line) / (degrees of freedom), chi-squared with 2 degrees of freedom
    for monopolar data; and the line (amplitude ratio not estimated)."""

    rms_rad: float
    likelihood_ratio: float
    line: Optional[BipolarCorrection]

    @property
    def looks_bipolar(self) -> bool:
        return bool(np.isfinite(self.rms_rad) and self.rms_rad > LOOKS_BIPOLAR_RAD and
                    self.likelihood_ratio > MIN_LIKELIHOOD_RATIO)


def evidence(slices: list, acquisition: Acquisition, fat_spectrum: FatSpectrum) -> BipolarEvidence:
    """`BipolarEvidence` of images (one (nx, ny, n_echoes) array per slice), from `_DETECTION_VOXELS` bright
    voxels and one round of the polish; NaN for acquisitions it does not judge (fewer than
    `MIN_ECHOES` or unequally spaced echoes) and for images without signal."""
    nothing = BipolarEvidence(float("nan"), float("nan"), None)
    if acquisition.n_echoes < MIN_ECHOES or not equally_spaced(acquisition.te_s):
        return nothing
    sample = _Sample.of(slices).thinned(_DETECTION_VOXELS)
    freedom = sample.size * (2 * acquisition.n_echoes - 5) - 2  # residual degrees of freedom of the line
    if freedom <= 0:  # too few voxels to tell a phase line from noise
        return nothing
    constant, slope, axis = _line(sample, acquisition, fat_spectrum, None, _DETECTION_VOXELS, (1.0,), 1)
    theta = constant + slope * sample.position[:, axis]
    rms = float(np.sqrt(np.mean((np.angle(np.exp(4j * theta)) / 4.0) ** 2)))
    fitted, flat = (float(_in_phase_residual(sample.signals, acquisition, fat_spectrum, line[:, None],
                                             _grids(acquisition)[1]).sum())
                    for line in (theta, np.zeros_like(theta)))
    ratio = (flat - fitted) / (fitted / freedom) if fitted > 0 else float("inf")
    line = BipolarCorrection(float(np.angle(np.exp(4j * constant)) / 4.0), float(slope), axis, True, 1.0,
                             sample.size)
    return BipolarEvidence(rms, ratio, line)


def resolve(volume, acquisition: Acquisition, fat_spectrum: FatSpectrum) -> tuple:
    """(acquisition with a definite sense of precession, PrecessionDecision, BipolarCorrection or None) for
    an `orvex.methods.volumes` echo volume, decided on the slices of `sense.sample_slices`.

    A bipolar readout: the polarity difference is estimated (in the stated sense, or as given when the sense
    is left to the data) and the sense is decided on the corrected slices; a sense the data decide other
    than assumed is followed by a new estimate in it. A monopolar readout: the sense is decided as usual,
    and data that look bipolar (`evidence`) raise a warning that names the option."""
    slices = sense.sample_slices(volume)
    if acquisition.readout != BIPOLAR:
        acquisition, decision = sense.decide(slices, acquisition, fat_spectrum)
        _warn_if_bipolar(slices, acquisition, fat_spectrum)
        return acquisition, decision, None
    check_acquisition(acquisition)
    assumed = True if acquisition.precession_auto else acquisition.precession_clockwise
    correction = estimate(slices, replace(acquisition, precession_clockwise=assumed), fat_spectrum,
                          acquisition.readout_axis)
    acquisition, decision = sense.decide([correction.apply(images) for images in slices], acquisition,
                                         fat_spectrum)
    if decision.clockwise != assumed:
        correction = estimate(slices, acquisition, fat_spectrum, acquisition.readout_axis)
    logger.info(correction.note)
    return acquisition, decision, correction


def _warn_if_bipolar(slices: list, acquisition: Acquisition, fat_spectrum: FatSpectrum) -> None:
    found = evidence(slices, acquisition, fat_spectrum)
    if found.looks_bipolar:
        logger.warning(
            "the data look bipolar: odd and even echoes differ by an alternating phase of %.2f rad RMS over %d "
            "voxels (threshold %.2f rad; likelihood ratio %.3g against none); if odd and even echoes were "
            "read with opposite gradient polarity, state readout='bipolar' (command line: --readout bipolar) "
            "to estimate and remove it, otherwise water and fat may be mixed up", found.rms_rad,
            found.line.n_voxels, LOOKS_BIPOLAR_RAD, found.likelihood_ratio)
