"""Runs the `orvex` command line with its result writer paused at one moment, for the fault-injection tests.

    python paused_writer.py MOMENT READY_FILE orvex-arguments...

MOMENT is where the process stops and waits (for a signal or a kill) after creating READY_FILE:

- "map": before the third file of the result is written (two maps are in the temporary folder);
- "switch": the manifest is written and fsynced, the switch of the result directory not yet done;
- "cleanup": the directory has been switched, the superseded run not yet removed;
- "startup": no pause; a SIGINT is sent to the process when numpy is first imported, i.e. during the
  command's start-up imports.
"""

from __future__ import annotations

import os
import signal
import sys
import time
from pathlib import Path

moment, ready = sys.argv[1], Path(sys.argv[2])
sys.argv = ["orvex", *sys.argv[3:]]


def pause() -> None:
    ready.touch()
    time.sleep(120)  # a signal or a kill ends this


if moment == "startup":
    class InterruptAtNumpy:
        """A finder that finds nothing: it only sends SIGINT when numpy's import begins."""

        def find_spec(self, name, path=None, target=None):
            if name == "numpy":
                sys.meta_path.remove(self)
                ready.touch()
                os.kill(os.getpid(), signal.SIGINT)
            return None

    sys.meta_path.insert(0, InterruptAtNumpy())
else:
    from orvex.io import result_directory

    if moment == "map":
        original_write = result_directory.StagedResult.write

        def write(self, name, data):
            if len(self.files) == 2:
                pause()
            return original_write(self, name, data)

        result_directory.StagedResult.write = write
    elif moment == "switch":
        original_switch = result_directory.StagedResult._switch

        def switch(self):
            pause()
            original_switch(self)

        result_directory.StagedResult._switch = switch
    elif moment == "cleanup":
        original_cleanup = result_directory._remove_superseded

        def cleanup(outdir):
            pause()
            original_cleanup(outdir)

        result_directory._remove_superseded = cleanup
    else:
        raise SystemExit(f"unknown moment {moment!r}")

from orvex.app import cli  # noqa: E402  (after the patches)

sys.exit(cli.main())
