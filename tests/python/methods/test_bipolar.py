"""Bipolar readouts: a known polarity phase (constant plus slope along the readout) and amplitude ratio added
to synthetic slices is recovered and removed, so that separate and fit give the maps of the clean data; data
that look bipolar raise the warning and clean data do not; the refusals; the readout on the command line, in
the readers, in batch manifests and in the written manifest."""

from __future__ import annotations

import csv
import json
import logging
from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest

import orvex
from orvex import io
from orvex.app import batch, cli
from orvex.core.acquisition import DEFAULT_FAT_SPECTRUM, Acquisition
from orvex.methods import bipolar
from orvex.synthetic import phantom
from shared_data import SHARED_DATA as DATA_DIR

SHAPE = (64, 64)
# The error of the check: theta = 0.4 rad + 0.02 rad per voxel along the readout axis.
CONSTANT_RAD, SLOPE_RAD_PER_VOXEL = 0.4, 0.02
PROTOCOLS = {
    "3 T, 4 echoes": Acquisition.uniform(4, 1.2e-3, 1.0e-3, 3.0),
    "1.5 T, 8 echoes": Acquisition.uniform(8, 1.6e-3, 1.6e-3, 1.5),
    "1.5 T, 16 echoes": Acquisition.uniform(16, 2.26e-3, 1.44e-3, 1.5),
}


def _theta(axis: int, shape=SHAPE) -> np.ndarray:
    position = np.arange(shape[axis], dtype=float)
    line = CONSTANT_RAD + SLOPE_RAD_PER_VOXEL * position
    return np.broadcast_to(line[:, None] if axis == 0 else line[None, :], shape)


def _slice(acquisition, snr=30.0, seed=1):
    return phantom.make_slice(SHAPE, protocol=acquisition, snr=snr, seed=seed)


def _bipolar_warnings(caplog) -> list:
    return [record for record in caplog.records if record.levelno == logging.WARNING and
            "bipolar" in record.getMessage()]


@pytest.mark.parametrize("axis, stated_axis, ratio", [(0, None, 1.0), (1, 1, 1.04)])
@pytest.mark.parametrize("protocol", list(PROTOCOLS))
def test_a_known_polarity_phase_is_recovered_and_the_maps_match_the_clean_data(protocol, axis, stated_axis, ratio):
    acquisition = PROTOCOLS[protocol]
    data = _slice(acquisition)
    images = bipolar.add(data.images, _theta(axis), ratio)
    clean = orvex.separate(data.images, acquisition, progress=False)
    result = orvex.separate(images, replace(acquisition, readout="bipolar", readout_axis=stated_axis), progress=False)
    found = result.bipolar
    assert found.axis == axis and found.axis_estimated == (stated_axis is None)
    # Tolerances measured at SNR 30 over 64 x 64: the constant within 0.02 rad (errors of 0.01 rad shift
    # PDFF by under 1 point at 4 echoes), the slope within 2e-4 rad per voxel (0.013 rad across the slice),
    # the ratio within 0.02.
    assert abs(found.constant_rad - CONSTANT_RAD) < 0.02
    assert abs(found.slope_rad_per_voxel - SLOPE_RAD_PER_VOXEL) < 2e-4
    assert abs(found.amplitude_ratio - ratio) < 0.02
    tissue = data.truth.mask
    assert np.mean(np.abs(result.pdff - clean.pdff)[tissue] <= 2.0) >= 0.95
    uncorrected = orvex.separate(images, acquisition, progress=False)
    assert np.mean(np.abs(uncorrected.pdff - clean.pdff)[tissue] <= 2.0) < 0.6  # the error matters


@pytest.mark.parametrize("case", ["counterclockwise as stated", "sense left to the data", "volume of 2 coils"])
def test_the_correction_holds_in_either_sense_and_through_coils_and_3d_labelling(case):
    sense = {"counterclockwise as stated": False, "sense left to the data": "auto"}.get(case, True)
    acquisition = Acquisition.uniform(6, 1.2e-3, 1.0e-3, 3.0, precession_clockwise=sense is True)
    slices = [phantom.make_slice((48, 48), protocol=acquisition, snr=40, seed=seed)
              for seed in ((1, 2) if case == "volume of 2 coils" else (1,))]
    acquisition = replace(acquisition, precession_clockwise=sense)
    images, tissue = slices[0].images, slices[0].truth.mask
    theta, options = _theta(0, (48, 48)), {}
    if case == "volume of 2 coils":
        weights = np.array([1.0, 0.6 * np.exp(1j)])
        images = np.stack([one.images for one in slices], axis=2)[:, :, :, None, :] * weights[:, None]
        theta, tissue = theta[:, :, None, None], np.stack([one.truth.mask for one in slices], axis=2)
        options = dict(coil_axis=3)
    clean = orvex.separate(images, acquisition, progress=False, **options)
    result = orvex.separate(bipolar.add(images, theta), replace(acquisition, readout="bipolar"), progress=False,
                            **options)
    assert abs(result.bipolar.constant_rad - CONSTANT_RAD) < 0.02  # as in the recovery test
    assert result.precession_clockwise == (sense is True)
    assert np.mean(np.abs(result.pdff - clean.pdff)[tissue] <= 2.0) >= 0.95


def test_fit_removes_the_same_phase_and_keeps_it_in_its_result():
    acquisition = replace(PROTOCOLS["3 T, 4 echoes"], readout="bipolar")
    data = _slice(acquisition)
    images = bipolar.add(data.images, _theta(0))
    start = orvex.separate(images, acquisition, progress=False)
    fitted = orvex.fit(images, acquisition, init=start, progress=False)
    clean = orvex.fit(data.images, replace(acquisition, readout="monopolar"),
                      init=orvex.separate(data.images, replace(acquisition, readout="monopolar"), progress=False),
                      progress=False)
    assert fitted.bipolar == start.bipolar
    assert np.mean(np.abs(fitted.pdff - clean.pdff)[data.truth.mask] <= 2.0) >= 0.95


@pytest.mark.parametrize("protocol", list(PROTOCOLS))
def test_the_warning_names_bipolar_on_bipolar_data_and_stays_away_from_clean_data(protocol, caplog):
    acquisition = PROTOCOLS[protocol]
    data = _slice(acquisition, seed=2)
    with caplog.at_level(logging.WARNING, logger="orvex"):
        orvex.separate(data.images, acquisition, progress=False)
    assert _bipolar_warnings(caplog) == []
    with caplog.at_level(logging.WARNING, logger="orvex"):
        orvex.separate(bipolar.add(data.images, _theta(0)), acquisition, progress=False)
    [warning] = _bipolar_warnings(caplog)
    assert "readout='bipolar'" in warning.getMessage() and "--readout bipolar" in warning.getMessage()
    assert warning.name.startswith("orvex")


def test_clean_data_in_the_other_sense_of_precession_raise_no_warning(caplog):
    acquisition = replace(PROTOCOLS["3 T, 4 echoes"], precession_clockwise=False)
    data = _slice(acquisition, seed=3)
    with caplog.at_level(logging.WARNING, logger="orvex"):
        result = orvex.separate(data.images, acquisition, progress=False)
    assert _bipolar_warnings(caplog) == [] and result.bipolar is None


@pytest.mark.parametrize("readout", ["monopolar", "bipolar"])
def test_images_of_a_few_voxels_leave_the_line_undecided_instead_of_failing(readout, caplog):
    # Two voxels of three echoes hold no residual degree of freedom beyond the line's two parameters.
    acquisition = replace(Acquisition.uniform(3, 1.2e-3, 1.0e-3, 3.0), readout=readout)
    images = np.ones((1, 2, 3), np.complex128)
    with caplog.at_level(logging.WARNING, logger="orvex"):
        try:
            result = orvex.separate(images, acquisition, progress=False)
        except ValueError as error:  # a stated bipolar readout may be refused, with a reason
            assert readout == "bipolar" and "bipolar" in str(error)
            return
    assert _bipolar_warnings(caplog) == [] and np.isfinite(result.pdff[result.mask]).all()


@pytest.mark.parametrize("arguments, error, words", [
    (dict(readout="tripolar"), ValueError, "`readout`"),
    (dict(readout=1), ValueError, "`readout`"),
    (dict(readout_axis=2), ValueError, "`readout_axis`"),
    (dict(readout_axis=-1), ValueError, "`readout_axis`"),
    (dict(readout_axis=True), TypeError, "`readout_axis`"),
])
def test_an_acquisition_refuses_a_bad_readout_or_axis(arguments, error, words):
    with pytest.raises(error, match=words):
        Acquisition((1e-3, 2e-3, 3e-3), 3.0, **arguments)


def test_bipolar_correction_refuses_too_few_or_unequally_spaced_echoes():
    two = Acquisition((1.2e-3, 2.2e-3), 3.0, readout="bipolar")
    two_echo_slice = _slice(replace(two, readout="monopolar"))
    with pytest.raises(ValueError, match="at least 3"):
        orvex.separate(two_echo_slice.images, two, progress=False)
    uneven = Acquisition((1.2e-3, 2.2e-3, 3.6e-3, 4.6e-3), 3.0, readout="bipolar")
    data = _slice(replace(uneven, readout="monopolar"))
    with pytest.raises(ValueError, match="equally spaced"):
        orvex.separate(data.images, uneven, progress=False)
    # Monopolar data of unequal spacing are not judged (the triples need equal spacing): no error.
    assert orvex.separate(data.images, replace(uneven, readout="monopolar"), progress=False).bipolar is None


@pytest.fixture(scope="module")
def bipolar_file(tmp_path_factory) -> Path:
    acquisition = PROTOCOLS["3 T, 4 echoes"]
    data = _slice(acquisition)
    path = tmp_path_factory.mktemp("bipolar") / "scan.npz"
    io.Dataset(bipolar.add(data.images, _theta(0))[:, :, None, :], acquisition).save_npz(path)
    return path


def test_the_command_line_reads_the_readout_and_the_manifest_records_the_estimate(bipolar_file, tmp_path, capsys):
    out = tmp_path / "out"
    assert cli.main(["separate", str(bipolar_file), "-o", str(out), "--readout", "bipolar", "--readout-axis", "0",
                     "--no-progress", "--no-plot", "--format", "npz"]) == 0
    manifest = json.loads((out / io.MANIFEST_NAME).read_text())
    assert manifest["settings"]["readout"] == "bipolar" and manifest["settings"]["readout_axis"] == 0
    assert {"readout", "readout_axis"} <= set(manifest["settings"]["set_by_user"])
    record = manifest["quality"]["bipolar"]
    assert abs(record["constant_rad"] - CONSTANT_RAD) < 0.02 and record["axis"] == 0 and not record["axis_estimated"]
    assert "bipolar readout" in capsys.readouterr().out
    assert cli.main(["info", str(bipolar_file)]) == 0
    assert "the data look bipolar" in capsys.readouterr().out
    assert cli.main(["fit", str(bipolar_file), "--init", str(out), "-o", str(tmp_path / "fit"), "--readout",
                     "bipolar", "--no-progress", "--no-plot", "--format", "npz"]) == 0
    fitted = json.loads((tmp_path / "fit" / io.MANIFEST_NAME).read_text())
    assert fitted["quality"]["bipolar"]["axis"] == 0 and fitted["settings"]["readout"] == "bipolar"


@pytest.mark.parametrize("argv", [["--readout", "tripolar"], ["--readout-axis", "2"]])
def test_a_bad_readout_on_the_command_line_is_a_usage_error(bipolar_file, tmp_path, argv):
    with pytest.raises(SystemExit) as stop:
        cli.main(["separate", str(bipolar_file), "-o", str(tmp_path / "out"), *argv])
    assert stop.value.code == 2


def test_the_readout_survives_an_npz_round_trip_and_an_override_replaces_it(tmp_path):
    acquisition = Acquisition.uniform(4, 1.2e-3, 1.0e-3, 3.0, readout="bipolar", readout_axis=1)
    path = io.Dataset(np.ones((8, 8, 1, 4), complex), acquisition).save_npz(tmp_path / "scan.npz")
    read = io.read(path).acquisition
    assert (read.readout, read.readout_axis) == ("bipolar", 1)
    overridden = io.read(path, readout="monopolar", readout_axis=0)
    assert (overridden.acquisition.readout, overridden.acquisition.readout_axis) == ("monopolar", 0)
    assert "readout set by the user" in overridden.notes
    with pytest.raises(ValueError, match="`readout`"):
        io.read(path, readout="tripolar")


def test_a_batch_manifest_column_sets_the_readout_of_its_scan(bipolar_file, tmp_path):
    manifest = tmp_path / "manifest.csv"
    with open(manifest, "w", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=batch.MANIFEST_COLUMNS)
        writer.writeheader()
        writer.writerow({"input": str(bipolar_file), "output": "scan", "readout": "bipolar", "readout_axis": "0"})
    [scan] = batch.read_manifest(manifest)
    assert dict(scan.overrides) == {"readout": "bipolar", "readout_axis": 0}
    record = batch.process_scan(scan, batch.Settings(format="npz", plot=False), str(tmp_path / "outroot"))
    assert record["status"] == "done" and record["readout"] == "bipolar"
    written = json.loads((tmp_path / "outroot" / "scan" / io.MANIFEST_NAME).read_text())
    assert abs(written["quality"]["bipolar"]["constant_rad"] - CONSTANT_RAD) < 0.02
    with open(manifest, "w", newline="") as file:
        file.write("input,readout\nscan.npz,tripolar\n")
    with pytest.raises(batch.UsageError, match="`readout`"):
        batch.read_manifest(manifest)


@pytest.mark.parametrize("element", [(0x0029, "SIEMENS CSA HEADER", 0x20), (0x0021, "SIEMENS MR SDS 01", 0x19)])
def test_dicom_headers_give_the_readout_and_its_axis(tmp_path, element):
    pytest.importorskip("pydicom")
    from dicom_files import write_classic

    acquisition = PROTOCOLS["3 T, 4 echoes"]
    images = _slice(acquisition).images[:24, :24, None, :]
    group, creator, offset = element

    def siemens_bipolar(ds):
        ds.InPlanePhaseEncodingDirection = "ROW"  # phase encoded along x: the readout runs along y
        block = ds.private_block(group, creator, create=True)
        block.add_new(offset, "OB", b"### ASCCONV BEGIN ###\nsKSpace.ucReadOutMode\t = \t0x2\n### ASCCONV END ###")

    write_classic(tmp_path / "bipolar", images, acquisition.te_s, 3.0, np.eye(4), annotate=siemens_bipolar)
    read = io.read(tmp_path / "bipolar").acquisition
    assert (read.readout, read.readout_axis) == ("bipolar", 1)
    write_classic(tmp_path / "plain", images, acquisition.te_s, 3.0, np.eye(4),
                  annotate=lambda ds: setattr(ds, "InPlanePhaseEncodingDirection", "COL"))
    plain = io.read(tmp_path / "plain")
    assert (plain.acquisition.readout, plain.acquisition.readout_axis) == ("monopolar", 0)
    assert any("readout" in note for note in plain.notes)


@pytest.mark.skipif(not (DATA_DIR / "phantom_16echo_bipolar.mat").exists(), reason="shared phantom absent")
def test_the_real_bipolar_phantom_looks_bipolar_and_its_polarities_agree_once_corrected():
    import scipy.io

    contents = scipy.io.loadmat(DATA_DIR / "phantom_16echo_bipolar.mat")
    images = contents["data"].astype(np.complex128)
    acquisition = Acquisition(contents["te"].ravel(), float(contents["Tesla"].ravel()[0]))
    before = bipolar.evidence([images], acquisition, DEFAULT_FAT_SPECTRUM)
    correction = bipolar.estimate([images], acquisition, DEFAULT_FAT_SPECTRUM)
    after = bipolar.evidence([correction.apply(images)], acquisition, DEFAULT_FAT_SPECTRUM)
    assert before.looks_bipolar and not after.looks_bipolar


@pytest.mark.skipif(not (DATA_DIR / "ismrm2012_case17.mat").exists(), reason="case 17 absent")
def test_case17_with_a_known_polarity_phase_scores_as_the_clean_data_and_warns_only_when_bipolar(caplog):
    import scipy.io

    path = DATA_DIR / "ismrm2012_case17.mat"
    dataset = io.read(path)
    fields = scipy.io.loadmat(path)["imDataParams"][0, 0]
    reference, scored = fields["ref"], fields["eval_mask"] > 0

    def score(pdff):  # the challenge's: 10,000 x the share of scored voxels within 10 PDFF points
        return 10000 * np.mean(np.abs(pdff / 100 - reference)[scored] < 0.1)

    images = dataset.images
    corrupted = bipolar.add(images, _theta(0, images.shape[:2])[:, :, None])
    with caplog.at_level(logging.WARNING, logger="orvex"):
        clean = orvex.separate(images, dataset.acquisition, progress=False)
    assert _bipolar_warnings(caplog) == []
    with caplog.at_level(logging.WARNING, logger="orvex"):
        orvex.separate(corrupted, dataset.acquisition, progress=False)
    assert len(_bipolar_warnings(caplog)) == 1
    corrected = orvex.separate(corrupted, replace(dataset.acquisition, readout="bipolar"), progress=False)
    assert abs(score(corrected.pdff) - score(clean.pdff)) <= 30

