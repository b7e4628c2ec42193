
# ---------------------------------------------------------------------------
# The "separators" panel the Components and Recreate pages draw, and the
# window's "separators" command that acts on components and jobs. Rows are
# tab-separated; _cell keeps tabs and newlines inside a field from shifting
# the fields after it.

_NO_PROGRESS = "-1.000"
_STAGE_WORDS = (("gpu failed", "Separating stems on the CPU (slower)"), ("separating", "Separating stems"),
                ("drum kit", "Splitting the drum kit"), ("beats", "Finding the beats and downbeats"),
                ("drum samples", "Picking matching drum samples"), ("transcrib", "Writing MIDI notes"),
                ("analys", "Finding tempo, key, patterns and sections"), ("starting", "Starting"))
_STEM_SHORT = {"drums": "Drums", "bass": "Bass", "synths": "Synths", "kick": "kick", "snare": "snare",
               "toms": "toms", "hh": "hats", "ride": "ride", "crash": "crash"}
_RECIPE_READY = "recreate it in FL with your own sounds"
_PIPE_REFERENCE_ARGS = ("stems", "drums", "transcribe", "stem_pack")


def _capitalised(text):
    text = str(text or "")
    return text[:1].upper() + text[1:]


def _progress_cell(value):
    try:
        return "%.3f" % float(value)
    except (TypeError, ValueError):
        return _NO_PROGRESS


def _path_file_name(path):
    return re.split(r"[/\\]", str(path or ""))[-1]


# --- component rows ------------------------------------------------------------

def _component_tech(c, by_id):
    if c.get("installed"):
        tech = str(c.get("device") or "CPU").upper()
        return tech + (" · %s" % c["gpu"] if c.get("gpu") else "")
    need = c.get("needs")
    if need and not (by_id.get(need) or {}).get("installed"):
        return "Needs the %s" % _COMPONENT[need]["title"]
    return ""


def _component_row(c, by_id):
    task = c.get("task") or {}
    progress = _NO_PROGRESS
    if task.get("state") == "running":
        state = "installing" if task.get("action") == "install" else "removing"
        progress = _progress_cell(task.get("progress") or 0.0)
        text = _capitalised(task.get("stage") or "Starting")
    elif task.get("state") == "failed":
        state = "failed"
        text = "%s failed: %s" % ("Install" if task.get("action") == "install" else "Remove",
                                  _plain_error(task.get("error") or ""))
    elif c.get("installed"):
        state = "installed"
        text = task.get("warning") or c.get("update") or c["benefit"]
    else:
        state, text = "not_installed", c["benefit"]
    return ["component", c["id"], c["title"], state, text, progress, c["size"],
            _component_tech(c, by_id), ""]


# --- job rows ------------------------------------------------------------------

def _serum_words(serum):
    if not isinstance(serum, dict):
        return ""
    state, stage = serum.get("state"), serum.get("stage") or ""
    try:
        pct = "%.0f" % (100.0 * float(serum.get("progress") or 0.0))
    except (TypeError, ValueError):
        pct = "0"
    if state == "running":
        if serum.get("phase") == "improving":
            return "Improving the Serum sounds in the background (%s %%)" % pct
        if serum.get("phase") == "initial":
            return "Making the first Serum sounds"
        words = "Matching Serum sounds (%s %%): %s" % (pct, stage)
        return words[:-2] if words.endswith(": ") else words
    if state in ("done", "failed", "stopped"):
        return stage
    return ""


def _genre_name(job):
    gid = resolve_genre(((job.get("genre") or {}).get("matched")) or "")
    return genres()[gid].get("name") if gid else None


def _job_words(job):
    state = job.get("state")
    if state == "running":
        stage = str(job.get("stage") or "")
        low = stage.lower()
        for key, words in _STAGE_WORDS:
            if key in low:
                return words
        return _capitalised(stage)
    if state == "done":
        if job.get("kind") != "reference":
            return "Stems ready in the job folder"
        name = _genre_name(job)
        words = ("Recipe ready (%s): %s" % (name, _RECIPE_READY)) if name else "Recipe ready: " + _RECIPE_READY
        serum = _serum_words(job.get("serum"))
        return words + (". " + serum if serum else "")
    if state == "cancelled":
        return "Cancelled"
    return "Something went wrong: " + _plain_error(job.get("error") or "")


def _current_build():
    # The build state, read back from its file after a reload when the build carries that.
    reader = globals().get("_build")
    build = reader() if callable(reader) else globals().get("_BUILD")
    return build if isinstance(build, dict) and build.get("job") else None


def _current_compare():
    cmp = globals().get("_CMP")
    return cmp if isinstance(cmp, dict) and cmp.get("job") else None


def _build_fields(job):
    """(made, words, progress) of the Recreate build of a done job, or None."""
    build = _current_build()
    if job.get("state") != "done" or build is None or build.get("job") != job["job"]:
        return None
    state = build.get("state")
    if state == "running":
        return "building", build.get("stage") or "Recreating", _progress_cell(build.get("progress") or 0.0)
    if state == "done":
        n = len(build.get("warnings") or [])
        words = "Recreated in %s" % _path_file_name(build.get("target"))
        if n:
            words += " (%d note%s in Activity)" % (n, "" if n == 1 else "s")
        return "built", words, _NO_PROGRESS
    if state == "failed":
        return "build_failed", "Recreate stopped: " + str(build.get("error") or "unknown error"), _NO_PROGRESS
    return None


def stem_score_lines(scores):
    if not isinstance(scores, dict):
        return []
    lines = []
    for name, g in (scores.get("groups") or {}).items():
        if not isinstance(g, dict) or g.get("score") is None:
            continue
        line = "%s %.0f" % (_STEM_SHORT.get(name, name), float(g["score"]))
        if g.get("sound") is not None:
            line += " (sound %.0f %%)" % float(g["sound"])
        lines.append(line)
    parts = ["%s %.0f" % (_STEM_SHORT.get(name, name), float(p["score"]))
             for name, p in (scores.get("parts") or {}).items()
             if isinstance(p, dict) and p.get("score") is not None]
    if parts:
        lines.append("Drum parts: " + ", ".join(parts))
    return lines


def _compare_problems(result):
    problems = [str(p) for p in (result.get("problems") or [])][:3]
    checks = [c for c in (result.get("part_checks") or []) if isinstance(c, dict) and c.get("detail")]
    if checks and not any(c["detail"] in problems for c in checks):
        problems = problems[:2] + [checks[0]["detail"]]
    return "|".join(_capitalised(p.replace("|", "/")) for p in problems)


def _compare_fields(job, made):
    """Fields 10 to 15 of a job row."""
    if made != "built":
        return ["", "", _NO_PROGRESS, "", "", ""]
    build = _current_build() or {}
    matched = "matched" if build.get("job") == job["job"] and (build.get("balance") or {}).get("volumes") \
        else ""
    cmp = _current_compare()
    if cmp is None or cmp.get("job") != job["job"]:
        return ["", "", _NO_PROGRESS, "", matched, ""]
    results = [r for r in (cmp.get("results") or []) if isinstance(r, dict)]
    state, progress = cmp.get("state"), _NO_PROGRESS
    if state == "running":
        words, text, progress = "comparing", cmp.get("stage") or "Comparing", _progress_cell(cmp.get("progress"))
    elif state == "failed":
        words, text = "compare_failed", "Compare stopped: " + str(cmp.get("error") or "unknown error")
    elif state == "done":
        words, text = "compared", cmp.get("stage") or ""
    elif state == "cancelled" and results:
        words = "compared"
        text = "Match with the original: %.0f / 100" % float(results[-1].get("score") or 0)
    else:
        words, text = "", ""
    problems = stems = ""
    if state != "running" and results:
        problems = _compare_problems(results[-1])
        stems = "|".join(l.replace("|", "/") for l in stem_score_lines(results[-1].get("stem_scores")))
    return [words, text, progress, problems, matched, stems]


def _job_row(job):
    words = _job_words(job)
    progress = _progress_cell(job.get("progress")) if job.get("state") == "running" else _NO_PROGRESS
    build = _build_fields(job)
    made = ""
    if build is not None:
        made, words, built_progress = build
        if made == "building":
            progress = built_progress
    return ["job", job["job"], _path_file_name(job.get("input")), job.get("state"), words, progress,
            job.get("kind"), job.get("error") or job.get("folder") or "", job.get("input") or "",
            made] + _compare_fields(job, made)


def separators_rows(status):
    comps = status.get("components") or []
    by_id = {c["id"]: c for c in comps}
    rows = [_component_row(c, by_id) for c in comps] + [_job_row(j) for j in status.get("jobs") or []]
    return [[_cell(f) for f in row] for row in rows]


def publish_separators_panel(message=None):
    try:
        status = separators_status()
    except Exception as e:
        _log("separators status failed: %s" % e)
        status = {"components": [], "jobs": []}
    rows = separators_rows(status)
    build, cmp = _current_build(), _current_compare()
    if (build or {}).get("state") == "running" or (cmp or {}).get("state") == "running":
        _native_value("bg_start", None)
    _publish_quietly(lambda: _publish("separators", rows))
    if message:
        _publish_quietly(lambda: _set_msg("separators_msg", str(message).replace("\n", " ")))
    return rows


# --- the window's command ----------------------------------------------------------

def _later_handler(name, action):
    fn = globals().get(name)
    if fn is None:
        raise RuntimeError("%s is not available in this build yet" % action)
    return fn


def _job_song(args):
    try:
        return _base_name(_find_job(args.get("job")).get("input"))
    except Exception:
        return _base_name(args.get("job"))


def _compare_is_done_for(job):
    cmp = _current_compare()
    return bool(cmp and cmp.get("job") == job and cmp.get("results")
                and cmp.get("state") in ("done", "cancelled"))


def _pipe_reference(args):
    pack = args.get("stem_pack")
    what = ("the stems in %s" % _path_file_name(pack)) if pack else _path_file_name(args.get("path"))
    call = {"path": args.get("path")}
    call.update((k, args[k]) for k in _PIPE_REFERENCE_ARGS if args.get(k) is not None)
    result = cmd_reference_analyse(call)
    activity("Started recreating %s" % what)
    return result, "Analysing %s: this runs in the background" % what


def _pipe_action(action, args):
    """(result, message) of one window action."""
    job = args.get("job")
    if action == "reference":
        return _pipe_reference(args)
    if action == "separate":
        return (cmd_separate({"path": args.get("path"), "model": args.get("model")}),
                "Separating %s" % _path_file_name(args.get("path")))
    if action == "build":
        fn = _later_handler("reference_build_start", action)
        return (fn({"job": job, "save_first": args.get("save_first") is not False,
                    "synth_source": args.get("synth_source") or "serum"}),
                "Recreating %s in a new project" % _job_song(args))
    if action == "similar":
        fn = _later_handler("reference_build_start", action)
        reply = fn({"job": job, "save_first": args.get("save_first") is not False, "mode": "similar",
                    "seed": args.get("seed"), "variation": args.get("variation")})
        # Without a seed from the window the start chooses one: the message names that one.
        return reply, "Making a new track like %s (seed %s)" % (_job_song(args), reply.get("seed", args.get("seed")))
    if action == "build_cancel":
        return _later_handler("reference_build_cancel", action)(), "Stopped recreating"
    if action == "compare":
        return (_later_handler("reference_compare_start", action)(job=job),
                "Comparing with the original: PlivetFL plays a few bars of each part of the song and "
                "records them")
    if action == "match":
        fn = _later_handler("reference_compare_start", action)
        return fn(job=job, apply=True, balance_only=_compare_is_done_for(job)), "Matching the mix to the original"
    if action == "compare_cancel":
        return _later_handler("reference_compare_cancel", action)(), "Stopped comparing"
    if action == "match_undo":
        return _later_handler("undo_balance", action)(job or None), "Put the mix back as it was"
    if action == "delete":
        return (_later_handler("remove_job", action)(job, confirmed=args.get("confirmed") is True),
                "Removed the track (its files are in PlivetFL's removed folder)")
    result = cmd_separators(args)
    message = None
    if action in ("install", "remove"):
        title = _COMPONENT[args["component"]]["title"]
        message = ("Installing the %s" if action == "install" else "Removing the %s") % title
        activity(message)
    elif action == "cancel":
        message = "Cancelled"
    return result, message


def cmd_separators_pipe(args):
    args = {k: v for k, v in args.items() if k != "_no_steps"}
    action = args.get("action") or "status"
    try:
        result, message = _pipe_action(action, args)
    except Exception as e:
        message = _plain_error(e)
        _log("separators %s failed: %s" % (action, e))
        activity(message, ok=False)
        publish_separators_panel(message)
        _publish_quietly(lambda: _publish("separators_error", [[time.time_ns(), action, message]]))
        raise
    if message:
        _log("separators %s" % message)
    publish_separators_panel(message)
    return result
