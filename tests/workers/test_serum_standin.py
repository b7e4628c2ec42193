"""The stand-in Serum 2 is honest: each change moves the render the way Serum's knob would, equal
states give equal samples in two processes, and its state is Serum 2's container."""

import os
import subprocess
import sys

import cbor2
import numpy as np
import pytest
import soundfile
import zstandard

import serum_support as sup
import serum_match as sm

SR = sm.SR
SINE = {"A WT Pos": "33"}  # frame 2 of the default table
NOTE = [(0.0, 1.2, 48, 0.8)]


@pytest.fixture(scope="module")
def host():
    return sm.SerumHost(sup.BUNDLE)


def render(host, values, patch_edit=None, notes=NOTE, seconds=1.5):
    host.reset_init()
    assert host.set_display(values) == []
    if patch_edit:
        patch = host.patch()
        patch_edit(patch)
        host.set_patch(patch)
    return host.render(notes, seconds)


def centroid(x):
    p = np.abs(np.fft.rfft(x[:SR])) ** 2
    f = np.fft.rfftfreq(SR, 1.0 / SR)
    return float((p * f).sum() / p.sum())


def peak_time(x):
    env = np.sqrt(np.convolve(x * x, np.ones(441) / 441, "same"))
    return int(np.argmax(env)) / SR


def aubio_f0(x, tmp_path):
    """aubio's yin pitch, the median over the voiced frames."""
    path = str(tmp_path / "f0.wav")
    soundfile.write(path, x.astype(np.float32), SR)
    out = subprocess.run(["aubiopitch", "-i", path, "-p", "yin", "-u", "Hz"], capture_output=True, text=True,
                         check=True).stdout.split()
    f = np.array([float(v) for v in out[1::2]])
    return float(np.median(f[f > 20]))


def beating(x):
    env = np.sqrt(np.convolve(x * x, np.ones(441) / 441, "valid"))[int(0.2 * SR):int(1.1 * SR):441]
    return float(np.std(20 * np.log10(env + 1e-9)))


def band(x, lo, hi):
    p = np.abs(np.fft.rfft(x[:SR])) ** 2
    f = np.fft.rfftfreq(SR, 1.0 / SR)
    return float(p[(f >= lo) & (f < hi)].sum() / p.sum())


def harmonic(x, k, f0):
    n = SR
    p = np.abs(np.fft.rfft(x[int(0.2 * SR):int(0.2 * SR) + n] * np.hanning(n)))
    f = np.fft.rfftfreq(n, 1.0 / SR)
    def at(hz):
        return float(p[(f > hz * 0.97) & (f < hz * 1.03)].max())
    return 20 * np.log10(at(k * f0) / at(f0))


def rms_db(x):
    return 10 * np.log10(np.mean(x * x))


def drive(amount):
    def edit(patch):
        patch["FXRack0"] = {"FX": [{"FXDistortion": {"plainParams": {"kParamDrive": amount, "kParamMode": "kOverdrive",
                                                                    "kParamWet": 100.0}}, "type": 0}], "plainParams": {}}
    return edit


F48 = 440 * 2 ** ((48 - 69) / 12)
HONESTY = [
    ("Filter 1 Freq up: centroid up", {"Filter 1 Freq": "100 Hz"}, {"Filter 1 Freq": "4.00 kHz"}, None, None,
     lambda a, b, t: centroid(b) > 1.3 * centroid(a) and band(b, 1000, 20000) > 3 * band(a, 1000, 20000)),
    ("Env 1 Attack up: later peak", {"Env 1 Attack": "1.0 ms"}, {"Env 1 Attack": "594 ms"}, None, None,
     lambda a, b, t: peak_time(b) > peak_time(a) + 0.3),
    ("A Octave -1: f0 halves", dict(SINE), dict(SINE, **{"A Octave": "-1 oct"}), None, None,
     lambda a, b, t: abs(aubio_f0(a, t) / aubio_f0(b, t) - 2.0) < 0.05),
    ("Transpose -12: f0 halves", dict(SINE), dict(SINE, Transpose="-12 semitones"), None, None,
     lambda a, b, t: abs(aubio_f0(a, t) / aubio_f0(b, t) - 2.0) < 0.05),
    ("A Uni Detune up: more beating", {"A Unison": "5", "A Uni Detune": "0.05"}, {"A Unison": "5", "A Uni Detune": "0.90"},
     None, None, lambda a, b, t: beating(b) > beating(a) + 0.5),
    ("Sub Enable on: more 25-100 Hz", {"A WT Pos": "1", "Filter 1 Freq": "2.00 kHz"},
     {"A WT Pos": "1", "Filter 1 Freq": "2.00 kHz", "Sub Enable": "On", "Sub Octave": "-1 oct", "Sub Level": "100%"},
     None, None, lambda a, b, t: band(b, 25, 100) > 2 * band(a, 25, 100)),
    ("High 24: less low end", {"A WT Pos": "1", "Filter 1 Type": "MG Low 24", "Filter 1 Freq": "2.00 kHz"},
     {"A WT Pos": "1", "Filter 1 Type": "High 24", "Filter 1 Freq": "2.00 kHz"}, None, None,
     lambda a, b, t: band(b, 20, 300) < 0.5 * band(a, 20, 300)),
    ("drive up: 3rd harmonic up", dict(SINE, **{"Filter 1 On": "Off"}), dict(SINE, **{"Filter 1 On": "Off"}),
     drive(5.0), drive(90.0), lambda a, b, t: harmonic(b, 3, F48) > harmonic(a, 3, F48) + 6),
    ("Env 1 Decay up: a longer fall to the sustain", {"Env 1 Sustain": "-24.0 dB", "Env 1 Decay": "37.0 ms"},
     {"Env 1 Sustain": "-24.0 dB", "Env 1 Decay": "594 ms"}, None, None,
     lambda a, b, t: rms_db(b[int(0.3 * SR):int(1.0 * SR)]) > rms_db(a[int(0.3 * SR):int(1.0 * SR)]) + 6),
    ("Env 1 Release up: a longer tail", {"Env 1 Release": "1.0 ms"}, {"Env 1 Release": "594 ms"}, None, None,
     lambda a, b, t: rms_db(b[int(1.25 * SR):]) > rms_db(a[int(1.25 * SR):]) + 20),
    ("Filter 1 Res up: more at the cutoff", {"Filter 1 Freq": "1.41 kHz", "Filter 1 Res": "0%"},
     {"Filter 1 Freq": "1.41 kHz", "Filter 1 Res": "90%"}, None, None,
     lambda a, b, t: band(b, 1000, 2000) > 1.5 * band(a, 1000, 2000)),
    ("Filter 1 Drive up: 2nd harmonic up", dict(SINE, **{"Filter 1 Freq": "8.11 kHz", "Filter 1 Drive": "0%"}),
     dict(SINE, **{"Filter 1 Freq": "8.11 kHz", "Filter 1 Drive": "80%"}), None, None,
     lambda a, b, t: harmonic(b, 2, F48) > harmonic(a, 2, F48) + 20),
    ("Main Vol -6 dB: RMS -6 dB", {"Main Vol": "0.0 dB"}, {"Main Vol": "-6.0 dB"}, None, None,
     lambda a, b, t: abs(rms_db(b) - rms_db(a) + 6.0) < 0.3),
]


@pytest.mark.parametrize("name,before,after,edit_a,edit_b,check", HONESTY, ids=[h[0] for h in HONESTY])
def test_a_change_moves_the_render(host, tmp_path, name, before, after, edit_a, edit_b, check):
    a = render(host, before, edit_a)
    b = render(host, after, edit_b)
    assert np.sqrt(np.mean(a * a)) > 1e-3 and np.sqrt(np.mean(b * b)) > 1e-3, name
    assert check(a, b, tmp_path), name


CHILD = r"""
import sys, numpy as np
sys.path[:0] = sys.argv[1:3]
import serum_match as sm
h = sm.SerumHost(sys.argv[3])
h.render([(0, 0.2, 60, 0.5)], 0.5)  # a different history before the state is set
h.set_state(open(sys.argv[4], "rb").read())
np.save(sys.argv[5], h.render([(0.0, 0.4, 48, 0.8), (0.2, 0.6, 55, 0.6)], 1.2))
"""


def test_equal_states_give_equal_samples_in_two_processes(host, tmp_path):
    host.reset_init()
    host.set_display({"A WT Pos": "1", "A Unison": "7", "A Uni Detune": "0.4", "Filter 1 Freq": "1.20 kHz",
                      "Sub Enable": "On"})
    patch = host.patch()
    drive(40.0)(patch)
    host.set_patch(patch)
    state = tmp_path / "state.bin"
    state.write_bytes(host.plugin.raw_state)
    outs = []
    for k in range(2):
        out = tmp_path / ("r%d.npy" % k)
        subprocess.run([sys.executable, "-c", CHILD, sup.PEDALBOARD, os.path.join(sup.ROOT, "texts", "workers"),
                        sup.BUNDLE, str(state), str(out)], check=True, capture_output=True,
                       env=sup.env_for_children(os.environ.get("HOME", "/tmp")))
        outs.append(np.load(out))
    here = host.render([(0.0, 0.4, 48, 0.8), (0.2, 0.6, 55, 0.6)], 1.2)
    assert np.abs(here).max() > 0.01
    assert np.array_equal(outs[0], outs[1]) and np.array_equal(outs[0], here)


def test_raw_state_is_serum2s_container(host):
    host.reset_init()
    host.set_display({"A WT Pos": "129"})
    patch = host.patch()
    patch["FXRack0"] = {"FX": [{"FXDistortion": {"plainParams": {"kParamDrive": 30.0}}, "type": 0},
                               {"FXChorus": {"plainParams": {"kParamWet": 50.0}}, "type": 3}], "plainParams": {}}
    patch["ModSlot0"] = {"destModuleTypeString": "VoiceFilter", "plainParams": {"kParamAmount": 40.0}}
    patch["Macro0"]["name"] = "Growl"
    host.set_patch(patch)
    state = bytes(host.plugin.raw_state)
    assert state[:4] == b"VC2!"
    xml = state[8:8 + int.from_bytes(state[4:8], "little")].rstrip(b"\x00").decode()
    assert xml.startswith("<?xml") and "<VST3PluginState>" in xml
    blob = sm.juce_b64decode(xml.split("<IComponent>")[1].split("</IComponent>")[0])
    n = int.from_bytes(blob[9:17], "little")
    size = int.from_bytes(blob[17 + n:21 + n], "little")
    doc = cbor2.loads(zstandard.ZstdDecompressor().decompress(blob[25 + n:], max_output_size=size))
    assert doc["Oscillator0"]["WTOsc0"]["kParamTablePos"] == pytest.approx(129.0)
    assert [list(fx)[0] for fx in doc["FXRack0"]["FX"]] == ["FXDistortion", "FXChorus"]
    assert doc["ModSlot0"]["plainParams"]["kParamAmount"] == 40.0
    assert {"product", "instanceId"} <= {k for k in doc if k[:1].islower()}
    assert host.has("Growl") and not host.has("Macro 1")
    with_fx = host.render(NOTE, 1.5)
    patch["FXRack0"] = {"FX": [], "plainParams": {}}
    host.set_patch(patch)
    assert not np.allclose(with_fx, host.render(NOTE, 1.5))  # setting a state re-applies the patch
