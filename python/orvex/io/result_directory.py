"""A result directory that is switched in one atomic step, and read back only when complete and unchanged.

Layout: the directory the user names, OUTDIR, is a symbolic link to a hidden sibling ``.OUTDIR.run-<id>``
that holds one complete run. A run is written into a sibling ``.OUTDIR.partial-<pid>-<id>-<host>``: every
file is written, flushed and fsynced, the manifest "orvex-result.json" last (it lists every file with its
size and SHA-256), then the folder itself is fsynced, renamed to ``.OUTDIR.run-<id>`` and the link OUTDIR is
replaced by rename(2), which is atomic. The map files keep their plain names (``OUTDIR/water.nii.gz``), so
viewers and other tools open them through the link.

What this promises, whatever happens to the writer (exception, SIGINT, SIGKILL, a full disk, a second
writer at the same moment):

- OUTDIR is either absent, the previous complete run or the new complete run, never a mixture: the link
  is the only thing that changes, and it changes in one rename. A full disk or a kill leaves the previous
  run in place, with a partial sibling that the next writer of OUTDIR removes (when its process is gone).
- Two writers of one OUTDIR: the switches are serialised by an exclusive flock(2) on the parent directory
  (held only for the rename and the clean-up, not while writing), so the last complete run wins and the
  runs it replaced are removed.
- Readers (`verified_files`) resolve the link once, read the manifest of that run, and check every listed
  file's size and SHA-256 before anything is parsed: a truncated, tampered or foreign file is refused with
  a message naming it. A reader that races a writer's clean-up retries on the new run.

An OUTDIR that exists as a plain directory is replaced only when it is empty or holds a complete orvex
result (a copy made with ``cp -rL``); any other directory or file at that path is left alone and refused.
Nothing a user placed is ever removed: a result (the run behind the link, or a copy) holding any file or
folder that its manifest does not list, e.g. notes or ROIs saved beside the maps, is refused as a target
with a message naming them, before anything is written and again at the switch; a superseded run that
holds such files is left in place instead of being removed.
A symbolic link the user made at OUTDIR (to another disk, say) is followed and kept: the result goes where
it points. Copy a result with ``cp -rL OUTDIR elsewhere`` (the link is followed).
"""

from __future__ import annotations

import errno
import fcntl
import glob
import hashlib
import json
import os
import shutil
import socket
import uuid
from pathlib import Path

from .dataset import ReadError

MANIFEST_NAME = "orvex-result.json"
LAYOUT = "orvex-result-1"  # the manifest's "layout": changes when the directory's meaning changes
# A reader retries when a writer switched the link and removed the run it had resolved meanwhile; only a
# run replaced during each of this many reads in a row (writers in a tight loop) ends the attempts.
_READ_ATTEMPTS = 50
_CHUNK_BYTES = 1 << 20


class ResultWriteError(OSError):
    """A result could not be written; the message names the file, says whether a previous result is kept,
    and what the user can do."""

    def __str__(self) -> str:
        return self.strerror


class StagedResult:
    """A run being written into a partial sibling of `outdir`; `commit` switches `outdir` to it.

    Use as a context manager: leaving the block without `commit` (an error, KeyboardInterrupt, SystemExit)
    removes the partial folder, and `outdir` keeps what it held.
    """

    def __init__(self, outdir):
        self.outdir = check_target(outdir)
        self.files = []  # {"name", "bytes", "sha256"} in the order written
        parent = self.outdir.parent
        self.previous = self.outdir.is_symlink() or (self.outdir / MANIFEST_NAME).is_file()
        self._guarded(parent, lambda: parent.mkdir(parents=True, exist_ok=True))
        token = uuid.uuid4().hex[:16]
        self.run_name = f".{self.outdir.name}.run-{token}"
        self.partial = parent / f".{self.outdir.name}.partial-{os.getpid()}-{token}-{socket.gethostname()}"
        self._guarded(self.outdir, lambda: os.mkdir(self.partial))

    def __enter__(self) -> "StagedResult":
        return self

    def __exit__(self, kind, error, trace) -> None:
        if self.partial is not None:
            shutil.rmtree(self.partial, ignore_errors=True)

    def write(self, name: str, data: bytes) -> Path:
        """Write `data` as the run's file `name`, fsynced; returns its path under `outdir`."""
        path = self.partial / name
        self._guarded(self.outdir / name, lambda: _write_synced(path, data))
        self.files.append({"name": name, "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()})
        return self.outdir / name

    def commit(self, manifest: dict) -> None:
        """Write the manifest (with the list of files) last and switch `outdir` to this run."""
        manifest = dict(manifest, layout=LAYOUT, files=list(self.files))
        text = json.dumps(manifest, indent=1, allow_nan=False) + "\n"
        self._guarded(self.outdir / MANIFEST_NAME,
                      lambda: _write_synced(self.partial / MANIFEST_NAME, text.encode("utf-8")))
        self._guarded(self.outdir, lambda: _fsync_directory(self.partial))
        with _locked(self.outdir.parent):
            self._guarded(self.outdir, self._switch)
            try:
                _remove_superseded(self.outdir)
            except OSError:
                pass  # a leftover costs space, never correctness; the next writer tries again
        self._guarded_sync(self.outdir.parent)

    def _switch(self) -> None:
        parent = self.outdir.parent
        _checked_target(self.outdir)  # again under the lock: files may have been added while writing
        run = parent / self.run_name
        os.rename(self.partial, run)
        self.partial = run  # removed again if the switch fails
        _make_room(self.outdir)
        link = parent / f".{self.outdir.name}.link-{uuid.uuid4().hex[:16]}"
        os.symlink(self.run_name, link)
        try:
            os.replace(link, self.outdir)
        except BaseException:
            os.unlink(link)
            raise
        self.partial = None  # the run is the result now: never removed by this writer

    def _guarded_sync(self, parent: Path) -> None:
        """fsync the parent, making the switch durable; the result is already in place if this fails."""
        try:
            _fsync_directory(parent)
        except OSError as error:
            raise ResultWriteError(error.errno, f"{self.outdir} holds the new result, but syncing {parent} "
                                                f"failed ({error.strerror}): a crash now may bring back the "
                                                "previous result") from None

    def _guarded(self, path: Path, action) -> None:
        """Run `action`; an OSError becomes a ResultWriteError naming `path` (and keeping its errno)."""
        try:
            action()
        except ResultWriteError:
            raise
        except OSError as error:
            reason = error.strerror or str(error)
            kept = f"{self.outdir} keeps its previous result" if self.previous else \
                f"nothing was written to {self.outdir}"
            raise ResultWriteError(error.errno, f"cannot write {path}: {reason}; {kept}{_advice(error.errno)}") \
                from None


def _advice(number: Optional[int]) -> str:
    if number in (errno.ENOSPC, errno.EDQUOT):
        return "; free space on that disk, or give an output directory on another"
    if number in (errno.EROFS, errno.EACCES, errno.EPERM):
        return "; give an output directory where you may write"
    return ""


def check_target(outdir) -> Path:
    """The directory a result for `outdir` would be switched into (a link of the user's followed), after
    checking that it may be replaced: ResultWriteError otherwise (a file, a directory of other files, a
    result holding files of the user's). Callers check before long work; the writer checks again."""
    target = _own_target(Path(os.path.abspath(os.path.expanduser(str(outdir)))))
    _checked_target(target)
    return target


def _own_target(outdir: Path) -> Path:
    """The path whose link this writer switches: a link the user made (e.g. to a larger disk) is followed,
    so that the result goes where it points and the user's link stays; a link to a run is the result's own."""
    for _ in range(40):  # the kernel's own limit on nested links
        if not outdir.is_symlink() or os.readlink(outdir).startswith(f".{outdir.name}.run-"):
            return outdir
        outdir = Path(os.path.abspath(outdir.parent / os.readlink(outdir)))
    raise ResultWriteError(errno.ELOOP, f"cannot write a result to {outdir}: too many levels of links")


def _checked_target(outdir: Path) -> None:
    if outdir.is_symlink():
        _refuse_foreign_files(outdir, outdir.parent / os.readlink(outdir))
        return
    if not outdir.exists():
        return
    if not outdir.is_dir():
        raise ResultWriteError(errno.EEXIST, f"cannot write a result to {outdir}: it is a file, not a "
                                             "directory; give a new or empty directory")
    if any(outdir.iterdir()) and not (outdir / MANIFEST_NAME).is_file():
        raise ResultWriteError(errno.ENOTEMPTY, f"cannot write a result to {outdir}: it is a directory with "
                                                f"other files and no {MANIFEST_NAME}, not an orvex result; "
                                                "give a new or empty directory")
    _refuse_foreign_files(outdir, outdir)


def _refuse_foreign_files(outdir: Path, run: Path) -> None:
    """Refuse to replace the result `run` (what `outdir` shows) while it holds entries its manifest does not
    list: the user's, which replacing the run as a whole would delete."""
    foreign = foreign_entries(run)
    if foreign:
        shown = ", ".join(foreign[:5]) + (f" and {len(foreign) - 5} more" if len(foreign) > 5 else "")
        raise ResultWriteError(errno.ENOTEMPTY, f"cannot write a result to {outdir}: it holds {shown}, which "
                                                "the result there does not list (files of yours: a new run "
                                                "replaces the directory as a whole, and orvex never deletes "
                                                "what it did not write); move them elsewhere, or give "
                                                "another output directory")


# The kinds of file the writers of `orvex.io.results` put into a run (maps, the PNG overview).
_WRITTEN_SUFFIXES = (".nii.gz", ".npz", ".png", ".dcm")


def foreign_entries(run: Path) -> list:
    """Names of the entries of a result directory that its manifest does not list (folders with a "/"),
    sorted; [] when `run` is not a directory. Without a readable manifest (removed to force a rerun, say)
    every folder and every file of a kind orvex does not write counts as foreign."""
    try:
        entries = sorted(os.listdir(run))
    except (FileNotFoundError, NotADirectoryError):
        return []
    try:
        manifest = json.loads((run / MANIFEST_NAME).read_bytes().decode("utf-8"))
        listed = {entry["name"] for entry in manifest["files"]}
    except (OSError, UnicodeDecodeError, ValueError, TypeError, KeyError):
        listed = {name for name in entries if name.endswith(_WRITTEN_SUFFIXES) and (run / name).is_file()}
    return [name + "/" * (run / name).is_dir() for name in entries if name not in listed | {MANIFEST_NAME}]


def _make_room(outdir: Path) -> None:
    """Before the link replaces `outdir`: an empty plain directory is removed, a plain directory holding a
    result (a copy) is removed after the switch as a superseded run; anything else is refused."""
    if outdir.is_symlink() or not outdir.exists():
        return
    _checked_target(outdir)
    if any(outdir.iterdir()):
        os.rename(outdir, outdir.with_name(f".{outdir.name}.run-{uuid.uuid4().hex[:16]}"))
    else:
        os.rmdir(outdir)


def _write_synced(path: Path, data: bytes) -> None:
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        view = memoryview(data)
        while view:
            written = os.write(descriptor, view[:_CHUNK_BYTES])
            view = view[written:]
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _fsync_directory(path: Path) -> None:
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


class _locked:
    """An exclusive flock on a directory for the switch and clean-up of the runs of its children."""

    def __init__(self, directory: Path):
        self.directory = directory

    def __enter__(self):
        self.descriptor = os.open(self.directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        fcntl.flock(self.descriptor, fcntl.LOCK_EX)

    def __exit__(self, *details):
        os.close(self.descriptor)  # releases the lock


def _remove_superseded(outdir: Path) -> None:
    """Remove the runs of `outdir` that its link no longer names, and partial runs of processes of this
    machine that no longer exist (killed writers). Best effort: a leftover costs space, never correctness."""
    current = os.readlink(outdir) if outdir.is_symlink() else None
    for entry in outdir.parent.glob(f".{glob.escape(outdir.name)}.*"):
        kind = entry.name[len(outdir.name) + 2:].split("-", 1)[0]
        stale = (kind == "run" and entry.name != current) or (kind == "partial" and _writer_is_gone(entry.name))
        if not stale:
            continue  # a link being placed belongs to a writer holding the lock: never here
        if entry.is_dir() and not entry.is_symlink():
            if kind == "partial" or not foreign_entries(entry):  # a run with files of the user's stays
                shutil.rmtree(entry, ignore_errors=True)
        else:
            _unlink_quietly(entry)


def remove_leftovers(outdir) -> None:
    """Remove what killed writers of `outdir` left (partial runs, superseded runs), keeping the current run."""
    outdir = Path(os.path.abspath(os.path.expanduser(str(outdir))))
    if outdir.parent.is_dir():
        with _locked(outdir.parent):
            _remove_superseded(outdir)


def _writer_is_gone(name: str) -> bool:
    """A partial run's name holds the writer's process id, a token and the host name."""
    try:
        process, _, host = name.split(".partial-", 1)[1].split("-", 2)
        process = int(process)
    except ValueError:
        return False
    if host != socket.gethostname():
        return False  # another machine's writer (a shared file system): leave it to that machine
    try:
        os.kill(process, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        return False  # alive, another user's
    return False


def _unlink_quietly(path: Path) -> None:
    try:
        path.unlink()
    except OSError:
        pass


# ----------------------------------------------------------------------------------------------------------
# Reading


def read_verified(path, parse):
    """``parse(run directory, manifest)`` of the complete result at `path`, after checking every listed file.

    `path` is a result directory (the link or a plain copy). `parse` reads the files from the resolved run
    directory it is given, not through the link, so that a concurrent writer cannot switch them under it;
    if a writer removes that run meanwhile, the new run is checked and parsed instead.

    Raises
    ------
    ReadError
        No manifest, an unreadable one, or a listed file that is missing or whose size or checksum differs;
        the message says which and why.
    """
    path = Path(path)
    for attempt in range(_READ_ATTEMPTS):
        run = Path(os.path.realpath(path))
        try:
            return parse(run, _checked_run(path, run))
        except (ReadError, OSError):
            if Path(os.path.realpath(path)) == run or attempt == _READ_ATTEMPTS - 1:
                raise
    raise AssertionError("unreachable")


def _checked_run(path: Path, run: Path) -> dict:
    if not run.is_dir():
        raise ReadError(path, "no such result directory")
    manifest_path = run / MANIFEST_NAME
    if not manifest_path.is_file():
        raise ReadError(path, f"holds no {MANIFEST_NAME}: not a complete orvex result (an interrupted or "
                              "older run, or a directory of other files); write it again")
    try:
        manifest = json.loads(manifest_path.read_bytes().decode("utf-8"))
    except (OSError, UnicodeDecodeError, ValueError) as error:
        raise ReadError(path, f"{MANIFEST_NAME} cannot be read ({error})") from None
    if not isinstance(manifest, dict) or manifest.get("layout") != LAYOUT:
        raise ReadError(path, f"{MANIFEST_NAME} is not an orvex result manifest (layout {LAYOUT})")
    files = manifest.get("files")
    if not isinstance(files, list) or not all(isinstance(entry, dict) and _plain_name(entry.get("name"))
                                              for entry in files):
        raise ReadError(path, f"{MANIFEST_NAME} lists no valid files")
    for entry in files:
        _check_file(path, run / entry["name"], entry)
    return manifest


def _plain_name(name) -> bool:
    return isinstance(name, str) and name not in ("", ".", "..", MANIFEST_NAME) and "/" not in name \
        and "\0" not in name


def _check_file(path: Path, file: Path, entry: dict) -> None:
    name = entry["name"]
    if not file.is_file():
        raise ReadError(path, f"lacks {name}, which its {MANIFEST_NAME} lists")
    size = file.stat().st_size
    if size != entry.get("bytes"):
        raise ReadError(path, f"{name} has {size} bytes, its {MANIFEST_NAME} says {entry.get('bytes')}: the "
                              "file was changed or belongs to another run")
    digest = hashlib.sha256()
    with open(file, "rb") as stream:
        for block in iter(lambda: stream.read(_CHUNK_BYTES), b""):
            digest.update(block)
    if digest.hexdigest() != entry.get("sha256"):
        raise ReadError(path, f"{name} does not match the SHA-256 in its {MANIFEST_NAME}: the file was "
                              "changed or belongs to another run")
