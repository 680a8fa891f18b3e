"""The acquisition and the fat spectrum: small validated value types.

`Acquisition` holds what the scanner did: the echo times in seconds, the main field in tesla and the sense
of precession of the complex data. `FatSpectrum` holds the multi-peak fat model: peak positions in ppm
relative to water and their relative amplitudes. A peak at p ppm precesses at 42.58 * B0 * p Hz relative to
water (42.58 MHz/T is the proton gyromagnetic ratio over 2 pi), so the main methylene peak at -3.4 ppm is
at about -434 Hz at 3 T.

Sign convention: with ``precession_clockwise=True`` the complex images are used as given, and a spin that
is off resonance by fm Hz contributes exp(+i 2 pi fm t) to the signal at echo time t; fat peaks (negative
ppm) rotate the other way. Data acquired with the opposite sense are described with
``precession_clockwise=False`` and are conjugated before fitting. ``precession_clockwise="auto"`` leaves
the choice to the data (`orvex.quality.precession`): `separate` and `fit` compare how well the multi-peak fat model
explains the data as given and conjugated, and use the data as given unless the evidence is clear.

Readout: ``readout="bipolar"`` says that odd and even echoes were read with opposite gradient polarity;
`separate` and `fit` then estimate and remove the phase difference of the two polarities (`orvex.methods.bipolar`),
along ``readout_axis`` (0: x, 1: y) or an axis chosen from the data.

Plausibility: a field strength outside 0.01..12 T, an echo time of 0.2 s or more, distinct echo times
closer than 50 us and fat peaks outside -6..-0.2 or 0.2..6 ppm are refused; they are the signs of a unit
mistake (millitesla typed as tesla, milliseconds as seconds, seconds as milliseconds, Hz as ppm) or of a
spectrum the model cannot use, which would otherwise run to the end and give wrong maps.

Both types are frozen dataclasses that check their values when created and raise `ValueError` (or
`TypeError`) naming the offending argument.
"""

from __future__ import annotations

import math
import numbers
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import Optional

import numpy as np

from .checks import finite_real
from .constants import MAX_ECHOES, MAX_FAT_PEAKS

# Gradient-echo echo times in chemical-shift encoding are milliseconds (the longest T2*-mapping echoes
# reach about 100 ms); a value of 0.2 s or more is an echo time given in milliseconds instead of seconds.
_LONGEST_PLAUSIBLE_TE_S = 0.2
# Two echoes of one gradient-echo train are at least a readout apart (0.3 ms and more on human and
# preclinical scanners); echo times closer than this are seconds given where milliseconds were expected
# (0.00287 ms for 2.87 ms), which would make every field-map period megahertz wide.
SHORTEST_ECHO_SPACING_S = 50e-6
# Fat peaks relative to water: the proton resonances of tissue lie between 0.9 and 5.3 ppm, water at 4.7,
# so every fat peak lies within about -3.9..+0.6 ppm (methyl to olefinic); 6 ppm on either side leaves room
# for other references and temperatures. A peak within 0.2 ppm of water (26 Hz at 3 T, a quarter turn over
# 10 ms) precesses with water: the model could not tell fat from water there (PDFF 50 %).
FAT_PEAK_RANGE_PPM = (0.2, 6.0)
# Human and preclinical magnets: 0.01 T (low-field prototypes) to 11.7 T. A value outside is a unit mistake
# (1494 for 1.494 T, a field in gauss or millitesla).
FIELD_STRENGTH_RANGE_T = (0.01, 12.0)
#: The value of `precession_clockwise` that leaves the sense to the data.
PRECESSION_AUTO = "auto"
#: Readouts: every echo read with the same gradient polarity, or odd and even echoes with opposite ones.
MONOPOLAR, BIPOLAR = "monopolar", "bipolar"
READOUTS = (MONOPOLAR, BIPOLAR)


def shortest_echo_spacing_s(te_s) -> float:
    """The smallest gap between distinct echo times (s); infinity for fewer than two distinct ones."""
    distinct = np.unique(np.asarray(te_s, dtype=np.float64))
    return float(np.min(np.diff(distinct))) if distinct.size > 1 else math.inf


def _finite_vector(values, name: str, max_length: int) -> tuple[float, ...]:
    try:
        array = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"`{name}` must be a sequence of real numbers") from None
    if array.ndim != 1:
        raise ValueError(f"`{name}` must be one-dimensional, got shape {array.shape}")
    if not 1 <= array.size <= max_length:
        raise ValueError(f"`{name}` must hold between 1 and {max_length} values, got {array.size}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"`{name}` must hold finite values, got {array.tolist()}")
    return tuple(float(v) for v in array)


def _precession(value):
    """True, False or "auto" from a bool, a number (its sign) or the text "auto"."""
    if isinstance(value, str):
        if value != PRECESSION_AUTO:
            raise TypeError(f"`precession_clockwise` must be True, False, a number or {PRECESSION_AUTO!r}, "
                            f"got {value!r}")
        return value
    if not isinstance(value, (bool, np.bool_)):
        value = finite_real(value, "precession_clockwise") > 0
    return bool(value)


def _readout(value) -> str:
    if not isinstance(value, str) or value not in READOUTS:
        raise ValueError(f"`readout` must be one of {list(READOUTS)}, got {value!r}")
    return value


def _readout_axis(value):
    """None (the data choose) or the in-plane image axis 0 (x) or 1 (y)."""
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"`readout_axis` must be 0 (x), 1 (y) or None, got {type(value).__name__}")
    if value not in (0, 1):
        raise ValueError(f"`readout_axis` must be an in-plane image axis, 0 (x) or 1 (y), got {value}")
    return int(value)


@dataclass(frozen=True)
class Acquisition:
    """A multi-echo gradient-echo acquisition.

    Parameters
    ----------
    te_s : sequence of float
        Echo times in seconds, 1 to 32 of them, each finite and in [0, 0.2) s.
    field_strength_t : float
        Main magnetic field in tesla, 0.01 to 12.
    precession_clockwise : bool or "auto", default True
        True: the complex images are used as given (off-resonance fm adds exp(+i 2 pi fm t)). False: the
        data have the opposite sense and are conjugated before fitting. A number is read as its sign
        (> 0 means True), as scanner files store it. "auto": decided from the data by `separate` and `fit`
        (`orvex.quality.precession`); the readers use it when a file does not state the sense, and `separate` and
        `fit` when given plain echo times. Default True for an `Acquisition` made by hand: the data used as
        given.
    precession_from_file : bool, default False
        True when the sense is what a file's header states (set by `orvex.io`): `separate` and `fit` then
        follow the data instead where they contradict it overwhelmingly (`orvex.quality.precession.OVERRIDE_RATIO`),
        with a warning. A sense given in the call or on the command line is the user's and is always kept.
        Not part of the acquisition's equality.
    readout : {"monopolar", "bipolar"}, default "monopolar"
        "bipolar": odd and even echoes were read with opposite gradient polarity; `separate` and `fit`
        estimate the phase (constant plus linear along the readout) and amplitude difference of the two
        polarities from the data and remove it first (`orvex.methods.bipolar`; 3 or more equally spaced echoes).
        "monopolar": all echoes read alike; `separate` warns when the data look bipolar.
    readout_axis : {0, 1} or None, default None
        The image axis (0: x, 1: y) along which the readout runs; None: chosen from the data.

    Raises
    ------
    ValueError, TypeError
        An argument is out of range or of the wrong type; the message names it.

    Examples
    --------
    >>> Acquisition.uniform(6, first_te_s=1.2e-3, echo_spacing_s=1.0e-3, field_strength_t=3.0).n_echoes
    6
    """

    te_s: tuple[float, ...]
    field_strength_t: float
    precession_clockwise: bool = True
    precession_from_file: bool = field(default=False, compare=False)
    readout: str = MONOPOLAR
    readout_axis: Optional[int] = None

    def __post_init__(self):
        te = _finite_vector(self.te_s, "te_s", MAX_ECHOES)
        if min(te) < 0:
            raise ValueError(f"`te_s` must not be negative, got {list(te)}")
        if max(te) >= _LONGEST_PLAUSIBLE_TE_S:
            raise ValueError(f"`te_s` must be in seconds, got {list(te)} (milliseconds?)")
        spacing = shortest_echo_spacing_s(te)
        if spacing < SHORTEST_ECHO_SPACING_S:
            raise ValueError(f"`te_s` must be in seconds, got {list(te)}: echoes {spacing * 1e6:.3g} us apart are "
                             f"too close for any echo train (at least {SHORTEST_ECHO_SPACING_S * 1e6:g} us; "
                             "seconds divided by 1000 twice, or seconds given as milliseconds?)")
        field_strength = finite_real(self.field_strength_t, "field_strength_t")
        low, high = FIELD_STRENGTH_RANGE_T
        if not low <= field_strength <= high:
            raise ValueError(f"`field_strength_t` must be between {low:g} and {high:g} T, got {field_strength:g} "
                             "(a field in millitesla or gauss?)" if field_strength > 0 else
                             f"`field_strength_t` must be positive, got {field_strength:g}")
        object.__setattr__(self, "te_s", te)
        object.__setattr__(self, "field_strength_t", field_strength)
        object.__setattr__(self, "precession_clockwise", _precession(self.precession_clockwise))
        object.__setattr__(self, "precession_from_file",
                           bool(self.precession_from_file) and not self.precession_auto)
        object.__setattr__(self, "readout", _readout(self.readout))
        object.__setattr__(self, "readout_axis", _readout_axis(self.readout_axis))

    @property
    def precession_auto(self) -> bool:
        """True when the sense of precession is left to the data."""
        return self.precession_clockwise == PRECESSION_AUTO

    @classmethod
    def uniform(cls, n_echoes: int, first_te_s: float, echo_spacing_s: float, field_strength_t: float,
                precession_clockwise: bool = True, readout: str = MONOPOLAR,
                readout_axis: Optional[int] = None) -> "Acquisition":
        """Equally spaced echoes: te_k = first_te_s + k * echo_spacing_s (seconds), k = 0..n_echoes-1."""
        if isinstance(n_echoes, (bool, np.bool_)) or not isinstance(n_echoes, numbers.Integral):
            raise TypeError(f"`n_echoes` must be an integer, got {type(n_echoes).__name__}")
        first = finite_real(first_te_s, "first_te_s")
        spacing = finite_real(echo_spacing_s, "echo_spacing_s")
        if not 1 <= n_echoes <= MAX_ECHOES:
            raise ValueError(f"`n_echoes` must be between 1 and {MAX_ECHOES}, got {n_echoes}")
        return cls(tuple(first + k * spacing for k in range(n_echoes)), field_strength_t,
                   precession_clockwise, readout=readout, readout_axis=readout_axis)

    @property
    def n_echoes(self) -> int:
        return len(self.te_s)


@dataclass(frozen=True)
class FatSpectrum:
    """A multi-peak fat spectrum.

    Parameters
    ----------
    ppm : sequence of float
        Peak positions relative to water in ppm (fat is at negative ppm), 1 to 32 peaks, finite.
    relative_amplitudes : sequence of float
        Relative amplitude of each peak, finite, non-negative, with a positive sum. They are used as given
        (not normalised): the fitted fat amplitude is the signal of a fat whose peaks sum to their total.
    name : str, default "custom"
        A label for display.

    Raises
    ------
    ValueError, TypeError
        An argument is out of range or of the wrong type; the message names it.
    """

    ppm: tuple[float, ...]
    relative_amplitudes: tuple[float, ...]
    name: str = field(default="custom", compare=False)

    def __post_init__(self):
        ppm = _finite_vector(self.ppm, "ppm", MAX_FAT_PEAKS)
        amplitudes = _finite_vector(self.relative_amplitudes, "relative_amplitudes", MAX_FAT_PEAKS)
        if len(amplitudes) != len(ppm):
            raise ValueError(f"`relative_amplitudes` must have one value per peak of `ppm` ({len(ppm)}), "
                             f"got {len(amplitudes)}")
        if min(amplitudes) < 0 or sum(amplitudes) <= 0:
            raise ValueError(f"`relative_amplitudes` must be non-negative with a positive sum, "
                             f"got {list(amplitudes)}")
        if not isinstance(self.name, str):
            raise TypeError(f"`name` must be a string, got {type(self.name).__name__}")
        nearest, farthest = FAT_PEAK_RANGE_PPM
        implausible = [peak for peak in ppm if not nearest <= abs(peak) <= farthest]
        if implausible:
            why = ("a peak at water's frequency cannot be told from water" if abs(implausible[0]) < nearest else
                   "tissue has no proton resonance that far from water (a shift in Hz?)")
            raise ValueError(f"`ppm` must place every fat peak {nearest:g} to {farthest:g} ppm from water (on "
                             f"either side), got {implausible[0]:g}: {why}")
        object.__setattr__(self, "ppm", ppm)
        object.__setattr__(self, "relative_amplitudes", amplitudes)

    @property
    def n_peaks(self) -> int:
        return len(self.ppm)

    @classmethod
    def preset(cls, name: str) -> "FatSpectrum":
        """The named spectrum from `FAT_SPECTRA`."""
        try:
            return FAT_SPECTRA[name]
        except (KeyError, TypeError):
            raise ValueError(f"unknown fat spectrum {name!r}; presets: {', '.join(FAT_SPECTRA)}") from None


FAT_SPECTRA = MappingProxyType({
    # The common six-peak model of adipose tissue (Yu et al., MRM 2008): methyl (-3.80 ppm), methylene
    # (-3.40), alpha-olefinic and alpha-carboxyl (-2.60), diacyl (-1.94), glycerol (-0.39) and olefinic
    # (+0.60) protons. The default.
    "six_peak": FatSpectrum((-3.80, -3.40, -2.60, -1.94, -0.39, 0.60),
                            (0.087, 0.693, 0.128, 0.004, 0.039, 0.048), name="six_peak"),
    # The main methylene peak alone: the classic single-peak (two-species) model.
    "single_peak": FatSpectrum((-3.40,), (1.0,), name="single_peak"),
})

DEFAULT_FAT_SPECTRUM = FAT_SPECTRA["six_peak"]


def as_fat_spectrum(value, name: str = "fat") -> FatSpectrum:
    """`value` as a `FatSpectrum`: None gives the default six-peak spectrum, a string a named preset."""
    if value is None:
        return DEFAULT_FAT_SPECTRUM
    if isinstance(value, FatSpectrum):
        return value
    if isinstance(value, str):
        try:
            return FatSpectrum.preset(value)
        except ValueError as error:
            raise ValueError(f"`{name}`: {error}") from None
    raise TypeError(f"`{name}` must be a FatSpectrum, a preset name or None, got {type(value).__name__}")


def as_acquisition(value, field_strength_t=None, name: str = "acquisition") -> Acquisition:
    """An `Acquisition`, or echo times in seconds plus `field_strength_t`, as an `Acquisition` whose sense of
    precession is left to the data ("auto")."""
    if isinstance(value, Acquisition):
        if field_strength_t is not None:
            raise ValueError(f"`field_strength_t` must not be given with an Acquisition (it holds "
                             f"{value.field_strength_t} T)")
        return value
    if field_strength_t is None:
        raise ValueError(f"`field_strength_t` is needed when `{name}` is a sequence of echo times")
    return Acquisition(value, field_strength_t, PRECESSION_AUTO)  # plain echo times state no sense


def acquisition_of_images(value, field_strength_t, n_echoes: int, min_distinct=None) -> Acquisition:
    """`as_acquisition` for images of `n_echoes` echoes: one echo time per echo, at least `min_distinct` of
    them distinct (default: 2 for up to two echoes, 3 for more), since the species and the field map are told
    apart only by how the signal changes between echoes: two echo times determine water, fat and the field
    map when the species share one phase and R2* is held (`orvex.methods.two_echo`), three or more the full model
    with R2*; more echoes than distinct times would hold the full model's parameters with too few data."""
    if min_distinct is None:
        min_distinct = 2 if n_echoes <= 2 else 3
    acquisition = as_acquisition(value, field_strength_t)
    if acquisition.n_echoes != n_echoes:
        raise ValueError(f"`acquisition` has {acquisition.n_echoes} echo times but `images` has {n_echoes} echoes")
    if len(set(acquisition.te_s)) < min_distinct:
        what = "water, fat, R2* and field map" if min_distinct >= 3 else "water, fat and the field map"
        raise ValueError(f"`acquisition` needs at least {min_distinct} distinct echo times for {what}, got "
                         f"{list(acquisition.te_s)}")
    if np.any(np.diff(acquisition.te_s) < 0):
        # The k-th echo time belongs to the k-th image: an echo train's times only increase, so a decrease
        # means the times (or the images) are in another order than the echoes were acquired.
        te_ms = ", ".join(f"{te * 1e3:g}" for te in acquisition.te_s)
        raise ValueError(f"`acquisition` has decreasing echo times ({te_ms} ms): the k-th echo time must be "
                         "that of the k-th image on the last axis of `images`, in the order acquired; sort "
                         "the echo times and the images together")
    return acquisition


def aliasing_period_hz(te_s) -> float:
    """1 / (smallest spacing of the distinct echo times), in Hz: the period of the field-map ambiguity of a
    uniformly spaced acquisition (echo times in seconds)."""
    spacing = shortest_echo_spacing_s(te_s)
    if spacing == math.inf:
        raise ValueError("the echo times need at least two distinct values to define an echo spacing")
    return 1.0 / spacing
