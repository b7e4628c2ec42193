"""One private temporary folder per test or benchmark process, removed with
everything in it when the process ends.

use_private_temp() points tempfile's folder and TMPDIR at a fresh
"plivetfl-tmp-*" folder, so whatever the process and the programs it starts
make there (tempfile's files and folders, pytest's tmp_path, development-host
homes, worker scratch files) goes with it, also what a test forgets to remove.
A process killed before its end (a suite's timeout) cannot remove its folder:
its lock is free then, and the next process that starts removes the folder.
With PLIVETFL_KEEP_E2E set the system's temporary folder is used as it is,
so what a failed test left stays for a look.
"""
import atexit
import fcntl
import glob
import os
import shutil
import tempfile

PREFIX = "plivetfl-tmp-"
LOCK = ".owner.lock"
_MINE = {}


def _owner_gone(folder):
    """True when no live process holds the folder's lock (it was killed)."""
    try:
        fd = os.open(os.path.join(folder, LOCK), os.O_RDWR)
    except OSError:
        return False    # not one of these folders, or being made: left alone
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def remove_stale(base):
    for folder in glob.glob(os.path.join(base, PREFIX + "*")):
        if os.path.isdir(folder) and not os.path.islink(folder) and _owner_gone(folder):
            shutil.rmtree(folder, ignore_errors=True)


def _remove(folder, owner):
    if os.getpid() == owner:
        shutil.rmtree(folder, ignore_errors=True)


def use_private_temp():
    """The process's private temporary folder, made on the first call."""
    if "folder" in _MINE:
        return _MINE["folder"]
    base = tempfile.gettempdir()
    if os.environ.get("PLIVETFL_KEEP_E2E"):
        return base     # kept for a look after a failure, as the hosts' homes are
    remove_stale(base)
    folder = tempfile.mkdtemp(prefix=PREFIX, dir=base)
    # The lock is held before it gets its name, so no other process ever
    # finds this folder's lock free while this one lives.
    fd = os.open(os.path.join(folder, LOCK + ".new"), os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.rename(os.path.join(folder, LOCK + ".new"), os.path.join(folder, LOCK))
    _MINE.update(folder=folder, lock=fd)
    tempfile.tempdir = folder
    os.environ["TMPDIR"] = folder
    atexit.register(_remove, folder, os.getpid())
    return folder
