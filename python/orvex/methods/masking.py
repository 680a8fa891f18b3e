"""The masks of the whole-image methods: which voxels hold signal worth reconstructing.

Two rules, each with its own name:

- `noise_mask`: the tissue: the body, where neighbouring voxels are coherent (an image, not noise, whatever
  the noise's level across the image) and not a faint ghost, its holes filled, and a rim of the voxels
  beside it whose neighbourhood holds signal above the noise level estimated from the image's background
  (`orvex.quality.noise.noise_variance`). The default of `separate`: a voxel left out is a wrong answer for
  a user, so dark tissue (skin line, fascia, vessels) stays in and only air away from the body is left out.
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

#: The tissue mask (`noise_mask`): the probability that a 5 x 5 neighbourhood of pure noise passes the energy
#: test; the echo-wise coherence of neighbours above which a neighbourhood holds an image rather than noise;
#: the share of the bright tissue's energy (99th percentile of the slice) below which coherent signal is not
#: body by itself (ghosts); the smallest body region; how far the body reaches into voxels that pass the
#: energy test, and unconditionally (the skin line).
NOISE_FALSE_ALARM = 1e-6
COHERENCE_LIMIT = 0.3
BODY_ENERGY_SHARE = 0.01
MIN_BODY_VOXELS = 4
RIM_VOXELS = 3
SKIN_VOXELS = 1
#: The records' first-echo threshold that leaves the decision to the masks of this module.
RECORD_FIRST_ECHO_THRESHOLD = 0.0


def echo_energy_mask(echo_energy: np.ndarray, min_share: float) -> np.ndarray:
    """Voxels whose echo energy sqrt(sum_k |s_k|^2) (any shape) exceeds `min_share` times the largest one."""
    return echo_energy > min_share * np.max(echo_energy, initial=0.0)


def noise_mask(images: np.ndarray, variance: float, scale: float = 1.0, *,
               energy: Optional[np.ndarray] = None) -> np.ndarray:
    """The tissue of (nx, ny, n_echoes) images whose noise has the given variance per part (of `scale` times
    the images): every voxel of the body, dark tissue included, and no air away from it.

    1. Body: voxels whose 5 x 5 neighbourhood is an image, not noise: the echo-wise coherence of neighbours
       (`_neighbour_coherence`) above COHERENCE_LIMIT, a test that needs no noise level (noise of any level,
       shaded or not, scores about 0.12 there) and passes tissue down to about one unit of SNR per echo;
       and whose own echo energy is at least BODY_ENERGY_SHARE of the bright tissue's (the 99th percentile
       of the slice), so that ghosts (coherent copies of the body at a few % of its amplitude) are not body
       by themselves. Connected regions (8-neighbours) of fewer than MIN_BODY_VOXELS are dropped, and the
       holes of the rest filled: dark tissue enclosed by the body (vessels, fascia, an organ of heavy iron)
       stays whatever its own signal.
    2. Rim: the voxels within RIM_VOXELS of the body whose 5 x 5 neighbourhood's summed energy exceeds what
       noise of the variance reaches with probability NOISE_FALSE_ALARM (chi-squared with 2 n m degrees of
       freedom over the m voxels of the neighbourhood inside the image): dark tissue at the body's edge
       beside signal (skin along the field of view's edge, regions of low coil sensitivity); and the ring of
       SKIN_VOXELS around the body, whose skin line may hold less than the noise.
    The mask is the body and its rim with holes filled again, less voxels of zero energy. Variance 0 (no
    noise background found: the slice is all tissue or zero-filled) puts every voxel with energy in the rim
    test. A voxel left out is a wrong answer while air kept costs time only, so the rim reaches a few voxels
    into air (measurements: docs/accuracy.md, "A mask that parts tissue from air"). `energy` as in
    `orvex.quality.noise.noise_variance`.
    """
    from scipy.ndimage import binary_dilation, binary_fill_holes, label

    energy = scaled_energy(images, scale) if energy is None else energy
    ring = np.ones((3, 3), bool)
    coherent = _neighbour_coherence(images, scale, energy) > COHERENCE_LIMIT
    bright = energy >= BODY_ENERGY_SHARE * np.percentile(energy, 99)
    regions, count = label(coherent & bright, ring)
    sizes = np.bincount(regions.ravel(), minlength=count + 1)
    sizes[0] = 0
    body = binary_fill_holes(sizes[regions] >= MIN_BODY_VOXELS)
    signal = energy > 0.0 if variance <= 0.0 else _neighbourhood_passes(energy, variance, images.shape[-1])
    rim = signal & binary_dilation(body, ring, iterations=RIM_VOXELS)
    kept = binary_fill_holes(body | rim | binary_dilation(body, ring, iterations=SKIN_VOXELS))
    return kept & (energy > 0.0)  # a voxel without any signal (zero-filled) holds nothing to fit


def _neighbourhood_passes(energy: np.ndarray, variance: float, n_echoes: int, width: int = 5) -> np.ndarray:
    """Whether the summed echo energy of each voxel's width x width neighbourhood (its voxels inside the
    image) exceeds the NOISE_FALSE_ALARM quantile of noise of the variance per part."""
    from scipy.ndimage import uniform_filter

    along_x, along_y = (_inside_window(length, width) for length in energy.shape)
    count = np.multiply.outer(along_x, along_y)  # voxels of each neighbourhood inside the image
    total = width ** 2 * uniform_filter(energy, width, mode="constant")
    limit = np.zeros(width ** 2 + 1)  # by that number
    present = np.unique(np.multiply.outer(np.unique(along_x), np.unique(along_y)))
    limit[present] = variance * chi2_upper_quantile(NOISE_FALSE_ALARM, 2 * n_echoes * present)
    return total > limit[count]


def _neighbour_coherence(images: np.ndarray, scale: float, energy: np.ndarray, width: int = 5) -> np.ndarray:
    """Per voxel, sum_k |sum_pairs s_k conj(s'_k)| / sum_pairs sum_k (|s_k|^2 + |s'_k|^2) / 2 over the pairs
    (s, s') of neighbours along x and along y inside its width x width window (`energy` the voxels'
    sum_k |s_k|^2 of the scaled images): near 1 for an image that varies slowly from voxel to voxel, about
    0.12 for noise of any level (the magnitude of a sum of 40 random products per echo over their energy).
    Each echo is summed on its own, so that the precession between echoes (field-map gradients) does not
    lower it. Echo by echo, in planes of the slice: no temporary of the slice's size with its echoes."""
    from scipy.ndimage import uniform_filter

    def window_sum(plane: np.ndarray) -> np.ndarray:
        return uniform_filter(plane, width, mode="constant")

    pair_energy = np.zeros(energy.shape)
    pair_energy[:-1] += 0.5 * (energy[:-1] + energy[1:])
    pair_energy[:, :-1] += 0.5 * (energy[:, :-1] + energy[:, 1:])
    total = window_sum(pair_energy)
    agreement = np.zeros(energy.shape)
    product = np.empty(energy.shape, dtype=np.complex128)
    for k in range(images.shape[-1]):
        echo = images[:, :, k] * scale
        product[:] = 0.0
        product[:-1] += echo[:-1] * echo[1:].conj()
        product[:, :-1] += echo[:, :-1] * echo[:, 1:].conj()
        agreement += np.hypot(window_sum(product.real), window_sum(product.imag))
    return np.divide(agreement, total, out=np.zeros_like(total), where=total > 0)


def _inside_window(length: int, width: int) -> np.ndarray:
    """How many positions of the window of odd `width` centred on each of 0..length-1 lie inside that range."""
    position, radius = np.arange(length), width // 2
    return np.minimum(position, radius) + np.minimum(length - 1 - position, radius) + 1
