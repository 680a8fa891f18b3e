"""The swap-risk margins computed by the library (`orvex_swap_margins` through `orvex.quality.swap_risk.margins`),
the residual energies (`orvex_model_residuals` through `orvex.quality.swap_risk.mask_residuals`) and the
neighbourhood sums (`orvex_margin_sums`) against the numpy implementations they replaced
(swap_margins_reference) or a plain oracle, on a slice whose liver is read in its swapped explanation, and
the validation at the Python edge."""

from __future__ import annotations

import numpy as np
import pytest

from orvex.core import model

from orvex.quality import swap_risk

from orvex.synthetic import phantom
from orvex.core.acquisition import DEFAULT_FAT_SPECTRUM, Acquisition

import swap_margins_reference


def _swapped_liver(protocol: str, shape=(40, 40)):
    """Images and maps of a synthetic slice (SNR 40) whose liver is read in its opposite explanation: water
    and fat exchanged and the field map moved by the main fat peak's frequency; the slice's noise sigma."""
    data = phantom.make_slice(shape, protocol=protocol, snr=40, seed=5)
    truth, acquisition = data.truth, data.acquisition
    liver = truth.regions["liver"]
    shift = -model.fat_frequencies_hz(DEFAULT_FAT_SPECTRUM, acquisition.field_strength_t)[1]
    maps = {"water": np.where(liver, truth.fat, truth.water), "fat": np.where(liver, truth.water, truth.fat),
            "r2star": truth.r2star, "fieldmap": truth.fieldmap + np.where(liver, shift, 0.0), "mask": truth.mask}
    return data.images, maps, data.noise_sigma, acquisition, liver


# The two protocols, and echoes repeated at one time (averages), which the library once refused.
@pytest.mark.parametrize("protocol", ["1.5t_3echo", "3t_6echo", Acquisition((1.2e-3, 1.2e-3, 2.2e-3, 3.1e-3), 3.0)],
                         ids=["1.5 T, 3 echoes", "3 T, 6 echoes", "3 T, a repeated echo time"])
def test_library_margins_equal_the_numpy_reference(protocol):
    images, maps, sigma, acquisition, liver = _swapped_liver(protocol)
    mask = maps["mask"]
    arguments = (images, maps["water"], maps["fat"], maps["r2star"], maps["fieldmap"])
    copies = [np.copy(a) for a in (*arguments, mask)]
    got = swap_risk.margins(*arguments, mask, sigma, acquisition, DEFAULT_FAT_SPECTRUM, threads=2)
    for before, after in zip(copies, (*arguments, mask)):
        assert np.array_equal(before, after), "the caller's array was modified"
    assert np.all(np.isnan(got[~mask]))

    expected = swap_margins_reference.margins(*(a[mask] for a in arguments), sigma, acquisition,
                                              DEFAULT_FAT_SPECTRUM)
    got = got[mask]
    assert np.array_equal(np.isposinf(got), np.isposinf(expected))
    finite = np.isfinite(expected)
    assert np.all(np.isfinite(got[finite]))
    # Both evaluate the same residuals, with their own factorisation of the Gram matrix, summation order and
    # (in the library) a ridge of 1e-9 of its trace in the amplitudes. A residual of n_echoes samples of
    # energy E is known to ~1e-15 E; the margin divides differences of such residuals by sigma^2, and
    # E / sigma^2 is ~1e4 at SNR 40: 1e-9 absolute is a thousand times that rounding. The polish picks the
    # best of 25 trials, which rounding could flip only between trials of (nearly) equal residual, leaving
    # the margin unchanged to that order.
    np.testing.assert_allclose(got[finite], expected[finite], rtol=1e-9, atol=1e-9)
    # The fixture has both kinds of voxel: the swapped liver's data prefer the opposite reading.
    assert np.median(got[liver[mask]]) < 0 < np.median(got[~liver[mask] & finite])


@pytest.mark.parametrize("change, name", [
    (lambda a: {**a, "mask": a["mask"][:-1]}, "mask"),
    (lambda a: {**a, "fieldmap": a["fieldmap"][:, :, None]}, "fieldmap"),
    (lambda a: {**a, "images": a["images"][:, :, :2]}, "images"),
    (lambda a: {**a, "sigma": 0.0}, "sigma"),
    (lambda a: {**a, "sigma": np.nan}, "sigma"),
    (lambda a: {**a, "threads": 0}, "threads"),
], ids=["mask shape", "fieldmap shape", "echo count", "zero sigma", "NaN sigma", "no threads"])
def test_invalid_arguments_are_refused_naming_them(change, name):
    images, maps, sigma, acquisition, _ = _swapped_liver("1.5t_3echo", shape=(8, 8))
    arguments = change({"images": images, **maps, "sigma": sigma, "threads": 1})
    with pytest.raises(ValueError, match=f"`{name}`"):
        swap_risk.margins(arguments["images"], arguments["water"], arguments["fat"], arguments["r2star"],
                          arguments["fieldmap"], arguments["mask"], arguments["sigma"], acquisition,
                          DEFAULT_FAT_SPECTRUM, threads=arguments["threads"])


# Every form of the fit's view of the echoes: complex (the misfit itself), mixed (the first echo by its
# magnitude), magnitude (every echo); 3 and 6 echoes.
@pytest.mark.parametrize("protocol, fit_model", [("1.5t_3echo", "complex"), ("3t_6echo", "mixed"),
                                                 ("3t_6echo", "magnitude"), ("3t_6echo", "varpro")])
def test_library_residuals_equal_the_numpy_reference(protocol, fit_model):
    images, maps, _, acquisition, _ = _swapped_liver(protocol)
    mask = maps["mask"]
    arguments = (images, maps["water"], maps["fat"], maps["r2star"], maps["fieldmap"], mask)
    copies = [np.copy(a) for a in arguments]
    got = swap_risk.mask_residuals(*arguments, acquisition, DEFAULT_FAT_SPECTRUM, fit_model, threads=3)
    for before, after in zip(copies, arguments):
        assert np.array_equal(before, after), "the caller's array was modified"
    expected = swap_margins_reference.model_residuals(*(a[mask] for a in arguments[:5]), acquisition,
                                                      DEFAULT_FAT_SPECTRUM, fit_model)
    # Each residual is a difference of sums of n_echoes products of the size of the voxel's energy E, and
    # the two sides round their exponentials, products and sums differently: ~1e-15 E each. Relative to
    # the residual itself the difference means nothing (noise-level residuals are 1e-3 E and less), so the
    # tolerance is 1e-12 E: a thousand times that rounding, 1e-9 of the noise's share.
    energy = np.sum(np.abs(images[mask]) ** 2, axis=-1)
    for name in swap_risk.RESIDUALS:
        assert np.all(np.abs(got[name] - expected[name]) <= 1e-12 * energy), name
    assert np.array_equal(got["fit_view"], got["misfit"]) == (fit_model in ("complex", "varpro"))
    assert np.all(np.isfinite(got["other_species"]))

    # The same bits from one thread and from maps and images in any memory layout (the library is given
    # blocks of rows as the planes of their transposes).
    in_fortran_order = [np.asfortranarray(a) for a in arguments]
    again = swap_risk.mask_residuals(*in_fortran_order, acquisition, DEFAULT_FAT_SPECTRUM, fit_model, threads=1)
    for name in swap_risk.RESIDUALS:
        assert np.array_equal(again[name], got[name], equal_nan=True), name


@pytest.mark.parametrize("change, name", [
    (lambda a: {**a, "signal": a["signal"][:, :2]}, "signal"),
    (lambda a: {**a, "signal": a["signal"][0]}, "signal"),
    (lambda a: {**a, "fieldmap": a["fieldmap"][:-1]}, "fieldmap"),
    (lambda a: {**a, "fit_model": "quadratic"}, "fit_model"),
    (lambda a: {**a, "threads": 0}, "threads"),
], ids=["echo count", "one voxel without its axis", "fieldmap length", "unknown fit model", "no threads"])
def test_invalid_residual_arguments_are_refused_naming_them(change, name):
    acquisition = phantom.PROTOCOLS["1.5t_3echo"]
    n = 4
    arguments = change({"signal": np.ones((n, 3), complex), "water": np.ones(n, complex), "fat": np.zeros(n, complex),
                        "r2star": np.full(n, 30.0), "fieldmap": np.zeros(n), "fit_model": "complex", "threads": 1})
    with pytest.raises(ValueError, match=f"`{name}`"):
        swap_risk.model_residuals(arguments["signal"], arguments["water"], arguments["fat"], arguments["r2star"],
                                  arguments["fieldmap"], acquisition, DEFAULT_FAT_SPECTRUM, arguments["fit_model"],
                                  arguments["threads"])


# Masks: holes all over the image (its edges inside the neighbourhoods); a patch away from the edges (the
# voxels beyond its neighbourhoods sum nothing, +0); none.
@pytest.mark.parametrize("region", [(slice(None), slice(None)), (slice(9, 20), slice(5, 12)), (slice(0), slice(0))],
                         ids=["holes everywhere", "inner patch", "empty"])
def test_neighbourhood_sums_equal_summing_the_selected_margins(region):
    # The sums multiply each margin by its 0/1 same-piece test instead of selecting it; selecting is the
    # oracle. Margins of both signs and zeros, field maps with jumps, holes in the mask and the image edge.
    rng = np.random.default_rng(3)
    shape, r = (37, 29), swap_risk.WINDOW_RADIUS
    mask = np.zeros(shape, dtype=bool)
    mask[region] = (rng.random(shape) > 0.2)[region]
    margin = np.where(mask, np.clip(rng.normal(0, 3, shape), -swap_risk.MARGIN_CLIP, swap_risk.MARGIN_CLIP), 0.0)
    margin[rng.random(shape) > 0.9] = 0.0
    fieldmap = rng.normal(0, 20, shape) + np.where(rng.random(shape) > 0.7, 150.0, 0.0)
    padded_margin = np.pad(margin, r)
    padded_fieldmap = np.pad(np.where(mask, fieldmap, np.inf), r, constant_values=np.inf)
    expected = np.zeros(shape)
    for dx in range(-r, r + 1):
        for dy in range(-r, r + 1):
            window = (slice(r + dx, r + dx + shape[0]), slice(r + dy, r + dy + shape[1]))
            expected += np.where(np.abs(padded_fieldmap[window] - fieldmap) < 70.0, padded_margin[window], 0.0)
    for threads in (1, 3):
        evidence = swap_risk._local_evidence(margin, fieldmap, mask, 70.0, threads)
        # bit for bit, signed zeros too
        np.testing.assert_array_equal(evidence.view(np.int64), expected.view(np.int64))
