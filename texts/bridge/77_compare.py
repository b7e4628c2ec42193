
# ---------------------------------------------------------------------------
# Compare with the original: FL plays the recreated song (a few bars of each
# part, or all of it) while the plug-in on the master records it; the
# separator worker compares the recording with the original; the mix may be
# matched and compared again. Runs as background steps; the state is mirrored
# to the user folder's cache after every step, so a reloaded bridge knows a
# recorder it must stop.

CMP_RETRIES = 40
CMP_RETRY_MS = 400
CMP_SILENT_LUFS = -60.0
CMP_FULL_BARS = 8
CMP_ACTIONS = ("start", "balance", "status", "cancel", "undo")
CMP_HOW = {"full": "it plays the whole song once per pass",
           "quick": "it plays a few bars of each part of the song, about half a minute per pass"}
CMP_STAGE_WORDS = (("lining", "Lining up the recording"), ("separat", "Separating the recording"),
                   ("drum kit", "Splitting the recorded drums"),
                   ("comparing", "Comparing levels, sound and groove"))
CMP_SUMMARY_KEYS = ("score", "metric_version", "components", "problems", "group_db", "part_db", "loudness",
                    "eq_regions", "rumble", "rumble_db", "sections", "compared_with", "excerpts", "drum_timing")
CMP_BRIEF_KEYS = ("score", "problems", "group_db", "part_db", "loudness", "rumble", "eq_regions", "file", "mode",
                  "excerpts", "stem_scores")
CMP_CHECK_KEYS = ("part", "kind", "start_bar", "end_bar", "label", "detail", "severity", "offset_ms")
CMP_NOT_RECORDED = "the open project is not the recreated one any more; nothing was recorded"
CMP_QUICK_TEXTS = {"early": "playback stopped before the end of a part of the song; nothing was compared",
                   "short": "the song position did not reach the end of a part of the song; nothing was compared"}
CMP_NO_MATCH = "matching the mix is not available in this build yet"

_CMP = {}
_CMP_LOADED = []


def _cmp_state_path():
    return _user_dir("cache", "compare_state.json")


def _cmp():
    """The compare record, read back from its file on first use after a reload."""
    if _job_state_load(_CMP, _CMP_LOADED, _cmp_state_path, "compare"):
        _cmp_after_reload(_CMP)
    return _CMP


def _cmp_after_reload(st):
    # The recorder lives in the plug-in, not in the bridge: a recording the
    # earlier bridge started is still running. It is stopped and the phase
    # records again from its start.
    take = st.get("take") or {}
    if st.get("state") != "running" or not take.get("recording"):
        return
    _take_abort(take, "compare")
    _log("compare: stopped the master recording the bridge was making before it reloaded")
    st["sub"] = {}
    _save_cmp()


def _save_cmp():
    _job_state_save(_cmp(), _cmp_state_path, "compare")


def compare_running():
    return _cmp().get("state") == "running"


def compare_playing():
    return compare_running() and bool((_cmp().get("take") or {}).get("recording"))


def _cmp_warn(text):
    warnings = _cmp().setdefault("warnings", [])
    if text not in warnings:
        warnings.append(text)
        _log("compare: " + text)


def _cmp_plan(st):
    return _read_json_file(os.path.join(_job_folder(st["job"]), "plan.json")) or {}


# --- start -----------------------------------------------------------------------

def _cmp_build_of(job):
    """The build of this job; an in-place build in an untitled project that
    has been saved since takes the open project as its target."""
    build = _build()
    if build.get("job") != job or build.get("state") not in ("done", "running", "failed", "cancelled"):
        return None
    path, untitled = _open_project()
    if build.get("in_place") and not build.get("target") and path and not untitled:
        build["target"] = path
        _save_build()
    return build


def _cmp_render(render):
    path = str(render or "").strip()
    if not os.path.isabs(path) or not path.lower().endswith(AUDIO_TYPES) or not os.path.isfile(path):
        raise ValueError("render must be the absolute path of an audio file (.wav, .mp3, .flac, .ogg, .aif)")
    return os.path.normpath(path)


def _cmp_refusals(job, render, apply, balance_only, mode):
    """The start's checks in order; (info, build or None, render)."""
    if mode not in CMP_MODES:
        raise ValueError("mode must be quick or full")
    st = _cmp()
    if st.get("state") == "running":
        raise RuntimeError("already comparing %s: wait for it or cancel it" % st.get("song"))
    if _running_song("verify"):
        raise RuntimeError("each part is being verified: wait for it or cancel it")
    if _running_song("sound_check"):
        raise RuntimeError("the Serum sounds are being checked: wait for it or cancel it")
    if build_running():
        raise RuntimeError("a track is being recreated: wait for it to finish")
    info = _reference_job(job)
    _job_recipe(info)
    if not render and not _component_installed("demucs"):
        raise RuntimeError("the Stem separator is not installed: it separates the recording like the original")
    if not os.path.isfile(os.path.join(info["folder"], "plan.json")):
        raise RuntimeError("this track has no build plan: recreate it in FL first")
    build = _cmp_build_of(job)
    target = (build or {}).get("target")
    name = os.path.basename(target or "") or "untitled"
    if render:
        render = _cmp_render(render)
    else:
        if build is None:
            raise RuntimeError("recreate this track in FL first (Recreate in FL), then compare it")
        if not _take_target_open(target):
            raise RuntimeError("open the recreated project %s first: PlivetFL plays and records it to compare it"
                               % name)
    if apply or balance_only:
        if build is None:
            raise RuntimeError("recreate this track in FL first (Recreate in FL), then compare it")
        if not _take_target_open(target):
            raise RuntimeError("open the recreated project %s to match its mix" % name)
    if _offline_render() or transport.isRecording():
        raise RuntimeError("FL is exporting or recording: try again when it is done")
    if (_recorder_status() or {}).get("active"):
        raise RuntimeError("a master recording is already running (fl_record_stop first)")
    if balance_only and not (st.get("job") == job and st.get("results")):
        raise RuntimeError("compare this track first: matching the mix needs the comparison")
    return info, build, render


def reference_compare_start(job, apply=False, verify=None, render=None, vocals=False, balance_only=False,
                            mode="quick"):
    mode = mode or "quick"
    info, build, render = _cmp_refusals(job, render, apply, balance_only, mode)
    if verify is None:
        verify = bool(apply or balance_only) and not render
    phases = _cmp_phases(apply=apply, verify=verify, render=render, balance_only=balance_only)
    old = _cmp()
    keep = balance_only and old.get("job") == job
    results = list(old.get("results") or []) if keep else []
    song = os.path.basename(str(info["input"]).replace("\\", "/")) or str(job)
    _CMP.clear()
    _CMP.update(
        job=job, song=song, state="running", stage="Starting", progress=0.0, phases=phases, phase=0, sub={},
        passes=len(results) if keep else 0, folder=os.path.join(info["folder"], "compare"),
        target=(build or {}).get("target"), render=render, vocals=bool(vocals), apply=bool(apply or balance_only),
        results=results, mode=mode, started=time.time(), warnings=[], tries=0, render_pass=None,
        progress_in_phase=0.0, applied=None, error=None, take=_take_new())
    _save_cmp()
    activity("Comparing %s with the original" % song)
    _log("compare: %s phases %s" % (job, ", ".join(phases)))
    try:
        _native().bg_start()
    except Exception as e:
        _log("compare: background steps unavailable: %s" % e)
    return compare_status()


# --- status ------------------------------------------------------------------------

def stem_lines(result):
    return stem_score_lines((result or {}).get("stem_scores"))


def _cmp_verify_lines(job):
    vfy, lines = globals().get("_VFY"), globals().get("verify_lines")
    if not callable(lines) or not isinstance(vfy, dict) or vfy.get("job") != job or vfy.get("state") != "done":
        return None
    return lines() or None


def _cmp_balanced(job):
    build = _build()
    return build.get("job") == job and bool((build.get("balance") or {}).get("volumes"))


def compare_status(full=False):
    st = _cmp()
    if not st.get("job"):
        return {"state": "idle"}
    out = {k: st.get(k) for k in ("job", "song", "state", "stage", "error", "target", "applied", "mode")}
    out["warnings"] = list(st.get("warnings") or []) or None
    out["progress"] = round(float(st.get("progress") or 0.0), 2)
    results = [r for r in st.get("results") or [] if isinstance(r, dict)]
    if results:
        last = results[-1]
        out.update(score=last.get("score"), problems=last.get("problems"), stem_lines=stem_lines(last) or None,
                   part_checks=[c["detail"] for c in last.get("part_checks") or [] if c.get("detail")] or None,
                   result=dict(last) if full else {k: last.get(k) for k in CMP_BRIEF_KEYS})
        if len(results) > 1:
            out["score_before"] = results[0].get("score")
    out["balanced"] = _cmp_balanced(st["job"])
    out["verify_lines"] = _cmp_verify_lines(st["job"])
    return {k: v for k, v in out.items() if v is not None}


def _cmp_summary(doc, path, mode):
    """One comparison's summary from the worker's compare.json."""
    out = {k: doc.get(k) for k in CMP_SUMMARY_KEYS}
    out.update(file=path, mode=doc.get("mode") or mode or "full")
    checks = doc.get("part_checks") or []
    if isinstance(checks, dict):
        # The worker writes {"checks": [...], "drum_timing": {...}}.
        out["drum_timing"] = out.get("drum_timing") or checks.get("drum_timing")
        checks = checks.get("checks") or []
    out["part_checks"] = [{k: c[k] for k in CMP_CHECK_KEYS if c.get(k) is not None}
                          for c in list(checks)[:PART_CHECKS_SHOWN] if isinstance(c, dict)]
    scores = doc.get("stem_scores")
    if isinstance(scores, dict):
        out["stem_scores"] = {k: scores.get(k) for k in ("version", "total", "metric_version", "stem_sound",
                                                           "groups", "parts")}
    return out


# --- stepping ------------------------------------------------------------------------

def compare_step():
    st = _cmp()
    if st.get("state") != "running":
        # Empty, so that the dispatcher goes on to the other background jobs.
        return {}
    phase = st["phases"][st["phase"]]
    try:
        finished = bool(_CMP_PHASES[phase](st))
        st["tries"] = 0
    except Exception as e:
        if _is_retry(e) and st.get("tries", 0) < CMP_RETRIES:
            st["tries"] = st.get("tries", 0) + 1
            _save_cmp()
            return {"more": True, "wait_ms": CMP_RETRY_MS}
        _cmp_fail(st, e)
        finished = False
    if st.get("state") == "running":
        if finished:
            st.update(phase=st["phase"] + 1, sub={}, progress_in_phase=0.0)
        st["progress"] = min(0.99, (st["phase"] + float(st.get("progress_in_phase") or 0.0)) / len(st["phases"]))
        if st["phase"] >= len(st["phases"]):
            _cmp_finish(st)
    _save_cmp()
    if st.get("state") != "running":
        _publish_build_panel()
        return {"more": False}
    return {"more": True, "wait_ms": 1000 if phase == "analyse" else 200}


def _cmp_finish(st):
    scores = [r.get("score") for r in st.get("results") or [] if r.get("score") is not None]
    if len(scores) > 1:
        stage = "Match with the original: %.0f → %.0f / 100" % (scores[0], scores[-1])
    elif scores:
        stage = "Match with the original: %.0f / 100" % scores[0]
    else:
        stage = "Compared"
    st.update(state="done", progress=1.0, stage=stage)
    activity("Compared %s with the original (%s)" % (st.get("song"), stage.split(": ", 1)[-1]))
    _log("compare done: " + json.dumps({"scores": scores, "applied": bool(st.get("applied"))}))


def _cmp_fail(st, e):
    _cmp_cleanup(st)
    error = _short_error(e)
    st.update(state="failed", error=error, stage="Stopped")
    _log("compare failed: " + error)
    activity("Could not compare %s (%s)" % (st.get("song"), error), ok=False)


def _cmp_cleanup(st):
    """Stops what the compare runs and puts FL back as it was. Never fails."""
    take = st.setdefault("take", _take_new())
    _take_abort(take, "compare")
    _take_restore(take, st.get("target"), _cmp_warn, "compare")
    handle = (st.get("sub") or {}).get("handle")
    if handle and _poll_worker(handle)[0] == 1:
        try:
            _native().sep_kill(int(handle))
        except Exception as e:
            _log("compare: the worker was not stopped (%s)" % e)


def reference_compare_cancel():
    st = _cmp()
    if st.get("state") != "running":
        raise RuntimeError("nothing is being compared")
    _cmp_cleanup(st)
    st.update(state="cancelled", stage="Cancelled")
    _save_cmp()
    activity("Stopped comparing %s" % st.get("song"), ok=False)
    _publish_build_panel()
    return compare_status()


# --- record phase ----------------------------------------------------------------------

def _cmp_pass_folder(st, bars, bpm):
    """pass-<n> of the next comparison, made by writing its pass.json."""
    n = int(st.get("passes") or 0) + 1
    folder = os.path.join(st["folder"], "pass-%d" % n)
    _write_json_file(os.path.join(folder, "pass.json"), {"bars": bars, "bpm": bpm, "mode": st.get("mode"), "pass": n})
    return folder


def _cmp_prepare(st, plan):
    """Song mode, the original song's track muted, and the vocals unless asked."""
    take = st["take"]
    _take_song_mode(take)
    parts = plan.get("parts") or []
    original = len(parts) + 2
    if not playlist.isTrackMuted(original) and "original" in playlist.getTrackName(original).lower():
        _take_mute(take, original, True)
    if not st.get("vocals"):
        for i, p in enumerate(parts):
            if p.get("kind") == "vocals" and "vocals" in playlist.getTrackName(i + 1).lower():
                _take_mute(take, i + 1, True)


def _cmp_record(st):
    sub = st["sub"]
    if not sub.get("begun"):
        reason = _take_wait_reason()
        if reason:
            st["stage"] = reason
            return False
        _take_check_target(st.get("target"), CMP_NOT_RECORDED)
        plan = _cmp_plan(st)
        bpm = (mixer.getCurrentTempo() / 1000.0) or float(plan.get("bpm") or 120.0)
        bars = int(plan.get("bars") or 0) or CMP_FULL_BARS
        folder = _cmp_pass_folder(st, bars, bpm)
        sub.update(bpm=bpm, bars=bars, folder=folder)
        excerpts = []
        if st.get("mode") == "quick":
            recipe = _read_json_file(os.path.join(_job_folder(st["job"]), "recipe.json")) or {}
            excerpts = _cmp_excerpts(recipe.get("sections"), bars, bpm)
        sub.update(begun=True, excerpts=excerpts, k=0)
        _cmp_prepare(st, plan)
        if excerpts:
            _cmp_excerpt_begin(st, sub)
        else:
            seconds = _bars_seconds(bars, bpm) + CMP_TAIL_SECONDS
            sub["window"] = _take_window(os.path.join(folder, "render.wav"), 0, seconds * bpm / 60.0, bpm)
            _take_begin(st["take"], sub["window"], _save_cmp)
            st["stage"] = "Playing the song to record it"
        return False
    if sub.get("excerpts"):
        return _cmp_quick_poll(st, sub)
    return _cmp_full_poll(st, sub)


def _mmss(seconds):
    s = max(0, int(seconds))
    return "%d:%02d" % (s // 60, s % 60)


def _cmp_full_poll(st, sub):
    w, take = sub["window"], st["take"]
    now, playing = _take_now(), bool(transport.isPlaying())
    pos, received = _take_clock(w)
    if playing and (w.get("seen_s") is None or pos > w["seen_s"]):
        w.update(seen_s=pos, seen_at=now, seen_received_s=received)
    furthest = w.get("seen_s") or 0.0
    song_s = _bars_seconds(sub["bars"], sub["bpm"])
    if not playing and furthest < song_s - _bars_seconds(1, sub["bpm"]):
        raise RuntimeError("playback stopped before the end of the song; nothing was compared")
    if not _take_recorder_active():
        raise RuntimeError(TAKE_STOPPED_TEXT)
    elapsed = now - w["began"]
    st["stage"] = "Recording the song (%s of %s)" % (_mmss(min(furthest, w["seconds"])), _mmss(w["seconds"]))
    st["progress_in_phase"] = min(1.0, furthest / w["seconds"])
    if playing and max(pos, elapsed - 2) < w["seconds"] and elapsed < w["seconds"] + TAKE_OVERRUN_S:
        return False
    at_s, at, heard = ((pos, now, received) if playing and pos >= furthest - 1.0
                       else (furthest, w.get("seen_at") or now, w.get("seen_received_s")))
    transport.stop()
    stopped_at = _take_now()
    path, frames, seconds, dropped = _native().record_stop()[:4]
    take.pop("recording", None)
    now = _take_now()
    trim = max(0.0, -_take_song_start_s(at_s, at, heard, stopped_at, float(seconds)))
    w.update(recording=False, trim=round(trim, 4), recorded_seconds=round(float(seconds), 4),
             played_ms=int((now - w["began"]) * 1000), dropped=int(dropped or 0))
    _cmp_dropped(w)
    _cmp_cleanup(st)
    st["render_pass"] = {"path": w["path"], "trim": w["trim"], "folder": sub["folder"]}
    return True


def _cmp_dropped(window):
    text = _take_dropped(window, "the recorder dropped <n> frames; the comparison may be off")
    if text:
        _cmp_warn(text)


def _cmp_excerpt_window(sub, e):
    end_beat = (e["start_bar"] - 1 + e["bars"]) * 4
    return _take_window(os.path.join(sub["folder"], e["render"]), e["from_beat"], end_beat, sub["bpm"])


def _cmp_excerpt_label(st, sub, e, extra=""):
    return "Recording part %d of %d (%s%s)" % (sub["k"] + 1, len(sub["excerpts"]), e.get("label"), extra)


def _cmp_excerpt_begin(st, sub):
    e = sub["excerpts"][sub["k"]]
    sub["window"] = _cmp_excerpt_window(sub, e)
    _take_begin(st["take"], sub["window"], _save_cmp)
    st["stage"] = _cmp_excerpt_label(st, sub, e)


def _cmp_quick_poll(st, sub):
    w, e = sub["window"], sub["excerpts"][sub["k"]]
    done = min(w["seconds"], _take_now() - w["began"])
    st["stage"] = _cmp_excerpt_label(st, sub, e, ", %d of %d s" % (done, round(w["seconds"])))
    total = sum(x["bars"] for x in sub["excerpts"]) or 1
    before = sum(x["bars"] for x in sub["excerpts"][:sub["k"]])
    st["progress_in_phase"] = min(1.0, (before + e["bars"] * done / max(w["seconds"], 0.001)) / total)
    if not _take_poll(st["take"], w, CMP_QUICK_TEXTS):
        return False
    e.update(song_start_s=w["song_start_s"], recorded_seconds=w["recorded_seconds"])
    _cmp_dropped(w)
    sub["k"] += 1
    if sub["k"] < len(sub["excerpts"]):
        _cmp_excerpt_begin(st, sub)
        return False
    transport.stop()
    _cmp_cleanup(st)
    manifest = os.path.join(sub["folder"], "excerpts.json")
    rows = [{k: x.get(k) for k in ("id", "label", "start_bar", "bars", "weight", "render", "song_start_s",
                                   "recorded_seconds")} for x in sub["excerpts"]]
    _native().write_file(manifest, (json.dumps({"format": "plivetfl.compare.excerpts", "mode": "quick",
                                                "bpm": sub["bpm"], "excerpts": rows}, indent=1) + "\n")
                         .encode("utf-8"))
    st["render_pass"] = {"excerpts": manifest, "folder": sub["folder"]}
    return True


# --- analyse phase ------------------------------------------------------------------------

def _cmp_source(st):
    """(worker arguments, trim, pass folder) of what this analysis compares."""
    rp = st.get("render_pass") or {}
    if rp.get("excerpts"):
        return ["--excerpts", rp["excerpts"]], 0.0, rp["folder"]
    if rp.get("path"):
        return ["--render", rp["path"]], float(rp.get("trim") or 0.0), rp["folder"]
    if st.get("render"):
        plan = _cmp_plan(st)
        return ["--render", st["render"]], 0.0, _cmp_pass_folder(st, plan.get("bars"), plan.get("bpm"))
    raise RuntimeError("no recording to compare")


def _cmp_worker_args(st, sub, source, trim):
    plan = _cmp_plan(st)
    argv = ["compare", "--job", _job_folder(st["job"])] + source + [
        "--out", sub["out"], "--status", sub["status"], "--trim", "%g" % trim]
    if plan.get("bpm"):
        argv += ["--bpm", "%g" % float(plan["bpm"])]
    argv += ["--vocals", "1" if st.get("vocals") else "0",
             "--drums", "1" if _component_installed("drumsep") else "0"]
    return argv


def _cmp_stage_of(words):
    words = str(words or "").lower()
    for key, stage in CMP_STAGE_WORDS:
        if key in words:
            return stage
    return "Comparing"


def _cmp_analyse(st):
    sub = st["sub"]
    if "handle" not in sub:
        if _separator_busy():
            st["stage"] = "Waiting for another separator job to finish"
            return False
        source, trim, folder = _cmp_source(st)
        sub.update(out=os.path.join(folder, "compare.json"), status=os.path.join(folder, "status.json"),
                   log=os.path.join(folder, "worker.log"))
        argv = _cmp_worker_args(st, sub, source, trim)
        _native().sep_prepare()
        sub["handle"] = _native().sep_spawn("worker", argv, sub["log"])
        st["stage"] = "Separating the recording"
        return False
    running, code = _poll_worker(sub["handle"])
    status = _read_status(sub["status"])
    if running == 1 and status.get("state") not in ("done", "failed"):
        st["stage"] = _cmp_stage_of(status.get("stage"))
        st["progress_in_phase"] = min(1.0, max(0.0, float(status.get("progress") or 0.0)))
        return False
    if status.get("state") != "done":
        error = status.get("error") or "the worker ended (exit code %d): %s" % (code, _log_tail(sub["log"]))
        raise RuntimeError("the comparison failed: %s" % error)
    try:
        doc = _read_json_file(sub["out"])
    except Exception:
        doc = None
    if not isinstance(doc, dict):
        raise RuntimeError("the comparison wrote no result")
    lufs = (doc.get("loudness") or {}).get("recreation_lufs")
    if isinstance(lufs, (int, float)) and lufs < CMP_SILENT_LUFS:
        raise RuntimeError("the recording is silent: check that the recreated parts reach the master (the PlivetFL "
                           "Mix bus fader, mutes, routing) and that playback is not muted")
    st["results"].append(_cmp_summary(doc, sub["out"], st.get("mode")))
    st["passes"] = int(st.get("passes") or 0) + 1
    st["render_pass"] = None
    return True


# --- balance phase -------------------------------------------------------------------------

def _cmp_balance(st):
    reason = _take_wait_reason()
    if reason:
        st["stage"] = reason
        return False
    _take_check_target(st.get("target"), "the open project is not the recreated one any more; the mix was not changed")
    results = st.get("results") or []
    if not results:
        raise RuntimeError("nothing to match: the comparison has no result")
    apply = globals().get("apply_balance")
    if not callable(apply):
        raise RuntimeError(CMP_NO_MATCH)
    st["stage"] = "Matching the mix"
    # A balance that comes in pieces runs one piece per step, its state in sub.
    start, step = getattr(apply, "by_steps", (None, None))
    sub = st.setdefault("sub", {})
    if start is None or "balance" not in sub:
        last = results[-1]
        try:
            doc = _read_json_file(last.get("file")) if last.get("file") else None
        except Exception:
            doc = None
        result = dict(doc, file=last.get("file")) if isinstance(doc, dict) else last
        if start is None:
            st["applied"] = apply(st["job"], result)
            return True
        sub["balance"] = start(st["job"], result)
        return False
    if not step(sub["balance"]):
        return False
    st["applied"] = sub["balance"]["applied"]
    return True


_CMP_PHASES = {"record": _cmp_record, "analyse": _cmp_analyse, "balance": _cmp_balance}


# --- the tool ------------------------------------------------------------------------------

def cmd_reference_compare(args):
    job = args.get("job")
    action = args.get("action") or ("start" if job else "status")
    if action not in CMP_ACTIONS:
        raise ValueError("action must be start, balance, status, cancel or undo")
    if action in ("start", "balance") and not job:
        raise ValueError("job is required (a reference job that was recreated in FL)")
    if action == "start":
        reply = reference_compare_start(job, apply=args.get("apply") is True, verify=args.get("verify"),
                                        render=args.get("render"), vocals=args.get("vocals") is True,
                                        mode=args.get("mode") or "quick")
    elif action == "balance":
        reply = reference_compare_start(job, apply=True, verify=args.get("verify"), balance_only=True,
                                        mode=args.get("mode") or "quick")
    elif action == "cancel":
        reply = reference_compare_cancel()
    elif action == "undo":
        undo = globals().get("undo_balance")
        if not callable(undo):
            raise RuntimeError(CMP_NO_MATCH)
        return undo(job or None)
    else:
        reply = compare_status(full=args.get("full") is True)
    if reply.get("state") == "running":
        _native_value("bg_start", None)
        reply["note"] = ("runs in the background (%s): call fl_reference_compare (action status) to follow it"
                         % CMP_HOW.get(_cmp().get("mode"), CMP_HOW["quick"]))
    return reply
