"""Similar mode: a NEW song in the style of an analysed reference.

`generate` keeps the reference's tempo, key, groove, structure, sounds and mix
and writes new chords, a new hook and riffs, a bass line locked to the new
kick and drum variations with fills, then measures how close the new notes are
to the reference's and tries again with a little more variation while they are
too close. The result is a recipe in the reference recipe's format.

Standard library only: it runs inside FL Studio's Python. Every random choice
comes from `random.Random(<text>)` (a text seed goes through SHA-512, so it is
the same in every process), and no set or hash order reaches the result.
"""

import copy
import math
import random

NOTE_NAMES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")
FLATS = {"Db": "C#", "Eb": "D#", "Gb": "F#", "Ab": "G#", "Bb": "A#", "Cb": "B", "Fb": "E"}
SCALES = {"major": (0, 2, 4, 5, 7, 9, 11), "minor": (0, 2, 3, 5, 7, 8, 10)}
MAJOR_MODES = ("major", "maj", "ionian", "lydian", "mixolydian")
DRUM_PARTS = ("kick", "snare", "toms", "hh", "ride", "crash")
STEPS = 16
PHRASE = 4
VERSION = 1
MAX_ATTEMPTS = 12
ORIGINALITY = {"max_bar_match": 3, "pitch_sim": 0.30, "interval_sim": 0.50, "chord_sim": 0.50,
               "rhythm_with_pitch": (0.90, 0.15)}
GENERIC_STEP = tuple(1.0 if k % 4 == 0 else 0.6 if k % 2 == 0 else 0.3 for k in range(STEPS))
DARK_GENRES = ("techno", "tech_house", "melodic_techno", "psytrance", "drum_and_bass", "dubstep", "drill_uk",
               "drill_ny", "trap", "phonk", "hardstyle", "brazilian_funk", "jersey_club")
SEVENTH_GENRES = ("rnb", "lofi_hip_hop", "deep_house", "hip_hop_boom_bap", "amapiano", "uk_garage")
PROGRESSIONS = {
    "minor": ((0, 5, 2, 6), (0, 6, 5, 6), (0, 3, 5, 4), (0, 5, 3, 4), (0, 2, 6, 5), (0, 4, 5, 3), (0, 3, 0, 4),
              (0, 6, 5, 4), (0, 5, 6, 4), (0, 2, 3, 5), (0, 3, 6, 2), (0, 5, 0, 6), (0, 3, 4, 3), (0, 6, 3, 4),
              (5, 6, 0, 0), (3, 4, 0, 5), (0, 0, 5, 6), (0, 5), (0, 6), (0, 3), (5, 6, 0, 4)),
    "major": ((0, 4, 5, 3), (0, 5, 3, 4), (0, 3, 4, 0), (5, 3, 0, 4), (0, 3, 5, 4), (0, 2, 5, 3), (0, 4, 3, 4),
              (3, 4, 2, 5), (0, 5, 1, 4), (0, 1, 3, 4), (0, 3, 1, 4), (3, 0, 4, 5), (0, 2, 3, 4), (0, 4, 1, 3),
              (0, 3), (0, 4), (3, 4, 0, 0)),
}
FALLBACK_LOOP = (0, 5, 3, 4)
NOT_MELODIC = ("drums", "bass", "mix", "fx")
BREAK_LABELS = ("break", "bridge")


# ---------------------------------------------------------------------------
# Small helpers
# ---------------------------------------------------------------------------

def _r(x, n):
    return round(float(x), n)


def _median(values, default=None):
    v = sorted(values)
    if not v:
        return default
    mid = len(v) // 2
    return float(v[mid]) if len(v) % 2 else (v[mid - 1] + v[mid]) / 2.0


def _percentile(values, q, default=None):
    """Linear interpolation between the closest ranks, as numpy's default."""
    v = sorted(values)
    if not v:
        return default
    pos = (len(v) - 1) * q / 100.0
    lo = int(math.floor(pos))
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (pos - lo)


def _most_common(items):
    """The most frequent item, ties by its first appearance."""
    counts, first = {}, {}
    for i, x in enumerate(items):
        counts[x] = counts.get(x, 0) + 1
        first.setdefault(x, i)
    if not counts:
        return None
    return min(counts, key=lambda x: (-counts[x], first[x]))


def _stream(seed, attempt, suffix=""):
    return random.Random("plivetfl-similar:%s:%s%s" % (seed, attempt, suffix))


def _weighted(rng, items, weights):
    total = sum(weights)
    if not items:
        return None
    if total <= 0:
        return items[int(rng.random() * len(items)) % len(items)]
    x = rng.random() * total
    for item, w in zip(items, weights):
        x -= w
        if x < 0:
            return item
    return items[-1]


def midi_name(m):
    """The recipe's note names: 60 is "C4"."""
    m = int(m)
    return NOTE_NAMES[m % 12] + str(m // 12 - 1)


def _grid_note(step, length_steps, midi, velocity):
    step = float(step)
    bar = int(math.floor(step / STEPS + 1e-9))
    within = step - STEPS * bar + 1
    return {"bar": bar + 1, "step": int(round(within)) if abs(within - round(within)) < 1e-9 else _r(within, 4),
            "start_beat": _r(step / 4.0, 6), "length_beats": _r(length_steps / 4.0, 6), "midi": int(midi),
            "name": midi_name(midi), "velocity": _r(min(1.0, max(0.05, velocity)), 2)}


def _note_step(n):
    return int(round(float(n["start_beat"]) * 4))


# ---------------------------------------------------------------------------
# Keys and chords
# ---------------------------------------------------------------------------

def note_index(name):
    """The pitch class of a note name ("C#", "Db", "a"), or None."""
    if not name:
        return None
    text = name.strip()
    text = text[:1].upper() + text[1:].lower()
    text = FLATS.get(text, text)
    return NOTE_NAMES.index(text) if text in NOTE_NAMES else None


def parse_key(text):
    """(tonic pitch class, "major"|"minor") of a key name like "D minor", or None."""
    if not isinstance(text, str) or not text.split():
        return None
    tokens = text.split()
    tonic = note_index(tokens[0])
    if tonic is None:
        return None
    mode = tokens[1].lower() if len(tokens) > 1 else ""
    return tonic, "major" if mode in MAJOR_MODES else "minor"


def key_name(key):
    return NOTE_NAMES[key[0]] + " " + key[1]


def triad(key, degree):
    """(root, third, fifth) pitch classes of the diatonic triad on a degree."""
    scale = SCALES[key[1]]
    return tuple((key[0] + scale[(degree + i) % 7]) % 12 for i in (0, 2, 4))


def chord_label(key, degree):
    root, third, fifth = triad(key, degree)
    minor = (third - root) % 12 == 3
    diminished = minor and (fifth - root) % 12 == 6
    return NOTE_NAMES[root] + ("dim" if diminished else "m" if minor else "")


def _is_minor(key, degree):
    root, third, _ = triad(key, degree)
    return (third - root) % 12 == 3


def parse_chord(label):
    """(root pitch class, minor) of a chord label like "Am" or "F#", or None."""
    if not isinstance(label, str) or not label or label == "-":
        return None
    minor = label.endswith("m") and not label.endswith("dim")
    root = note_index(label[:-1] if minor else label)
    return None if root is None else (root, minor)


def chord_degree(label, key):
    """The scale degree of a chord whose tones are all in the key, else None."""
    parsed = parse_chord(label)
    if parsed is None:
        return None
    for d in range(7):
        root, third, fifth = triad(key, d)
        if root == parsed[0] and ((third - root) % 12 == 3) == parsed[1] and (fifth - root) % 12 == 7:
            return d
    return None


def _rotations(loop):
    loop = tuple(loop)
    return [loop[i:] + loop[:i] for i in range(len(loop))]


def _period(loop):
    """The loop reduced to its shortest repeating unit: (0, 5, 0, 5) is (0, 5)."""
    loop = tuple(loop)
    for n in range(1, len(loop) + 1):
        if len(loop) % n == 0 and loop == loop[:n] * (len(loop) // n):
            return loop[:n]
    return loop


def is_rotation(a, b):
    a, b = _period(a), _period(b)
    return bool(a) and len(a) == len(b) and a in _rotations(b)


def _cyclic_grams(loop, n=3):
    loop = tuple(loop)
    return [tuple(loop[(i + k) % len(loop)] for k in range(n)) for i in range(len(loop))] if loop else []


def _linear_grams(seq, n=3):
    return [tuple(seq[i:i + n]) for i in range(len(seq) - n + 1)]


# ---------------------------------------------------------------------------
# Context: what is measured once from the reference
# ---------------------------------------------------------------------------

def _drum_rows(entry, bars):
    rows = [r if isinstance(r, str) and len(r) == STEPS else "." * STEPS for r in (entry.get("bars") or [])]
    return (rows + ["." * STEPS] * bars)[:max(bars, len(rows))]


def _plays(row):
    return "x" in row or "o" in row


def _sections(recipe, bars):
    secs = []
    for s in recipe.get("sections") or []:
        if isinstance(s, dict) and s.get("bars") and s.get("start_bar"):
            secs.append({"start": int(s["start_bar"]) - 1, "bars": int(s["bars"]), "label": s.get("label") or "",
                         "energy": float(s.get("energy", 1.0) if s.get("energy") is not None else 1.0)})
    secs.sort(key=lambda s: s["start"])
    return secs or [{"start": 0, "bars": bars, "label": "song", "energy": 1.0}]


def _total_bars(recipe):
    grid = recipe.get("grid") or {}
    n = int(grid.get("bars") or 0)
    for e in (recipe.get("drums") or {}).values():
        if isinstance(e, dict):
            n = max(n, len(e.get("bars") or []))
    for s in recipe.get("sections") or []:
        if isinstance(s, dict) and s.get("bars") and s.get("start_bar"):
            n = max(n, int(s["start_bar"]) - 1 + int(s["bars"]))
    return max(1, n)


def _tile_sections(sections):
    out = []
    for s in sections:
        a = (int(s["start_bar"]) - 1) * STEPS
        end = a + int(s["bars"]) * STEPS
        period = max(1, int(s.get("loop_bars") or s["bars"])) * STEPS
        for rep in range(a, end, period):
            for n in s.get("notes") or []:
                st = rep + float(n["start_beat"]) * 4
                if st < end:
                    out.append(_grid_note(st, min(float(n["length_beats"]) * 4, end - st), n["midi"],
                                          n.get("velocity", 0.8)))
    return out


def reference_notes(entry):
    """A pitched part's notes: its clean loops over their sections, else its raw notes."""
    if not isinstance(entry, dict):
        return []
    if entry.get("clean_notes"):
        return list(entry["clean_notes"])
    if any(s.get("notes") for s in entry.get("sections") or [] if isinstance(s, dict)):
        return _tile_sections([s for s in entry["sections"] if isinstance(s, dict) and s.get("notes")])
    return list(entry.get("notes") or [])


def _onsets(notes):
    """{absolute 16th: [notes]} in step order."""
    by = {}
    for n in notes:
        by.setdefault(_note_step(n), []).append(n)
    return {k: by[k] for k in sorted(by)}


def line_stats(notes):
    ons = _onsets(notes)
    bars = sorted({k // STEPS for k in ons})
    hist = [0.0] * STEPS
    for b in bars:
        for k in range(STEPS):
            if b * STEPS + k in ons:
                hist[k] += 1
    hist = [h / len(bars) for h in hist] if bars else hist
    midis = [int(n["midi"]) for n in notes]
    tops = [max(int(n["midi"]) for n in v) for v in ons.values()]
    steps = [abs(b - a) for a, b in zip(tops, tops[1:])]
    keys = list(ons)
    gaps = [b - a for a, b in zip(keys, keys[1:]) if 0 < b - a <= 8]
    glided = [n for n in notes if "glide_ms" in n]
    return {
        "hist": hist, "active_bars": bars,
        "density": len(ons) / len(bars) if bars else 0.0,
        "len": _median([float(n["length_beats"]) for n in notes], 0.5),
        "lo": _percentile(midis, 10, 48), "hi": _percentile(midis, 90, 72), "med": _percentile(midis, 50, 60),
        "step_share": sum(1 for s in steps if s <= 2) / len(steps) if steps else 0.6,
        "chordal": sum(len(v) for v in ons.values() if len(v) > 1) / len(notes) if notes else 0.0,
        "ioi": _most_common(sorted(gaps)) if gaps else 2,
        "voices": max(3, int(round(len(notes) / len(ons)))) if ons else 3,
        "glide_share": len(glided) / len(notes) if notes else 0.0,
        "glide_ms": _median([float(n["glide_ms"]) for n in glided], None),
    }


def _key_timeline(recipe):
    out = []
    for e in (recipe.get("key") or {}).get("timeline") or []:
        k = parse_key(e.get("key")) if isinstance(e, dict) else None
        if k is not None and e.get("start_bar"):
            out.append((int(e["start_bar"]) - 1, k))
    return sorted(out)


def _main_key(recipe):
    k = parse_key((recipe.get("key") or {}).get("name"))
    if k is not None:
        return k
    bass = recipe.get("bass") if isinstance(recipe.get("bass"), dict) else {}
    pcs = sorted(int(n["midi"]) % 12 for n in (bass.get("notes") or []))
    return (_most_common(pcs) if pcs else 9), "minor"


def reference_progression(recipe, ctx):
    degrees = []
    for b, label in enumerate(recipe.get("chords") or []):
        d = chord_degree(label, ctx["key_at"](b))
        if d is not None:
            degrees.append(d)
    changes, runs = [], []
    for d in degrees:
        if changes and changes[-1] == d:
            runs[-1] += 1
        else:
            changes.append(d)
            runs.append(1)
    med = _median(runs, 1)
    rate = 1 if med < 1.5 else 2 if med < 3 else 4
    windows = _linear_grams(changes, 4)
    loop = _most_common(windows) if windows else tuple(changes[:4])
    key = ctx["key"]
    minor = sum(1 for d in changes if _is_minor(key, d)) / len(changes) if changes else None
    return {"changes": changes, "rate": rate, "loop": tuple(loop or ()), "minor_share": minor}


def drum_stats(entry, bars):
    rows = _drum_rows(entry, bars)
    active = [r for r in rows if _plays(r)]
    hist = [sum(1 for r in active if r[k] != ".") / len(active) if active else 0.0 for k in range(STEPS)]
    char = []
    for k in range(STEPS):
        xs = [r[k] for r in active if r[k] != "."]
        char.append("o" if xs.count("o") > xs.count("x") else "x")
    vel = {}
    for row in entry.get("grid_list") or entry.get("hit_list") or []:
        try:
            k = int(round(float(row[1]))) - 1
            vel.setdefault(k, []).append(float(row[3]))
        except (TypeError, ValueError, IndexError):
            continue
    return {"rows": rows, "hist": hist, "backbone": [k for k in range(STEPS) if hist[k] >= 0.8], "char": char,
            "velocity": {k: sum(v) / len(v) for k, v in sorted(vel.items()) if v and 0 <= k < STEPS}}


def _genre_id(genre):
    return (genre or {}).get("id") if isinstance(genre, dict) else None


def measure(recipe, genre=None):
    """Everything the generator keeps of the reference, measured once."""
    bars = _total_bars(recipe)
    key = _main_key(recipe)
    timeline = _key_timeline(recipe)

    def key_at(bar):
        k = key
        for start, kk in timeline:
            if start <= bar:
                k = kk
        return k

    grid = recipe.get("grid") or {}
    bpm = float((recipe.get("tempo") or {}).get("bpm") or grid.get("bpm") or 120.0)
    step_ms = float(grid.get("step_seconds") or 15.0 / bpm) * 1000.0
    groove = recipe.get("groove") or {}
    swing = groove.get("note_offset_steps") if groove.get("feel") not in (None, "straight") else None
    quiet = list(recipe.get("quiet") or [])
    ctx = {"bars": bars, "sections": _sections(recipe, bars), "key": key, "key_at": key_at,
           "step_ms": step_ms, "swing": swing, "quiet": quiet, "genre": _genre_id(genre),
           "genre_doc": genre if isinstance(genre, dict) else None}
    ctx["progression"] = reference_progression(recipe, ctx)
    ctx["drums"] = {p: drum_stats(e, bars) for p, e in (recipe.get("drums") or {}).items()
                    if p in DRUM_PARTS and p not in quiet and isinstance(e, dict)}
    bass = recipe.get("bass") if isinstance(recipe.get("bass"), dict) else None
    ctx["bass"] = line_stats(reference_notes(bass)) if bass and reference_notes(bass) else None
    ctx["lines"] = {}
    for stem, entry in (recipe.get("melodic") or {}).items():
        if isinstance(entry, dict):
            ctx["lines"][stem] = line_stats(reference_notes(entry))
    return ctx


# ---------------------------------------------------------------------------
# Chords
# ---------------------------------------------------------------------------

def _minor_share(key, loop):
    return sum(1 for d in loop if _is_minor(key, d)) / len(loop) if loop else 0.0


def choose_progression(ctx, rng, variation, avoid=()):
    ref = ctx["progression"]
    key = ctx["key"]
    banned = [ref["loop"]] + [tuple(a) for a in avoid]
    ref_grams = set(_linear_grams(ref["changes"], 3))

    def is_banned(loop):
        return any(b and is_rotation(loop, b) for b in banned)

    candidates = []
    for loop in PROGRESSIONS[key[1]]:
        if is_banned(loop):
            continue
        if len(ref["loop"]) >= 2:
            grams = _cyclic_grams(loop)
            if sum(1 for g in grams if g in ref_grams) / len(grams) > 0.5:
                continue
        candidates.append(loop)
    dark = ctx["genre"] in DARK_GENRES
    ref_tonic = not ref["loop"] or ref["loop"][0] == 0
    best, best_score = None, None
    for loop in candidates:
        score = 1.0 if (loop[0] == 0) == ref_tonic else 0.0
        score += 1.0 - (abs(_minor_share(key, loop) - ref["minor_share"]) if ref["minor_share"] is not None else 0.0)
        score += 0.8 if dark and len(set(loop)) <= 3 else 0.0
        score += rng.random() * (0.4 + 2 * variation)
        if best is None or score > best_score or (score == best_score and loop < best):
            best, best_score = loop, score
    if best is not None:
        return best
    free = [loop for loop in PROGRESSIONS[key[1]] if not is_banned(loop)]
    if free:
        scores = [rng.random() for _ in free]
        return free[max(range(len(free)), key=lambda i: (scores[i], -i))]
    return FALLBACK_LOOP


def chord_plan(ctx, rng, variation):
    """The main and break loops, the bars per chord and (degree, key) per bar."""
    main = choose_progression(ctx, rng, variation)
    alt = choose_progression(ctx, rng, variation, avoid=(main,))
    ref = ctx["progression"]
    rate = ref["rate"] if ref["changes"] else (2 if len(main) == 2 else 1)
    if variation >= 0.7 and rate in (1, 2) and rng.random() < 0.3:
        rate = 3 - rate
    per_bar = [None] * ctx["bars"]
    for s in ctx["sections"]:
        loop = alt if s["label"] in BREAK_LABELS else main
        for i in range(s["bars"]):
            b = s["start"] + i
            if 0 <= b < ctx["bars"]:
                per_bar[b] = (loop[(i // rate) % len(loop)], ctx["key_at"](b))
    return {"main": main, "alt": alt, "rate": rate, "bars": per_bar}


# ---------------------------------------------------------------------------
# Drums
# ---------------------------------------------------------------------------

def _genre_hits(ctx, part):
    doc = ctx.get("genre_doc") or {}
    pattern = ((doc.get("drums") or {}) if isinstance(doc.get("drums"), dict) else {}).get(
        "hat" if part == "hh" else part)
    if not isinstance(pattern, str):
        return []
    return [k for k, c in enumerate(pattern[:STEPS]) if c in "xX"]


def mutate_row(row, stats, protected, rng, m):
    cells = list(row)
    hist = stats["hist"]
    original = sum(1 for c in cells if c != ".")
    for k in [k for k in range(STEPS) if cells[k] != "." and k not in protected]:
        if rng.random() >= m:
            continue
        c, cells[k] = cells[k], "."
        if rng.random() < 0.65:
            free = [j for j in range(max(0, k - 2), min(STEPS, k + 3)) if j != k and cells[j] == "."]
            if free:
                cells[_weighted(rng, free, [0.2 + hist[j] for j in free])] = c
    for _ in range(sum(1 for c in cells if c != ".") + 1):
        if rng.random() < m * 0.35:
            free = [j for j in range(STEPS) if cells[j] == "."]
            if free:
                j = _weighted(rng, free, [0.05 + hist[j] for j in free])
                cells[j] = stats["char"][j]
    need = max(1, int(0.75 * original))
    for j in sorted(range(STEPS), key=lambda j: (-hist[j], j)):
        if sum(1 for c in cells if c != ".") >= need:
            break
        if cells[j] == ".":
            cells[j] = stats["char"][j]
    return "".join(cells)


def fill_row(row, part, rng, variation):
    cells = list(row)
    start = 8 if rng.random() < 0.25 + 0.4 * variation else 12
    if part in ("snare", "toms"):
        for k in range(start, STEPS):
            cells[k] = ("x" if k % 2 == 0 else "o") if rng.random() < 0.75 else "."
    elif part == "kick":
        for k in range(start, STEPS):
            cells[k] = "."
        cells[STEPS - rng.choice((2, 3, 4))] = "x"
    elif part in ("hh", "ride"):
        for k in range(start, STEPS):
            if rng.random() < 0.5:
                cells[k] = "."
    return "".join(cells)


def _fill_rate(stats, sections):
    ends = differ = 0
    for s in sections:
        rows = stats["rows"][s["start"]:s["start"] + s["bars"]]
        main = _most_common([r for r in rows if _plays(r)])
        for i in range(PHRASE - 1, len(rows), PHRASE):
            if _plays(rows[i]):
                ends += 1
                differ += rows[i] != main
    return differ / ends if ends else 0.0


def gen_drum_rows(part, stats, ctx, rng, variation):
    rows = stats["rows"]
    if part == "crash":
        return list(rows)
    hist = stats["hist"]
    protected = set(stats["backbone"]) | {k for k in _genre_hits(ctx, part) if hist[k] >= 0.5}
    m = 0.12 + 0.5 * variation
    fill_p = min(1.0, _fill_rate(stats, ctx["sections"]) * (0.7 + 0.6 * variation))
    out = list(rows)
    mutated = {}  # a bar the reference repeats gets the same mutation everywhere
    for s in ctx["sections"]:
        span = range(s["start"], min(len(rows), s["start"] + s["bars"]))
        main = _most_common([rows[b] for b in span if _plays(rows[b])])
        if main is None:
            continue
        if main not in mutated:
            mutated[main] = mutate_row(main, stats, protected, rng, m)
        new_main = mutated[main]
        for i, b in enumerate(span):
            if not _plays(rows[b]):
                out[b] = "." * STEPS
                continue
            out[b] = new_main
            if i % PHRASE == PHRASE - 1 and rng.random() < fill_p:
                out[b] = fill_row(new_main, part, rng, variation)
    return out


def _hit_rows(part_rows, stats, ctx):
    swing = ctx["swing"]
    hits = []
    for b, row in enumerate(part_rows):
        for k, c in enumerate(row):
            if c == ".":
                continue
            off = float(swing[k % 4]) * ctx["step_ms"] if swing and k % 4 < len(swing) else 0.0
            v = stats["velocity"].get(k)
            if v is None:
                v = 0.85 if c == "x" else 0.45
            if c == "o":
                v = min(v, 0.55)
            hits.append([b + 1, k + 1, _r(off, 1), _r(min(1.0, max(0.1, v)), 2)])
    return hits


def _drum_notes(part, ref_entry, part_rows, chords, ctx):
    pitches = sorted({int(n["midi"]) for n in ref_entry.get("notes") or []}, reverse=True)
    if not pitches:
        return None
    med = _median([int(n["midi"]) for n in ref_entry["notes"]])
    steps = [b * STEPS + k for b, row in enumerate(part_rows) for k, c in enumerate(row) if c != "."]
    notes = []
    for i, st in enumerate(steps):
        b, k = divmod(st, STEPS)
        if part == "toms":
            first = next(j for j, c in enumerate(part_rows[b]) if c != ".")
            midi = pitches[min(len(pitches) - 1, (k - first) // 2)]
            length = 1
        else:
            chord = chords[b] if b < len(chords) else None
            if chord is None:
                midi = int(round(med))
            else:
                root = triad(chord[1], chord[0])[0]
                midi = min((m for m in range(int(med) - 7, int(med) + 8) if m % 12 == root),
                           key=lambda m: (abs(m - med), m))
            nxt = steps[i + 1] if i + 1 < len(steps) else st + STEPS
            length = max(1, min(nxt - st, STEPS))
        notes.append(_grid_note(st, length, midi, 0.85 if part_rows[b][k] == "x" else 0.5))
    return notes


def gen_drums(recipe, ctx, chords, rng, variation):
    out = {}
    for part, entry in (recipe.get("drums") or {}).items():
        stats = ctx["drums"].get(part)
        if stats is None:
            out[part] = copy.deepcopy(entry)
            continue
        rows = gen_drum_rows(part, stats, ctx, rng, variation)
        new = {k: copy.deepcopy(v) for k, v in entry.items()
               if k not in ("bars", "grid_list", "hit_list", "notes", "glides", "typical_offset_ms")}
        hits = _hit_rows(rows, stats, ctx)
        new["bars"] = rows
        new["grid_list"] = hits
        new["hit_list"] = [list(h) for h in hits]
        new["hits"] = len(hits)
        notes = _drum_notes(part, entry, rows, chords["bars"], ctx)
        if notes is not None:
            new["notes"] = notes
        out[part] = new
    return out


# ---------------------------------------------------------------------------
# Bass
# ---------------------------------------------------------------------------

def _phrase_bars(active_bars, chords, bars):
    phrases = {b // PHRASE for b in active_bars}
    return [b for b in range(bars) if b // PHRASE in phrases and chords[b] is not None]


def _nearest(pc, target, lo, hi):
    options = [m for m in range(int(math.floor(lo)), int(math.ceil(hi)) + 1) if m % 12 == pc]
    if not options:
        options = [m for m in range(int(target) - 12, int(target) + 13) if m % 12 == pc]
    return min(options, key=lambda m: (abs(m - target), m))


def _kick_steps(rows):
    return {(b, k) for b, row in enumerate(rows or []) for k, c in enumerate(row) if c != "."}


def gen_bass(ctx, chords, kick_rows, rng, variation):
    st = ctx["bass"]
    if st is None:
        return []
    bars = ctx["bars"]
    per_bar = chords["bars"]
    ref_kick = ctx["drums"].get("kick")
    ons = [(s // STEPS, s % STEPS) for s in ctx["bass_onsets"]]
    if ref_kick is not None and ons:
        kicks = _kick_steps(ref_kick["rows"])
        lock = sum(1 for o in ons if o in kicks) / len(ons)
    else:
        lock = 0.3
    med = st["med"]
    lo = min(st["lo"], med - 5)
    active = _phrase_bars(st["active_bars"], per_bar, bars)
    playing = set(active)
    hist = st["hist"]
    mean_hist = sum(hist) / STEPS
    long_notes = st["len"] >= 2
    new_kicks = {}
    for b, k in sorted(_kick_steps(kick_rows)):
        new_kicks.setdefault(b, []).append(k)
    onsets = []
    for b in active:
        deg, key = per_bar[b]
        root = _nearest(triad(key, deg)[0], med, max(24, lo - 5), med + 7)
        change = b == 0 or per_bar[b - 1] != per_bar[b]
        kick = new_kicks.get(b, [])
        if long_notes:
            if not (change or b % 2 == 0):
                continue
            steps = [kick[0]] if kick and rng.random() < 0.25 * variation else [0]
        else:
            w = [(1 - 0.5 * variation) * hist[k] + lock * (1 if k in kick else 0) * max(mean_hist, 0.25)
                 for k in range(STEPS)]
            total = sum(w)
            steps = [k for k in range(STEPS) if total > 0 and rng.random() < min(0.95, w[k] * st["density"] / total)]
            if (change or hist[0] >= 0.3) and 0 not in steps:
                steps = [0] + steps
        for i, k in enumerate(steps):
            midi = root
            if i > 0 and k % 4 != 0 and rng.random() < 0.15 + 0.25 * variation:
                midi = root + rng.choice((12, 7))
            onsets.append((b * STEPS + k, midi))
    notes = []
    cap = None if long_notes else max(0.25, 1.5 * st["len"]) * 4
    for i, (s, midi) in enumerate(onsets):
        b = s // STEPS
        end = onsets[i + 1][0] if i + 1 < len(onsets) else bars * STEPS
        stop = next((bb for bb in (b + 1, b + 2) if bb not in playing), b + 3)
        end = min(end, stop * STEPS)
        length = end - s
        if cap is not None:
            length = min(length, cap)
        notes.append(_grid_note(s, max(0.5, length), midi, 0.9))
    if st["glide_share"] >= 0.08:
        for prev, n in zip(notes, notes[1:]):
            touches = abs(float(prev["start_beat"]) + float(prev["length_beats"]) - float(n["start_beat"])) < 1e-6
            if touches and prev["midi"] != n["midi"] and rng.random() < min(1.0, 1.5 * st["glide_share"]):
                n["glide_ms"] = _r(st["glide_ms"] if st["glide_ms"] is not None else 60.0, 1)
                n["glide_from"] = prev["midi"]
    return notes


# ---------------------------------------------------------------------------
# Pitched parts
# ---------------------------------------------------------------------------

def voicing(chord, center, voices, seventh):
    deg, key = chord
    pcs = list(triad(key, deg))
    if seventh:
        pcs.append((key[0] + SCALES[key[1]][(deg + 6) % 7]) % 12)
    root = _nearest(pcs[0], center - 5, center - 11, center + 1)
    out = [root]
    for pc in pcs[1:]:
        m = out[-1] + 1
        while m % 12 != pc:
            m += 1
        out.append(m)
    if voices >= 4 and not seventh:
        out.append(root + 12)
    return out


def _rhythm(rng, st, variation):
    hist = st["hist"]
    mean = sum(hist) / STEPS
    w = [(1 - 0.6 * variation) * hist[k] + 0.6 * variation * GENERIC_STEP[k] * mean for k in range(STEPS)]
    if sum(w) <= 0:
        w = list(GENERIC_STEP)
    count = int(round(st["density"] * (1 + (rng.random() * 2 - 1) * 0.2 * variation)))
    count = max(1, min(STEPS, count))
    free = list(range(STEPS))
    chosen = []
    for _ in range(count):
        k = _weighted(rng, free, [w[j] for j in free])
        chosen.append(k)
        free.remove(k)
    return sorted(chosen)


def _scale_pcs(key):
    return {(key[0] + s) % 12 for s in SCALES[key[1]]}


def _line_pitch(rng, prev, chord, on_beat, st, lo, hi):
    deg, key = chord
    tones = set(triad(key, deg))
    scale = _scale_pcs(key)
    if prev is None:
        first = [m for m in range(int(math.ceil(lo)), int(math.floor(hi)) + 1) if m % 12 in tones]
        return min(first, key=lambda m: (abs(m - st["med"]), m)) if first else _nearest(
            triad(key, deg)[0], st["med"], lo, hi)
    if rng.random() < st["step_share"]:
        cands = [prev + d for d in (-3, -2, -1, 1, 2, 3)]
    else:
        cands = [prev + d for d in range(-9, 10) if abs(d) >= 3]
    cands = [m for m in cands if lo <= m <= hi and m % 12 in scale]
    if on_beat:
        cands = [m for m in cands if m % 12 in tones] or [
            _nearest(min(sorted(tones), key=lambda pc: (min((prev - pc) % 12, (pc - prev) % 12), pc)), prev, lo, hi)]
    if not cands:
        return _nearest(triad(key, deg)[0], prev, lo, hi)
    return _weighted(rng, cands, [1.0 / (1 + abs(m - st["med"]) / 6.0) for m in cands])


def _bar_notes_line(rng, chord, st, variation, rhythm, prev):
    lo, hi = st["lo"], max(st["hi"], st["lo"] + 7)
    target = max(0.25, st["len"] * 1.2) if st["len"] > 0.3 else 0.25
    out = []
    for i, k in enumerate(rhythm):
        midi = _line_pitch(rng, prev, chord, k % 4 == 0, st, lo, hi)
        gap = (rhythm[i + 1] if i + 1 < len(rhythm) else STEPS) - k
        out.append((k, min(gap, target * 4), midi, 0.85 if k % 4 == 0 else 0.72))
        prev = midi
    return out, prev


def write_line(rng, chords, st, variation):
    """A riff or lead over the bars of one loop: [(step in loop, length, midi, velocity)]."""
    n = len(chords)
    rhythms = []
    for i in range(n):
        rhythms.append(rhythms[0] if i == 2 and n >= 4 and rng.random() < 0.6 else _rhythm(rng, st, variation))
    out, prev = [], None
    for i, chord in enumerate(chords):
        if chord is None:
            continue
        notes, prev = _bar_notes_line(rng, chord, st, variation, rhythms[i], prev)
        out.extend((i * STEPS + k, ln, m, v) for k, ln, m, v in notes)
    last = next((c for c in reversed(chords) if c is not None), None)
    if out and last is not None:
        k, ln, m, v = out[-1]
        out[-1] = (k, ln, _nearest(triad(last[1], last[0])[0], m, st["lo"], max(st["hi"], st["lo"] + 7)), v)
    return out


def write_pad(rng, chords, st, rate, seventh):
    out = []
    i = 0
    while i < len(chords):
        j = i
        while j + 1 < len(chords) and chords[j + 1] == chords[i] and j + 1 - i < 2 * rate:
            j += 1
        if chords[i] is not None:
            run = (j - i + 1) * STEPS
            length = run if st["len"] >= 2 else min(run, max(1.0, st["len"]) * 4)
            for m in voicing(chords[i], st["med"], st["voices"], seventh):
                out.append((i * STEPS, length, m, 0.7))
        i = j + 1
    return out


def write_stab(rng, chords, st, variation, seventh):
    out = []
    for i, chord in enumerate(chords):
        if chord is None:
            continue
        rhythm = _rhythm(rng, st, variation)
        for n, k in enumerate(rhythm):
            gap = (rhythm[n + 1] if n + 1 < len(rhythm) else STEPS) - k
            length = min(gap, max(1.0, st["len"] * 4))
            for m in voicing(chord, st["med"], st["voices"], seventh):
                out.append((i * STEPS + k, length, m, 0.8 if k % 4 == 0 else 0.7))
    return out


def write_arp(rng, chords, st, variation, seventh):
    shape = rng.choice(("up", "down", "updown", "up2"))
    every = max(1, min(4, int(st["ioi"])))
    out = []
    for i, chord in enumerate(chords):
        if chord is None:
            continue
        tones = voicing(chord, st["med"], st["voices"], seventh)
        if shape == "down":
            seq = tones[::-1]
        elif shape == "updown":
            seq = tones + tones[-2:0:-1]
        elif shape == "up2":
            seq = tones + [t + 12 for t in tones]
        else:
            seq = tones
        for n, k in enumerate(range(0, STEPS, every)):
            if st["hist"][k] < 0.05 and rng.random() < 0.5 * variation:
                continue
            out.append((i * STEPS + k, every, seq[n % len(seq)], 0.75))
    return out


def _part_role(entry, st):
    part = entry.get("part") if isinstance(entry.get("part"), dict) else {}
    role = part.get("role") or "lead"
    if role not in ("pad", "stab") and st["chordal"] > 0.4:
        role = "pad" if st["len"] >= 2 else "stab"
    return role


def _write_block(role, rng, chords, st, variation, rate, seventh):
    if role == "pad":
        return write_pad(rng, chords, st, rate, seventh)
    if role == "stab":
        return write_stab(rng, chords, st, variation, seventh)
    if role == "arp":
        return write_arp(rng, chords, st, variation, seventh)
    return write_line(rng, chords, st, variation)


def gen_pitched(role, ctx, chords, st, rng, variation):
    plan = chords["bars"]
    rate = chords["rate"]
    loop_bars = max(2, min(8, len(chords["main"]) * rate))
    phrases = {a // PHRASE for a in st["active_bars"]}
    active = {b for b in range(ctx["bars"]) if b // PHRASE in phrases}
    seventh = ctx["genre"] in SEVENTH_GENRES
    blocks, reps, notes = {}, {}, []
    for s in ctx["sections"]:
        scale = min(1.0, max(0.2, 0.8 + 0.2 * min(1.0, max(0.2, s["energy"]))))
        for a in range(s["start"], s["start"] + s["bars"], loop_bars):
            n = min(loop_bars, s["start"] + s["bars"] - a)
            if not any(b in active for b in range(a, a + n)):
                continue
            block_chords = tuple(plan[b] if b < len(plan) else None for b in range(a, a + n))
            key = (block_chords, n)
            if key not in blocks:
                body = _write_block(role, rng, list(block_chords), st, variation, rate, seventh)
                answer = None
                if n > 1:
                    tail = _write_block(role, rng, [block_chords[-1]], st, variation, rate, seventh)
                    cut = (n - 1) * STEPS
                    answer = [x for x in body if x[0] < cut] + [(k + cut, ln, m, v) for k, ln, m, v in tail]
                blocks[key] = (body, answer)
            body, answer = blocks[key]
            rep = reps.get(key, 0)
            reps[key] = rep + 1
            use = answer if answer is not None and rep % 2 == 1 and rng.random() < 0.4 + 0.5 * variation else body
            for k, ln, m, v in use:
                step = a * STEPS + k
                if step // STEPS in active:
                    notes.append(_grid_note(step, max(0.5, ln), m, v * scale))
    return sorted(notes, key=lambda n: (float(n["start_beat"]), n["midi"]))


# ---------------------------------------------------------------------------
# The new recipe
# ---------------------------------------------------------------------------

SKIPPED_FIELDS = ("drums", "bass", "melodic", "chords", "build", "midi", "fx_notes_removed", "drum_hits")


def _register(notes):
    if not notes:
        return {"lowest": None, "highest": None, "median": None, "median_midi": None}
    m = [int(n["midi"]) for n in notes]
    med = int(round(_median(m)))
    return {"lowest": midi_name(min(m)), "highest": midi_name(max(m)), "median": midi_name(med), "median_midi": med}


def _is_vocal(stem):
    return stem.startswith("vocal")


def _section_stems(recipe, melodic, bass_notes):
    out = []
    playing = {stem: {int(n["bar"]) - 1 for n in v["notes"]} for stem, v in melodic.items()}
    if bass_notes:
        playing["bass"] = {int(n["bar"]) - 1 for n in bass_notes}
    for s in recipe.get("sections") or []:
        s = copy.deepcopy(s)
        if isinstance(s, dict) and s.get("start_bar") and s.get("bars"):
            span = set(range(int(s["start_bar"]) - 1, int(s["start_bar"]) - 1 + int(s["bars"])))
            stems = [x for x in s.get("stems") or [] if not _is_vocal(str(x))]
            for stem in playing:
                if playing[stem] & span and stem not in stems:
                    stems.append(stem)
            s["stems"] = stems
        out.append(s)
    return out


def _make(recipe, ctx, seed, attempt, variation):
    rng = _stream(seed, attempt)
    chords = chord_plan(ctx, rng, variation)
    drums = gen_drums(recipe, ctx, chords, _stream(seed, attempt, ":drums"), variation)
    kick_rows = (drums.get("kick") or {}).get("bars") if "kick" in ctx["drums"] else None
    bass_notes = gen_bass(ctx, chords, kick_rows, _stream(seed, attempt, ":bass"), variation)
    melodic, roles = {}, {}
    for stem, entry in (recipe.get("melodic") or {}).items():
        st = ctx["lines"].get(stem)
        if _is_vocal(stem) or st is None or not st["active_bars"]:
            continue
        role = _part_role(entry, st)
        notes = gen_pitched(role, ctx, chords, st, _stream(seed, attempt, ":" + stem), variation)
        part = copy.deepcopy(entry.get("part") if isinstance(entry.get("part"), dict) else {})
        part["role"] = role
        melodic[stem] = {"notes": notes, "part": part}
        roles[stem] = role
    new = {k: copy.deepcopy(v) for k, v in recipe.items() if k not in SKIPPED_FIELDS}
    new["drums"] = drums
    ref_bass = recipe.get("bass") if isinstance(recipe.get("bass"), dict) else None
    new["bass"] = None if ref_bass is None else {
        "source": "similar", "notes": bass_notes,
        "pitch_check": copy.deepcopy(ref_bass.get("pitch_check")) or {"source": "similar"},
        "register": _register(bass_notes)}
    new["melodic"] = melodic
    key = ctx["key"]
    new["chords"] = ["-" if c is None else chord_label(c[1], c[0]) for c in chords["bars"]]
    quiet = list(recipe.get("quiet") or [])
    new["quiet"] = quiet + ([] if "vocals" in quiet else ["vocals"])
    new["sections"] = _section_stems(recipe, melodic, bass_notes)
    labels = [chord_label(key, d) for d in chords["main"]]
    return new, {"chords": chords, "roles": roles, "progression": labels}


# ---------------------------------------------------------------------------
# Originality
# ---------------------------------------------------------------------------

def _top_line(notes):
    return [(k, max(int(n["midi"]) for n in v)) for k, v in _onsets(notes).items()]


def _tokens(line, tonic):
    pitch, interval = [], []
    for i, (k, m) in enumerate(line):
        gap = min(16, line[i + 1][0] - k) if i + 1 < len(line) else 16
        pitch.append(((m - tonic) % 12, gap))
        if i + 1 < len(line):
            interval.append((line[i + 1][1] - m, gap))
    p4 = [g for g in _linear_grams(pitch, 4) if len({p for p, _ in g}) > 1]
    i5 = [g for g in _linear_grams(interval, 5) if any(s for s, _ in g)]
    return p4, i5


def _bars_of(line):
    by = {}
    for k, m in line:
        by.setdefault(k // STEPS, []).append((k % STEPS, m))
    return by


def _rhythm_grams(line):
    by = _bars_of(line)
    sets = {b: tuple(sorted({k for k, _ in v})) for b, v in by.items()}
    return [(sets[b], sets[b + 1]) for b in sorted(sets)
            if b + 1 in sets and len(sets[b]) >= 2 and len(sets[b + 1]) >= 2]


def _signatures(line, tonic, bars):
    by = _bars_of(line)
    return [tuple((k, (m - tonic) % 12) for k, m in by[b]) if len(by.get(b, [])) >= 3 else None
            for b in range(bars)]


def _longest_run(new, ref):
    best = 0
    prev = [0] * (len(ref) + 1)
    for a in new:
        cur = [0] * (len(ref) + 1)
        for j, b in enumerate(ref):
            if a is not None and a == b:
                cur[j + 1] = prev[j] + 1
                best = max(best, cur[j + 1])
        prev = cur
    return best


def _share(grams, pool):
    return sum(1 for g in grams if g in pool) / len(grams) if grams else 0.0


def _reference_lines(recipe):
    lines = []
    for entry in (recipe.get("melodic") or {}).values():
        if isinstance(entry, dict):
            for notes in (entry.get("notes") or [], reference_notes(entry)):
                if notes:
                    lines.append(_top_line(notes))
    bass = recipe.get("bass")
    if isinstance(bass, dict):
        for notes in (bass.get("notes") or [], reference_notes(bass)):
            if notes:
                lines.append(_top_line(notes))
    return lines


def originality(new, reference, context):
    tonic = context["key"][0]
    bars = context["bars"]
    ref_lines = _reference_lines(reference)
    pitch_pool, interval_pool, rhythm_pool = set(), set(), set()
    ref_sigs = []
    for line in ref_lines:
        p4, i5 = _tokens(line, tonic)
        pitch_pool.update(p4)
        interval_pool.update(i5)
        rhythm_pool.update(_rhythm_grams(line))
        ref_sigs.append(_signatures(line, tonic, bars))
    parts, reasons, worst = {}, [], 0.0
    lines = [(stem, v["notes"], (v.get("part") or {}).get("role")) for stem, v in (new.get("melodic") or {}).items()]
    if isinstance(new.get("bass"), dict):
        lines.append(("bass", new["bass"]["notes"], "bass"))
    limits = ORIGINALITY
    for stem, notes, role in lines:
        line = _top_line(notes)
        p4, i5 = _tokens(line, tonic)
        sigs = _signatures(line, tonic, bars)
        m = {"pitch_sim": _r(_share(p4, pitch_pool), 3), "interval_sim": _r(_share(i5, interval_pool), 3),
             "rhythm_sim": _r(_share(_rhythm_grams(line), rhythm_pool), 3),
             "bar_match": max([_longest_run(sigs, r) for r in ref_sigs] or [0])}
        parts[stem] = m
        if m["bar_match"] > limits["max_bar_match"]:
            reasons.append("%s: %d bars in a row like the reference" % (stem, m["bar_match"]))
        if m["pitch_sim"] > limits["pitch_sim"]:
            reasons.append("%s: %d%% of its figures are the reference's" % (stem, round(100 * m["pitch_sim"])))
        if m["interval_sim"] > limits["interval_sim"] and role not in ("pad", "arp", "stab"):
            reasons.append("%s: its intervals follow the reference (%d%%)" % (stem, round(100 * m["interval_sim"])))
        rp, pp = limits["rhythm_with_pitch"]
        if m["rhythm_sim"] > rp and m["pitch_sim"] > pp:
            reasons.append("%s: the reference's rhythm and notes" % stem)
        worst = max(worst, m["pitch_sim"], 0.6 * m["interval_sim"], m["bar_match"] / 8.0)
    ref_prog = context["progression"]
    main, degrees = context.get("new_loop"), context.get("new_degrees")
    if degrees is None:  # read back from the new recipe's own chords
        degrees = [chord_degree(c, context["key_at"](b)) for b, c in enumerate(new.get("chords") or [])]
    if main is None:
        main = tuple(chord_degree(c, context["key"]) for c in (new.get("similar") or {}).get("progression") or [])
    new_changes = _changes(degrees)
    chord_sim = _share(_linear_grams(new_changes, 3) or _cyclic_grams(main), set(_linear_grams(ref_prog["changes"], 3)))
    if ref_prog["loop"] and main and is_rotation(main, ref_prog["loop"]):
        reasons.append("the chord loop is the reference's")
    elif chord_sim > limits["chord_sim"]:
        reasons.append("the chords follow the reference (%d%%)" % round(100 * chord_sim))
    score = max(chord_sim * 0.8, worst)
    return {"ok": not reasons, "reasons": reasons, "parts": parts, "chord_sim": _r(chord_sim, 3),
            "score": _r(score, 3)}


def _changes(seq):
    out = []
    for d in seq:
        if d is not None and (not out or out[-1] != d):
            out.append(d)
    return out


# ---------------------------------------------------------------------------
# Attempts, the report and its summary
# ---------------------------------------------------------------------------

def generate(recipe, seed=0, variation=0.5, genre=None, max_attempts=MAX_ATTEMPTS):
    """(new recipe, report) for a reference recipe; the same for the same recipe, seed and variation."""
    variation = min(1.0, max(0.0, float(variation if variation is not None else 0.5)))
    ctx = measure(recipe, genre)
    bass = recipe.get("bass") if isinstance(recipe.get("bass"), dict) else None
    ctx["bass_onsets"] = sorted({_note_step(n) for n in reference_notes(bass)}) if bass else []
    best = None
    made = 0
    for attempt in range(max(1, int(max_attempts))):
        v = min(1.0, variation + 0.08 * attempt)
        new, info = _make(recipe, ctx, seed, attempt, v)
        made += 1
        plan = info["chords"]
        judged = originality(new, recipe, dict(ctx, new_loop=plan["main"],
                                               new_degrees=[c[0] if c else None for c in plan["bars"]]))
        if best is None or judged["ok"] or judged["score"] < best[2]["score"]:
            best = (new, info, judged, v)
        if judged["ok"]:
            break
    new, info, judged, used = best
    key = ctx["key"]
    plan = info["chords"]
    new["similar"] = {"version": VERSION, "seed": seed, "variation": _r(variation, 2), "attempts": made,
                      "progression": info["progression"]}
    parts = {}
    for p, e in new["drums"].items():
        if p in ctx["drums"]:
            parts[p] = {"hits": e["hits"]}
    if isinstance(new.get("bass"), dict):
        parts["bass"] = {"notes": len(new["bass"]["notes"]), "role": "bass"}
    for stem, e in new["melodic"].items():
        parts[stem] = {"notes": len(e["notes"]), "role": e["part"]["role"]}
    report = {"version": VERSION, "seed": seed, "variation": _r(variation, 2), "used_variation": _r(used, 2),
              "attempts": made, "originality": judged, "key": key_name(key), "progression": info["progression"],
              "alt_progression": [chord_label(key, d) for d in plan["alt"]], "bars_per_chord": plan["rate"],
              "reference_progression": [chord_label(key, d) for d in ctx["progression"]["loop"]], "parts": parts}
    return new, report


def summary(report):
    """Three lines on the new song: key and chords, its parts, its originality."""
    ref = report.get("reference_progression") or []
    rate = report.get("bars_per_chord", 1)
    first = "Key %s, chords %s (%d bar%s each; breaks: %s); the reference loops %s" % (
        report.get("key"), " - ".join(report.get("progression") or []), rate, "" if rate == 1 else "s",
        " - ".join(report.get("alt_progression") or []) or "the same", " - ".join(ref) if ref else "no clear chords")
    counts = []
    for part, v in (report.get("parts") or {}).items():
        counts.append("%s %d hits" % (part, v["hits"]) if "hits" in v else "%s %d notes (%s)" % (
            part, v["notes"], v.get("role")))
    o = report.get("originality") or {}
    verdict = "ok" if o.get("ok") else "too close: " + "; ".join(o.get("reasons") or [])
    third = "Originality: %s (score %.2f, chords %.2f, %d attempt%s, seed %s, variation %.2f)" % (
        verdict, o.get("score", 0.0), o.get("chord_sim", 0.0), report.get("attempts", 0),
        "" if report.get("attempts") == 1 else "s", report.get("seed"), report.get("used_variation", 0.0))
    return [first, "Parts: " + (", ".join(counts) or "none"), third]
