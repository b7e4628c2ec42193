"""The dev host's render while the song plays, heard in what the plug-in
records off the master: a jump of the song position is heard at once (with
FL 2026's position taken on the next idle cycle too), pattern mode loops the
current pattern and song mode plays the playlist, muting or soloing a
playlist track is heard, and a knob, a fader, an insert's mute and a Serum 2
patch changed while it plays are heard within a second. Each take plays in
real time: short songs, pitches told apart by their Hann-windowed sines."""
import os
import time

import numpy as np
import pytest

import soundfile

from native_bridge import NativeBridgeHost
from test_render_effects import RATE, sine_db, write_wav

BAR = 384          # ticks; 2 s at 120 BPM
HEARD_S = 1.0      # a change is heard within this
FRAME_S = 0.05

SONG = r'''
import _project, channels, general, midi, mixer, patterns, playlist, plugins, transport
P = _project.PROJECT
transport.stop()
P.clips, P.channels, P.patterns = [], [], {1: _project.Pattern("Pattern 1")}
P.current_pattern = 1
P.track_muted.clear()
P.track_solo.clear()
if transport.getLoopMode() == 0:
    transport.setLoopMode()
general.processRECEvent(midi.REC_Tempo, 120000, midi.REC_Control)
for i in (1, 2, 3):
    mixer.muteTrack(i, 0)
    mixer.setTrackVolume(i, 0.8)
    P.inserts[i].slots[0] = None

def audio(sample, insert, bar, bars, track):
    P.channels.append(_project.Channel("Clip %d" % len(P.channels), _project.CT_AUDIO_CLIP, mixer_track=insert,
                                       sample=sample))
    P.clips.append(_project.Clip(len(P.channels) - 1, (bar - 1) * 384, bars * 384, track))
'''


def start(host, code):
    host.fl("(lambda scope: exec(%r, scope))(dict(globals()))" % (SONG + code))
    host.fl("(transport.setSongPos(0, 2), transport.start())")


def take(host, folder, actions, seconds):
    """Records the master for `seconds` while the song plays, running each
    (at, FL expression) that many seconds in; the samples and, per action,
    the seconds from the take's start when it was sent and when it returned."""
    path = os.path.join(folder, "take-%d.wav" % time.monotonic_ns())
    assert host.call("record_start", path, 60.0, 30.0, 1) is None
    t0 = time.monotonic()
    sent = []
    for at, expr in actions:
        while time.monotonic() - t0 < at:
            time.sleep(0.002)
        asked = time.monotonic() - t0
        host.fl(expr)
        sent.append((asked, time.monotonic() - t0))
    while time.monotonic() - t0 < seconds:
        time.sleep(0.01)
    host.call("record_stop")
    x, rate = soundfile.read(path)
    assert rate == RATE
    return x[:, 0], sent


def frames(x):
    n = int(FRAME_S * RATE)
    return [x[i:i + n] for i in range(0, len(x) - n + 1, n)]


def loudest(x, pitches):
    """Per 50 ms frame: which of the pitches sounds loudest."""
    return [max(pitches, key=lambda hz: sine_db(f, hz)) for f in frames(x)]


def part(x, start, end):
    return x[int(max(0.0, start) * RATE):int(end * RATE)]


def switched_at(x, old, new):
    """The start of the first frame where `new` is louder than `old` for good."""
    heard = loudest(x, (old, new))
    for k in range(len(heard)):
        if all(h == new for h in heard[k:]):
            return k * FRAME_S
    return None


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    folder = tmp_path_factory.mktemp("live")
    tones = {hz: str(folder / ("%d.wav" % hz)) for hz in (300, 400, 500, 700, 1000, 1800)}
    for hz, path in tones.items():
        write_wav(path, 0.25 * np.sin(2 * np.pi * hz * np.arange(int(16.0 * RATE)) / RATE))
    with NativeBridgeHost() as h:
        h.tones, h.folder = tones, str(folder)
        yield h


@pytest.mark.parametrize("next_cycle", [False, True], ids=["at once", "on the next idle cycle"])
def test_a_jump_while_playing_is_what_plays_next(host, next_cycle):
    # Bar 1 plays 300 Hz, bar 6 plays 1800 Hz.
    start(host, "audio(%r, 1, 1, 1, 1)\naudio(%r, 1, 6, 1, 2)\n" % (host.tones[300], host.tones[1800]))
    host.fl("setattr(transport, 'POSITION_ON_NEXT_CYCLE', %r)" % next_cycle)
    try:
        x, sent = take(host, host.folder, [(0.6, "transport.setSongPos(%d, 2)" % (5 * BAR))], 1.6)
    finally:
        host.fl("setattr(transport, 'POSITION_ON_NEXT_CYCLE', False)")
    (asked, returned), = sent
    at = switched_at(x, 300, 1800)
    assert at is not None and asked - 0.1 <= at <= returned + 0.2, (at, sent)
    assert loudest(part(x, 0.0, asked - 0.1), (300, 1800)).count(1800) == 0
    position = host.fl("transport.getSongPos(2)")
    assert 5 * BAR + 0.5 * 192 < position < 5 * BAR + 1.5 * 192  # about a second into bar 6


def onsets(x, hz, level_db=-30):
    """The starts of the stretches where the sine at hz sounds (50 ms frames),
    but for one that sounds from the take's start."""
    on = [sine_db(f, hz) > level_db for f in frames(x)]
    return [k * FRAME_S for k in range(1, len(on)) if on[k] and not on[k - 1]]


def test_pattern_mode_loops_the_pattern_and_song_mode_plays_the_song(host):
    # The playlist plays 500 Hz; pattern 1 (on no playlist track) a Sampler's
    # 1000 Hz for a quarter of its one bar.
    start(host, "audio(%r, 1, 1, 8, 1)\n" % host.tones[500] + r'''
P.channels.append(_project.Channel("Beep", _project.CT_SAMPLER, mixer_track=2, sample=%r))
P.patterns[1].notes[len(P.channels) - 1] = [_project.Note(60, 0, 96, velocity=0.78125)]
transport.setLoopMode()
''' % host.tones[1000])
    assert host.fl("transport.getLoopMode()") == 0
    x, _ = take(host, host.folder, [], 4.6)
    beeps = onsets(x, 1000)
    assert len(beeps) >= 2 and np.allclose(np.diff(beeps), 2.0, atol=FRAME_S + 0.001), beeps
    assert max(sine_db(f, 500) for f in frames(x)) < -60
    x, sent = take(host, host.folder, [(0.3, "(transport.setLoopMode(), transport.setSongPos(0, 2))")], 2.4)
    after = part(x, sent[0][1] + 0.1, 2.4)
    assert host.fl("transport.getLoopMode()") == 1
    assert min(sine_db(f, 500) for f in frames(after)) > -20
    assert max(sine_db(f, 1000) for f in frames(after)) < -60


def levels_before(x, sent, hz, seconds):
    """The sine's level over the 0.2 s before each action and before the end;
    actions 1.2 s apart, so each window starts within HEARD_S of the action
    before it returned."""
    ends = [asked for asked, _ in sent[1:]] + [seconds]
    for (asked, returned), end in zip(sent, ends):
        assert returned < end - 0.25 <= asked + HEARD_S, "FL's main thread answered too late to tell"
    return [sine_db(part(x, end - 0.25, end - 0.05), hz) for end in [sent[0][0]] + ends]


def test_muting_and_soloing_playlist_tracks_is_heard(host):
    start(host, "audio(%r, 1, 1, 8, 1)\naudio(%r, 2, 1, 8, 2)\n" % (host.tones[400], host.tones[700]))
    actions = [(0.5, "playlist.muteTrack(1)"),
               (1.7, "(playlist.muteTrack(1), playlist.soloTrack(1))"),
               (2.9, "playlist.soloTrack(1)")]
    x, sent = take(host, host.folder, actions, 4.1)
    low, high = levels_before(x, sent, 400, 4.1), levels_before(x, sent, 700, 4.1)
    heard = [(a > -30, b > -30) for a, b in zip(low, high)]
    assert heard == [(True, True), (False, True), (True, False), (True, True)], (low, high)


def test_a_knob_a_fader_and_a_mute_changed_while_playing(host):
    start(host, "audio(%r, 1, 1, 8, 1)\n_project.engine_set_slot(1, 0, 'Fruity Balance')\n" % host.tones[1000])
    volume = host.fl("[p.name for p in _project.PROJECT.inserts[1].slots[0].params].index('Volume')")
    actions = [(0.5, "plugins.setParamValue(0.68, %d, 1, 0)" % volume),            # shows -12.0 dB
               (1.7, "mixer.setTrackVolume(1, 0.8 * 10 ** (-6 / (20 * 2.89)))"),  # the fader at -6 dB
               (2.9, "mixer.muteTrack(1, 1)")]
    x, sent = take(host, host.folder, actions, 4.1)
    levels = levels_before(x, sent, 1000, 4.1)
    changes = [b - levels[0] for b in levels[1:]]
    assert changes[0] == pytest.approx(-12.0, abs=0.3) and changes[1] == pytest.approx(-18.0, abs=0.3)
    assert changes[2] < -90


# A3 held for eight bars on Serum 2's sub oscillator alone (channel 0; its Sub Octave 0.5 plays 220 Hz).
SERUM_A3 = r'''
import _plugin_models
serum = _plugin_models.make_plugin("Serum 2", True)
knobs = {p.name: p for p in serum.params if p.name}
for name, value in (("A Enable", 0.0), ("Sub Enable", 1.0), ("Sub Shape", 0.0), ("Sub Level", 1.0),
                    ("Sub Octave", 0.5), ("Filter 1 On", 0.0)):
    knobs[name].value = value
P.channels.append(_project.Channel("Serum", _project.CT_GEN_PLUG, plugin=serum, mixer_track=3))
P.patterns[1].notes[0] = [_project.Note(57, 0, 8 * 384, velocity=0.78125)]
P.clips.append(_project.Clip(0x5001, 0, 8 * 384, 5))
'''


def test_a_serum_2_patch_changed_while_playing(host):
    # One octave up while it plays.
    start(host, SERUM_A3)
    octave = host.fl("[p.name for p in _project.PROJECT.channels[0].plugin.params].index('Sub Octave')")
    x, sent = take(host, host.folder, [(0.6, "plugins.setParamValue(0.625, %d, 0, -1)" % octave)], 2.6)
    (asked, returned), = sent
    at = switched_at(x, 220, 440)
    assert at is not None and asked - 0.1 <= at <= returned + HEARD_S, (at, sent)
    assert loudest(part(x, 0.0, asked - 0.1), (220, 440)).count(440) == 0
