"""What the dev host's render plays, published to its `_devhost_audio`
module: audio clips, Sampler notes (note 60 plays the sample at its own
pitch) and Serum 2 notes (rendered by the stand-in Serum 2 of devhost/serum2
with the channel's patch, each channel on a thread of its own) through their
channel's volume, pan and mute, on the playlist tracks that are heard (song
mode) or from the current pattern (pattern mode); the inserts' effect slots
(FL's stock effects and Pro-Q), faders, pans, stereo separation, mutes and
routes with their send levels; automation clips of plugin parameters and of
the tempo. The render reads the last published state and never takes
Python's lock; `sync` publishes again when the project changed.

Without the dev host (the bridge tests import these modules directly) there
is no audio engine: publishing does nothing and peak meters read the
`peak` each insert holds.
"""

import array
import hashlib
import math
import os
import threading
import time
import wave

try:
    import _devhost_audio as _engine
except ImportError:
    _engine = None

# FL's fader: 0.8 is 0 dB, the top (1.0) is +5.6 dB; sends and channel
# volumes (0.78125 is 0 dB) follow the same curve.
FADER_UNITY = 0.8
CHANNEL_UNITY = 0.78125
FADER_EXPONENT = 5.6 / (20 * math.log10(1.0 / FADER_UNITY))
CT_SAMPLER, CT_GEN_PLUG, AUDIO_CLIP, CT_AUTO_CLIP = 0, 2, 4, 5
MASTER = 0
PATTERN_BASE = 0x5000
PPQ = 96
SAMPLER_ROOT = 60
NOTE_FADE_S, CLIP_FADE_S = 0.005, 0.002
SERUM_TAIL_S = 2.0
SERUM_RATE = 44100
TEMPO_AUTO_RANGE = (60.0, 180.0)

_STATE = {"signature": None, "samples": {}, "serum": {}}


def fader_gain(volume, unity=FADER_UNITY):
    return 0.0 if volume <= 0 else (volume / unity) ** FADER_EXPONENT


def fader_db(volume):
    gain = fader_gain(volume)
    return -200.0 if gain <= 0 else 20 * math.log10(gain)


def channel_db(volume):
    gain = fader_gain(volume, CHANNEL_UNITY)
    return -200.0 if gain <= 0 else 20 * math.log10(gain)


def available():
    return _engine is not None


def position():
    return _engine.position()


def publish_transport(transport, ticks=None):
    """The play head to the render: where the transport is, or the ticks it jumps to."""
    if _engine is not None:
        at = transport.position() if ticks is None else ticks
        _engine.set_transport(bool(transport.playing), transport.loop_mode == 1, float(at))


def read_wav(path):
    """(interleaved stereo float32 bytes, rate) of a PCM or float WAV file."""
    with open(path, "rb") as f:
        head = f.read(36)
    if head[20:22] == b"\x03\x00":
        return _read_float_wav(path)
    with wave.open(path, "rb") as w:
        channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
        raw = w.readframes(w.getnframes())
    if width == 2:
        ints, scale = array.array("h", raw), 32768.0
    elif width == 4:
        ints, scale = array.array("i", raw), 2147483648.0
    elif width == 3:
        ints = array.array("i", (int.from_bytes(raw[i:i + 3], "little", signed=True)
                                 for i in range(0, len(raw) - 2, 3)))
        scale = 8388608.0
    else:
        raise ValueError("only 16-, 24- and 32-bit PCM samples play here: " + path)
    return _stereo([v / scale for v in ints], channels), float(rate)


def _stereo(values, channels):
    if channels == 1:
        values = [v for v in values for _ in (0, 1)]
    elif channels > 2:
        values = [v for i in range(0, len(values), channels) for v in values[i:i + 2]]
    return array.array("f", values).tobytes()


def _read_float_wav(path):
    """A 32-bit float WAV (what FL's recorder and the workers write)."""
    with open(path, "rb") as f:
        data = f.read()
    at, channels, rate, body = 12, 2, 44100, b""
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        chunk = data[at + 8:at + 8 + size]
        if kind == b"fmt ":
            channels, rate = int.from_bytes(chunk[2:4], "little"), int.from_bytes(chunk[4:8], "little")
        elif kind == b"data":
            body = chunk
        at += 8 + size + (size & 1)
    values = array.array("f")
    values.frombytes(body[:len(body) // 4 * 4])
    return _stereo(list(values), channels), float(rate)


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


# --- the effects the render plays, by the names their parameters show ------

FX_KINDS = {
    "Fruity Balance": (1, ["Volume", "Balance"]),
    "Fruity Parametric EQ 2": (2, [n % b for b in range(1, 8) for n in
                                   ("Band %d level", "Band %d freq", "Band %d width", "Band %d type")]
                               + ["Main level"]),
    "Fruity Reeverb 2": (3, ["Decay", "Size", "Pre-delay", "Dry", "Wet", "Low cut"]),
    "Fruity Delay 3": (4, ["Time", "Feedback", "Cutoff", "Dry", "Wet"]),
    "Fruity Limiter": (5, ["Gain", "Ceiling", "Threshold", "Ratio", "Mode"]),
    "Fruity Compressor": (6, ["Threshold", "Ratio", "Gain", "Attack", "Release"]),
}
_PROQ = (7, [n % b for b in range(1, 25) for n in ("Band %d Used", "Band %d Enabled", "Band %d Frequency",
                                                    "Band %d Gain", "Band %d Q", "Band %d Shape")]
         + ["Output Level"] + ["Band %d Slope" % b for b in range(1, 25)])
FX_KINDS.update({"Pro-Q 3": _PROQ, "Pro-Q 4": _PROQ})
LAW_CODES = {"lin": 0, "log": 1, "pow": 2}


def _law(param):
    """(value, lo, hi, law, labels, floor, label values) as the render takes a parameter."""
    if param.labels:
        return (param.value, 0.0, 1.0, 3, len(param.labels), False,
                [float(v) for v in getattr(param, "label_values", ())])
    return (param.value, float(param.lo), float(param.hi), LAW_CODES.get(param.curve, 0), 0,
            bool(param.floor), [])


def _effects(insert):
    out, where = [], {}
    for slot, plugin in enumerate(insert.slots):
        if plugin is None or plugin.name not in FX_KINDS:
            continue
        kind, names = FX_KINDS[plugin.name]
        by_name = {p.name: p for p in plugin.params}
        order = {id(by_name[n]): k for k, n in enumerate(names) if n in by_name}
        if len(order) < len(names):
            continue    # a table without what the render needs passes its input on
        out.append((slot, kind, [_law(by_name[n]) for n in names]))
        where[slot] = {i: order[id(p)] for i, p in enumerate(plugin.params) if id(p) in order}
    return out, where


# --- automation: REC event ids to what they drive ----------------------------

def rec_target(event):
    """("tempo",), ("mixer", track, slot, param) or ("channel", index, param) of a REC event id."""
    import midi
    event &= 0xFFFFFFFF
    if event == midi.REC_Tempo:
        return ("tempo",)
    if event >= midi.REC_Mixer_Plugin_First:
        x = (event - midi.REC_Mixer_Plugin_First) & 0xFFFFFFFF
        return ("mixer", (x >> 16) >> 6, (x >> 16) & 63, x & 0xFFFF)
    if event & 0xFFFF >= midi.REC_Chan_Plugin_First:
        return ("channel", event >> 16, (event & 0xFFFF) - midi.REC_Chan_Plugin_First)
    return None


def _envelope(channel):
    """The clip's points in absolute beats: (beat, value)."""
    beat, out = 0.0, []
    for delta, value, _tension in channel.automation_points:
        beat += max(0.0, float(delta))
        out.append((beat, min(1.0, max(0.0, float(value)))))
    return out


def _envelope_at(points, beat):
    if beat <= points[0][0]:
        return points[0][1]
    for (b0, v0), (b1, v1) in zip(points, points[1:]):
        if beat <= b1:
            return v1 if b1 <= b0 else v0 + (v1 - v0) * (beat - b0) / (b1 - b0)
    return points[-1][1]


def automation_lines(project):
    """{target: [(tick, normalised value)]}: each automation clip's envelope where
    the playlist plays it, held between its clips; before the first clip the
    parameter keeps its own value (None here)."""
    lines = {}
    for index, channel in enumerate(project.channels):
        if channel.kind != CT_AUTO_CLIP or channel.automation_target is None or not channel.automation_points:
            continue
        target = rec_target(channel.automation_target)
        points = _envelope(channel)
        clips = sorted((c for c in project.clips if c.item == index), key=lambda c: c.pos)
        if target is None or not clips:
            continue
        line = lines.setdefault(target, [])
        for clip in clips:
            skip = max(0.0, clip.start) / PPQ
            a, b = clip.pos, clip.pos + clip.length
            if line:
                line.append((a - 1e-6, line[-1][1]))    # held since the clip before
            line.append((a, _envelope_at(points, skip)))
            line += [(a + (beat - skip) * PPQ, v) for beat, v in points
                     if a < a + (beat - skip) * PPQ < b]
            line.append((b, _envelope_at(points, skip + clip.length / PPQ)))
    for line in lines.values():
        line.sort(key=lambda p: p[0])
    return lines


def tempo_points(lines):
    return [(t, TEMPO_AUTO_RANGE[0] + v * (TEMPO_AUTO_RANGE[1] - TEMPO_AUTO_RANGE[0]))
            for t, v in lines.get(("tempo",), [])]


# --- what each channel plays ------------------------------------------------

def track_heard(project, track):
    """A playlist track plays when it is not muted and no other track is solo."""
    solo = getattr(project, "track_solo", ())
    return track not in project.track_muted and (not solo or track in solo)


def _pattern_notes(project):
    """{channel: [(song tick, length ticks, note, velocity)]} of the playlist's pattern clips."""
    out = {}
    for clip in project.clips:
        if clip.item < PATTERN_BASE or clip.item - PATTERN_BASE not in project.patterns \
                or not track_heard(project, clip.track):
            continue
        pattern = project.patterns[clip.item - PATTERN_BASE]
        skip = max(0.0, clip.start)
        for channel, notes in pattern.notes.items():
            for n in notes:
                if skip <= n.time < skip + clip.length:
                    at = clip.pos + n.time - skip
                    length = min(n.length, clip.pos + clip.length - at)
                    out.setdefault(channel, []).append((at, max(1.0, length), n.number, n.velocity))
    return out


def loop_ticks(project):
    """How long the current pattern loops in pattern mode: its set length, else
    the whole bars its notes need (at least one)."""
    pattern = project.patterns.get(project.current_pattern)
    if pattern is None:
        return 4 * PPQ
    if pattern.length_steps:
        return pattern.length_steps * PPQ / 4
    end = max([n.time + n.length for notes in pattern.notes.values() for n in notes] or [0])
    return max(1, -(-end // (4 * PPQ))) * 4 * PPQ


def _loop_notes(project):
    """The current pattern's notes from its start: what pattern mode plays."""
    pattern = project.patterns.get(project.current_pattern)
    length = loop_ticks(project)
    out = {}
    for channel, notes in (pattern.notes.items() if pattern else ()):
        for n in notes:
            if n.time < length:
                out.setdefault(channel, []).append((n.time, max(1.0, min(n.length, length - n.time)),
                                                    n.number, n.velocity))
    return out


def _channel_gains(channel):
    gain = 0.0 if channel.muted else fader_gain(channel.volume, CHANNEL_UNITY)
    pan = min(1.0, max(-1.0, channel.pan))
    return gain * min(1.0, 1 - pan), gain * min(1.0, 1 + pan)


BEND_STEP_S = 0.01      # a moving pitch bend is sent this often
BEND_CENTRE = 8192


def _bend_events(channel, line, tempo, points, rate):
    """The channel's "Pitch Bend" knob, and its automation line when it has
    one, as MIDI pitch-bend messages: (frame, bytes)."""
    names = [p.name for p in channel.plugin.params]
    if "Pitch Bend" not in names:
        return []
    knob = channel.plugin.params[names.index("Pitch Bend")].value
    line = line or [(0.0, knob)]
    seconds = _engine.tempo_seconds(tempo, points, [max(0.0, t) for t, _ in line])
    timed = [(s, v) for s, (_, v) in zip(seconds, line)]
    if line[0][0] > 0:
        timed.insert(0, (0.0, knob))
    out, last = [], None
    for (s0, v0), (s1, v1) in zip(timed, timed[1:] + [timed[-1]]):
        steps = max(1, int((s1 - s0) / BEND_STEP_S))
        for k in range(steps):
            v = v0 + (v1 - v0) * k / steps
            wheel = max(0, min(16383, int(round(v * 16383))))
            if wheel != last:
                out.append((int((s0 + (s1 - s0) * k / steps) * rate), bytes([0xE0, wheel & 127, wheel >> 7])))
                last = wheel
    return out


def _with_bend_range(engine, semitones):
    """The stand-in plays a pitch bend over 12 x its DEF*_PITCHBEND port semitones."""
    ports = type(engine).ports
    value = max(0.0, min(4.0, semitones / 12.0))

    def with_range():
        out = ports(engine)
        out.update({(inst, "DEF%d_PITCHBEND" % n): value for inst in ("main", "sub", "noise") for n in (1, 2)})
        return out
    engine.ports = with_range


def _serum_job(slot, channel, notes, tempo, points, bend_line=None):
    """What the channel's Serum 2 notes need: (sample key, render) where render
    makes the sample for these notes, this patch, this tempo and this pitch
    bend, or None when the slot's newest ask is that sample already. The
    render works on a copy of the knobs: later changes are a render of their own."""
    values = tuple((p.name, p.value) for p in channel.plugin.params if p.name)
    key = hashlib.sha1(repr((values, sorted(notes), tempo, points, bend_line)).encode()).hexdigest()
    sample = "serum:%s:%s" % (slot, key)
    if sample == _serum_target(slot):
        return sample, None
    ticks = [t for at, length, _, _ in notes for t in (at, at + length)]
    seconds = _engine.tempo_seconds(tempo, points, ticks)
    rate = SERUM_RATE
    events = []
    for k, (at, length, number, velocity) in enumerate(notes):
        vel = max(1, min(127, int(round(velocity * 127))))
        events.append((int(seconds[2 * k] * rate), bytes([0x90, number & 127, vel])))
        events.append((int(seconds[2 * k + 1] * rate), bytes([0x80, number & 127, 0])))
    events += _bend_events(channel, bend_line, tempo, points, rate)
    # At one frame: bends first, then note-offs before note-ons.
    events.sort(key=lambda e: (e[0], {0xE0: 0, 0x80: 1}.get(e[1][0], 2)))
    frames = int((max(seconds) + SERUM_TAIL_S) * rate)
    bend_range = 2.0
    if "Bend Range" in dict(values):
        param = channel.plugin.params[[p.name for p in channel.plugin.params].index("Bend Range")]
        bend_range = float(param.display().split()[0])

    def render(engine, window=None):  # on the slot's own thread
        """The whole song's notes, or those from frame a to b of window (a, b),
        with the pitch bend held at a, as a sample that starts at a."""
        apply_values(engine, values)
        _with_bend_range(engine, bend_range)
        if window is None:
            audio = engine.render(events, frames, rate)
        else:
            a, b = window
            n = b - a + int(0.05 * rate)    # the piece's voice ends at b: no tail
            held = [(0, e) for f, e in events if f < a and e[0] == 0xE0][-1:]
            inside = held + [(f - a, e) for f, e in events if a <= f < a + n and (f < b or e[0] == 0x80)]
            audio = engine.render(inside, n, rate)
        return audio.T.astype("float32").tobytes(), float(rate)
    return sample, render


# Each Serum 2 channel renders on a thread of its own, the newest render it was
# asked for next, so FL's main thread never waits for a synth while the song
# plays: until its new render is published a channel plays its last one.
_SERUM_LOCK = threading.Condition()
# slot -> {"asked": the sample its knobs show now, "want": (sample, render, piece) | None,
#          "rendering": the sample on its thread | None, "ready": [...], "busy": bool}
_SERUM_JOBS = {}
SERUM_WAIT_S = 60.0     # the longest playback's start, a jump or an export waits for the renders

# While the song plays, a changed channel first renders a piece from just
# ahead of the play head (notes begun up to PIECE_LEAD_S before included),
# heard until the whole song's render is published: a long song's change is
# heard as soon as a short one's.
PIECE_AHEAD_S, PIECE_S, PIECE_LEAD_S = 0.1, 2.0, 0.5


def _serum_worker(slot, engine):
    job = _SERUM_JOBS[slot]
    while True:
        with _SERUM_LOCK:
            if job["want"] is None:
                job["busy"] = False
                _SERUM_LOCK.notify_all()
                return
            (sample, render, piece), job["want"] = job["want"], None
            job["rendering"] = sample
        for window in ([piece["frames"]] if piece else []) + [None]:
            began = time.perf_counter()
            try:
                result = render(engine, window)
                if window is None:
                    job["whole_s"] = time.perf_counter() - began
            except Exception as e:  # the channel plays nothing; why is kept for a look from FL's console
                result = None
                _STATE.setdefault("serum_errors", {})[slot] = "%s: %s" % (type(e).__name__, e)
            with _SERUM_LOCK:
                job["ready"].append((sample, result, piece if window else None))
                if window is None or job["want"] is not None:
                    job["rendering"] = None
                if job["want"] is not None:
                    break   # a newer change: its piece comes before this whole render


def _play_head(project, tempo, points):
    """Where a piece of a changed channel's render starts: just ahead of the
    play head; None when the song is not playing."""
    transport = project.transport
    if not transport.playing or transport.loop_mode != 1:
        return None
    return {"at": transport.position() + PIECE_AHEAD_S * tempo * PPQ / 60.0, "tempo": tempo, "points": points}


def _piece(head, whole_s):
    """The piece from the play head on, long enough to be heard until the
    whole render is in (twice as long as the channel's last one took)."""
    at, tempo = head["at"], head["tempo"]
    end = at + max(PIECE_S, 2.0 * whole_s + 1.0) * tempo * PPQ / 60.0
    start_s, end_s = _engine.tempo_seconds(tempo, head["points"], [at, end])
    lead = min(PIECE_LEAD_S, start_s)
    return {"ticks": (at, end), "frames": (int((start_s - lead) * SERUM_RATE), int(end_s * SERUM_RATE)),
            "offset": lead, "end_s": end_s}


def _serum_target(slot):
    """The sample the slot is to play: its newest ask, else what it plays."""
    job = _SERUM_JOBS.get(slot)
    return job["asked"] if job else _STATE["serum"].get(slot)


def _ask_serum(jobs, head=None):
    """Hands each slot's render to its thread. Knobs back where the published
    render or the one on the thread was made need no render: the slot only
    forgets the renders asked for since (their results are not published)."""
    for slot, (sample, render) in jobs.items():
        # LV2's world and the plugins' instances are made here, one at a time; only the renders overlap.
        engine = serum_engine(slot)
        with _SERUM_LOCK:
            job = _SERUM_JOBS.setdefault(slot, {"asked": None, "want": None, "rendering": None, "ready": [],
                                                "busy": False})
            job["asked"] = sample
            if sample in (_STATE["serum"].get(slot), job["rendering"]):
                job["want"] = None
                if sample == _STATE["serum"].get(slot):
                    _drop(_STATE.get("pieces", {}).pop(slot, None), 1)
                continue
            if engine is None:
                job["ready"].append((sample, None, None))
                continue
            # A piece only where the channel sounds already: its first sound is waited for.
            piece = _piece(head, job.get("whole_s", 0.0)) if head and slot in _STATE["serum"] else None
            job["want"] = (sample, render, piece)
            if not job["busy"]:
                job["busy"] = True
                threading.Thread(target=_serum_worker, args=(slot, engine), daemon=True).start()


def _take_serum(wait=False):
    """Publishes the renders that are done (all of them first, with wait, for
    up to SERUM_WAIT_S); whether any was. Only a render of the knobs a slot
    shows now is published, and once: one asked for since is on its way."""
    with _SERUM_LOCK:
        if wait:
            _SERUM_LOCK.wait_for(lambda: not any(j["busy"] for j in _SERUM_JOBS.values()), SERUM_WAIT_S)
        ready = [(slot, item) for slot, job in _SERUM_JOBS.items() for item in job["ready"]]
        for job in _SERUM_JOBS.values():
            job["ready"] = []
        asked = {slot: job["asked"] for slot, job in _SERUM_JOBS.items()}
    for slot, (sample, result, piece) in ready:
        if sample != asked.get(slot) or (sample == _STATE["serum"].get(slot) and result):
            continue
        if piece:
            if result and _STATE["serum"].get(slot) != sample:
                key = "%s:piece:%d" % (sample, piece["frames"][0])
                _engine.set_sample(key, *result)
                _drop(_STATE.setdefault("pieces", {}).get(slot), 1)
                _STATE["pieces"][slot] = (sample, key, piece)
        elif result:
            _engine.set_sample(sample, *result)
            _drop(_STATE["serum"].get(slot))
            _drop(_STATE.get("pieces", {}).pop(slot, None), 1)
            _STATE["serum"][slot] = sample
        elif slot in _STATE["serum"]:
            _drop(_STATE["serum"].pop(slot))   # the sound it had is not the project's any more
    return bool(ready)


def _drop(sample, item=None):
    """A render nothing will play again leaves the engine's samples (the mix
    published with it keeps it while it plays): a long song's renders are large."""
    if sample is not None:
        _engine.drop_sample(sample if item is None else sample[item])


def _clip_voices(project):
    voices = []
    for clip in project.clips:
        if not 0 <= clip.item < len(project.channels) or not track_heard(project, clip.track):
            continue
        channel = project.channels[clip.item]
        if channel.kind not in (AUDIO_CLIP, CT_SAMPLER) or not channel.sample or channel.muted:
            continue
        key = _sample_key(channel.sample)
        if key is not None:
            left, right = _channel_gains(channel)
            offset = max(clip.start, 0.0) * 60.0 / (project.tempo * PPQ)
            voices.append((key, int(channel.mixer_track), float(clip.pos), float(clip.pos + clip.length),
                           offset, 1.0, left, right, CLIP_FADE_S))
    return voices


def _note_voices(project, by_channel, tempo, points, lines, slots, head=None):
    """The channels' notes as voices; a Serum 2 channel plays its render of
    them, asked of its thread under slots % index."""
    voices, serum = [], {}
    for index, notes in by_channel.items():
        if not 0 <= index < len(project.channels):
            continue
        channel = project.channels[index]
        if channel.muted:
            continue
        if channel.kind == CT_SAMPLER and channel.sample:
            key = _sample_key(channel.sample)
            if key is None:
                continue
            left, right = _channel_gains(channel)
            for at, length, number, velocity in notes:
                rate = 2.0 ** ((number - SAMPLER_ROOT) / 12.0 + channel.pitch_cents / 1200.0)
                # FL's default velocity (100 of 128) plays the sample at its own level.
                v = velocity / CHANNEL_UNITY
                voices.append((key, int(channel.mixer_track), float(at), float(at + length), 0.0, rate,
                               left * v, right * v, NOTE_FADE_S))
        elif channel.kind == CT_GEN_PLUG and channel.plugin and channel.plugin.name == "Serum 2" and notes:
            bend = next((line for target, line in (lines or {}).items() if target[:2] == ("channel", index)
                         and target[2] < len(channel.plugin.params)
                         and channel.plugin.params[target[2]].name == "Pitch Bend"), None)
            slot = slots % index
            sample, render = _serum_job(slot, channel, notes, tempo, points, bend)
            if render:
                serum[slot] = (sample, render)
            left, right = _channel_gains(channel)
            voices.append((("serum", slot), int(channel.mixer_track), 0.0, 1e12, 0.0, 1.0, left, right, CLIP_FADE_S))
    _ask_serum(serum, head)
    return voices


def _played(voices):
    """The voices with their samples: a Serum 2 channel plays its last render, nothing before its first."""
    out = []
    for v in voices:
        if not isinstance(v[0], tuple):
            out.append(v)
            continue
        slot = v[0][1]
        sample = _STATE["serum"].get(slot)
        full, key, piece = _STATE.get("pieces", {}).get(slot) or (sample, None, None)
        if full == sample:    # no piece newer than the whole render
            if sample:
                out.append((sample,) + v[1:])
            continue
        at, end = piece["ticks"]
        if sample:    # the last whole render before and after the piece
            out.append((sample, v[1], 0.0, at) + v[4:])
            out.append((sample, v[1], end, 1e12, piece["end_s"]) + v[5:])
        out.append((key, v[1], at, end, piece["offset"]) + v[5:])
    return out


def _voices(project, tempo, points, lines=None):
    notes = _pattern_notes(project)
    return _clip_voices(project) + _note_voices(project, notes, tempo, points, lines, "%d",
                                                _play_head(project, tempo, points))


def _mix_signature(project):
    clips = tuple((c.item, c.pos, c.length, c.start, c.track) for c in project.clips)
    chans = tuple((c.kind, c.sample, c.mixer_track, c.volume, c.pan, c.muted, c.pitch_cents,
                   c.automation_target, tuple(c.automation_points),
                   tuple(p.value for p in c.plugin.params) if c.plugin and c.plugin.name == "Serum 2" else ())
                  for c in project.channels)
    notes = tuple((k, tuple((ch, tuple((n.number, n.time, n.length, n.velocity) for n in ns))
                            for ch, ns in sorted(p.notes.items())))
                  for k, p in sorted(project.patterns.items()))
    inserts = tuple((i.volume, i.pan, i.stereo_sep, i.muted, tuple(sorted(i.routes.items())),
                     tuple((s.name, tuple(p.value for p in s.params)) if s else None for s in i.slots))
                    for i in project.inserts)
    transport = project.transport
    heard = tuple(sorted(project.track_muted)), tuple(sorted(getattr(project, "track_solo", ())))
    return clips, chans, notes, inserts, project.tempo, heard, transport.loop_mode, project.current_pattern


def bridge_slot(project):
    """The master slot the PlivetFL plug-in sits in (what it hears), else -1."""
    for slot, plugin in enumerate(project.inserts[MASTER].slots):
        if plugin is not None and "plivetfl" in plugin.name.lower():
            return slot
    return -1


def sync(project, wait=False):
    """Publishes the mix again when anything it plays has changed, or a Serum 2
    render it asked for is done. With wait (playback starts, the play head
    jumps, an export) the renders are waited for: what plays is the project
    as it is now."""
    if _engine is None:
        return False
    signature = _mix_signature(project)
    if signature == _STATE["signature"] and not _take_serum() and not (wait and _serum_busy()):
        return False
    lines = automation_lines(project)
    points = tempo_points(lines)
    voices = _voices(project, project.tempo, points, lines)
    # Pattern mode loops the current pattern at the project's tempo; song mode has no use for it.
    pattern_mode = project.transport.loop_mode == 0
    loop = _note_voices(project, _loop_notes(project), project.tempo, [], None, "loop:%d") if pattern_mode else []
    if wait:
        _take_serum(wait=True)
    used = set(range(len(project.inserts) - 1))
    inserts, automation = [], []
    for index in _insert_order(project, used):
        insert = project.inserts[index]
        gain = 0.0 if insert.muted else fader_gain(insert.volume)
        effects, where = _effects(insert)
        routes = [(t, fader_gain(level)) for t, level in insert.routes.items()]
        inserts.append((index, gain, float(insert.pan), float(insert.stereo_sep), routes, effects))
        for target, line in lines.items():
            if target[0] == "mixer" and target[1] == index and target[3] in where.get(target[2], {}):
                automation.append((index, target[2], where[target[2]][target[3]], line))
    _engine.set_mix(_played(voices), inserts, automation, float(project.tempo), points,
                    float(project.song_length_ticks()), bridge_slot(project), _played(loop),
                    float(loop_ticks(project)))
    _STATE["signature"] = signature
    return True


def _serum_busy():
    with _SERUM_LOCK:
        return any(j["busy"] or j["ready"] for j in _SERUM_JOBS.values())


def sync_now():
    """The export's start: what it renders is the project as it is now."""
    import _project
    return sync(_project.PROJECT, wait=True)


def take_peaks(project, index):
    """(left, right) of an insert's peak meter since the last read."""
    project.insert(index)
    if _engine is None:
        peak = getattr(project.inserts[index], "peak", 0.0)
        return peak, peak
    return _engine.take_peaks(index)


# --- the stand-in Serum 2 -----------------------------------------------------

_SERUM = {}


def serum_engine(channel=0):
    """A stand-in Serum 2 engine (devhost/serum2 through the fake pedalboard)
    for the channel, or None when the stand-in is not built."""
    engines = _SERUM.setdefault("engines", {})
    if channel not in engines:
        engines[channel] = None
        bundle = os.environ.get("PLIVETFL_SERUM2_BUNDLE") or getattr(_engine, "SERUM2_BUNDLE", "")
        if bundle and os.path.isdir(bundle):
            try:
                import _plugin_models
                engines[channel] = _plugin_models.serum_standin().Engine(bundle)
                engines[channel].rack(SERUM_RATE)
            except Exception:
                engines[channel] = None
    return engines[channel]


def apply_patch(engine, plugin):
    """The simulated Serum 2's knobs into the stand-in's patch: one law for both."""
    apply_values(engine, [(p.name, p.value) for p in plugin.params])


def apply_values(engine, values):
    """(name, value) pairs of Serum 2's knobs into the stand-in's patch."""
    engine.patch = engine.initial_patch()
    for name, value in values:
        if name in engine.specs:
            engine.store(engine.patch, name, value)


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
