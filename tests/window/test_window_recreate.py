"""The Recreate page in the development host's X11 window: one PNG of every
state a track's card shows (each checked for its state dot and its buttons),
and an xdotool click on "Compare with original" of a built track, which sends
the compare of that track to the bridge."""
import os
import shutil

import numpy as np
import pytest

from test_window_input import Window, png_pixels, region
from xvfb_session import xvfb_display

ACCENT = (0x2B, 0xD4, 0xBD)
OK = (0x3D, 0xDC, 0x84)
ERROR = (0xFF, 0x6B, 0x6B)
MUTED = (0x6C, 0x73, 0x7C)
COMPONENTS = "\n".join("component\t%s\t%s\tinstalled\t\t-1.000\t1 GB\tCPU\t" % c for c in (
    ("demucs", "Stem separator"), ("drumsep", "Drum splitter"), ("transcriber", "MIDI transcriber")))


def job_row(state, words, progress="-1.000", made="", compare="", text="", cprogress="-1.000", problems="",
            matched="", stems=""):
    """A row whose job id is filled in per card state, so that each state's buttons are its own."""
    return "\t".join(["job", "{id}", "{id}.mp3", state, words, progress, "reference", "/jobs/{id}",
                      "/music/{id}.mp3", made, compare, text, cprogress, problems, matched, stems])


# state name, job row, colour of its dot, verbs of the buttons its card shows
STATES = [
    ("running", job_row("running", "Separating stems", "0.300"), ACCENT, ["cancel"]),
    ("done", job_row("done", "Recipe ready: recreate it in FL with your own sounds"), OK,
     ["build", "similar", "open", "remove"]),
    ("building", job_row("done", "Placing the drums", "0.550", made="building"), ACCENT,
     ["stop", "open"]),
    ("built", job_row("done", "Recreated in Track (PlivetFL).flp", made="built"), OK,
     ["compare", "match", "build"]),
    ("comparing", job_row("done", "Recreated in Track (PlivetFL).flp", made="built", compare="comparing",
                          text="Recording the recreation", cprogress="0.400"), OK, ["cmpstop"]),
    ("compared", job_row("done", "Recreated in Track (PlivetFL).flp", made="built", compare="compared",
                         text="Match with the original: 68 / 100", problems="The kick is too loud|The hats are late",
                         stems="Drums 80 / 100|Bass 66 / 100"), OK, ["compare", "match"]),
    ("matched", job_row("done", "Recreated in Track (PlivetFL).flp", made="built", compare="compared",
                        text="Match with the original: 68 → 74 / 100", matched="matched"), OK,
     ["compare", "unmatch"]),
    ("compare_failed", job_row("done", "Recreated in Track (PlivetFL).flp", made="built", compare="compare_failed",
                               text="Compare stopped: the recording was silent"), OK, ["compare"]),
    ("build_failed", job_row("done", "Recreate stopped: the project could not be saved", made="build_failed"), ERROR,
     ["build", "remove"]),
    ("failed", job_row("failed", "Something went wrong: out of memory"), ERROR, ["retry", "remove"]),
    ("cancelled", job_row("cancelled", "Cancelled"), MUTED, ["retry", "remove"]),
]


@pytest.fixture(scope="module")
def display():
    with xvfb_display() as name:
        yield name


@pytest.fixture
def window(display, tmp_path):
    w = Window(display, tmp_path)
    yield w
    w.close()


def show(w, name, row, verbs):
    """Publishes the components and one track's row; waits for its card's buttons."""
    w.pipe_command("panel", {"name": "separators", "text": COMPONENTS + "\n" + row.replace("{id}", name)})
    wanted = ["job:%s:%s" % (v, name) for v in verbs]
    return w.wait(lambda d: d["page"] == 1 and all(region(d, a) for a in wanted), "the card's " + ", ".join(wanted))


def test_one_png_per_card_state(window, tmp_path):
    window.show_page(1)
    folder = tmp_path / "cards"
    folder.mkdir()
    for name, row, dot, verbs in STATES:
        d = show(window, name, row, verbs)
        png = str(folder / (name + ".png"))
        shutil.copyfile(d["png"], png)
        left, top, _, _ = region(d, "scroll:jobs")["rect"]
        pixel = png_pixels(png)[top + 26, left + 22].astype(int)
        assert np.abs(pixel - dot).sum() < 30, (name, pixel)
    assert sorted(os.listdir(folder)) == sorted(s[0] + ".png" for s in STATES)


def test_clicking_compare_on_a_built_track_sends_its_compare(window):
    window.show_page(1)
    _, row, _, verbs = next(s for s in STATES if s[0] == "built")
    d = show(window, "built", row, verbs)
    assert region(d, "job:compare:built")["enabled"]
    window.click("job:compare:built", d)
    window.wait_until(lambda: any(c.get("cmd") == "separators" and (c.get("args") or {}).get("action") == "compare"
                                  for c in window.sent()), "the compare command")
    compare = [c for c in window.sent() if (c.get("args") or {}).get("action") == "compare"][0]
    assert compare["args"]["job"] == "built"
