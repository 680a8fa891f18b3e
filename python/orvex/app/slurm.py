"""Scans as SLURM jobs: a Dask cluster whose workers are SLURM batch jobs (dask-jobqueue, `orvex[slurm]`).

A cohort on a SLURM cluster runs the same tasks as on a local cluster (`orvex.app.batch`): this module only
says where the workers come from. The Dask scheduler runs in the submitting process (on the login node);
each worker is one job submitted with ``sbatch``: one Dask thread, so one scan at a time, with
`threads_per_scan` CPUs for the library's threads inside the scan (``--cpus-per-task``), the job's memory
(``--mem``, also the worker's memory limit), its wall time and partition. The jobs run the Python of the
submitting process, so orvex, the manifest's inputs and OUTROOT must be at the same paths on the compute
nodes (a shared file system), as for any Dask cluster. Workers that cannot reach the scheduler or a job
that ends early (wall time, memory) make their scans' tasks fail, which the batch records like any other
failure; the jobs are cancelled when the batch ends.

The jobs' standard output and error go to OUTROOT/.slurm-logs/ (the place of SLURM's own
``slurm-<job>.out`` would otherwise be the current folder).
"""

from __future__ import annotations

import re
import signal
import subprocess
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

LOG_FOLDER = ".slurm-logs"
DEFAULT_TIME = "01:00:00"
DEFAULT_MEMORY = "4GB"
SUBMISSION_CHECK_S = 60
# SLURM's forms of a time limit: minutes, minutes:seconds, hours:minutes:seconds, days-hours,
# days-hours:minutes, days-hours:minutes:seconds.
_TIME_FORMS = re.compile(r"^(\d+|\d+:\d{1,2}|\d+:\d{1,2}:\d{1,2}|\d+-\d+|\d+-\d+:\d{1,2}|\d+-\d+:\d{1,2}:\d{1,2})$")
# A memory size as Dask reads it: a positive number and a unit of kilo- to terabytes (decimal or binary).
_MEMORY_FORM = re.compile(r"^\s*(\d+(\.\d*)?|\.\d+)\s*([kKmMgGtT])(i?)[bB]?\s*$")


@dataclass(frozen=True)
class SlurmOptions:
    """What each job asks SLURM for.

    Attributes
    ----------
    partition : str, optional
        The partition (``--partition``); default the cluster's default partition.
    time : str
        Wall time per job in SLURM's form, e.g. "01:00:00" or "90" (minutes); a job processes scans until
        the batch ends or its time is up.
    memory : str
        Memory per job, e.g. "4GB" or "500MB" (also the Dask worker's limit).
    """

    partition: Optional[str] = None
    time: str = DEFAULT_TIME
    memory: str = DEFAULT_MEMORY

    def __post_init__(self):
        if self.partition is not None and not re.fullmatch(r"[A-Za-z0-9_.,-]+", self.partition):
            raise ValueError(f"`partition` must be a SLURM partition name, got {self.partition!r}")
        if not isinstance(self.time, str) or not _TIME_FORMS.match(self.time):
            raise ValueError(f"`time` must be a SLURM time limit such as 01:00:00, 90 (minutes) or 1-12 "
                             f"(days-hours), got {self.time!r}")
        form = _MEMORY_FORM.match(self.memory) if isinstance(self.memory, str) else None
        if form is None or not float(form.group(1)) > 0:
            raise ValueError(f"`memory` must be a size such as 4GB or 500MB, got {self.memory!r}")


def slurm_cluster_class():
    """dask-jobqueue's SLURMCluster, imported without the handler of Ctrl-C that the import installs.

    Importing dask_jobqueue replaces the SIGINT handler with one that calls sys.exit(), which would turn
    Ctrl-C into a quiet exit with status 0 instead of the command's clean-up and status 130; the handler
    in place before is put back.
    """
    in_main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.getsignal(signal.SIGINT)
    try:
        from dask_jobqueue import SLURMCluster
    except ImportError:
        raise RuntimeError("running scans as SLURM jobs needs dask-jobqueue: pip install 'orvex[slurm]'") from None
    finally:
        if in_main_thread and previous is not None and signal.getsignal(signal.SIGINT) is not previous:
            signal.signal(signal.SIGINT, previous)
    return SLURMCluster


def slurm_cluster(options: SlurmOptions, n_jobs: int, threads_per_scan: int, outroot: Path):
    """A `dask_jobqueue.SLURMCluster` of `n_jobs` jobs, each one single-threaded Dask worker with
    `threads_per_scan` CPUs and `options`' memory, time and partition. Use it as a context manager:
    leaving it cancels the jobs.

    The job script is first checked with ``sbatch --test-only``: dask-jobqueue submits in the background
    and only logs a refusal, so a job SLURM refuses (an unknown partition, more memory or CPUs than a node
    has) would leave the batch waiting for workers that never come; it is an error here instead, with
    sbatch's message.
    """
    SLURMCluster = slurm_cluster_class()
    logs = outroot / LOG_FOLDER
    logs.mkdir(exist_ok=True)
    cluster = SLURMCluster(cores=1, processes=1, job_cpu=threads_per_scan, memory=options.memory,
                           walltime=options.time, queue=options.partition, name="orvex",
                           log_directory=str(logs), scheduler_options={"dashboard": False})
    try:
        _check_submission(cluster.job_script())
        cluster.scale(jobs=n_jobs)
    except BaseException:
        cluster.close()
        raise
    return cluster


def _check_submission(script: str) -> None:
    """RuntimeError with sbatch's message when SLURM would refuse the job script (nothing is submitted)."""
    try:
        checked = subprocess.run(["sbatch", "--test-only"], input=script, capture_output=True, text=True,
                                 timeout=SUBMISSION_CHECK_S)
    except FileNotFoundError:
        raise RuntimeError("SLURM's sbatch is not on the PATH: --cluster slurm submits the jobs with it") from None
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"sbatch --test-only gave no answer in {SUBMISSION_CHECK_S} s: is the SLURM "
                           "controller reachable?") from None
    if checked.returncode != 0:
        message = " ".join(checked.stderr.split()) or f"exit status {checked.returncode}"
        raise RuntimeError(f"SLURM refuses the jobs: {message}")
