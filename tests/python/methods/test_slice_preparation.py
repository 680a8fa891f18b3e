"""`separate` prepares a slice block by block (mask, scaling, splitting into the library's stacks) so that it
needs no temporaries of the slice's size. The blocks must not show: any split gives the maps of one block."""

import numpy as np
import pytest

import orvex
from orvex.core import blocks
from orvex.methods import preparation
from orvex.quality import noise
from orvex.synthetic import phantom

# The modules whose element-wise steps run over blocks of rows (`orvex.core.blocks.sample_blocks`).
BLOCKED = (noise, preparation)


@pytest.mark.parametrize("method", ["lut", "regularized"])
def test_maps_do_not_depend_on_how_the_slice_is_split_into_blocks(monkeypatch, method):
    data = phantom.make_slice((40, 36), snr=20.0, seed=3)
    images = 1000.0 * data.images  # a scanner's intensity scale: the slice is scaled by 2^-10 on the way
    keep = np.ones((40, 36), dtype=bool)
    keep[:5, :] = False  # a mask edge inside the first blocks
    whole = [slice(0, 40)]
    for module in BLOCKED:
        monkeypatch.setattr(module, "sample_blocks", lambda shape, *size: whole)
    reference = orvex.separate(images, data.acquisition, method=method, mask=keep, progress=False)
    # Blocks of 3 rows (the last one shorter), so every step sees many block boundaries.
    for module in BLOCKED:
        monkeypatch.setattr(module, "sample_blocks", lambda shape, *size: blocks.row_blocks(shape[0], 1, 3))
    split = orvex.separate(images, data.acquisition, method=method, mask=keep, progress=False)
    for name in ("water", "fat", "r2star", "fieldmap", "mask"):
        np.testing.assert_array_equal(getattr(split, name), getattr(reference, name), err_msg=name)


def test_blocks_cover_every_row_once():
    for shape in [(1, 1, 1), (7, 5, 3), (512, 512, 32), (3000, 2, 32)]:
        for block_bytes in (4 << 20, preparation._CACHED_BLOCK_BYTES, 1):
            rows = np.concatenate([np.arange(shape[0])[block] for block in blocks.sample_blocks(shape, block_bytes)])
            np.testing.assert_array_equal(rows, np.arange(shape[0]))


@pytest.mark.parametrize("method", ["lut", "regularized"])
def test_subnormal_images_give_finite_maps(method):
    # The scale that brings the largest magnitude near 1 would be 2^1073 for the smallest subnormal, beyond
    # the largest double: the scale must stop at 2^1023 instead of overflowing.
    images = np.full((2, 2, 3), 5e-324, dtype=np.complex128)
    result = orvex.separate(images, [1e-3, 2e-3, 3e-3], 1.5, method=method, progress=False)
    for name in ("water", "fat", "r2star", "fieldmap", "pdff"):
        assert np.all(np.isfinite(getattr(result, name))), name


@pytest.mark.parametrize("n_echoes", [1, 3, 6, 7, 8, 12, 32])
def test_energy_of_the_stacks_is_the_energy_of_the_scaled_images_to_the_bit(n_echoes):
    # The noise test is handed the energies summed echo by echo over the stacks instead of summing each
    # voxel's echoes itself: the same additions in the same order, so exactly the same values. The stacks
    # are a slice of a volume's stacks, as they are for 3-D labelling (strided views).
    rng = np.random.default_rng(n_echoes)
    images = rng.normal(size=(9, 7, n_echoes)) + 1j * rng.normal(size=(9, 7, n_echoes))
    images[0, 0] = 1e-160  # squares near underflow: still summed the same way
    scale = 0.25
    real = np.empty((9, 7, 2, n_echoes), order="F")
    imag = np.empty_like(real)
    real[:, :, 1], imag[:, :, 1] = (images * scale).real, (images * scale).imag
    np.testing.assert_array_equal(preparation._stack_energy(real[:, :, 1], imag[:, :, 1]),
                                  noise.scaled_energy(images, scale))


@pytest.mark.parametrize("conjugate", [False, True])
def test_stacks_hold_the_scaled_kept_samples_bit_for_bit(conjugate):
    # The stacks are zeroed outside the masks and conjugated on their bit patterns: they must hold exactly
    # what scaling, zeroing and negating the values gives, signs of zeros included, also when they are a
    # slice of a volume's stacks (strided views, as for 3-D labelling).
    rng = np.random.default_rng(5)
    images = rng.normal(size=(9, 7, 4)) + 1j * rng.normal(size=(9, 7, 4))
    images[1, 1] = complex(-0.0, 0.0)  # no signal: left out, as +0
    images[2, 2, 0] = complex(0.0, -0.0)
    keep = rng.random((9, 7)) > 0.3
    keep[1:3, 1:3] = True
    scale = 0.5
    real = np.empty((9, 7, 2, 4), order="F")
    imag = np.empty_like(real)
    preparation.fill_stacks(images, keep, 0.0, False, scale, real[:, :, 1], imag[:, :, 1], conjugate)

    scaled = np.where(keep[:, :, None], images, 0) * scale
    outside = ~keep
    outside[1, 1] = True
    expected_real, expected_imag = scaled.real.copy(), scaled.imag.copy()
    expected_real[outside] = 0.0
    expected_imag[outside] = 0.0
    if conjugate:
        expected_imag = -expected_imag
    for stack, expected in ((real[:, :, 1], expected_real), (imag[:, :, 1], expected_imag)):
        np.testing.assert_array_equal(stack.view(np.int64), expected.view(np.int64))
