"""Plugin parameters by displayed text: reading display numbers, the instant
search, calibration, tables, and the stepped search on a lagging hosted plugin."""
import json
import math

import pytest

import _plugin_models
import _project
from _project import Channel, Param, Plugin
from conftest import command

MARKER = '{"plivetfl_again": true}'


@pytest.mark.parametrize("text, value", [
    ("1.2 kHz", 1200), ("1.00 s", 1000), ("350 ms", 350), ("-9.0 dB", -9), ("75% [-5 dB]", 75),
    ("-INFdB", -math.inf), ("∞:1", math.inf), ("- inf dB", -math.inf), ("4.5k", 4500),
    ("2 sec", 2000), ("3 semi", 3), ("1.5 kHzx", 1.5), ("Off", None), ("", None),
    ("\u00e2\u02c6\u017e:1", math.inf), ("5 steps", 5), ("12 infinite", 12),
])
def test_display_numbers(bridge, text, value):
    assert bridge._shown_number(text) == value


@pytest.mark.parametrize("target, label, floor, ceiling", [
    ("MG Low 24", True, False, False), ("180 Hz", False, False, False), (-9, False, False, False),
    ("-1 oct", False, False, False), ("3:1", False, False, False), ("On", True, False, False),
    ("min", True, True, False), ("-inf dB", True, True, False), ("max", True, False, True),
    ("∞:1", True, False, True), ("12 %", False, False, False), ("45 °", False, False, False),
])
def test_target_kinds(bridge, target, label, floor, ceiling):
    assert (bridge._is_label(target), bridge._is_floor(target), bridge._is_ceiling(target)) == \
        (label, floor, ceiling)


@pytest.mark.parametrize("shown, want, ok", [
    ("185 Hz", "180 Hz", True), ("200 Hz", "180 Hz", False), ("0.01 dB", 0, True),
    ("0.02 dB", 0, False), ("mg low 24", "MG Low 24", True), ("Off", "180 Hz", False),
    ("-INF dB", "-9 dB", False),
])
def test_text_matches(bridge, shown, want, ok):
    assert bridge._text_matches(shown, want) is ok


def _slot_plugin(project, track, slot, params, lag=0, per_cycle=None, name="Test Plugin"):
    plugin = Plugin(name, params)
    plugin.lag, plugin.per_cycle = lag, per_cycle
    project.inserts[track].slots[slot] = plugin
    return plugin


def test_instant_search_finds_numbers_both_ways_and_labels(bridge, project):
    _slot_plugin(project, 4, 0, [Param("Rise", 0.1, 20.0, 20000.0, "Hz", curve="log", decimals=0),
                                 Param("Fall", 0.0, 10.0, -50.0, "dB"),
                                 Param("Kind", 0.0, labels=["A", "Bee", "Cee", "Dee"]),
                                 _project.Param("Vol", 0.5, -60, 6, "dB", floor="-INFdB")])
    cases = [(0, "180 Hz", lambda t: abs(bridge._shown_number(t) - 180) < 2),
             (1, "-9.0 dB", lambda t: t == "-9.0 dB"),
             (2, "Cee", lambda t: t == "Cee"), (2, "de", lambda t: t == "Dee"),
             (3, "-40 dB", lambda t: t == "-40.0 dB"), (3, "-INF", lambda t: t == "-INFdB")]
    for param, target, check in cases:
        value, shown = bridge._set_by_text(4, 0, param, target)
        assert check(shown), (target, shown)
        assert project.inserts[4].slots[0].params[param].value == value
    with pytest.raises(ValueError, match="no value of parameter 2 displays 'Zed'"):
        bridge._set_by_text(4, 0, 2, "Zed")


def test_set_params_checks_everything_first(bridge, project, rpc):
    before = project.inserts[0].slots[0].params[0].value
    error, text = rpc.tool("fl_plugin_set_params", {"index": 0, "slot": 0,
                                                    "values": {"Gain": 0.2, "Nope": 0.5}})
    assert text == "ValueError: no parameter 'Nope' (0..2 or an exact name; see fl_plugin_params)"
    error, text = rpc.tool("fl_plugin_set_params", {"index": 0, "slot": 0,
                                                    "values": {"Gain": 0.2, "1": 1.5}})
    assert "1 must be in 0..1, got 1.5" in text
    assert project.inserts[0].slots[0].params[0].value == before
    error, text = rpc.tool("fl_plugin_set_params", {"index": 0, "slot": 0,
                                                    "values": {"Gain": 0.5, "2": 1.0}})
    assert json.loads(text) == {"Gain": "0.0 dB", "2": "Noise gate"}
    params = json.loads(rpc.tool("fl_plugin_params", {"index": 0, "slot": 0, "match": "ce"})[1])
    assert params == [{"param": 1, "name": "Ceiling", "value": 1.0, "text": "0.0 dB"}]
    assert rpc.tool("fl_plugin_params", {"index": 0, "slot": 7})[1] == \
        "ValueError: mixer track 0 slot 7 holds no plugin"


def run_calls(rpc, name, args, cycles=2, rounds=5000):
    """The plug-in's again loop, with FL's main loop turning between calls."""
    body = rpc.call_body(name, args)
    for i in range(rounds):
        reply = rpc.raw(body)
        for _ in range(cycles):
            _project.idle()
        if reply != MARKER:
            return i, json.loads(reply)["result"]
    raise AssertionError("never finished")


def test_calibration_with_lag_restores_every_original(bridge, project, rpc):
    plugin = _slot_plugin(project, 4, 1, [Param("Cut", 0.3, 20.0, 20000.0, "Hz", curve="log",
                                                decimals=0),
                                          Param("Mode", 0.7, labels=["One", "Two", "Three"]),
                                          Param("", 0.4)], lag=2)
    originals = [p.value for p in plugin.params]
    first = bridge.cmd_calibrate({"index": 4, "slot": 1, "points": 65, "lag": 2})
    assert first == {"plugin": "Test Plugin", "done": False, "step": 0, "points": 65, "params": 2}
    _project.idle()
    calls, reply = 0, None
    while True:
        calls += 1
        reply = bridge.cmd_calibrate({"index": 4, "slot": 1})
        _project.idle()
        if reply["done"]:
            break
    assert calls == 66 and reply == {"plugin": "Test Plugin", "done": True, "params": 2}
    assert [p.value for p in plugin.params] == originals
    rows = bridge._CALIB["Test Plugin"]["Cut"]
    assert len(rows) == 65 and rows[0] == (0.0, "20 Hz") and rows[-1] == (1.0, "20000 Hz")
    # With a lag of one cycle per call the rows are shifted by one: lag 2 read them right.
    assert all(text == plugin.params[0].display(v) for v, text in rows)
    reply = json.loads(rpc.tool("fl_plugin_set_params_text", {
        "index": 4, "slot": 1, "values": {"Cut": "632 Hz", "Mode": "three", "Nope": "1"}})[1])
    assert reply["failed"] == {"Nope": "no such (calibrated) parameter"}
    assert abs(plugin.params[0].value - 0.5) < 0.01
    assert plugin.params[1].display() == "Three"
    thinned = command(bridge, "calibration_rows", {"index": 4, "slot": 1, "name": "Cut",
                                                   "max": 10})["result"]
    assert len(thinned) == 11


def test_a_calibration_belongs_to_its_instance(bridge, project):
    for track in (4, 5):
        _slot_plugin(project, track, 0, [Param("Cut", 0.3)], lag=1)
    bridge.cmd_calibrate({"index": 4, "slot": 0, "points": 4})
    with pytest.raises(RuntimeError, match="^a calibration of Test Plugin runs on another "):
        bridge.cmd_calibrate({"index": 5, "slot": 0})
    assert project.inserts[5].slots[0].params[0].value == 0.3
    bridge._reset_param_searches()
    assert project.inserts[4].slots[0].params[0].value == 0.3 and not bridge._CALIB_RUN


@pytest.mark.parametrize("rows, target, value", [
    ([(0.0, "20 Hz"), (1.0, "20000 Hz")], "632 Hz", 0.5),          # logarithmic
    ([(0.0, "0 %"), (1.0, "100 %")], "25%", 0.25),                   # linear
    ([(0.0, "Off"), (0.5, "On"), (1.0, "On")], "on", 0.5),
    ([(0.0, "10 dB"), (0.5, "0 dB"), (1.0, "-10 dB")], "-5 dB", 0.75),
    ([(0.0, "0 %"), (1.0, "100 %")], "150 %", 1.0),                  # nearest point
    ([(0.0, "Saw A"), (1.0, "Square")], "Squ", 1.0),
])
def test_values_from_a_table(bridge, rows, target, value):
    assert abs(bridge._from_table(rows, target) - value) < 1e-3


def test_set_params_text_needs_a_table(bridge, rpc):
    assert rpc.tool("fl_plugin_set_params_text", {"index": 0, "slot": 0, "values": {"G": 1}}) == \
        (True, "RuntimeError: calibrate 'Fruity Limiter' first: call fl_plugin_calibrate until done")


def _serum(project):
    plugin = _plugin_models.make_plugin("Serum 2", True)
    project.channels.append(Channel("Serum 2", _project.CT_GEN_PLUG, plugin=plugin))
    return len(project.channels) - 1, plugin


def test_serum_2_is_hosted_and_lags(bridge, project):
    index, plugin = _serum(project)
    params = bridge.cmd_plugin_params({"index": index, "limit": 5000})
    assert len(plugin.params) == 4240 and len(params) == len([p for p in plugin.params if p.name])
    f = next(p["param"] for p in params if p["name"] == "Filter 1 Freq")
    before = plugin.params[f].display()
    bridge._p_set(f, index, -1, 0.5)
    assert bridge._p_text(f, index, -1) == before != plugin.params[f].display(0.5)
    _project.idle()
    assert bridge._p_text(f, index, -1) == plugin.params[f].display(0.5)


@pytest.mark.parametrize("cycles", [1, 3])
def test_text_search_on_a_lagging_serum_2(bridge, project, rpc, cycles):
    index, plugin = _serum(project)
    values = {"Filter 1 Freq": "180 Hz", "Filter 1 Type": "MG Low 24", "A Octave": "-1 oct",
              "Sub Enable": "On", "Main Vol": "min", "Env 1 Attack": "12 ms", "Nope": "1"}
    calls, reply = run_calls(rpc, "fl_plugin_set_text", {"index": index, "values": values},
                             cycles)
    result = json.loads(reply["content"][0]["text"])
    assert result["done"] is True and result["not_applied"] == [], result
    assert result["missing"] == ["Nope"] and result["label_not_found"] == []
    now = result["now"]
    assert now["Filter 1 Type"] == "MG Low 24" and now["A Octave"] == "-1 oct"
    assert now["Sub Enable"] == "On" and now["Main Vol"] == "-inf dB"
    assert abs(bridge._shown_number(now["Filter 1 Freq"]) - 180) <= 9
    assert abs(bridge._shown_number(now["Env 1 Attack"]) - 12) <= 0.6
    shown = {p["name"]: p["text"] for p in bridge.cmd_plugin_params({"index": index})}
    assert all(shown[n] == text for n, text in now.items())
    assert (index, -1) not in bridge._TEXT_JOBS


def test_text_search_without_a_job(bridge, rpc):
    assert rpc.tool("fl_plugin_set_text", {"index": 3}) == (
        True, "RuntimeError: no parameter search is running for this plugin; call again with "
              "values")
    assert "values must be an object" in rpc.tool("fl_plugin_set_text",
                                                  {"index": 3, "values": {}})[1]


def test_fl_skips_writes_of_the_held_value_and_drops_past_the_cycle_limit(project):
    plugin = _slot_plugin(project, 6, 0, [Param("P%d" % i, 0.5) for i in range(4)], lag=1,
                          per_cycle=2)
    import plugins
    for i in range(4):
        plugins.setParamValue(0.5 if i == 0 else 0.9, i, 6, 0)
    assert [p.value for p in plugin.params] == [0.5, 0.9, 0.9, 0.5]
    _project.idle()
    plugins.setParamValue(0.9, 3, 6, 0)
    assert plugin.params[3].value == 0.9


def test_fabfilter_value_sets(bridge):
    assert bridge._ff_values_reverb({"decay": 2.345, "predelay_ms": 19.6}) == {
        "Space": "2.3 s", "Mix": "100%", "Predelay": "20 ms"}
    assert bridge._ff_values_delay({"beats": 0.75}, 0) == {
        "Delay Sync": "Free", "Delay Time": "375 ms", "Feedback": "30%", "Mix": "100%"}
    assert bridge._ff_values_delay({"beats": 1, "feedback": 0.456}, 100)["Feedback"] == "46%"
    bands = bridge._proq_raw_bands([(1, "Low Cut", 5, None), (2, "Bell", 1000, 44)])
    assert bands["Band 1 Frequency"] == round(math.log2(10), 6) and "Band 1 Gain" not in bands
    assert bands["Band 2 Gain"] == 30.0 and bands["Band 2 Shape"] == "Bell"
    with pytest.raises(RuntimeError, match="^the FabFilter extension is not loaded$"):
        bridge._ff_raw(None, 1, 0, {"Band 1 Gain": 0})


def test_fabfilter_raw_keeps_what_it_changes(bridge, project, monkeypatch):
    project.inserts[2].slots[0] = _plugin_models.make_plugin("Pro-Q 3")
    calls = []
    monkeypatch.setitem(bridge.TOOLS, "fl_fabfilter_set_raw",
                        (lambda a: calls.append(a) or {"now": {"Band 1 Gain": "3.00 dB"}},))
    bal = {}
    now = bridge._ff_raw(bal, 2, 0, {"band 1 gain": 3.0, "Nope": 1})
    assert now == {"Band 1 Gain": "3.00 dB"} and calls[0]["reactivate"] is False
    assert bal["params"] == [[2, 0, 3, 0.5]]


def test_mixer_values_by_their_display(bridge, project):
    project.inserts[6].slots[0] = _plugin_models.make_plugin("Fruity Balance")
    project.inserts[6].slots[1] = _plugin_models.make_plugin("Fruity Parametric EQ 2")
    low = bridge._gain_value(6, 0, 0, 0.8, -6.0)
    assert project.inserts[6].slots[0].params[0].display(low) == "-6.0 dB"
    assert project.inserts[6].slots[0].params[0].value == 0.8     # put back
    assert bridge._gain_value(6, 0, 0, 0.8, 0) == 0.8
    hz = bridge._hz_value(6, 1, 5, 1000)
    assert abs(bridge._shown_number(project.inserts[6].slots[1].params[5].display(hz)) - 1000) < 20
    for kind, band, label, open_value in (("lowpass", 7, "Low pass", 1.0), ("highpass", 1, "High pass", 0.0)):
        freq, value = bridge._filter_band(6, 1, kind)
        eq = project.inserts[6].slots[1].params
        assert eq[freq].name == "Band %d freq" % band and value == open_value
        assert eq[(band - 1) * 4 + 3].display() == label


def test_the_fabfilter_values_the_bridge_makes_show_on_the_plugins(bridge, project, rpc):
    """Every FabFilter value set the space step and the vocal mix queue, found by
    the stepped text search on the simulated plugin that the render plays."""
    dynamics = {"threshold_db": -21.5, "ratio": 3.2, "attack_ms": 12, "release_ms": 140}
    harsh = {"range_db": 7.5, "center_hz": 7000, "threshold_db": -28}
    cases = [("Pro-R 2", bridge._ff_values_reverb({"decay": 2.345, "predelay_ms": 19.6})),
             ("Pro-C 2", bridge._vocal_compressor("voc0", dynamics, "FabFilter Pro-C 2", "proc")["values"]),
             ("Pro-DS", bridge._vocal_deesser("voc0", harsh, "FabFilter Pro-DS", "prods")["values"])]
    for track, (name, values) in enumerate(cases, 3):
        project.inserts[track].slots[0] = _plugin_models.make_plugin(name)
        _, reply = run_calls(rpc, "fl_plugin_set_text", {"index": track, "slot": 0, "values": values})
        result = json.loads(reply["content"][0]["text"])
        assert result["done"] is True, (name, result)
        assert (result["missing"], result["label_not_found"], result["not_applied"]) == ([], [], []), (name, result)
        assert set(result["now"]) == set(values)
