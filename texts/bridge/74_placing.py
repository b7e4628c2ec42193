
# ---------------------------------------------------------------------------
# Recreate: placing the parts. The pure clip makers and sample choices, the
# insert and channel levels, and the build step bodies that put each planned
# part into the new project. Part k uses mixer insert inserts[k] of the build
# state and playlist track k + 1. Each step body takes (plan, step, state),
# keeps its progress in state["sub"] and returns True when it is finished,
# False to be called again.

DRUM_SAMPLE_TYPES = {"kick": ("kick",), "snare": ("snare", "clap"), "clap": ("clap", "snare"), "toms": ("perc",),
                     "perc": ("perc",), "hh": ("hat",), "oh": ("open_hat", "hat"), "ride": ("cymbal",),
                     "crash": ("cymbal",)}
DRUM_WORDS = {
    "kick": (("punch", "short", "tight", "hard", "club", "dry"),
             ("808", "sub", "long", "tail", "boom", "tonal", "bass", "fx", "roll", "fill", "loop", "reverse")),
    "snare": (("snare", "hard", "tight"), ("roll", "fill", "loop", "reverse", "fx")),
    "clap": (("clap",), ("roll", "fill", "loop", "reverse", "fx")),
    "toms": (("tom",), ("loop", "fill", "fx")),
    "perc": (("perc", "shaker", "conga", "bongo"), ("loop", "fill", "fx")),
    "hh": (("closed", "hat"), ("open", "loop", "roll", "fx")),
    "oh": (("open",), ("closed", "loop", "roll", "fx")),
    "ride": (("ride",), ("crash", "loop", "fx")),
    "crash": (("crash",), ("ride", "loop", "reverse", "fx")),
}
FX_SAMPLE_WORDS = {
    "riser": (("riser", "uplifter", "upsweep", "sweep up", "rise", "build", "white noise", "noise sweep", "sweep"),
              ("down", "fall", "reverse", "impact", "boom", "loop")),
    "downlifter": (("downlifter", "downsweep", "down sweep", "sweep down", "falldown", "fall", "drop"),
                   ("riser", "uplift", "upsweep", "reverse", "loop")),
    "reverse_cymbal": (("reverse crash", "reverse cymbal", "rev crash", "reversed crash", "reverse_crash",
                        "revcrash", "reverse"), ("loop", "vocal", "vox")),
    "impact": (("impact", "boom", "hit", "slam", "crash fx"), ("riser", "loop", "kick", "snare", "hat")),
    "boom": (("boom", "sub drop", "subdrop", "impact", "808 boom"), ("riser", "loop", "hat", "snare")),
}
DRUM_HIT_ALIGN_S = (0.002, 0.25)
SERUM_MATCH_WAIT_S = 1800
KICK_LENGTH_S = (0.12, 0.45)
KICK_LENGTH_BEST_S = 0.3
KICK_RANKED = 40
DRUM_CLIPS_PER_CALL = 2000
DRUM_LEVEL_RANGE = (-24.0, 5.0)
FX_LEVEL_RANGE = (-24.0, 6.0)
_INSERT_ROUNDS = 14
_CHANNEL_ROUNDS = 20
_LEVEL_TOLERANCE_DB = 0.5


# --- Sample choices -----------------------------------------------------------

def _sample_path(s):
    return s["path"] if isinstance(s, dict) else s


def _file_words(path, words):
    name = os.path.basename(path).lower()
    return [w for w in words if w in name]


def _wav_seconds(path):
    try:
        frames, rate = _native().wav_info(path)[:2]
        return frames / float(rate) if rate else None
    except Exception:
        return None


def pick_drum_sample(part, samples=None, used=(), length_of=None):
    """The user's browser WAV that best fits a drum part, or None."""
    key = part.get("part")
    types = DRUM_SAMPLE_TYPES.get(key, ())
    if samples is None:
        samples = _tagged_samples(browser_folders(), ".wav")
    good, bad = DRUM_WORDS.get(key, ((), ()))
    pool = []
    for s in samples:
        path = _sample_path(s)
        kind = s.get("type") if isinstance(s, dict) else _tag_sample(path)["type"]
        loop = s.get("loop") if isinstance(s, dict) else _tag_sample(path)["loop"]
        if kind not in types or loop or path in used or not path.lower().endswith(".wav"):
            continue
        score = types.index(kind) * 4 - len(_file_words(path, good)) + 3 * len(_file_words(path, bad))
        pool.append((score, path))
    if not pool:
        return None
    pool.sort()
    if key != "kick":
        return pool[0][1]
    length_of = length_of or _wav_seconds
    ranked = []
    for score, path in pool[:KICK_RANKED]:
        seconds = length_of(path)
        if seconds is None:
            continue
        lo, hi = KICK_LENGTH_S
        ranked.append((not lo <= seconds <= hi, score, abs(seconds - KICK_LENGTH_BEST_S), path))
    return min(ranked)[3] if ranked else pool[0][1]


def pick_fx_sample(event, samples, used, length_of, beat_seconds, limit=12):
    """The library sample for an FX event, or None."""
    kind = event.get("kind")
    words, ruled_out = FX_SAMPLE_WORDS.get(kind, ((), ()))
    pool = []
    for s in samples:
        path = _sample_path(s)
        name = os.path.basename(path).lower()
        if not path.lower().endswith(".wav") or any(w in name for w in ruled_out):
            continue
        first = next((i for i, w in enumerate(words) if w in name), None)
        if first is None:
            continue
        score = first
        if kind in ("riser", "downlifter") and bool(event.get("noise")) != any(w in name for w in ("noise", "white")):
            score += 3
        pool.append((path in used, score, path))
    if not pool:
        return None
    pool.sort()
    wanted = max(0.05, float(event.get("length_beats") or 4) * beat_seconds)
    best = None
    for is_used, score, path in pool[:limit]:
        try:
            seconds = length_of(path)
        except Exception:
            seconds = None
        if seconds is None:
            continue
        cost = (is_used, abs(math.log(max(0.05, seconds) / wanted)) + 0.15 * score, path)
        if best is None or cost < best:
            best = cost
    return best[2] if best else pool[0][2]


def drum_align(sample):
    """"hit" when the sample's hit lies a little into the file, else "start"."""
    try:
        hit = sample_info(sample).get("hit")
    except Exception:
        return "start"
    lo, hi = DRUM_HIT_ALIGN_S
    return "hit" if hit is not None and lo < float(hit) <= hi else "start"


def _own_drum_sample(folder, part, source):
    """The song's own one-shot of a drum part (its library layer first for "layer")."""
    if source == "library":
        return None
    shot = part.get("one_shot") or {}
    for key in (("layer", "file") if source == "layer" else ("file",)):
        path = shot.get(key)
        if not path:
            continue
        if not os.path.isabs(path):
            path = os.path.join(folder, path)
        if os.path.isfile(path):
            return path
    return None


# --- Clip makers ----------------------------------------------------------------

def _at_beats(beats):
    beats = max(0.0, beats)
    bar = int(beats // 4) + 1
    return bar, round(beats - (bar - 1) * 4, 6)


def _seconds_ticks(seconds, bpm):
    return int(round(seconds * bpm / 60.0 * PPQ))


def drum_clips(part, channels_by_layer, sample, track, align, shift_beats=0.0):
    """One audio clip per hit, on the channel of the hit's velocity layer."""
    main = channels_by_layer[0]
    offsets = part.get("offsets") or []
    layer = part.get("layer") or []
    choke = len([c for c in channels_by_layer if c is not None]) > 1
    out = []
    for i, (bar, step) in enumerate(part.get("hits") or []):
        beats = (bar - 1) * 4 + step / 4.0 + (offsets[i] if i < len(offsets) else 0) / float(PPQ) + shift_beats
        at_bar, beat = _at_beats(beats)
        k = layer[i] if i < len(layer) else 0
        ch = channels_by_layer[k] if k < len(channels_by_layer) and channels_by_layer[k] is not None else main
        clip = {"channel": ch, "sample": sample, "bar": at_bar, "beat": beat, "track": track}
        if align != "start":
            clip["align"] = align
        if choke:
            clip["choke_group"] = main
        out.append(clip)
    return out


def _audio_clip(channel, sample, track, start_beats, skip_seconds, length_ticks, bpm):
    """A clip of length_ticks in the playlist that plays its file from skip_seconds;
    the playlist tool counts a clip's ticks from the file's start."""
    bar, beat = _at_beats(start_beats)
    clip = {"channel": channel, "sample": sample, "bar": bar, "beat": beat, "track": track,
            "ticks": max(1, int(length_ticks))}
    if skip_seconds > 0:
        clip["skip_seconds"] = round(skip_seconds, 6)
        clip["ticks"] += _seconds_ticks(skip_seconds, bpm)
    return clip


def _clip_span(clip, bpm):
    """(start tick, visible ticks, skip seconds) of an audio clip made here."""
    start = int(round(((clip["bar"] - 1) * 4 + clip["beat"]) * PPQ))
    skip = clip.get("skip_seconds", 0.0)
    return start, clip["ticks"] - (_seconds_ticks(skip, bpm) if skip else 0), skip


def stem_clips(part, loops, bpm, channel, sample, track):
    """The loop clips of a stem part: per section its loop, repeated from the section start."""
    by_start = {l["start_bar"]: l for l in loops or ()}
    out = []
    for s in part.get("sections") or []:
        loop = by_start.get(s["start_bar"])
        if loop is None:
            continue
        lb = max(1, int(loop.get("loop_bars") or s.get("loop_bars") or s["bars"]))
        end = s["start_bar"] + s["bars"]
        for bar in range(s["start_bar"], end, lb):
            length = min(lb, end - bar) * TICKS_PER_BAR
            out.append(_audio_clip(channel, sample, track, (bar - 1) * 4.0, float(loop.get("offset_seconds") or 0.0),
                                   length, bpm))
    return out


def fx_clips(part, meta_events, bpm, channel, sample, track, skip=()):
    """The FX events that play from the slice file, each at its start beat."""
    out = []
    for i, (e, m) in enumerate(zip(part.get("events") or [], meta_events or [])):
        if i in skip or not m or not m.get("seconds") or m.get("source") == "missing":
            continue
        length = max(1, _seconds_ticks(float(m["seconds"]), bpm))
        out.append(_audio_clip(channel, sample, track, float(e["start_beat"]), float(m.get("offset_seconds") or 0.0),
                               length, bpm))
    return out


def fx_trim_clips(clips, events, stem, bpm):
    """Stem clips with gaps where an FX cut from the same stem plays."""
    spans = sorted((int(round(float(e["start_beat"]) * PPQ)),
                    int(round((float(e["start_beat"]) + float(e["length_beats"])) * PPQ)))
                   for e in events or () if e.get("stem") == stem)
    out = []
    for clip in clips:
        pieces = [_clip_span(clip, bpm)]
        for a, b in spans:
            cut = []
            for start, length, skip in pieces:
                end = start + length
                if b <= start or a >= end:
                    cut.append((start, length, skip))
                    continue
                if a > start:
                    cut.append((start, a - start, skip))
                if b < end:
                    cut.append((b, end - b, skip + (b - start) / float(PPQ) * 60.0 / bpm))
            pieces = cut
        for start, length, skip in pieces:
            if length > 0:
                out.append(_audio_clip(clip["channel"], clip.get("sample"), clip["track"], start / float(PPQ), skip,
                                       length, bpm))
    return out


def fx_sample_clip(event, channel, sample, track):
    """A library FX sample's clip: a riser or reverse cymbal peaks on the bar it
    leads into (else its own end), anything else starts with the event."""
    if event.get("kind") in FX_PEAK_KINDS:
        if event.get("into_bar"):
            beats = (int(event["into_bar"]) - 1) * 4.0
        else:
            beats = float(event["start_beat"]) + float(event.get("length_beats") or 0)
        bar, beat = _at_beats(beats)
        return {"channel": channel, "sample": sample, "bar": bar, "beat": beat, "track": track, "align": "peak"}
    bar, beat = _at_beats(float(event["start_beat"]))
    return {"channel": channel, "sample": sample, "bar": bar, "beat": beat, "track": track}


# --- Levels -----------------------------------------------------------------

def _set_insert_db(insert, db):
    """Sets an insert's fader to show db; returns the dB shown."""
    db = float(db)
    if _fader_reading(insert) is not None:
        lo, hi = 0.0, 1.0
        for _ in range(_INSERT_ROUNDS):
            mid = (lo + hi) / 2.0
            mixer.setTrackVolume(insert, mid)
            if _fader_reading(insert) < db:
                lo = mid
            else:
                hi = mid
        mixer.setTrackVolume(insert, (lo + hi) / 2.0)
        got = _fader_reading(insert)
        if db == 0 and abs(got) > _LEVEL_TOLERANCE_DB:
            mixer.setTrackVolume(insert, FADER_UNITY)
            got = _fader_reading(insert)
        if abs(got - db) <= _LEVEL_TOLERANCE_DB:
            return round(got, 1)
    mixer.setTrackVolume(insert, _law_value(db, FADER_UNITY))
    got = _fader_db(insert)
    if _fader_reading(insert) is not None and abs(got - db) > _LEVEL_TOLERANCE_DB:
        raise RuntimeError("insert %d reads %.1f dB instead of %.1f dB (set by the fader law)" % (insert, got, db))
    return round(got, 1)


def _channel_reading(channel):
    try:
        return float(channels.getChannelVolume(channel, 1, True))
    except TypeError:
        return None


def _set_channel_db(channel, db):
    """Sets a channel's volume to show db; returns the dB shown (one decimal)."""
    db = float(db)
    if _channel_reading(channel) is None:
        channels.setChannelVolume(channel, _law_value(db, CHANNEL_UNITY), 0, True)
        return db
    got = _bisect_level(lambda: _channel_reading(channel), lambda v: channels.setChannelVolume(channel, v, 0, True),
                        db, 0.0, CHANNEL_UNITY if db <= 0 else 1.0, _CHANNEL_ROUNDS)
    return round(got, 1)


def _mute_channel(channel, insert, muted):
    """Mutes a channel, else its insert."""
    try:
        channels.muteChannel(channel, 1 if muted else 0, True)
        if bool(channels.isChannelMuted(channel, True)) == bool(muted):
            return "channel"
    except Exception:
        pass
    mixer.muteTrack(insert, 1 if muted else 0)
    return "insert"


# --- Build state helpers ---------------------------------------------------------

def _place_warn(state, text):
    warnings = state.setdefault("warnings", [])
    if text not in warnings:
        warnings.append(text)


def _place_row(state, k):
    return state.setdefault("parts", {}).setdefault(str(k), {})


def _place_insert(state, k):
    return state["inserts"][k]


def _place_audio(path):
    """Every WAV the build loads passes through the build's audio copy when it has one."""
    keep = globals().get("_build_audio")
    return keep(path) if callable(keep) else path


def _place_folder(plan, state):
    return state.get("folder") or plan.get("folder") or ""


def _stepped_done(sub, tool, args):
    """(finished, reply) of one call of a stepped tool inside a build step."""
    reply = _stepped(sub, tool, args)
    return not (isinstance(reply, dict) and reply.get("done") is False), reply


def _kick_index(plan):
    return next((i for i, p in enumerate(plan["parts"]) if p.get("part") == "kick"), None)


# --- Drums ------------------------------------------------------------------

def _drum_picks(folder):
    try:
        doc = _read_json_file(os.path.join(folder, "drum_picks.json"))
    except Exception:
        return {}
    return doc if isinstance(doc, dict) else {}


def _used_samples(state):
    return {r.get("sample") for r in (state.get("parts") or {}).values() if r.get("sample")}


def _drum_sample(plan, part, state):
    """(sample, where it came from) of a drum part, in the order own one-shot,
    the analysis' pick, the user's library."""
    folder = _place_folder(plan, state)
    own = _own_drum_sample(folder, part, plan.get("drum_source"))
    if own:
        return own, "own"
    pick = _drum_picks(folder).get(part["part"]) if folder else None
    if isinstance(pick, dict) and pick.get("path") and os.path.isfile(pick["path"]):
        return pick["path"], "pick"
    return pick_drum_sample(part, used=_used_samples(state)), "library"


def _sample_midi(part, sample, source, plan, state):
    if source == "own" and (part.get("one_shot") or {}).get("root_midi") is not None:
        return part["one_shot"]["root_midi"]
    if source == "pick":
        pick = _drum_picks(_place_folder(plan, state)).get(part["part"]) or {}
        hz = (pick.get("features") or {}).get("fundamental_hz")
        if hz:
            return int(round(69 + 12 * math.log2(float(hz) / 440.0)))
    return part.get("median_midi")


def _level_drum(plan, k, state):
    """The drum insert at the original's level against the kick."""
    part, row = plan["parts"][k], _place_row(state, k)
    try:
        row["sample_peak_db"] = sample_info(row["sample"], plan["bpm"]).get("peak_db")
        kick = _kick_index(plan)
        if kick is None or kick == k:
            return
        kick_row = _place_row(state, kick)
        refs = (part.get("ref_peak_db"), plan["parts"][kick].get("ref_peak_db"))
        peaks = (row.get("sample_peak_db"), kick_row.get("sample_peak_db"))
        if None in refs or None in peaks:
            return
        db = _clamp((refs[0] - refs[1]) - (peaks[0] - peaks[1]), *DRUM_LEVEL_RANGE)
        row["insert_db"] = _set_insert_db(_place_insert(state, k), db)
    except Exception as e:
        _place_warn(state, "%s: level not matched (%s)" % (part["name"], _plain_error(e)))


def _drum_layer_channels(plan, k, state):
    """A channel per softer velocity layer, its volume at the layer's gain."""
    part, row = plan["parts"][k], _place_row(state, k)
    by_layer = [row["channel"]]
    row["layers"] = [{"channel": row["channel"], "gain_db": 0.0, "shows_db": 0.0}]
    for layer in (part.get("layers") or [])[1:]:
        name = ("%s %s" % (part["name"], layer["name"])).strip()
        try:
            made = cmd_load_sample({"sample": row["sample"], "kind": "audio_clip", "name": name,
                                    "mixer_track": _place_insert(state, k)})
            shows = _set_channel_db(made["channel"], layer["gain_db"])
            by_layer.append(made["channel"])
            row["layers"].append({"channel": made["channel"], "gain_db": layer["gain_db"], "shows_db": shows})
        except Exception as e:
            by_layer.append(None)
            _place_warn(state, "%s %s: velocity layer not made, its hits play at full level (%s)"
                        % (part["name"], layer["name"], _plain_error(e)))
    row["by_layer"] = by_layer
    return by_layer


def _step_drum(plan, step, state):
    k = step["part"]
    part, row, sub = plan["parts"][k], _place_row(state, k), state.setdefault("sub", {})
    state["stage"] = "Placing the " + part["name"].lower()
    if "clips" not in sub:
        sample, source = _drum_sample(plan, part, state)
        if not sample:
            _place_warn(state, "no %s sample found in your browser folders" % part["name"].lower())
            return True
        sample = _place_audio(sample)
        kind = "sampler" if part.get("chunks") else "audio_clip"
        made = cmd_load_sample({"sample": sample, "kind": kind, "name": part["name"],
                                "mixer_track": _place_insert(state, k)})
        row.update({"channel": made["channel"], "sample": sample})
        _level_drum(plan, k, state)
        if part.get("chunks"):
            row["sample_midi"] = _sample_midi(part, sample, source, plan, state)
            return True
        by_layer = _drum_layer_channels(plan, k, state)
        row["align"] = "start" if source == "own" else drum_align(sample)
        sub["clips"] = drum_clips(part, by_layer, sample, k + 1, row["align"])
        sub["placed"] = 0
    clips, at = sub["clips"], sub["placed"]
    if at < len(clips):
        cmd_playlist_add_many({"clips": clips[at:at + DRUM_CLIPS_PER_CALL], "choke": "auto"})
        sub["placed"] = at + DRUM_CLIPS_PER_CALL
    return sub["placed"] >= len(clips)


def _new_pattern(state, name, bars):
    made = cmd_new_pattern({"name": name, "bars": bars})
    state.setdefault("patterns", []).append(made["pattern"])
    return made["pattern"]


def _write_part_notes(plan, state, k, name, bars, notes, at_bars):
    """A pattern of the notes on the part's channel, placed at each start bar."""
    row, sub = _place_row(state, k), state.setdefault("sub", {})
    if "pattern" not in sub:
        sub["pattern"] = _new_pattern(state, name, bars)
    done, _ = _stepped_done(sub, cmd_write_notes, {"channel": row["channel"], "pattern": sub["pattern"],
                                                   "notes": notes})
    if not done:
        return False
    cmd_playlist_add_many({"clips": [{"pattern": sub["pattern"], "bar": b, "beat": 0, "track": k + 1, "bars": bars}
                                     for b in at_bars], "choke": False})
    return True


def _step_drum_notes(plan, step, state):
    k = step["part"]
    part, row = plan["parts"][k], _place_row(state, k)
    chunk = part["chunks"][step["chunk"]]
    first = chunk["at_bars"][0]
    state["stage"] = "Writing the %s notes (bar %d)" % (part["name"].lower(), first)
    if row.get("channel") is None:
        return True
    notes = _drum_chunk_notes(chunk, row.get("sample_midi"), plan["bpm"])
    return _write_part_notes(plan, state, k, "%s %d" % (part["name"], first), chunk["bars"], notes,
                             chunk["at_bars"])


# --- Synths -----------------------------------------------------------------

def _step_synth(plan, step, state):
    k = step["part"]
    part, row = plan["parts"][k], _place_row(state, k)
    state["stage"] = "Adding Serum 2 for the " + part["name"].lower()
    try:
        made = cmd_add_instrument({"plugin": "Serum 2", "name": part["name"]})
    except Exception as e:
        _place_warn(state, "%s: could not add Serum 2 (%s)" % (part["name"], _plain_error(e)))
        row["skip"] = True
        return True
    ch, insert = made["channel"], _place_insert(state, k)
    row["channel"] = ch
    channels.setTargetFxTrack(ch, insert, True)
    color = getattr(channels, "setChannelColor", None)   # FL 2025 has it; older scripting may not
    if part.get("color") and color is not None:
        color(ch, int(part["color"].lstrip("#"), 16), True)
    level = part.get("layer_db", part.get("level_db"))
    if level is not None:
        try:
            row["insert_db"] = _set_insert_db(insert, level)
        except Exception as e:
            _place_warn(state, "%s: layer level not set (%s)" % (part["name"], _plain_error(e)))
    if (part.get("sound_layer") or {}).get("muted"):
        row["muted"] = _mute_channel(ch, insert, True)
    return True


def _serum_set_tool(channel, values, sub):
    """Sets Serum 2 knobs by display text: the Serum extension's tool when it is
    installed, else the core text search. (done, the values not shown as asked)."""
    ext = _extension_tool("fl_serum_set")
    if ext is not None:
        reply = ext({"channel": channel, "values": values})
        return True, list((reply or {}).get("not_applied") or []) + list((reply or {}).get("unknown") or [])
    # The text search starts with the values and is then called on without them.
    done, reply = _stepped_done(sub, cmd_set_text_step, {"index": channel, "slot": -1, "values": values})
    if not done:
        return False, []
    reply = reply or {}
    wrong = []
    for key in ("missing", "label_not_found", "not_applied"):
        for r in reply.get(key) or []:
            name = r.get("name") if isinstance(r, dict) else r
            if name not in wrong:
                wrong.append(name)
    return True, wrong


def _extension_tool(name):
    """An installed extension's tool handler, or None: extension tools stand in
    the tool table with their owner noted in _EXT_TOOLS."""
    owners = globals().get("_EXT_TOOLS")
    if not isinstance(owners, dict) or name not in owners or name not in TOOLS:
        return None
    return TOOLS[name][0]


def _record_sound(state, k, sound):
    """Where a Serum part's sound came from, in its row and the build's sounds."""
    _place_row(state, k)["sound"] = dict(sound)
    sounds = state.setdefault("sounds", [])
    sounds[:] = [s for s in sounds if s.get("part") != sound["part"]] + [dict(sound)]


def _serum_match_wait(plan, state):
    """"" to go on, or the stage text while the job's Serum match still runs."""
    read = globals().get("_serum_match_status")    # the Serum match jobs' lines, once they land
    status = (read(_place_folder(plan, state)) if callable(read) else state.get("serum_match")) or {}
    running = status.get("state") == "running" and status.get("phase") not in ("improving", "done", "failed",
                                                                               "skipped")
    if not running:
        return ""
    since = state.setdefault("serum_wait_since", time.time())
    if time.time() - since >= SERUM_MATCH_WAIT_S:
        if not state.get("serum_wait_warned"):
            state["serum_wait_warned"] = True
            _place_warn(state, "the Serum sound match took too long: the parts it had not matched yet use the recipe")
        return ""
    return "Waiting for the Serum sound match (%d %%): it makes the bass and synth sounds" % int(
        round(100 * float(status.get("progress") or 0)))


def _patch_matched_start(plan, k, state):
    """The first call of a part's patch: its matched sound loaded, or why the recipe plays."""
    part, row, sub = plan["parts"][k], _place_row(state, k), state["sub"]
    layer = part.get("sound_layer") or {}
    match = {"preset": layer.get("preset"), "overrides": {}, "similarity": layer.get("similarity"),
             "file": layer.get("file"), "name": None, "usable": True} if layer.get("preset") else \
        read_serum_match(_place_folder(plan, state), part)
    sub["match"] = match
    if not match:
        return "recipe", None
    if not match.get("usable"):
        _place_warn(state, "%s: the Serum match is far from the original (%s %%): check its sound"
                    % (part["name"], match.get("similarity")))
    if not match.get("preset"):
        return "recipe", match
    load = _extension_tool("fl_serum_preset_load")
    reason = None
    if load is None:
        reason = "the Serum 2 extension (fl_serum_preset_load) is not installed"
    elif not os.path.isfile(match["preset"]):
        reason = "its preset file is missing (%s)" % match["preset"]
    else:
        try:
            load({"channel": row["channel"], "path": match["preset"]})
        except Exception as e:
            text = _plain_error(e)
            if any(w in text.lower() for w in _RETRY_WORDS):
                raise
            reason = "loading its preset failed (%s)" % text
    if reason:
        _place_warn(state, "%s: matched sound not used, %s: the genre recipe instead" % (part["name"], reason))
        sub["fallback_reason"] = reason
        return "recipe", match
    return "matched", match


def _patch_matched_step(plan, k, state):
    part, row, sub = plan["parts"][k], _place_row(state, k), state["sub"]
    done, wrong = _serum_set_tool(row["channel"], serum_match_values(sub["match"], part), sub)
    if not done:
        return False
    if wrong:
        _place_warn(state, "%s: matched sound loaded, but Serum does not show %s as asked"
                    % (part["name"], ", ".join(wrong[:6])))
    m = sub["match"]
    _record_sound(state, k, {"part": part["name"], "source": "matched", "preset": m.get("preset"),
                             "preset_name": m.get("name"), "similarity": m.get("similarity"),
                             "match_file": m.get("file"), "not_applied": wrong, "unknown": []})
    return True


def _patch_recipe_step(plan, k, state):
    part, row, sub = plan["parts"][k], _place_row(state, k), state["sub"]
    match = sub.get("match") or {}
    recipe = match.get("recipe") or {}
    genre = recipe.get("genre") or plan.get("serum_recipe")
    tool = _extension_tool("fl_serum_recipe")
    if tool is None:
        _place_warn(state, "the Serum 2 extension is not installed: Serum keeps its default patch")
        _record_sound(state, k, {"part": part["name"], "source": "default"})
        return True
    state["stage"] = "Sound design: %s (%s)" % (part["name"], (genres().get(genre) or {}).get("name") or genre)
    overrides = dict(part.get("overrides") or {})
    overrides.update(match.get("overrides") or {})
    done, reply = _stepped_done(sub, tool, {"channel": row["channel"], "genre": genre,
                                            "part": recipe.get("part") or part.get("recipe_part"),
                                            "overrides": overrides})
    if not done:
        return False
    _record_sound(state, k, {"part": part["name"], "source": "matched recipe" if recipe else "recipe",
                             "genre": genre, "recipe": (reply or {}).get("name"),
                             "fallback_reason": sub.get("fallback_reason")})
    return True


def _step_patch(plan, step, state):
    k = step["part"]
    part, row, sub = plan["parts"][k], _place_row(state, k), state.setdefault("sub", {})
    if row.get("skip") or row.get("channel") is None:
        return True
    if part.get("sine"):
        state["stage"] = "Setting the %s to a pure sine" % part["name"].lower()
        done, wrong = _serum_set_tool(row["channel"], dict(part.get("overrides") or SUB_SINE), sub)
        if not done:
            return False
        if wrong:
            _place_warn(state, "%s: Serum does not show %s as asked: check that only the sub oscillator (sine) plays"
                        % (part["name"], ", ".join(wrong[:6])))
        _record_sound(state, k, {"part": part["name"], "source": "sine"})
        return True
    if "phase" not in sub:
        waiting = _serum_match_wait(plan, state)
        if waiting:
            state["stage"] = waiting
            return False
        source, _ = _patch_matched_start(plan, k, state)
        sub["phase"] = source
        if source == "matched":
            return False   # Serum takes the preset in before its knobs are set
    if sub["phase"] == "matched":
        return _patch_matched_step(plan, k, state)
    return _patch_recipe_step(plan, k, state)


def _step_pattern(plan, step, state):
    k = step["part"]
    part, row = plan["parts"][k], _place_row(state, k)
    sec = part["sections"][step["section"]]
    state["stage"] = "Writing the %s notes (bar %d)" % (part["name"].lower(), sec["start_bar"])
    if row.get("skip") or row.get("channel") is None:
        return True
    notes = [{k2: n[k2] for k2 in ("note", "time", "length", "velocity", "slide") if k2 in n} for n in sec["notes"]]
    return _write_part_notes(plan, state, k, "%s %d" % (part["name"], sec["start_bar"]), sec["bars"], notes,
                             [sec["start_bar"]])


# --- Audio parts ------------------------------------------------------------

def _slice_paths(plan, state, part, key):
    folder = _place_folder(plan, state)
    path = os.path.join(folder, *str(part.get("file") or "slices/%s.wav" % key).split("/"))
    return path, path + ".json"


def _slice_meta(path, side):
    if not os.path.isfile(path):
        return None
    try:
        doc = _read_json_file(side)
    except Exception:
        return None
    return doc if isinstance(doc, dict) else None


def _step_stem(plan, step, state):
    k = step["part"]
    part, row = plan["parts"][k], _place_row(state, k)
    state["stage"] = "Placing the %s loops" % part["name"].lower()
    path, side = _slice_paths(plan, state, part, part["stem"])
    meta = _slice_meta(path, side)
    if meta is None:
        _place_warn(state, "%s: the loops cut from the stem are missing (%s): left out" % (part["name"], path))
        return True
    sample = _place_audio(path)
    made = cmd_load_sample({"sample": sample, "kind": "audio_clip", "name": part["name"],
                            "mixer_track": _place_insert(state, k)})
    row.update({"channel": made["channel"], "sample": sample})
    clips = stem_clips(part, meta.get("loops"), plan["bpm"], made["channel"], sample, k + 1)
    fx = next((p for p in plan["parts"] if p["kind"] == "fx" and p.get("source") == "stem"), None)
    if fx:
        clips = fx_trim_clips(clips, fx.get("events"), part["stem"], plan["bpm"])
    for at in range(0, len(clips), DRUM_CLIPS_PER_CALL):
        cmd_playlist_add_many({"clips": clips[at:at + DRUM_CLIPS_PER_CALL], "choke": False})
    return True


def _library_wavs():
    return [s["path"] for s in _tagged_samples(browser_folders(), ".wav")]


def _play_from_slice(plan, state, k, key, name, placed):
    """Plays part k's events not placed yet from its rendered slice file; -> the
    indexes the file holds audio for."""
    part = plan["parts"][k]
    path, side = _slice_paths(plan, state, part, key)
    meta = _slice_meta(path, side)
    if not meta:
        return set()
    sample = _place_audio(path)
    made = cmd_load_sample({"sample": sample, "kind": "audio_clip", "name": name,
                            "mixer_track": _place_insert(state, k)})
    _place_row(state, k).setdefault("channels", []).append(made["channel"])
    clips = fx_clips(part, meta.get("events"), plan["bpm"], made["channel"], sample, k + 1, skip=placed)
    if clips:
        cmd_playlist_add_many({"clips": clips, "choke": False})
    return {i for i, m in enumerate(meta.get("events") or [])
            if m and m.get("seconds") and m.get("source") != "missing"}


def _build_fx(plan, step, state):
    k = step["part"]
    part, row = plan["parts"][k], _place_row(state, k)
    state["stage"] = "Placing the FX (risers, impacts, sweeps)"
    events = part.get("events") or []
    bpm, insert = plan["bpm"], _place_insert(state, k)
    beat_s = 60.0 / bpm
    placed, library, gains, loaded = set(), 0, [], {}
    row["channels"] = []
    if part.get("source") == "library":
        wavs, used = _library_wavs(), set()
        for i, e in enumerate(events):
            sample = pick_fx_sample(e, wavs, used, _wav_seconds, beat_s)
            if not sample:
                continue
            used.add(sample)
            if sample not in loaded:
                made = cmd_load_sample({"sample": _place_audio(sample), "kind": "audio_clip",
                                        "name": "FX " + e["kind"], "mixer_track": insert})
                loaded[sample] = made["channel"]
                row["channels"].append(made["channel"])
            cmd_playlist_add_many({"clips": [fx_sample_clip(e, loaded[sample], sample, k + 1)], "choke": False})
            placed.add(i)
            library += 1
            try:
                gains.append(float(e["peak_db"]) - float(sample_info(sample, bpm)["peak_db"]))
            except Exception:
                pass
    row["library"] = library
    left = [i for i in range(len(events)) if i not in placed]
    if left:
        played = _play_from_slice(plan, state, k, "fx", "FX" + (" (original)" if part.get("source") == "stem" else ""),
                                  placed)
        left = [i for i in left if i not in played]
    if left:
        _place_warn(state, "FX: %d of %d found in the song have no library sample (riser, impact, downlifter, "
                           "reverse crash in the file name) and no stand-in: left out" % (len(left), len(events)))
    if events and library == len(events) and gains:
        row["insert_db"] = _set_insert_db(insert, _clamp(_median(gains), *FX_LEVEL_RANGE))
    return True


def _step_vocals(plan, step, state):
    k = step["part"]
    part, row = plan["parts"][k], _place_row(state, k)
    state["stage"] = "Adding the original " + part["name"].replace(" (original)", "").lower()
    path = os.path.join(_place_folder(plan, state), *part["file"].split("/"))
    if not os.path.isfile(path):
        _place_warn(state, "the original %s are missing in the job folder (%s): left out"
                    % (part["name"].replace(" (original)", "").lower(), path))
        return True
    try:
        sample = _place_audio(path)
        made = cmd_load_sample({"sample": sample, "kind": "audio_clip", "name": part["name"],
                                "mixer_track": _place_insert(state, k)})
        row.update({"channel": made["channel"], "sample": sample})
        seconds = float(made.get("seconds") or 0.0)
        clip = _audio_clip(made["channel"], sample, k + 1, 0.0, float(plan.get("offset_seconds") or 0.0),
                           max(1, _seconds_ticks(max(0.0, seconds - float(plan.get("offset_seconds") or 0.0)),
                                                 plan["bpm"])), plan["bpm"])
        cmd_playlist_add_many({"clips": [clip], "choke": False})
        _name_playlist_track(k + 1, part["name"], "vocals")
    except Exception as e:
        _place_warn(state, "the original vocals could not be added (%s)" % _plain_error(e))
    return True


# --- Sidechain, filters and automation ---------------------------------------------

def _kick_bar_hits(plan):
    kick = _kick_index(plan)
    bars = {}
    if kick is None:
        return kick, bars
    part = plan["parts"][kick]
    offsets = part.get("offsets") or []
    for i, (bar, step) in enumerate(part.get("hits") or []):
        beat = step / 4.0 + (offsets[i] if i < len(offsets) else 0) / float(PPQ)
        bars.setdefault(bar, []).append(round(beat, 4))
    return kick, {b: tuple(sorted(v)) for b, v in bars.items()}


def _common_pattern(bar_hits, bars):
    counts = {}
    for b in bars:
        if b in bar_hits:
            counts[bar_hits[b]] = counts.get(bar_hits[b], 0) + 1
    if not counts:
        return None
    return max(counts, key=lambda p: (counts[p], len(p), p))


def _step_sidechain(plan, step, state):
    k = step["part"]
    part, insert = plan["parts"][k], _place_insert(state, k)
    state["stage"] = "Sidechaining the %s on the kick" % part["name"].lower()
    kick, bar_hits = _kick_bar_hits(plan)
    if kick is None or not bar_hits or _place_row(state, kick).get("channel") is None:
        return True
    try:
        slot = _free_slot(insert)
        _load_effect_safely("Fruity Balance", insert, slot)
        groups = step.get("groups") or [{"depth": SIDECHAIN_LEGACY["depth"], "release": SIDECHAIN_LEGACY["release"],
                                         "bars": sorted(bar_hits)}]
        for g in groups:
            bars = [b for b in g["bars"] if b in bar_hits]
            hits = _common_pattern(bar_hits, bars)
            if not hits:
                continue
            args = {"track": insert, "slot": slot, "param": "Volume", "hits": list(hits), "bars": 1,
                    "release": g["release"], "at_bars": bars, "playlist_track": step["track"],
                    "track_name": "Sidechain " + part["name"]}
            if g.get("depth_db") is not None:
                args.update(depth_db=g["depth_db"], hold=g.get("hold"))
            else:
                args["depth"] = g["depth"]
            cmd_sidechain(args)
    except Exception as e:
        _place_warn(state, "%s: sidechain skipped (%s)" % (part["name"], _plain_error(e)))
    return True


def _step_pass_filter(plan, step, state):
    k = step["part"]
    part, insert, kind = plan["parts"][k], _place_insert(state, k), step["kind"]
    state["stage"] = "%s the %s" % ("Low-passing" if kind == "lowpass" else "High-passing", part["name"].lower())
    try:
        slot = _free_slot(insert)
        _load_effect_safely("Fruity Parametric EQ 2", insert, slot)
        freq, _ = _filter_band(insert, slot, kind)
        plugins.setParamValue(_hz_value(insert, slot, freq, step["hz"]), freq, insert, slot, 0, False)
    except Exception as e:
        _place_warn(state, "%s: %s at %s Hz not set (%s)" % (part["name"], kind, step["hz"], _plain_error(e)))
    return True


def _volume_param(track, slot):
    for p in range(_p_count(track, slot)):
        if _p_name(p, track, slot).strip().lower() == "volume":
            return p
    p = _find_param(track, slot, "volume")
    if p is None:
        raise RuntimeError("Fruity Balance has no Volume parameter")
    return p


def _step_automation(plan, step, state):
    k = step["part"]
    part, insert = plan["parts"][k], _place_insert(state, k)
    kind = step.get("kind", "level")
    state["stage"] = "Automating the %s (%s)" % (part["name"].lower(), kind)
    try:
        slot = _free_slot(insert)
        if kind == "level":
            _load_effect_safely("Fruity Balance", insert, slot)
            param = _volume_param(insert, slot)
            full = plugins.getParamValue(param, insert, slot)
            values = {db: _gain_value(insert, slot, param, full, db) for db in {p[1] for p in step["points"]}}
            name = "Level " + part["name"]
        else:
            _load_effect_safely("Fruity Parametric EQ 2", insert, slot)
            param, open_value = _filter_band(insert, slot, step["filter"])
            values = {hz: (open_value if hz is None else _hz_value(insert, slot, param, hz))
                      for hz in {p[1] for p in step["points"]}}
            plugins.setParamValue(open_value, param, insert, slot, 0, False)
            name = "Filter " + part["name"]
        points = [(beat, values[v]) for beat, v in step["points"]]
        automation_clip(insert, slot, param, points, step["track"], name)
    except Exception as e:
        _place_warn(state, "%s: %s automation skipped (%s)" % (part["name"], kind, _plain_error(e)))
    return True


# --- Slices -----------------------------------------------------------------

def _slices_parts(plan):
    out = []
    for p in plan["parts"]:
        if p["kind"] == "stem":
            spec = {"stem": p["stem"], "offset_seconds": p.get("offset_seconds", 0.0), "bar_seconds": p["bar_seconds"],
                    "sections": [[s["start_bar"], s["bars"], s.get("loop_bars", s["bars"])] for s in p["sections"]]}
            if p.get("audio") == "dry":
                spec["audio"] = "dry"
            out.append((p, p["stem"], spec))
        elif p["kind"] in ("fx", "candy") and p.get("events"):
            events = []
            for e in p["events"]:
                row = [e.get("start_beat"), e.get("length_beats"), e.get("stem"), e.get("kind")]
                if e.get("src_beat") is not None:
                    row.append(e["src_beat"])
                events.append(row)
            out.append((p, "fx" if p["kind"] == "fx" else p.get("name") or "candy",
                        {"source": p.get("source"), "offset_seconds": p.get("offset_seconds", 0.0),
                         "bar_seconds": p["bar_seconds"], "events": events}))
    return out


def _slices_current(plan, state):
    for part, key, spec in _slices_parts(plan):
        meta = _slice_meta(*_slice_paths(plan, state, part, key))
        if meta is None or meta.get("spec") != json.loads(json.dumps(spec)):
            return False
    return True


PLACE_STEPS = {"drum": _step_drum, "drum_notes": _step_drum_notes, "synth": _step_synth, "patch": _step_patch,
               "pattern": _step_pattern, "stem": _step_stem, "fx": _build_fx, "vocals": _step_vocals,
               "sidechain": _step_sidechain, "pass_filter": _step_pass_filter, "automation": _step_automation}


def _worker_knows(bin_folder, word):
    data = _native_value("read_file", None, os.path.join(bin_folder, "separator_worker.py"))
    if isinstance(data, str):
        data = data.encode("utf-8", "replace")
    return bool(data) and word.encode() in data


def _start_slices(sub, folder, fx_only):
    """Starts the slices worker: True, or False when an FX-only plan's worker cannot render."""
    root, bin_folder = _native().sep_prepare()
    if fx_only and not _worker_knows(bin_folder, "event_spec"):
        return False
    if not _worker_knows(bin_folder, "slices"):
        raise RuntimeError("this PlivetFL MCP Bridge build cannot cut loops from the stems: update the plugin, "
                           "or use synth_source='serum'")
    sub["status"] = os.path.join(folder, "slices-status.json")
    sub["handle"] = _native().sep_spawn("worker", ["slices", "--job", folder, "--status", sub["status"]],
                                        os.path.join(folder, "slices-worker.log"))
    return True


def _slices_step(plan, step, state):
    """Cuts the stem loops and renders the FX and ear candy slices the plan needs,
    through the separator worker, before the project changes."""
    sub = state.setdefault("sub", {})
    folder = _place_folder(plan, state)
    fx_only = all(p["kind"] != "stem" for p, _, _ in _slices_parts(plan))
    if "handle" not in sub:
        if _slices_current(plan, state):
            return True
        busy = globals().get("_separator_busy")
        if callable(busy) and busy():
            state["stage"] = "Waiting for another separator job to finish"
            return False
        try:
            started = _start_slices(sub, folder, fx_only)
        except Exception as e:
            if not fx_only or any(w in str(e).lower() for w in _RETRY_WORDS):
                raise
            # no separator worker to run (not installed): the library samples still play
            _place_warn(state, "the FX could not be cut or rendered (%s): only library FX samples are used"
                        % _plain_error(e))
            return True
        if not started:
            _place_warn(state, "this plugin's separator worker cannot cut or render FX: only library FX samples "
                               "are used")
            return True
    state["stage"] = "Cutting loops from the original stems"
    running, code = _native().sep_poll(sub["handle"])
    try:
        status = _read_json_file(sub["status"])
    except Exception:
        status = None
    if not isinstance(status, dict):
        # Not written yet (the worker has only just started) or not a status at all.
        status = {}
    if running == 1 and status.get("state") not in ("done", "failed"):
        return False
    error = None
    if status.get("state") == "failed" or (running != 1 and code != 0 and status.get("state") != "done"):
        error = status.get("error") or "the worker ended with code %d" % code
    elif not _slices_current(plan, state):
        error = "none"
    if error is None:
        return True
    if fx_only:
        _place_warn(state, "the FX could not be cut or rendered (%s): only library FX samples are used" % error)
        return True
    if error == "none":
        raise RuntimeError("cutting loops from the stems wrote no slice files")
    raise RuntimeError("cutting loops from the stems failed: " + error)


PLACE_STEPS["slices"] = _slices_step
