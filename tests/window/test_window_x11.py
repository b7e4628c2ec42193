"""The plug-in's window in the development host: a PNG of every page, drawn
offscreen and captured from the real X11 child window, and the window tests of
the unit suite that need a display."""
import os
import struct
import subprocess

import numpy as np
import pytest

from xvfb_session import xvfb_display

BUILD = os.environ.get("PLIVETFL_BUILD", "build")
HOST = os.path.join(BUILD, "plivetfl-host")
UNIT_TESTS = os.path.join(BUILD, "tests", "unit_tests")

SIDEBAR = (0x18, 0x1B, 0x1F)
BACKGROUND = (0x12, 0x14, 0x17)
NOT_READY = (0xFF, 0x6B, 0x6B)
CONNECTED = (0x3D, 0xDC, 0x84)
PAGES = range(7)


@pytest.fixture(scope="module")
def display():
    with xvfb_display() as name:
        yield name


def private_env(home, display=None):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    if display:
        env["DISPLAY"] = display
    home = str(home)
    env.update(TMPDIR=home, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_RUNTIME_DIR=home)
    return env


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def png_pixels(path):
    width, height = png_size(path)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.uint8).reshape(height, width, 3)


def snapshot(page, env, *extra):
    out = os.path.join(env["TMPDIR"], f"page{page}.png")
    run = subprocess.run([HOST, *extra, "--snapshot", str(page), out], env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return out


def check_page(path, width=900, height=580):
    assert png_size(path) == (width, height)
    px = png_pixels(path)
    assert len(np.unique(px.reshape(-1, 3), axis=0)) > 50, "the image is nearly blank"
    assert tuple(px[65, 100]) == SIDEBAR
    # The margin right of and below every page's content box.
    assert tuple(px[height - 10, width - 10]) == BACKGROUND
    # The pill's dot: red before the first job binds FL's Python, green once
    # the bridge answers; which one a snapshot catches depends on timing.
    assert tuple(px[height - 52, 32]) in (NOT_READY, CONNECTED)
    # The page title at (220, 20) is drawn.
    title = px[20:50, 220:500]
    assert (np.abs(title.astype(int) - BACKGROUND).sum(axis=2) > 100).sum() > 30
    return title


@pytest.mark.parametrize("mode", ["offscreen", "x11"])
def test_every_page_has_its_sidebar_pill_and_header(mode, display, tmp_path):
    env = private_env(tmp_path, display if mode == "x11" else None)
    extra = ["--gui"] if mode == "x11" else []
    titles = [check_page(snapshot(page, env, *extra)).tobytes() for page in PAGES]
    assert len(set(titles)) == len(PAGES), "each page shows its own title"



def test_gui_without_a_display_says_so(tmp_path):
    run = subprocess.run([HOST, "--gui", "--seconds", "1"], env=private_env(tmp_path), capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 1
    assert "needs an X display" in run.stderr


def test_gui_runs_and_stops(display, tmp_path):
    run = subprocess.run([HOST, "--gui", "--seconds", "1"], env=private_env(tmp_path, display), capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert "stopped" in run.stderr


def test_unit_tests_that_need_a_window(display, tmp_path):
    run = subprocess.run([UNIT_TESTS, "--gtest_filter=GuiWindowTest.*"], env=private_env(tmp_path, display),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout[-3000:]
    assert "[  SKIPPED ]" not in run.stdout, run.stdout[-3000:]
    assert "[  FAILED  ]" not in run.stdout, run.stdout[-3000:]
    assert "[       OK ] GuiWindowTest." in run.stdout, "no window test ran"
