"""A small sample kit in the simulated FL's browser folders ("PlivetFL Test
Kit" under the shared data folder's Samples, which FL's registry file names
as a search path), written once at start: drums, FX and ear-candy sounds
whose file names carry the words the build's sample choices look for, and a
few whose lengths and peaks tell the choices apart (a 1.2 s kick with a
better name than a 0.3 s one; shakers peaking 84 and 300 ms in).

FL's Python starts the writing in a process of its own (Debian's Python with
numpy), so FL's main thread neither waits for it nor carries numpy."""

import os
import sys
import wave

RATE = 44100
KIT = "PlivetFL Test Kit"
KIT_VERSION = 2     # part of a marker file: a changed kit is written anew


def shared_samples_folder():
    """FL's shared data Samples folder, as the host's registry file names it."""
    base = os.environ.get("XDG_DATA_HOME") or os.path.join(os.environ.get("HOME") or "/tmp", ".local", "share")
    return os.path.join(base, "Image-Line", "FL Studio Shared", "Samples")


PYTHON = "/usr/bin/python3"


def _t(seconds):
    return np.arange(int(seconds * RATE)) / RATE


def _noise(seconds, seed):
    return np.random.default_rng(seed).uniform(-1.0, 1.0, int(seconds * RATE))


def _kick(seconds, drop=40.0):
    t = _t(seconds)
    phase = 2 * np.pi * np.cumsum(50 + 110 * np.exp(-t * drop)) / RATE
    tail = np.exp(-t * (4.0 / seconds))
    return 0.9 * np.sin(phase) * tail


def _snare(seconds=0.22, seed=1):
    t = _t(seconds)
    return 0.5 * _noise(seconds, seed) * np.exp(-t * 18) + 0.4 * np.sin(2 * np.pi * 185 * t) * np.exp(-t * 30)


def _highpassed(x):
    return np.concatenate([[0.0], np.diff(x)])


def _hat(seconds, seed):
    t = _t(seconds)
    return 0.5 * _highpassed(_noise(seconds, seed)) * np.exp(-t * (6.0 / seconds))


def _peaking_at(seconds, peak_s, seed):
    """A shaker-like noise: a soft rustle, then its hit peaking at peak_s, falling again."""
    t = _t(seconds)
    rise = 0.003
    env = np.where(t < peak_s - rise, 0.05, np.where(t < peak_s, 0.05 + (t - peak_s + rise) / rise,
                                                     np.exp(-(t - peak_s) * 30)))
    return 0.7 * _highpassed(_noise(seconds, seed)) * env


def _riser(seconds, seed, up=True):
    t = _t(seconds)
    x = t / seconds if up else 1 - t / seconds
    tone = np.sin(2 * np.pi * np.cumsum(200 + 1800 * x) / RATE)
    return 0.4 * (0.6 * _noise(seconds, seed) + 0.4 * tone) * x ** 2


def _reversed(x):
    return x[::-1].copy()


def _tone(seconds, hz, decay):
    t = _t(seconds)
    return 0.6 * np.sin(2 * np.pi * hz * t) * np.exp(-t * decay)


def _vocal(seconds=0.5):
    t = _t(seconds)
    voice = sum(np.sin(2 * np.pi * 220 * k * t) / k for k in range(1, 8))
    return 0.3 * voice * np.sin(np.pi * t / seconds)


# File name (in the kit's folders) -> its sound.
SOUNDS = {
    "Drums/Kick Punch Tight Hard.wav": lambda: _kick(1.2, 12.0),
    "Drums/Kick Punch.wav": lambda: _kick(0.3),
    "Drums/Kick 808 Boom Long.wav": lambda: _kick(1.5, 6.0),
    "Drums/Snare Hard Tight.wav": lambda: _snare(),
    "Drums/Snare Fill Loop.wav": lambda: np.tile(_snare(0.12, 2), 8),
    "Drums/Clap Dry.wav": lambda: _snare(0.18, 3),
    "Drums/Closed Hat Tight.wav": lambda: _hat(0.06, 4),
    "Drums/Open Hat.wav": lambda: _hat(0.4, 5),
    "Drums/Ride Cymbal.wav": lambda: _hat(0.9, 6),
    "Drums/Crash Cymbal.wav": lambda: _hat(1.6, 7),
    "Drums/Tom Low.wav": lambda: _tone(0.4, 110, 9),
    "Drums/Perc Conga.wav": lambda: _tone(0.25, 320, 16),
    "Drums/Shaker Early.wav": lambda: _peaking_at(0.4, 0.084, 8),
    "Drums/Shaker Late.wav": lambda: _peaking_at(0.6, 0.300, 9),
    "FX/Riser White Noise.wav": lambda: _riser(4.0, 10),
    "FX/Uplifter Sweep Up.wav": lambda: _riser(2.0, 11),
    "FX/Downlifter Fall.wav": lambda: _riser(2.0, 12, up=False),
    "FX/Reverse Crash.wav": lambda: _reversed(_hat(2.0, 13)),
    "FX/Impact Hit.wav": lambda: _kick(1.0, 8.0) + 0.3 * _hat(1.0, 14),
    "FX/Sub Drop.wav": lambda: _kick(1.5, 3.0),
    "Candy/Snare Roll Build.wav": lambda: np.concatenate([_snare(0.125, k) for k in range(16)]),
    "Candy/Reverse 808.wav": lambda: _reversed(_kick(1.0, 5.0)),
    "Candy/Vocal Tag Hey.wav": lambda: _vocal(),
    "Candy/Rimshot Side Stick.wav": lambda: _tone(0.08, 900, 60),
    "Candy/Foley Wood Knock.wav": lambda: _tone(0.12, 600, 40) + 0.1 * _hat(0.12, 15),
    "Candy/Maraca Shake.wav": lambda: _peaking_at(0.3, 0.05, 16),
}


def _write(path, samples):
    data = (np.clip(samples, -1.0, 1.0) * 32767).astype("<i2").tobytes()
    tmp = path + ".tmp"
    with wave.open(tmp, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data)
    os.replace(tmp, path)


def _marker(root):
    return os.path.join(root, ".kit-v%d" % KIT_VERSION)


def start_kit(folder=None):
    """Starts writing the kit unless it is there; the writer's process id or None."""
    root = os.path.join(folder or shared_samples_folder(), KIT)
    if os.path.exists(_marker(root)):
        return None
    return os.posix_spawn(PYTHON, [PYTHON, os.path.abspath(__file__), folder or shared_samples_folder()],
                          dict(os.environ))


def kit_written(pid):
    """Whether the writer has ended (and is reaped)."""
    try:
        return os.waitpid(pid, os.WNOHANG)[0] != 0
    except ChildProcessError:
        return True


def write_kit(folder=None):
    """Writes the kit once (again when its version changed); its folder."""
    global np
    import numpy as np
    root = os.path.join(folder or shared_samples_folder(), KIT)
    marker = _marker(root)
    if os.path.exists(marker):
        return root
    for name, make in SOUNDS.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        _write(path, make())
    open(marker, "w").close()
    return root


if __name__ == "__main__":
    write_kit(sys.argv[1] if len(sys.argv) > 1 else None)
