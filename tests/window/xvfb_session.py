"""A private Xvfb for the window tests: its display number comes back on a pipe
(-displayfd), so parallel runs never pick the same one. -noreset: a server that
resets when its last client leaves refuses the next one for a moment."""
import contextlib
import os
import subprocess


@contextlib.contextmanager
def xvfb_display():
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        yield ":" + number
    finally:
        server.terminate()
        server.wait(timeout=30)
