"""Volumes: layouts, slice-by-slice results, independence of the number of workers, the progress bar and
failures in one slice."""

from __future__ import annotations

import contextlib
import os
import signal
import threading
import time

import numpy as np
import pytest

import orvex
from orvex.methods import volumes
from orvex.methods.options import LutOptions, RegularizedOptions
from orvex.native import binding
from orvex.quality import summary
from orvex.synthetic import hard_cases, phantom

# the maps and the quality maps: every one must be independent of the workers
def _options(method: str, labelling: str):
    """The options of `method` labelling slice by slice ("2d") or the volume as a whole ("3d")."""
    return LutOptions() if method == "lut" else RegularizedOptions(labelling=labelling)


NAMES = ("water", "fat", "r2star", "fieldmap", "pdff", "mask") + summary.MAP_NAMES


@pytest.fixture(scope="module")
def volume():
    """Three different slices (noise seeds and SNR) stacked as (nx, ny, nz, n_echoes), and the slices."""
    slices = [phantom.make_slice((32, 28), snr=snr, seed=seed) for seed, snr in ((1, 20), (2, 40), (3, 80))]
    return np.stack([s.images for s in slices], axis=2), slices


def _assert_same(first, second, names=NAMES):
    for name in names:
        np.testing.assert_array_equal(getattr(first, name), getattr(second, name), err_msg=name)


@pytest.mark.parametrize("method", ["regularized", "lut"])
def test_separate_volume_is_its_slices_and_independent_of_the_workers(volume, method):
    images, slices = volume
    acquisition = slices[0].acquisition
    one = orvex.separate(images, acquisition, options=_options(method, "2d"), workers=1)
    two = orvex.separate(images, acquisition, options=_options(method, "2d"), workers=2)
    _assert_same(one, two)  # bit for bit
    assert one.pdff.shape == (32, 28, 3)
    middle = orvex.separate(slices[1].images, acquisition, method=method)
    for name in NAMES:
        np.testing.assert_array_equal(getattr(one, name)[:, :, 1], getattr(middle, name), err_msg=name)


@pytest.mark.parametrize("model", ["complex", "varpro"])
def test_fit_volume_is_independent_of_the_workers(volume, model):
    images, slices = volume
    start = orvex.separate(images, slices[0].acquisition, workers=2)
    one = orvex.fit(images, slices[0].acquisition, init=start, model=model, workers=1)
    two = orvex.fit(images, slices[0].acquisition, init=start, model=model, workers=2)
    _assert_same(one, two, NAMES + ("fitted_signal",))
    assert one.fitted_signal.shape == images.shape


def test_coil_axis_may_be_any_axis_between_y_and_the_echoes_and_combination_is_thread_independent(volume):
    images, slices = volume
    rng = np.random.default_rng(0)
    sensitivities = rng.uniform(0.5, 1.0, (1, 1, 1, 2, 1)) * np.exp(1j * rng.uniform(-3, 3, (1, 1, 1, 2, 1)))
    coils_last = images[:, :, :, None, :] * sensitivities  # (x, y, z, coils, echoes): the challenge layout
    coils_third = np.moveaxis(coils_last, 3, 2)  # (x, y, coils, z, echoes)
    reference = orvex.separate(coils_last, slices[0].acquisition, coil_axis=-2, workers=2)
    _assert_same(reference, orvex.separate(coils_third, slices[0].acquisition, coil_axis=2, workers=1))
    assert reference.pdff.shape == (32, 28, 3)


def test_volume_labelled_in_3d_by_default_is_one_call_without_swaps(volume, monkeypatch):
    images, slices = volume
    calls = []
    real_call = binding.call
    monkeypatch.setattr(binding, "call", lambda name, *records, **named: calls.append((name, records))
                        or real_call(name, *records, **named))
    options = RegularizedOptions(voxel_size_mm=(1.5, 1.5, 5.0))
    result = orvex.separate(images, slices[0].acquisition, options=options)
    separations = [records for name, records in calls if name.startswith("orvex_separate")]
    assert len(separations) == 1 and separations[0][4].nz == 3  # one call with the volume's geometry
    assert result.pdff.shape == (32, 28, 3)
    for z, data in enumerate(slices):
        truth = data.truth
        assert hard_cases.swapped_share(result.pdff[:, :, z], truth) == 0.0
        # Each slice's mask is its own noise mask, as slice by slice.
        assert result.mask[:, :, z][truth.mask].all()


@pytest.mark.parametrize("kind, fields, exception, name", [
    (RegularizedOptions, dict(labelling="4d"), ValueError, "`labelling`"),
    (LutOptions, dict(labelling="3d"), TypeError, "labelling"),  # the table-driven method labels slice by slice
    (RegularizedOptions, dict(voxel_size_mm=(1.0, 1.0)), ValueError, "`voxel_size_mm`"),
    (RegularizedOptions, dict(voxel_size_mm=(1.0, 0.0, 2.0)), ValueError, "`voxel_size_mm`"),
    (RegularizedOptions, dict(voxel_size_mm=(1.0, np.nan, 2.0)), ValueError, "`voxel_size_mm`"),
    (RegularizedOptions, dict(voxel_size_mm=3.0), TypeError, "`voxel_size_mm`"),
])
def test_labelling_settings_are_checked(kind, fields, exception, name):
    with pytest.raises(exception, match=name):
        kind(**fields)


def test_progress_bar_over_the_slices_can_be_turned_off(volume, capsys):
    images, slices = volume
    slice_by_slice = RegularizedOptions(labelling="2d")
    orvex.separate(images, slices[0].acquisition, options=slice_by_slice, progress=True)
    assert "slice" in capsys.readouterr().err
    orvex.separate(images, slices[0].acquisition, options=slice_by_slice, progress=False)
    assert capsys.readouterr().err == ""
    orvex.separate(images[:, :, 0], slices[0].acquisition, progress=True)  # one slice: nothing to count
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("workers", [1, 2])
def test_a_failing_slice_fails_the_call(volume, monkeypatch, workers):
    images, slices = volume
    real_call = binding.call
    calls = []

    def failing_second_call(name, *records, **named):
        calls.append(name)
        if len(calls) == 2:
            raise RuntimeError("orvex_separate_regularized: out of luck")
        return real_call(name, *records, **named)

    monkeypatch.setattr(binding, "call", failing_second_call)
    with pytest.raises(RuntimeError, match="out of luck"):
        orvex.separate(images, slices[0].acquisition, options=RegularizedOptions(labelling="2d"), workers=workers)


def test_volume_maps_must_match_the_volume(volume):
    images, slices = volume
    start = orvex.separate(images[:, :, 0], slices[0].acquisition)  # a slice's maps for a volume
    with pytest.raises(ValueError, match=r"`init.water` must have shape \(32, 28, 3\)"):
        orvex.fit(images, slices[0].acquisition, init=start)


@pytest.mark.parametrize("method", ["regularized", "lut"])
def test_one_slice_is_bit_identical_on_any_number_of_threads(method):
    # 96 x 80 pixels: every stage splits its voxels into many ranges, so any dependence on the split shows.
    data = phantom.make_slice((96, 80), snr=30, seed=4)
    one = orvex.separate(data.images, data.acquisition, method=method, workers=1)
    for workers in (2, 3):
        _assert_same(one, orvex.separate(data.images, data.acquisition, method=method, workers=workers))


def test_a_volume_labelled_in_3d_is_bit_identical_on_any_number_of_threads():
    # Three 80 x 64 slices in one call: the labelling sweeps row y of every slice before row y + 1, each
    # thread a band of columns, waiting at each row for the band to its left.
    slices = [phantom.make_slice((80, 64), snr=30, seed=seed) for seed in (5, 6, 7)]
    images = np.stack([s.images for s in slices], axis=2)
    one = orvex.separate(images, slices[0].acquisition, options=RegularizedOptions(labelling="3d"), workers=1)
    for workers in (2, 3):
        _assert_same(one, orvex.separate(images, slices[0].acquisition, options=RegularizedOptions(labelling="3d"),
                                         workers=workers))


@pytest.mark.parametrize("total, runners, expected", [
    (1, 1, [1]),           # one thread: the step on it
    (8, 1, [8]),           # one slice: every thread in its step
    (2, 2, [1, 1]),        # as many slices as threads: nothing idle to borrow
    (8, 2, [4, 4]),        # two slices on 8 threads: an even share each, not 7 and 1
    (8, 3, [3, 3, 2]),     # uneven: the last step gets what is left, never more than the total
])
def test_steps_under_way_together_share_the_threads_evenly(total, runners, expected):
    share = volumes.ThreadShare(total, runners)
    with contextlib.ExitStack() as steps:
        counts = [steps.enter_context(share.threads()) for _ in expected]
    assert counts == expected
    with share.threads() as threads:  # every borrowed thread was given back
        assert threads == expected[0]


def test_a_retired_runner_lends_its_thread_to_the_slices_still_under_way():
    share = volumes.ThreadShare(2, 2)  # two runners on 2 threads: one thread each
    with share.threads() as threads:
        assert threads == 1
    share.retire()  # one runner found no slice left
    with share.threads() as threads:
        assert threads == 2


def test_a_step_waits_for_a_free_thread_and_steps_start_in_the_order_they_asked():
    share = volumes.ThreadShare(2, 3)  # a thin slab: three slices under way on two threads
    started = []

    def step(name):
        with share.threads() as threads:
            started.append((name, threads))

    with share.threads(), share.threads():  # both threads taken
        waiting = [threading.Thread(target=step, args=(name,)) for name in ("third", "fourth")]
        for thread in waiting:
            thread.start()
            time.sleep(0.05)  # "third" asks first
        assert started == []  # nothing starts while both threads compute
    for thread in waiting:
        thread.join(timeout=10)
    assert started == [("third", 1), ("fourth", 1)]


@pytest.mark.parametrize("workers, n_slices", [(1, 3), (2, 3), (2, 8), (3, 2), (4, 1), (3, 5)])
def test_no_more_threads_compute_at_once_than_workers(workers, n_slices):
    # Each slice makes two steps that hold their threads for a while: whatever the timing, the threads of
    # the steps under way never add up to more than `workers`.
    lock, busy, peak, seen = threading.Lock(), [0], [0], []

    def hold(count):
        with lock:
            busy[0] += count
            peak[0] = max(peak[0], busy[0])
        time.sleep(0.02)
        with lock:
            busy[0] -= count

    def process(z, share):
        for _ in range(2):
            with share.threads() as threads:
                seen.append(threads)
                hold(threads)
        return z

    assert volumes.run_slices(process, n_slices, workers, progress=False, description="") == list(range(n_slices))
    assert peak[0] <= workers
    if n_slices == 1:
        assert seen == [workers, workers]  # one slice: every thread in each step


def test_an_interrupted_run_takes_no_further_slice():
    # SIGINT reaches the calling thread while it waits for the runners: the slices under way end, and no
    # runner starts another, so that Ctrl-C does not wait for the rest of the volume.
    done = []

    def process(z, share):
        if z == 0:
            os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.05)
        done.append(z)
        return z

    with pytest.raises(KeyboardInterrupt):
        volumes.run_slices(process, 40, 2, progress=False, description="")
    assert 1 <= len(done) < 40


@pytest.mark.parametrize("method, labelling, n_slices, workers, expected", [
    ("regularized", "2d", 1, 2, [2]), ("lut", "2d", 1, 3, [3]),  # one slice: every thread in its call
    ("regularized", "3d", 3, 2, [2]),  # the volume labelling is one call on all the threads
])
def test_the_thread_count_reaches_the_library(volume, monkeypatch, method, labelling, n_slices, workers, expected):
    images, slices = volume
    real_call = binding.call
    seen = []

    def recording_call(name, *records, **named):
        if name == "orvex_separate_lut":
            seen.append(records[3])
        elif name == "orvex_separate_regularized_fit":
            seen.append(records[2].threads)
        return real_call(name, *records, **named)

    monkeypatch.setattr(binding, "call", recording_call)
    orvex.separate(images[:, :, :n_slices], slices[0].acquisition, options=_options(method, labelling),
                   workers=workers)
    assert seen == expected


def _cgroup_tree(tmp_path, proc_line, files):
    (tmp_path / "proc").mkdir()
    (tmp_path / "proc" / "cgroup").write_text(proc_line + "\n")
    for relative, text in files.items():
        path = tmp_path / "fs" / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path / "proc" / "cgroup", tmp_path / "fs"


@pytest.mark.parametrize("proc_line, files, expected", [
    ("0::/job", {"job/cpu.max": "150000 100000\n"}, 2),                    # v2: 1.5 CPUs round up
    ("0::/job/step", {"job/cpu.max": "100000 100000\n", "job/step/cpu.max": "max 100000\n"}, 1),  # a parent's
    ("0::/job", {"job/cpu.max": "max 100000\n"}, None),                    # no quota
    ("4:cpu,cpuacct:/docker/x", {"cpu/docker/x/cpu.cfs_quota_us": "300000\n",
                                 "cpu/docker/x/cpu.cfs_period_us": "100000\n"}, 3),  # v1
    ("4:cpu,cpuacct:/docker/x", {"cpu/docker/x/cpu.cfs_quota_us": "-1\n",
                                 "cpu/docker/x/cpu.cfs_period_us": "100000\n"}, None),
    ("0::/job", {}, None),                                                  # nothing readable
])
def test_cgroup_cpu_quota_caps_the_default_workers(tmp_path, proc_line, files, expected):
    proc, root = _cgroup_tree(tmp_path, proc_line, files)
    assert volumes._cgroup_cpu_limit(proc, root) == expected


def test_default_workers_are_the_cpus_this_process_may_use(monkeypatch):
    monkeypatch.setattr(volumes.os, "sched_getaffinity", lambda pid: {0, 1, 2, 3})
    monkeypatch.setattr(volumes, "_cgroup_cpu_limit", lambda: None)
    assert volumes.worker_count(None) == 4
    monkeypatch.setattr(volumes, "_cgroup_cpu_limit", lambda: 2)
    assert volumes.worker_count(None) == 2
    assert volumes.worker_count(3) == 3  # an explicit count is the caller's choice
