"""Hard water-fat slices with known truth, for testing field-map methods against swaps.

Every case is simulated from the multi-peak fat signal model with a shared R2*:

    s_k = (W + F c_k) exp(-R2* t_k) exp(i 2 pi fm t_k) + n_k,
    c_k = sum_p amp_p exp(i 2 pi 42.58 B0 ppm_p t_k),

with complex water and fat amplitudes W and F, R2* in 1/s, field map fm in Hz, echo times t_k in s, B0 in
tesla, fat peak positions ppm_p relative to water and relative amplitudes amp_p, and complex white Gaussian
noise n_k (standard deviation ``noise_sigma`` per real and imaginary part). The data are "as given":
precession in the sense that this model's positive frequencies describe (``precession_clockwise`` = 1).

Arrays follow the package's convention: a map has shape (nx, ny) and the echo images (nx, ny, n_echoes), x
first; as Fortran-ordered arrays (which the cases return) they have the library's plane layout, pixel (x, y)
at x + nx * y.

The field maps span several aliasing periods (the period of a uniformly spaced acquisition is 1 / dTE) and
jump along dark boundaries, and pure fat touches pure water: the situations in which per-voxel estimates
and linear spatial smoothing swap water and fat. ``synthetic_cases`` needs nothing but numpy;
``semi_synthetic_cases`` takes the magnitudes of a real slice (real anatomy) and imposes fat fractions, R2*
and a field map on them. ``swap_share`` scores a reconstruction against a case's truth.

Only numpy is needed.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

GAMMA_HZ_PER_T_PPM = 42.58  # proton gyromagnetic ratio / 2 pi, MHz/T = Hz/(T ppm)

#: Six-peak fat spectrum (positions relative to water in ppm, relative amplitudes summing to ~1).
FAT_PPM = (-3.80, -3.40, -2.60, -1.94, -0.39, 0.60)
FAT_AMP = (0.087, 0.693, 0.128, 0.004, 0.039, 0.048)

#: Evaluation voxels of a case: true proton density at least this share of its 99th percentile.
TISSUE_DENSITY_SHARE = 0.2
#: A voxel counts as swapped when its fat fraction is off by more than this (a swap flips f to about 1 - f).
SWAP_PDFF_ERROR = 0.4


@dataclass
class HardCase:
    """One simulated slice and its truth (maps of shape (nx, ny))."""

    name: str
    images: np.ndarray  # complex, (nx, ny, n_echoes)
    te_s: np.ndarray  # echo times, s
    field_strength_t: float
    water: np.ndarray  # complex water amplitude
    fat: np.ndarray  # complex fat amplitude
    r2s_per_s: np.ndarray
    fm_hz: np.ndarray
    noise_sigma: float
    fat_ppm: tuple = FAT_PPM
    fat_amp: tuple = FAT_AMP
    notes: str = ""
    eval_mask: np.ndarray = field(default=None)  # tissue voxels that count in swap_share

    @property
    def pdff(self) -> np.ndarray:
        """True fat fraction |F| / (|W| + |F|), 0 where there is no signal."""
        return fat_fraction(self.water, self.fat)


def fat_basis(te_s, field_strength_t, fat_ppm=FAT_PPM, fat_amp=FAT_AMP) -> np.ndarray:
    """Per-echo complex fat basis c_k = sum_p amp_p exp(i 2 pi 42.58 B0 ppm_p t_k)."""
    te = np.asarray(te_s, dtype=np.float64)
    f_hz = GAMMA_HZ_PER_T_PPM * field_strength_t * np.asarray(fat_ppm, dtype=np.float64)
    amp = np.asarray(fat_amp, dtype=np.float64)
    return (amp[None, :] * np.exp(2j * np.pi * f_hz[None, :] * te[:, None])).sum(axis=1)


def simulate(water, fat, r2s_per_s, fm_hz, te_s, field_strength_t, noise_sigma=0.0, rng=None,
             fat_ppm=FAT_PPM, fat_amp=FAT_AMP) -> np.ndarray:
    """Echo images (maps' shape + (n_echoes,)) of the model above; noise from ``rng`` when noise_sigma > 0."""
    te = np.asarray(te_s, dtype=np.float64)
    c = fat_basis(te, field_strength_t, fat_ppm, fat_amp)
    w, f, r2, fm = (np.asarray(a)[..., None] for a in (water, fat, r2s_per_s, fm_hz))
    s = (w + f * c) * np.exp(-r2 * te) * np.exp(2j * np.pi * fm * te)
    if noise_sigma > 0:
        rng = np.random.default_rng(0) if rng is None else rng
        s = s + noise_sigma * (rng.standard_normal(s.shape) + 1j * rng.standard_normal(s.shape))
    return s


def fat_fraction(water, fat) -> np.ndarray:
    """Magnitude fat fraction |F| / (|W| + |F|), 0 where both amplitudes vanish."""
    w, f = np.abs(water), np.abs(fat)
    total = w + f
    return np.divide(f, total, out=np.zeros_like(total, dtype=np.float64), where=total > 0)


def aliasing_period_hz(te_s) -> float:
    """1 / dTE_min: for uniformly spaced echoes, field maps that differ by it give the same magnitudes."""
    te = np.asarray(te_s, dtype=np.float64)
    return float(1.0 / np.min(np.diff(te)))


def swap_share(pdff_estimate, case: HardCase) -> float:
    """Share of the case's evaluation voxels whose fat fraction is off by more than SWAP_PDFF_ERROR.

    Only voxels whose true fat fraction is clearly water- or fat-dominant (<= 0.3 or >= 0.7) count: near 0.5
    a swap does not change the fat fraction.
    """
    truth = case.pdff
    decided = (truth <= 0.3) | (truth >= 0.7)
    m = case.eval_mask & decided
    if not m.any():
        return 0.0
    return float(np.mean(np.abs(np.asarray(pdff_estimate)[m] - truth[m]) > SWAP_PDFF_ERROR))


# --- building blocks -------------------------------------------------------------------------------------

def _grid(shape):
    ny, nx = shape
    y, x = np.mgrid[0:ny, 0:nx].astype(np.float64)
    return (x - (nx - 1) / 2) / (nx / 2), (y - (ny - 1) / 2) / (ny / 2)  # both in about [-1, 1]


def _ellipse(x, y, cx, cy, rx, ry):
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def _amplitudes(density, pdff, rng, phase_spread=np.pi):
    """Complex W and F with the given density and fat fraction and a smooth common phase."""
    ny, nx = density.shape
    x, y = _grid((ny, nx))
    a, b = rng.uniform(-1, 1, 2) * phase_spread / 2
    phase = np.exp(1j * (a * x + b * y + rng.uniform(0, 2 * np.pi)))
    return density * (1 - pdff) * phase, density * pdff * phase


def _body(shape, rng):
    """An abdomen-like slice: water-dominant organs inside a subcutaneous fat ring, with fat inclusions."""
    x, y = _grid(shape)
    outer = _ellipse(x, y, 0, 0, 0.9, 0.75)
    inner = _ellipse(x, y, 0, 0, 0.78, 0.63)
    density = np.where(outer, 1.0, 0.0)
    pdff = np.where(outer & ~inner, 0.92, 0.0)
    pdff = np.where(inner, 0.04, pdff)
    liver = _ellipse(x, y, -0.3, -0.1, 0.35, 0.3)
    pdff = np.where(liver, 0.18, pdff)
    for cx, cy, r in ((0.35, 0.2, 0.12), (0.25, -0.3, 0.08), (-0.5, 0.35, 0.07)):
        pdff = np.where(_ellipse(x, y, cx, cy, r, r), 0.9, pdff)  # visceral fat
    density = density * (0.8 + 0.2 * rng.uniform(0.9, 1.1) * (1 - 0.3 * (x ** 2 + y ** 2)))
    return density, pdff


def _darkest_vertical_path(density, margin):
    """x of the connected top-to-bottom path (one x per row, steps of at most one column) of least summed
    density, at least ``margin`` columns from the sides: the anatomy's own darkest boundary."""
    ny, nx = density.shape
    cost = density[:, margin:nx - margin].astype(np.float64).copy()
    for y in range(1, ny):
        prev = cost[y - 1]
        cost[y] += np.minimum(prev, np.minimum(np.r_[np.inf, prev[:-1]], np.r_[prev[1:], np.inf]))
    xs = np.empty(ny, dtype=int)
    xs[-1] = int(np.argmin(cost[-1]))
    for y in range(ny - 2, -1, -1):
        lo, hi = max(xs[y + 1] - 1, 0), min(xs[y + 1] + 2, cost.shape[1])
        xs[y] = lo + int(np.argmin(cost[y, lo:hi]))
    return xs + margin


def _r2s_map(shape, density):
    x, y = _grid(shape)
    r2 = 25.0 + 15.0 * (x + 1)
    r2 = np.where(_ellipse(x, y, -0.3, -0.1, 0.35, 0.3), 80.0, r2)  # an iron-loaded organ
    return np.where(density > 0, r2, 0.0)


def _case(name, density, pdff, r2s, fm, te, b0, snr, rng, notes):
    """A HardCase from maps built as (ny, nx) arrays, returned as Fortran-ordered (nx, ny) arrays."""
    water, fat = _amplitudes(density, pdff, rng)
    sigma = float(np.median(density[density > 0])) / snr
    images = simulate(water, fat, r2s, fm, te, b0, sigma, rng)
    mask = density >= TISSUE_DENSITY_SHARE * np.percentile(density[density > 0], 99)
    x_first = lambda a: np.asfortranarray(np.swapaxes(a, 0, 1))  # (ny, nx, ...) -> (nx, ny, ...)
    return HardCase(name, x_first(images), np.asarray(te, dtype=np.float64), b0, x_first(water), x_first(fat),
                    x_first(r2s), x_first(fm), sigma, notes=notes, eval_mask=x_first(mask))


TE_1P5T = np.array([2.87e-3, 6.07e-3, 9.27e-3])  # dTE 3.2 ms: period 312.5 Hz at 1.5 T
TE_1P5T_SHORT = np.array([1.6e-3, 3.6e-3, 5.6e-3])  # dTE 2.0 ms: period 500 Hz
TE_1P5T_UNEVEN = np.array([1.6e-3, 3.7e-3, 6.5e-3])  # spacings 2.1 and 2.8 ms


# --- the cases -------------------------------------------------------------------------------------------

def synthetic_cases(shape=(96, 96), seed=0):
    """Pure synthetic hard slices (3 echoes at 1.5 T) of ``shape`` (nx, ny): a list of HardCase."""
    rng = np.random.default_rng(seed)
    shape = (shape[1], shape[0])  # built as (ny, nx)
    x, y = _grid(shape)
    b0 = 1.5
    cases = []

    # 1. A field map spanning three aliasing periods (strong gradient across the body).
    density, pdff = _body(shape, rng)
    period = aliasing_period_hz(TE_1P5T)
    fm = period * (1.5 * x + 0.6 * y ** 2 - 0.3)
    cases.append(_case("three_periods", density, pdff, _r2s_map(shape, density), fm, TE_1P5T, b0, 30, rng,
                       "field map spans about three periods of 1/dTE"))

    # 2. A 150 Hz field jump along a dark curved band that separates two tissue regions.
    density, pdff = _body(shape, rng)
    boundary = 0.25 * np.sin(2.5 * y)  # curved, so a straight cut is wrong
    band = np.abs(x - boundary) < 0.05
    density = np.where(band & (density > 0), 0.03, density)
    fm = 40.0 + 60.0 * y + np.where(x > boundary, 150.0, 0.0)
    cases.append(_case("field_jump_150hz", density, pdff, _r2s_map(shape, density), fm, TE_1P5T, b0, 30, rng,
                       "150 Hz jump of the field map along a dark band"))

    # 3. Pure fat beside pure water (no dark gap between them), smooth field of about one period.
    density = np.where(_ellipse(x, y, 0, 0, 0.85, 0.8), 1.0, 0.0)
    pdff = np.where(x < 0.1 * np.sin(3 * y), 1.0, 0.0)
    fm = 0.8 * aliasing_period_hz(TE_1P5T_SHORT) * (x + 0.4 * y)
    cases.append(_case("fat_beside_water", density, pdff, np.where(density > 0, 30.0, 0.0), fm, TE_1P5T_SHORT,
                       b0, 40, rng, "a pure-fat half touching a pure-water half"))

    # 4. Low SNR with a field map of about two periods.
    density, pdff = _body(shape, rng)
    period = aliasing_period_hz(TE_1P5T_SHORT)
    fm = period * (0.9 * np.sin(1.5 * x) + 0.4 * y)
    cases.append(_case("low_snr", density, pdff, _r2s_map(shape, density), fm, TE_1P5T_SHORT, b0, 8, rng,
                       "SNR 8 on the first echo of tissue"))

    # 5. Non-uniform echo spacing (2.1 and 2.8 ms): the residual repeats only every 1/0.7 ms, with
    #    near-aliases every 1/2.1 ms in between; the field spans about two of those.
    density, pdff = _body(shape, rng)
    fm = 0.9 * aliasing_period_hz(TE_1P5T_UNEVEN) * (1.2 * x + 0.5 * y ** 2)
    cases.append(_case("non_uniform_echoes", density, pdff, _r2s_map(shape, density), fm, TE_1P5T_UNEVEN, b0,
                       20, rng, "echo spacings 2.1 and 2.8 ms"))
    return cases


def semi_synthetic_cases(magnitudes, pdff=None, seed=0):
    """Hard slices on real anatomy: ``magnitudes`` (nx, ny) of a real slice as the proton density.

    ``pdff`` (nx, ny, values 0..1), when given, is imposed as the true fat fraction (for example a reference
    fat fraction of the same slice); otherwise bright voxels are made fat-dominant. The cases add a field
    map spanning three aliasing periods, a 150 Hz jump along an imposed dark curved seam, a 150 Hz jump
    along the anatomy's own darkest top-to-bottom path, and low SNR, with a smooth R2* and an iron-loaded
    patch.
    """
    rng = np.random.default_rng(seed)
    density = np.abs(np.asarray(magnitudes, dtype=np.float64)).T  # built as (ny, nx)
    density = density / max(np.percentile(density, 99), 1e-30)
    shape = density.shape
    x, y = _grid(shape)
    if pdff is None:
        pdff = np.clip((density - 0.5) / 0.3, 0.0, 1.0)
    else:
        pdff = np.asarray(pdff, dtype=np.float64).T
    pdff = np.clip(np.nan_to_num(pdff), 0.0, 1.0)
    r2s = 30.0 + 20.0 * (y + 1) + np.where(_ellipse(x, y, 0.2, 0.2, 0.25, 0.2), 100.0, 0.0)
    period = aliasing_period_hz(TE_1P5T)
    cases = []

    fm = period * (1.4 * x - 0.5 * y ** 2 + 0.2)
    cases.append(_case("real_anatomy_three_periods", density, pdff, r2s, fm, TE_1P5T, 1.5, 25, rng,
                       "real magnitudes, field map over three periods"))

    seam_x = 0.15 + 0.2 * np.sin(2.0 * y + 0.5)
    seam = np.abs(x - seam_x) < 0.04
    dark = np.where(seam, 0.03 * density, density)
    fm = 60.0 * x + 80.0 * y + np.where(x > seam_x, 150.0, 0.0)
    cases.append(_case("real_anatomy_jump_150hz", dark, pdff, r2s, fm, TE_1P5T, 1.5, 25, rng,
                       "real magnitudes, 150 Hz jump along an imposed dark seam"))

    # The jump follows the darkest top-to-bottom path of the anatomy itself, which crosses tissue of some
    # signal where no dark gap exists: the labelling must cut there and nowhere else.
    path_x = _darkest_vertical_path(density, margin=max(shape[1] // 7, 1))
    beyond = np.arange(shape[1])[None, :] > path_x[:, None]
    fm = 40.0 * x + 30.0 * y + np.where(beyond, 150.0, 0.0)
    cases.append(_case("real_anatomy_jump_on_dark_path", density, pdff, r2s, fm, TE_1P5T, 1.5, 25, rng,
                       "real magnitudes, 150 Hz jump along the anatomy's darkest path"))

    fm = period * (0.8 * np.cos(2.0 * x) + 0.7 * y)
    cases.append(_case("real_anatomy_low_snr", density, pdff, r2s, fm, TE_1P5T_SHORT, 1.5, 10, rng,
                       "real magnitudes, SNR 10"))
    return cases
