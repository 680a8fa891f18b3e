"""Shared helpers of the Python tests: direct calls of the complex fitter on hand-built records, and the one
simulate-then-fit round trip (a synthetic slice fitted from its truth, or from the truth moved off)."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pytest

from orvex.native import binding
from orvex.core.acquisition import DEFAULT_FAT_SPECTRUM, Acquisition

COMPLEX_FITTER = "fwFit_ComplexLS_1r2star_c"


class RawFit:
    """The complex fitter's records over plain arrays, callable once; `out` holds the output arrays.

    Planes are (nx, ny) and stacks (nx, ny, n_echoes) Fortran-ordered float64 arrays, as the library reads
    them. Every output array starts filled with a sentinel so that unwritten elements show.
    """

    SENTINEL = -12345.0

    def __init__(self, acquisition: Acquisition, images: np.ndarray, init: dict, mask: np.ndarray,
                 precession_flag: float = 1.0, spectrum=DEFAULT_FAT_SPECTRUM):
        self.real = np.asfortranarray(images.real, dtype=np.float64)
        self.imag = np.asfortranarray(images.imag, dtype=np.float64)
        nx, ny, n_echoes = images.shape
        self.image = binding.image_record(acquisition.te_s, acquisition.field_strength_t, precession_flag,
                                       self.real, self.imag)
        self.algo = binding.algo_record(spectrum.ppm, spectrum.relative_amplitudes)
        planes = {
            "water_r_init": np.real(init["water"]), "water_i_init": np.imag(init["water"]),
            "fat_r_init": np.real(init["fat"]), "fat_i_init": np.imag(init["fat"]),
            "r2s_init": init["r2star"], "fm_init": init["fieldmap"], "mask": mask,
        }
        self.init_planes = {name: np.asfortranarray(np.broadcast_to(value, (nx, ny)), dtype=np.float64)
                            for name, value in planes.items()}
        self.init = binding.init_record(**self.init_planes)
        self.out_record, self.out = binding.fitter_outputs(nx, ny, n_echoes)
        for array in self.out.values():
            array.fill(self.SENTINEL)

    def run(self) -> "RawFit":
        binding.call(COMPLEX_FITTER, self.image, self.algo, self.init, self.out_record)
        return self

    def water(self):
        return self.out["wat_r"] + 1j * self.out["wat_i"]

    def fat(self):
        return self.out["fat_r"] + 1j * self.out["fat_i"]

    def fitted(self):
        return self.out["fit_r"] + 1j * self.out["fit_i"]


def library_signal(acquisition: Acquisition, water, fat, r2star, fieldmap,
                   spectrum=DEFAULT_FAT_SPECTRUM) -> np.ndarray:
    """The complex fitter's own model signal of the given maps, bit for bit, shape (nx, ny, n_echoes).

    Each echo is evaluated by a one-echo call: with fewer residuals (2) than parameters (6) the minimiser
    refuses to start, so the fitter returns the starting values and their model signal, computed with the
    arithmetic of its residual (same bases, same 2 pi = 6.2831853, same operation order per echo).
    """
    nx, ny = np.shape(water)
    echoes = []
    for te in acquisition.te_s:
        one_echo = Acquisition((te,), acquisition.field_strength_t)
        raw = RawFit(one_echo, np.zeros((nx, ny, 1), complex),
                     {"water": water, "fat": fat, "r2star": r2star, "fieldmap": fieldmap},
                     mask=np.ones((nx, ny)), spectrum=spectrum).run()
        echoes.append(raw.fitted()[:, :, 0])
    return np.stack(echoes, axis=-1)


def perturbed_truth(data, seed: int = 1) -> SimpleNamespace:
    """Starting maps: the truth moved off its values (field map +15 Hz with 5 Hz random spread, R2* +20 %
    + 10 1/s, water and fat amplitudes scaled by random factors within +-20 %)."""
    rng = np.random.default_rng(seed)
    truth = data.truth
    shape = truth.fieldmap.shape
    return SimpleNamespace(water=truth.water * rng.uniform(0.8, 1.2, shape),
                           fat=truth.fat * rng.uniform(0.8, 1.2, shape), r2star=1.2 * truth.r2star + 10.0,
                           fieldmap=truth.fieldmap + 15.0 + 5.0 * rng.standard_normal(shape))


def truth_maps(truth) -> dict:
    """A synthetic slice's true maps as starting maps of `orvex.fit`."""
    return {"water": truth.water, "fat": truth.fat, "r2star": truth.r2star, "fieldmap": truth.fieldmap}


def fit_from_truth(data, start=None, model: str = "complex"):
    """The round trip: `orvex.fit` of a synthetic slice's images on its tissue mask, from `start` (default:
    the true maps), quietly."""
    import orvex

    return orvex.fit(data.images, data.acquisition, init=truth_maps(data.truth) if start is None else start,
                     mask=data.truth.mask, model=model, progress=False)


@pytest.fixture(scope="session")
def acquisition_3t() -> Acquisition:
    return Acquisition.uniform(6, first_te_s=1.2e-3, echo_spacing_s=1.0e-3, field_strength_t=3.0)
