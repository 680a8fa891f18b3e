"""Reading images from the challenge .mat layout (v5 and v7.3), BIDS NIfTI series and .npz, and writing and
reading back the maps, with the errors a user meets on a bad file."""

from __future__ import annotations

import json

import nibabel
import numpy as np
import pytest

from orvex import io
from orvex.core.acquisition import Acquisition
from orvex.core.result import WaterFatResult, pdff_percent
from scanner_files import (challenge_fields, oblique_affine, write_bids_series, write_challenge_v5,
                           write_challenge_v73)

# Every axis of a different length, so that any exchange of axes changes the shape.
NX, NY, NZ, N_ECHOES = 5, 4, 3, 6
TE_S = tuple(1.2e-3 + 0.9e-3 * k for k in range(N_ECHOES))


def _complex_images(shape, seed=0, dtype=np.complex128) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return (rng.uniform(0.1, 2.0, shape) * np.exp(1j * rng.uniform(-np.pi, np.pi, shape))).astype(dtype)


# ----------------------------------------------------------------------------------------------------------
# The ISMRM 2012 challenge layout

WRITERS = {"v5": write_challenge_v5, "v7.3": write_challenge_v73}


@pytest.mark.parametrize("version", WRITERS)
@pytest.mark.parametrize("n_coils", [1, 2])
def test_challenge_file_gives_images_and_acquisition_as_matlab_holds_them(tmp_path, version, n_coils):
    images = _complex_images((NX, NY, NZ, n_coils, N_ECHOES), dtype=np.complex64)
    path = WRITERS[version](tmp_path / "case.mat", challenge_fields(images, TE_S, 1.5, 0))
    dataset = io.read(path)
    expected = images[:, :, :, 0, :] if n_coils == 1 else images
    assert dataset.images.dtype == np.complex64
    np.testing.assert_array_equal(dataset.images, expected)  # exact: stored and read in single precision
    assert dataset.coil_axis == (None if n_coils == 1 else 3)
    assert dataset.acquisition == Acquisition(TE_S, 1.5, precession_clockwise=False)
    np.testing.assert_array_equal(dataset.affine, np.eye(4))
    assert version in dataset.format


@pytest.mark.parametrize("version", WRITERS)
def test_challenge_file_without_precession_is_used_as_given_and_says_so(tmp_path, version):
    fields = challenge_fields(_complex_images((NX, NY, 1, 1, 3)), TE_S[:3], 3.0)
    del fields["PrecessionIsClockwise"]
    dataset = io.read(WRITERS[version](tmp_path / "case.mat", fields))
    assert dataset.acquisition.precession_clockwise
    assert any("PrecessionIsClockwise" in note for note in dataset.notes)
    assert not io.read(tmp_path / "case.mat", precession_clockwise=False).acquisition.precession_clockwise


def _without(fields, name):
    return {key: value for key, value in fields.items() if key != name}


GOOD = challenge_fields(_complex_images((NX, NY, 2, 1, 3)), TE_S[:3], 3.0)
BAD_CHALLENGE_FILES = {
    "images of 3 axes": ({**GOOD, "images": GOOD["images"][:, :, 0, 0, :]}, "must have 5 axes"),
    "magnitude images": ({**GOOD, "images": np.abs(GOOD["images"])}, "real-valued"),
    "TE count": ({**GOOD, "TE": GOOD["TE"][:, :2]}, r"one echo time \(s\) per echo"),
    "repeated TE": ({**GOOD, "TE": np.array([[1e-3, 2e-3, 2e-3]])}, "repeated or out-of-order"),
    "TE in ms": ({**GOOD, "TE": GOOD["TE"] * 1e3}, "milliseconds"),
    "no field strength": (_without(GOOD, "FieldStrength"), r"lacks the field\(s\) FieldStrength"),
    "negative field strength": ({**GOOD, "FieldStrength": -3.0}, "must be positive"),
}


@pytest.mark.parametrize("version", WRITERS)
@pytest.mark.parametrize("case", BAD_CHALLENGE_FILES)
def test_bad_challenge_file_is_one_clear_error_naming_the_file(tmp_path, version, case):
    fields, expected = BAD_CHALLENGE_FILES[case]
    path = WRITERS[version](tmp_path / "bad_case.mat", fields)
    with pytest.raises(io.ReadError, match=expected) as raised:
        io.read(path)
    assert str(path) in str(raised.value) and isinstance(raised.value, ValueError)


@pytest.mark.parametrize("version", WRITERS)
def test_challenge_file_without_the_struct_lists_what_it_has(tmp_path, version):
    path = WRITERS[version](tmp_path / "other.mat", GOOD, variable="data")
    with pytest.raises(io.ReadError, match=r"no struct `imDataParams` \(variables found: data\)"):
        io.read(path)


def test_damaged_mat_file_is_a_read_error(tmp_path):
    path = tmp_path / "damaged.mat"
    path.write_bytes(b"MATLAB 5.0 MAT-file" + bytes(200))
    with pytest.raises(io.ReadError, match="damaged.mat: not a readable MATLAB file"):
        io.read(path)


# ----------------------------------------------------------------------------------------------------------
# BIDS multi-echo NIfTI

# 11 echoes, so that echo-10 and echo-11 sort after echo-2 only by number, not by name.
BIDS_TE_S = tuple(1.0e-3 + 0.8e-3 * k for k in range(11))
# Single-precision storage: parts round to float32 (relative 6e-8), so 1e-6 on values up to 2. Siemens
# phase steps of pi/4096 rad move a value of magnitude 2 by at most 2 * pi/8192.
BIDS_TOLERANCE = {"radians": 1e-6, "siemens": 2 * np.pi / 8192 * 1.001}


@pytest.fixture(scope="module")
def bids_images():
    return _complex_images((NX, NY, NZ, len(BIDS_TE_S)), seed=3)


@pytest.mark.parametrize("parts, phase", [(("mag", "phase"), "radians"), (("mag", "phase"), "siemens"),
                                          (("real", "imag"), "radians")])
def test_bids_series_from_directory_file_or_glob(tmp_path, bids_images, parts, phase):
    affine = oblique_affine()
    files = write_bids_series(tmp_path, bids_images, BIDS_TE_S, 2.89, affine, parts=parts,
                              siemens_phase=phase == "siemens")
    for source in (tmp_path, files[5], files[5].with_name(files[5].name.replace(".nii.gz", ".json")),
                   str(tmp_path / "sub-01_echo-*_MEGRE.nii.gz")):
        dataset = io.read(source)
        assert dataset.images.shape == (NX, NY, NZ, len(BIDS_TE_S)) and dataset.images.dtype == np.complex64
        np.testing.assert_allclose(dataset.images, bids_images, rtol=0, atol=BIDS_TOLERANCE[phase])
        assert dataset.acquisition.te_s == BIDS_TE_S
        assert dataset.acquisition.field_strength_t == 2.89
        # NIfTI stores the affine in single precision: 1e-5 mm on coordinates up to 100 mm.
        np.testing.assert_allclose(dataset.affine, affine, rtol=0, atol=1e-5)
        assert dataset.voxel_size_mm == pytest.approx([0.75, 1.5, 4.0], abs=1e-6)
    assert any("4096" in note for note in dataset.notes) == (phase == "siemens")


def test_bids_side_cars_are_inherited_from_less_specific_names(tmp_path, bids_images):
    images = bids_images[..., :3]
    # Echo times only in side-cars named without the part, the field only in the series' side-car.
    write_bids_series(tmp_path, images, BIDS_TE_S[:3], 1.5, np.eye(4),
                      sidecar=lambda echo, part: {"EchoTime": None, "MagneticFieldStrength": None})
    for echo, te in enumerate(BIDS_TE_S[:3], start=1):
        (tmp_path / f"sub-01_echo-{echo}_MEGRE.json").write_text(json.dumps({"EchoTime": te}))
    (tmp_path / "sub-01_MEGRE.json").write_text(json.dumps({"MagneticFieldStrength": 1.5, "EchoTime": 9.9}))
    acquisition = io.read(tmp_path).acquisition
    assert acquisition.te_s == BIDS_TE_S[:3] and acquisition.field_strength_t == 1.5


def _bids_case(tmp_path, images, **kwargs):
    write_bids_series(tmp_path, images, BIDS_TE_S[:images.shape[-1]], 3.0, np.eye(4), **kwargs)
    return tmp_path


BAD_BIDS_SERIES = {
    "field strengths disagree": (
        dict(sidecar=lambda echo, part: {"MagneticFieldStrength": 1.5 if echo == 2 else 3.0}),
        r"disagree on MagneticFieldStrength: 1.5 T \(sub-01_echo-2_part-mag_MEGRE.nii.gz\), 3 T"),
    "repeated echo time": (dict(sidecar=lambda echo, part: {"EchoTime": 2e-3 if echo > 1 else 1e-3}),
                           "repeated or out-of-order"),
    "echo times out of order": (dict(sidecar=lambda echo, part: {"EchoTime": 4e-3 - echo * 1e-3}),
                                "repeated or out-of-order"),
    "parts of an echo disagree": (
        dict(sidecar=lambda echo, part: {"EchoTime": 1.23e-3} if (echo, part) == (2, "phase") else {}),
        r"part-phase_MEGRE.nii.gz: EchoTime 0.00123 s disagrees with 0.0018 s"),
    "echo time missing": (dict(sidecar=lambda echo, part: {"EchoTime": None} if echo == 3 else {}),
                          r"echo-3_part-mag_MEGRE.nii.gz: its JSON side-car must give EchoTime"),
    "parts that are no pair": (dict(parts=("mag", "real")), "has part-mag, part-real"),
    "field strength in millitesla": (dict(sidecar=lambda echo, part: {"MagneticFieldStrength": 1494}),
                                     r"series: `field_strength_t` must be between 0.01 and 12 T, got 1494"),
    "echo times in milliseconds": (dict(sidecar=lambda echo, part: {"EchoTime": echo * 1.1}),
                                   r"series: `te_s` must be in seconds.*milliseconds"),
}


@pytest.mark.parametrize("case", BAD_BIDS_SERIES)
def test_inconsistent_bids_series_is_one_clear_error(tmp_path, bids_images, case):
    kwargs, expected = BAD_BIDS_SERIES[case]
    directory = _bids_case(tmp_path / "series", bids_images[..., :3], **kwargs)
    with pytest.raises(io.ReadError, match=expected):
        io.read(directory)


def test_bids_errors_of_missing_and_unscaled_files(tmp_path, bids_images):
    directory = _bids_case(tmp_path / "series", bids_images[..., :3])
    (directory / "sub-01_echo-2_part-phase_MEGRE.nii.gz").unlink()
    with pytest.raises(io.ReadError, match="echo 2 has part-mag; every echo needs part-mag and part-phase"):
        io.read(directory)
    directory = _bids_case(tmp_path / "no_sidecar", bids_images[..., :3])
    (directory / "sub-01_echo-1_part-mag_MEGRE.json").unlink()
    with pytest.raises(io.ReadError, match=r"echo-1_part-mag_MEGRE.nii.gz: has no JSON side-car"):
        io.read(directory)
    directory = _bids_case(tmp_path / "degrees", bids_images[..., :3])
    phase_path = directory / "sub-01_echo-1_part-phase_MEGRE.nii.gz"
    nibabel.save(nibabel.Nifti1Image(np.full((NX, NY, NZ), 179.5, np.float32), np.eye(4)), phase_path)
    with pytest.raises(io.ReadError, match=r"phase images span \[.*, 179.5\]: neither radians"):
        io.read(directory)


def _replace_volume(path, data):
    nibabel.save(nibabel.Nifti1Image(np.asarray(data), np.eye(4)), path)


def test_bids_implausible_magnitudes_and_echo_gaps_are_refused_naming_the_file(tmp_path, bids_images):
    images = bids_images[..., :4]
    cases = {
        "negative": (lambda d: _replace_volume(d / "sub-01_echo-2_part-mag_MEGRE.nii.gz",
                                               -np.abs(images[..., 1]).astype(np.float32)),
                     r"echo-2_part-mag_MEGRE.nii.gz: the magnitude of echo 2 holds negative values"),
        "non-finite": (lambda d: _replace_volume(d / "sub-01_echo-1_part-mag_MEGRE.nii.gz",
                                                 np.where(np.arange(NX)[:, None, None] == 0, np.nan,
                                                          np.abs(images[..., 0])).astype(np.float32)),
                       r"echo-1_part-mag_MEGRE.nii.gz: the magnitude of echo 1 holds \d+ non-finite"),
        "gap": (lambda d: [(d / f"sub-01_echo-3_part-{part}_MEGRE.{suffix}").unlink()
                           for part in ("mag", "phase") for suffix in ("nii.gz", "json")],
                r"echo-4_part-\w+_MEGRE.nii.gz: the series has echoes 1, 2, 4 but not echo 3"),
    }
    for name, (damage, expected) in cases.items():
        directory = _bids_case(tmp_path / name, images)
        damage(directory)
        with pytest.raises(io.ReadError, match=expected):
            io.read(directory)


def test_bids_unsigned_12_bit_phase_is_converted(tmp_path, bids_images):
    images = bids_images[..., :3]
    directory = _bids_case(tmp_path, images)
    for echo in range(3):
        # DICOM's unsigned form: 0..4095 for -pi..pi (steps of 2 pi / 4096)
        unsigned = np.round((np.angle(images[..., echo]) + np.pi) * 4096 / (2 * np.pi)) % 4096
        _replace_volume(directory / f"sub-01_echo-{echo + 1}_part-phase_MEGRE.nii.gz", unsigned.astype(np.uint16))
    dataset = io.read(directory)
    # rounding to a step of 2 pi / 4096 moves a value of magnitude up to 2 by at most 2 pi / 4096
    np.testing.assert_allclose(dataset.images, images, rtol=0, atol=2 * np.pi / 4096 * 1.001)
    assert any("0..4095" in note for note in dataset.notes)


def test_files_that_state_no_precession_sense_leave_it_to_the_data(tmp_path, bids_images):
    assert io.read(_bids_case(tmp_path / "bids", bids_images[..., :3])).acquisition.precession_clockwise == "auto"
    path = tmp_path / "scan.npz"
    np.savez(path, images=bids_images[..., :3], te_s=np.array(BIDS_TE_S[:3]), field_strength_t=3.0)
    dataset = io.read(path)
    assert dataset.acquisition.precession_clockwise == "auto"
    assert any("auto" in note for note in dataset.notes)
    dataset.save_npz(tmp_path / "again.npz")  # "auto" stays unstated in the file
    assert io.read(tmp_path / "again.npz").acquisition.precession_clockwise == "auto"
    assert io.read(path, precession_clockwise=False).acquisition.precession_clockwise is False


def test_bids_directory_with_two_series_asks_for_one(tmp_path, bids_images):
    write_bids_series(tmp_path, bids_images[..., :3], BIDS_TE_S[:3], 3.0, np.eye(4))
    write_bids_series(tmp_path, bids_images[..., :3], BIDS_TE_S[:3], 3.0, np.eye(4),
                      name="sub-01_run-2_echo-{echo}_part-{part}_MEGRE")
    with pytest.raises(io.ReadError, match=r"several series \(sub-01_echo-\*_part-\*_MEGRE, "
                                           r"sub-01_run-2_echo-\*_part-\*_MEGRE\)"):
        io.read(tmp_path)
    assert io.read(tmp_path / "sub-01_run-2_echo-1_part-mag_MEGRE.nii.gz").acquisition.n_echoes == 3


def test_bids_files_of_different_geometry_are_refused(tmp_path, bids_images):
    directory = _bids_case(tmp_path, bids_images[..., :3])
    moved = np.eye(4)
    moved[0, 3] = 5.0
    path = directory / "sub-01_echo-3_part-mag_MEGRE.nii.gz"
    nibabel.save(nibabel.Nifti1Image(np.ones((NX, NY, NZ), np.float32), moved), path)
    with pytest.raises(io.ReadError, match=r"echo-3_part-mag_MEGRE.nii.gz: has another geometry \(affine\) than "
                                           "sub-01_echo-1_part-mag"):
        io.read(directory)
    nibabel.save(nibabel.Nifti1Image(np.ones((NX, NY, NZ + 1), np.float32), np.eye(4)), path)
    with pytest.raises(io.ReadError, match=r"echo-3_part-mag_MEGRE.nii.gz: has shape \(5, 4, 4\), unlike"):
        io.read(directory)


# ----------------------------------------------------------------------------------------------------------
# NumPy .npz and paths


@pytest.mark.parametrize("shape", [(NX, NY, N_ECHOES), (NX, NY, NZ, N_ECHOES), (NX, NY, NZ, 2, N_ECHOES)])
def test_npz_round_trip_is_exact(tmp_path, shape):
    images = _complex_images(shape, seed=5)
    if len(shape) == 3:
        images_4d = images[:, :, None, :]
    else:
        images_4d = images
    dataset = io.Dataset(images_4d, Acquisition(TE_S, 3.0, False), oblique_affine(), "memory")
    back = io.read(dataset.save_npz(tmp_path / "images.npz"))
    np.testing.assert_array_equal(back.images, images_4d)
    assert back.acquisition == dataset.acquisition
    np.testing.assert_array_equal(back.affine, oblique_affine())
    # A minimal .npz: 3-D images gain a slice axis; no affine means the identity.
    np.savez(tmp_path / "minimal.npz", images=images, te_s=np.array(TE_S), field_strength_t=3.0)
    minimal = io.read(tmp_path / "minimal.npz")
    assert minimal.images.ndim == len(shape) + (len(shape) == 3)
    np.testing.assert_array_equal(minimal.affine, np.eye(4))
    # The identity is an assumption: no stated spacing for `separate`, and none written back.
    np.testing.assert_array_equal(back.stated_voxel_size_mm, back.voxel_size_mm)
    assert minimal.stated_voxel_size_mm is None
    with np.load(minimal.save_npz(tmp_path / "again.npz")) as again:
        assert "affine" not in again.files


BAD_NPZ = {
    "no echo times": (dict(images=np.ones((2, 2, 3), complex), field_strength_t=3.0), "lacks the key"),
    "echo count": (dict(images=np.ones((2, 2, 3), complex), te_s=np.array(TE_S[:2]), field_strength_t=3.0),
                   "one echo time"),
    "1-D images": (dict(images=np.ones(3, complex), te_s=np.array(TE_S[:3]), field_strength_t=3.0),
                   "must have shape"),
    "singular affine": (dict(images=np.ones((2, 2, 3), complex), te_s=np.array(TE_S[:3]),
                             field_strength_t=3.0, affine=np.diag([1.0, 0.0, 1.0, 1.0])), "invertible"),
    "object array": (dict(images=np.array([None, 1], dtype=object), te_s=np.array(TE_S[:3]),
                          field_strength_t=3.0), "not a readable .npz"),
}


@pytest.mark.parametrize("case", BAD_NPZ)
def test_bad_npz_is_one_clear_error(tmp_path, case):
    arrays, expected = BAD_NPZ[case]
    np.savez(tmp_path / "bad.npz", **arrays)
    with pytest.raises(io.ReadError, match=expected):
        io.read(tmp_path / "bad.npz")


@pytest.mark.parametrize("name, expected", [("missing.mat", "missing.mat: no such file or directory"),
                                            ("nothing-*.nii.gz", "no file matches this pattern"),
                                            ("notes.txt", "unknown format")])
def test_paths_that_name_no_readable_input(tmp_path, name, expected):
    (tmp_path / "notes.txt").write_text("echo times 1, 2, 3 ms")
    with pytest.raises(io.ReadError, match=expected):
        io.read(tmp_path / name)


# ----------------------------------------------------------------------------------------------------------
# Maps out and back


def _result(shape, seed=0, with_signal=False) -> WaterFatResult:
    rng = np.random.default_rng(seed)
    water = _complex_images(shape, seed)
    fat = _complex_images(shape, seed + 1) * rng.uniform(0, 1, shape)
    signal = _complex_images(shape + (3,), seed + 2) if with_signal else None
    return WaterFatResult(water=water, fat=fat, r2star=rng.uniform(0, 300, shape),
                          fieldmap=rng.uniform(-200, 200, shape), pdff=pdff_percent(water, fat),
                          mask=rng.uniform(size=shape) > 0.3, fitted_signal=signal)


@pytest.mark.parametrize("shape", [(NX, NY), (NX, NY, NZ)])
def test_nifti_maps_keep_the_affine_units_and_values(tmp_path, shape):
    result = _result(shape)
    files = io.write_result(result, tmp_path / "out", affine=oblique_affine(), prefix="sub-01_")
    names = {path.name for path in files}
    assert names == {f"sub-01_{name}.nii.gz" for name in ("water", "fat", "pdff", "r2star", "fieldmap", "mask",
                                                            "water_real", "water_imag", "fat_real", "fat_imag")}
    units = {"pdff": "percent", "r2star": "1/s", "fieldmap": "Hz"}
    for name, unit in units.items():
        image = nibabel.load(tmp_path / "out" / f"sub-01_{name}.nii.gz")
        assert unit in image.header["descrip"].item().decode()
        assert image.header["intent_name"].item().decode() == unit
        np.testing.assert_allclose(image.affine, oblique_affine(), rtol=0, atol=1e-5)  # float32 header
        assert image.shape == shape and image.get_data_dtype() == np.float32
    assert nibabel.load(tmp_path / "out" / "sub-01_pdff.nii.gz").header["cal_max"] == 100.0
    assert nibabel.load(tmp_path / "out" / "sub-01_mask.nii.gz").get_data_dtype() == np.uint8

    back, affine = io.read_result(tmp_path / "out", prefix="sub-01_")
    np.testing.assert_allclose(affine, oblique_affine(), rtol=0, atol=1e-5)
    # float32 storage: relative 6e-8 of values up to 300 1/s and 200 Hz.
    for name in ("water", "fat", "r2star", "fieldmap", "pdff"):
        np.testing.assert_allclose(getattr(back, name), getattr(result, name), rtol=1e-6, atol=1e-6)
    np.testing.assert_array_equal(back.mask, result.mask)


def test_nifti_maps_without_complex_parts_read_back_as_magnitudes(tmp_path):
    result = _result((NX, NY, NZ))
    files = io.write_result(result, tmp_path / "out", complex_maps=False)
    assert len(files) == 6
    back, affine = io.read_result(tmp_path / "out")
    np.testing.assert_allclose(back.water, np.abs(result.water), rtol=1e-6)
    np.testing.assert_array_equal(affine, np.eye(4))


@pytest.mark.parametrize("shape", [(NX, NY), (NX, NY, NZ)])
def test_npz_maps_round_trip_exactly(tmp_path, shape):
    result = _result(shape, with_signal=True)
    [path] = io.write_result(result, tmp_path / "out", affine=oblique_affine(), format="npz")
    for source in (path, tmp_path / "out"):
        back, affine = io.read_result(source)
        for name in ("water", "fat", "r2star", "fieldmap", "pdff", "mask", "fitted_signal"):
            np.testing.assert_array_equal(getattr(back, name), getattr(result, name))
        np.testing.assert_array_equal(affine, oblique_affine())


def _file_bytes(folder) -> dict:
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir()) if path.name != io.MANIFEST_NAME}


def test_maps_compressed_on_several_threads_are_the_bytes_of_one_file_at_a_time(tmp_path):
    # Each map is compressed on its own, so the thread count changes no byte; and each file is what
    # compressing its NIfTI image alone gives (gzip level 1, mtime 0), the overview included in the run.
    import gzip

    result = _result((NX, NY, NZ))
    runs = {threads: tmp_path / f"threads-{threads}" for threads in (1, 3)}
    for threads, folder in runs.items():
        io.write_result(result, folder, overview=True, caption="bytes", threads=threads)
    assert _file_bytes(runs[1]) == _file_bytes(runs[3])
    for name, data in _file_bytes(runs[3]).items():
        if name.endswith(".nii.gz"):
            image = nibabel.load(runs[3] / name)
            assert data == gzip.compress(image.to_bytes(), compresslevel=1, mtime=0), name
    assert (runs[3] / io.OVERVIEW_NAME).read_bytes().startswith(b"\x89PNG")
    with pytest.raises(ValueError, match="`threads` must be a positive integer"):
        io.write_result(result, tmp_path / "refused", threads=0)


def test_an_overview_that_fails_while_the_maps_are_written_keeps_the_previous_result(tmp_path, monkeypatch):
    result = _result((NX, NY))
    io.write_result(result, tmp_path / "out")
    before = _file_bytes(tmp_path / "out")

    def failing(*arguments, **keywords):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr("orvex.io.results._overview_png", failing)
    with pytest.raises(OSError, match="No space left"):
        io.write_result(_result((NX, NY), seed=5), tmp_path / "out", overview=True, threads=2)
    assert _file_bytes(tmp_path / "out") == before
    assert [path.name for path in tmp_path.iterdir()].count("out") == 1
    assert not [path for path in tmp_path.iterdir() if ".partial-" in path.name]


def test_saving_refuses_bad_arguments_and_reading_an_empty_directory_fails(tmp_path):
    result = _result((NX, NY))
    with pytest.raises(ValueError, match="`format` must be one of 'nifti', 'npz'"):
        io.write_result(result, tmp_path / "out", format="mat")
    with pytest.raises(ValueError, match="`affine` must have shape"):
        io.write_result(result, tmp_path / "out", affine=np.eye(3))
    with pytest.raises(ValueError, match="`prefix`"):
        io.write_result(result, tmp_path / "out", prefix="../elsewhere_")
    mismatched = WaterFatResult(**{**result.__dict__, "r2star": np.zeros((NX, NY, 2))})
    with pytest.raises(ValueError, match="must share one shape"):
        io.write_result(mismatched, tmp_path / "out")
    assert not (tmp_path / "out").exists()  # refused before anything was written
    with pytest.raises(io.ReadError, match="holds no orvex-result.json"):
        io.read_result(tmp_path)
