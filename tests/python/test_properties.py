"""Properties of the public API under arbitrary input (hypothesis).

For random shapes (empty, one-pixel, slices and volumes), dtypes, values with NaN and infinities, 1 to 32
echoes, unsorted or repeated echo times, zero or negative field strengths and random starting maps, every
call of `orvex.separate` (both methods) and `orvex.fit` (every model) either returns maps of the right shapes
or raises a `ValueError` or `TypeError` whose message names the offending argument in backticks. It never
crashes the interpreter, never lets a library failure through as another exception, and never modifies its
inputs.
"""

from __future__ import annotations

import numpy as np
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import orvex
from orvex import fitting, separation

# Modest example counts keep the module to well under a minute; deadline off because a call's time depends
# on the drawn size and on the machine's load, not on correctness.
PROPERTY_SETTINGS = settings(max_examples=40, deadline=None,
                             suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

NON_FINITE = (np.nan, np.inf, -np.inf)
# Echo times of a few milliseconds, drawn from a small set so that repeats and unsorted orders are common.
ECHO_TIMES_S = st.sampled_from([0.0, 1.0e-3, 1.2e-3, 2.2e-3, 2.3e-3, 3.1e-3, 4.0e-3, 5.5e-3, 9.9e-3])


@st.composite
def arrays_with_holes(draw, shape, dtype):
    """An array of `shape` and `dtype` with moderate finite values and, sometimes, NaN or infinities."""
    kind = np.dtype(dtype).kind
    if kind == "c":
        elements = st.complex_numbers(max_magnitude=1e4, allow_nan=False, allow_infinity=False,
                                      width=np.dtype(dtype).itemsize * 8)
    elif kind == "f":
        elements = st.floats(-1e4, 1e4, width=np.dtype(dtype).itemsize * 8)
    elif kind == "b":
        elements = st.booleans()
    else:
        elements = st.integers(-1000, 1000)
    array = draw(hnp.arrays(dtype, shape, elements=elements))
    if kind in "fc" and array.size and draw(st.booleans()):
        array.flat[draw(st.integers(0, array.size - 1))] = draw(st.sampled_from(NON_FINITE))
    return array


@st.composite
def echo_images(draw):
    n_echoes = draw(st.integers(1, 32))
    nx, ny = draw(st.integers(0, 4)), draw(st.integers(0, 4))
    shape = (nx, ny, draw(st.integers(1, 2)), n_echoes) if draw(st.booleans()) else (nx, ny, n_echoes)
    dtype = draw(st.sampled_from([np.complex128, np.complex128, np.complex64, np.float64, np.int32]))
    return draw(arrays_with_holes(shape, dtype))


@st.composite
def acquisitions(draw, n_echoes: int):
    """An `Acquisition` or a tuple (echo times, field strength), sometimes with a wrong number of echoes."""
    count = n_echoes if draw(st.integers(0, 9)) else draw(st.integers(1, 33))
    te_s = draw(st.lists(ECHO_TIMES_S, min_size=count, max_size=count))
    field_strength_t = draw(st.sampled_from([3.0, 1.5, 0.0, -3.0, 7.0]))
    clockwise = draw(st.booleans())
    return te_s, field_strength_t, clockwise


def make_acquisition(te_s, field_strength_t, clockwise):
    return orvex.Acquisition(te_s, field_strength_t, precession_clockwise=clockwise)


def snapshot(*arrays):
    return [np.array(a, copy=True) for a in arrays]


def assert_unchanged(before, after):
    for old, new in zip(before, after):
        assert old.dtype == new.dtype and old.shape == new.shape
        assert np.array_equal(old, new, equal_nan=True), "an input array was modified"


def call_api(call):
    """The result of `call()`, or None after a clear argument error (message naming the argument)."""
    try:
        return call()
    except (ValueError, TypeError) as error:
        assert "`" in str(error), f"unclear message: {error}"
        return None


def assert_maps_shape(result, images, with_fitted_signal: bool):
    map_shape = images.shape[:-1]
    for name in ("water", "fat", "r2star", "fieldmap", "pdff", "mask"):
        assert getattr(result, name).shape == map_shape, name
    assert result.mask.dtype == bool
    if with_fitted_signal:
        assert result.fitted_signal.shape == images.shape


@PROPERTY_SETTINGS
@given(images=echo_images(), data=st.data(), method=st.sampled_from(separation.METHODS))
@example(images=np.zeros((0, 3, 6), complex), data=None, method="regularized")
@example(images=np.ones((1, 1, 3), complex), data=None, method="lut")
def test_separate_returns_maps_or_a_clear_error_and_never_modifies_inputs(images, data, method, capsys):
    if data is None:  # an explicit example: a valid acquisition of its echoes
        te_s, field, clockwise = [1.2e-3 + 1e-3 * k for k in range(images.shape[-1])], 3.0, True
    else:
        te_s, field, clockwise = data.draw(acquisitions(images.shape[-1]))
    before = snapshot(images)
    result = call_api(lambda: orvex.separate(images, make_acquisition(te_s, field, clockwise), method=method,
                                             progress=False))
    capsys.readouterr()
    assert_unchanged(before, [images])
    if result is not None:
        assert_maps_shape(result, images, with_fitted_signal=False)


@st.composite
def starting_maps(draw, map_shape):
    """`init` for `fit`: complex or real amplitudes and real maps of the maps' shape (sometimes another
    shape), any of them possibly with NaN or infinities."""
    shape = map_shape if draw(st.integers(0, 9)) else tuple(n + 1 for n in map_shape)
    amplitude_dtype = draw(st.sampled_from([np.complex128, np.float64]))
    return {"water": draw(arrays_with_holes(shape, amplitude_dtype)),
            "fat": draw(arrays_with_holes(shape, amplitude_dtype)),
            "r2star": draw(arrays_with_holes(shape, np.float64)),
            "fieldmap": draw(arrays_with_holes(shape, np.float64))}


@PROPERTY_SETTINGS
@given(images=echo_images(), data=st.data(), model=st.sampled_from(sorted(fitting.MODELS)))
def test_fit_returns_maps_or_a_clear_error_and_never_modifies_inputs(images, data, model, capsys):
    te_s, field, clockwise = data.draw(acquisitions(images.shape[-1]))
    init = data.draw(starting_maps(images.shape[:-1]))
    mask = data.draw(st.one_of(st.none(), arrays_with_holes(images.shape[:-1], np.bool_)))
    inputs = [images, *init.values()] + ([] if mask is None else [mask])
    before = snapshot(*inputs)

    def fit():
        # Echo times and field as arguments, or an Acquisition (the only way to say counter-clockwise).
        acquisition = (te_s, field) if clockwise else (make_acquisition(te_s, field, clockwise),)
        return orvex.fit(images, *acquisition, init=init, mask=mask, model=model, progress=False)

    result = call_api(fit)
    capsys.readouterr()
    assert_unchanged(before, inputs)
    if result is not None:
        assert_maps_shape(result, images, with_fitted_signal=True)


@PROPERTY_SETTINGS
@given(n_echoes=st.integers(3, 32), nx=st.integers(1, 3), ny=st.integers(1, 3), data=st.data())
def test_valid_noise_images_always_give_finite_maps(n_echoes, nx, ny, data, capsys):
    # Distinct, sorted echo times at 3 T and finite complex noise: every method must return finite maps
    # (a valid input never yields NaN or a library failure).
    te_s = sorted(data.draw(st.lists(st.floats(0.5e-3, 20e-3), min_size=n_echoes, max_size=n_echoes,
                                     unique=True)))
    images = data.draw(arrays_with_holes((nx, ny, n_echoes), np.complex128).filter(
        lambda a: np.isfinite(a).all()))
    acquisition = orvex.Acquisition(te_s, 3.0)
    for method in separation.METHODS:
        start = orvex.separate(images, acquisition, method=method, progress=False)
        assert all(np.isfinite(getattr(start, name)).all() for name in ("water", "fat", "r2star", "fieldmap"))
    for model in fitting.MODELS:
        if n_echoes < fitting.MODELS[model].min_echoes:
            continue
        result = orvex.fit(images, acquisition, init=start, model=model, progress=False)
        assert result.water.shape == (nx, ny)
    capsys.readouterr()
