"""The BIDS App on a small dataset: two participants, one with two sessions, the other with a second series
that lacks a file. The derivatives must index with pybids with every map's entities, the broken series be
reported while the others complete, a rerun skip the done series and leave their files, and the group level
write the report.
"""

from __future__ import annotations

import json
import os
import shutil
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("distributed")
pytestmark = pytest.mark.slow  # Dask worker processes

from orvex.app import batch, bids_app, cli  # noqa: E402
from orvex.io.results import RESULT_MAPS  # noqa: E402
from orvex.synthetic import phantom  # noqa: E402
from scanner_files import oblique_affine, write_bids_series  # noqa: E402

SHAPE = (20, 20)
# (subject, session, series entities between session and echo) of every series written; the last one lacks
# the phase of its second echo.
SERIES = [("01", "1", ""), ("01", "2", ""), ("02", "1", "acq-fast_"), ("02", "1", "acq-broken_")]
GOOD = ["sub-01_ses-1_MEGRE", "sub-01_ses-2_MEGRE", "sub-02_ses-1_acq-fast_MEGRE"]
BROKEN = "sub-02_ses-1_acq-broken_MEGRE"
# Every map a regularised separation writes, by its desc label.
MAP_LABELS = sorted(bids_app.desc_label(entry.name) for entry in RESULT_MAPS if entry.name != "status")
RUN_OPTIONS = dict(workers=2, progress=False, plot=False)


def _write_dataset(root: Path) -> Path:
    root.mkdir(parents=True)
    (root / bids_app.DESCRIPTION_NAME).write_text(json.dumps({"Name": "water-fat test", "BIDSVersion": "1.9.0"}))
    for seed, (subject, session, entities) in enumerate(SERIES):
        slices = [phantom.make_slice(SHAPE, snr=50, seed=10 * seed + z) for z in range(2)]
        images = np.stack([data.images for data in slices], axis=2)
        acquisition = slices[0].acquisition
        folder = root / f"sub-{subject}" / f"ses-{session}" / "anat"
        paths = write_bids_series(folder, images, acquisition.te_s, acquisition.field_strength_t, oblique_affine(),
                                  name=f"sub-{subject}_ses-{session}_{entities}echo-{{echo}}_part-{{part}}_MEGRE")
        if "broken" in entities:
            [missing] = [path for path in paths if "echo-2_part-phase" in path.name]
            missing.unlink()
    # Multi-echo BOLD in func/ is named like a multi-echo GRE series but is a time series: not a scan.
    write_bids_series(root / "sub-01" / "ses-1" / "func", images[..., :2], acquisition.te_s[:2], 3.0, np.eye(4),
                      name="sub-01_ses-1_task-rest_echo-{echo}_part-{part}_bold")
    return root


@pytest.fixture(scope="module")
def dataset(tmp_path_factory) -> Path:
    return _write_dataset(tmp_path_factory.mktemp("bids") / "rawdata")


@pytest.fixture(scope="module")
def derivatives(dataset, tmp_path_factory):
    """The participant level run once over the whole dataset: (OUTPUT_DIR, its summary)."""
    output = tmp_path_factory.mktemp("derivatives") / "orvex"
    summary = bids_app.run(dataset, output, "participant", command="orvex bids test", **RUN_OPTIONS)
    return output, summary


def test_every_series_is_found_with_its_entities_and_the_labels_choose(dataset):
    found = bids_app.chosen_series(dataset)
    assert [one.name for one in found] == sorted(GOOD + [BROKEN])
    fast = next(one for one in found if one.name == GOOD[2])
    assert (fast.subject, fast.session, fast.entities, fast.suffix) == ("02", "1", (("acq", "fast"),), "MEGRE")
    assert len(fast.files) == 12  # 6 echoes, magnitude and phase
    assert bids_app.derivative_name(fast, "pdff_sd") == "sub-02_ses-1_acq-fast_desc-pdffsd_MEGRE.nii.gz"

    chosen = bids_app.chosen_series(dataset, participant_labels=["sub-01"], session_labels=["2"])
    assert [one.name for one in chosen] == ["sub-01_ses-2_MEGRE"]
    with pytest.raises(batch.UsageError, match="participant.*03.*those with one: 01, 02"):
        bids_app.chosen_series(dataset, participant_labels=["03"])


def test_the_derivatives_index_with_pybids_and_the_broken_series_is_reported(dataset, derivatives):
    bids = pytest.importorskip("bids")
    output, summary = derivatives
    statuses = {record["name"]: record["status"] for record in summary.records}
    assert statuses == {**dict.fromkeys(GOOD, "done"), BROKEN: "failed"}
    [failure] = summary.failed
    assert "echo 2" in failure["error"] and "part-phase" in failure["error"]

    description = json.loads((output / bids_app.DESCRIPTION_NAME).read_text())
    assert description["DatasetType"] == "derivative"
    assert description["GeneratedBy"][0]["Name"] == "orvex" and description["GeneratedBy"][0]["Command"]
    layout = bids.BIDSLayout(output, validate=False)
    maps = layout.get(extension=".nii.gz")
    found = {(image.entities["subject"], image.entities["session"], image.entities.get("acquisition"),
              image.entities["desc"], image.entities["suffix"]) for image in maps}
    expected = {(subject, session, entities[4:-1] or None, label, "MEGRE")
                for subject, session, entities in SERIES[:3] for label in MAP_LABELS}
    assert found == expected and len(maps) == len(expected)  # nothing of the broken series, nothing hidden

    [pdff] = layout.get(subject="02", acquisition="fast", desc="pdff", extension=".nii.gz")
    metadata = pdff.get_metadata()
    assert metadata["Units"] == "percent" and metadata["Method"] == "regularized"
    assert metadata["PrecessionDecision"]["clockwise"] in (True, False)
    assert 0.0 <= metadata["QualitySummary"]["swap_risk_share"] <= 1.0
    assert sum(call["voxels_solved"] for call in metadata["SolveSummary"]) > 0
    assert sorted(metadata["Sources"]) == sorted(
        f"bids:raw:sub-02/ses-1/anat/sub-02_ses-1_acq-fast_echo-{echo}_part-{part}_MEGRE.nii.gz"
        for echo in range(1, 7) for part in ("mag", "phase"))
    # The published map is the result directory's own file, so the record's checksum covers it.
    record = json.loads((output / bids_app.WORK_FOLDER / GOOD[2] / batch.RECORD_NAME).read_text())
    assert os.path.samefile(pdff.path, output / bids_app.WORK_FOLDER / GOOD[2] / record["maps"]["pdff"])


def test_a_rerun_skips_the_done_series_leaves_their_files_and_retries_the_broken(dataset, derivatives):
    output, _ = derivatives
    maps = sorted(output.glob("sub-*/ses-*/anat/*"))
    before = {path: path.stat().st_mtime_ns for path in maps}
    summary = bids_app.run(dataset, output, "participant", command="orvex bids test", **RUN_OPTIONS)
    assert {record["name"]: record["status"] for record in summary.records} == \
        {**dict.fromkeys(GOOD, "skipped"), BROKEN: "failed"}
    assert {path: path.stat().st_mtime_ns for path in sorted(output.glob("sub-*/ses-*/anat/*"))} == before


def test_a_changed_input_redoes_its_series_and_its_maps_are_the_new_runs(dataset, tmp_path):
    raw = tmp_path / "raw"
    shutil.copytree(dataset, raw)
    output = tmp_path / "derivatives"
    bids_app.run(raw, output, "participant", participant_labels=["01"], **RUN_OPTIONS)
    source = raw / "sub-01" / "ses-2" / "anat" / "sub-01_ses-2_echo-3_part-mag_MEGRE.nii.gz"
    os.utime(source, ns=(source.stat().st_atime_ns, source.stat().st_mtime_ns + 1_000_000_000))

    summary = bids_app.run(raw, output, "participant", participant_labels=["01"], **RUN_OPTIONS)
    assert {record["name"]: record["status"] for record in summary.records} == \
        {"sub-01_ses-1_MEGRE": "skipped", "sub-01_ses-2_MEGRE": "done"}
    run = output / bids_app.WORK_FOLDER / "sub-01_ses-2_MEGRE"
    record = json.loads((run / batch.RECORD_NAME).read_text())
    for map_name, file_name in record["maps"].items():
        label = bids_app.desc_label(map_name)
        published = output / "sub-01" / "ses-2" / "anat" / f"sub-01_ses-2_desc-{label}_MEGRE.nii.gz"
        assert os.path.samefile(published, run / file_name), map_name
    # The replaced run is gone; only the current one is left beside its link.
    assert sorted(path.name for path in (output / bids_app.WORK_FOLDER).glob(".sub-01_ses-2_MEGRE.*")) == \
        [os.readlink(run)]


def test_the_group_level_writes_the_report_with_a_row_per_series(dataset, derivatives, capsys):
    output, _ = derivatives
    assert cli.main(["bids", str(dataset), str(output), "group"]) == 0
    page = (output / "orvex-report.html").read_text()
    assert page.count('<tr class="scan') == len(SERIES)
    assert BROKEN in page and "part-phase" in page  # the failure with its message
    assert str(output / "orvex-report.html") in capsys.readouterr().out


@pytest.mark.parametrize("arguments, message", [
    (["{raw}", "{raw}", "participant"], "must differ from BIDS_DIR"),
    (["{raw}", "{out}", "participant", "--participant-label", "07"], "no multi-echo series of the participant"),
    (["{raw}/sub-01", "{out}", "participant"], "not a BIDS dataset"),
    (["{raw}", "{out}", "participant", "--partition", "short"], "apply to --cluster slurm only"),
])
def test_wrong_arguments_are_usage_errors_before_anything_is_written(dataset, tmp_path, capsys, arguments,
                                                                     message):
    filled = [argument.format(raw=dataset, out=tmp_path / "out") for argument in arguments]
    with pytest.raises(SystemExit) as status:
        cli.main(["bids", *filled, "--no-progress"])
    assert status.value.code == 2 and message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()
    assert not (dataset / bids_app.WORK_FOLDER).exists()
