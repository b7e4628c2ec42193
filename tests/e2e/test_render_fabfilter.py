"""FabFilter Pro-C 2, Pro-L 2, Pro-R 2 and Pro-DS heard in the dev host's
export, each knob set by what it shows: each bar plays a test signal through
one mixer insert and the exported WAV is measured. Pro-C 2's static gain
reduction on a steady tone follows its threshold, ratio, knee, mix and gain;
Pro-L 2's gain raises the loudness (libebur128) by what it shows and its
output level holds the true peak (libebur128's, 4x oversampled), or the
sample peak only with True Peak Limiting off, and it lets go in its release
time; Pro-R 2's tail falls 60 dB in its Space time (a Schroeder decay of a
click), later by its pre-delay, shorter in the highs by its brightness and
without its low end under its low cut; Pro-DS pulls a sibilant band down by
its threshold and range (its RMS level in Allround mode, the whole signal in
Wide Band) and leaves a low tone alone."""
import ctypes

import numpy as np
import pytest

from native_bridge import NativeBridgeHost
from test_render_effects import SIGNALS as SIGNALS_OF_EFFECTS
from test_render_effects import (BAR_S, RATE, band_db, bar, burst, left_side, reduction_times, run_in_fl, sine_db,
                                 tones, write_signals)
from test_render_laws import HELPERS, export


def sibilant():
    return tones((200, 0.25), (9000, 0.25))


SIGNALS = {
    "half": lambda: tones((1000, 0.5)),
    "quiet": lambda: tones((1000, 0.25)),
    # Every sample a crest's 3 dB under its true peak (a quarter of the rate, 45 degrees on).
    "between": lambda: 0.5 * np.sin(2 * np.pi * (RATE / 4) * np.arange(int(BAR_S * RATE)) / RATE + np.pi / 4),
    "chord": lambda: sum(a * np.sin(2 * np.pi * f * np.arange(int(BAR_S * RATE)) / RATE + phase)
                         for f, a, phase in ((440, 0.2, 0.3), (1230, 0.15, 2.0), (3100, 0.1, 4.1),
                                             (7700, 0.08, 1.1), (15100, 0.06, 5.5))),
    "click": lambda: burst(),
    "lowburst": lambda: burst(100, 0.3) + burst(2000, 0.3),
    "sibilant": sibilant,
    "low": lambda: tones((200, 0.5)),
    "release": SIGNALS_OF_EFFECTS["release"],
}

COMP = {"Attack": "0.10 ms", "Release": "500.0 ms", "Ratio": "4.00:1"}
LIMIT = {"Gain": "12.00 dB", "Output Level": "-1.00 dB"}
WET = {"Mix": "100 %"}
DEESS = {"High-Pass Frequency": "2000 Hz", "Mode": "Single Vocal", "Band Processing": "Split Band"}

# name: (signal, plugin, {parameter: text as it shows}); None: a silent bar for what rings on to die in.
BARS = [
    ("half", "half", None, {}),
    ("quiet", "quiet", None, {}),
    ("sibilant", "sibilant", None, {}),
    ("low", "low", None, {}),
    ("comp hard", "half", "Pro-C 2", dict(COMP, Threshold="-20.0 dB")),
    ("comp knee", "half", "Pro-C 2", dict(COMP, Threshold="-6.0 dB", Knee="12.0 dB")),
    ("comp mix", "half", "Pro-C 2", dict(COMP, Threshold="-20.0 dB", Mix="50 %")),
    ("comp auto", "half", "Pro-C 2", dict(COMP, Threshold="-20.0 dB", **{"Auto Gain": "On"})),
    ("comp gain", "quiet", "Pro-C 2", dict(COMP, Threshold="0.0 dB", Gain="6.00 dB")),
    ("limit gain", "quiet", "Pro-L 2", {"Gain": "6.00 dB"}),
    ("limit between", "between", "Pro-L 2", LIMIT),
    ("limit chord", "chord", "Pro-L 2", LIMIT),
    ("limit samples", "between", "Pro-L 2", dict(LIMIT, **{"True Peak Limiting": "Off"})),
    # 12 dB down while the tone is loud, then back up in the release time.
    ("limit release", "release", "Pro-L 2", {"Gain": "12.00 dB", "Output Level": "-6.00 dB", "Release": "200.0 ms"}),
    ("after limits", None, None, {}),  # what the lookahead holds back plays on into it
    ("space 1.5", "click", "Pro-R 2", dict(WET, Space="1.50 s", Brightness="100 %")),
    ("space 3.0", "click", "Pro-R 2", dict(WET, Space="3.00 s", Brightness="100 %")),
    ("after 3.0", None, None, {}),
    ("dark", "click", "Pro-R 2", dict(WET, Space="1.50 s", Brightness="50 %")),
    ("predelay", "click", "Pro-R 2", dict(WET, Space="1.50 s", Brightness="100 %", Predelay="120 ms")),
    ("full", "lowburst", "Pro-R 2", dict(WET, Space="1.00 s")),
    ("low cut", "lowburst", "Pro-R 2", dict(WET, Space="1.00 s", **{"Low Cut": "250 Hz"})),
    ("deess range", "sibilant", "Pro-DS", dict(DEESS, Threshold="-30.0 dB", Range="12.0 dB")),
    ("deess threshold", "sibilant", "Pro-DS", dict(DEESS, Threshold="-18.0 dB", Range="24.0 dB")),
    ("deess allround", "sibilant", "Pro-DS", dict(DEESS, Threshold="-18.0 dB", Range="24.0 dB", Mode="Allround")),
    ("deess wide", "sibilant", "Pro-DS", dict(DEESS, Threshold="-30.0 dB", Range="12.0 dB",
                                              **{"Band Processing": "Wide Band"})),
    ("deess low", "low", "Pro-DS", dict(DEESS, Threshold="-40.0 dB", Range="24.0 dB")),
]
NUMBER = {name: n for n, (name, *_) in enumerate(BARS, 1)}

SETUP = HELPERS + r'''
import midi
P.clips, P.channels = [], []
general.processRECEvent(midi.REC_Tempo, 120000, midi.REC_Control)
for number, (name, signal, plugin, values) in enumerate(BARS, 1):
    if signal:
        clip(FILES[signal], number, number)
    if plugin:
        _project.engine_set_slot(number, 0, plugin)
        for param, text in values.items():
            by_text(number, 0, param, text)
result = None
'''


@pytest.fixture(scope="module")
def audio(tmp_path_factory):
    folder = tmp_path_factory.mktemp("fabfilter")
    files = write_signals(folder, SIGNALS)
    with NativeBridgeHost() as host:
        run_in_fl(host, "BARS = %r\nFILES = %r\n" % (BARS, files) + SETUP)
        wav = str(folder / "fabfilter.wav")
        export(host, wav)
    return left_side(wav)


def at(audio, name, start=0.0, end=BAR_S):
    return bar(audio, NUMBER[name], start, end)


def change_db(audio, name, reference, hz):
    return sine_db(at(audio, name, 0.5, 1.9), hz) - sine_db(at(audio, reference, 0.5, 1.9), hz)


@pytest.mark.parametrize("name, reference, hz, want", [
    # 14 dB over a -20 dB threshold at 4:1 leaves 3.5 over it: 10.5 dB down.
    ("comp hard", "half", 1000, -10.5),
    # At the threshold, in the middle of a 12 dB knee: (1 - 1/4) x 6^2 / (2 x 12).
    ("comp knee", "half", 1000, -1.125),
    # Half the tone dry, half 10.5 dB down.
    ("comp mix", "half", 1000, 20 * np.log10(0.5 + 0.5 * 10 ** (-10.5 / 20))),
    # Auto Gain makes up half of what full scale loses (15 dB at -20 dB, 4:1).
    ("comp auto", "half", 1000, -10.5 + 7.5),
    ("comp gain", "quiet", 1000, 6.0),
    # The band is pulled down to the threshold, at most by the range; the low tone is left as it is.
    ("deess range", "sibilant", 9000, -12.0),
    ("deess range", "sibilant", 200, 0.0),
    ("deess threshold", "sibilant", 9000, -18.0 - 20 * np.log10(0.25)),
    ("deess threshold", "sibilant", 200, 0.0),
    # Allround reads the band's RMS level: a sine's is 3 dB under its peak.
    ("deess allround", "sibilant", 9000, -18.0 - 20 * np.log10(0.25 / np.sqrt(2))),
    ("deess wide", "sibilant", 9000, -12.0),
    ("deess wide", "sibilant", 200, -12.0),
    ("deess low", "low", 200, 0.0),
])
def test_compressor_and_de_esser_levels(audio, name, reference, hz, want):
    assert change_db(audio, name, reference, hz) == pytest.approx(want, abs=0.3), name


# --- libebur128, the oracle of loudness and true peak ---------------------------------

EBUR = ctypes.CDLL("libebur128.so.1")
EBUR.ebur128_init.restype = ctypes.c_void_p
EBUR.ebur128_init.argtypes = [ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
EBUR.ebur128_add_frames_double.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.c_size_t]
EBUR.ebur128_loudness_global.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
EBUR.ebur128_true_peak.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.POINTER(ctypes.c_double)]
EBUR.ebur128_destroy.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
MODE_I, MODE_TRUE_PEAK = (1 << 2) | 1, (1 << 5) | (1 << 4) | 1


def ebur128(x):
    """(integrated loudness in LUFS, true peak in dBTP) of a mono part played on both sides.
    Its ends are faded over 50 ms, so that cutting it out adds no peak of its own."""
    x = np.array(x, dtype=float)
    fade = np.linspace(0.0, 1.0, int(0.05 * RATE))
    x[:fade.size] *= fade
    x[-fade.size:] *= fade[::-1]
    frames = np.ascontiguousarray(np.stack([x, x], 1))
    state = EBUR.ebur128_init(2, RATE, MODE_I | MODE_TRUE_PEAK)
    try:
        assert EBUR.ebur128_add_frames_double(state, frames.ctypes.data_as(ctypes.POINTER(ctypes.c_double)),
                                              frames.shape[0]) == 0
        lufs, peak = ctypes.c_double(), ctypes.c_double()
        assert EBUR.ebur128_loudness_global(state, ctypes.byref(lufs)) == 0
        assert EBUR.ebur128_true_peak(state, 0, ctypes.byref(peak)) == 0
    finally:
        EBUR.ebur128_destroy(ctypes.byref(ctypes.c_void_p(state)))
    return lufs.value, 20 * np.log10(peak.value + 1e-12)


def test_pro_l2_gain_raises_the_loudness_by_what_it_shows(audio):
    plain, _ = ebur128(at(audio, "quiet", 0.3, 1.9))
    louder, peak = ebur128(at(audio, "limit gain", 0.3, 1.9))
    assert louder - plain == pytest.approx(6.0, abs=0.1)
    assert peak == pytest.approx(20 * np.log10(0.25) + 6.0, abs=0.1)  # under the ceiling: not limited


@pytest.mark.parametrize("name", ["limit between", "limit chord"])
def test_pro_l2_holds_the_true_peak_at_its_output_level(audio, name):
    _, peak = ebur128(at(audio, name, 0.3, 1.9))
    assert peak == pytest.approx(-1.0, abs=0.3)


def test_pro_l2_without_true_peak_limiting_holds_the_samples_only(audio):
    x = at(audio, "limit samples", 0.3, 1.9)
    assert 20 * np.log10(np.max(np.abs(x))) == pytest.approx(-1.0, abs=0.05)
    # Its crests between the samples stay 3 dB over them.
    assert ebur128(x)[1] == pytest.approx(-1.0 + 3.0, abs=0.3)


def test_pro_l2_lets_go_in_its_release_time(audio):
    _, jump, after, took = reduction_times(at(audio, "limit release"), 1.0)
    assert after - jump == pytest.approx(12.0, abs=1.0)
    assert took == pytest.approx(0.200, rel=0.25)


# --- Pro-R 2: decay times of a click -----------------------------------------------------

def band(x, centre, octaves):
    """x in the band of that many octaves around centre Hz (zero-phase Butterworth edges, eighth order)."""
    lo, hi = centre / 2 ** (octaves / 2), centre * 2 ** (octaves / 2)
    hz = np.fft.rfftfreq(len(x), 1 / RATE)
    gain = 1 / np.sqrt(1 + (lo / np.maximum(hz, 1e-9)) ** 8) / np.sqrt(1 + (hz / hi) ** 8)
    return np.fft.irfft(np.fft.rfft(x) * gain, len(x))


def rt60(x, centre=1000, octaves=1.0):
    """The decay time of the band around centre: Schroeder's backward integral, 60 dB
    over the slope of its -5 to -25 dB fall."""
    energy = band(x, centre, octaves) ** 2
    curve = 10 * np.log10(np.cumsum(energy[::-1])[::-1] / energy.sum() + 1e-30)
    first, last = np.argmax(curve <= -5), np.argmax(curve <= -25)
    assert last > first + RATE // 20, "the tail did not fall 25 dB in its bar"
    slope = np.polyfit(np.arange(first, last) / RATE, curve[first:last], 1)[0]
    return -60 / slope


@pytest.mark.parametrize("name, seconds", [("space 1.5", 1.5), ("space 3.0", 3.0)])
def test_pro_r2_decays_in_its_space_time(audio, name, seconds):
    assert rt60(at(audio, name)) == pytest.approx(seconds, rel=0.15)


def test_pro_r2_brightness_is_the_highs_share_of_the_decay(audio):
    # 8 kHz (its third of an octave) against the 1 kHz octave.
    dark, bright = at(audio, "dark"), at(audio, "space 1.5")
    assert rt60(dark, 8000, 1 / 3) / rt60(dark) == pytest.approx(0.5, rel=0.15)
    assert rt60(bright, 8000, 1 / 3) / rt60(bright) == pytest.approx(1.0, rel=0.15)


def test_pro_r2_predelay_moves_the_tail_later(audio):
    def onset(x):
        return np.argmax(np.abs(x) > 0.01) / RATE
    assert onset(at(audio, "predelay")) - onset(at(audio, "space 1.5")) == pytest.approx(0.120, abs=0.003)


def test_pro_r2_low_cut_takes_the_low_end_out_of_the_tail(audio):
    full, cut = at(audio, "full", 0.35, 1.2), at(audio, "low cut", 0.35, 1.2)
    assert band_db(cut, 60, 160) - band_db(full, 60, 160) < -10
    assert band_db(cut, 1500, 2500) - band_db(full, 1500, 2500) == pytest.approx(0.0, abs=1.0)
