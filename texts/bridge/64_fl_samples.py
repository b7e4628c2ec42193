
# ---------------------------------------------------------------------------
# Samples: the vocabulary of file names, keys and their fitting, analysis in
# musical units, FL's browser folders, loading samples, mixer inserts, FL's
# dialogs, saving and opening; automation clips and the sidechain.

import re

SAMPLE_TYPES = (
    ("808", ("808",)), ("kick", ("kick", "kik", "bd_")), ("snare", ("snare", "snr", "rim")),
    ("clap", ("clap",)), ("snap", ("snap",)),
    ("open_hat", ("open_hat", "openhat", "open hat", "oh_")), ("hat", ("hat", "hihat", "hh_")),
    ("cymbal", ("crash", "ride", "cymbal")),
    ("perc", ("perc", "shaker", "tamb", "conga", "bongo", "tom")), ("bass", ("bass", "sub")),
    ("chord", ("chord", "rhodes", "piano", "keys", "stab")), ("lead", ("lead", "pluck", "synth")),
    ("vocal", ("vox", "vocal", "chop")), ("fx", ("fx", "riser", "sweep", "impact", "noise")),
)
DRUM_TYPES = ("808", "kick", "snare", "clap", "snap", "open_hat", "hat", "cymbal", "perc")
_LEFT = r"(?:^|(?<=[ _\-(]))"
_RIGHT = r"(?=$|[ _\-).])"
KEY_RE = re.compile(_LEFT + r"([A-G][#b]?(?:min|maj|m)?)" + _RIGHT)
BPM_RE = re.compile(_LEFT + r"(\d{2,3})(?: ?bpm)?" + _RIGHT, re.IGNORECASE)
NOTE_NAMES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")
SCALES = {
    "major": (0, 2, 4, 5, 7, 9, 11), "natural_minor": (0, 2, 3, 5, 7, 8, 10),
    "harmonic_minor": (0, 2, 3, 5, 7, 8, 11), "melodic_minor": (0, 2, 3, 5, 7, 9, 11),
    "dorian": (0, 2, 3, 5, 7, 9, 10), "phrygian": (0, 1, 3, 5, 7, 8, 10),
    "phrygian_dominant": (0, 1, 4, 5, 7, 8, 10), "lydian": (0, 2, 4, 6, 7, 9, 11),
    "mixolydian": (0, 2, 4, 5, 7, 9, 10), "minor_pentatonic": (0, 3, 5, 7, 10),
    "major_pentatonic": (0, 2, 4, 7, 9), "blues": (0, 3, 5, 6, 7, 10),
}
MINOR_SCALES = ("natural_minor", "harmonic_minor", "melodic_minor", "dorian", "phrygian",
                "phrygian_dominant", "minor_pentatonic", "blues")
_INFO_CACHE = {}
_SAMPLE_CACHE = {}
_KEY_PARSE = re.compile(r"^([A-Ga-g])([#b]?)\s*(m|min|minor|maj|major)?$")


def _file_stem(path):
    name = str(path).replace("\\", "/").rsplit("/", 1)[-1]
    return name.rsplit(".", 1)[0] if "." in name else name


def _tag_sample(path):
    lower = str(path).lower()
    kind = next((t for t, words in SAMPLE_TYPES if any(w in lower for w in words)), "other")
    name = _file_stem(path)
    key = KEY_RE.search(name)
    bpm = next((int(m.group(1)) for m in BPM_RE.finditer(name)
                if 60 <= int(m.group(1)) <= 200), None)
    return {"path": path, "name": name, "type": kind, "key": key.group(1) if key else None,
            "bpm": bpm, "loop": "loop" in lower or bpm is not None}


def parse_key(text):
    m = _KEY_PARSE.match(str(text).strip())
    if not m:
        raise ValueError("key must look like 'D minor', 'Dm' or 'F# major', got %s" % text)
    root = "CDEFGAB".index(m.group(1).upper())
    root = (((0, 2, 4, 5, 7, 9, 11)[root]) + {"#": 1, "b": -1, "": 0}[m.group(2)]) % 12
    return root, m.group(3) in ("m", "min", "minor")


def _key_name(root, minor):
    return "%s %s" % (NOTE_NAMES[root % 12], "minor" if minor else "major")


def _placement(key, default):
    return rule_value("core", "fx.placement", key, default)


def sample_key(path, info):
    named = _tag_sample(path)["key"]
    if named:
        try:
            return parse_key(named) + ("file name",)
        except ValueError:
            pass
    detected = (info or {}).get("key")
    if detected and (info.get("key_confidence") or 0) >= _placement("min_key_confidence", 0.6):
        try:
            return parse_key(detected) + ("detected",)
        except ValueError:
            return None
    return None


def key_shift(sample_root, sample_minor, key):
    root, minor = parse_key(key) if isinstance(key, str) else key
    target = root if minor == sample_minor else (root + (3 if minor else 9)) % 12
    shift = (target - sample_root) % 12
    return shift - 12 if shift > 6 else shift


def scale_fit(chroma, key, shift, scales=None):
    root, minor = parse_key(key) if isinstance(key, str) else key
    allowed = [s for s in (scales or (["natural_minor"] if minor else ["major"])) if s in SCALES]
    family = [s for s in allowed if (s in MINOR_SCALES) == minor]
    candidates = family or allowed
    energy = [float(x) for x in (chroma or [0.0] * 12)][:12] + [0.0] * max(0, 12 - len(chroma or []))
    moved = [energy[(i - shift) % 12] for i in range(12)]
    total = sum(moved) or 1.0
    best, share = None, -1.0
    for name in candidates:
        part = sum(moved[(root + step) % 12] for step in SCALES[name]) / total
        if part > share:
            best, share = name, part
    return best, round(max(share, 0.0), 3)


def _ticks(seconds, bpm):
    return int(round(seconds * bpm / 60 * PPQ))


def sample_info(path, tempo=None):
    if not path:
        raise ValueError("sample is required (path of a WAV or MP3 file)")
    if path not in _INFO_CACHE:
        _INFO_CACHE[path] = json.loads(_native().audio_analyze(path))
    info = dict(_INFO_CACHE[path])
    bpm = tempo or mixer.getCurrentTempo() / 1000
    info["tempo"] = bpm
    beats = info.get("seconds", 0.0) * bpm / 60
    info["beats"], info["bars"] = round(beats, 3), round(beats / 4, 3)
    for mark in ("onset", "hit", "peak", "end"):
        if info.get(mark) is not None:
            info[mark + "_beats"] = round(info[mark] * bpm / 60, 3)
    tag = _tag_sample(path)
    info["type"], info["loop"] = tag["type"], tag["loop"]
    info["tonal"] = (info.get("tonality") or 0) >= _placement("tonal_threshold", 0.5)
    return info


def plan_key_fit(path, info, key):
    target = parse_key(key)
    plan = {"key": _key_name(*target), "shift": 0, "detected_key": info.get("key"),
            "tonality": info.get("tonality")}
    if not info.get("tonal"):
        plan["note"] = "not tonal: left as is"
        return plan
    found = sample_key(path, info)
    if not found:
        plan["note"] = "no clear key (low confidence, no key in the file name): left as is"
        return plan
    root, minor, source = found
    kind = ("vocal" if info.get("type") == "vocal" else
            "loop" if info.get("loop") or (info.get("bars") or 0) > 1 else "one-shot")
    plan.update({"sample_key": _key_name(root, minor), "source": source, "kind": kind})
    limit = _placement({"vocal": "max_shift_vocal", "loop": "max_shift_loop"}.get(kind, "max_shift"), 6)
    shift = key_shift(root, minor, target)
    if abs(shift) > limit:
        plan["note"] = ("needs %+d semitones, over the %s limit of %s: left as is (use FL's "
                        "time-stretch pitch, or pick a sample closer to the key)" % (shift, kind, limit))
        plan["suggested_shift"] = shift
        return plan
    plan["shift"] = shift
    scale, fit = scale_fit(info.get("chroma"), target, shift, _placement("scales", None))
    plan["scale"], plan["fit"] = scale, fit
    if fit < 0.75:
        plan["warning"] = "only %d%% of its notes are in %s (%s): check it" % (
            round(fit * 100), plan["key"], scale)
    return plan


def _fit_key(channel, path, key, fitted):
    if channel in fitted:
        have = fitted[channel]
        if _key_name(*parse_key(key)) != have["key"]:
            have["key_warning"] = ("clips in %s and %s share this channel; it is fitted to the "
                                   "first: load the sample again for the other key"
                                   % (have["key"], key))
        return have
    plan = plan_key_fit(path, sample_info(path), key)
    plan.update({"channel": channel, "sample": path})
    fitted[channel] = plan
    return plan


def _apply_pitch(fitted):
    for ch, plan in fitted.items():
        shift = plan.get("shift") or 0
        if not shift:
            continue
        try:
            if abs(shift) > channels.getChannelPitch(ch, 2, True):
                channels.setChannelPitch(ch, abs(shift), 2, 0, True)
            channels.setChannelPitch(ch, shift * 100, 1, 0, True)
            plan["pitch_cents"] = channels.getChannelPitch(ch, 1, True)
        except Exception as e:
            plan["error"] = "could not set the channel pitch: %s" % e


def _path_norm(path):
    path = os.path.normpath(path)
    return os.path.normcase(path) if os.name == "nt" else path


def browser_folders():
    install, shared, search, favourites = _native().fl_paths()[:4]
    found = list(search) + list(favourites)
    if install:
        found.append(os.path.join(install, "Data", "Patches", "Packs"))
    if shared:
        found.append(shared)
    unique = {}
    for f in found:
        if f:
            unique.setdefault(_path_norm(f), os.path.normpath(f))
    taken = []
    for key in sorted(unique, key=len):
        if not any(key.startswith(t.rstrip(os.sep) + os.sep) for t in taken):
            taken.append(key)
    return [unique[k] for k in taken]


def cmd_sample_info(args):
    path = args.get("sample") or args.get("path")
    info = sample_info(path)
    if args.get("key"):
        info["fit_key"] = plan_key_fit(path, info, args["key"])
    return info


def _tagged_samples(roots, types):
    key = (tuple(roots), types)
    if key not in _SAMPLE_CACHE:
        files = []
        for root in roots:
            files += _native().list_files(root, types, 200000)
        _SAMPLE_CACHE[key] = [_tag_sample(p) for p in files]
    return _SAMPLE_CACHE[key]


def cmd_find_samples(args):
    root = args.get("root")
    roots = [root] if root else browser_folders()
    types = args.get("types") or ".wav;.mp3"
    if args.get("rescan"):
        _SAMPLE_CACHE.pop((tuple(roots), types), None)
    found = _tagged_samples(roots, types)
    kind, key = args.get("type"), args.get("key")
    if kind:
        found = [s for s in found if s["type"] == kind]
    if key:
        found = [s for s in found if (s["key"] or "").lower().startswith(str(key).lower())]
    if args.get("bpm") is not None:
        bpm = _float(args, "bpm", 20, 400)
        spread = _float(args, "bpm_range", 0, 100, 2.0)
        found = [s for s in found if s["bpm"] is not None and abs(s["bpm"] - bpm) <= spread]
    if "loop" in args and args["loop"] is not None:
        found = [s for s in found if s["loop"] == bool(args["loop"])]
    for word in str(args.get("text") or "").lower().split():
        found = [s for s in found if word in s["path"].lower()]
    limit = _int(args, "limit", 1, 5000, 50)
    return {"total": len(found), "folders": roots, "samples": found[:limit]}


def cmd_dialog(args):
    answer = args.get("answer") or ""
    text = _native().dialog(answer)
    return {"dialog": text, "answered": bool(text and answer)}


def _show_all_channels():
    try:
        _native().channel_filter_all()
    except Exception as e:
        _log("channel filter All failed: %s" % e)


def sample_kind(path, kind=None):
    if kind:
        if kind not in ("audio_clip", "sampler"):
            raise ValueError("kind must be audio_clip or sampler")
        return kind
    area = "drums" if _tag_sample(path)["type"] in DRUM_TYPES else "samples"
    return "sampler" if profile_workflow(area) == "channel_rack" else "audio_clip"


def cmd_load_sample(args):
    if transport.isPlaying():
        raise RuntimeError("FL is busy: stop playback first, then try again")
    path = args.get("sample")
    if not path:
        raise ValueError("sample is required (path of a WAV file)")
    kind = sample_kind(path, args.get("kind"))
    track = args.get("mixer_track")
    if track is not None:
        track = _int(args, "mixer_track", 0)
        _check_track(track)
    frames, rate = _native().wav_info(path)[:2]
    _safety_save()
    _show_all_channels()
    general.saveUndo("PlivetFL load sample", 0)
    if kind == "sampler":
        make = _native_fn("sampler_channel")
        if make is None:
            raise RuntimeError("this PlivetFL MCP Bridge build cannot create Sampler channels; "
                               "use kind='audio_clip' (workflow 'playlist')")
    else:
        make = _native().audio_channel
    ch = make(path)
    if args.get("name"):
        channels.setChannelName(ch, str(args["name"])[:256], True)
    if track is not None:
        channels.setTargetFxTrack(ch, track, True)
    reply = {"channel": ch, "kind": kind, "name": channels.getChannelName(ch, True),
             "seconds": round(frames / float(rate), 3), "ticks": wav_ticks(path)}
    if kind == "sampler":
        reply["note"] = ("a Sampler channel: write notes into a pattern (fl_write_notes) and "
                         "place the pattern")
    return reply


def cmd_mixer_add_track(args):
    add = _native_fn("mixer_add_track")
    if add is None:
        raise RuntimeError("this PlivetFL MCP Bridge build cannot add mixer inserts")
    count = _int(args, "count", 1, 32, 1)
    name = args.get("name")
    before = mixer.trackCount()
    added = []
    for i in range(count):
        index = add()
        added.append(index)
        if name:
            mixer.setTrackName(index, str(name) if count == 1 else "%s %d" % (name, i + 1))
    return {"added": added, "track_count": mixer.trackCount(), "before": before}


def cmd_save(args):
    return {"save": _native().project_save(), "check": "fl_save_status"}


def cmd_save_status(args):
    state = _native().project_save_status()
    if isinstance(state, (list, tuple)):
        return {"state": state[0], "message": state[1] if len(state) > 1 else ""}
    return state


def cmd_open(args):
    path = args.get("path")
    if not isinstance(path, str) or not os.path.isabs(path) or not path.lower().endswith(".flp"):
        raise ValueError("path must be the absolute path of a .flp project")
    if (args.get("save_first", True) is not False and _native_value("project_path", "")
            and general.getChangedFlag()):
        raise RuntimeError("the project has unsaved changes: call fl_save, wait until "
                           "fl_save_status says 'saved', then fl_open again (or pass "
                           "save_first=false to discard them)")
    return {"opening": _native().project_open(path),
            "note": "FL loads it after this reply; the bridge reconnects automatically"}


# --- Automation and sidechain -------------------------------------------------

def mixer_param_event_id(track, slot, param):
    return (mixer.getTrackPluginId(track, slot) + param + 0x70008000) & 0xFFFFFFFF


def _limited_hold(release, gap, hold):
    # The envelope never goes back in time: release leaves room for the gap
    # and the hold fits inside the release.
    release = min(max(release, 0.05), 1.0 - gap)
    return release, min(max(hold, 0.0), release - 0.05)


def ducking_points(bars, low, full, release=0.7, gap=0.02, tension=0.3, hold=0.15):
    release, hold = _limited_hold(release, gap, hold)
    points = []
    for beat in range(int(bars * 4)):
        points += [(0.0 if beat == 0 else gap, low, 0.0), (hold, low, 0.0),
                   (release - hold, full, tension), (1.0 - release - gap, full, 0.0)]
    points.append((gap, full, 0.0))
    return points


def ducking_points_hits(hits, total, low, full, release=0.5, gap=0.02, tension=0.3, hold=0.1):
    release, hold = _limited_hold(release, gap, hold)
    hits = sorted({float(h) for h in hits if 0 <= float(h) < total})
    absolute = [] if hits and hits[0] == 0 else [(0.0, full, 0.0)]
    for i, h in enumerate(hits):
        n = hits[i + 1] if i + 1 < len(hits) else float(total)
        up = min(h + release, n - gap)
        absolute += [(h, low, 0.0), (min(h + hold, up), low, 0.0), (up, full, tension)]
        if n - gap > up:
            absolute.append((n - gap, full, 0.0))
    absolute.append((float(total), full, 0.0))
    out, latest = [], 0.0
    for t, v, k in absolute:
        out.append((max(0.0, t - latest), v, k))
        latest = max(latest, t)
    return out


def _free_slot(track):
    taken = [s for s in range(10) if plugins.isValid(track, s)]
    after = (max(taken) + 1) if taken else 0
    if after <= 9:
        return after
    for s in range(10):
        if s not in taken:
            return s
    raise RuntimeError("insert %d has no free effect slot" % track)


def _name_playlist_track(number, name, what):
    try:
        playlist.setTrackName(number, name)
    except Exception as e:
        _log("%s: could not name playlist track %d: %s" % (what, number, e))


def automation_clip(track, slot, param, points, playlist_track, name):
    return automation_event_clip(mixer_param_event_id(track, slot, param), points, playlist_track, name)


def automation_event_clip(event_id, points, playlist_track, name):
    """An automation clip of one REC event from bar 1: points (beat, value 0..1)."""
    native = _native()
    base = native.automation_create(event_id)
    deltas, last = [], 0.0
    for beat, value in points:
        deltas.append((max(0.0, beat - last), min(1.0, max(0.0, value)), 0.0))
        last = max(last, beat)
    native.automation_points(base, deltas)
    channel = base    # the native answers the automation clip's channel index
    clip = native.playlist_add(channel, 0, max(1, int(round(last * PPQ))), playlist_track)
    native.playlist_refresh()
    _name_playlist_track(playlist_track, name, "automation")
    return {"automation_channel": channel, "clip": clip, "beats": last}


def _slot_param(track, slot, name):
    count = plugins.getParamCount(track, slot)
    text = str(name)
    if text.isdigit() and int(text) < count:
        return int(text)
    for p in range(count):
        if plugins.getParamName(p, track, slot) == text:
            return p
    raise ValueError("%s on mixer track %d slot %d has no parameter %s; see fl_plugin_params"
                     % (plugins.getPluginName(track, slot), track, slot, name))


def _optional_number(args, key):
    return None if args.get(key) is None else _float(args, key, -1, 64)


def cmd_sidechain(args):
    if transport.isPlaying():
        raise RuntimeError("FL is busy: stop playback before creating automation, then try again")
    track = _int(args, "track")
    slot = _int(args, "slot", 0, 9, 0)
    _check_plugin(track, slot)
    param = _slot_param(track, slot, args.get("param") or "Volume")
    full = _float(args, "full", 0, 1, plugins.getParamValue(param, track, slot))
    if args.get("depth_db") is not None:
        low = full * 10 ** (-_float(args, "depth_db", 0, 96) / 20)
    else:
        low = full * _float(args, "depth", 0, 1, 0.3)
    bars = _int(args, "bars", 1, 256, 4)
    release, tension, hold = (_optional_number(args, k) for k in ("release", "tension", "hold"))
    hits = args.get("hits")
    if hits is not None and (not isinstance(hits, list) or len(hits) > 4096 or not all(
            isinstance(h, (int, float)) and not isinstance(h, bool) for h in hits)):
        raise ValueError("hits must be a list of beats")
    at_bars = args.get("at_bars") if args.get("at_bars") is not None else [1]
    if not isinstance(at_bars, list) or len(at_bars) > 1000:
        raise ValueError("at_bars must be a list of bar numbers")
    at_bars = [_float({"at_bars": b}, "at_bars", 1, 100000) for b in at_bars]
    lane = _int(args, "playlist_track", 1, MAX_PLAYLIST_TRACK, 11)
    _safety_save()
    general.saveUndo("PlivetFL sidechain", 0)
    native = _native()
    if args.get("automation_id") is not None:
        auto_id = _int(args, "automation_id", 0)
    else:
        auto_id = native.automation_create(mixer_param_event_id(track, slot, param))
    shape = {k: v for k, v in (("release", release), ("tension", tension), ("hold", hold))
             if v is not None}
    if hits is not None:
        points = ducking_points_hits(hits, bars * 4, low, full, **shape)
    else:
        points = ducking_points(bars, low, full, **shape)
    native.automation_points(auto_id, points)
    channel, clips = auto_id, []
    if not args.get("reshape_only"):
        for bar in at_bars:
            clips.append(native.playlist_add(channel, int(round((bar - 1) * TICKS_PER_BAR)),
                                             bars * TICKS_PER_BAR, lane))
        native.playlist_refresh()
        _name_playlist_track(lane, str(args.get("track_name") or "Sidechain"), "sidechain")
    return {"automation_channel": channel, "automation_id": auto_id,
            "param": plugins.getParamName(param, track, slot), "low": low, "full": full,
            "clips": clips, "playlist_track": lane}


# --- Values of mixer plugin parameters by what they display ---------------------

PEQ_PASS = {"lowpass": (7, ("Low pass", "Lo pass", "LP", "High cut", "Low-pass")),
            "highpass": (1, ("High pass", "Hi pass", "HP", "Low cut", "High-pass"))}


def _by_text_kept(track, slot, param, target, what):
    """The value whose display is target, the parameter put back afterwards;
    None (logged) when no value displays it."""
    old = plugins.getParamValue(param, track, slot)
    try:
        return _set_by_text(track, slot, param, target)[0]
    except Exception as e:
        _log("%s of parameter %d on insert %d slot %d: %s" % (what, param, track, slot, e))
        return None
    finally:
        plugins.setParamValue(old, param, track, slot, 0, False)


def _gain_value(track, slot, param, full, db):
    if not db:
        return full
    old = plugins.getParamValue(param, track, slot)
    plugins.setParamValue(full, param, track, slot, 0, False)
    shown = plugins.getParamValueString(param, track, slot, 0, False)
    plugins.setParamValue(old, param, track, slot, 0, False)
    level = _shown_number(shown)
    if level is not None and math.isfinite(level) and "db" in str(shown).lower():
        value = _by_text_kept(track, slot, param, "%.1f dB" % (level + db), "gain value")
        if value is not None:
            return value
    return full * 10 ** (db / 20.0)


def _hz_value(track, slot, param, hz):
    value = _by_text_kept(track, slot, param, "%d Hz" % round(hz), "frequency value")
    if value is not None:
        return value
    return min(1.0, max(0.0, math.log(max(20.0, hz) / 20.0) / math.log(1000.0)))


def _filter_band(track, slot, kind):
    band, labels = PEQ_PASS[kind]
    kind_param = _find_param(track, slot, "band %d" % band, "type")
    if kind_param is None:
        kind_param = _find_param(track, slot, "band %d" % band, "shape")
    freq = _find_param(track, slot, "band %d" % band, "freq")
    if freq is None:
        raise RuntimeError("the Parametric EQ 2 has no band %d frequency" % band)
    old = plugins.getParamValue(kind_param, track, slot) if kind_param is not None else None
    for label in labels if kind_param is not None else ():
        try:
            _set_by_text(track, slot, kind_param, label)
            return freq, (1.0 if kind == "lowpass" else 0.0)
        except ValueError:
            plugins.setParamValue(old, kind_param, track, slot, 0, False)
    raise RuntimeError("the Parametric EQ 2 band %d cannot be a %s" % (band, kind))
