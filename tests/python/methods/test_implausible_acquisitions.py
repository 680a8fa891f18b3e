"""Acquisitions that cannot be what they claim: echo times in the wrong unit or order, fat peaks the model
cannot use. Each is refused before any work, with a message naming the argument and what to do, and
without numpy's warnings."""

from __future__ import annotations

import subprocess
import sys
import warnings

import numpy as np
import pytest

import orvex
from orvex import io
from orvex.app import cli
from orvex.core.acquisition import Acquisition, FatSpectrum
from orvex.synthetic import phantom


@pytest.fixture(scope="module")
def slice_data():
    return phantom.make_slice((16, 16), snr=50, seed=2)


def test_echo_times_in_seconds_on_the_command_line_are_refused_with_the_unit(tmp_path, capsys):
    source = io.Dataset(np.ones((4, 4, 1, 3), complex), Acquisition((2.87e-3, 6.07e-3, 9.27e-3), 1.5)) \
        .save_npz(tmp_path / "case.npz")
    with pytest.raises(SystemExit) as stopped:
        cli.main(["separate", str(source), "--te", "0.00287,0.00607,0.00927", "-o", str(tmp_path / "out")])
    assert stopped.value.code == 2
    error = capsys.readouterr().err
    assert "argument --te: takes echo times in milliseconds" in error and "--te 2.87,6.07,9.27" in error
    assert not (tmp_path / "out").exists()


BAD_ACQUISITIONS = {
    "seconds divided twice": (lambda: Acquisition((2.87e-6, 6.07e-6, 9.27e-6), 1.5), "`te_s` must be in seconds"),
    "milliseconds as seconds": (lambda: Acquisition((2.87, 6.07, 9.27), 1.5), "`te_s` must be in seconds"),
    "a fat peak at water": (lambda: FatSpectrum((-3.4, 0.0), (0.9, 0.1)), "`ppm`.*got 0"),
    "a fat peak in Hz": (lambda: FatSpectrum((-3400.0,), (1.0,)), "`ppm`.*got -3400"),
}


@pytest.mark.parametrize("case", BAD_ACQUISITIONS)
def test_implausible_acquisitions_and_spectra_are_refused_naming_the_argument(case):
    make, expected = BAD_ACQUISITIONS[case]
    with pytest.raises(ValueError, match=expected):
        make()


@pytest.mark.parametrize("call", [orvex.separate, lambda images, acquisition: orvex.fit(
    images, acquisition, init={"water": np.ones(images.shape[:2]), "fat": np.zeros(images.shape[:2]),
                               "r2star": np.zeros(images.shape[:2]), "fieldmap": np.zeros(images.shape[:2])})],
                         ids=["separate", "fit"])
def test_decreasing_echo_times_are_refused_by_the_api(slice_data, call):
    reversed_times = Acquisition(slice_data.acquisition.te_s[::-1], slice_data.acquisition.field_strength_t)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no numpy RuntimeWarning on the way to the refusal
        with pytest.raises(ValueError, match="`acquisition` has decreasing echo times"):
            call(slice_data.images, reversed_times)
    # Repeated echo times stay the table-driven method's to accept.
    te = slice_data.acquisition.te_s
    repeated = Acquisition((te[0], te[0]) + te[2:], slice_data.acquisition.field_strength_t)
    assert orvex.separate(slice_data.images, repeated, method="lut", progress=False).pdff.shape == (16, 16)


def test_a_refused_fat_peak_leaves_no_warning_on_standard_error(tmp_path):
    program = ("import numpy as np, orvex\n"
               "from orvex import phantom\n"
               "data = phantom.make_slice((16, 16), snr=50)\n"
               "try:\n"
               "    orvex.separate(data.images, data.acquisition, fat=orvex.FatSpectrum((0.0,), (1.0,)))\n"
               "except ValueError as error:\n"
               "    print(error)\n")
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, cwd=tmp_path,
                          timeout=120)
    assert done.returncode == 0 and "`ppm`" in done.stdout and done.stderr == ""
