"""The account of a whole-image solve: its stop reasons by name, its record for a manifest, its one line."""

from __future__ import annotations

import json

import pytest

from orvex.core.result import SolveSummary, StopReason

CAPPED = SolveSummary(labelling_stop=StopReason.ITERATION_CAP, labelling_sweeps=200, labelling_energy_initial=3.5,
                      labelling_energy_final=1.25, voxels_solved=4000, voxels_refused=3, regions_flipped=2)


def test_the_library_codes_name_the_stop_reasons():
    assert [StopReason.from_code(code) for code in (0, 1, 2)] == [StopReason.NOT_RUN, StopReason.CONVERGED,
                                                                   StopReason.ITERATION_CAP]
    with pytest.raises(ValueError, match="stop code 3"):
        StopReason.from_code(3)


def test_a_summary_survives_its_json_record():
    record = json.loads(json.dumps(CAPPED.as_record()))
    assert record["labelling_stop"] == "iteration_cap" and record["coupling_stop"] == "not_run"
    assert SolveSummary.from_record(record) == CAPPED


def test_a_stop_reason_must_be_one_of_the_names():
    with pytest.raises(ValueError):
        SolveSummary(labelling_stop="stopped")


def test_the_one_line_says_why_the_labelling_stopped():
    line = CAPPED.describe()
    assert "4000 voxels solved" in line and "3 refused" in line
    assert "labelling iteration cap after 200 sweeps" in line and "coupling" not in line
