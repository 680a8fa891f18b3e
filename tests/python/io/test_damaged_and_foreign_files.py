"""Files that cannot be what they claim: damaged compressed files (gzip, zip, MATLAB's zlib streams, deflated
DICOM) and paths that hold no saved images (a device, a FIFO, a text file named .npz). Each is refused with
a message naming the file and what it is."""

from __future__ import annotations

import gzip
import os

import numpy as np
import pytest

from orvex import io
from orvex.app import cli
from orvex.core.acquisition import Acquisition
from orvex.synthetic import phantom
from scanner_files import challenge_fields, write_bids_series

TE_S = (1.2e-3, 2.2e-3, 3.2e-3, 4.2e-3)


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
