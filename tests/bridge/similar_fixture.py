"""A small analysed reference song in the recipe's format, for the Similar
generator: 24 bars at 124 BPM in A minor (intro, drop, break, drop), a chord
loop that moves every bar, four-on-the-floor drums with a crash on every
section start, a bass on the kick and a lead riff with a pad."""

import copy
import importlib.util
import os

SOURCE = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
SIMILAR_PATH = os.path.join(SOURCE, "texts", "data", "similar.py")

NAMES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")
# A minor degrees 0, 5, 3, 4: Am F C G.
LOOP_CHORDS = ("Am", "F", "C", "G")


def root_midi(label):
    """The chord's root from C3 (48) up."""
    name = label[:-1] if label.endswith("m") else label
    return 48 + NAMES.index(name)
SECTIONS = ((1, 4, "intro", 0.4), (5, 8, "drop", 1.0), (13, 4, "break", 0.3), (17, 8, "drop", 1.0))
BARS = 24


def load_similar(name="plivetfl_similar_test"):
    spec = importlib.util.spec_from_file_location(name, SIMILAR_PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def note(step, length_steps, midi, velocity=0.8):
    bar = step // 16
    return {"bar": bar + 1, "step": step % 16 + 1, "start_beat": step / 4.0, "length_beats": length_steps / 4.0,
            "midi": midi, "name": NAMES[midi % 12] + str(midi // 12 - 1), "velocity": velocity}


def drum_entry(rows):
    hits = [[b + 1, k + 1, 0.0, 0.9 if c == "x" else 0.4] for b, r in enumerate(rows) for k, c in enumerate(r)
            if c != "."]
    return {"hits": len(hits), "level_db": -12.0, "bars": rows, "grid_list": hits, "hit_list": copy.deepcopy(hits),
            "typical_offset_ms": None}


def _rows(pattern, bars, silent=(), every=None):
    rows = []
    for b in range(bars):
        if b in silent:
            rows.append("." * 16)
        elif every and b in every:
            rows.append(every[b])
        else:
            rows.append(pattern)
    return rows


def recipe(chords=True, loop=LOOP_CHORDS, repeats=1):
    """The song; `repeats` plays its 24 bars that many times in a row."""
    bars = BARS * repeats
    starts = [r * BARS + a - 1 for r in range(repeats) for a, _, _, _ in SECTIONS]
    break_bars = {r * BARS + b for r in range(repeats) for b in range(12, 16)}
    crash_rows = ["x" + "." * 15 if b in starts else "." * 16 for b in range(bars)]
    fills = {r * BARS + b: "x...x...x...xxxx" for r in range(repeats) for b in (7, 11, 19, 23)}
    drums = {
        "kick": drum_entry(_rows("x...x...x...x...", bars, break_bars)),
        "snare": drum_entry(_rows("....x.......x...", bars, break_bars, fills)),
        "hh": drum_entry(_rows("..x...x...x...x.", bars, break_bars)),
        "crash": drum_entry(crash_rows),
    }
    labels = [loop[b % len(loop)] for b in range(bars)] if chords else ["-"] * bars
    bass, lead, pad = [], [], []
    riff = ((0, 2, 12), (3, 1, 15), (6, 2, 12), (8, 2, 19), (11, 1, 17), (14, 2, 15))
    for b in range(bars):
        label = loop[b % len(loop)]
        root = root_midi(label)
        if b not in break_bars:
            for k in (0, 3, 6, 8, 11, 14):
                bass.append(note(b * 16 + k, 2, root - 12, 0.9))
            for k, ln, up in riff:
                lead.append(note(b * 16 + k, ln, root + up, 0.8))
        third = 3 if label.endswith("m") else 4
        for iv in (0, third, 7):
            pad.append(note(b * 16, 16, root + iv, 0.7))
    sections = [{"start_bar": r * BARS + a, "bars": n, "label": lab, "energy": e, "id": lab[0].upper(),
                 "stems": ["bass", "drums", "other", "piano", "vocals"]} for r in range(repeats)
                for a, n, lab, e in SECTIONS]
    return {
        "format": "plivetfl.reference", "schema": 2, "duration_seconds": round(bars * 4 * 60 / 124.0, 2),
        "tempo": {"bpm": 124.0, "confidence": 0.9, "source": "given"},
        "grid": {"bpm": 124.0, "offset_seconds": 0.0, "step_seconds": 15 / 124.0, "bar_seconds": 240 / 124.0,
                 "bars": bars, "steps_per_bar": 16},
        "key": {"tonic": "A", "mode": "minor", "name": "A minor", "confidence": 0.8},
        "stems": ["bass", "drums", "other", "piano", "vocals"],
        "drums": drums,
        "bass": {"source": "MIDI transcriber", "notes": bass, "register": {}, "pitch_check": {"checked": 1}},
        "melodic": {
            "other": {"notes": lead, "part": {"role": "riff", "chordal": 0.0, "median_length_beats": 0.5}},
            "piano": {"notes": pad, "part": {"role": "pad", "chordal": 1.0, "median_length_beats": 4.0}},
            "vocals": {"notes": [note(b * 16 + 4, 4, 69) for b in range(bars)], "part": {"role": "lead"}},
        },
        "chords": labels,
        "quiet": [],
        "sections": sections,
        "groove": {"feel": "16th swing", "note_offset_steps": [0.0, 0.12, 0.0, 0.12]},
        "fx": [], "fx_notes_removed": {}, "build": ["1. Tempo 124 BPM"], "drum_hits": {},
    }
