"""The Python tests' private temporary folder: gone when its process ends,
and removed by the next process when its own was killed before its end."""
import os
import signal
import subprocess
import sys
import tempfile

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
CHILD = """
import os, sys, tempfile
sys.path.insert(0, %r)
import private_temp
folder = private_temp.use_private_temp()
made = tempfile.mkdtemp(prefix="plivetfl-e2e-")
open(os.path.join(made, "home"), "w").close()
print(folder, os.environ["TMPDIR"] == folder, os.path.dirname(made) == folder, flush=True)
if sys.argv[1] == "hang":
    sys.stdin.read()
""" % SUPPORT


def child(base, mode):
    return subprocess.Popen([sys.executable, "-c", CHILD, mode], env=dict(os.environ, TMPDIR=base),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def test_a_process_leaves_nothing_and_a_killed_ones_folder_goes_next_time():
    with tempfile.TemporaryDirectory() as base:
        done = child(base, "exit")
        folder, as_tmpdir, inside = done.communicate(timeout=60)[0].split()
        assert (as_tmpdir, inside) == ("True", "True") and done.returncode == 0
        assert not os.path.exists(folder) and os.listdir(base) == []

        killed = child(base, "hang")
        killed_folder = killed.stdout.readline().split()[0]
        live = child(base, "hang")
        live_folder = live.stdout.readline().split()[0]
        os.kill(killed.pid, signal.SIGKILL)
        killed.wait(timeout=60)
        assert os.path.isdir(killed_folder)
        # The next process sweeps the killed one's folder, never a live one's.
        following = child(base, "exit")
        following.communicate(timeout=60)
        assert not os.path.exists(killed_folder) and os.path.isdir(live_folder)
        live.communicate("", timeout=60)
        assert os.listdir(base) == []
