"""The regularised method's common-phase final fit (`RegularizedOptions.amplitudes`): water and fat on one
phase, no amplitudes a voxel cannot hold at low field, the default by the echo span, and uncertainty maps
that report the bound of the model used."""

from __future__ import annotations

import numpy as np
import pytest

import orvex
from orvex.core.acquisition import Acquisition, as_fat_spectrum
from orvex.methods import options
from orvex.methods.options import LutOptions, RegularizedOptions
from orvex.quality import maps as quality_maps
from orvex.quality import uncertainty
from orvex.synthetic import phantom

LOW_FIELD = Acquisition.uniform(6, first_te_s=1.5e-3, echo_spacing_s=1.5e-3, field_strength_t=0.35)
PROTOCOLS = {"3 T, 6 echoes": phantom.PROTOCOLS["3t_6echo"], "1.5 T, 3 echoes": phantom.PROTOCOLS["1.5t_3echo"],
             "0.35 T, 6 echoes": LOW_FIELD}


def _implausible(result, images) -> np.ndarray:
    """Voxels of the mask whose larger amplitude exceeds twice the largest echo magnitude."""
    return result.mask & (np.maximum(np.abs(result.water), np.abs(result.fat))
                          > 2 * np.max(np.abs(images), axis=-1))


@pytest.mark.parametrize("protocol", PROTOCOLS.values(), ids=PROTOCOLS.keys())
def test_noise_free_slice_is_recovered_on_one_phase(protocol):
    data = phantom.make_slice((48, 48), protocol=protocol, snr=np.inf)
    result = orvex.separate(data.images, protocol, options=RegularizedOptions(amplitudes="common_phase"),
                            progress=False)
    body = data.truth.mask
    # The phantom's species share their receive phase, so the model holds exactly; what remains is the
    # field map's grid and the dark-voxel borrowing at the body's edge (measured 0.035 of unit proton density
    # and 1.0 PDFF point at most, the same as the free fit).
    assert np.max(np.abs(result.water - data.truth.water)[body]) < 0.05
    assert np.max(np.abs(result.fat - data.truth.fat)[body]) < 0.05
    assert np.max(np.abs(result.pdff - data.truth.pdff)[body]) < 1.5
    cross = (result.water * np.conj(result.fat))[result.mask]
    # One phase to rounding, and never opposed: w and f are real and >= 0.
    assert np.all(np.abs(cross.imag) <= 1e-12 * np.abs(result.water[result.mask]) ** 2 + 1e-300)
    assert np.all(cross.real >= 0)


def test_low_field_slice_holds_no_amplitudes_a_voxel_cannot_hold():
    # 0.35 T, 6 echoes over 7.5 ms: the echo train spans 0.38 of a period of the main fat peak (51 Hz), so
    # the water and fat signals are nearly parallel; at SNR 30 the free fit turns noise into W and F far
    # above the echoes and nearly opposite in phase (measured 171 voxels, median 149 degrees apart), the
    # common phase leaves 24 (both amplitudes of one phase, where R2* overshoots in noise).
    data = phantom.make_slice((96, 96), protocol=LOW_FIELD, snr=30, seed=4)
    free = orvex.separate(data.images, LOW_FIELD, options=RegularizedOptions(amplitudes="free_phase"),
                          progress=False)
    common = orvex.separate(data.images, LOW_FIELD, progress=False)  # the default at this field
    free_bad, common_bad = _implausible(free, data.images), _implausible(common, data.images)
    assert np.count_nonzero(free_bad) >= 100
    assert np.median(np.abs(np.angle(free.water[free_bad] * np.conj(free.fat[free_bad]), deg=True))) > 120
    assert np.count_nonzero(common_bad) <= 50
    body = data.truth.mask
    # The PDFF is not worse for it (measured median error 3.34 against 3.42 points).
    errors = {name: np.median(np.abs(result.pdff - data.truth.pdff)[body]) for name, result in
              (("free", free), ("common", common))}
    assert errors["common"] <= errors["free"]


@pytest.mark.parametrize("protocol, expected", [
    (LOW_FIELD, "common_phase"),  # 7.5 ms x 51 Hz = 0.38 periods of the main fat peak
    (Acquisition((1.1e-3, 2.0e-3), 3.0), "common_phase"),  # two echoes at 3 T: 0.9 ms x 434 Hz = 0.39
    (phantom.PROTOCOLS["1.5t_3echo"], "free_phase"),  # 3.2 ms x 217 Hz = 0.69
    (Acquisition((2.87e-3, 6.07e-3), 1.494), "free_phase"),  # case 17's first two echoes: 0.69
    (Acquisition((2.87e-3, 6.07e-3, 9.27e-3), 1.494), "free_phase"),  # ISMRM 2012 case 17: 6.4 ms, 1.38
    (phantom.PROTOCOLS["3t_6echo"], "free_phase"),  # 5 ms x 434 Hz = 2.2 periods
])
def test_default_amplitudes_follow_the_echo_span(protocol, expected):
    spectrum = as_fat_spectrum(None)
    span_periods = ((max(protocol.te_s) - min(protocol.te_s)) * 42.58 * protocol.field_strength_t
                    * abs(spectrum.ppm[int(np.argmax(spectrum.relative_amplitudes))]))
    assert (span_periods < options.COMMON_PHASE_BELOW_FAT_PERIODS) == (expected == "common_phase")
    assert RegularizedOptions().amplitudes_of(protocol) == expected
    assert RegularizedOptions(amplitudes="free_phase").amplitudes_of(protocol) == "free_phase"
    assert LutOptions().amplitudes_of(protocol) == "free_phase"  # the table-driven method's are complex


def test_bad_amplitudes_are_refused_by_name():
    with pytest.raises(ValueError, match="`amplitudes`"):
        RegularizedOptions(amplitudes="real")
    with pytest.raises(TypeError, match="amplitudes"):
        LutOptions(amplitudes="common_phase")  # not a setting of the table-driven method


def test_uncertainty_maps_follow_the_model_used():
    data = phantom.make_slice((48, 48), protocol=LOW_FIELD, snr=30, seed=2)
    maps = {}
    for fit, bound in (("free_phase", "complex"), ("common_phase", "common_phase")):
        result = orvex.separate(data.images, LOW_FIELD, options=RegularizedOptions(amplitudes=fit), progress=False)
        given = dict(water=result.water, fat=result.fat, r2star=result.r2star, fieldmap=result.fieldmap,
                     mask=result.mask)
        # The maps `separate` reports are the bound of its own model at its maps, with the noise its model
        # leaves (2 n - 6 or 2 n - 5 degrees of freedom).
        expected = quality_maps.slice_maps(data.images, given, LOW_FIELD, data.fat_spectrum, bound)
        for name in ("pdff_sd", "r2star_sd", "fieldmap_sd"):
            np.testing.assert_array_equal(getattr(result, name), expected[name])
        maps[fit] = result
    # With the same maps and noise, a model with two real parameters fewer bounds R2* and the field map no
    # higher (the inverse of a principal block of the information matrix is at most its Schur complement's),
    # and lower where the relative phase the free model fits is correlated with them. (The PDFF's bound is
    # the same: at a common phase its gradient has no part along the relative phase.)
    result = maps["common_phase"]
    inside = result.mask
    sigma = data.noise_sigma
    common = uncertainty.cramer_rao_sd(result.water[inside], result.fat[inside], result.r2star[inside],
                                       result.fieldmap[inside], sigma, LOW_FIELD, data.fat_spectrum,
                                       "common_phase")
    free = uncertainty.cramer_rao_sd(result.water[inside], result.fat[inside], result.r2star[inside],
                                     result.fieldmap[inside], sigma, LOW_FIELD, data.fat_spectrum, "complex")
    for name in ("r2star_sd", "fieldmap_sd"):
        finite = np.isfinite(common[name]) & np.isfinite(free[name])
        assert np.all(common[name][finite] <= free[name][finite] * (1 + 1e-9))  # rounding of two inversions
        # measured: 21 % of the voxels' R2* sd and 98 % of their field-map sd lower by more than 5 %
        assert np.mean(common[name][finite] < 0.95 * free[name][finite]) > 0.1


def test_fit_refines_the_common_phase_estimate_on_its_own_model():
    # `fit(model="common_phase")` from `separate`'s maps: the same model refined per pixel (R2* and the field
    # map too), started on its amplitudes, keeps one phase. Its amplitudes are signed and its R2* unbounded,
    # so at 0.35 T it re-opens some opposed W and F (measured 143 implausible voxels against 24 at the start),
    # but half as many as the complex fit (322), with a lower PDFF error (median 3.46 against 3.66 points).
    data = phantom.make_slice((96, 96), protocol=LOW_FIELD, snr=30, seed=4)
    start = orvex.separate(data.images, LOW_FIELD, progress=False)
    refined = {model: orvex.fit(data.images, LOW_FIELD, init=start, model=model, progress=False)
               for model in ("common_phase", "complex")}
    common = refined["common_phase"]
    assert np.mean(common.status[start.mask] == orvex.fitting.CONVERGED) > 0.95
    cross = (common.water * np.conj(common.fat))[common.mask]
    assert np.all(np.abs(cross.imag) <= 1e-9 * np.abs(cross) + 1e-300)  # one phase, to the fit's rounding
    counts = {model: np.count_nonzero(_implausible(result, data.images)) for model, result in refined.items()}
    assert counts["common_phase"] <= 0.6 * counts["complex"]
    errors = {model: np.median(np.abs(result.pdff - data.truth.pdff)[data.truth.mask])
              for model, result in refined.items()}
    assert errors["common_phase"] <= errors["complex"]
    with pytest.raises(ValueError, match="echoes"):
        orvex.fit(data.images[..., :2], Acquisition(LOW_FIELD.te_s[:2], 0.35), init=start, model="common_phase")
