import json

import pytest

import transport
from test_rules import override

MARKER = '{"plivetfl_again": true}'
BANDS = "sub:20:45;low:45:110;bass:60:250;lowmid:250:500;mid:500:2000;highmid:2000:6000;high:6000:20000"


def band(level, corr=1.0, side=-200.0):
    return {"span_max_db": level, "correlation": corr, "side_db": side}


def report(**changes):
    base = {"peak_db": -3.0, "rms_db": -14.0, "clipped_samples": 0, "lufs_integrated": -10.0,
            "lufs_short_term_max": -9.0, "correlation": 0.9,
            "bands": {"sub": band(-45.0), "low": band(-33.0), "bass": band(-32.0),
                      "lowmid": band(-34.0), "mid": band(-38.0), "highmid": band(-42.0),
                      "high": band(-50.0, 0.6)},
            "curve": [[25, -60.0]]}
    bands = changes.pop("bands", {})
    base.update(changes)
    base["bands"] = dict(base["bands"], **bands)
    return base


class Clock:
    def __init__(self, bridge, monkeypatch):
        self.now = 1000.0
        monkeypatch.setattr(bridge.time, "monotonic", lambda: self.now)


@pytest.fixture
def clock(bridge, monkeypatch, project):
    c = Clock(bridge, monkeypatch)
    project.clock = lambda: c.now
    bridge._LOADED_AT = c.now - 60
    return c


@pytest.fixture
def pattern_mode_at_1000(project):
    project.transport.loop_mode = 0
    project.transport.set_position(1000)
    return project


def start(rpc, args=None):
    body = rpc.call_body("fl_mix_check", args or {"bars": 2})
    return body, rpc.raw(body)


def result(reply):
    reply = json.loads(reply)["result"]
    text = reply["content"][0]["text"]
    return (True, text) if reply.get("isError") else (False, json.loads(text))


def assert_restored(project, native):
    t = project.transport
    assert t.loop_mode == 0 and not t.playing and round(t.position()) == 1000
    assert native.recorder is None


def test_too_long_checks_are_refused(rpc, project, clock):
    project.tempo = 60.0
    is_error, text = rpc.tool("fl_mix_check", {"bars": 64})
    assert is_error and text == ("ValueError: 64 bars at 60 BPM take 256 s; check at most 180 s at "
                                 "a time (fewer bars, or several start_bar parts)")
    body, reply = start(rpc, {"bars": 8})
    assert reply == MARKER and project.transport.playing
    for args, message in (({"bars": 0}, "bars must be a number in 1..256"),
                          ({"start_bar": "2"}, "start_bar must be a number in 1..100000")):
        is_error, text = rpc.tool("fl_mix_check", args)
        assert is_error and text.endswith(message)


def test_the_pipe_cannot_run_it(bridge):
    with pytest.raises(RuntimeError, match="fl_mix_check plays the song and needs FL's idle cycle: "
                                           "use the MCP tool"):
        bridge.cmd_mix_check({"_no_steps": True})


def test_a_finished_check(rpc, bridge, project, native, clock, pattern_mode_at_1000):
    project.inserts[1].name, project.inserts[1].peak = "Kick", 0.5
    project.inserts[4].name, project.inserts[4].peak = "FX Riser", 0.4
    project.inserts[0].peak = 0.7
    body, reply = start(rpc, {"bars": 2, "start_bar": 3, "curve": True})
    assert reply == MARKER
    t = project.transport
    assert t.loop_mode == 1 and t.playing and round(t.position()) == 768
    path, max_seconds, idle, free = native.recordings[0]
    seconds = 2 * 4 * 60 / 140
    assert path == native.temp + "/plivetfl_mix_check.wav"
    assert (max_seconds, idle, free) == (pytest.approx(seconds + 10), 5, 1024)
    clock.now += 1
    assert rpc.raw(body) == MARKER
    native.mix_reports.append(report())
    clock.now += seconds
    is_error, reply = result(rpc.raw(body))
    assert not is_error, reply
    assert native.analysed == [(path, BANDS, 4096, 4.5, 2.5, 0.0, pytest.approx(seconds))]
    assert reply["done"] is True and reply["start_bar"] == 3 and reply["tempo"] == 140
    assert reply["master"]["lufs_integrated"] == -10.0 and reply["curve"] == [[25, -60.0]]
    assert reply["inserts"] == [{"track": 1, "name": "Kick", "peak_db": -6.0},
                                {"track": 4, "name": "FX Riser", "peak_db": -8.0}]
    assert reply["master_peak_meter_db"] == -3.1
    assert [i["issue"] for i in reply["issues"]] == ["FX too loud"]
    assert reply["ok"] is False
    assert_restored(project, native)
    assert bridge._STEP == {}


EXITS = ["playback stopped", "record_start refused", "another call"]


@pytest.mark.parametrize("exit", EXITS)
def test_every_exit_restores_the_transport(rpc, bridge, project, native, clock,
                                           pattern_mode_at_1000, exit):
    if exit == "record_start refused":
        native.record_error = "less than 1024 MiB free on the recording's drive"
    body, reply = start(rpc)
    if exit == "record_start refused":
        assert result(reply) == (True, "RuntimeError: less than 1024 MiB free on the recording's "
                                       "drive")
    elif exit == "playback stopped":
        transport.stop()
        clock.now += 1
        assert result(rpc.raw(body)) == (True, "RuntimeError: playback stopped before the mix "
                                               "check finished; nothing was analysed")
    else:
        assert reply == MARKER and native.recorder is not None
        is_error, _ = rpc.tool("fl_rules", {"action": "list"})
        assert not is_error
    assert_restored(project, native)
    assert bridge._STEP == {}


def test_a_silent_recording_is_reported(rpc, native, clock, project):
    body, _ = start(rpc)
    native.mix_reports.append(report(peak_db=-120.0))
    clock.now += 10
    is_error, text = result(rpc.raw(body))
    assert is_error and text == ("RuntimeError: the recording is silent: is the PlivetFL MCP Bridge "
                                 "on the master insert, and does the song play at bar 1?")


def test_the_low_end_lost_between_two_checks(rpc, native, clock, project):
    for low in (-33.0, -36.5):
        body, _ = start(rpc)
        native.mix_reports.append(report(bands={"low": band(low)}))
        clock.now += 10
        is_error, reply = result(rpc.raw(body))
        assert not is_error
    lost = [i for i in reply["issues"] if i["issue"] == "low end lost"]
    assert lost == [{"rule": "mix.loudness_headroom", "issue": "low end lost", "severity": "error",
                     "detail": "since the last check of these bars the low end dropped (low -3.5 "
                               "dB): a duck, limiter or low cut added for loudness took the woofer "
                               "and kick away. Undo or soften it"}]
    assert reply["loudness"]["band_change_db"]["low"] == -3.5


MIX_CASES = [
    ("quiet mix", report(), [], []),
    ("bass too loud", report(bands={"bass": band(-25.0)}), [],
     [("mix.span_bass", "bass too loud", "warning",
       "bass band peaks at -25.0 dB on SPAN, limit -30 dB: lower the bass/808 (or EQ the low end) "
       "by about 5.0 dB")]),
    ("no sub", report(bands={"low": band(-55.0), "sub": band(-60.0)}), [{"track": 2, "name": "808", "peak_db": -10.0}],
     [("mix.sub_present", "no sub / low end", "error",
       "a bass plays but 45-110 Hz only reaches -55.0 dB (minimum -50 dB): every bass needs a sub, "
       "add a clean sub layer above ~60 Hz")]),
    ("sub louder than low", report(bands={"sub": band(-30.0)}), [],
     [("mix.not_too_low", "bass too low", "warning",
       "below 45 Hz (-30.0 dB) is as strong as 45-110 Hz (-33.0 dB): move the bass/808 up "
       "(65-220 Hz) or high-pass the sub under ~40 Hz")]),
    ("clipping", report(peak_db=0.3, clipped_samples=12), [],
     [("mix.clipping", "clipping", "error", "master peak 0.3 dBFS, 12 samples at or over 0 dBFS: "
       "lower the master or use a limiter")]),
    ("too quiet", report(lufs_integrated=-20.0), [],
     [("mix.loudness", "quiet", "info", "integrated -20.0 LUFS, below -16 LUFS")]),
    ("too loud", report(lufs_integrated=-3.0, peak_db=-0.5), [],
     [("mix.loudness", "too loud", "warning",
       "integrated -3.0 LUFS, above -4 LUFS (over-compressed?)")]),
    ("low end wide", report(bands={"low": band(-33.0, 0.5, -8.0)}), [],
     [("mix.low_mono", "low end not mono", "warning",
       "low band correlation 0.50, side -8.0 dB vs mid: make the bass/sub mono (stereo width 0 "
       "below ~120 Hz)")]),
    ("highs mono", report(bands={"high": band(-50.0, 0.99)}), [],
     [("mix.highs_wide", "highs narrow", "info", "high band correlation 0.99: the highs are nearly "
       "mono")]),
    ("insert clipping", report(), [{"track": 3, "name": "Lead", "peak_db": 1.5}],
     [("mix.insert_clipping", "insert clipping", "warning", "insert 3 (Lead) peaks at 1.5 dB")]),
    ("fx riser", report(), [{"track": 1, "name": "Kick", "peak_db": -6.0},
                            {"track": 5, "name": "FX Riser", "peak_db": -12.0}],
     [("fx.level", "FX too loud", "warning",
       "insert 5 (FX Riser) peaks at -12.0 dB, main elements at -6.0 dB: FX should sit at -12 dB "
       "relative (lower it by about 6.0 dB)")]),
    # Without a main element there is nothing to hold the FX against; 0 dB is no clipping.
    ("fx only", report(), [{"track": 5, "name": "FX Riser", "peak_db": 0.0}], []),
]


@pytest.mark.parametrize("label, analysis, inserts, issues", MIX_CASES,
                         ids=[c[0] for c in MIX_CASES])
def test_evaluate_mix(bridge, label, analysis, inserts, issues):
    got = [(i["rule"], i["issue"], i["severity"], i["detail"])
           for i in bridge.evaluate_mix(analysis, inserts)]
    assert got == issues


def test_checks_follow_the_rules(bridge, native):
    override(native, [{"id": "mix.span_bass", "disabled": True},
                      {"id": "mix.sub_present", "values": {"severity": "info"}}])
    bridge.reload_rules()
    issues = bridge.evaluate_mix(report(bands={"bass": band(-20.0), "low": band(-55.0), "sub": band(-60.0)}), [])
    assert [(i["rule"], i["severity"]) for i in issues] == [("mix.sub_present", "info")]


LOUD_CASES = [
    ("balanced", report(), [], None, [], {"peak_to_loudness_db": 7.0, "low_over_mid_db": 2.0}),
    ("peaky", report(peak_db=-1.0, lufs_integrated=-14.0, bands={"bass": band(-40.0),
                                                                 "low": band(-40.0)}),
     [{"track": 1, "name": "Kick", "peak_db": -2.0}, {"track": 2, "name": "Snare", "peak_db": -4.0}],
     None, [("peaky", "warning", "peaks stand 13.0 dB over the loudness: a limiter pushing this to "
             "a loud master clamps every hit. Tame the peaks at the source first: Kick (-2.0 dB), "
             "Snare (-4.0 dB)")], {"peak_to_loudness_db": 13.0, "low_over_mid_db": -6.0}),
    ("low ceiling", report(bands={"bass": band(-30.0)}), [], None,
     [("low end sets the ceiling", "info", "the low end peaks 4.0 dB over the mids, but LUFS barely "
       "counts it: the 808/kick use up the headroom. Saturate or clip the 808 so it is heard by its "
       "harmonics, rather than limiting the master harder")],
     {"peak_to_loudness_db": 7.0, "low_over_mid_db": 4.0}),
    ("after the bridge", report(), [], None, [], {}),
    ("small drop", report(bands={"low": band(-34.5)}), [], {"low": -33.0, "mid": -38.0}, [],
     {"band_change_db": {"low": -1.5, "mid": 0.0}}),
]


@pytest.mark.parametrize("label, analysis, inserts, previous, issues, loudness", LOUD_CASES,
                         ids=[c[0] for c in LOUD_CASES])
def test_loudness_issues(bridge, label, analysis, inserts, previous, issues, loudness):
    after = ["Fruity Limiter"] if label == "after the bridge" else []
    got, report_ = bridge.loudness_issues(analysis, inserts, after, previous)
    if after:
        assert report_["measured_before"] == after
        assert got[0]["issue"] == "measured before the master chain"
        assert got[0]["detail"].startswith("the PlivetFL bridge records before Fruity Limiter:")
        return
    assert [(i["issue"], i["severity"], i["detail"]) for i in got] == issues
    assert all(i["rule"] == "mix.loudness_headroom" for i in got)
    for key, value in loudness.items():
        assert report_[key] == value


def test_the_master_chain_after_the_bridge(bridge, project):
    from _project import Plugin
    assert bridge._master_after_bridge() == []
    project.inserts[0].slots[2] = Plugin("Fruity Soft Clipper")
    assert bridge._master_after_bridge() == ["Fruity Soft Clipper"]
    project.inserts[0].slots[1] = None
    assert bridge._master_after_bridge() == []


def test_peaks_from_before_the_check_do_not_count(rpc, project, native, clock, monkeypatch):
    import mixer
    readings = {1: [0.9, 0.25]}     # a loud hit before the check, then what the check plays
    monkeypatch.setattr(mixer, "getTrackPeaks",
                        lambda t, mode: readings.get(t, [0.0]).pop(0) if readings.get(t) else 0.0)
    project.inserts[1].name = "Kick"
    body, _ = start(rpc)
    native.mix_reports.append(report())
    clock.now += 10
    reply = result(rpc.raw(body))[1]
    assert reply["inserts"] == [{"track": 1, "name": "Kick", "peak_db": -12.0}]
