"""The maps that say when a result may be wrong: the precession sense decided from the data, the noise sd
maps (Cramer-Rao bound at the estimate) and the swap-risk map, on synthetic slices with known truth."""

from __future__ import annotations

import logging

import numpy as np
import pytest

import orvex
from orvex.core import model
from orvex.native import binding
from orvex.quality import noise, precession, summary, swap_risk, uncertainty
from orvex.synthetic import phantom

from conftest import fit_from_truth
from orvex.core.acquisition import DEFAULT_FAT_SPECTRUM, Acquisition
from shared_data import CASE_17  # a real 3-echo case

ACQUISITIONS = {
    "3 T, 6 echoes": phantom.PROTOCOLS["3t_6echo"],
    # 1.6 ms spacing at 1.5 T samples the main fat peak (-217 Hz) at about 125 degrees per echo
    "1.5 T, 6 echoes": Acquisition.uniform(6, first_te_s=1.6e-3, echo_spacing_s=1.6e-3, field_strength_t=1.5),
}


def _slice(acquisition, clockwise=True, snr=40.0, fat_scale=1.0, shape=(48, 48), seed=2):
    """Images of the synthetic slice delivered in the given sense, with (1 - fat_scale) of the fat turned
    into water (fat_scale 0: water only)."""
    truth = phantom.make_slice(shape, protocol=acquisition, snr=np.inf).truth
    water, fat = truth.water + (1 - fat_scale) * truth.fat, fat_scale * truth.fat
    images = model.echo_signal(water, fat, truth.r2star, truth.fieldmap, acquisition, DEFAULT_FAT_SPECTRUM)
    rng = np.random.default_rng(seed)
    images = images + (rng.standard_normal(images.shape) + 1j * rng.standard_normal(images.shape)) / snr
    return (images if clockwise else images.conj()), truth


# ----------------------------------------------------------------------------------------------------------
# Precession sense


@pytest.mark.parametrize("clockwise", [True, False], ids=["as given", "conjugated"])
@pytest.mark.parametrize("name", ACQUISITIONS)
def test_auto_sense_is_decided_from_the_data_and_fat_reads_as_fat(name, clockwise):
    acquisition = ACQUISITIONS[name]
    images, truth = _slice(acquisition, clockwise)
    # echo times as a plain sequence state no sense: "auto"
    result = orvex.separate(images, list(acquisition.te_s), acquisition.field_strength_t, progress=False)
    assert result.precession.decided_by_data and result.precession_clockwise is clockwise
    assert result.precession.requested == "auto"
    subcutaneous = truth.regions["subcutaneous fat"] & result.mask
    assert np.median(result.pdff[subcutaneous]) > 80  # 92 % fat; a wrong sense reads it as water


@pytest.mark.parametrize("case, make", [
    ("water only", lambda: _slice(ACQUISITIONS["3 T, 6 echoes"], clockwise=False, fat_scale=0.0)),
    ("noise-dominated", lambda: _slice(ACQUISITIONS["3 T, 6 echoes"], clockwise=False, snr=4.0)),
    ("3 echoes", lambda: _slice(phantom.PROTOCOLS["1.5t_3echo"], clockwise=False, snr=100.0)),
])
def test_unclear_evidence_keeps_the_data_as_given_and_says_so(case, make):
    images, _ = make()
    acquisition = ACQUISITIONS["3 T, 6 echoes"] if images.shape[-1] == 6 else phantom.PROTOCOLS["1.5t_3echo"]
    automatic = Acquisition(acquisition.te_s, acquisition.field_strength_t, "auto")
    result = orvex.separate(images, automatic, progress=False)
    assert not result.precession.decided_by_data and result.precession_clockwise is True
    assert "not clear from the data" in result.precession.note


def test_stated_sense_is_kept_with_a_warning_when_the_data_contradict_it(caplog):
    acquisition = ACQUISITIONS["3 T, 6 echoes"]
    images, _ = _slice(acquisition, clockwise=False)
    with caplog.at_level(logging.WARNING, logger="orvex.precession"):
        result = orvex.separate(images, acquisition, progress=False)  # states clockwise
    assert result.precession_clockwise is True and result.precession.contradicted
    assert any("the data favour counterclockwise" in record.getMessage() for record in caplog.records)
    assert "in a sense the data contradict" in summary.summary_lines(result)[1]  # the QC line says so
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="orvex.precession"):
        agreeing = orvex.fit(images.conj(), acquisition, init=result, model="varpro", progress=False)
    assert not agreeing.precession.contradicted and not caplog.records


@pytest.mark.parametrize("stated_by, snr, overruled", [("file", 1000.0, True), ("user", 1000.0, False),
                                                     ("file", 40.0, False)],
                         ids=["a file's statement, overwhelming evidence", "the user's statement",
                              "a file's statement, clear but not overwhelming evidence"])
def test_a_file_statement_is_overruled_only_by_overwhelming_evidence(caplog, stated_by, snr, overruled):
    acquisition = ACQUISITIONS["3 T, 6 echoes"]
    images, truth = _slice(acquisition, clockwise=False, snr=snr)
    stated = Acquisition(acquisition.te_s, acquisition.field_strength_t, True,
                         precession_from_file=stated_by == "file")
    with caplog.at_level(logging.WARNING, logger="orvex.precession"):
        result = orvex.separate(images, stated, progress=False)
    decision = result.precession
    odds = decision.residual_ratio  # R_given / R_conj: the data were delivered conjugated
    assert decision.contradicted and len(caplog.records) == 1  # warned in every case
    assert (odds >= precession.OVERRIDE_RATIO) == (snr == 1000.0)  # the cases are what they claim
    assert result.precession_clockwise is (not overruled) and decision.overridden is overruled
    assert decision.as_record()["overridden"] is overruled
    assert f"data favour counterclockwise {odds:.3g}:1" in decision.note
    # In the wrong sense the fat peaks sit on the wrong side of water: the 45 % insert reads as about 25 %.
    insert = truth.regions["liver insert 45%"] & result.mask
    assert bool(abs(np.median(result.pdff[insert]) - 45.0) < 3.0) is overruled  # percentage points



@pytest.mark.skipif(not CASE_17.exists(), reason="the ISMRM 2012 case 17 is not beside the project")
@pytest.mark.parametrize("forced", [False, True], ids=["stated by the file", "forced on the command line"])
def test_case_17_with_a_contradicted_sense_in_its_file(tmp_path, capsys, forced):
    import json

    import scipy.io

    from orvex import io
    from orvex.app import cli

    contents = scipy.io.loadmat(CASE_17)
    case = contents["imDataParams"]
    case[0, 0]["PrecessionIsClockwise"] = np.array([[0.0]])  # the file now states the wrong sense
    scipy.io.savemat(tmp_path / "case17.mat", {"imDataParams": case})
    out = tmp_path / "out"
    command = ["separate", str(tmp_path / "case17.mat"), "-o", str(out), "--no-progress"]
    assert cli.main(command + (["--precession", "counterclockwise"] if forced else [])) == 0
    printed = capsys.readouterr().out
    result, _ = io.read_result(out)
    reference, scored = case[0, 0]["ref"], case[0, 0]["eval_mask"] > 0
    score = 10000 * np.mean(np.abs(result.pdff[scored] / 100 - reference[scored]) < 0.1)
    manifest = json.loads((out / io.MANIFEST_NAME).read_text())["quality"]["precession"]
    assert manifest["contradicted"] and manifest["overridden"] is not forced
    assert "data favour clockwise" in manifest["note"] and manifest["note"] in printed
    if forced:  # the user's word stands, and the summary does not call the swapped maps safe
        assert score < 2000 and "in a sense the data contradict" in printed
    else:
        assert score >= 9800 and manifest["clockwise"] is True and "in a sense the data contradict" not in printed


def test_slices_of_a_volume_give_the_evidence_of_their_voxels_taken_together():
    """The sense detector samples the bright voxels of several slices without joining them into one array;
    the sample (and so the evidence) must be that of the joined voxels, whatever the slices' memory order."""
    acquisition = ACQUISITIONS["3 T, 6 echoes"]
    slices = [_slice(acquisition, clockwise=False, seed=seed, shape=(40, 36))[0] for seed in range(3)]
    slices[1] = np.asfortranarray(slices[1])
    joined = np.concatenate([s.reshape(-1, s.shape[-1]) for s in slices])
    assert precession.evidence(slices, acquisition, DEFAULT_FAT_SPECTRUM) == precession.evidence(
        joined, acquisition, DEFAULT_FAT_SPECTRUM)


@pytest.mark.skipif(not CASE_17.exists(), reason="the real case is not in this clone")
@pytest.mark.parametrize("conjugated", [False, True])
def test_real_three_echo_case_decides_its_sense_from_the_data(conjugated):
    from orvex import io
    from orvex.methods import sense, volumes

    dataset = io.read(CASE_17, precession_clockwise="auto")
    images = dataset.images.conj() if conjugated else dataset.images
    _, decision = sense.resolve(volumes.echo_volume(images, dataset.coil_axis), dataset.acquisition,
                                DEFAULT_FAT_SPECTRUM)
    assert decision.decided_by_data and decision.clockwise is not conjugated


# ----------------------------------------------------------------------------------------------------------
# Uncertainty


# Each form of the fit as parameters theta -> (water, fat, r2star, fieldmap), and the real data it sees of
# the echoes S; the columns of R2* and of the field map in theta (None: not fitted). Independent of
# `uncertainty`: the bound below comes from central differences of `model.echo_signal`.
_REAL_PHASE = 0.4  # the common phase of the real-amplitude models' test voxels
BOUND_CASES = {
    "complex": (lambda p: (p[0] + 1j * p[1], p[2] + 1j * p[3], p[4], p[5]),
                lambda s: np.concatenate([s.real, s.imag]), 4, 5),
    "mixed": (lambda p: (p[0] * np.exp(1j * p[2]), p[1] * np.exp(1j * p[2]), p[3], p[4]),
              lambda s: np.concatenate([np.abs(s[:1]), s[1:].real, s[1:].imag]), 3, 4),
    "magnitude": (lambda p: (p[0] * np.exp(1j * _REAL_PHASE), p[1] * np.exp(1j * _REAL_PHASE), p[2], 75.0),
                  np.abs, 2, None),
}


def _parameters(model_name, water, fat, r2star, fieldmap):
    if model_name == "complex":
        return np.array([water.real, water.imag, fat.real, fat.imag, r2star, fieldmap])
    w, f = (water * np.exp(-1j * _REAL_PHASE)).real, (fat * np.exp(-1j * _REAL_PHASE)).real
    return np.array([w, f, _REAL_PHASE, r2star, fieldmap] if model_name == "mixed" else [w, f, r2star])


@pytest.mark.parametrize("model_name", BOUND_CASES)
def test_cramer_rao_sd_matches_the_bound_from_a_numerical_jacobian(model_name):
    acquisition = ACQUISITIONS["1.5 T, 6 echoes"]
    maps_of, view, r2star_column, fieldmap_column = BOUND_CASES[model_name]
    if model_name == "complex":
        water = np.array([0.9 * np.exp(0.3j), 0.2 * np.exp(-1j), 0.05j])
        fat = np.array([0.1 * np.exp(0.3j), 0.7 * np.exp(-1j), 0.6])
    else:  # real amplitudes on one common phase
        water = np.array([0.9, 0.2, 0.45]) * np.exp(1j * _REAL_PHASE)
        fat = np.array([0.1, 0.7, 0.5]) * np.exp(1j * _REAL_PHASE)
    r2star, fieldmap, sigma = np.array([40.0, 90.0, 250.0]), np.array([-30.0, 120.0, 75.0]), 0.02
    reported = uncertainty.cramer_rao_sd(water, fat, r2star, fieldmap, sigma, acquisition, DEFAULT_FAT_SPECTRUM,
                                         model=model_name)
    for v in range(3):
        theta = _parameters(model_name, water[v], fat[v], r2star[v], fieldmap[v])
        eye = np.eye(theta.size)

        def data(p):
            return view(model.echo_signal(*maps_of(p), acquisition, DEFAULT_FAT_SPECTRUM))

        def pdff(p):
            w, f, _, _ = maps_of(p)
            return orvex.pdff_percent(w, f)

        steps = 1e-6 * np.maximum(np.abs(theta), 1.0)
        jacobian = np.array([(data(theta + h * e) - data(theta - h * e)) / (2 * h) for h, e in zip(steps, eye)]).T
        covariance = np.linalg.inv(jacobian.T @ jacobian) * sigma ** 2
        gradient = np.array([(pdff(theta + h * e) - pdff(theta - h * e)) / (2 * h) for h, e in zip(steps, eye)])
        # central differences of smooth functions: relative 1e-6 of the step's square, far below 1e-5
        assert reported["r2star_sd"][v] == pytest.approx(np.sqrt(covariance[r2star_column, r2star_column]), rel=1e-5)
        if fieldmap_column is None:
            assert np.isnan(reported["fieldmap_sd"][v])
        else:
            assert reported["fieldmap_sd"][v] == pytest.approx(np.sqrt(covariance[fieldmap_column, fieldmap_column]),
                                                               rel=1e-5)
        assert reported["pdff_sd"][v] == pytest.approx(np.sqrt(gradient @ covariance @ gradient), rel=1e-5)


@pytest.mark.parametrize("protocol, source", [("3t_6echo", "residual"), ("1.5t_3echo", "background")])
def test_noise_sigma_is_estimated_from_the_data(protocol, source):
    data = phantom.make_slice((64, 64), protocol=protocol, snr=20, seed=4)
    truth = data.truth
    fitted = fit_from_truth(data).fitted_signal
    energies = uncertainty.residual_energy(data.images[truth.mask], fitted[truth.mask])
    degrees = uncertainty.BOUND_MODELS["complex"].residual_degrees(data.acquisition.n_echoes)
    sigma, found = noise.noise_sigma(data.images, truth.mask, energies, degrees)
    assert found == source
    # a median over about 2000 voxels: a few percent of spread; the chi-square median approximation 0.5 %
    assert sigma == pytest.approx(data.noise_sigma, rel=0.08)


# The maps each form of the fit estimates, and the band of reported / empirical sd that it must meet. The
# magnitude fit's PDFF gets a wider band: magnitudes barely tell f from 1 - f, and near that ambiguity the
# bound (for an unbiased estimator) exceeds the spread of a fit that its start holds on one side; measured
# 1.14 to 1.17 over the interior voxels, so the bound errs on the safe side there.
MONTE_CARLO_MODELS = {"complex": {"pdff": 0.15, "r2star": 0.15, "fieldmap": 0.15},
                      "varpro": {"pdff": 0.15, "r2star": 0.15, "fieldmap": 0.15},
                      "mixed": {"pdff": 0.15, "r2star": 0.15, "fieldmap": 0.15},
                      "common_phase": {"pdff": 0.15, "r2star": 0.15, "fieldmap": 0.15},
                      "magnitude": {"pdff": 0.25, "r2star": 0.15}}


@pytest.mark.parametrize("snr", [10, 100])
def test_reported_sd_matches_the_spread_over_noise_draws(snr):
    """Monte Carlo: fit the same slice with 30 noise draws from the true maps; the reported sd (root mean
    square over draws) over the empirical spread of the estimates, pooled over the tissue voxels whose fat
    fraction is away from the 0 and 100 % limits (where the estimate is clipped and spreads less)."""
    draws, shape = 30, (32, 32)
    estimates = {model_name: {name: [] for name in names} for model_name, names in MONTE_CARLO_MODELS.items()}
    reported = {model_name: {name: [] for name in names} for model_name, names in MONTE_CARLO_MODELS.items()}
    for seed in range(draws):
        data = phantom.make_slice(shape, snr=snr, seed=100 + seed)
        truth = data.truth
        for model_name in estimates:
            result = fit_from_truth(data, model=model_name)
            for name in estimates[model_name]:
                estimates[model_name][name].append(getattr(result, name))
                reported[model_name][name].append(getattr(result, f"{name}_sd"))
            if "fieldmap" not in estimates[model_name]:  # not fitted: no sd to report
                assert np.isnan(result.fieldmap_sd).all()
    interior = truth.mask & (truth.pdff >= 10) & (truth.pdff <= 95)
    for model_name, bands in MONTE_CARLO_MODELS.items():
        for name, band in bands.items():
            voxels = interior if name == "pdff" else truth.mask
            empirical = np.std(np.array(estimates[model_name][name])[:, voxels], axis=0, ddof=1)
            predicted = np.array(reported[model_name][name])[:, voxels]
            ratio = np.sqrt(np.mean(predicted ** 2)) / np.sqrt(np.mean(empirical ** 2))
            # 30 draws over a few hundred voxels: the pooled spread is known to about 2 %
            assert 0.85 <= ratio <= 1 + band, (model_name, name, ratio)


# ----------------------------------------------------------------------------------------------------------
# Swap risk


def test_swapped_region_is_flagged_and_correct_tissue_is_not():
    """The liver (6 % fat) of a 3-echo 1.5 T slice pushed into its fat-dominant explanation: its field map
    moved by the main fat peak's frequency (+217 Hz) and water and fat exchanged, then refined locally."""
    data = phantom.make_slice((64, 64), protocol="1.5t_3echo", snr=40, seed=5)
    truth, acquisition = data.truth, data.acquisition
    liver = truth.regions["liver"]
    shift = -model.fat_frequencies_hz(DEFAULT_FAT_SPECTRUM, acquisition.field_strength_t)[1]
    init = {"water": np.where(liver, truth.fat, truth.water), "fat": np.where(liver, truth.water, truth.fat),
            "r2star": truth.r2star, "fieldmap": truth.fieldmap + np.where(liver, shift, 0.0)}
    result = orvex.fit(data.images, acquisition, init=init, mask=truth.mask, model="varpro", progress=False)
    swapped = truth.mask & (np.abs(result.pdff - truth.pdff) > 40)
    correct = truth.mask & ~swapped
    assert np.count_nonzero(swapped & liver) > 0.9 * np.count_nonzero(liver)
    flagged = result.swap_risk >= summary.AT_RISK
    assert np.mean(flagged[swapped]) >= 0.5
    assert np.mean(flagged[correct]) < 0.05
    assert np.all((result.swap_risk[truth.mask] >= 0) & (result.swap_risk[truth.mask] <= 1))
    assert np.all(np.isnan(result.swap_risk[~truth.mask]))


def test_scattered_swapped_voxels_whose_own_data_decide_are_flagged():
    """Single liver voxels (every fourth along x and y) of a 6-echo 1.5 T slice read as fat: water and fat
    exchanged and the field map moved by the main fat peak's frequency (+217 Hz), where the true field rises
    by 60 Hz per voxel along x (beside air, say). Each swapped voxel's field then matches that of the correct
    voxels three columns on, which share its piece of field map and outvote it in the neighbourhood's sum;
    its own 6-echo data refute its reading decisively, and that alone flags it."""
    acquisition = ACQUISITIONS["1.5 T, 6 echoes"]
    truth = phantom.make_slice((64, 64), protocol=acquisition, snr=np.inf).truth
    x, y = np.indices(truth.mask.shape)
    field = truth.fieldmap + 60.0 * x
    images = model.echo_signal(truth.water, truth.fat, truth.r2star, field, acquisition, DEFAULT_FAT_SPECTRUM)
    rng = np.random.default_rng(4)
    sigma = 1.0 / 40.0
    images = images + sigma * (rng.standard_normal(images.shape) + 1j * rng.standard_normal(images.shape))
    scattered = truth.regions["liver"] & (x % 4 == 0) & (y % 4 == 0)
    shift = -model.fat_frequencies_hz(DEFAULT_FAT_SPECTRUM, acquisition.field_strength_t)[1]
    water, fat = np.where(scattered, truth.fat, truth.water), np.where(scattered, truth.water, truth.fat)
    risk = swap_risk.swap_risk(images, water, fat, truth.r2star, field + np.where(scattered, shift, 0.0),
                               truth.mask, sigma, acquisition, DEFAULT_FAT_SPECTRUM)
    flagged = risk >= summary.AT_RISK
    assert np.count_nonzero(scattered) > 20
    assert np.mean(flagged[scattered]) >= 0.9
    assert np.mean(flagged[truth.mask & ~scattered]) < 0.05


def _least_squares_amplitudes(images, r2star, fieldmap, acquisition):
    """Water and fat amplitudes (nx, ny) that best explain each voxel at the given field map and R2*: the
    reading a method delivers once it has the field map right."""
    ones, zeros = np.ones(r2star.shape, complex), np.zeros(r2star.shape, complex)
    basis = np.stack([model.echo_signal(ones, zeros, r2star, fieldmap, acquisition, DEFAULT_FAT_SPECTRUM),
                      model.echo_signal(zeros, ones, r2star, fieldmap, acquisition, DEFAULT_FAT_SPECTRUM)], axis=-1)
    normal = np.conj(np.swapaxes(basis, -1, -2)) @ basis
    amplitudes = np.linalg.solve(normal, (np.conj(np.swapaxes(basis, -1, -2)) @ images[..., None]))[..., 0]
    return amplitudes[..., 0], amplitudes[..., 1]


def test_weak_voxels_whose_amplitudes_cannot_decide_the_species_are_flagged():
    """The rim of the liver of a 3-echo 1.5 T slice in partial volume with air: 45 % fat, its amplitude that
    of the noise (sd per real and imaginary part). Every voxel is read at its true field map and R2*, so the
    rim lies on its region's piece of field map, whose decisive neighbours clear it in the neighbourhood's
    sum; but noise tips the rim's amplitudes, and some of it reads 0-5 % or 85-100 % fat. Its own
    data cannot tell the species apart at that field map, and that flags it; the tissue at full signal stays
    clear."""
    acquisition = phantom.PROTOCOLS["1.5t_3echo"]
    truth = phantom.make_slice((64, 64), protocol=acquisition, snr=np.inf).truth
    liver = truth.regions["liver"]
    interior = liver & np.roll(liver, 1, 0) & np.roll(liver, -1, 0) & np.roll(liver, 1, 1) & np.roll(liver, -1, 1)
    rim = liver & ~interior
    sigma = 1.0 / 40.0
    phase = np.exp(1j * np.angle(truth.water))
    water = np.where(rim, 0.55 * sigma * phase, truth.water)
    fat = np.where(rim, 0.45 * sigma * phase, truth.fat)
    images = model.echo_signal(water, fat, truth.r2star, truth.fieldmap, acquisition, DEFAULT_FAT_SPECTRUM)
    rng = np.random.default_rng(7)
    images = images + sigma * (rng.standard_normal(images.shape) + 1j * rng.standard_normal(images.shape))
    read_water, read_fat = _least_squares_amplitudes(images, truth.r2star, truth.fieldmap, acquisition)
    risk = swap_risk.swap_risk(images, read_water, read_fat, truth.r2star, truth.fieldmap, truth.mask, sigma,
                               acquisition, DEFAULT_FAT_SPECTRUM)
    swapped = rim & (np.abs(orvex.pdff_percent(read_water, read_fat) - 45) > 40)
    flagged = risk >= summary.AT_RISK
    assert np.count_nonzero(swapped) >= 5
    assert np.mean(flagged[swapped]) >= 0.75
    assert np.mean(flagged[truth.mask & ~rim]) < 0.05


def test_species_margin_is_the_best_explanation_of_the_other_species():
    """The closed form against a scan at the voxel's field map and R2* of the other species' fat shares
    (0.01 apart, beyond the swap's least change, and the nearest share that is a swap) and of the relative
    phase of the species (0.1 degree apart): no share of the scan explains the voxel better than the closed
    form, and at the nearest share the scan finds it to within its phase step (0.05 degree off at most loses
    at most 4e-7 of the explained energy: 1.3e-4 noise units for these voxels of at most 320)."""
    acquisition = phantom.PROTOCOLS["1.5t_3echo"]
    rng = np.random.default_rng(3)
    n = 40
    water = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    fat = (rng.standard_normal(n) + 1j * rng.standard_normal(n)) * rng.uniform(0, 2, n)
    r2star, fieldmap = rng.uniform(10, 150, n), rng.uniform(-300, 300, n)
    signal = model.echo_signal(water, fat, r2star, fieldmap, acquisition, DEFAULT_FAT_SPECTRUM)
    signal = signal + 0.3 * (rng.standard_normal(signal.shape) + 1j * rng.standard_normal(signal.shape))
    read_water, read_fat = _least_squares_amplitudes(signal, r2star, fieldmap, acquisition)
    sigma = 0.3
    margin = swap_risk.species_margins(signal, read_water, read_fat, r2star, fieldmap, sigma, acquisition,
                                       DEFAULT_FAT_SPECTRUM)
    ones, zeros = np.ones(n, complex), np.zeros(n, complex)
    w = model.echo_signal(ones, zeros, r2star, fieldmap, acquisition, DEFAULT_FAT_SPECTRUM)
    f = model.echo_signal(zeros, ones, r2star, fieldmap, acquisition, DEFAULT_FAT_SPECTRUM)
    share = np.abs(read_fat) / (np.abs(read_water) + np.abs(read_fat))
    scanned = np.full(n, np.inf)
    edge = np.where(share < 0.5, np.maximum(0.5 + 1e-12, share + 0.4 + 1e-12), np.minimum(0.5, share - 0.4 - 1e-12))
    phases = np.exp(1j * np.radians(np.arange(0, 360, 0.1)))[:, None, None]
    for t in [*np.arange(0.0, 1.0001, 0.01), edge]:
        other = ((t > 0.5) != (share > 0.5)) & (np.abs(t - share) > binding.swap_share_change())
        t = np.asarray(t)[..., None]
        g = (1 - t) * phases * w + t * f  # (phases, voxels, echoes)
        explained = np.abs(np.sum(np.conj(g) * signal, -1)) ** 2 / np.sum(np.abs(g) ** 2, -1)
        residual = np.sum(np.abs(signal) ** 2, -1) - explained.max(axis=0)
        scanned = np.where(other, np.minimum(scanned, residual), scanned)
    chosen = np.sum(np.abs(signal - read_water[:, None] * w - read_fat[:, None] * f) ** 2, -1)
    scanned_margin = (scanned - chosen) / sigma ** 2
    assert np.all(margin <= scanned_margin + 1e-9 * np.abs(scanned_margin))
    assert np.allclose(margin, scanned_margin, rtol=0, atol=1e-3)



@pytest.mark.parametrize("r2star_per_s", [-6e4, 6e4])
def test_species_margin_of_an_extreme_r2star_does_not_overflow(r2star_per_s):
    """A fit may leave a noise voxel at an absurd R2*: its unit water and fat signals then reach e^+-300, whose
    fourth powers the closed form would overflow. The margin is the same whatever the basis's scale, so it
    must come out finite, without a floating-point warning (NaN only where the decay underflows to 0)."""
    acquisition = phantom.PROTOCOLS["1.5t_3echo"]
    rng = np.random.default_rng(4)
    signal = rng.standard_normal((5, 3)) + 1j * rng.standard_normal((5, 3))
    with np.errstate(all="raise"):
        margin = swap_risk.species_margins(signal, np.full(5, 1 + 0j), np.full(5, 0.1 + 0j),
                                           np.full(5, r2star_per_s), np.zeros(5), 0.1, acquisition,
                                           DEFAULT_FAT_SPECTRUM)
    assert np.all(np.isfinite(margin))


def test_species_margin_of_subnormal_data_does_not_overflow():
    """Data of subnormal size (a slice of zeros that are not quite zero): the closed form works in units of
    the voxel's largest echo, which numpy's complex division would take through its reciprocal, an
    overflow. The margin must come out finite without one (its energies honestly underflow)."""
    acquisition = phantom.PROTOCOLS["1.5t_3echo"]
    rng = np.random.default_rng(4)
    signal = 1e-310 * (rng.standard_normal((5, 3)) + 1j * rng.standard_normal((5, 3)))
    with np.errstate(over="raise", divide="raise", invalid="raise"):
        margin = swap_risk.species_margins(signal, np.full(5, 1e-310 + 0j), np.full(5, 1e-311 + 0j),
                                           np.full(5, 40.0), np.zeros(5), 0.1, acquisition, DEFAULT_FAT_SPECTRUM)
    assert np.all(np.isfinite(margin))


def test_voxels_whose_reported_fat_fraction_their_data_refute_are_flagged():
    """Single voxels (every fourth along x and y) of a 30 % fat liver of a 3-echo 1.5 T slice read at a field
    map 125 Hz off their own, as a smoothed field map leaves them: their amplitudes part in phase, and the
    fat fraction reported by magnitude discrimination reads over 80 % while the amplitudes' balance
    |F| / (|W| + |F|) stays near 55 %. Against the balance the true explanation (30 %) is no swap; against
    the fraction the user reads it is, and the voxel's own data prefer it decisively."""
    acquisition = phantom.PROTOCOLS["1.5t_3echo"]
    truth = phantom.make_slice((64, 64), protocol=acquisition, snr=np.inf).truth
    liver = truth.regions["liver"]
    density = np.abs(truth.water) + np.abs(truth.fat)
    phase = np.exp(1j * np.angle(truth.water))
    water = np.where(liver, 0.7 * density * phase, truth.water)
    fat = np.where(liver, 0.3 * density * phase, truth.fat)
    images = model.echo_signal(water, fat, truth.r2star, truth.fieldmap, acquisition, DEFAULT_FAT_SPECTRUM)
    rng = np.random.default_rng(6)
    sigma = 1.0 / 40.0
    images = images + sigma * (rng.standard_normal(images.shape) + 1j * rng.standard_normal(images.shape))
    x, y = np.indices(truth.mask.shape)
    scattered = liver & (x % 4 == 0) & (y % 4 == 0)
    field = truth.fieldmap + np.where(scattered, 125.0, 0.0)
    read_water, read_fat = _least_squares_amplitudes(images, truth.r2star, field, acquisition)
    risk = swap_risk.swap_risk(images, read_water, read_fat, truth.r2star, field, truth.mask, sigma, acquisition,
                               DEFAULT_FAT_SPECTRUM)
    reported = orvex.pdff_percent(read_water, read_fat)
    flagged = risk >= summary.AT_RISK
    assert np.count_nonzero(scattered) > 20
    assert np.mean(np.abs(reported[scattered] - 30) > 40) >= 0.9
    assert np.mean(flagged[scattered]) >= 0.9
    assert np.mean(flagged[truth.mask & ~scattered]) < 0.05
    # the reading margins left uncomputed change no voxel's own verdict: the decisive own margins are those
    # of the reading margins computed for every voxel
    args = (images, read_water, read_fat, truth.r2star, field, truth.mask, sigma, acquisition, DEFAULT_FAT_SPECTRUM)
    balance, reading = swap_risk.margins(*args), swap_risk.reading_margins(*args)
    fraction = reported / 100
    every = swap_risk.margins(images, 1 - fraction, fraction, *args[3:])
    assert np.count_nonzero(truth.mask & np.isposinf(reading) & np.isfinite(every)) > 100
    own, own_every = np.fmin(balance, reading), np.fmin(balance, every)
    decisive = (own <= -swap_risk.MARGIN_CLIP) | (own_every <= -swap_risk.MARGIN_CLIP)
    assert np.count_nonzero(decisive) > 20
    assert np.array_equal(own[decisive], own_every[decisive])


def test_share_at_risk_counts_tissue_not_the_noise_the_mask_kept():
    """The mask keeps voxels of little more than noise, whose species is undetermined (risk 1/2); the share
    at risk that `orvex separate` prints and the batch table sorts by counts the tissue: the voxels whose
    PDFF the data measure to TISSUE_PDFF_SD or better."""
    from types import SimpleNamespace
    mask = np.ones(150, bool)
    risk = np.concatenate([np.zeros(90), np.full(10, 0.9), np.full(50, 0.5)])  # 10 swapped of 100 in tissue
    pdff_sd = np.concatenate([np.full(100, 1.5), np.full(49, 40.0), [np.nan]])  # then noise, one not estimable
    figures = summary.summary(SimpleNamespace(mask=mask, swap_risk=risk, pdff_sd=pdff_sd))
    assert figures["swap_risk_share"] == pytest.approx(10 / 100, abs=0)  # exact: a count over a count
    without_sd = summary.summary(SimpleNamespace(mask=mask, swap_risk=risk))
    assert without_sd["swap_risk_share"] == pytest.approx(60 / 150, abs=0)
