"""Small text files (records, summaries, reports, side-cars) written so that a reader never sees half of one.

The text goes to a temporary file beside the target, which is then renamed over it: a rename within one
directory is atomic on POSIX file systems, so a reader (or a batch resumed after a kill) finds either the
previous file or the new one, never a truncated one. The temporary file is removed when writing fails.
"""

from __future__ import annotations

import os
import uuid
from pathlib import Path


def write_text_atomically(path, text: str) -> Path:
    """Write `text` (UTF-8) to `path` by renaming a complete temporary file over it; returns the path."""
    path = Path(path)
    temporary = path.with_name(f".{path.name}.{uuid.uuid4().hex}")
    try:
        temporary.write_text(text, encoding="utf-8")
        os.replace(temporary, path)
    finally:
        if temporary.exists():
            temporary.unlink()
    return path
