"""The simulated plugins' parameters and display laws: FL's own plugins, which
show a change at once, and hosted ones (VST3 Serum 2, FabFilter Pro-Q 3/4),
which show it some idle cycles later and take only so many changes per cycle.
The values are plausible, not FL's or the vendors' own."""

import _project
from _project import Param, Plugin

# Pro-Q's and the Parametric EQ's shapes; the pass labels are the ones FL's
# Parametric EQ 2 shows for its outer bands.
PEQ_TYPES = ["Low pass", "Band pass", "High pass", "Notch", "Low shelf", "Peaking", "High shelf"]
PROQ_SHAPES = ["Bell", "Low Shelf", "Low Cut", "High Shelf", "High Cut", "Notch", "Band Pass",
               "Tilt Shelf", "Flat Tilt"]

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
        kind = 0.0 if band == 7 else (2 / 6 if band == 1 else 5 / 6)
        params += [Param("Band %d level" % band, 0.5, -18.0, 18.0, "dB"),
                   Param("Band %d freq" % band, (band - 1) / 6, 20.0, 20000.0, "Hz", curve="log",
                         decimals=0),
                   Param("Band %d width" % band, 0.5, 0.0, 100.0, "%", decimals=0),
                   Param("Band %d type" % band, kind, labels=PEQ_TYPES)]
    return params + [Param("Main level", 0.5, -18.0, 18.0, "dB")]


def _serum2():
    named = [
        _db("Main Vol", 0.7, -60.0, 6.0),
        Param("A Octave", 0.5, labels=["%+d oct" % o if o else "0 oct" for o in range(-4, 5)]),
        Param("A Semi", 0.5, -12.0, 12.0, "semi", decimals=0),
        Param("A Level", 0.75, 0.0, 100.0, "%", decimals=0),
        Param("Sub Enable", 0.0, labels=["Off", "On"]),
        Param("Sub Level", 0.75, 0.0, 100.0, "%", decimals=0),
        Param("Filter 1 Type", 4 / (len(SERUM_FILTERS) - 1), labels=SERUM_FILTERS),
        Param("Filter 1 Freq", 1.0, 8.0, 22050.0, "Hz", curve="log", decimals=0),
        Param("Filter 1 Res", 0.1, 0.0, 100.0, "%", decimals=0),
        Param("Env 1 Attack", 0.0, 0.0, 32000.0, "ms", curve="pow", decimals=1),
        Param("Env 1 Release", 0.2, 0.0, 32000.0, "ms", curve="pow", decimals=1),
    ]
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
    return params + [Param("Output Level", 0.5, -36.0, 36.0, "dB", decimals=2)]


# name -> (parameters, display lag in idle cycles, changes taken per cycle)
MODELS = {
    "Fruity Parametric EQ 2": (_parametric_eq, 0, None),
    "Fruity Balance": (lambda: [_db("Volume", 0.8, -80.0, 20.0), Param("Pan", 0.5, -100.0, 100.0,
                                                                        "%", decimals=0)], 0, None),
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
    "Fruity Reeverb 2": (lambda: [Param("Decay", 0.2, 0.1, 20.0, "s", decimals=2),
                                  Param("Pre-delay", 0.0, 0.0, 500.0, "ms", decimals=0),
                                  Param("Wet", 0.5, 0.0, 100.0, "%", decimals=0)], 0, None),
    "Fruity Delay 3": (lambda: [Param("Time", 0.3, 1.0, 2000.0, "ms", curve="log", decimals=0),
                                Param("Feedback", 0.3, 0.0, 100.0, "%", decimals=0),
                                Param("Wet", 0.5, 0.0, 100.0, "%", decimals=0)], 0, None),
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
