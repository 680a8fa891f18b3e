"""The registry of input formats: the readers in the order in which they are asked whether a source is theirs.

The first reader whose `may_read` claims the source reads it. The order matters only where two could claim
one source: a directory or glob holding NIfTI files is read as a BIDS series even when DICOM files lie beside
them. A new format is a class with `description`, `may_read` and `read` (`orvex.io.source.Reader`), added
here.
"""

from __future__ import annotations

from .bids import BidsReader
from .dataset import ReadError
from .dicom import DicomReader
from .matlab import ChallengeMatReader
from .npz import NpzReader
from .source import Reader, Source

READERS: tuple = (ChallengeMatReader(), NpzReader(), BidsReader(), DicomReader())


def reader_for(source: Source) -> Reader:
    """The reader of `source`; `ReadError` naming the formats when none claims it."""
    for reader in READERS:
        if reader.may_read(source):
            return reader
    raise ReadError(source.text, "unknown format: expected " + ", ".join(reader.description for reader in READERS[:-1])
                    + f", or {READERS[-1].description}")
