
# ---------------------------------------------------------------------------
# Verify each part solo (MCP tool fl_reference_verify): every recreated part
# plays alone for a few bars of each distinct section while the plug-in on
# the master records it, the muted original's track first (the sync); the
# separator worker then compares each recording with the original part's
# stem. Runs as background steps on FL's main thread; its state file lets a
# reloaded bridge stop the recorder and put back every mute it made.

_VFY = {}
_VFY_LOADED = []
_VFY_WAIT_MS = 200
_VFY_WORKER_WAIT_MS = 1000
_VFY_ACTIONS = ("start", "status", "cancel", "settings")
_VFY_STATUS_KEYS = ("job", "song", "state", "stage", "error", "warnings", "mode", "file", "level_match")
_VFY_RESULT_KEYS = ("lines", "off", "check", "sync", "notes", "table")
_VFY_PART_FIELDS = ("name", "index", "status", "verdict", "worst_bars", "findings", "note")
_VFY_NOTE = ("runs in the background (each part plays solo for a few bars per section): call "
             "fl_reference_verify action=status to follow it")
_VFY_LEFT_TEXT = ("the open project is not the recreated one any more: the levels were not matched to the "
                  "original stems")


def _vfy_state_path():
    return _user_dir("cache", "verify_state.json")


def _vfy():
    """The verify record, read back from its file on first use after a reload."""
    _job_state_load(_VFY, _VFY_LOADED, _vfy_state_path, "verify")
    return _VFY


def _save_vfy():
    _job_state_save(_vfy(), _vfy_state_path, "verify")


def verify_running():
    return _vfy().get("state") == "running"


def verify_playing():
    return verify_running() and bool(_vfy().get("recording"))


def _vfy_warn(st, text):
    warnings = st.setdefault("warnings", [])
    if text not in warnings:
        warnings.append(text)
        _log("verify: " + text)


# --- settings --------------------------------------------------------------------------

def _vfy_settings_path():
    return _user_dir("settings", "verify.json")


def verify_settings():
    try:
        doc = _read_json_file(_vfy_settings_path())
    except ValueError:
        doc = None
    return {"after_recreate": verify_after_choice(doc)}


def verify_set_settings(value):
    doc = {"after_recreate": verify_after_value(value)}
    _write_json_file(_vfy_settings_path(), doc)
    return doc


# --- start -----------------------------------------------------------------------------

def _vfy_job_plan(job):
    """The finished reference job's recipe and build plan."""
    if not _JOB_ID_RE.match(str(job)):
        raise ValueError("that job is not a finished reference analysis")
    info = _reference_job(job)
    recipe = _job_recipe(info)
    try:
        plan = _read_json_file(os.path.join(info["folder"], "plan.json"))
    except ValueError:
        plan = None
    if not isinstance(plan, dict):
        raise RuntimeError("this track has no build plan: recreate it in FL first")
    return info, recipe, plan


def _vfy_refusals(job, mode):
    """The start's checks in their order; (build, info, recipe, plan) when none refuses."""
    build = _build()
    job = job or build.get("job")
    if not job:
        raise ValueError("job is required (a reference job that was recreated in FL)")
    if mode not in VFY_MODES:
        raise ValueError("mode must be one of %s" % list(VFY_MODES))
    if verify_running():
        raise RuntimeError("already verifying %s: wait for it or cancel it" % _vfy().get("song"))
    if build_running():
        raise RuntimeError("a track is being recreated: wait for it to finish")
    if _running_song("compare"):
        raise RuntimeError("the song is being compared: wait for it to finish")
    if _running_song("sound_check"):
        raise RuntimeError("the Serum sounds are being checked: wait for it or cancel it")
    info, recipe, plan = _vfy_job_plan(job)
    if build.get("job") != job or not build.get("target"):
        raise RuntimeError("recreate this track in FL first (Recreate in FL), then verify it")
    if not _take_target_open(build["target"]):
        raise RuntimeError("open the recreated project %s first: the verify plays each of its parts solo"
                           % os.path.basename(build["target"]))
    # The worker runs in the stem separator's own Python.
    if not _component_installed("demucs"):
        raise RuntimeError("the Stem separator is not installed: its Python compares the recordings")
    if _offline_render() or transport.isRecording():
        raise RuntimeError("FL is exporting or recording: try again when it is done")
    recorder = _recorder_status()
    if recorder and recorder.get("active"):
        raise RuntimeError("a master recording is already running (fl_record_stop first)")
    return job, build, info, recipe, plan


def _vfy_bpm(plan, recipe):
    for value in (plan.get("bpm"), (recipe.get("grid") or {}).get("bpm")):
        try:
            if value and float(value) > 0:
                return float(value)
        except (TypeError, ValueError):
            pass
    return 120.0


def _vfy_skipped(build):
    """The parts the build could not add (their Serum did not load)."""
    return {int(k) for k, v in (build.get("parts") or {}).items()
            if isinstance(v, dict) and v.get("skip") and str(k).isdigit()}


def reference_verify_start(job=None, mode="normal", parts=None, auto=False):
    mode = mode or "normal"
    job, build, info, recipe, plan = _vfy_refusals(job, mode)
    wanted = [str(p) for p in parts] if parts else None
    bpm = _vfy_bpm(plan, recipe)
    windows = verify_windows(plan, recipe.get("sections") or [], bpm, mode, _vfy_skipped(build), wanted)
    if not windows["parts"]:
        raise RuntimeError("this recreation has no drum, bass or synth parts to verify"
                           + (" named " + ", ".join(wanted) if wanted else ""))
    count = len(plan.get("parts") or [])
    groups, warnings = verify_groups(windows, count, _vfy_track_name(count + 2))
    folder = os.path.join(info["folder"], "verify")
    song = build.get("song") or os.path.basename(info["input"]) or job
    seconds = windows["seconds"]
    _VFY.clear()
    _VFY.update(job=job, song=song, state="running", stage="Starting", progress=0.0, mode=mode, auto=bool(auto),
                folder=folder, target=build["target"], bpm=bpm, parts=windows["parts"], groups=groups, gi=0,
                seconds=seconds, done_seconds=0.0,
                solo_tracks=list(range(1, count + 1)) + [count + 2], muted=[], unmuted=[], played=False, sub={},
                warnings=[], started=time.time(), tries=0, rec_dir=os.path.join(folder, "rec"),
                progress_rec=0.0, progress_an=0.0, file=os.path.join(folder, "verify.json"), result=None,
                level_match=None, error=None)
    for text in warnings:
        _vfy_warn(_VFY, text)
    _write_json_file(os.path.join(_VFY["rec_dir"], "folder.json"), {})
    _save_vfy()
    activity("Verifying each part of %s solo against the original (%s, about %d s)"
             % (song, mode, int(round(seconds + 30))))
    try:
        _native().bg_start()
    except Exception as e:
        _log("verify: background steps unavailable: %s" % e)
    return verify_status()


def _vfy_track_name(track):
    try:
        return playlist.getTrackName(track)
    except Exception:
        return ""


# --- recording each group --------------------------------------------------------------

def _vfy_window_file(st, group, w):
    name = "%s-%d.wav" % (_slug(group["name"]) or group["key"], int(w["start_bar"]))
    return os.path.join(st["rec_dir"], name)


def _vfy_begin_window(st, group, wi):
    w = group["windows"][wi]
    start, bars = int(w["start_bar"]), int(w["bars"])
    from_beat = max(0, (start - 1) * 4 - VFY_PREROLL_BEATS)
    window = _take_window(_vfy_window_file(st, group, w), from_beat, (start - 1 + bars) * 4, st["bpm"])
    st["sub"] = {"wi": wi, "window": window}
    st["stage"] = "Playing the %s solo (%s bars %d-%d)" % (group["name"], w.get("label"), start, start + bars - 1)
    _take_begin(st, window, _save_vfy)


def _vfy_start_group(st, group):
    """Mutes change only while FL is stopped, in the project the verify plays."""
    reason = _take_wait_reason()
    if reason:
        st["stage"] = reason
        return False
    _take_check_target(st["target"], "the open project is not the recreated one any more; nothing was verified")
    _take_song_mode(st)
    _take_solo(st, st["solo_tracks"], int(group["track"]))
    _vfy_begin_window(st, group, 0)
    return True


def _vfy_window_done(st, group, wi, window):
    w = group["windows"][wi]
    w.update(render=os.path.relpath(window["path"], os.path.dirname(st["folder"])),
             song_start_s=window["song_start_s"], recorded_seconds=window["recorded_seconds"])
    st["done_seconds"] = round(float(st.get("done_seconds") or 0.0) + window["seconds"], 3)
    warning = _take_dropped(window, "the recorder dropped <n> frames (%s); its verdict may be off" % group["name"])
    if warning:
        _vfy_warn(st, warning)


def _vfy_record_step(st):
    """One look at the current group; True once every group is recorded."""
    group = st["groups"][st["gi"]]
    sub = st.get("sub") or {}
    window = sub.get("window")
    if window is None:
        _vfy_start_group(st, group)
        return False
    texts = {"early": "playback stopped before the end of the %s's bars; nothing was verified" % group["name"],
             "short": "the song position did not reach the end of the bars; nothing was verified"}
    if not _take_poll(st, window, texts, grace_s=VFY_START_GRACE_S):
        return False
    wi = int(sub.get("wi") or 0)
    _vfy_window_done(st, group, wi, window)
    if wi + 1 < len(group["windows"]):
        _vfy_begin_window(st, group, wi + 1)
        return False
    if transport.isPlaying():
        transport.stop()
    st["gi"] += 1
    st["sub"] = {}
    if st["gi"] < len(st["groups"]):
        return False
    # Every part is recorded: the project is the user's again while the worker compares.
    _take_restore(st, st["target"], lambda text: _vfy_warn(st, text), "verify")
    return True


def _vfy_recording_progress(st):
    done = float(st.get("done_seconds") or 0.0)
    window = (st.get("sub") or {}).get("window")
    if window and window.get("recording") and window.get("began") is not None:
        done += min(window["seconds"], max(0.0, _take_now() - window["began"]))
    return min(1.0, done / max(1e-6, float(st.get("seconds") or 0.0)))


# --- the worker ------------------------------------------------------------------------

def _vfy_manifest(st):
    recorded = {g["key"]: [w for w in g["windows"] if w.get("render")] for g in st["groups"]}
    sync = (recorded.get("sync") or [None])[0]
    parts = []
    for p in st["parts"]:
        entry = {k: p.get(k) for k in ("index", "name", "kind", "part_name", "stem", "role", "poly", "shared",
                                       "clean", "audio_part", "audio_shared")}
        entry.update(part=p["key"], windows=recorded.get(p["key"]) or [])
        parts.append(entry)
    return {"format": "plivetfl.verify", "bpm": st["bpm"], "mode": st["mode"], "sync": sync, "parts": parts}


def _vfy_spawn(st):
    folder = st["folder"]
    manifest = os.path.join(folder, "manifest.json")
    text = json.dumps(_vfy_manifest(st), indent=1, ensure_ascii=False) + "\n"
    _native().write_file(manifest, text.encode("utf-8"))
    status = os.path.join(folder, "status.json")
    try:
        _remove_json_file(status)
    except Exception:
        pass
    _native_value("sep_prepare", None)
    handle = _native().sep_spawn("worker", ["verify", "--job", os.path.dirname(folder), "--manifest", manifest,
                                            "--out", st["file"], "--status", status],
                                 os.path.join(folder, "worker.log"))
    st["sub"] = {"handle": int(handle), "status": status, "log": os.path.join(folder, "worker.log"),
                 "started": time.time()}


def _vfy_analyse_step(st):
    """Starts or polls the worker; the verify document once it is done."""
    sub = st.get("sub") or {}
    if "handle" not in sub:
        if _separator_busy():
            st["stage"] = "Waiting for another separator job to finish"
            return None
        _vfy_spawn(st)
        st["stage"] = "Comparing each part with the original's"
        return None
    run = _proc_state(sub)
    st["progress_an"] = max(0.0, min(1.0, float(run.get("progress") or 0.0)))
    if run["state"] == "running":
        return None
    sub["finished"] = True
    if run["state"] != "done":
        raise RuntimeError("the verify failed: %s" % (run.get("error") or run.get("stage") or "no reason given"))
    try:
        doc = _read_json_file(st["file"])
    except ValueError:
        doc = None
    if not isinstance(doc, dict) or not isinstance(doc.get("parts"), list):
        raise RuntimeError("the verify wrote no result")
    return doc


# --- the verdict and the level match ---------------------------------------------------

def _vfy_result(doc):
    result = {k: doc.get(k) for k in _VFY_RESULT_KEYS + ("gain_db",)}
    result["parts"] = [{k: p.get(k) for k in _VFY_PART_FIELDS} for p in doc["parts"] if isinstance(p, dict)]
    result["off"] = list(result.get("off") or [])
    result["check"] = list(result.get("check") or [])
    result["lines"] = [str(x) for x in result.get("lines") or []]
    return result


def _vfy_level_match(st, doc):
    """After a verify of the build just made, each part's insert goes to the
    original stem's level, judged against the original's own audio parts."""
    build = _build()
    inserts = build.get("inserts") or []
    if build.get("job") != st["job"] or not inserts:
        return {"note": "not the build's own verify: levels left as they are"}
    if not _take_target_open(st["target"]):
        _vfy_warn(st, _VFY_LEFT_TEXT)
        return {"note": _VFY_LEFT_TEXT}
    parts = [{"name": p.get("name"), "index": p.get("index"), "kind": (p.get("info") or {}).get("kind"),
              "diff": part_level_diff(p.get("windows"))} for p in doc["parts"] if isinstance(p, dict)]
    bias, refusal = level_match_bias(parts)
    if refusal:
        return {"note": refusal}
    faders = {p["index"]: _fader_db(inserts[p["index"]]) for p in parts
              if isinstance(p["index"], int) and 0 <= p["index"] < len(inserts) and inserts[p["index"]]}
    lines = []
    for move in level_match_moves(parts, bias, faders):
        got = _set_fader_db(inserts[move["index"]], move["after_db"])
        lines.append(level_match_line(move["name"], move["excess_db"], move["before_db"], got))
    if lines:
        _build_warn("levels matched to the original stems after the verify: " + "; ".join(lines))
        _save_build()
    return {"bias_db": round(bias, 1), "moved": lines}


def _vfy_finish(st, doc):
    st["result"] = _vfy_result(doc)
    try:
        st["level_match"] = _vfy_level_match(st, doc)
    except Exception as e:
        st["level_match"] = {"error": _short_error(e)}
        _log("verify: level match failed: %s" % e)
    off, check = st["result"]["off"], st["result"]["check"]
    words = ("%d off (%s)" % (len(off), ", ".join(off))) if off else "no part off"
    if check:
        words += ", %d to check" % len(check)
    st.update(state="done", progress=1.0, stage="Verified each part: " + words)
    activity("Verified %s part by part in FL: %s" % (st["song"], words), ok=not off)
    for line in [x for x in st["result"]["lines"] if not x.startswith("ok:")][:4]:
        activity(line, ok=False)


def _vfy_fail(st, e):
    error = _short_error(e)
    st.update(state="failed", error=error, stage="Stopped")
    _log("verify failed: " + error)
    activity("Could not verify %s (%s)" % (st.get("song"), error), ok=False)


# --- the step, cleanup and cancel ------------------------------------------------------

def _vfy_cleanup(st):
    """Stops the recorder and the worker and puts back every mute, the loop
    mode and the song position (only in the verify's own project). Never fails."""
    _take_abort(st, "verify")
    st.pop("recording", None)
    _take_restore(st, st.get("target"), lambda text: _vfy_warn(st, text), "verify")
    sub = st.get("sub") or {}
    if sub.get("handle") and not sub.get("finished"):
        try:
            _native().sep_kill(int(sub["handle"]))
        except Exception as e:
            _log("verify: the worker was not stopped (%s)" % e)
        sub["finished"] = True


def _vfy_progress(st):
    rec = st["progress_rec"] = round(_vfy_recording_progress(st), 4)
    recorded = st["gi"] >= len(st["groups"])
    return min(0.99, 0.6 * rec + (0.4 * float(st.get("progress_an") or 0.0) if recorded else 0.0))


def verify_step():
    """One background step of a running verify; None when none runs, so the
    dispatcher can serve the next kind of job."""
    st = _vfy()
    if st.get("state") != "running":
        return None
    analysing = st["gi"] >= len(st["groups"])
    try:
        if analysing:
            doc = _vfy_analyse_step(st)
            if doc is not None:
                _vfy_finish(st, doc)
        elif _vfy_record_step(st):
            st["stage"] = "Comparing each part with the original's"
        st["tries"] = 0
    except Exception as e:
        if _is_retry(e) and st.get("tries", 0) < _BUILD_RETRIES:
            st["tries"] = st.get("tries", 0) + 1
            _save_vfy()
            return {"more": True, "wait_ms": _BUILD_WAIT_MS}
        _vfy_fail(st, e)
    if st["state"] == "running":
        st["progress"] = round(_vfy_progress(st), 4)
    else:
        _vfy_cleanup(st)
    _save_vfy()
    if st["state"] != "running":
        return {"more": False}
    busy = "handle" in (st.get("sub") or {})
    return {"more": True, "wait_ms": _VFY_WORKER_WAIT_MS if busy else _VFY_WAIT_MS}


def reference_verify_cancel():
    st = _vfy()
    if st.get("state") != "running":
        raise RuntimeError("nothing is being verified")
    st.update(state="cancelled", stage="Cancelled")
    _vfy_cleanup(st)
    _save_vfy()
    activity("Stopped verifying %s" % st.get("song"))
    return verify_status()


# --- status ----------------------------------------------------------------------------

def _vfy_plan_lines(st):
    return [{"part": g["name"], "bars": ["%d-%d" % (w["start_bar"], w["start_bar"] + w["bars"] - 1)
                                         for w in g["windows"]]} for g in st.get("groups") or []]


def verify_status(full=False):
    st = _vfy()
    if not st.get("job"):
        return {"state": "idle", "settings": verify_settings()}
    out = {k: st.get(k) for k in _VFY_STATUS_KEYS}
    out["progress"] = round(float(st.get("progress") or 0.0), 2)
    result = st.get("result") or {}
    out.update({k: result.get(k) for k in _VFY_RESULT_KEYS})
    if result.get("parts") is not None:
        out["parts"] = result["parts"] if full else [
            {k: p.get(k) for k in ("name", "verdict", "worst_bars", "findings")} for p in result["parts"]]
    out["settings"] = verify_settings()
    if st.get("state") == "running" and not result:
        out["plan"] = _vfy_plan_lines(st)
    return {k: v for k, v in out.items() if v is not None}


def verify_lines(job=None):
    """The first lines of a finished verify (of job, when given): the compare shows them."""
    st = _vfy()
    if st.get("state") != "done" or (job is not None and st.get("job") != job):
        return []
    return list((st.get("result") or {}).get("lines") or [])[:VFY_LINES_SHOWN]


def cmd_reference_verify(args):
    action = args.get("action") or ("start" if args.get("job") else "status")
    if action not in _VFY_ACTIONS:
        raise ValueError("action must be start, status, cancel or settings")
    if action == "start":
        parts = args.get("parts")
        if isinstance(parts, str):
            parts = [parts]
        out = reference_verify_start(job=args.get("job"), mode=args.get("mode") or "normal", parts=parts)
        out["note"] = _VFY_NOTE
        return out
    if action == "cancel":
        return reference_verify_cancel()
    if action == "settings":
        if args.get("after_recreate") is not None:
            return verify_set_settings(args["after_recreate"])
        return verify_settings()
    return verify_status(full=bool(args.get("full")))


# --- after a build ---------------------------------------------------------------------

def _vfy_after_build(st):
    """The verify that ends a Recreate build, in the build's choice, else the setting."""
    mode = st.get("verify") or verify_settings()["after_recreate"]
    if mode not in VFY_MODES:
        return None
    if not _component_installed("demucs"):
        _log("verify after the build skipped: the stem separator is not installed")
        return None
    try:
        return reference_verify_start(job=st.get("job"), mode=mode, auto=True)
    except Exception as e:
        _build_warn("the parts were not verified in FL (%s)" % e)
        return None


def start_verify_after_build(st):
    return _vfy_after_build(st)


def verify_pending():
    return verify_running()
