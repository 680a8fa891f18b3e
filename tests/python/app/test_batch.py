"""Batch runs on Dask: outputs equal to single runs, failures isolated, reruns redo exactly what changed, a
separately started scheduler and workers give the same maps, and a batch killed midway resumes.

The cohort is four tiny synthetic scans in .npz files (one of them a two-slice volume with two coils, two
with acquisition overrides in the manifest) and one corrupt file. Maps are compared exactly: a scan runs the
same library code on the same data whichever process runs it.
"""

from __future__ import annotations

import csv
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
pytestmark = pytest.mark.slow  # Dask clusters and worker processes: tens of seconds

import orvex  # noqa: E402  (after the skip: the module needs dask only at run time)
from orvex import io  # noqa: E402
from orvex.app import batch, cli  # noqa: E402
from orvex.synthetic import phantom  # noqa: E402

SHAPE = (24, 24)
# name in the manifest -> (file, manifest cells); "scan3" has no output cell and is named after its file.
MANIFEST_ROWS = [
    {"input": "scans/scan0.npz", "output": "plain"},
    {"input": "scans/scan1.npz", "output": "anticlockwise", "precession_clockwise": "false"},
    {"input": "scans/scan2.npz", "output": "field", "field_strength_t": "2.89",
     "te_s": "0.0012; 0.0022; 0.0032; 0.0042; 0.0052; 0.0062"},
    {"input": "scans/scan3.npz"},
    {"input": "scans/broken.npz", "output": "broken"},
]
GOOD = ("plain", "anticlockwise", "field", "scan3")
RUN_OPTIONS = dict(format="npz", plot=False, progress=False)
TIMEOUT_S = 120


def _write_scan(path: Path, seed: int, n_slices: int = 1, n_coils: int = 1, shape=SHAPE) -> None:
    slices = [phantom.make_slice(shape, snr=50, seed=seed + z) for z in range(n_slices)]
    images = np.stack([data.images for data in slices], axis=2)[:, :, :, None, :]
    coil_weights = np.exp(1j * np.linspace(0.0, 2.0, n_coils)) * np.linspace(1.0, 0.5, n_coils)
    io.Dataset(images * coil_weights[:, None], slices[0].acquisition).save_npz(path)


def _write_manifest(path: Path, rows) -> Path:
    with open(path, "w", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=batch.MANIFEST_COLUMNS)
        writer.writeheader()
        writer.writerows(rows)
    return path


def _make_cohort(folder: Path) -> Path:
    (folder / "scans").mkdir(parents=True)
    for seed in range(3):
        _write_scan(folder / "scans" / f"scan{seed}.npz", seed)
    _write_scan(folder / "scans" / "scan3.npz", 3, n_slices=2, n_coils=2)
    (folder / "scans" / "broken.npz").write_bytes(b"PK\x03\x04 truncated archive")
    return _write_manifest(folder / "manifest.csv", MANIFEST_ROWS)


@pytest.fixture(scope="module")
def cohort(tmp_path_factory) -> Path:
    """The manifest of the cohort (inputs relative to its folder). Tests that change inputs copy it."""
    return _make_cohort(tmp_path_factory.mktemp("cohort"))


@pytest.fixture(scope="module")
def expected(cohort, tmp_path_factory) -> dict:
    """Each good scan's maps from one in-process call of orvex.separate and WaterFatResult.save."""
    scans = cohort.parent / "scans"
    single = {"plain": (scans / "scan0.npz", {}),
              "anticlockwise": (scans / "scan1.npz", {"precession_clockwise": False}),
              "field": (scans / "scan2.npz", {"field_strength_t": 2.89,
                                              "te_s": (0.0012, 0.0022, 0.0032, 0.0042, 0.0052, 0.0062)}),
              "scan3": (scans / "scan3.npz", {})}
    maps = {}
    for name, (path, change) in single.items():
        dataset = io.read(path, precession_clockwise=change.pop("precession_clockwise", None))
        acquisition = replace(dataset.acquisition, **change)
        result = orvex.separate(dataset.images, acquisition, coil_axis=dataset.coil_axis, progress=False)
        written = io.write_result(result, tmp_path_factory.mktemp(name), affine=dataset.affine, format="npz")
        maps[name] = _arrays(written[0])
    return maps


@pytest.fixture(scope="module")
def local_cluster():
    """A local Dask cluster of two single-threaded worker processes, shared by the runs of this module."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") \
            as cluster, distributed.Client(cluster) as client:
        yield client


def _arrays(path: Path) -> dict:
    with np.load(path) as archive:
        return {key: archive[key] for key in archive.files}


def _assert_maps_equal(outroot: Path, expected: dict) -> None:
    for name, maps in expected.items():
        written = _arrays(outroot / name / io.NPZ_RESULT_NAME)
        assert written.keys() == maps.keys(), name
        for key in maps:
            np.testing.assert_array_equal(written[key], maps[key], err_msg=f"{name}: {key}")


def _statuses(summary) -> dict:
    return {record["name"]: record["status"] for record in summary.records}


def _record(outroot: Path, name: str) -> dict:
    return json.loads((outroot / name / batch.RECORD_NAME).read_text())


def _hidden(outroot: Path) -> list:
    """Hidden entries of OUTROOT other than the runs that its result links name: leftovers."""
    current = {os.readlink(path) for path in outroot.iterdir() if path.is_symlink()}
    return sorted(path.name for path in outroot.iterdir() if path.name.startswith(".") and path.name not in current)


def test_batch_writes_the_maps_of_single_runs_and_records_the_corrupt_scan(cohort, expected, local_cluster,
                                                                          tmp_path):
    summary = batch.run(cohort, tmp_path, scheduler=local_cluster, **RUN_OPTIONS)

    assert _statuses(summary) == {**dict.fromkeys(GOOD, "done"), "broken": "failed"}
    _assert_maps_equal(tmp_path, expected)
    failure = json.loads((tmp_path / f"broken{batch.FAILED_SUFFIX}").read_text())
    assert failure["status"] == "failed" and "broken.npz" in failure["error"]
    assert not (tmp_path / "broken").exists()
    for name in GOOD:
        record = _record(tmp_path, name)
        assert record["status"] == "done" and record["orvex_version"] == orvex.__version__
        assert 0.0 <= record["statistics"]["median_pdff_percent"] <= 100.0
        assert int(record["worker"].rsplit(":", 1)[1]) != os.getpid()  # ran in a worker process
    assert _record(tmp_path, "scan3")["shape"] == [*SHAPE, 2] and _record(tmp_path, "scan3")["n_coils"] == 2
    with open(tmp_path / batch.SUMMARY_NAME, newline="") as file:
        rows = {row["name"]: row for row in csv.DictReader(file)}
    assert {name: row["status"] for name, row in rows.items()} == _statuses(summary)
    assert "broken.npz" in rows["broken"]["error"] and rows["plain"]["error"] == ""
    assert _hidden(tmp_path) == []  # no temporary folder or file left behind


def _delete_output(folder: Path):
    (folder / "out" / "plain" / io.NPZ_RESULT_NAME).unlink()
    return {}


def _truncate_output(folder: Path):
    path = folder / "out" / "scan3" / io.NPZ_RESULT_NAME
    path.write_bytes(path.read_bytes()[:100])
    return {}


def _touch_input(folder: Path):
    path = folder / "scans" / "scan1.npz"
    os.utime(path, ns=(path.stat().st_atime_ns, path.stat().st_mtime_ns + 1_000_000_000))
    return {}


def _remove_record(folder: Path):
    (folder / "out" / "field" / batch.RECORD_NAME).unlink()
    return {}


def _refine_the_maps(folder: Path):
    return {"refine": "varpro"}


# Each change is applied to the state the previous run left; then exactly these scans must be redone (the
# corrupt scan fails again every time: a failure is never skipped).
RERUNS = [
    ("nothing changed", lambda folder: {}, set()),
    ("an output deleted", _delete_output, {"plain"}),
    ("an output truncated", _truncate_output, {"scan3"}),
    ("an input's modification time changed", _touch_input, {"anticlockwise"}),
    ("a record removed", _remove_record, {"field"}),
    ("a setting changed: refine the maps", _refine_the_maps, set(GOOD)),
]


def test_reruns_redo_exactly_the_scans_whose_inputs_outputs_or_settings_changed(cohort, expected, local_cluster,
                                                                                tmp_path):
    shutil.copytree(cohort.parent, tmp_path, dirs_exist_ok=True)
    manifest, outroot = tmp_path / cohort.name, tmp_path / "out"
    batch.run(manifest, outroot, scheduler=local_cluster, **RUN_OPTIONS)
    for description, change, redone in RERUNS:
        before = {name: _record(outroot, name)["finished_at"] for name in GOOD}
        settings = change(tmp_path)
        summary = batch.run(manifest, outroot, scheduler=local_cluster, **RUN_OPTIONS, **settings)
        statuses = _statuses(summary)
        assert statuses == {**{name: "done" if name in redone else "skipped" for name in GOOD},
                            "broken": "failed"}, description
        for name in GOOD:
            unchanged = _record(outroot, name)["finished_at"] == before[name]
            assert unchanged == (name not in redone), f"{description}: {name}"
        if not settings:
            _assert_maps_equal(outroot, expected)
    assert _hidden(outroot) == []

    dataset = io.read(tmp_path / "scans" / "scan0.npz")
    separated = orvex.separate(dataset.images, dataset.acquisition, progress=False)
    refined = orvex.fit(dataset.images, dataset.acquisition, init=separated, model="varpro", progress=False)
    reference = io.write_result(refined, tmp_path / "reference", affine=dataset.affine, format="npz")[0]
    _assert_maps_equal(outroot, {"plain": _arrays(reference)})


@pytest.mark.parametrize("cells, message", [
    ([["inpt", "output"], ["scans/scan0.npz", "a"]], "lacks the column `input`"),
    ([["input", "te_ms"], ["scans/scan0.npz", "1.2"]], "unknown column(s) ['te_ms']"),
    ([["input", "output"], ["scans/scan0.npz", "a"], ["scans/scan1.npz", "a"]], "'a' for"),
    ([["input"], ["scans/scan0.npz"], ["other/scan0.npz"]], "'scan0' for"),
    ([["input", "te_s"], ["scans/scan0.npz", "0.001;2ms"]], "`te_s` must hold finite numbers"),
    ([["input", "field_strength_t"], ["scans/scan0.npz", "-3"]], "`field_strength_t` must be positive"),
    ([["input", "precession_clockwise"], ["scans/scan0.npz", "maybe"]], "`precession_clockwise` must be one"),
    ([["input", "output"], ["scans/scan0.npz", "../elsewhere"]], "cannot be an output name"),
    ([["input", "output"], ["scans/scan0.npz", batch.SUMMARY_NAME]], "cannot be an output name"),
    ([["input"]], "lists no scan"),
])
def test_a_wrong_manifest_stops_the_batch_before_any_scan_with_a_usage_error(tmp_path, capsys, cells, message):
    manifest = tmp_path / "manifest.csv"
    with open(manifest, "w", newline="") as file:
        csv.writer(file).writerows(cells)
    with pytest.raises(batch.UsageError) as error:
        batch.read_manifest(manifest)
    assert message in str(error.value) and str(manifest) in str(error.value)

    with pytest.raises(SystemExit) as exit_status:
        cli.main(["batch", str(manifest), "-o", str(tmp_path / "out"), "--no-progress"])
    assert exit_status.value.code == 2 and message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_manifest_paths_resolve_against_its_folder_and_a_glob_names_scans_after_their_files(cohort, monkeypatch,
                                                                                            tmp_path):
    monkeypatch.chdir(tmp_path)  # neither the manifest's folder nor the inputs'
    scans = {scan.name: scan for scan in batch.read_manifest(Path(os.path.relpath(cohort, tmp_path)))}
    assert scans["plain"].input == str(cohort.parent / "scans" / "scan0.npz")
    assert dict(scans["field"].overrides) == {"field_strength_t": 2.89,
                                              "te_s": (0.0012, 0.0022, 0.0032, 0.0042, 0.0052, 0.0062)}
    assert dict(scans["anticlockwise"].overrides) == {"precession_clockwise": False}

    globbed = batch.read_manifest(str(cohort.parent / "scans" / "scan*.npz"))
    assert [(scan.name, scan.input) for scan in globbed] == [
        (f"scan{seed}", str(cohort.parent / "scans" / f"scan{seed}.npz")) for seed in range(4)]
    with pytest.raises(batch.UsageError, match="matches no file"):
        batch.read_manifest(str(tmp_path / "*.npz"))


# ----------------------------------------------------------------------------------------------------------
# Processes started by the tests: a scheduler and workers, and a batch that is killed


def _stop(processes: list) -> None:
    """Stop the process groups started here: politely first, then by force."""
    for process in processes:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
    for process in processes:
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=20)


def _wait_for(condition, what: str, processes=()) -> None:
    deadline = time.monotonic() + TIMEOUT_S
    while not condition():
        if any(process.poll() is not None for process in processes):
            raise AssertionError(f"a process ended while waiting for {what}")
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def _start(command: list, log: Path) -> subprocess.Popen:
    # A session of its own, so that the process and everything it starts can be stopped as one group.
    with open(log, "w") as output:
        return subprocess.Popen([str(part) for part in command], stdout=output, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)


def _address(scheduler_file: Path):
    """The address in the scheduler's file, or None while the file is missing or half written."""
    try:
        return json.loads(scheduler_file.read_text()).get("address")
    except (OSError, ValueError):
        return None


@pytest.fixture
def dask_scheduler_and_workers(tmp_path):
    """`dask scheduler` and `dask worker` (2 processes) on localhost; yields the scheduler's address."""
    scheduler_file = tmp_path / "scheduler.json"
    processes = []
    try:
        processes.append(_start([sys.executable, "-m", "dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                                 "--no-dashboard", "--scheduler-file", scheduler_file], tmp_path / "scheduler.log"))
        _wait_for(lambda: _address(scheduler_file), "the scheduler's address", processes)
        address = _address(scheduler_file)
        processes.append(_start([sys.executable, "-m", "dask", "worker", address, "--nworkers", "2", "--nthreads",
                                 "1", "--host", "127.0.0.1", "--no-dashboard"], tmp_path / "workers.log"))
        with distributed.Client(address, timeout=TIMEOUT_S) as client:
            client.wait_for_workers(2, timeout=TIMEOUT_S)
        yield address
    finally:
        _stop(processes)


def _orvex_command() -> list:
    script = Path(sys.executable).with_name("orvex")
    return [script] if script.exists() else [sys.executable, "-m", "orvex"]


def test_a_separately_started_scheduler_and_workers_give_the_same_maps(cohort, expected, dask_scheduler_and_workers,
                                                                       tmp_path):
    outroot = tmp_path / "out"
    finished = subprocess.run([*map(str, _orvex_command()), "batch", str(cohort), "-o", str(outroot),
                               "--scheduler", dask_scheduler_and_workers, "--format", "npz", "--no-plot",
                               "--no-progress"], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=TIMEOUT_S)
    assert finished.returncode == 1, finished.stderr  # the corrupt scan failed, the rest were done
    assert "4 succeeded, 0 skipped, 1 failed" in finished.stdout
    assert "broken.npz" in finished.stdout and "1 of 5 scans failed" in finished.stderr
    _assert_maps_equal(outroot, expected)


def test_a_batch_killed_midway_resumes_without_redoing_finished_scans(tmp_path):
    # Scans large enough (two 48 x 48 slices, about 0.3 s each) that one worker process is still busy with
    # the others well after the first record appears.
    n_scans = 5
    for index in range(n_scans):
        _write_scan(tmp_path / f"volume{index}.npz", index, n_slices=2, shape=(48, 48))
    outroot = tmp_path / "out"
    command = [*_orvex_command(), "batch", str(tmp_path / "volume*.npz"), "-o", outroot, "--workers", 1,
               "--format", "npz", "--no-plot", "--no-progress"]
    # The results' links, not the hidden runs they name (nor a partial run with its manifest just written).
    records = lambda: sorted(path for path in outroot.glob(f"[!.]*/{batch.RECORD_NAME}"))  # noqa: E731

    killed = _start(command, tmp_path / "killed.log")
    try:
        _wait_for(lambda: records(), "the first scan's record", [killed])
    finally:
        os.killpg(killed.pid, signal.SIGKILL)  # the batch and its worker processes, with no chance to clean up
        killed.wait(timeout=20)
    finished_before = {path.parent.name: json.loads(path.read_text())["finished_at"] for path in records()}
    assert 1 <= len(finished_before) < n_scans

    resumed = subprocess.run([*map(str, command)], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                             timeout=TIMEOUT_S)
    assert resumed.returncode == 0, resumed.stderr
    assert (f"{n_scans - len(finished_before)} succeeded, {len(finished_before)} skipped, 0 failed"
            in resumed.stdout)
    for name, finished_at in finished_before.items():
        assert _record(outroot, name)["finished_at"] == finished_at, name
    assert sorted(path.parent.name for path in records()) == [f"volume{index}" for index in range(n_scans)]
    assert _hidden(outroot) == []
