
# ---------------------------------------------------------------------------
# Ear candy: the build steps. "candy" places a candy part's events as library
# samples (else the worker's rendered slice) on an insert that goes straight
# to the master; "candy_auto" makes one automation clip of a bus or part move.

EAR_CANDY_SAMPLE_WORDS = {
    "snare_roll": (("snare roll", "snareroll", "snare build", "clap roll", "roll"), ("kick", "hat", "tom", "loop")),
    "reverse_808": (("reverse 808", "rev 808", "reversed 808", "808 reverse", "reverse bass"), ("loop",)),
    "vocal_tag": (("vocal tag", "producer tag", "vox shot", "vocal shot", "tag", "hey", "yeah"),
                  ("loop", "drum", "kick", "snare")),
    "shaker": (("shaker", "shake", "maraca", "tamb"), ("loop", "kick")),
    "rim": (("rim", "rimshot", "side stick", "sidestick", "stick"), ("loop", "kick")),
    "foley": (("foley", "click", "perc", "knock", "wood", "tick"), ("loop", "kick", "snare", "hat")),
}
EAR_CANDY_PEAK_KINDS = ("riser", "reverse_cymbal", "reverse_808", "snare_roll")
EAR_CANDY_CHANNEL_DB = (-40.0, 0.0)
_CANDY_TAIL_BEATS = 0.125


def pick_candy_sample(event, samples, used, length_of, beat_seconds):
    """The library WAV for a candy event, or None (the vocal pieces always come
    from the worker's cut of the lead vocal)."""
    kind = event.get("kind")
    if kind in ("reverse_vocal", "vocal_stutter"):
        return None
    if kind in FX_SAMPLE_WORDS:
        return pick_fx_sample(event, samples, used, length_of, beat_seconds)
    words, ruled_out = EAR_CANDY_SAMPLE_WORDS.get(kind, ((), ()))
    pool = []
    for s in samples:
        path = _sample_path(s)
        name = os.path.basename(path).lower()
        if not name.endswith(".wav") or any(w in name for w in ruled_out):
            continue
        first = next((i for i, w in enumerate(words) if w in name), None)
        if first is not None:
            pool.append((path in used, first, path))
    return min(pool)[2] if pool else None


def candy_sample_clip(event, channel, sample, track, bpm, peak_seconds, seconds):
    """A library sample's clip: a lead-in puts the sample's peak on the event's
    end, never starts before the event and stops 0.125 beats after it; anything
    else starts with the event and stops at its end."""
    beat_s = 60.0 / bpm
    start = float(event["start_beat"])
    end = start + float(event.get("length_beats") or 0)
    if event.get("kind") in EAR_CANDY_PEAK_KINDS:
        # a lead-in whose peak is unknown peaks where its file ends
        peak = peak_seconds if peak_seconds is not None else seconds
        at = end - float(peak or 0.0) / beat_s
        visible = max(start, at)
        return _audio_clip(channel, sample, track, visible, (visible - at) * beat_s,
                           (end + _CANDY_TAIL_BEATS - visible) * PPQ, bpm)
    length = end - start
    if seconds:
        length = min(length, float(seconds) / beat_s)
    return _audio_clip(channel, sample, track, start, 0.0, length * PPQ, bpm)


def _candy_library(events, insert, row, track, bpm):
    """Places the events a library sample fits; -> the indexes placed."""
    wavs, used, loaded, placed = _library_wavs(), set(), {}, set()
    beat_s = 60.0 / bpm
    for i, e in enumerate(events):
        sample = pick_candy_sample(e, wavs, used, _wav_seconds, beat_s)
        if not sample:
            continue
        used.add(sample)
        try:
            info = sample_info(sample, bpm)
        except Exception:
            # not analysable: taken as peaking at 0 dB at its end
            info = {"seconds": _wav_seconds(sample)}
        if sample not in loaded:
            made = cmd_load_sample({"sample": _place_audio(sample), "kind": "audio_clip",
                                    "name": "Candy " + e["kind"], "mixer_track": insert})
            loaded[sample] = made["channel"]
            row["channels"].append(made["channel"])
            gain = _clamp(float(e["peak_db"]) - float(info.get("peak_db") or 0.0), *EAR_CANDY_CHANNEL_DB)
            _set_channel_db(made["channel"], gain)
        clip = candy_sample_clip(e, loaded[sample], sample, track, bpm, info.get("peak"), info.get("seconds"))
        cmd_playlist_add_many({"clips": [clip], "choke": False})
        placed.add(i)
    return placed


def _build_candy(plan, step, state):
    k = step["part"]
    part, row = plan["parts"][k], _place_row(state, k)
    name = part["name"]
    state["stage"] = "Placing the " + name.lower()
    insert, bpm = _place_insert(state, k), plan["bpm"]
    try:
        # the pre-drop silence on the mix bus must not silence what leads into the drop
        _route_only(insert, 0)
        _routing_changed()
    except Exception as e:
        _place_warn(state, "%s: not routed past the mix bus (%s)" % (name, _plain_error(e)))
    events = part.get("events") or []
    row["channels"] = []
    placed = _candy_library(events, insert, row, k + 1, bpm)
    row["library"] = len(placed)
    left = [i for i in range(len(events)) if i not in placed]
    if left:
        played = _play_from_slice(plan, state, k, "candy", name, placed)
        left = [i for i in left if i not in played]
    if left:
        _place_warn(state, "%s: %d of %d have no library sample and no stand-in: left out"
                    % (name, len(left), len(events)))
    return True


# --- candy_auto -------------------------------------------------------------------

def _param_named(track, slot, words, what):
    names = [_p_name(p, track, slot).strip().lower() for p in range(_p_count(track, slot))]
    for exact in (True, False):
        for p, n in enumerate(names):
            if any((n == w) if exact else (w in n) for w in words):
                return p
    raise RuntimeError(what)


def _candy_values(step, track, slot):
    """(parameter, {point value: parameter value}) of a mixer move in its slot."""
    kind, values = step["kind"], {v for _, v in step["points"]}
    if kind == "level":
        _load_effect_safely("Fruity Balance", track, slot)
        param = _volume_param(track, slot)
        full = plugins.getParamValue(param, track, slot)
        return param, {db: _gain_value(track, slot, param, full, db) for db in values}
    if kind == "pan":
        _load_effect_safely("Fruity Balance", track, slot)
        param = _param_named(track, slot, ("balance", "pan"), "Fruity Balance has no Balance parameter")
        return param, {v: 0.5 + 0.5 * _clamp(float(v), -1.0, 1.0) for v in values}
    if kind == "filter":
        _load_effect_safely("Fruity Parametric EQ 2", track, slot)
        param, open_value = _filter_band(track, slot, step["filter"])
        plugins.setParamValue(open_value, param, track, slot, 0, False)
        return param, {hz: open_value if hz is None else _hz_value(track, slot, param, hz) for hz in values}
    _load_effect_safely("Fruity Delay 3", track, slot)
    _set_throw_delay(track, slot, step["delay"])
    param = _param_named(track, slot, ("wet",), "Fruity Delay 3 has no Wet parameter")
    return param, {v: _clamp(float(v), 0.0, 1.0) for v in values}


def _set_throw_delay(track, slot, delay):
    time_test = (lambda n: n == "time" or (n.startswith("time") and "mode" not in n and "sync" not in n))
    if _space_choice(track, slot, time_test, DELAY_TEXTS.get(delay["time"], (delay["time"],))) is None:
        _build_warn("delay throws: set the delay time to %s (tempo-synced) yourself" % delay["time"])
    names = [_p_name(p, track, slot).lower() for p in range(_p_count(track, slot))]
    fb = delay["feedback"] * 100
    _space_param(track, slot, _feedback_test(names), ["%.0f%%" % fb, "%.0f %%" % fb])
    hz = float(delay["cut_hz"])
    texts = ["%d Hz" % round(hz), "%.1f kHz" % (hz / 1000.0)]
    if _space_param(track, slot, lambda n: "cutoff" in n or n in ("cut", "lowpass", "low pass"), texts) is None:
        _build_warn("delay throws: the echoes are not low-passed (set the delay's cutoff to %.1f kHz)" % (hz / 1000.0))


def _channel_param_event(channel, param):
    try:
        import midi
        first = int(getattr(midi, "REC_Chan_Plugin_First", 0x8000))
    except ImportError:
        first = 0x8000
    return (channels.getRecEventId(channel, True) + first + param) & 0xFFFFFFFF


def _candy_pitch(plan, step, state):
    channel = _place_row(state, step["target"]).get("channel")
    if channel is None:
        raise RuntimeError("the synth has no channel")
    try:
        param = _param_named(channel, -1, ("pitch bend",), "")
    except RuntimeError:
        raise RuntimeError("the synth has no Pitch Bend parameter")
    bend = float(step.get("bend_range") or EAR_CANDY_BEND_RANGE)
    points = [(b, 0.5 + 0.5 * _clamp(float(v) / bend, -1.0, 1.0)) for b, v in step["points"]]
    automation_event_clip(_channel_param_event(channel, param), points, step["track"], step["name"])


def _candy_auto(plan, step, state):
    name = step["name"]
    state["stage"] = "Ear candy: " + (name[len("Candy "):] if name.startswith("Candy ") else name)
    try:
        if step["kind"] == "pitch":
            _candy_pitch(plan, step, state)
            return True
        target = step["target"]
        track = state["bus"] if target == "bus" else _place_insert(state, target)
        slot = _free_slot(track)
        param, values = _candy_values(step, track, slot)
        automation_clip(track, slot, param, [(b, values[v]) for b, v in step["points"]], step["track"], name)
    except Exception as e:
        _place_warn(state, "ear candy: %s skipped (%s)" % (name, _plain_error(e)))
    return True
