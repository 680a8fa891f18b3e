"""The settings of the whole-image methods: one options type per method, each field checked where declared.

`SeparationOptions` holds what both methods read: the fat spectrum, the R2* grid and the extra mask cut by
echo energy. `RegularizedOptions` and `LutOptions` add the settings of their method; a setting of the other
method cannot be given at all (it is not a field), so nothing is silently ignored. Every field is checked
when the options are made (`__post_init__`): a wrong value raises `ValueError` or `TypeError` naming the
field, before any image is touched. A field left at None takes the default given in its description,
resolved when the method runs (the library's own defaults for the regularised method, one aliasing period of
the acquisition for the table-driven field-map grid).

The reason for each default is in `orvex.separate`'s docstring and docs/accuracy.md.
"""

from __future__ import annotations

from dataclasses import dataclass, fields
from typing import ClassVar, Optional

import numpy as np

from ..core.acquisition import FatSpectrum, as_fat_spectrum
from ..core.checks import finite_real, integer, non_negative, value_range
from ..core.constants import GYROMAGNETIC_RATIO_MHZ_PER_T
from . import two_echo

METHODS = ("regularized", "lut")
DEFAULT_METHOD = "regularized"
LABELLINGS = ("3d", "2d")

DEFAULT_R2STAR_RANGE_PER_S = (0.0, 500.0)
DEFAULT_R2STAR_STEPS = 21
DEFAULT_MIN_ECHO_ENERGY_SHARE = 0.0
DEFAULT_FIELDMAP_STEPS = 101
DEFAULT_MU = 10.0
DEFAULT_DOWNSAMPLE_FACTOR = 1
MAX_CANDIDATES = 8
MAX_FIELDMAP_SAMPLES = 65536
#: The regularised method's final-fit amplitudes (`RegularizedOptions.amplitudes`).
AMPLITUDES = ("common_phase", "free_phase")
#: The default amplitudes are real on one common phase where the echo train spans less than this many
#: periods of the main fat peak's precession relative to water: there the water and fat signals are nearly
#: parallel, and free phases fit noise as large W and F of opposite phase (docs/accuracy.md).
COMMON_PHASE_BELOW_FAT_PERIODS = 0.5


@dataclass(frozen=True)
class SeparationOptions:
    """Settings that both whole-image methods read.

    Attributes
    ----------
    fat : FatSpectrum or str or None
        Fat spectrum or preset name; None: the six-peak spectrum.
    r2star_range_per_s : (float, float), optional
        R2* grid limits in 1/s, 0 <= min < max; None: (0, 500), with two echoes (0, 100) (the values among
        which the one R2* held for the image is chosen, `orvex.methods.two_echo`).
    r2star_steps : int, optional
        Number of R2* grid values, >= 1; None: 21, with two echoes 11.
    min_echo_energy_share : float, default 0
        Also leave out voxels whose echo energy sqrt(sum_k |s_k|^2) is below this share of the largest one in
        the slice, 0 <= share < 1 (`orvex.methods.masking.echo_energy_mask`; the command line's
        ``--mask-threshold``). 0: the noise mask (or the caller's mask) alone decides.
    """

    METHOD: ClassVar[Optional[str]] = None

    fat: object = None
    r2star_range_per_s: Optional[tuple] = None
    r2star_steps: Optional[int] = None
    min_echo_energy_share: float = DEFAULT_MIN_ECHO_ENERGY_SHARE

    def __post_init__(self):
        self._set("fat", as_fat_spectrum(self.fat))
        if self.r2star_range_per_s is not None:
            self._set("r2star_range_per_s", value_range(self.r2star_range_per_s, "r2star_range_per_s", low=0.0))
        if self.r2star_steps is not None:
            self._set("r2star_steps", integer(self.r2star_steps, "r2star_steps", 1))
        share = finite_real(self.min_echo_energy_share, "min_echo_energy_share")
        if not 0.0 <= share < 1.0:
            raise ValueError(f"`min_echo_energy_share` must be in [0, 1), got {share}")
        self._set("min_echo_energy_share", share)

    def _set(self, name: str, value) -> None:
        object.__setattr__(self, name, value)

    def r2star_grid(self, n_echoes: int) -> tuple:
        """((min, max), steps) of the R2* grid for images of `n_echoes` echoes: the fields, or their
        defaults (with two echoes those of `orvex.methods.two_echo`)."""
        two = n_echoes == 2
        grid = self.r2star_range_per_s or (two_echo.R2STAR_RANGE_PER_S if two else DEFAULT_R2STAR_RANGE_PER_S)
        steps = self.r2star_steps or (two_echo.R2STAR_STEPS if two else DEFAULT_R2STAR_STEPS)
        return grid, steps

    @property
    def fat_spectrum(self) -> FatSpectrum:
        return self.fat

    @classmethod
    def field_names(cls) -> tuple:
        return tuple(field.name for field in fields(cls))


@dataclass(frozen=True)
class RegularizedOptions(SeparationOptions):
    """Settings of the regularised method (and those of `SeparationOptions`).

    Attributes
    ----------
    smoothness_weight : float, optional
        Weight of the periodic field-map prior against the data, >= 0; None: the library's 0.1.
    fieldmap_samples : int, optional
        Field-map samples per aliasing period, 0 to 65536; None: the library's 0 = automatic.
    max_candidates : int, optional
        Residual minima kept per voxel and per 1/dTE, 1 to 8; None: the library's 3.
    max_sweeps : int, optional
        Cap on the labelling's sweeps, >= 1; None: the library's 200.
    labelling : {"3d", "2d"}, optional
        "3d": the candidates of all slices of a volume chosen together; "2d": slice by slice. None: "3d" for
        a volume.
    voxel_size_mm : (float, float, float) or None, default None
        Spacing of the voxel centres along x, y and z in mm, positive: weights the links of 3-D labelling.
        None: not known; in-plane links are equal and the links between slices weak.
    fixed_r2star_per_s : float, optional
        Two echoes only: the R2* (1/s, >= 0) held for the whole image (two echoes cannot estimate it per
        voxel); None: the value of the R2* grid whose field map is smoothest (`orvex.methods.two_echo`).
    amplitudes : {"common_phase", "free_phase"}, optional
        The final fit's water and fat at each voxel's field map and R2*: real and >= 0 on one common phase,
        or complex. None: "common_phase" where the echoes span less than COMMON_PHASE_BELOW_FAT_PERIODS
        periods of the main fat peak's precession, else "free_phase" (`amplitudes_of`).
    """

    METHOD: ClassVar[str] = "regularized"

    smoothness_weight: Optional[float] = None
    fieldmap_samples: Optional[int] = None
    max_candidates: Optional[int] = None
    max_sweeps: Optional[int] = None
    labelling: Optional[str] = None
    voxel_size_mm: Optional[tuple] = None
    fixed_r2star_per_s: Optional[float] = None
    amplitudes: Optional[str] = None

    def __post_init__(self):
        super().__post_init__()
        if self.fixed_r2star_per_s is not None:
            self._set("fixed_r2star_per_s", non_negative(self.fixed_r2star_per_s, "fixed_r2star_per_s"))
        if self.smoothness_weight is not None:
            self._set("smoothness_weight", non_negative(self.smoothness_weight, "smoothness_weight"))
        if self.fieldmap_samples is not None:
            self._set("fieldmap_samples", integer(self.fieldmap_samples, "fieldmap_samples", 0, MAX_FIELDMAP_SAMPLES))
        if self.max_candidates is not None:
            self._set("max_candidates", integer(self.max_candidates, "max_candidates", 1, MAX_CANDIDATES))
        if self.max_sweeps is not None:
            self._set("max_sweeps", integer(self.max_sweeps, "max_sweeps", 1))
        if self.labelling is not None and self.labelling not in LABELLINGS:
            raise ValueError(f"`labelling` must be one of {list(LABELLINGS)}, got {self.labelling!r}")
        self._set("voxel_size_mm", _voxel_size(self.voxel_size_mm))
        if self.amplitudes is not None and self.amplitudes not in AMPLITUDES:
            raise ValueError(f"`amplitudes` must be one of {list(AMPLITUDES)}, got {self.amplitudes!r}")

    def labelling_of(self, is_volume: bool) -> str:
        """The labelling used for images with (True) or without a z axis."""
        if self.labelling is None:
            return "3d" if is_volume else "2d"
        return self.labelling

    def amplitudes_of(self, acquisition) -> str:
        """The final fit's amplitudes for `acquisition`: `amplitudes`, or by the echo train's span in periods
        of the main fat peak (the largest relative amplitude) at the acquisition's field."""
        if self.amplitudes is not None:
            return self.amplitudes
        spectrum = self.fat_spectrum
        main_ppm = spectrum.ppm[int(np.argmax(spectrum.relative_amplitudes))]
        shift_hz = abs(main_ppm) * GYROMAGNETIC_RATIO_MHZ_PER_T * acquisition.field_strength_t
        span_s = max(acquisition.te_s) - min(acquisition.te_s)
        return "common_phase" if span_s * shift_hz < COMMON_PHASE_BELOW_FAT_PERIODS else "free_phase"


@dataclass(frozen=True)
class LutOptions(SeparationOptions):
    """Settings of the table-driven method (and those of `SeparationOptions`).

    Attributes
    ----------
    fieldmap_range_hz : (float, float), optional
        Field-map grid limits in Hz relative to the centre the method finds in the data; None: (-P/2, P/2)
        with P = 1 / (smallest echo spacing), one aliasing period.
    fieldmap_steps : int, default 101
        Number of field-map grid values, >= 1.
    mu : float, default 10
        Weight of the spatial coupling of the field map, >= 0.
    downsample_factor : int, default 1
        Block size of the search level in pixels, >= 1.
    """

    METHOD: ClassVar[str] = "lut"

    fieldmap_range_hz: Optional[tuple] = None
    fieldmap_steps: int = DEFAULT_FIELDMAP_STEPS
    mu: float = DEFAULT_MU
    downsample_factor: int = DEFAULT_DOWNSAMPLE_FACTOR

    def __post_init__(self):
        super().__post_init__()
        if self.fieldmap_range_hz is not None:
            self._set("fieldmap_range_hz", value_range(self.fieldmap_range_hz, "fieldmap_range_hz"))
        self._set("fieldmap_steps", integer(self.fieldmap_steps, "fieldmap_steps", 1))
        self._set("mu", non_negative(self.mu, "mu"))
        self._set("downsample_factor", integer(self.downsample_factor, "downsample_factor", 1))

    def labelling_of(self, is_volume: bool) -> str:
        return "2d"

    def amplitudes_of(self, acquisition) -> str:
        return "free_phase"  # the table-driven method's amplitudes are complex


OPTIONS = {"regularized": RegularizedOptions, "lut": LutOptions}


def _voxel_size(value) -> Optional[tuple]:
    if value is None:
        return None
    try:
        sizes = tuple(value)
    except TypeError:
        raise TypeError(f"`voxel_size_mm` must be three numbers (x, y, z), got {value!r}") from None
    if len(sizes) != 3:
        raise ValueError(f"`voxel_size_mm` must be three numbers (x, y, z), got {value!r}")
    sizes = tuple(finite_real(size, "voxel_size_mm") for size in sizes)
    if min(sizes) <= 0:
        raise ValueError(f"`voxel_size_mm` must be positive, got {sizes}")
    return sizes


def options_for(method, options: Optional[SeparationOptions], settings: dict) -> SeparationOptions:
    """The options of a call: `options` (or the method's defaults) with the keyword `settings` of the older
    interface put in (already warned about by the caller); `method` None means the options' method, or the
    regularised one.

    Raises
    ------
    ValueError, TypeError
        `method` unknown or not that of `options`, `options` of the wrong type, a setting of the other method,
        or a wrong value (the message names it).
    """
    if options is not None and not isinstance(options, (RegularizedOptions, LutOptions)):
        raise TypeError(f"`options` must be RegularizedOptions or LutOptions, got {type(options).__name__}")
    if method is None:
        method = DEFAULT_METHOD if options is None else options.METHOD
    if method not in METHODS:
        raise ValueError(f"`method` must be one of {list(METHODS)}, got {method!r}")
    if options is not None and options.METHOD != method:
        raise ValueError(f"`options` are {type(options).__name__}, the settings of method {options.METHOD!r}, "
                         f"not of method {method!r}")
    kind = OPTIONS[method]
    for name in settings:
        if name not in kind.field_names():
            if name == "labelling" and settings[name] == "3d":
                raise ValueError(f"`labelling` '3d' is a setting of method 'regularized', not of method {method!r}")
            if name == "labelling" and settings[name] in (None, "2d"):
                continue
            raise ValueError(f"`{name}` is a setting of the other method and is not read by method {method!r}")
    given = {name: value for name, value in settings.items() if name in kind.field_names()}
    if options is None:
        return kind(**given)
    return kind(**{**{name: getattr(options, name) for name in kind.field_names()}, **given})


def dataset_options(method: str, *, fat=None, min_echo_energy_share: float = DEFAULT_MIN_ECHO_ENERGY_SHARE,
                    voxel_size_mm=None, fixed_r2star_per_s=None) -> SeparationOptions:
    """The options the command line and cohort runs build for a file: its stated voxel size (None for a file
    without geometry, whose slices are then linked weakly) weights the regularised method's 3-D labelling
    (the table-driven method, slice by slice, has no use for it); `fixed_r2star_per_s` (two echoes) is a
    setting of the regularised method."""
    if method not in METHODS:
        raise ValueError(f"`method` must be one of {list(METHODS)}, got {method!r}")
    if method == "regularized":
        return RegularizedOptions(fat=fat, min_echo_energy_share=min_echo_energy_share, voxel_size_mm=voxel_size_mm,
                                  fixed_r2star_per_s=fixed_r2star_per_s)
    if fixed_r2star_per_s is not None:
        raise ValueError(f"`fixed_r2star_per_s` is a setting of method 'regularized', not of method {method!r}")
    return OPTIONS[method](fat=fat, min_echo_energy_share=min_echo_energy_share)
