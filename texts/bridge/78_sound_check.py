
# ---------------------------------------------------------------------------
# Serum sound check: each recreated Serum part plays solo for a few bars, FL's
# master is recorded, and the separator worker scores the recording against
# the original stem. Refine rounds try one-knob moves and keep a move only
# when the score rose. A queue of tasks runs one step at a time on FL's main
# thread; the state is mirrored to the user folder's cache after every step,
# so a reloaded bridge carries on (and can still undo its mutes).

SND_ANALYSE_WAIT_MS = 1000
SND_STEP_WAIT_MS = 200
SND_BARS_RANGE = (1, 16)
SND_TARGET_RANGE = (1.0, 100.0)
SND_NOT_TARGET = "the open project is not the recreated one any more"

_SND = {}
_SND_LOADED = []


def _snd_state_path():
    return _user_dir("cache", "sound_check.json")


def _snd():
    """The sound check's record, read back from its file on first use after a reload."""
    _job_state_load(_SND, _SND_LOADED, _snd_state_path, "sound check")
    return _SND


def _snd_save():
    _job_state_save(_snd(), _snd_state_path, "sound check")


def sound_check_running():
    return _snd().get("state") == "running"


def sound_check_playing():
    return sound_check_running() and bool(_snd().get("recording"))


def _snd_warn(st, text):
    warnings = st.setdefault("warnings", [])
    if text not in warnings:
        warnings.append(text)
        _log("sound check: " + text)


# --- start ------------------------------------------------------------------------

def _recreated_project(b):
    """The project a build changed: its new copy, or the one it built in."""
    return b.get("original") if b.get("in_place") else b.get("target")


def _snd_wanted(part, names):
    if not names:
        return True
    keys = {_slug(part.get("name")), _slug(part.get("stem")), _slug(part.get("role"))} - {""}
    return any(_slug(n) in keys for n in names)


def _snd_parts(plan, build, names, bars):
    out = {}
    for k, p in enumerate(plan.get("parts") or []):
        if p.get("kind") != "synth" or p.get("sine") or not _snd_wanted(p, names):
            continue
        row = (build.get("parts") or {}).get(str(k)) or {}
        excerpt = sound_check_excerpt(p, bars)
        if row.get("channel") is None or row.get("skip") or excerpt is None:
            continue
        out[str(k)] = {"start_bar": excerpt["start_bar"], "bars": excerpt["bars"], "name": p.get("name"),
                       "stem": p.get("stem"), "channel": int(row["channel"]), "track": k + 1,
                       "sound": row.get("sound")}
    return out


def _snd_refusals(job):
    """The job's folder and plan and the build, after every check of the start in order."""
    build = _build()
    job = job or build.get("job")
    if not job:
        raise ValueError("job is required (a reference job that was recreated in FL)")
    if sound_check_running():
        raise RuntimeError("a sound check is already running: wait for it or cancel it")
    if verify_running():
        raise RuntimeError("each part is being verified: wait for it or cancel it")
    if build_running():
        raise RuntimeError("a track is being recreated: wait for it to finish")
    if _running_song("compare"):
        raise RuntimeError("the song is being compared: wait for it to finish")
    info = _reference_job(job)
    if info["kind"] != "reference" or info["state"] != "done":
        raise ValueError("that job is not a finished reference analysis")
    try:
        plan = _read_json_file(os.path.join(info["folder"], "plan.json"))
    except ValueError:
        plan = None
    if not isinstance(plan, dict):
        raise RuntimeError("the job has no plan.json: recreate this track in FL first (Recreate in FL)")
    if build.get("job") != job or build.get("state") not in ("done", "failed", "cancelled"):
        raise RuntimeError("recreate this track in FL first (Recreate in FL), then check its sounds")
    target = _recreated_project(build)
    if not _take_target_open(target):
        raise RuntimeError("open the recreated project %s first: the sound check plays its Serum parts"
                           % (os.path.basename(target or "") or "untitled"))
    if _offline_render() or transport.isRecording():
        raise RuntimeError("FL is exporting or recording: try again when it is done")
    if (_recorder_status() or {}).get("active"):
        raise RuntimeError("a master recording is already running (fl_record_stop first)")
    return job, info, plan, build, target


def _snd_int(value, what, lo, hi, default):
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, (int, float)) or int(value) != value \
            or not lo <= value <= hi:
        raise ValueError("%s must be an integer from %d to %d" % (what, lo, hi))
    return int(value)


def sound_check_start(job=None, parts=None, bars=SND_BARS, refine=0, target=SERUM_TARGET_SIMILARITY):
    bars = _snd_int(bars, "bars", SND_BARS_RANGE[0], SND_BARS_RANGE[1], SND_BARS)
    if isinstance(refine, bool) or not isinstance(refine, (int, float)):
        raise ValueError("refine must be a number of rounds (0-%d)" % SND_MAX_REFINE)
    refine = max(0, min(SND_MAX_REFINE, int(refine)))
    if isinstance(target, bool) or not isinstance(target, (int, float)) or \
            not SND_TARGET_RANGE[0] <= float(target) <= SND_TARGET_RANGE[1]:
        raise ValueError("target must be a similarity from 1 to 100")
    names = [str(n) for n in parts or []]
    job, info, plan, build, project = _snd_refusals(job)
    chosen = _snd_parts(plan, build, names, bars)
    if not chosen:
        raise RuntimeError("this recreation has no Serum parts to check" +
                           (" named " + ", ".join(names) if names else ""))
    song = build.get("song") or _base_name(info.get("input"))
    count = len(plan.get("parts") or [])
    st = _snd()
    st.clear()
    st.update(job=job, song=song, state="running", stage="Starting", progress=0.0,
              folder=os.path.join(info["folder"], "soundcheck"), target=project, parts=chosen,
              solo_tracks=list(range(1, count + 1)) + [count + 2], bpm=float(plan.get("bpm") or 120.0),
              round=0, refine_left=refine, refine=refine, target_similarity=float(target),
              queue=[{"op": "record", "part": k} for k in chosen] + [{"op": "analyse"}], current=None,
              results={}, pending={}, tried={}, kept={}, recordings={}, no_moves=[], sub={}, warnings=[],
              started=time.time(), tries=0, steps_done=0, error=None)
    st.update(_take_new())
    _snd_save()
    activity("Checking the Serum sounds of %s against the original" % song)
    try:
        _native().bg_start()
    except Exception as e:
        _log("sound check: background steps unavailable: %s" % e)
    return sound_check_status()


# --- status ---------------------------------------------------------------------

def _snd_part_view(st, key, p):
    rows = (st.get("results") or {}).get(key) or []
    scored = [r for r in rows if r.get("similarity") is not None]
    best = _snd_best(rows)
    sound = p.get("sound") or {}
    view = {"part": p.get("name"), "bars": "%d-%d" % (p["start_bar"], p["start_bar"] + p["bars"] - 1),
            "sound": {k: sound.get(k) for k in ("source", "preset_name", "similarity") if sound.get(k) is not None}
            or None,
            "similarity": best, "first_similarity": scored[0]["similarity"] if scored else None,
            "reaches_target": None if best is None else best >= float(st.get("target_similarity") or 0),
            "components": rows[-1].get("components") if rows else None,
            "measure": rows[-1].get("measure") if rows else None,
            "kept_moves": (st.get("kept") or {}).get(key) or None}
    return {k: v for k, v in view.items() if v is not None}


def sound_check_status():
    st = _snd()
    if not st.get("job"):
        return {"state": "idle"}
    parts = sorted((st.get("parts") or {}).items(), key=lambda kv: int(kv[0]))
    out = {"job": st.get("job"), "song": st.get("song"), "state": st.get("state"), "stage": st.get("stage"),
           "error": st.get("error"), "warnings": st.get("warnings") or None, "round": st.get("round"),
           "refine": st.get("refine"), "progress": round(float(st.get("progress") or 0.0), 2),
           "parts": [_snd_part_view(st, k, p) for k, p in parts], "target": st.get("target_similarity")}
    return {k: v for k, v in out.items() if v is not None}


# --- the tasks ------------------------------------------------------------------

def _snd_round_folder(st):
    return os.path.join(st["folder"], "round-%d" % int(st.get("round") or 0))


def _snd_record(st, task):
    key = task["part"]
    p, sub = st["parts"][key], st["sub"]
    texts = {"early": "playback stopped before the end of the %s's bars; nothing was compared" % p["name"]}
    texts["short"] = texts["early"]
    if "window" not in sub:
        waiting = _take_wait_reason()
        if waiting:
            st["stage"] = waiting
            return False
        _take_check_target(st.get("target"), SND_NOT_TARGET + "; nothing was recorded")
        _take_song_mode(st)
        _take_solo(st, st["solo_tracks"], p["track"])
        from_beat = max(0, (p["start_bar"] - 1) * 4 - SND_PREROLL_BEATS)
        end_beat = (p["start_bar"] - 1 + p["bars"]) * 4
        _make_user_folder(_snd_round_folder(st))    # the recorder writes into a folder that exists
        path = os.path.join(_snd_round_folder(st), "%s.wav" % (_slug(p["name"]) or "part" + key))
        sub["window"] = _take_window(path, from_beat, end_beat, st["bpm"])
        st["stage"] = "Playing the %s solo (bars %d-%d)" % (p["name"], p["start_bar"], p["start_bar"] + p["bars"] - 1)
        _take_begin(st, sub["window"], _snd_save)
        return False
    window = sub["window"]
    if not _take_poll(st, window, texts):
        return False
    if transport.isPlaying():
        transport.stop()
    st["recordings"][key] = {"render": window["path"], "recorded_seconds": window["recorded_seconds"],
                             "song_start_s": window["song_start_s"]}
    dropped = _take_dropped(window, "the recorder dropped <n> frames (%s); its score may be off" % p["name"])
    if dropped:
        _snd_warn(st, dropped)
    return True


def _snd_manifest(st):
    parts = []
    for key, rec in sorted((st.get("recordings") or {}).items(), key=lambda kv: int(kv[0])):
        p = st["parts"][key]
        parts.append({"name": p["name"], "stem": p["stem"], "start_bar": p["start_bar"], "bars": p["bars"],
                      "part": int(key), "render": rec["render"], "recorded_seconds": rec["recorded_seconds"],
                      "song_start_s": rec["song_start_s"]})
    return {"format": "plivetfl.soundcheck", "bpm": st["bpm"], "parts": parts}


def _snd_spawn(st, sub):
    folder = _snd_round_folder(st)
    manifest = os.path.join(folder, "soundcheck.json")
    _native().write_file(manifest, (json.dumps(_snd_manifest(st), indent=1) + "\n").encode("utf-8"))
    sub.update(out=os.path.join(folder, "result.json"), status=os.path.join(folder, "status.json"))
    sub["handle"] = _native().sep_spawn("worker", ["soundcheck", "--job", _job_folder(st["job"]), "--manifest",
                                                   manifest, "--out", sub["out"], "--status", sub["status"]],
                                        os.path.join(folder, "worker.log"))


def _snd_worker_done(sub):
    """The worker's result document once it finished; None while it runs."""
    running, code = _poll_worker(sub.get("handle"))
    status = _read_status(sub["status"])
    if running == 1 and status.get("state") not in ("done", "failed"):
        return None
    status = _read_status(sub["status"]) if running != 1 else status
    if status.get("state") == "failed" or (status.get("state") != "done" and code != 0):
        raise RuntimeError("the sound check failed: %s" % (status.get("error") or "the worker ended with code %d"
                                                           % code))
    try:
        doc = _read_json_file(sub["out"])
    except ValueError:
        doc = None
    if not isinstance(doc, dict) or doc.get("format") != "plivetfl.soundcheck.result":
        raise RuntimeError("the sound check failed: the worker wrote no result")
    return doc


def _snd_take_results(st, doc):
    rnd = int(st.get("round") or 0)
    for row in doc.get("parts") or []:
        key = str(row.get("part"))
        if key not in st["parts"]:
            continue
        sim = row.get("similarity")
        st["results"].setdefault(key, []).append({
            "round": rnd, "similarity": None if sim is None else round(float(sim), 1),
            "components": row.get("components"), "measure": doc.get("measure"), "note": row.get("note"),
            "reverted": False})


def _snd_analyse(st, task):
    sub = st["sub"]
    if "handle" not in sub:
        if not st.get("recordings"):
            st["refine_left"] = 0     # every part ran out of moves: judge the round as it stands
            _snd_plan_next(st)
            return True
        if _separator_busy():
            st["stage"] = "Waiting for another separator job to finish"
            return False
        _snd_spawn(st, sub)
        st["stage"] = "Comparing the sounds with the original stems"
        return False
    doc = _snd_worker_done(sub)
    if doc is None:
        return False
    sub.pop("handle", None)
    _snd_take_results(st, doc)
    st["recordings"] = {}
    _snd_plan_next(st)
    return True


def _snd_shown(channel):
    shown = {}
    for i in range(_p_count(channel, -1)):
        name = _p_name(i, channel, -1)
        if name in SND_PARAMS and name not in shown:
            shown[name] = _p_text(i, channel, -1)
    return shown


def _snd_insert_record(st, key):
    """A record task for the part before the next analyse task of the queue."""
    queue = st["queue"]
    at = next((i for i, t in enumerate(queue) if t.get("op") == "analyse"), len(queue))
    queue.insert(at, {"op": "record", "part": key})


def _snd_move(st, task):
    key = task["part"]
    p, sub = st["parts"][key], st["sub"]
    if not _take_target_open(st.get("target")):
        # Another project is open: its knobs are not ours to move.
        _snd_warn(st, "%s: no move was tried on the %s" % (SND_NOT_TARGET, p["name"]))
        st.setdefault("no_moves", []).append(key)
        return True
    if "move" not in sub:
        waiting = _take_wait_reason()
        if waiting:
            st["stage"] = waiting
            return False
        move = snd_next_move((st.get("tried") or {}).get(key), _snd_shown(p["channel"]))
        if move is None:
            st.setdefault("no_moves", []).append(key)
            return True
        param, factor, new = move
        old = _snd_shown(p["channel"])[param]
        st.setdefault("tried", {}).setdefault(key, []).append(snd_move_key(param, factor))
        sub["move"] = {"param": param, "factor": factor, "old": old, "new": new}
        st["stage"] = "Trying %s %s on the %s" % (param, new, p["name"])
    move = sub["move"]
    done, wrong = _serum_set_tool(p["channel"], {move["param"]: move["new"]}, sub)
    if not done:
        return False
    if wrong:
        _snd_warn(st, "%s: Serum does not show %s as asked" % (p["name"], ", ".join(wrong[:6])))
    st["pending"][key] = move
    _snd_insert_record(st, key)
    return True


def _snd_set(st, task):
    key = task["part"]
    p, sub = st["parts"][key], st["sub"]
    if not _take_target_open(st.get("target")):
        _snd_warn(st, "%s: the %s's %s was not set back" % (SND_NOT_TARGET, p["name"], ", ".join(task["values"])))
        return True
    done, wrong = _serum_set_tool(p["channel"], dict(task["values"]), sub)
    if not done:
        return False
    if wrong:
        _snd_warn(st, "%s: Serum does not show %s as it was" % (p["name"], ", ".join(wrong[:6])))
    return True


_SND_OPS = {"record": _snd_record, "analyse": _snd_analyse, "move": _snd_move, "set": _snd_set}


# --- stepping -------------------------------------------------------------------

def _snd_cleanup(st):
    """Stops our playback and the recorder, undoes every mute change, restores
    the loop mode and song position (in the recreated project only) and kills
    a running worker. Never fails."""
    sub = st.get("sub") or {}
    try:
        _take_abort(st, "sound check")
    except Exception as e:
        _log("sound check: the recorder was not stopped (%s)" % e)
    try:
        _take_restore(st, st.get("target"), lambda text: _snd_warn(st, text), "sound check")
    except Exception as e:
        _log("sound check: the transport was not restored (%s)" % e)
    if sub.get("handle"):
        try:
            _native().sep_kill(int(sub["handle"]))
        except Exception as e:
            _log("sound check: the worker could not be stopped (%s)" % e)
        sub.pop("handle", None)


def _snd_words(st):
    words = []
    for key, p in sorted((st.get("parts") or {}).items(), key=lambda kv: int(kv[0])):
        best = _snd_best((st.get("results") or {}).get(key))
        if best is not None:
            words.append("%s %.1f %%" % (p["name"], best))
    return ", ".join(words) or "no score"


def _snd_finish(st):
    _snd_cleanup(st)
    words = _snd_words(st)
    st.update(state="done", progress=1.0, stage="Sound check: " + words, current=None, sub={})
    _log("sound check done: " + words)
    activity("Checked the Serum sounds of %s (%s)" % (st.get("song"), words))


def _snd_fail(st, e):
    _snd_cleanup(st)
    error = _short_error(e)
    st.update(state="failed", error=error, stage="Stopped", sub={})
    _log("sound check failed: " + error)
    activity("Could not check the sounds of %s (%s)" % (st.get("song"), error), ok=False)


def sound_check_step():
    """One step of the running sound check; None when none runs."""
    st = _snd()
    if st.get("state") != "running":
        return None
    if not st.get("current"):
        if not st.get("queue"):
            _snd_finish(st)
            _snd_save()
            return {"more": False}
        st["current"] = st["queue"].pop(0)
        st["sub"], st["tries"] = {}, 0
    task = st["current"]
    op = _SND_OPS.get(task.get("op"))
    wait = SND_ANALYSE_WAIT_MS if task.get("op") == "analyse" else SND_STEP_WAIT_MS
    try:
        if op is None:
            raise RuntimeError("unknown sound check step %s" % task.get("op"))
        finished = op(st, task)
    except Exception as e:
        if _is_retry(e) and st.get("tries", 0) < _BUILD_RETRIES:
            st["tries"] = st.get("tries", 0) + 1
            _snd_save()
            return {"more": True, "wait_ms": _BUILD_WAIT_MS}
        _snd_fail(st, e)
        _snd_save()
        return {"more": False}
    if finished:
        st.update(current=None, sub={}, steps_done=int(st.get("steps_done") or 0) + 1)
        left = len(st.get("queue") or [])
        st["progress"] = min(0.99, st["steps_done"] / float(st["steps_done"] + left)) if left else 0.99
    _snd_save()
    return {"more": True, "wait_ms": wait}


def sound_check_cancel():
    st = _snd()
    if st.get("state") != "running":
        raise RuntimeError("no sound check is running")
    _snd_cleanup(st)
    st.update(state="cancelled", stage="Cancelled", sub={})
    _snd_save()
    activity("Stopped checking the sounds of %s" % st.get("song"))
    return sound_check_status()


def cmd_serum_sound_check(args):
    action = args.get("action") or "start"
    if action not in ("start", "status", "cancel"):
        raise ValueError("action must be start, status or cancel")
    if action == "status":
        return sound_check_status()
    if action == "cancel":
        return sound_check_cancel()
    reply = sound_check_start(job=args.get("job"), parts=args.get("parts"), bars=args.get("bars", SND_BARS),
                              refine=args.get("refine", 0), target=args.get("target", SERUM_TARGET_SIMILARITY))
    reply["note"] = ("runs in the background (each part plays solo for a few bars): call fl_serum_sound_check "
                     "action=status to follow it")
    return reply
