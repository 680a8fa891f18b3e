"""The demonstration run by `orvex demo`: fit the synthetic slice and score it against its truth.

Steps: generate the phantom slice (`orvex.phantom`), choose starting maps, run the per-pixel complex fit
inside the body, and print the errors of PDFF (percentage points), R2* (1/s) and field map (Hz) against the
known truth, overall and per tissue, with the time taken.

The starting maps are the truth perturbed by a field-map offset, an R2* bias and amplitude errors
(`perturbed_truth`), standing in for a whole-image reconstruction that needs no starting point.
"""

from __future__ import annotations

import sys
import time
from dataclasses import dataclass
from typing import Callable, Optional, TextIO

import numpy as np

from . import phantom
from .fitting import fit
from .result import WaterFatResult


@dataclass(frozen=True, eq=False)
class StartingMaps:
    water: np.ndarray
    fat: np.ndarray
    r2star: np.ndarray
    fieldmap: np.ndarray
    description: str


def perturbed_truth(data: phantom.SyntheticSlice, seed: int = 1) -> StartingMaps:
    """The truth moved off its values: field map +15 Hz with 5 Hz random spread, R2* +20 % + 10 1/s,
    water and fat amplitudes scaled by random factors within +-20 %."""
    rng = np.random.default_rng(seed)
    truth = data.truth
    shape = truth.fieldmap.shape
    return StartingMaps(
        water=truth.water * rng.uniform(0.8, 1.2, shape),
        fat=truth.fat * rng.uniform(0.8, 1.2, shape),
        r2star=1.2 * truth.r2star + 10.0,
        fieldmap=truth.fieldmap + 15.0 + 5.0 * rng.standard_normal(shape),
        description="the truth perturbed (field map +15 Hz +-5 Hz, R2* +20 % +10 1/s, amplitudes +-20 %)",
    )


def _error_line(label: str, error: np.ndarray, unit: str) -> str:
    magnitude = np.abs(error)
    return (f"  {label:<22} mean {np.mean(error):+9.3f}  median |e| {np.median(magnitude):8.3f}  "
            f"95th |e| {np.percentile(magnitude, 95):8.3f}  max |e| {magnitude.max():9.3f}  {unit}")


def report(data: phantom.SyntheticSlice, result: WaterFatResult) -> str:
    """Errors of the fitted maps against the truth inside the body, overall and per tissue."""
    truth = data.truth
    body = truth.mask
    lines = ["Errors in the body (fit - truth):",
             _error_line("PDFF", (result.pdff - truth.pdff)[body], "percentage points"),
             _error_line("R2*", (result.r2star - truth.r2star)[body], "1/s"),
             _error_line("field map", (result.fieldmap - truth.fieldmap)[body], "Hz"),
             "", "Per tissue (mean over the region):",
             f"  {'tissue':<20} {'PDFF true':>9} {'fitted':>8}   {'R2* true':>8} {'fitted':>8}   pixels"]
    for name, region in truth.regions.items():
        if region.any():
            lines.append(f"  {name:<20} {truth.pdff[region].mean():8.1f}% {result.pdff[region].mean():7.1f}%"
                         f"   {truth.r2star[region].mean():8.1f} {result.r2star[region].mean():8.1f}"
                         f"   {np.count_nonzero(region)}")
    return "\n".join(lines)


def run(shape=(128, 128), protocol: str = "3t_6echo", snr: float = 30.0, seed: int = 0,
        start: Callable[[phantom.SyntheticSlice], StartingMaps] = perturbed_truth,
        stream: Optional[TextIO] = None) -> WaterFatResult:
    """Run the demonstration and print its report to `stream` (default standard output); returns the fit.
    `start` makes the starting maps from the synthetic slice."""
    def print_(text: str) -> None:
        print(text, file=stream if stream is not None else sys.stdout)

    data = phantom.make_slice(shape, protocol=protocol, snr=snr, seed=seed)
    acquisition = data.acquisition
    te_ms = ", ".join(f"{t * 1e3:.1f}" for t in acquisition.te_s)
    print_(f"Synthetic slice {shape[0]} x {shape[1]}, {acquisition.field_strength_t:g} T, "
           f"{acquisition.n_echoes} echoes (TE {te_ms} ms), SNR {snr:g}, "
           f"fat spectrum {data.fat_spectrum.name}")
    initial = start(data)
    print_(f"Starting maps: {initial.description}")

    begin = time.perf_counter()
    result = fit(data.images, acquisition, init=initial, mask=data.truth.mask, fat=data.fat_spectrum)
    seconds = time.perf_counter() - begin
    pixels = np.count_nonzero(data.truth.mask)
    print_(f"Complex fit of {pixels} pixels: {seconds:.3f} s ({pixels / seconds:,.0f} pixels/s)")
    print_("")
    print_(report(data, result))
    return result
