"""Two echoes: `separate` recovers the fat fraction on synthetic slices of several echo pairs, does not swap
the body of a low-SNR slice, leaves the two-echo hard cases unswapped, its result says that R2* is not
estimable, its PDFF sd is the spread of repeated noise draws, `fit` refuses two echoes with the reason, and
the command line separates a two-echo file."""

from __future__ import annotations

import dataclasses
import json

import numpy as np
import pytest

import orvex
from orvex import RegularizedOptions, io
from orvex.app import cli
from orvex.core.model import echo_signal
from orvex.core.acquisition import DEFAULT_FAT_SPECTRUM
from orvex.quality.summary import summary
from orvex.synthetic import hard_cases, phantom

PAIRS = {  # echo times (s), field (T)
    "1.5 T flexible 2.87 / 6.07 ms": ((2.87e-3, 6.07e-3), 1.5),
    "1.5 T flexible 1.744 / 4.820 ms": ((1.744e-3, 4.820e-3), 1.5),
    "1.5 T opposed / in phase 2.3 / 4.6 ms": ((2.3e-3, 4.6e-3), 1.5),
    "3 T opposed / in phase 1.2 / 2.4 ms": ((1.2e-3, 2.4e-3), 3.0),
    "3 T flexible 1.1 / 2.0 ms": ((1.1e-3, 2.0e-3), 3.0),
}


@pytest.mark.parametrize("pair", PAIRS)
def test_synthetic_slice_round_trip(pair):
    te, field = PAIRS[pair]
    acquisition = orvex.Acquisition(te, field, True)
    data = phantom.make_slice((96, 96), protocol=acquisition, snr=30, seed=3)
    result = orvex.separate(data.images, acquisition)
    # The iron-loaded spleen (R2* 250 1/s) lies outside the R2* that one held value can stand for (the
    # other tissues hold 35 to 90 1/s): its decay reads as fat, a limit of two echoes stated in the docs.
    tissue = data.truth.mask & ~data.truth.regions["spleen (iron)"]
    error = np.abs(result.pdff - data.truth.pdff)[tissue]
    # Measured median 2.0 to 5.0 points over these pairs (docs/accuracy.md); 6 points leaves room for the
    # noise draw, while a swapped or R2*-biased slice is off by tens of points.
    assert np.median(error) < 6.0
    assert np.mean(error > 40) < 0.005


def test_low_snr_slice_is_not_swapped_as_a_whole():
    # 2.87 / 6.07 ms at 1.5 T, SNR 12: each voxel's two solutions carry field maps with noise of tens of
    # hertz, under which a smooth field of the wrong solution over the whole body is the cheaper labelling
    # at full resolution (73 % of the tissue swapped before the labelling was guided by the image at half
    # resolution). Measured over six noise draws: median error 11.7 to 12.3 points, 5.4 to 7.0 % of the tissue
    # off by more than 40 points (single voxels and small patches of noise, not a region). The bounds leave
    # room for the draw and fail on a whole-body swap by a wide margin.
    acquisition = orvex.Acquisition((2.87e-3, 6.07e-3), 1.5, True)
    data = phantom.make_slice((128, 128), protocol=acquisition, snr=12, seed=3)
    result = orvex.separate(data.images, acquisition)
    tissue = data.truth.mask & ~data.truth.regions["spleen (iron)"]
    assert np.median(np.abs(result.pdff - data.truth.pdff)[tissue]) < 16.0
    assert hard_cases.swapped_share(result.pdff, dataclasses.replace(data.truth, mask=tissue)) < 0.12


@pytest.mark.parametrize("index", range(len(hard_cases.two_echo_cases((48, 48)))))
def test_two_echo_hard_cases_are_not_swapped(index):
    case = hard_cases.two_echo_cases()[index]
    result = orvex.separate(case.images, case.acquisition)
    assert hard_cases.swapped_share(result.pdff, case.truth) == 0.0
    # Voxel by voxel (no smoothness) the choice between two exact solutions swaps a large share.
    alone = orvex.separate(case.images, case.acquisition, options=RegularizedOptions(smoothness_weight=0.0))
    assert hard_cases.swapped_share(alone.pdff, case.truth) > 0.2


@pytest.fixture(scope="module")
def two_echo_slice():
    acquisition = orvex.Acquisition((2.87e-3, 6.07e-3), 1.5, True)
    return phantom.make_slice((48, 48), protocol=acquisition, snr=40, seed=1)


def test_result_says_r2star_is_not_estimable(two_echo_slice):
    data = two_echo_slice
    result = orvex.separate(data.images, data.acquisition)
    assert np.all(np.isnan(result.r2star)) and np.all(np.isnan(result.r2star_sd))
    assert np.all(np.isnan(result.swap_risk))
    assert np.all(np.isfinite(result.pdff_sd[result.mask & data.truth.mask]))
    (note,) = result.notes
    assert "R2* is not estimable" in note and "smoothest" in note
    held = orvex.separate(data.images, data.acquisition, options=RegularizedOptions(fixed_r2star_per_s=42.0))
    assert "held at 42 1/s, as given" in held.notes[0]
    assert summary(held)["notes"] == list(held.notes)


@pytest.mark.parametrize("call, message", [
    (lambda d: orvex.fit(d.images, d.acquisition, init=orvex.separate(d.images, d.acquisition)),
     "2 echoes; model .complex. needs at least 3: two echoes are four real data, which cannot determine the "
     "six parameters"),
    (lambda d: orvex.separate(d.images, d.acquisition, method="lut"), "method 'lut' needs at least 3 echoes"),
    (lambda d: RegularizedOptions(fixed_r2star_per_s=-1.0), "fixed_r2star_per_s"),
    (lambda d: orvex.separate(d.images, orvex.Acquisition((0.0, 5e-324), 1.5, True)), "too close"),
    (lambda d: orvex.separate(phantom.make_slice((16, 16)).images, phantom.PROTOCOLS["3t_6echo"],
                              options=RegularizedOptions(fixed_r2star_per_s=30.0)), "read with two echoes only"),
])
def test_refusals_say_why(two_echo_slice, call, message):
    with pytest.raises(ValueError, match=message):
        call(two_echo_slice)


def test_pdff_sd_bounds_the_spread_of_noise_draws():
    # Pure water, 30 % fat and pure fat side by side (the boundaries fix the choice between the two
    # solutions; a slice of one tissue alone leaves it to chance), SNR 40, 40 noise draws. The reported sd
    # is what a voxel's own two echoes determine (the dual-echo model's bound); the delivered fraction
    # varies less because its field map is drawn towards the neighbourhood's: measured 0.37 of the bound
    # at the 30 % voxels (docs/accuracy.md). 40 draws give the spread to about +-11 %, so the ratio must lie
    # between 0.25 and 1.
    acquisition = orvex.Acquisition((2.87e-3, 6.07e-3), 1.5, True)
    x = np.linspace(-1, 1, 30)[:, None] * np.ones((30, 20))
    eta = np.where(x < -0.33, 0.0, np.where(x > 0.33, 1.0, 0.3))
    clean = echo_signal((1 - eta) * np.exp(0.3j), eta * np.exp(0.3j), 40.0, 20.0 + 15 * x, acquisition,
                        DEFAULT_FAT_SPECTRUM)
    padded = np.zeros((50, 40, 2), complex)  # noise-only background, from which the noise level is estimated
    padded[10:40, 10:30] = clean
    rng = np.random.default_rng(7)
    draws, reported = [], []
    for _ in range(40):
        noise = rng.standard_normal(padded.shape) + 1j * rng.standard_normal(padded.shape)
        result = orvex.separate(padded + noise / 40, acquisition, options=RegularizedOptions(fixed_r2star_per_s=40.0))
        draws.append(result.pdff[22:28, 12:28])
        reported.append(result.pdff_sd[22:28, 12:28])
    assert abs(np.mean(draws) - 30.0) < 1.0  # no swap in any draw
    ratio = np.std(draws, axis=0) / np.median(reported, axis=0)
    assert 0.25 < np.median(ratio) < 1.0


def test_command_line_separates_a_two_echo_file(tmp_path, capsys):
    acquisition = orvex.Acquisition((1.744e-3, 4.820e-3), 1.5, True)
    data = phantom.make_slice((24, 24), protocol=acquisition, snr=40, seed=2)
    source = io.Dataset(data.images[:, :, None, :], acquisition).save_npz(tmp_path / "two.npz")
    out = tmp_path / "out"
    assert cli.main(["separate", str(source), "-o", str(out), "--no-progress", "--no-plot", "--format", "npz"]) == 0
    printed = capsys.readouterr().out
    assert "R2* is not estimable" in printed
    manifest = json.loads((out / "orvex-result.json").read_text())
    assert "R2* is not estimable" in manifest["quality"]["notes"][0]
    maps = np.load(out / "maps.npz")
    assert np.all(np.isnan(maps["r2star"]))
    swapped = hard_cases.swapped_share(maps["pdff"][:, :, 0] if maps["pdff"].ndim == 3 else maps["pdff"], data.truth)
    assert swapped == 0.0
    assert cli.main(["separate", str(source), "-o", str(tmp_path / "held"), "--no-progress", "--no-plot",
                     "--fixed-r2star", "30"]) == 0
    assert "held at 30 1/s, as given" in capsys.readouterr().out
