"""Slices and volumes: the array layouts of the API and the slice-by-slice thread pool.

Layouts accepted for echo images (complex), echoes always on the last axis:

    (nx, ny, n_echoes)              one slice
    (nx, ny, nz, n_echoes)          a volume of nz slices
    (nx, ny, n_coils, n_echoes)     one slice from several receive coils, with ``coil_axis=2`` (or -2)
    (nx, ny, nz, n_coils, n_echoes) a volume from several coils, ``coil_axis=3`` (or -2): the layout of the
                                    ISMRM 2012 challenge files

A coil axis exists only when ``coil_axis`` names it; it may be any axis but the first two (x, y) and the
last (echoes), and the coils are combined before anything else (`orvex.coils`). Maps of a slice have shape
(nx, ny) and maps of a volume (nx, ny, nz).

The methods work on one slice at a time: the slices of a volume are independent calls of the library,
run on a pool of threads. ctypes releases the interpreter lock for the duration of every call and the
library keeps no state between calls, so slices run truly in parallel. `workers` counts threads in total
(default: the CPUs this process may use): they are split between slices run side by side and threads
inside each slice's library calls (`ThreadShare`), so that one slice, a thin slab and a long volume all keep
every core busy, and never more than `workers` threads compute at once. Every slice is computed by the same
deterministic arithmetic whichever thread runs it and however many threads its calls use, and the results
are put back by slice index, so a volume gives bit-identical results for any number of workers.
"""

from __future__ import annotations

import math
import numbers
import os
import threading
from collections import deque
from pathlib import Path
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Callable, Optional, Sequence

import numpy as np
from tqdm import tqdm

from ..core import checks
from ..core.constants import MAX_THREADS
from . import memory_budget


@dataclass(frozen=True, eq=False)
class EchoVolume:
    """Echo images brought to the layout (nx, ny, nz, n_coils, n_echoes) (a view of the caller's array
    where possible: it is only ever read). `is_volume` tells whether the caller gave a z axis (maps then
    have shape (nx, ny, nz), else (nx, ny)); `has_coils` whether a coil axis was named."""

    data: np.ndarray
    is_volume: bool
    has_coils: bool

    @property
    def map_shape(self) -> tuple:
        nx, ny, nz = self.data.shape[:3]
        return (nx, ny, nz) if self.is_volume else (nx, ny)

    @property
    def n_slices(self) -> int:
        return self.data.shape[2]

    @property
    def n_echoes(self) -> int:
        return self.data.shape[-1]


def _axis(value, ndim: int, name: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"`{name}` must be an integer axis or None, got {type(value).__name__}")
    axis = int(value)
    if not -ndim <= axis < ndim:
        raise ValueError(f"`{name}` = {axis} is not an axis of `images` with {ndim} dimensions")
    axis %= ndim
    if axis in (0, 1, ndim - 1):
        raise ValueError(f"`{name}` = {value} points at the x, y or echo axis of `images`; the coil axis "
                         "lies between y and the echoes, e.g. -2 for (nx, ny, [nz,] n_coils, n_echoes)")
    return axis


def echo_volume(images, coil_axis=None, name: str = "images",
                working: Optional[memory_budget.Working] = memory_budget.SEPARATE) -> EchoVolume:
    """Checks echo images of any accepted layout and views them as (nx, ny, nz, n_coils, n_echoes).

    Raises `TypeError` for data that are not complex and `ValueError` for a layout that is not one of the
    module's, an empty axis, more than 32 echoes or non-finite values, naming `name`; `MemoryError` naming
    it when processing them (as `working` estimates; None: no processing, no check) would need more memory
    than is available, before anything is copied. A lazy array (one with a shape and a dtype that is not a
    numpy array, such as dask's) is checked on its shape and dtype and read into memory only when it fits.
    """
    lazy = not isinstance(images, np.ndarray) and hasattr(images, "shape") and hasattr(images, "dtype")
    # A lazy array's layout is checked on a broadcast stand-in of its shape and dtype, which holds no data.
    array = np.broadcast_to(np.zeros((), np.dtype(images.dtype)), tuple(images.shape)) if lazy \
        else np.asarray(images)
    layout, is_volume, has_coils = _layout(array, coil_axis, name)
    nx, ny, nz, n_coils, n_echoes = layout.shape
    if working is not None:
        needed = memory_budget.working_bytes(working, nx, ny, nz, n_coils, n_echoes)
        memory_budget.check_fits(name, array.shape, needed + (float(array.size) * array.itemsize if lazy else 0.0),
                                 working, lazy)
    if lazy:
        layout = _layout(np.asarray(images), coil_axis, name)[0]
    checks.require_finite(layout, name)
    return EchoVolume(layout, is_volume, has_coils)


def _layout(array: np.ndarray, coil_axis, name: str) -> tuple:
    """(array viewed as (nx, ny, nz, n_coils, n_echoes), is_volume, has_coils) after the checks of its
    dtype, layout, echo count and size."""
    if array.dtype.kind != "c":
        raise TypeError(f"`{name}` must be complex (real and imaginary parts of every echo), got dtype "
                        f"{array.dtype}; real-valued data can be passed as `images.astype(complex)`")
    shape = array.shape
    has_coils = coil_axis is not None
    if array.ndim < 3:
        raise ValueError(f"`{name}` must have shape (nx, ny, [nz,] [n_coils,] n_echoes), got shape {shape}")
    if has_coils:
        array = np.moveaxis(array, _axis(coil_axis, array.ndim, "coil_axis"), -2)
    else:
        array = array[..., None, :]
    if array.ndim == 4:
        is_volume, array = False, array[:, :, None]
    elif array.ndim == 5:
        is_volume = True
    else:
        layout = "(nx, ny, [nz,] n_coils, n_echoes)" if has_coils else "(nx, ny, [nz,] n_echoes)"
        raise ValueError(f"`{name}` must have shape {layout}, got shape {shape}")
    nx, ny, nz, n_coils, n_echoes = array.shape
    checks.check_echo_count(n_echoes, name)
    if min(nx, ny, nz, n_coils) < 1:
        raise ValueError(f"`{name}` must have at least one pixel, slice and coil, got shape {shape}")
    checks.check_stack_size(nx, ny, n_echoes, name)
    return array, is_volume, has_coils


def map_stack(value, name: str, map_shape: tuple, allow_complex: bool) -> np.ndarray:
    """A map of the images' map shape ((nx, ny) or (nx, ny, nz)) as an (nx, ny, nz) view for slicing."""
    array = checks.numeric_array(value, name, allow_complex)
    if array.shape != tuple(map_shape):
        raise ValueError(f"`{name}` must have shape {tuple(map_shape)} like the images' maps, got {array.shape}")
    checks.require_finite(array, name)
    return array if array.ndim == 3 else array[:, :, None]


def mask_stack(mask, map_shape: tuple, name: str = "mask") -> np.ndarray:
    """The pixels to process as a boolean (nx, ny, nz) array: all for None, else where `mask` is nonzero."""
    if mask is None:
        return np.ones(tuple(map_shape[:2]) + (map_shape[2] if len(map_shape) == 3 else 1,), dtype=bool)
    array = np.asarray(mask)
    if array.dtype.kind != "b":
        array = checks.numeric_array(array, name, allow_complex=False)
    if array.shape != tuple(map_shape):
        raise ValueError(f"`{name}` must have shape {tuple(map_shape)} like the images' maps, got {array.shape}")
    if array.dtype.kind != "b":
        checks.require_finite(array, name)
    array = array != 0
    return array if array.ndim == 3 else array[:, :, None]


def _cgroup_cpu_limit(proc_cgroup: Path = Path("/proc/self/cgroup"),
                      root: Path = Path("/sys/fs/cgroup")) -> Optional[int]:
    """CPUs allowed by a CPU quota on this process's control group (containers, batch schedulers), rounded
    up; None when no quota is set or it cannot be read. cgroup v2 (``cpu.max``: "quota period" or "max ...",
    checked from the process's group up to the root) and v1 (``cpu/cpu.cfs_quota_us`` and ``..._period_us``)."""
    limits = []
    try:
        lines = proc_cgroup.read_text().splitlines()
    except OSError:
        return None
    for line in lines:
        hierarchy, _, path = line.partition(":")[2].partition(":")
        if hierarchy == "":  # v2: the unified hierarchy
            group = root / path.lstrip("/")
            for directory in [group, *group.parents]:
                if not directory.is_relative_to(root):
                    break
                try:
                    quota, period = (directory / "cpu.max").read_text().split()[:2]
                except (OSError, ValueError):
                    continue
                if quota != "max" and int(period) > 0:
                    limits.append(int(quota) / int(period))
        elif "cpu" in hierarchy.split(","):  # v1: the cpu controller's own hierarchy
            directory = root / "cpu" / path.lstrip("/")
            try:
                quota = int((directory / "cpu.cfs_quota_us").read_text())
                period = int((directory / "cpu.cfs_period_us").read_text())
            except (OSError, ValueError):
                continue
            if quota > 0 and period > 0:
                limits.append(quota / period)
    return max(1, math.ceil(min(limits))) if limits else None


def available_cpus() -> int:
    """CPUs this process may use: those of its affinity mask, capped by a cgroup CPU quota when one is set."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # not Linux
        cpus = os.cpu_count() or 1
    quota = _cgroup_cpu_limit()
    return max(1, min(cpus, quota) if quota else cpus)


def worker_count(workers) -> int:
    """`workers` checked (1 to MAX_THREADS): None gives the CPUs this process may use (`available_cpus`)."""
    if workers is None:
        return min(available_cpus(), MAX_THREADS)
    if isinstance(workers, (bool, np.bool_)) or not isinstance(workers, numbers.Integral):
        raise TypeError(f"`workers` must be a positive integer or None, got {type(workers).__name__}")
    if not 1 <= workers <= MAX_THREADS:
        raise ValueError(f"`workers` must be between 1 and {MAX_THREADS} (threads of one library call), got "
                         f"{workers}; this process may use {available_cpus()} CPUs")
    return int(workers)


class ThreadShare:
    """The `total` threads of one run over slices, handed out so that at most `total` compute at any moment.

    A slice does its work in steps, each a ``with share.threads() as threads:`` block around numpy steps and
    library calls given `threads`; blocks do not nest. A block starts once a thread is free, in the order
    the blocks asked, so that when a thin slab runs more slices than threads side by side, their steps
    interleave and no core waits while a slice has work. A block that starts with no other waiting also
    borrows idle threads for its library calls, at most its even share of the total among the slices' runners
    still at work: one slice gets every thread in each call, two slices on 8 threads 4 each, and a step that
    starts after other runners have run out of slices takes over their cores. The library's results do not
    depend on how many threads a call has.
    """

    def __init__(self, total: int, runners: int):
        self._total = int(total)
        self._runners = max(int(runners), 1)
        self._idle = self._total
        self._waiting = deque()
        self._changed = threading.Condition()

    @contextmanager
    def threads(self):
        """The thread count of one step: one thread, and idle ones to borrow; all given back at its end."""
        taken = self._take()
        try:
            yield taken
        finally:
            with self._changed:
                self._idle += taken
                self._changed.notify_all()

    def _take(self) -> int:
        turn = object()
        with self._changed:
            self._waiting.append(turn)
            try:
                while self._waiting[0] is not turn or self._idle == 0:
                    self._changed.wait()
            except BaseException:  # interrupted while waiting: give the turn to the next
                self._waiting.remove(turn)
                self._changed.notify_all()
                raise
            self._waiting.popleft()
            borrowed = 0 if self._waiting else min(self._idle - 1, -(-self._total // self._runners) - 1)
            self._idle -= 1 + borrowed
            self._changed.notify_all()
        return 1 + borrowed

    def retire(self) -> None:
        """A runner has no slice left: the even share of those still at work grows."""
        with self._changed:
            self._runners = max(self._runners - 1, 1)


def runner_count(total: int, n_slices: int) -> int:
    """Runners (slices under way side by side) for `total` threads: a thin slab (at most twice as many
    slices as threads) runs all its slices at once, their steps interleaved on the threads, so that no slice
    is left to run its single-threaded numpy steps alone at the end; a longer volume one per thread."""
    if total <= 1 or n_slices <= 1:
        return 1
    return n_slices if n_slices <= 2 * total else total


def run_slices(process: Callable[[int, ThreadShare], dict], n_slices: int, workers: Optional[int],
               progress: bool, description: str) -> list:
    """``[process(z, share) for z in range(n_slices)]``, computed on `workers` threads in total, in slice
    order: `runner_count` runners each take the next slice when done with one, and `process` does all its
    work in steps under `share` (`ThreadShare`).

    A progress bar (tqdm, on standard error) counts finished slices when `progress` is true and there is
    more than one slice. The first failure, or an interruption of the calling thread, stops the runners from
    taking further slices; a failure is raised once the slices under way have ended.
    """
    total = worker_count(workers)
    runners = runner_count(total, n_slices)
    share = ThreadShare(total, runners)
    results = [None] * n_slices
    pending = iter(range(n_slices))
    lock = threading.Lock()
    failures = []

    def runner(bar) -> None:
        try:
            while True:
                with lock:
                    z = None if failures else next(pending, None)
                if z is None:
                    return
                try:
                    results[z] = process(z, share)
                except BaseException as error:
                    with lock:
                        failures.append(error)
                    return
                bar.update()
        finally:
            share.retire()

    show = bool(progress) and n_slices > 1
    with tqdm(total=n_slices, desc=description, unit="slice", disable=not show, leave=False) as bar:
        if runners == 1:
            runner(bar)
        else:
            threads = [threading.Thread(target=runner, args=(bar,), name=f"orvex-{i}") for i in range(runners)]
            try:
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
            except BaseException as error:  # interrupted (SIGINT, SIGTERM): no runner takes another slice
                with lock:
                    failures.append(error)
                for thread in threads:
                    if thread.ident is not None:  # started: its slice under way ends first
                        thread.join()
                raise
    if failures:
        raise failures[0]
    return results


def stack_maps(per_slice: Sequence[dict], is_volume: bool) -> dict:
    """Per-slice dicts of (nx, ny[, ...]) arrays joined along a new z axis at position 2 for a volume."""
    if not is_volume:
        return dict(per_slice[0])
    return {name: np.stack([maps[name] for maps in per_slice], axis=2) for name in per_slice[0]}
