"""The simulated FL modules over the one project model."""

import pytest

import bridge_loader  # noqa: F401  (puts the simulated FL modules on the path)
import _project
import channels
import general
import mixer
import patterns
import plugins
import transport


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock():
    c = Clock()
    _project.reset(clock=c)
    return c


def test_transport_runs_on_the_clock(clock):
    p = _project.PROJECT
    p.tempo = 120.0                       # 2 beats per second
    transport.setSongPos(384, transport.SONGLENGTH_ABSTICKS)
    transport.start()
    clock.now += 1.5
    assert transport.isPlaying() == 1
    assert transport.getSongPos(transport.SONGLENGTH_ABSTICKS) == 384 + 3 * 96
    transport.start()                     # pauses where it is
    clock.now += 10
    assert transport.isPlaying() == 0
    assert transport.getSongPos(transport.SONGLENGTH_ABSTICKS) == 672
    transport.start()
    clock.now += 0.5
    transport.stop()                      # back to where playback started
    assert transport.getSongPos(transport.SONGLENGTH_ABSTICKS) == 672
    assert transport.getSongPos(transport.SONGLENGTH_S) == pytest.approx(672 / 96 / 2)


def test_changes_land_in_the_project_and_set_the_changed_flag(clock):
    assert general.getChangedFlag() == 0
    mixer.setTrackVolume(1, 1.4)
    assert mixer.getTrackVolume(1) == 1.0 and general.getChangedFlag() == 1
    mixer.setRouteTo(1, 5, True)
    assert mixer.getRouteSendActive(1, 5) == 1 and mixer.getRouteSendActive(1, 0) == 1
    mixer.setRouteTo(1, 0, False)
    assert mixer.getRouteSendActive(1, 0) == 0
    assert mixer.getCurrentTempo() == 140000
    general.saveUndo("PlivetFL notes", 0)
    assert _project.PROJECT.undo == ["PlivetFL notes"]


def test_channel_indexes_follow_the_filter(clock):
    p = _project.PROJECT
    p.channels[0].group = "Drums"
    p.channel_filter = "Drums"
    assert channels.channelCount() == 1 and channels.channelCount(True) == 5
    assert channels.getChannelName(0) == "Kick"
    assert channels.getChannelName(1, True) == "Bass"
    with pytest.raises(TypeError):
        channels.getChannelName(1)
    channels.selectOneChannel(1, True)
    assert channels.selectedChannel(True) == -1      # the selection is filtered out
    assert channels.selectedChannel(indexGlobal=True, canBeNone=True) == -1
    p.channel_filter = "All"
    assert channels.selectedChannel() == 1


def test_plugin_parameters_show_their_display_texts(clock):
    assert plugins.isValid(3, -1) == 1 and plugins.isValid(0, -1) == 0
    assert plugins.isValid(0, 0) == 1 and plugins.isValid(0, 3) == 0
    assert plugins.getPluginName(0, 0) == "Fruity Limiter"
    assert plugins.getPluginName(0, 1) == "PlivetFL MCP Bridge"
    assert plugins.getParamName(1, 3) == "Cutoff"
    assert plugins.getParamValueString(1, 3) == "20000 Hz"
    plugins.setParamValue(0.5, 1, 3)
    assert plugins.getParamValueString(1, 3) == "632 Hz"
    plugins.setParamValue(0.5, 2, 0, 0)
    assert plugins.getParamValueString(2, 0, 0) == "Compress"
    with pytest.raises(TypeError):
        plugins.getParamName(9, 0, 0)


def test_patterns(clock):
    p = _project.PROJECT
    p.pattern(1).notes[0] = [_project.Note(60, 0, 96)]
    patterns.findFirstNextEmptyPat(2)
    assert patterns.patternNumber() == 2 and patterns.patternCount() == 2
    patterns.jumpToPattern(1)
    p.pattern(1).notes[0].append(_project.Note(62, 1500, 96))
    assert patterns.getPatternLength(1) == 20        # notes up to tick 1596 need 5 bars
    with pytest.raises(TypeError):
        patterns.jumpToPattern(1000)


def test_reset_gives_every_module_the_fresh_project(clock):
    mixer.setTrackName(5, "Vox")
    _project.reset()
    assert mixer.getTrackName(5) == "Insert 5" and general.getChangedFlag() == 0
