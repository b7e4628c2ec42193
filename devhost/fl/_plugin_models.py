"""The simulated plugins' parameters and display laws: FL's own plugins, which
show a change at once, and hosted ones (VST3 Serum 2, FabFilter Pro-Q 3/4,
Pro-C 2, Pro-L 2, Pro-R 2, Pro-DS), which show it some idle cycles later and
take only so many changes per cycle.
The values are plausible, not FL's or the vendors' own."""

import json
import math
import os
import sys

import _project
from _project import Param, Plugin

# Pro-Q's and the Parametric EQ's shapes; the pass labels are the ones FL's
# Parametric EQ 2 shows for its outer bands.
PEQ_TYPES = ["Low pass", "Band pass", "High pass", "Notch", "Low shelf", "Peaking", "High shelf"]
PROQ_SHAPES = ["Bell", "Low Shelf", "Low Cut", "High Shelf", "High Cut", "Notch", "Band Pass",
               "Tilt Shelf", "Flat Tilt"]
PROQ_SLOPES = [("6 dB/oct", 6), ("12 dB/oct", 12), ("18 dB/oct", 18), ("24 dB/oct", 24), ("30 dB/oct", 30),
               ("36 dB/oct", 36), ("48 dB/oct", 48), ("72 dB/oct", 72), ("96 dB/oct", 96), ("Brickwall", 96)]

# Serum 2's filter list: "MG Low 24" is one entry of many, one step wide.
SERUM_FILTERS = (["Off", "MG Low 6", "MG Low 12", "MG Low 18", "MG Low 24", "Low 6", "Low 12",
                  "Low 18", "Low 24", "High 6", "High 12", "High 18", "High 24", "Band 12",
                  "Band 24", "Peak 12", "Peak 24", "Notch 12", "Notch 24", "LH 6", "LH 12",
                  "LB 12", "LP 12", "LN 12", "HB 12", "HP 12", "HN 12", "BP 12", "PP 12",
                  "PN 12", "NN 12", "Diffusor", "Ring Mod", "Flanger +", "Flanger -",
                  "Phaser +", "Phaser -", "Comb +", "Comb -", "Combs", "Allpasses",
                  "Reverb", "French LP", "German LP", "Add Bass", "Formant-I", "Formant-II",
                  "Formant-III", "Bandreject", "Dist.Comb 1 LP", "Dist.Comb 1 BP",
                  "Dist.Comb 2 LP", "Dist.Comb 2 BP", "Scream LP", "Scream BP", "Cmb L6",
                  "Cmb L12", "Cmb H6", "Cmb H12", "Wsp", "DJ Mixer", "Diode LP",
                  "Diode HP", "Acid LP", "Acid HP", "MS20 LP", "MS20 HP", "Lo-Fi 1",
                  "Lo-Fi 2", "Vowel A", "Vowel E", "Vowel I", "Vowel O", "Vowel U", "SVF LP",
                  "SVF BP", "SVF HP", "SVF Notch", "Ladder 12", "Ladder 24", "OTA 12",
                  "OTA 24", "Cascade LP", "Cascade HP", "Morph 1", "Morph 2", "Morph 3",
                  "Morph 4", "Wide LP", "Wide HP", "Wide BP", "Wide Notch", "Sallen LP",
                  "Sallen HP", "Sallen BP", "Hollow 1", "Hollow 2", "Hollow 3", "Drive LP",
                  "Drive HP", "Metal 1", "Metal 2"])
SERUM_PARAMS = 4240


def _db(name, value, lo, hi, floor="-INF dB"):
    return Param(name, value, lo, hi, "dB", floor=floor)


def _fruity(name, params):
    return Plugin(name, params)


def _parametric_eq():
    params = []
    for band in range(1, 8):
        # FL's defaults: band 1 a low shelf, band 7 a high shelf, the others peaks.
        kind = 6 / 6 if band == 7 else (4 / 6 if band == 1 else 5 / 6)
        params += [Param("Band %d level" % band, 0.5, -18.0, 18.0, "dB"),
                   Param("Band %d freq" % band, (band - 1) / 6, 20.0, 20000.0, "Hz", curve="log",
                         decimals=0),
                   # The bandwidth in octaves; 0.5 is about two.
                   Param("Band %d width" % band, 0.5, 0.1, 4.0, "oct", decimals=2),
                   Param("Band %d type" % band, kind, labels=PEQ_TYPES)]
    return params + [Param("Main level", 0.5, -18.0, 18.0, "dB")]


SERUM_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "serum2", "serum2_params.json")
PEDALBOARD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pedalboard")

# Serum 2 names the stand-in has no sound for: they show and keep their
# values (an oscillator that stays off, a second filter that stays off).
SERUM_EXTRA = [
    {"name": "C Enable", "law": "switch", "default": 0},
    {"name": "C Level", "law": "level", "default": 0.75},
    {"name": "Filter 1 Wet", "law": "percent", "default": 1.0},
    {"name": "Filter 2 On", "law": "switch", "default": 0},
    {"name": "Porta Always", "law": "switch", "default": 0},
    {"name": "Porta Scaled", "law": "switch", "default": 0},
    {"name": "Pitch Bend", "law": "number", "range": [-1, 1], "default": 0.5},
    {"name": "Bend Range", "law": "int", "range": [0, 48], "unit": "semitones", "default": 2 / 48},
]


def serum_standin():
    """The fake pedalboard's Serum 2 module: its parameter laws and engine."""
    if PEDALBOARD not in sys.path:
        sys.path.append(PEDALBOARD)
    from pedalboard import _serum2
    return _serum2


_LAWS = {}


def law_text(name, value):
    """What the Serum 2 knob `name` shows at value: the stand-in's own law for it."""
    if not _LAWS:
        with open(SERUM_TABLE, encoding="utf-8") as f:
            table = json.load(f)
        law = serum_standin().Law
        _LAWS.update({spec["name"]: law(spec, table) for spec in table["params"] + SERUM_EXTRA})
    return _LAWS[name].text(value)


def _serum2():
    with open(SERUM_TABLE, encoding="utf-8") as f:
        table = json.load(f)
    named = []
    for spec in table["params"] + SERUM_EXTRA:
        param = Param(spec["name"], spec["default"])
        param.law = spec["name"]
        named.append(param)
    # Serum 2 reports a fixed block of host parameters; the unused ones have no name.
    return named + [Param("", 0.0) for _ in range(SERUM_PARAMS - len(named))]


def _proq(bands=24):
    params = []
    for band in range(1, bands + 1):
        params += [Param("Band %d Used" % band, 0.0, labels=["Not Used", "Used"]),
                   Param("Band %d Enabled" % band, 1.0, labels=["Disabled", "Enabled"]),
                   Param("Band %d Frequency" % band, 0.5, 10.0, 30000.0, "Hz", curve="log",
                         decimals=0),
                   Param("Band %d Gain" % band, 0.5, -30.0, 30.0, "dB", decimals=2),
                   Param("Band %d Q" % band, 0.5, 0.025, 40.0, "", curve="log", decimals=2),
                   Param("Band %d Shape" % band, 0.0, labels=PROQ_SHAPES)]
    params.append(Param("Output Level", 0.5, -36.0, 36.0, "dB", decimals=2))
    # The cuts' slopes come after the bands' other knobs, one per band.
    for band in range(1, bands + 1):
        slope = Param("Band %d Slope" % band, 1 / (len(PROQ_SLOPES) - 1), labels=[t for t, _ in PROQ_SLOPES])
        slope.label_values = [v for _, v in PROQ_SLOPES]
        params.append(slope)
    return params


def _at(lo, hi, x):
    """The normalised value of a log knob from lo to hi that shows x."""
    return math.log(x / lo) / math.log(hi / lo)


ON_OFF = ["Off", "On"]
PROC_STYLES = ["Clean", "Classic", "Opto", "Vocal", "Mastering", "Bus", "Punch", "Pumping"]


def _pro_c2():
    # The style is shown and kept; every style compresses by the same knobs.
    return [Param("Style", 0.0, labels=PROC_STYLES),
            Param("Threshold", 42 / 60, -60.0, 0.0, "dB"),
            Param("Ratio", _at(1.0, 100.0, 4.0), 1.0, 100.0, ":1", curve="log", decimals=2),
            Param("Knee", 0.0, 0.0, 72.0, "dB"),
            Param("Attack", _at(0.005, 250.0, 10.0), 0.005, 250.0, "ms", curve="log", decimals=2),
            Param("Release", _at(10.0, 2500.0, 100.0), 10.0, 2500.0, "ms", curve="log"),
            Param("Gain", 0.5, -36.0, 36.0, "dB", decimals=2),
            Param("Auto Gain", 0.0, labels=ON_OFF),
            Param("Mix", 1.0, 0.0, 100.0, "%", decimals=0)]


def _pro_l2():
    # Gain and Output Level are plain dB (the FabFilter extension's raw values).
    return [Param("Gain", 0.0, 0.0, 30.0, "dB", decimals=2),
            Param("Output Level", 1.0, -30.0, 0.0, "dB", decimals=2),
            Param("Lookahead", 0.2, 0.0, 5.0, "ms", decimals=2),
            Param("Release", _at(1.0, 1000.0, 100.0), 1.0, 1000.0, "ms", curve="log"),
            # On: a mix bus's ceiling holds between the samples too.
            Param("True Peak Limiting", 1.0, labels=ON_OFF)]


def _pro_r2():
    return [Param("Space", _at(0.1, 20.0, 1.5), 0.1, 20.0, "s", curve="log", decimals=2),
            Param("Predelay", 0.0, 0.0, 500.0, "ms", decimals=0),
            # The highs' decay as a share of the decay.
            Param("Brightness", 0.5, 10.0, 100.0, "%", decimals=0),
            Param("Low Cut", 0.0, 20.0, 1000.0, "Hz", curve="log", decimals=0),
            Param("Mix", 0.5, 0.0, 100.0, "%", decimals=0)]


def _pro_ds():
    return [Param("Mode", 0.0, labels=["Single Vocal", "Allround"]),
            Param("Threshold", 40 / 60, -60.0, 0.0, "dB"),
            Param("Range", 0.25, 0.0, 24.0, "dB"),
            Param("High-Pass Frequency", _at(1000.0, 16000.0, 5500.0), 1000.0, 16000.0, "Hz", curve="log",
                  decimals=0),
            Param("Band Processing", 1.0, labels=["Wide Band", "Split Band"])]


# Fruity Delay 3's tempo-synced times, shortest first: label, beats.
DELAY_TIMES = [("1/64", 0.0625), ("1/32", 0.125), ("1/16 triplet", 1 / 6), ("1/16", 0.25),
               ("1/8 triplet", 1 / 3), ("1/16 dotted", 0.375), ("1/8", 0.5), ("1/4 triplet", 2 / 3),
               ("1/8 dotted", 0.75), ("1/4", 1.0), ("1/2 triplet", 4 / 3), ("1/4 dotted", 1.5),
               ("1/2", 2.0), ("1/2 dotted", 3.0), ("1 bar", 4.0)]


def _delay3():
    time = Param("Time", 6 / (len(DELAY_TIMES) - 1), labels=[t for t, _ in DELAY_TIMES])
    time.label_values = [b for _, b in DELAY_TIMES]
    return [time,
            Param("Feedback", 0.3, 0.0, 100.0, "%", decimals=0),
            Param("Cutoff", 1.0, 20.0, 20000.0, "Hz", curve="log", decimals=0),
            Param("Dry", 1.0, 0.0, 100.0, "%", decimals=0),
            Param("Wet", 0.5, 0.0, 100.0, "%", decimals=0)]


# name -> (parameters, display lag in idle cycles, changes taken per cycle)
MODELS = {
    "Fruity Parametric EQ 2": (_parametric_eq, 0, None),
    "Fruity Balance": (lambda: [_db("Volume", 0.8, -80.0, 20.0),
                                Param("Balance", 0.5, -100.0, 100.0, "%", decimals=0)], 0, None),
    "Fruity Limiter": (lambda: [_db("Gain", 0.5, -25.0, 25.0, floor="-INFdB"),
                                Param("Ceiling", 1.0, -25.0, 0.0, "dB"),
                                Param("Threshold", 1.0, -60.0, 0.0, "dB"),
                                Param("Ratio", 0.25, 1.0, 100.0, ":1", curve="log", decimals=1),
                                Param("Mode", 0.0, labels=["Limit", "Compress", "Noise gate"])],
                       0, None),
    "Fruity Compressor": (lambda: [Param("Threshold", 1.0, -60.0, 0.0, "dB"),
                                   Param("Ratio", 0.0, 1.0, 100.0, ":1", curve="log"),
                                   Param("Gain", 0.5, -30.0, 30.0, "dB"),
                                   Param("Attack", 0.1, 0.0, 1000.0, "ms", curve="pow"),
                                   Param("Release", 0.2, 1.0, 1000.0, "ms", curve="pow")], 0, None),
    "Fruity Reeverb 2": (lambda: [Param("Decay", 1.4 / 19.9, 0.1, 20.0, "s", decimals=2),
                                  Param("Size", 0.5, 0.0, 100.0, "%", decimals=0),
                                  Param("Pre-delay", 0.0, 0.0, 500.0, "ms", decimals=0),
                                  Param("Dry", 1.0, 0.0, 100.0, "%", decimals=0),
                                  Param("Wet", 0.25, 0.0, 100.0, "%", decimals=0),
                                  # The reverb's own low end cut: at its lowest it cuts nothing.
                                  Param("Low cut", 0.0, 20.0, 2000.0, "Hz", curve="log", decimals=0)], 0, None),
    "Fruity Delay 3": (_delay3, 0, None),
    "Fruity Soft Clipper": (lambda: [Param("Threshold", 1.0, -30.0, 0.0, "dB"),
                                     Param("Post gain", 0.5, -30.0, 30.0, "dB")], 0, None),
    "Fruity Multiband Compressor": (lambda: [Param("Low band", 0.5, -30.0, 30.0, "dB"),
                                             Param("Mid band", 0.5, -30.0, 30.0, "dB"),
                                             Param("High band", 0.5, -30.0, 30.0, "dB")], 0, None),
    "3x Osc": (lambda: [Param("Osc 1 Coarse", 0.5, -24.0, 24.0, "st", decimals=0),
                        Param("Cutoff", 1.0, 20.0, 20000.0, "Hz", curve="log", decimals=0)], 0, None),
    "Serum 2": (_serum2, 1, 16),
    "Pro-Q 3": (_proq, 1, 32),
    "Pro-Q 4": (_proq, 1, 32),
    "Pro-C 2": (_pro_c2, 1, 32),
    "Pro-L 2": (_pro_l2, 1, 32),
    "Pro-R 2": (_pro_r2, 1, 32),
    "Pro-DS": (_pro_ds, 1, 32),
}


def make_plugin(name, generator=False):
    """A fresh instance of the named plugin; an unknown one has no parameters."""
    params, lag, per_cycle = MODELS.get(name, (list, 0, None))
    plugin = Plugin(name, params(), generator=generator)
    plugin.lag, plugin.per_cycle = lag, per_cycle
    return plugin


_project.make_plugin = make_plugin


def _serum_codec():
    import _serum_state
    return _serum_state.write, _serum_state.read


# Plugins whose component state the model writes itself: name -> (write, read).
COMPONENTS = {"Serum 2": _serum_codec()}
