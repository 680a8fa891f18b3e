"""Many threads at once: results identical to serial calls, failure texts kept per thread.

ctypes releases the interpreter lock during every library call, so these threads really run the library
concurrently. The library keeps no state between calls and its silent entry points (the only ones the
package calls) write no file, so nothing needs a lock.
"""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from entry_point_records import CALLS, make_call

import orvex
from orvex.methods import fitting
from orvex.native import binding
from orvex.synthetic import phantom


def outputs_of(call: str, seed: int) -> dict:
    entry_point, arguments, out = make_call(call, 5, 4, 6, seed=seed)
    binding.call(entry_point, *arguments)
    return out


def test_every_entry_point_from_many_threads_matches_serial_calls():
    tasks = [(call, seed) for seed in range(3) for call in CALLS] * 2
    serial = {task: outputs_of(*task) for task in set(tasks)}
    with ThreadPoolExecutor(max_workers=8) as pool:
        parallel = list(pool.map(lambda task: outputs_of(*task), tasks))
    for task, out in zip(tasks, parallel):
        for name, array in out.items():
            # Bitwise: the same arithmetic in any thread, NaN included.
            assert np.array_equal(array, serial[task][name], equal_nan=True), (task, name)


def test_failure_text_stays_in_the_thread_that_failed():
    def call(index: int) -> str:
        if index % 2:
            entry_point, arguments, _ = make_call("varpro", 3, 3, 6, claimed={"nTE": 40})
            with pytest.raises(ValueError, match="nTE"):
                binding.call(entry_point, *arguments)
        else:
            entry_point, arguments, _ = make_call("varpro", 3, 3, 6)
            binding.call(entry_point, *arguments)  # raises if it saw another thread's failure
        return binding.last_error()

    with ThreadPoolExecutor(max_workers=8) as pool:
        texts = list(pool.map(call, range(64)))
    assert all((text != "") == bool(index % 2) for index, text in enumerate(texts))


@pytest.fixture(scope="module")
def small_slices():
    return [phantom.make_slice((10, 8), snr=40, seed=seed) for seed in range(3)]


def test_the_api_from_many_threads_matches_serial_calls(small_slices):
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
    for task, one, other in zip(tasks, serial, parallel):
        for name in ("water", "fat", "r2star", "fieldmap", "mask"):
            assert np.array_equal(getattr(one, name), getattr(other, name), equal_nan=True), (task, name)
