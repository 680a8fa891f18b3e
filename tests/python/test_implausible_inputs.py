"""Inputs that cannot be what they claim: damaged compressed files, paths that are no files, echo times in
the wrong unit or order, fat peaks the model cannot use. Each is refused before any work, with a message
naming the file or argument and what to do, and without numpy's warnings."""

from __future__ import annotations

import gzip
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import orvex
from orvex import cli, io, phantom
from orvex.acquisition import Acquisition, FatSpectrum
from scanner_files import challenge_fields, write_bids_series

TE_S = (1.2e-3, 2.2e-3, 3.2e-3, 4.2e-3)


@pytest.fixture(scope="module")
def slice_data():
    return phantom.make_slice((16, 16), snr=50, seed=2)


def _flip_in_stored_gzip(path):
    """Rewrite a .nii.gz as stored (uncompressed) deflate blocks and flip one byte in the middle of the
    voxel data: the stream stays decodable and only its CRC-32 tells (as a disk or copy error would)."""
    data = gzip.decompress(path.read_bytes())
    packed = bytearray(gzip.compress(data, compresslevel=0, mtime=0))
    packed[len(packed) // 2] ^= 0x01  # a voxel in the middle; the file is larger than gzip's read buffer
    path.write_bytes(bytes(packed))


def _bids_with_damaged_phase(folder):
    images = np.exp(1j * np.linspace(0, 2, 32 * 32 * 8 * 3)).reshape(32, 32, 8, 3)
    files = write_bids_series(folder, images, TE_S[:3], 3.0, np.eye(4))
    damaged = next(path for path in files if "echo-2_part-phase" in path.name)
    _flip_in_stored_gzip(damaged)
    return folder, damaged


def _npz_with_damaged_member(folder):
    path = folder / "scan.npz"
    io.Dataset(np.ones((8, 8, 1, 3), np.complex128), Acquisition(TE_S[:3], 3.0)).save_npz(path)
    raw = bytearray(path.read_bytes())
    raw[len(raw) // 3] ^= 0x01  # inside the images' member (stored, so only the CRC notices)
    path.write_bytes(bytes(raw))
    return path, path


def _mat_with_damaged_stream(folder):
    import scipy.io

    path = folder / "case.mat"
    images = np.exp(1j * np.linspace(0, 3, 6 * 5 * 3)).reshape(6, 5, 1, 1, 3)
    scipy.io.savemat(path, {"imDataParams": challenge_fields(images, TE_S[:3], 1.5)}, do_compression=True)
    raw = bytearray(path.read_bytes())
    raw[len(raw) // 2] ^= 0x01
    path.write_bytes(bytes(raw))
    return path, path


def _deflated_dicom_cut_short(folder):
    """A DICOM series in the deflated transfer syntax, one file cut short (a raw deflate stream carries no
    checksum: a cut or an undecodable stream is what can be found)."""
    pydicom = pytest.importorskip("pydicom")
    from dicom_files import write_classic
    from scanner_files import oblique_affine

    data = phantom.make_slice((16, 16), snr=40)
    paths, _ = write_classic(folder / "series", data.images[:, :, None, :], data.acquisition.te_s, 3.0,
                             oblique_affine())
    for path in paths:
        dataset = pydicom.dcmread(path)
        dataset.file_meta.TransferSyntaxUID = pydicom.uid.DeflatedExplicitVRLittleEndian
        dataset.save_as(path, enforce_file_format=True)
    damaged = paths[3]
    damaged.write_bytes(damaged.read_bytes()[:-200])
    return folder / "series", damaged


DAMAGED = {"a .nii.gz of a BIDS series": _bids_with_damaged_phase, "an .npz member": _npz_with_damaged_member,
           "a compressed MATLAB variable": _mat_with_damaged_stream,
           "a deflated DICOM file": _deflated_dicom_cut_short}


@pytest.mark.parametrize("case", DAMAGED)
def test_a_damaged_compressed_file_is_refused_with_its_name(tmp_path, case):
    source, damaged = DAMAGED[case](tmp_path)
    with pytest.raises(io.ReadError) as raised:
        io.read(source)
    assert str(damaged) in str(raised.value)


def test_the_gzip_check_passes_intact_files_and_names_a_cut_one(tmp_path):
    folder, _ = _bids_with_damaged_phase(tmp_path / "series")
    intact = next(folder.glob("*echo-1_part-mag*.nii.gz"))
    io.nifti.check_gzip_stream(intact)
    cut = tmp_path / "cut.nii.gz"
    cut.write_bytes(intact.read_bytes()[:-5])
    with pytest.raises(io.ReadError, match="cut.nii.gz: is a damaged gzip file"):
        io.nifti.check_gzip_stream(cut)


def _fifo(folder):
    path = folder / "pipe"
    os.mkfifo(path)
    return path


def _text_npz(folder):
    path = folder / "notes.npz"
    path.write_text("echo times 1.2, 2.2, 3.2 ms\n")
    return path


NOT_INPUTS = {
    "/dev/null": (lambda folder: "/dev/null", "is not a regular file or directory"),
    "a FIFO": (_fifo, "is not a regular file or directory"),
    "a text file named .npz": (_text_npz, "is not an .npz archive"),
}


@pytest.mark.parametrize("case", NOT_INPUTS)
def test_paths_that_hold_no_saved_images_say_what_they_are(tmp_path, case, capsys):
    make, expected = NOT_INPUTS[case]
    path = make(tmp_path)
    assert cli.main(["separate", str(path), "-o", str(tmp_path / "out"), "--no-progress"]) == 1
    error = capsys.readouterr().err
    assert f"INPUT {path}: {expected}" in error and "allow_pickle" not in error
    assert not (tmp_path / "out").exists()
    with pytest.raises(io.ReadError, match=expected):
        io.read([path] if case == "a FIFO" else path)


def test_echo_times_in_seconds_on_the_command_line_are_refused_with_the_unit(tmp_path, capsys):
    source = io.Dataset(np.ones((4, 4, 1, 3), complex), Acquisition((2.87e-3, 6.07e-3, 9.27e-3), 1.5)) \
        .save_npz(tmp_path / "case.npz")
    with pytest.raises(SystemExit) as stopped:
        cli.main(["separate", str(source), "--te", "0.00287,0.00607,0.00927", "-o", str(tmp_path / "out")])
    assert stopped.value.code == 2
    error = capsys.readouterr().err
    assert "argument --te: takes echo times in milliseconds" in error and "--te 2.87,6.07,9.27" in error
    assert not (tmp_path / "out").exists()


BAD_ACQUISITIONS = {
    "seconds divided twice": (lambda: Acquisition((2.87e-6, 6.07e-6, 9.27e-6), 1.5), "`te_s` must be in seconds"),
    "milliseconds as seconds": (lambda: Acquisition((2.87, 6.07, 9.27), 1.5), "`te_s` must be in seconds"),
    "a fat peak at water": (lambda: FatSpectrum((-3.4, 0.0), (0.9, 0.1)), "`ppm`.*got 0"),
    "a fat peak in Hz": (lambda: FatSpectrum((-3400.0,), (1.0,)), "`ppm`.*got -3400"),
}


@pytest.mark.parametrize("case", BAD_ACQUISITIONS)
def test_implausible_acquisitions_and_spectra_are_refused_naming_the_argument(case):
    make, expected = BAD_ACQUISITIONS[case]
    with pytest.raises(ValueError, match=expected):
        make()


@pytest.mark.parametrize("call", [orvex.separate, lambda images, acquisition: orvex.fit(
    images, acquisition, init={"water": np.ones(images.shape[:2]), "fat": np.zeros(images.shape[:2]),
                               "r2star": np.zeros(images.shape[:2]), "fieldmap": np.zeros(images.shape[:2])})],
                         ids=["separate", "fit"])
def test_decreasing_echo_times_are_refused_by_the_api(slice_data, call):
    reversed_times = Acquisition(slice_data.acquisition.te_s[::-1], slice_data.acquisition.field_strength_t)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no numpy RuntimeWarning on the way to the refusal
        with pytest.raises(ValueError, match="`acquisition` has decreasing echo times"):
            call(slice_data.images, reversed_times)
    # Repeated echo times stay the table-driven method's to accept.
    te = slice_data.acquisition.te_s
    repeated = Acquisition((te[0], te[0]) + te[2:], slice_data.acquisition.field_strength_t)
    assert orvex.separate(slice_data.images, repeated, method="lut", progress=False).pdff.shape == (16, 16)


def test_a_refused_fat_peak_leaves_no_warning_on_standard_error(tmp_path):
    program = ("import numpy as np, orvex\n"
               "from orvex import phantom\n"
               "data = phantom.make_slice((16, 16), snr=50)\n"
               "try:\n"
               "    orvex.separate(data.images, data.acquisition, fat=orvex.FatSpectrum((0.0,), (1.0,)))\n"
               "except ValueError as error:\n"
               "    print(error)\n")
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, cwd=tmp_path,
                          timeout=120)
    assert done.returncode == 0 and "`ppm`" in done.stdout and done.stderr == ""
