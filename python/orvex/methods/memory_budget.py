"""Whether a call's working memory fits: an estimate of what `separate` and `fit` need, and what is free.

Need. Measured with the peak resident size (VmHWM) of one call beyond the process's size with its input
(docs/reliability.md, "Judgement calls"): `separate` 250 to 570 bytes per voxel with 6 echoes and 520 with
12, over both methods, 2-D and 3-D labelling, complex64 and complex128 input; `fit` 350 with 6 echoes and
965 with 12 (its fitted signal holds one complex value per echo). The estimates are those figures' upper
bounds with a tenth to spare, a + b * n_echoes bytes per voxel (`SEPARATE`, `FIT`), plus, with several
coils, two double-precision copies of one slice's coil images (the combination works on a slice at a
time). Images that are not in memory yet (a lazy array such as dask's) need their own size on top, since
they are read into memory first.

Free. The smaller of the kernel's estimate of memory available without swapping (MemAvailable in
/proc/meminfo) and, for a process in a control group with a memory limit (a container, a batch job), that
limit minus the group's use, from the process's group up to the root (cgroup v2 ``memory.max`` and
``memory.current``; v1 ``memory.limit_in_bytes`` and ``memory.usage_in_bytes``). Unknown where neither can
be read, and then nothing is refused.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path
from typing import Optional

@dataclass(frozen=True)
class Working:
    """Working memory of a call: `per_voxel` + `per_echo` * n_echoes bytes per voxel."""

    per_voxel: int
    per_echo: int

    def describe(self) -> str:
        return f"{self.per_voxel} + {self.per_echo} x echoes bytes per voxel"


SEPARATE = Working(460, 30)
FIT = Working(440, 52)
_COMPLEX128_BYTES = 16
_GIB = 2.0 ** 30


def working_bytes(working: Working, nx: int, ny: int, nz: int, n_coils: int, n_echoes: int) -> float:
    """The estimated peak memory of a call on images of this layout, in bytes."""
    voxels = float(nx) * ny * nz
    coil_slice = 2.0 * _COMPLEX128_BYTES * nx * ny * n_coils * n_echoes if n_coils > 1 else 0.0
    return voxels * (working.per_voxel + working.per_echo * n_echoes) + coil_slice


def _meminfo_available(meminfo: Path = Path("/proc/meminfo")) -> Optional[float]:
    try:
        for line in meminfo.read_text().splitlines():
            if line.startswith("MemAvailable:"):
                return float(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _read_number(path: Path) -> Optional[float]:
    try:
        text = path.read_text().strip()
    except OSError:
        return None
    return None if text in ("", "max") else float(text) if text.isdigit() else None


def _cgroup_room(proc_cgroup: Path = Path("/proc/self/cgroup"),
                 root: Path = Path("/sys/fs/cgroup")) -> Optional[float]:
    """The smallest limit-minus-use of the memory limits on this process's control groups, or None."""
    try:
        lines = proc_cgroup.read_text().splitlines()
    except OSError:
        return None
    rooms = []
    for line in lines:
        hierarchy, _, path = line.partition(":")[2].partition(":")
        if hierarchy == "":
            group, limit_name, use_name = root / path.lstrip("/"), "memory.max", "memory.current"
        elif "memory" in hierarchy.split(","):
            group, limit_name, use_name = root / "memory" / path.lstrip("/"), "memory.limit_in_bytes", \
                "memory.usage_in_bytes"
        else:
            continue
        for directory in [group, *group.parents]:
            if not directory.is_relative_to(root):
                break
            limit, use = _read_number(directory / limit_name), _read_number(directory / use_name)
            if limit is not None and use is not None and limit < 2.0 ** 62:  # v1 states "no limit" as ~2^63
                rooms.append(max(limit - use, 0.0))
    return min(rooms) if rooms else None


def available_bytes() -> Optional[float]:
    """Memory this process can still use without swapping or hitting its control group's limit; None when
    unknown (module description)."""
    known = [value for value in (_meminfo_available(), _cgroup_room()) if value is not None]
    return min(known) if known else None


def check_fits(name: str, shape: tuple, needed: float, working: Working, lazy: bool) -> None:
    """MemoryError naming `name` when `needed` bytes (estimated as `working` says) exceed what is available."""
    available = available_bytes()
    if available is None or needed <= available:
        return
    advice = ("it is read into memory first: compute and pass it in slabs of slices (images[:, :, a:b], with "
              "labelling='2d' for the regularised method)" if lazy else
              "pass fewer slices at a time (images[:, :, a:b]), or use a machine with more memory")
    raise MemoryError(f"`{name}` of shape {tuple(int(size) for size in shape)} needs about "
                      f"{needed / _GIB:.3g} GiB of memory to process ({working.describe()}"
                      f"{', plus the images' if lazy else ''}), "
                      f"but {available / _GIB:.3g} GiB are available; {advice}")
