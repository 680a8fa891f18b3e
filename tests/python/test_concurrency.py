"""Many threads at once: results identical to serial calls, and the magnitude fitter's log kept whole.

ctypes releases the interpreter lock during every library call, so these threads really run the library
concurrently. The library keeps no state between calls; the one thing calls share is the magnitude fitter's
debug log "magn_debug_log.txt" in the working directory, which `orvex.fit` protects with a module-level lock
so that concurrent magnitude fits in one process never interleave their writes to it.
"""

from __future__ import annotations

import os
import re
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from entry_point_records import ENTRY_POINTS, make_call

import orvex
from orvex import _lib, fitting, phantom


def outputs_of(entry_point: str, seed: int) -> dict:
    records, out = make_call(entry_point, 5, 4, 6, seed=seed)
    _lib.call(entry_point, *records)
    return out


def test_every_entry_point_from_many_threads_matches_serial_calls(capsys):
    tasks = [(entry_point, seed) for seed in range(3) for entry_point in ENTRY_POINTS] * 2
    serial = {task: outputs_of(*task) for task in set(tasks)}
    with ThreadPoolExecutor(max_workers=8) as pool:
        parallel = list(pool.map(lambda task: outputs_of(*task), tasks))
    capsys.readouterr()  # the library's progress lines
    for task, out in zip(tasks, parallel):
        for name, array in out.items():
            # Bitwise: the same arithmetic in any thread, NaN included.
            assert np.array_equal(array, serial[task][name], equal_nan=True), (task, name)


def test_failure_text_stays_in_the_thread_that_failed():
    def call(index: int) -> str:
        if index % 2:
            records, _ = make_call("fwFit_VarproLS_1r2star_c", 3, 3, 6, claimed={"nTE": 40})
            with pytest.raises(RuntimeError, match="nTE"):
                _lib.call("fwFit_VarproLS_1r2star_c", *records)
        else:
            records, _ = make_call("fwFit_VarproLS_1r2star_c", 3, 3, 6)
            _lib.call("fwFit_VarproLS_1r2star_c", *records)  # raises if it saw another thread's failure
        return _lib.last_error()

    with ThreadPoolExecutor(max_workers=8) as pool:
        texts = list(pool.map(call, range(64)))
    assert all((text != "") == bool(index % 2) for index, text in enumerate(texts))


@pytest.fixture(scope="module")
def small_slices():
    return [phantom.make_slice((10, 8), snr=40, seed=seed) for seed in range(3)]


def test_the_api_from_many_threads_matches_serial_calls(small_slices, capsys):
    def run(task):
        method, index = task
        data = small_slices[index]
        if method in orvex.separation.METHODS:
            return orvex.separate(data.images, data.acquisition, method=method, progress=False)
        start = orvex.separate(data.images, data.acquisition, progress=False)
        return orvex.fit(data.images, data.acquisition, init=start, model=method, progress=False)

    tasks = [(method, index) for index in range(len(small_slices))
             for method in (*orvex.separation.METHODS, *fitting.MODELS)]
    serial = [run(task) for task in tasks]
    with ThreadPoolExecutor(max_workers=6) as pool:
        parallel = list(pool.map(run, tasks))
    capsys.readouterr()
    for task, one, other in zip(tasks, serial, parallel):
        for name in ("water", "fat", "r2star", "fieldmap", "mask"):
            assert np.array_equal(getattr(one, name), getattr(other, name), equal_nan=True), (task, name)


# The whole log the magnitude fitter writes for the first pixel of a call.
LOG_PATTERN = re.compile(
    r"Input Data \(cursr\):\n\[ (?P<data>[^\]\n]*) \]\n"
    r"Initial Guess:\n\[ [^\]\n]* \]\n"
    r"Status: -?\d+ \([A-Za-z]+\)\n"
    r"Iterations: \d+\nFunc Evals: \d+\nJac Evals: \d+\n"
    r"Final Fnorm \(Residual Norm\): \S+\n"
    r"Final Param Norm: +\S+\n"
    r"Final Params:\n\[ [^\]\n]* \]\n\Z")


def test_concurrent_magnitude_fits_never_interleave_their_debug_logs(small_slices, tmp_path, monkeypatch,
                                                                   capsys):
    monkeypatch.chdir(tmp_path)  # the log goes to the working directory, which no call changes
    log = tmp_path / fitting.MAGNITUDE_LOG
    starts = [orvex.separate(data.images, data.acquisition, progress=False) for data in small_slices]
    # Pixel (0, 0) is fitted in every call (all pixels are), so every call rewrites the log.
    first_magnitudes = np.array([abs(data.images[0, 0, 0]) for data in small_slices])

    def fit(index: int):
        data = small_slices[index % len(small_slices)]
        orvex.fit(data.images, data.acquisition, init=starts[index % len(small_slices)], model="magnitude",
                  mask=np.ones(data.images.shape[:2], bool), progress=False)

    # The library calls of the magnitude model, counted while they run: the lock allows one at a time.
    running, most_running, counter_lock = 0, 0, threading.Lock()
    library_call = _lib.call

    def counting_call(name, *records):
        nonlocal running, most_running
        if name != fitting.MODELS["magnitude"].entry_point:
            return library_call(name, *records)
        with counter_lock:
            running += 1
            most_running = max(most_running, running)
        try:
            return library_call(name, *records)
        finally:
            with counter_lock:
                running -= 1

    monkeypatch.setattr(_lib, "call", counting_call)

    def read_between_calls() -> str:
        # A reader that takes the same lock sees the file only between two calls.
        with fitting._MAGNITUDE_LOG_LOCK:
            return log.read_text() if log.exists() else ""

    snapshots = []
    with ThreadPoolExecutor(max_workers=8) as pool:
        fits = [pool.submit(fit, index) for index in range(48)]
        while not all(future.done() for future in fits):
            snapshots.append(read_between_calls())
        for future in fits:
            future.result()
    capsys.readouterr()
    assert most_running == 1
    assert os.getcwd() == str(tmp_path)
    for text in [s for s in snapshots if s] + [log.read_text()]:
        match = LOG_PATTERN.match(text)
        assert match, f"not one complete log:\n{text}"
        # The log prints 6 significant digits: the first echo's magnitude of one of the slices.
        logged = float(match["data"].split()[0])
        assert np.isclose(logged, first_magnitudes, rtol=1e-5).any(), (logged, first_magnitudes)
