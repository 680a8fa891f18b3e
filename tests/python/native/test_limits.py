"""Limits: sizes beyond the records' 32-bit counts, allocation failure, and processors without AVX2/FMA.

- A slice whose per-echo stack exceeds 2^31 - 1 samples is refused before any work: by the API with a
  `ValueError` naming `images` (tested on broadcast views that occupy no memory), and by every C entry point
  itself with a failure text (tested with records that claim such sizes over tiny arrays: the library must
  not read them, and the outputs stay unwritten).
- An allocation failure inside the library surfaces as `MemoryError` and leaves the process working. Each
  case runs in a subprocess whose address space is limited (RLIMIT_AS) just above what it already uses,
  after every array of the call has been allocated, so that only the library's working storage fails; grid
  settings whose tables cannot fit in memory fail the same way.
- On a processor without AVX2 or FMA, ``import orvex`` raises `ImportError` saying so, before the library
  (compiled for them) is loaded.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
from entry_point_records import CALLS, make_call

import orvex
from orvex.native import binding

TESTS = Path(__file__).parents[1]  # the helpers beside conftest.py


def run_python(code: str, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=300)


# Sizes a record cannot describe: a stack beyond 2^31 - 1 samples, a plane beyond it (even without echoes),
# and two negative sides whose product is positive.
@pytest.mark.parametrize("claimed, message", [
    ({"nx": 46341, "ny": 46341}, "exceeds"),
    ({"nx": 2**31 - 1, "ny": 2}, "exceeds"),
    ({"nx": -2, "ny": -3}, "nx"),
], ids=["stack beyond 32 bits", "plane beyond 32 bits", "both sides negative"])
@pytest.mark.parametrize("call", CALLS)
def test_library_refuses_sizes_its_records_cannot_count_before_any_work(call, claimed, message):
    entry_point, arguments, out = make_call(call, 2, 2, 3, claimed=claimed)
    before = {name: array.copy() for name, array in out.items()}
    with pytest.raises(ValueError) as raised:  # refused before any work: ORVEX_ERROR_INVALID_ARGUMENT
        binding.call(entry_point, *arguments)
    assert message in str(raised.value)
    for name, array in out.items():
        assert np.array_equal(array, before[name]), f"{name} was written"


@pytest.mark.parametrize("call", [
    lambda images, acq: orvex.separate(images, acq, method="regularized"),
    lambda images, acq: orvex.separate(images, acq, method="lut"),
    lambda images, acq: orvex.fit(images, acq, model="varpro",
                                  init={"water": 0.0, "fat": 0.0, "r2star": 0.0, "fieldmap": 0.0}),
], ids=["separate regularized", "separate lut", "fit"])
@pytest.mark.parametrize("shape", [(46341, 46341, 3), (20000, 20000, 6), (20000, 20000, 2, 6)],
                         ids=["slice", "slice, more echoes", "volume of such slices"])
def test_api_refuses_a_slice_beyond_32_bit_counts_naming_images(call, shape):
    # A broadcast view: the shape of a huge image without its memory. Refused before anything is copied.
    images = np.broadcast_to(np.complex128(1.0), shape)
    acquisition = orvex.Acquisition.uniform(shape[-1], 1.2e-3, 1.0e-3, 3.0)
    with pytest.raises(ValueError, match="`images`.*too large"):
        call(images, acquisition)


MEMORY_LIMITED_CALL = textwrap.dedent("""
    import resource, sys
    import numpy as np
    from orvex.native import binding
    sys.path.insert(0, sys.argv[2])
    from entry_point_records import make_call

    def address_space_in_use():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    # 1024 x 1024 pixels, 6 echoes: every working array of a method is at least one 8 MB plane, and the
    # per-echo copies and tables are several times that.
    entry_point, arguments, out = make_call(sys.argv[1], 1024, 1024, 6)
    before = {name: array.copy() for name, array in out.items()}
    _, small_arguments, small_out = make_call(sys.argv[1], 4, 4, 6)
    binding.call(entry_point, *small_arguments)  # loads the library and warms every code path first
    limit = address_space_in_use() + 16 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    try:
        binding.call(entry_point, *arguments)
    except MemoryError as error:
        print("MemoryError:", error)
    untouched = all(bool(np.array_equal(array, before[name])) for name, array in out.items())
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    binding.call(entry_point, *small_arguments)  # the library still works after the failure
    print("outputs untouched:", untouched)
""")


@pytest.mark.slow
# The swap-risk margins and their neighbourhood sums need one plane of working memory, less than the limit
# leaves.
@pytest.mark.parametrize("call", [call for call in CALLS if call not in ("swap_margins", "margin_sums")])
def test_allocation_failure_in_the_library_is_a_memory_error(call):
    result = run_python(MEMORY_LIMITED_CALL, call, str(TESTS))
    assert result.returncode == 0, result.stderr[-3000:]
    entry_point = make_call(call, 1, 1, 1)[0]
    assert f"MemoryError: {entry_point}: out of memory" in result.stdout
    assert "outputs untouched: True" in result.stdout


@pytest.mark.slow
def test_allocation_failure_through_the_api_is_a_memory_error():
    code = textwrap.dedent("""
        import resource
        import numpy as np
        import orvex
        from orvex.synthetic import phantom
        small = phantom.make_slice((8, 8), snr=50, seed=1)
        orvex.separate(small.images, small.acquisition, progress=False)
        images = np.ones((1024, 1024, small.images.shape[-1]), complex) * small.images[4, 4]
        with open("/proc/self/status") as status:
            vm = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + 64 * 2**20, resource.RLIM_INFINITY))
        try:
            orvex.separate(images, small.acquisition, progress=False)
        except MemoryError:
            print("MemoryError raised")
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "MemoryError raised" in result.stdout


@pytest.mark.slow
@pytest.mark.parametrize("settings", [
    "RegularizedOptions(r2star_steps=2**31 - 1)",
    "LutOptions(r2star_steps=2**31 - 1)",
    "LutOptions(fieldmap_steps=2**31 - 1)",
])
def test_grids_too_large_for_memory_are_a_memory_error(settings):
    # Tables of 2^31 grid values per echo need tens to hundreds of gigabytes; under a 4 GB address space
    # their allocation fails inside the library and surfaces as MemoryError.
    code = textwrap.dedent(f"""
        import resource
        import orvex
        from orvex.synthetic import phantom
        data = phantom.make_slice((8, 8), snr=50, seed=1)
        resource.setrlimit(resource.RLIMIT_AS, (4 * 2**30, resource.RLIM_INFINITY))
        try:
            orvex.separate(data.images, data.acquisition, progress=False, options=orvex.{settings})
        except MemoryError as error:
            print("MemoryError:", error)
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr[-3000:]
    assert "out of memory" in result.stdout and "(images of 8 x 8 x 6)" in result.stdout  # names the size


@pytest.mark.parametrize("flags, missing", [
    ({"sse2", "avx", "fma"}, "avx2"),
    ({"sse2", "avx", "avx2"}, "fma"),
    ({"sse2"}, "avx2 and fma"),
])
def test_missing_instruction_set_extensions_refuse_the_import(flags, missing):
    with pytest.raises(ImportError, match=f"AVX2 and FMA.*lacks {missing}$"):
        binding.require_cpu_support(frozenset(flags))
    binding.require_cpu_support(frozenset(flags | {"avx2", "fma"}))
    binding.require_cpu_support(None)  # nothing known: the library is loaded as it is


def test_importing_on_a_processor_without_avx2_raises_import_error_before_loading_the_library():
    # The kernel's processor description is replaced for this interpreter only; the library must not have
    # been loaded when the import fails (loading it is what would die with SIGILL on such a processor).
    code = textwrap.dedent("""
        import pathlib, sys
        real_read_text = pathlib.Path.read_text
        def read_text(self, *args, **kwargs):
            if str(self) == "/proc/cpuinfo":
                return "processor\\t: 0\\nflags\\t\\t: fpu sse sse2 avx\\n"
            return real_read_text(self, *args, **kwargs)
        pathlib.Path.read_text = read_text
        import orvex  # loads nothing of the library: its names are imported on first use
        try:
            from orvex import separate
        except ImportError as error:
            print("ImportError:", error)
        with open("/proc/self/maps") as maps:
            print("library loaded:", "liborvex" in maps.read())
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert "ImportError: orvex needs a processor with the AVX2 and FMA" in result.stdout
    assert "library loaded: False" in result.stdout


def test_this_processor_reports_avx2_and_fma():
    flags = binding.cpu_flags()
    assert flags is not None and {"avx2", "fma"} <= flags
