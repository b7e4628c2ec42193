
# ---------------------------------------------------------------------------
# Recreate: the pure planners that turn the analysis' measurements into the
# drum groove, pitched drum patterns, the sine sub under a mid bass, the
# sidechain shapes, level and filter automation, per-section drum levels, the
# tempo automation and the section markers of a build plan. Nothing here calls
# FL; the build steps turn the results into clips, notes and plugin settings.
# Rounding is Python's round: to the nearest value, ties to even.

VELOCITY_LAYER_DB = (0.0, -6.0, -12.0)
VELOCITY_LAYER_MIN_HITS = 4
VELOCITY_LAYER_MIN_GAP_DB = 3.0
VELOCITY_FLOOR = 0.06
VELOCITY_LAYER_NAMES = {1: "(soft)", 2: "(ghost)"}
DRUM_TIMINGS = ("grid", "feel", "straight")
DRUM_TIMING_DEFAULT = "grid"
CHUNK_BARS = 4
SAMPLER_ROOT = 60
SIDECHAIN_LEGACY = {"depth": 0.35, "release": 0.45}
SIDECHAIN_MAX_DB = 30.0
SIDECHAIN_STEP_DB = 2.0
AUTOMATION_MAX_CUT_DB = 30.0
AUTOMATION_STEP = 0.02
DRUM_LEVEL_STEP_DB = 3.0
DRUM_LEVEL_MAX_CUT_DB = 24.0
SUB_LAYER_MID_BASS_DB = 10.0
SUB_LAYER_DEFICIT_DB = 3.0
SUB_LAYER_DB_RANGE = (-24.0, 5.6)
SUB_MIDI_LOW = 23
SUB_MIDI_HIGH = 35
SUB_HOLD_GAP = 1.0
SUB_BLIP = 0.25
SUB_LOWPASS = (1.6, 80.0, 120.0)
SUB_HIGHPASS_OVER = 1.15
SUB_NAME = "Sub"
SUB_SINE = {"A Enable": "Off", "B Enable": "Off", "C Enable": "Off", "Noise Enable": "Off",
            "Sub Enable": "On", "Sub Shape": "Sine", "Sub Octave": "0 oct", "Sub Level": "100%",
            "Filter 1 On": "Off", "Filter 2 On": "Off", "Mono Toggle": "On",
            "Env 1 Attack": "2.0 ms", "Env 1 Decay": "1.00 s", "Env 1 Sustain": "0.0 dB",
            "Env 1 Release": "60 ms"}
TEMPO_AUTO_RANGE = (60.0, 180.0)
TEMPO_JUMP_BEATS = 0.01

_GROOVE_MAX_TICKS = 12       # half a sixteenth
_CHUNK_NOTE_RANGE = (36, 84)
_MIN_SLIDE_BEATS = 1.0 / 64


def ms_ticks(ms, bpm):
    """A time in milliseconds as ticks at FL's 96 per quarter."""
    return int(round(ms / 1000.0 * bpm / 60.0 * PPQ))


def _median(values):
    v = sorted(values)
    n = len(v)
    if not n:
        return None
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2.0


def timing_mode(timing):
    if timing is None or timing is True:
        return "grid"
    if timing is False:
        return "straight"
    mode = str(timing).strip().lower()
    if mode not in DRUM_TIMINGS:
        raise ValueError("timing must be one of ['grid', 'feel', 'straight']")
    return mode


# --- Drums ------------------------------------------------------------------

def velocity_layers(velocities):
    """(layer position per hit, [{name, gain_db}]) of a drum part's velocities."""
    dbs = [20.0 * math.log10(_clamp(float(v), VELOCITY_FLOOR, 1.0)) for v in velocities]
    members = {i: [] for i in range(len(VELOCITY_LAYER_DB))}
    for k, d in enumerate(dbs):
        centre = min(range(len(VELOCITY_LAYER_DB)), key=lambda i: abs(d - VELOCITY_LAYER_DB[i]))
        members[centre].append(k)
    need = max(VELOCITY_LAYER_MIN_HITS, int(0.03 * len(dbs)))
    for i in range(len(VELOCITY_LAYER_DB) - 1, 0, -1):
        if 0 < len(members[i]) < need:
            members[i - 1].extend(members[i])
            members[i] = []
    used = [i for i in sorted(members) if members[i]]
    if len(used) > 1 and len(members[used[0]]) < need:
        members[used[1]].extend(members[used[0]])
        members[used[0]] = []
    while True:
        used = [i for i in sorted(members) if members[i]]
        meds = {i: _median([dbs[k] for k in members[i]]) for i in used}
        close = [(a, b) for a, b in zip(used, used[1:]) if meds[a] - meds[b] < VELOCITY_LAYER_MIN_GAP_DB]
        if not close:
            break
        louder, softer = close[0]
        members[louder].extend(members[softer])
        members[softer] = []
    layers, position = [], [0] * len(dbs)
    for n, i in enumerate(used):
        gain = 0.0 if n == 0 else max(-DRUM_LEVEL_MAX_CUT_DB, round(meds[i] - meds[used[0]], 1))
        layers.append({"name": "" if n == 0 else VELOCITY_LAYER_NAMES.get(i, ""), "gain_db": gain})
        for k in members[i]:
            position[k] = n
    return position, layers


def _hit_row(r):
    """[bar, step 0-15] of an analysis row, whose steps count from 1."""
    return [int(r[0]), int(_clamp(int(r[1]) - 1, 0, 15))]


def drum_groove(drum, bpm, timing=DRUM_TIMING_DEFAULT, velocity=True):
    """The hits, tick offsets and velocity layers of a drum part, or None when
    the analysis placed no hits of its own (the part keeps its bars rows)."""
    mode = timing_mode(timing)
    grid_rows = drum.get("grid_list") or []
    source = (drum.get("hit_list") or []) if mode == "feel" or not grid_rows else grid_rows
    rows = sorted((r for r in source if isinstance(r, (list, tuple)) and len(r) >= 4),
                  key=lambda r: (r[0], r[1], r[2]))
    if not rows:
        return None
    if mode == "straight" or not grid_rows:
        loudest = {}
        for r in rows:
            at = tuple(_hit_row(r))
            if at not in loudest or float(r[3]) > float(loudest[at][3]):
                loudest[at] = r
        rows = [loudest[at] for at in sorted(loudest)]
        out = {"hits": [_hit_row(r) for r in rows]}
    else:
        out = {"hits": [_hit_row(r) for r in rows]}
        offsets = [int(_clamp(ms_ticks(float(r[2]), bpm), -_GROOVE_MAX_TICKS, _GROOVE_MAX_TICKS))
                   for r in rows]
        if any(offsets):
            out["offsets"] = offsets
    if velocity and not drum.get("notes"):
        layer, layers = velocity_layers([float(r[3]) for r in rows])
        if len(layers) > 1:
            out["layer"] = layer
            out["layers"] = layers
    return out


def _drum_chunks(notes, bars=CHUNK_BARS, glides=None, shift=None):
    """A pitched drum lane's notes [bar, step, midi, velocity] as blocks of
    `bars` bars; identical blocks become one chunk placed at every start."""
    glide_at = {}
    for g in glides or ():
        if isinstance(g, (list, tuple)) and len(g) >= 3 and g[2] is not None:
            glide_at[(int(g[0]), int(g[1]))] = g[2]
    blocks = {}
    for i, n in enumerate(notes):
        bar, step, midi, vel = int(n[0]), int(n[1]), int(n[2]), float(n[3])
        start = ((bar - 1) // bars) * bars + 1
        moved = shift[i] if shift is not None and i < len(shift) else (n[4] if len(n) > 4 else 0.0)
        pos = max(0.0, round((bar - start) * 16 + (step - 1) + float(moved or 0.0), 4))
        event = [pos, midi, vel]
        if (bar, step) in glide_at:
            event.append(glide_at[(bar, step)])
        blocks.setdefault(start, []).append(event)
    chunks, by_events = [], {}
    for start in sorted(blocks):
        events = sorted(blocks[start])
        key = json.dumps(events)
        if key in by_events:
            by_events[key]["at_bars"].append(start)
        else:
            by_events[key] = {"at_bars": [start], "bars": bars, "events": events}
            chunks.append(by_events[key])
    return chunks


def _drum_chunk_notes(chunk, sample_midi, bpm):
    """The Sampler notes of a chunk: note 60 plays the sample at its own pitch."""
    events = sorted(chunk["events"])
    end = chunk.get("bars", CHUNK_BARS) * 16
    lo, hi = _CHUNK_NOTE_RANGE
    out = []
    for i, e in enumerate(events):
        pos, midi, vel = float(e[0]), int(e[1]), float(e[2])
        note = SAMPLER_ROOT if sample_midi is None else \
            int(_clamp(SAMPLER_ROOT + midi - int(round(sample_midi)), lo, hi))
        nxt = float(events[i + 1][0]) if i + 1 < len(events) else end
        gap = min(16.0, nxt - pos)
        n = {"note": note, "time": round(pos / 4.0, 6), "length": max(0.25, gap / 4.0),
             "velocity": _clamp(vel, 0.1, 1.0)}
        glide = e[3] if len(e) > 3 else None
        if glide and out and out[-1]["note"] != note:
            prev = out[-1]
            prev["length"] = max(prev["length"], min(16.0, pos - prev["time"] * 4.0) / 4.0, n["time"] - prev["time"])
            n["slide"] = True
            n["length"] = max(_MIN_SLIDE_BEATS, float(glide) * bpm / 60000.0)
        out.append(n)
    return out


def groove_note_offset(time, steps):
    """A synth note on a sixteenth moved by the groove's offset of that sixteenth."""
    q = 4.0 * time
    if not steps or abs(q - round(q)) > 0.01:
        return time
    return max(0.0, time + float(steps[int(round(q)) % 4]) / 4.0)


# --- The sub layer ------------------------------------------------------------

def sub_layer_decision(low_end):
    """Whether a sine sub goes under the bass, from its measured low end."""
    svm = (low_end or {}).get("sub_vs_mid") or {}
    deficit = svm.get("deficit_db")
    own = svm.get("serum_db")
    gain = ((low_end or {}).get("sub_layer") or {}).get("gain_db")
    out = {"add": False, "mid_bass": False, "own_sub_vs_mid_db": own, "deficit_db": deficit, "gain_db": gain}
    if deficit is None:
        out["reason"] = "no low-end measurement of the bass sound (match the sounds again)"
        return out
    own = float(own) if own is not None else None
    deficit = float(deficit)
    if own is not None and own >= SUB_LAYER_MID_BASS_DB:
        out["reason"] = "the bass sound has its own low end (sub %+.1f dB over its mids)" % own
        return out
    out["mid_bass"] = True
    if deficit <= SUB_LAYER_DEFICIT_DB:
        out["reason"] = "the bass sound has the original's sub (short by %.1f dB, at most 3)" % deficit
        return out
    if gain is None:
        out["reason"] = "no sub level measured"
        return out
    out["add"] = True
    out["reason"] = "a mid bass (sub %+.1f dB against its mids) %.1f dB short of the original's sub" % (
        own if own is not None else 0.0, deficit)
    return out


def _sub_notes(notes, transpose, shift):
    """One section's sub notes: the lowest note per onset, held and merged by root."""
    low = {}
    for n in notes:
        t = round(float(n["time"]), 4)
        m = int(n["note"]) + transpose + shift
        while m < SUB_MIDI_LOW:
            m += 12
        if t not in low or m < low[t]["note"]:
            low[t] = {"note": m, "time": t, "length": float(n["length"]), "glide": n.get("glide")}
    seq = [low[t] for t in sorted(low)]
    # A short note between two of one other root is a passing note.
    kept = []
    for i, n in enumerate(seq):
        if 0 < i < len(seq) - 1 and n["length"] <= SUB_BLIP:
            a, b = seq[i - 1], seq[i + 1]
            if a["note"] % 12 == b["note"] % 12 != n["note"] % 12 and \
                    n["time"] - (a["time"] + a["length"]) <= SUB_HOLD_GAP and \
                    b["time"] - (n["time"] + n["length"]) <= SUB_HOLD_GAP:
                continue
        kept.append(dict(n))
    merged = []
    for n in kept:
        if merged:
            p = merged[-1]
            if p["note"] % 12 == n["note"] % 12 and n["time"] - (p["time"] + p["length"]) <= SUB_HOLD_GAP:
                p["length"] = max(p["length"], n["time"] + n["length"] - p["time"])
                continue
        merged.append(n)
    for a, b in zip(merged, merged[1:]):
        if b["time"] - (a["time"] + a["length"]) <= SUB_HOLD_GAP:
            a["length"] = max(a["length"], b["time"] - a["time"])
    out = []
    for n in merged:
        if out and n["length"] <= SUB_BLIP and abs(n["time"] - (out[-1]["time"] + out[-1]["length"])) < 1e-6:
            out[-1]["length"] += n["length"]
            continue
        out.append(n)
    result = []
    for n in out:
        row = {"note": n["note"], "time": n["time"], "length": max(0.0625, round(n["length"], 4)), "velocity": 0.8}
        if n.get("glide"):
            row["glide"] = n["glide"]
        result.append(row)
    return result


def sub_layer_plan(bass, low_end, transpose=0):
    """(the sine "Sub" part under a mid bass or None, the decision)."""
    decision = sub_layer_decision(low_end)
    if not decision["add"]:
        return None, decision
    transpose = int(transpose or 0)
    heard = [int(n["note"]) + transpose for s in bass.get("sections", []) for n in s.get("notes", [])]
    if not heard:
        decision = dict(decision, add=False, reason="the bass plays no notes")
        return None, decision
    shift = -12
    while _median(heard) + shift > SUB_MIDI_HIGH:
        shift -= 12
    sections = []
    for s in bass.get("sections", []):
        sec = {k: v for k, v in s.items() if k != "notes"}
        sec["notes"] = _sub_notes(s.get("notes", []), transpose, shift)
        sections.append(sec)
    glide = bass.get("glide")
    if glide and glide.get("porta_ms"):
        for sec in sections:
            sec["notes"] = legato_notes(sec["notes"])
    top = max((n["note"] for s in sections for n in s["notes"]), default=SUB_MIDI_HIGH)
    factor, lo, hi = SUB_LOWPASS
    lowpass = _clamp(round(factor * 440.0 * 2 ** ((top - 69) / 12.0) / 5) * 5, lo, hi)
    level = _clamp(float(decision["gain_db"]), *SUB_LAYER_DB_RANGE)
    overrides = dict(SUB_SINE)
    overrides.update((k, v) for k, v in (bass.get("overrides") or {}).items() if k in SERUM_GLIDE_KEYS)
    sub = {"kind": "synth", "name": SUB_NAME, "stem": "bass", "role": "sub", "recipe_part": "bass",
           "sine": True, "overrides": overrides, "level_db": level, "lowpass_hz": lowpass, "shift": shift,
           "sub_layer": dict(decision, level_db=level), "glide": glide, "sections": sections,
           "clean": bass.get("clean", False)}
    low = (low_end or {}).get("low") or {}
    short = low.get("deficit_db")
    if short is not None and float(short) <= 0:
        bass["highpass_hz"] = round(lowpass * SUB_HIGHPASS_OVER / 5) * 5
        decision["bass_highpass_hz"] = bass["highpass_hz"]
    else:
        decision["bass_highpass"] = "none: the bass sound's 100-250 Hz is " + (
            "not measured" if short is None else "%.1f dB short" % float(short)) + " of the original's"
    sub["sub_layer"] = dict(decision, level_db=level)
    return sub, decision


# --- Sidechain and automation -------------------------------------------------

def _part_bars(part):
    """The bars (from 1) where a build part plays."""
    if part.get("kind") == "drum":
        return sorted({h[0] for h in part.get("hits", [])})
    return sorted({b for s in part.get("sections", []) for b in range(s["start_bar"], s["start_bar"] + s["bars"])})


def sidechain_groups(pump, sections, bpm):
    """The pump shapes of one part: [{depth_db, hold, release, bars}] by first bar.
    sections: the build part's sections (where it plays)."""
    if not pump or not pump.get("pumps"):
        return []
    beat_ms = 60000.0 / bpm
    plays = {b for s in sections for b in range(s["start_bar"], s["start_bar"] + s["bars"])}
    groups = {}
    for s in pump.get("sections", []):
        if not s.get("pumps") or s.get("depth_db") is None:
            continue
        bars = [b for b in range(s["start_bar"], s["start_bar"] + s["bars"]) if b in plays]
        if not bars:
            continue
        depth = max(SIDECHAIN_STEP_DB,
                    round(min(SIDECHAIN_MAX_DB, float(s["depth_db"])) / SIDECHAIN_STEP_DB) * SIDECHAIN_STEP_DB)
        attack = float(s.get("attack_ms") or 0)
        hold = round(_clamp(attack / beat_ms, 0, 0.25) * 20) / 20
        release = round(_clamp((attack + float(s.get("release_ms") or 0)) / beat_ms, hold + 0.05, 0.9) * 20) / 20
        key = (depth, hold, release)
        groups.setdefault(key, []).extend(bars)
    out = [{"depth_db": d, "hold": h, "release": r, "bars": sorted(set(b))} for (d, h, r), b in groups.items()]
    return sorted(out, key=lambda g: g["bars"][0])


def _segment_points(segments):
    """[[beat, value]] of per-bar (start, end, value at start, value at end) segments."""
    pts = []

    def add(beat, value):
        if len(pts) >= 2 and _on_line(pts[-2], pts[-1], [beat, value]):
            pts[-1] = [beat, value]
        else:
            pts.append([beat, value])
    for a, b, v0, v1 in segments:
        if not pts:
            add(a, v0)
        elif pts[-1][1] != v0:
            before = pts[-2][0] if len(pts) >= 2 else 0.0
            pts[-1][0] = round(max(before, a - AUTOMATION_STEP), 4)
            add(a, v0)
        add(b, v1)
    return pts


def _on_line(p0, p1, p2):
    if None in (p0[1], p1[1], p2[1]):
        return p0[1] is None and p1[1] is None and p2[1] is None
    if p2[0] == p0[0]:
        return False
    want = p0[1] + (p2[1] - p0[1]) * (p1[0] - p0[0]) / (p2[0] - p0[0])
    return abs(want - p1[1]) < 1e-6


def level_automation(auto, total_bars):
    """Level points [[beat, dB]] (0 = as built) of a part's levels and ramps, or None."""
    auto = auto or {}
    base = [0.0] * total_bars
    for row in auto.get("levels") or []:
        for b in range(row["start_bar"], row["start_bar"] + row["bars"]):
            if 1 <= b <= total_bars:
                base[b - 1] = max(-AUTOMATION_MAX_CUT_DB, float(row["db"]))
    ramp = {}
    for ev in auto.get("events") or []:
        if ev.get("type") != "volume" or not ev.get("bars"):
            continue
        c = float(ev.get("to", 0)) - float(ev.get("from", 0))
        n = int(ev["bars"])
        for i in range(n):
            b = int(ev["start_bar"]) + i
            if not 1 <= b <= total_bars:
                continue
            if c > 0:
                v0, v1 = base[b - 1] - c + c * i / n, base[b - 1] - c + c * (i + 1) / n
            else:
                v0, v1 = base[b - 1] + c * i / n, base[b - 1] + c * (i + 1) / n
            ramp[b] = (round(max(-AUTOMATION_MAX_CUT_DB, v0), 2), round(max(-AUTOMATION_MAX_CUT_DB, v1), 2))
    if not ramp and not any(base):
        return None
    segs = []
    for b in range(1, total_bars + 1):
        v0, v1 = ramp.get(b, (round(base[b - 1], 2), round(base[b - 1], 2)))
        segs.append(((b - 1) * 4.0, b * 4.0, v0, v1))
    return _segment_points(segs)


def filter_automation(auto, total_bars, kind):
    """Filter points [[beat, Hz or None (open)]] of the part's sweeps of one kind, or None."""
    sweeps = sorted((ev for ev in (auto or {}).get("events") or []
                     if ev.get("type") == "filter" and ev.get("filter") == kind
                     and ev.get("from") is not None and ev.get("to") is not None),
                    key=lambda ev: ev["start_bar"])
    segs, at = [], 1
    for ev in sweeps:
        start, bars = int(ev["start_bar"]), int(ev.get("bars") or 0)
        end = min(start + bars, total_bars + 1)
        if start < at or end <= start:
            continue
        if start > at:
            segs.append(((at - 1) * 4.0, (start - 1) * 4.0, None, None))
        f0, f1 = float(ev["from"]), float(ev["to"])
        whole = float(bars)
        for b in range(start, end):
            i = b - start
            segs.append(((b - 1) * 4.0, b * 4.0, round(f0 + (f1 - f0) * i / whole, 2),
                         round(f0 + (f1 - f0) * (i + 1) / whole, 2)))
        at = end
    if not segs:
        return None
    if at <= total_bars:
        segs.append(((at - 1) * 4.0, total_bars * 4.0, None, None))
    return _segment_points(segs)


def drum_section_levels(part, mix_sections):
    """[{start_bar, bars, original_db, planned_db, cut, db}] of a drum part per section
    of the original's mix; db is the level cut the build automates (0 = none)."""
    key = part.get("part")
    rows = [s for s in (mix_sections or {}).get("sections", []) if key in (s.get("parts") or {})]
    gains = [10 ** (float(l["gain_db"]) / 10.0) for l in part.get("layers") or []]
    layer = part.get("layer")
    power_at = {}
    for i, h in enumerate(part.get("hits", [])):
        p = gains[layer[i]] if gains and layer else 1.0
        power_at[h[0]] = power_at.get(h[0], 0.0) + p
    planned = []
    for s in rows:
        total = sum(power_at.get(b, 0.0) for b in range(s["start_bar"], s["start_bar"] + s["bars"]))
        if total <= 0:
            continue
        planned.append((s, 10 * math.log10(total / s["bars"])))
    if not planned:
        return []
    top = max(p for _, p in planned)
    ref, ref_planned = max(planned, key=lambda r: float(r[0]["parts"][key]["db"]))
    gap = float(ref["parts"][key]["db"]) - (ref_planned - top)
    out = []
    for s, p in planned:
        rel = round(p - top, 1)
        original = float(s["parts"][key]["db"])
        cut = round((original - rel) - gap, 1)
        db = max(-DRUM_LEVEL_MAX_CUT_DB, cut) if cut <= -DRUM_LEVEL_STEP_DB else 0.0
        out.append({"start_bar": s["start_bar"], "bars": s["bars"], "original_db": original,
                    "planned_db": rel, "cut": cut, "db": db})
    return out


def pump_and_automation_steps(recipe, parts, kick, bpm, total_bars):
    """The sidechain and automation steps of a plan; kick: the kick part's index or None."""
    n = len(parts)
    steps = []

    def track():
        carrying = sum(1 for s in steps if "track" in s)
        return n + 1 if not carrying else n + 2 + carrying
    pump = recipe.get("pump") or {}
    synths = [(i, p) for i, p in enumerate(parts) if p.get("kind") == "synth"]
    if kick is not None:
        for i, p in synths:
            if not pump:
                if p.get("stem") == "bass":
                    steps.append({"op": "sidechain", "part": i, "kick": kick, "track": track()})
                continue
            groups = sidechain_groups(pump.get(p.get("stem")), p.get("sections", []), bpm)
            if groups:
                steps.append({"op": "sidechain", "part": i, "kick": kick, "groups": groups, "track": track()})
    automation = recipe.get("automation") or {}
    for i, p in synths:
        auto = automation.get(p.get("stem"))
        if not auto:
            continue
        pts = level_automation(auto, total_bars)
        if pts:
            steps.append({"op": "automation", "part": i, "kind": "level", "points": pts, "track": track()})
        for kind in ("highpass", "lowpass"):
            pts = filter_automation(auto, total_bars, kind)
            if pts:
                steps.append({"op": "automation", "part": i, "kind": "filter", "filter": kind,
                              "points": pts, "track": track()})
    for i, p in enumerate(parts):
        if p.get("kind") != "drum":
            continue
        levels = [r for r in drum_section_levels(p, recipe.get("mix_sections")) if r["db"]]
        if not levels:
            continue
        pts = level_automation({"levels": [{"start_bar": r["start_bar"], "bars": r["bars"], "db": r["db"]}
                                           for r in levels]}, total_bars)
        if pts:
            steps.append({"op": "automation", "part": i, "kind": "level", "points": pts, "levels": levels,
                          "track": track()})
    return steps


# --- Tempo and markers --------------------------------------------------------

def _tempo_value(bpm):
    lo, hi = TEMPO_AUTO_RANGE
    return round(_clamp((bpm - lo) / (hi - lo), 0.0, 1.0), 6)


def tempo_automation_points(segments):
    """(points [(delta beats, value, tension)], length in beats, clamped tempos)
    of an automation clip on FL's tempo that follows a tempo map."""
    segs = sorted(segments, key=lambda s: s["start_bar"])
    lo, hi = TEMPO_AUTO_RANGE
    clamped = []
    absolute = []
    for i, s in enumerate(segs):
        start = (s["start_bar"] - 1) * 4.0
        end = start + s["bars"] * 4.0
        bpm = float(s["bpm"])
        end_bpm = float(s.get("end_bpm", bpm) if s.get("end_bpm") is not None else bpm)
        for t in (bpm, end_bpm):
            if not lo <= t <= hi and t not in clamped:
                clamped.append(t)
        if i == 0:
            absolute.append((0.0, _tempo_value(bpm)))
        else:
            prev = segs[i - 1]
            prev_end = float(prev.get("end_bpm") if prev.get("end_bpm") is not None else prev["bpm"])
            absolute.append((round(start - TEMPO_JUMP_BEATS, 6), _tempo_value(prev_end)))
            absolute.append((start, _tempo_value(bpm)))
        if s.get("kind") == "ramp" or i == len(segs) - 1:
            absolute.append((end, _tempo_value(end_bpm)))
    length = absolute[-1][0] if absolute else 0.0
    points, last = [], 0.0
    for beat, value in absolute:
        points.append((round(beat - last, 6), value, 0))
        last = beat
    return points, length, clamped


def section_markers(recipe):
    """[(bar, name)] of the recipe's sections, repeated labels numbered in order."""
    secs = [s for s in recipe.get("sections") or [] if s.get("start_bar")]
    labels = []
    for s in secs:
        text = str(s.get("label") or s.get("role") or "section").strip() or "section"
        labels.append(text[:1].upper() + text[1:])
    counts = {}
    for l in labels:
        counts[l] = counts.get(l, 0) + 1
    seen, out = {}, []
    for s, l in zip(secs, labels):
        if counts[l] > 1:
            seen[l] = seen.get(l, 0) + 1
            l = "%s %d" % (l, seen[l])
        out.append((int(s["start_bar"]), l))
    return out
