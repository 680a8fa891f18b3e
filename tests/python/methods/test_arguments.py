"""Argument checking at the edge of the Python API, the memory layout handed to the library, and the
promise that inputs are never modified."""

from __future__ import annotations

import ctypes
import dataclasses

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import orvex
from orvex.methods import coils, volumes
from orvex.native import binding, records
from orvex.core.acquisition import Acquisition, FatSpectrum

NX, NY, N_ECHOES = 5, 4, 6
ACQUISITION = Acquisition.uniform(N_ECHOES, 1.2e-3, 1.0e-3, 3.0)


def _arguments() -> dict:
    rng = np.random.default_rng(0)
    images = rng.standard_normal((NX, NY, N_ECHOES)) + 1j * rng.standard_normal((NX, NY, N_ECHOES))
    init = {"water": np.ones((NX, NY), complex), "fat": np.zeros((NX, NY)), "r2star": np.full((NX, NY), 30.0),
            "fieldmap": np.zeros((NX, NY))}
    return {"images": images, "acquisition": ACQUISITION, "init": init}


def _with(path: str, value):
    """The valid arguments with one replaced; `path` is an argument name or "init.<map>"."""
    arguments = _arguments()
    if path.startswith("init."):
        arguments["init"][path.split(".")[1]] = value
    else:
        arguments[path] = value
    return arguments


def _without_init(key: str) -> dict:
    arguments = _arguments()
    del arguments["init"][key]
    return arguments


def _images(**changes) -> np.ndarray:
    images = _arguments()["images"]
    if "nan_at" in changes:
        images[changes["nan_at"]] = np.nan
    return images


BAD_FIT_ARGUMENTS = [
    # (case, arguments, exception, name in the message)
    ("real images", _with("images", np.ones((NX, NY, N_ECHOES))), TypeError, "`images`"),
    ("text images", _with("images", np.full((NX, NY, N_ECHOES), "a")), TypeError, "`images`"),
    ("2-D images", _with("images", np.ones((NX, NY), complex)), ValueError, "`images`"),
    ("5-D images without a coil axis", _with("images", np.ones((NX, NY, 1, 1, N_ECHOES), complex)), ValueError,
     "`images`"),
    ("no pixels", _with("images", np.ones((0, NY, N_ECHOES), complex)), ValueError, "`images`"),
    ("33 echoes", _with("images", np.ones((NX, NY, 33), complex)), ValueError, "`images`"),
    ("2 echoes for 6 unknowns", dict(_with("images", np.ones((NX, NY, 2), complex)),
                                     acquisition=Acquisition((1e-3, 2e-3), 3.0)), ValueError, "`images`"),
    ("NaN in images", _with("images", _images(nan_at=(1, 2, 3))), ValueError, "`images`"),
    ("beyond 32-bit counts", _with("images", np.broadcast_to(np.complex128(1), (2**16, 2**12, 8))),
     ValueError, "`images`"),
    ("echo count mismatch", _with("acquisition", Acquisition((1e-3, 2e-3, 3e-3), 3.0)), ValueError,
     "`acquisition`"),
    ("one echo time repeated", _with("acquisition", Acquisition((1.2e-3,) * N_ECHOES, 3.0)), ValueError,
     "`acquisition`"),
    ("echo times without field", _with("acquisition", ACQUISITION.te_s), ValueError, "`field_strength_t`"),
    ("echo times in ms", dict(_with("acquisition", [1.2, 2.2, 3.2, 4.2, 5.2, 6.2]), field_strength_t=3.0),
     ValueError, "`te_s`"),
    ("field twice", dict(_arguments(), field_strength_t=3.0), ValueError, "`field_strength_t`"),
    ("more workers than a call's threads", dict(_arguments(), workers=10000), ValueError,
     "`workers` must be between 1 and 256"),
    ("NaN field", dict(_with("acquisition", ACQUISITION.te_s), field_strength_t=np.nan), ValueError,
     "`field_strength_t`"),
    ("text field", dict(_with("acquisition", ACQUISITION.te_s), field_strength_t="3"), TypeError,
     "`field_strength_t`"),
    ("init not a mapping", _with("init", [1, 2, 3]), TypeError, "`init`"),
    ("init without fieldmap", _without_init("fieldmap"), ValueError, "`fieldmap`"),
    ("water map shape", _with("init.water", np.ones((NY, NX))), ValueError, "`init.water`"),
    ("complex R2*", _with("init.r2star", np.ones((NX, NY), complex)), TypeError, "`init.r2star`"),
    ("infinite field map", _with("init.fieldmap", np.full((NX, NY), np.inf)), ValueError, "`init.fieldmap`"),
    ("boolean fat", _with("init.fat", np.zeros((NX, NY), bool)), TypeError, "`init.fat`"),
    ("mask shape", dict(_arguments(), mask=np.ones((NX, NY, 1), bool)), ValueError, "`mask`"),
    ("NaN mask", dict(_arguments(), mask=np.full((NX, NY), np.nan)), ValueError, "`mask`"),
    ("unknown fat preset", dict(_arguments(), fat="seven_peak"), ValueError, "`fat`"),
    ("fat as a list", dict(_arguments(), fat=[-3.4]), TypeError, "`fat`"),
    ("unknown model", dict(_arguments(), model="magnitudes"), ValueError, "`model`"),
]


@pytest.mark.parametrize("arguments, exception, name", [case[1:] for case in BAD_FIT_ARGUMENTS],
                         ids=[case[0] for case in BAD_FIT_ARGUMENTS])
def test_fit_rejects_bad_arguments_naming_them(arguments, exception, name):
    with pytest.raises(exception, match=name):
        orvex.fit(**arguments)


BAD_VALUE_TYPES = [
    ("no echoes", lambda: Acquisition((), 3.0), ValueError, "`te_s`"),
    ("33 echoes", lambda: Acquisition([1e-3] * 33, 3.0), ValueError, "`te_s`"),
    ("negative echo time", lambda: Acquisition((-1e-3, 1e-3), 3.0), ValueError, "`te_s`"),
    ("2-D echo times", lambda: Acquisition([[1e-3, 2e-3]], 3.0), ValueError, "`te_s`"),
    ("text echo times", lambda: Acquisition(["a"], 3.0), TypeError, "`te_s`"),
    ("infinite echo time", lambda: Acquisition((np.inf,), 3.0), ValueError, "`te_s`"),
    ("zero field", lambda: Acquisition((1e-3,), 0.0), ValueError, "`field_strength_t`"),
    ("field in millitesla", lambda: Acquisition((1e-3,), 1494.0), ValueError,
     r"`field_strength_t` must be between 0.01 and 12 T, got 1494"),
    ("field in kilogauss", lambda: Acquisition((1e-3,), 0.005), ValueError, "`field_strength_t`.*0.005"),
    ("echo times in milliseconds", lambda: Acquisition((1.2, 2.2, 3.2), 3.0), ValueError, "`te_s`.*milliseconds"),
    ("other text precession", lambda: Acquisition((1e-3,), 3.0, "automatic"), TypeError, "`precession_clockwise`"),
    ("boolean field", lambda: Acquisition((1e-3,), True), TypeError, "`field_strength_t`"),
    ("NaN precession", lambda: Acquisition((1e-3,), 3.0, np.nan), ValueError, "`precession_clockwise`"),
    ("text precession", lambda: Acquisition((1e-3,), 3.0, "yes"), TypeError, "`precession_clockwise`"),
    ("33 peaks", lambda: FatSpectrum([-3.4] * 33, [0.03] * 33), ValueError, "`ppm`"),
    ("no peaks", lambda: FatSpectrum([], []), ValueError, "`ppm`"),
    ("NaN peak", lambda: FatSpectrum([np.nan], [1.0]), ValueError, "`ppm`"),
    ("amplitude count", lambda: FatSpectrum([-3.4, -2.6], [1.0]), ValueError, "`relative_amplitudes`"),
    ("negative amplitude", lambda: FatSpectrum([-3.4, -2.6], [1.0, -0.1]), ValueError,
     "`relative_amplitudes`"),
    ("zero amplitudes", lambda: FatSpectrum([-3.4], [0.0]), ValueError, "`relative_amplitudes`"),
    ("unknown preset", lambda: FatSpectrum.preset("olive oil"), ValueError, "six_peak"),
]


@pytest.mark.parametrize("make, exception, name", [case[1:] for case in BAD_VALUE_TYPES],
                         ids=[case[0] for case in BAD_VALUE_TYPES])
def test_value_types_reject_bad_values_naming_them(make, exception, name):
    with pytest.raises(exception, match=name):
        make()


def test_value_types_are_frozen_and_normalised():
    acquisition = Acquisition(np.array([1e-3, 2e-3]), 3, precession_clockwise=-1.0)
    assert acquisition == Acquisition((1e-3, 2e-3), 3.0, False)
    assert isinstance(acquisition.te_s, tuple) and acquisition.precession_clockwise is False
    assert Acquisition((1e-3,), 1.5, 1).precession_clockwise is True
    with pytest.raises(dataclasses.FrozenInstanceError):
        acquisition.field_strength_t = 1.5
    six_peak = orvex.FAT_SPECTRA["six_peak"]
    assert orvex.DEFAULT_FAT_SPECTRUM is six_peak
    assert six_peak.ppm == (-3.80, -3.40, -2.60, -1.94, -0.39, 0.60)
    assert six_peak.relative_amplitudes == (0.087, 0.693, 0.128, 0.004, 0.039, 0.048)


def _read_doubles(pointer, count: int) -> np.ndarray:
    return np.ctypeslib.as_array(ctypes.cast(pointer, ctypes.POINTER(ctypes.c_double)), shape=(count,)).copy()


@settings(max_examples=40, deadline=None)
@given(nx=st.integers(1, 7), ny=st.integers(1, 7), n_echoes=st.integers(1, 5),
       order=st.sampled_from(["C", "F", "strided"]))
def test_images_reach_the_library_with_pixel_x_plus_nx_y_and_echo_k_at_k_nx_ny(nx, ny, n_echoes, order):
    values = np.arange(nx * ny * n_echoes, dtype=float).reshape(nx, ny, n_echoes)
    images = values + 1j * (values + 0.5)
    if order == "strided":
        images = np.repeat(images, 2, axis=1)[:, ::2, :]
    images = np.asarray(images, order="A" if order == "strided" else order)
    volume = volumes.echo_volume(images)  # the path of separate and fit: layout check, then one slice
    real, imag = records.slice_stacks(coils.combine_slice(volume.data[:, :, 0]))
    record = binding.image_record([1e-3] * n_echoes, 3.0, 1.0, real, imag)
    flat_real = _read_doubles(record.images_r, nx * ny * n_echoes)
    flat_imag = _read_doubles(record.images_i, nx * ny * n_echoes)
    x, y, k = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(n_echoes), indexing="ij")
    np.testing.assert_array_equal(flat_real[x + nx * y + nx * ny * k], images.real)
    np.testing.assert_array_equal(flat_imag[x + nx * y + nx * ny * k], images.imag)


@pytest.mark.parametrize("dtype, order", [(np.complex128, "C"), (np.complex128, "F"), (np.complex64, "C")])
def test_inputs_are_never_modified(dtype, order):
    arguments = _arguments()
    images = np.asarray(arguments["images"], dtype=dtype, order=order)
    mask = np.ones((NX, NY), bool)
    mask[0, 0] = False
    init = arguments["init"]
    inputs = [images, mask, *init.values()]
    copies = [array.copy() for array in inputs]
    for array in inputs:
        array.setflags(write=False)  # a write through numpy would raise
    acquisition = Acquisition(ACQUISITION.te_s, 3.0, precession_clockwise=False)  # the conjugating path
    result = orvex.fit(images, acquisition, init=init, mask=mask)
    for array, copy in zip(inputs, copies):
        np.testing.assert_array_equal(array, copy)
    for output in (result.water, result.fat, result.r2star, result.fieldmap, result.mask):
        assert not any(np.shares_memory(output, array) for array in inputs)
