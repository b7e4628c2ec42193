"""Match the mix over the simulated FL: a built project (drums placed for
real), one comparison's result, the faders, EQs, widths and limiter it sets,
the drum parts it moves, and the undo that puts every value back."""

import copy
import json
import math
import os
import time

import pytest

import _plugin_database
import _plugin_models
import _project
import bridge_loader
import mixer
import plugins
from compare_fixture import Clock, install_compare_worker, use_clock, write_json
from conftest import command
from test_placing import write_wav

JOB = "20261227-030000-song"
RESULT = os.path.join(os.path.dirname(__file__), "..", "fixtures", "compare", "balance_result.json")
BPM = 120.0
TICKS_PER_MS = BPM / 60.0 * 96 / 1000.0


def load_result(**changes):
    with open(RESULT, encoding="utf-8") as f:
        doc = json.load(f)
    doc.update(changes)
    return doc


def drum(bridge, native, key, name, hits):
    path = write_wav(os.path.join(native.root, "hits", key + ".wav"), 0.2)
    bridge._INFO_CACHE[path] = {"seconds": 0.2, "hit": 0.0, "peak_db": -3.0, "tonality": 0.0}
    return {"kind": "drum", "part": key, "name": name, "hits": hits, "one_shot": {"file": path}}


PARTS = [
    {"kind": "synth", "name": "Bass", "stem": "bass", "role": "bass"},
    {"kind": "synth", "name": "Sub", "stem": "bass", "role": "bass", "sine": True},
    {"kind": "synth", "name": "Lead", "stem": "other", "role": "lead"},
    {"kind": "vocals", "name": "Vocals", "file": "stems/vocals.wav"},
]


@pytest.fixture
def built(bridge, native, project, tmp_path):
    """A finished build of kick, hats, bass, sine sub, lead and vocals on
    their own inserts behind the PlivetFL Mix bus, in the open project."""
    project.tempo = BPM
    project.clips = []      # the build empties the copied project
    project.path = str(tmp_path / "Song (PlivetFL).flp")
    native.fl_shared = native.root
    _plugin_database.write_database(native.root)
    parts = [drum(bridge, native, "kick", "Kick", [[b, s] for b in (1, 2) for s in (0, 4, 8, 12)]),
             drum(bridge, native, "hh", "Hats", [[b, s] for b in (1, 2) for s in (2, 6, 10, 14)])] + \
        copy.deepcopy(PARTS)
    plan = {"bpm": BPM, "bars": 2, "parts": parts, "drum_source": "original",
            "steps": [{"op": "drum", "part": 0}, {"op": "drum", "part": 1}]}
    folder = bridge._job_folder(JOB)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "plan.json"), "w", encoding="utf-8") as f:
        json.dump(plan, f)
    free = bridge._free_inserts(len(parts) + 1)
    st = bridge._build()
    st.clear()
    st.update(job=JOB, song="Song.mp3", state="done", target=project.path, original=str(tmp_path / "Mine.flp"),
              in_place=False, inserts=free[:len(parts)], bus=free[-1], parts={}, warnings=[], sub={},
              folder=folder)
    mixer.setTrackName(st["bus"], "PlivetFL Mix")
    for k, t in enumerate(st["inserts"]):
        bridge._route_only(t, st["bus"])
        bridge._set_fader_db(t, 0.0)
        mixer.setTrackName(t, parts[k]["name"])
    for step in plan["steps"]:
        st["sub"] = {}
        while not bridge.PLACE_STEPS["drum"](plan, step, st):
            pass
    st["sub"] = {}
    bridge._save_build()
    return st


def snapshot(bridge, st):
    """Every fader, width and plugin parameter value of the build's inserts, the bus and the master."""
    tracks = list(st["inserts"]) + [st["bus"], 0]
    out = {}
    for t in tracks:
        out[("fader", t)] = mixer.getTrackVolume(t)
        out[("sep", t)] = mixer.getTrackStereoSep(t)
        for s in range(10):
            if plugins.isValid(t, s):
                for p in range(plugins.getParamCount(t, s)):
                    out[(t, s, p)] = plugins.getParamValue(p, t, s)
    return out


def clip_positions(project, track):
    return sorted(c.pos for c in project.clips if c.track == track)


def effects(st):
    return [(e["track"], e["slot"], e["plugin"], e["role"]) for e in st["balance"]["effects"]]


def shown(track, slot, name):
    p = next(i for i in range(plugins.getParamCount(track, slot)) if plugins.getParamName(i, track, slot) == name)
    return plugins.getParamValueString(p, track, slot)


# --- one balance ------------------------------------------------------------------------

def test_faders_lowered_by_the_excess_and_the_limiter_makes_it_up(bridge, native, project, built):
    result = load_result()
    plan = bridge._build_plan(built)
    inserts = dict(enumerate(built["inserts"]))
    expected = bridge.balance_plan(result, plan, inserts, {t: 0.0 for t in built["inserts"]}, 0.0)
    assert expected["over_db"] > 0    # the kick would end above +5.6 dB
    applied = bridge.apply_balance(JOB, result)
    assert applied["warnings"] == []
    rows = {r["name"]: r for r in applied["faders"]}
    assert set(rows) == {r["name"] for r in expected["faders"]} and "Vocals" not in rows
    for r in expected["faders"]:
        assert mixer.getTrackVolume(r["insert"], 1) == pytest.approx(r["target_db"], abs=0.05)
        assert rows[r["name"]]["fader_db"] == pytest.approx(r["target_db"], abs=0.05)
    assert max(mixer.getTrackVolume(t, 1) for t in built["inserts"]) == pytest.approx(5.6, abs=0.05)
    # The limiter on the mix bus takes up what the faders gave away.
    lim = applied["limiter"]
    assert lim["track"] == built["bus"] and plugins.getPluginName(lim["track"], lim["slot"]) == "Fruity Limiter"
    assert lim["gain_db"] == expected["limiter"]["gain_db"] >= expected["over_db"]
    assert bridge._shown_number(shown(lim["track"], lim["slot"], "Gain")) == pytest.approx(lim["gain_db"], abs=0.06)
    assert bridge._shown_number(shown(lim["track"], lim["slot"], "Ceiling")) == \
        pytest.approx(lim["ceiling_db"], abs=0.06)
    # Rumble: a 30 Hz high-pass on the kick and the bass, not on the sine sub.
    kick, hats, bass, sub, lead, vocals = built["inserts"]
    assert [h["track"] for h in applied["highpass"]] == [kick, bass]
    eq_slot = next(e["slot"] for e in built["balance"]["effects"] if e["track"] == kick)
    assert shown(kick, eq_slot, "Band 1 type") == "High pass" and shown(kick, eq_slot, "Band 1 freq") == "30 Hz"
    # The part EQs: the kick its own curve (cut where it is too loud), the hats the drums', no vocals.
    part_eq = {r["name"]: r for r in applied["part_eq"]}
    assert part_eq["Kick"]["curve"] == "kick" and part_eq["Hats"]["curve"] == "drums"
    assert "Vocals" not in part_eq and part_eq["Bass"]["slot"] == next(
        e["slot"] for e in built["balance"]["effects"] if e["track"] == bass)
    assert shown(kick, eq_slot, "Band 2 freq") == "40 Hz" and bridge._shown_number(
        shown(kick, eq_slot, "Band 2 level")) == pytest.approx(2.8, abs=0.06)    # -0.7 x -4 dB
    # Widths: the lead (+6 dB) wider by the step's top, the hats (-3 dB) narrower, the bass never wider.
    widths = {r["name"]: r["sep"] for r in applied["width"]}
    assert widths == {"Lead": 0.3, "Hats": -0.25}
    assert mixer.getTrackStereoSep(lead) == pytest.approx(0.3)
    # Every group got a part EQ, so the mix bus EQ follows the residual curve.
    bus_eq = applied["match_eq"]
    assert bus_eq["track"] == built["bus"] and plugins.getPluginName(bus_eq["track"], bus_eq["slot"]) == \
        "Fruity Parametric EQ 2"
    assert {e[3] for e in effects(built)} == {"highpass", "part_eq", "match_eq", "limiter"}
    assert applied["plugins"]["limiter"]["plugin"] == "Fruity Limiter"
    assert "PlivetFL: match the mix" in project.undo
    assert bridge._ACTIVITY[-1][2] == "Matched the mix of Song.mp3 to the original (%d fader(s), master limiter)" \
        % len(applied["faders"])
    # The record survives a reload of the bridge.
    again = bridge_loader.load_bridge(native="same", keep_project=True)
    bal = again._build()["balance"]
    assert bal["limiter_gain_db"] == lim["gain_db"] and len(bal["history"]) == 1
    assert bal["history"][0]["score"] == 61.5 and set(bal["volumes"]) == {str(r["insert"]) for r in expected["faders"]}


def test_a_second_balance_builds_on_the_last_one(bridge, native, built):
    first = bridge.apply_balance(JOB, load_result())
    slots = effects(built)
    kick = built["inserts"][0]
    volume_before = built["balance"]["volumes"][str(kick)]
    second_result = load_result(file="pass-2/compare.json", score=70.0,
                                part_db={"kick": 1.0, "hh": 0.0}, group_db={"drums": 0.0, "bass": 0.5, "synths": 0.0})
    second_result["loudness"].update(recreation_lufs=-9.0, recreation_peak_db=-0.5)
    faders = {t: bridge._fader_db(t) for t in built["inserts"]}
    expected = bridge.balance_plan(second_result, bridge._build_plan(built), dict(enumerate(built["inserts"])),
                                   faders, first["limiter"]["gain_db"])
    second = bridge.apply_balance(JOB, second_result)
    assert second["limiter"]["gain_db"] == expected["limiter"]["gain_db"] > first["limiter"]["gain_db"]
    assert effects(built) == slots     # every effect reused in its slot
    assert built["balance"]["volumes"][str(kick)] == volume_before    # the first value is kept
    # The kick's part EQ gains add up: -0.7 x -4 dB twice.
    eq_slot = next(e["slot"] for e in built["balance"]["effects"] if e["track"] == kick)
    assert bridge._shown_number(shown(kick, eq_slot, "Band 2 level")) == pytest.approx(5.6, abs=0.06)
    assert len(built["balance"]["history"]) == 2
    # With our limiter gone from its slot the last gain no longer counts.
    lim = second["limiter"]
    _project.PROJECT.insert(lim["track"]).slots[lim["slot"]] = None
    faders = {t: bridge._fader_db(t) for t in built["inserts"]}
    fresh = bridge.balance_plan(second_result, bridge._build_plan(built), dict(enumerate(built["inserts"])),
                                faders, 0.0)
    third = bridge.apply_balance(JOB, second_result)
    assert third["limiter"]["gain_db"] == fresh["limiter"]["gain_db"] < second["limiter"]["gain_db"]


def test_a_balance_by_steps_survives_a_reload_of_the_bridge(bridge, native, project, built):
    """The compare runs a balance one piece per background step and keeps its
    state in its own file: the pieces pick up after a reload."""
    sub = json.loads(json.dumps(bridge.balance_start(JOB, load_result())))
    steps, b = 0, bridge
    while True:
        done = b.balance_step(sub)
        sub = json.loads(json.dumps(sub))
        steps += 1
        if steps == 4:
            b = bridge_loader.load_bridge(native="same", keep_project=True)
        if done:
            break
    applied = sub["applied"]
    # faders, 2 high-passes, 5 part EQs, width, bus EQ, limiter, 2 drum moves and the finish
    assert steps == 14
    assert len(applied["part_eq"]) == 5 and applied["limiter"]["gain_db"] > 0 and len(applied["timing"]["moved"]) == 2
    state = b._build()
    assert {e["role"] for e in state["balance"]["effects"]} == {"highpass", "part_eq", "match_eq", "limiter"}
    # One EQ per insert, shared by the high-pass and the part EQ: each effect in a slot of its own.
    slots = [(e["track"], e["slot"]) for e in state["balance"]["effects"]]
    assert len(set(slots)) == len(slots) == 7
    b.undo_balance()
    assert state["balance"]["undone"] is True


def test_history_keeps_the_last_eight(bridge, native, built):
    for n in range(10):
        bridge.apply_balance(JOB, load_result(score=50.0 + n, drum_timing={}))
    assert [h["score"] for h in built["balance"]["history"]] == [52.0 + n for n in range(8)]


# --- drum timing -----------------------------------------------------------------------------

def test_late_drum_parts_move_earlier_and_the_same_comparison_never_moves_twice(bridge, native, project, built):
    kick_before, hats_before = clip_positions(project, 1), clip_positions(project, 2)
    applied = bridge.apply_balance(JOB, load_result())
    moved = {m["name"]: m["shift_ms"] for m in applied["timing"]["moved"]}
    assert moved == {"Kick": -20.0, "Hats": -150.0}    # 200 ms late is moved the most, 150 ms
    # Hits are one-shots placed by their start: every clip later than the song's start moves.
    kick_after, hats_after = clip_positions(project, 1), clip_positions(project, 2)
    assert len(kick_after) == len(kick_before) and len(hats_after) == len(hats_before)
    for before, after, ms in ((kick_before[1:], kick_after[1:], 20), (hats_before, hats_after, 150)):
        assert [b - a for b, a in zip(before, after)] == pytest.approx([ms * TICKS_PER_MS] * len(after), abs=1)
    assert built["balance"]["drum_shifts"] == {"0": -20.0, "1": -150.0}
    again = bridge.apply_balance(JOB, load_result())
    assert again["timing"]["moved"] == []
    assert again["timing"]["notes"] == ["the drum timing of this comparison was matched already: compare again "
                                        "to check it"]
    assert clip_positions(project, 1) == kick_after
    # The next comparison still hears the kick 20 ms late: it moves on to 40 ms in all.
    third = bridge.apply_balance(JOB, load_result(file="pass-2/compare.json"))
    assert {m["name"]: m["total_ms"] for m in third["timing"]["moved"]}["Kick"] == -40.0


def test_the_workers_drum_timing_beside_its_part_checks_is_read(bridge, native, project, built):
    result = load_result()
    result["part_checks"] = {"checks": [], "drum_timing": result.pop("drum_timing")}
    applied = bridge.apply_balance(JOB, result)
    assert {m["name"] for m in applied["timing"]["moved"]} == {"Kick", "Hats"}


def test_a_drum_part_played_from_notes_is_left_to_the_user(bridge, native, project, built):
    bridge._build_plan(built)["parts"][0]["chunks"] = [{"start_bar": 1, "bars": 2}]
    kick = clip_positions(project, 1)
    applied = bridge.apply_balance(JOB, load_result())
    assert [m["name"] for m in applied["timing"]["moved"]] == ["Hats"] and clip_positions(project, 1) == kick
    assert applied["timing"]["notes"] == ["Kick: 20 ms late: move its notes or clips 20 ms earlier yourself"]


def test_a_failed_placing_puts_the_old_clips_back(bridge, native, project, built, monkeypatch):
    before = {t: clip_positions(project, t) for t in (1, 2)}
    real = bridge.cmd_playlist_add_many
    calls = []

    def refuse_shifted(args):
        calls.append(len(args["clips"]))
        if len(calls) == 1:
            raise RuntimeError("FL is busy: stop playback before editing the playlist, then try again")
        return real(args)
    monkeypatch.setattr(bridge, "cmd_playlist_add_many", refuse_shifted)
    applied = bridge.apply_balance(JOB, load_result())
    assert clip_positions(project, 1) == before[1]      # the kick back where it was
    assert [m["name"] for m in applied["timing"]["moved"]] == ["Hats"]
    assert "Kick: not moved (FL is busy: stop playback before editing the playlist, then try again): move it " \
           "20 ms earlier yourself" in applied["timing"]["notes"]
    assert built["balance"]["drum_shifts"] == {"1": -150.0}
    # The undo's placing fails too: the hats stay at their shift rather than vanish.
    calls.clear()
    shifted = clip_positions(project, 2)
    reply = bridge.undo_balance(JOB)
    assert clip_positions(project, 2) == shifted and reply["drum_parts_moved_back"] == []
    assert reply["warnings"] == ["Hats: not moved back (FL is busy: stop playback before editing the playlist, "
                                 "then try again): move it 150 ms later yourself"]
    assert built["balance"]["drum_shifts"] == {"1": -150.0}


# --- undo --------------------------------------------------------------------------------------

def test_undo_puts_every_value_back_and_leaves_the_effects(bridge, native, project, built):
    before = snapshot(bridge, built)
    clips = {t: clip_positions(project, t) for t in (1, 2)}
    bridge.apply_balance(JOB, load_result())
    changed = snapshot(bridge, built)
    slots = effects(built)
    assert any(changed.get(k) != v for k, v in before.items())
    reply = bridge.undo_balance()
    after = snapshot(bridge, built)
    assert {k: v for k, v in after.items() if k in before} == before
    assert all(plugins.getPluginName(t, s) == name for t, s, name, _ in slots)   # still in their slots
    assert {t: clip_positions(project, t) for t in (1, 2)} == clips
    assert reply["drum_parts_moved_back"] == ["Kick", "Hats"] and reply["faders"] >= 4 and reply["widths"] == 2
    assert reply["note"] == "the effects stay in their slots, set back to how they were"
    assert set(built["balance"]) == {"effects", "undone"}
    assert "PlivetFL: undo match the mix" in project.undo
    assert bridge._ACTIVITY[-1][2] == "Put the mix of Song.mp3 back as it was"
    with pytest.raises(RuntimeError, match=r"the mix of this track was not matched \(nothing to undo\)"):
        bridge.undo_balance()
    # A new balance after the undo reuses the effects left in their slots.
    bridge.apply_balance(JOB, load_result())
    assert effects(built) == slots


def test_the_window_undo_route(bridge, native, built):
    bridge.apply_balance(JOB, load_result())
    reply = command(bridge, "separators", {"action": "match_undo", "job": JOB})
    assert reply["ok"] and reply["result"]["note"] == "the effects stay in their slots, set back to how they were"


# --- refusals --------------------------------------------------------------------------------------

def test_nothing_changes_when_the_open_project_is_another(bridge, native, project, built, tmp_path):
    before = snapshot(bridge, built)
    project.path = str(tmp_path / "Other.flp")
    with pytest.raises(RuntimeError, match=r"open the recreated project Song \(PlivetFL\)\.flp to match its mix"):
        bridge.apply_balance(JOB, load_result())
    assert snapshot(bridge, built) == before and "balance" not in built
    project.path = built["target"]
    bridge.apply_balance(JOB, load_result())
    project.path = str(tmp_path / "Other.flp")
    with pytest.raises(RuntimeError, match=r"open the recreated project Song \(PlivetFL\)\.flp first"):
        bridge.undo_balance()


def test_a_balance_stops_changing_once_another_project_is_open(bridge, native, project, built, tmp_path):
    before = snapshot(bridge, built)
    sub = bridge.balance_start(JOB, load_result())
    for _ in range(3):
        bridge.balance_step(sub)
    project.path = str(tmp_path / "Other.flp")
    midway = snapshot(bridge, built)
    with pytest.raises(RuntimeError, match="to match its mix"):
        bridge.balance_step(sub)
    assert snapshot(bridge, built) == midway
    # Back in the recreated project, the undo puts back what the first pieces changed.
    project.path = built["target"]
    bridge.undo_balance()
    assert {k: v for k, v in snapshot(bridge, built).items() if k in before} == before


def test_refusals(bridge, native, built, monkeypatch):
    with pytest.raises(RuntimeError, match=r"the build of this track is unknown \(recreate it in FL again\)"):
        bridge.apply_balance("another-job", load_result())
    with pytest.raises(RuntimeError, match="nothing to undo"):
        bridge.undo_balance()
    bridge.apply_balance(JOB, load_result())
    with pytest.raises(RuntimeError, match="nothing to undo"):
        bridge.undo_balance("another-job")
    monkeypatch.setitem(bridge.__dict__, "compare_running", lambda: True)
    with pytest.raises(RuntimeError, match="a comparison is running: cancel it first"):
        bridge.undo_balance()


# --- the limiter's slot on the master -----------------------------------------------------------

def test_without_a_bus_the_masters_limiter_before_the_bridge_is_reused(bridge, native, project, built):
    built["bus"] = None
    applied = bridge.apply_balance(JOB, load_result(eq_curve=[], residual_eq_curve=[]))
    lim = applied["limiter"]
    assert (lim["track"], lim["slot"]) == (0, 0) and plugins.getPluginName(0, 0) == "Fruity Limiter"
    assert [e for e in built["balance"]["effects"] if e["role"] == "limiter"][0]["existing"] is True
    assert plugins.getPluginName(0, 1) == "PlivetFL MCP Bridge"


def test_a_limiter_after_the_bridge_warns(bridge, native, project, built):
    built["bus"] = None
    master = project.insert(0)
    master.slots[0], master.slots[1] = master.slots[1], None     # the bridge first, no limiter
    applied = bridge.apply_balance(JOB, load_result(eq_curve=[], residual_eq_curve=[]))
    assert applied["limiter"]["slot"] == 1 and plugins.getPluginName(0, 1) == "Fruity Limiter"
    assert "the master limiter sits after the PlivetFL bridge, so the next comparison does not hear it: move the " \
           "bridge to the master's last slot" in applied["warnings"]


# --- FabFilter Pro-Q by raw values ----------------------------------------------------------

def fabfilter_raw(args):
    """The FabFilter extension's raw setter as it acts on the simulated Pro-Q:
    labels by name, Frequency as log2 Hz, Gain in dB; one value per idle cycle."""
    track, slot = args["track"], args["slot"]
    names = {bridge_fold(plugins.getParamName(p, track, slot)): p for p in range(plugins.getParamCount(track, slot))}
    now = {}
    for name, value in args["values"].items():
        p = names[bridge_fold(name)]
        param = _project.PROJECT.insert(track).slots[slot].params[p]
        if param.labels:
            v = param.labels.index(value) / (len(param.labels) - 1)
        elif name.endswith("Frequency"):
            v = math.log(2 ** value / param.lo) / math.log(param.hi / param.lo)
        else:
            v = (value - param.lo) / (param.hi - param.lo)
        plugins.setParamValue(v, p, track, slot)
        _project.idle()
        now[name] = param.display()
    return {"now": now}


def bridge_fold(text):
    return "".join(str(text).split()).lower()


def test_a_pro_q_gets_its_bands_by_raw_values_and_the_undo_puts_them_back(bridge, native, project, built,
                                                                         monkeypatch):
    monkeypatch.setitem(bridge.TOOLS, "fl_fabfilter_set", bridge.TOOLS["fl_ping"])
    monkeypatch.setitem(bridge.TOOLS, "fl_fabfilter_set_raw", (fabfilter_raw,))
    before = snapshot(bridge, built)
    applied = bridge.apply_balance(JOB, load_result())
    assert applied["plugins"]["eq"]["plugin"] == "Pro-Q 3" and applied["plugins"]["limiter"]["plugin"] == \
        "Fruity Limiter"     # no Pro-L 2 installed
    kick = built["inserts"][0]
    slot = next(e["slot"] for e in built["balance"]["effects"] if e["track"] == kick)
    assert plugins.getPluginName(kick, slot) == "Pro-Q 3"
    assert (shown(kick, slot, "Band 1 Shape"), shown(kick, slot, "Band 1 Frequency")) == ("Low Cut", "30 Hz")
    # Bands 2-8: a low shelf at 40 Hz, bells, a high shelf at 10 kHz; the kick's 40 Hz excess cut.
    assert [shown(kick, slot, "Band %d Shape" % b) for b in range(2, 9)] == \
        ["Low Shelf"] + ["Bell"] * 5 + ["High Shelf"]
    assert shown(kick, slot, "Band 2 Frequency") == "40 Hz" and shown(kick, slot, "Band 8 Frequency") == "10000 Hz"
    assert shown(kick, slot, "Band 2 Gain") == "2.80 dB"
    assert list(applied["match_eq"]["bands"].values()) == bridge.match_eq_gains(
        load_result()["residual_eq_curve"], bridge._proq_bands(["low_shelf"] + ["peak"] * 5 + ["high_shelf"]))
    bridge.undo_balance()
    after = snapshot(bridge, built)
    assert {k: v for k, v in after.items() if k in before} == before
    _project.idle()     # a hosted plugin shows a change an idle cycle later
    assert shown(kick, slot, "Band 2 Gain") == "0.00 dB" and plugins.getPluginName(kick, slot) == "Pro-Q 3"


def test_a_full_bus_gets_no_limiter_and_says_so(bridge, native, project, built):
    bus = project.insert(built["bus"])
    bus.slots = [_plugin_models.make_plugin("Fruity Balance") for _ in range(10)]
    applied = bridge.apply_balance(JOB, load_result())
    assert applied["limiter"] is None and applied["match_eq"] is None
    assert "insert %d has no free effect slot for Fruity Limiter" % built["bus"] in applied["warnings"]
    assert "insert %d has no free effect slot for Fruity Parametric EQ 2" % built["bus"] in applied["warnings"]
    assert applied["faders"]    # the rest is still done


# --- the compare's balance phase -------------------------------------------------------------

def test_a_compare_with_apply_matches_the_mix_piece_by_piece_and_its_undo_puts_it_back(bridge, native, project,
                                                                                      built):
    folder = built["folder"]
    write_json(os.path.join(folder, "job.json"), {"kind": "reference", "input": "/music/Song.mp3", "id": JOB,
                                                  "status": os.path.join(folder, "status.json")})
    write_json(os.path.join(folder, "status.json"), {"state": "done", "result": {}})
    write_json(os.path.join(folder, "recipe.json"), {"grid": {"bpm": BPM, "bars": 2}, "sections": []})
    install_compare_worker(native)
    clock = Clock()
    use_clock(bridge, clock)
    faders = {t: mixer.getTrackVolume(t) for t in built["inserts"]}
    bridge.cmd_reference_compare({"job": JOB, "apply": True, "mode": "full"})
    balance_steps = 0
    for _ in range(2000):
        st = bridge._CMP
        balance_steps += st["phases"][min(st["phase"], len(st["phases"]) - 1)] == "balance"
        if not bridge.cmd_bg_step({}).get("more"):
            break
        clock.t += 0.5
        time.sleep(0.002)
    status = bridge.compare_status()
    assert status["stage"] == "Match with the original: 60 → 75 / 100", status
    # The worker's comparison has the bass 3 dB too loud and nothing else: the bass parts go down.
    assert {r["name"]: r["change_db"] for r in status["applied"]["faders"]} == {"Bass": -3.0, "Sub": -3.0}
    assert balance_steps > 3 and status["balanced"] is True
    reply = bridge.cmd_reference_compare({"action": "undo", "job": JOB})
    assert reply["faders"] == 2 and {t: mixer.getTrackVolume(t) for t in built["inserts"]} == faders


def test_a_pro_l_2_on_the_bus_gets_gain_and_output_level_as_raw_db(bridge, native, project, built, monkeypatch):
    monkeypatch.setitem(bridge.TOOLS, "fl_fabfilter_set", bridge.TOOLS["fl_ping"])
    monkeypatch.setitem(bridge.TOOLS, "fl_fabfilter_set_raw", (fabfilter_raw,))
    picks = {"limiter": ({"name": "Pro-L 2", "load": "VST3/Pro-L 2", "stock": False}, "prol", "installed"),
             "eq": ({"name": "Fruity Parametric EQ 2", "load": "Fruity Parametric EQ 2", "stock": True}, "peq2",
                    "FL's own plugin")}
    monkeypatch.setattr(bridge, "pick_plugin", lambda role, need=None: picks[role])
    real_load = bridge._load_effect_safely

    def load(name, track, slot):
        if name != "VST3/Pro-L 2":
            return real_load(name, track, slot)
        project.insert(track).slots[slot] = _plugin_models.make_plugin("Pro-L 2")
    monkeypatch.setattr(bridge, "_load_effect_safely", load)
    before = snapshot(bridge, built)
    applied = bridge.apply_balance(JOB, load_result())
    lim = applied["limiter"]
    assert applied["plugins"]["limiter"]["plugin"] == "Pro-L 2" and lim["track"] == built["bus"]
    assert shown(lim["track"], lim["slot"], "Gain") == "%.2f dB" % lim["gain_db"]
    assert shown(lim["track"], lim["slot"], "Output Level") == "%.2f dB" % lim["ceiling_db"]
    assert not [w for w in applied["warnings"] if "limiter" in w]
    bridge.undo_balance()
    assert {k: v for k, v in snapshot(bridge, built).items() if k in before} == before
    _project.idle()     # a hosted plugin shows a change an idle cycle later
    assert shown(lim["track"], lim["slot"], "Gain") == "0.00 dB"
