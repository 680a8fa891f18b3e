"""The registry of input formats: every reader says whether a source is its own, the first that claims it
reads it, and a source that none claims is one clear error."""

from __future__ import annotations

import json

import numpy as np
import pytest

from orvex import io
from orvex.core.acquisition import Acquisition
from orvex.core.result import SolveSummary, StopReason, WaterFatResult, pdff_percent
from orvex.io.bids import BidsReader
from orvex.io.dicom import DicomReader
from orvex.io.formats import READERS, reader_for
from orvex.io.matlab import ChallengeMatReader
from orvex.io.npz import NpzReader
from orvex.io.source import Source

from scanner_files import write_bids_series

ACQUISITION = Acquisition.uniform(3, 1e-3, 1e-3, 3.0)
DICOM_MARKER = b"\0" * 128 + b"DICM"  # the preamble and marker that make a file DICOM


@pytest.fixture()
def sources(tmp_path):
    """One source of every kind, by name: what each names and the reader that must claim it."""
    images = np.ones((4, 3, 1, 3), complex)
    write_bids_series(tmp_path / "bids", images, ACQUISITION.te_s, 3.0, np.eye(4))
    (tmp_path / "dicom").mkdir()
    for index in range(2):
        (tmp_path / "dicom" / f"{index}.dcm").write_bytes(DICOM_MARKER)
    io.Dataset(images, ACQUISITION, np.eye(4), "memory", "npz").save_npz(tmp_path / "scan.npz")
    (tmp_path / "case.mat").write_bytes(b"")
    (tmp_path / "empty").mkdir()
    nifti = sorted((tmp_path / "bids").glob("*.nii*"))
    return {
        "challenge .mat": (tmp_path / "case.mat", ChallengeMatReader),
        ".npz": (tmp_path / "scan.npz", NpzReader),
        "BIDS directory": (tmp_path / "bids", BidsReader),
        "BIDS file": (nifti[0], BidsReader),
        "BIDS glob": (str(tmp_path / "bids" / "*echo-*"), BidsReader),
        "BIDS list": (nifti, BidsReader),
        "DICOM directory": (tmp_path / "dicom", DicomReader),
        "DICOM glob": (str(tmp_path / "dicom" / "*.dcm"), DicomReader),
        "DICOM list": (sorted((tmp_path / "dicom").iterdir()), DicomReader),
        "directory of neither": (tmp_path / "empty", BidsReader),  # whose error says what a series needs
    }


CASES = ["challenge .mat", ".npz", "BIDS directory", "BIDS file", "BIDS glob", "BIDS list", "DICOM directory",
         "DICOM glob", "DICOM list", "directory of neither"]


@pytest.mark.parametrize("case", CASES)
def test_the_first_reader_that_claims_a_source_is_its_format(sources, case):
    path, kind = sources[case]
    source = Source.of(path)
    assert type(reader_for(source)) is kind
    # the readers before it do not claim it: the order of the registry decides nothing else
    claims = [type(reader) for reader in READERS if reader.may_read(source)]
    assert claims[0] is kind


def test_a_source_that_no_reader_claims_names_every_format(tmp_path):
    (tmp_path / "notes.txt").write_text("echo times 1, 2, 3 ms")
    with pytest.raises(io.ReadError, match="unknown format: expected a .mat .*, a .npz, BIDS .*, or DICOM files"):
        io.read(tmp_path / "notes.txt")


def test_a_list_with_a_file_of_no_format_names_that_file(sources, tmp_path):
    (tmp_path / "notes.txt").write_text("not an image")
    files = sources["DICOM list"][0] + [tmp_path / "notes.txt"]
    with pytest.raises(io.ReadError, match="notes.txt: not a DICOM file"):
        io.read(files)


def _result(solve: tuple) -> WaterFatResult:
    water, fat = np.full((4, 3), 2.0 + 1.0j), np.full((4, 3), 0.5 + 0.25j)
    return WaterFatResult(water=water, fat=fat, r2star=np.full((4, 3), 30.0), fieldmap=np.zeros((4, 3)),
                          pdff=pdff_percent(water, fat), mask=np.ones((4, 3), bool), solve=solve)


@pytest.mark.parametrize("format", ["nifti", "npz"])
def test_the_manifest_records_each_solve_and_reading_restores_them(tmp_path, format):
    solve = (SolveSummary(labelling_stop=StopReason.CONVERGED, labelling_sweeps=14, labelling_energy_initial=9.5,
                          labelling_energy_final=2.0, voxels_solved=12),
             SolveSummary(coupling_stop=StopReason.ITERATION_CAP, coupling_iterations=500,
                          coupling_relative_residual=1e-3, voxels_solved=10, voxels_refused=2))
    io.write_result(_result(solve), tmp_path / "out", format=format)
    manifest = json.loads((tmp_path / "out" / io.MANIFEST_NAME).read_text())
    assert [entry["labelling_stop"] for entry in manifest["solve"]] == ["converged", "not_run"]
    assert [entry["coupling_iterations"] for entry in manifest["solve"]] == [0, 500]
    back, _ = io.read_result(tmp_path / "out")
    assert back.solve == solve


def test_a_result_without_solves_writes_no_solve_entry(tmp_path):
    io.write_result(_result(()), tmp_path / "out")
    assert "solve" not in json.loads((tmp_path / "out" / io.MANIFEST_NAME).read_text())
    assert io.read_result(tmp_path / "out")[0].solve == ()
