"""The synthetic slice (its truth must be what its images encode) and the command line."""

from __future__ import annotations

import io
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import orvex
from orvex.app import cli, demo
from orvex.core import model
from orvex.synthetic import phantom
from orvex.core.acquisition import Acquisition


def _noise_free_model(data: phantom.SyntheticSlice) -> np.ndarray:
    truth = data.truth
    return model.echo_signal(truth.water, truth.fat, truth.r2star, truth.fieldmap, data.acquisition,
                             data.fat_spectrum)


@pytest.mark.parametrize("protocol, n_echoes, field", [("3t_6echo", 6, 3.0), ("1.5t_3echo", 3, 1.5)])
def test_images_encode_the_truth_with_noise_of_the_stated_level(protocol, n_echoes, field):
    data = phantom.make_slice((64, 48), protocol=protocol, snr=25, seed=7)
    assert data.images.shape == (64, 48, n_echoes)
    assert data.acquisition.field_strength_t == field
    noise = data.images - _noise_free_model(data)
    # 64*48*n_echoes*2 normal samples: the sample deviation is within a few percent of sigma = 1/25.
    assert np.std(np.concatenate([noise.real.ravel(), noise.imag.ravel()])) == pytest.approx(1 / 25, rel=0.05)
    np.testing.assert_array_equal(data.images, phantom.make_slice((64, 48), protocol=protocol, snr=25,
                                                                  seed=7).images)
    assert not np.array_equal(data.images, phantom.make_slice((64, 48), protocol=protocol, snr=25,
                                                              seed=8).images)


def test_truth_maps_are_consistent():
    truth = phantom.make_slice((96, 80), snr=np.inf).truth
    regions = np.stack(list(truth.regions.values()))
    np.testing.assert_array_equal(regions.sum(axis=0), truth.mask)  # disjoint, covering the body
    assert all(region.any() for region in regions)
    np.testing.assert_allclose(truth.pdff, 100 * np.abs(truth.fat) / (np.abs(truth.water) + np.abs(truth.fat)
                                                                       + (~truth.mask)), atol=1e-12)
    assert set(np.unique(truth.pdff[truth.regions["liver"]])) == {6.0}
    assert truth.r2star[truth.regions["spleen (iron)"]].min() == 250.0
    centre = truth.fieldmap[48, 40]
    assert abs(centre - phantom.FIELDMAP_CENTRE_HZ) < 5.0  # far from 0 Hz
    assert np.all(truth.fieldmap[truth.mask] > 20.0)


def test_anticlockwise_protocol_delivers_conjugate_images():
    te = phantom.PROTOCOLS["3t_6echo"].te_s
    data = phantom.make_slice((32, 32), protocol=Acquisition(te, 3.0, False), snr=30)
    clockwise = phantom.make_slice((32, 32), snr=30)
    np.testing.assert_array_equal(data.images, clockwise.images.conj())
    np.testing.assert_array_equal(data.truth.water, clockwise.truth.water.conj())  # in the images' frame
    np.testing.assert_array_equal(data.truth.fat, clockwise.truth.fat.conj())


@pytest.mark.slow
def test_demo_prints_accuracy_against_the_truth_and_writes_the_overview(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert cli.main(["demo", "--size", "32", "--snr", "40"]) == 0
    output = capsys.readouterr().out
    for expected in ("separate (method 'regularized')", "separate (method 'lut', table)", "fit (model 'varpro')",
                     "swapped", "PDFF, points", "R2*, 1/s", "field map, Hz", "liver", demo.OVERVIEW_FILE):
        assert expected in output
    assert (tmp_path / demo.OVERVIEW_FILE).read_bytes().startswith(b"\x89PNG")


def test_demo_in_a_folder_it_cannot_write_fails_at_once_and_writes_where_it_is_told(capsys, tmp_path,
                                                                                   monkeypatch):
    try:  # sysfs: not even root may create a file there
        (Path("/sys") / ".orvex-probe").touch()
    except OSError:
        pass
    else:
        (Path("/sys") / ".orvex-probe").unlink()
        pytest.skip("/sys is writable here")
    monkeypatch.chdir("/sys")
    calls = []
    monkeypatch.setattr(demo.phantom, "make_slice", lambda *a, **k: calls.append(a) or pytest.fail("worked"))
    assert cli.main(["demo", "--size", "16"]) == 1
    error = capsys.readouterr().err
    assert f"the overview {demo.OVERVIEW_FILE} cannot be written: /sys:" in error and "-o/--output" in error
    assert calls == [] and error.count("\n") == 1
    monkeypatch.undo()
    assert cli.main(["demo", "--size", "16", "-o", str(tmp_path / "demo.png")]) == 0
    assert (tmp_path / "demo.png").read_bytes().startswith(b"\x89PNG")


def test_demo_fit_is_close_to_the_truth():
    data = phantom.make_slice((48, 48), snr=30)
    result = demo.run((48, 48), snr=30, overview_path=None, stream=io.StringIO())
    body = data.truth.mask
    assert np.median(np.abs(result.pdff - data.truth.pdff)[body]) < 3.0  # percentage points
    assert np.median(np.abs(result.r2star - data.truth.r2star)[body]) < 15.0  # 1/s
    assert np.median(np.abs(result.fieldmap - data.truth.fieldmap)[body]) < 3.0  # Hz


@pytest.mark.parametrize("argv", [["demo", "--size", "2"], ["demo", "--snr", "-1"], ["demo", "--protocol", "7t"],
                                  ["separate"]])
def test_usage_errors_exit_with_2(argv):
    with pytest.raises(SystemExit) as raised:
        cli.main(argv)
    assert raised.value.code == 2


def test_missing_command_exits_with_2():
    assert cli.main([]) == 2


def test_failure_exits_with_1_and_a_message(monkeypatch, capsys):
    def failing_run(*args, **kwargs):
        raise RuntimeError("fwFit_ComplexLS_1r2star_c: out of luck")

    monkeypatch.setattr(demo, "run", failing_run)
    assert cli.main(["demo"]) == 1
    assert "orvex: error: fwFit_ComplexLS_1r2star_c: out of luck" in capsys.readouterr().err


@pytest.mark.slow
def test_command_runs_in_a_subprocess(tmp_path):
    # The installed console script when there is one (pip puts it beside the interpreter), else the module,
    # found where this test imported it from.
    script = Path(sys.executable).with_name("orvex")
    command = [str(script)] if script.exists() else [sys.executable, "-m", "orvex"]
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(orvex.__file__).resolve().parents[1])] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    completed = subprocess.run(command + ["demo", "--size", "24"], capture_output=True, text=True,
                               stdin=subprocess.DEVNULL, timeout=120, cwd=tmp_path, env=environment)
    assert completed.returncode == 0, completed.stderr
    assert "Errors in the body" in completed.stdout
