"""Whole-image separation through `orvex.separate`: argument checks, both methods on the synthetic slice,
the frames and scales the results come in, the signal mask, and the promise that inputs are untouched."""

from __future__ import annotations

import numpy as np
import pytest
from scipy.ndimage import binary_dilation

import orvex
from orvex.app.demo import swapped_share
from orvex.core.acquisition import Acquisition, aliasing_period_hz
from orvex.core.result import StopReason
from orvex.methods import masking
from orvex.methods.masking import echo_energy_mask
from orvex.methods.options import LutOptions, RegularizedOptions
from orvex.native import binding
from orvex.synthetic import phantom

METHODS = ["regularized", "lut"]
ACQUISITION = phantom.PROTOCOLS["3t_6echo"]


@pytest.fixture(scope="module")
def slice_3t():
    return phantom.make_slice((64, 56), snr=40, seed=4)


def _images(shape=(6, 5, 6)):
    return np.ones(shape, complex)


BAD_ARGUMENTS = [
    ("no x pixels", dict(images=_images((0, 5, 6))), ValueError, "`images`"),
    ("no y pixels", dict(images=_images((6, 0, 6))), ValueError, "`images`"),
    ("no echoes", dict(images=_images((6, 5, 0))), ValueError, "`images`"),
    ("no slices", dict(images=_images((6, 5, 0, 6))), ValueError, "`images`"),
    ("real images", dict(images=np.ones((6, 5, 6))), TypeError, "`images`"),
    ("1 echo", dict(images=_images((6, 5, 1)), acquisition=Acquisition((1e-3,), 3.0)), ValueError,
     "2 distinct echo times"),
    ("2 echoes at one time", dict(images=_images((6, 5, 2)), acquisition=Acquisition((1e-3, 1e-3), 3.0)),
     ValueError, "2 distinct echo times"),
    ("repeated echo times", dict(images=_images((6, 5, 3)), acquisition=Acquisition((1e-3, 1e-3, 2e-3), 3.0)),
     ValueError, "3 distinct echo times"),
    ("echo count mismatch", dict(images=_images((6, 5, 5))), ValueError, "`acquisition`"),
    ("unknown method", dict(method="fast"), ValueError, "`method`"),
    ("workers 0", dict(workers=0), ValueError, "`workers`"),
    ("coil axis on the echoes", dict(images=_images((6, 5, 2, 6)), coil_axis=-1), ValueError, "`coil_axis`"),
    ("coil axis on x", dict(images=_images((6, 5, 2, 6)), coil_axis=0), ValueError, "`coil_axis`"),
    ("coil axis missing", dict(images=_images((6, 5, 2, 6)), coil_axis=7), ValueError, "`coil_axis`"),
    ("mask shape", dict(mask=np.ones((5, 6), bool)), ValueError, "`mask`"),
    ("options not options", dict(options={"mu": 1.0}), TypeError, "`options`"),
    ("options of the other method", dict(method="regularized", options=LutOptions()), ValueError, "`options`"),
]

# Each field of the options is checked where it is declared, when the options are made.
BAD_OPTIONS = [
    ("R2* steps 0", RegularizedOptions, dict(r2star_steps=0), ValueError, "`r2star_steps`"),
    ("R2* steps not integral", RegularizedOptions, dict(r2star_steps=20.5), TypeError, "`r2star_steps`"),
    ("R2* range reversed", RegularizedOptions, dict(r2star_range_per_s=(500.0, 0.0)),
     ValueError, "`r2star_range_per_s`"),
    ("R2* range empty", RegularizedOptions, dict(r2star_range_per_s=(100.0, 100.0)),
     ValueError, "`r2star_range_per_s`"),
    ("R2* range negative", RegularizedOptions, dict(r2star_range_per_s=(-10.0, 100.0)),
     ValueError, "`r2star_range_per_s`"),
    ("R2* range NaN", RegularizedOptions, dict(r2star_range_per_s=(0.0, np.nan)), ValueError, "`r2star_range_per_s"),
    ("R2* range one number", RegularizedOptions, dict(r2star_range_per_s=500.0), TypeError, "`r2star_range_per_s`"),
    ("threshold 1", RegularizedOptions, dict(min_echo_energy_share=1.0), ValueError, "`min_echo_energy_share`"),
    ("threshold negative", RegularizedOptions, dict(min_echo_energy_share=-0.01),
     ValueError, "`min_echo_energy_share`"),
    ("threshold NaN", RegularizedOptions, dict(min_echo_energy_share=np.nan), ValueError, "`min_echo_energy_share`"),
    ("field-map steps 0", LutOptions, dict(fieldmap_steps=0), ValueError, "`fieldmap_steps`"),
    ("field-map range reversed", LutOptions, dict(fieldmap_range_hz=(100.0, -100.0)),
     ValueError, "`fieldmap_range_hz`"),
    ("field-map range infinite", LutOptions, dict(fieldmap_range_hz=(-np.inf, 100.0)),
     ValueError, "`fieldmap_range_hz"),
    ("mu negative", LutOptions, dict(mu=-1.0), ValueError, "`mu`"),
    ("mu NaN", LutOptions, dict(mu=np.nan), ValueError, "`mu`"),
    ("factor 0", LutOptions, dict(downsample_factor=0), ValueError, "`downsample_factor`"),
    ("factor fractional", LutOptions, dict(downsample_factor=1.5), TypeError, "`downsample_factor`"),
    ("smoothness negative", RegularizedOptions, dict(smoothness_weight=-0.1), ValueError, "`smoothness_weight`"),
    ("samples above 65536", RegularizedOptions, dict(fieldmap_samples=65537), ValueError, "`fieldmap_samples`"),
    ("candidates 0", RegularizedOptions, dict(max_candidates=0), ValueError, "`max_candidates`"),
    ("candidates 9", RegularizedOptions, dict(max_candidates=9), ValueError, "`max_candidates`"),
    ("sweeps 0", RegularizedOptions, dict(max_sweeps=0), ValueError, "`max_sweeps`"),
    ("voxel size of two", RegularizedOptions, dict(voxel_size_mm=(1.0, 1.0)), ValueError, "`voxel_size_mm`"),
    ("voxel size zero", RegularizedOptions, dict(voxel_size_mm=(1.0, 0.0, 1.0)), ValueError, "`voxel_size_mm`"),
    ("labelling unknown", RegularizedOptions, dict(labelling="1d"), ValueError, "`labelling`"),
    ("fat unknown", LutOptions, dict(fat="seven_peak"), ValueError, "`fat`"),
]


@pytest.mark.parametrize("changes, exception, name", [case[1:] for case in BAD_ARGUMENTS],
                         ids=[case[0] for case in BAD_ARGUMENTS])
def test_separate_rejects_bad_arguments_naming_them(changes, exception, name):
    arguments = dict(images=_images(), acquisition=ACQUISITION)
    arguments.update(changes)
    with pytest.raises(exception, match=name):
        orvex.separate(**arguments)


@pytest.mark.parametrize("kind, fields, exception, name", [case[1:] for case in BAD_OPTIONS],
                         ids=[case[0] for case in BAD_OPTIONS])
def test_options_reject_bad_fields_naming_them(kind, fields, exception, name):
    with pytest.raises(exception, match=name):
        kind(**fields)


def test_keyword_settings_of_the_older_interface_warn_and_give_the_options_maps(slice_3t):
    images = slice_3t.images[:24, :24]
    options = LutOptions(mu=5.0, fieldmap_steps=51, min_echo_energy_share=0.01)
    expected = orvex.separate(images, slice_3t.acquisition, options=options, progress=False)
    with pytest.warns(DeprecationWarning, match="LutOptions"):
        given = orvex.separate(images, slice_3t.acquisition, method="lut", mu=5.0, fieldmap_steps=51,
                               mask_threshold=0.01, progress=False)
    for name in ("water", "fat", "r2star", "fieldmap", "mask"):
        np.testing.assert_array_equal(getattr(given, name), getattr(expected, name), err_msg=name)


@pytest.mark.parametrize("method, setting", [("regularized", dict(mu=10.0)), ("lut", dict(max_sweeps=10)),
                                             ("lut", dict(labelling="3d"))])
def test_a_keyword_setting_of_the_other_method_is_refused_naming_it(method, setting):
    with pytest.warns(DeprecationWarning), pytest.raises(ValueError, match=f"`{next(iter(setting))}`"):
        orvex.separate(_images(), ACQUISITION, method=method, **setting)


@pytest.mark.parametrize("method", METHODS)
def test_synthetic_slice_is_separated_without_swaps(slice_3t, method):
    # 3 T, 6 echoes, SNR 40, field map offset to 40-240 Hz. Tolerances are a few noise standard deviations
    # of the estimates at this SNR (the CRB of the field map is about 1 Hz, of the PDFF about 1 point), and
    # for the field map the table-driven method's grid step (10 Hz) and its smoothing across tissue edges.
    result = orvex.separate(slice_3t.images, slice_3t.acquisition, method=method)
    truth = slice_3t.truth
    body = truth.mask
    assert swapped_share(result.pdff, truth) == 0.0
    assert result.mask[body].all()
    assert np.median(np.abs(result.pdff - truth.pdff)[body]) < 2.0  # percentage points
    assert np.median(np.abs(result.fieldmap - truth.fieldmap)[body]) < 6.0  # Hz
    assert np.median(np.abs(result.r2star - truth.r2star)[body]) < 15.0  # 1/s
    assert result.water.dtype == np.complex128 and result.fitted_signal is None


def test_regularized_method_separates_three_echoes_at_1_5_t_without_swaps():
    data = phantom.make_slice((64, 56), protocol="1.5t_3echo", snr=30, seed=4)
    result = orvex.separate(data.images, data.acquisition)
    assert swapped_share(result.pdff, data.truth) == 0.0


@pytest.mark.parametrize("method", METHODS)
def test_opposite_precession_gives_the_conjugate_amplitudes_and_the_same_maps(slice_3t, method):
    # Both methods fit the conjugate of such data; the conjugation is a sign flip in both paths, so the
    # library sees identical numbers and the results agree exactly.
    clockwise = orvex.separate(slice_3t.images, ACQUISITION, method=method)
    anticlockwise_acquisition = Acquisition(ACQUISITION.te_s, ACQUISITION.field_strength_t, False)
    anticlockwise = orvex.separate(slice_3t.images.conj(), anticlockwise_acquisition, method=method)
    np.testing.assert_array_equal(anticlockwise.water, clockwise.water.conj())
    np.testing.assert_array_equal(anticlockwise.fat, clockwise.fat.conj())
    for name in ("fieldmap", "r2star", "pdff", "mask"):
        np.testing.assert_array_equal(getattr(anticlockwise, name), getattr(clockwise, name))


@pytest.mark.parametrize("method", METHODS)
def test_intensity_scale_does_not_change_the_maps(slice_3t, method):
    # Scanner intensities are arbitrary. The data are scaled by a power of two (exact) before the library
    # sees them, so a power-of-two change of scale changes the amplitudes by exactly that factor and
    # nothing else, also for tiny intensities where the table-driven method's weight constant 1e-9 would
    # otherwise dominate its residuals.
    reference = orvex.separate(slice_3t.images, ACQUISITION, method=method)
    scaled = orvex.separate(slice_3t.images * 2.0**-40, ACQUISITION, method=method)
    np.testing.assert_array_equal(scaled.water, reference.water * 2.0**-40)
    np.testing.assert_array_equal(scaled.fat, reference.fat * 2.0**-40)
    for name in ("fieldmap", "r2star", "mask"):
        np.testing.assert_array_equal(getattr(scaled, name), getattr(reference, name))


def test_the_masks_keep_tissue_whose_first_echo_cancels():
    # At 3 T the first echo (1.2 ms) has water and fat nearly opposed: the bone marrow (55 % fat) falls to
    # about 1 % of the largest first-echo magnitude, below any useful first-echo threshold. The mask uses
    # the energy of all echoes and keeps it; air is rejected at this SNR except the few rings of voxels
    # beside the body that the mask's rim keeps (noise_mask: at most RIM_VOXELS out).
    data = phantom.make_slice((64, 56), snr=200, seed=1)
    marrow = data.truth.regions["bone marrow"]
    first_echo = np.abs(data.images[:, :, 0])
    assert np.median(first_echo[marrow]) < 0.05 * first_echo.max()
    ring = binary_dilation(data.truth.mask, np.ones((3, 3), bool), iterations=masking.RIM_VOXELS)
    for method in METHODS:
        result = orvex.separate(data.images, data.acquisition, method=method)
        assert result.mask[data.truth.mask].all() and not result.mask[~ring].any()
    echo_energy = np.sqrt(np.sum(np.abs(data.images) ** 2, axis=-1))
    assert echo_energy_mask(echo_energy, 0.02)[marrow].all()  # a cut by all echoes' energy keeps it


@pytest.mark.parametrize("method", METHODS)
def test_pixels_outside_the_callers_mask_are_background(slice_3t, method):
    mask = slice_3t.truth.mask.copy()
    mask[:, : mask.shape[1] // 2] = False
    result = orvex.separate(slice_3t.images, ACQUISITION, method=method, mask=mask)
    np.testing.assert_array_equal(result.mask, mask)
    for name in ("water", "fat", "r2star", "fieldmap", "pdff"):
        assert np.all(getattr(result, name)[~mask] == 0), name


@pytest.mark.parametrize("method", METHODS)
def test_inputs_are_never_modified(slice_3t, method):
    images = np.array(slice_3t.images)
    mask = np.array(slice_3t.truth.mask)
    copies = (images.copy(), mask.copy())
    for array in (images, mask):
        array.setflags(write=False)
    anticlockwise = Acquisition(ACQUISITION.te_s, 3.0, precession_clockwise=False)  # the conjugating path
    result = orvex.separate(images, anticlockwise, method=method, mask=mask)
    np.testing.assert_array_equal(images, copies[0])
    np.testing.assert_array_equal(mask, copies[1])
    assert not any(np.shares_memory(result.water, array) for array in (images, mask))


@pytest.mark.parametrize("method", METHODS)
def test_an_empty_slice_is_all_background(method):
    result = orvex.separate(np.zeros((8, 7, 6), complex), ACQUISITION, method=method)
    assert not result.mask.any()
    for name in ("water", "fat", "r2star", "fieldmap", "pdff"):
        assert np.all(getattr(result, name) == 0), name


def test_table_driven_grid_spans_one_aliasing_period_around_zero(monkeypatch, slice_3t):
    # The default field-map grid is derived from the echo spacing: [-P/2, P/2], P = 1 / dTE.
    seen = {}
    real_call = binding.call

    def spy(name, *records, **named):
        if name == "orvex_separate_lut":
            algo = records[1]
            seen.update(fm=(algo.fm_grid_min, algo.fm_grid_max, algo.fm_grid_n),
                        r2=(algo.r2_grid_min, algo.r2_grid_max, algo.r2_grid_n), mu=algo.mu,
                        factor=algo.downsample_factor)
        return real_call(name, *records, **named)

    monkeypatch.setattr(binding, "call", spy)
    orvex.separate(slice_3t.images[:16, :16], ACQUISITION, method="lut")
    assert aliasing_period_hz(ACQUISITION.te_s) == pytest.approx(1000.0)  # 1 ms spacing
    assert seen == {"fm": (pytest.approx(-500.0), pytest.approx(500.0), 101), "r2": (0.0, 500.0, 21), "mu": 10.0,
                    "factor": 1}


# How each whole-image call ended: one summary per library call, in slice order.
@pytest.mark.parametrize("options, stages", [
    (RegularizedOptions(), {"labelling_stop": (StopReason.CONVERGED, StopReason.ITERATION_CAP)}),
    (LutOptions(), {"coupling_stop": (StopReason.CONVERGED, StopReason.ITERATION_CAP)}),
], ids=["regularized", "lut"])
def test_each_slice_carries_the_summary_of_its_solve(slice_3t, options, stages):
    result = orvex.separate(slice_3t.images, slice_3t.acquisition, options=options, progress=False)
    [summary] = result.solve
    assert summary.voxels_solved == np.count_nonzero(result.mask) and summary.voxels_refused == 0
    for stage, reasons in stages.items():
        assert getattr(summary, stage) in reasons
    other = "coupling_stop" if "labelling_stop" in stages else "labelling_stop"
    assert getattr(summary, other) is StopReason.NOT_RUN
    if isinstance(options, RegularizedOptions):
        assert summary.labelling_sweeps >= 1
        assert summary.labelling_energy_final <= summary.labelling_energy_initial
    else:
        assert summary.coupling_iterations >= 1 and 0.0 <= summary.coupling_relative_residual < 1.0


def test_a_labelling_stopped_by_its_sweep_cap_says_so(slice_3t):
    # The labelling stops once it has settled over several sweeps in a row: one sweep can never show that.
    result = orvex.separate(slice_3t.images, slice_3t.acquisition, options=RegularizedOptions(max_sweeps=1),
                            progress=False)
    [summary] = result.solve
    assert summary.labelling_stop is StopReason.ITERATION_CAP and summary.labelling_sweeps == 1


def test_a_volume_labelling_stops_once_settled_and_says_converged():
    # Four slices labelled together settle in tens of sweeps, far below the cap of 200.
    slices = [phantom.make_slice((48, 40), snr=30, seed=z) for z in range(4)]
    images = np.stack([data.images for data in slices], axis=2)
    [summary] = orvex.separate(images, slices[0].acquisition, progress=False).solve
    assert summary.labelling_stop is StopReason.CONVERGED
    assert 3 <= summary.labelling_sweeps <= 40


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("n_slices", [1, 3])
def test_single_precision_images_give_the_maps_of_their_double_precision_copy(slice_3t, method, n_slices):
    # complex64 images are read in their own precision, block by block, into the library's double stacks,
    # which then hold exactly the doubles of their complex128 copy: the maps agree to the last rounding
    # (1e-9 PDFF points, Hz and 1/s: far below any physical difference; in practice they are equal).
    images = np.stack([slice_3t.images[:40, :32]] * n_slices, axis=2)[:, :, 0 if n_slices == 1 else slice(None)]
    single = images.astype(np.complex64)
    results = [orvex.separate(data, slice_3t.acquisition, method=method, progress=False)
               for data in (single, single.astype(np.complex128))]
    for name in ("pdff", "fieldmap", "r2star", "pdff_sd", "swap_risk"):
        np.testing.assert_allclose(getattr(results[0], name), getattr(results[1], name), rtol=0, atol=1e-9,
                                   err_msg=name)
    np.testing.assert_array_equal(results[0].mask, results[1].mask)


@pytest.mark.parametrize("labelling, calls", [("2d", 3), ("3d", 1)])
def test_a_volume_has_one_summary_per_library_call(slice_3t, labelling, calls):
    images = np.stack([slice_3t.images[:24, :20]] * 3, axis=2)
    result = orvex.separate(images, slice_3t.acquisition, options=RegularizedOptions(labelling=labelling),
                            progress=False)
    assert len(result.solve) == calls
    assert sum(summary.voxels_solved for summary in result.solve) == np.count_nonzero(result.mask)
