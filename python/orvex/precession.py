"""The sense of precession from the data: are the images as given, or their complex conjugate, the model?

Fat precesses at a fixed offset from water (-3.4 ppm for its main peak) and its spectrum has several peaks,
so the signal of a voxel with fat is explained by the multi-peak model only in the right sense: in the
opposite sense (conjugated images) the fat peaks lie on the wrong side of water and the model fits worse.
Water alone fits both senses equally (conjugation only flips the sign of the field map).

Statistic. Over bright voxels whose best fit in either sense holds at least `FAT_SHARE` of fat, the best
variable-projection residual (field map over two aliasing periods, R2* over 0..500 1/s, polished to a fine
optimum; `orvex.residual_curve`) is summed for the data as given (R_given) and for their conjugate (R_conj):

    ratio = R_given / R_conj.

With the right sense as given the ratio is below 1 (R_conj carries the misfit of every fatty voxel), with
the opposite sense above 1. The decision is made only when the ratio lies outside [1 / THRESHOLD,
THRESHOLD] and at least `MIN_VOXELS` voxels took part; otherwise the evidence is not clear (too little
fat, too much noise) and the data are used as given. THRESHOLD was measured on the synthetic slice at 1.5 T
(3 echoes) and 3 T (6 echoes), SNR 5 to 200, with its fatty tissues and with fat scaled down to a tenth
(docs/accuracy.md): the ratio of the wrong sense never came closer to 1 than ..., noise alone moves it by
less than ....
"""

from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import Optional, Union

import numpy as np

from dataclasses import replace

from . import coils, residual_curve
from .residual_curve import Basis

logger = logging.getLogger(__name__)

THRESHOLD = 1.25
MIN_VOXELS = 20
FAT_SHARE = 0.1
MAX_VOXELS = 1000  # voxels examined at most (evenly spread); more do not sharpen a clear decision
BRIGHT_SHARE = 0.2  # of the 99th percentile of the echo energy
_SAMPLES_PER_PERIOD = 48
_R2STAR_GRID_PER_S = np.linspace(0.0, 500.0, 11)  # coarse: the best points are polished afterwards

AUTO = "auto"
SENSE_NAMES = {True: "clockwise", False: "counterclockwise"}


@dataclass(frozen=True)
class PrecessionDecision:
    """How the sense of precession was chosen.

    Attributes
    ----------
    requested : str
        "auto", "clockwise" or "counterclockwise" (what the caller or the file stated).
    clockwise : bool
        The sense used: True, the data as given; False, conjugated for fitting.
    decided_by_data : bool
        True when the data decided ("auto" with clear evidence).
    residual_ratio : float
        R_given / R_conj (module description); NaN when no voxel took part.
    n_voxels : int
        Voxels that took part.
    note : str
        One sentence for a person: what was decided and why.
    """

    requested: str
    clockwise: bool
    decided_by_data: bool
    residual_ratio: float
    n_voxels: int
    note: str

    @property
    def data_say(self) -> Optional[bool]:
        """The sense the data clearly favour (True: as given), or None when they do not."""
        if self.n_voxels < MIN_VOXELS or not np.isfinite(self.residual_ratio):
            return None
        if self.residual_ratio < 1.0 / THRESHOLD:
            return True
        if self.residual_ratio > THRESHOLD:
            return False
        return None

    def as_record(self) -> dict:
        return {"requested": self.requested, "clockwise": self.clockwise, "decided_by_data": self.decided_by_data,
                "residual_ratio": None if not np.isfinite(self.residual_ratio) else float(self.residual_ratio),
                "n_voxels": self.n_voxels, "note": self.note}


def _sample_voxels(images: np.ndarray) -> np.ndarray:
    """Bright voxels of images (..., n_echoes), at most MAX_VOXELS evenly spread, as (n, n_echoes)."""
    flat = images.reshape(-1, images.shape[-1])
    energy = np.sqrt(np.sum(np.abs(flat) ** 2, axis=-1))
    finite = np.isfinite(energy)
    if not finite.any():
        return flat[:0]
    bright = np.flatnonzero(finite & (energy >= BRIGHT_SHARE * np.percentile(energy[finite], 99)))
    step = max(1, bright.size // MAX_VOXELS)
    return np.asarray(flat[bright[::step]], dtype=np.complex128)


def _best_fit(signals: np.ndarray, basis: Basis, period_hz: float) -> tuple:
    """(residual, fat share) of each voxel's best fit over two aliasing periods and R2* 0..500 1/s."""
    step = period_hz / _SAMPLES_PER_PERIOD
    offsets = np.arange(-_SAMPLES_PER_PERIOD, _SAMPLES_PER_PERIOD) * step
    residual, r2star = residual_curve.curve(signals, offsets, basis, r2star_grid=_R2STAR_GRID_PER_S)
    best = np.argmin(residual, axis=1)[:, None]
    r2_step = float(np.diff(_R2STAR_GRID_PER_S[:2])[0])
    polished, _, _, water, fat = residual_curve.refine(
        signals, offsets[best], np.take_along_axis(r2star, best, axis=1), basis, step, r2_step)
    share = np.abs(fat[:, 0]) / np.maximum(np.abs(water[:, 0]) + np.abs(fat[:, 0]), 1e-300)
    return polished[:, 0], share


def evidence(images: np.ndarray, acquisition, fat_spectrum) -> tuple:
    """(residual_ratio, n_voxels) of images (..., n_echoes) taken as given (module description)."""
    te = np.asarray(acquisition.te_s)
    if np.unique(te).size < 2:
        return float("nan"), 0
    period = 1.0 / np.min(np.diff(np.unique(te)))
    signals = _sample_voxels(np.asarray(images))
    if signals.shape[0] == 0:
        return float("nan"), 0
    basis = Basis.of(acquisition, fat_spectrum)
    given, share_given = _best_fit(signals, basis, period)
    conjugate, share_conjugate = _best_fit(signals.conj(), basis, period)
    fatty = np.maximum(share_given, share_conjugate) >= FAT_SHARE
    n = int(np.count_nonzero(fatty))
    total_conjugate = float(np.sum(conjugate[fatty]))
    if n == 0 or total_conjugate <= 0:
        return float("nan"), n
    return float(np.sum(given[fatty])) / total_conjugate, n


def decide(images: np.ndarray, acquisition, fat_spectrum, requested: Union[str, bool]) -> PrecessionDecision:
    """The sense to use for images (..., n_echoes) as delivered, given what was requested ("auto", or a
    stated sense as a bool); a stated sense is kept, with a warning when the data clearly contradict it."""
    ratio, n = evidence(images, acquisition, fat_spectrum)
    probe = PrecessionDecision(AUTO, True, False, ratio, n, "")
    said = probe.data_say
    detail = f"residual ratio as given / conjugated {ratio:.3g} over {n} fatty voxels"
    if requested == AUTO:
        if said is None:
            note = f"precession sense not clear from the data ({detail}): data used as given"
            return PrecessionDecision(AUTO, True, False, ratio, n, note)
        note = f"precession sense {SENSE_NAMES[said]} decided from the data ({detail})"
        return PrecessionDecision(AUTO, said, True, ratio, n, note)
    stated = bool(requested)
    note = f"precession sense {SENSE_NAMES[stated]} as stated ({detail})"
    if said is not None and said != stated:
        note = (f"precession sense {SENSE_NAMES[stated]} as stated, but the data clearly favour "
                f"{SENSE_NAMES[said]} ({detail}); water and fat of fatty tissue may be swapped")
        logger.warning(note)
    return PrecessionDecision(SENSE_NAMES[stated], stated, False, ratio, n, note)


def resolve(volume, acquisition, fat_spectrum) -> tuple:
    """(acquisition with a definite sense, PrecessionDecision) for an `orvex.volumes` echo volume: the data
    of up to three slices (a quarter, half and three quarters through the volume, coils combined) decide."""
    n = volume.n_slices
    slices = sorted({n // 4, n // 2, (3 * n) // 4}) if n else []
    images = np.concatenate([coils.combine_slice(volume.data[:, :, z]).reshape(-1, volume.n_echoes)
                             for z in slices]) if slices else np.zeros((0, volume.n_echoes), np.complex128)
    requested = AUTO if acquisition.precession_auto else acquisition.precession_clockwise
    decision = decide(images, acquisition, fat_spectrum, requested)
    return replace(acquisition, precession_clockwise=decision.clockwise), decision
