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

Main entry points: `separate` (whole-image separation from the echoes alone), `fit` (per-pixel refinement
from starting maps, e.g. the result of `separate`), `combine_coils`, `Acquisition`, `FatSpectrum`,
`FAT_SPECTRA`, `WaterFatResult`, `pdff_percent`, and the synthetic data of `orvex.phantom`.

    result = orvex.separate(images, acquisition)                    # reconstruct
    refined = orvex.fit(images, acquisition, init=result, model="varpro")   # refine
"""

__version__ = "0.1.0"

from . import io  # orvex.io.read and the map writers (nibabel, h5py, scipy.io imported when used)
from .acquisition import DEFAULT_FAT_SPECTRUM, FAT_SPECTRA, Acquisition, FatSpectrum
from .coils import combine_coils
from .fitting import fit
from .result import WaterFatResult, pdff_percent
from .separation import separate

__all__ = ["Acquisition", "DEFAULT_FAT_SPECTRUM", "FAT_SPECTRA", "FatSpectrum", "WaterFatResult", "combine_coils",
           "fit", "pdff_percent", "separate"]
