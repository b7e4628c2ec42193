"""A Recreate build with ear candy in the development host, end to end: the
analysed 124 BPM song built with ear_candy "medium" carries the "Ear candy"
part, its insert going straight to the master (past the mix bus and its
pre-drop moves), its library sounds at the planned places (a lead-in's peak
on its boundary), and the bus and hat moves as automation clips on their own
tracks, read back through the MCP tools."""
import json
import os
import time
import wave

import numpy as np
import pytest

from devhost import DevHost
from test_mix_check import tool
from test_reference_build import JOB, build_in_new_project, call

PPQ = 96
LEAD_INS = ("riser", "reverse_cymbal", "reverse_808", "snare_roll")


def export_song(path):
    """The song exported by fl_export: (mono samples, rate)."""
    is_error, reply = tool("fl_export", {"path": path})
    assert not is_error, reply
    deadline = time.monotonic() + 120
    while True:
        is_error, status = tool("fl_export", {"action": "status"})
        assert not is_error, status
        if status.get("state") not in ("exporting", "scheduled", "pending"):
            break
        assert time.monotonic() < deadline, status
        time.sleep(0.2)
    assert os.path.isfile(path), status
    with wave.open(path) as w:
        rate, n, width, ch = w.getframerate(), w.getnframes(), w.getsampwidth(), w.getnchannels()
        raw = w.readframes(n)
    assert width == 2, width
    x = np.frombuffer(raw, "<i2").astype(np.float64).reshape(-1, ch).mean(axis=1) / 32768.0
    return x, rate


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    projects = str(tmp_path_factory.mktemp("projects"))
    with DevHost() as host:
        _, status = build_in_new_project(host, projects, {"ear_candy": "medium", "genre": "house"}, 300)
        plan_path = os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL", "cache", "separations", JOB, "plan.json")
        with open(plan_path, encoding="utf-8") as f:
            plan = json.load(f)
        inserts = {call("mixer", "getTrackName", i): i for i in range(1, 40)}
        slots = {name: [call("plugins", "getPluginName", t, s) if call("plugins", "isValid", t, s) else None
                        for s in range(4)] for name, t in inserts.items()}
        candy = next(k for k, p in enumerate(plan["parts"]) if p["name"] == "Ear candy")
        t = inserts["Ear candy"]
        routes = {"master": call("mixer", "getRouteSendActive", t, 0),
                  "bus": call("mixer", "getRouteSendActive", t, inserts["PlivetFL Mix"])}
        auto_tracks = {s["name"]: call("playlist", "getTrackName", s["track"])
                       for s in plan["steps"] if s["op"] == "candy_auto"}
        # the candy alone: every part plays through the muted mix bus, the candy past it
        call("mixer", "muteTrack", inserts["PlivetFL Mix"], 1)
        alone = export_song(os.path.join(projects, "candy alone.wav"))
        yield {"status": status, "plan": plan, "clips": tool("fl_playlist_list")[1], "candy": candy,
               "routes": routes, "slots": slots, "auto_tracks": auto_tracks, "state": tool("fl_state")[1],
               "alone": alone}


def test_the_build_with_ear_candy_finishes(built):
    status = built["status"]
    print("build:", status["state"], status["stage"], status["warnings"])
    assert status["state"] == "done" and status["stage"].startswith("Recreated in Song 124 (PlivetFL).flp")
    ear = built["plan"]["ear_candy"]
    assert ear["amount"] == "medium" and ear["genre"] == "house"
    assert [e["kind"] for e in built["plan"]["parts"][built["candy"]]["events"]] == ["riser", "reverse_cymbal",
                                                                                       "impact"]


def test_the_candy_insert_goes_to_the_master_past_the_mix_bus(built):
    assert built["routes"] == {"master": True, "bus": False}
    # its high-pass keeps the candy out of the low end
    assert "Fruity Parametric EQ 2" in built["slots"]["Ear candy"]
    assert "Ear candy" in json.dumps(built["state"]) and "Candy riser" in json.dumps(built["state"])


def test_the_candy_sounds_play_at_their_planned_places(built):
    part = built["plan"]["parts"][built["candy"]]
    on_track = sorted((c for c in built["clips"] if c["track"] == built["candy"] + 1), key=lambda c: c["pos"])
    assert len(on_track) == len(part["events"])
    for e, clip in zip(part["events"], on_track):
        start, end = e["start_beat"] * PPQ, (e["start_beat"] + e["length_beats"]) * PPQ
        if e["kind"] in LEAD_INS:
            # the sample's peak on the event's end: it never starts before the event, stops an 1/8 beat after
            assert clip["pos"] >= start - 1 and clip["pos"] + clip["length"] == pytest.approx(end + 12, abs=1), e
        else:
            assert clip["pos"] == pytest.approx(start, abs=1) and clip["pos"] + clip["length"] <= end + 1, e


def test_the_bus_and_hat_moves_are_automation_clips_on_their_own_tracks(built):
    # house: a filter dip before the drop, the hats panning and opening up through the intro
    assert built["auto_tracks"] == {n: n for n in ("Candy highpass", "Candy hat pan", "Candy hat filter")}
    assert "Fruity Parametric EQ 2" in built["slots"]["PlivetFL Mix"]
    assert "Fruity Balance" in built["slots"]["Hats"]


def test_the_candy_alone_sounds_only_where_it_was_placed_and_out_of_the_low_end(built):
    x, rate = built["alone"]
    bpm = built["plan"]["bpm"]
    beat = int(round(rate * 60.0 / bpm))
    db = lambda a, b: 20 * np.log10(np.sqrt(np.mean(x[int(a * beat):int(b * beat)] ** 2)) + 1e-12)  # noqa: E731
    events = built["plan"]["parts"][built["candy"]]["events"]
    first = min(e["start_beat"] for e in events)
    last = max(e["start_beat"] + e["length_beats"] for e in events)
    print("candy alone: %.1f dB around the drop, %.1f dB before its first sound" % (db(first, last), db(0, first)))
    assert db(first, last) > -50 and db(0, first - 0.5) < -80
    # the impact's sub is high-passed at 150 Hz: little of it is left under 80 Hz
    impact = next(e for e in events if e["kind"] == "impact")
    seg = x[int(impact["start_beat"] * beat):int((impact["start_beat"] + impact["length_beats"]) * beat)]
    spectrum = np.abs(np.fft.rfft(seg)) ** 2
    freqs = np.fft.rfftfreq(len(seg), 1.0 / rate)
    low = spectrum[freqs < 80].sum() / spectrum.sum()
    print("impact: %.3f of its energy under 80 Hz" % low)
    assert low < 0.1
