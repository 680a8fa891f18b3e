"""The table-driven water-fat reconstruction written in plain vectorised NumPy/SciPy: the speed baseline.

This is what a competent Python user would write for the same algorithm as the library's `VARPRO_LUT`, on
the same grids and the same settings, so that the benchmark can state how much faster the library is:

    Stage 0  decimated levels (top-left pixel of every f x f block) and first-echo masks
    Stage 1  grids and basis tables
    Stage 2  three grid searches that move the field-map centre onto the data, 3x3 median filter
    Stage 3  spatial coupling: weighted Laplacian system solved by Jacobi-preconditioned CG
    then     bilinear upsampling, masked box smoothing (3 passes) and the final 2x2 amplitude solve

The grid search is written from its definition: for each field-map value, the water and fat basis columns
of every R2* value form two complex (n_echoes x n_r2) matrices, and the projections of all voxels are
two complex matrix products (BLAS), followed by the closed-form 2x2 solve and the residual. Signal model
of a voxel at echo time t (s), water basis 1 and fat basis c(t) of the multi-peak spectrum:

    s(t) = (W + F c(t)) exp(i 2 pi fm t) exp(-R2* t)

Units: seconds, tesla, ppm, Hz, 1/s. The input is what the library reads: real and imaginary per-echo
stacks of shape (nx, ny, n_echoes), which the reconstruction uses conjugated.
"""

from __future__ import annotations

from fractions import Fraction

import numpy as np
from scipy import ndimage, sparse
from scipy.sparse import linalg as sparse_linalg

TWO_PI = 6.283185307179586
TWO_PI_GAMMA = 267.53803037970675  # 2 pi x 42.58 MHz/T


def _level(signal: np.ndarray, factor: int, threshold: float):
    """Decimated level: (kept voxels x echoes) signals in raster order (x fastest) and the (nxL, nyL) mask."""
    sub = signal[::factor, ::factor, :]
    magnitude = np.abs(sub[:, :, 0])
    mask = magnitude > threshold * magnitude.max(initial=0.0)
    return sub.transpose(1, 0, 2)[mask.T], mask


# Kept voxels are numbered in raster order (x fastest): for an (nx, ny) array `a` and mask `m`, a.T[m.T]
# visits exactly that order, and assigning to it writes through the transposed view.
def _scatter(values, mask):
    grid = np.zeros(mask.shape)
    grid.T[mask.T] = values
    return grid


def _linspaced(low: float, high: float, n: int) -> np.ndarray:
    """The library's evenly spaced grid, value for value: low + i * step rounded once (a fused multiply-add),
    counted from the end of smaller magnitude, with the other end exact; one value is `high`. The grid's
    last bits matter: the centre search leaves out estimates that are exactly 0 Hz."""
    if n == 1:
        return np.array([high])
    step = (high - low) / (n - 1)
    if abs(high) < abs(low):
        return np.array([low] + [float(Fraction(high) - (n - 1 - i) * Fraction(step)) for i in range(1, n)])
    return np.array([float(Fraction(low) + i * Fraction(step)) for i in range(n - 1)] + [high])


def _tables(te_s, field_strength_t, fat_ppm, fat_amp, fm_grid, r2_grid):
    angles = TWO_PI_GAMMA * field_strength_t * np.outer(te_s, fat_ppm)  # (n_echoes, n_peaks)
    fat_basis = np.exp(1j * angles) @ np.asarray(fat_amp, dtype=float)
    phase = np.exp(1j * TWO_PI * np.outer(te_s, fm_grid))  # (n_echoes, n_fm)
    decay = np.exp(-np.outer(te_s, r2_grid))  # (n_echoes, n_r2)
    d2 = decay ** 2
    a = d2.sum(axis=0)
    b = d2.T @ np.abs(fat_basis) ** 2
    c = d2.T @ fat_basis
    det = a * b - np.abs(c) ** 2
    singular = 1e-14 * (np.abs(a) + np.abs(b) + 2.220446049250313e-16) > np.abs(det)
    delta = np.where(singular, 1e-12 * (np.abs(a) + np.abs(b) + 1.0) + 2.220446049250313e-16, 0.0)
    a, b = a + delta, b + delta
    det = a * b - np.abs(c) ** 2
    return fat_basis, phase, decay, (a, b, c, det)


def grid_search(signals, offset_hz, te_s, fat_basis, phase, decay, gram, fm_grid, r2_grid):
    """Best (fm, R2*) grid pair of every voxel (rows of `signals`): fm relative to the offset, weight, R2*."""
    a, b, c, det = gram
    y = signals if offset_hz == 0.0 else signals * np.exp(-1j * TWO_PI * offset_hz * te_s)
    energy = np.sum(np.abs(y) ** 2, axis=1)
    n = y.shape[0]
    best = np.full(n, np.inf)
    best_j = np.zeros(n, dtype=int)
    best_k = np.zeros(n, dtype=int)
    rows = np.arange(n)
    for j in range(phase.shape[1]):
        water = phase[:, j, None] * decay  # (n_echoes, n_r2)
        fat = water * fat_basis[:, None]
        pw = y @ water.conj()  # (n, n_r2)
        pf = y @ fat.conj()
        rho_w = (b * pw - c * pf) / det
        rho_f = (a * pf - np.conj(c) * pw) / det
        explained = (rho_w * pw.conj()).real + (rho_f * pf.conj()).real
        residual = np.maximum(energy[:, None] - explained, 0.0)
        k = np.argmin(residual, axis=1)
        smallest = residual[rows, k]
        better = smallest < best
        best = np.where(better, smallest, best)
        best_j = np.where(better, j, best_j)
        best_k = np.where(better, k, best_k)
    return fm_grid[best_j], 1.0 / (best + 1e-9), r2_grid[best_k]


def find_fm_center(values, fm_min, fm_max):
    reliable = values[(0.98 * fm_min < values) & (values < 0.98 * fm_max)]
    if reliable.size == 0:
        return 0.0
    m = np.median(reliable)
    s = np.std(reliable, ddof=1) if reliable.size > 1 else 0.0
    central = values[(m - s < values) & (values < m + s) & (values != 0.0)]
    if central.size == 0:
        return 0.0
    m2 = np.median(central)
    lower, upper = central[central <= m2], central[central >= m2]
    p10 = np.percentile(lower, 10) if lower.size else m2
    p90 = np.percentile(upper, 90) if upper.size else m2
    return 0.5 * (p10 + p90)


def _couple(f0, weight, mask, mu):
    """Solve (diag(w) + mu L_w) x = w f0 on the kept voxels, L_w the 8-neighbour Laplacian with edge
    weights min(w_i, w_k)."""
    nxl, nyl = mask.shape
    row = -np.ones(mask.shape, dtype=np.int64)
    row.T[mask.T] = np.arange(f0.size)
    w_grid = _scatter(weight, mask)
    starts, ends, weights = [], [], []
    for dx, dy in ((0, 1), (1, -1), (1, 0), (1, 1)):  # below, above-right, right, below-right
        xs = slice(0, nxl - dx)
        xe = slice(dx, nxl)
        ys = slice(max(0, -dy), nyl - max(0, dy))
        ye = slice(max(0, dy), nyl - max(0, -dy))
        a, b = row[xs, ys], row[xe, ye]
        both = (a >= 0) & (b >= 0)
        starts.append(a[both])
        ends.append(b[both])
        weights.append(np.minimum(w_grid[xs, ys][both], w_grid[xe, ye][both]))
    i, k, wk = np.concatenate(starts), np.concatenate(ends), np.concatenate(weights)
    n = f0.size
    degree = np.bincount(i, wk, minlength=n) + np.bincount(k, wk, minlength=n)
    laplacian = sparse.coo_matrix((np.concatenate([-wk, -wk, degree]),
                                   (np.concatenate([i, k, np.arange(n)]), np.concatenate([k, i, np.arange(n)]))),
                                  shape=(n, n)).tocsr()
    system = mu * laplacian + sparse.diags(weight)
    preconditioner = sparse.diags(1.0 / system.diagonal())
    solution, _ = sparse_linalg.cg(system, f0 * weight, rtol=1e-14, maxiter=100, M=preconditioner)
    return solution


def _upsample(low, factor, nx, ny):
    def axis(n_full, n_low):
        position = (np.arange(n_full) + 0.5) / factor - 0.5
        below = np.floor(position).astype(np.int64)
        first, second = np.minimum(below, n_low - 1), np.minimum(below + 1, n_low - 1)
        weight = np.where(first > 0, position - first, position)
        return np.maximum(first, 0), np.maximum(second, 0), weight
    x1, x2, hx = axis(nx, low.shape[0])
    y1, y2, hy = axis(ny, low.shape[1])
    hx, hy = hx[:, None], hy[None, :]
    return ((1 - hx) * ((1 - hy) * low[np.ix_(x1, y1)] + hy * low[np.ix_(x1, y2)])
            + hx * ((1 - hy) * low[np.ix_(x2, y1)] + hy * low[np.ix_(x2, y2)]))


def _smooth(plane, mask, radius, passes=3):
    """Masked moving average along x then y, edges repeated; pixels with mask < 0.1 keep their value."""
    inside = mask > 0.1
    keep = mask < 0.1
    for _ in range(passes):
        for axis in (0, 1):
            pad = [(0, 0), (0, 0)]
            pad[axis] = (radius, radius)
            values = np.pad(np.where(inside, plane, 0.0), pad, mode="edge")
            counts = np.pad(inside.astype(float), pad, mode="edge")
            n = plane.shape[axis]
            total = sum(np.take(values, np.arange(s, s + n), axis=axis) for s in range(2 * radius + 1))
            count = sum(np.take(counts, np.arange(s, s + n), axis=axis) for s in range(2 * radius + 1))
            mean = np.divide(total, count, out=plane.copy(), where=count > 0)
            plane = np.where(keep, plane, mean)
    return plane


def _amplitudes(signal, fm, r2, mask, te_s, fat_basis):
    r = np.maximum(r2, 0.0)
    a = np.exp(-r[..., None] * te_s + 1j * TWO_PI * fm[..., None] * te_s)  # (nx, ny, n_echoes)
    f = a * fat_basis
    m00 = np.sum(np.abs(a) ** 2, axis=-1)
    m11 = np.sum(np.abs(f) ** 2, axis=-1)
    m10 = np.sum(f.conj() * a, axis=-1)
    b0 = np.sum(a.conj() * signal, axis=-1)
    b1 = np.sum(f.conj() * signal, axis=-1)
    sigma = m00 + m11 + 2.220446049250313e-16
    m00, m11 = m00 + 1e-9 * sigma, m11 + 1e-9 * sigma
    det = m00 * m11 - np.abs(m10) ** 2
    water = (m11 * b0 - np.conj(m10) * b1) / det
    fat = (m00 * b1 - m10 * b0) / det
    inside = mask >= 0.1
    return np.where(inside, water, 0.0), np.where(inside, fat, 0.0)


def reconstruct(images_r, images_i, te_s, field_strength_t, fat_ppm, fat_amp, *, fm_range, fm_n, r2_range,
                r2_n, mu, mask_threshold, downsample_factor):
    """Maps of one slice: dict of water and fat (complex), r2star (1/s), fieldmap (Hz), mask (float)."""
    signal = images_r - 1j * images_i  # the reconstruction works on the conjugated data
    nx, ny, _ = signal.shape
    te_s = np.asarray(te_s, dtype=float)
    factor = max(1, downsample_factor)
    planned, planned_mask = _level(signal, factor, mask_threshold)
    fast_factor = 8 if (-(-nx // 8)) * (-(-ny // 8)) >= 512 else 4
    fast = _level(signal, fast_factor, mask_threshold)[0] if fast_factor > factor else planned

    fm_grid, r2_grid = _linspaced(*fm_range, fm_n), _linspaced(*r2_range, r2_n)
    fat_basis, phase, decay, gram = _tables(te_s, field_strength_t, fat_ppm, fat_amp, fm_grid, r2_grid)
    tables = (te_s, fat_basis, phase, decay, gram, fm_grid, r2_grid)

    c1 = find_fm_center(grid_search(fast, 0.0, *tables)[0], *fm_range)
    c2 = find_fm_center(grid_search(fast, c1, *tables)[0], *fm_range)
    total = c1 + c2
    fm_rel, weight, r2 = grid_search(planned, total, *tables)
    filtered = ndimage.median_filter(_scatter(fm_rel, planned_mask), size=3, mode="nearest")
    fm0 = total + filtered.T[planned_mask.T]
    fm_coupled = _couple(fm0, weight, planned_mask, mu)

    low_fm, low_r2 = _scatter(fm_coupled, planned_mask), _scatter(r2, planned_mask)
    magnitude = np.abs(signal[:, :, 0])
    full_mask = (magnitude > mask_threshold * magnitude.max(initial=0.0)).astype(float)
    inside = full_mask > 0.1
    fm = np.where(inside, _upsample(low_fm, factor, nx, ny), 0.0)
    r2_map = np.where(inside, _upsample(low_r2, factor, nx, ny), 0.0)
    radius = factor >> 1 if factor > 3 else 1
    fm = _smooth(fm, full_mask, radius)
    r2_map = _smooth(r2_map, full_mask, radius)
    water, fat = _amplitudes(signal, fm, r2_map, full_mask, te_s, fat_basis)
    return {"water": water, "fat": fat, "r2star": r2_map, "fieldmap": fm, "mask": full_mask}
