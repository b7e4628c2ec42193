
# ---------------------------------------------------------------------------
# Instruments, patterns, notes through piano-roll scripts, and the one safe
# way the bridge loads an effect.

def _changed_index(before, after):
    for i, name in enumerate(after):
        if i >= len(before) or before[i] != name:
            return i
    return len(after) - 1


def cmd_add_instrument(args):
    plugin = _client_plugin_name(_plugin_name_arg(args))
    _show_all_channels()
    before = _channel_names()
    _ilmcp().addChannel(plugin)
    after = _channel_names()
    if len(after) <= len(before):
        raise RuntimeError("FL did not add %s; check the name with fl_browser" % plugin)
    index = _changed_index(before, after)
    if args.get("name"):
        channels.setChannelName(index, str(args["name"])[:256], True)
    if not args.get("show_editor"):
        try:
            channels.showEditor(index, 0, True)
        except Exception as e:
            _log("could not close the plugin window: %s" % e)
    return {"channel": index, "name": channels.getChannelName(index, True)}


def cmd_new_pattern(args):
    number = _int(args, "pattern", 0, MAX_PATTERN, 0)
    if number == 0:
        # Flag 2 keeps FL's naming prompt from blocking the main thread.
        patterns.findFirstNextEmptyPat(2)
        number = patterns.patternNumber()
    else:
        patterns.jumpToPattern(number)
    reply = {"pattern": number}
    if args.get("name"):
        patterns.setPatternName(number, str(args["name"])[:256])
    if args.get("bars") is not None:
        bars = _float(args, "bars", 1.0 / 16, 1000)
        if hasattr(patterns, "setPatternLength"):
            patterns.setPatternLength(number, max(1, int(round(bars * 16))))
        else:
            reply["length_note"] = ("bars not applied: %s cannot set a pattern length from its "
                                    "API; the pattern grows to fit the notes written into it"
                                    % _fl_version_name())
    reply["name"] = patterns.getPatternName(number)
    return reply


def cmd_run_pr_script(args):
    source = args.get("source")
    if not isinstance(source, str) or not source:
        raise ValueError("source is required (a piano-roll script)")
    _require_piano_roll()
    return _ilmcp().runPRScript(source)


def _open_piano_roll(channel, pattern):
    _show_all_channels()
    _check_channel(channel)
    _check_pattern(pattern)
    patterns.jumpToPattern(pattern)
    channels.deselectAll()
    channels.selectOneChannel(channel, True)
    if channels.selectedChannel(True, 0, True) != channel:
        raise RuntimeError("channel %d is hidden by the Channel Rack filter; set the filter to "
                           "'All'" % channel)
    if ui.getVisible(ui.widPianoRoll):
        ui.hideWindow(ui.widPianoRoll)
    ui.showWindow(ui.widPianoRoll)


def _piano_roll_state():
    fn = _native_fn("piano_roll_ready")
    return fn() if fn is not None else -1


def _require_piano_roll():
    state = _piano_roll_state()
    if state == 0:
        raise RuntimeError("FL is not ready yet: the piano roll editor does not exist yet. Try "
                           "again in a moment.")
    if state != 1:
        raise RuntimeError("this FL build's piano roll script runner is not verified by "
                           "PlivetFL, so notes cannot be written safely; update PlivetFL")


def _piano_roll_step(args, key, start):
    if not args.get("_continue"):
        start()
        _STEP[key] = time.monotonic()
    state = _piano_roll_state()
    if state == 1:
        return None
    if (state == 0 and not args.get("_no_steps")
            and time.monotonic() - _STEP.get(key, 0.0) < _PR_WAIT):
        return {"done": False}
    _require_piano_roll()


def _note_arg(n, i):
    if not isinstance(n, dict):
        raise ValueError("notes[%d] must be an object {note, time, length, velocity}" % i)
    try:
        flags = (NOTE_SLIDE if n.get("slide") else 0) | (NOTE_PORTA if n.get("porta") else 0)
        return (_int(n, "note", 0, 127), _float(n, "time", 0, 1e6),
                _float(n, "length", 1e-4, 1e5), _float(n, "velocity", 0, 1, 0.78), flags)
    except ValueError as e:
        raise ValueError("notes[%d]: %s" % (i, e))


def _notes_arg(args):
    notes = args.get("notes")
    if not isinstance(notes, list):
        raise ValueError("notes must be a list of {note, time, length, velocity}")
    if len(notes) > MAX_NOTES:
        raise ValueError("at most 20000 notes per call")
    return [_note_arg(n, i) for i, n in enumerate(notes)]


PR_SCRIPT = '''import flpianoroll as flp

CLEAR = %(clear)r
NOTES = %(notes)r


def apply(form=None):
    score = flp.score
    if CLEAR:
        score.clearNotes(True)
    ppq = score.PPQ
    for entry in NOTES:
        number, time, length, velocity = entry[:4]
        flags = entry[4] if len(entry) > 4 else 0
        note = flp.Note()
        note.number = number
        note.time = int(round(time * ppq))
        note.length = max(1, int(round(length * ppq)))
        note.velocity = velocity
        if flags & 1 and hasattr(note, "slide"):
            note.slide = True
        if flags & 2 and hasattr(note, "porta"):
            note.porta = True
        score.addNote(note)
'''

COUNT_SCRIPT = '''import flpianoroll as flp


def apply(form=None):
    text = "PLIVETFL notes=%d" % flp.score.noteCount()
    print(text)
    path = globals().get("PLIVETFL_RESULT")
    if path is None:
        raise Exception(text)
    with open(path, "w") as f:
        f.write(text)
'''


def _notes_target(args):
    channel = _int(args, "channel", 0)
    pattern = _int(args, "pattern")
    _check_channel(channel)
    _check_pattern(pattern)
    return channel, pattern


def _piano_roll_on(args, key):
    """None when the piano roll shows that channel and pattern, else the
    reply that asks to be called again."""
    channel, pattern = _notes_target(args)
    if args.get("piano_roll_ready"):
        return None
    waiting = _piano_roll_step(args, key, lambda: _open_piano_roll(channel, pattern))
    if waiting:
        return waiting
    if (channels.selectedChannel(True, 0, True) != channel
            or patterns.patternNumber() != pattern):
        raise RuntimeError("the piano roll moved to another channel or pattern while waiting; "
                           "try again")
    return None


def cmd_write_notes(args):
    channel, pattern = _notes_target(args)
    notes = _notes_arg(args)
    waiting = _piano_roll_on(args, "write_notes_t0")
    if waiting:
        return waiting
    general.saveUndo("PlivetFL notes", 0)
    script = PR_SCRIPT % {"clear": args.get("clear", True) is not False,
                          "notes": [list(n) for n in notes]}
    result = _ilmcp().runPRScript(script)
    return {"channel": channel, "pattern": pattern, "notes": len(notes), "fl_result": result,
            "selected_channel": channels.selectedChannel(True, 0, True),
            "current_pattern": patterns.patternNumber()}


def cmd_count_notes(args):
    waiting = _piano_roll_on(args, "count_notes_t0")
    if waiting:
        return waiting
    return {"fl_result": repr(_ilmcp().runPRScript(COUNT_SCRIPT))}


def cmd_remove_channel(args):
    index = _int(args, "channel", 0)
    _show_all_channels()
    count = _channel_count()
    if not index < count:
        raise ValueError("no channel %d (0..%d)" % (index, count - 1))
    name = channels.getChannelName(index, True)
    _ilmcp().removeChannel(index)
    if _channel_count() != count - 1:
        raise RuntimeError("FL did not remove channel %d (%s)" % (index, name))
    return {"removed": index, "name": name}


# --- Effects ---------------------------------------------------------------

def _fst_is_generator(path):
    data = _native_value("read_file", None, path)
    if not data or len(data) < 8 or data[:4] != b"FLhd":
        return None
    pos = 8 + int.from_bytes(data[4:8], "little") + 8
    while pos < len(data):
        event = data[pos]
        pos += 1
        if event < 64:
            size = 1
        elif event < 128:
            size = 2
        elif event < 192:
            size = 4
        else:
            size, shift = 0, 0
            while pos < len(data):
                byte = data[pos]
                pos += 1
                size |= (byte & 0x7F) << shift
                shift += 7
                if not byte & 0x80:
                    break
        body = data[pos:pos + size]
        pos += size
        if event == 212 and len(body) >= 20:
            return bool(int.from_bytes(body[16:20], "little") & 0x10)
    return None


def _effect_entry(name):
    parts = _name_parts(name)
    if len(parts) > 1:
        stem = parts[-1][:-4] if parts[-1].lower().endswith(".fst") else parts[-1]
        return os.path.join("..", *(parts[:-1] + [stem]))
    want = _fold(name)
    base = "Plugin database/Installed/Effects"
    for fmt in _EFFECT_FORMATS:
        try:
            entries = _ilmcp().getBrowserNames(base + "/" + fmt)
        except Exception:
            continue
        for entry in sorted(entries):
            stem = entry[:-4] if entry.lower().endswith(".fst") else entry
            if _fold(stem) in (want, "fabfilter" + want):
                return os.path.join("..", fmt, stem)
    return ""


def _effect_fst(rel):
    try:
        return os.path.join(_CompatIlmcp()._database(), "Installed", "Effects", rel) + ".fst"
    except Exception:
        return ""


def _load_effect_safely(name, track, slot):
    parts = _name_parts(name)
    if _is_absolute_name(name) or any(p in (".", "..") for p in parts):
        raise ValueError("plugin %s: give a plugin database name (e.g. 'FabFilter Pro-Q 4' or "
                         "'VST3/FabFilter Pro-Q 4'), not a path" % name)
    if str(name).strip().lower().startswith(("generators", "installed", "plugin database")):
        raise ValueError("plugin %s: effects load from Installed/Effects only; give the plugin "
                         "name" % name)
    entry = _effect_entry(name)
    if not entry:
        raise ValueError("%s is not an effect in FL's plugin database (Installed/Effects); check "
                         "the name with fl_browser under 'Plugin database/Installed/Effects'. "
                         "Nothing was loaded" % name)
    rel = entry[3:]
    fst = _effect_fst(rel)
    if fst and os.path.isfile(fst) and _fst_is_generator(fst):
        raise ValueError("%s resolves to %s.fst, which FL marks as an instrument (generator); it "
                         "would become a Channel Rack channel, so it was not loaded" % (name, rel))
    _show_all_channels()
    before = _channel_names()
    _ilmcp().addEffect(entry, track, slot)
    after = _channel_names()
    if len(after) > len(before):
        removed = []
        while len(after) > len(before):
            index = _changed_index(before, after)
            removed.append(after[index])
            _ilmcp().removeChannel(index)
            after = _channel_names()
        raise RuntimeError("FL loaded %s as an instrument in the Channel Rack instead of mixer "
                           "track %d slot %d; the new channel was removed again (%s). Nothing was "
                           "added to the mixer" % (name, track, slot, ", ".join(removed) or "-"))
    if not plugins.isValid(track, slot):
        raise RuntimeError("FL did not load %s into mixer track %d slot %d; check the name with "
                           "fl_browser under 'Plugin database/Installed/Effects'" % (name, track, slot))
    return rel


def _slot_holder(track, slot):
    return plugins.getPluginName(track, slot) if plugins.isValid(track, slot) else None


def cmd_add_effect(args):
    plugin = _plugin_name_arg(args)
    track = _int(args, "track")
    slot = _int(args, "slot", 0, 9, 0)
    _check_track(track)
    held = _slot_holder(track, slot)
    if held and not args.get("replace"):
        raise ValueError("mixer track %d slot %d already holds %s; pick an empty slot or pass "
                         "replace=true" % (track, slot, held))
    entry = _load_effect_safely(plugin, track, slot)
    return {"track": track, "slot": slot, "plugin": plugins.getPluginName(track, slot),
            "entry": entry}


def cmd_add_effect_named(args):
    plugin = _plugin_name_arg(args)
    track, slot = args.get("track"), args.get("slot", 0)
    count = mixer.trackCount()
    try:
        track, slot = _int(args, "track"), _int(args, "slot", default=0)
    except ValueError:
        track = None
    if track is None or not 0 <= track < count or not 0 <= slot <= 9:
        raise ValueError("mixer track 0..%d, slot 0..9" % (count - 1))
    held = _slot_holder(track, slot)
    if held:
        raise ValueError("mixer track %d slot %d already holds %s; pick an empty slot"
                         % (track, slot, held))
    entry = _load_effect_safely(plugin, track, slot)
    return {"track": track, "slot": slot, "plugin": plugins.getPluginName(track, slot),
            "entry": entry}
