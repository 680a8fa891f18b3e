"""Two echoes (dual-echo Dixon with flexible echo times): what they determine, and what they do not.

Two complex echoes are four real data. The full model (complex W and F, R2*, field map: six parameters)
cannot be fitted to them; the dual-echo model can (Eggers et al., MRM 2011;65:96; Berglund et al., MRM
2010;63:1659): water and fat share one phase phi and R2* is held at one value for the whole image,

    S_k = (W + F c_k) exp(-R2* t_k) exp(i phi) exp(i 2 pi fm t_k),   W, F >= 0 real,  k = 0, 1.

The magnitudes give W and F up to a twofold ambiguity (the water- and the fat-dominant solution of
|S_k|^2 = |W + F c_k|^2 exp(-2 R2* t_k)), and each solution's phases its field map, modulo 1 / |t_1 - t_0|.
Both solutions fit the two echoes exactly, so the choice rests on the field map's smoothness: the library's
regularised labelling takes the two solutions as each voxel's candidates (`orvex_separate_regularized`
with two echoes, regularized/two_point_candidates.*), guided by the field map of the image labelled first at
half its in-plane resolution (each solution's field map carries the noise of the fat share, and at low SNR
a smooth field of the wrong solution would otherwise win over the whole body); then the amplitudes are
solved at full resolution at the labelled field map, drawn towards its neighbourhood's (three passes of a
3 x 3 step).

The R2* held matters: decay between the echoes that the model does not expect is read as fat interfering
with water (on case 17's first two echoes, 2.87 / 6.07 ms at 1.5 T, the challenge score is 3159 held at 0
and 9129 at 50 1/s). Each solution's field map moves with the value held, and differently in tissues of
different fat share, so a wrong value breaks the field map at the tissues' boundaries: the library follows
the labelled solutions through every value of the R2* grid (default `R2STAR_RANGE_PER_S` in
`R2STAR_STEPS` values) and keeps the value whose field map is smoothest. The caller
may hold a value instead (`RegularizedOptions(fixed_r2star_per_s=...)`).

What the result holds, and why:
- R2* is not estimable: its map is NaN and the result's `notes` say at which value it was held.
- pdff_sd and fieldmap_sd are the Cramer-Rao bound of the dual-echo model, r2star_sd and swap_risk NaN
  (`orvex.quality.two_echo` says why).
- The sense of precession cannot be read from the data (both senses fit exactly); the data are used as
  given unless the acquisition states the sense.
- `orvex.fit` refuses two echoes (`FIT_REFUSAL`).
"""

from __future__ import annotations

import numpy as np

#: The R2* values (1/s) among which the one that an image is separated with is chosen, by default: the R2*
#: of tissue at 1.5 and 3 T without iron overload (docs/accuracy.md, "Two echoes").
R2STAR_RANGE_PER_S = (0.0, 100.0)
R2STAR_STEPS = 11

#: Why `orvex.fit` refuses two echoes (appended to its message).
FIT_REFUSAL = (
    "two echoes are four real data, which cannot determine the six parameters of the fit (complex water "
    "and fat, R2* and field map), and with water and fat on one phase and R2* held the two-echo model "
    "leaves nothing to refine; use orvex.separate, whose two-echo method solves that model exactly")


def r2star_note(held_per_s: np.ndarray, fixed: bool) -> str:
    """The note a two-echo result carries about R2*: `held_per_s` the values R2* was held at inside the mask
    (one per slice or one for a volume), `fixed` whether the caller gave it."""
    values = np.unique(np.round(np.asarray(held_per_s, dtype=np.float64), 1))  # the neighbourhood step rounds
    told = ", ".join(f"{value:g}" for value in values) if values.size else "-"
    how = "as given" if fixed else "the value of the grid whose field map is smoothest"
    return (f"two echoes: R2* is not estimable per voxel (held at {told} 1/s, {how}; the R2* map and its sd "
            f"are NaN); the swap risk is not given (both assignments fit two echoes exactly)")
