"""The vocal mix in the simulated FL: the chain, returns, sends and automation
set on a recreated project's vocal inserts, and a second run that reuses every
effect and replaces every automation clip."""

import json
import os
import sys

import pytest

import _project
import channels
import mixer
import playlist
import plugins
from test_vocal_mix_plans import VM

JOB = "20261227-020000-vocals"
SPACE = {"parts": {"vocals": {"reverb_send": 0.6, "decay_s": 2.2}}, "reverb": {"decay_s": 1.8},
         "delay": {"time": "1/8", "feedback": 0.4}}
INSERTS = {1: "Lead vocals (original)", 2: "Backing vocals (original)", 3: "Synth lead", 4: "PlivetFL Mix"}


def write_json(path, doc):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)


@pytest.fixture
def vocal_project(bridge, native):
    """A recreated project: vocal and synth channels on their named inserts,
    a job folder with the vocals' measurement and the build's plan."""
    import _plugin_database
    native.fl_shared = native.root
    _plugin_database.write_database(native.root)
    p = _project.PROJECT
    p.channels = [_project.Channel(n, mixer_track=t) for t, n in INSERTS.items() if t != 4]
    p.clips = []
    for i in range(1, len(p.inserts) - 1):
        p.inserts[i].name, p.inserts[i].routes, p.inserts[i].slots = "Insert %d" % i, {0: 1.0}, [None] * 10
    for t, n in INSERTS.items():
        mixer.setTrackName(t, n)
        if t != 4:
            bridge._route_only(t, 4)
    folder = native.user_file("cache", "separations", JOB)
    write_json(os.path.join(folder, "vocal_mix.json"), VM)
    write_json(os.path.join(folder, "recipe.json"), {"space": SPACE})
    write_json(os.path.join(folder, "plan.json"), {
        "bars": 16, "steps": [{"op": "inserts"}],
        "parts": [{"kind": "drum", "name": "Kick", "part": "kick"},
                  {"kind": "synth", "name": "Synth lead", "stem": "lead"},
                  {"kind": "synth", "name": "Bass", "stem": "bass"},
                  {"kind": "vocals", "name": INSERTS[1]}, {"kind": "vocals", "name": INSERTS[2]}]})
    return folder


def apply(bridge, args=None, limit=200):
    for _ in range(limit):
        reply = bridge.cmd_vocal_mix(dict({"job": JOB}, **(args or {})))
        if reply.get("done"):
            return reply
    raise AssertionError("the vocal mix did not end")


def slot_contents():
    out = {}
    for t in range(mixer.trackCount()):
        names = [plugins.getPluginName(t, s) if plugins.isValid(t, s) else None for s in range(10)]
        if any(names):
            out[t] = names
    return out


def automation_channels():
    return sorted(channels.getChannelName(i, True) for i in range(channels.channelCount(True))
                  if channels.getChannelType(i, True) == 5)


def param(track, slot, name):
    names = [plugins.getParamName(i, track, slot) for i in range(plugins.getParamCount(track, slot))]
    return names.index(name)


def test_a_second_vocal_mix_adds_nothing_and_replaces_the_automation(bridge, native, vocal_project):
    first = apply(bridge)
    print(json.dumps(first["warnings"], indent=1), first["added"])
    inserts = first["inserts"]
    assert inserts["voc0"] == 1 and inserts["voc1"] == 2 and inserts["duck0"] == 3
    reverb, delay = inserts["vreverb"], inserts["vdelay"]
    assert mixer.getTrackName(reverb) == "PlivetFL Vocal Reverb" and mixer.getTrackName(delay) == "PlivetFL Vocal Delay"
    assert reverb not in (1, 2, 3, 4) and delay not in (1, 2, 3, 4, reverb)
    for ret in (reverb, delay):
        assert mixer.getRouteSendActive(ret, 4) and not mixer.getRouteSendActive(ret, 0)
    assert first["added"] and not first["reused"]
    assert automation_channels() == ["PlivetFL vocal duck (Synth lead)", "PlivetFL vocal throw"]
    contents, clips = slot_contents(), len(_project.PROJECT.clips)

    second = apply(bridge)
    assert second["inserts"] == inserts
    assert second["added"] == []
    assert sorted(second["reused"]) == sorted(first["added"])
    assert slot_contents() == contents
    assert automation_channels() == ["PlivetFL vocal duck (Synth lead)", "PlivetFL vocal throw"]
    assert len(_project.PROJECT.clips) == clips


def test_the_chain_sends_and_faders_follow_the_plan(bridge, native, vocal_project):
    reply = apply(bridge)
    plan = bridge.cmd_vocal_mix({"job": JOB, "action": "plan"})
    assert plan["measured_from"] == "vocal_mix.json"
    want = plan["plan"]
    ins = reply["inserts"]
    for s in want["sends"]:
        assert mixer.getRouteToLevel(ins[s["from"]], ins[s["to"]]) == pytest.approx(bridge._send_level(s["db"]))
    for m in want["mix"]:
        t = ins[m["target"]]
        assert mixer.getTrackStereoSep(t) == pytest.approx(m["sep"])
        assert bridge._fader_db(t) == pytest.approx(m["fader_db"], abs=0.1)
    # The backing sits 2 dB under the lead (1 dB under it in the original).
    assert bridge._fader_db(2) == pytest.approx(-2.0, abs=0.1)
    # The delay return's dry signal is off; its gate automation opens at phrase ends.
    delay_slot = next(s for s in range(10) if plugins.isValid(ins["vdelay"], s)
                      and plugins.getPluginName(ins["vdelay"], s) == "Fruity Delay 3")
    assert plugins.getParamValue(param(ins["vdelay"], delay_slot, "Dry"), ins["vdelay"], delay_slot) == 0.0
    assert reply["automation"] == ["PlivetFL vocal throw", "PlivetFL vocal duck (Synth lead)"]
    track_names = {playlist.getTrackName(t) for t in range(1, 40)}
    assert {"PlivetFL vocal throw", "PlivetFL vocal duck (Synth lead)"} <= track_names


def test_refusals_and_the_measurement_start(bridge, native, vocal_project, monkeypatch):
    with pytest.raises(ValueError, match="action must be apply or plan"):
        bridge.cmd_vocal_mix({"job": JOB, "action": "undo"})
    bridge._BUILD.clear()
    with pytest.raises(ValueError, match=r"job is required \(the reference job"):
        bridge.cmd_vocal_mix({})
    for t in (1, 2):
        mixer.setTrackName(t, "Insert %d" % t)
    with pytest.raises(ValueError, match="no vocal insert in this project"):
        bridge.cmd_vocal_mix({"job": JOB, "action": "plan"})
    os.remove(os.path.join(vocal_project, "vocal_mix.json"))
    spawned = []
    monkeypatch.setattr(sys.modules["plivetfl_native"], "sep_spawn",
                        lambda kind, args, log: spawned.append((kind, args, log)) or 7)
    monkeypatch.setattr(sys.modules["plivetfl_native"], "sep_poll", lambda handle: (1, 0))
    reply = bridge.cmd_vocal_mix({"job": JOB})
    assert reply == {"done": True, "state": "measuring", "note": bridge.VOCAL_MEASURING_NOTE}
    assert spawned[0][0] == "worker" and spawned[0][1][:2] == ["vocalmix", "--job"]
    assert spawned[0][2].endswith("vocalmix-worker.log")
    status = spawned[0][1][spawned[0][1].index("--status") + 1]
    assert bridge.cmd_vocal_mix({"job": JOB})["state"] == "measuring" and len(spawned) == 1
    write_json(status, {"state": "failed", "error": "the job has no vocal stems"})
    with pytest.raises(RuntimeError, match=r"the vocals could not be measured \(the job has no vocal stems\)"):
        bridge.cmd_vocal_mix({"job": JOB})
    bridge.cmd_vocal_mix({"job": JOB})
    write_json(status, {"state": "failed", "error": "usage: worker ... error: argument command: invalid choice: "
                                                    "'vocalmix' (choose from 'separate', 'reference')"})
    with pytest.raises(RuntimeError, match=r"\(failed: this PlivetFL MCP Bridge build cannot measure the vocals"):
        bridge.cmd_vocal_mix({"job": JOB})
    # Measured: the next call mixes.
    bridge.cmd_vocal_mix({"job": JOB})
    write_json(status, {"state": "done"})
    write_json(os.path.join(vocal_project, "vocal_mix.json"), VM)
    for t, n in INSERTS.items():
        mixer.setTrackName(t, n)
    assert bridge.cmd_vocal_mix({"job": JOB, "action": "plan"})["measured_from"] == "vocal_mix.json"
    assert apply(bridge)["added"]


def test_a_plan_while_the_mix_runs_changes_nothing(bridge, native, vocal_project):
    plan = bridge.cmd_vocal_mix({"job": JOB, "action": "plan"})["plan"]
    # An apply that stopped halfway (as while FabFilter values are still being set).
    bridge._VOCAL_RUN["apply"] = {"ops": bridge.vocal_mix_ops(plan), "report": plan["report"],
                                  "ctx": bridge.vocal_mix_context(plan, bus=4)}
    before = slot_contents()
    again = bridge.cmd_vocal_mix({"job": JOB, "action": "plan"})
    assert again["plan"] == plan and slot_contents() == before and "apply" in bridge._VOCAL_RUN
    assert apply(bridge)["added"] and slot_contents() != before


def test_the_build_step_mixes_the_build_s_own_inserts_and_reports(bridge, native, vocal_project):
    with open(os.path.join(vocal_project, "plan.json"), encoding="utf-8") as f:
        plan = json.load(f)
    # The build knows its inserts: the vocal mix takes them as they are, whatever their names.
    mixer.setTrackName(1, "Insert 1")
    st = bridge._build()
    st.clear()
    st.update(job=JOB, folder=vocal_project, state="running", warnings=[], sub={}, inserts=[5, 3, 6, 1, 2], bus=4,
              target="/projects/Song (PlivetFL).flp")
    for _ in range(100):
        if bridge.build_vocal_mix(plan, {"op": "vocal_mix"}, st):
            break
    assert st["stage"] == "Mixing the vocals"
    report = st["vocal_mix"]
    assert set(report["parts"]) == {"Lead vocals (original)", "Backing vocals (original)"}
    assert "Lead vocals (original): Fruity Compressor" in report["added"]
    assert plugins.getPluginName(1, 0) == "Fruity Parametric EQ 2" and plugins.getPluginName(3, 0) == \
        "Fruity Parametric EQ 2", "the lead's EQ and the synth's duck band"
    assert not plugins.isValid(6, 0), "the bass is never ducked"
    assert report["automation"] == ["PlivetFL vocal throw", "PlivetFL vocal duck (Synth lead)"]
    with open(native.user_file(bridge.VOCAL_CLAIMS_FILE), encoding="utf-8") as f:
        claims = json.load(f)["projects"]["/projects/Song (PlivetFL).flp"]
    assert claims["1"]["eq"] == [0, "Fruity Parametric EQ 2"] and claims["3"]["duck"][0] == 0


def test_levels_follow_the_last_comparison_of_the_job(bridge, native, vocal_project):
    from test_vocal_mix_plans import CMP
    compare = os.path.join(vocal_project, "compare")
    write_json(os.path.join(compare, "pass-2", "compare.json"), CMP)
    write_json(native.user_file("cache", "compare_state.json"), {"job": JOB, "passes": 2, "folder": compare})
    reply = apply(bridge)
    assert reply["report"]["measured"]["levels_from"] == "compare"
    assert reply["report"]["measured"]["sections"] == [-2.0, 2.5]
    name = "PlivetFL vocal level (Lead vocals (original))"
    assert name in reply["automation"]
    level = next(c for c in _project.PROJECT.channels if c.name == name)
    # The verse sits 4.5 dB under the chorus, whose level is the fader's (+2.5 dB).
    balance = next(s for s in range(10) if plugins.isValid(1, s) and plugins.getPluginName(1, s) == "Fruity Balance")
    p = param(1, balance, "Volume")
    values = [v for _, v, _ in level.automation_points]
    shown = []
    for v in (values[0], values[-1]):
        plugins.setParamValue(v, p, 1, balance)
        shown.append(bridge._shown_number(plugins.getParamValueString(p, 1, balance)))
    assert shown == [pytest.approx(-4.5, abs=0.05), pytest.approx(0.0, abs=0.05)]
    assert bridge._fader_db(1) == pytest.approx(2.5, abs=0.1)
    again = apply(bridge)
    assert [c.name for c in _project.PROJECT.channels].count(name) == 1 and again["added"] == []


def test_a_picked_fabfilter_eq_gets_its_values_through_the_fabfilter_queue(bridge, native, vocal_project,
                                                                          monkeypatch):
    stock = bridge._vm_picks()
    picks = dict(stock, eq={"plugin": "FabFilter Pro-Q 3", "adapter": "proq", "load": "VST3/Pro-Q 3",
                            "reason": "installed, and PlivetFL can set it"})
    monkeypatch.setattr(bridge, "_vm_picks", lambda: picks)
    calls = []

    def fabfilter_set(args):
        # The extension's tool takes its values on the first call and answers over idle cycles.
        calls.append(dict(args))
        if not args.get("_continue"):
            return {"done": False}
        return {"done": True, "not_applied": ["Band 1 Slope"]}
    monkeypatch.setitem(bridge.TOOLS, "fl_fabfilter_set", (fabfilter_set,))
    replies = [bridge.cmd_vocal_mix({"job": JOB})]
    while not replies[-1].get("done"):
        replies.append(bridge.cmd_vocal_mix({"job": JOB}))
    assert {"done": False} in replies, "the queue waits for the plugin's idle cycles"
    assert "Lead vocals (original): FabFilter Pro-Q 3" in replies[-1]["added"]
    assert plugins.getPluginName(1, 0) == "Pro-Q 3"
    lead_eq = next(e for e in bridge.cmd_vocal_mix({"job": JOB, "action": "plan"})["plan"]["effects"]
                   if e["target"] == "voc0" and e["role"] == "eq")
    asked = [c for c in calls if not c.get("_continue") and c["track"] == 1]
    assert asked == [{"track": 1, "slot": 0, "values": lead_eq["values"]}]
    assert lead_eq["values"]["Band 1 Shape"] == "Low Cut" and lead_eq["values"]["Band 1 Frequency"] == "95 Hz"
    assert "Lead vocals (original) FabFilter Pro-Q 3: does not show Band 1 Slope as asked; check it" in \
        replies[-1]["warnings"]
    again = apply(bridge)
    assert "Lead vocals (original): FabFilter Pro-Q 3" in again["reused"] and again["added"] == []
