"""Hard water-fat slices with known truth, for testing field-map methods against swaps.

Every case is simulated with the package's signal model (`orvex.model.echo_signal`, the default six-peak
fat spectrum) plus complex white Gaussian noise, and comes as a `orvex.phantom.SyntheticSlice`: images
(nx, ny, n_echoes), the truth (its `mask` holds the tissue voxels that are scored: true density at least
20 % of its 99th percentile), the acquisition (data "as given") and the noise level.

The field maps span several aliasing periods (the period of a uniformly spaced acquisition is 1 / dTE) and
jump along dark boundaries, pure fat touches pure water, an organ ringed by a dark band carries data
that on their own prefer the swapped explanation, and an organ across a band of moderate signal has a true
field half a period from the body around it, with its swapped candidate nearer: the situations in which
per-voxel estimates, linear spatial smoothing, purely local links and a pair penalty that grows with the
size of a jump swap water and fat. `synthetic_cases` needs nothing but numpy;
`semi_synthetic_cases` takes the magnitudes of a real slice (real anatomy) and imposes fat fractions, R2*
and a field map on them; `volume_cases` builds volumes of three slices whose field steps between slices
at one organ. `swapped_share` scores a reconstruction against a truth (these cases' and the
phantom's alike).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ..core import model
from ..core.acquisition import DEFAULT_FAT_SPECTRUM, Acquisition, aliasing_period_hz
from ..core.constants import TWO_PI
from . import phantom

#: Evaluation voxels of a case: true proton density at least this share of its 99th percentile.
TISSUE_DENSITY_SHARE = 0.2


def swapped_share(pdff_percent: np.ndarray, truth: phantom.Truth) -> float:
    """Share of the clearly water- or fat-dominant voxels of ``truth.mask`` (true PDFF <= 30 % or >= 70 %)
    whose PDFF is off by more than 40 percentage points: a swap turns a fraction f into about 100 - f."""
    decided = truth.mask & ((truth.pdff <= 30) | (truth.pdff >= 70))
    return float(np.mean(np.abs(pdff_percent - truth.pdff)[decided] > 40)) if decided.any() else 0.0


def slice_of(truth: phantom.Truth, z: int) -> phantom.Truth:
    """Slice z of the truth of a volume case."""
    return phantom.Truth(**{field: getattr(truth, field)[:, :, z]
                            for field in ("water", "fat", "r2star", "fieldmap", "pdff", "mask")},
                         regions={key: value[:, :, z] for key, value in truth.regions.items()})


@dataclass(frozen=True, eq=False)
class HardCase:
    """One simulated slice (`data`) with its name and what makes it hard."""

    name: str
    data: phantom.SyntheticSlice
    notes: str = ""

    @property
    def images(self) -> np.ndarray:
        return self.data.images

    @property
    def acquisition(self) -> Acquisition:
        return self.data.acquisition

    @property
    def truth(self) -> phantom.Truth:
        return self.data.truth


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
    phase = np.exp(1j * (a * x + b * y + rng.uniform(0, TWO_PI)))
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


def _r2star_map(shape, density):
    x, y = _grid(shape)
    r2star_per_s = 25.0 + 15.0 * (x + 1)
    r2star_per_s = np.where(_ellipse(x, y, -0.3, -0.1, 0.35, 0.3), 80.0, r2star_per_s)  # an iron-loaded organ
    return np.where(density > 0, r2star_per_s, 0.0)


def _case(name, density, pdff, r2star_per_s, fieldmap_hz, acquisition, snr, rng, notes, echo_phase=None,
          regions=None):
    """A HardCase from maps built as (ny, nx) arrays, returned as Fortran-ordered (nx, ny) arrays.
    `echo_phase` (ny, nx, n_echoes), when given, is a phase error (rad) added to the echoes; `regions`
    (name to (ny, nx) bool) the named parts of the truth."""
    water, fat = _amplitudes(density, pdff, rng)
    sigma = float(np.median(density[density > 0])) / snr
    images = model.echo_signal(water, fat, r2star_per_s, fieldmap_hz, acquisition, DEFAULT_FAT_SPECTRUM)
    if echo_phase is not None:
        images = images * np.exp(1j * echo_phase)
    images = images + sigma * (rng.standard_normal(images.shape) + 1j * rng.standard_normal(images.shape))
    mask = density >= TISSUE_DENSITY_SHARE * np.percentile(density[density > 0], 99)
    x_first = lambda a: np.asfortranarray(np.swapaxes(a, 0, 1))  # (ny, nx, ...) -> (nx, ny, ...)
    truth = phantom.Truth(water=x_first(water), fat=x_first(fat), r2star=x_first(r2star_per_s),
                          fieldmap=x_first(fieldmap_hz), pdff=x_first(100.0 * np.where(density > 0, pdff, 0.0)),
                          mask=x_first(mask), regions={key: x_first(value) for key, value in (regions or {}).items()})
    return HardCase(name, phantom.SyntheticSlice(images=x_first(images), truth=truth, acquisition=acquisition,
                                                 fat_spectrum=DEFAULT_FAT_SPECTRUM, noise_sigma=sigma), notes)


def _bipolar_phase_error(region, degrees, n_echoes):
    """Phase errors of alternating sign on successive echoes (a bipolar readout's odd-even error) inside
    `region`: -12 degrees make a water voxel of 3 echoes at 1.5 T fit its fat-dominant explanation
    better than its true one, as the organ of the island cases must."""
    sign = np.where(np.arange(n_echoes) % 2 == 0, 1.0, -1.0)
    return region[..., None] * np.radians(degrees) * sign


def _island(density, pdff, x, y, centre, radii, acquisition):
    """An organ of 5 % fat inside `radii` around `centre`, ringed by a band of 3 % signal 0.07 wide, whose
    echoes carry the bipolar phase error: on its own every voxel of it prefers the swapped candidate."""
    organ = _ellipse(x, y, *centre, *radii)
    band = _ellipse(x, y, *centre, radii[0] + 0.07, radii[1] + 0.07) & ~organ
    density = np.where(band, 0.03 * density, density)
    pdff = np.where(organ, 0.05, pdff)
    return density, pdff, _bipolar_phase_error(organ, ISLAND_PHASE_ERROR_DEG, acquisition.n_echoes)


def _organ_across_band(density, pdff, x, y, centre, radii, band_share):
    """An organ of 5 % fat inside `radii` around `centre`, ringed by a band 0.06 wide of `band_share` of
    the density (thin tissue or partial volume, not air). Returns density, fat fraction and the organ."""
    organ = _ellipse(x, y, *centre, *radii)
    band = _ellipse(x, y, *centre, radii[0] + 0.06, radii[1] + 0.06) & ~organ
    return np.where(band, band_share * density, density), np.where(organ, 0.05, pdff), organ


def _stacked(name, slices, notes):
    """One HardCase holding a volume (nx, ny, nz[, n_echoes]) of the slices' data and truth; its noise
    level is the largest of the slices'."""
    def stack(values):
        return np.asfortranarray(np.stack(values, axis=2))
    truths = [case.truth for case in slices]
    truth = phantom.Truth(**{field: stack([getattr(t, field) for t in truths])
                             for field in ("water", "fat", "r2star", "fieldmap", "pdff", "mask")},
                          regions={key: stack([t.regions[key] for t in truths]) for key in truths[0].regions})
    data = phantom.SyntheticSlice(images=stack([case.images for case in slices]), truth=truth,
                                  acquisition=slices[0].acquisition, fat_spectrum=DEFAULT_FAT_SPECTRUM,
                                  noise_sigma=max(case.data.noise_sigma for case in slices))
    return HardCase(name, data, notes)


ISLAND_PHASE_ERROR_DEG = -12.0
ACQ_1P5T = Acquisition(te_s=(2.87e-3, 6.07e-3, 9.27e-3), field_strength_t=1.5)  # dTE 3.2 ms: P = 312.5 Hz
ACQ_1P5T_SHORT = Acquisition(te_s=(1.6e-3, 3.6e-3, 5.6e-3), field_strength_t=1.5)  # dTE 2.0 ms: P = 500 Hz
ACQ_1P5T_UNEVEN = Acquisition(te_s=(1.6e-3, 3.7e-3, 6.5e-3), field_strength_t=1.5)  # spacings 2.1 and 2.8 ms
# 4 echoes on a 3.076 ms step (P = 325 Hz): an abdominal protocol at 1.5 T. A water voxel's swapped
# (fat-dominant) candidate lies 101 Hz below its true field.
ACQ_1P5T_4ECHO = Acquisition(te_s=tuple(1.744e-3 + 3.076e-3 * k for k in range(4)), field_strength_t=1.5)
#: Offset of the organ's true field from the body around it in the half-period cases, in periods: its
#: swapped candidate then lies 0.19 periods (61 Hz) from the body, closer than the truth.
HALF_PERIOD = 0.5
#: Signal of the band around the organ of the half-period cases, as a share of the density (of the
#: synthetic body, and of real anatomy).
BAND_SHARE = 0.35
REAL_ANATOMY_BAND_SHARE = 0.45


# --- the cases -------------------------------------------------------------------------------------------

def synthetic_cases(shape=(96, 96), seed=0):
    """Pure synthetic hard slices (3 echoes at 1.5 T) of ``shape`` (nx, ny): a list of HardCase."""
    rng = np.random.default_rng(seed)
    shape = (shape[1], shape[0])  # built as (ny, nx)
    x, y = _grid(shape)
    cases = []

    # 1. A field map spanning three aliasing periods (strong gradient across the body).
    density, pdff = _body(shape, rng)
    period = aliasing_period_hz(ACQ_1P5T.te_s)
    fieldmap_hz = period * (1.5 * x + 0.6 * y ** 2 - 0.3)
    cases.append(_case("three_periods", density, pdff, _r2star_map(shape, density), fieldmap_hz, ACQ_1P5T, 30, rng,
                       "field map spans about three periods of 1/dTE"))

    # 2. A 150 Hz field jump along a dark curved band that separates two tissue regions.
    density, pdff = _body(shape, rng)
    boundary = 0.25 * np.sin(2.5 * y)  # curved, so a straight cut is wrong
    band = np.abs(x - boundary) < 0.05
    density = np.where(band & (density > 0), 0.03, density)
    fieldmap_hz = 40.0 + 60.0 * y + np.where(x > boundary, 150.0, 0.0)
    cases.append(_case("field_jump_150hz", density, pdff, _r2star_map(shape, density), fieldmap_hz, ACQ_1P5T, 30, rng,
                       "150 Hz jump of the field map along a dark band"))

    # 3. Pure fat beside pure water (no dark gap between them), smooth field of about one period.
    density = np.where(_ellipse(x, y, 0, 0, 0.85, 0.8), 1.0, 0.0)
    pdff = np.where(x < 0.1 * np.sin(3 * y), 1.0, 0.0)
    fieldmap_hz = 0.8 * aliasing_period_hz(ACQ_1P5T_SHORT.te_s) * (x + 0.4 * y)
    cases.append(_case("fat_beside_water", density, pdff, np.where(density > 0, 30.0, 0.0), fieldmap_hz, ACQ_1P5T_SHORT,
                       40, rng, "a pure-fat half touching a pure-water half"))

    # 4. Low SNR with a field map of about two periods.
    density, pdff = _body(shape, rng)
    period = aliasing_period_hz(ACQ_1P5T_SHORT.te_s)
    fieldmap_hz = period * (0.9 * np.sin(1.5 * x) + 0.4 * y)
    cases.append(_case("low_snr", density, pdff, _r2star_map(shape, density), fieldmap_hz, ACQ_1P5T_SHORT, 8, rng,
                       "SNR 8 on the first echo of tissue"))

    # 5. Non-uniform echo spacing (2.1 and 2.8 ms): the residual repeats only every 1/0.7 ms, with
    #    near-aliases every 1/2.1 ms in between; the field spans about two of those.
    density, pdff = _body(shape, rng)
    fieldmap_hz = 0.9 * aliasing_period_hz(ACQ_1P5T_UNEVEN.te_s) * (1.2 * x + 0.5 * y ** 2)
    cases.append(_case("non_uniform_echoes", density, pdff, _r2star_map(shape, density), fieldmap_hz, ACQ_1P5T_UNEVEN,
                       20, rng, "echo spacings 2.1 and 2.8 ms"))

    # 6. An organ ringed by a dark band whose voxels, on their own, prefer the swapped candidate; the field
    #    is smooth across the body, so the rest of the body tells the organ's field.
    density, pdff = _body(shape, rng)
    density, pdff, echo_phase = _island(density, pdff, x, y, (0.35, -0.05), (0.2, 0.16), ACQ_1P5T)
    fieldmap_hz = 40.0 + 90.0 * x - 60.0 * y ** 2
    cases.append(_case("island_organ", density, pdff, _r2star_map(shape, density), fieldmap_hz, ACQ_1P5T, 30, rng,
                       "an organ behind a dark band whose own data prefer the swapped candidate",
                       echo_phase))

    # 7. An organ behind a band of 35 % signal whose true field lies half a period from the body around it
    #    (a real jump, as at a gas-filled bowel loop); its swapped candidate lies only 0.19 periods from the
    #    body. At SNR 15 its own data prefer the truth in about two voxels of three (median residual ratio
    #    truth / swapped about 0.6): the pair terms along its boundary must not overturn them.
    density, pdff = _body(shape, rng)
    density, pdff, organ = _organ_across_band(density, pdff, x, y, (0.4, -0.1), (0.2, 0.17), BAND_SHARE)
    fieldmap_hz = 30.0 + 40.0 * x - 30.0 * y ** 2 + np.where(organ, HALF_PERIOD * aliasing_period_hz(ACQ_1P5T_4ECHO.te_s),
                                                             0.0)
    cases.append(_case("half_period_organ", density, pdff, _r2star_map(shape, density), fieldmap_hz, ACQ_1P5T_4ECHO, 15,
                       rng, "an organ across a band of 35 % signal whose true field is half a period from the body",
                       regions={"organ": organ}))
    return cases


ACQ_TWO_ECHO_1P5T = Acquisition(te_s=(2.87e-3, 6.07e-3), field_strength_t=1.5)  # flexible: P = 312.5 Hz
ACQ_TWO_ECHO_3T = Acquisition(te_s=(1.2e-3, 2.4e-3), field_strength_t=3.0)  # opposed and in phase: P = 833 Hz


def two_echo_cases(shape=(96, 96), seed=0):
    """Hard two-echo slices of ``shape`` (nx, ny): a list of HardCase. Both solutions of the two-echo model
    fit every voxel's echoes exactly, so a voxel's own data never tell the species (a choice voxel by voxel
    swaps about half of them); only the field map's smoothness does. R2* lies in the range of tissue
    without iron (25 to 55 1/s), the values `orvex.methods.two_echo` chooses from."""
    rng = np.random.default_rng(seed)
    shape = (shape[1], shape[0])  # built as (ny, nx)
    x, y = _grid(shape)
    r2s = lambda density: np.where(density > 0, 25.0 + 15.0 * (x + 1), 0.0)
    cases = []

    # 1. Pure fat touching pure water along a curve, with flexible echo times whose two solutions' field
    #    maps lie a third of a period apart, and a field map over one and a half periods.
    density = np.where(_ellipse(x, y, 0, 0, 0.85, 0.8), 1.0, 0.0)
    pdff = np.where(x < 0.1 * np.sin(3 * y), 1.0, 0.0)
    pdff = np.where(_ellipse(x, y, 0.45, 0.1, 0.15, 0.15), 0.3, pdff)
    fm = 0.75 * aliasing_period_hz(ACQ_TWO_ECHO_1P5T.te_s) * (x + 0.3 * y)
    cases.append(_case("two_echo_fat_beside_water", density, pdff, r2s(density), fm, ACQ_TWO_ECHO_1P5T, 40, rng,
                       "two echoes (2.87 / 6.07 ms): pure fat touching pure water, field over 1.5 periods"))

    # 2. The abdomen-like body with opposed- and in-phase echoes at 3 T and a 150 Hz field jump along a
    #    dark curved band.
    density, pdff = _body(shape, rng)
    boundary = 0.25 * np.sin(2.5 * y)
    density = np.where((np.abs(x - boundary) < 0.05) & (density > 0), 0.03, density)
    fm = 40.0 + 60.0 * y + np.where(x > boundary, 150.0, 0.0)
    cases.append(_case("two_echo_jump_150hz", density, pdff, r2s(density), fm, ACQ_TWO_ECHO_3T, 30, rng,
                       "two echoes (1.2 / 2.4 ms at 3 T): 150 Hz jump of the field map along a dark band"))
    return cases


def semi_synthetic_cases(magnitudes, pdff=None, seed=0):
    """Hard slices on real anatomy: ``magnitudes`` (nx, ny) of a real slice as the proton density.

    ``pdff`` (nx, ny, values 0..1), when given, is imposed as the true fat fraction (for example a reference
    fat fraction of the same slice); otherwise bright voxels are made fat-dominant. The cases add a field
    map spanning three aliasing periods, a 150 Hz jump along an imposed dark curved seam, a 150 Hz jump
    along the anatomy's own darkest top-to-bottom path, low SNR, an island organ where the anatomy is
    thickest, with a smooth R2* and an iron-loaded patch, and a half-period organ (4 echoes).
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
    r2star_per_s = 30.0 + 20.0 * (y + 1) + np.where(_ellipse(x, y, 0.2, 0.2, 0.25, 0.2), 100.0, 0.0)
    period = aliasing_period_hz(ACQ_1P5T.te_s)
    cases = []

    fieldmap_hz = period * (1.4 * x - 0.5 * y ** 2 + 0.2)
    cases.append(_case("real_anatomy_three_periods", density, pdff, r2star_per_s, fieldmap_hz, ACQ_1P5T, 25, rng,
                       "real magnitudes, field map over three periods"))

    seam_x = 0.15 + 0.2 * np.sin(2.0 * y + 0.5)
    seam = np.abs(x - seam_x) < 0.04
    dark = np.where(seam, 0.03 * density, density)
    fieldmap_hz = 60.0 * x + 80.0 * y + np.where(x > seam_x, 150.0, 0.0)
    cases.append(_case("real_anatomy_jump_150hz", dark, pdff, r2star_per_s, fieldmap_hz, ACQ_1P5T, 25, rng,
                       "real magnitudes, 150 Hz jump along an imposed dark seam"))

    # The jump follows the darkest top-to-bottom path of the anatomy itself, which crosses tissue of some
    # signal where no dark gap exists: the labelling must cut there and nowhere else.
    path_x = _darkest_vertical_path(density, margin=max(shape[1] // 7, 1))
    beyond = np.arange(shape[1])[None, :] > path_x[:, None]
    fieldmap_hz = 40.0 * x + 30.0 * y + np.where(beyond, 150.0, 0.0)
    cases.append(_case("real_anatomy_jump_on_dark_path", density, pdff, r2star_per_s, fieldmap_hz, ACQ_1P5T, 25, rng,
                       "real magnitudes, 150 Hz jump along the anatomy's darkest path"))

    fieldmap_hz = period * (0.8 * np.cos(2.0 * x) + 0.7 * y)
    cases.append(_case("real_anatomy_low_snr", density, pdff, r2star_per_s, fieldmap_hz, ACQ_1P5T_SHORT, 10, rng,
                       "real magnitudes, SNR 10"))

    # The island organ placed where the anatomy is thickest (farthest from any dark voxel).
    from scipy.ndimage import distance_transform_edt

    depth = distance_transform_edt(density > 0.2)
    row, column = np.unravel_index(np.argmax(depth), shape)
    radius = min(0.8 * depth[row, column] / (shape[1] / 2) - 0.07, 0.25)
    island_density, island_pdff, echo_phase = _island(density, pdff, x, y, (x[row, column], y[row, column]),
                                                      (radius, radius), ACQ_1P5T)
    fieldmap_hz = 40.0 * x + 30.0 * y - 20.0 * x * y
    cases.append(_case("real_anatomy_island", island_density, island_pdff, r2star_per_s, fieldmap_hz, ACQ_1P5T, 25, rng,
                       "real magnitudes, an organ behind a dark band whose own data prefer the swapped candidate",
                       echo_phase))

    # The half-period organ where the anatomy is thickest inside the image (its edges count as air), across
    # a band of 45 % of the anatomy's magnitude: real tissue around an organ is less uniform than the
    # synthetic body, and a band of 35 % leaves it right without help.
    inner = distance_transform_edt(np.pad(density > 0.2, 1))[1:-1, 1:-1]
    row, column = np.unravel_index(np.argmax(inner), shape)
    organ_density, organ_pdff, organ = _organ_across_band(density, pdff, x, y, (x[row, column], y[row, column]),
                                                          (0.15, 0.15), REAL_ANATOMY_BAND_SHARE)
    fieldmap_hz = 40.0 * x + 30.0 * y + np.where(organ, HALF_PERIOD * aliasing_period_hz(ACQ_1P5T_4ECHO.te_s), 0.0)
    cases.append(_case("real_anatomy_half_period_organ", organ_density, organ_pdff, 30.0 + 20.0 * (y + 1),
                       fieldmap_hz, ACQ_1P5T_4ECHO, 15, rng,
                       "real magnitudes, an organ across a band whose true field is half a period from the body",
                       regions={"organ": organ}))
    return cases


def volume_cases(magnitudes=None, pdff=None, seed=0):
    """Hard volumes of three slices, labelled in 3-D by default: a list of HardCase whose images are
    (nx, ny, 3, n_echoes). No slice spacing is stated with them (as in a file without geometry).

    In every slice an organ lies across a band of 35 % signal, its true field half a period from the body
    around it plus a step of 120 Hz from slice to slice (the field at an organ next to gas changes that much
    over a few mm); slice 0 is at SNR 25, slices 1 and 2 at SNR 15. Labelled each on its own, the slices
    where the organ's field lies closest to its swapped candidate's neighbour come out right; links between
    slices that assume continuity (1 mm) carry the swap of one slice into another. The truth's ``regions``
    holds the organ. Without ``magnitudes`` the
    slices are the synthetic body (96 x 96); with ``magnitudes`` (nx, ny, 3) of three real slices (and
    optionally their reference ``pdff``, 0..1) the organ sits where the anatomy of all three is thickest.
    """
    rng = np.random.default_rng(seed)
    period = aliasing_period_hz(ACQ_1P5T_4ECHO.te_s)
    slices = []
    if magnitudes is None:
        shape = (96, 96)
        x, y = _grid(shape)
        anatomy = [_body(shape, rng) for _ in range(3)]
        centre, radii = (0.4, -0.1), (0.2, 0.17)
        r2star_per_s = [_r2star_map(shape, density) for density, _ in anatomy]
        name = "organ_field_steps_between_slices"
    else:
        from scipy.ndimage import distance_transform_edt

        magnitudes = np.abs(np.asarray(magnitudes, dtype=np.float64))
        if magnitudes.ndim != 3 or magnitudes.shape[2] != 3:
            raise ValueError(f"`magnitudes` must be (nx, ny, 3), got shape {magnitudes.shape}")
        densities = [magnitudes[:, :, z].T / max(np.percentile(magnitudes, 99), 1e-30) for z in range(3)]
        fractions = [np.clip((d - 0.5) / 0.3, 0.0, 1.0) if pdff is None else
                     np.clip(np.nan_to_num(np.asarray(pdff, dtype=np.float64)[:, :, z].T), 0.0, 1.0)
                     for z, d in enumerate(densities)]
        anatomy = list(zip(densities, fractions))
        shape = densities[0].shape
        x, y = _grid(shape)
        depth = distance_transform_edt(np.logical_and.reduce([d > 0.2 for d in densities]))
        row, column = np.unravel_index(np.argmax(depth), shape)
        radius = min(0.8 * depth[row, column] / (shape[1] / 2) - 0.06, 0.25)
        centre, radii = (x[row, column], y[row, column]), (radius, radius)
        r2star_per_s = [30.0 + 20.0 * (y + 1)] * 3
        name = "real_anatomy_organ_field_steps_between_slices"
    for z, ((density, fraction), snr) in enumerate(zip(anatomy, (25, 15, 15))):
        density, fraction, organ = _organ_across_band(density, fraction, x, y, centre, radii, BAND_SHARE)
        fieldmap_hz = 30.0 + 40.0 * x - 30.0 * y ** 2 + np.where(organ, HALF_PERIOD * period + 120.0 * z, 0.0)
        slices.append(_case(f"{name}[{z}]", density, fraction, r2star_per_s[z], fieldmap_hz, ACQ_1P5T_4ECHO, snr, rng, "",
                            regions={"organ": organ}))
    return [_stacked(name, slices, "an organ across a band whose field steps by 120 Hz from slice to slice")]


#: The held-out abdominal protocol's matrix (nx, ny) and slices.
ABDOMEN_SHAPE = (157, 256)


def abdomen_volume(band_share, step_hz, snr, seed=0, magnitudes=None, shape=ABDOMEN_SHAPE):
    """A volume of three abdominal slices of ``shape`` (nx, ny) at 1.5 T, 4 echoes on a 3.076 ms step: an
    organ of 6 % of the body in the left upper abdomen across a band of ``band_share`` of the tissue's
    density, its true field half a period from the body around it plus ``step_hz`` from slice to slice,
    every slice at ``snr``. Without ``magnitudes`` the slices are the synthetic body; with ``magnitudes``
    (nx, ny, 3) of three real slices (resampled to ``shape``) they are real anatomy, fat where bright."""
    from scipy.ndimage import zoom

    rng = np.random.default_rng(seed)
    period = aliasing_period_hz(ACQ_1P5T_4ECHO.te_s)
    ny_nx = (shape[1], shape[0])
    x, y = _grid(ny_nx)
    slices = []
    for z in range(3):
        if magnitudes is None:
            density, pdff = _body(ny_nx, rng)
        else:
            plane = np.abs(np.asarray(magnitudes, dtype=np.float64)[:, :, z]).T
            density = zoom(plane, (ny_nx[0] / plane.shape[0], ny_nx[1] / plane.shape[1]), order=1)
            density = np.clip(density / max(np.percentile(density, 99), 1e-30), 0.0, None)
            pdff = np.clip((density - 0.5) / 0.3, 0.0, 1.0)
        density, pdff, organ = _organ_across_band(density, pdff, x, y, (0.35, -0.3), (0.24, 0.17), band_share)
        fieldmap_hz = (30.0 + 40.0 * x - 30.0 * y ** 2 + 15.0 * z
                       + np.where(organ, HALF_PERIOD * period + step_hz * z, 0.0))
        slices.append(_case(f"abdomen[{z}]", density, pdff, _r2star_map(ny_nx, density), fieldmap_hz, ACQ_1P5T_4ECHO,
                            snr, rng, "", regions={"organ": organ}))
    anatomy = "abdomen" if magnitudes is None else "real_anatomy_abdomen"
    name = f"{anatomy}_band{100 * band_share:.0f}_step{step_hz:.0f}hz_snr{snr:.0f}"
    return _stacked(name, slices, f"an organ across a band of {band_share:.0%} whose field steps by "
                    f"{step_hz:.0f} Hz from slice to slice, SNR {snr}")
