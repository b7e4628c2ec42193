"""The dev host's offline render (FL's export) of a 3-minute song as a build
makes it, as a real-time factor (seconds of work per second of song; bound
0.1): drums as audio clips (2,700 hits), an 808 on Sampler notes, bass, pad
and lead on Serum 2 (rendered by the stand-in when the mix is published),
an EQ and a compressor on every part, reverb and delay returns fed by sends,
a sidechain automation clip on the pad and a limiter on the mix bus. Then
the live path: a Serum 2 knob turned while the song plays, FL's main thread's
time for it and how soon it is heard."""
import json
import os
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "e2e")]
from native_bridge import NativeBridgeHost  # noqa: E402

RATE, BPM, BARS = 44100, 120, 92
SONG_S = BARS * 4 * 60 / BPM
BOUND = 0.1

SETUP = r'''
import _project, _plugin_models, _audio, mixer, plugins, general, midi
P = _project.PROJECT
P.clips, P.channels, P.patterns = [], [], {}
general.processRECEvent(midi.REC_Tempo, %(bpm)d000, midi.REC_Control)
BARS = %(bars)d

def channel(name, kind, insert, sample="", plugin=None):
    P.channels.append(_project.Channel(name, kind, plugin=plugin, mixer_track=insert, sample=sample))
    return len(P.channels) - 1

def pattern(number, ch, rows, every):
    p = P.pattern(number)
    p.notes[ch] = [_project.Note(n, t, length) for n, t, length in rows]
    for bar in range(0, BARS, every):
        P.clips.append(_project.Clip(0x5000 + number, bar * 384, every * 384, 30 + number))

for insert, (ch, steps) in enumerate([("kick", (0, 4, 8, 12)), ("snare", (4, 12)), ("hat", range(0, 16, 2))], 1):
    c = channel(ch, _project.CT_AUDIO_CLIP, insert, SAMPLES[ch])
    P.clips += [_project.Clip(c, bar * 384 + s * 24, 24, insert) for bar in range(BARS) for s in steps]
c = channel("808", _project.CT_SAMPLER, 4, SAMPLES["kick"])
pattern(1, c, [(48, 0, 192), (43, 192, 192), (46, 384, 384)], 2)
roots = [45, 41, 48, 43]
for insert, (name, rows) in enumerate([
        ("Bass", [(roots[b] - 12, b * 384 + s * 48, 44) for b in range(4) for s in range(8)]),
        ("Pad", [(roots[b] + o, b * 384, 380) for b in range(4) for o in (12, 15, 19)]),
        ("Lead", [(roots[b] + 24 + (s %% 3) * 2, b * 384 + s * 48, 40) for b in range(4) for s in range(8)])], 5):
    c = channel(name, _project.CT_GEN_PLUG, insert, plugin=_project.make_plugin("Serum 2", True))
    pattern(insert, c, rows, 4)
for insert in range(1, 8):
    _project.engine_set_slot(insert, 0, "Fruity Parametric EQ 2")
    _project.engine_set_slot(insert, 1, "Fruity Compressor")
    mixer.setRouteTo(insert, 0, False)
    mixer.setRouteTo(insert, 10, True)
_project.engine_set_slot(6, 2, "Fruity Balance")
_project.engine_set_slot(10, 0, "Fruity Limiter")
_project.engine_set_slot(11, 0, "Fruity Reeverb 2")
_project.engine_set_slot(12, 0, "Fruity Delay 3")
for source, ret, level in ((2, 11, 0.5), (6, 11, 0.6), (7, 12, 0.5), (7, 11, 0.4)):
    mixer.setRouteTo(source, ret, True)
    mixer.setRouteToLevel(source, ret, level)
for ret in (11, 12):
    mixer.setRouteTo(ret, 0, False)
    mixer.setRouteTo(ret, 10, True)
result = mixer.getTrackPluginId(6, 2) + midi.REC_Mixer_Plugin_First
'''


def command(host, cmd, args):
    """The test bridge's command, waiting as long as FL's main thread takes (a render turn is long)."""
    line = json.dumps({"cmd": cmd, "args": args})
    out = subprocess.run(["socat", "-t", "600", "-", "UNIX-CONNECT:" + host.pipe], input=line + "\n",
                         capture_output=True, text=True, timeout=600).stdout
    reply = json.loads(out)
    if not reply["ok"]:
        raise RuntimeError(reply["error"])
    return reply["result"]


def run(host, code):
    """Runs code in FL's Python and returns its `result`."""
    return command(host, "fl", {"expr": "(lambda scope: (exec(%r, scope), scope['result'])[1])(dict(globals()))"
                                        % code})


def native(host, fn, *args):
    return command(host, "native", {"fn": fn, "args": list(args)})


def write(path, x):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((np.clip(x, -1, 1) * 32767).astype("<i2").tobytes())


def samples(folder):
    t = np.arange(int(0.3 * RATE)) / RATE
    rng = np.random.default_rng(1)
    sounds = {"kick": 0.9 * np.sin(2 * np.pi * np.cumsum(50 + 100 * np.exp(-t * 30)) / RATE) * np.exp(-t * 10),
              "snare": 0.5 * rng.uniform(-1, 1, t.size) * np.exp(-t * 20),
              "hat": 0.3 * np.diff(rng.uniform(-1, 1, t.size + 1)) * np.exp(-t * 80)}
    out = {}
    for name, x in sounds.items():
        out[name] = os.path.join(folder, name + ".wav")
        write(out[name], x)
    return out


LIVE_MAIN_MS, LIVE_HEARD_S = 50, 1.0
LIVE = r'''
import time, _audio, _project
P = _project.PROJECT
param = [p for p in P.channels[6].plugin.params if p.name == "Filter 1 Freq"][0]
param.value = 1.0 - 0.5 * param.value
P.touch()
t0 = time.perf_counter()
_audio.sync(P)
result = (time.perf_counter() - t0, _audio._SERUM_JOBS["6"]["asked"])
'''
HEARD = ("(lambda a: (a.sync(_project.PROJECT), a._STATE['serum'].get('6'), "
         "(a._STATE.get('pieces', {}).get('6') or [None])[0])[1:])(__import__('_audio'))")


def live_change(host):
    """FL's main thread's time to take a Serum 2 knob's change while the song
    plays, and the seconds until the change is heard and until the whole
    song's render is in."""
    host.fl("transport.setLoopMode() if transport.getLoopMode() == 0 else None")  # song mode
    host.fl("(transport.setSongPos(%d, 2), transport.start())" % (8 * 384))
    time.sleep(0.5)
    asking, asked = run(host, LIVE)
    t0 = time.perf_counter()
    heard = None
    while True:
        whole, piece = command(host, "fl", {"expr": HEARD})
        if heard is None and asked in (whole, piece):
            heard = time.perf_counter() - t0
        if whole == asked:
            break
        time.sleep(0.01)
    host.fl("transport.stop()")
    return asking, heard, time.perf_counter() - t0


def main():
    folder = tempfile.mkdtemp(prefix="plivetfl-render-bench-")
    with NativeBridgeHost() as host:
        code = "SAMPLES = %r\n" % samples(folder) + SETUP % {"bpm": BPM, "bars": BARS}
        # The project and its first publishing in one turn of FL's main thread, timed there.
        code += "import time\nt0 = time.perf_counter()\n_audio.sync(P, wait=True)\n" \
                "result = (result, time.perf_counter() - t0)\n"
        balance, publish = run(host, code)
        # A sidechain on the pad's Fruity Balance: ducked on every beat.
        ch = host.call("automation_create", balance)
        points = [[0, 0.8, 0]] + [p for _ in range(BARS * 4) for p in ([0.0, 0.6, 0], [0.5, 0.8, 0.3], [0.5, 0.8, 0])]
        host.call("automation_points", ch, points)
        host.fl("_project.PROJECT.clips.append(_project.Clip(%d, 0, %d, 20))" % (ch, BARS * 384))
        run(host, "import _audio, _project\nresult = _audio.sync(_project.PROJECT, wait=True)")
        path = os.path.join(folder, "song.wav")
        t0 = time.perf_counter()
        assert native(host, "export_audio", path, 3) == "scheduled"
        phases = {}
        while True:
            state, phase = native(host, "export_status")[:2]
            phases.setdefault(phase, time.perf_counter())
            if state != "pending":
                break
            time.sleep(0.01)
        total = time.perf_counter() - t0
        assert state == "done", native(host, "export_status")
        live = live_change(host)
    with wave.open(path) as w:
        seconds = w.getnframes() / w.getframerate()
    rendering = phases.get("finishing", time.perf_counter()) - phases.get("rendering", t0)
    factor = (publish + rendering) / seconds
    print("song %.1f s: publishing the mix (Serum 2 notes rendered) %.2f s, the export's render %.2f s "
          "(whole export %.2f s)" % (seconds, publish, rendering, total))
    print("real-time factor %.4f (bound %.1f): %s" % (factor, BOUND, "ok" if factor <= BOUND else "OVER"))
    asking, heard, whole = live
    print("live: the lead's Serum 2 filter turned while the song plays: FL's main thread %.1f ms (bound %d), "
          "heard after %.2f s (bound %.1f), the whole song's render published after %.2f s: %s"
          % (asking * 1000, LIVE_MAIN_MS, heard, LIVE_HEARD_S, whole,
             "ok" if asking * 1000 <= LIVE_MAIN_MS and heard <= LIVE_HEARD_S else "OVER"))
    assert abs(seconds - SONG_S) < 1


if __name__ == "__main__":
    main()
