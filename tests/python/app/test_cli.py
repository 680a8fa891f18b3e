"""The command line end to end: files in, maps and a PNG out, exit codes and one-line errors."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import matplotlib.image
import nibabel
import numpy as np
import pytest

from orvex import io

from orvex.app import cli

from orvex.io import plotting

from orvex.methods import options, separation

from orvex.synthetic import phantom
from scanner_files import challenge_fields, oblique_affine, write_bids_series, write_challenge_v5

MAP_FILES = {"orvex-result.json"} | {f"{name}.nii.gz" for name in ("water", "fat", "pdff", "r2star", "fieldmap",
                                                                    "mask", "water_real", "water_imag", "fat_real",
                                                                    "fat_imag", "pdff_sd", "r2star_sd",
                                                                    "fieldmap_sd", "swap_risk")}
# rows, columns: the maps and below them the quality maps
PNG_SIZE = (2 * round(plotting.FIGURE_SIZE_INCHES[1] * plotting.DPI), round(plotting.FIGURE_SIZE_INCHES[0] * plotting.DPI))
# Accuracy of the maps in the synthetic body at SNR 50, in percentage points: a swapped or misplaced map is
# off by tens of points, the methods themselves by about one.
PDFF_MEDIAN_ERROR = 3.0


def _orvex(*args: str) -> subprocess.CompletedProcess:
    # The installed console script when there is one (pip puts it beside the interpreter), else the module.
    script = Path(sys.executable).with_name("orvex")
    command = [str(script)] if script.exists() else [sys.executable, "-m", "orvex"]
    return subprocess.run(command + [str(arg) for arg in args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=300)


def _slices(n_slices: int, shape=(24, 20)) -> list:
    return [phantom.make_slice(shape, snr=50, seed=seed) for seed in range(n_slices)]


def _stacked(slices, name) -> np.ndarray:
    return np.stack([getattr(data.truth, name) for data in slices], axis=2)


def _pdff_error(pdff: np.ndarray, slices) -> float:
    body = _stacked(slices, "mask")
    return float(np.median(np.abs(pdff - _stacked(slices, "pdff"))[body]))


@pytest.fixture(scope="module")
def challenge_case(tmp_path_factory):
    """Two synthetic slices at 3 T in a challenge-layout v5 file, one coil."""
    slices = _slices(2)
    images = np.stack([data.images for data in slices], axis=2)[:, :, :, None, :].astype(np.complex64)
    path = tmp_path_factory.mktemp("case") / "case.mat"
    write_challenge_v5(path, challenge_fields(images, slices[0].acquisition.te_s, 3.0, 1))
    return path, slices


@pytest.mark.slow
def test_separate_then_fit_from_a_challenge_file_in_a_subprocess(tmp_path, challenge_case):
    path, slices = challenge_case
    separated = _orvex("separate", path, "-o", tmp_path / "out", "--no-progress")
    assert separated.returncode == 0, separated.stderr
    assert {file.name for file in (tmp_path / "out").iterdir()} == MAP_FILES | {"overview.png"}
    # the quality summary: the sense used (stated by the file) and the share of voxels at swap risk
    assert "precession sense clockwise as the file states" in separated.stdout and "swap risk: " in separated.stdout
    # and how the solve ended: one 3-D labelling of the two slices
    solve_lines = [line for line in separated.stdout.splitlines() if line.startswith("solve: ")]
    assert len(solve_lines) == 1 and solve_lines[0].startswith("solve: 1 call(s), ")
    manifest = json.loads((tmp_path / "out" / "orvex-result.json").read_text())
    assert [entry["labelling_stop"] for entry in manifest["solve"]] in (["converged"], ["iteration_cap"])
    quality = manifest["quality"]
    assert quality["precession"]["clockwise"] is True and 0 <= quality["swap_risk_share"] <= 1
    assert matplotlib.image.imread(tmp_path / "out" / "overview.png").shape[:2] == PNG_SIZE
    pdff = nibabel.load(tmp_path / "out" / "pdff.nii.gz")
    assert pdff.shape == (24, 20, 2)
    assert _pdff_error(pdff.get_fdata(), slices) < PDFF_MEDIAN_ERROR

    fitted = _orvex("fit", path, "--init", tmp_path / "out", "-o", tmp_path / "fit", "--model", "complex",
                    "--no-progress", "--no-plot")
    assert fitted.returncode == 0, fitted.stderr
    assert {file.name for file in (tmp_path / "fit").iterdir()} == MAP_FILES | {"status.nii.gz"}
    refined, _ = io.read_result(tmp_path / "fit")
    assert refined.status.dtype == np.uint8 and set(np.unique(refined.status)) <= {0, 1, 2, 3}
    assert _pdff_error(refined.pdff, slices) < PDFF_MEDIAN_ERROR
    assert np.median(np.abs(refined.fieldmap - _stacked(slices, "fieldmap"))[_stacked(slices, "mask")]) < 3.0  # Hz

    info = _orvex("info", path)
    assert info.returncode == 0, info.stderr
    for expected in ("24 x 20 x 2 voxels", "1 coil", "6 echoes", "1.2, 2.2, 3.2, 4.2, 5.2, 6.2 ms", "3 T",
                     "precession sense clockwise as the file states (data favour clockwise"):
        assert expected in info.stdout


def test_failure_in_a_subprocess_is_one_line_without_traceback(tmp_path):
    completed = _orvex("separate", tmp_path / "missing.mat", "-o", tmp_path / "out")
    assert completed.returncode == 1
    assert completed.stderr == f"orvex: error: INPUT {tmp_path / 'missing.mat'}: no such file or directory\n"
    assert not (tmp_path / "out").exists()


def test_bids_series_keeps_its_affine_and_several_coils_are_combined(tmp_path):
    [data] = _slices(1)
    write_bids_series(tmp_path / "bids", data.images[:, :, None, :], data.acquisition.te_s, 3.0, oblique_affine())
    assert cli.main(["separate", str(tmp_path / "bids"), "-o", str(tmp_path / "out"), "--no-progress",
                     "--no-plot", "--method", "lut", "--prefix", "sub-01_"]) == 0
    fieldmap = nibabel.load(tmp_path / "out" / "sub-01_fieldmap.nii.gz")
    np.testing.assert_allclose(fieldmap.affine, oblique_affine(), rtol=0, atol=1e-5)  # float32 header fields

    # Two coils with smooth complex sensitivities, in the challenge layout (x, y, z, coils, echoes).
    x = np.linspace(-1, 1, data.images.shape[0])[:, None]
    sensitivities = np.stack([np.exp(-(x - 1) ** 2 + 0.8j * x) * np.ones((1, data.images.shape[1])),
                              np.exp(-(x + 1) ** 2 - 0.5j) * np.ones((1, data.images.shape[1]))], axis=-1)
    coil_images = sensitivities[:, :, None, :, None] * data.images[:, :, None, None, :]
    io.Dataset(coil_images, data.acquisition).save_npz(tmp_path / "coils.npz")
    assert cli.main(["separate", str(tmp_path / "coils.npz"), "-o", str(tmp_path / "coils"), "--no-progress",
                     "--no-plot", "--format", "npz"]) == 0
    combined, _ = io.read_result(tmp_path / "coils" / "maps.npz")
    assert _pdff_error(combined.pdff, [data]) < PDFF_MEDIAN_ERROR


def test_separate_labels_with_the_voxel_size_of_the_file(tmp_path, monkeypatch):
    # 3-D labelling weighs slice links by the spacing: the command must hand over the file's geometry
    # (the column norms of its affine), and no spacing for a file without geometry.
    data = _slices(2)
    affine = np.diag([0.8, 0.8, 6.0, 1.0])
    images = np.stack([slice_data.images for slice_data in data], axis=2)
    write_bids_series(tmp_path / "bids", images, data[0].acquisition.te_s, 3.0, affine)
    given = []
    real_separate = separation.separate

    def recording_separate(*args, **kwargs):
        given.append(kwargs["options"].voxel_size_mm)
        return real_separate(*args, **kwargs)

    monkeypatch.setattr(separation, "separate", recording_separate)
    assert cli.main(["separate", str(tmp_path / "bids"), "-o", str(tmp_path / "out"), "--no-progress",
                     "--no-plot"]) == 0
    np.testing.assert_allclose(given[0], [0.8, 0.8, 6.0], rtol=1e-6)  # the header stores float32
    # A file without geometry states no spacing: `separate` then links the slices weakly.
    np.savez(tmp_path / "plain.npz", images=images, te_s=np.array(data[0].acquisition.te_s), field_strength_t=3.0)
    assert cli.main(["separate", str(tmp_path / "plain.npz"), "-o", str(tmp_path / "out-plain"), "--no-progress",
                     "--no-plot"]) == 0
    assert given[1] is None


def _bad_challenge_file(tmp_path) -> Path:
    fields = challenge_fields(np.ones((4, 4, 3), complex), (1e-3, 2e-3, 3e-3), 3.0)
    return write_challenge_v5(tmp_path / "flat.mat", fields)


def _repeated_echo_times(tmp_path) -> Path:
    images = np.ones((4, 4, 1, 3), complex)
    write_bids_series(tmp_path / "bids", images, (1e-3, 2e-3, 2e-3), 3.0, np.eye(4))
    return tmp_path / "bids"


FAILURES = {
    "missing file": (lambda tmp_path: tmp_path / "missing.mat", "missing.mat: no such file or directory"),
    "wrong shape": (_bad_challenge_file, "flat.mat: `imDataParams.images` must have 5 axes"),
    "repeated echo times": (_repeated_echo_times, "echo times must increase strictly"),
}


@pytest.mark.parametrize("command", ["separate", "info"])
@pytest.mark.parametrize("case", FAILURES)
def test_unreadable_input_exits_with_1_and_one_line(tmp_path, capsys, command, case):
    make_input, expected = FAILURES[case]
    argv = [command, str(make_input(tmp_path))] + (["-o", str(tmp_path / "out")] if command == "separate" else [])
    assert cli.main(argv) == 1
    error = capsys.readouterr().err
    assert error.startswith("orvex: error: ") and expected in error and error.count("\n") == 1


def _one_echo(tmp_path) -> Path:
    data = phantom.make_slice((8, 8), seed=0)
    acquisition = data.acquisition.__class__(data.acquisition.te_s[:1], 3.0)
    return io.Dataset(data.images[:, :, None, :1], acquisition).save_npz(tmp_path / "one.npz")


def _not_a_number(tmp_path) -> Path:
    data = phantom.make_slice((8, 8), seed=0)
    images = data.images[:, :, None, :].copy()
    images[3, 2, 0, 1] = np.nan
    return io.Dataset(images, data.acquisition).save_npz(tmp_path / "nan.npz")


def _huge_header(tmp_path) -> Path:
    """A BIDS series whose headers claim 30000 x 30000 x 1000 voxels (6.7 TiB as float64), without data."""
    header = nibabel.Nifti1Header()
    header.set_data_shape((30000, 30000, 1000))
    for part in ("mag", "phase"):
        path = tmp_path / f"sub-01_echo-1_part-{part}_MEGRE.nii"
        path.write_bytes(header.binaryblock + bytes(4))
        path.with_suffix(".json").write_text('{"EchoTime": 0.001, "MagneticFieldStrength": 3}')
    return tmp_path / "sub-01_echo-1_part-mag_MEGRE.nii"


# Errors of the computation and of memory name the argument and the file, not only what went wrong.
NAMED_FAILURES = {
    "one echo": (_one_echo, [], "INPUT {input}: separating water and fat (regularized): `acquisition` needs "
                                "at least 2 distinct echo times"),
    "NaN in the images": (_not_a_number, [], "INPUT {input}: separating water and fat (regularized): `images` "
                                             "holds 1 non-finite values"),
    "echo times that do not fit": (_not_a_number, ["--te", "1,2,3"], "INPUT {input}: the echo times given do not "
                                                                     "fit: `images` has 6 echoes"),
    "a header too large for memory": (_huge_header, [], "INPUT {input}: cannot allocate its voxel array of shape "
                                                        "(30000, 30000, 1000) (float64, 6.71e+03 GiB)"),
}


@pytest.mark.parametrize("case", NAMED_FAILURES)
def test_errors_name_the_argument_and_the_file(tmp_path, capsys, case):
    make_input, options, expected = NAMED_FAILURES[case]
    source = make_input(tmp_path)
    assert cli.main(["separate", str(source), "-o", str(tmp_path / "out"), "--no-progress", *options]) == 1
    error = capsys.readouterr().err
    assert error.startswith(f"orvex: error: {expected.format(input=source)}") and error.count("\n") == 1


def test_acquisition_values_given_on_the_command_line_replace_missing_ones(tmp_path, capsys):
    data = phantom.make_slice((12, 10), seed=2)
    # A BIDS series without MagneticFieldStrength: a dead end unless the command line gives it.
    write_bids_series(tmp_path / "bids", data.images[:, :, None, :], data.acquisition.te_s, 3.0, np.eye(4),
                      sidecar=lambda echo, part: {"MagneticFieldStrength": None})
    assert cli.main(["info", str(tmp_path / "bids")]) == 1
    assert "MagneticFieldStrength as a number in T" in capsys.readouterr().err
    assert cli.main(["info", str(tmp_path / "bids"), "--field-strength", "3"]) == 0
    assert "field       3 T" in capsys.readouterr().out
    assert cli.main(["separate", str(tmp_path / "bids"), "-o", str(tmp_path / "out"), "--field-strength", "3",
                     "--no-progress"]) == 0
    settings = json.loads((tmp_path / "out" / io.MANIFEST_NAME).read_text())["settings"]
    assert settings["field_strength_t"] == 3.0 and settings["set_by_user"] == ["field_strength_t"]


def test_fit_refuses_starting_maps_it_cannot_use(tmp_path, capsys, challenge_case):
    path, _ = challenge_case
    (tmp_path / "empty").mkdir()
    assert cli.main(["fit", str(path), "--init", str(tmp_path / "empty"), "-o", str(tmp_path / "out")]) == 1
    assert "empty: holds no orvex-result.json" in capsys.readouterr().err
    other = io.read(path)  # maps of another image size
    small = io.Dataset(other.images[:10], other.acquisition)
    assert cli.main(["separate", str(small.save_npz(tmp_path / "small.npz")), "-o", str(tmp_path / "small"),
                     "--no-progress", "--no-plot"]) == 0
    assert cli.main(["fit", str(path), "--init", str(tmp_path / "small"), "-o", str(tmp_path / "out")]) == 1
    assert "have shape (10, 20, 2), the images of" in capsys.readouterr().err


@pytest.mark.parametrize("argv", [["separate", "case.mat"], ["separate", "case.mat", "-o", "out", "--method", "x"],
                                  ["fit", "case.mat", "-o", "out"], ["info"], ["convert", "case.mat"],
                                  ["separate", "case.mat", "-o", "out", "--workers", "0"]])
def test_usage_errors_exit_with_2(argv):
    with pytest.raises(SystemExit) as raised:
        cli.main(argv)
    assert raised.value.code == 2


def test_help_states_units_and_defaults(capsys):
    with pytest.raises(SystemExit):
        cli.main(["separate", "--help"])
    text = " ".join(capsys.readouterr().out.split())
    for expected in (f"default: {options.DEFAULT_METHOD}", f"default: {options.DEFAULT_MIN_ECHO_ENERGY_SHARE}",
                     "percent", "1/s", "Hz", "default: nifti"):
        assert expected in text


def _on_a_terminal(command: list, cwd: Path) -> str:
    """What `command` writes to a terminal of 100 columns (standard output and error both), as raw text."""
    import fcntl
    import os
    import pty
    import select
    import struct
    import termios

    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    process = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, cwd=cwd, close_fds=True)
    os.close(slave)
    written = b""
    while True:
        ready, _, _ = select.select([master], [], [], 0.1)
        try:
            chunk = os.read(master, 1 << 16) if ready else b""
        except OSError:  # the terminal closed with the process
            break
        if ready and not chunk:
            break
        written += chunk
        if not ready and process.poll() is not None:
            break
    process.wait(timeout=300)
    os.close(master)
    return written.decode("utf-8", "replace")


def _screen(written: str) -> list:
    """The lines a terminal shows for `written`: a carriage return goes back to the line's start, characters
    overwrite what is there."""
    lines, row, column = [[]], 0, 0
    for character in written:
        if character == "\r":
            column = 0
        elif character == "\n":
            row, column = row + 1, 0
            lines.append([]) if row == len(lines) else None
        else:
            line = lines[row]
            line.extend(" " * (column + 1 - len(line)))
            line[column] = character
            column += 1
    return ["".join(line).rstrip() for line in lines]


def test_on_a_terminal_the_step_bar_leaves_every_line_whole(tmp_path):
    source = io.Dataset(np.stack([data.images for data in _slices(2)], axis=2), _slices(1)[0].acquisition) \
        .save_npz(tmp_path / "scan.npz")
    script = Path(sys.executable).with_name("orvex")
    command = [str(script)] if script.exists() else [sys.executable, "-m", "orvex"]
    screen = _screen(_on_a_terminal(command + ["separate", str(source), "-o", str(tmp_path / "out")], tmp_path))
    assert f"read {source}: NumPy .npz" in screen  # a line of its own, not glued after the bar's text
    assert not any("steps |" in line for line in screen)  # the bar is gone at the end
    assert any(line.startswith("precession sense ") and "data favour" in line and ":1" in line for line in screen)
