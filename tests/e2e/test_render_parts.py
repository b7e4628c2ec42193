"""What builds put in a project, heard in the dev host's export: Sampler
notes (note 60 is the sample's own pitch), Serum 2 notes played by the
stand-in with the channel's patch and bent by an automation clip of its
"Pitch Bend", an automation clip on an effect's parameter and one on the tempo, the reverb's decay, the delay's tempo-synced
time and the limiter's ceiling, judged by aubio and by the samples; and the
one play head: a jump while playing is where the render plays next."""
import math
import os
import struct
import subprocess
import time
import wave

import numpy as np
import pytest

from native_bridge import NativeBridgeHost
from test_render_laws import export, write_tone

RATE = 44100
BAR = 384  # ticks


def write_burst(path, seconds=0.01, level=0.8):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        rng = np.random.default_rng(1)
        x = (rng.uniform(-level, level, int(seconds * RATE)) * 32767).astype("<i2")
        w.writeframes(np.repeat(x, 2).tobytes())


SETUP = r'''
import _project, channels, mixer, plugins, general, midi
P = _project.PROJECT
P.clips, P.channels = [], []
general.processRECEvent(midi.REC_Tempo, 120000, midi.REC_Control)

def channel(name, kind, insert, sample="", plugin=None):
    P.channels.append(_project.Channel(name, kind, plugin=plugin, mixer_track=insert, sample=sample))
    return len(P.channels) - 1

def notes(ch, pattern, bar, rows):
    p = P.pattern(pattern)
    p.notes[ch] = [_project.Note(n, t, length, velocity=0.78125) for n, t, length in rows]
    P.clips.append(_project.Clip(0x5000 + pattern, (bar - 1) * 384, 384, 30 + pattern))

def audio(ch, tick, length, track):
    P.clips.append(_project.Clip(ch, tick, length, track))

def param(track, slot, name):
    return [p.name for p in P.inserts[track].slots[slot].params].index(name)

# Bars 1 and 2: a 440 Hz sample played by a Sampler on notes 60 and 72.
sampler = channel("Sampler", _project.CT_SAMPLER, 1, A440)
notes(sampler, 2, 1, [(60, 0, 384)])
notes(sampler, 3, 2, [(72, 0, 384)])
# Bar 3: Serum 2's sub oscillator alone plays A3 (220 Hz).
serum = _project.make_plugin("Serum 2", True)
shown = {p.name: p for p in serum.params if p.name}
for name, value in (("A Enable", 0.0), ("Sub Enable", 1.0), ("Sub Shape", 0.0), ("Sub Level", 1.0),
                    ("Sub Octave", 0.5), ("Filter 1 On", 0.0)):
    shown[name].value = value
synth = channel("Serum", _project.CT_GEN_PLUG, 2, plugin=serum)
notes(synth, 4, 3, [(57, 0, 384)])
# Bar 4: a tone through a Fruity Balance whose Volume an automation clip takes
# from 0 dB to -20 dB half-way through the bar.
_project.engine_set_slot(3, 0, "Fruity Balance")
audio(channel("Tone", _project.CT_AUDIO_CLIP, 3, TONE), 3 * 384, 384, 3)
# Bar 5: a burst into a Fruity Reeverb 2 with its dry signal off and a 2 s decay.
_project.engine_set_slot(4, 0, "Fruity Reeverb 2")
plugins.setParamValue(0.0, param(4, 0, "Dry"), 4, 0)
plugins.setParamValue(1.0, param(4, 0, "Wet"), 4, 0)
plugins.setParamValue((2.0 - 0.1) / 19.9, param(4, 0, "Decay"), 4, 0)
audio(channel("Burst", _project.CT_AUDIO_CLIP, 4, BURST), 4 * 384, 384, 4)
# Bar 6: a click into a Fruity Delay 3 at "1/4", wet only, no feedback.
_project.engine_set_slot(5, 0, "Fruity Delay 3")
delay = P.inserts[5].slots[0].params
delay[param(5, 0, "Time")].value = [t for t, _ in _plugin_models.DELAY_TIMES].index("1/4") / (len(_plugin_models.DELAY_TIMES) - 1)
for name, value in (("Feedback", 0.0), ("Dry", 0.0), ("Wet", 1.0)):
    delay[param(5, 0, name)].value = value
audio(channel("Echoed", _project.CT_AUDIO_CLIP, 5, BURST), 5 * 384, 384, 5)
# From bar 7 the tempo is 60 BPM: the click at bar 8 plays 4 s after bar 7.
audio(channel("Click", _project.CT_AUDIO_CLIP, 6, BURST), 7 * 384, 384, 6)
# Bar 8, beat 2 on: a tone at 0 dBFS into a Fruity Limiter with its ceiling at -6.0 dB.
_project.engine_set_slot(7, 0, "Fruity Limiter")
limiter = P.inserts[7].slots[0].params
limiter[param(7, 0, "Ceiling")].value = 19.0 / 25.0
audio(channel("Loud", _project.CT_AUDIO_CLIP, 7, LOUD), 7 * 384 + 96, 288, 7)
bend = [p.name for p in serum.params].index("Pitch Bend")
result = {"balance": mixer.getTrackPluginId(3, 0) + param(3, 0, "Volume") + midi.REC_Mixer_Plugin_First,
          "bend": channels.getRecEventId(synth, True) + midi.REC_Chan_Plugin_First + bend,
          "ceiling": plugins.getParamValueString(param(7, 0, "Ceiling"), 7, 0),
          "tempo": midi.REC_Tempo}
'''


def automate(host, event, points, tick, length):
    ch = host.call("automation_create", event)
    assert host.call("automation_points", ch, points) == len(points)
    host.fl("_project.PROJECT.clips.append(_project.Clip(%d, %d, %d, 20))" % (ch, tick, length))


@pytest.fixture(scope="module")
def render(tmp_path_factory):
    folder = tmp_path_factory.mktemp("parts")
    samples = {name: str(folder / (name + ".wav")) for name in ("A440", "TONE", "BURST", "LOUD")}
    write_tone(samples["TONE"], 0.5, 0.5, seconds=2.0)
    write_tone(samples["LOUD"], 1.0, 1.0, seconds=2.0)
    write_burst(samples["BURST"])
    with wave.open(samples["A440"], "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        t = np.arange(2 * RATE) / RATE
        w.writeframes((0.5 * np.sin(2 * np.pi * 440 * t) * 32767).astype("<i2").tobytes())
    with NativeBridgeHost() as host:
        code = "import _plugin_models\n" + "".join("%s = %r\n" % kv for kv in samples.items()) + SETUP
        ids = host.fl("(lambda scope: (exec(%r, scope), scope['result'])[1])(dict(globals()))" % code)
        # Volume 0.8 (0 dB) for two beats, then 0.6 (-20 dB).
        automate(host, ids["balance"], [[0, 0.8, 0], [1.99, 0.8, 0], [0.01, 0.6, 0], [2, 0.6, 0]], 3 * BAR, BAR)
        # Serum's pitch bend centred for two beats of bar 3, then all the way up (its range: 2 semitones).
        automate(host, ids["bend"], [[0, 0.5, 0], [1.99, 0.5, 0], [0.01, 1.0, 0], [2, 1.0, 0]], 2 * BAR, BAR)
        # 120 BPM (0.5) for 24 beats, then 60 BPM (0.0).
        automate(host, ids["tempo"], [[0, 0.5, 0], [23.99, 0.5, 0], [0.01, 0.0, 0], [12, 0.0, 0]], 0, 8 * BAR)
        wav = str(folder / "parts.wav")
        export(host, wav)
    audio, rate = read(wav)
    return wav, audio, ids


def read(path):
    with wave.open(path) as w:
        data = np.frombuffer(w.readframes(w.getnframes()), "<i2").reshape(-1, 2) / 32768.0
        return data, w.getframerate()


def part(audio, start, end):
    return audio[int(start * RATE):int(end * RATE)]


def rms_db(x):
    return 20 * np.log10(np.sqrt(np.mean(np.square(x))) + 1e-12)


def pitch(wav, start, end):
    """aubio's median pitch in Hz over a stretch of the file."""
    out = subprocess.run(["aubiopitch", "-i", wav, "-p", "yinfft"], capture_output=True, text=True,
                         check=True).stdout
    frames = np.array([[float(v) for v in line.split()] for line in out.splitlines() if line.strip()])
    inside = frames[(frames[:, 0] > start) & (frames[:, 0] < end) & (frames[:, 1] > 0)]
    return float(np.median(inside[:, 1]))


def cents(hz, want):
    return abs(1200 * math.log2(hz / want))


def test_sampler_notes_play_the_sample_at_its_pitch_and_an_octave_up(render):
    wav, _, _ = render
    assert cents(pitch(wav, 0.2, 1.8), 440) < 20
    assert cents(pitch(wav, 2.2, 3.8), 880) < 20


def test_serum_2_notes_played_by_the_stand_in_and_bent(render):
    wav, audio, _ = render
    assert rms_db(part(audio, 4.2, 5.8)) > -40
    assert cents(pitch(wav, 4.3, 4.9), 220) < 50
    # An automation clip on the channel plugin's "Pitch Bend": 2 semitones up from beat 3.
    assert cents(pitch(wav, 5.15, 5.8), 220 * 2 ** (2 / 12)) < 50


def test_an_automation_clip_moves_the_balance_volume(render):
    _, audio, _ = render
    first, second = rms_db(part(audio, 6.2, 6.9)), rms_db(part(audio, 7.1, 7.8))
    assert second - first == pytest.approx(-20.0, abs=0.5)


def test_the_reverb_tail_falls_60_db_in_its_decay(render):
    _, audio, _ = render
    # The tail's level in 20 ms steps, its slope fitted from 0.15 s to 0.9 s.
    times = np.arange(8.15, 8.9, 0.02)
    levels = [rms_db(part(audio, t, t + 0.02)) for t in times]
    slope = np.polyfit(times, levels, 1)[0]
    assert -60.0 / slope == pytest.approx(2.0, rel=0.2), slope
    assert rms_db(part(audio, 8.0, 8.01)) < levels[0]  # the dry burst is not in it


def test_the_delay_echoes_a_quarter_note_later(render):
    _, audio, _ = render
    bar6 = part(audio, 10.0, 11.0).mean(axis=1)
    envelope = np.abs(bar6)
    first = np.argmax(envelope > 0.1) / RATE
    assert first == pytest.approx(0.5, abs=0.005)


def test_the_tempo_automation_moves_what_follows(render):
    wav, audio, _ = render
    with wave.open(wav) as w:
        # Bars 1-7 at 120 BPM (14 s; the tempo falls at bar 7), bar 8 at 60 BPM (4 s).
        assert w.getnframes() / RATE == pytest.approx(12 + 4 + 4, abs=0.05)
    click = part(audio, 15.0, 17.0).mean(axis=1)
    assert np.argmax(np.abs(click) > 0.1) / RATE + 15.0 == pytest.approx(16.0, abs=0.005)


def test_the_limiter_holds_its_ceiling(render):
    _, audio, ids = render
    assert ids["ceiling"] == "-6.0 dB"
    loud = part(audio, 17.5, 19.5)
    assert np.max(np.abs(loud)) <= 10 ** (-6 / 20) + 0.002
    assert rms_db(loud) > -12


def test_one_play_head_for_the_transport_and_the_render():
    with NativeBridgeHost() as host:
        host.fl("exec('P = _project.PROJECT\\nP.clips = [c for c in P.clips if c.item == 0 and c.pos < 384 * 8]')")
        far = 16 * BAR
        host.fl("_project.PROJECT.clips.append(_project.Clip(0, %d, 384, 1))" % far)
        host.fl("exec('if transport.getLoopMode() == 0: transport.setLoopMode()')")
        host.fl("transport.setSongPos(%d, 2)" % (12 * BAR))
        host.fl("transport.start()")
        time.sleep(0.5)
        host.fl("mixer.getTrackPeaks(1, 2)")
        time.sleep(0.5)
        assert host.fl("mixer.getTrackPeaks(1, 2)") == 0.0  # nothing plays on insert 1 in bars 13-16
        before = host.fl("transport.getSongPos(2)")
        assert 12 * BAR + 100 < before < 12 * BAR + 300  # about 1 s in at 140 BPM
        host.fl("transport.setSongPos(%d, 2)" % far)
        time.sleep(0.5)
        assert host.fl("mixer.getTrackPeaks(1, 2)") > 0.1  # the kick at bar 17 plays now
        after = host.fl("transport.getSongPos(2)")
        assert far + 60 < after < far + 200
        host.fl("transport.stop()")
