"""The package is silent: no method of `separate` and no model of `fit` writes to the process's standard
output or standard error (file descriptors 1 and 2, where a library's printf would land) or creates a file
in the working directory. The library's own messages and the magnitude fitter's debug log belong to its C
entry points for other callers; the package calls only the silent ones."""

from __future__ import annotations

import pytest

import orvex
from orvex.methods import fitting, separation
from orvex.synthetic import phantom


@pytest.fixture(scope="module")
def small_slice():
    return phantom.make_slice((12, 10), snr=40, seed=4)


@pytest.mark.parametrize("call", [*(f"separate:{m}" for m in separation.METHODS),
                                  *(f"fit:{m}" for m in fitting.MODELS)])
def test_no_output_on_file_descriptors_and_no_file_in_the_working_directory(call, small_slice, capfd, tmp_path,
                                                                            monkeypatch):
    monkeypatch.chdir(tmp_path)
    kind, name = call.split(":")
    start = orvex.separate(small_slice.images, small_slice.acquisition, progress=False) if kind == "fit" else None
    capfd.readouterr()
    if kind == "separate":
        orvex.separate(small_slice.images, small_slice.acquisition, method=name, progress=False)
    else:
        orvex.fit(small_slice.images, small_slice.acquisition, init=start, model=name, progress=False)
    out, err = capfd.readouterr()
    assert out == "" and err == "", (out[:500], err[:500])
    assert list(tmp_path.iterdir()) == []
