"""The `orvex` command line: separate, fit, info, demo, batch, bids and report.

    orvex separate INPUT -o OUTDIR     whole-image separation of a file: NIfTI (or .npz) maps and a PNG
    orvex fit INPUT --init DIR -o OUTDIR   per-pixel refinement starting from maps written before
    orvex info INPUT                   what a file holds, as orvex reads it
    orvex demo                         a synthetic slice with known truth, separated, refined and scored
    orvex batch MANIFEST -o OUTROOT    every scan of a manifest on a Dask cluster, resumable (`orvex.app.batch`)
    orvex bids BIDS_DIR OUTPUT_DIR participant|group   the BIDS App (`orvex.app.bids_app`)
    orvex report OUTROOT               the QC report of a batch (`orvex.app.report`)

INPUT is anything `orvex.io.read` reads: an ISMRM 2012 challenge .mat (v5 or v7.3), a BIDS multi-echo NIfTI
series (directory, file or glob) or an .npz. Progress bars go to standard error, results and summaries to
standard output.

Exit codes: 0 success, 1 failure (one line "orvex: error: ..." on standard error, never a traceback),
2 usage error (argparse's convention).
"""

from __future__ import annotations

import argparse
import os
import shlex
import signal
import sys
import threading
import time
from contextlib import contextmanager
from pathlib import Path
from typing import Optional

# "file" (the default) keeps what the file states, and "auto" where it states nothing; "anticlockwise" is the
# older word for "counterclockwise".
_PRECESSION_CHOICES = {"file": None, "auto": "auto", "clockwise": True, "counterclockwise": False,
                       "anticlockwise": False}


def _positive_float(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive, got {text}")
    return value


def _positive_int(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {text}")
    return value


def _worker_count(text: str) -> int:
    from ..core.constants import MAX_THREADS
    from ..methods.volumes import available_cpus

    value = _positive_int(text)
    if value > MAX_THREADS:
        raise argparse.ArgumentTypeError(f"must be at most {MAX_THREADS}, got {text} (this machine lets orvex "
                                         f"use {available_cpus()} CPUs; omit --workers to use them all)")
    return value


def _echo_times_ms(text: str) -> tuple:
    """Echo times given in ms as "1.2,2.2,3.2" -> seconds."""
    try:
        values = tuple(float(cell) for cell in text.split(",") if cell.strip())
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be echo times in ms separated by commas, got {text!r}") from None
    if not values or not all(value >= 0 and value < 1e3 for value in values):
        raise argparse.ArgumentTypeError(f"must be echo times in ms (0 to 1000) separated by commas, got {text!r}")
    from ..core.acquisition import SHORTEST_ECHO_SPACING_S, shortest_echo_spacing_s

    if shortest_echo_spacing_s(values) * 1e-3 < SHORTEST_ECHO_SPACING_S:
        in_ms = ",".join(f"{value * 1e3:g}" for value in values)
        raise argparse.ArgumentTypeError(
            f"takes echo times in milliseconds, got {text!r}: echoes {shortest_echo_spacing_s(values) * 1e3:.3g} "
            f"us apart, closer than any echo train ({SHORTEST_ECHO_SPACING_S * 1e6:g} us); in seconds? then "
            f"give --te {in_ms}")
    return tuple(value * 1e-3 for value in values)


def _size(text: str) -> int:
    value = int(text)
    if value < 8:
        raise argparse.ArgumentTypeError(f"must be at least 8, got {text}")
    return value


# ----------------------------------------------------------------------------------------------------------
# Options shared by the commands


def _add_input(command: argparse.ArgumentParser) -> None:
    command.add_argument("input", metavar="INPUT",
                         help="an ISMRM 2012 challenge .mat file (MATLAB v5 or v7.3), a BIDS multi-echo NIfTI "
                              "series (its directory, one of its files, or a quoted glob), an .npz file, or DICOM "
                              "images (a folder searched recursively, a file, or a quoted glob)")
    command.add_argument("--series", default=None, metavar="N",
                         help="DICOM: read the multi-echo series with series number N where the folder holds "
                              "several (either series of a magnitude/phase pair), or the series of that "
                              "SeriesInstanceUID (where two studies share series numbers)")
    _add_precession_option(command)
    _add_readout_options(command)
    command.add_argument("--te", type=_echo_times_ms, default=None, metavar="MS,MS,...",
                         help="echo times in ms, one per echo, comma-separated (e.g. 1.2,2.2,3.2); replace "
                              "what the file states (default: the file's)")
    command.add_argument("--field-strength", type=_positive_float, default=None, metavar="T",
                         help="main field in tesla, e.g. 1.5 or 3; replaces what the file states (default: "
                              "the file's)")


def _add_precession_option(command: argparse.ArgumentParser) -> None:
    command.add_argument("--precession", choices=list(_PRECESSION_CHOICES), default="file", metavar="SENSE",
                         help="sense of precession of the data: auto (decided from the data: the multi-peak fat "
                              "model fits the right sense better; used as given when the data do not tell), "
                              "clockwise (use the data as given) or counterclockwise (conjugate them for "
                              "fitting); default: as the file states, auto when it states none")


def _add_readout_options(command: argparse.ArgumentParser) -> None:
    from ..core.acquisition import READOUTS

    command.add_argument("--readout", choices=list(READOUTS), default=None,
                         help="monopolar: every echo read with the same gradient polarity; bipolar: odd and even "
                              "echoes read with opposite polarity, whose phase difference (constant plus linear "
                              "along the readout) is estimated from the data and removed before fitting "
                              "(default: as the file states, monopolar when it states nothing)")
    command.add_argument("--readout-axis", type=int, choices=(0, 1), default=None, metavar="AXIS",
                         help="image axis of the readout for --readout bipolar: 0 (x) or 1 (y) (default: as the "
                              "file states, else chosen from the data)")


def _add_run_options(command: argparse.ArgumentParser) -> None:
    command.add_argument("-o", "--output", required=True, metavar="OUTDIR",
                         help="result directory (created if needed): replaced as a whole, in one step, once "
                              "the new maps are complete; a directory of other files is refused")
    command.add_argument("--workers", type=_worker_count, default=None, metavar="N",
                         help="threads in total, shared between the slices of a volume and the work within a slice "
                              "(default: the CPUs this process may use, from its affinity mask and any cgroup "
                              "quota); results do not depend on it")
    _add_map_options(command)


def _add_fat_option(command: argparse.ArgumentParser) -> None:
    from ..core.acquisition import FAT_SPECTRA

    command.add_argument("--fat", choices=list(FAT_SPECTRA), default="six_peak",
                         help="fat spectrum: six peaks at -3.80, -3.40, -2.60, -1.94, -0.39, +0.60 ppm, or the "
                              "single methylene peak at -3.40 ppm (default: %(default)s)")


def _add_map_options(command: argparse.ArgumentParser) -> None:
    from ..io import RESULT_FORMATS

    _add_fat_option(command)
    command.add_argument("--format", choices=list(RESULT_FORMATS), default="nifti",
                         help="nifti: one .nii.gz per map (water, fat, pdff in percent, r2star in 1/s, fieldmap "
                              "in Hz, mask, and the real and imaginary parts of water and fat) with the input's "
                              "affine; npz: one maps.npz in full precision; dicom: one derived MR series per "
                              "map, a .dcm file per slice, in the study and geometry of a DICOM input "
                              "(default: %(default)s)")
    command.add_argument("--prefix", default="", help="put before every output file name (default: none)")
    _add_output_switches(command)


def _add_output_switches(command: argparse.ArgumentParser) -> None:
    from ..io import OVERVIEW_NAME

    command.add_argument("--no-plot", action="store_true",
                         help=f"do not write the PNG overview {OVERVIEW_NAME} (middle slice of a volume)")
    command.add_argument("--no-progress", action="store_true", help="no progress bar")


def _slurm_time(text: str) -> str:
    from .slurm import SlurmOptions

    try:
        SlurmOptions(time=text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def _slurm_memory(text: str) -> str:
    from .slurm import SlurmOptions

    try:
        SlurmOptions(memory=text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return text


def _add_cohort_options(command: argparse.ArgumentParser) -> None:
    """Where the scans run (a local cluster, a Dask scheduler, SLURM jobs) and how they are separated."""
    from .slurm import DEFAULT_MEMORY, DEFAULT_TIME

    where = command.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_worker_count, default=None, metavar="N",
                       help="worker processes of a local Dask cluster, one scan at a time each (default: the "
                            "CPUs this process may use); with --cluster slurm the number of SLURM jobs (default: "
                            "one per scan, at most 100)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="address of a running Dask scheduler, e.g. tcp://host:8786, whose workers run the "
                            "scans (they need orvex and the same paths to the inputs and OUTROOT)")
    command.add_argument("--cluster", choices=["local", "slurm"], default="local",
                         help="local: worker processes on this machine; slurm: each worker a SLURM job submitted "
                              "with sbatch (needs dask-jobqueue, `pip install 'orvex[slurm]'`, and the inputs and "
                              "outputs on a file system the nodes share) (default: %(default)s)")
    command.add_argument("--partition", default=None, metavar="P",
                         help="SLURM partition of the jobs (default: the cluster's default)")
    command.add_argument("--time", type=_slurm_time, default=DEFAULT_TIME, metavar="T",
                         help="SLURM wall time of each job, e.g. 01:00:00 or 90 (minutes) (default: %(default)s)")
    command.add_argument("--mem", type=_slurm_memory, default=DEFAULT_MEMORY, metavar="M",
                         help="memory of each SLURM job, e.g. 4GB (default: %(default)s)")
    command.add_argument("--threads-per-scan", type=_positive_int, default=1, metavar="N",
                         help="threads on the slices of one scan, and CPUs of each SLURM job (default: "
                              "%(default)s: the cores go to scans side by side); results do not depend on it")
    _add_precession_option(command)
    _add_readout_options(command)
    _add_separation_options(command)
    command.add_argument("--refine", action="store_true",
                         help="refine the separated maps voxel by voxel with the model of --model, as `orvex fit`")
    _add_model_option(command)


def _cohort_options(args, parser_name: str) -> dict:
    """The keyword arguments of `orvex.app.batch.run_scans` that the cohort options give."""
    from .slurm import DEFAULT_MEMORY, DEFAULT_TIME, SlurmOptions

    slurm_given = args.partition is not None or args.time != DEFAULT_TIME or args.mem != DEFAULT_MEMORY
    if slurm_given and args.cluster != "slurm":
        _usage_error(parser_name, "--partition, --time and --mem apply to --cluster slurm only")
    if args.cluster == "slurm" and args.scheduler is not None:
        _usage_error(parser_name, "give --cluster slurm or --scheduler, not both")
    return dict(workers=args.workers, scheduler=args.scheduler, cluster=args.cluster,
                slurm=SlurmOptions(args.partition, args.time, args.mem) if args.cluster == "slurm" else None,
                threads_per_scan=args.threads_per_scan, method=args.method,
                mask_threshold=args.min_echo_energy_share, fat=args.fat, refine=args.model if args.refine else None,
                precession_clockwise=_PRECESSION_CHOICES[args.precession], readout=args.readout,
                readout_axis=args.readout_axis, plot=not args.no_plot, progress=_bars(args))


def _usage_error(command: str, message: str) -> None:
    """A wrong manifest or setting: nothing ran; one line and exit code 2."""
    print(f"orvex {command}: error: {_one_line(message)}", file=sys.stderr)
    raise SystemExit(2)


def _add_separation_options(command: argparse.ArgumentParser) -> None:
    from ..methods.options import DEFAULT_METHOD, DEFAULT_MIN_ECHO_ENERGY_SHARE, METHODS

    command.add_argument("--method", choices=list(METHODS), default=DEFAULT_METHOD,
                         help="regularized: candidate field maps per voxel chosen jointly over the slice with a "
                              "periodic smoothness prior, robust to field-map wraps and jumps; lut: table-driven "
                              "grid search with linear spatial coupling, fast but may swap water and fat where "
                              "the field map wraps (default: %(default)s)")
    command.add_argument("--mask-threshold", "--min-echo-energy-share", dest="min_echo_energy_share", type=float,
                         default=DEFAULT_MIN_ECHO_ENERGY_SHARE, metavar="F",
                         help="also leave out the voxels whose echo energy (all echoes) is below F times the "
                              "largest one of their slice, 0 <= F < 1 (default: %(default)s: the noise mask alone "
                              "decides)")



def _add_model_option(command: argparse.ArgumentParser) -> None:
    from ..methods.fitting import MODELS

    command.add_argument("--model", choices=sorted(MODELS), default="complex",
                         help="signal model fitted: " + ", ".join(sorted(MODELS)) + " (default: %(default)s)")


def _parser() -> argparse.ArgumentParser:
    from .. import __version__
    from . import demo as demo_module
    from ..synthetic.phantom import PROTOCOLS

    parser = argparse.ArgumentParser(
        prog="orvex", description="Water-fat separation with R2* and field-map estimation for "
                                  "chemical-shift-encoded MRI. Units: echo times in s (shown in ms), field in T, "
                                  "field map in Hz, R2* in 1/s, PDFF in percent.")
    parser.add_argument("--version", action="version", version=f"orvex {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")

    separate = commands.add_parser(
        "separate", help="separate water and fat in a file without starting maps; write maps and a PNG",
        description="Read multi-echo images, combine the coils if there are several, separate water and fat "
                    "slice by slice with a whole-image method, and write water, fat, PDFF (percent), R2* "
                    "(1/s), field map (Hz) and mask as NIfTI files with the input's affine, plus a PNG "
                    "overview.")
    _add_input(separate)
    _add_run_options(separate)
    _add_separation_options(separate)
    separate.add_argument("--fixed-r2star", type=float, default=None, metavar="R",
                          help="two echoes only: hold R2* at R 1/s (two echoes cannot estimate it per voxel; "
                               "default: the value from 0 to 100 1/s whose field map is smoothest)")
    separate.set_defaults(run=_run_separate)

    fit = commands.add_parser(
        "fit", help="refine maps written before (e.g. by `orvex separate`) voxel by voxel",
        description="Read multi-echo images and starting maps (a directory written by `orvex separate` or "
                    "`orvex fit`, or its maps.npz), refine water, fat, R2* and field map in every voxel of the "
                    "starting mask with a Levenberg-Marquardt fit of the signal model, and write the maps like "
                    "`orvex separate`. The fit is local: the starting field map must be within a fraction of "
                    "the water-fat shift of the truth.")
    _add_input(fit)
    fit.add_argument("--init", required=True, metavar="DIR",
                     help="starting maps: an output directory of `orvex separate` or its maps.npz")
    fit.add_argument("--init-prefix", default="", help="file-name prefix of the starting maps (default: none)")
    _add_run_options(fit)
    _add_model_option(fit)
    fit.set_defaults(run=_run_fit)

    batch = commands.add_parser(
        "batch", help="separate every scan of a manifest on a Dask cluster; resumable, failures isolated",
        description="Run `orvex separate` (and with --refine `orvex fit`) on every scan of a manifest, as one "
                    "Dask task per scan on a local cluster of worker processes or on a running scheduler's "
                    "workers. Each scan's maps go to OUTROOT/NAME/, written like those of `orvex separate` "
                    "(switched into place when complete), with its record in the manifest orvex-result.json; "
                    "a rerun skips the scans whose record matches their input files, outputs and settings. A "
                    "failed scan is recorded in OUTROOT/NAME.failed.json and does not stop the others. Every "
                    "outcome is listed in OUTROOT/batch-summary.csv. Exit code 1 when any scan failed.")
    batch.add_argument("manifest", metavar="MANIFEST",
                       help="a .csv file with a header row: column input (file, BIDS directory or glob, relative "
                            "to the CSV's folder) and optionally output (folder name), field_strength_t (T), "
                            "precession_clockwise (true/false), te_s (seconds, separated by ';'), readout "
                            "(monopolar/bipolar) and readout_axis (0/1), which replace the file's values; or a "
                            "quoted glob of input files")
    batch.add_argument("-o", "--output", required=True, metavar="OUTROOT",
                       help="directory for the scans' folders, records, the summary and the QC report "
                            "orvex-report.html (created if needed)")
    _add_cohort_options(batch)
    _add_map_options(batch)
    batch.set_defaults(run=_run_batch)

    bids = commands.add_parser(
        "bids", help="BIDS App: the maps of every multi-echo GRE series of a BIDS dataset as BIDS derivatives",
        description="The participant level separates every multi-echo GRE series (*_MEGRE, or files named with "
                    "echo-<n> and part-mag/part-phase) of the chosen participants, as `orvex batch` does "
                    "(resumable, failures isolated, on a local cluster, a Dask scheduler or SLURM jobs), and "
                    "writes a BIDS derivatives dataset to OUTPUT_DIR: dataset_description.json and per series "
                    "sub-<label>[_ses-<label>]_<entities>_desc-<map>_<suffix>.nii.gz with a JSON side-car per "
                    "map. The group level writes the QC report OUTPUT_DIR/orvex-report.html. Exit code 1 when "
                    "any series failed.")
    bids.add_argument("bids_dir", metavar="BIDS_DIR", help="the BIDS dataset (with its dataset_description.json)")
    bids.add_argument("output_dir", metavar="OUTPUT_DIR",
                      help="the derivatives dataset to write, e.g. BIDS_DIR/derivatives/orvex (created if needed)")
    bids.add_argument("analysis_level", choices=["participant", "group"], metavar="LEVEL",
                      help="participant: separate the series; group: write the QC report of all done so far")
    bids.add_argument("--participant-label", nargs="+", default=None, metavar="LABEL",
                      help="the participants to process, with or without 'sub-' (default: all)")
    bids.add_argument("--session-label", nargs="+", default=None, metavar="LABEL",
                      help="the sessions to process, with or without 'ses-' (default: all)")
    _add_cohort_options(bids)
    _add_fat_option(bids)
    _add_output_switches(bids)
    bids.set_defaults(run=_run_bids)

    report = commands.add_parser(
        "report", help="write the QC report of a batch's results: OUTROOT/orvex-report.html",
        description="Write one self-contained HTML page with a row per scan of OUTROOT (thumbnails of PDFF, "
                    "water and swap risk, the QC figures, failures with their messages), sortable by risk, "
                    "where scans are marked rejected into a rejected.tsv. `orvex batch` writes it at its end.")
    report.add_argument("outroot", metavar="OUTROOT", help="the output folder of `orvex batch`")
    report.add_argument("-o", "--output", default=None, metavar="FILE",
                        help="where to write the page (default: OUTROOT/orvex-report.html)")
    report.set_defaults(run=_run_report)

    info = commands.add_parser(
        "info", help="show what a file holds: images, echo times, field, precession, geometry",
        description="Read a file as `orvex separate` would and print its layout, acquisition and geometry.")
    _add_input(info)
    info.set_defaults(run=_run_info)

    demo = commands.add_parser(
        "demo", help="separate and refine a synthetic slice with known truth; print the accuracy and time",
        description="Generate the synthetic abdominal slice (known water, fat, R2* and field map), separate "
                    "it with both whole-image methods, refine the result voxel by voxel (model "
                    f"{demo_module.REFINEMENT_MODEL}), print the errors against the truth (PDFF in percentage "
                    "points, R2* in 1/s, field map in Hz) and the times, and write the PNG overview "
                    f"(-o, default {demo_module.OVERVIEW_FILE} in the current directory).")
    demo.add_argument("--size", type=_size, default=128, metavar="N",
                      help="slice of N x N pixels (default: %(default)s)")
    demo.add_argument("--protocol", choices=list(PROTOCOLS), default="3t_6echo",
                      help="acquisition: 3 T with 6 echoes or 1.5 T with 3 echoes (default: %(default)s)")
    demo.add_argument("--snr", type=_positive_float, default=30.0,
                      help="signal of unit proton density over the noise standard deviation per real and "
                           "imaginary part (default: %(default)s)")
    demo.add_argument("--seed", type=int, default=0, help="seed of the noise (default: %(default)s)")
    demo.add_argument("-o", "--output", default=demo_module.OVERVIEW_FILE, metavar="PNG",
                      help="file of the PNG overview (default: %(default)s in the current directory)")
    demo.set_defaults(run=_run_demo)
    return parser


# ----------------------------------------------------------------------------------------------------------
# The commands


def _bars(args) -> bool:
    """Progress bars of the library and the batch: on a terminal only (a redirected standard error, a log
    file, gets the messages alone), and not with --no-progress."""
    return not args.no_progress and sys.stderr.isatty()


class _Stages:
    """One progress bar over the steps of `separate` and `fit` (read, separate or fit, write, plot) on
    standard error, above the library's bar over the slices; nothing with --no-progress or for the other
    commands."""

    def __init__(self, args):
        self.bar, self.current = None, None
        if args.command in ("separate", "fit") and not args.no_progress:
            from tqdm import tqdm

            steps = 3 if args.no_plot else 4
            # disable=None: no bar when standard error is not a terminal (a log file gets only the messages).
            self.bar = tqdm(total=steps, desc=f"orvex {args.command}", unit="step", leave=False, disable=None,
                            bar_format="{desc}: {n}/{total} steps |{bar}| {elapsed}{postfix}")

    def step(self, name: Optional[str], detail: str = "") -> None:
        """Now doing `name` (the previous step is done; None: still the same step), e.g. on `detail`, a file."""
        if self.bar is None:
            return
        name = name or self.current
        if self.current is not None and name != self.current:
            self.bar.update()
        self.current = name
        self.bar.set_postfix_str(f"{name} {detail}".strip())

    def print(self, text: str) -> None:
        """A line on standard output; a bar on the same terminal is cleared first and drawn again below it,
        so that the line does not continue the bar's."""
        if self.bar is None:
            print(text)
        else:
            self.bar.write(text, file=sys.stdout)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None


class _NamedError(Exception):
    """An error of a command's step with the argument and file it concerns in its message."""


@contextmanager
def _concerning(argument: str, path, doing: str):
    """Errors of the block name `argument` and its file `path`; memory errors also say what was being done."""
    try:
        yield
    except MemoryError as error:
        detail = str(error) if str(path) in str(error) else f"{path}: {error}" if str(error) else f"{path}"
        raise _NamedError(f"{argument} {detail}: out of memory while {doing}") from None
    except (ValueError, TypeError, RuntimeError, OSError, NotImplementedError) as error:
        message = _one_line(error)
        raise _NamedError(f"{argument} {message}" if str(path) in message else
                          f"{argument} {path}: {doing}: {message}") from None


def _check_output(args) -> None:
    """Refuse an output directory that cannot take the result before the long work, not after it."""
    from ..io.result_directory import check_target

    with _concerning("-o/--output", args.output, "checking the output directory"):
        check_target(args.output)


def _read(args):
    from .. import io

    args.progress.step("read", args.input)
    with _concerning("INPUT", args.input, "reading the images"):
        return io.read(args.input, precession_clockwise=_PRECESSION_CHOICES[args.precession], te_s=args.te,
                       field_strength_t=args.field_strength, series=args.series, readout=args.readout,
                       readout_axis=args.readout_axis)


def _sense(dataset) -> str:
    """The sense of precession the file states or the data show, with the data's evidence."""
    import numpy as np

    from ..core.acquisition import DEFAULT_FAT_SPECTRUM
    from ..methods import sense, volumes
    from ..quality import precession

    acquisition = dataset.acquisition
    if not np.all(np.isfinite(dataset.images)):
        return "auto (not decided: the images hold non-finite values)" if acquisition.precession_auto else \
            precession.SENSE_NAMES[acquisition.precession_clockwise]
    volume = volumes.echo_volume(dataset.images, dataset.coil_axis, working=None)  # only sampled: no check
    _, decision = sense.resolve(volume, acquisition, DEFAULT_FAT_SPECTRUM)
    return decision.note


def _readout(dataset) -> str:
    """The readout the file states or the user set, with what the data show about it."""
    import numpy as np

    from ..core.acquisition import BIPOLAR, DEFAULT_FAT_SPECTRUM
    from ..methods import bipolar, sense, volumes

    acquisition = dataset.acquisition
    axis = "" if acquisition.readout_axis is None else f", readout along axis {acquisition.readout_axis}"
    if not np.all(np.isfinite(dataset.images)):
        return f"{acquisition.readout}{axis}"
    slices = sense.sample_slices(volumes.echo_volume(dataset.images, dataset.coil_axis))
    if acquisition.readout == BIPOLAR:
        try:
            return bipolar.estimate(slices, acquisition, DEFAULT_FAT_SPECTRUM, acquisition.readout_axis).note
        except ValueError as error:
            return f"{BIPOLAR}{axis} ({error})"
    found = bipolar.evidence(slices, acquisition, DEFAULT_FAT_SPECTRUM)
    if not np.isfinite(found.rms_rad):
        return f"{acquisition.readout}{axis}"
    verdict = "the data look bipolar: consider --readout bipolar" if found.looks_bipolar else "as the data show"
    return (f"{acquisition.readout}{axis} ({verdict}: alternating echo phase {found.rms_rad:.3f} rad RMS, "
            f"likelihood ratio {found.likelihood_ratio:.3g}; bipolar above {bipolar.LOOKS_BIPOLAR_RAD:g} rad and "
            f"{bipolar.MIN_LIKELIHOOD_RATIO:g})")


def _describe(dataset) -> list:
    """Lines describing a dataset: layout, acquisition, geometry and the reader's assumptions."""
    import nibabel
    import numpy as np

    acquisition = dataset.acquisition
    nx, ny, nz = dataset.spatial_shape
    te_ms = ", ".join(f"{te * 1e3:.3g}" for te in acquisition.te_s)
    sense = _sense(dataset)
    voxel = " x ".join(f"{size:.3g}" for size in dataset.voxel_size_mm)
    axes = "".join(nibabel.aff2axcodes(dataset.affine))
    origin = ", ".join(f"{value:.4g}" for value in dataset.affine[:3, 3])
    first_echo = np.abs(dataset.images[..., 0])
    lines = [f"format      {dataset.format}",
             f"images      {nx} x {ny} x {nz} voxels (x, y, z), {dataset.n_coils} coil"
             f"{'s' if dataset.n_coils > 1 else ''}, {acquisition.n_echoes} echoes, {dataset.images.dtype}",
             f"echo times  {te_ms} ms",
             f"field       {acquisition.field_strength_t:g} T",
             f"precession  {sense}",
             f"readout     {_readout(dataset)}",
             f"voxel size  {voxel} mm",
             f"geometry    axes x, y, z towards {axes} (RAS+), voxel (0, 0, 0) at ({origin}) mm",
             f"first echo  |signal| max {np.nanmax(first_echo):.4g}, median {np.nanmedian(first_echo):.4g}"]
    non_finite = dataset.images.size - np.count_nonzero(np.isfinite(dataset.images))
    if non_finite:
        lines.append(f"warning     {non_finite} non-finite values (NaN or infinity) in the images")
    lines += [f"note        {note}" for note in dataset.notes]
    return lines


def _acquisition_record(args, dataset) -> dict:
    """The acquisition the maps were computed with, and which of its values the user set."""
    acquisition = dataset.acquisition
    return {"te_s": list(acquisition.te_s), "field_strength_t": acquisition.field_strength_t,
            "precession_clockwise": acquisition.precession_clockwise, "readout": acquisition.readout,
            "readout_axis": acquisition.readout_axis,
            "set_by_user": [name for name, value in (("te_s", args.te), ("field_strength_t", args.field_strength),
                                                     ("precession_clockwise", _PRECESSION_CHOICES[args.precession]),
                                                     ("readout", args.readout), ("readout_axis", args.readout_axis))
                            if value is not None]}


def _run_info(args) -> None:
    from ..io import SeveralSeries

    choices = []
    try:
        datasets = [_read(args)]
    except _NamedError as error:  # a DICOM folder of several series: each is shown
        several = error.__context__
        if not isinstance(several, SeveralSeries):
            raise
        choices = several.choices
        datasets = [_read(argparse.Namespace(**dict(vars(args), series=choice))) for choice in choices]
    print(f"{args.input}")
    for index, dataset in enumerate(datasets):
        if index:
            print()
        for line in _describe(dataset):
            print(f"  {line}")
    if len(datasets) > 1:
        print(f"  choose    {len(datasets)} multi-echo series: choose one with --series N or UID "
              f"({', '.join(map(str, choices))})")


def _write(args, result, dataset, step: str, settings: dict, seconds: float) -> None:
    from ..io import MANIFEST_NAME, OVERVIEW_NAME, input_files, write_result
    from ..methods.volumes import worker_count
    from ..quality.summary import summary_lines

    provenance = {"command": " ".join(["orvex", *map(shlex.quote, args.argv)]),
                  "input": {"path": os.path.abspath(args.input), "files": input_files(args.input)},
                  "settings": dict(settings, **_acquisition_record(args, dataset), fat=args.fat)}

    def writing(name: str) -> None:
        step = "plot" if name.endswith(OVERVIEW_NAME) else None if name == MANIFEST_NAME else "write"
        args.progress.step(step, name)

    with _concerning("-o/--output", args.output, "writing the result"):
        written = write_result(result, args.output, affine=dataset.affine, format=args.format,
                               prefix=args.prefix, dicom_reference=dataset.dicom_reference,
                               overview=not args.no_plot, caption=f"{Path(args.input).name}, {step}",
                               provenance=provenance, progress=writing, threads=worker_count(args.workers))
    args.progress.close()
    print(f"{step}: {dataset.spatial_shape[2]} slice(s) of {dataset.spatial_shape[0]} x "
          f"{dataset.spatial_shape[1]} in {seconds:.2f} s")
    maps = [path.name[:-len(".nii.gz")] for path in written if path.name.endswith(".nii.gz")]
    series = list(dict.fromkeys(path.name.rsplit("_", 1)[0] for path in written if path.suffix == ".dcm"))
    listed = ([", ".join(maps) + " (.nii.gz)"] if maps else []) + \
        ([", ".join(series) + " (DICOM series, one .dcm per slice)"] if series else []) + \
        [path.name for path in written if not path.name.endswith(".nii.gz") and path.suffix != ".dcm"]
    print(f"wrote to {args.output}: {', '.join(listed)}")
    for line in summary_lines(result):
        print(line)


def _run_separate(args) -> None:
    from ..methods.options import dataset_options
    from ..methods.separation import separate

    _check_output(args)
    dataset = _read(args)
    args.progress.print(f"read {args.input}: {dataset.format}")
    args.progress.step("separate", args.method)
    begin = time.perf_counter()
    with _concerning("INPUT", args.input, f"separating water and fat ({args.method})"):
        options = dataset_options(args.method, fat=args.fat, min_echo_energy_share=args.min_echo_energy_share,
                                  voxel_size_mm=dataset.stated_voxel_size_mm, fixed_r2star_per_s=args.fixed_r2star)
        result = separate(dataset.images, dataset.acquisition, options=options, coil_axis=dataset.coil_axis,
                          workers=args.workers, progress=_bars(args))
    _write(args, result, dataset, f"separate ({args.method})",
           {"method": args.method, "min_echo_energy_share": args.min_echo_energy_share,
            "fixed_r2star_per_s": args.fixed_r2star}, time.perf_counter() - begin)


def _run_fit(args) -> None:
    from ..methods.fitting import fit
    from ..io import read_result

    _check_output(args)
    dataset = _read(args)
    with _concerning("--init", args.init, "reading the starting maps"):
        start, _ = read_result(args.init, prefix=args.init_prefix or None)
        if start.fieldmap.shape != dataset.spatial_shape:
            raise ValueError(f"the starting maps in {args.init} have shape {start.fieldmap.shape}, the images "
                             f"of {args.input} {dataset.spatial_shape} (x, y, z)")
    args.progress.print(f"read {args.input}: {dataset.format}; starting maps from {args.init}")
    args.progress.step("fit", args.model)
    begin = time.perf_counter()
    with _concerning("INPUT", args.input, f"fitting the model {args.model}"):
        result = fit(dataset.images, dataset.acquisition, init=start, mask=start.mask, fat=args.fat,
                     model=args.model, coil_axis=dataset.coil_axis, workers=args.workers,
                     progress=_bars(args))
    _write(args, result, dataset, f"fit ({args.model})",
           {"model": args.model, "init": os.path.abspath(args.init)}, time.perf_counter() - begin)


def _run_batch(args) -> None:
    from . import batch

    options = _cohort_options(args, "batch")
    try:
        summary = batch.run(args.manifest, args.output, format=args.format, prefix=args.prefix, **options)
    except batch.UsageError as error:
        _usage_error("batch", str(error))
    print("\n".join(summary.report()))
    print(f"report     {summary.outroot / batch.REPORT_NAME}")
    _fail_on_failures(summary)


def _run_bids(args) -> None:
    from . import batch, bids_app

    options = _cohort_options(args, "bids") if args.analysis_level == "participant" else {}
    command = " ".join(["orvex", *map(shlex.quote, args.argv)])
    try:
        outcome = bids_app.run(args.bids_dir, args.output_dir, args.analysis_level,
                               participant_labels=args.participant_label, session_labels=args.session_label,
                               command=command, **options)
    except batch.UsageError as error:
        _usage_error("bids", str(error))
    if args.analysis_level == "group":
        print(f"report     {outcome}")
        return
    print("\n".join(outcome.report()))
    print(f"maps       {os.path.abspath(args.output_dir)} (BIDS derivatives); the QC report: orvex bids "
          f"{shlex.quote(args.bids_dir)} {shlex.quote(args.output_dir)} group")
    _fail_on_failures(outcome)


def _run_report(args) -> None:
    from . import batch

    try:
        path = batch.write_cohort_report(args.outroot, args.output)
    except batch.UsageError as error:
        _usage_error("report", str(error))
    print(f"report     {path}")


def _fail_on_failures(summary) -> None:
    from .batch import SUMMARY_NAME

    if summary.failed:
        raise RuntimeError(f"{len(summary.failed)} of {len(summary.records)} scans failed (see "
                           f"{summary.outroot / SUMMARY_NAME})")


def _run_demo(args) -> None:
    from . import demo

    demo.run((args.size, args.size), protocol=args.protocol, snr=args.snr, seed=args.seed,
             overview_path=args.output)


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    return text or type(error).__name__


class _Terminated(BaseException):
    """SIGTERM, raised in the main thread like KeyboardInterrupt for SIGINT, so that the same clean-up runs
    (a result being written removes its temporary folder) and nothing is caught by `except Exception`."""


def _raise_terminated(signum, frame):
    raise _Terminated()


# Exit status of a command stopped by a signal: 128 + the signal's number, the shells' convention.
_STOPPED = {KeyboardInterrupt: (128 + signal.SIGINT, "interrupted (SIGINT)"),
            _Terminated: (128 + signal.SIGTERM, "terminated (SIGTERM)")}


def main(argv=None) -> int:
    """Run the command line; returns the exit status (0, 1 failure, 2 usage, 130 SIGINT, 143 SIGTERM).

    Everything after the first line runs under the handlers, the imports of numpy, the library and the
    formats included (`import orvex` imports none of them), so a signal at any moment gives one line.
    """
    in_main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGTERM, _raise_terminated) if in_main_thread else None
    try:
        return _main(argv)
    except (KeyboardInterrupt, _Terminated) as stop:
        status, what = _STOPPED[type(stop)]
        if argv is None and in_main_thread:  # the command itself: a second Ctrl-C must not interrupt the exit
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        print(f"orvex: {what}", file=sys.stderr, flush=True)
        if argv is None:
            # Leave now: library calls still running in worker threads would hold up the interpreter's
            # exit until their slice ends; the result being written has been cleaned up already.
            sys.stdout.flush()
            os._exit(status)
        return status
    finally:
        if in_main_thread and argv is not None:  # a program that called main() gets its handler back
            signal.signal(signal.SIGTERM, previous)


def _main(argv) -> int:
    parser = _parser()
    args = parser.parse_args(argv)  # exits with 2 on a usage error
    args.argv = list(sys.argv[1:] if argv is None else argv)
    args.progress = _Stages(args)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    try:
        args.run(args)
    except BrokenPipeError:
        # The reader of standard output went away (e.g. `orvex demo | head`): stop quietly, and keep Python
        # from reporting the same broken pipe again when it flushes standard output at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except (_NamedError, ValueError, TypeError, RuntimeError, MemoryError, OSError, NotImplementedError) as error:
        args.progress.close()
        print(f"orvex: error: {_one_line(error)}", file=sys.stderr)
        return 1
    finally:
        args.progress.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
