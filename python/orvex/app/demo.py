"""The demonstration run by `orvex demo`: separate and refine the synthetic slice and score it against its
truth.

Steps: generate the phantom slice (`orvex.phantom`: body with subcutaneous fat, liver with fat inserts,
iron-loaded spleen, bone marrow, a smooth field map centred at 120 Hz, complex Gaussian noise); separate it
from the echoes alone with `separate` (the default, regularised method, and for comparison the table-driven
one); refine the default separation pixel by pixel with `fit` (variable projection); print for each the
time, the share of swapped pixels and the errors of PDFF (percentage points), R2* (1/s) and field map (Hz)
against the known truth inside the body, then the refined maps per tissue; write a PNG overview of the
refined result.
"""

from __future__ import annotations

import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Optional, TextIO

import numpy as np

from ..core.acquisition import aliasing_period_hz
from ..core.result import WaterFatResult
from ..io.plotting import plot_result
from ..methods.fitting import fit
from ..methods.options import DEFAULT_METHOD, LutOptions, RegularizedOptions
from ..methods.separation import separate
from ..synthetic import phantom
from ..synthetic.hard_cases import swapped_share

#: Where `run` writes the PNG overview by default (in the current working directory).
OVERVIEW_FILE = "orvex-demo.png"
REFINEMENT_MODEL = "varpro"


def _errors(result: WaterFatResult, truth: phantom.Truth) -> str:
    body = truth.mask

    def median_and_95th(estimate, reference):
        error = np.abs(estimate - reference)[body]
        return f"{np.median(error):6.2f} / {np.percentile(error, 95):6.2f}"

    return (f"{100 * swapped_share(result.pdff, truth):7.2f} %   {median_and_95th(result.pdff, truth.pdff)}   "
            f"{median_and_95th(result.r2star, truth.r2star)}   {median_and_95th(result.fieldmap, truth.fieldmap)}")


def _tissue_table(result: WaterFatResult, truth: phantom.Truth) -> list:
    lines = ["Refined maps per tissue (mean over the region):",
             f"  {'tissue':<20} {'PDFF true':>9} {'found':>7}   {'R2* true':>8} {'found':>7}   "
             f"{'fm true':>7} {'found':>7}   pixels"]
    for name, region in truth.regions.items():
        if region.any():
            lines.append(f"  {name:<20} {truth.pdff[region].mean():8.1f}% {result.pdff[region].mean():6.1f}%"
                         f"   {truth.r2star[region].mean():8.1f} {result.r2star[region].mean():7.1f}"
                         f"   {truth.fieldmap[region].mean():7.1f} {result.fieldmap[region].mean():7.1f}"
                         f"   {np.count_nonzero(region)}")
    return lines


def check_writable(path) -> None:
    """OSError naming `path` and what to do when a file cannot be created beside it (a read-only or full
    folder): found before the minutes of work, not at their end. A temporary file is made and removed."""
    folder = Path(os.path.abspath(path)).parent
    try:
        with tempfile.NamedTemporaryFile(dir=folder, prefix=".orvex-demo-", suffix=".check"):
            pass
    except OSError as error:
        raise OSError(f"the overview {path} cannot be written: {folder}: {error.strerror or error}; give "
                      "another file with -o/--output (or run orvex demo in a folder you may write)") from None


def run(shape=(128, 128), protocol: str = "3t_6echo", snr: float = 30.0, seed: int = 0,
        overview_path: Optional[str] = OVERVIEW_FILE, stream: Optional[TextIO] = None) -> WaterFatResult:
    """Run the demonstration, print its report to `stream` (default standard output) and return the
    refined result. The PNG overview goes to `overview_path` (None: no file) when the result can plot."""
    def print_(text: str = "") -> None:
        print(text, file=stream if stream is not None else sys.stdout, flush=True)

    if overview_path is not None:
        check_writable(overview_path)

    data = phantom.make_slice(shape, protocol=protocol, snr=snr, seed=seed)
    acquisition, truth = data.acquisition, data.truth
    te_ms = ", ".join(f"{t * 1e3:.1f}" for t in acquisition.te_s)
    body_fieldmap = truth.fieldmap[truth.mask]
    print_(f"Synthetic slice {shape[0]} x {shape[1]}, {acquisition.field_strength_t:g} T, "
           f"{acquisition.n_echoes} echoes (TE {te_ms} ms), SNR {snr:g}, fat spectrum {data.fat_spectrum.name}")
    print_(f"True field map {body_fieldmap.min():.0f} to {body_fieldmap.max():.0f} Hz in the body; aliasing "
           f"period 1/dTE = {aliasing_period_hz(acquisition.te_s):.0f} Hz; {np.count_nonzero(truth.mask)} "
           "body pixels")
    print_()
    print_("Errors in the body against the truth (median / 95th percentile of |estimate - truth|):")
    print_(f"  {'step':<36} {'time':>7}   {'swapped':>9}   {'PDFF, points':>15}   {'R2*, 1/s':>15}   "
           f"{'field map, Hz':>15}")

    def timed(label: str, compute):
        begin = time.perf_counter()
        result = compute()
        seconds = time.perf_counter() - begin
        print_(f"  {label:<36} {seconds:5.2f} s   {_errors(result, truth)}")
        return result

    separated = timed(f"separate (method {DEFAULT_METHOD!r})",
                      lambda: separate(data.images, acquisition, options=RegularizedOptions(fat=data.fat_spectrum)))
    timed("separate (method 'lut', table)",
          lambda: separate(data.images, acquisition, options=LutOptions(fat=data.fat_spectrum)))
    refined = timed(f"fit (model {REFINEMENT_MODEL!r}) from the first",
                    lambda: fit(data.images, acquisition, init=separated, fat=data.fat_spectrum,
                                model=REFINEMENT_MODEL))
    print_()
    for line in _tissue_table(refined, truth):
        print_(line)
    if overview_path is not None:
        plot_result(refined, overview_path, caption=f"demo {shape[0]} x {shape[1]}, fit ({REFINEMENT_MODEL})")
        print_()
        print_(f"Overview of the refined maps: {overview_path}")
    return refined
