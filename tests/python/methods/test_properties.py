"""Properties of the public API under arbitrary input (hypothesis).

For random shapes (empty, one-pixel, slices and volumes), dtypes, values with NaN and infinities, 1 to 32
echoes, unsorted or repeated echo times, zero or negative field strengths and random starting maps, every
call of `orvex.separate` (both methods) and `orvex.fit` (every model) either returns maps of the right shapes
or raises a `ValueError` or `TypeError` whose message names the offending argument in backticks. It never
crashes the interpreter, never lets a library failure through as another exception, and never modifies its
inputs.

Each example has at most one deliberate fault (drawn first, so that hypothesis shrinks towards none), which
keeps valid calls, and so the paths through the library, common; unsorted and repeated echo times are not
faults but variations every example may have.
"""

from __future__ import annotations

import numpy as np
from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import orvex
from orvex.methods import fitting, separation

# Modest example counts keep the module to about half a minute; deadline off because a call's time depends
# on the drawn size and on the machine's load, not on correctness.
PROPERTY_SETTINGS = settings(max_examples=60, deadline=None,
                             suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])

IMAGE_FAULTS = ("real or integer images", "non-finite image value", "empty image", "non-positive field",
                "echo times do not match the echoes")
START_FAULTS = ("non-finite starting value", "starting map of another shape")
NON_FINITE = (np.nan, np.inf, -np.inf)
# Echo times of a few milliseconds, drawn from a small set so that repeats and unsorted orders are common.
ECHO_TIMES_S = st.sampled_from([1.2e-3, 2.2e-3, 3.1e-3, 0.0, 1.0e-3, 2.3e-3, 4.0e-3, 5.5e-3, 9.9e-3])


def faults(kinds):
    """No fault half of the time, else one of `kinds`."""
    return st.sampled_from((None,) * len(kinds) + tuple(kinds))


@st.composite
def arrays_of(draw, shape, dtype, with_hole: bool = False):
    """An array of `shape` and `dtype` with moderate finite values; with a NaN or infinity if asked."""
    kind = np.dtype(dtype).kind
    bits = np.dtype(dtype).itemsize * 8
    elements = {"c": st.complex_numbers(max_magnitude=1e4, allow_nan=False, allow_infinity=False, width=bits),
                "f": st.floats(-1e4, 1e4, width=bits), "b": st.booleans()}.get(kind, st.integers(-1000, 1000))
    array = draw(hnp.arrays(dtype, shape, elements=elements))
    if with_hole and array.size:
        array.flat[draw(st.integers(0, array.size - 1))] = draw(st.sampled_from(NON_FINITE))
    return array


@st.composite
def echo_images(draw, fault):
    n_echoes = draw(st.integers(1, 32))
    nx, ny = draw(st.integers(1, 4)), draw(st.integers(1, 4))
    if fault == "empty image":
        nx, ny = draw(st.sampled_from([(0, ny), (nx, 0), (0, 0)]))
    shape = (nx, ny, draw(st.integers(1, 2)), n_echoes) if draw(st.booleans()) else (nx, ny, n_echoes)
    dtype = draw(st.sampled_from([np.float64, np.int32] if fault == "real or integer images"
                                 else [np.complex128, np.complex64]))
    return draw(arrays_of(shape, dtype, with_hole=fault == "non-finite image value"))


@st.composite
def acquisitions(draw, n_echoes: int, fault):
    """(echo times in any order, possibly repeated; field strength; precession sense)."""
    count = n_echoes
    if fault == "echo times do not match the echoes":
        count = draw(st.integers(1, 33).filter(lambda n: n != n_echoes))
    te_s = draw(st.lists(ECHO_TIMES_S, min_size=count, max_size=count))
    fields = [0.0, -3.0] if fault == "non-positive field" else [3.0, 1.5, 7.0]
    return te_s, draw(st.sampled_from(fields)), draw(st.booleans())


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
        result = call()
    except (ValueError, TypeError) as error:
        assert "`" in str(error), f"unclear message: {error}"
        event(type(error).__name__)
        return None
    event("maps returned")
    return result


def assert_maps_shape(result, images, with_fitted_signal: bool):
    map_shape = images.shape[:-1]
    for name in ("water", "fat", "r2star", "fieldmap", "pdff", "mask"):
        assert getattr(result, name).shape == map_shape, name
    assert result.mask.dtype == bool
    if with_fitted_signal:
        assert result.fitted_signal.shape == images.shape


@PROPERTY_SETTINGS
@given(data=st.data(), method=st.sampled_from(separation.METHODS))
@example(data=(np.zeros((0, 3, 6), complex), ([1.2e-3, 2.2e-3, 3.2e-3, 4.2e-3, 5.2e-3, 6.2e-3], 3.0, True)),
         method="regularized")
@example(data=(np.ones((1, 1, 3), complex), ([1.2e-3, 2.2e-3, 3.2e-3], 3.0, True)), method="lut")
# Repeated echo times among three distinct ones once reached the library and failed there.
@example(data=(np.zeros((1, 1, 4), complex), ([0.0, 0.0, 1.0e-3, 1.2e-3], 3.0, False)), method="regularized")
def test_separate_returns_maps_or_a_clear_error_and_never_modifies_inputs(data, method):
    if isinstance(data, tuple):  # an explicit example
        images, (te_s, field, clockwise) = data
    else:
        fault = data.draw(faults(IMAGE_FAULTS))
        images = data.draw(echo_images(fault))
        te_s, field, clockwise = data.draw(acquisitions(images.shape[-1], fault))
    before = snapshot(images)
    result = call_api(lambda: orvex.separate(images, make_acquisition(te_s, field, clockwise), method=method,
                                             progress=False))
    assert_unchanged(before, [images])
    if result is not None:
        assert_maps_shape(result, images, with_fitted_signal=False)


@st.composite
def starting_maps(draw, map_shape, fault):
    """`init` for `fit`: complex or real amplitudes and real maps of the maps' shape."""
    if fault == "starting map of another shape":
        map_shape = tuple(n + 1 for n in map_shape)
    amplitude_dtype = draw(st.sampled_from([np.complex128, np.float64]))
    holed = draw(st.sampled_from(["water", "fat", "r2star", "fieldmap"])) if fault == "non-finite starting value" \
        else None
    return {name: draw(arrays_of(map_shape, amplitude_dtype if name in ("water", "fat") else np.float64,
                                 with_hole=name == holed))
            for name in ("water", "fat", "r2star", "fieldmap")}


@PROPERTY_SETTINGS
@given(data=st.data(), model=st.sampled_from(sorted(fitting.MODELS)))
def test_fit_returns_maps_or_a_clear_error_and_never_modifies_inputs(data, model):
    fault = data.draw(faults(IMAGE_FAULTS + START_FAULTS))
    images = data.draw(echo_images(fault))
    te_s, field, clockwise = data.draw(acquisitions(images.shape[-1], fault))
    init = data.draw(starting_maps(images.shape[:-1], fault))
    mask = data.draw(st.one_of(st.none(), arrays_of(images.shape[:-1], np.bool_)))
    inputs = [images, *init.values()] + ([] if mask is None else [mask])
    before = snapshot(*inputs)

    def fit():
        # Echo times and field as arguments, or an Acquisition (the only way to say counter-clockwise).
        acquisition = (te_s, field) if clockwise else (make_acquisition(te_s, field, clockwise),)
        return orvex.fit(images, *acquisition, init=init, mask=mask, model=model, progress=False)

    result = call_api(fit)
    assert_unchanged(before, inputs)
    if result is not None:
        assert_maps_shape(result, images, with_fitted_signal=True)


@PROPERTY_SETTINGS
@given(n_echoes=st.integers(3, 32), nx=st.integers(1, 3), ny=st.integers(1, 3), data=st.data())
def test_valid_noise_images_always_give_finite_maps(n_echoes, nx, ny, data):
    # Distinct, sorted echo times at 3 T, at least 0.1 ms apart as in any echo train, and finite complex
    # noise: both methods return finite maps (a valid input never yields NaN or a library failure), and
    # every model fits from them.
    te_s = sorted(1e-4 * step for step in data.draw(st.lists(st.integers(5, 200), min_size=n_echoes,
                                                             max_size=n_echoes, unique=True)))
    images = data.draw(arrays_of((nx, ny, n_echoes), np.complex128))
    acquisition = orvex.Acquisition(te_s, 3.0)
    for method in separation.METHODS:
        start = orvex.separate(images, acquisition, method=method, progress=False)
        assert all(np.isfinite(getattr(start, name)).all() for name in ("water", "fat", "r2star", "fieldmap"))
    for model in fitting.MODELS:
        if n_echoes >= fitting.MODELS[model].min_echoes:
            assert orvex.fit(images, acquisition, init=start, model=model, progress=False).water.shape == (nx, ny)
