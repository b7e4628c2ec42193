"""What the dev host's audio thread plays: the project's audio clips, insert
faders, mutes and routes, and the transport, published to the host's
`_devhost_audio` module. The audio thread renders from the last published
state and never takes Python's lock. Plug-in effects are not rendered.

Without the dev host (the bridge tests import these modules directly) there
is no audio engine: publishing does nothing and peak meters read the
`peak` each insert holds.
"""

import array
import math
import os
import wave

try:
    import _devhost_audio as _engine
except ImportError:
    _engine = None

# FL's fader: 0.8 is 0 dB, the top (1.0) is +5.6 dB.
FADER_UNITY = 0.8
FADER_EXPONENT = 5.6 / (20 * math.log10(1.0 / FADER_UNITY))
AUDIO_CLIP = 4
MASTER = 0

_STATE = {"signature": None, "samples": {}}


def fader_gain(volume):
    return 0.0 if volume <= 0 else (volume / FADER_UNITY) ** FADER_EXPONENT


def fader_db(volume):
    gain = fader_gain(volume)
    return -200.0 if gain <= 0 else 20 * math.log10(gain)


# A channel's volume knob: 0.78125 (FL's default) is 0 dB, on the fader's curve.
CHANNEL_UNITY = 0.78125


def channel_db(volume):
    return -200.0 if volume <= 0 else 20 * FADER_EXPONENT * math.log10(volume / CHANNEL_UNITY)


def available():
    return _engine is not None


def publish_transport(transport):
    if _engine is not None:
        _engine.set_transport(bool(transport.playing), transport.loop_mode == 1,
                              float(transport.position()), float(transport.project.tempo))


def read_wav(path):
    """(interleaved stereo float32 bytes, rate) of a PCM WAV file."""
    with wave.open(path, "rb") as w:
        channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
        raw = w.readframes(w.getnframes())
    if width == 2:
        ints, scale = array.array("h", raw), 32768.0
    elif width == 4:
        ints, scale = array.array("i", raw), 2147483648.0
    else:
        raise ValueError("only 16- and 32-bit PCM samples play here: " + path)
    values = [v / scale for v in ints]
    if channels == 1:
        values = [v for v in values for _ in (0, 1)]
    elif channels > 2:
        values = [v for i in range(0, len(values), channels) for v in values[i:i + 2]]
    return array.array("f", values).tobytes(), float(rate)


def _sample_key(path):
    try:
        stamp = os.stat(path)
    except OSError:
        return None
    key = "%s|%d|%d" % (path, stamp.st_mtime_ns, stamp.st_size)
    if key not in _STATE["samples"]:
        try:
            data, rate = read_wav(path)
        except Exception:
            return None
        _engine.set_sample(key, data, rate)
        _STATE["samples"][key] = path
    return key


def _insert_order(project, used):
    """Every used insert before the inserts it feeds, the master last."""
    feeds = {i: [t for t in project.inserts[i].routes if t != i and t in used] for i in used}
    waiting = {i: 0 for i in used}
    for i in used:
        for t in feeds[i]:
            waiting[t] += 1
    ready = sorted(i for i in used if waiting[i] == 0 and i != MASTER)
    order = []
    while ready:
        i = ready.pop(0)
        order.append(i)
        for t in feeds[i]:
            waiting[t] -= 1
            if waiting[t] == 0 and t != MASTER:
                ready.append(t)
    return order + [MASTER]


def _mix_signature(project):
    clips = tuple((c.item, c.pos, c.length, c.start) for c in project.clips)
    chans = tuple((c.kind, c.sample, c.mixer_track) for c in project.channels)
    inserts = tuple((i.volume, i.muted, tuple(sorted(i.routes.items()))) for i in project.inserts)
    return clips, chans, inserts


def sync(project):
    """Publishes the mix again when anything it plays has changed."""
    if _engine is None:
        return False
    signature = _mix_signature(project)
    if signature == _STATE["signature"]:
        return False
    clips = []
    for clip in project.clips:
        if not 0 <= clip.item < len(project.channels):
            continue
        channel = project.channels[clip.item]
        if channel.kind != AUDIO_CLIP or not channel.sample:
            continue
        key = _sample_key(channel.sample)
        if key is not None:
            clips.append((key, float(clip.pos), float(clip.length), float(max(clip.start, 0.0)),
                          int(channel.mixer_track)))
    used = set(range(len(project.inserts) - 1))
    inserts = []
    for index in _insert_order(project, used):
        insert = project.inserts[index]
        gain = 0.0 if insert.muted else fader_gain(insert.volume)
        inserts.append((index, gain, [(t, float(level)) for t, level in insert.routes.items()]))
    _engine.set_mix(clips, inserts)
    _STATE["signature"] = signature
    return True


def take_peaks(project, index):
    """(left, right) of an insert's peak meter since the last read."""
    project.insert(index)
    if _engine is None:
        peak = getattr(project.inserts[index], "peak", 0.0)
        return peak, peak
    return _engine.take_peaks(index)


# --- the demo song's sounds -----------------------------------------------

DEMO_RATE = 44100
DEMO_SOUNDS = 2     # part of the file names: changed sounds are written anew


def _write_wav(path, samples):
    data = array.array("h", (int(max(-1.0, min(1.0, s)) * 32767) for s in samples))
    tmp = path + ".tmp"
    with wave.open(tmp, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(DEMO_RATE)
        w.writeframes(data.tobytes())
    os.replace(tmp, path)


def _kick(seconds=0.3):
    # A short punch that falls from 180 to 70 Hz, clear of the sub below it.
    out, phase = [], 0.0
    for n in range(int(seconds * DEMO_RATE)):
        t = n / DEMO_RATE
        phase += 2 * math.pi * (70 + 110 * math.exp(-t * 40)) / DEMO_RATE
        out.append(0.5 * math.sin(phase) * math.exp(-t * 18))
    return out


def _bass_bar(tempo, hz, level, harmonics):
    """One bar of eighth notes of a tone of that pitch and harmonics."""
    beat = 60.0 / tempo
    note = beat / 2
    out = []
    for n in range(int(4 * beat * DEMO_RATE)):
        t = n / DEMO_RATE
        within = t % note
        env = min(1.0, within / 0.005) * min(1.0, (note - within) / 0.01)
        value = sum(math.sin(2 * math.pi * hz * k * t) / k for k in range(1, harmonics + 1))
        out.append(level * env * value)
    return out


def demo_samples(tempo):
    """Writes the demo song's kick, bass and sub WAVs once; their paths."""
    folder = os.path.join(os.environ.get("TMPDIR") or "/tmp", "plivetfl-demo")
    os.makedirs(folder, exist_ok=True)
    sounds = {"Kick.wav": lambda: _kick(), "Bass.wav": lambda: _bass_bar(tempo, 110.0, 0.11, 4),
              "Sub.wav": lambda: _bass_bar(tempo, 55.0, 0.2, 1)}
    paths = {}
    for name, make in sounds.items():
        path = os.path.join(folder, "%d v%d %s" % (int(tempo), DEMO_SOUNDS, name))
        if not os.path.exists(path):
            _write_wav(path, make())
        paths[name[:-4]] = path
    return paths
