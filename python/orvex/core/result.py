"""Water-fat separation results: named maps in physical units, and how each whole-image solve ended.

Maps are indexed ``[x, y]`` with shape (nx, ny), or ``[x, y, z]`` for a volume; the fitted signal has the
echoes on a last axis. This module imports only numpy: functions act on a result, `orvex.io.write_result`
writes it and `orvex.io.plotting.plot_result` draws it.

`SolveSummary` is the library's account of one whole-image call (one slice, or one volume labelled as a
whole): why each stage of the solve stopped (`StopReason`), how many sweeps or iterations it ran, the
labelling's energy before and after, and how many voxels were solved or refused. A stage that stopped at its
cap kept its last iterate; the maps are still the method's answer, but a person may want to know.
"""

from __future__ import annotations

import enum
from dataclasses import asdict, dataclass
from typing import Optional

import numpy as np


def pdff_percent(water, fat) -> np.ndarray:
    """Proton-density fat fraction in percent from the water and fat amplitudes, by magnitude
    discrimination (Liu et al., MRM 2007;58:354).

    The plain magnitude ratio |F| / (|W| + |F|) is biased by noise where one species is small: the noise
    of the small amplitude enters through its magnitude, which is never negative, so a pure-water region
    reads a few percent of fat. Magnitude discrimination takes the small species' magnitude only through
    the magnitude of the complex sum, |W + F|, whose noise is signed about its true value:

        fat-dominant pixels (|F| > |W|):   100 |F| / |W + F|
        water-dominant pixels (otherwise): 100 (1 - |W| / |W + F|)

    With water and fat in phase (as the signal model has them) and no noise, both are |F| / (|W| + |F|).
    The result is clipped to [0, 100]: noise can push a pure-water pixel's value below 0 and a pure-fat
    pixel's above 100. Pixels with |W + F| = 0 (no signal, or exact cancellation) get 0 when water
    dominates and 100 when fat does.

    Parameters
    ----------
    water, fat : array_like, complex or real
        Amplitudes of the same shape (any units, the fraction is a ratio).

    Returns
    -------
    numpy.ndarray, float64, in percent, between 0 and 100.
    """
    water, fat = np.asarray(water), np.asarray(fat)
    water_magnitude, fat_magnitude = np.abs(water), np.abs(fat)
    total = np.abs(water + fat)
    fat_dominant = fat_magnitude > water_magnitude
    water_dominant = ~fat_dominant
    # Each pixel's formula evaluated once, in place: (100 |F|) / |W + F| or 100 (1 - |W| / |W + F|).
    pdff = np.multiply(fat_magnitude, 100.0, out=np.empty(np.shape(total), np.result_type(fat_magnitude, 100.0)))
    np.copyto(pdff, water_magnitude, where=water_dominant)
    with np.errstate(divide="ignore", invalid="ignore"):
        np.divide(pdff, total, out=pdff)
    np.subtract(1.0, pdff, out=pdff, where=water_dominant)
    np.multiply(pdff, 100.0, out=pdff, where=water_dominant)
    no_total = ~(total > 0)
    np.copyto(pdff, 0.0, where=no_total)
    np.copyto(pdff, 100.0, where=no_total & fat_dominant)
    # float64 whatever the amplitudes' precision; a scalar for scalar amplitudes.
    return np.asarray(np.clip(pdff, 0.0, 100.0, out=pdff), dtype=np.float64)[()]


class StopReason(str, enum.Enum):
    """Why a stage of a whole-image solve stopped (the library's ORVEX_STOP_* codes 0, 1, 2)."""

    NOT_RUN = "not_run"  # no voxel to solve, or a stage of the other method
    CONVERGED = "converged"  # its convergence test was met
    ITERATION_CAP = "iteration_cap"  # its sweep or iteration cap came first: the last iterate is kept

    @classmethod
    def from_code(cls, code: int) -> "StopReason":
        try:
            return _STOP_CODES[int(code)]
        except KeyError:
            raise ValueError(f"unknown stop code {code} from the library") from None


_STOP_CODES = {0: StopReason.NOT_RUN, 1: StopReason.CONVERGED, 2: StopReason.ITERATION_CAP}


@dataclass(frozen=True)
class SolveSummary:
    """How one whole-image library call ended.

    Attributes
    ----------
    labelling_stop : StopReason
        The regularised method's candidate labelling (NOT_RUN for the table-driven method).
    labelling_sweeps : int
        Forward-backward sweeps the labelling ran.
    labelling_energy_initial, labelling_energy_final : float
        The labelling's energy at its start and end, in the units of signal energy of the scaled images.
    coupling_stop : StopReason
        The table-driven method's coupling solve (NOT_RUN for the regularised method).
    coupling_iterations : int
        Conjugate-gradient iterations the coupling solve ran.
    coupling_relative_residual : float
        |b - A x| / |b| of the coupling solve at its end.
    voxels_solved : int
        Voxels inside the reconstruction mask.
    voxels_refused : int
        Voxels left out because a sample was not finite.
    regions_flipped : int
        Regions the regularised method moved onto its smooth field model.
    """

    labelling_stop: StopReason = StopReason.NOT_RUN
    labelling_sweeps: int = 0
    labelling_energy_initial: float = 0.0
    labelling_energy_final: float = 0.0
    coupling_stop: StopReason = StopReason.NOT_RUN
    coupling_iterations: int = 0
    coupling_relative_residual: float = 0.0
    voxels_solved: int = 0
    voxels_refused: int = 0
    regions_flipped: int = 0

    def __post_init__(self):
        for name in ("labelling_stop", "coupling_stop"):
            object.__setattr__(self, name, StopReason(getattr(self, name)))

    def as_record(self) -> dict:
        """The summary as plain JSON values (the stop reasons by their names)."""
        record = asdict(self)
        record["labelling_stop"], record["coupling_stop"] = self.labelling_stop.value, self.coupling_stop.value
        return record

    @classmethod
    def from_record(cls, record: dict) -> "SolveSummary":
        return cls(**record)

    def describe(self) -> str:
        """One line for a person."""
        parts = [f"{self.voxels_solved} voxels solved"]
        if self.voxels_refused:
            parts.append(f"{self.voxels_refused} refused (not finite)")
        if self.labelling_stop is not StopReason.NOT_RUN:
            parts.append(f"labelling {self.labelling_stop.value.replace('_', ' ')} after {self.labelling_sweeps} "
                         f"sweeps (energy {self.labelling_energy_initial:.4g} -> {self.labelling_energy_final:.4g}), "
                         f"{self.regions_flipped} regions flipped")
        if self.coupling_stop is not StopReason.NOT_RUN:
            parts.append(f"coupling {self.coupling_stop.value.replace('_', ' ')} after {self.coupling_iterations} "
                         f"iterations (relative residual {self.coupling_relative_residual:.2g})")
        return ", ".join(parts)


@dataclass(frozen=True, eq=False)
class WaterFatResult:
    """Maps estimated from chemical-shift-encoded images.

    Attributes
    ----------
    water, fat : numpy.ndarray, complex128, shape (nx, ny)
        Complex water and fat amplitudes: each species' signal at echo time 0, in the units and the frame
        (phase convention) of the input images.
    r2star : numpy.ndarray, float64, shape (nx, ny)
        R2* shared by water and fat, in 1/s.
    fieldmap : numpy.ndarray, float64, shape (nx, ny)
        B0 field-map offset in Hz.
    pdff : numpy.ndarray, float64, shape (nx, ny)
        Proton-density fat fraction in percent (`pdff_percent`).
    mask : numpy.ndarray, bool, shape (nx, ny)
        The pixels that were fitted; elsewhere the maps hold the starting values (field map 0 Hz).
    fitted_signal : numpy.ndarray, complex128, shape (nx, ny, n_echoes), or None
        The model signal of the fitted parameters at every echo (0 outside the mask).
    status : numpy.ndarray, uint8, shape (nx, ny), or None
        How each pixel's minimiser run ended (`orvex.fit` only; None for `orvex.separate`):
        0 not fitted (outside the mask), 1 converged, 2 stopped at the model's cap of residual evaluations
        (the last accepted step is kept), 3 not started (fewer residuals than parameters, or a non-finite
        residual at the start; the starting values are kept). The names are in `orvex.methods.fitting.FIT_STATUS`.
    pdff_sd, r2star_sd, fieldmap_sd : numpy.ndarray, float64, shape (nx, ny), or None
        Standard deviations of PDFF (percentage points), R2* (1/s) and field map (Hz) expected from the
        noise: the Cramer-Rao bound at the estimate with the noise level estimated from the data
        (`orvex.quality.uncertainty`); NaN outside the mask and where the noise level cannot be estimated.
    swap_risk : numpy.ndarray, float64, shape (nx, ny), or None
        How plausible the opposite water/fat assignment is, 0..1; 0.5 or more is doubtful
        (`orvex.quality.swap_risk`). NaN outside the mask.
    precession : orvex.quality.precession.PrecessionDecision or None
        The sense of precession used and the evidence of the data for it.
    bipolar : orvex.methods.bipolar.BipolarCorrection or None
        For a bipolar readout, the phase and amplitude difference of the two polarities estimated from the
        data and removed before fitting (constant_rad, slope_rad_per_voxel, axis, amplitude_ratio); None
        for a monopolar readout.
    solve : tuple of SolveSummary
        How each whole-image library call of `orvex.separate` ended, one per slice (or one for a volume
        labelled as a whole), in slice order; empty for `orvex.fit` (its per-pixel account is `status`).
    notes : tuple of str
        What the result does not hold and why, for a person (e.g. two echoes: R2* not estimable); empty
        when it holds everything.
    """

    water: np.ndarray
    fat: np.ndarray
    r2star: np.ndarray
    fieldmap: np.ndarray
    pdff: np.ndarray
    mask: np.ndarray
    fitted_signal: Optional[np.ndarray] = None
    status: Optional[np.ndarray] = None
    pdff_sd: Optional[np.ndarray] = None
    r2star_sd: Optional[np.ndarray] = None
    fieldmap_sd: Optional[np.ndarray] = None
    swap_risk: Optional[np.ndarray] = None
    precession: Optional[object] = None
    bipolar: Optional[object] = None
    solve: tuple = ()
    notes: tuple = ()

    @property
    def precession_clockwise(self) -> Optional[bool]:
        """The sense of precession the maps were fitted in (True: data as given), None when unknown."""
        return None if self.precession is None else self.precession.clockwise

    def __repr__(self) -> str:
        """One line: the shape, the mask's size and the medians inside it (not the arrays)."""
        shape = " x ".join(map(str, np.shape(self.fieldmap)))
        inside = np.asarray(self.mask, dtype=bool)
        summary = [f"WaterFatResult({shape}", f"mask {np.count_nonzero(inside)} of {inside.size} voxels"]
        if inside.any():
            for name, unit in (("pdff", " %"), ("r2star", " 1/s"), ("fieldmap", " Hz")):
                values = np.asarray(getattr(self, name))[inside]
                summary.append(f"median {name} {np.nanmedian(values):.4g}{unit}" if np.isfinite(values).any()
                               else f"{name} not finite")
        if self.fitted_signal is not None:
            summary.append(f"fitted_signal {np.shape(self.fitted_signal)[-1]} echoes")
        return ", ".join(summary) + ")"
