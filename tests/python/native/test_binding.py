"""The binary interface as Python sees it: record layout, exported symbols, the failure path.

The ctypes records must match the byte table of include/orvex.h exactly; a field one slot off would pass
pointers into the wrong arrays without any error. The failure path is driven with records that the library
refuses: it must raise (not abort the interpreter), carry the library's message and leave the caller's
output arrays unwritten.
"""

from __future__ import annotations

import ctypes
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

from orvex.native import binding
from orvex.core.acquisition import Acquisition

from conftest import COMPLEX_FITTER, RawFit

# (record, size in bytes, [(field, offset, size in bytes)]) from the header's byte table.
D, I, L, P = 8, 4, 8, 8  # double, int32, int64, pointer
RECORD_LAYOUTS = [
    (binding.ImDataParams, 304, [("te", 0, 32 * D), ("nTE", 256, I), ("field_strength", 264, D),
                              ("precession_clockwise", 272, D), ("images_r", 280, P), ("images_i", 288, P),
                              ("nx", 296, I), ("ny", 300, I)]),
    (binding.AlgoParams, 1104, [("water_amp", 0, 32 * D), ("reserved_block", 256, 32 * D),
                             ("fat_amp", 512, 32 * D), ("fat_freq_ppm", 768, 32 * D),
                             ("reserved_count", 1024, I), ("n_fat_peaks", 1028, I), ("fm_grid_min", 1032, D),
                             ("fm_grid_max", 1040, D), ("fm_grid_n", 1048, I), ("r2_grid_min", 1056, D),
                             ("r2_grid_max", 1064, D), ("r2_grid_n", 1072, I), ("mu", 1080, D),
                             ("mask_threshold", 1088, D), ("downsample_factor", 1096, I)]),
    (binding.InitParams, 56, [("water_r_init", 0, P), ("fat_r_init", 8, P), ("water_i_init", 16, P),
                           ("fat_i_init", 24, P), ("r2s_init", 32, P), ("fm_init", 40, P), ("mask", 48, P)]),
    (binding.OutParams, 64, [("r2starmap", 0, P), ("fm", 8, P), ("wat_r", 16, P), ("fat_r", 24, P),
                          ("wat_i", 32, P), ("fat_i", 40, P), ("fit_r", 48, P), ("fit_i", 56, P)]),
    (binding.LutOutParams, 56, [("r2starmap", 0, P), ("fm", 8, P), ("mask", 16, P), ("wat_r", 24, P),
                             ("fat_r", 32, P), ("wat_i", 40, P), ("fat_i", 48, P)]),
    (binding.RegularizedParams, 24, [("smoothness_weight", 0, D), ("fm_samples", 8, I), ("max_candidates", 12, I),
                                  ("max_sweeps", 16, I), ("threads", 20, I)]),
    (binding.SolveSummaryRecord, 64, [("labelling_stop", 0, I), ("labelling_sweeps", 4, I),
                                      ("labelling_energy_initial", 8, D), ("labelling_energy_final", 16, D),
                                      ("coupling_stop", 24, I), ("coupling_iterations", 28, I),
                                      ("coupling_relative_residual", 32, D), ("voxels_solved", 40, L),
                                      ("voxels_refused", 48, L), ("regions_flipped", 56, I), ("reserved", 60, I)]),
    (binding.RegularizedFitParams, 8, [("amplitudes", 0, I), ("reserved", 4, I)]),
    (binding.VolumeParams, 32, [("nz", 0, I), ("slice_spacing_unknown", 4, I), ("voxel_size_mm", 8, 3 * D)]),
]


@pytest.mark.parametrize("record, size, fields", RECORD_LAYOUTS, ids=lambda v: getattr(v, "__name__", ""))
def test_record_layout_matches_the_header_byte_table(record, size, fields):
    assert ctypes.sizeof(record) == size
    assert [name for name, _ in record._fields_] == [name for name, _, _ in fields]
    for name, offset, field_size in fields:
        descriptor = getattr(record, name)
        assert (name, descriptor.offset, descriptor.size) == (name, offset, field_size)


HEADER = Path(__file__).resolve().parents[3] / "include" / "orvex.h"
# The C interface is what the public header declares with ORVEX_API: functions and constants.
C_ENTRY_POINTS = set(re.findall(r"^ORVEX_API\s[^;(]*?\b(\w+)\s*[(;]", HEADER.read_text(), re.M))
# Exported with C++ linkage: the fitter classes' members and the statistics and debug functions.
CXX_CLASSES = ("fwFit_ComplexLS_1r2star", "fwFit_MagnLS_1r2star", "fwFit_MixedLS_1r2star",
               "fwFit_VarproLS_1r2star")
CXX_FUNCTIONS = {"complexPhase", "median", "percentile", "std_dev", "median_filter_3x3",
                 "write_vector_to_file", "write_complex_matrix_to_file", "write_complex_vector_to_file"}


def _exported(demangle: bool) -> list[str]:
    command = ["nm", "-D", "--defined-only"] + (["--demangle"] if demangle else [])
    lines = subprocess.run(command + [str(binding.LIBRARY_PATH)], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    return [line.split(" ", 2)[2] for line in lines if line.strip()]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_library_exports_only_the_interface():
    # the binding's names
    assert set(binding.ENTRY_POINTS) | set(binding.REPORTS) | {"orvex_swap_share_change"} <= C_ENTRY_POINTS
    raw_names = _exported(demangle=False)
    c_names = [name for name in raw_names if not name.startswith("_Z")]
    assert set(c_names) <= C_ENTRY_POINTS, "unexpected C symbols"
    assert {COMPLEX_FITTER, "orvex_last_error"} <= set(c_names)
    for name in _exported(demangle=True):
        if name in C_ENTRY_POINTS:
            continue
        function = re.match(r"([\w:]+)\(", name)
        assert function, f"unexpected symbol {name}"
        qualified = function.group(1)
        assert qualified.split("::")[0] in CXX_CLASSES or qualified in CXX_FUNCTIONS, name


def test_every_exported_entry_point_is_bound():
    # An entry point that the library exports must be callable through the binding with its argument
    # types; one that it does not export must be reported as missing, not break the import.
    exported = set(_exported(demangle=False)) if shutil.which("nm") else None
    for name in binding.ENTRY_POINTS:
        present = binding.has_entry_point(name)
        if exported is not None:
            assert present == (name in exported), name
        if not present:
            with pytest.raises(NotImplementedError, match=name):
                binding.call(name)


def _tiny_fit(**record_changes) -> RawFit:
    acquisition = Acquisition.uniform(3, 1e-3, 1e-3, 3.0)
    shape = (2, 3)
    raw = RawFit(acquisition, np.ones(shape + (3,), complex),
                 {"water": 1.0, "fat": 0.0, "r2star": 20.0, "fieldmap": 0.0}, mask=np.ones(shape))
    for record_name, changes in record_changes.items():
        for field, value in changes.items():
            setattr(getattr(raw, record_name), field, value)
    return raw


# A record the library refuses before any work is ORVEX_ERROR_INVALID_ARGUMENT, a ValueError.
@pytest.mark.parametrize("record_changes, exception, message", [
    ({"image": {"nTE": 33}}, ValueError, "nTE must be between 0 and 32"),
    ({"image": {"nTE": -1}}, ValueError, "nTE must be between 0 and 32"),
    ({"algo": {"n_fat_peaks": 40}}, ValueError, "n_fat_peaks must be between 0 and 32"),
    ({"image": {"nx": -2}}, ValueError, ""),  # a negative plane size
    # About 1e17 pixels: more than the records' 32-bit counts can describe, refused before any allocation
    # (allocation failures themselves are tested under a memory limit in test_limits.py).
    ({"image": {"nx": 2**31 - 1, "ny": 46_566_128}}, ValueError, "exceeds 2^31-1 samples"),
], ids=["nTE above 32", "negative nTE", "too many fat peaks", "negative nx", "beyond 32-bit counts"])
def test_refused_record_raises_with_the_library_message_and_leaves_outputs_unwritten(record_changes,
                                                                                     exception, message):
    raw = _tiny_fit(**record_changes)
    with pytest.raises(exception) as raised:
        raw.run()
    text = str(raised.value)
    assert text.startswith(COMPLEX_FITTER + ": ") and message in text
    assert text == binding.last_error()
    assert binding.last_error_code() == binding.ORVEX_ERROR_INVALID_ARGUMENT
    for name, array in raw.out.items():
        assert np.all(array == RawFit.SENTINEL), f"{name} was written"


def test_successful_call_clears_the_previous_failure():
    with pytest.raises(ValueError):
        _tiny_fit(image={"nTE": 33}).run()
    _tiny_fit().run()
    assert binding.last_error() == "" and binding.last_error_code() == binding.ORVEX_OK


@pytest.mark.parametrize("code, exception", [(binding.ORVEX_ERROR_INVALID_ARGUMENT, ValueError),
                                             (binding.ORVEX_ERROR_OUT_OF_MEMORY, MemoryError),
                                             (binding.ORVEX_ERROR_INTERNAL, RuntimeError), (7, RuntimeError)])
def test_the_error_code_alone_chooses_the_exception(monkeypatch, code, exception):
    # The text may say anything (here it claims the other kinds): only the code decides.
    monkeypatch.setattr(binding, "last_error_code", lambda: code)
    monkeypatch.setattr(binding, "last_error", lambda: "orvex_fit: out of memory, invalid argument")
    with pytest.raises(exception) as raised:
        binding.call("orvex_regularized_defaults", binding.RegularizedParams(), what="images of 2 x 3 x 3")
    assert type(raised.value) is exception
    assert ("(images of 2 x 3 x 3)" in str(raised.value)) == (exception is MemoryError)


def test_the_swap_share_change_is_the_libraries():
    assert binding.swap_share_change() == 0.4


def test_the_solve_summary_belongs_to_the_calling_thread():
    from concurrent.futures import ThreadPoolExecutor

    from orvex.core.result import SolveSummary

    from fixed_slices import records

    image, algo, out_record, _ = records(12, 10, (1.0e-3, 2.0e-3, 3.0e-3, 4.0e-3), 1, False)
    algo.r2_grid_min, algo.r2_grid_max, algo.r2_grid_n = 0.0, 250.0, 26
    summary = binding.solve_call("orvex_separate_regularized", image, algo, None, out_record)
    assert summary.voxels_solved > 0 and binding.last_solve_summary() == summary
    with ThreadPoolExecutor(1) as pool:  # a thread that made no whole-image call: all zero
        assert pool.submit(binding.last_solve_summary).result() == SolveSummary()
