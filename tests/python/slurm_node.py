"""A single-node SLURM cluster for the tests: munged, slurmctld and slurmd on 127.0.0.1, every file of theirs
(key, sockets, state, spool, logs, configuration) in one temporary folder, stopped and removed afterwards.

Use the session fixture `slurm_node` (import it into a test module): it yields the folder and sets
SLURM_CONF for this process and its children (sbatch, squeue, scancel, and dask-jobqueue's calls of them),
restoring the environment afterwards. It skips, saying why, where SLURM cannot run: not root (the daemons
run as root here), or slurm-wlm and munge not installed (`make test` installs them).
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

PROGRAMS = ("munged", "mungekey", "slurmctld", "slurmd", "sinfo", "sbatch")
STARTUP_S = 60
NODE_CPUS = 4
NODE_MEMORY_MB = 8000


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _configuration(folder: Path) -> str:
    return "\n".join([
        "ClusterName=orvextest",
        "SlurmctldHost=localhost(127.0.0.1)",
        "SlurmUser=root",
        "SlurmdUser=root",
        "AuthType=auth/munge",
        f"AuthInfo=socket={folder}/munge/munge.socket",
        "CredType=cred/munge",
        f"SlurmctldPort={_free_port()}",
        f"SlurmdPort={_free_port()}",
        f"StateSaveLocation={folder}/state",
        f"SlurmdSpoolDir={folder}/spool",
        f"SlurmctldPidFile={folder}/slurmctld.pid",
        f"SlurmdPidFile={folder}/slurmd.pid",
        f"SlurmctldLogFile={folder}/log/slurmctld.log",
        f"SlurmdLogFile={folder}/log/slurmd.log",
        "ProctrackType=proctrack/linuxproc",
        "TaskPlugin=task/none",
        "SchedulerType=sched/builtin",
        "SelectType=select/cons_tres",
        "SelectTypeParameters=CR_Core_Memory",
        "ReturnToService=2",
        # The node as configured, whatever the machine has: a CI machine of fewer cores or less memory
        # would otherwise be drained and never run a job.
        "SlurmdParameters=config_overrides",
        "MpiDefault=none",
        "JobAcctGatherType=jobacct_gather/none",
        "AccountingStorageType=accounting_storage/none",
        f"NodeName=localhost NodeAddr=127.0.0.1 CPUs={NODE_CPUS} RealMemory={NODE_MEMORY_MB} State=UNKNOWN",
        "PartitionName=debug Nodes=localhost Default=YES MaxTime=INFINITE State=UP",
    ]) + "\n"


def _run(command: list, **options) -> None:
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=STARTUP_S, **options)


def _stop(pid_files: list) -> None:
    """Stop the daemons started here, by the pids they wrote, and wait for them to go."""
    pids = []
    for pid_file in pid_files:
        try:
            pids.append(int(pid_file.read_text().split()[0]))
        except (OSError, ValueError, IndexError):
            continue
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 30
    for pid in pids:
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.1)
        else:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def _log_tails(folder: Path) -> str:
    tails = []
    for log in sorted(folder.glob("log/*.log")) + sorted(folder.glob("munge/*.log")):
        tails.append(f"--- {log.name}\n" + "\n".join(log.read_text(errors="replace").splitlines()[-15:]))
    return "\n".join(tails)


@pytest.fixture(scope="session")
def slurm_node(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("the single-node SLURM of the tests runs its daemons as root; these tests run as another user")
    missing = [program for program in PROGRAMS if shutil.which(program) is None]
    if missing:
        pytest.skip(f"SLURM is not installed ({', '.join(missing)} missing): `make test` installs slurm-wlm and "
                    "munge with apt-get")
    folder = tmp_path_factory.mktemp("slurm")
    for part in ("state", "spool", "log", "munge"):
        (folder / part).mkdir()
    configuration = folder / "slurm.conf"
    configuration.write_text(_configuration(folder))
    previous = os.environ.get("SLURM_CONF")
    os.environ["SLURM_CONF"] = str(configuration)
    pid_files = [folder / "slurmd.pid", folder / "slurmctld.pid", folder / "munge" / "munged.pid"]
    try:
        key = folder / "munge" / "munge.key"
        _run(["mungekey", "--create", f"--keyfile={key}", "--force"])
        key.chmod(0o600)
        _run(["munged", "--force", f"--socket={folder}/munge/munge.socket", f"--key-file={key}",
              f"--pid-file={folder}/munge/munged.pid", f"--log-file={folder}/munge/munged.log",
              f"--seed-file={folder}/munge/munge.seed"])
        _run(["slurmctld", "-f", str(configuration)])
        _run(["slurmd", "-f", str(configuration), "-N", "localhost"])
        deadline = time.monotonic() + STARTUP_S
        state = ""
        while state != "idle":
            if time.monotonic() > deadline:
                raise AssertionError(f"the SLURM node did not become idle (state {state!r}):\n{_log_tails(folder)}")
            time.sleep(0.2)
            state = subprocess.run(["sinfo", "-h", "-o", "%t"], capture_output=True, text=True,
                                   stdin=subprocess.DEVNULL, timeout=STARTUP_S).stdout.strip()
        yield folder
    except subprocess.CalledProcessError as error:
        raise AssertionError(f"{error.cmd[0]} failed: {error.stderr.decode(errors='replace')}\n"
                             f"{_log_tails(folder)}") from None
    finally:
        _stop(pid_files)
        if previous is None:
            os.environ.pop("SLURM_CONF", None)
        else:
            os.environ["SLURM_CONF"] = previous
        shutil.rmtree(folder, ignore_errors=True)
