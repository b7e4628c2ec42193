
# ---------------------------------------------------------------------------
# AI vocal takes: the optional vocal generator sings the user's lyrics in
# several takes outside FL, and each take lands on a new playlist track and an
# empty insert of its own. The job runs in phases over the background steps:
# FL exports the beat, the worker generates, then one take is placed per step
# while FL is idle. One job is kept per bridge load.

VOCAL_TAKES_MAX = 8
VOCAL_LYRICS_MAX = 4096
VOCAL_STYLE_MAX = 512
VOCAL_SECONDS = (10.0, 600.0)
VOCAL_MIN_VRAM_GB = 8.0
VOCAL_TEXT_VRAM_GB = 12.0
VOCAL_VRAM_SLACK_GB = 0.5
VOCAL_STRENGTH = 0.7
VOCAL_BEAT_LOCK = 0.0
VOCAL_STEP_MS = 1000
VOCAL_FOLDER = "PlivetFL vocals"
VOCAL_PURPLES = (0x7B3FB5, 0x9152C9, 0x6A2FA0, 0xA772D9, 0x58258A, 0xB98AE3, 0x82489E, 0x4A1F75)
VOCAL_KEY_RE = re.compile(r"^\s*([A-G])\s*(#|b|\u266f|\u266d)?\s*(major|maj|minor|min|m)?\s*$",
                          re.IGNORECASE)
VOCAL_SEED_MAX = 2 ** 31 - 1
VOCAL_TRACKS_MAX = 500
VOCAL_BUSY_PHASES = ("export", "generate", "place")
VOCAL_STATES = {"export": "exporting_beat", "generate": "generating", "place": "placing"}
VOCAL_ROW_KEYS = ("take", "seed", "name", "seconds", "generate_s", "error", "separate_error",
                  "place_error")
_VOCALS = {}


# --- argument checks ------------------------------------------------------------

def _vocal_lyrics(value):
    text = str(value or "").replace("\r\n", "\n").strip()
    if not text:
        raise ValueError("lyrics are required (use [Intro], [Verse], [Chorus], [Bridge], [Outro] "
                         "tags for the parts)")
    if len(text) > VOCAL_LYRICS_MAX:
        raise ValueError("lyrics are %d characters; ACE-Step takes at most %d"
                         % (len(text), VOCAL_LYRICS_MAX))
    return text if text.startswith("[") else "[Verse]\n" + text


def _vocal_seeds(seeds, takes):
    if seeds is None:
        return []
    if not isinstance(seeds, list) or len(seeds) > takes:
        raise ValueError("seeds must be a list of at most takes (%d) whole numbers; missing ones "
                         "are random" % takes)
    out = []
    for s in seeds:
        whole = isinstance(s, int) or (isinstance(s, float) and math.isfinite(s) and s == int(s))
        if isinstance(s, bool) or not whole or not 0 <= s <= VOCAL_SEED_MAX:
            raise ValueError("each seed must be a whole number from 0 to %d (got %r)"
                             % (VOCAL_SEED_MAX, s))
        out.append(int(s))
    return out


def _vocal_key(value):
    text = str(value or "")
    if not text.strip():
        return ""
    m = VOCAL_KEY_RE.match(text)
    if not m:
        raise ValueError("key must be like 'C minor' or 'F# major' (got %s)" % text)
    accidental = {"\u266f": "#", "\u266d": "b", "B": "b"}.get(m.group(2) or "", m.group(2) or "")
    minor = (m.group(3) or "").lower() in ("m", "min", "minor")
    return "%s%s %s" % (m.group(1).upper(), accidental, "minor" if minor else "major")


def _vocal_bars(args, mode, bpm):
    """(start_bar, end_bar or None, seconds or None): the 10-600 s limit holds for a bar range."""
    start = _int(args, "start_bar", 1, 10000, 1)
    end = args.get("end_bar")
    if end is not None:
        end = _int(args, "end_bar", 1, 10001)
        if end <= start:
            raise ValueError("end_bar (%d) must be after start_bar (%d)" % (end, start))
    elif mode == "text":
        end = start + 16
    if end is None:
        return start, None, None
    seconds = (end - start) * 4 * 60.0 / bpm
    if not VOCAL_SECONDS[0] <= seconds <= VOCAL_SECONDS[1]:
        raise ValueError("bars %d to %d are %.1f s at %g BPM; ACE-Step makes 10 to 600 s: choose "
                         "another bar range" % (start, end, seconds, bpm))
    return start, end, seconds


def vocal_spec(args):
    """The checked arguments of a start, before anything is made."""
    mode = args.get("mode") or "over_beat"
    if mode not in ("over_beat", "text"):
        raise ValueError("mode must be over_beat (sing over the project's beat) or text (a new "
                         "song from text)")
    takes = _int(args, "takes", 1, VOCAL_TAKES_MAX, 3)
    style = str(args.get("style") or "")
    if len(style) > VOCAL_STYLE_MAX:
        raise ValueError("style is %d characters; ACE-Step takes at most %d"
                         % (len(style), VOCAL_STYLE_MAX))
    language = str(args.get("language") or "en").strip().lower()
    if not (re.match(r"^[a-z]{2}$", language) or language == "unknown"):
        raise ValueError("language must be a two-letter code such as en, nl, de, es, ja "
                         "(or unknown)")
    bpm = _float(args, "bpm", 30, 300, (mixer.getCurrentTempo() / 1000.0) or 120.0)
    start, end, seconds = _vocal_bars(args, mode, bpm)
    strength = _float(args, "strength", 0.05, 1, VOCAL_STRENGTH)
    beat_lock = _float(args, "beat_lock", 0, 1, VOCAL_BEAT_LOCK)
    beat = None
    if args.get("beat") not in (None, ""):
        if mode != "over_beat":
            raise ValueError("beat is for mode over_beat")
        beat = _audio_path(args["beat"])
    separate = args.get("separate_vocals") is not False
    if separate and "demucs" not in _installed():
        raise RuntimeError("splitting the vocal out of each take needs the Stem separator: install "
                           "it in the plugin window's Components screen (fl_separators "
                           "action=install component=demucs), or pass separate_vocals=false to "
                           "keep the full takes")
    return {"mode": mode, "takes": takes, "style": style, "language": language, "bpm": bpm,
            "start_bar": start, "end_bar": end, "seconds": seconds, "strength": strength,
            "beat_lock": beat_lock, "beat": beat, "separate": separate,
            "lyrics": _vocal_lyrics(args.get("lyrics")),
            "seeds": _vocal_seeds(args.get("seeds"), takes), "key": _vocal_key(args.get("key")),
            "place": args.get("place") is not False, "allow_cpu": args.get("allow_cpu") is True}


def _vocal_gpu_check(mode, allow_cpu):
    """Warnings for a run the component's GPU cannot carry, or the refusal without allow_cpu."""
    rec = _installed().get("vocalgen") or {}
    need = VOCAL_TEXT_VRAM_GB if mode == "text" else VOCAL_MIN_VRAM_GB
    if rec.get("device") != "cuda":
        if not allow_cpu:
            raise RuntimeError("the vocal generator was installed without a CUDA GPU: ACE-Step on "
                               "the CPU takes minutes per second of audio. Pass allow_cpu=true to "
                               "run it anyway")
        return ["no CUDA GPU: running on the CPU (very slow)"]
    vram = rec.get("vram_gb")
    if isinstance(vram, (int, float)) and not isinstance(vram, bool) and \
            vram < need - VOCAL_VRAM_SLACK_GB:
        if not allow_cpu:
            raise RuntimeError("the GPU (%s) has %g GB of memory; ACE-Step needs about %g GB for "
                               "mode %s. Pass allow_cpu=true to run it on the CPU (very slow)"
                               % (rec.get("gpu") or "unknown", vram, need, mode))
        return ["the GPU has %g GB: running on the CPU (very slow)" % vram]
    return []


# --- the job --------------------------------------------------------------------

def vocals_busy():
    return _VOCALS.get("job") if _VOCALS.get("phase") in VOCAL_BUSY_PHASES else None


def vocals_exporting():
    return _VOCALS.get("phase") == "export"


def _vocal_job_id():
    n = 1
    while True:
        jid = time.strftime("%Y%m%d-%H%M%S", time.localtime()) + "-vocals"
        if n > 1:
            jid += "-%d" % n
        if not os.path.exists(_user_dir("cache", "vocals", jid)):
            return jid
        n += 1


def _vocal_out_folder(given, jid):
    if given not in (None, ""):
        folder = os.path.normpath(str(given).strip())
        if not os.path.isabs(folder):
            raise ValueError("output_folder must be an absolute folder path")
        return os.path.join(folder, jid)
    project = _native_value("project_path", "") or ""
    if project.lower().endswith(".flp") and os.path.isdir(os.path.dirname(project)):
        return os.path.join(os.path.dirname(project), VOCAL_FOLDER, jid)
    return _user_dir("vocals", jid)


def _vocal_other_job():
    return build_running() or compare_playing() or sound_check_running() or verify_running()


def _vocal_gpu_free():
    """Refuses while a component changes or another job holds the GPU."""
    install, job = _install_busy(), _job_busy()
    if install:
        raise RuntimeError("%s is being installed or removed: wait for it to finish"
                           % _COMPONENT[install]["name"])
    if job:
        raise RuntimeError("job %s is still running (one GPU job at a time): poll it or cancel it"
                           % job)


def _vocal_worker_spec(s, folder):
    names = ["Vocal Take %d" % n for n in range(1, s["takes"] + 1)]
    spec = {"mode": s["mode"], "lyrics": s["lyrics"], "caption": s["style"], "takes": s["takes"],
            "seeds": s["seeds"], "bpm": round(s["bpm"], 3), "key": s["key"],
            "timesignature": "4", "language": s["language"], "strength": s["strength"],
            "beat_lock": s["beat_lock"], "allow_cpu": s["allow_cpu"], "names": names,
            "work": folder}
    if s["separate"]:
        spec["separate"] = {"python": _sep_root("venv", "Scripts", "python.exe"),
                            "worker": _sep_root("bin", "separator_worker.py")}
    bar_s = 4 * 60.0 / s["bpm"]
    if s["mode"] == "text":
        spec["duration"] = round(s["seconds"], 3)
    else:
        begin = (s["start_bar"] - 1) * bar_s
        end = (s["end_bar"] - 1) * bar_s if s["end_bar"] is not None else begin + VOCAL_SECONDS[1]
        spec.update(beat=s["beat"], beat_start_s=round(begin, 4), beat_end_s=round(end, 4))
    return spec


def _vocals_save():
    if _VOCALS.get("folder"):
        try:
            _write_json_file(os.path.join(_VOCALS["folder"], "job.json"),
                             {k: v for k, v in _VOCALS.items() if k != "spec"})
        except Exception as e:
            _log("vocals: job.json not written: %s" % e)


def vocals_start(args):
    if "vocalgen" not in _installed():
        raise RuntimeError("the %s is not installed: install it in the plugin window's "
                           "Components screen (or fl_separators action=install "
                           "component=vocalgen)" % _COMPONENT["vocalgen"]["name"])
    _vocal_gpu_free()
    if _vocal_other_job():
        raise RuntimeError("PlivetFL is recreating, comparing or verifying a track: wait for it to "
                           "finish")
    s = vocal_spec(args)
    warnings = _vocal_gpu_check(s["mode"], s["allow_cpu"])
    export = s["mode"] == "over_beat" and not s["beat"]
    if export:
        if _native_fn("export_audio") is None:
            raise RuntimeError("this PlivetFL MCP Bridge build cannot export the beat: pass "
                               "beat=<an export of the song (WAV), bar 1 at 0 s> or update the "
                               "plugin")
        if _EXPORT.get("queue"):
            raise RuntimeError("an fl_export is running: wait for it to finish (or pass "
                               "beat=<its file>)")
        if transport.isPlaying() or transport.isRecording():
            raise RuntimeError("stop playback first: FL exports the beat for the vocal takes")
    jid = _vocal_job_id()
    folder = _user_dir("cache", "vocals", jid)
    out = _vocal_out_folder(args.get("output_folder"), jid)
    _make_user_folder(out)
    _VOCALS.clear()
    _VOCALS.update({
        "job": jid, "folder": folder, "out": out, "status": os.path.join(folder, "status.json"),
        "log": os.path.join(folder, "worker.log"), "spec": _vocal_worker_spec(s, folder),
        "handle": 0, "started": time.time(), "mode": s["mode"], "takes_wanted": s["takes"],
        "start_bar": s["start_bar"], "end_bar": s["end_bar"], "bpm": s["bpm"],
        "beat": s["beat"] or (os.path.join(folder, "beat.wav") if export else None),
        "separate": s["separate"], "place": s["place"], "warnings": warnings, "placed": [],
        "takes": [], "phase": "export" if export else "generate",
        "stage": "exporting the beat with FL" if export else "starting", "progress": 0.0,
        "spawned": None, "device": None, "gpu": None, "seeds": s["seeds"], "result": None,
        "error": None, "cancelled": False})
    _vocals_save()
    if export:
        answer = _native().export_audio(_VOCALS["beat"], EXPORT_TAGS["wav"])
        if answer not in (None, "scheduled"):
            _vocals_fail("FL's export of the beat did not start: %s" % answer)
            raise RuntimeError("FL's export of the beat did not start: %s (or pass beat=<an "
                               "export of the song>)" % answer)
    else:
        _vocals_spawn()
    _native_value("bg_start", None)
    activity("Started %d vocal take(s)" % s["takes"])
    return vocals_status("started: call fl_generate_vocals action=status until state is done "
                         "(export, then about 10-40 s per take on a GPU, then the vocal split "
                         "and placement)")


def _vocals_spawn():
    spec = _VOCALS["spec"]
    if _VOCALS["mode"] == "over_beat":
        spec["beat"] = _VOCALS["beat"]
    spec_path = os.path.join(_VOCALS["folder"], "spec.json")
    _write_json_file(spec_path, spec)
    try:
        _native().remove_file(_VOCALS["status"])
    except Exception:
        pass
    _native_value("sep_prepare", None)
    _VOCALS["handle"] = _native().sep_spawn(
        "worker-vocalgen", ["generate", "--spec", spec_path, "--out", _VOCALS["out"], "--status",
                            _VOCALS["status"]], _VOCALS["log"])
    _VOCALS.update(phase="generate", stage="starting ACE-Step", spawned=time.time())


def _vocals_fail(error):
    _VOCALS.update(phase="failed", error=error)
    activity("Vocal takes stopped: %s" % _plain_error(error), False)
    _vocals_save()
    return {"more": False}


def _vocals_done():
    _VOCALS.update(phase="done", stage="done", progress=1.0)
    text = "%d vocal take(s) ready" % len([t for t in _VOCALS["takes"] if t.get("mix")])
    if _VOCALS["placed"]:
        text += ", placed from bar %d" % _VOCALS["start_bar"]
    activity(text)
    _vocals_save()
    return {"more": False}


def _vocal_step_export():
    try:
        state, phase, message = (tuple(_native().export_status()) + ("", ""))[:3]
    except Exception as e:
        return _vocals_fail("the beat export could not be followed: %s" % e)
    if state == "pending":
        _VOCALS["stage"] = "exporting the beat with FL" + (" (%s)" % phase if phase else "")
        return {"more": True, "wait_ms": 500}
    if state != "done":
        return _vocals_fail("FL's export of the beat failed: %s. Check FL (a dialog may be open) "
                            "or pass beat=<an export of the song>" % (message or state))
    if not os.path.isfile(_VOCALS["beat"]):
        return _vocals_fail("FL's export of the beat wrote no file")
    try:
        _vocals_spawn()
    except Exception as e:
        return _vocals_fail("the vocal generator did not start: %s" % e)
    return {"more": True, "wait_ms": VOCAL_STEP_MS}


def _vocal_run_record():
    return {"status": _VOCALS["status"], "log": _VOCALS["log"], "handle": _VOCALS["handle"],
            "started": _VOCALS["spawned"] or _VOCALS["started"], "cancelled": _VOCALS["cancelled"]}


def _vocal_step_generate():
    st = _proc_state(_vocal_run_record())
    for key in ("stage", "progress", "device", "gpu", "takes", "seeds"):
        if st.get(key) is not None:
            _VOCALS[key] = st[key]
    if st["state"] == "running":
        return {"more": True, "wait_ms": VOCAL_STEP_MS}
    if st["state"] != "done":
        return _vocals_fail(st.get("error") or "the vocal generator stopped")
    result = st.get("result") or {}
    _VOCALS["takes"] = result.get("takes") or _VOCALS["takes"]
    _VOCALS["result"] = {k: result.get(k) for k in ("device", "gpu", "load_s", "peak_vram_gb",
                                                     "seconds")}
    for t in _VOCALS["takes"]:
        if t.get("separate_error"):
            _VOCALS["warnings"].append("take %s: the vocal split failed (%s); the full take is "
                                       "used" % (t.get("take"), str(t["separate_error"])[:160]))
    if _VOCALS["place"] and any(t.get("mix") for t in _VOCALS["takes"]):
        _VOCALS.update(phase="place", stage="placing the takes in the playlist")
        return {"more": True, "wait_ms": 50}
    return _vocals_done()


def _fl_idle():
    return not (_offline_render() or transport.isPlaying() or transport.isRecording()
                or _open_dialog() or _vocal_other_job())


def _vocal_step_place():
    if not _fl_idle():
        _VOCALS["stage"] = "waiting for FL to be idle to place the takes"
        return {"more": True, "wait_ms": 500}
    placed = {p["take"] for p in _VOCALS["placed"]}
    todo = [t for t in _VOCALS["takes"]
            if t.get("mix") and t.get("take") not in placed and not t.get("place_error")]
    if not todo:
        return _vocals_done()
    take = todo[0]
    try:
        _VOCALS["placed"].append(_vocal_place_one(take))
    except Exception as e:
        take["place_error"] = _plain_error(e)
        _VOCALS["warnings"].append("take %s was not placed: %s" % (take.get("take"),
                                                                   take["place_error"]))
    return {"more": True, "wait_ms": 50}


def vocals_step():
    phase = _VOCALS.get("phase")
    step = {"export": _vocal_step_export, "generate": _vocal_step_generate,
            "place": _vocal_step_place}.get(phase)
    return step() if step else {"more": False}


# --- placing one take ---------------------------------------------------------------

def _vocal_insert():
    """The first empty insert this job has not taken (no route, plugin or custom name), else a new one."""
    taken = {p["insert"] for p in _VOCALS["placed"]}
    routed = {channels.getTargetFxTrack(ch, True) for ch in range(channels.channelCount(True))}
    for i in range(1, mixer.trackCount() - 1):
        name = mixer.getTrackName(i)
        if i in taken or i in routed or name not in ("", "Insert %d" % i):
            continue
        if any(plugins.isValid(i, slot) for slot in range(10)):
            continue
        return i
    add = _native_fn("mixer_add_track")
    if add is None:
        raise RuntimeError("no empty mixer insert and this build cannot add one")
    return add()


def _vocal_track():
    """From above the highest track with a clip or taken by this job, the first unnamed track."""
    used = [e["track"] for e in (_clip_entry(c) for c in _native().playlist_list())]
    used += [p["track"] for p in _VOCALS["placed"]]
    for n in range(max(used or [0]) + 1, VOCAL_TRACKS_MAX + 1):
        if playlist.getTrackName(n) in ("", "Track %d" % n):
            return n
    raise RuntimeError("no free playlist track")


def _vocal_look(take_no, what, fn, *args):
    try:
        fn(*args)
    except Exception as e:
        _log("vocals: %s take %d: %s" % (what, take_no, e))


def _vocal_place_one(take):
    n = int(take["take"])
    path = take.get("vocals") if take.get("vocals") and os.path.isfile(take["vocals"]) else take.get("mix")
    if not path or not os.path.isfile(path):
        raise RuntimeError("the file of take %d is missing" % n)
    name = take.get("name") or "Vocal Take %d" % n
    color = VOCAL_PURPLES[(n - 1) % len(VOCAL_PURPLES)]
    insert = _vocal_insert()
    track = _vocal_track()
    ch = cmd_load_sample({"sample": path, "kind": "audio_clip", "name": name,
                          "mixer_track": insert})["channel"]
    cmd_playlist_add_many({"clips": [{"channel": ch, "bar": _VOCALS["start_bar"], "track": track,
                                      "sample": path}], "choke": False})
    _vocal_look(n, "naming", playlist.setTrackName, track, name)
    _vocal_look(n, "naming", mixer.setTrackName, insert, name)
    _vocal_look(n, "colouring", playlist.setTrackColor, track, color)
    _vocal_look(n, "colouring", mixer.setTrackColor, insert, color)
    _vocal_look(n, "colouring", channels.setChannelColor, ch, color, True)
    muted = False
    if _VOCALS["placed"]:
        # Every take after the first placed one is muted, so one take plays.
        try:
            if not playlist.isTrackMuted(track):
                playlist.muteTrack(track)
            muted = bool(playlist.isTrackMuted(track))
        except Exception as e:
            _log("vocals: muting take %d: %s" % (n, e))
    return {"take": n, "track": track, "insert": insert, "channel": ch, "file": path,
            "muted": muted}


# --- status, cancel and the tool -----------------------------------------------------

def _vocal_rows():
    placed = {p["take"]: p for p in _VOCALS["placed"]}
    rows = []
    for t in _VOCALS.get("takes") or []:
        row = {k: t[k] for k in VOCAL_ROW_KEYS if t.get(k) is not None}
        row["file"] = t.get("mix")
        row["vocals"] = t.get("vocals")
        p = placed.get(t.get("take"))
        if p:
            row["placed"] = {k: p[k] for k in ("track", "insert", "channel", "muted")}
        rows.append(row)
    return rows


def vocals_status(note=None):
    if not _VOCALS:
        return {"state": "idle",
                "note": "no vocal job in this FL session; start one with fl_generate_vocals"}
    phase = _VOCALS["phase"]
    progress = _VOCALS.get("progress")
    if progress is None and phase == "done":
        progress = 1.0
    reply = {"job": _VOCALS["job"], "state": VOCAL_STATES.get(phase, phase),
             "stage": _VOCALS.get("stage"), "progress": round(float(progress or 0.0), 2),
             "mode": _VOCALS["mode"], "takes_wanted": _VOCALS["takes_wanted"],
             "start_bar": _VOCALS["start_bar"], "end_bar": _VOCALS["end_bar"],
             "bpm": round(_VOCALS["bpm"], 3), "output_folder": _VOCALS["out"],
             "log": _VOCALS["log"], "takes": _vocal_rows(), "device": _VOCALS.get("device"),
             "gpu": _VOCALS.get("gpu"), "result": _VOCALS.get("result"),
             "error": _VOCALS.get("error"), "warnings": list(_VOCALS["warnings"])}
    if phase == "done" and _VOCALS["placed"]:
        reply["note"] = ("each take is on its own playlist track and insert ('Vocal Take N'); "
                         "take 1 plays, the others are muted: solo one to audition it")
    if note:
        reply["note"] = note
    return reply


def vocals_cancel():
    if not vocals_busy():
        raise RuntimeError("no vocal job is running")
    during_export = _VOCALS["phase"] == "export"
    stopped = False
    if _VOCALS["phase"] == "generate" and _VOCALS.get("handle"):
        try:
            stopped = bool(_native().sep_kill(_VOCALS["handle"]))
        except Exception as e:
            _log("vocals: the worker could not be stopped: %s" % e)
    _VOCALS.update(phase="cancelled", stage="cancelled", cancelled=True)
    activity("Cancelled the vocal takes")
    _vocals_save()
    reply = {"job": _VOCALS["job"], "cancelled": True, "worker_stopped": stopped,
             "placed": [p["take"] for p in _VOCALS["placed"]]}
    if during_export:
        reply["note"] = "FL finishes its export window by itself; the beat file is not used"
    return reply


def cmd_generate_vocals(args):
    action = args.get("action") or "start"
    if action == "status":
        if vocals_busy():
            _native_value("bg_start", None)
        return vocals_status()
    if action == "cancel":
        return vocals_cancel()
    if action != "start":
        raise ValueError("action must be start, status or cancel")
    return vocals_start(args)
