"""Organise's roles and colours, the space plan and the ear candy amount."""

import pytest

import _project
import channels
import mixer
import patterns
import playlist
import plugins


@pytest.mark.parametrize("name, role", [
    ("BA - Night Drive", "bass"),       # the Serum prefix, without any bass word
    ("LD- Shine", "lead"),
    ("Sub Drop FX", "fx"),              # the fx row comes before bass
    ("Big Kick", "kick"),
    ("Hall Verb", "sends"),
    ("Sidechain Pump", "automation"),
    ("Warm Rhodes", "pads"),
    ("snr_03", "snare"),                # by the sample type of the name
    ("Untitled thing", None),
])
def test_role_of_name(bridge, name, role):
    assert bridge.role_of_name(name) == role


def kick_project():
    p = _project.PROJECT
    p.channels = [_project.Channel(n, mixer_track=t) for n, t in
                  (("Kick A", 3), ("Kick B", 3), ("Kick C", 3), ("Snare", 2), ("BA - Night Drive", 4))]
    p.clips = []
    for i in range(1, len(p.inserts) - 1):
        p.inserts[i].name, p.inserts[i].routes, p.inserts[i].slots = "Insert %d" % i, {0: 1.0}, [None] * 10
    for i in (2, 3):
        mixer.setRouteTo(i, 9, True)
    p.patterns = {1: _project.Pattern("Pattern 1"), 2: _project.Pattern("Pad chords")}
    return p


def test_organise_finds_channel_fed_inserts_and_sends_fed_by_inserts(bridge):
    kick_project()
    plan = bridge.organise_plan()
    assert plan["mixer"]["3"] == {"name": "Insert 3", "role": "kick", "bus": False}
    assert plan["mixer"]["2"]["role"] == "snare"
    assert plan["mixer"]["9"] == {"name": "Insert 9", "role": "sends", "bus": False}
    # default-named inserts nothing feeds or reaches are not the project's: neither listed nor unclassified
    assert sorted(int(i) for i in plan["mixer"]) == [0, 2, 3, 4, 9] and plan["unclassified"] == []
    assert plan["mixer"]["0"]["role"] == "master"
    assert plan["channels"]["4"]["role"] == "bass"
    assert plan["patterns"]["2"]["role"] == "pads"


def test_an_insert_fed_only_by_inserts_that_skip_the_master_is_a_bus(bridge):
    kick_project()
    for i in (2, 3):
        mixer.setRouteTo(i, 0, False)
    entry = bridge.organise_plan()["mixer"]["9"]
    assert entry["bus"] is True and entry["role"] in ("kick", "snare")


def test_dry_run_changes_nothing_and_a_run_colours(bridge, native):
    p = kick_project()
    mixer.setRouteTo(2, 0, False)
    mixer.setRouteTo(3, 0, False)
    dry = bridge.cmd_organise({"dry_run": True})
    assert dry["colored"] == 0 and dry["dry_run"] is True
    assert dry["channels"]["0"]["color"] == "#E0453A"
    assert all(c.color == 0 for c in p.channels) and "PlivetFL organise" not in p.undo
    done = bridge.cmd_organise({})
    assert "PlivetFL organise" in p.undo
    assert channels.getChannelColor(0, True) == 0xE0453A
    assert mixer.getTrackColor(3) == 0xE0453A
    assert patterns.getPatternColor(2) == 0x3A7BE0
    bus = done["mixer"]["9"]
    assert bus["bus"] and mixer.getTrackColor(9) == int(bus["color"][1:], 16)
    assert mixer.getTrackColor(9) == bridge.profile_color(bus["role"], True) != bridge.profile_color(bus["role"])
    colored = [e for part in ("channels", "mixer", "patterns", "playlist") for e in done[part].values()
               if "color" in e]
    assert done["colored"] == len(colored)


def test_organise_only_and_its_check(bridge):
    kick_project()
    plan = bridge.cmd_organise({"dry_run": True, "only": ["mixer"]})
    assert "channels" not in plan and "mixer" in plan
    assert all(u["kind"] == "insert" for u in plan["unclassified"])
    with pytest.raises(ValueError, match="only must be a list of channels, mixer, playlist, patterns"):
        bridge.cmd_organise({"only": "mixer"})


def test_playlist_tracks_take_their_clips_majority(bridge, native):
    kick_project()
    native_mod = __import__("sys").modules["plivetfl_native"]
    for track, item in ((5, 0), (5, 1), (5, 3), (6, 0x5000 + 2)):
        native_mod.playlist_add(item, 0, 384, track)
    plan = bridge.organise_plan(["playlist"])
    assert plan["playlist"]["5"]["role"] == "kick"
    assert plan["playlist"]["6"]["role"] == "pads"
    bridge.cmd_organise({"only": ["playlist"]})
    assert playlist.getTrackColor(5) == 0xE0453A


# --- space -------------------------------------------------------------------------

def space_recipe(**parts):
    return {"space": {"reverb": {"decay_s": 2.0}, "delay": {"time": "3/16", "feedback": 0.9}, "parts": parts}}


PARTS = [{"kind": "drum", "part": "kick", "name": "Kick"}, {"kind": "synth", "stem": "bass", "name": "Bass"},
         {"kind": "synth", "stem": "other", "name": "Lead"}, {"kind": "synth", "stem": "bass", "sine": True,
                                                                "name": "Sub"}]


@pytest.mark.parametrize("part, measured, want", [
    (0, {"width": "wide", "reverb_send": 0.4}, {"sep": -1.0, "reverb_db": None}),
    (1, {"width": "wide", "reverb_send": 0.5}, {"sep": -0.5, "reverb_db": round(-24 + 18 * 0.15, 1)}),
    (1, {"width": "narrow"}, {"sep": -1.0}),
    (2, {"pan": 0.05, "width": "wide"}, {"pan": 0.0, "sep": 0.25}),
    (2, {"pan": 0.95}, {"pan": 0.8}),
    (2, {"pan": -0.3, "reverb_send": 0.05}, {"pan": -0.3, "reverb_db": None}),
    (2, {"reverb_send": 0.5, "delay_send": 0.5, "delay_time": "3/16"}, {"reverb_db": -15.0, "delay_db": -14.0}),
    (2, {"delay_send": 0.5, "delay_time": "1/8"}, {"delay_db": None}),
])
def test_space_rows(bridge, part, measured, want):
    key = PARTS[part].get("part") or PARTS[part]["stem"]
    plan = bridge.space_plan(space_recipe(**{key: measured}), PARTS)
    row = next(r for r in plan["parts"] if r["part"] == part)
    assert {k: row[k] for k in want} == want
    assert all(r["name"] != "Sub" for r in plan["parts"]), "the sine sub stays mono and dry"


def test_space_plan_reverb_size_delay_and_absent_measurements(bridge):
    assert bridge.space_plan({}, PARTS) is None
    assert bridge.space_plan(space_recipe(vocals={"pan": 0.3}), PARTS) is None
    for decay, size in ((3.0, 100), (0.0, 25), (1.0, 50)):
        recipe = space_recipe(other={"reverb_send": 0.5})
        recipe["space"]["reverb"]["decay_s"] = decay
        assert bridge.space_plan(recipe, PARTS)["reverb"]["size_pct"] == size
    plan = bridge.space_plan(space_recipe(other={"delay_send": 2.0, "delay_time": "3/16"}), PARTS)
    assert plan["delay"] == {"time": "3/16", "beats": 0.75, "feedback": 0.8}
    assert plan["parts"][0]["delay_db"] == -8.0
    drums = bridge.space_plan(space_recipe(drums={"pan": 0.4}), PARTS)
    assert [r["name"] for r in drums["parts"]] == ["Kick"]


@pytest.mark.parametrize("db, value", [(-90.0, 0.0), (-120.0, 0.0), (0.0, 0.8), (10.0, 1.0)])
def test_send_level(bridge, db, value):
    assert bridge._send_level(db) == pytest.approx(value)


def test_send_level_follows_the_fader_law(bridge):
    assert bridge._send_level(-12.0) == pytest.approx(0.8 * 10 ** (-12 / (20 * 2.89)))


def test_space_choice_accepts_a_dotted_eighth_for_three_sixteenths(bridge, monkeypatch):
    texts = ["1/16", "1/8", "1/8 dotted", "1/4"]
    state = {"v": 0.0}
    monkeypatch.setattr(bridge, "_p_count", lambda t, s: 1)
    monkeypatch.setattr(bridge, "_p_name", lambda p, t, s: "Time")
    monkeypatch.setattr(bridge, "_p_value", lambda p, t, s: state["v"])
    monkeypatch.setattr(bridge, "_p_set", lambda p, t, s, v: state.update(v=v))
    monkeypatch.setattr(bridge, "_p_text", lambda p, t, s: texts[min(3, int(state["v"] * 4))])
    shown = bridge._space_choice(1, 0, lambda n: n == "time", bridge.DELAY_TEXTS["3/16"])
    assert shown == "1/8 dotted" and 0.5 <= state["v"] < 0.75
    state["v"] = 0.1
    assert bridge._space_choice(1, 0, lambda n: n == "time", ["7/9"]) is None
    assert state["v"] == 0.1, "a failed search puts the value back"


# --- ear candy amount ----------------------------------------------------------------

@pytest.mark.parametrize("value, mode, want", [
    (None, "recreate", "off"), (None, "similar", "medium"), ("auto", "similar", "medium"),
    (True, "recreate", "medium"), ("on", None, "medium"), ("enhance", None, "medium"),
    (False, None, "off"), ("", None, "off"), ("no", None, "off"), ("HIGH", None, "high"),
])
def test_ear_candy_amount(bridge, value, mode, want):
    assert bridge.ear_candy_amount(value, mode) == want


def test_ear_candy_amount_refuses_others(bridge):
    with pytest.raises(ValueError, match=r"ear_candy must be one of \['off', 'low', 'medium', 'high', 'enhance'\]"):
        bridge.ear_candy_amount("loud")


def test_build_space_sets_pan_width_and_the_two_send_buses(bridge, native):
    import _plugin_database
    native.fl_shared = native.root
    _plugin_database.write_database(native.root)
    kick_project()
    st = bridge._build()
    st.update(job="j", state="running", warnings=[], inserts=[20, 21], bus=22, group_buses={}, parts={})
    for t in (20, 21):
        mixer.setRouteTo(t, 0, False)
        mixer.setRouteTo(t, 22, True)
    plan = bridge.space_plan(space_recipe(other={"pan": -0.4, "width": "wide", "reverb_send": 0.5,
                                                 "delay_send": 0.5, "delay_time": "3/16"},
                                          kick={"pan": 0.3, "width": "wide", "reverb_send": 0.9}),
                             [PARTS[0], PARTS[2]])
    result = bridge.build_space(dict(plan, bpm=120.0), {}, bridge._build_warn)
    assert result["parts"] == 2
    assert mixer.getTrackPan(21) == pytest.approx(-0.4) and mixer.getTrackStereoSep(21) == pytest.approx(0.25)
    assert mixer.getTrackStereoSep(20) == pytest.approx(-1.0)
    reverb, delay = result["reverb"], result["delay"]
    assert mixer.getTrackName(reverb) == "PlivetFL Reverb" and mixer.getTrackName(delay) == "PlivetFL Delay"
    assert reverb not in (20, 21, 22) and delay not in (20, 21, 22, reverb)
    for ret in (reverb, delay):
        assert mixer.getRouteSendActive(ret, 22) and not mixer.getRouteSendActive(ret, 0)
    assert mixer.getRouteToLevel(21, reverb) == pytest.approx(bridge._send_level(-15.0))
    assert mixer.getRouteToLevel(21, delay) == pytest.approx(bridge._send_level(-14.0))
    assert not mixer.getRouteSendActive(20, reverb), "the kick carries no reverb"
    import plugins
    names = [plugins.getParamName(i, reverb, 0) for i in range(plugins.getParamCount(reverb, 0))]
    assert plugins.getParamValue(names.index("Dry"), reverb, 0) == 0.0
    decay = plugins.getParamValueString(names.index("Decay"), reverb, 0)
    assert bridge._same_text(decay, "2.00 sec"), decay
    dnames = [plugins.getParamName(i, delay, 0).lower() for i in range(plugins.getParamCount(delay, 0))]
    time_p = next(i for i, n in enumerate(dnames) if n.startswith("time") and "sync" not in n and "mode" not in n)
    shown = plugins.getParamValueString(time_p, delay, 0)
    assert "".join(shown.split()).lower() in {"".join(t.split()).lower() for t in bridge.DELAY_TEXTS["3/16"]}, shown
    assert st["warnings"] == []


def test_a_fabfilter_reverb_pick_gets_its_decay_through_the_extension(bridge, native, project, monkeypatch):
    import _plugin_models

    def load(name, track, slot):
        project.inserts[track].slots[slot] = _plugin_models.make_plugin(name)

    def fabfilter_set(args):
        return bridge.cmd_set_text_step({"index": args["track"], "slot": args["slot"], "values": args.get("values"),
                                         "_continue": args.get("_continue")})
    monkeypatch.setattr(bridge, "pick_plugin", lambda role, need=None: (
        {"name": "Pro-R 2", "stock": False}, "pror", "a FabFilter reverb is installed"))
    monkeypatch.setattr(bridge, "_load_effect_safely", load)
    monkeypatch.setitem(bridge.TOOLS, "fl_fabfilter_set", (fabfilter_set,))
    kick_project()
    st = bridge._build()
    st.update(job="j", state="running", warnings=[], inserts=[20, 21], bus=22, group_buses={}, parts={}, sub={})
    space = bridge.space_plan(space_recipe(other={"reverb_send": 0.5}), [PARTS[0], PARTS[2]])
    plan = {"bpm": 120.0, "space": space}
    turns = 0
    while not bridge._build_space_step(plan, {"op": "space"}, st):
        _project.idle()
        turns += 1
        assert turns < 500
    reverb = st["space"]["reverb"]
    assert st["space"]["plugins"]["reverb"] == {"plugin": "Pro-R 2", "load": True, "adapter": "pror",
                                                "reason": "a FabFilter reverb is installed"}
    names = [plugins.getParamName(p, reverb, 0) for p in range(plugins.getParamCount(reverb, 0))]
    shown = [plugins.getParamValueString(names.index(n), reverb, 0) for n in ("Space", "Mix")]
    assert shown == ["2.00 s", "100 %"] and st["warnings"] == [] and st["sub"]["ff"] == []
    # FL's own reverb when the pick is not a FabFilter one
    monkeypatch.setattr(bridge, "pick_plugin", lambda role, need=None: (
        {"name": "Some Reverb", "stock": False}, "other", "installed"))
    st.update(sub={}, inserts=[20, 21])
    assert bridge._build_space_step(plan, {"op": "space"}, st) is True
    assert st["space"]["plugins"]["reverb"]["plugin"] == "Fruity Reeverb 2"
