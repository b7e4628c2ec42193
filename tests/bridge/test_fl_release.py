"""The bridge on FL Studio 2025 (API 38) and 2026 (API 45): the functions it
checks for, the song position FL 2026 takes on its next idle cycle, FL's own
ilmcp module in the session's __main__, and notes at the project's PPQ."""
import json
import os
import sys

import pytest

import _plugin_database
import _project
import _release
import general
import patterns
import transport
from conftest import command


@pytest.fixture(params=[25, 26])
def release(request, bridge):
    _release.use(request.param)
    yield request.param
    _release.use(25)


@pytest.fixture
def fl2026(bridge):
    _release.use(26)
    yield
    _release.use(25)


@pytest.fixture
def database(native):
    native.fl_shared = native.root
    _plugin_database.write_database(native.root)


def ok(reply):
    assert reply["ok"], reply.get("error")
    return reply["result"]


def test_each_release_has_its_api(bridge, release):
    newer = release == 26
    assert general.getVersion() == (45 if newer else 38)
    for module_name, functions in bridge.FL_API_SINCE_45.items():
        module = __import__(module_name)
        for name in functions:
            assert hasattr(module, name) == newer, (module_name, name)
    # The sim adds no function the bridge does not know as API 45 only.
    assert {m: set(f) for m, f in _release.API_45_FUNCTIONS.items()} == \
        {m: set(f) for m, f in bridge.FL_API_SINCE_45.items()}
    own = getattr(sys.modules["__main__"], "ilmcp", None)
    assert (own is not None) == newer and "ilmcp" not in sys.modules
    assert (bridge._ilmcp() is own) if newer else isinstance(bridge._ilmcp(), bridge._CompatIlmcp)
    probe = ok(command(bridge, "probe"))["ilmcp"]
    if newer:
        assert probe == ["addChannel", "addEffect", "getBrowserNames", "removeChannel", "runPRScript"]
    else:
        assert probe.startswith("ModuleNotFoundError")


def test_new_pattern_length_and_no_naming_prompt(bridge, project, release):
    made = ok(command(bridge, "new_pattern", {"bars": 2}))
    assert made["pattern"] == 2 and project.prompts == []
    if release == 26:
        assert project.patterns[2].length_steps == 32 and "length_note" not in made
    else:
        assert project.patterns[2].length_steps == 0 and "cannot set" in made["length_note"]
    patterns.findFirstNextEmptyPat(0)         # FL's own call asks for a name
    assert project.prompts == ["Pattern name"] and patterns.patternNumber() == 3


def test_fl_call_reaches_an_api_45_function_only_where_fl_has_it(bridge, project, release):
    reply = command(bridge, "call", {"module": "patterns", "function": "setPatternLength",
                                     "args": [1, 8]})
    if release == 26:
        assert reply["ok"] and project.patterns[1].length_steps == 8
        assert patterns.getPatternLength(1) == 2
    else:
        assert "needs FL API 45 (FL Studio 2026)" in reply["error"]


def test_song_position_on_the_next_idle_cycle(bridge, project, release):
    first = bridge.cmd_transport({"action": "position", "bar": 3})
    if release == 26:
        assert first == {"done": False} and project.transport.position() == 0
        assert transport.getSongPos(transport.SONGLENGTH_ABSTICKS) == 0   # same cycle: not yet
        _project.idle()
        first = bridge.cmd_transport({"action": "position", "bar": 3, "_continue": True})
    assert first == {"playing": False, "recording": False, "bar": 3.0}
    assert project.transport.position() == 768


def test_a_later_position_replaces_one_not_yet_taken(bridge, project, fl2026):
    transport.setSongPos(384, transport.SONGLENGTH_ABSTICKS)
    transport.setSongPos(96, transport.SONGLENGTH_ABSTICKS)
    _project.idle()
    assert transport.getSongPos(transport.SONGLENGTH_ABSTICKS) == 96


@pytest.mark.parametrize("ppq", [96, 192])
def test_notes_at_the_project_ppq_through_either_module(bridge, database, project, native, rpc,
                                                        release, ppq):
    if release == 26:
        general.setRecPPQ(ppq)
    else:
        project.ppq = ppq                      # as a project file of that resolution opens
    project.channels[0].group = "Drums"
    project.channel_filter = "Drums"           # the bridge shows all channels first
    c = ok(command(bridge, "add_instrument", {"plugin": "Serum 2"}))["channel"]
    assert project.channels[c].plugin.name == "Serum 2"
    notes = [{"note": 60 + i, "time": i * 0.5, "length": 0.25} for i in range(4)]
    ok(command(bridge, "write_notes", {"channel": c, "pattern": 1, "notes": notes}))
    beat = ppq
    assert [(n.time, n.length) for n in project.patterns[1].notes[c]] == [
        (i * beat // 2, beat // 4) for i in range(4)]
    project.channel_filter = "Drums"
    counted = rpc.tool("fl_count_notes", {"channel": c, "pattern": 1})
    assert counted == (False, json.dumps({"fl_result": repr("PLIVETFL notes=4")}, indent=1))
    assert patterns.getPatternLength(1) == 4   # two beats of notes fill one bar


def test_fl_2026_rescales_notes_with_its_ppq(bridge, project, fl2026):
    project.pattern(1).notes[0] = [_project.Note(60, 96, 48)]
    general.setRecPPQ(192)
    assert general.getRecPPQ() == 192
    assert [(n.time, n.length) for n in project.patterns[1].notes[0]] == [(192, 96)]
    with pytest.raises(TypeError):
        general.setRecPPQ(5)


def test_fl_2026_loads_effects_and_channels_through_its_own_module(bridge, database, project, rpc,
                                                                   fl2026):
    own = sys.modules["__main__"].ilmcp
    assert "Fruity Balance.fst" in own.getBrowserNames("Plugin database/Installed/Effects/Fruity")
    deep = ok(command(bridge, "browser", {"path": "Plugin database", "recursive": 1}))
    assert os.path.join("Installed", "Generators", "VST3", "Serum 2.fst") in deep
    added = ok(command(bridge, "add_effect_named", {"track": 1, "plugin": "Fruity Balance"}))
    slot = added["slot"]
    assert project.inserts[1].slots[slot].name == "Fruity Balance"
    before = len(project.channels)
    ok(command(bridge, "add_channel", {"plugin": "3x Osc"}))
    assert len(project.channels) == before + 1 and project.channels[-1].plugin.name == "3x Osc"
    assert not rpc.tool("fl_remove_channel", {"channel": before})[0]
    assert len(project.channels) == before
    with pytest.raises(TypeError, match="not found in the plugin database"):
        own.addChannel("Serum 3")


def test_fl_2026_functions_work_on_the_project(bridge, project, fl2026):
    import channels
    import device
    import mixer
    import playlist
    import ui
    project.channels[3].group = "Synths"
    project.channel_filter = "Synths"          # group index 0 is the Synth channel (global 3)
    project.clips.append(_project.Clip(0x5000 + 1, 0, 384, 9))
    project.pattern(1).notes[0] = [_project.Note(60, 0, 96)]
    cases = [
        (lambda: (channels.setSwing(0, 1.7), channels.getSwing(3, True))[1], 1.0),
        (lambda: (channels.fillEachNSteps(0, 4),
                  [n.time for n in project.patterns[1].notes[3]])[1], [0, 96, 192, 288]),
        (lambda: (general.setNumerator(3), general.setDenominator(8),
                  (project.numerator, project.denominator))[2], (3, 8)),
        (lambda: (mixer.setPluginMuteState(0, 0, 1), mixer.getPluginMuteState(0, 0))[1], 1),
        (lambda: (mixer.setCurrentTempo(128500, True), mixer.getCurrentTempo())[1], 128500),
        (lambda: (patterns.incrementPatternLength(1, 16), project.patterns[1].length_steps)[1], 32),
        (lambda: (patterns.duplicatePatternData(1), patterns.patternNumber(),
                  len(project.patterns[2].notes[3]))[1:], (2, 4)),
        (lambda: (patterns.movePattern(1, 5), project.clips[-1].item,
                  project.patterns[5].length_steps)[1:], (0x5000 + 5, 32)),
        (lambda: (patterns.clearPattern(2), project.patterns[2].is_empty())[1], True),
        (lambda: (playlist.selectTool(3), project.playlist_tool)[1], 3),
        (lambda: (ui.showPicker(), project.prompts)[1], ["Picker"]),
    ]
    for i, (call, expect) in enumerate(cases):
        assert call() == expect, i
    refused = [(lambda: channels.rerollLoopStarterLoop(0), "not a Loop Starter"),
               (lambda: patterns.setLoopStarterRootNote(1, 60), "not a Loop Starter"),
               (lambda: device.flrMidiCC(0, 1, 64), "no MIDI device"),
               (lambda: general.setDenominator(5), "denominator"),
               (lambda: mixer.setCurrentTempo(900), "tempo out of range"),
               (lambda: mixer.getPluginMuteState(0, 7), "holds no plugin"),
               (lambda: patterns.setPatternLength(1, 0), "at least one step")]
    for call, text in refused:
        with pytest.raises(TypeError, match=text):
            call()
