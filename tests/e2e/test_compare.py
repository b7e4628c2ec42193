"""Compare with the original in the dev host, end to end: the fixture song,
analysed from its mix (split by the demucs stand-in, as the recording is)
and recreated, is played by FL while the plug-in on
the master records it, and the separator worker compares the recording with
the original. Quick and full compares end with "Match with the original:
<n> / 100"; each of them, a cancel while recording and a silent recreation
(the PlivetFL Mix bus muted) leave the loop mode, the song position and every
track mute as they were and the recorder stopped."""
import re
import time

import pytest

import reference_fixture as rf
from test_mix_check import tool

WAIT_S = 300
BAR_TICKS = 4 * 96


def call(module, function, *args):
    is_error, reply = tool("fl_call", {"module": module, "function": function, "args": list(args)})
    assert not is_error, reply
    return reply["result"] if isinstance(reply, dict) and "result" in reply else reply


@pytest.fixture(scope="module")
def host():
    h = rf.start_host()
    try:
        h.job = h.fixture["jobs"]["mix"]
        status = rf.build(h, h.job)
        # A build whose timing gate fails is still a recreation to compare.
        assert status["stage"].startswith("Recreated in"), status
        yield h
    finally:
        h.stop()


def fl_now(host):
    tracks = int(call("playlist", "trackCount"))
    return {"loop": call("transport", "getLoopMode"), "pos": call("transport", "getSongPos", 2),
            "muted": [t for t in range(1, min(tracks, 40) + 1) if call("playlist", "isTrackMuted", t)],
            "recording": tool("fl_record_status")[1].get("active")}


@pytest.fixture
def before(host):
    """Pattern mode at bar 3, the kick track muted by the user: as FL is left."""
    rf.wait_ready()
    if call("transport", "getLoopMode") != 0:
        call("transport", "setLoopMode")
    call("transport", "setSongPos", 2 * BAR_TICKS, 2)
    if not call("playlist", "isTrackMuted", 1):
        call("playlist", "muteTrack", 1, 1)
    state = fl_now(host)
    assert state["loop"] == 0 and state["pos"] == 2 * BAR_TICKS and 1 in state["muted"], state
    return state


def compare(host, **args):
    failed, reply = tool("fl_reference_compare", dict(args, job=host.job))
    assert not failed, reply
    assert reply["state"] == "running" and "runs in the background" in reply["note"], reply
    return reply


def finished(until=None):
    deadline = time.monotonic() + WAIT_S
    while True:
        failed, st = tool("fl_reference_compare", {"action": "status"})
        assert not failed, st
        if st["state"] != "running" or (until and until(st)):
            return st
        assert time.monotonic() < deadline, st
        time.sleep(0.3)


@pytest.mark.parametrize("mode", ["quick", "full"])
def test_a_compare_scores_the_recreation_and_puts_fl_back(host, before, mode):
    compare(host, mode=mode)
    st = finished()
    assert st["state"] == "done", st
    assert re.fullmatch(r"Match with the original: \d+ / 100", st["stage"]), st
    assert 0 <= st["score"] <= 100 and st["mode"] == mode
    assert st["result"]["file"].endswith("compare.json")
    rf.wait_ready()
    assert fl_now(host) == before


def test_a_cancel_while_recording_stops_the_recorder_and_puts_fl_back(host, before):
    compare(host, mode="full")
    st = finished(until=lambda s: s["stage"].startswith("Recording the song"))
    assert st["state"] == "running" and tool("fl_record_status")[1]["active"] is True, st
    failed, st = tool("fl_reference_compare", {"action": "cancel"})
    assert not failed and st["state"] == "cancelled" and st["stage"] == "Cancelled", st
    rf.wait_ready()
    assert fl_now(host) == before


def test_a_silent_recreation_fails_with_its_message(host, before):
    bus = next(i for i in range(1, 40) if call("mixer", "getTrackName", i) == "PlivetFL Mix")
    call("mixer", "muteTrack", bus, 1)
    try:
        compare(host)
        st = finished()
    finally:
        call("mixer", "muteTrack", bus, 0)
    assert st["state"] == "failed", st
    assert st["error"].startswith("The recording is silent: check that the recreated parts reach the master")
    assert fl_now(host) == before

