"""Every effect parameter that matching the mix and mixing the vocals set,
heard in the dev host's export: each bar plays a test signal through one
mixer insert whose effect is set by what its display shows, the way the
bridge sets it, and the exported WAV is measured (a sine's amplitude by its
Hann-windowed projection, onsets and tails by numpy): the Parametric EQ 2's
shelves, pass bands and bandwidth, FabFilter Pro-Q's bells and cuts by
their Q and slope, the limiter's gain, the compressor's
threshold, ratio, attack, release and gain, Reeverb 2's pre-delay and low
cut, Delay 3's wet level and a Fruity Balance gate closed by automation."""
import wave

import numpy as np
import pytest

from native_bridge import NativeBridgeHost
from test_render_laws import HELPERS, export

RATE, BPM = 44100, 120
BAR_S = 4 * 60 / BPM


def write_wav(path, x):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((np.repeat(np.clip(x, -1, 1), 2) * 32767).astype("<i2").tobytes())


def tones(*pairs, seconds=BAR_S):
    t = np.arange(int(seconds * RATE)) / RATE
    return sum(a * np.sin(2 * np.pi * f * t) for f, a in pairs)


def burst(hz=None, seconds=0.01):
    """A noise click, or a sine burst of that pitch, then silence to the bar's end."""
    n = int(seconds * RATE)
    x = np.zeros(int(BAR_S * RATE))
    x[:n] = np.random.default_rng(1).uniform(-0.8, 0.8, n) if hz is None else \
        0.5 * np.sin(2 * np.pi * hz * np.arange(n) / RATE)
    return x


def step(first, then, at=1.0):
    """A 1 kHz sine at amplitude `first` that steps to `then` at `at` seconds."""
    t = np.arange(int(BAR_S * RATE)) / RATE
    return np.where(t < at, first, then) * np.sin(2 * np.pi * 1000 * t)


SIGNALS = {
    "lowhigh": lambda: tones((50, 0.25), (5000, 0.25)),
    "narrow": lambda: tones((1000, 0.25), (1414.2, 0.25)),
    "wide": lambda: tones((1000, 0.25), (2000, 0.25)),
    "quiet": lambda: tones((1000, 0.25)),
    "half": lambda: tones((1000, 0.5)),
    "click": lambda: burst(),
    "lowburst": lambda: burst(100, 0.3) + burst(2000, 0.3),
    "attack": lambda: step(0.02, 0.5),
    "release": lambda: step(0.5, 0.02),
}

# (bar's signal, plugin, {parameter: text as it shows}): one bar each, on its own insert.
BARS = [
    ("lowhigh", None, {}),
    ("lowhigh", "Fruity Parametric EQ 2", {"Band 1 type": "Low shelf", "Band 1 freq": "500 Hz",
                                           "Band 1 level": "6.0 dB"}),
    ("lowhigh", "Fruity Parametric EQ 2", {"Band 7 type": "High shelf", "Band 7 freq": "500 Hz",
                                           "Band 7 level": "-6.0 dB"}),
    ("lowhigh", "Fruity Parametric EQ 2", {"Band 2 type": "High pass", "Band 2 freq": "1000 Hz"}),
    ("narrow", None, {}),
    ("narrow", "Fruity Parametric EQ 2", {"Band 4 type": "Peaking", "Band 4 freq": "1000 Hz",
                                          "Band 4 level": "-12.0 dB", "Band 4 width": "1.00 oct"}),
    ("wide", "Fruity Parametric EQ 2", {"Band 4 type": "Peaking", "Band 4 freq": "1000 Hz",
                                        "Band 4 level": "-12.0 dB", "Band 4 width": "2.00 oct"}),
    ("quiet", None, {}),
    ("quiet", "Fruity Limiter", {"Gain": "6.0 dB"}),
    ("half", None, {}),
    ("half", "Fruity Compressor", {"Threshold": "-20.0 dB", "Ratio": "4.0:1", "Attack": "1.0 ms",
                                   "Release": "300.0 ms"}),
    ("quiet", "Fruity Compressor", {"Gain": "6.0 dB"}),
    ("attack", "Fruity Compressor", {"Threshold": "-30.0 dB", "Ratio": "20.0:1", "Attack": "50.0 ms",
                                     "Release": "50.0 ms"}),
    ("release", "Fruity Compressor", {"Threshold": "-30.0 dB", "Ratio": "20.0:1", "Attack": "1.0 ms",
                                      "Release": "200.0 ms"}),
    ("click", "Fruity Reeverb 2", {"Dry": "0 %", "Wet": "100 %", "Pre-delay": "0 ms"}),
    ("click", "Fruity Reeverb 2", {"Dry": "0 %", "Wet": "100 %", "Pre-delay": "120 ms"}),
    ("lowburst", "Fruity Reeverb 2", {"Dry": "0 %", "Wet": "100 %", "Low cut": "20 Hz"}),
    ("lowburst", "Fruity Reeverb 2", {"Dry": "0 %", "Wet": "100 %", "Low cut": "250 Hz"}),
    ("click", "Fruity Delay 3", {"Time": "1/4", "Feedback": "0 %", "Dry": "0 %", "Wet": "100 %"}),
    ("click", "Fruity Delay 3", {"Time": "1/4", "Feedback": "0 %", "Dry": "0 %", "Wet": "50 %"}),
    ("narrow", "Pro-Q 3", {"Band 1 Used": "Used", "Band 1 Shape": "Bell", "Band 1 Frequency": "1000 Hz",
                           "Band 1 Gain": "-12.00 dB", "Band 1 Q": "1.41"}),
    ("lowhigh", "Pro-Q 3", {"Band 1 Used": "Used", "Band 1 Shape": "Low Cut", "Band 1 Frequency": "200 Hz",
                            "Band 1 Slope": "12 dB/oct"}),
    ("lowhigh", "Pro-Q 3", {"Band 1 Used": "Used", "Band 1 Shape": "Low Cut", "Band 1 Frequency": "200 Hz",
                            "Band 1 Slope": "24 dB/oct"}),
    ("quiet", "Fruity Balance", {"Volume": "0.0 dB"}),
]
GATE_BAR = len(BARS)  # its Volume automated shut for the bar's first half

SETUP = HELPERS + r'''
import midi
P.clips, P.channels = [], []
general.processRECEvent(midi.REC_Tempo, 120000, midi.REC_Control)
for bar, (signal, plugin, values) in enumerate(BARS, 1):
    clip(FILES[signal], bar, bar)
    if plugin:
        _project.engine_set_slot(bar, 0, plugin)
        for name, text in values.items():
            by_text(bar, 0, name, text)
names = [p.name for p in P.inserts[len(BARS)].slots[0].params]
result = mixer.getTrackPluginId(len(BARS), 0) + names.index("Volume") + midi.REC_Mixer_Plugin_First
'''


def write_signals(folder, signals):
    """Each signal as a WAV in folder: {name: path}."""
    files = {}
    for name, make in signals.items():
        files[name] = str(folder / (name + ".wav"))
        write_wav(files[name], make())
    return files


def run_in_fl(host, code):
    """Runs code in FL's Python; its `result`."""
    return host.fl("(lambda scope: (exec(%r, scope), scope['result'])[1])(dict(globals()))" % code)


def left_side(wav):
    with wave.open(wav) as w:
        return np.frombuffer(w.readframes(w.getnframes()), "<i2").reshape(-1, 2)[:, 0] / 32768.0


@pytest.fixture(scope="module")
def song(tmp_path_factory):
    folder = tmp_path_factory.mktemp("effects")
    files = write_signals(folder, SIGNALS)
    with NativeBridgeHost() as host:
        gate = run_in_fl(host, "BARS = %r\nFILES = %r\n" % (BARS, files) + SETUP)
        # The gate: closed (0) for two beats, then open at unity (0.8).
        ch = host.call("automation_create", gate)
        points = [[0, 0.0, 0], [1.99, 0.0, 0], [0.01, 0.8, 0], [2, 0.8, 0]]
        assert host.call("automation_points", ch, points) == len(points)
        host.fl("_project.PROJECT.clips.append(_project.Clip(%d, %d, 384, 40))" % (ch, (GATE_BAR - 1) * 384))
        wav = str(folder / "effects.wav")
        export(host, wav)
    return left_side(wav)


def bar(audio, n, start=0.0, end=BAR_S):
    return audio[int(((n - 1) * BAR_S + start) * RATE):int(((n - 1) * BAR_S + end) * RATE)]


def sine_db(x, hz):
    """The amplitude of the sine at hz in x, in dB (a Hann-windowed projection)."""
    w = np.hanning(len(x))
    t = np.arange(len(x)) / RATE
    amplitude = 2 * abs(np.sum(w * x * np.exp(-2j * np.pi * hz * t))) / np.sum(w)
    return 20 * np.log10(amplitude + 1e-12)


def band_db(x, lo, hi):
    """The energy of x between lo and hi Hz, in dB."""
    power = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
    hz = np.fft.rfftfreq(len(x), 1 / RATE)
    return 10 * np.log10(power[(hz >= lo) & (hz < hi)].sum() + 1e-20)


def rms_db(x):
    return 20 * np.log10(np.sqrt(np.mean(np.square(x))) + 1e-12)


@pytest.mark.parametrize("name, number, reference, hz, want", [
    ("low shelf +6 dB at 500 Hz lifts 50 Hz", 2, 1, 50, 6.0),
    ("low shelf leaves 5 kHz", 2, 1, 5000, 0.0),
    ("high shelf -6 dB at 500 Hz lowers 5 kHz", 3, 1, 5000, -6.0),
    ("high shelf leaves 50 Hz", 3, 1, 50, 0.0),
    ("high pass at 1 kHz leaves 5 kHz", 4, 1, 5000, 0.0),
    ("a bell cuts its centre by its level", 6, 5, 1000, -12.0),
    # The bandwidth is between the points of half the level: half an octave out at 1 oct...
    ("a 1.00 oct bell cuts half an octave out by half", 6, 5, 1414.2, -6.0),
    # ... and an octave out at 2 oct.
    ("a 2.00 oct bell cuts an octave out by half", 7, None, 2000, -6.0),
    ("the limiter's gain", 9, 8, 1000, 6.0),
    # 14 dB over a -20 dB threshold at 4:1 leaves 3.5 dB over it.
    ("the compressor's threshold and ratio", 11, 10, 1000, -10.5),
    ("the compressor's gain", 12, 8, 1000, 6.0),
    ("a Pro-Q bell cuts its centre by its gain", 21, 5, 1000, -12.0),
    # Q 1.41 is a bandwidth of one octave.
    ("a Pro-Q bell of Q 1.41 cuts half an octave out by half", 21, 5, 1414.2, -6.0),
    ("a Pro-Q low cut leaves 5 kHz", 23, 1, 5000, 0.0),
    # Two octaves under a 200 Hz cut: 24 dB at 12 dB/oct, 48 at 24.
    ("a 12 dB/oct Pro-Q low cut two octaves down", 22, 1, 50, -24.1),
    ("a 24 dB/oct Pro-Q low cut two octaves down", 23, 1, 50, -48.2),
])
def test_eq_and_dynamics_levels(song, name, number, reference, hz, want):
    audio = song
    # No reference bar: the sine as written (0.25), which a plain insert plays as it is.
    plain = 20 * np.log10(0.25) if reference is None else sine_db(bar(audio, reference, 0.5, 1.9), hz)
    got = sine_db(bar(audio, number, 0.5, 1.9), hz) - plain
    assert got == pytest.approx(want, abs=0.5), name


def test_a_high_pass_band_takes_the_low_end_away(song):
    audio = song
    assert sine_db(bar(audio, 4, 0.5, 1.9), 50) - sine_db(bar(audio, 1, 0.5, 1.9), 50) < -40


def reduction_times(x, start):
    """Seconds from `start` (a step of the input) until the output's level in
    2 ms steps has moved 63 % of the way from where it was to where it settles."""
    hop = int(0.002 * RATE)
    levels = np.array([rms_db(x[i:i + hop]) for i in range(0, len(x) - hop, hop)])
    k0 = int(start * RATE) // hop
    before, after = levels[k0 - 20:k0 - 2].mean(), levels[-100:].mean()
    # The first step after the input's step holds its jump; the level then settles.
    jump = levels[k0 + 1]
    target = jump + 0.63 * (after - jump)
    moved = np.nonzero((levels[k0 + 1:] - target) * np.sign(after - jump) >= 0)[0]
    return before, jump, after, moved[0] * hop / RATE


@pytest.mark.parametrize("number, time_s", [(13, 0.050), (14, 0.200)], ids=["attack", "release"])
def test_the_compressor_reacts_in_its_attack_and_release(song, number, time_s):
    audio = song
    _, jump, after, took = reduction_times(bar(audio, number), 1.0)
    assert abs(after - jump) > 10  # the gain moved by most of the 20:1 reduction
    assert took == pytest.approx(time_s, rel=0.25)


def onset(x, level=0.01):
    return np.argmax(np.abs(x) > level) / RATE


def test_the_reverbs_pre_delay_moves_its_tail_later(song):
    audio = song
    plain, late = onset(bar(audio, 15)), onset(bar(audio, 16))
    assert late - plain == pytest.approx(0.120, abs=0.003)


def test_the_reverbs_low_cut_takes_the_low_end_out_of_the_tail(song):
    audio = song
    full, cut = bar(audio, 17, 0.35, 1.2), bar(audio, 18, 0.35, 1.2)
    assert band_db(cut, 60, 160) - band_db(full, 60, 160) < -10
    assert band_db(cut, 1500, 2500) - band_db(full, 1500, 2500) == pytest.approx(0.0, abs=1.0)


def test_the_delays_wet_level(song):
    audio = song
    full, half = bar(audio, 19, 0.45, 0.6), bar(audio, 20, 0.45, 0.6)
    assert onset(full, 0.1) == pytest.approx(0.05, abs=0.005)  # a quarter note at 120 BPM, from 0.45 s
    assert 20 * np.log10(np.max(np.abs(half)) / np.max(np.abs(full))) == pytest.approx(-6.02, abs=0.2)


def test_the_balance_gate_shut_by_automation(song):
    audio = song
    assert rms_db(bar(audio, GATE_BAR, 0.1, 0.9)) < -90
    assert sine_db(bar(audio, GATE_BAR, 1.1, 1.9), 1000) == pytest.approx(sine_db(bar(audio, 8, 1.1, 1.9), 1000),
                                                                           abs=0.1)
