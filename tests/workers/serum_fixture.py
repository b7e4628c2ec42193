"""Makes a job and a home for the Serum workers with the stand-in Serum 2.

Usage: serum_fixture.py DIR

DIR/home holds the stand-in's "Serum2.vst3" in ~/.vst3, a library of about 30
".SerumPreset" files (one of them corrupt) named and foldered the way
Serum's factory library is, and the "serum2" extension's genre recipes.
DIR/job holds recipe.json (notes, sections, kicks and a sidechain pump) and
the stems the stand-in rendered: the bass from a preset of the library played
at Transpose -12, the synth from a known two-layer patch.
"""

import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("PLIVETFL_BUILD") or os.path.join(ROOT, "build")
for p in (os.path.join(ROOT, "texts", "workers"), os.path.join(ROOT, "devhost", "pedalboard")):
    if p not in sys.path:
        sys.path.insert(0, p)

import serum_match as sm  # noqa: E402

BUNDLE = os.path.join(BUILD, "serum2", "Serum2.vst3")
BPM = 120.0
OFFSET = 0.5
BARS = 8
HIDDEN_BASS = os.path.join("Factory", "Bass", "BA - Deep Growl.SerumPreset")

# Authored stand-in sounds: (path below "Presets", display values, distortion drive or None)
SOUNDS = [
    (HIDDEN_BASS, {"A WT Pos": "1", "Filter 1 Freq": "420 Hz", "Filter 1 Res": "35%", "Mono Toggle": "On",
                   "Env 1 Decay": "594 ms", "Env 1 Sustain": "-6.0 dB", "Env 2 Decay": "237 ms",
                   "Sub Enable": "On", "Sub Level": "60%"}, 40.0),
    ("Factory/Bass/BA - Oscars.SerumPreset", {"A WT Pos": "129", "Filter 1 Freq": "900 Hz", "Mono Toggle": "On"}, None),
    ("Factory/Bass/BA - Round Sub.SerumPreset", {"A WT Pos": "33", "Filter 1 Freq": "300 Hz", "Sub Enable": "On"}, None),
    ("Factory/Bass/Bass Wobble.SerumPreset", {"A WT Pos": "1", "A Unison": "5", "A Uni Detune": "0.40",
                                             "Filter 1 Freq": "650 Hz", "Filter 1 Res": "60%"}, None),
    ("Factory/Bass/BA - Reese Wide.SerumPreset", {"A WT Pos": "1", "A Unison": "7", "A Uni Detune": "0.70",
                                                 "Filter 1 Freq": "1.50 kHz"}, 20.0),
    ("Factory/Bass/808 Boom.SerumPreset", {"A WT Pos": "33", "Env 1 Decay": "686 ms", "Env 1 Sustain": "-inf dB",
                                           "Filter 1 On": "Off"}, 30.0),
    ("Factory/Bass/BA - Square Punch.SerumPreset", {"A WT Pos": "129", "Filter 1 Freq": "2.00 kHz",
                                                    "Env 1 Decay": "237 ms", "Env 1 Sustain": "-12.0 dB"}, None),
    ("Factory/Bass/BA - Bright Saw.SerumPreset", {"A WT Pos": "1", "Filter 1 Freq": "5.00 kHz"}, None),
    ("Factory/Leads/LD - Bright Saw.SerumPreset", {"A WT Pos": "1", "A Octave": "1 oct", "Filter 1 Freq": "8.00 kHz"}, None),
    ("Factory/Leads/LD - Square Lead.SerumPreset", {"A WT Pos": "129", "Filter 1 Freq": "4.00 kHz"}, None),
    ("Factory/Leads/Lead Soft.SerumPreset", {"A WT Pos": "65", "Env 1 Attack": "37.0 ms", "Filter 1 Freq": "3.00 kHz"}, None),
    ("Factory/Leads/LD - Screamer.SerumPreset", {"A WT Pos": "1", "Filter 1 Res": "70%", "Filter 1 Freq": "2.50 kHz"}, 80.0),
    ("Factory/Pads/Warm Pad.SerumPreset", {"A WT Pos": "1", "A Unison": "7", "Env 1 Attack": "594 ms",
                                           "Env 1 Release": "686 ms", "Filter 1 Freq": "1.20 kHz"}, None),
    ("Factory/Pads/PD - Glass.SerumPreset", {"A WT Pos": "33", "B Enable": "On", "B WT Pos": "65",
                                             "B Octave": "1 oct", "Env 1 Attack": "237 ms"}, None),
    ("Factory/Pads/PD - Dark Swell.SerumPreset", {"A WT Pos": "65", "Env 1 Attack": "686 ms",
                                                  "Filter 1 Freq": "500 Hz"}, None),
    ("Factory/Plucks/PL - Short Pluck.SerumPreset", {"A WT Pos": "1", "Env 1 Decay": "100 ms",
                                                     "Env 1 Sustain": "-inf dB", "Filter 1 Freq": "6.00 kHz"}, None),
    ("Factory/Plucks/PL - Soft Pluck.SerumPreset", {"A WT Pos": "33", "Env 1 Decay": "150 ms",
                                                    "Env 1 Sustain": "-inf dB"}, None),
    ("Factory/Plucks/PL - Square Pluck.SerumPreset", {"A WT Pos": "129", "Env 1 Decay": "200 ms",
                                                      "Env 1 Sustain": "-30.0 dB", "Filter 1 Freq": "3.00 kHz"}, None),
    ("Factory/Keys/KY - Electric.SerumPreset", {"A WT Pos": "65", "Env 1 Decay": "594 ms",
                                                "Env 1 Sustain": "-18.0 dB"}, None),
    ("Factory/Keys/KY - Organ Tone.SerumPreset", {"A WT Pos": "33", "B Enable": "On", "B WT Pos": "33",
                                                  "B Octave": "1 oct"}, None),
    ("Factory/Synths/SY - Detuned.SerumPreset", {"A WT Pos": "1", "A Unison": "5", "A Uni Detune": "0.30",
                                                 "Filter 1 Freq": "4.00 kHz"}, None),
    ("Factory/Synths/SY - Hollow.SerumPreset", {"A WT Pos": "129", "A Warp": "40%", "Filter 1 Freq": "2.00 kHz"}, None),
    ("Factory/Synths/SY - Noise Edge.SerumPreset", {"A WT Pos": "1", "Noise Enable": "On", "Noise Level": "30%"}, None),
    ("Factory/Arps/ARP - Tick.SerumPreset", {"A WT Pos": "193", "Env 1 Decay": "80.0 ms", "Env 1 Sustain": "-inf dB"}, None),
    ("Factory/Brass/BR - Stab.SerumPreset", {"A WT Pos": "1", "Env 2 Decay": "237 ms", "Filter 1 Freq": "1.00 kHz"}, 25.0),
    ("Factory/Bells/BL - Chime.SerumPreset", {"A WT Pos": "33", "B Enable": "On", "B WT Pos": "33",
                                              "B Octave": "2 oct", "Env 1 Decay": "686 ms",
                                              "Env 1 Sustain": "-inf dB"}, None),
    ("Factory/FX/FX - Riser.SerumPreset", {"Noise Enable": "On", "A Enable": "Off", "Env 1 Attack": "847 ms"}, None),
    ("User/Sessions/Or Else.SerumPreset", {"A WT Pos": "161", "Filter 1 Freq": "1.80 kHz"}, None),
    ("User/Sessions/Init Copy.SerumPreset", {}, None),
]
CORRUPT = "Factory/Bass/BA - Broken.SerumPreset"

# The bass loop (2 bars): (bar, step, length in steps, midi as the recipe writes it)
BASS_LOOP = [(0, 0, 4, 48), (0, 4, 2, 48), (0, 8, 4, 55), (0, 12, 2, 53),
             (1, 0, 4, 51), (1, 4, 2, 51), (1, 8, 4, 50), (1, 12, 2, 46)]
# The synth riff (1 bar) on the off-steps, pitch classes the bass does not play there
SYNTH_LOOP = [(0, 2, 2, 67), (0, 6, 2, 70), (0, 10, 3, 72), (0, 14, 2, 74)]
# The known layered patch of the synth: (display values, gain dB)
SYNTH_LAYERS = [({"A WT Pos": "1", "A Unison": "5", "A Uni Detune": "0.25", "Filter 1 Type": "MG Low 24",
                  "Filter 1 Freq": "2.50 kHz", "Env 1 Decay": "237 ms", "Env 1 Sustain": "-6.0 dB"}, 0.0),
                ({"A WT Pos": "1", "A Octave": "1 oct", "Filter 1 Type": "High 12", "Filter 1 Freq": "3.00 kHz",
                  "Env 1 Decay": "237 ms", "Env 1 Sustain": "-6.0 dB"}, -8.0)]
# The bass stem is the hidden preset with a sine sub layer two octaves under the written notes.
BASS_SUB = (sm.SUB_SINE, -18.0, -24)
PUMP = {"depth_db": 6.0, "attack_ms": 10, "release_ms": 120}

RECIPES = {
    "_about": "genre recipes of the Serum 2 extension (test data)",
    "house": {"bass": {"params": {"A WT Pos": "129", "Filter 1 Freq": "700 Hz", "Mono Toggle": "On"}},
              "lead_or_pad": {"params": {"A WT Pos": "1", "A Unison": "3", "Filter 1 Freq": "3.00 kHz"}}},
    "techno": {"bass": {"params": {"A WT Pos": "1", "Filter 1 Freq": "300 Hz"}}},
}


def _beat():
    return 60.0 / BPM


def _grid_notes(loop, loop_bars):
    out = []
    for rep in range(BARS // loop_bars):
        for bar, step, length, midi in loop:
            k = (rep * loop_bars + bar) * 16 + step
            out.append({"bar": k // 16 + 1, "step": k % 16 + 1, "start_beat": k / 4.0, "length_beats": length / 4.0,
                        "midi": midi, "name": "", "velocity": 0.8})
    return out


def _notes_seconds(notes, transpose=0):
    b = _beat()
    return [(OFFSET + n["start_beat"] * b, n["length_beats"] * b, n["midi"] + transpose, n["velocity"])
            for n in notes]


def kick_times():
    return [OFFSET + k * _beat() for k in range(BARS * 4)]


def pump_gain(t):
    """The sidechain gain (linear) the synth stem is pumped with: a dip on every kick."""
    g_db = np.zeros_like(t)
    att, rel = PUMP["attack_ms"] / 1000.0, PUMP["release_ms"] / 1000.0
    for k in kick_times():
        d = t - k
        dip = np.where((d >= 0) & (d < att), -PUMP["depth_db"] * d / att,
                       np.where((d >= att) & (d < att + rel), -PUMP["depth_db"] * (1 - (d - att) / rel), 0.0))
        g_db = np.minimum(g_db, dip)
    return 10 ** (g_db / 20)


def author(host, values, drive):
    host.reset_init()
    problems = host.set_display(values)
    if problems:
        raise ValueError("the stand-in rejects %s" % problems)
    patch = host.patch()
    if drive:
        patch["FXRack0"] = {"FX": [{"FXDistortion": {"plainParams": {"kParamDrive": drive, "kParamMode": "kOverdrive",
                                                                    "kParamWet": 100.0}},
                                    "flex": [{}, {}], "kUIParamMixOrGain": 0.0, "type": 0}], "plainParams": {}}
    return patch


def write_preset(path, name, patch):
    meta = {"fileType": "SerumPreset", "presetName": name, "presetAuthor": "PlivetFL tests", "hash": ""}
    patch = {k: v for k, v in patch.items() if k[:1].isupper()}
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(sm.xfer_pack(meta, patch))


def make_home(home, host):
    vst3 = os.path.join(home, ".vst3")
    os.makedirs(vst3, exist_ok=True)
    link = os.path.join(vst3, "Serum2.vst3")
    if not os.path.exists(link):
        os.symlink(BUNDLE, link)
    root = os.path.join(home, "Documents", "Xfer", "Serum 2 Presets")
    for rel, values, drive in SOUNDS:
        path = os.path.join(root, "Presets", *rel.split("/"))
        write_preset(path, os.path.splitext(os.path.basename(path))[0], author(host, values, drive))
    with open(os.path.join(root, "Presets", *CORRUPT.split("/")), "wb") as f:
        f.write(b"XferJson\x00" + b"\x05" + b"not a patch")
    data = os.path.join(home, ".local", "share", "PlivetFL", "extensions", "serum2", "data")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "serum2_recipes.json"), "w", encoding="utf-8") as f:
        json.dump(RECIPES, f, indent=1)
    return root


def write_wav(path, x):
    import soundfile
    os.makedirs(os.path.dirname(path), exist_ok=True)
    soundfile.write(path, np.asarray(x, dtype=np.float32), sm.SR, subtype="FLOAT")


def render_layers(host, layers, notes, seconds):
    mix = np.zeros(int(round(seconds * sm.SR)))
    for values, gain_db in layers:
        host.reset_init()
        host.set_display(values)
        y = host.render(notes, seconds)
        mix[:len(y)] += y[:len(mix)] * 10 ** (gain_db / 20)
    return mix


def make_job(job, host, root):
    seconds = OFFSET + BARS * 4 * _beat() + 1.0
    bass = _grid_notes(BASS_LOOP, 2)
    synth = _grid_notes(SYNTH_LOOP, 1)
    host.load_preset(os.path.join(root, "Presets", *HIDDEN_BASS.split(os.sep)))
    host.set_display({"Transpose": "-12 semitones"})
    y = host.render(_notes_seconds(bass), seconds)
    values, gain_db, shift = BASS_SUB
    y = y + render_layers(host, [(values, gain_db)], _notes_seconds(bass, shift), seconds)
    write_wav(os.path.join(job, "stems", "bass.wav"), y)
    y = render_layers(host, SYNTH_LAYERS, _notes_seconds(synth), seconds)
    t = np.arange(len(y)) / float(sm.SR)
    write_wav(os.path.join(job, "stems", "other.wav"), y * pump_gain(t))
    kick_row = "x...x...x...x..."
    recipe = {
        "tempo": {"bpm": BPM}, "grid": {"bpm": BPM, "offset_seconds": OFFSET,
                                        "bar_times": [OFFSET + b * 4 * _beat() for b in range(BARS + 1)]},
        "genre": "house", "quiet": [],
        "sections": [{"start_bar": 1, "bars": BARS, "label": "A", "stems": ["bass", "other", "drums"]}],
        "drums": {"kick": {"bars": [kick_row] * BARS}},
        "bass": {"notes": bass},
        "melodic": {"other": {"notes": synth, "part": {"role": "riff"}}},
        "pump": {"other": {"pumps": True, "sections": [dict(PUMP, start_bar=1, bars=BARS, pumps=True)]}},
    }
    with open(os.path.join(job, "recipe.json"), "w", encoding="utf-8") as f:
        json.dump(recipe, f, indent=1)


def build(folder):
    home, job = os.path.join(folder, "home"), os.path.join(folder, "job")
    os.makedirs(job, exist_ok=True)
    host = sm.SerumHost(BUNDLE)
    root = make_home(home, host)
    make_job(job, host, root)
    return {"home": home, "job": job, "presets_root": root, "bundle": BUNDLE,
            "hidden_bass": os.path.join(root, "Presets", *HIDDEN_BASS.split("/"))}


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    print(json.dumps(build(os.path.abspath(sys.argv[1])), indent=1))
