"""Images that cannot fit in memory are refused before anything is allocated or read: broadcast views,
single precision and lazy (dask) arrays; and the memory available is read from the kernel and the control
group's limit."""

from __future__ import annotations

import re

import numpy as np
import pytest

import orvex
from orvex.methods import memory_budget
from orvex.synthetic import phantom

GIB = 2 ** 30
ACQUISITION = orvex.Acquisition.uniform(6, 1.2e-3, 1.0e-3, 3.0)


def _peak_growth_kib(call) -> int:
    """How far the process's peak resident size rises during `call` (the kernel's counter reset first)."""
    def peak() -> int:
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

    with open("/proc/self/status") as status:
        now = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    call()
    return peak() - now


def _lazy(shape, dtype, read):
    """A dask array whose blocks record that they were computed."""
    da = pytest.importorskip("dask.array")

    def block(block_info=None):
        read.append(block_info)
        return np.ones(block_info[None]["chunk-shape"], dtype)

    return da.map_blocks(block, dtype=dtype, chunks=tuple((size,) for size in shape),
                         meta=np.empty((0,) * len(shape), dtype))


TOO_LARGE = {
    "a broadcast slice, complex64": (lambda read: np.broadcast_to(np.complex64(1), (15000, 15000, 1, 6)),
                                     "(15000, 15000, 1, 6) needs about"),
    "a broadcast volume": (lambda read: np.broadcast_to(np.complex128(1), (2000, 2000, 200, 6)),
                           "(2000, 2000, 200, 6) needs about"),
    "a lazy volume": (lambda read: _lazy((2000, 2000, 200, 6), np.complex64, read), "it is read into memory first"),
}


@pytest.mark.parametrize("call", ["separate", "fit"])
@pytest.mark.parametrize("case", TOO_LARGE)
def test_images_that_cannot_fit_are_refused_before_any_allocation(monkeypatch, case, call):
    monkeypatch.setattr(memory_budget, "available_bytes", lambda: 8.0 * GIB)
    make, expected = TOO_LARGE[case]
    read = []
    images = make(read)
    method = orvex.separate if call == "separate" else lambda data, acquisition: orvex.fit(
        data, acquisition, init={"water": 0.0, "fat": 0.0, "r2star": 0.0, "fieldmap": 0.0})

    def refused():
        with pytest.raises(MemoryError, match=re.escape(expected)) as raised:
            method(images, ACQUISITION)
        assert "`images`" in str(raised.value) and "GiB of memory" in str(raised.value)
        assert "8 GiB are available" in str(raised.value)

    assert _peak_growth_kib(refused) < 64 * 1024  # nothing of the images' size was allocated
    assert read == []  # the lazy array was not computed


def test_a_lazy_array_that_fits_is_read_and_separated_like_its_values():
    da = pytest.importorskip("dask.array")
    data = phantom.make_slice((24, 20), snr=40, seed=3)
    volume = np.repeat(data.images[:, :, None, :], 2, axis=2).astype(np.complex64)
    lazy = da.from_array(volume, chunks=(12, 10, 1, 6))
    eager = orvex.separate(volume, data.acquisition, progress=False)
    from_lazy = orvex.separate(lazy, data.acquisition, progress=False)
    for name in ("pdff", "r2star", "fieldmap"):
        np.testing.assert_array_equal(getattr(from_lazy, name), getattr(eager, name))  # the same arithmetic


@pytest.mark.parametrize("version", ["v1", "v2"])
def test_the_available_memory_is_the_smaller_of_the_kernels_and_the_control_groups(tmp_path, version):
    group = "/batch/job7"
    (tmp_path / "proc").mkdir()
    meminfo = tmp_path / "proc" / "meminfo"
    meminfo.write_text("MemTotal: 67108864 kB\nMemAvailable: 33554432 kB\n")
    if version == "v1":
        (tmp_path / "proc" / "cgroup").write_text(f"4:memory:{group}\n1:cpu:/\n")
        folder = tmp_path / "cgroup" / "memory" / group.lstrip("/")
        names = ("memory.limit_in_bytes", "memory.usage_in_bytes")
        unlimited = str(2 ** 63 - 4096)
    else:
        (tmp_path / "proc" / "cgroup").write_text(f"0::{group}\n")
        folder = tmp_path / "cgroup" / group.lstrip("/")
        names = ("memory.max", "memory.current")
        unlimited = "max"
    folder.mkdir(parents=True)
    (folder / names[0]).write_text(f"{6 * GIB}\n")
    (folder / names[1]).write_text(f"{2 * GIB}\n")
    (folder.parent / names[0]).write_text(f"{unlimited}\n")
    (folder.parent / names[1]).write_text(f"{40 * GIB}\n")
    room = memory_budget._cgroup_room(tmp_path / "proc" / "cgroup", tmp_path / "cgroup")
    assert room == 4 * GIB  # the job's limit less its use; the unlimited parent does not count
    assert memory_budget._meminfo_available(meminfo) == 32 * GIB
    assert memory_budget.available_bytes() > 0  # this machine's own figures are readable
