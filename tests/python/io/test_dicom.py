"""DICOM in and out: the layouts scanners export, read back to the images, acquisition and geometry they
hold; the problems a folder can have, each one clear error; maps written as derived series."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

pydicom = pytest.importorskip("pydicom")

from orvex import io, separate  # noqa: E402
from orvex.app import cli  # noqa: E402
from orvex.synthetic.phantom import make_slice  # noqa: E402
from orvex.core.result import WaterFatResult  # noqa: E402
from dicom_files import (Study, patient_geometry, write_classic, write_enhanced, write_localizer)  # noqa: E402
from scanner_files import oblique_affine, write_bids_series  # noqa: E402

SHAPE = (24, 24)


def _phantom():
    slices = [make_slice(SHAPE, seed=seed) for seed in (1, 2)]
    return slices, np.stack([one.images for one in slices], axis=2), slices[0].acquisition


@pytest.fixture(scope="module")
def volume():
    """Two phantom slices at 3 T, 6 echoes: complex images (x, y, z, echo) and their acquisition."""
    return _phantom()[1:]


@pytest.fixture(scope="module")
def body():
    """Where the phantom has tissue, (x, y, z)."""
    return np.stack([one.truth.mask for one in _phantom()[0]], axis=2)


def _largest_error(truth, errors: dict) -> np.ndarray:
    """The quantisation bound per voxel: |magnitude error| + |z| |phase error|, or the two part errors."""
    if "mag" in errors:
        return errors["mag"] + np.abs(truth) * errors["phase"]
    return np.hypot(errors["real"], errors["imag"])


LAYOUTS = {
    "classic, Siemens 12-bit phase, two series, shuffled files": dict(writer="classic", phase="siemens12",
                                                                       shuffle_seed=3),
    "classic, Siemens signed phase, one series": dict(writer="classic", phase="siemens_signed",
                                                      series_numbers=(4,)),
    "classic, phase in mrad by Real World Value Mapping": dict(writer="classic", phase="milliradians_rwvm"),
    "classic, real and imaginary, one series": dict(writer="classic", parts=("real", "imag"), series_numbers=(8,)),
    "classic GE, parts in the private image type, integer phase in mrad": dict(
        writer="classic", phase="milliradians", markers="ge", manufacturer="GE MEDICAL SYSTEMS",
        series_numbers=(3,)),
    "classic Philips, parts in the private image type": dict(writer="classic", phase="radians",
                                                             markers="philips", manufacturer="Philips"),
    "classic, bare data sets without preamble and file meta": dict(writer="classic", part10=False),
    "enhanced, phase rescaled to radians, shuffled frames": dict(writer="enhanced", phase="radians"),
    "enhanced, real and imaginary": dict(writer="enhanced", parts=("real", "imag")),
}


def _write(directory, images, acquisition, affine, writer, **options):
    if writer == "enhanced":
        _, errors = write_enhanced(directory / "enhanced" / "IM_0001", images, acquisition.te_s,
                                   acquisition.field_strength_t, affine, **options)
    else:
        _, errors = write_classic(directory / "DICOM", images, acquisition.te_s, acquisition.field_strength_t,
                                  affine, **options)
    return errors


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_every_layout_reads_back_the_images_acquisition_and_affine(tmp_path, volume, layout):
    images, acquisition = volume
    errors = _write(tmp_path, images, acquisition, oblique_affine(), **LAYOUTS[layout])
    dataset = io.read(tmp_path)
    assert dataset.images.shape == images.shape
    # The stored integers round each part by at most half a step (plus single-precision rounding).
    assert np.all(np.abs(dataset.images - images) <= _largest_error(images, errors) * (1 + 1e-4) + 1e-6)
    np.testing.assert_allclose(dataset.acquisition.te_s, acquisition.te_s, rtol=0, atol=1e-9)
    assert dataset.acquisition.field_strength_t == 3.0
    # Positions and directions are written with 6 and 8 decimals: the affine agrees to 1e-5 mm.
    np.testing.assert_allclose(dataset.affine, oblique_affine(), rtol=0, atol=1e-5)
    assert dataset.format.startswith("DICOM") and "6 echoes, 2 slices" in dataset.format
    assert any("precession" in note for note in dataset.notes)


def test_affine_is_the_one_the_nifti_reader_gives_for_the_same_volume(tmp_path, volume):
    images, acquisition = volume
    affine = oblique_affine()
    write_bids_series(tmp_path / "bids", images, acquisition.te_s, 3.0, affine)
    write_classic(tmp_path / "dicom", images, acquisition.te_s, 3.0, affine)
    nifti, dicom = io.read(tmp_path / "bids"), io.read(tmp_path / "dicom")
    np.testing.assert_allclose(dicom.affine, nifti.affine, rtol=0, atol=1e-5)
    # The same voxel (x, y, z) holds the same value: mag 12-bit, phase pi/4096 steps of the 12-bit layout.
    np.testing.assert_allclose(dicom.images, nifti.images, rtol=0, atol=2e-3 * np.abs(images).max())


@pytest.mark.parametrize("layout", ["classic, Siemens 12-bit phase, two series, shuffled files",
                                    "enhanced, real and imaginary"])
def test_maps_from_dicom_equal_the_maps_of_the_same_data_from_npz(tmp_path, volume, body, layout):
    images, acquisition = volume
    _write(tmp_path / "in", images, acquisition, oblique_affine(), **LAYOUTS[layout])
    from_dicom = io.read(tmp_path / "in")
    io.Dataset(images, acquisition, oblique_affine()).save_npz(tmp_path / "same.npz")
    from_npz = io.read(tmp_path / "same.npz")
    maps = [separate(dataset.images, dataset.acquisition, progress=False) for dataset in (from_dicom, from_npz)]
    # Quantisation moves each echo by at most 1/8000 of the brightest signal (12-bit magnitude, pi/4096
    # phase), far below the phantom's noise (1/30). In the body the maps then differ by a small fraction of
    # their noise (measured: at most 0.05 points of PDFF, 0.06 Hz, 0.15 1/s with the 12-bit layout); the
    # tolerances are four times that. In the background the maps fit noise and may differ arbitrarily.
    np.testing.assert_array_equal(maps[0].mask, maps[1].mask)
    assert np.max(np.abs(maps[0].pdff - maps[1].pdff)[body]) < 0.2  # percentage points
    assert np.max(np.abs(maps[0].fieldmap - maps[1].fieldmap)[body]) < 0.25  # Hz
    assert np.max(np.abs(maps[0].r2star - maps[1].r2star)[body]) < 0.6  # 1/s


def _two_series_folder(tmp_path, volume):
    images, acquisition = volume
    study = Study()
    write_localizer(tmp_path / "exam", study, oblique_affine())
    write_classic(tmp_path / "exam" / "gre", images, acquisition.te_s, 3.0, oblique_affine(), study=study,
                  series_numbers=(5, 6), description="gre_6echo")
    write_classic(tmp_path / "exam" / "dixon", images[..., :3] * 2, acquisition.te_s[:3], 3.0, oblique_affine(),
                  study=study, parts=("real", "imag"), series_numbers=(9,), description="dixon_3echo")
    return tmp_path / "exam"


def test_two_series_in_a_folder_are_listed_and_series_chooses(tmp_path, volume):
    folder = _two_series_folder(tmp_path, volume)
    with pytest.raises(io.ReadError, match=r'series 5\+6 "gre_6echo" \(mag/phase, 6 echoes\).*series 9 '
                                           r'"dixon_3echo" \(real/imag, 3 echoes\).*--series N'):
        io.read(folder)
    assert io.read(folder, series=9).acquisition.n_echoes == 3
    for number in (5, 6):  # either series of the magnitude/phase pair selects the pair
        chosen = io.read(folder, series=number)
        assert chosen.acquisition.n_echoes == 6
        assert any("other series, not read" in note and '1 "localizer"' in note for note in chosen.notes)
    with pytest.raises(io.ReadError, match="holds series number 1.*localizer"):
        io.read(folder, series=1)
    # Maps copied into the export (derived images without echo times) do not disturb the choice.
    io.write_result(_result((24, 24, 2)), tmp_path / "maps", affine=oblique_affine(), format="dicom")
    shutil.copytree(tmp_path / "maps", folder / "maps")
    assert io.read(folder, series=9).acquisition.n_echoes == 3
    with pytest.raises(io.ReadError, match=r"no multi-echo series.*found none; 5 series with images whose "
                                           r"headers cannot be used, e.g. .*fat_0001.dcm: the image states no "
                                           r"EchoTime"):
        io.read(folder / "maps")
    with pytest.raises(io.ReadError, match="`series` chooses among DICOM series"):
        io.read(_npz(tmp_path, volume), series=5)


def test_two_studies_sharing_series_numbers_are_told_apart_by_their_uids(tmp_path, volume, capsys):
    images, acquisition = volume
    folder = tmp_path / "export"
    for name, scale in (("first", 1.0), ("second", 2.0)):  # e.g. a baseline and a follow-up exported together
        write_classic(folder / name, images * scale, acquisition.te_s, 3.0, oblique_affine(), study=Study(),
                      series_numbers=(5, 6), description=f"gre_{name}")
    with pytest.raises(io.SeveralSeries) as raised:
        io.read(folder)
    uids = raised.value.choices
    assert len(uids) == 2 and all(isinstance(uid, str) for uid in uids)
    for choice in (None, 5, 6):  # the number alone leads back to the same question, with the way out
        with pytest.raises(io.SeveralSeries, match=r"SeriesInstanceUID .*--series UID") as again:
            io.read(folder, series=choice)
        assert again.value.choices == uids and all(uid in str(again.value) for uid in uids)
    read = [io.read(folder, series=uid) for uid in uids]
    assert sorted(dataset.format.split('"')[1] for dataset in read) == ["gre_first", "gre_second"]
    first = next(dataset for dataset in read if "gre_first" in dataset.format)
    second = next(dataset for dataset in read if "gre_second" in dataset.format)
    np.testing.assert_allclose(np.abs(second.images), 2 * np.abs(first.images), rtol=1e-3, atol=1e-3)
    second_uid = uids[read.index(second)]
    assert cli.main(["info", str(folder), "--series", second_uid]) == 0 and "gre_second" in capsys.readouterr().out
    assert cli.main(["info", str(folder)]) == 0
    shown = capsys.readouterr().out
    assert all(uid in shown for uid in uids)
    with pytest.raises(ValueError, match="`series` must be a DICOM series number or a SeriesInstanceUID"):
        io.read(folder, series="gre_first")


def _npz(tmp_path, volume):
    images, acquisition = volume
    return io.Dataset(images, acquisition).save_npz(tmp_path / "plain.npz")


def test_files_list_glob_and_single_enhanced_file(tmp_path, volume):
    images, acquisition = volume
    paths, _ = write_classic(tmp_path / "c", images, acquisition.te_s, 3.0, oblique_affine())
    path, _ = write_enhanced(tmp_path / "e" / "multi.dcm", images, acquisition.te_s, 3.0, oblique_affine())
    for source in (paths, str(tmp_path / "c" / "*.dcm"), path):
        dataset = io.read(source)
        assert dataset.spatial_shape == (24, 24, 2) and dataset.acquisition.n_echoes == 6


def test_compressed_files_read_like_uncompressed_ones(tmp_path, volume):
    images, acquisition = volume
    paths, _ = write_classic(tmp_path / "plain", images, acquisition.te_s, 3.0, oblique_affine())
    plain = io.read(tmp_path / "plain")
    for path in paths:  # RLE Lossless: decoded by pydicom itself, no extra package
        ds = pydicom.dcmread(path)
        ds.compress(pydicom.uid.RLELossless)
        ds.save_as(path)
    assert pydicom.dcmread(paths[0]).file_meta.TransferSyntaxUID == pydicom.uid.RLELossless
    np.testing.assert_array_equal(io.read(tmp_path / "plain").images, plain.images)  # lossless: exact


def _delete(paths, *names):
    for path in paths:
        if any(name in path.name for name in names):
            path.unlink()


def _set(paths, name, keyword, value):
    path = next(path for path in paths if path.name == name)
    ds = pydicom.dcmread(path)
    setattr(ds, keyword, value)
    ds.save_as(path)


def _unsupported_syntax(paths, name):
    path = next(path for path in paths if path.name == name)
    ds = pydicom.dcmread(path)
    ds.file_meta.TransferSyntaxUID = pydicom.uid.JPEGLSLossless  # no decoder for it here
    ds.PixelData = pydicom.encaps.encapsulate([b"\xff\xd8" + bytes(64)])
    ds.save_as(path, enforce_file_format=True)


def _resized(paths, name):
    path = next(path for path in paths if path.name == name)
    ds = pydicom.dcmread(path)
    ds.Rows = ds.Columns = 12
    ds.PixelData = np.zeros((12, 12), dtype=np.uint16).tobytes()
    ds.save_as(path)


PROBLEMS = {
    "phase of an echo missing": (lambda paths: _delete(paths, "phase_e3_"),
                                 "s005_mag_e3_z1.dcm", "echo 3 .*has magnitude images but no phase image"),
    "one slice file missing": (lambda paths: _delete(paths, "s006_phase_e2_z2"),
                               "s006_phase_e2_z1.dcm", "echo 2 .*1 phase slices.*no image at slice position"),
    "a whole echo missing": (lambda paths: _delete(paths, "_e2_"), "s005_mag_e3_z1.dcm",
                             "echo numbers 1, 3, 4, 5, 6 .*echo 2 is missing"),
    "mixed field strengths": (lambda paths: _set(paths, "s006_phase_e4_z2.dcm", "MagneticFieldStrength", 1.5),
                              "s006_phase_e4_z2.dcm", "1.5 T.*mixed field strengths"),
    "a file of another size": (lambda paths: _resized(paths, "s006_phase_e1_z2.dcm"), "s006_phase_e1_z2.dcm",
                               "12 x 12 pixels"),
    "unsupported transfer syntax": (lambda paths: _unsupported_syntax(paths, "s005_mag_e2_z1.dcm"),
                                    "s005_mag_e2_z1.dcm", "transfer syntax JPEG-LS.*cannot be decoded"),
    "tilted slice": (lambda paths: _set(paths, "s005_mag_e6_z2.dcm", "ImageOrientationPatient",
                                        [1, 0, 0, 0, 0.8, 0.6]), "s005_mag_e6_z2.dcm",
                     "another ImageOrientationPatient"),
}


@pytest.mark.parametrize("problem", list(PROBLEMS))
def test_each_problem_is_one_read_error_naming_the_file(tmp_path, volume, problem):
    images, acquisition = volume
    paths, _ = write_classic(tmp_path, images, acquisition.te_s, 3.0, oblique_affine())
    damage, named, message = PROBLEMS[problem]
    damage(paths)
    with pytest.raises(io.ReadError, match=message) as raised:
        io.read(tmp_path)
    assert raised.value.path.endswith(named)


def test_echo_numbers_that_do_not_tell_echoes_apart_are_ignored(tmp_path, volume):
    """Some exports number every echo 1: the echo times still group the images."""
    images, acquisition = volume
    paths, _ = write_classic(tmp_path, images, acquisition.te_s, 3.0, oblique_affine())
    for path in paths:
        _set(paths, path.name, "EchoNumbers", 1)
    np.testing.assert_allclose(io.read(tmp_path).acquisition.te_s, acquisition.te_s, rtol=0, atol=1e-9)


def test_a_field_strength_given_stands_in_for_one_the_headers_lack(tmp_path, volume):
    images, acquisition = volume
    paths, _ = write_classic(tmp_path, images, acquisition.te_s, 3.0, oblique_affine())
    for path in paths:
        _set(paths, path.name, "MagneticFieldStrength", None)
    with pytest.raises(io.ReadError, match="states no MagneticFieldStrength .*--field-strength"):
        io.read(tmp_path)
    assert io.read(tmp_path, field_strength_t=2.89).acquisition.field_strength_t == 2.89


def test_folder_without_a_complete_series_says_what_it_found(tmp_path, volume):
    images, acquisition = volume
    write_classic(tmp_path, images, acquisition.te_s, 3.0, oblique_affine(), parts=("mag",), series_numbers=(5,))
    with pytest.raises(io.ReadError, match=r'no multi-echo series with both parts.*series 5 "gre_6echo": mag, '
                                           r'6 echo times'):
        io.read(tmp_path)


def test_pydicom_is_imported_only_for_dicom_and_its_absence_is_a_clear_error(tmp_path, volume, monkeypatch):
    imported = subprocess.run([sys.executable, "-c", "import sys, orvex, orvex.app.cli; orvex.app.cli._parser(); "
                               "print('pydicom' in sys.modules)"], capture_output=True, text=True, check=True)
    assert imported.stdout.strip() == "False"
    images, acquisition = volume
    write_classic(tmp_path, images[..., :2], acquisition.te_s[:2], 3.0, oblique_affine())
    monkeypatch.setitem(sys.modules, "pydicom", None)  # import pydicom now raises ImportError
    with pytest.raises(RuntimeError, match=r"pydicom.*pip install 'orvex\[dicom\]'"):
        io.read(tmp_path)
    with pytest.raises(RuntimeError, match="pydicom"):
        io.write_result(_result((4, 4)), tmp_path / "out", format="dicom")


# ----------------------------------------------------------------------------------------------------------
# DICOM out


def _result(shape, seed=0, with_sd=False) -> WaterFatResult:
    rng = np.random.default_rng(seed)
    water = rng.uniform(0, 900, shape) * np.exp(1j * rng.uniform(-3, 3, shape))
    fat = rng.uniform(0, 300, shape) + 0j
    pdff = 100 * np.abs(fat) / (np.abs(water) + np.abs(fat))
    pdff[0, 0] = np.nan  # outside the reconstructed region: stored as 0
    maps = dict(water=water, fat=fat, r2star=rng.uniform(0, 900, shape), fieldmap=rng.uniform(-400, 400, shape),
                pdff=pdff, mask=np.ones(shape, dtype=bool))
    result = WaterFatResult(**maps)
    if with_sd:  # the uncertainty maps, where the result type has them
        for name in ("pdff_sd", "r2star_sd", "fieldmap_sd"):
            object.__setattr__(result, name, rng.uniform(0, 5, shape))
    return result


def _read_series(directory, name):
    files = sorted(directory.glob(f"{name}_[0-9][0-9][0-9][0-9].dcm"))
    return [pydicom.dcmread(path) for path in files]


# Stored steps: PDFF 0.01 %, R2* and field map 0.1 (1/s, Hz); water and fat 1/32000 of their largest value.
STEPS = {"pdff": 0.01, "r2star": 0.1, "fieldmap": 0.1, "pdff_sd": 0.01, "r2star_sd": 0.1, "fieldmap_sd": 0.1}


def test_dicom_maps_join_the_source_study_and_overlay_its_slices(tmp_path, volume):
    images, acquisition = volume
    study = Study()
    paths, _ = write_classic(tmp_path / "in", images, acquisition.te_s, 3.0, oblique_affine(), study=study)
    dataset = io.read(tmp_path / "in")
    result = _result(dataset.spatial_shape, with_sd=True)
    written = io.write_result(result, tmp_path / "out", affine=dataset.affine, format="dicom",
                              dicom_reference=dataset.dicom_reference)
    assert len(written) == 8 * 2
    source = {tuple(np.round(pydicom.dcmread(path).ImagePositionPatient, 4)): pydicom.dcmread(path)
              for path in paths if "mag_e1" in path.name}
    series_uids = set()
    for name in ("water", "fat", "pdff", "r2star", "fieldmap", "pdff_sd", "r2star_sd", "fieldmap_sd"):
        slices = _read_series(tmp_path / "out", name)
        series_uids.add(slices[0].SeriesInstanceUID)
        truth = np.abs(getattr(result, name)) if name in ("water", "fat") else getattr(result, name)
        step = STEPS.get(name, np.nanmax(truth) / 32000 * (1 + 1e-3))
        for z, image in enumerate(slices):
            assert list(image.ImageType) == ["DERIVED", "SECONDARY", list(image.ImageType)[2]]
            values = image.pixel_array.T * float(image.RescaleSlope) + float(image.RescaleIntercept)
            expected = np.nan_to_num(truth[:, :, z], nan=0.0)
            assert np.max(np.abs(values - expected)) <= step / 2 * (1 + 1e-6)
            original = source[tuple(np.round(image.ImagePositionPatient, 4))]  # same position as a source slice
            np.testing.assert_allclose(image.ImageOrientationPatient, original.ImageOrientationPatient, atol=1e-7)
            np.testing.assert_allclose(image.PixelSpacing, original.PixelSpacing, atol=1e-6)
            for keyword in ("PatientID", "PatientName", "StudyInstanceUID", "FrameOfReferenceUID"):
                assert image.get(keyword) == original.get(keyword)
            assert image.SeriesInstanceUID != original.SeriesInstanceUID
            assert image.SOPInstanceUID != original.SOPInstanceUID
        assert "gre_6echo" in slices[0].SeriesDescription and image.Rows == 24
    assert len(series_uids) == 8
    assert "orvex PDFF (%)" in _read_series(tmp_path / "out", "pdff")[0].SeriesDescription


def test_dicom_maps_of_other_input_get_a_fresh_study_and_replace_older_slices(tmp_path):
    out = tmp_path / "out"
    io.write_result(_result((16, 12, 3)), out, affine=oblique_affine(), format="dicom", prefix="a_")
    io.write_result(_result((16, 12)), out, affine=np.eye(4), format="dicom", prefix="a_")
    slices = _read_series(out, "a_fieldmap")
    assert len(slices) == 1 and (slices[0].Rows, slices[0].Columns) == (12, 16)
    assert slices[0].PatientName == "ORVEX^ANONYMOUS" and slices[0].StudyInstanceUID
    # The identity affine in RAS+ is LPS+ with x and y reversed.
    np.testing.assert_allclose(slices[0].ImageOrientationPatient, [-1, 0, 0, 0, -1, 0])
    assert not list(out.glob("a_pdff_0002.dcm"))
    with pytest.raises(io.ReadError, match="'dicom', which orvex writes but does not read back"):
        io.read_result(out)


def test_dicom_maps_store_values_beyond_the_16_bit_range_with_a_coarser_step(tmp_path):
    result = _result((8, 8))
    result.r2star[:] = 5000.0  # beyond 32767 steps of 0.1 1/s
    io.write_result(result, tmp_path, format="dicom")
    image = _read_series(tmp_path, "r2star")[0]
    assert float(image.RescaleSlope) == 1.0
    np.testing.assert_array_equal(image.pixel_array * float(image.RescaleSlope), 5000.0)


def test_geometry_fixture_agrees_with_the_writer(tmp_path):
    """The tests' own LPS geometry and the writer's agree for the same affine (both overlay the source)."""
    io.write_result(_result((8, 6, 2)), tmp_path, affine=oblique_affine(), format="dicom")
    orientation, spacing, positions = patient_geometry(oblique_affine(), 2)
    for z, image in enumerate(_read_series(tmp_path, "water")):
        np.testing.assert_allclose(image.ImagePositionPatient, positions[z], atol=1e-6)
        np.testing.assert_allclose(image.ImageOrientationPatient, orientation, atol=1e-8)
        np.testing.assert_allclose(image.PixelSpacing, spacing, atol=1e-8)


# ----------------------------------------------------------------------------------------------------------
# Command line


def test_command_line_info_series_choice_and_dicom_maps(tmp_path, volume, capsys):
    folder = _two_series_folder(tmp_path, volume)
    assert cli.main(["info", str(folder)]) == 0  # every multi-echo series is shown
    shown = capsys.readouterr().out
    assert 'series 5+6 "gre_6echo"' in shown and 'series 9 "dixon_3echo"' in shown and "--series N" in shown
    assert cli.main(["separate", str(folder), "-o", str(tmp_path / "none"), "--no-progress"]) == 1
    assert "--series N" in capsys.readouterr().err
    assert cli.main(["info", str(folder), "--series", "6"]) == 0
    shown = capsys.readouterr().out
    for text in ('series 5+6 "gre_6echo" (mag/phase, 6 echoes, 2 slices)', "1.2, 2.2, 3.2, 4.2, 5.2, 6.2 ms",
                 "3 T", "24 x 24 x 2", "geometry", "other series, not read"):
        assert text in shown
    assert cli.main(["separate", str(folder), "--series", "9", "--format", "dicom", "-o", str(tmp_path / "out"),
                     "--no-plot", "--no-progress"]) == 0
    assert len(list((tmp_path / "out").glob("pdff_[0-9][0-9][0-9][0-9].dcm"))) == 2
    assert len(list((tmp_path / "out").glob("pdff_sd_*.dcm"))) == 2  # the uncertainty maps of the result


@pytest.mark.slow  # a Dask cluster
def test_batch_of_dicom_folders_writes_dicom_maps_and_redoes_a_scan_whose_sub_folder_changed(tmp_path, volume):
    pytest.importorskip("distributed")
    from orvex.app import batch

    images, acquisition = volume
    study = Study()
    for name in ("exam1", "exam2"):
        write_classic(tmp_path / name / "gre", images, acquisition.te_s, 3.0, oblique_affine(), study=study)
    options = dict(format="dicom", plot=False, progress=False, workers=1)
    summary = batch.run(str(tmp_path / "exam*"), tmp_path / "out", **options)
    assert {record["status"] for record in summary.records} == {"done"}
    written = pydicom.dcmread(tmp_path / "out" / "exam1" / "pdff_0001.dcm")
    assert written.StudyInstanceUID == study.study_uid
    changed = tmp_path / "exam2" / "gre" / "s005_mag_e1_z1.dcm"
    changed.write_bytes(changed.read_bytes())  # a newer file deep in the folder
    os.utime(changed, ns=(changed.stat().st_atime_ns, changed.stat().st_mtime_ns + 10**9))
    again = batch.run(str(tmp_path / "exam*"), tmp_path / "out", **options)
    assert {record["name"]: record["status"] for record in again.records} == {"exam1": "skipped",
                                                                               "exam2": "done"}
