"""The one iterator over blocks of rows, which keeps the working memory of per-voxel numpy steps bounded.

Element-wise steps over a slice (energies, masks, residuals, the copies into the library's stacks) run block
by block along the first axis, so that their temporaries hold a block's worth of elements whatever the
slice's size and number of echoes. A block holds at least one row: a row of `row_size` elements is never
split, so every block's elements are those of whole rows, and the steps give the same values as over the
whole array.
"""

from __future__ import annotations


def row_blocks(n_rows: int, row_size: int, block_size: int) -> list:
    """Slices of range(n_rows), each of max(1, block_size // row_size) rows (the last one shorter): blocks of
    about `block_size` elements of rows of `row_size` elements each."""
    rows = max(1, block_size // max(1, row_size))
    return [slice(start, min(start + rows, n_rows)) for start in range(0, n_rows, rows)]


#: Bytes of complex samples per block of the element-wise steps that prepare a slice (a few MiB).
SAMPLE_BLOCK_BYTES = 4 << 20


def sample_blocks(shape: tuple, block_bytes: int = SAMPLE_BLOCK_BYTES) -> list:
    """`row_blocks` of complex (nx, ny, n_echoes) samples (16 bytes each) holding about `block_bytes` each."""
    nx, ny, n_echoes = shape
    return row_blocks(nx, ny * n_echoes, block_bytes // 16)
