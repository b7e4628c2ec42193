"""Stepped tools run inside a longer job with their own step state, and
FabFilter value sets queued over FL's idle cycles."""
import json

import pytest

import _plugin_models
import _project


def _proq(project, track):
    plugin = _plugin_models.make_plugin("Pro-Q 3")
    project.inserts[track].slots[0] = plugin
    return plugin


def _fabfilter_by_text(bridge):
    """The FabFilter extension's stepped value tool, by display text."""
    def tool(args):
        return bridge.cmd_set_text_step({"index": args["track"], "slot": args["slot"],
                                         "values": args.get("values"),
                                         "_continue": args.get("_continue")})
    return (tool,)


def test_a_stepped_tool_keeps_its_own_state_beside_the_callers(bridge, project, rpc):
    plugin = _proq(project, 3)
    sub, calls = {}, 0
    args = {"index": 3, "slot": 0, "values": {"Band 1 Gain": "6 dB", "Band 2 Frequency": "1 kHz"}}
    while True:
        bridge._STEP.clear()
        bridge._STEP.update({"mine": 1, "_t0": 5.0})
        result = bridge._stepped(sub, bridge.cmd_set_text_step, args)
        calls += 1
        assert bridge._STEP == {"mine": 1, "_t0": 5.0}
        if result.get("done") is not False:
            break
        assert sub["stepping"] is True and not any(k.startswith("_") or k == "body"
                                                    for k in sub["step_state"])
        json.dumps(sub["step_state"])
        # An MCP tool between two calls of the job.
        assert rpc.tool("fl_transport", {"action": "status"})[0] is False
        _project.idle()
        assert calls < 500
    assert calls > 1 and "stepping" not in sub and "step_state" not in sub
    assert result["done"] is True and result["not_applied"] == []
    shown = {p["name"]: p["text"] for p in bridge.cmd_plugin_params({"index": 3, "slot": 0})}
    assert shown["Band 1 Gain"] == result["now"]["Band 1 Gain"]
    assert abs(bridge._shown_number(shown["Band 1 Gain"]) - 6) <= 0.3
    assert plugin.params[3].value > 0.5


def test_fabfilter_queue_sets_each_job_over_idle_cycles(bridge, project, monkeypatch):
    a, b = _proq(project, 4), _proq(project, 5)
    monkeypatch.setitem(bridge.TOOLS, "fl_fabfilter_set", _fabfilter_by_text(bridge))
    sub = {"ff": [{"track": 4, "slot": 0, "values": {"Band 1 Gain": "-3 dB"}, "label": "Reverb EQ"},
                  {"track": 5, "slot": 0, "values": {"Band 1 Gain": "4 dB", "Band 9 Nope": "1"},
                   "label": "Delay EQ"}]}
    warnings, turns = [], 0
    while not bridge._ff_queue_step(sub, "ff", warnings.append):
        turns += 1
        _project.idle()
        assert turns < 1000
    assert turns > 1 and sub["ff"] == [] and "ff_sub" not in sub
    assert abs(bridge._shown_number(a.params[3].display()) + 3) <= 0.3
    assert abs(bridge._shown_number(b.params[3].display()) - 4) <= 0.3
    assert warnings == []      # an unknown name is reported by the tool as missing, not here


@pytest.mark.parametrize("tool, expect", [
    (None, ["EQ: the FabFilter extension is not loaded: set Band 1 Gain 3 dB yourself"]),
    (lambda a: (_ for _ in ()).throw(RuntimeError("RuntimeError: slot 0 holds no FabFilter")),
     ["EQ: values not set (Slot 0 holds no FabFilter)"]),
    (lambda a: {"done": True, "not_applied": ["P%d" % i for i in range(5)], "unknown": ["U1", "U2"]},
     ["EQ: does not show P0, P1, P2, P3, P4, U1 as asked; check it"]),
])
def test_fabfilter_queue_warns_and_goes_on(bridge, monkeypatch, tool, expect):
    if tool is None:
        monkeypatch.delitem(bridge.TOOLS, "fl_fabfilter_set", raising=False)
    else:
        monkeypatch.setitem(bridge.TOOLS, "fl_fabfilter_set", (tool,))
    sub = {"ff": [{"track": 1, "slot": 0, "values": {"Band 1 Gain": "3 dB"}, "label": "EQ"}]}
    warnings = []
    assert bridge._ff_queue_step(sub, "ff", warnings.append) is True
    assert warnings == expect and sub["ff"] == []


def test_fabfilter_queue_raises_what_fl_asks_to_retry(bridge, monkeypatch):
    def busy(args):
        raise RuntimeError("FL is busy (exports)")
    monkeypatch.setitem(bridge.TOOLS, "fl_fabfilter_set", (busy,))
    sub = {"ff": [{"track": 1, "slot": 0, "values": {"Band 1 Gain": "3 dB"}, "label": "EQ"}]}
    with pytest.raises(RuntimeError, match="FL is busy"):
        bridge._ff_queue_step(sub, "ff", [].append)
    assert len(sub["ff"]) == 1
