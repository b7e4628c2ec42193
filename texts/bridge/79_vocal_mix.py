
# ---------------------------------------------------------------------------
# Vocal mix in FL: the plan's operations run one after another on the vocal
# inserts, their returns and the competing synths. Safe to run again: inserts
# are found by name, effects by the slots recorded in the claims file (or by
# plugin on the vocal mix's own inserts), automation clips by their names.

VOCAL_CLAIMS_FILE = "vocal_mix_state.json"
VOCAL_STAGE = "Mixing the vocals"
VOCAL_NOT_MEASURED = ("the vocals were placed without their mix (the track was analysed before PlivetFL measured "
                      "vocals): run fl_vocal_mix to measure and mix them, or analyse the track again")
VOCAL_NO_INSERT = ("no vocal insert in this project ('Lead vocals (original)', 'Backing vocals (original)' or "
                   "'Vocals (original)'): recreate the song with vocals, or name the inserts (inserts=[...])")
VOCAL_MEASURING_NOTE = ("the vocals are being measured from the stems (a few seconds to a minute): call "
                        "fl_vocal_mix again")
VOCAL_NO_WORKER = "failed: this PlivetFL MCP Bridge build cannot measure the vocals (update the plugin)"
_DEFAULT_INSERT = re.compile(r"^(Insert \d+)?$")
_VOCAL_RUN = {}


# --- the measurement and the plan's inputs -------------------------------------------

def read_vocal_mix(folder, recipe):
    """(measurement, where from): the job's "vocal_mix.json" when it has a lead,
    else the recipe's vocal_mix when it has one; (None, None) otherwise."""
    try:
        doc = _read_json_file(os.path.join(folder, VOCAL_MIX_FILE))
    except ValueError:
        doc = None
    if isinstance(doc, dict) and doc.get("lead"):
        return doc, VOCAL_MIX_FILE
    vm = (recipe or {}).get("vocal_mix")
    if isinstance(vm, dict) and vm.get("lead"):
        return vm, "recipe"
    return None, None


def _vocal_kind(name):
    return VOCAL_KINDS.get(name) or ("backing" if "backing" in str(name).lower() else "lead")


def _vm_picks():
    """The plugin picker's rows of the vocal roles; None when it cannot answer."""
    try:
        return {role: pick_info(role) for role in VOCAL_ROLES}
    except Exception as e:
        _log("vocal mix: no plugin picks (%s); FabFilter by what is installed" % e)
        return None


def _installed_fabfilter():
    try:
        names = [str(e.get("name") or "") for e in plugin_catalog() or []]
    except Exception:
        return ()
    wanted = [n for names_ in VOCAL_FF.values() for n in names_]
    return tuple(n for n in wanted if any(_vm_same_plugin(n, have) for have in names))


def _vm_min_track(plan):
    """The first playlist track after the build's own."""
    parts = len((plan or {}).get("parts") or [])
    steps = [int(s.get("track") or 0) for s in (plan or {}).get("steps") or [] if isinstance(s.get("track"), int)]
    return max([parts + 2] + steps) + 2


def _duck_parts(plan):
    """(plan part index, name) of the synths and stems that are not the bass."""
    out = []
    for i, p in enumerate((plan or {}).get("parts") or []):
        role = str(p.get("stem") or p.get("part") or "").lower()
        if p.get("kind") in ("synth", "stem") and not p.get("sine") and "bass" not in role:
            out.append((i, p.get("name")))
    return out


def vocal_mix_ops(plan):
    """Target, fx, mix, send and automation operations in that order; JSON."""
    ops = [{"op": "target", "key": k, "target": t} for k, t in plan["targets"].items()]
    ops += [{"op": "fx", "effect": e} for e in plan["effects"]]
    ops += [{"op": "mix", "mix": m} for m in plan["mix"]]
    ops += [{"op": "send", "send": s} for s in plan["sends"]]
    ops += [{"op": "auto", "auto": a} for a in plan["automation"]]
    return ops


# --- finding inserts, slots and parameters -----------------------------------------

def _vm_same_plugin(a, b):
    """Names of one plugin: equal, or one ending in the other without "fabfilter "."""
    x, y = str(a or "").strip().lower(), str(b or "").strip().lower()
    if not x or not y:
        return False
    if x == y:
        return True
    x, y = x.replace("fabfilter ", ""), y.replace("fabfilter ", "")
    return x.endswith(y) or y.endswith(x)


def _inserts_named(name):
    return [i for i in range(mixer.trackCount() - 1) if mixer.getTrackName(i) == name]


def _note_duplicates(name, ctx):
    n = len(_inserts_named(name))
    if n > 1:
        ctx["duplicates"][name] = n


def _vm_part_insert(name, ctx):
    """The insert a channel of that name plays into, else the first insert so named."""
    _note_duplicates(name, ctx)
    for ch in range(channels.channelCount(True)):
        if channels.getChannelName(ch, True) == name:
            track = channels.getTargetFxTrack(ch, True)
            if 0 < track < mixer.trackCount() - 1:
                return track
    named = _inserts_named(name)
    return named[0] if named else None


def _vm_return_insert(name, ctx):
    named = _inserts_named(name)
    _note_duplicates(name, ctx)
    if named:
        return named[0]
    used = set(ctx["tracks"].values()) | {ctx["bus"]} | set(ctx["taken"])
    for i in range(1, mixer.trackCount() - 1):
        if i not in used and not _insert_has_plugin(i) and _DEFAULT_INSERT.match(mixer.getTrackName(i) or ""):
            return i
    add = _native_fn("mixer_add_track")
    if add is None:
        raise RuntimeError("no free mixer insert (this PlivetFL MCP Bridge build cannot add more)")
    return add()


def _vm_bus(given):
    if given is not None:
        return given
    named = _inserts_named("PlivetFL Mix")
    return named[0] if named else 0


def _vm_slot(track, effect, ctx, own):
    """(slot, reused): the slot this role claimed before while it still holds the
    plugin; on the vocal mix's own inserts also an unclaimed slot holding it;
    else a new effect in the first free slot."""
    claims = ctx["claims"].setdefault(str(track), {})
    held = claims.get(effect["role"])
    if held and plugins.isValid(track, held[0]) and _vm_same_plugin(plugins.getPluginName(track, held[0]),
                                                                   effect["plugin"]):
        return held[0], True
    if own:
        taken = {c[0] for r, c in claims.items() if r != effect["role"]}
        for s in range(_FREE_SLOTS):
            if s not in taken and plugins.isValid(track, s) and \
                    _vm_same_plugin(plugins.getPluginName(track, s), effect["plugin"]):
                return s, True
    slot = _free_slot(track)
    _load_effect_safely(ctx["loads"].get(effect["plugin"]) or effect["load"], track, slot)
    return slot, False


def _vm_words_match(words, name):
    for w in words:
        if w.startswith("="):
            if name != w[1:]:
                return False
        elif w.startswith("!"):
            if w[1:] in name:
                return False
        elif w not in name:
            return False
    return True


def _vm_param(track, slot, find):
    """The first parameter whose lower-case name matches a word list, in list order."""
    names = [_p_name(p, track, slot).lower() for p in range(_p_count(track, slot))]
    for words in find:
        for p, n in enumerate(names):
            if _vm_words_match(words, n):
                return p
    return None


def _vm_apply_setting(track, slot, setting, label, warn):
    words = " ".join(setting["find"][0])
    p = _vm_param(track, slot, setting["find"])
    if p is None:
        warn("%s: no %s parameter, left as it is" % (label, words))
        return
    if "choice" in setting:
        if _space_choice(track, slot, lambda n, p=p, t=track, s=slot: n == _p_name(p, t, s).lower(),
                         setting["choice"]) is None:
            warn("%s: set %s to %s yourself" % (label, words, setting["choice"][0]))
        return
    before = _p_value(p, track, slot)
    shown_now = str(_p_text(p, track, slot)).lower()
    for unit, text in setting["targets"]:
        if unit and unit not in shown_now and not setting.get("label"):
            continue
        try:
            _, shown = _set_by_text(track, slot, p, text)
        except ValueError:
            shown = None
        if shown is not None and _same_text(shown, text):
            return
        _p_set(p, track, slot, before)
    want = setting["targets"][0][1] if setting["targets"] else "?"
    warn("%s: %s does not show %s; left as it is" % (label, words, want))


def _vm_text_values(track, slot, values, label, plugin, warn):
    """Values by display text for a plugin without the FabFilter queue."""
    names = {_fold(_p_name(p, track, slot)): p for p in range(_p_count(track, slot))}
    unknown, wrong = [], []
    for name, text in values.items():
        p = names.get(_fold(name))
        if p is None:
            unknown.append(name)
            continue
        try:
            _, shown = _set_by_text(track, slot, p, text)
        except ValueError:
            shown = None
        if shown is None or not _same_text(shown, text):
            wrong.append(name)
    if unknown:
        warn("%s %s: no parameter %s; left as it is" % (label, plugin, ", ".join(unknown)))
    if wrong:
        warn("%s %s: does not show %s as asked; check it" % (label, plugin, ", ".join(wrong[:6])))


# --- the operations ----------------------------------------------------------------

def _vm_label(op, ctx):
    key = (op.get("key") or (op.get("effect") or op.get("mix") or op.get("auto") or {}).get("target")
           or (op.get("send") or {}).get("from"))
    return (ctx["names"].get(key) or (op.get("target") or {}).get("name") or key or "vocal mix")


def _op_target(op, ctx, warn):
    key, t = op["key"], op["target"]
    ctx["names"][key] = t["name"]
    if key in ctx["tracks"]:
        return True
    if t["kind"] != "return":
        track = _vm_part_insert(t["name"], ctx)
        if track is None:
            warn("no insert called %s: left out" % t["name"])
            return True
        ctx["tracks"][key] = track
        return True
    track = _vm_return_insert(t["name"], ctx)
    ctx["tracks"][key] = track
    mixer.setTrackName(track, t["name"])
    _set_fader_db(track, 0.0)
    _route_only(track, ctx["bus"])
    return True


def _op_fx(op, ctx, warn):
    e = op["effect"]
    track = ctx["tracks"].get(e["target"])
    if track is None:
        return True
    label = ctx["names"].get(e["target"], e["target"])
    claim = "%s|%s" % (e["target"], e["role"])
    if claim not in ctx["slots"]:
        own = ctx["kinds"].get(e["target"]) in ("vocal", "return")
        slot, reused = _vm_slot(track, e, ctx, own)
        ctx["slots"][claim] = slot
        ctx["claims"][str(track)][e["role"]] = [slot, e["plugin"]]
        ctx["reused" if reused else "added"].append("%s: %s" % (label, e["plugin"]))
        if e.get("dry_off"):
            p = _vm_param(track, slot, [["=dry"], ["dry"]])
            if p is None:
                warn("%s: turn the dry signal of %s off yourself (it is a send)" % (label, e["plugin"]))
            else:
                _p_set(p, track, slot, 0.0)
        for setting in e.get("settings") or []:
            _vm_apply_setting(track, slot, setting, label, warn)
        if e.get("values"):
            if is_fabfilter_adapter(e.get("adapter")):
                ctx.setdefault("ff", []).append({"label": "%s %s" % (label, e["plugin"]), "track": track,
                                                 "slot": slot, "values": e["values"]})
            else:
                _vm_text_values(track, slot, e["values"], label, e["plugin"], warn)
    return _ff_queue_step(ctx, "ff", warn) if ctx.get("ff") else True


def _op_mix(op, ctx, warn):
    m = op["mix"]
    track = ctx["tracks"].get(m["target"])
    if track is None:
        return True
    mixer.setTrackPan(track, m["pan"])
    mixer.setTrackStereoSep(track, m["sep"])
    try:
        _set_fader_db(track, m["fader_db"])
    except Exception as e:
        warn("%s: fader not set to %s dB (%s)" % (_vm_label(op, ctx), m["fader_db"], _plain_error(e)))
    return True


def _op_send(op, ctx, warn):
    s = op["send"]
    src, dst = ctx["tracks"].get(s["from"]), ctx["tracks"].get(s["to"])
    if src is None or dst is None:
        return True
    _send_to(src, dst, s["db"])
    if not _has_send_levels():
        warn("this FL cannot set send levels from a script: the vocal sends are at 0 dB")
    return True


def _remove_automation_named(name):
    """Removes the automation channels of that name and their playlist clips."""
    doomed = [i for i in range(channels.channelCount(True)) if channels.getChannelType(i, True) == CT_AUTO_CLIP
              and channels.getChannelName(i, True) == name]
    if not doomed:
        return 0
    native = _native()
    clips = [c[0] for c in native.playlist_list() if _clip_entry(c).get("channel") in doomed]
    for index in sorted(clips, reverse=True):
        native.playlist_remove(index)
    for ch in sorted(doomed, reverse=True):
        native.channel_remove(ch)
    native.playlist_refresh()
    return len(doomed)


def _vm_playlist_track(name, min_track):
    """The playlist track named so, else the first default-named track after
    every track with clips and after min_track."""
    count = playlist.trackCount()
    for t in range(1, count + 1):
        if playlist.getTrackName(t) == name:
            return t
    used = max([_clip_entry(c)["track"] for c in _native().playlist_list()] or [0])
    for t in range(max(used + 1, min_track), count + 1):
        shown = playlist.getTrackName(t) or ""
        if not shown or shown.startswith("Track "):
            return t
    raise RuntimeError("no free playlist track for %s" % name)


def _auto_values(a, track, slot, p):
    """The clip's points as plugin values: dB gains by the parameter's own
    display, unit values as shares of its value now (unity)."""
    full = _p_value(p, track, slot)
    if a["kind"] == "unit":
        return [(beat, v * full) for beat, v in a["points"]]
    mapped = {}
    for _, db in a["points"]:
        if db not in mapped:
            mapped[db] = _gain_value(track, slot, p, full, db)
    return [(beat, mapped[db]) for beat, db in a["points"]]


def _op_auto(op, ctx, warn):
    a = op["auto"]
    _remove_automation_named(a["name"])
    if a.get("remove"):
        return True
    track = ctx["tracks"].get(a["target"])
    slot = ctx["slots"].get("%s|%s" % (a["target"], a["role"]))
    if track is None or slot is None:
        return True
    p = _vm_param(track, slot, a["param"])
    if p is None:
        warn("%s: no %s parameter for %s" % (_vm_label(op, ctx), " ".join(a["param"][0]), a["name"]))
        return True
    if a["role"] == "duck":
        _set_by_text(track, slot, p, "0.0 dB")
    made = automation_clip(track, slot, p, _auto_values(a, track, slot, p),
                           _vm_playlist_track(a["name"], ctx["min_track"]), a["name"])
    channels.setChannelName(made["automation_channel"], a["name"], True)
    ctx["automation"].append(a["name"])
    return True


_VM_OPS = {"target": _op_target, "fx": _op_fx, "mix": _op_mix, "send": _op_send, "auto": _op_auto}


# --- the run -----------------------------------------------------------------------

def _claims_project(project=None):
    return project or _native_value("project_path", "") or "untitled"


def _read_claims(project):
    try:
        doc = _read_json_file(_user_dir(VOCAL_CLAIMS_FILE)) or {}
    except ValueError:
        doc = {}
    return ((doc.get("projects") or {}).get(project) or {}) if isinstance(doc, dict) else {}


def _save_claims(project, claims):
    try:
        doc = _read_json_file(_user_dir(VOCAL_CLAIMS_FILE)) or {}
    except ValueError:
        doc = {}
    doc.setdefault("projects", {})[project] = claims
    _write_json_file(_user_dir(VOCAL_CLAIMS_FILE), doc)


def _pick_loads(picks):
    """What to load for each picked plugin: its plugin database entry."""
    return {r["plugin"]: r["load"] for r in (picks or {}).values() if r.get("plugin") and r.get("load")}


def vocal_mix_context(plan, tracks=None, bus=None, min_track=1, project=None, taken=(), loads=None):
    """The run's JSON record: cursor, inserts found (taken: inserts a return
    never takes), slots, claims and what it did."""
    project = _claims_project(project)
    return {"i": 0, "tracks": dict(tracks or {}), "taken": sorted(set(taken)), "slots": {}, "loads": loads or {},
            "claims": _read_claims(project), "project": project,
            "bus": _vm_bus(bus), "min_track": int(min_track), "added": [], "reused": [], "automation": [],
            "duplicates": {}, "warnings": [], "names": {k: t["name"] for k, t in plan["targets"].items()},
            "kinds": {k: t["kind"] for k, t in plan["targets"].items()}}


def run_vocal_mix(ops, ctx, warn):
    """Runs the operations from the cursor; True once every one has run."""
    while ctx["i"] < len(ops):
        op = ops[ctx["i"]]
        try:
            if not _VM_OPS[op["op"]](op, ctx, warn):
                return False
        except Exception as e:
            if any(w in str(e).lower() for w in _RETRY_WORDS):
                raise
            ctx.pop("ff", None)
            warn("%s: %s skipped (%s)" % (_vm_label(op, ctx), op["op"], _plain_error(e)))
        ctx["i"] += 1
    _routing_changed()
    _save_claims(ctx["project"], ctx["claims"])
    return True


def _ctx_warner(ctx):
    def warn(text):
        if text not in ctx["warnings"]:
            ctx["warnings"].append(text)
    return warn


def _duplicate_warning(dups):
    if not dups:
        return None
    return ("the mixer has inserts with the same name more than once (%s): earlier recreations left them; the "
            "vocal mix used the one the part's channel plays into"
            % ", ".join("'%s' x%d" % (n, c) for n, c in sorted(dups.items())))


# --- the build step ----------------------------------------------------------------

def build_vocal_mix(plan, step, st):
    """The build's "vocal_mix" step: the vocal parts' chain from the job's
    measurement on the build's own inserts; never waits for a measurement."""
    st["stage"] = VOCAL_STAGE
    sub = st["sub"]
    if "ops" not in sub:
        recipe = _read_json_file(os.path.join(st["folder"], "recipe.json")) if st.get("folder") else None
        vm, _ = read_vocal_mix(st.get("folder") or _job_folder(st.get("job")), recipe)
        if vm is None:
            _build_warn(VOCAL_NOT_MEASURED)
            return True
        inserts = st.get("inserts") or []
        parts = plan.get("parts") or []
        vocals = [(i, p["name"]) for i, p in enumerate(parts) if p.get("kind") == "vocals" and i < len(inserts)]
        ducks = [(i, n) for i, n in _duck_parts(plan) if i < len(inserts)]
        picks = _vm_picks()
        vm_plan = vocal_mix_plan(vm, [(n, _vocal_kind(n)) for _, n in vocals], space=(recipe or {}).get("space"),
                                 installed_ff=_installed_fabfilter(), cmp=None, duck_parts=[n for _, n in ducks],
                                 song_bars=plan.get("bars") or None, picks=picks)
        tracks = {"voc%d" % k: inserts[i] for k, (i, _) in enumerate(vocals)}
        tracks.update({"duck%d" % k: inserts[i] for k, (i, _) in enumerate(ducks)})
        sub["ops"] = vocal_mix_ops(vm_plan)
        space = st.get("space") or {}
        taken = list(inserts) + list((st.get("group_buses") or {}).values()) + \
            [r["insert"] for r in (space.get("returns") or {}).values() if isinstance(r, dict)]
        sub["ctx"] = vocal_mix_context(vm_plan, tracks, st.get("bus"), _vm_min_track(plan), st.get("target"), taken,
                                       _pick_loads(picks))
        sub["report"] = vm_plan["report"]
    ctx = sub["ctx"]
    if not run_vocal_mix(sub["ops"], ctx, _ctx_warner(ctx)):
        return False
    st["vocal_mix"] = dict(sub["report"], added=ctx["added"], reused=ctx["reused"], automation=ctx["automation"],
                           warnings=ctx["warnings"])
    for w in ctx["warnings"] + [_duplicate_warning(ctx["duplicates"])]:
        if w:
            _build_warn(w)
    return True


# --- the MCP tool --------------------------------------------------------------------

def _latest_compare(job):
    """The last comparison of this job: "compare/pass-<passes>/compare.json" of
    the compare state when it belongs to the job and has passes."""
    state = globals().get("_CMP")
    if not isinstance(state, dict) or not state.get("job"):
        try:
            state = _read_json_file(_user_dir("cache", "compare_state.json")) or {}
        except ValueError:
            state = {}
    if state.get("job") != job or not state.get("passes"):
        return None
    folder = state.get("folder") or os.path.join(_job_folder(job), "compare")
    path = os.path.join(folder, "pass-%d" % int(state["passes"]), "compare.json")
    try:
        doc = _read_json_file(path)
    except ValueError:
        return None
    return doc if isinstance(doc, dict) else None


def _vocal_measure(job, folder):
    """Starts or follows the worker's measurement; a reply while it runs, None once measured."""
    run = _VOCAL_RUN.get("measure")
    if run and run.get("job") == job:
        st = _proc_state(run)
        if st["state"] == "running":
            return {"done": True, "state": "measuring", "note": VOCAL_MEASURING_NOTE}
        _VOCAL_RUN.pop("measure", None)
        if st["state"] != "done":
            error = str(st.get("error") or st["state"])
            # An older worker's argument parser refuses the mode it does not know.
            if "invalid choice: 'vocalmix'" in error:
                error = VOCAL_NO_WORKER
            raise RuntimeError("the vocals could not be measured (%s)" % error)
        return None
    status = os.path.join(folder, "vocalmix-status.json")
    try:
        _native().remove_file(status)
    except Exception:
        pass
    try:
        handle = _native().sep_spawn("worker", ["vocalmix", "--job", folder, "--status", status],
                                     os.path.join(folder, "vocalmix-worker.log"))
    except Exception as e:
        raise RuntimeError("the vocals could not be measured (%s)" % _plain_error(e))
    _VOCAL_RUN["measure"] = {"job": job, "status": status, "log": os.path.join(folder, "vocalmix-worker.log"),
                             "handle": handle, "started": time.time()}
    return {"done": True, "state": "measuring", "note": VOCAL_MEASURING_NOTE}


def _vocal_parts_of(names):
    if names:
        return [(str(n), _vocal_kind(n)) for n in names]
    return [(n, k) for n, k in VOCAL_KINDS.items() if _inserts_named(n)]


def _vocal_tool_plan(args, job, folder, vm):
    parts = _vocal_parts_of(args.get("inserts"))
    if not parts:
        raise ValueError(VOCAL_NO_INSERT)
    try:
        build_plan = _read_json_file(os.path.join(folder, "plan.json")) or {}
    except ValueError:
        build_plan = {}
    recipe = _read_json_file(os.path.join(folder, "recipe.json")) or {}
    ducks = [n for _, n in _duck_parts(build_plan) if _inserts_named(n)] if args.get("duck", True) is not False \
        else []
    cmp = _latest_compare(job) if args.get("levels", True) is not False else None
    picks = _vm_picks()
    plan = vocal_mix_plan(vm, parts, space=recipe.get("space"), installed_ff=_installed_fabfilter(), cmp=cmp,
                          duck_parts=ducks, song_bars=build_plan.get("bars") or None, picks=picks)
    return plan, build_plan, _pick_loads(picks)


def _vocal_result(run):
    ctx = run["ctx"]
    tracks = {k: v for k, v in ctx["tracks"].items()}
    warnings = list(ctx["warnings"])
    dup = _duplicate_warning(ctx["duplicates"])
    reply = {"done": True, "inserts": tracks, "added": ctx["added"], "reused": ctx["reused"],
             "automation": ctx["automation"], "report": run["report"], "warnings": warnings}
    if dup:
        reply["duplicate_inserts"] = dict(ctx["duplicates"])
        if dup not in warnings:
            warnings.append(dup)
    return reply


def cmd_vocal_mix(args):
    action = args.get("action") or "apply"
    if action not in ("apply", "plan"):
        raise ValueError("action must be apply or plan")
    run = _VOCAL_RUN.get("apply")
    if run and action == "apply":
        if not run_vocal_mix(run["ops"], run["ctx"], _ctx_warner(run["ctx"])):
            return {"done": False}
        _VOCAL_RUN.pop("apply", None)
        return _vocal_result(run)
    job = args.get("job") or _build().get("job")
    if not job:
        raise ValueError("job is required (the reference job the project was recreated from)")
    folder = _job_folder(job)
    try:
        recipe = _read_json_file(os.path.join(folder, "recipe.json"))
    except ValueError:
        recipe = None
    vm, source = read_vocal_mix(folder, recipe)
    if vm is None:
        reply = _vocal_measure(job, folder)
        if reply:
            return reply
        vm, source = read_vocal_mix(folder, recipe)
        if vm is None:
            raise RuntimeError("the vocals could not be measured (the measurement has no lead vocal)")
    plan, build_plan, loads = _vocal_tool_plan(args, job, folder, vm)
    if action == "plan":
        return {"done": True, "plan": plan, "measured_from": source}
    general.saveUndo("PlivetFL: mix the vocals", 0)
    st = _build()
    bus = st.get("bus") if st.get("job") == job else None
    run = {"ops": vocal_mix_ops(plan), "report": plan["report"],
           "ctx": vocal_mix_context(plan, None, bus, _vm_min_track(build_plan), loads=loads)}
    _VOCAL_RUN["apply"] = run
    return cmd_vocal_mix(args)
