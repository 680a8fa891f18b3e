"""The sense of precession of an echo volume, decided once for all its slices before any method runs.

The data of up to three slices (a quarter, half and three quarters through the volume, coils combined) are
weighed by `orvex.quality.precession.decide`: a sense stated by the caller is kept (with a warning where the
data clearly contradict it), a file's statement too unless the data contradict it overwhelmingly, and
"auto" is decided by the data where their evidence is clear.
"""

from __future__ import annotations

from dataclasses import replace

from ..quality import precession
from . import coils


def resolve(volume, acquisition, fat_spectrum) -> tuple:
    """(acquisition with a definite sense, PrecessionDecision) for an `orvex.volumes` echo volume: the data
    of up to three slices (a quarter, half and three quarters through the volume, coils combined) decide."""
    return decide(sample_slices(volume), acquisition, fat_spectrum)


def decide(images: list, acquisition, fat_spectrum) -> tuple:
    """(acquisition with a definite sense, PrecessionDecision) from coil-combined slices (nx, ny, n_echoes)."""
    requested = precession.AUTO if acquisition.precession_auto else acquisition.precession_clockwise
    decision = precession.decide(images, acquisition, fat_spectrum, requested, acquisition.precession_from_file)
    return replace(acquisition, precession_clockwise=decision.clockwise), decision


def sample_slices(volume) -> list:
    """Up to three slices of an `orvex.volumes` echo volume, a quarter, half and three quarters through it,
    coils combined: the data that decide what holds for the whole volume."""
    n = volume.n_slices
    return [coils.combine_slice(volume.data[:, :, z]) for z in (sorted({n // 4, n // 2, (3 * n) // 4}) if n else [])]
