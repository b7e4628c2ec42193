
# ---------------------------------------------------------------------------
# Stepping a build: one small step per background job on FL's main thread,
# paused while FL exports, records, loads or shows a dialog, retried while FL
# says it is not ready, and the project-level steps (the new project, tempo,
# inserts, markers, the original for comparison, save and finish).

_BUILD_LOAD_PAUSE = 4.0
_ERROR_PREFIX = re.compile(r"^(?:[A-Za-z_][A-Za-z0-9_.]*(?:Error|Exception)): ")
_FREE_SLOTS = 10


def _build_wait_reason():
    if _offline_render():
        return "Waiting: FL is exporting"
    if transport.isRecording():
        return "Waiting: FL is recording"
    if time.monotonic() - _LOADED_AT < _BUILD_LOAD_PAUSE:
        return "Waiting: FL is loading the project"
    dialog = _open_dialog()
    if dialog:
        return "Waiting: answer FL's dialog (%s)" % str(dialog).split("\n")[0][:60]
    if transport.isPlaying():
        transport.stop()
    return ""


def _short_error(e):
    text = str(e).strip().split("\n")[0] or type(e).__name__
    text = _ERROR_PREFIX.sub("", text)
    return (text[:1].upper() + text[1:])[:160]


def _is_retry(e):
    text = ("%s: %s" % (type(e).__name__, e)).lower()
    return any(w in text for w in _RETRY_WORDS)


def _same_file(a, b):
    return bool(a) and bool(b) and _path_key(os.path.abspath(a)) == _path_key(os.path.abspath(b))


def _check_open_is_target(st):
    """The steps change only the project the build made (or the one it builds in)."""
    want = st.get("original") if st.get("in_place") else st.get("target")
    path = _native_value("project_path", "") or ""
    if st.get("in_place") and not want:
        if not path:
            return
    elif _same_file(path, want):
        return
    raise RuntimeError("the open project is not the new copy any more (%s); nothing more was changed"
                       % (os.path.basename(path) or "untitled"))


def _progress(st, finished):
    steps = max(1, int(st.get("steps") or 1))
    done = st["step"] + (0.0 if finished else 0.5)
    return min(0.99, done / steps)


def build_step():
    st = _build()
    if st.get("state") != "running":
        return {"more": False}
    reason = _build_wait_reason()
    if reason:
        st["stage"] = reason
        _save_build()
        return {"more": True, "wait_ms": _BUILD_WAIT_MS}
    try:
        finished = _do_build_step(st)
        st["tries"] = 0
    except Exception as e:
        if _is_retry(e) and st.get("tries", 0) < _BUILD_RETRIES:
            st["tries"] = st.get("tries", 0) + 1
            (st.get("sub") or {}).pop("step_state", None)
            _save_build()
            return {"more": True, "wait_ms": _BUILD_WAIT_MS}
        _fail_build(st, e)
        finished = False
    if st.get("state") == "running":
        if finished:
            st["step"] += 1
            st["sub"] = {}
        st["progress"] = _progress(st, finished)
        if st["step"] >= st["steps"]:
            _finish_build(st)
    _save_build()
    if st.get("state") != "running":
        _publish_build_panel()
        return {"more": False}
    return {"more": True, "wait_ms": 15}


def _fail_build(st, e):
    error = _short_error(e)
    _stop_build_worker(st)
    st.update(state="failed", error=error, stage="Stopped")
    _log("build failed: " + error)
    activity("Could not finish recreating %s (%s)" % (st.get("song"), error), ok=False)


def _after_build_hooks(st):
    """What runs after a build: the sound upgrade and the verify, when this
    build carries them."""
    for name in ("start_sound_upgrade", "start_verify_after_build"):
        fn = globals().get(name)
        if callable(fn):
            try:
                fn(st)
            except Exception as e:
                _build_warn("%s did not start (%s)" % (name.replace("_", " ")[6:], e))


def _finish_build(st):
    name = os.path.basename(st.get("target") or "")
    st.update(state="done", progress=1.0, stage="Recreated in " + name)
    activity("Recreated %s in %s" % (st.get("song"), name))
    _log("build done: %s; warnings: %s" % (st.get("target"), "; ".join(st.get("warnings") or [])))
    _after_build_hooks(st)
    gate = st.get("gate") or {}
    if gate and not gate.get("pass", True):
        failing = gate.get("failing") or []
        error = "timing gate failed in %d blocks: %s" % (len(failing), "; ".join(failing[:3]))
        if gate.get("bars"):
            error += " | per bar: " + "; ".join(gate["bars"])
        st.update(state="failed", error=error, stage="Recreated in %s, but the timing gate failed" % name)
        activity("The recreation's notes are not on the original's onsets: " + "; ".join(failing[:2]), ok=False)


def _do_build_step(st):
    plan = _build_plan(st)
    step = plan["steps"][st["step"]]
    op = step.get("op")
    if op not in ("slices", "prepare"):
        _check_open_is_target(st)
    fn = _build_op(op)
    if fn is None:
        raise RuntimeError("unknown build step %s" % op)
    st.setdefault("sub", {})
    return bool(fn(plan, step, st))


def _build_op(op):
    """The body of a step: the project-level ones here, the parts' placing
    (PLACE_STEPS) and the space and ear candy steps, each (plan, step, state)
    -> True when the step is done."""
    fn = _BUILD_OPS.get(op) or (globals().get("PLACE_STEPS") or {}).get(op) or globals().get(_OP_NAMES.get(op, ""))
    return fn if callable(fn) else None


# --- the new project ---------------------------------------------------------------

def _poll_save(sub, failed):
    """Asks FL to save once, then polls; True once saved. FL takes one save
    at a time: a save still pending (one a cancelled build or a tool asked
    for) is waited for before this one is asked."""
    native = _native()
    if not sub.get("asked"):
        if native.project_save_status()[0] == "pending":
            return False
        native.project_save()
        sub["asked"] = True
        return False
    state, msg = native.project_save_status()
    if state == "pending":
        return False
    sub.pop("asked", None)
    if state != "saved":
        failed(msg)
    return True


def _step_prepare(plan, step, st):
    sub = st["sub"]
    phase = sub.get("phase")
    if phase is None:
        phase = "strip" if st.get("in_place") else (
            "save" if st.get("save_first") and general.getChangedFlag() else "copy")
        sub["phase"] = phase
    if phase == "save":
        st["stage"] = "Saving your project"

        def failed(msg):
            raise RuntimeError("saving your project failed: %s" % msg)
        if _poll_save(sub, failed):
            sub["phase"] = "copy"
        return False
    if phase == "copy":
        st["stage"] = "Making the new project"
        if not os.path.exists(st["target"]):
            copy = _native_fn("copy_project_file")
            if copy is None:
                raise RuntimeError("this PlivetFL MCP Bridge build cannot create a project file: update the plugin")
            left = copy(st["original"], st["target"], 2)
            if left:
                _log("build: %d playlist markers of the copied project left out" % left)
        sub.update(phase="open", copied_at=time.time())
        return False
    if phase == "open":
        st["stage"] = "Opening the new project"
        if _same_file(_native_value("project_path", ""), st["target"]):
            sub["phase"] = "strip"
            return False
        if time.time() - sub.get("copied_at", time.time()) > _BUILD_OPEN_TIMEOUT:
            raise RuntimeError("FL did not open the new project %s" % os.path.basename(st["target"]))
        if not sub.get("open_asked"):
            sub["open_asked"] = True
            _save_build()
            _native().project_open(st["target"])
        return False
    _strip_project(st)
    return True


def _strip_project(st):
    # Checked right before emptying, on every try: only the build's own copy
    # (or the project it builds in) is ever emptied.
    _check_open_is_target(st)
    st["stage"] = "Emptying the new project"
    native = _native()
    _native_value("channel_filter_all", None)
    general.saveUndo("PlivetFL new project", 0)
    for i in range(channels.channelCount(True) - 1, -1, -1):
        try:
            native.channel_remove(i)
        except Exception as e:
            _log("build: channel %d not removed (%s)" % (i, e))
    for i in range(len(native.playlist_list()) - 1, -1, -1):
        native.playlist_remove(i)
    _native_value("playlist_refresh", None)
    left = channels.channelCount(True)
    if left:
        _build_warn("%d channel(s) of the copied project could not be removed" % left)
    for i in range(1, mixer.trackCount() - 1):
        if not mixer.getTrackName(i).startswith("Insert"):
            mixer.setTrackName(i, "")
    patterns.jumpToPattern(1)
    st["patterns"] = []


def _fl_midi():
    import midi
    return midi


def _step_tempo(plan, step, st):
    bpm = plan.get("start_bpm") or plan.get("bpm") or 120.0
    st["stage"] = "Setting the tempo"
    try:
        m = _fl_midi()
        general.processRECEvent(m.REC_Tempo, int(round(float(bpm) * 1000)), m.REC_Control)
    except Exception as e:
        _build_warn("could not set the tempo (%s); set %s BPM" % (e, bpm))
    if plan.get("meter") and plan["meter"] != "4/4":
        _build_warn("the original is in %s: set FL's time signature to it by hand (FL's scripting cannot); "
                    "the notes are on the right beats either way" % plan["meter"])
    if plan.get("tempo_map") and any(p.get("kind") == "stem" for p in plan.get("parts") or []):
        _build_warn("the stem loops are cut at one tempo: in the parts with another tempo they drift "
                    "(use the Serum parts there)")
    return True


def _free_track(plan):
    tracks = [s.get("track") or 0 for s in plan.get("steps") or []]
    return max([len(plan.get("parts") or []) + 2] + tracks) + 1


def _tempo_text(segments):
    out = []
    for s in segments:
        text = "bar %d %s" % (s["start_bar"], s["bpm"])
        if s.get("end_bpm") not in (None, s["bpm"]):
            text += "->%s" % s["end_bpm"]
        out.append(text + " BPM")
    return "; ".join(out)


def _step_tempo_map(plan, step, st):
    st["stage"] = "Automating the tempo"
    segments = plan.get("tempo_map") or []
    try:
        points, length, clamped = tempo_automation_points(segments)
        if clamped:
            _build_warn("tempo %s BPM is outside the tempo automation range 60-180: widen the clip's min/max "
                        "and check it" % ", ".join("%g" % t for t in clamped))
        native = _native()
        base = native.automation_create(_fl_midi().REC_Tempo)
        native.automation_points(base, points)
        track = _free_track(plan)
        native.playlist_add(base >> 16, 0, max(1, int(round(length * PPQ))), track)
        native.playlist_refresh()
        _name_playlist_track(track, "Tempo", "tempo")
    except Exception as e:
        _build_warn("tempo changes not automated (%s): set them by hand: %s" % (e, _tempo_text(segments)))
    return True


def _rgb(color):
    if isinstance(color, str) and color.startswith("#"):
        return int(color[1:], 16)
    return int(color) if isinstance(color, int) else None


def _insert_has_plugin(track):
    return any(plugins.isValid(track, s) for s in range(_FREE_SLOTS))


def _free_inserts(count, taken=()):
    out = []
    for i in range(1, mixer.trackCount() - 1):
        if len(out) == count:
            break
        if i in taken or _insert_has_plugin(i) or mixer.getTrackName(i).endswith("(layers)"):
            continue
        out.append(i)
    while len(out) < count:
        add = _native_fn("mixer_add_track")
        if add is None:
            raise RuntimeError("not enough free mixer inserts (this PlivetFL MCP Bridge build cannot add more)")
        out.append(add())
    return out


def _route_only(src, dst):
    for other in range(mixer.trackCount() - 1):
        if other != dst and mixer.getRouteSendActive(src, other):
            mixer.setRouteTo(src, other, False)
    mixer.setRouteTo(src, dst, True)


def _step_inserts(plan, step, st):
    st["stage"] = "Setting up the mixer"
    parts = plan.get("parts") or []
    groups = []
    for p in parts:
        g = (p.get("sound_layer") or {}).get("group")
        if g and g not in groups:
            groups.append(g)
    free = _free_inserts(len(parts) + 1 + len(groups))
    inserts, bus = free[:len(parts)], free[len(parts)]
    st["inserts"], st["bus"] = inserts, bus
    st["group_buses"] = dict(zip(groups, free[len(parts) + 1:]))
    mixer.setTrackName(bus, "PlivetFL Mix")
    for t in free:
        _set_fader_db(t, 0.0)
    try:
        for g, t in st["group_buses"].items():
            mixer.setTrackName(t, "%s (layers)" % g)
            _route_only(t, bus)
        for k, p in enumerate(parts):
            mixer.setTrackName(inserts[k], p.get("name") or "Part %d" % (k + 1))
            g = (p.get("sound_layer") or {}).get("group")
            _route_only(inserts[k], st["group_buses"].get(g, bus))
        _route_only(bus, 0)
    except Exception as e:
        _build_warn("the parts could not be routed to the PlivetFL Mix bus (%s)" % e)
    for k, p in enumerate(parts):
        _name_playlist_track(k + 1, p.get("name") or "Part %d" % (k + 1), "build")
        rgb = _rgb(p.get("color"))
        if rgb is not None:
            mixer.setTrackColor(inserts[k], rgb)
            playlist.setTrackColor(k + 1, rgb)
        g = (p.get("sound_layer") or {}).get("group")
        if g and _rgb(p.get("bus_color")) is not None:
            mixer.setTrackColor(st["group_buses"][g], _rgb(p["bus_color"]))
    _routing_changed()
    return True


def _routing_changed():
    """Tells FL the routing changed, so its mixer and the audio follow."""
    try:
        mixer.afterRoutingChanged()
    except Exception as e:
        _log("build: routing refresh failed (%s)" % e)


def _step_markers(plan, step, st):
    st["stage"] = "Marking the sections"
    first = arrangement.getMarkerName(0) if hasattr(arrangement, "getMarkerName") else ""
    if first:
        _build_warn("this project already had playlist markers (%s, ...): delete the old ones (right-click a "
                    "marker > Delete) so only the song's sections stay" % first)
    ppq = general.getRecPPQ()
    for bar, name in st.get("markers") or []:
        try:
            arrangement.addAutoTimeMarker((bar - 1) * 4 * ppq, name)
        except Exception as e:
            _build_warn("the section markers could not be added (%s)" % e)
            break
    return True


def _reference_audio(folder, song_input):
    mix = os.path.join(folder, "mix.wav")
    if os.path.isfile(mix):
        return mix
    if str(song_input).lower().endswith(".wav"):
        return song_input
    if song_input:
        _build_warn("the original song is not on its own track: analyse the track again to get its WAV")
    return None


def _place_muted(path, name, track, bpm, skip_seconds=0.0):
    """An audio clip of path from bar 1 on track (skipping skip_seconds of
    it), muted, the track named name."""
    sample = _build_audio(path)
    got = cmd_load_sample({"sample": sample, "kind": "audio_clip", "name": name})
    ticks = _seconds_ticks(max(0.0, got["seconds"] - skip_seconds), bpm)
    clip = _audio_clip(got["channel"], sample, track, 0.0, skip_seconds, ticks, bpm)
    cmd_playlist_add_many({"clips": [clip], "choke": False})
    _name_playlist_track(track, name, "reference")
    playlist.muteTrack(track, 1)
    return got["channel"]


def _step_reference(plan, step, st):
    st["stage"] = "Adding the original for comparison"
    sub, folder = st["sub"], _job_folder(st["job"])
    track = len(plan.get("parts") or []) + 2
    if not sub.get("reference"):
        info = _reference_job(st["job"])
        path = _reference_audio(folder, info.get("input"))
        sub["reference"] = True
        if path:
            try:
                _place_muted(path, "Original (reference)", track, plan.get("bpm") or 120.0,
                             plan.get("offset_seconds") or 0.0)
            except Exception as e:
                _build_warn("the original song could not be added for comparison (%s)" % e)
        return False
    originals = pack_originals(_job_recipe(_reference_job(st["job"])))
    done, failed = sub.setdefault("originals", 0), []
    for k in range(done, len(originals)):
        name, wav = originals[k]
        try:
            _place_muted(wav, name, track + 1 + k, plan.get("bpm") or 120.0)
            playlist.setTrackColor(track + 1 + k, ORIGINALS_COLOR)
        except Exception as e:
            failed.append("%s (%s)" % (os.path.basename(str(wav)), e))
        sub["originals"] = k + 1
    if failed:
        _build_warn("these stem pack files are not on a reference track: " + "; ".join(failed))
    return True


def _leftover_channels(st):
    made = set()
    for info in (st.get("parts") or {}).values():
        for key in ("channel",):
            if info.get(key) is not None:
                made.add(info[key])
        made.update(info.get("channels") or [])
    for i in range(channels.channelCount(True) - 1, -1, -1):
        if channels.channelCount(True) <= 1:
            break
        name = channels.getChannelName(i, True)
        if i not in made and name in ("Sampler", "Audio Clip", ""):
            try:
                _native().channel_remove(i)
            except Exception as e:
                _log("build: leftover channel %d not removed (%s)" % (i, e))


def _step_save(plan, step, st):
    st["stage"] = "Saving the new project"
    sub = st["sub"]
    if not sub.get("cleaned"):
        _leftover_channels(st)
        made = set(st.get("patterns") or [])
        for n in range(1, patterns.patternCount() + 1):
            if n not in made and not patterns.getPatternName(n).startswith("Pattern "):
                patterns.setPatternName(n, "")
        sub["cleaned"] = True

    def failed(msg):
        _build_warn("saving the new project failed (%s); save it yourself" % msg)
    return _poll_save(sub, failed)


def _step_finish(plan, step, st):
    st["stage"] = "Finishing"
    _leftover_channels(st)
    bus = st.get("bus")
    if bus is not None and _fader_db(bus) < -60.0:
        mixer.setTrackVolume(bus, FADER_UNITY)
        _log("build: the PlivetFL Mix bus was silent; set to 0 dB")
    return True


def _step_vocal_mix(plan, step, st):
    fn = globals().get("build_vocal_mix")
    if callable(fn):
        return fn(plan, step, st)
    _build_warn("the vocal mix is not in this build yet: the original vocals play at their own level")
    return True


_BUILD_OPS = {"prepare": _step_prepare, "tempo": _step_tempo, "tempo_map": _step_tempo_map,
              "inserts": _step_inserts, "markers": _step_markers, "reference": _step_reference,
              "save": _step_save, "finish": _step_finish, "vocal_mix": _step_vocal_mix}
# The steps of the parts, ear candy and space are looked up by name when they
# run, so each line can land on its own: op -> function name.
_OP_NAMES = {"slices": "_slices_step", "candy": "_build_candy", "candy_auto": "_candy_auto",
             "space": "_build_space_step"}


# --- the background dispatcher --------------------------------------------------------

def _pending_after_build():
    for name in ("verify_pending", "sound_upgrade_pending"):
        fn = globals().get(name)
        if callable(fn) and fn():
            return True
    return False


_BG_JOBS = ("compare_step", "sound_check_step", "verify_step", "sound_upgrade_step")


def cmd_bg_step(args):
    _fl_busy_note()
    if build_running():
        reply = build_step()
        if not reply.get("more") and _pending_after_build():
            return {"more": True, "wait_ms": 500}
        return reply
    for name in _BG_JOBS:
        fn = globals().get(name)
        if callable(fn):
            reply = fn()
            if reply:
                return reply
    fn = globals().get("vocals_step")
    if callable(fn):
        return fn() or {"more": False}
    return {"more": False}
