
# ---------------------------------------------------------------------------
# Starting a build: the request's checks in order, the plan, the timing gate
# and grid check of the analysis, and the state the steps then work through.

_GATE_NAMES = {"hh": "Hats", "bass": "Bass", "other": "Synth", "kick": "Kick", "snare": "Snare",
               "toms": "Toms", "clap": "Clap", "perc": "Percussion", "oh": "Open hats", "ride": "Ride",
               "crash": "Crash"}
_BAR_RUNS_MAX = 12


def bar_ranges(bars):
    """Bar numbers as "9-12, 57, 60-61", at most 12 runs, then ", ..."."""
    runs = []
    for b in sorted(set(int(x) for x in bars)):
        if runs and b == runs[-1][1] + 1:
            runs[-1][1] = b
        else:
            runs.append([b, b])
    text = ", ".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in runs[:_BAR_RUNS_MAX])
    return text + (", ..." if len(runs) > _BAR_RUNS_MAX else "")


def _gate_name(key):
    return _GATE_NAMES.get(key, str(key)[:1].upper() + str(key)[1:])


def _rows_in_sections(rows, sections):
    if sections is None:
        return rows
    spans = [(s["start_bar"], s["start_bar"] + s["bars"] - 1) for s in sections]
    out = []
    for r in rows:
        try:
            a, _, b = str(r.get("bars")).partition("-")
            a, b = int(a), int(b or a)
        except ValueError:
            continue
        if any(a <= hi and b >= lo for lo, hi in spans):
            out.append(r)
    return out


def _gate_keys(plan):
    """(alignment key, sections or None) of the drum and non-sine synth parts."""
    keys = []
    for p in plan.get("parts") or []:
        if p.get("kind") == "drum":
            keys.append((p.get("audio_part") or p.get("part"), None))
        elif p.get("kind") == "synth" and not p.get("sine"):
            keys.append((p.get("stem"), p.get("sections") or []))
    return keys


def gate_table(recipe, plan):
    alignment = recipe.get("alignment") or {}
    lines, failing, bar_lines, seen = [], [], [], set()
    for key, sections in _gate_keys(plan):
        entry = alignment.get(key)
        if key in seen or not isinstance(entry, dict):
            continue
        seen.add(key)
        name = _gate_name(key)
        for r in _rows_in_sections(entry.get("gate") or [], sections):
            line = "%s %s: %d %% on onsets, %d %% of onsets (%s placed / %s onsets)" % (
                name, r.get("bars"), round(100 * (r.get("precision") or 0)), round(100 * (r.get("recall") or 0)),
                r.get("placed"), r.get("onsets"))
            if r.get("ok") is True:
                line += " ok"
            elif r.get("ok") is False:
                line += " FAIL"
                failing.append(line)
            lines.append(line)
        gb = entry.get("gate_bars") or {}
        if gb.get("failing"):
            bar_lines.append("%s: %d of %s bars off (bars %s), median %s ms" % (
                name, len(gb["failing"]), gb.get("judged"), bar_ranges(gb["failing"]), gb.get("median_ms")))
    return {"lines": lines, "failing": failing, "bars": bar_lines, "pass": not failing}


def alignment_lines(recipe):
    lines = []
    for key, entry in sorted((recipe.get("alignment") or {}).items()):
        summary = (entry or {}).get("summary") if isinstance(entry, dict) else None
        if not summary:
            continue
        err = summary.get("median_abs_err_ms")
        missing, extra = summary.get("missing") or 0, summary.get("extra") or 0
        line = "%s: %s ms, %d missing, %d extra" % (_gate_name(key), "-" if err is None else "%.1f" % err,
                                                    missing, extra)
        off = (err is not None and err > ALIGN_OK_MS) or missing or extra
        if off:
            line += ", %d bars off" % len(summary.get("bars_off") or [])
        lines.append({"text": line, "ok": not off})
    return lines


# --- the job --------------------------------------------------------------------

def _reference_job(job):
    """{folder, kind, state, result, input} of a separator job from its folder."""
    folder = _job_folder(job)
    record = _read_json_file(os.path.join(folder, "job.json")) or {}
    status = _read_json_file(record.get("status") or os.path.join(folder, "status.json")) or {}
    return {"folder": folder, "kind": record.get("kind"), "state": status.get("state"),
            "result": status.get("result") or {}, "input": record.get("input") or ""}


def _job_recipe(info):
    if info["kind"] != "reference" or info["state"] != "done":
        raise ValueError("that job is not a finished reference analysis")
    path = (info["result"] or {}).get("recipe") or os.path.join(info["folder"], "recipe.json")
    try:
        recipe = _read_json_file(path)
    except ValueError:
        recipe = None
    if not isinstance(recipe, dict):
        raise ValueError("the job has no recipe.json; analyse the track again")
    return recipe


def _component_installed(name):
    fn = globals().get("component_installed")
    if callable(fn):
        return bool(fn(name))
    try:
        doc = _read_json_file(_user_dir("separators", "components.json")) or {}
    except ValueError:
        return False
    return name in doc


def _running_song(name):
    fn, state = globals().get(name + "_running"), globals().get({"verify": "_VFY", "compare": "_CMP",
                                                                  "sound_check": "_SND"}[name])
    if callable(fn) and fn():
        return (state or {}).get("song") or "a track"
    return None


def _choose(value, allowed, what):
    if value not in allowed:
        raise ValueError("%s must be one of %s" % (what, list(allowed)))
    return value


def _verify_mode(verify):
    if verify is None:
        return None
    mode = "normal" if verify is True else "off" if verify is False else str(verify).lower()
    return _choose(mode, ("normal", "quick", "off"), "verify")


def _start_refusals(mode, verify):
    _choose(mode, BUILD_MODES, "mode")
    st = _build()
    if st.get("state") == "running":
        raise RuntimeError("already recreating %s: wait for it or cancel it" % st.get("song"))
    song = _running_song("verify")
    if song:
        raise RuntimeError("verifying %s: wait for it or cancel it" % song)
    verify = _verify_mode(verify)
    song = _running_song("compare")
    if song:
        raise RuntimeError("comparing %s with the original: wait for it or cancel it" % song)
    if _running_song("sound_check"):
        raise RuntimeError("the Serum sounds are being checked: wait for it or cancel it")
    return verify


def _job_vocals(folder, vocals):
    stems = os.path.join(folder, "stems")
    if not vocals or not os.path.isfile(os.path.join(stems, "vocals.wav")):
        return False
    split = all(os.path.isfile(os.path.join(stems, n)) for n in ("vocals_lead.wav", "vocals_backing.wav"))
    return "split" if split else True


def _dry_stems(folder):
    files = _native_value("list_files", [], os.path.join(folder, "stems", "dry"), ".wav") or []
    return sorted(os.path.splitext(os.path.basename(f))[0] for f in files)


def _check_stem_parts(plan, folder):
    stems = [p.get("stem") for p in plan["parts"] if p.get("kind") == "stem"]
    missing = [s for s in stems if not os.path.isfile(os.path.join(folder, "stems", "%s.wav" % s))]
    if missing:
        raise RuntimeError("the job's %s stem is missing (stems folder): analyse the track again, or use "
                           "synth_source='serum'" % ", ".join(missing))
    if stems and not _component_installed("demucs"):
        raise RuntimeError("cutting loops from the stems needs the Demucs stem separator (its Python): "
                           "install it, or use synth_source='serum'")


def _open_project():
    path = _native_value("project_path", "") or ""
    untitled = not path or os.path.basename(path).lower().startswith("untitled")
    return path, untitled


def _start_warnings(plan, recipe, gate, alignment):
    warns = []
    if plan.get("stem_for_sound"):
        warns.append("the Serum match stayed far from the original, the original stem plays instead: "
                     + ", ".join(plan["stem_for_sound"]))
    if plan.get("stem_for_timing"):
        warns.append("notes not on the original's onsets, the original stem plays instead: "
                     + ", ".join(plan["stem_for_timing"]))
    off = [a["text"] for a in alignment if not a["ok"]]
    if off:
        warns.append("grid check: " + "; ".join(off[:4]))
    left = [r for r in plan.get("pack_coverage") or [] if r.get("why")]
    if left:
        warns.append("not recreated from the stem pack: "
                     + "; ".join("%s (%s)" % (r.get("file"), r["why"]) for r in left))
    missing = old_analysis(recipe)
    if missing:
        warns.append("this track was analysed by an older PlivetFL (no %s): analyse it again for a "
                     "closer recreation" % ", ".join(missing))
    return warns


def _plan_for_job(args, info, recipe):
    """(plan, the recipe it builds): the reference's own, or in Similar mode the new song's."""
    if (args.get("mode") or "recreate") == "similar":
        return _similar_plan_for_job(args, recipe)
    folder = info["folder"]
    return reference_build_plan(
        recipe, genre=args.get("genre"), vocals=_job_vocals(folder, args.get("vocals", True) is not False),
        synth_source=args.get("synth_source") or "serum", drum_source=args.get("drum_source") or "original",
        stem_audio=args.get("stem_audio") or "wet", dry_stems=_dry_stems(folder),
        timing=args.get("timing") or "grid", velocity=args.get("velocity", True) is not False,
        bass_sound=job_bass_sound(folder), ear_candy=args.get("ear_candy"),
        sound_matches=job_sound_matches(folder), stem_fallback=bool(args.get("stem_fallback")),
        sound_layers=job_sound_layers(folder)), recipe


def _checked_job(args):
    """The job, its recipe and plan after every check that needs no FL change."""
    job = args.get("job")
    info = _reference_job(job)
    recipe = _job_recipe(info)
    genre = args.get("genre")
    if genre is not None:
        _choose(genre, build_genre_names(), "genre")
    _choose(args.get("drum_source") or "original", DRUM_SOURCES, "drum_source")
    if _offline_render() or transport.isRecording():
        raise RuntimeError("FL is exporting or recording: try again when it is done")
    _choose(args.get("synth_source") or "serum", SYNTH_SOURCES, "synth_source")
    _choose(args.get("stem_audio") or "wet", STEM_AUDIOS, "stem_audio")
    plan, recipe = _plan_for_job(args, info, recipe)
    if not any(p.get("kind") != "vocals" for p in plan.get("parts") or []):
        raise RuntimeError("the recipe has no drums, bass or synth parts to build")
    _check_stem_parts(plan, info["folder"])
    return info, recipe, plan


def reference_build_start(args):
    mode = args.get("mode") or "recreate"
    verify = _start_refusals(mode, args.get("verify"))
    info, recipe, plan = _checked_job(args)
    job, folder = args["job"], info["folder"]
    similar = plan.get("mode") == "similar"
    if similar:
        _write_similar_files(folder, plan, recipe)
    _write_json_file(os.path.join(folder, "plan.json"), plan)
    original, in_place = _open_project()
    if in_place and not BUILD_IN_UNTITLED:
        raise RuntimeError("save this project once first (File > Save as, any name): Recreate then builds the "
                           "song into a new '<song> (PlivetFL).flp' next to it and saves it")
    song = os.path.basename(str(info["input"]).replace("\\", "/")) or str(job)
    save_first = args.get("save_first", True) is not False
    if not save_first and general.getChangedFlag():
        raise RuntimeError("the open project has unsaved changes: save it first (or start with save_first=true); "
                           "the new project is never made over unsaved work")
    target = original if in_place else _build_target(_similar_name(song) if similar else song, original,
                                                     args.get("name_suffix") or "")
    # The reference's onset checks judge its own notes: a new song has none of them.
    gate = {"lines": [], "failing": [], "bars": [], "pass": True} if similar else gate_table(recipe, plan)
    alignment = [] if similar else alignment_lines(recipe)
    _BUILD.clear()
    _BUILD.update(
        job=job, folder=folder, song=song, state="running", stage="Starting", progress=0.0, step=0, sub={},
        steps=len(plan["steps"]), original=original, in_place=in_place, target=target,
        audio_dir=_build_audio_dir(target), kept_audio={}, save_first=save_first and not in_place,
        started=time.time(), warnings=[], parts={}, inserts=[], bus=None, group_buses={}, patterns=[],
        tries=0, genre=plan.get("genre"), synth_source=plan.get("synth_source"), mode=mode, verify=verify,
        seed=(plan.get("similar") or {}).get("seed"), gate=gate, alignment=[a["text"] for a in alignment],
        sounds=[], space=None,
        saved_as=None, error=None, markers=section_markers(recipe), serum_wait_since=None, serum_wait_warned=False, upgrade=None)
    warnings = [_similar_warning(plan["similar"])] if similar else []
    for w in warnings + _start_warnings(plan, recipe, gate, alignment):
        if w:
            _build_warn(w)
    missing = old_analysis(recipe)
    if missing:
        activity(("This track was analysed by an older PlivetFL (no %s): analyse it again for a closer "
                  "recreation") % ", ".join(missing), ok=False)
    _save_build()
    _BUILD_PLAN[job] = plan
    if similar:
        activity("Making a new track like %s (seed %s, chords %s) in a new project"
                 % (song, plan["similar"].get("seed"), " - ".join(plan["similar"].get("progression") or [])))
    else:
        activity("Recreating %s in a new project" % song)
    _log("build: %s -> %s (%d steps, genre %s)" % (song, target, len(plan["steps"]), plan.get("genre")))
    text = globals().get("ear_candy_text")
    if callable(text) and plan.get("ear_candy"):
        _log("build: " + text(plan["ear_candy"]))
    try:
        _native().bg_start()
    except Exception as e:
        _log("build: background steps unavailable: %s" % e)
    return build_status()


def reference_build_preview(args):
    mode = args.get("mode") or "recreate"
    _choose(mode, BUILD_MODES, "mode")
    _, _, plan = _checked_job(args)
    parts = [{"name": p.get("name"), "kind": p.get("kind"), "hits": len(p.get("hits") or []),
              "notes": sum(len(s.get("notes") or []) for s in p.get("sections") or []) or len(p.get("notes") or []),
              "sections": len(p.get("sections") or [])} for p in plan["parts"]]
    reply = {"job": args.get("job"), "mode": mode, "bpm": plan.get("bpm"), "key": plan.get("key"),
             "genre": plan.get("genre"), "parts": parts, "steps": len(plan["steps"])}
    if mode == "similar":
        reply.update(similar_preview(plan))
    return reply


def cmd_reference_build(args):
    action = args.get("action") or ("start" if args.get("job") else "status")
    if action not in ("start", "preview", "status", "cancel"):
        raise ValueError("action must be start, preview, status or cancel")
    if action in ("start", "preview") and not args.get("job"):
        raise ValueError("job is required (a finished fl_reference_analyse job)")
    if "ear_candy" in args or action == "start":
        amount = globals().get("ear_candy_amount")
        if callable(amount):
            args = dict(args, ear_candy=amount(args.get("ear_candy"), args.get("mode") or "recreate"))
    if action == "preview":
        return reference_build_preview(args)
    if action == "start":
        reply = reference_build_start(args)
    elif action == "cancel":
        reply = reference_build_cancel()
    else:
        reply = build_status()
    if reply.get("state") == "running" or (reply.get("sound_upgrade") or {}).get("state") in (
            "waiting", "swapping", "saving"):
        _native_value("bg_start", None)
        reply["note"] = "runs in the background: call fl_reference_build (action status) to follow it"
    return reply


def remove_job(job, confirmed=False):
    if confirmed is not True:
        raise RuntimeError("a track is only removed with the Remove button in the plugin window (it asks first)")
    running = globals().get("sep_job_running")
    if callable(running) and running(job):
        raise RuntimeError("the job is still running: cancel it first")
    if build_running() and _build().get("job") == job:
        raise RuntimeError("this track is being recreated right now: cancel that first")
    if _running_song("compare") and (globals().get("_CMP") or {}).get("job") == job:
        raise RuntimeError("this track is being compared right now: cancel that first")
    folder = _job_folder(job)
    moved = _native().sep_trash_job(folder)
    (globals().get("_SEP_JOBS") or {}).pop(job, None)
    _BUILD_PLAN.pop(job, None)
    _log("separators: job %s removed by the user: %s moved to %s" % (job, folder, moved))
    return {"removed": job, "folder": folder, "moved_to": moved}
