"""Synthetic slices for the tissue mask: dark tissue that must stay in, air with structure that must go.

Each case is the package's synthetic slice (`orvex.synthetic.phantom.make_slice`) with the dark tissue of real scans
drawn in, and one kind of background:

- dark tissue: the skin line (the body's outermost ring of voxels), the fascia between subcutaneous fat and
  muscle (a ring one voxel wide) and two vessels in the liver (disks of radius 2) at 5 % and 3 % of their
  proton density: 0.15 to 0.25 noise sd per echo at SNR 5, at most 5 at SNR 100;
- "plain": white Gaussian noise of one level;
- "ghost": an N/2 ghost, the noise-free slice shifted by half the field of view along y at 5 % of its
  amplitude, added before the noise (it overlaps the body and the air on both sides);
- "shaded": the noise standard deviation grows linearly from 0.7 to 1.3 times the nominal level across x,
  as after a coil combination that weights the coils by their sensitivities (the background's noise is then
  shaded like the coils), and the signal falls off to 60 % at the far side of y (one receive coil);
- "cropped": the field of view cut along x at 30 % of the body's extent (70 % of the body kept), so that
  the body runs across the image's edge and the background is a smaller share of the slice.

SNR as in `orvex.synthetic.phantom`: unit proton density at echo time 0 over the nominal noise sd per real and
imaginary part.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from scipy.ndimage import binary_dilation, binary_erosion, binary_fill_holes, distance_transform_edt

from ..core.acquisition import Acquisition
from . import phantom

BACKGROUNDS = ("plain", "ghost", "shaded", "cropped")
DARK_TISSUE_SHARE = {"skin line": 0.05, "fascia": 0.05, "vessels": 0.03}
_GHOST_AMPLITUDE = 0.05
#: Air: voxels farther than this from the tissue (holes of the tissue filled), as the mask's score counts it.
AIR_DISTANCE_VOXELS = 5


@dataclass(frozen=True, eq=False)
class MaskCase:
    """Images (nx, ny, n_echoes) with the voxels that must stay in (`tissue`, dark tissue included), the dark
    tissue alone (`dark`), and the air that must go (`air`: farther than AIR_DISTANCE_VOXELS from the
    tissue)."""

    name: str
    images: np.ndarray
    acquisition: Acquisition
    tissue: np.ndarray
    dark: np.ndarray
    air: np.ndarray


def _dark_tissue(truth) -> dict:
    body, muscle = truth.mask, truth.regions["muscle"] | truth.regions["liver"] | truth.regions["spleen (iron)"]
    inner = binary_dilation(muscle, np.ones((3, 3), bool)) & ~muscle  # ring around the muscle compartment
    x, y = np.indices(body.shape)
    liver = truth.regions["liver"]
    centres = np.argwhere(liver)[[liver.sum() // 3, 2 * liver.sum() // 3]]
    vessels = np.zeros_like(body)
    for cx, cy in centres:
        vessels |= ((x - cx) ** 2 + (y - cy) ** 2 <= 4) & liver
    return {"skin line": body & ~binary_erosion(body, np.ones((3, 3), bool)),
            "fascia": inner & body & ~truth.regions["bone marrow"], "vessels": vessels}


def make_case(background: str = "plain", snr: float = 30.0, *, protocol="3t_6echo", shape=(128, 128),
              seed: int = 0) -> MaskCase:
    """The synthetic slice with dark tissue and the given background (`BACKGROUNDS`) at `snr`."""
    if background not in BACKGROUNDS:
        raise ValueError(f"`background` must be one of {list(BACKGROUNDS)}, got {background!r}")
    clean = phantom.make_slice(shape, protocol=protocol, snr=np.inf)
    truth, images = clean.truth, clean.images.copy()
    dark = np.zeros_like(truth.mask)
    for name, region in _dark_tissue(truth).items():
        images[region] *= DARK_TISSUE_SHARE[name]
        dark |= region
    nx, ny = truth.mask.shape
    noise_sd = np.full((nx, ny), 1.0 / snr)
    if background == "ghost":
        images = images + _GHOST_AMPLITUDE * np.roll(images, ny // 2, axis=1)
    elif background == "shaded":
        noise_sd = noise_sd * np.linspace(0.7, 1.3, nx)[:, None]
        images = images * np.linspace(1.0, 0.6, ny)[None, :, None]
    rng = np.random.default_rng(seed)
    noise = rng.standard_normal(images.shape) + 1j * rng.standard_normal(images.shape)
    images = images + noise_sd[..., None] * noise
    tissue = truth.mask
    if background == "cropped":
        rows = np.flatnonzero(tissue.any(axis=1))
        keep = slice(rows[0] + int(0.3 * (rows[-1] - rows[0])), nx)
        images, tissue, dark = images[keep], tissue[keep], dark[keep]
    air = distance_transform_edt(~binary_fill_holes(tissue)) > AIR_DISTANCE_VOXELS
    return MaskCase(f"{background}, SNR {snr:g}", images, clean.acquisition, tissue, dark, air)
