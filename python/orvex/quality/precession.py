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
the opposite sense above 1. Besides, the per-voxel differences R_conj - R_given give a z-score (their mean
over its standard error), which keeps a few voxels whose residuals are all noise from deciding. The data
decide only when all hold: the ratio lies outside [1 / THRESHOLD, THRESHOLD] (with 3 echoes outside
[1 / THRESHOLD_EXACT, THRESHOLD_EXACT]), |z| >= MIN_Z_SCORE on the same side, and at least MIN_VOXELS
voxels took part; otherwise the evidence is not clear (too little fat, too much noise) and the data are
used as given. The thresholds were measured on the synthetic slice at 3 T and 1.5 T with 6 echoes and at
1.5 T with 3 echoes, SNR 5 to 200, with its fat, 30 % and 10 % of it and none (docs/accuracy.md): no wrong
decision; water-only slices gave ratios from 0.31 to 2.08 over a few dozen voxels (hence the z-score), and
3-echo slices leaned the wrong way up to 1.26 (hence the stricter threshold).

A sense that a file states is followed unless the data contradict it overwhelmingly: the data's sense
replaces it, with a warning, when they favour the other sense by OVERRIDE_RATIO to 1 or more (with the
z-score and voxel count of a clear decision). On the grid above no data favoured the wrong sense by more
than 2.1 to 1, while a wrongly stated sense is contradicted by 3 to over 100 to 1 at SNR 50 and above, and
by 750 to 1 on ISMRM 2012 case 17 (docs/reliability.md). A sense the caller gives (in the call, on the
command line, in a batch manifest) is kept whatever the data say, with the same warning when they
contradict it.
"""

from __future__ import annotations

import logging
from dataclasses import dataclass
from typing import Optional, Union

import numpy as np

from ..core.blocks import row_blocks
from ..core.blas import one_blas_thread
from . import residual_curve
from .residual_curve import Basis

logger = logging.getLogger("orvex.precession")  # the name the warnings have always had

THRESHOLD = 1.25
MIN_Z_SCORE = 5.0
MIN_VOXELS = 20
# With 3 echoes the 6 real data are fitted exactly by the 6 parameters in either sense, unless the R2* range
# (0..500 1/s) forbids it: the residuals then differ far less reliably, and only a far larger ratio counts.
EXACT_ECHOES = 3
THRESHOLD_EXACT = 3.0
# The data replace a file's statement of the sense from this ratio on (docs/reliability.md, "Judgement calls").
OVERRIDE_RATIO = 10.0
FAT_SHARE = 0.1
MAX_VOXELS = 400  # voxels examined at most (evenly spread); more do not sharpen a clear decision
CHUNKS = 4  # the sample is examined in this many interleaved parts, stopping once the evidence is clear
BRIGHT_SHARE = 0.2  # of the 99th percentile of the echo energy
_SAMPLES_PER_PERIOD = 48
_BLOCK_VOXELS = 4096  # voxels per block of the energy computation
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
        True when the data decided: "auto" with clear evidence, or a file's statement that they overrule.
    residual_ratio : float
        R_given / R_conj (module description); NaN when no voxel took part.
    z_score : float
        Mean per-voxel residual difference R_conj - R_given over its standard error; NaN without voxels.
    n_voxels : int
        Voxels that took part.
    note : str
        One sentence for a person: what was decided and why.
    contradicted : bool
        A stated sense that the data clearly contradict (a warning was logged); kept unless
        `decided_by_data` (`overridden`).
    """

    requested: str
    clockwise: bool
    decided_by_data: bool
    residual_ratio: float
    z_score: float
    n_voxels: int
    note: str
    contradicted: bool = False

    @property
    def overridden(self) -> bool:
        """A file's statement of the sense replaced by the data's sense."""
        return self.requested != AUTO and self.decided_by_data

    def as_record(self) -> dict:
        def number(value):
            return float(value) if np.isfinite(value) else None

        return {"requested": self.requested, "clockwise": self.clockwise, "decided_by_data": self.decided_by_data,
                "residual_ratio": number(self.residual_ratio), "z_score": number(self.z_score),
                "n_voxels": self.n_voxels, "contradicted": self.contradicted, "overridden": self.overridden,
                "note": self.note}


@dataclass(frozen=True)
class Evidence:
    """What the data say about the sense (module description)."""

    residual_ratio: float  # R_given / R_conj
    z_score: float  # mean of R_conj - R_given per voxel over its standard error
    n_voxels: int
    n_echoes: int

    @property
    def favoured(self) -> Optional[bool]:
        """The sense the data clearly favour (True: as given), or None when they do not."""
        clear = self.n_voxels >= MIN_VOXELS and np.isfinite(self.z_score) and abs(self.z_score) >= MIN_Z_SCORE
        threshold = THRESHOLD if self.n_echoes > EXACT_ECHOES else THRESHOLD_EXACT
        if clear and self.residual_ratio < 1.0 / threshold and self.z_score > 0:
            return True
        if clear and self.residual_ratio > threshold and self.z_score < 0:
            return False
        return None

    @property
    def odds(self) -> float:
        """How many times better the sense the data lean to explains them: max(ratio, 1 / ratio)."""
        return max(self.residual_ratio, 1.0 / self.residual_ratio) if self.residual_ratio > 0 else float("inf")

    def overwhelming(self) -> bool:
        """A clear decision by OVERRIDE_RATIO to 1 or more: strong enough to replace a file's statement."""
        return self.favoured is not None and self.odds >= OVERRIDE_RATIO

    def describe(self) -> str:
        """E.g. "data favour clockwise 750:1, z 6.8 over 101 fatty voxels": the odds are the ratio of the
        residual sums of the other sense and the favoured one."""
        if not np.isfinite(self.residual_ratio):
            return f"no evidence: {self.n_voxels} fatty voxels"
        leaning = SENSE_NAMES[bool(self.residual_ratio <= 1.0)]
        return f"data favour {leaning} {self.odds:.3g}:1, z {self.z_score:.2g} over {self.n_voxels} fatty voxels"


def _energies(images: np.ndarray) -> np.ndarray:
    """sqrt(sum_k |s_k|^2) of every voxel of images (..., n_echoes), flattened in C order, computed in blocks
    along the first axis so that no temporary of the images' size is made."""
    if images.ndim == 1:
        return np.zeros(0)
    blocks = row_blocks(images.shape[0], int(np.prod(images.shape[1:-1], dtype=np.int64)), _BLOCK_VOXELS)
    return np.concatenate([np.sqrt(np.sum(np.abs(images[rows]) ** 2, axis=-1)).ravel() for rows in blocks]
                          or [np.zeros(0)])


def _sample_voxels(parts: list) -> np.ndarray:
    """Bright voxels of the images in `parts` (each (..., n_echoes)), at most MAX_VOXELS evenly spread over
    all of them, as (n, n_echoes); only the chosen voxels are copied."""
    energies = [_energies(part) for part in parts]
    energy = np.concatenate(energies) if energies else np.zeros(0)
    finite = np.isfinite(energy)
    n_echoes = parts[0].shape[-1] if parts else 0
    if not finite.any():
        return np.zeros((0, n_echoes), np.complex128)
    bright = np.flatnonzero(finite & (energy >= BRIGHT_SHARE * np.percentile(energy[finite], 99)))
    chosen = bright[::max(1, bright.size // MAX_VOXELS)]
    starts = np.cumsum([0] + [e.size for e in energies])
    voxels = []
    for part, start, stop in zip(parts, starts[:-1], starts[1:]):
        mine = chosen[(chosen >= start) & (chosen < stop)] - start
        voxels.append(np.asarray(part[np.unravel_index(mine, part.shape[:-1])], dtype=np.complex128))
    return np.concatenate(voxels)


def _best_fit(signals: np.ndarray, basis: Basis, period_hz: float) -> tuple:
    """(residual, fat share) of each voxel's best fit over two aliasing periods and R2* 0..500 1/s."""
    step = period_hz / _SAMPLES_PER_PERIOD
    offsets = np.arange(-_SAMPLES_PER_PERIOD, _SAMPLES_PER_PERIOD) * step
    residual, r2star = residual_curve.curve(signals, offsets, basis, r2star_grid=_R2STAR_GRID_PER_S)
    best = np.argmin(residual, axis=1)[:, None]
    r2star_step_per_s = float(np.diff(_R2STAR_GRID_PER_S[:2])[0])
    polished, _, _, water, fat = residual_curve.refine(
        signals, offsets[best], np.take_along_axis(r2star, best, axis=1), basis, step, r2star_step_per_s)
    share = np.abs(fat[:, 0]) / np.maximum(np.abs(water[:, 0]) + np.abs(fat[:, 0]), 1e-300)
    return polished[:, 0], share


@one_blas_thread
def evidence(images, acquisition, fat_spectrum) -> Evidence:
    """What images (..., n_echoes), or a list of such arrays (slices), taken as given, say about the sense
    (module description).

    The sampled voxels are examined in CHUNKS interleaved groups, each spread over the whole sample; after
    each group the evidence gathered so far is weighed, and the examination stops as soon as it is clear
    (a clear decision on a part of the sample is the decision of the whole: more voxels only sharpen it).
    Unclear evidence examines every voxel, as does data in the sense opposite to a first clear part."""
    te = np.asarray(acquisition.te_s)
    signals = _sample_voxels([np.asarray(part) for part in (images if isinstance(images, list) else [images])])
    if np.unique(te).size < 2 or signals.shape[0] == 0:
        return Evidence(float("nan"), float("nan"), 0, te.size)
    period = 1.0 / np.min(np.diff(np.unique(te)))
    basis = Basis.of(acquisition, fat_spectrum)
    given, conjugate = np.zeros(0), np.zeros(0)
    found = None
    for chunk in range(CHUNKS):
        part = signals[chunk::CHUNKS]
        given_part, share_given = _best_fit(part, basis, period)
        conjugate_part, share_conjugate = _best_fit(part.conj(), basis, period)
        fatty = np.maximum(share_given, share_conjugate) >= FAT_SHARE
        given, conjugate = np.concatenate([given, given_part[fatty]]), np.concatenate([conjugate, conjugate_part[fatty]])
        found = _weigh(given, conjugate, te.size)
        if found.favoured is not None:
            break
    return found


def _weigh(given: np.ndarray, conjugate: np.ndarray, n_echoes: int) -> Evidence:
    """Evidence of the fatty voxels' best residuals as given and conjugated (n,)."""
    n = given.size
    total_conjugate = float(np.sum(conjugate))
    if n < 2 or total_conjugate <= 0:
        return Evidence(float("nan"), float("nan"), n, n_echoes)
    difference = conjugate - given
    spread = float(np.std(difference, ddof=1))
    z = float(np.mean(difference)) / spread * np.sqrt(n) if spread > 0 else float("nan")
    return Evidence(float(np.sum(given)) / total_conjugate, z, n, n_echoes)


def decide(images, acquisition, fat_spectrum, requested: Union[str, bool],
           from_file: bool = False) -> PrecessionDecision:
    """The sense to use for images (..., n_echoes), or a list of such arrays, as delivered, given what was
    requested ("auto", or a stated sense as a bool). A stated sense is kept, with a warning when the data
    clearly contradict it, except a file's statement (`from_file`) that the data contradict overwhelmingly
    (`Evidence.overwhelming`): the data's sense is used then, with a warning."""
    if acquisition.n_echoes == 2:  # the two-echo model fits both senses exactly: no evidence either way
        stated = True if requested == AUTO else bool(requested)
        how = "not decidable" if requested == AUTO else f"{SENSE_NAMES[stated]} as stated"
        note = (f"precession sense {how}: two echoes fit both senses exactly"
                + (": data used as given" if requested == AUTO else ""))
        return PrecessionDecision(requested if requested == AUTO else SENSE_NAMES[stated], stated, False,
                                  residual_ratio=float("nan"), z_score=float("nan"), n_voxels=0, note=note)
    found = evidence(images, acquisition, fat_spectrum)
    said = found.favoured
    detail = found.describe()
    if found.n_echoes <= EXACT_ECHOES and said is None:
        detail += f"; with {found.n_echoes} echoes the data decide only from {THRESHOLD_EXACT:g}:1 on"
    record = dict(residual_ratio=found.residual_ratio, z_score=found.z_score, n_voxels=found.n_voxels)
    if requested == AUTO:
        if said is None:
            note = f"precession sense not clear from the data ({detail}): data used as given"
            return PrecessionDecision(AUTO, True, False, note=note, **record)
        note = f"precession sense {SENSE_NAMES[said]} decided from the data ({detail})"
        return PrecessionDecision(AUTO, said, True, note=note, **record)
    stated = bool(requested)
    whose = "as the file states" if from_file else "as set by the user"
    if said is None or said == stated:
        note = f"precession sense {SENSE_NAMES[stated]} {whose} ({detail})"
        return PrecessionDecision(SENSE_NAMES[stated], stated, False, note=note, **record)
    if from_file and found.overwhelming():
        note = (f"precession sense {SENSE_NAMES[said]} from the data, not {SENSE_NAMES[stated]} as the file "
                f"states: {detail}, beyond the {OVERRIDE_RATIO:g}:1 at which the data overrule a file (give "
                "--precession / precession_clockwise to force a sense)")
        logger.warning(note)
        return PrecessionDecision(SENSE_NAMES[stated], said, True, note=note, contradicted=True, **record)
    advice = "" if not from_file else f"; below the {OVERRIDE_RATIO:g}:1 at which the data overrule a file"
    note = (f"precession sense {SENSE_NAMES[stated]} {whose}, but the {detail}{advice}: water and fat of "
            "fatty tissue may be swapped")
    logger.warning(note)
    return PrecessionDecision(SENSE_NAMES[stated], stated, False, note=note, contradicted=True, **record)
