
# ---------------------------------------------------------------------------
# Sound upgrade after the build: the build places each layered Serum part's
# first sound and never waits for the Serum sound search. When the search is
# done, the improved presets go into the same channels, one FL call per
# background step, the layers' levels move relative to where the faders are
# now (a level Match the mix set stays), and the project is saved. The record
# lives in the build's state (field upgrade), saved after every step.

UPGRADE_POLL_MS = 2000
UPGRADE_WAIT_S = 3600
UPGRADE_TRIES = 40
UPGRADE_SWAP_MS = 15
UPGRADE_SAVE_MS = 200
UPGRADE_PENDING = ("waiting", "swapping", "saving")


def _upgrade():
    return _build().get("upgrade") or {}


def sound_upgrade_pending():
    return _upgrade().get("state") in UPGRADE_PENDING


def _upgrade_items(plan, st, docs):
    """The layer channels the build placed: one item per plan part with a sound
    layer whose row has a channel and an insert and was not skipped."""
    items = []
    inserts = st.get("inserts") or []
    for k, part in enumerate(plan.get("parts") or []):
        layer = part.get("sound_layer")
        row = (st.get("parts") or {}).get(str(k)) or {}
        insert = row.get("insert", inserts[k] if k < len(inserts) else None)
        if not layer or row.get("channel") is None or row.get("skip") or insert is None:
            continue
        group = layer.get("group")
        # A layer names no stage of its own: its designer document's holds.
        stage = layer.get("stage") or (docs.get(group) or {}).get("stage")
        level = row.get("insert_db", part.get("level_db"))
        items.append({"part": k, "group": group, "slot": layer.get("slot"), "name": part.get("name"),
                      "channel": int(row["channel"]), "insert": int(insert), "preset": layer.get("preset"),
                      "muted": bool(layer.get("muted")), "stage": stage, "level_db": level})
    return items


def _sound_upgrade_start(plan):
    st = _build()
    items = _upgrade_items(plan, st, job_sound_layers(_job_folder(st.get("job"))))
    initial = sorted({i["group"] for i in items if i["stage"] == "initial"})
    if not initial:
        return False
    st["upgrade"] = {"state": "waiting", "items": items, "groups": initial, "started": time.time(),
                     "progress": 0.0, "stage": "The parts play their first sounds; improving them in the background",
                     "swaps": [], "at": 0, "tries": 0, "sub": {}, "swapped": [], "skipped": [], "asked": False}
    st["stage"] = (st.get("stage") or "") + ". The parts play: improving the sounds in the background"
    _log("build: the first sounds were placed for %s; the improved ones follow when the Serum sound search "
         "is done" % ", ".join(initial))
    _save_build()
    return True


def start_sound_upgrade(st):
    """The build's after-hook: an upgrade when its layered parts play first sounds."""
    return _sound_upgrade_start(_build_plan(st))


# --- the stage and finishing --------------------------------------------------------

def _upgrade_follow(stage, progress=None):
    """The upgrade's stage, which the build's stage follows."""
    st, up = _build(), _upgrade()
    up["stage"] = stage
    if progress is not None:
        up["progress"] = progress
    st["stage"] = "Recreated in %s. %s" % (os.path.basename(st.get("target") or ""), stage)


def _upgrade_finish(state, stage):
    up = _upgrade()
    up.update(state=state, sub={})
    _upgrade_follow(stage, 1.0 if state == "done" else None)
    _log("build: " + stage)
    activity(stage, ok=state == "done")
    return {"more": False}


def _upgrade_busy():
    if _offline_render() or transport.isRecording() or _open_dialog():
        return True
    for name in ("compare_running", "verify_running", "sound_check_running"):
        fn = globals().get(name)
        if callable(fn) and fn():
            return True
    return False


# --- waiting for the search ---------------------------------------------------------

def _upgrade_match_state(st):
    """The job's Serum match state: the separator job's "serum" status."""
    folder = _job_folder(st.get("job"))
    read = globals().get("_serum_match_status")
    if callable(read):
        return read(folder) or {}
    serum = _read_status(os.path.join(folder, "status.json")).get("serum")
    return serum if isinstance(serum, dict) else {}


def _upgrade_swaps(items, docs):
    """The items whose group's designer document is final and whose layer of the
    same slot names another preset or another muted flag."""
    swaps = []
    for item in items:
        doc = docs.get(item["group"]) or {}
        if doc.get("stage") != "final":
            continue
        layer = next((la for la in doc.get("layers") or [] if la.get("slot") == item["slot"]), None)
        if layer is None or (layer.get("preset") == item["preset"] and bool(layer.get("muted")) == item["muted"]):
            continue
        level = layer.get("level_db")
        swaps.append(dict(item, new_preset=layer.get("preset"), new_muted=bool(layer.get("muted")),
                          new_level_db=None if level is None else round(_clamp(float(level), *LAYER_LEVEL_DB), 1),
                          similarity=doc.get("similarity")))
    return swaps


def _upgrade_wait(st, up):
    match = _upgrade_match_state(st)
    waited = time.time() - float(up.get("started") or time.time())
    if match.get("state") == "running" and waited < UPGRADE_WAIT_S:
        progress = round(float(match.get("progress") or 0.0), 3)
        _upgrade_follow("The parts play their first sounds; the Serum sound search is %d %% done"
                        % int(round(100 * progress)), progress)
        return {"more": True, "wait_ms": UPGRADE_POLL_MS}
    swaps = _upgrade_swaps(up.get("items") or [], job_sound_layers(_job_folder(st.get("job"))))
    if not swaps:
        if match.get("state") == "done":
            why = "the Serum sound search found nothing closer"
        else:
            why = "the Serum sound search did not finish (%s)" % (match.get("stage") or match.get("state")
                                                                  or "no result")
        return _upgrade_finish("done", "The first sounds stay: %s" % why)
    up.update(state="swapping", swaps=swaps, at=0, tries=0, sub={}, progress=1.0)
    return {"more": True, "wait_ms": UPGRADE_SWAP_MS}


# --- swapping ---------------------------------------------------------------------

def _upgrade_still_ours(swap):
    """The channel is still this part's Serum: its name and its plugin."""
    ch = swap["channel"]
    try:
        if ch >= channels.channelCount(True) or channels.getChannelName(ch, True) != swap["name"]:
            return False
        return "serum" in str(_plugin_label(ch, -1)).lower()
    except Exception:
        return False


def _upgrade_level(swap):
    """The new layer level relative to where the fader is now."""
    new = swap.get("new_level_db")
    if new is None:
        return
    old = swap.get("level_db")
    if old is not None and not swap.get("muted"):
        new = _fader_db(swap["insert"]) + (float(new) - float(old))
    try:
        _set_insert_db(swap["insert"], _clamp(float(new), *LAYER_LEVEL_DB))
    except Exception as e:
        _build_warn("%s: the improved sound's level was not set (%s)" % (swap["name"], _plain_error(e)))


def _upgrade_swap(swap, sub, plan):
    """One FL call of a swap; True once the swap is done (or skipped)."""
    if "loaded" not in sub:
        if not _upgrade_still_ours(swap):
            _upgrade().setdefault("skipped", []).append(swap["name"])
            return True
        load = _extension_tool("fl_serum_preset_load")
        if load is None:
            raise RuntimeError("the Serum 2 extension (fl_serum_preset_load) is not installed")
        load({"channel": swap["channel"], "path": swap["new_preset"]})
        sub["loaded"] = True
        return False      # Serum takes the preset in before its knobs are set
    part = (plan.get("parts") or [])[swap["part"]]
    values = serum_match_values({"overrides": {}}, part)
    if values:
        done, _ = _serum_set_tool(swap["channel"], values, sub)
        if not done:
            return False
    _mute_channel(swap["channel"], swap["insert"], swap["new_muted"])
    if not swap["new_muted"]:
        _upgrade_level(swap)
    _upgrade().setdefault("swapped", []).append(swap["name"])
    return True


def _upgrade_swap_step(st, up):
    swaps = up.get("swaps") or []
    swap = swaps[up["at"]]
    _upgrade_follow("Loading the improved sound of the %s" % str(swap["name"]).lower())
    try:
        finished = _upgrade_swap(swap, up.setdefault("sub", {}), _build_plan(st))
    except Exception as e:
        if _is_retry(e) and up.get("tries", 0) < UPGRADE_TRIES:
            up["tries"] = up.get("tries", 0) + 1
            return {"more": True, "wait_ms": _BUILD_WAIT_MS}
        _build_warn("%s: its improved sound was not loaded (%s)" % (swap["name"], _plain_error(e)))
        finished = True
    if finished:
        up.update(at=up["at"] + 1, tries=0, sub={})
        if up["at"] >= len(swaps):
            up["state"] = "saving"
    return {"more": True, "wait_ms": UPGRADE_SWAP_MS}


# --- saving -------------------------------------------------------------------------

def _upgrade_text(up):
    """The finished sentence: the groups loaded with their similarity, the skipped ones."""
    swapped, groups = set(up.get("swapped") or []), []
    for swap in up.get("swaps") or []:
        if swap["name"] in swapped and swap["group"] not in [g for g, _ in groups]:
            groups.append((swap["group"], swap.get("similarity")))
    if groups:
        text = "Improved sounds loaded: " + ", ".join(
            "%s %s %%" % (g, "?" if s is None else "%.1f" % float(s)) for g, s in groups)
    else:
        text = "The first sounds stay: no improved sound was loaded"
    if up.get("skipped"):
        text += "; left as they were: " + ", ".join(up["skipped"])
    return text, bool(groups)


def _upgrade_save_step(up):
    text, changed = _upgrade_text(up)
    if not changed:
        return _upgrade_finish("done", text)
    if not up.get("asked"):
        _native().project_save()
        up["asked"] = True
        return {"more": True, "wait_ms": UPGRADE_SAVE_MS}
    state, msg = _native().project_save_status()
    if state == "pending":
        return {"more": True, "wait_ms": UPGRADE_SAVE_MS}
    if state == "saved":
        return _upgrade_finish("done", text + " and saved")
    return _upgrade_finish("done", text + "; saving failed (%s): save the project yourself" % msg)


# --- the step ----------------------------------------------------------------------

def sound_upgrade_step():
    """One step of a pending upgrade; None when the build carries none."""
    if not sound_upgrade_pending():
        return None
    st, up = _build(), _upgrade()
    if _upgrade_busy():
        return {"more": True, "wait_ms": UPGRADE_POLL_MS}
    try:
        if not _take_target_open(_recreated_project(st)):
            reply = _upgrade_finish("stopped", "The improved sounds were not loaded: the recreated project is "
                                               "not open any more (they stay in the job's serum folder)")
        elif up["state"] == "waiting":
            reply = _upgrade_wait(st, up)
        elif up["state"] == "swapping":
            reply = _upgrade_swap_step(st, up)
        else:
            reply = _upgrade_save_step(up)
    except Exception as e:
        reply = _upgrade_finish("failed", "The improved sounds were not loaded (%s)" % _short_error(e))
    _save_build()
    return reply
