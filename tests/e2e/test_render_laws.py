"""FL's export of the dev host renders the song: each bar of this project plays
one tone through one mixer setting, set the way the bridge sets it (by what
FL shows), and ffmpeg's meters on the exported WAV measure what the render
did with it: what shows -6.0 dB is 6 dB down, a -12 dB send is 12 dB down,
an EQ band cut at 1000 Hz takes the tone down by the band's level, a pan
hard right leaves the left side silent, and a separation of -1 folds a
one-sided tone into the middle."""
import math
import os
import re
import struct
import subprocess
import time
import wave

import pytest

from native_bridge import NativeBridgeHost

RATE, TONE_HZ, BPM = 44100, 1000.0, 120
BAR_S = 4 * 60 / BPM


def write_tone(path, left=0.5, right=0.5, seconds=BAR_S):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        frames = bytearray()
        for n in range(int(seconds * RATE)):
            v = math.sin(2 * math.pi * TONE_HZ * n / RATE)
            frames += struct.pack("<hh", int(32767 * left * v), int(32767 * right * v))
        w.writeframes(bytes(frames))


# Runs in FL's Python: helpers that set a knob the way the bridge does, by
# what FL shows.
HELPERS = r'''
import re
import _project, mixer, plugins, general
P = _project.PROJECT

def by_text(track, slot, name, text):
    """The value that shows text: a label by its step, a number by bisection."""
    plugin = P.inserts[track].slots[slot]
    index = [p.name for p in plugin.params].index(name)
    param = plugin.params[index]
    shown = lambda v: (plugins.setParamValue(v, index, track, slot), plugins.getParamValueString(index, track, slot))[1]
    if plugin.lag:  # a hosted plugin shows it idle cycles later: its own law, at once
        shown = lambda v: (setattr(param, "value", v), param.display(v))[1]
    # "4.0:1", "-INF dB"; "-0.0 dB" is under 0.
    number = lambda t: float(re.match(r"[-+]?(\d+(\.\d*)?|inf)", t.strip(), re.I).group(0)) - 1e-9 * t.startswith("-")
    if param.labels:
        candidates = [k / (len(param.labels) - 1) for k in range(len(param.labels))]
    else:
        want, lo, hi = number(text), 0.0, 1.0
        for _ in range(40):
            mid = (lo + hi) / 2
            lo, hi = (mid, hi) if number(shown(mid)) < want else (lo, mid)
        candidates = [hi, lo]
    for v in candidates:
        if shown(v) == text:
            return v
    raise ValueError("%s never shows %s" % (name, text))

def fader_db(track, db):
    lo, hi = 0.0, 1.0
    for _ in range(40):
        mid = (lo + hi) / 2
        mixer.setTrackVolume(track, mid)
        lo, hi = (mid, hi) if mixer.getTrackVolume(track, 1) < db else (lo, mid)
    return mixer.getTrackVolume(track, 1)

def clip(sample, insert, bar):
    P.channels.append(_project.Channel("Tone %d" % insert, _project.CT_AUDIO_CLIP, mixer_track=insert, sample=sample))
    P.clips.append(_project.Clip(len(P.channels) - 1, (bar - 1) * 384, 384, insert))
'''

SETUP = HELPERS + r'''
P.clips, P.channels = [], []
general.processRECEvent(midi.REC_Tempo, 120000, midi.REC_Control)
for bar, insert in enumerate((1, 2, 3, 4, 5, 6, 7), 1):
    clip(TWO if insert != 6 else LEFT, insert, bar)
shown = {}
shown["fader"] = fader_db(2, -6.0)
# Insert 3 reaches the master only through insert 10, sent at -12 dB.
mixer.setRouteTo(3, 0, False)
mixer.setRouteTo(3, 10, True)
mixer.setRouteToLevel(3, 10, 0.8 * 10 ** (-12 / (20 * 2.89)))
_project.engine_set_slot(4, 0, "Fruity Parametric EQ 2")
by_text(4, 0, "Band 4 type", "Peaking")
by_text(4, 0, "Band 4 freq", "1000 Hz")
by_text(4, 0, "Band 4 level", "-12.0 dB")
mixer.setTrackPan(5, 1.0)
mixer.setTrackStereoSep(6, -1.0)
_project.engine_set_slot(7, 0, "Fruity Balance")
by_text(7, 0, "Volume", "-6.0 dB")
shown["send"] = 20 * 2.89 * math.log10(mixer.getRouteToLevel(3, 10) / 0.8)
mixer.afterRoutingChanged()
'''


def astats(path, start, end):
    """RMS dB per channel of the part of the file between start and end seconds."""
    out = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-i", path, "-af",
                          "atrim=start=%.3f:end=%.3f,astats=metadata=0" % (start, end), "-f", "null", "-"],
                         capture_output=True, text=True, timeout=60).stderr
    levels = {}
    for block in re.split(r"Channel: ", out)[1:3]:
        channel = int(block.split()[0])
        value = re.search(r"RMS level dB: (\S+)", block).group(1)
        levels[channel] = -200.0 if value == "-inf" else float(value)
    return levels[1], levels[2]


def loudness(path, start, end):
    out = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-i", path, "-af",
                          "atrim=start=%.3f:end=%.3f,ebur128" % (start, end), "-f", "null", "-"],
                         capture_output=True, text=True, timeout=60).stderr
    return float(re.search(r"I:\s+(-?[\d.]+) LUFS", out[out.rindex("Summary:"):]).group(1))


def export(host, path):
    assert host.call("export_audio", path, 3) == "scheduled"
    deadline = time.monotonic() + 120
    while host.call("export_status")[0] == "pending":
        assert time.monotonic() < deadline, "the export stayed pending"
        time.sleep(0.05)
    assert host.call("export_status")[0] == "done"


@pytest.fixture(scope="module")
def render(tmp_path_factory):
    folder = tmp_path_factory.mktemp("render")
    two, left = str(folder / "tone.wav"), str(folder / "left.wav")
    write_tone(two)
    write_tone(left, right=0.0)
    with NativeBridgeHost() as host:
        code = "import math, midi\nTWO, LEFT = %r, %r\n" % (two, left) + SETUP
        shown = host.fl("(lambda scope: (exec(%r, scope), scope['shown'])[1])(dict(globals()))" % code)
        wav = str(folder / "song.wav")
        export(host, wav)
    return wav, shown


def bar(n):
    return (n - 1) * BAR_S + 0.25, n * BAR_S - 0.25


def test_the_export_is_the_song_at_its_tempo(render):
    wav, _ = render
    with wave.open(wav) as w:
        assert abs(w.getnframes() / w.getframerate() - 7 * BAR_S) < 0.05
    plain = astats(wav, *bar(1))
    # A 0.5 sine through unity gain: -9.03 dB RMS on both sides.
    assert plain == pytest.approx((-9.03, -9.03), abs=0.1)


@pytest.mark.parametrize("name, number, want", [
    ("fader at -6.0 dB", 2, -6.0),
    ("send at -12 dB", 3, -12.0),
    ("EQ band at 1000 Hz cut by 12 dB", 4, -12.0),
    ("Fruity Balance showing -6.0 dB", 7, -6.0),
])
def test_levels_measured_as_shown(render, name, number, want):
    wav, shown = render
    plain, got = astats(wav, *bar(1)), astats(wav, *bar(number))
    for side in (0, 1):
        assert got[side] - plain[side] == pytest.approx(want, abs=0.25), (name, plain, got)
    assert loudness(wav, *bar(number)) - loudness(wav, *bar(1)) == pytest.approx(want, abs=0.3), name
    if number == 2:
        assert shown["fader"] == pytest.approx(-6.0, abs=0.01)
    if number == 3:
        assert shown["send"] == pytest.approx(-12.0, abs=0.01)


def test_pan_and_stereo_separation(render):
    wav, _ = render
    plain = astats(wav, *bar(1))
    left, right = astats(wav, *bar(5))
    assert left < -90 and right == pytest.approx(plain[1], abs=0.1)
    # A tone on the left alone, folded to mono: half of it on each side.
    folded = astats(wav, *bar(6))
    assert folded[0] == pytest.approx(plain[0] - 6.02, abs=0.1)
    assert folded[1] == pytest.approx(folded[0], abs=0.05)
