"""The Recreate page in the dev host's own window over the real bridge: a small
analysed track (the 124 BPM recipe) is recreated in FL while the window is
shown, through the project opens that make FL create the plug-in again; then an
xdotool click on its card's "Compare with original", found in the window's own
hit regions, starts the compare of that track, which is cancelled."""
import os
import sys
import time

import pytest

import reference_fixture as rf
from test_mix_check import tool
from test_reference_build import JOB, write_job

sys.path.insert(0, os.path.join(rf.SOURCE, "tests", "window"))
from test_window_input import WindowDriver, centre, region  # noqa: E402

COMPARE = "job:compare:" + JOB


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    display = os.environ.get("DISPLAY")
    assert display, "this suite needs an X display (scripts/test starts an Xvfb)"
    prefix = str(tmp_path_factory.mktemp("window") / "dump")
    h = rf.start_host("--gui", "--dump", prefix)
    try:
        h.window = WindowDriver(h.proc, prefix, display)
        h.window.wait(lambda d: region(d, "nav:1"), "the window's first paint", timeout=60)
        write_job(h.user)
        yield h
    finally:
        h.stop()


def scrolled_into_view(w, action, timeout=60):
    """Turns the mouse wheel over the track list, as a user does, until the
    region of action is drawn whole inside it; answers that dump."""
    deadline = time.monotonic() + timeout
    while True:
        d = w.dump()
        r, jobs = region(d, action), region(d, "scroll:jobs")
        if r and jobs and jobs["rect"][1] <= r["rect"][1] and r["rect"][3] <= jobs["rect"][3]:
            return d
        assert time.monotonic() < deadline, "no %s in view: %s" % (action, [x["action"] for x in d["regions"]])
        if jobs:
            x, y = centre(d, "scroll:jobs")
            w.xdotool("mousemove", x, y, "click", "5")
        time.sleep(0.2)


def compare_status():
    failed, st = tool("fl_reference_compare", {"action": "status"})
    assert not failed, st
    return st


def test_a_click_on_compare_with_original_of_a_built_track_starts_its_compare(host):
    status = rf.build(host, JOB, timeout=300)
    assert status["state"] == "done" and status["stage"].startswith("Recreated in"), status
    # The project opens before and after the build made FL create the plug-in
    # again, each time with the window shown.
    assert host.log().count("instance created in host") >= 3, host.log()[-3000:]
    w = host.window
    w.show_page(1)
    # The card follows the separators panel, published again after the build;
    # the oldest track's card is the last one of the list.
    d = scrolled_into_view(w, COMPARE)
    assert region(d, COMPARE)["enabled"], region(d, COMPARE)
    assert compare_status()["state"] == "idle"
    w.click(COMPARE, d)
    deadline = time.monotonic() + 60
    while (st := compare_status())["state"] == "idle":
        assert time.monotonic() < deadline, "the click started no compare"
        time.sleep(0.2)
    assert st["state"] == "running" and st["job"] == JOB and st["mode"] == "quick", st
    assert os.path.isfile(os.path.join(host.user, "cache", "compare_state.json"))
    scrolled_into_view(w, "job:cmpstop:" + JOB, timeout=30)
    failed, st = tool("fl_reference_compare", {"action": "cancel"})
    assert not failed and st["state"] == "cancelled", st
    rf.wait_ready()
    assert tool("fl_record_status")[1].get("active") is False
    scrolled_into_view(w, COMPARE, timeout=30)
