
# ---------------------------------------------------------------------------
# Recreate: the build plan. `reference_build_plan` decides, without calling
# FL, which parts a recreation holds (drums, bass and synths, stem loops, FX,
# the original vocals, ear candy), in which order, and the build steps that
# make them. Part i owns mixer insert i of the build and playlist track i + 1.

BUILD_GENRES = (("hip_hop_boom_bap", 100), ("pop", 118), ("house", 125), ("tech_house", 135),
                ("techno", 160), ("drum_and_bass", 999))
DRUM_ORDER = ("kick", "snare", "clap", "toms", "perc", "hh", "oh", "ride", "crash")
DRUM_LABELS = ("Kick", "Snare", "Clap", "Toms", "Percussion", "Hats", "Open hats", "Ride", "Crash")
BUILD_ROLES = ("pad", "stab", "riff", "arp", "lead")
ROLE_SERUM = {
    role: {"Env 1 Attack": a, "Env 1 Decay": d, "Env 1 Sustain": s, "Env 1 Release": r}
    for role, (a, d, s, r) in (("pad", ("200 ms", "300 ms", "-3.0 dB", "600 ms")),
                               ("stab", ("0.5 ms", "180 ms", "-inf", "60 ms")),
                               ("riff", ("0.5 ms", "260 ms", "-inf", "80 ms")),
                               ("arp", ("0.5 ms", "150 ms", "-inf", "60 ms")),
                               ("lead", ("0.5 ms", "300 ms", "-3.0 dB", "120 ms")))}
GLIDE_SHARE_MIN = 0.08
GLIDE_MIN_NOTES = 2
GLIDE_MAX_CHORDAL = 0.2
LEGATO_OVERLAP = 0.0625
SYNTH_SOURCES = ("serum", "stem", "both")
STEM_LOOP_MIN_BARS = 4
STEM_LAYER_DB = -10.0
SOUND_STEM_MIN = 60.0
STEM_SUFFIX = " (original)"
STEM_AUDIO = "wet"
STEM_AUDIOS = ("wet", "dry")
GATE_STEM_PRECISION = 0.6
DRUM_SOURCES = ("original", "library", "layer")
DRUM_SOURCE_DEFAULT = "original"
VOCALS_NAME = "Vocals (original)"
LEAD_VOCALS_NAME = "Lead vocals (original)"
BACKING_VOCALS_NAME = "Backing vocals (original)"
FX_FILE = "slices/fx.wav"
FX_PEAK_KINDS = ("riser", "reverse_cymbal")
FX_KINDS = ("riser", "downlifter", "reverse_cymbal", "impact", "boom")
SERUM_MATCH_DIR = "serum"
SERUM_GLIDE_KEYS = ("Mono Toggle", "Legato", "Porta Time", "Porta Always", "Porta Scaled")
SERUM_TARGET_SIMILARITY = 80.0
LAYER_LEVEL_DB = (-40.0, 5.6)
LAYER_PURPLES = (("#3B1A5A", "#55287F", "#7038A6", "#8D52C4"),
                 ("#4A2370", "#6A3497", "#8A4DBD", "#A973D6"),
                 ("#5B2E80", "#7C45A8", "#9D66C9", "#BC8FE0"),
                 ("#42285E", "#5E3D86", "#7D59AC", "#9E7ECC"))
ANALYSIS_FEATURES = {"groove": "drum timing and velocity", "pump": "sidechain depth",
                     "space": "reverb and width", "fx": "risers and impacts"}

_FX_KEYS = ("kind", "stem", "start_bar", "start_step", "start_beat", "length_beats", "bars", "level_db",
            "peak_db", "noise", "into_bar", "from_midi", "to_midi")
_BLEED_SHARE = 0.6


# --- Genre ------------------------------------------------------------------

def build_genre_names():
    names = set(genres()) | set(_GENRE_ALIASES) | set(SERUM_RECIPES)
    return sorted(names)


def build_genre(bpm, genre=None, mode=None, recipe=None):
    """The genre a build is made in: the given one, the user's active genre,
    the recognised one, else by key and tempo."""
    if genre:
        return resolve_genre(genre) or genre
    active = active_genre()
    if active:
        return active
    matched = ((recipe or {}).get("genre") or {}).get("matched")
    if matched and resolve_genre(matched):
        return resolve_genre(matched)
    if mode == "major" and 95 <= bpm < 160:
        return "pop"
    for gid, bound in BUILD_GENRES:
        if bpm < bound:
            return gid
    return BUILD_GENRES[-1][0]


def _genre_source(genre, recipe):
    if genre:
        return "chosen"
    if active_genre():
        return "active"
    matched = ((recipe or {}).get("genre") or {}).get("matched")
    if matched and resolve_genre(matched):
        return "recognised"
    return "tempo"


# --- Notes of the bass and synth parts -----------------------------------------

def _plan_note(n, section_start_beat, section_end_beat):
    """A recipe note as a plan note from its section's start, cut at its end."""
    start = float(n["start_beat"])
    length = float(n.get("length_beats") or 0.25)
    length = min(length, section_end_beat - start)
    out = {"note": int(n["midi"]), "time": round(start - section_start_beat, 4),
           "length": max(0.0625, round(length, 4)),
           "velocity": round(_clamp(float(n.get("velocity", 0.8) if n.get("velocity") is not None else 0.8),
                                    0.1, 1.0), 2)}
    if n.get("glide_ms"):
        out["glide"] = n["glide_ms"]
    return out


def _loop_section_notes(sec):
    """A cleaned section's notes: its loop tiled over the section."""
    bars, loop_bars = int(sec["bars"]), max(1, int(sec.get("loop_bars") or sec["bars"]))
    loop = sec.get("notes") or []
    end = bars * 4.0
    within = all(float(n["start_beat"]) < loop_bars * 4.0 for n in loop)
    # Every bar of the section plays: a 9-bar section of a 4-bar loop ends on the loop's first bar.
    reps = -(-bars // loop_bars) if loop_bars < bars and within else 1
    out = []
    for r in range(reps):
        for n in loop:
            start = float(n["start_beat"]) + r * loop_bars * 4.0
            if start >= end:
                continue
            out.append(_plan_note(dict(n, start_beat=start), 0.0, end))
    return sorted(out, key=lambda n: (n["time"], n["note"]))


def _clean_sections(entry, recipe, stem):
    """The sections of a bass or synth part with their notes."""
    cleaned = [s for s in entry.get("sections") or [] if s.get("notes") and s.get("bars")]
    own = entry.get("notes") or []
    out = []
    if cleaned:
        for s in cleaned:
            a = (int(s["start_bar"]) - 1) * 4.0
            e = a + int(s["bars"]) * 4.0
            sec = {"start_bar": int(s["start_bar"]), "bars": int(s["bars"])}
            played = s.get("as_played") or int(s.get("loop_bars") or 0) == int(s["bars"])
            inside = [n for n in own if a <= float(n["start_beat"]) < e]
            if played and inside:
                sec["notes"] = sorted((_plan_note(n, a, e) for n in inside), key=lambda n: (n["time"], n["note"]))
                sec["as_played"] = True
            else:
                sec["notes"] = _loop_section_notes(s)
            sec["clean"] = True
            out.append(sec)
        return out
    own_file = stem in set(recipe.get("clean_stems") or ()) | {r.get("stem") for r in _pack_rows(recipe)}
    for s in _recipe_sections(recipe):
        if s.get("stems") is not None and stem not in s["stems"] and not own_file:
            continue
        a = (int(s["start_bar"]) - 1) * 4.0
        e = a + int(s["bars"]) * 4.0
        notes = [_plan_note(n, a, e) for n in own if a <= float(n["start_beat"]) < e]
        if notes:
            out.append({"start_bar": int(s["start_bar"]), "bars": int(s["bars"]),
                        "notes": sorted(notes, key=lambda n: (n["time"], n["note"]))})
    return out


def _recipe_sections(recipe):
    secs = [s for s in recipe.get("sections") or [] if s.get("start_bar") and s.get("bars")]
    if secs:
        return secs
    bars = int((recipe.get("grid") or {}).get("bars") or 0)
    return [{"start_bar": 1, "bars": max(1, bars), "label": "song"}]


def legato_notes(notes):
    """Notes for a gliding mono synth: a glide reaches into the note it slides
    to; any other note that starts inside the one before cuts it."""
    seq = sorted((dict(n) for n in notes), key=lambda n: (n["time"], n["note"]))
    for i in range(1, len(seq)):
        prev, n = seq[i - 1], seq[i]
        if n["time"] == prev["time"]:
            continue
        if n.get("glide") and n["note"] != prev["note"]:
            prev["length"] = max(prev["length"], round(n["time"] + LEGATO_OVERLAP - prev["time"], 4))
        elif n["time"] < prev["time"] + prev["length"]:
            prev["length"] = max(0.03125, round(n["time"] - prev["time"] - 0.001, 4))
    return seq


def glide_plan(part, is_bass):
    """The part's glide: porta settings and legato notes, or why it does not glide."""
    notes = [n for s in part["sections"] for n in s["notes"]]
    glided = [n for n in notes if n.get("glide")]
    share = len(glided) / float(len(notes)) if notes else 0.0
    best = 0.0
    for s in part["sections"]:
        if s["notes"]:
            best = max(best, sum(1 for n in s["notes"] if n.get("glide")) / float(len(s["notes"])))
    info = {"glides": len(glided), "share": round(share, 3), "best_section_share": round(best, 3)}
    if len(glided) < GLIDE_MIN_NOTES or (share < GLIDE_SHARE_MIN and best < GLIDE_SHARE_MIN):
        return None
    if not is_bass:
        chordal = 0
        for s in part["sections"]:
            starts = {}
            for n in s["notes"]:
                starts[round(n["time"], 3)] = starts.get(round(n["time"], 3), 0) + 1
            chordal += sum(c for c in starts.values() if c > 1)
        if notes and chordal / float(len(notes)) > GLIDE_MAX_CHORDAL:
            return dict(info, skipped="the part plays chords: left polyphonic")
    porta = _clamp(_median([float(n["glide"]) for n in glided]), 10.0, 500.0)
    part["overrides"].update({"Mono Toggle": "On", "Legato": "On", "Porta Time": "%.1f ms" % porta,
                              "Porta Always": "Off", "Porta Scaled": "Off"})
    for s in part["sections"]:
        s["notes"] = legato_notes(s["notes"])
    return dict(info, porta_ms=round(porta, 1))


def _swing_notes(part, steps):
    for s in part["sections"]:
        for n in s["notes"]:
            n["time"] = round(groove_note_offset(n["time"], steps), 4)


# --- Stem loops ---------------------------------------------------------------

def _stem_sections(entry, recipe, stem):
    """Loops of a stem part: one per cleaned section, plus 4-bar loops where
    the stem plays and no loop covers it; each at least 4 bars where it fits."""
    loops = [{"start_bar": int(s["start_bar"]), "bars": int(s["bars"]),
              "loop_bars": int(s.get("loop_bars") or s["bars"])}
             for s in (entry or {}).get("sections") or [] if s.get("bars")]
    for s in _recipe_sections(recipe):
        if s.get("stems") is None or stem not in s["stems"]:
            continue
        a, e = int(s["start_bar"]), int(s["start_bar"]) + int(s["bars"])
        if any(l["start_bar"] < e and a < l["start_bar"] + l["bars"] for l in loops):
            continue
        loops.append({"start_bar": a, "bars": int(s["bars"]), "loop_bars": 4})
    for l in loops:
        lb = int(_clamp(l["loop_bars"], 1, l["bars"]))
        while lb < STEM_LOOP_MIN_BARS and lb * 2 <= l["bars"]:
            lb *= 2
        l["loop_bars"] = lb
    return sorted(loops, key=lambda l: l["start_bar"])


def _bar_seconds(bpm):
    return round(4 * 60.0 / bpm, 6)


def _stem_part(name, stem, role, sections, recipe, bpm, audio=None, auto=None):
    part = {"kind": "stem", "name": name + STEM_SUFFIX, "stem": stem, "role": role,
            "file": "slices/%s.wav" % stem, "sections": sections,
            "offset_seconds": float((recipe.get("grid") or {}).get("offset_seconds") or 0.0),
            "bar_seconds": _bar_seconds(bpm)}
    if audio:
        part["audio"] = audio
    if auto:
        part["auto"] = auto
    return part


def _gate_off(recipe, stem, sections):
    """Whether the stem's notes miss the original's onsets (median gate precision under 0.6)."""
    rows = ((recipe.get("alignment") or {}).get(stem) or {}).get("gate") or []
    vals = []
    for r in rows:
        if r.get("ok") is None or r.get("precision") is None:
            continue
        try:
            a, b = (int(x) for x in str(r["bars"]).split("-"))
        except ValueError:
            continue
        if any(s["start_bar"] <= b and a < s["start_bar"] + s["bars"] for s in sections):
            vals.append(float(r["precision"]))
    return bool(vals) and _median(vals) < GATE_STEM_PRECISION


# --- Matched sounds of the job's "serum" folder --------------------------------

def serum_match_keys(part):
    keys = []
    for v in (part.get("name"), part.get("stem"), part.get("role")):
        k = _slug(v)
        if k and k not in keys:
            keys.append(k)
    return keys


def _similarity(doc):
    for k in ("similarity", "sound_similarity", "score", "match"):
        v = doc.get(k)
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            continue
        if v != v:
            return None
        return round(v * 100.0 if 0 <= v <= 1 else float(v), 1)
    return None


def _match_overrides(doc):
    raw = next((doc[k] for k in ("overrides", "params", "parameters") if k in doc), None)
    out = {}
    if isinstance(raw, dict):
        items = raw.items()
    elif isinstance(raw, list):
        items = []
        for row in raw:
            if isinstance(row, dict) and row.get("name"):
                items.append((row["name"], next((row[k] for k in ("display", "text", "value") if k in row), None)))
    else:
        items = ()
    for k, v in items:
        if v is None or v == "":
            continue
        out[str(k)] = v if isinstance(v, str) else str(v)
    return out


def normalize_serum_match(doc, path):
    """A job's Serum match document in one form, or None when it is not usable as one."""
    if not isinstance(doc, dict):
        return None
    preset = None
    for k in ("preset", "preset_path", "path"):
        v = doc.get(k)
        if isinstance(v, dict):
            v = v.get("path") or v.get("file")
        if isinstance(v, str) and v:
            preset = v
            break
    recipe = doc.get("recipe") if isinstance(doc.get("recipe"), dict) else None
    if not (preset and preset.lower().endswith(".serumpreset")):
        if not (recipe and recipe.get("genre")):
            return None
        preset = None
    out = {"preset": preset, "overrides": _match_overrides(doc), "similarity": _similarity(doc),
           "file": path, "name": doc.get("preset_name") or doc.get("name"),
           "usable": doc.get("usable") is not False}
    if recipe:
        out["recipe"] = {"genre": recipe.get("genre"), "part": recipe.get("part")}
    return out


def _serum_doc(folder, key):
    path = os.path.join(folder, SERUM_MATCH_DIR, key + ".json")
    try:
        return path, _read_json_file(path)
    except Exception:
        return path, None


def read_serum_match(folder, part):
    for key in serum_match_keys(part):
        path, doc = _serum_doc(folder, key)
        got = normalize_serum_match(doc, path) if doc is not None else None
        if got:
            return got
    return None


def _serum_docs(folder):
    names = _native_value("list_files", [], os.path.join(folder, SERUM_MATCH_DIR), ".json", 500) or []
    out = []
    for path in sorted(names):
        name = os.path.basename(path)
        if os.path.dirname(path) != os.path.join(folder, SERUM_MATCH_DIR):
            continue
        path, doc = _serum_doc(folder, name[:-len(".json")])
        if isinstance(doc, dict):
            out.append((path, doc))
    return out


def job_sound_matches(folder):
    out = {}
    for _, doc in _serum_docs(folder):
        sim = _similarity(doc)
        if doc.get("stem") and sim is not None:
            out[doc["stem"]] = sim
    return out


def job_sound_layers(folder):
    """{part name: designer document} of the job's layered Serum sounds."""
    out = {}
    for _, doc in _serum_docs(folder):
        if isinstance(doc.get("layers"), list) and doc["layers"] and doc.get("part"):
            out[doc["part"]] = doc
    return out


def _file_exists(path):
    return isinstance(path, str) and bool(path) and os.path.isfile(path)


def job_bass_sound(folder):
    path, doc = _serum_doc(folder, "bass")
    if not isinstance(doc, dict):
        return None
    match = normalize_serum_match(doc, path)
    if match and match["usable"] and match["preset"] and _file_exists(match["preset"]):
        m = re.match(r"\s*([+-]?\d+)", str(match["overrides"].get("Transpose", "")))
        return {"low_end": doc.get("low_end"), "transpose": int(m.group(1)) if m else 0, "source": "matched"}
    before = doc.get("before") if isinstance(doc.get("before"), dict) else {}
    if before.get("low_end"):
        return {"low_end": before["low_end"], "transpose": 0, "source": "recipe"}
    return None


def serum_match_values(match, part):
    values = dict((match or {}).get("overrides") or {})
    if (part.get("glide") or {}).get("porta_ms"):
        values.update((k, v) for k, v in part["overrides"].items() if k in SERUM_GLIDE_KEYS)
    return values


# --- Layered sounds -----------------------------------------------------------

def sound_layer_parts(part, doc, groups_before):
    """One synth part per layer of a designer's layered sound."""
    family = LAYER_PURPLES[groups_before % len(LAYER_PURPLES)]
    layers = doc.get("layers") or []
    glide = {k: v for k, v in part["overrides"].items() if k in SERUM_GLIDE_KEYS}
    out = []
    for i, layer in enumerate(layers):
        lo, hi = LAYER_LEVEL_DB
        level = round(_clamp(float(layer.get("level_db") or layer.get("gain_db") or 0.0), lo, hi), 1)
        out.append({"kind": "synth", "name": layer.get("name") or "%s %d" % (part["name"], i + 1),
                    "stem": part["stem"], "role": part["role"], "recipe_part": part["recipe_part"],
                    "overrides": dict(glide), "clean": part.get("clean", False),
                    "sections": json.loads(json.dumps(part["sections"])), "glide": part.get("glide"),
                    "color": family[min(3, i + 1)], "bus_color": family[0], "level_db": level,
                    "sound_layer": {"group": part["name"], "index": i, "count": len(layers),
                                    "kind": layer.get("kind"), "preset": layer.get("preset"),
                                    "gain_db": layer.get("gain_db"), "similarity": layer.get("similarity"),
                                    "file": doc.get("file") or layer.get("file"),
                                    "slot": layer.get("slot", i), "muted": bool(layer.get("muted")),
                                    "stage": layer.get("stage")}})
    return out


# --- FX, stem packs, old analyses ----------------------------------------------

def fx_part(recipe, synth_source, bpm):
    events = [{k: e[k] for k in _FX_KEYS if k in e} for e in recipe.get("fx") or []
              if e.get("kind") in FX_KINDS and float(e.get("length_beats") or 0) > 0]
    if not events:
        return None
    return {"kind": "fx", "name": "FX", "file": FX_FILE, "events": events,
            "source": "stem" if synth_source in ("stem", "both") else "library",
            "offset_seconds": float((recipe.get("grid") or {}).get("offset_seconds") or 0.0),
            "bar_seconds": _bar_seconds(bpm)}


def _pack_rows(recipe):
    return [r for r in ((recipe.get("pack") or {}).get("files") or []) if isinstance(r, dict)]


def pack_coverage(recipe, parts):
    rows = []
    split = recipe.get("drum_split") or {}
    for r in _pack_rows(recipe):
        stem, kind = r.get("stem"), r.get("kind")
        made = []
        if kind != "skip":
            for p in parts:
                if p["kind"] == "drum":
                    src = p.get("audio_part") or p.get("part")
                    # the drum loop was split into every drum part; a drum file is its part
                    # and the parts split off it
                    if kind == "drums" or src == stem or p.get("part") == stem \
                            or p.get("part") in (split.get(stem) or ()):
                        made.append(p["name"])
                elif p.get("stem") == stem and p["kind"] in ("synth", "stem"):
                    made.append(p["name"])
        if kind == "skip":
            why = "a full mix, not a part"
        elif made:
            why = None
        elif kind == "vocals":
            why = "vocals (the original audio)" if "vocals" in (recipe.get("stems") or ()) \
                else "no vocals in the analysis"
        elif stem in (recipe.get("quiet") or ()):
            why = "too quiet to be a part (more than 30 dB under the loudest stem where it plays)"
        elif kind == "fx":
            why = "FX: placed as FX audio, not a part"
        elif kind == "melodic":
            why = "no notes found in it"
        elif kind in ("drum", "drums"):
            why = "no confident hits found in it"
        else:
            why = "not made into a part"
        row = {"file": r.get("file"), "stem": stem, "parts": made}
        if why:
            row["why"] = why
        rows.append(row)
    return rows


def pack_originals(recipe):
    out = []
    for r in _pack_rows(recipe):
        if r.get("kind") == "skip" or not r.get("wav") or not _file_exists(r["wav"]):
            continue
        stem_name = os.path.splitext(os.path.basename(str(r.get("file") or r["wav"])))[0]
        out.append(("Original: " + stem_name, r["wav"]))
    return out


def old_analysis(recipe):
    missing = [text for key, text in ANALYSIS_FEATURES.items() if key not in recipe]
    if recipe.get("bass") and "pitch_check" not in recipe["bass"]:
        missing.append("bass pitch check")
    if recipe.get("drums") and not any(d.get("grid_list") for d in recipe["drums"].values()):
        missing.append("drum hits on the grid")
    return missing


# --- Parts ------------------------------------------------------------------

def _drum_hits(entry):
    hits = []
    for bar, row in enumerate(entry.get("bars") or []):
        for step, c in enumerate(str(row)[:16]):
            if c in "xo":
                hits.append([bar + 1, step])
    return hits


def _drum_parts(recipe, bpm, timing, velocity):
    drums = recipe.get("drums") or {}
    quiet = set(recipe.get("quiet") or ())
    parts = []
    for key, label in zip(DRUM_ORDER, DRUM_LABELS):
        entry = drums.get(key)
        if not isinstance(entry, dict) or key in quiet:
            continue
        part = {"kind": "drum", "part": key, "name": label, "hits": _drum_hits(entry),
                "ref_peak_db": (entry.get("reference_hit") or {}).get("peak_db")}
        if entry.get("audio_part"):
            part["audio_part"] = entry["audio_part"]
        if entry.get("one_shot"):
            shot = entry["one_shot"]
            part["one_shot"] = {"file": shot.get("file"), "layer": shot.get("layer"),
                                "root_midi": shot.get("root_midi")}
        pitched = bool(entry.get("notes"))
        groove = drum_groove(entry, bpm, timing, velocity and not pitched)
        if groove:
            part.update(groove)
        if pitched:
            shift = [o / 24.0 for o in part["offsets"]] if part.get("offsets") and \
                len(part["offsets"]) == len(entry["notes"]) else None
            part["notes"] = entry["notes"]
            part["median_midi"] = entry.get("median_midi")
            part["chunks"] = _drum_chunks(entry["notes"], CHUNK_BARS, entry.get("glides"), shift)
            part["glides"] = len(entry.get("glides") or [])
            if entry.get("sound") == "808":
                part["name"] = "808"
        parts.append(part)
    return _drop_bleed_parts(parts, drums)


def _drop_bleed_parts(parts, drums):
    """Toms or ride of an older recipe that mostly sit on the kick's or snare's steps are bleed."""
    anchors = {tuple(h) for p in parts if p["part"] in ("kick", "snare") for h in p["hits"]}
    if not anchors:
        return parts
    out = []
    for p in parts:
        if p["part"] in ("toms", "ride") and "bleed_dropped" not in drums[p["part"]] and p["hits"]:
            shared = sum(1 for h in p["hits"] if tuple(h) in anchors)
            if shared >= _BLEED_SHARE * len(p["hits"]):
                continue
        out.append(p)
    return out


def _melodic_role(entry, recipe):
    role = ((entry.get("part") or {}).get("role"))
    if role in BUILD_ROLES:
        return role
    notes = entry.get("notes") or []
    if any((e.get("part") or {}).get("role") for e in (recipe.get("melodic") or {}).values()):
        return "riff"
    if not notes:
        return "riff"
    return "pad" if _median([float(n.get("length_beats") or 0) for n in notes]) >= 2 else "riff"


def _tonal_sources(recipe):
    """(name, stem, role, recipe part, entry) of the bass and the melodic stems."""
    quiet = set(recipe.get("quiet") or ())
    out = []
    bass = recipe.get("bass")
    if isinstance(bass, dict) and bass.get("notes") and "bass" not in quiet:
        out.append(("Bass", "bass", "bass", "bass", bass))
    pack = {r.get("stem") for r in _pack_rows(recipe) if r.get("kind") == "melodic"} | \
        set(recipe.get("clean_stems") or ())
    names = {}
    for stem, entry in (recipe.get("melodic") or {}).items():
        if stem == "vocals" or stem in quiet or not isinstance(entry, dict) or not entry.get("notes"):
            continue
        role = _melodic_role(entry, recipe)
        name = stem.replace("_", " ").title() if stem in pack else "Synth " + role
        names[name] = names.get(name, 0) + 1
        if names[name] > 1:
            name = "%s %d" % (name, names[name])
        out.append((name, stem, role, "lead_or_pad", entry))
    return out


def _song_swings(recipe, mode):
    groove = recipe.get("groove") or {}
    steps = groove.get("note_offset_steps") or []
    if mode != "straight" and groove.get("feel", "straight") != "straight" and any(steps):
        return steps
    return None


def _synth_parts(recipe, bpm, synth_source, stem_audio, dry_stems, swing, bass_sound, sound_matches,
                 stem_fallback, sound_layers, plan):
    parts = []
    groups = 0
    for name, stem, role, recipe_part, entry in _tonal_sources(recipe):
        sections = _clean_sections(entry, recipe, stem)
        if not sections:
            continue
        sim = (sound_matches or {}).get(stem)
        if synth_source == "serum" and stem_fallback:
            if sim is not None and sim < SOUND_STEM_MIN:
                loops = [dict(s, loop_bars=s["bars"]) for s in
                         ({"start_bar": x["start_bar"], "bars": x["bars"]} for x in sections)]
                parts.append(_stem_part(name, stem, role, loops, recipe, bpm, auto="sound match %d %%" % sim))
                plan.setdefault("stem_for_sound", []).append("%s (%d %%)" % (name, sim))
                continue
            if stem != "bass" and _gate_off(recipe, stem, sections):
                loops = _stem_sections(entry, recipe, stem)
                parts.append(_stem_part(name, stem, role, loops, recipe, bpm, auto="timing gate"))
                plan.setdefault("stem_for_timing", []).append(name)
                continue
        if synth_source in ("stem", "both"):
            audio = "dry" if (stem_audio or STEM_AUDIO) == "dry" and stem in dry_stems else None
            parts.append(_stem_part(name, stem, role, _stem_sections(entry, recipe, stem), recipe, bpm, audio))
            if synth_source == "stem":
                continue
        if swing:
            for s in sections:
                for n in s["notes"]:
                    n["time"] = round(groove_note_offset(n["time"], swing), 4)
        part = {"kind": "synth", "name": name, "stem": stem, "role": role, "recipe_part": recipe_part,
                "overrides": {} if recipe_part == "bass" else dict(ROLE_SERUM.get(role, {})),
                "clean": bool(entry.get("sections")), "sections": sections}
        part["glide"] = glide_plan(part, recipe_part == "bass")
        if synth_source == "both":
            part["layer_db"] = STEM_LAYER_DB
        layered = (sound_layers or {}).get(name) if synth_source == "serum" else None
        if layered:
            parts.extend(sound_layer_parts(part, layered, groups))
            groups += 1
            continue
        parts.append(part)
        if recipe_part == "bass" and synth_source == "serum":
            sub, decision = sub_layer_plan(part, (bass_sound or {}).get("low_end"),
                                           (bass_sound or {}).get("transpose", 0))
            plan["sub_layer"] = dict(decision, source=(bass_sound or {}).get("source"))
            if sub:
                parts.append(sub)
    return parts


def _vocal_parts(vocals):
    if vocals == "split":
        return [{"kind": "vocals", "name": LEAD_VOCALS_NAME, "file": "stems/vocals_lead.wav"},
                {"kind": "vocals", "name": BACKING_VOCALS_NAME, "file": "stems/vocals_backing.wav"}]
    return [{"kind": "vocals", "name": VOCALS_NAME, "file": "stems/vocals.wav"}]


def _tempo_segments(recipe):
    segs = [s for s in ((recipe.get("tempo") or {}).get("map") or []) if s.get("bars")]
    if len(segs) > 1 or any(s.get("kind") == "ramp" for s in segs):
        return sorted(segs, key=lambda s: s["start_bar"])
    return None


def _timeline_key(timeline, bar):
    """The key of the timeline entry the bar falls in, the first before it, the last after it."""
    for e in timeline:
        if e["start_bar"] <= bar < e["start_bar"] + e["bars"]:
            return e["key"]
    return timeline[0]["key"] if bar < timeline[0]["start_bar"] else timeline[-1]["key"]


def _part_steps(parts):
    steps = []
    for i, p in enumerate(parts):
        kind = p["kind"]
        if kind == "drum":
            steps.append({"op": "drum", "part": i})
            steps.extend({"op": "drum_notes", "part": i, "chunk": c} for c in range(len(p.get("chunks") or [])))
        elif kind == "candy" and _optional_planner("ear_candy_part_steps"):
            steps.extend(ear_candy_part_steps(i, p))
        elif kind in ("vocals", "stem", "candy", "fx"):
            steps.append({"op": kind, "part": i})
        elif kind == "synth":
            steps.append({"op": "synth", "part": i})
            steps.append({"op": "patch", "part": i})
            steps.extend({"op": "pattern", "part": i, "section": k} for k in range(len(p["sections"])))
            for flt, key in (("lowpass", "lowpass_hz"), ("highpass", "highpass_hz")):
                if p.get(key):
                    steps.append({"op": "pass_filter", "part": i, "kind": flt, "hz": p[key]})
    return steps


def _optional_planner(name):
    """A planner of the space and ear candy lines, when this build carries them."""
    fn = globals().get(name)
    return fn if callable(fn) else None


def reference_build_plan(recipe, genre=None, vocals=False, synth_source="serum", drum_source="original",
                         stem_audio=None, dry_stems=(), timing="grid", velocity=True, bass_sound=None,
                         ear_candy=None, sound_matches=None, stem_fallback=False, sound_layers=None):
    """The `BuildPlan` of a recipe: its parts in build order and the steps that make them."""
    if synth_source not in SYNTH_SOURCES:
        raise ValueError("synth_source must be one of ['serum', 'stem', 'both']")
    mode = timing_mode(timing)
    if drum_source not in DRUM_SOURCES:
        drum_source = DRUM_SOURCE_DEFAULT
    tempo, grid = recipe.get("tempo") or {}, recipe.get("grid") or {}
    bpm = round(float(tempo.get("bpm") or grid.get("bpm") or 120.0), 3)
    bars = int(grid.get("bars") or 0)
    key = recipe.get("key") or {}
    gid = build_genre(bpm, genre, key.get("mode"), recipe)
    groove = recipe.get("groove") or {}
    swing = _song_swings(recipe, mode)
    plan = {"bpm": bpm, "bars": bars, "genre": gid, "serum_recipe": genre_serum_recipe(gid),
            "genre_source": _genre_source(genre, recipe), "key": key.get("name"),
            "synth_source": synth_source, "drum_source": drum_source,
            "groove": {"timing": mode, "velocity": bool(velocity), "feel": groove.get("feel"),
                       "swing_16_pct": groove.get("swing_16_pct"), "swing_8_pct": groove.get("swing_8_pct"),
                       "synth_swing": swing},
            "offset_seconds": float(grid.get("offset_seconds") or 0.0),
            "duration_seconds": recipe.get("duration_seconds"),
            "clean_stems": recipe.get("clean_stems") or [], "sub_layer": None, "space": None}
    parts = _drum_parts(recipe, bpm, mode, velocity)
    parts += _synth_parts(recipe, bpm, synth_source, stem_audio, set(dry_stems or ()), swing, bass_sound,
                          sound_matches, stem_fallback, sound_layers, plan)
    fx = fx_part(recipe, synth_source, bpm) if parts else None
    if fx:
        parts.append(fx)
    timeline = key.get("timeline") or []
    if len(timeline) > 1:
        plan["key_timeline"] = [{"start_bar": e["start_bar"], "bars": e["bars"], "key": e["key"]} for e in timeline]
        for p in parts:
            for s in p.get("sections") or []:
                s["key"] = _timeline_key(timeline, s["start_bar"])
    if vocals and "vocals" not in set(recipe.get("quiet") or ()) and parts:
        parts += _vocal_parts(vocals)
    candy = _optional_planner("ear_candy_plan")
    candy_plan = candy(recipe, parts, gid, ear_candy, bpm, synth_source) \
        if candy and ear_candy and ear_candy != "off" else None
    if candy_plan:
        parts += candy_plan.get("parts") or []
        plan["ear_candy"] = {k: candy_plan.get(k) for k in ("amount", "genre", "exact_words", "events", "skipped")}
    plan["parts"] = parts
    segments = _tempo_segments(recipe)
    steps = []
    if any(p["kind"] in ("stem", "fx", "candy") for p in parts):
        steps.append({"op": "slices"})
    steps += [{"op": "prepare"}, {"op": "tempo"}]
    if segments:
        plan["tempo_map"] = segments
        plan["start_bpm"] = segments[0]["bpm"]
        steps.append({"op": "tempo_map"})
    steps.append({"op": "inserts"})
    if section_markers(recipe):
        steps.append({"op": "markers"})
    steps += _part_steps(parts)
    kick = next((i for i, p in enumerate(parts) if p.get("part") == "kick"), None)
    steps += pump_and_automation_steps(recipe, parts, kick, bpm, max(1, bars))
    if candy_plan and _optional_planner("ear_candy_auto_steps"):
        steps += ear_candy_auto_steps(candy_plan, steps, len(parts))
    space = _optional_planner("space_plan")
    plan["space"] = space(recipe, parts) if space else None
    if plan["space"]:
        steps.append({"op": "space"})
    if any(p["kind"] == "vocals" for p in parts):
        steps.append({"op": "vocal_mix"})
    steps += [{"op": "reference"}, {"op": "save"}, {"op": "finish"}]
    plan["steps"] = steps
    if recipe.get("meter") and (recipe["meter"].get("time_signature") or "4/4") != "4/4":
        plan["meter"] = recipe["meter"]["time_signature"]
    if recipe.get("mix_sections"):
        plan["mix_sections"] = recipe["mix_sections"]
    plan["pack_coverage"] = pack_coverage(recipe, parts)
    return plan
