"""ctypes binding of liborvex.so: the boundary records and the C entry points.

The records mirror ``include/orvex.h`` field by field (x86-64 System V layout: IEEE-754 doubles, signed
32-bit counts, 8-byte pointers, natural alignment); ctypes lays them out with the same rules, and the tests
check every offset and size against the header's byte table.

Image-sized arrays cross the boundary as raw pointers to doubles: a plane of nx*ny values holds pixel
(x, y) at x + nx*y, a per-echo stack holds echo k's plane at offset k*nx*ny. A Fortran-ordered numpy array
of shape (nx, ny) or (nx, ny, n_echoes) has exactly this memory layout, so the builders below accept only
such arrays. The caller of a builder keeps the arrays alive for the duration of the call; the records also
hold a reference to them so that a record never outlives its memory.

Entry points are looked up lazily, on first use, so an installed library that lacks one of them (a build
in progress) still imports; `has_entry_point` tells what is there. Every call goes through `call`, which
afterwards reads the library's thread-local error code (`orvex_last_error_code`) and raises `ValueError` for
a refused argument, `MemoryError` for an allocation failure and `RuntimeError` for anything else, each with
the library's own text (`orvex_last_error`). A failed call leaves the output arrays unwritten. After a
whole-image call, `solve_call` also reads the library's account of how the solve ended
(`orvex_last_solve_summary`) into a `SolveSummary`.

Threads: ctypes releases the global interpreter lock for the duration of every foreign call, and the
library keeps no state between calls (its failure text is per thread), so separate slices can be fitted on
separate threads at the same time, each with its own records and arrays.
"""

from __future__ import annotations

import contextlib
import ctypes
import functools
from importlib import resources
from pathlib import Path
from typing import Optional

import numpy as np

from ..core.constants import MAX_ECHOES, MAX_FAT_PEAKS
from ..core.result import SolveSummary, StopReason

# The library is a resource of the package (scikit-build-core installs it beside the modules); found through
# importlib.resources, which also serves a package imported from an archive by extracting the file.
_LIBRARY = resources.files(__name__.partition(".")[0]).joinpath("liborvex.so")  # beside orvex/__init__.py
LIBRARY_PATH = Path(str(_LIBRARY))  # where it lies in a package installed as files, for tools such as nm
_EXTRACTED = contextlib.ExitStack()  # keeps an extracted copy for the life of the process

#: Instruction-set extensions that liborvex.so is compiled for (-mavx2 -mfma, used throughout its
#: arithmetic). On a processor without them the library's first such instruction would kill the whole
#: interpreter with SIGILL, so this module checks before the library is ever loaded and refuses to import
#: (at the first use of the API: `import orvex` alone does not import it).
REQUIRED_CPU_FLAGS = ("avx2", "fma")
_CPUINFO = Path("/proc/cpuinfo")


def cpu_flags(cpuinfo: Path = _CPUINFO) -> frozenset[str] | None:
    """The instruction-set flags the kernel reports for the first processor, or None if it cannot tell."""
    try:
        text = cpuinfo.read_text()
    except OSError:
        return None
    for line in text.splitlines():
        key, _, value = line.partition(":")
        if key.strip() == "flags":
            return frozenset(value.split())
    return None


def require_cpu_support(flags: frozenset[str] | None) -> None:
    """`ImportError` naming the missing extensions unless `flags` has AVX2 and FMA (None: not known, and
    the library is loaded as it is)."""
    if flags is None:
        return
    missing = [flag for flag in REQUIRED_CPU_FLAGS if flag not in flags]
    if missing:
        raise ImportError("orvex needs a processor with the AVX2 and FMA instruction-set extensions, which "
                          f"liborvex.so is compiled for; this processor lacks {' and '.join(missing)}")


require_cpu_support(cpu_flags())

_DoublePointer = ctypes.POINTER(ctypes.c_double)


class ImDataParams(ctypes.Structure):
    """``imDataParams_str``: acquisition and images (input, 304 bytes)."""

    _fields_ = [
        ("te", ctypes.c_double * MAX_ECHOES),  # s
        ("nTE", ctypes.c_int32),
        ("field_strength", ctypes.c_double),  # T
        ("precession_clockwise", ctypes.c_double),  # > 0: data as given; <= 0: fitters conjugate
        ("images_r", _DoublePointer),  # per-echo stack, nx*ny*nTE
        ("images_i", _DoublePointer),
        ("nx", ctypes.c_int32),
        ("ny", ctypes.c_int32),
    ]


class AlgoParams(ctypes.Structure):
    """``algoParams_str``: signal model and reconstruction settings (input, 1104 bytes)."""

    _fields_ = [
        ("water_amp", ctypes.c_double * 32),  # element 0: real water basis
        ("reserved_block", ctypes.c_double * 32),
        ("fat_amp", ctypes.c_double * MAX_FAT_PEAKS),
        ("fat_freq_ppm", ctypes.c_double * MAX_FAT_PEAKS),
        ("reserved_count", ctypes.c_int32),
        ("n_fat_peaks", ctypes.c_int32),
        ("fm_grid_min", ctypes.c_double),  # Hz
        ("fm_grid_max", ctypes.c_double),  # Hz
        ("fm_grid_n", ctypes.c_int32),
        ("r2_grid_min", ctypes.c_double),  # 1/s
        ("r2_grid_max", ctypes.c_double),  # 1/s
        ("r2_grid_n", ctypes.c_int32),
        ("mu", ctypes.c_double),
        ("mask_threshold", ctypes.c_double),
        ("downsample_factor", ctypes.c_int32),
    ]


class InitParams(ctypes.Structure):
    """``initParams_str``: initial maps and mask of the per-pixel fitters (seven planes, 56 bytes)."""

    _fields_ = [
        ("water_r_init", _DoublePointer),
        ("fat_r_init", _DoublePointer),
        ("water_i_init", _DoublePointer),
        ("fat_i_init", _DoublePointer),
        ("r2s_init", _DoublePointer),  # 1/s
        ("fm_init", _DoublePointer),  # Hz
        ("mask", _DoublePointer),  # <= 0.1: background, not fitted
    ]


class OutParams(ctypes.Structure):
    """``outParams_str``: results of a per-pixel fitter (caller-allocated, 64 bytes)."""

    _fields_ = [
        ("r2starmap", _DoublePointer),  # plane, 1/s
        ("fm", _DoublePointer),  # plane, Hz
        ("wat_r", _DoublePointer),
        ("fat_r", _DoublePointer),
        ("wat_i", _DoublePointer),
        ("fat_i", _DoublePointer),
        ("fit_r", _DoublePointer),  # per-echo stack
        ("fit_i", _DoublePointer),
    ]


class LutOutParams(ctypes.Structure):
    """``lutOutParams_str``: results of the whole-image reconstruction (seven caller-allocated planes)."""

    _fields_ = [
        ("r2starmap", _DoublePointer),  # 1/s
        ("fm", _DoublePointer),  # Hz
        ("mask", _DoublePointer),  # 1.0 inside, 0.0 outside
        ("wat_r", _DoublePointer),
        ("fat_r", _DoublePointer),
        ("wat_i", _DoublePointer),
        ("fat_i", _DoublePointer),
    ]


class RegularizedParams(ctypes.Structure):
    """``regularizedParams_str``: settings of the regularised whole-image reconstruction (input, 24 bytes)."""

    _fields_ = [
        ("smoothness_weight", ctypes.c_double),  # weight of the periodic field-map prior, >= 0
        ("fm_samples", ctypes.c_int32),  # field-map samples per aliasing period; 0: automatic
        ("max_candidates", ctypes.c_int32),  # residual minima kept per voxel and per 1/dTE_min, 1..8
        ("max_sweeps", ctypes.c_int32),  # most optimiser sweeps, >= 1
        ("threads", ctypes.c_int32),  # threads of the call, the calling one included; < 1 means 1
    ]


#: ``ORVEX_AMPLITUDES_*``: the regularised final fit's amplitudes, by name (`separate`'s `amplitudes`).
AMPLITUDE_MODELS = {"common_phase": 0, "free_phase": 1}


class RegularizedFitParams(ctypes.Structure):
    """``regularizedFitParams_str``: the regularised reconstruction's final fit (input, 8 bytes)."""

    _fields_ = [
        ("amplitudes", ctypes.c_int32),  # ORVEX_AMPLITUDES_*: 0 common phase, 1 free phase
        ("reserved", ctypes.c_int32),
    ]


class VolumeParams(ctypes.Structure):
    """``volumeParams_str``: geometry of a volume for the regularised reconstruction (input, 32 bytes)."""

    _fields_ = [
        ("nz", ctypes.c_int32),  # slices
        ("slice_spacing_unknown", ctypes.c_int32),
        ("voxel_size_mm", ctypes.c_double * 3),  # spacing of the voxel centres along x, y, z, mm
    ]


class SolveSummaryRecord(ctypes.Structure):
    """``orvex_solve_summary``: how the calling thread's last whole-image call ended (output, 64 bytes)."""

    _fields_ = [
        ("labelling_stop", ctypes.c_int32),  # ORVEX_STOP_*: 0 not run, 1 converged, 2 iteration cap
        ("labelling_sweeps", ctypes.c_int32),
        ("labelling_energy_initial", ctypes.c_double),  # signal-energy units
        ("labelling_energy_final", ctypes.c_double),
        ("coupling_stop", ctypes.c_int32),
        ("coupling_iterations", ctypes.c_int32),
        ("coupling_relative_residual", ctypes.c_double),  # |b - A x| / |b|
        ("voxels_solved", ctypes.c_int64),
        ("voxels_refused", ctypes.c_int64),
        ("regions_flipped", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
    ]


if ctypes.sizeof(SolveSummaryRecord) != 64:  # the header's layout; a mismatch would misread every field
    raise ImportError(f"orvex_solve_summary must be 64 bytes, the binding lays out {ctypes.sizeof(SolveSummaryRecord)}")

# Error codes of `orvex_last_error_code`, and the Python exception of each (anything else: RuntimeError).
ORVEX_OK = 0
ORVEX_ERROR_INVALID_ARGUMENT = 1
ORVEX_ERROR_OUT_OF_MEMORY = 2
ORVEX_ERROR_INTERNAL = 3
_EXCEPTIONS = {ORVEX_ERROR_INVALID_ARGUMENT: ValueError, ORVEX_ERROR_OUT_OF_MEMORY: MemoryError}

_FITTER_ARGS = [ctypes.POINTER(ImDataParams), ctypes.POINTER(AlgoParams), ctypes.POINTER(InitParams),
                ctypes.POINTER(OutParams)]
_LUT_ARGS = [ctypes.POINTER(ImDataParams), ctypes.POINTER(AlgoParams), ctypes.POINTER(LutOutParams)]
_REGULARIZED_ARGS = [ctypes.POINTER(ImDataParams), ctypes.POINTER(AlgoParams), ctypes.POINTER(RegularizedParams),
                     ctypes.POINTER(LutOutParams)]

# Every C entry point with its argument types; all return nothing.
ENTRY_POINTS = {
    "fwFit_ComplexLS_1r2star_c": _FITTER_ARGS,
    "fwFit_MagnLS_1r2star_c": _FITTER_ARGS,
    "fwFit_MixedLS_1r2star_c": _FITTER_ARGS,
    "fwFit_VarproLS_1r2star_c": _FITTER_ARGS,
    "VARPRO_LUT": _LUT_ARGS,
    "VARPRO_LUT_c": _LUT_ARGS,
    "orvex_fit": [ctypes.c_int32, ctypes.POINTER(ImDataParams), ctypes.POINTER(AlgoParams),
                  ctypes.POINTER(InitParams), ctypes.POINTER(OutParams), ctypes.POINTER(ctypes.c_uint8),
                  ctypes.c_int32],
    "orvex_separate_lut": _LUT_ARGS + [ctypes.c_int32],
    "orvex_separate_regularized": _REGULARIZED_ARGS,
    "orvex_separate_regularized_volume": [ctypes.POINTER(ImDataParams), ctypes.POINTER(AlgoParams),
                                          ctypes.POINTER(RegularizedParams), ctypes.POINTER(VolumeParams),
                                          ctypes.POINTER(LutOutParams)],
    "orvex_regularized_defaults": [ctypes.POINTER(RegularizedParams)],
    "orvex_separate_regularized_fit": [ctypes.POINTER(ImDataParams), ctypes.POINTER(AlgoParams),
                                       ctypes.POINTER(RegularizedParams), ctypes.POINTER(RegularizedFitParams),
                                       ctypes.POINTER(VolumeParams), ctypes.POINTER(LutOutParams)],
    "orvex_swap_margins": [ctypes.POINTER(ImDataParams), ctypes.POINTER(AlgoParams), ctypes.POINTER(LutOutParams),
                           ctypes.c_double, _DoublePointer, ctypes.c_int32],
    "orvex_margin_sums": [ctypes.c_int32, ctypes.c_int32, _DoublePointer, _DoublePointer, _DoublePointer,
                          ctypes.c_int32, ctypes.c_double, _DoublePointer, ctypes.c_int32],
    "orvex_model_residuals": [ctypes.c_int32, ctypes.POINTER(ImDataParams), ctypes.POINTER(AlgoParams),
                              ctypes.POINTER(LutOutParams), _DoublePointer, _DoublePointer, _DoublePointer,
                              ctypes.c_int32],
    "orvex_cramer_rao_sd": [ctypes.c_int32, ctypes.POINTER(ImDataParams), ctypes.POINTER(AlgoParams),
                            ctypes.POINTER(LutOutParams), ctypes.c_double, _DoublePointer, _DoublePointer,
                            _DoublePointer, ctypes.c_int32],
}


@functools.lru_cache(maxsize=None)
def _library() -> ctypes.CDLL:
    if not _LIBRARY.is_file():
        raise OSError(f"liborvex.so is missing from {LIBRARY_PATH.parent}; install the package with "
                      "`pip install .` from the repository")
    library = ctypes.CDLL(str(_EXTRACTED.enter_context(resources.as_file(_LIBRARY))))
    return library


# The functions that report on the calling thread's last call, with their argument and result types.
REPORTS = {
    "orvex_last_error": ([], ctypes.c_char_p),
    "orvex_last_error_code": ([], ctypes.c_int32),
    "orvex_last_solve_summary": ([ctypes.POINTER(SolveSummaryRecord)], None),
}


@functools.lru_cache(maxsize=None)
def _report(name: str):
    argtypes, restype = REPORTS[name]
    try:
        function = getattr(_library(), name)
    except AttributeError:
        raise NotImplementedError(f"this build of liborvex.so does not provide `{name}`") from None
    function.argtypes, function.restype = argtypes, restype
    return function


@functools.lru_cache(maxsize=None)
def _entry_point(name: str):
    argtypes = ENTRY_POINTS[name]  # KeyError for a name that is not an entry point
    try:
        function = getattr(_library(), name)
    except AttributeError:
        raise NotImplementedError(f"this build of liborvex.so does not provide `{name}`") from None
    function.argtypes = argtypes
    function.restype = None
    return function


def has_entry_point(name: str) -> bool:
    """True when the installed library exports the C entry point `name`."""
    try:
        _entry_point(name)
    except NotImplementedError:
        return False
    return True


def last_error() -> str:
    """The library's text for the last failed call in this thread ("" after a successful call)."""
    return _report("orvex_last_error")().decode("utf-8", errors="replace")


def last_error_code() -> int:
    """The library's ORVEX_OK / ORVEX_ERROR_* code of the last entry-point call in this thread."""
    return int(_report("orvex_last_error_code")())


def call(name: str, *arguments, what: str = "") -> None:
    """Calls the C entry point `name` and raises its failure, if any. Records (ctypes structures) are passed
    by pointer, every other argument (counts, array pointers) as it is. `what` names the data of the call
    (e.g. "images of 256 x 256 x 6") for the message of an allocation failure.

    Raises
    ------
    ValueError
        The library refused an argument before any work.
    MemoryError
        The library could not allocate its working storage.
    RuntimeError
        Any other failure the library reported; the message is the library's own text.
    NotImplementedError
        The installed library does not export `name`.
    """
    function = _entry_point(name)
    function(*(ctypes.byref(a) if isinstance(a, ctypes.Structure) else a for a in arguments))
    # The error code and text are thread-local and reset by every entry point, so they describe this call.
    code = last_error_code()
    if code == ORVEX_OK:
        return
    message = last_error()  # the library's text names the entry point and what it refused
    if code == ORVEX_ERROR_OUT_OF_MEMORY and what:
        message += f" ({what})"
    raise _EXCEPTIONS.get(code, RuntimeError)(message)


def last_solve_summary() -> SolveSummary:
    """The library's account of this thread's last successful whole-image call."""
    record = SolveSummaryRecord()
    _report("orvex_last_solve_summary")(ctypes.byref(record))
    return SolveSummary(
        labelling_stop=StopReason.from_code(record.labelling_stop), labelling_sweeps=record.labelling_sweeps,
        labelling_energy_initial=record.labelling_energy_initial,
        labelling_energy_final=record.labelling_energy_final,
        coupling_stop=StopReason.from_code(record.coupling_stop), coupling_iterations=record.coupling_iterations,
        coupling_relative_residual=record.coupling_relative_residual, voxels_solved=record.voxels_solved,
        voxels_refused=record.voxels_refused, regions_flipped=record.regions_flipped)


def solve_call(name: str, *arguments, what: str = "") -> SolveSummary:
    """`call` of a whole-image entry point, then its `SolveSummary` (read on the same thread, right after)."""
    call(name, *arguments, what=what)
    return last_solve_summary()


@functools.lru_cache(maxsize=None)
def swap_share_change() -> float:
    """The least change of the fat share |F| / (|W| + |F|) that counts as a water-fat swap: the one value
    that the library's residual margins and the package's swap-risk map both use."""
    try:
        return float(ctypes.c_double.in_dll(_library(), "orvex_swap_share_change").value)
    except ValueError:  # ctypes' way of saying that the symbol is absent
        raise NotImplementedError("this build of liborvex.so does not provide `orvex_swap_share_change`") from None


def double_pointer(array: np.ndarray):
    """Pointer to the first element of a Fortran-ordered float64 array (a plane or a per-echo stack)."""
    if array.dtype != np.float64 or not array.flags.f_contiguous or not array.flags.aligned:
        raise TypeError("the library takes aligned Fortran-ordered float64 arrays, got "
                        f"{array.dtype} with flags {array.flags}")
    return array.ctypes.data_as(_DoublePointer)


def status_pointer(array: np.ndarray):
    """Pointer to the first element of a Fortran-ordered uint8 plane (the per-pixel fit status)."""
    if array.dtype != np.uint8 or not array.flags.f_contiguous:
        raise TypeError(f"the status plane must be a Fortran-ordered uint8 array, got {array.dtype}")
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8))


def image_record(te_s, field_strength_t: float, precession_flag: float,
                 real: np.ndarray, imag: np.ndarray) -> ImDataParams:
    """`ImDataParams` over two (nx, ny, n_echoes) Fortran-ordered float64 stacks (or (nx, ny, nz, n_echoes)
    volumes, whose nz the volume record carries)."""
    nx, ny, *_, n_echoes = real.shape
    record = ImDataParams()
    record.te[:n_echoes] = [float(t) for t in te_s]
    record.nTE = n_echoes
    record.field_strength = field_strength_t
    record.precession_clockwise = precession_flag
    record.images_r = double_pointer(real)
    record.images_i = double_pointer(imag)
    record.nx, record.ny = nx, ny
    record._arrays = (real, imag)
    return record


def algo_record(fat_ppm, fat_relative_amplitudes) -> AlgoParams:
    """`AlgoParams` for the per-pixel fitters: unit real water basis and the given fat peaks."""
    record = AlgoParams()
    record.water_amp[0] = 1.0
    n_peaks = len(fat_ppm)
    record.fat_freq_ppm[:n_peaks] = [float(p) for p in fat_ppm]
    record.fat_amp[:n_peaks] = [float(a) for a in fat_relative_amplitudes]
    record.n_fat_peaks = n_peaks
    return record


INIT_PLANES = ("water_r_init", "fat_r_init", "water_i_init", "fat_i_init", "r2s_init", "fm_init", "mask")


def init_record(**planes: np.ndarray) -> InitParams:
    """`InitParams` over seven (nx, ny) Fortran-ordered float64 planes named like the record's fields."""
    record = InitParams()
    for name in INIT_PLANES:
        setattr(record, name, double_pointer(planes[name]))
    record._arrays = planes
    return record


def regularized_defaults() -> RegularizedParams:
    """The library's default settings of the regularised reconstruction, as a fresh record."""
    record = RegularizedParams()
    call("orvex_regularized_defaults", record)
    return record


OUT_PLANES = ("r2starmap", "fm", "wat_r", "fat_r", "wat_i", "fat_i")
OUT_STACKS = ("fit_r", "fit_i")


def fitter_outputs(nx: int, ny: int, n_echoes: int) -> tuple[OutParams, dict[str, np.ndarray]]:
    """A fresh `OutParams` and the arrays it points to, by field name (planes (nx, ny), stacks
    (nx, ny, n_echoes), Fortran order)."""
    arrays = {name: np.empty((nx, ny), order="F") for name in OUT_PLANES}
    arrays.update({name: np.empty((nx, ny, n_echoes), order="F") for name in OUT_STACKS})
    record = OutParams()
    for name, array in arrays.items():
        setattr(record, name, double_pointer(array))
    record._arrays = arrays
    return record, arrays


LUT_PLANES = ("r2starmap", "fm", "mask", "wat_r", "fat_r", "wat_i", "fat_i")


def whole_image_inputs(planes: dict) -> LutOutParams:
    """`LutOutParams` over the seven (nx, ny) Fortran-ordered float64 planes of a reconstruction, by field
    name, for an entry point that reads them (`orvex_swap_margins`, `orvex_model_residuals`,
    `orvex_cramer_rao_sd`)."""
    record = LutOutParams()
    for name in LUT_PLANES:
        setattr(record, name, double_pointer(planes[name]))
    record._arrays = planes
    return record


def whole_image_outputs(nx: int, ny: int, nz: Optional[int] = None) -> tuple[LutOutParams, dict[str, np.ndarray]]:
    """A fresh `LutOutParams` and its seven (nx, ny) Fortran-ordered planes, by field name ((nx, ny, nz)
    volumes when `nz` is given)."""
    shape = (nx, ny) if nz is None else (nx, ny, nz)
    arrays = {name: np.empty(shape, order="F") for name in LUT_PLANES}
    record = LutOutParams()
    for name, array in arrays.items():
        setattr(record, name, double_pointer(array))
    record._arrays = arrays
    return record, arrays
