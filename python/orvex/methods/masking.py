"""The masks of the whole-image methods: which voxels hold signal worth reconstructing.

Two rules, each with its own name:

- `noise_mask`: the voxels whose neighbourhood holds signal above the noise level estimated from the image's
  background (`orvex.quality.noise.noise_variance`). The default of `separate`: a voxel left out is a wrong
  answer for a user, so only voxels whose neighbourhood is at the noise level are left out.
- `echo_energy_mask`: the voxels whose echo energy sqrt(sum_k |s_k|^2), over all echoes, exceeds a share of
  the largest one in the slice (`min_echo_energy_share` of the options, the command line's
  `--mask-threshold`). All echoes, not the first echo's magnitude alone: at an echo time where water and fat
  are opposed in phase (1.2 ms at 3 T) tissue of about 50 % fat cancels almost completely (bone marrow of
  the synthetic slice falls to 1 % of the maximum), and a first-echo threshold would cut it out.

The library's records have a rule of their own, a share of the largest first-echo magnitude (the records'
field `mask_threshold`, read by `VARPRO_LUT` and the whole-image entry points): the package sets it to 0, so
that the masks here alone decide.
"""

from __future__ import annotations

from typing import Optional

import numpy as np

from ..quality.noise import chi2_upper_quantile, scaled_energy

#: Probability that a neighbourhood of pure noise passes the noise test of `noise_mask`, and that a voxel of
#: air on the edge of the kept region passes on its own energy, or on its 3 x 3 neighbourhood's.
NOISE_FALSE_ALARM = 1e-6
EDGE_FALSE_ALARM = 1e-2
EDGE_NEIGHBOURS_FALSE_ALARM = 1e-3
#: The records' first-echo threshold that leaves the decision to the masks of this module.
RECORD_FIRST_ECHO_THRESHOLD = 0.0


def echo_energy_mask(echo_energy: np.ndarray, min_share: float) -> np.ndarray:
    """Voxels whose echo energy sqrt(sum_k |s_k|^2) (any shape) exceeds `min_share` times the largest one."""
    return echo_energy > min_share * np.max(echo_energy, initial=0.0)


def noise_mask(images: np.ndarray, variance: float, scale: float = 1.0, *,
               energy: Optional[np.ndarray] = None) -> np.ndarray:
    """Voxels of (nx, ny, n_echoes) images that hold signal above noise of the given variance per part (of
    `scale` times the images).

    A voxel is kept when the summed echo energy of its 5 x 5 neighbourhood exceeds what noise alone reaches
    with probability NOISE_FALSE_ALARM (chi-squared with 2 n m degrees of freedom over the m voxels of the
    neighbourhood inside the image): tissue is kept down to an SNR near 1 per voxel, because its neighbours
    testify for it. Such neighbourhoods also pass in the two rings of air around the body; the outer ring is
    peeled off: a voxel on the edge of the kept region stays only when its own energy passes the test of one
    voxel at EDGE_FALSE_ALARM or its 3 x 3 neighbourhood passes the neighbourhood test at
    EDGE_NEIGHBOURS_FALSE_ALARM (per-voxel tests: about one edge voxel of air in a hundred passes, while dark
    tissue at the skin line, whose own energy is at the noise level but whose 3 x 3 neighbourhood holds
    partial-volume signal, stays). The inner ring, next
    to tissue, stays: peeling it too would cut dark tissue at the edge of the body (regions of low coil
    sensitivity), and a voxel lost there is a wrong answer while air kept costs nothing but time
    (measurements: docs/accuracy.md). Variance 0 (no background found) keeps every voxel with any signal.
    `energy` as in `orvex.quality.noise.noise_variance`.
    """
    from scipy.ndimage import binary_erosion, uniform_filter

    energy = scaled_energy(images, scale) if energy is None else energy
    if variance <= 0.0:
        return energy > 0.0
    n_echoes = images.shape[-1]

    def neighbourhood_passes(width: int, false_alarm: float) -> np.ndarray:
        along_x, along_y = (_inside_window(length, width) for length in energy.shape)
        count = np.multiply.outer(along_x, along_y)  # voxels of each neighbourhood inside the image
        total = width ** 2 * uniform_filter(energy, width, mode="constant")
        limit = np.zeros(width ** 2 + 1)  # by that number
        present = np.unique(np.multiply.outer(np.unique(along_x), np.unique(along_y)))
        limit[present] = variance * chi2_upper_quantile(false_alarm, 2 * n_echoes * present)
        return total > limit[count]

    keep = neighbourhood_passes(5, NOISE_FALSE_ALARM)
    edge = keep & ~binary_erosion(keep, np.ones((3, 3), bool), border_value=1)
    own = energy > variance * chi2_upper_quantile(EDGE_FALSE_ALARM, 2 * n_echoes)
    return keep & (~edge | own | neighbourhood_passes(3, EDGE_NEIGHBOURS_FALSE_ALARM))


def _inside_window(length: int, width: int) -> np.ndarray:
    """How many positions of the window of odd `width` centred on each of 0..length-1 lie inside that range."""
    position, radius = np.arange(length), width // 2
    return np.minimum(position, radius) + np.minimum(length - 1 - position, radius) + 1
