"""Arguments of the library calls the package makes (the silent entry points: `orvex_fit` per model, the
table-driven and the regularised methods, the swap-risk margins and their neighbourhood sums, the residual
energies, the uncertainty maps) over arrays of a
small slice, for the tests that call the library directly from several threads or under a memory limit
(test_concurrency, test_limits).

`make_call` gives the entry point, its arguments in order for `orvex.native.binding.call` and the output arrays by
name, each filled with `SENTINEL` so that unwritten elements show. The images are seeded complex Gaussian noise around
a water-fat signal, so every method has work to do and a different seed gives a different input.
"""

from __future__ import annotations

import numpy as np

from orvex.native import binding
from orvex.core.acquisition import DEFAULT_FAT_SPECTRUM

FIT_MODELS = {"complex": 0, "magnitude": 1, "mixed": 2, "varpro": 3, "common_phase": 4}
# What the package calls, by the name of the model or method.
CALLS = (*FIT_MODELS, "lut", "regularized", "swap_margins", "cramer_rao", "model_residuals", "margin_sums")
ENTRY_POINT_OF = {**{name: "orvex_fit" for name in FIT_MODELS}, "lut": "orvex_separate_lut",
                  "regularized": "orvex_separate_regularized", "swap_margins": "orvex_swap_margins",
                  "cramer_rao": "orvex_cramer_rao_sd", "model_residuals": "orvex_model_residuals",
                  "margin_sums": "orvex_margin_sums"}
# Maps of a reconstruction, the input of the swap-risk margins and of the uncertainty maps.
_MAPS = {"r2starmap": 30.0, "fm": 0.0, "mask": 1.0, "wat_r": 50.0, "fat_r": 20.0, "wat_i": 0.0, "fat_i": 0.0}
SENTINEL = -12345.0


def make_call(call: str, nx: int, ny: int, n_echoes: int, claimed: dict | None = None, seed: int = 1):
    """(entry point, arguments, outputs) of `call` (a name of CALLS) on an (nx, ny, n_echoes) slice at 3 T;
    `claimed` overrides fields of the image record (nx, ny, nTE) while the arrays keep their own size."""
    te = 1.2e-3 + 1.0e-3 * np.arange(n_echoes)
    rng = np.random.default_rng(seed)
    signal = (60.0 + 30.0 * np.exp(-2j * np.pi * 420.0 * te)) * np.exp(-40.0 * te)
    images = signal * np.exp(2j * np.pi * rng.uniform(-50, 50, (nx, ny, 1)) * te)
    images = images + rng.normal(scale=2.0, size=images.shape) + 1j * rng.normal(scale=2.0, size=images.shape)
    image = binding.image_record(te, 3.0, 1.0, np.asfortranarray(images.real), np.asfortranarray(images.imag))
    for field, value in (claimed or {}).items():
        setattr(image, field, value)
    algo = binding.algo_record(DEFAULT_FAT_SPECTRUM.ppm, DEFAULT_FAT_SPECTRUM.relative_amplitudes)
    algo.fm_grid_min, algo.fm_grid_max, algo.fm_grid_n = -300.0, 300.0, 31
    algo.r2_grid_min, algo.r2_grid_max, algo.r2_grid_n = 0.0, 200.0, 11
    algo.mu, algo.mask_threshold, algo.downsample_factor = 1.0, 0.01, 1
    if call in FIT_MODELS:
        starts = {"water_r_init": 50.0, "fat_r_init": 20.0, "water_i_init": 0.0, "fat_i_init": 0.0,
                  "r2s_init": 30.0, "fm_init": 0.0, "mask": 1.0}
        planes = {name: np.asfortranarray(np.full((nx, ny), value)) for name, value in starts.items()}
        out_record, out = binding.fitter_outputs(nx, ny, n_echoes)
        out["status"] = np.zeros((nx, ny), np.uint8, order="F")
        arguments = (FIT_MODELS[call], image, algo, binding.init_record(**planes), out_record,
                     binding.status_pointer(out["status"]), 1)
    elif call == "swap_margins":
        maps = binding.whole_image_inputs({name: np.asfortranarray(np.full((nx, ny), value))
                                        for name, value in _MAPS.items()})
        out = {"margins": np.empty((nx, ny), order="F")}
        arguments = (image, algo, maps, 2.0, binding.double_pointer(out["margins"]), 1)
    elif call == "model_residuals":
        maps = binding.whole_image_inputs({name: np.asfortranarray(np.full((nx, ny), value))
                                        for name, value in _MAPS.items()})
        out = {name: np.empty((nx, ny), order="F") for name in ("misfit", "fit_view", "other_species")}
        arguments = (FIT_MODELS["mixed"], image, algo, maps, *(binding.double_pointer(array) for array in out.values()), 1)
    elif call == "margin_sums":
        # margins of both signs over a field map with a jump (the sides as the image record claims them)
        margins = np.asfortranarray(images[:, :, 0].real - 60.0)
        fieldmap = np.asfortranarray(np.where(np.arange(nx)[:, None] < nx // 2, 0.0, 200.0) + 0.0 * margins)
        mask = np.asfortranarray(np.ones((nx, ny)))
        out = {"sums": np.empty((nx, ny), order="F")}
        arguments = (image.nx, image.ny, *(binding.double_pointer(plane) for plane in (margins, fieldmap, mask)), 3,
                     100.0, binding.double_pointer(out["sums"]), 1)  # the pointers keep their arrays alive
    elif call == "cramer_rao":
        maps = binding.whole_image_inputs({name: np.asfortranarray(np.full((nx, ny), value))
                                        for name, value in _MAPS.items()})
        out = {name: np.empty((nx, ny), order="F") for name in ("pdff_sd", "r2star_sd", "fieldmap_sd")}
        arguments = (FIT_MODELS["complex"], image, algo, maps, 2.0,
                     *(binding.double_pointer(array) for array in out.values()), 1)
    else:
        out_record, out = binding.whole_image_outputs(nx, ny)
        settings = (binding.regularized_defaults(),) if call == "regularized" else ()
        threads = (2,) if call == "lut" else ()  # the table-driven method on 2 threads
        arguments = (image, algo, *settings, out_record, *threads)
    for array in out.values():
        array.fill(SENTINEL if array.dtype == np.float64 else 255)
    return ENTRY_POINT_OF[call], arguments, out
