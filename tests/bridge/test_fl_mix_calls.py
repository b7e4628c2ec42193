"""The simulated FL's mixing calls with FL's conventions: stereo separation,
send levels on existing routes only (and an FL without the send-level calls),
dB readings of faders and channel volumes, the routing refresh, markers, the
tempo's record event, and the REC event ids that automation clips drive."""
import importlib
import math
import os

import pytest

import bridge_loader  # noqa: F401  (puts the simulated FL modules on the path)
import _audio
import _plugin_models
import _project
import arrangement
import channels
import general
import midi
import mixer


@pytest.fixture
def project():
    return _project.reset()


def test_separation_and_send_levels(project):
    mixer.setTrackStereoSep(3, -1.5)
    assert mixer.getTrackStereoSep(3) == -1.0
    # A new route sends at 0 dB (0.8); FL sets the level of a route only where one exists.
    assert mixer.getRouteToLevel(3, 0) == 0.8
    mixer.setRouteToLevel(3, 9, 0.5)
    assert mixer.getRouteSendActive(3, 9) == 0 and mixer.getRouteToLevel(3, 9) == 0.0
    mixer.setRouteTo(3, 9, True)
    mixer.setRouteToLevel(3, 9, 0.8 * 10 ** (-12 / (20 * 2.89)))
    assert 20 * math.log10(_audio.fader_gain(mixer.getRouteToLevel(3, 9))) == pytest.approx(-12.0, abs=0.01)
    mixer.afterRoutingChanged()
    assert project.routing_refreshes == 1


def test_an_fl_without_send_levels(monkeypatch):
    monkeypatch.setenv("PLIVETFL_FL_NO_SEND_LEVELS", "1")
    try:
        old = importlib.reload(mixer)
        assert not hasattr(old, "setRouteToLevel") and not hasattr(old, "getRouteToLevel")
        assert hasattr(old, "setRouteTo")
    finally:
        monkeypatch.delenv("PLIVETFL_FL_NO_SEND_LEVELS")
        importlib.reload(mixer)
    assert hasattr(mixer, "setRouteToLevel")


@pytest.mark.parametrize("volume, db", [(0.8, 0.0), (1.0, 5.6), (0.4, 20 * 2.889 * math.log10(0.5)), (0.0, -200.0)])
def test_fader_db_readings(project, volume, db):
    mixer.setTrackVolume(2, volume)
    assert mixer.getTrackVolume(2, 1) == pytest.approx(db, abs=0.02)


@pytest.mark.parametrize("volume, db", [(0.78125, 0.0), (0.78125 * 10 ** (-6 / (20 * 2.89)), -6.0), (0.0, -200.0)])
def test_channel_db_readings(project, volume, db):
    channels.setChannelVolume(0, volume)
    assert channels.getChannelVolume(0, 1) == pytest.approx(db, abs=0.02)
    assert channels.getChannelVolume(0) == pytest.approx(volume)


def test_tempo_record_event_and_markers(project):
    flags = midi.REC_Control | midi.REC_UpdateControl
    assert general.processRECEvent(midi.REC_Tempo, 93500, flags) == 93500
    assert project.tempo == 93.5 and mixer.getCurrentTempo() == 93500
    assert general.processRECEvent(midi.REC_Tempo, 0, midi.REC_GetValue) == 93500
    assert general.processRECEvent(midi.REC_Tempo, 1000000, flags) == 522000
    with pytest.raises(TypeError):
        general.processRECEvent(12345, 1, flags)
    arrangement.addAutoTimeMarker(8 * 384, "Drop")
    arrangement.addAutoTimeMarker(0, "Intro")
    assert [arrangement.getMarkerName(i) for i in range(3)] == ["Intro", "Drop", ""]
    with pytest.raises(TypeError):
        arrangement.addAutoTimeMarker(-1, "Before")


def test_rec_event_ids_of_automation_targets(project):
    mixer_event = mixer.getTrackPluginId(12, 3) + 7 + midi.REC_Mixer_Plugin_First
    channel_event = channels.getRecEventId(4, True) + midi.REC_Chan_Plugin_First + 21
    cases = [(midi.REC_Tempo, ("tempo",)), (mixer_event & 0xFFFFFFFF, ("mixer", 12, 3, 7)),
             (channel_event, ("channel", 4, 21)), (4 << 16, None)]
    for event, target in cases:
        assert _audio.rec_target(event) == target, hex(event)


def test_serum_2_has_the_names_the_build_sets():
    serum = _plugin_models.make_plugin("Serum 2", True)
    names = {p.name for p in serum.params}
    sub_sine = ["A Enable", "B Enable", "C Enable", "Noise Enable", "Sub Enable", "Sub Shape", "Sub Octave",
                "Sub Level", "Filter 1 On", "Filter 2 On", "Mono Toggle", "Env 1 Attack", "Env 1 Decay",
                "Env 1 Sustain", "Env 1 Release"]
    glide = ["Mono Toggle", "Legato", "Porta Time", "Porta Always", "Porta Scaled"]
    assert set(sub_sine + glide + ["Pitch Bend"]) <= names
    texts = {p.name: p for p in serum.params if p.name}
    # What each knob shows at its value comes from the stand-in's law (devhost/serum2).
    assert texts["Sub Shape"].display(0.0) == "Sine" and texts["Env 1 Sustain"].display(1.0) == "0.0 dB"
    assert texts["Env 1 Decay"].display(1.0) == "847 ms" and texts["Pitch Bend"].display(0.5) == "0.00"


def test_the_stock_effects_show_what_the_build_searches_for():
    delay = {p.name: p for p in _plugin_models.make_plugin("Fruity Delay 3").params}
    times = [delay["Time"].display(k / 256) for k in range(257)]
    assert {"1/16", "1/8", "1/8 dotted", "1/4", "1/4 dotted", "1/2"} <= set(times)
    assert [delay["Time"].label_values[delay["Time"].labels.index(t)] for t in ("1/8 dotted", "1/4 dotted")] == \
        [0.75, 1.5]
    assert {"Feedback", "Cutoff", "Dry", "Wet"} <= set(delay)
    reverb = {p.name for p in _plugin_models.make_plugin("Fruity Reeverb 2").params}
    assert {"Decay", "Size", "Dry", "Wet"} <= reverb
    balance = {p.name: p for p in _plugin_models.make_plugin("Fruity Balance").params}
    assert balance["Volume"].display(0.74) == "-6.0 dB" and balance["Balance"].display(0.5) == "0 %"
    eq = {p.name: p for p in _plugin_models.make_plugin("Fruity Parametric EQ 2").params}
    assert [eq["Band %d type" % b].display() for b in (1, 4, 7)] == ["Low shelf", "Peaking", "High shelf"]
