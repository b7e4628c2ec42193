
# ---------------------------------------------------------------------------
# Playlist clips: listing, placing (aligned, key-fitted, choked) and removing.

def _edit_playlist(action):
    if transport.isPlaying() or transport.isRecording():
        raise RuntimeError("FL is busy: stop playback before editing the playlist, then try again")
    general.saveUndo("PlivetFL playlist edit", 0)
    try:
        return action(_native())
    finally:
        _native_value("playlist_refresh", None)


def _clip_entry(clip):
    index, pos, kind, length, track = clip[:5]
    item = kind >> 16
    entry = {"index": index, "bar": pos / TICKS_PER_BAR + 1, "pos": pos, "length": length,
             "track": track}
    if item >= PATTERN_ITEM:
        entry["pattern"] = item - PATTERN_ITEM
    else:
        entry["channel"] = item
    return entry


def cmd_playlist_list(args):
    return [_clip_entry(c) for c in _native().playlist_list()]


def key_for_bar(timeline, bar):
    """The key of a recipe key timeline [{bar, key}, ...] at that bar: the
    last entry that starts at or before it, else the first."""
    entries = sorted((e for e in timeline if isinstance(e, dict) and e.get("key")),
                     key=lambda e: e.get("bar") or 1)
    if not entries:
        return None
    key = entries[0]["key"]
    for e in entries:
        if (e.get("bar") or 1) <= bar:
            key = e["key"]
    return key


def _clip_pos(c):
    bar = _float(c, "bar", 1, 100000, 1.0)
    beat = _float(c, "beat", 0, 4096, 0.0)
    return bar, int(round((bar - 1) * TICKS_PER_BAR + beat * PPQ))


def _clip_channel(c):
    ch = _int(c, "channel", 0)
    _check_channel(ch)
    if channels.getChannelType(ch, True) not in (CT_AUDIO_CLIP, CT_AUTO_CLIP):
        raise ValueError("channel %d (%s) is not an audio clip or automation channel; place "
                         "instruments through a pattern (pattern=N)"
                         % (ch, channels.getChannelName(ch, True)))
    return ch


def wav_ticks(path, tempo=None):
    frames, rate = _native().wav_info(path)[:2]
    bpm = tempo or mixer.getCurrentTempo() / 1000
    return max(1, int(round(frames / float(rate) * bpm / 60 * PPQ)))


def _clip_spec(c, lengths, ctx):
    if not isinstance(c, dict):
        raise ValueError("each clip is an object with pattern or channel, bar, beat, track")
    bar, pos = _clip_pos(c)
    track = _int(c, "track", 1, MAX_PLAYLIST_TRACK, 1)
    if c.get("pattern") is not None:
        number = _int(c, "pattern")
        _check_pattern(number)
        length = int(round(_float(c, "bars", 1.0 / 64, 10000, 1.0) * TICKS_PER_BAR))
        return [PATTERN_ITEM + number, pos, length, track, -1]
    ch = _clip_channel(c)
    align = c.get("align") or ctx.get("align") or ("peak" if c.get("peak_at") else "start")
    if align not in ALIGN_MODES:
        raise ValueError("align must be one of start, onset, hit, peak")
    key = c.get("fit_key") or ctx.get("fit_key")
    if isinstance(key, list):
        key = key_for_bar(key, bar)
    sample = c.get("sample")
    if (align != "start" or key) and not sample:
        raise ValueError("align and fit_key need the clip's sample path")
    shift = 0
    if key:
        shift = _fit_key(ch, sample, key, ctx.setdefault("fitted", {})).get("shift") or 0
    speed = 2.0 ** (shift / 12.0)
    start = -1
    if c.get("ticks") is not None:
        length = _int(c, "ticks", 1, 2 ** 30)
    else:
        if not sample:
            raise ValueError("an audio clip needs sample (path) or ticks")
        if sample not in lengths:
            lengths[sample] = wav_ticks(sample)
        length = max(1, int(round(lengths[sample] / speed)))
    skip = _float(c, "skip_seconds", 0, 36000, 0.0)
    if align == "start" and skip > 0:
        start = min(length - 1, int(round(_ticks(skip, mixer.getCurrentTempo() / 1000) / speed)))
        length -= start
    elif align != "start":
        info = sample_info(sample)
        offset = int(round(_ticks(info[align], info["tempo"]) / speed))
        pos -= offset
        if c.get("peak_at"):
            length = min(length, offset + 24)
        if pos < 0:
            start, length, pos = -pos, length + pos, 0
            if length <= 0:
                raise ValueError("clip at bar %s would start before the song start" % bar)
    ctx.setdefault("meta", []).append({"channel": ch, "sample": sample})
    return [ch, pos, length, track, start]


def _add_specs(specs, fitted):
    _apply_pitch(fitted)

    def add(native):
        out = []
        for item, pos, length, track, start in specs:
            if start >= 0:
                out.append(native.playlist_add(item, pos, length, track, float(start),
                                               float(start + length)))
            else:
                out.append(native.playlist_add(item, pos, length, track))
        return out
    return _edit_playlist(add)


def _fit_report(fitted):
    return [dict(v, channel=ch) for ch, v in sorted(fitted.items())]


def cmd_playlist_add(args):
    ctx = {}
    spec = _clip_spec(args, {}, ctx)
    index = _add_specs([spec], ctx.get("fitted", {}))[0]
    reply = {"index": index, "pos": spec[1], "length": spec[2]}
    if spec[4] >= 0:
        reply["sample_start_ticks"] = spec[4]
    if ctx.get("fitted"):
        reply["fit_key"] = _fit_report(ctx["fitted"])
    return reply


def _choke(specs, decide, group):
    lanes = {}
    for i, s in enumerate(specs):
        if s[0] < PATTERN_ITEM and decide(i, s):
            lanes.setdefault((group(i, s), s[3]), []).append(s)
    for lane in lanes.values():
        lane.sort(key=lambda s: s[1])
        for a, b in zip(lane, lane[1:]):
            gap = b[1] - a[1]
            if 0 < gap < a[2]:
                a[2] = gap


def _choke_open_hats(specs, types):
    hits = sorted((s[1], i) for i, s in enumerate(specs) if types[i] in ("hat", "open_hat"))
    for i, s in enumerate(specs):
        if types[i] != "open_hat":
            continue
        later = [pos for pos, _ in hits if pos > s[1]]
        if later and later[0] - s[1] < s[2]:
            s[2] = later[0] - s[1]


def _choke_auto(specs, meta):
    never = rule_value("core", "drums.clips_choke", "never_choke_types", ["fx", "vocal"])
    max_bars = rule_value("core", "drums.clips_choke", "choke_max_bars", 1)
    decided, choked, not_choked = {}, set(), set()

    def decide(i, s):
        ch, sample = meta[i]["channel"], meta[i]["sample"]
        if ch not in decided:
            tag = _tag_sample(sample) if sample else None
            full = wav_ticks(sample) if sample else s[2]
            decided[ch] = bool(tag and tag["type"] not in never and not tag["loop"]
                               and full <= max_bars * TICKS_PER_BAR)
            (choked if decided[ch] else not_choked).add(ch)
        return decided[ch]
    return decide, choked, not_choked


def cmd_playlist_add_many(args):
    clips = args.get("clips")
    if not isinstance(clips, list) or not 1 <= len(clips) <= 5000:
        raise ValueError("clips must be a list of 1..5000 clip objects")
    choke = args.get("choke", "auto")
    if choke not in (True, False, "auto", None) or isinstance(choke, (int, float)) and \
            not isinstance(choke, bool):
        raise ValueError("choke must be true, false or 'auto'")
    ctx = {"align": args.get("align"), "fit_key": args.get("fit_key")}
    lengths, specs, meta = {}, [], []
    for c in clips:
        before = len(ctx.get("meta", []))
        specs.append(_clip_spec(c, lengths, ctx))
        m = ctx["meta"][-1] if len(ctx.get("meta", [])) > before else {}
        meta.append(dict(m, choke_group=c.get("choke_group") if isinstance(c, dict) else None))
    group = (lambda i, s: ("g", meta[i]["choke_group"]) if meta[i]["choke_group"] is not None
             else ("c", s[0]))
    reply = {}
    if choke is True:
        _choke(specs, lambda i, s: True, group)
    elif choke in ("auto", None):
        decide, choked, not_choked = _choke_auto(specs, meta)
        _choke(specs, decide, group)
        if rule_value("core", "drums.clips_choke", "hat_group", True):
            types = [(_tag_sample(m["sample"])["type"] if m.get("sample") else None)
                     for m in meta]
            _choke_open_hats(specs, types)
        reply["choked_channels"] = sorted(choked)
        reply["not_choked"] = sorted(not_choked)
    _add_specs(specs, ctx.get("fitted", {}))
    reply.update({"added": len(specs), "lengths": [s[2] for s in specs]})
    if ctx.get("fitted"):
        reply["fit_key"] = _fit_report(ctx["fitted"])
        reply["note"] = "channels were pitched to fit the key; see fit_key for each"
    return reply


def cmd_playlist_remove(args):
    index = _int(args, "index", 0)
    _edit_playlist(lambda native: native.playlist_remove(index))
    return {"removed": index}


def _remove_clips(match):
    def remove(native):
        doomed = [c[0] for c in native.playlist_list() if match(_clip_entry(c))]
        for index in sorted(doomed, reverse=True):
            native.playlist_remove(index)
        return len(doomed)
    return {"removed": _edit_playlist(remove)}


def _int_list(args, key, lo, hi):
    values = args.get(key)
    if values is None:
        return None
    if not isinstance(values, list):
        raise ValueError("%s must be a list" % key)
    return {_int({key: v}, key, lo, hi) for v in values}


def cmd_playlist_clear(args):
    tracks = _int_list(args, "tracks", 1, MAX_PLAYLIST_TRACK)
    return _remove_clips(lambda e: tracks is None or e["track"] in tracks)


def _channel_selection(values):
    if values is None:
        return None
    if not isinstance(values, list):
        raise ValueError("channels must be a list of channel indexes or names")
    chosen, names = set(), _channel_names()
    for v in values:
        if isinstance(v, str):
            found = {i for i, n in enumerate(names) if n == v}
            if not found:
                raise ValueError("no channel named %s" % v)
            chosen |= found
        else:
            index = _int({"channels": v}, "channels", 0)
            _check_channel(index)
            chosen.add(index)
    return chosen


def cmd_playlist_remove_many(args):
    chans = _channel_selection(args.get("channels"))
    pats = _int_list(args, "patterns", 1, MAX_PATTERN)
    tracks = _int_list(args, "tracks", 1, MAX_PLAYLIST_TRACK)
    lo = args.get("from_bar") is not None and (_float(args, "from_bar", 1) - 1) * TICKS_PER_BAR
    hi = args.get("to_bar") is not None and (_float(args, "to_bar", 1) - 1) * TICKS_PER_BAR
    if chans is None and pats is None and tracks is None and lo is False and hi is False:
        raise ValueError("give at least one of channels, patterns, tracks, from_bar, to_bar "
                         "(use fl_playlist_clear to remove everything)")

    def match(e):
        return ((chans is None or e.get("channel") in chans)
                and (pats is None or e.get("pattern") in pats)
                and (tracks is None or e["track"] in tracks)
                and (lo is False or e["pos"] >= lo) and (hi is False or e["pos"] < hi))
    return _remove_clips(match)
