"""Measurements behind the trust maps (docs/accuracy.md): the calibration of the uncertainty maps by Monte
Carlo, the error rate of the precession-sense detector over a synthetic grid, and the swap-risk map's hit
and false-alarm rates on the hard synthetic set (and case 17 when /work/shared/data holds it).

    python bench/trust_maps.py [calibration|sense|swap|timing|volume ...]  (sense PROTOCOL...: one grid;
                                                                       calibration MODEL...: those models)

Calibration: the synthetic slice (3 T, 6 echoes) with many noise draws, fitted from the true maps by each
form of the fit (complex, varpro, mixed, magnitude); per tissue the ratio of the reported sd (root mean square over
voxels and draws) to the empirical spread of the estimates over the draws (root mean square over voxels).
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

import orvex
from orvex.synthetic import phantom

CALIBRATION_TISSUES = ("subcutaneous fat", "liver", "liver insert 15%", "liver insert 30%", "liver insert 45%",
                       "bone marrow", "muscle", "spleen (iron)")


def calibration(snrs=(10, 30, 100), draws=30, shape=(48, 48), models=("complex", "varpro", "mixed", "magnitude")) -> list:
    """Rows (model, snr, tissue, ratio_pdff, ratio_r2star, ratio_fieldmap); NaN for a map the model does not
    estimate (the magnitude fit's field map)."""
    rows = []
    for model in models:
        for snr in snrs:
            estimates = {name: [] for name in ("pdff", "r2star", "fieldmap")}
            reported = {name: [] for name in estimates}
            truth = None
            for seed in range(draws):
                data = phantom.make_slice(shape, snr=snr, seed=1000 + seed)
                truth = data.truth
                init = {"water": truth.water, "fat": truth.fat, "r2star": truth.r2star, "fieldmap": truth.fieldmap}
                result = orvex.fit(data.images, data.acquisition, init=init, mask=truth.mask, model=model,
                                   progress=False)
                for name in estimates:
                    estimates[name].append(getattr(result, name))
                    reported[name].append(getattr(result, f"{name}_sd"))
            for tissue in CALIBRATION_TISSUES:
                region = truth.regions[tissue]
                ratios = []
                for name in estimates:
                    empirical = np.std(np.array(estimates[name])[:, region], axis=0, ddof=1)
                    predicted = np.array(reported[name])[:, region]
                    if np.isnan(predicted).all():
                        ratios.append(float("nan"))
                        continue
                    ratios.append(float(np.sqrt(np.nanmean(predicted ** 2)) / np.sqrt(np.mean(empirical ** 2))))
                rows.append((model, snr, tissue, *ratios))
    return rows


SENSE_PROTOCOLS = ("1.5t_3echo", "3t_6echo", "1.5t_6echo")


def _protocol(name):
    from orvex.core.acquisition import Acquisition

    if name == "1.5t_6echo":  # 1.6 ms spacing: about 125 degrees of the main fat peak per echo
        return Acquisition.uniform(6, first_te_s=1.6e-3, echo_spacing_s=1.6e-3, field_strength_t=1.5)
    return phantom.PROTOCOLS[name]


def sense_grid(snrs=(5, 10, 20, 50, 100, 200), fat_scales=(1.0, 0.3, 0.1, 0.0), seeds=(0, 1),
               shape=(64, 64), protocols=SENSE_PROTOCOLS) -> list:
    """Rows (protocol, snr, fat_scale, seed, true_clockwise, residual_ratio, n_voxels, decision) of the
    detector on the synthetic slice; fat_scale k keeps the proton density and moves (1 - k) of the fat
    into water, so that k = 0 is water only. decision: True, False or None (not clear)."""
    from orvex.core import model
    from orvex.quality import precession

    rows = []
    for protocol in protocols:
        for scale in fat_scales:
            clean = phantom.make_slice(shape, protocol=_protocol(protocol), snr=np.inf)
            truth = clean.truth
            water, fat = truth.water + (1 - scale) * truth.fat, scale * truth.fat
            signal = model.echo_signal(water, fat, truth.r2star, truth.fieldmap, clean.acquisition,
                                       clean.fat_spectrum)
            for snr in snrs:
                for seed in seeds:
                    rng = np.random.default_rng(seed)
                    noisy = signal + (rng.standard_normal(signal.shape) + 1j * rng.standard_normal(signal.shape)) / snr
                    for clockwise in (True, False):
                        images = noisy if clockwise else noisy.conj()
                        decision = precession.decide(images, clean.acquisition, clean.fat_spectrum, "auto")
                        said = decision.clockwise if decision.decided_by_data else None
                        rows.append((protocol, snr, scale, seed, clockwise, decision.residual_ratio,
                                     decision.n_voxels, said))
    return rows


def _print_sense(protocols=SENSE_PROTOCOLS):
    rows = sense_grid(protocols=protocols)
    print("| protocol | fat scale | SNR | ratio (right sense as given) | ratio (conjugated) | decisions right / "
          "undecided / wrong |")
    print("|---|---|---|---|---|---|")
    keys = sorted({(r[0], r[2], r[1]) for r in rows}, key=lambda k: (k[0], -k[1], k[2]))
    for protocol, scale, snr in keys:
        group = [r for r in rows if (r[0], r[2], r[1]) == (protocol, scale, snr)]
        given = [r[5] for r in group if r[4]]
        conj = [r[5] for r in group if not r[4]]
        right = sum(r[7] == r[4] for r in group)
        undecided = sum(r[7] is None for r in group)
        wrong = len(group) - right - undecided
        print(f"| {protocol} | {scale:g} | {snr} | {min(given):.3f}-{max(given):.3f} | "
              f"{min(conj):.3f}-{max(conj):.3f} | {right} / {undecided} / {wrong} |")


def _against(row, stated_clockwise: bool) -> float:
    """How strongly a row's data favour the sense opposite to `stated_clockwise`: R_stated / R_other (above
    1: against the statement), from the ratio R_given / R_conj of the data as delivered."""
    ratio = row[5]
    return ratio if stated_clockwise else 1.0 / ratio


def _print_override(protocols=SENSE_PROTOCOLS, thresholds=(3.0, 10.0, 30.0, 100.0)):
    """Against what evidence a stated sense is overridden: each grid row stated right and stated wrong."""
    rows = [row for row in sense_grid(protocols=protocols) if np.isfinite(row[5])]
    right = [_against(row, row[4]) for row in rows]  # stated as delivered: evidence against is misleading
    wrong = [_against(row, not row[4]) for row in rows if row[2] > 0]  # fatty data, the sense stated wrong
    print(f"{len(rows)} grid rows: against a right statement at most {max(right):.3g}:1; against a wrong "
          f"statement (fatty rows) {min(wrong):.3g}:1 to {max(wrong):.3g}:1, median {np.median(wrong):.3g}:1")
    print("| threshold | right statements overridden | wrong statements overridden (fatty rows) |")
    print("|---|---|---|")
    for threshold in thresholds:
        print(f"| {threshold:g}:1 | {sum(value >= threshold for value in right)} of {len(right)} | "
              f"{sum(value >= threshold for value in wrong)} of {len(wrong)} |")
    case17 = Path("/work/shared/data/ismrm2012_case17.mat")
    if case17.exists():
        from orvex import io
        from orvex.core.acquisition import DEFAULT_FAT_SPECTRUM
        from orvex.methods import volumes
        from orvex.quality import precession

        dataset = io.read(case17)
        for label, images in (("as delivered", dataset.images), ("conjugated", dataset.images.conj())):
            found = precession.evidence([volumes.echo_volume(images, dataset.coil_axis).data[:, :, z, 0]
                                         for z in (1, 2, 3)], dataset.acquisition, DEFAULT_FAT_SPECTRUM)
            print(f"case 17 {label}: ratio as given / conjugated {found.residual_ratio:.3g} "
                  f"(z {found.z_score:.3g}, {found.n_voxels} voxels)")


def swap_detection(case17=Path("/work/shared/data/ismrm2012_case17.mat")) -> list:
    """Rows (case, method, swapped, flagged among swapped, correct, flagged among correct) of the swap-risk
    map (flag: swap_risk >= 0.5) on the hard synthetic set, the semi-synthetic cases on case 17's anatomy
    and case 17 itself (when present). Swapped: fat fraction off by more than 40 points on the cases'
    tissue voxels of clearly water- or fat-dominant truth (`hard_cases.swapped_share`'s rule), on case 17
    on its eval_mask against its reference."""
    from orvex.quality import summary
    from orvex.synthetic import hard_cases
    from orvex.core.acquisition import Acquisition

    def counts(result, wrong, voxels):
        flagged = result.swap_risk >= summary.AT_RISK
        swapped, correct = voxels & wrong, voxels & ~wrong
        return (int(swapped.sum()), int((flagged & swapped).sum()), int(correct.sum()), int((flagged & correct).sum()))

    cases = hard_cases.synthetic_cases()
    real = None
    if case17.exists():
        sys.path.insert(0, str(Path(__file__).parent))
        from score_real_case import load_case

        real = load_case(case17)
        images, te, b0, clockwise, ref, eval_mask = real
        cases += hard_cases.semi_synthetic_cases(np.abs(images[:, :, 1, 0]), ref[:, :, 1])
    rows = []
    for method in ("regularized", "lut"):
        for case in cases:
            result = orvex.separate(case.images, case.acquisition, method=method, progress=False)
            truth = case.truth.pdff
            voxels = case.truth.mask & ((truth <= 30) | (truth >= 70)) & result.mask
            rows.append((case.name, method, *counts(result, np.abs(result.pdff - truth) > 40, voxels)))
        if real is not None:
            images, te, b0, clockwise, ref, eval_mask = real
            acquisition = Acquisition(tuple(np.ravel(te)), b0, clockwise > 0)
            result = orvex.separate(images[:, :, :, 0, :] if images.ndim == 5 else images, acquisition,
                                    method=method, progress=False)
            voxels = eval_mask & result.mask
            rows.append(("case 17", method, *counts(result, np.abs(result.pdff / 100 - ref) > 0.4, voxels)))
    return rows


def _print_swap():
    rows = swap_detection()
    print("| case | method | swapped voxels | flagged among swapped | correct voxels | flagged among correct |")
    print("|---|---|---|---|---|---|")
    for name, method, swapped, hit, correct, false in rows:
        share = f"{hit} ({100 * hit / swapped:.0f} %)" if swapped else "-"
        print(f"| {name} | {method} | {swapped} | {share} | {correct} | {false} ({100 * false / max(correct, 1):.1f} %) |")


def timing(protocol="3t_6echo", shape=(256, 256), repeats=3) -> dict:
    """Seconds (best of `repeats`) of `separate` on the synthetic slice (SNR 30) and of its parts measured
    alone on the same data in the same run: the quality maps of the slice (on the threads `separate` uses),
    their uncertainty part, the swap-risk margins, and the sense detector."""
    from orvex.core import model
    from orvex.methods import volumes
    from orvex.quality import maps as quality, noise, precession, swap_risk, uncertainty

    data = phantom.make_slice(shape, protocol=protocol, snr=30, seed=1)
    acquisition, spectrum = data.acquisition, data.fat_spectrum
    threads = volumes.available_cpus()

    def best(call) -> float:
        times = []
        for _ in range(repeats):
            begin = time.perf_counter()
            call()
            times.append(time.perf_counter() - begin)
        return min(times)

    result = orvex.separate(data.images, acquisition, progress=False)
    maps = {name: getattr(result, name) for name in ("water", "fat", "r2star", "fieldmap", "mask")}
    fitted = model.echo_signal(result.water, result.fat, result.r2star, result.fieldmap, acquisition, spectrum)
    energies = uncertainty.residual_energy(data.images[result.mask], fitted[result.mask])
    sigma, _ = noise.noise_sigma(data.images, result.mask, energies,
                                 uncertainty.BOUND_MODELS["complex"].residual_degrees(acquisition.n_echoes))
    inside = result.mask
    figures = {
        "separate (all)": best(lambda: orvex.separate(data.images, acquisition, progress=False)),
        "quality maps": best(lambda: quality.slice_maps(data.images, maps, acquisition, spectrum,
                                                        threads=threads)),
        "uncertainty maps": best(lambda: uncertainty.cramer_rao_sd(result.water[inside], result.fat[inside],
                                                                    result.r2star[inside], result.fieldmap[inside],
                                                                    sigma, acquisition, spectrum)),
        "swap margins": best(lambda: swap_risk.margins(data.images, result.water, result.fat, result.r2star,
                                                       result.fieldmap, inside, sigma, acquisition, spectrum,
                                                       threads)),
        "sense detector": best(lambda: precession.decide(data.images, acquisition, spectrum, True)),
    }
    figures["separation alone"] = figures["separate (all)"] - figures["quality maps"] - figures["sense detector"]
    return figures


def _print_timing(protocols=("3t_6echo", "1.5t_3echo")):
    for protocol in protocols:
        figures = timing(protocol)
        alone = figures["separation alone"]
        print(f"{protocol}, 256 x 256:")
        for name, seconds in figures.items():
            print(f"  {name:18s} {seconds:7.3f} s   {seconds / alone:5.2f} x the separation alone")
        overhead = (figures["quality maps"] + figures["sense detector"]) / alone
        print(f"  trust maps (quality maps and sense detector) over the separation alone: {overhead:.2f}")


def volume_timing(shape=(256, 256), n_slices=3, n_echoes=6, repeats=3) -> dict:
    """Seconds (best of `repeats`) of the quality maps of the regularised maps of a slab of the benchmark's
    synthetic slices (bench/python_benchmarks.py): one slice's `quality.slice_maps` on one thread (wall clock
    and CPU), and `separation.volume_quality_maps` of the slab with 1 and 2 workers (wall clock, alternating), beside
    two single-threaded slices' maps run one after the other and on two threads at once (the speed-up the
    machine offers to independent work at that moment)."""
    from concurrent.futures import ThreadPoolExecutor

    from orvex.methods import separation
    from orvex.quality import maps as quality

    sys.path.insert(0, str(Path(__file__).parent))
    import python_benchmarks

    acquisition = python_benchmarks.acquisition(n_echoes)
    spectrum = orvex.DEFAULT_FAT_SPECTRUM
    images = [python_benchmarks.slice_data(*shape, n_echoes, seed=z).images for z in range(n_slices)]
    result = orvex.separate(np.stack(images, axis=2), acquisition, method="regularized", progress=False)
    maps = {name: getattr(result, name) for name in ("water", "fat", "r2star", "fieldmap", "mask")}
    per_slice = [{name: plane[:, :, z] for name, plane in maps.items()} for z in range(n_slices)]

    def one_slice(z: int):
        return quality.slice_maps(images[z], per_slice[z], acquisition, spectrum, threads=1)

    def two_at_once():
        with ThreadPoolExecutor(2) as pool:
            list(pool.map(one_slice, (0, 1)))

    calls = {"slice, 1 thread": lambda: one_slice(0),
             "volume, 1 worker": lambda: separation.volume_quality_maps(images, maps, acquisition, spectrum, workers=1),
             "volume, 2 workers": lambda: separation.volume_quality_maps(images, maps, acquisition, spectrum, workers=2),
             "two slices in sequence": lambda: (one_slice(0), one_slice(1)),
             "two slices at once": two_at_once}
    figures = {}
    for _ in range(repeats):
        for name, call in calls.items():
            wall, cpu = time.perf_counter(), time.process_time()
            call()
            figures[name] = min(figures.get(name, np.inf), time.perf_counter() - wall)
            if name == "slice, 1 thread":
                figures["slice, 1 thread (CPU)"] = min(figures.get("slice, 1 thread (CPU)", np.inf),
                                                       time.process_time() - cpu)
    return figures


def _print_volume():
    import os

    print(f"load average before: {os.getloadavg()[0]:.1f}")
    figures = volume_timing()
    for name, seconds in figures.items():
        print(f"  {name:24s} {seconds:7.3f} s")
    print(f"  volume: 2 workers over 1 {figures['volume, 1 worker'] / figures['volume, 2 workers']:.2f}x; "
          f"independent slices on two threads {figures['two slices in sequence'] / figures['two slices at once']:.2f}x")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


def _print_calibration(models=None):
    print("| model | SNR | tissue | PDFF sd ratio | R2* sd ratio | field-map sd ratio |")
    print("|---|---|---|---|---|---|")
    for model, snr, tissue, *ratios in calibration(**({"models": models} if models else {})):
        print(f"| {model} | {snr} | {tissue} | " + " | ".join("-" if np.isnan(r) else f"{r:.2f}" for r in ratios)
              + " |")


if __name__ == "__main__":
    wanted = sys.argv[1:] or ["calibration", "sense", "swap"]
    if wanted[0] == "sense" and len(wanted) > 1:  # sense PROTOCOL...: the grid of those protocols only
        _print_sense(tuple(wanted[1:]))
        sys.exit(0)
    if wanted[0] == "calibration" and len(wanted) > 1:  # calibration MODEL...: those models only
        _print_calibration(tuple(wanted[1:]))
        sys.exit(0)
    for name in wanted:
        begin = time.perf_counter()
        {"calibration": _print_calibration, "sense": _print_sense, "swap": _print_swap,
         "timing": _print_timing, "volume": _print_volume, "override": _print_override}[name]()
        print(f"({name}: {time.perf_counter() - begin:.0f} s)\n")
