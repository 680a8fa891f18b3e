"""What a user names as input, and the one protocol of the readers.

A `Source` is what the user named, resolved once: a file, a directory, a glob (with its matches) or a list of
files, with the NIfTI files and the DICOM files it holds found on first use. Every reader of `orvex.io` is a
`Reader`: it says whether a source is its own (`may_read`, from names and markers, without reading the data)
and reads it (`read`) with the values the user gives for what a file may lack. `orvex.io.formats` keeps the
readers in the order in which they are asked.
"""

from __future__ import annotations

import functools
import glob as globbing
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Protocol, Union

from .dataset import Dataset, ReadError
from .dicom import dicom_files_below, is_dicom_file
from .nifti import is_nifti

FILE, DIRECTORY, GLOB, LIST = "file", "directory", "glob", "list"


@dataclass(frozen=True)
class Source:
    """The input as named: `kind` one of "file", "directory", "glob", "list"; `paths` the file, the
    directory, the glob's matches (sorted) or the list's files; `text` how to name it in messages."""

    kind: str
    paths: tuple
    text: str

    @classmethod
    def of(cls, path) -> "Source":
        """The source of a path, a glob or a list of paths; `ReadError` for what does not exist."""
        if isinstance(path, (list, tuple)):
            paths = tuple(Path(entry) for entry in path)
            if not paths:
                raise ReadError("[]", "an empty list of files")
            for entry in paths:
                if not entry.is_file():
                    raise _not_a_regular_file(entry) if entry.exists() else ReadError(entry, "no such file")
            text = ", ".join(map(str, paths[:3])) + (f" and {len(paths) - 3} more" if len(paths) > 3 else "")
            return cls(LIST, paths, text)
        text, target = str(path), Path(path)
        if target.is_dir():
            return cls(DIRECTORY, (target,), text)
        if target.is_file():
            return cls(FILE, (target,), text)
        if globbing.has_magic(text):
            matches = tuple(Path(match) for match in sorted(globbing.glob(text)))
            if not matches:
                raise ReadError(text, "no file matches this pattern")
            return cls(GLOB, matches, text)
        if target.exists():
            raise _not_a_regular_file(target)
        raise ReadError(target, "no such file or directory")

    @property
    def path(self) -> Path:
        """The one file or directory of a "file" or "directory" source."""
        return self.paths[0]

    @functools.cached_property
    def nifti_files(self) -> tuple:
        """The NIfTI files named (those directly inside a directory)."""
        candidates = self.path.iterdir() if self.kind == DIRECTORY else self.paths
        return tuple(entry for entry in candidates if is_nifti(entry))

    @functools.cached_property
    def dicom_files(self) -> tuple:
        """The DICOM files named: below a directory or a glob's directories, among the files otherwise."""
        found = []
        for entry in self.paths:
            found += dicom_files_below(entry) if entry.is_dir() else [entry] if is_dicom_file(entry) else []
        return tuple(found)


def _not_a_regular_file(path: Path) -> ReadError:
    return ReadError(path, "is not a regular file or directory (a device, a FIFO or a socket, which hold no "
                           "saved images); give a file, a directory or a glob")


@dataclass(frozen=True)
class ReadRequest:
    """What the user gives beside the source: the DICOM series to choose (a series number, or a
    SeriesInstanceUID as text), and the echo times (s) and field strength (T) that stand in for values a
    file lacks."""

    series: Optional[Union[int, str]] = None
    te_s: Optional[tuple] = None
    field_strength_t: Optional[float] = None


class Reader(Protocol):
    """A file format: `description` names it in messages; `may_read` tells whether a source is this
    format's (from names and markers only); `read` reads it, raising `ReadError` naming the file."""

    description: str

    def may_read(self, source: Source) -> bool: ...

    def read(self, source: Source, request: ReadRequest) -> Dataset: ...
