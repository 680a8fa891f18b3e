"""Result directories under faults: kills, signals, two writers, a full disk, tampering and stale files.

Every test ends with a directory that reads back bit-identical to one complete run, or is refused with a
message saying what is wrong. Run A is written first; run B (another input) is the one that faults.
"""

from __future__ import annotations

import errno
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from orvex import io
from orvex.io import result_directory
from orvex.app import cli
from orvex.synthetic import phantom

HELPER = Path(__file__).parents[1] / "paused_writer.py"
TIMEOUT_S = 120


@pytest.fixture(scope="module")
def inputs(tmp_path_factory) -> dict:
    """Two small single-slice inputs whose results differ everywhere, and the files of each run."""
    folder = tmp_path_factory.mktemp("inputs")
    paths = {}
    for name, seed in (("a", 0), ("b", 1)):
        data = phantom.make_slice((16, 12), snr=40, seed=seed)
        paths[name] = io.Dataset(data.images[:, :, None, :], data.acquisition).save_npz(folder / f"{name}.npz")
    folders = {name: _separate(path, folder / f"run-{name}") for name, path in paths.items()}
    return {"paths": paths, "folders": folders, "runs": {name: _files(out) for name, out in folders.items()}}


def _separate(source: Path, out: Path, *options: str) -> Path:
    assert cli.main(["separate", str(source), "-o", str(out), "--no-progress", *options]) == 0
    return out


def _files(out: Path) -> dict:
    """The bytes of every file of a result but its manifest (which holds the time of writing)."""
    return {path.name: path.read_bytes() for path in sorted(out.iterdir()) if path.name != io.MANIFEST_NAME}


def _which_run(out: Path, runs: dict) -> str:
    """The run the directory holds, after checking that it reads back; fails on a mixture."""
    io.read_result(out)
    files = _files(out)
    matches = [name for name, run in runs.items() if files == run]
    assert len(matches) == 1, f"{out} holds neither run: {sorted(files)}"
    return matches[0]


def _leftovers(out: Path) -> list:
    """Hidden siblings of `out` other than the run its link names."""
    current = os.readlink(out) if out.is_symlink() else None
    return sorted(path.name for path in out.parent.iterdir()
                  if path.name.startswith(f".{out.name}.") and path.name != current)


def _paused(moment: str, ready: Path, *arguments) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, str(HELPER), moment, str(ready), *map(str, arguments)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)


def _wait_until(ready: Path, process: subprocess.Popen) -> None:
    deadline = time.monotonic() + TIMEOUT_S
    while not ready.exists():
        assert process.poll() is None, f"the writer ended early: {process.communicate()}"
        assert time.monotonic() < deadline, "the writer did not reach its pause"
        time.sleep(0.02)


# A kill at each moment leaves the run that the link named at that moment.
KILLS = [("map", "a"), ("switch", "a"), ("cleanup", "b")]


@pytest.mark.slow
def test_a_kill_at_any_moment_leaves_one_complete_run(inputs, tmp_path):
    out = _separate(inputs["paths"]["a"], tmp_path / "out")
    for moment, expected in KILLS:
        shutil.rmtree(tmp_path / "ready", ignore_errors=True)
        ready = tmp_path / f"ready-{moment}"
        writer = _paused(moment, ready, "separate", inputs["paths"]["b"], "-o", out, "--no-progress")
        _wait_until(ready, writer)
        writer.kill()
        writer.communicate(timeout=TIMEOUT_S)
        assert _which_run(out, inputs["runs"]) == expected, moment
        if expected == "b":  # back to run A for the next moment
            _separate(inputs["paths"]["a"], out)
    # The next complete run removes what the killed writers left.
    _separate(inputs["paths"]["b"], out)
    assert _which_run(out, inputs["runs"]) == "b" and _leftovers(out) == []


@pytest.mark.slow
@pytest.mark.parametrize("signal_number, status, line", [
    (signal.SIGINT, 130, "orvex: interrupted (SIGINT)\n"),
    (signal.SIGTERM, 143, "orvex: terminated (SIGTERM)\n"),
])
def test_a_signal_while_writing_removes_the_partial_run_and_exits_with_one_line(inputs, tmp_path, signal_number,
                                                                                status, line):
    out = _separate(inputs["paths"]["a"], tmp_path / "out")
    writer = _paused("map", tmp_path / "ready", "separate", inputs["paths"]["b"], "-o", out, "--no-progress")
    _wait_until(tmp_path / "ready", writer)
    writer.send_signal(signal_number)
    stdout, stderr = writer.communicate(timeout=TIMEOUT_S)
    assert (writer.returncode, stderr) == (status, line)
    assert _which_run(out, inputs["runs"]) == "a" and _leftovers(out) == []


@pytest.mark.slow
def test_ctrl_c_during_the_start_up_imports_gives_one_line(inputs, tmp_path):
    writer = _paused("startup", tmp_path / "ready", "separate", inputs["paths"]["b"], "-o", tmp_path / "out")
    stdout, stderr = writer.communicate(timeout=TIMEOUT_S)
    assert (tmp_path / "ready").exists(), "numpy was imported before the command started"
    assert (writer.returncode, stderr) == (130, "orvex: interrupted (SIGINT)\n")
    assert not (tmp_path / "out").exists()


def test_two_writers_at_once_leave_the_last_complete_run_and_readers_never_see_a_mixture(inputs, tmp_path):
    maps = {name: io.read_result(_separate(path, tmp_path / f"ref-{name}", "--no-plot"))[0]
            for name, path in inputs["paths"].items()}
    out = tmp_path / "out"
    io.write_result(maps["a"], out)
    failures, stop = [], threading.Event()

    def write(name: str) -> None:
        try:
            for _ in range(4):
                io.write_result(maps[name], out)
        except Exception as error:  # reported by the main thread
            failures.append(error)

    def read() -> None:
        while not stop.is_set():
            try:
                back, _ = io.read_result(out)
                if not any(np.array_equal(back.fieldmap, np.float32(result.fieldmap)) for result in maps.values()):
                    failures.append(AssertionError("a mixture of two runs was read"))
            except Exception as error:
                failures.append(error)

    writers = [threading.Thread(target=write, args=(name,)) for name in ("a", "b")]
    reader = threading.Thread(target=read)
    for thread in [reader, *writers]:
        thread.start()
    for thread in writers:
        thread.join(TIMEOUT_S)
    stop.set()
    reader.join(TIMEOUT_S)
    assert failures == []
    back, _ = io.read_result(out)
    assert any(np.array_equal(back.fieldmap, np.float32(result.fieldmap)) for result in maps.values())
    assert _leftovers(out) == []


@pytest.mark.slow
def test_two_commands_writing_one_directory_at_once_both_succeed_and_one_run_wins(inputs, tmp_path):
    out = tmp_path / "out"
    command = [sys.executable, "-m", "orvex", "separate"]
    writers = [subprocess.Popen([*command, str(inputs["paths"][name]), "-o", str(out), "--no-progress"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
               for name in ("a", "b")]
    for writer in writers:
        writer.communicate(timeout=TIMEOUT_S)
        assert writer.returncode == 0
    assert _which_run(out, inputs["runs"]) in ("a", "b") and _leftovers(out) == []


@pytest.mark.parametrize("previous", [True, False], ids=["over a result", "no previous result"])
def test_a_full_disk_keeps_the_previous_result_and_the_error_names_the_file(inputs, tmp_path, monkeypatch,
                                                                           capsys, previous):
    out = _separate(inputs["paths"]["a"], tmp_path / "out") if previous else tmp_path / "out"
    write = os.write

    def full_disk(descriptor, data):
        # ENOSPC for the files of this test's folder only (pytest writes elsewhere through os.write too).
        if os.readlink(f"/proc/self/fd/{descriptor}").startswith(str(tmp_path)):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return write(descriptor, data)

    monkeypatch.setattr(os, "write", full_disk)
    assert cli.main(["separate", str(inputs["paths"]["b"]), "-o", str(out), "--no-progress"]) == 1
    error = capsys.readouterr().err
    assert f"cannot write {out}/water.nii.gz: No space left on device" in error and error.count("\n") == 1
    assert "free space on that disk, or give an output directory on another" in error
    if not previous:
        assert f"nothing was written to {out}" in error and "previous result" not in error
        assert not out.exists() and _leftovers(out) == []
        return
    assert f"{out} keeps its previous result" in error
    with pytest.raises(OSError) as raised:
        io.write_result(io.read_result(out)[0], out)
    assert raised.value.errno == errno.ENOSPC
    monkeypatch.undo()
    assert _which_run(out, inputs["runs"]) == "a" and _leftovers(out) == []


def test_a_read_only_output_with_no_previous_result_says_that_nothing_was_written(inputs, capsys):
    out = Path("/sys/orvex-result")  # sysfs: not even root may create a folder there
    try:
        out.mkdir()
    except OSError:
        pass
    else:
        out.rmdir()
        pytest.skip("/sys is writable here")
    assert cli.main(["separate", str(inputs["paths"]["a"]), "-o", str(out), "--no-progress"]) == 1
    error = capsys.readouterr().err
    assert f"cannot write {out}: " in error and f"; nothing was written to {out}" in error
    assert "give an output directory where you may write" in error and "previous result" not in error


def _replace_with_other_run(out: Path, other: Path) -> None:
    os.replace(other / "fieldmap.nii.gz", out / "fieldmap.nii.gz")


def _truncate(out: Path, other: Path) -> None:
    path = out / "water.nii.gz"
    path.write_bytes(path.read_bytes()[:-10])


def _edit_manifest(change):
    def edit(out: Path, other: Path) -> None:
        path = out / io.MANIFEST_NAME
        manifest = json.loads(path.read_text())
        change(manifest)
        path.write_text(json.dumps(manifest))
    return edit


TAMPERINGS = {
    "a stale map of another run": (_replace_with_other_run, "fieldmap.nii.gz "),
    "a truncated map": (_truncate, "water.nii.gz has"),
    "a deleted map": (lambda out, other: (out / "fat_imag.nii.gz").unlink(), "lacks fat_imag.nii.gz"),
    "no manifest": (lambda out, other: (out / io.MANIFEST_NAME).unlink(), "holds no orvex-result.json"),
    "a manifest cut short": (lambda out, other: (out / io.MANIFEST_NAME).write_text('{"layout": '),
                             "orvex-result.json cannot be read"),
    "a size changed in the manifest": (_edit_manifest(lambda manifest: manifest["files"][0].update(bytes=1)),
                                       "its orvex-result.json says 1"),
    "a map the manifest does not list": (
        _edit_manifest(lambda manifest: manifest["maps"].update(fieldmap="other.nii.gz")),
        "names map files it does not list: other.nii.gz"),
}


@pytest.mark.parametrize("case", TAMPERINGS)
def test_a_tampered_result_is_refused_with_what_is_wrong(inputs, tmp_path, case):
    tamper, message = TAMPERINGS[case]
    out = _separate(inputs["paths"]["a"], tmp_path / "out", "--no-plot")
    other = _separate(inputs["paths"]["b"], tmp_path / "other", "--no-plot")
    tamper(out, other)
    with pytest.raises(io.ReadError) as raised:
        io.read_result(out)
    assert str(out) in str(raised.value) and message in str(raised.value)
    if "manifest" not in case and "deleted" not in case:
        assert "was changed or belongs to another run" in str(raised.value)


def test_files_of_another_run_are_never_read(inputs, tmp_path):
    out = tmp_path / "out"
    # Magnitudes only: a stray complex part of another run beside them must not give them its phase.
    _separate(inputs["paths"]["a"], out, "--no-plot")
    magnitudes_only = io.read_result(out)[0]
    io.write_result(magnitudes_only, out, complex_maps=False)
    shutil.copy(inputs["folders"]["b"] / "water_real.nii.gz", out / "water_real.nii.gz")
    back, _ = io.read_result(out)
    assert np.array_equal(back.water, np.float32(np.abs(magnitudes_only.water)))
    # The stray file is not the result's: a new run is refused until it is moved away (never deleted).
    with pytest.raises(result_directory.ResultWriteError, match="holds water_real.nii.gz, which the result"):
        io.write_result(back, out)
    (out / "water_real.nii.gz").unlink()
    # A new run replaces the whole directory: no NIfTI maps beside a newer maps.npz, no old overview.png.
    _separate(inputs["paths"]["b"], out, "--format", "npz", "--no-plot")
    assert sorted(path.name for path in out.iterdir()) == [io.NPZ_RESULT_NAME, io.MANIFEST_NAME]
    assert io.read_result(out)[0].fitted_signal is None


def test_only_empty_directories_and_results_are_replaced(inputs, tmp_path, capsys):
    foreign = tmp_path / "mine"
    foreign.mkdir()
    (foreign / "notes.txt").write_text("keep me")
    assert cli.main(["separate", str(inputs["paths"]["a"]), "-o", str(foreign), "--no-progress"]) == 1
    assert "mine: it is a directory with other files" in capsys.readouterr().err
    assert [path.name for path in foreign.iterdir()] == ["notes.txt"] and not foreign.is_symlink()
    # A copy made by following the link is a plain directory holding a result: readable and replaceable.
    out = _separate(inputs["paths"]["a"], tmp_path / "out")
    copy = tmp_path / "copy"
    shutil.copytree(out, copy)
    assert _which_run(copy, inputs["runs"]) == "a"
    _separate(inputs["paths"]["b"], copy)
    assert _which_run(copy, inputs["runs"]) == "b" and _leftovers(copy) == []
    (tmp_path / "empty").mkdir()
    assert _which_run(_separate(inputs["paths"]["a"], tmp_path / "empty"), inputs["runs"]) == "a"
    # A link of the user's (to another disk, say) is followed: the result goes where it points.
    (tmp_path / "disk").mkdir()
    (tmp_path / "linked").symlink_to(tmp_path / "disk" / "result")
    assert _which_run(_separate(inputs["paths"]["b"], tmp_path / "linked"), inputs["runs"]) == "b"
    assert os.readlink(tmp_path / "linked") == str(tmp_path / "disk" / "result")
    assert _which_run(tmp_path / "disk" / "result", inputs["runs"]) == "b"


def _result_with_notes(inputs, folder: Path) -> Path:
    out = _separate(inputs["paths"]["a"], folder / "out")
    (out / "notes.txt").write_text("ROI drawn on slice 1")
    (out / "rois").mkdir()
    (out / "rois" / "liver.nii.gz").write_bytes(b"mine")
    return out


def _copy_with_notes(inputs, folder: Path) -> Path:
    copy = folder / "copy"
    shutil.copytree(_separate(inputs["paths"]["a"], folder / "out"), copy)  # cp -rL: the link followed
    (copy / "notes.txt").write_text("ROI drawn on slice 1")
    (copy / "rois").mkdir()
    return copy


@pytest.mark.parametrize("make", [_result_with_notes, _copy_with_notes], ids=["result", "cp -rL copy"])
def test_files_a_user_put_into_a_result_are_never_removed(inputs, tmp_path, make, capsys):
    out = make(inputs, tmp_path)
    before = sorted(path.relative_to(out) for path in out.rglob("*"))
    assert cli.main(["separate", str(inputs["paths"]["b"]), "-o", str(out), "--no-progress"]) == 1
    error = capsys.readouterr().err
    assert f"cannot write a result to {out}: it holds notes.txt, rois/" in error and "move them" in error
    assert error.startswith("orvex: error: -o/--output") and error.count("\n") == 1
    assert sorted(path.relative_to(out) for path in out.rglob("*")) == before
    io.read_result(out)
    assert all((out / name).read_bytes() == data for name, data in inputs["runs"]["a"].items())
    assert _leftovers(out) == []


def test_files_added_while_a_run_is_written_stop_its_switch(inputs, tmp_path):
    out = _separate(inputs["paths"]["a"], tmp_path / "out")
    with result_directory.StagedResult(out) as stage:
        stage.write("water.nii.gz", b"new")
        (out / "notes.txt").write_text("added meanwhile")
        with pytest.raises(result_directory.ResultWriteError, match="it holds notes.txt"):
            stage.commit({})
    assert (out / "notes.txt").read_text() == "added meanwhile" and _leftovers(out) == []


def test_the_manifest_records_the_command_the_input_and_the_acquisition_given(inputs, tmp_path):
    source = inputs["paths"]["a"]
    out = _separate(source, tmp_path / "out", "--field-strength", "2.89", "--te", "1.2,2.2,3.2,4.2,5.2,6.2")
    manifest = json.loads((out / io.MANIFEST_NAME).read_text())
    assert manifest["command"].startswith(f"orvex separate {source} -o {out}")
    assert manifest["input"]["files"] == [[str(source), source.stat().st_size, source.stat().st_mtime_ns]]
    settings = manifest["settings"]
    assert settings["field_strength_t"] == 2.89 and settings["set_by_user"] == ["te_s", "field_strength_t"]
    np.testing.assert_allclose(settings["te_s"], [1.2e-3, 2.2e-3, 3.2e-3, 4.2e-3, 5.2e-3, 6.2e-3], rtol=1e-12)
    listed = {entry["name"]: entry["bytes"] for entry in manifest["files"]}
    assert listed == {name: len(data) for name, data in _files(out).items()}
