import json
import time

import pytest

from conftest import command

MARKER = '{"plivetfl_again": true}'


class SteppedTool:
    """A stepped tool that needs `cycles` calls, registering one cleanup on its
    first call, and remembering the arguments of each call."""

    def __init__(self, bridge, name, cycles=3):
        self.bridge, self.cycles, self.calls, self.cleaned = bridge, cycles, [], []
        bridge.TOOLS[name] = (self,) + bridge.TOOLS[name][1:]

    def __call__(self, args):
        self.calls.append(dict(args))
        step = self.bridge._STEP
        if not args.get("_continue"):
            step["_abort"] = [lambda: self.cleaned.append(len(self.calls))]
            step["n"] = 0
        step["n"] += 1
        if step["n"] < self.cycles:
            return {"done": False}
        return {"done": True, "cycles": step["n"]}


def run(rpc, body, rounds=100):
    """Plays the plug-in's again loop: resend the same body while it answers the marker."""
    for i in range(rounds):
        reply = rpc.raw(body)
        if reply != MARKER:
            return i, json.loads(reply)
    raise AssertionError("never finished")


def test_three_cycles_answer_the_marker_twice_then_the_result(rpc, bridge):
    tool = SteppedTool(bridge, "fl_count_notes")
    body = rpc.call_body("fl_count_notes", {"channel": 0, "pattern": 1, "values": {"a": 1}})
    again, reply = run(rpc, body)
    assert again == 2
    assert json.loads(reply["result"]["content"][0]["text"]) == {"done": True, "cycles": 3}
    # Continuations carry the bridge's own marker and drop "values" (the search goes on).
    assert [c.get("_continue") for c in tool.calls] == [None, True, True]
    assert ["values" in c for c in tool.calls] == [True, False, False]
    # A finished job drops its cleanups without running them.
    assert tool.cleaned == [] and bridge._STEP == {}


def test_step_limit_stops_the_job_and_runs_its_cleanups(rpc, bridge, monkeypatch):
    tool = SteppedTool(bridge, "fl_count_notes", cycles=10**9)
    monkeypatch.setitem(bridge._STEP_LIMITS, "fl_count_notes", (3, 90.0))
    _, reply = run(rpc, rpc.call_body("fl_count_notes", {"channel": 0, "pattern": 1}))
    text = reply["result"]["content"][0]["text"]
    assert reply["result"]["isError"] is True
    assert text.startswith("RuntimeError: fl_count_notes did not finish within its limit "
                           "(4 steps, 0 s; limit 3 steps / 90 s), so it was stopped.")
    assert tool.cleaned == [4] and bridge._STEP == {}


def test_time_limit(rpc, bridge):
    tool = SteppedTool(bridge, "fl_count_notes", cycles=10**9)
    body = rpc.call_body("fl_count_notes", {"channel": 0, "pattern": 1})
    assert rpc.raw(body) == MARKER
    bridge._STEP["_t0"] -= 91
    is_error, text = rpc.tool("fl_count_notes", {"channel": 0, "pattern": 1})
    assert is_error and "(2 steps, 91 s; limit 1500 steps / 90 s)" in text
    assert tool.cleaned == [2]


def test_cleanups_run_newest_first_and_a_failing_one_does_not_stop_the_rest(bridge, native):
    order = []

    def broken():
        raise ValueError("boom")

    bridge._STEP.update(body="x", _abort=[lambda: order.append(1), broken,
                                          lambda: order.append(3)])
    bridge._abort_step()
    assert order == [3, 1] and bridge._STEP == {}
    assert "py: step cleanup failed: ValueError: boom" in native.log


def test_a_different_call_ends_the_running_job_with_its_cleanups(rpc, bridge):
    tool = SteppedTool(bridge, "fl_count_notes")
    assert rpc.raw(rpc.call_body("fl_count_notes", {"channel": 0, "pattern": 1})) == MARKER
    assert rpc.raw(rpc.call_body("fl_count_notes", {"channel": 1, "pattern": 1})) == MARKER
    assert tool.cleaned == [1]
    assert tool.calls[1] == {"channel": 1, "pattern": 1}


def test_a_failing_step_and_a_busy_refusal_run_the_cleanups(rpc, bridge, project):
    tool = SteppedTool(bridge, "fl_count_notes")
    body = rpc.call_body("fl_count_notes", {"channel": 0, "pattern": 1})
    assert rpc.raw(body) == MARKER
    project.transport.play()
    _, reply = run(rpc, body)
    assert "FL is busy (FL is playing)" in reply["result"]["content"][0]["text"]
    assert tool.cleaned == [1] and bridge._STEP == {}


def test_after_the_plugin_gave_up_the_next_call_runs_the_cleanups(rpc, bridge):
    # The plug-in stopped resending (240 s or 50,000 rounds) and answered
    # "step limit reached"; the assistant goes on with another tool.
    tool = SteppedTool(bridge, "fl_count_notes", cycles=10**9)
    assert rpc.raw(rpc.call_body("fl_count_notes", {"channel": 0, "pattern": 1})) == MARKER
    assert rpc.tool("fl_ping")[0] is False
    assert tool.cleaned == [1] and bridge._STEP == {}


@pytest.mark.parametrize("stale", ["_t0", "_steps"])
def test_the_same_body_past_the_plugins_again_limits_starts_afresh(rpc, bridge, stale):
    tool = SteppedTool(bridge, "fl_mix_check", cycles=10**9)
    body = rpc.call_body("fl_mix_check", {"bars": 4, "values": 1})
    assert rpc.raw(body) == MARKER
    if stale == "_t0":
        bridge._STEP["_t0"] -= 241
    else:
        bridge._STEP["_steps"] = 50000
    assert rpc.raw(body) == MARKER
    assert tool.cleaned == [1]
    assert tool.calls[1] == {"bars": 4, "values": 1}
    assert bridge._STEP["_steps"] == 1


def test_stepped_tools_as_commands_do_not_step(bridge):
    tool = SteppedTool(bridge, "fl_count_notes")
    bridge.COMMANDS["write_notes"] = tool
    reply = command(bridge, "write_notes", {"channel": 0})
    assert reply == {"id": None, "ok": False,
                     "error": "RuntimeError: FL is not ready yet; try again in a moment"}
    assert tool.calls == [{"channel": 0, "_no_steps": True}]
