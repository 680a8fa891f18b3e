"""PNG overview of a water-fat separation: one slice of water, fat, PDFF, R2* and field map, and below them
the quality maps (noise sd of PDFF, R2* and field map, swap risk) when the result has them.

Five panels in a row, each with a colour bar and its unit: the water and fat magnitudes on one grey scale
(so that their brightness compares; units of the input images), PDFF on the fixed scale 0-100 %, R2* in 1/s
from 0 to its 99th percentile, and the field map in Hz between its 1st and 99th percentiles. PDFF, R2* and
field map are shown only inside the mask and where the voxel has at least `SHOWN_SIGNAL_SHARE` of the signal
scale (black elsewhere): outside the body, and in air that a low mask threshold keeps, the fat fraction, R2*
and field map of noise are random and would hide the anatomy's edges. The percentiles
are taken over the tissue, the mask's voxels with at least `TISSUE_SIGNAL_SHARE` of the signal scale: a mask
that keeps noise background (whose field map and R2* are random over their whole range) would otherwise
set the colour range and flatten the tissue's contrast. Robust percentiles keep a few extreme voxels from
doing the same.

Display convention: x runs to the right and y upwards (``imshow`` of the transposed slice with the origin
at the lower left), one square per voxel. A volume (nx, ny, nz) shows one slice, the middle one by default.

The figure is drawn with matplotlib's Agg renderer on a `Figure` of its own (no pyplot, no display, no
global state), so it works on machines without a screen and from several threads.
"""

from __future__ import annotations

from typing import Optional

import numpy as np

FIGURE_SIZE_INCHES = (16.0, 3.6)  # one row; a result with quality maps gets a second row of the same height
# The second row: the noise sd of PDFF, R2* and field map (0 to the 99th percentile over the tissue) and the
# swap risk on its fixed 0-1 scale, drawn where the first row's quantitative maps are.
QUALITY_PANELS = {"pdff_sd": ("PDFF sd", "magma", "sd (percentage points)"),
                  "r2star_sd": ("R2* sd", "magma", "sd (1/s)"),
                  "fieldmap_sd": ("Field-map sd", "magma", "sd (Hz)"),
                  "swap_risk": ("Swap risk", "RdYlGn_r", "risk (0-1; >= 0.5 doubtful)")}
DPI = 100  # the PNG is FIGURE_SIZE_INCHES * DPI pixels: 1600 x 360
TISSUE_SIGNAL_SHARE = 0.25  # of the 99.5th percentile of |W| and |F|; noise background mostly lies below
# Quantitative maps are drawn where |W| + |F| reaches this share of the same scale: above the noise floor
# of typical clinical SNR (noise magnitude about 1/SNR of the scale), below any tissue's signal.
SHOWN_SIGNAL_SHARE = 0.15


def _robust_range(values: np.ndarray, low_percentile: float, high_percentile: float,
                  fallback: tuple) -> tuple:
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return fallback
    low, high = np.percentile(finite, [low_percentile, high_percentile])
    if not high > low:  # a constant map: open the range around its value
        low, high = low - 1.0, high + 1.0
    return float(low), float(high)


def _slice_of(result, slice_index: Optional[int]) -> tuple:
    """The result's maps at one slice, as a dict of 2-D arrays, and the slice's place ("slice k of n",
    counting from 1 as scanners and viewers do)."""
    names = ("water", "fat", "pdff", "r2star", "fieldmap", "mask")
    names += tuple(name for name in QUALITY_PANELS if getattr(result, name, None) is not None)
    maps = {name: np.asarray(getattr(result, name)) for name in names}
    shape = maps["fieldmap"].shape
    if any(array.shape != shape for array in maps.values()) or len(shape) not in (2, 3):
        raise ValueError("the result's maps must share one shape (nx, ny) or (nx, ny, nz), got "
                         + ", ".join(f"{name} {array.shape}" for name, array in maps.items()))
    if len(shape) == 2:
        if slice_index not in (None, 0):
            raise ValueError(f"`slice_index` must be None or 0 for a single slice, got {slice_index}")
        return maps, "slice 1 of 1"
    n_slices = shape[2]
    index = n_slices // 2 if slice_index is None else slice_index
    if isinstance(index, bool) or not isinstance(index, (int, np.integer)) or not 0 <= index < n_slices:
        raise ValueError(f"`slice_index` must be an integer from 0 to {n_slices - 1}, got {slice_index!r}")
    return {name: array[:, :, index] for name, array in maps.items()}, f"slice {index + 1} of {n_slices} (z)"


def plot_result(result, path=None, slice_index: Optional[int] = None, caption: str = ""):
    """Draw the overview of `result` (a `WaterFatResult`) and write it as a PNG to `path` if given.

    Parameters
    ----------
    result : WaterFatResult
        Maps of shape (nx, ny) or (nx, ny, nz).
    path : str, path-like or binary file object, optional
        Where to write the PNG (FIGURE_SIZE_INCHES * DPI pixels).
    slice_index : int, optional
        The z index (from 0) of a volume; default the middle slice (nz // 2).
    caption : str, optional
        What the picture shows, put before "slice k of n" in its title: e.g. the input file's name and the
        method or model, so that pictures of different inputs and steps cannot be confused.

    Returns
    -------
    matplotlib.figure.Figure
    """
    from matplotlib import colormaps
    from matplotlib.figure import Figure

    maps, place = _slice_of(result, slice_index)
    inside = maps["mask"] != 0
    water, fat = np.abs(maps["water"]), np.abs(maps["fat"])
    signal_max = _robust_range(np.concatenate([water.ravel(), fat.ravel()]), 0.0, 99.5, (0.0, 1.0))[1]

    shown = inside & (water + fat >= SHOWN_SIGNAL_SHARE * signal_max)

    def masked(name: str) -> np.ndarray:
        return np.where(shown, maps[name], np.nan)

    tissue = inside & (water + fat >= TISSUE_SIGNAL_SHARE * signal_max)
    if not tissue.any():
        tissue = inside
    r2star, fieldmap = masked("r2star"), masked("fieldmap")
    r2star_max = max(_robust_range(maps["r2star"][tissue], 0, 99, (0.0, 100.0))[1], 1.0)
    panels = [
        ("Water |W|", water, "gray", (0.0, signal_max), "signal (a.u.)"),
        ("Fat |F|", fat, "gray", (0.0, signal_max), "signal (a.u.)"),
        ("PDFF", masked("pdff"), "inferno", (0.0, 100.0), "fat fraction (%)"),
        ("R2*", r2star, "viridis", (0.0, r2star_max), "R2* (1/s)"),
        ("Field map", fieldmap, "coolwarm", _robust_range(maps["fieldmap"][tissue], 1, 99, (-100.0, 100.0)),
         "field map (Hz)"),
    ]
    quality = [(label, masked(name), colormap_name,
                (0.0, 1.0) if name == "swap_risk" else (0.0, max(_robust_range(maps[name][tissue], 0, 99,
                                                                               (0.0, 1.0))[1], 1e-12)), unit)
               for name, (label, colormap_name, unit) in QUALITY_PANELS.items() if name in maps]
    rows = 2 if quality else 1
    width, height = FIGURE_SIZE_INCHES
    figure = Figure(figsize=(width, height * rows), dpi=DPI, layout="constrained")
    axes = np.atleast_2d(figure.subplots(rows, len(panels)))
    for ax in axes[1, len(quality):] if quality else ():
        ax.set_axis_off()
    for ax, (label, plane, colormap_name, (low, high), unit) in zip(list(axes[0]) + list(axes[1] if quality else []),
                                                                     panels + quality):
        colormap = colormaps[colormap_name].with_extremes(bad="black")
        image = ax.imshow(plane.T, origin="lower", cmap=colormap, vmin=low, vmax=high, interpolation="nearest")
        ax.set_title(label)
        ax.set_axis_off()
        figure.colorbar(image, ax=ax, shrink=0.9, label=unit)
    figure.suptitle(f"{caption}: {place}" if caption else place)
    if path is not None:
        figure.savefig(path, dpi=DPI, format="png")
    return figure
