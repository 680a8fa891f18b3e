"""The swap-risk margins computed by the library (`orvex_swap_margins` through `orvex.swap_risk.margins`)
against the numpy implementation they replaced (swap_margins_reference), on a slice whose liver is read in
its swapped explanation, and the validation at the Python edge."""

from __future__ import annotations

import numpy as np
import pytest

from orvex import model, phantom, swap_risk
from orvex.acquisition import DEFAULT_FAT_SPECTRUM, Acquisition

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


# Masks: holes all over the image (its edges inside the neighbourhoods); a patch away from the edges, whose
# sums run over its bounding box widened by the radius only (the voxels beyond it sum nothing); none.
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
    evidence = swap_risk._local_evidence(margin, fieldmap, mask, 70.0)
    np.testing.assert_array_equal(evidence.view(np.int64), expected.view(np.int64))  # bit for bit, signed zeros too
