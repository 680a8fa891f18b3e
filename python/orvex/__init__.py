"""Orvex: water-fat separation with R2* and field-map estimation for chemical-shift-encoded MRI.

Conventions, for every function of the package:

- Echo images are complex numpy arrays indexed ``[x, y, echo]``, shape (nx, ny, n_echoes), echoes on the
  last axis; maps are indexed ``[x, y]``, shape (nx, ny). A volume is (nx, ny, nz, n_echoes) with maps
  (nx, ny, nz); its slices run in parallel threads (`workers=`), with results independent of the number
  of workers. Several receive coils are combined first when `coil_axis=` names their axis, e.g. -2 for
  (nx, ny, nz, n_coils, n_echoes) (`orvex.coils`).
- Units: echo times in seconds, field strength in tesla, fat peaks in ppm, field maps in Hz, R2* in 1/s,
  fat fractions in percent.
- Field-map sign: with ``precession_clockwise=True`` (the default) an off-resonance of fm Hz adds the phase
  exp(+i 2 pi fm t) at echo time t, and fat (at negative ppm) precesses the other way.
- Input arrays are never modified.

Main entry points: `separate` (whole-image separation from the echoes alone, its settings in
`RegularizedOptions` or `LutOptions`), `fit` (per-pixel refinement from starting maps, e.g. the result of
`separate`), `combine_coils`, `Acquisition`, `FatSpectrum`, `FAT_SPECTRA`, `WaterFatResult` (with its
`SolveSummary` entries), `pdff_percent`, files in `orvex.io`, and the synthetic data of `orvex.phantom`.

    result = orvex.separate(images, acquisition)                    # reconstruct
    refined = orvex.fit(images, acquisition, init=result, model="varpro")   # refine

The package's layers, each importing only those before it: `orvex.core` (value types, model, result: numpy
only), `orvex.native` (the binding of liborvex.so), `orvex.quality` (noise, uncertainty, swap risk,
precession sense), `orvex.methods` (separation, fits, masks, coils, slices and volumes, bipolar readouts), `orvex.io` (files:
core and the quality summary only), `orvex.app` (the commands); `orvex.synthetic` (phantom, hard cases) stands
on `orvex.core` alone.
"""

import importlib
import importlib.util

# Names of the package and the module that defines each: imported on first use (PEP 562), so that
# `import orvex` and the start of the `orvex` command load no numpy, no library and no file formats, and
# Ctrl-C at any moment of a command's start reaches the command's own handler.
_EXPORTS = {
    "Acquisition": "core.acquisition", "DEFAULT_FAT_SPECTRUM": "core.acquisition", "FAT_SPECTRA": "core.acquisition",
    "FatSpectrum": "core.acquisition", "SolveSummary": "core.result", "StopReason": "core.result",
    "WaterFatResult": "core.result", "pdff_percent": "core.result", "combine_coils": "methods.coils",
    "fit": "methods.fitting", "LutOptions": "methods.options", "RegularizedOptions": "methods.options",
    "SeparationOptions": "methods.options", "separate": "methods.separation",
}
# The modules that users reach by their short names (`from orvex import phantom`, `orvex.precession`), where
# they live in the layers.
_MODULES = {
    "batch": "app.batch", "cli": "app.cli", "demo": "app.demo", "coils": "methods.coils", "fitting": "methods.fitting",
    "separation": "methods.separation", "volumes": "methods.volumes", "hard_cases": "synthetic.hard_cases",
    "phantom": "synthetic.phantom", "plotting": "io.plotting", "precession": "quality.precession",
    "swap_risk": "quality.swap_risk", "uncertainty": "quality.uncertainty", "model": "core.model",
    "bipolar": "methods.bipolar",
}

__all__ = sorted(_EXPORTS)


def _installed_version() -> str:
    """The version of the installed distribution, which scikit-build-core takes from CMakeLists.txt's
    project(VERSION): the one place the version is written."""
    from importlib import metadata

    try:
        return metadata.version("orvex")
    except metadata.PackageNotFoundError:  # run from a source tree that was never installed
        return "0+unknown"


def __getattr__(name: str):
    if name == "__version__":
        value = _installed_version()
    elif name in _EXPORTS:
        value = getattr(importlib.import_module(f".{_EXPORTS[name]}", __name__), name)
    elif name in _MODULES:
        value = importlib.import_module(f".{_MODULES[name]}", __name__)
    elif not name.startswith("_") and importlib.util.find_spec(f"{__name__}.{name}") is not None:
        value = importlib.import_module(f".{name}", __name__)  # a submodule, e.g. orvex.io
    else:
        raise AttributeError(f"module 'orvex' has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list:
    return sorted(set(globals()) | set(_EXPORTS) | set(_MODULES) | {"__version__", "io"})
