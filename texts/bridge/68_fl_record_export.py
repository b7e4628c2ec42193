
# ---------------------------------------------------------------------------
# Audio out of FL: recording the master as the plug-in hears it, and the
# export of the finished song through FL's own renderer with a loudness
# report. Two helpers for plugin channels and parameter names come first.

RECORD_MAX_SECONDS = 600
RECORD_HARD_MAX = 14400
RECORD_IDLE_SECONDS = 30
RECORD_MIN_FREE_MB = 1024
EXPORT_TAGS = {"wav": 3, "mp3": 4}
EXPORT_MAX_SEGMENTS = 64
EXPORT_TRUE_PEAK_MAX_DB = -1.0
EXPORT_STREAMING_LUFS = -14.0
EXPORT_PLR_MIN_DB = 6.0
_EXPORT = {}


def _find_plugin_channel(args, plugin="Serum 2"):
    def holds(ch):
        if not plugins.isValid(ch, -1, True):
            return None
        return plugins.getPluginName(ch, -1, False, True)

    if args.get("channel") is not None:
        ch = _int(args, "channel", 0)
        _check_channel(ch)
        name = holds(ch)
        if name != plugin:
            raise ValueError("channel %d does not hold %s (%s)" % (ch, plugin, name or "no plugin"))
        return ch
    for ch in range(_channel_count() - 1, -1, -1):
        if holds(ch) == plugin:
            return ch
    raise ValueError("no %s channel in the Channel Rack; add one with fl_add_instrument" % plugin)


def _resolve_names(index, values, slot=-1):
    names = list(_param_names(index, slot))
    folded = {}
    for n in names:
        folded.setdefault(_fold(n), n)
    resolved, unknown = {}, []
    for key, value in values.items():
        name = key if key in names else folded.get(_fold(key))
        if name is None:
            unknown.append(key)
        else:
            resolved[name] = value
    return resolved, unknown


# --- Recording -----------------------------------------------------------------

def _record_path(args):
    path = args.get("path")
    if not isinstance(path, str) or not os.path.isabs(path) or not path.lower().endswith(".wav"):
        raise ValueError("path must be an absolute path of a .wav file")
    return os.path.normpath(path)


_RECORDING_JOBS = (
    ("sound_check_playing", "PlivetFL is recording the Serum parts to check their sound; wait "
                            "for it or cancel it (fl_serum_sound_check action=cancel)"),
    ("compare_playing", "PlivetFL is recording the song to compare it with the original; wait "
                        "for it or cancel it (fl_reference_compare action=cancel)"),
    ("verify_playing", "PlivetFL is recording each part solo to verify it; wait for it or "
                       "cancel it (fl_reference_verify action=cancel)"),
)


def cmd_record_start(args):
    path = _record_path(args)
    for test, text in _RECORDING_JOBS:
        running = globals().get(test)
        if running is not None and running():
            raise RuntimeError(text)
    max_seconds = _float(args, "max_seconds", 1, RECORD_HARD_MAX, float(RECORD_MAX_SECONDS))
    idle = _float(args, "idle_seconds", 0, 3600, float(RECORD_IDLE_SECONDS))
    start = _native().record_start
    try:
        answer = start(path, max_seconds, idle, RECORD_MIN_FREE_MB)
    except TypeError:
        answer = start(path)
    if answer:
        raise RuntimeError(answer)
    return {"recording": path, "max_seconds": max_seconds, "idle_seconds": idle,
            "note": "start playback yourself; stop with fl_record_stop (it also stops by "
                    "itself, see fl_record_status)"}


def _recorder_status():
    fn = _native_fn("record_status")
    if fn is None:
        return None
    active, path, seconds, dropped, reason = fn()[:5]
    status = {"active": bool(active), "path": path or None, "seconds": round(seconds, 3),
              "dropped_frames": dropped}
    if reason:
        status["stopped_by_itself"] = reason
    return status


def cmd_record_status(args):
    status = _recorder_status()
    if status is None:
        return {"active": None, "note": "this PlivetFL MCP Bridge build has no recorder status"}
    return status


def cmd_record_stop(args):
    status = _recorder_status() or {}
    path, frames, seconds, dropped = _native().record_stop()[:4]
    reply = {"path": path or None, "frames": frames, "seconds": round(seconds, 3),
             "dropped_frames": dropped}
    if not path:
        reply["note"] = "no recording was running"
    elif status.get("stopped_by_itself"):
        reply["stopped_by_itself"] = status["stopped_by_itself"]
    return reply


# --- Export ---------------------------------------------------------------------

def _export_window(args):
    start = _float(args, "start_bar", 1, 100000, 1.0)
    end = None if args.get("end_bar") is None else _float(args, "end_bar", 1, 100001)
    if end is not None and end <= start:
        raise ValueError("end_bar (%s) must be after start_bar (%s)" % (end, start))
    bars = None if args.get("overview_bars") is None else _int(args, "overview_bars", 1, 64)
    return start, end, bars


def _formats(fmt):
    return ["wav", "mp3"] if fmt == "both" else [fmt]


def _free_stem(folder, base, formats):
    for n in range(1, 1000):
        stem = os.path.join(folder, base if n == 1 else "%s %d" % (base, n))
        if not any(os.path.exists(stem + "." + f) for f in formats):
            return stem
    raise RuntimeError("no free file name for the export in %s; pass a path" % folder)


def _export_paths(args, fmt):
    formats = _formats(fmt)
    path = args.get("path")
    if path:
        if not isinstance(path, str) or not os.path.isabs(path):
            raise ValueError("path must be an absolute file path (e.g. %s)"
                             % os.path.join(os.sep, "Music", "Song.wav"))
        stem, ext = os.path.splitext(path)
        ext = ext.lower()
        if ext not in (".wav", ".mp3", ""):
            raise ValueError("path must end in .wav or .mp3 (or have no extension with "
                             "format=both)")
        if ext and fmt != "both" and ext[1:] != fmt:
            raise ValueError("path ends in %s but format is %s: use a .%s path or format=%s"
                             % (ext, fmt, fmt, ext[1:]))
        if not ext and fmt != "both":
            ext = "." + fmt
        folder = os.path.dirname(stem) or os.sep
        if not os.path.isdir(folder):
            raise ValueError("the folder %s does not exist: create it first or choose another "
                             "path" % folder)
        targets = [stem + "." + f for f in formats]
        for t in targets:
            if os.path.lexists(t) and args.get("overwrite") is not True:
                raise ValueError("%s already exists: pass overwrite=true to replace it, or "
                                 "another path" % t)
        return targets
    project = _native_value("project_path", "")
    if project:
        folder = os.path.dirname(project)
        base = os.path.splitext(os.path.basename(project))[0] + " export"
    else:
        folder, base = _user_dir("exports"), "export"
        _make_user_folder(folder)
    stem = _free_stem(folder, base, formats)
    return [stem + "." + f for f in formats]


def _make_user_folder(folder):
    # The bridge writes only JSON files; a placeholder makes the folder exist.
    marker = os.path.join(folder, "folder.json")
    if not os.path.isdir(folder):
        _native().write_file(marker, b"{}\n")


def _export_start_next():
    path, tag = _EXPORT["queue"][0]
    args = (path, tag, 1) if _EXPORT.get("overwrite") else (path, tag)
    answer = _native().export_audio(*args)
    if answer not in (None, "scheduled"):
        raise RuntimeError(answer)


def cmd_export(args):
    action = args.get("action") or "start"
    if action == "status":
        return _export_status()
    if action != "start":
        raise ValueError("action must be start or status")
    if _native_fn("export_audio") is None:
        raise RuntimeError("this PlivetFL MCP Bridge build cannot export: update the PlivetFL "
                           "plugin")
    if _EXPORT.get("queue"):
        raise RuntimeError("an export is already running: follow it with fl_export action=status")
    if _native_value("offline_render", 0) == 1:
        raise RuntimeError("FL is exporting already: wait until its render window closes")
    if transport.isPlaying() or transport.isRecording():
        raise RuntimeError("stop playback first (fl_transport action=stop): FL cannot export "
                           "while it plays")
    fmt = args.get("format") or "wav"
    if fmt not in ("wav", "mp3", "both"):
        raise ValueError("format must be wav, mp3 or both")
    start, end, overview = _export_window(args)
    targets = _export_paths(args, fmt)
    bpm = (mixer.getCurrentTempo() / 1000) or 120.0
    _EXPORT.clear()
    _EXPORT.update({"queue": [(t, EXPORT_TAGS[os.path.splitext(t)[1][1:]]) for t in targets],
                    "done": {}, "format": fmt, "window": (start, end), "overview_bars": overview,
                    "bpm": bpm, "overwrite": args.get("overwrite") is True})
    try:
        _export_start_next()
    except Exception:
        _EXPORT.clear()
        raise
    return {"exporting": targets, "format": fmt,
            "note": "FL shows its save dialog and render window; PlivetFL fills in the file name "
                    "and presses Start (FL's own render settings apply). Call fl_export "
                    "action=status until state is done; the reply then has the loudness report."}


def _export_status():
    if not _EXPORT.get("queue"):
        return _EXPORT.get("report") or {"state": "idle",
                                         "note": "no export running; start one with fl_export"}
    state, phase, message = (tuple(_native().export_status()) + ("", ""))[:3]
    path = _EXPORT["queue"][0][0]
    if state == "pending":
        reply = {"state": "exporting", "file": path, "phase": phase}
        if message:
            reply["message"] = message
        return reply
    if state == "failed":
        _EXPORT.clear()
        raise RuntimeError("the export failed: %s. Check FL (a dialog may be open: fl_dialog) and "
                           "try fl_export again" % message)
    if state != "done":
        _EXPORT.clear()
        raise RuntimeError("the export was lost (the PlivetFL plugin was reloaded?); start it "
                           "again")
    _EXPORT["done"][os.path.splitext(path)[1][1:]] = path
    _EXPORT["queue"].pop(0)
    if _EXPORT["queue"]:
        try:
            _export_start_next()
        except Exception as e:
            done = ", ".join(_EXPORT["done"].values())
            _EXPORT.clear()
            raise RuntimeError("exported %s, but the next export could not start: %s" % (done, e))
        return {"state": "exporting", "file": _EXPORT["queue"][0][0], "phase": "scheduled",
                "done": list(_EXPORT["done"].values())}
    report = export_report(_EXPORT["done"], _EXPORT["bpm"], _EXPORT["window"],
                           _EXPORT["overview_bars"])
    _EXPORT.clear()
    _EXPORT["report"] = report
    return report


def _overview_bars(first, last, wanted):
    if wanted:
        return wanted
    size = 1
    while (last - first) / size > EXPORT_MAX_SEGMENTS:
        size *= 2
    return size


def _fmt_bar(bar):
    return str(int(bar)) if float(bar).is_integer() else str(round(bar, 2))


_REPORT_KEYS = ("lufs_integrated", "lufs_short_term_max", "lufs_momentary_max", "true_peak_db",
                "sample_peak_db", "rms_db", "plr_db", "clipped_samples", "seconds", "rate")


def export_report(files, bpm, window, overview_bars):
    path = files.get("wav") or files.get("mp3")
    bar_seconds = 4 * 60.0 / bpm
    reply = {"state": "done", "files": dict(files), "measured": path, "bpm": round(bpm, 2)}
    native = _native()
    if not hasattr(native, "loudness_report"):
        mix = json.loads(native.mix_analyze(path, "all:20:20000"))
        for key in ("lufs_integrated", "lufs_short_term_max", "peak_db", "rms_db",
                    "clipped_samples"):
            reply[key] = mix.get(key)
        reply["note"] = ("this PlivetFL plugin has no loudness report (no true peak, no "
                         "overview): update it")
        reply["issues"] = _export_issues(reply, [])
        return reply
    whole = json.loads(native.loudness_report(path, ""))
    total = whole["seconds"] / bar_seconds
    start, end = window
    first = max(1.0, start)
    last = min(end or total + 1, total + 1)
    size = _overview_bars(first, last, overview_bars)
    starts, bar = [], first
    while bar < last - 1e-9:
        starts.append(bar)
        bar += size
    edges = [round((b - 1) * bar_seconds, 4) for b in starts] + [round((last - 1) * bar_seconds, 4)]
    report = json.loads(native.loudness_report(path, ",".join("%g" % e for e in edges)))
    for key in _REPORT_KEYS:
        reply[key] = report.get(key, whole.get(key))
    rows = []
    for i, (b0, seg) in enumerate(zip(starts, report.get("segments") or [])):
        b1 = starts[i + 1] if i + 1 < len(starts) else last
        label = "%s-%s" % (_fmt_bar(b0), _fmt_bar(b1 - 1)) if b1 - b0 > 1 else _fmt_bar(b0)
        rows.append({"bars": label, "lufs": seg.get("lufs"), "peak_db": seg.get("peak_db"),
                     "true_peak_db": seg.get("true_peak_db"), "_seconds": edges[i + 1] - edges[i]})
    if start != 1 or end is not None:
        reply["window"] = _window_summary(start, end, rows)
    reply["overview"] = {"bars_per_row": size,
                         "rows": [{k: v for k, v in r.items() if k != "_seconds"} for r in rows]}
    reply["issues"] = _export_issues(reply, rows)
    return reply


def _window_summary(start, end, rows):
    loud = [r for r in rows if r["lufs"] is not None and r["lufs"] > -150]
    weight = sum(r["_seconds"] for r in loud)
    ungated = None
    if loud and weight > 0:
        mean = sum(r["_seconds"] * 10 ** ((r["lufs"] + 0.691) / 10) for r in loud) / weight
        ungated = round(-0.691 + 10 * math.log10(mean), 2)
    peaks = [r["true_peak_db"] for r in rows if r["true_peak_db"] is not None]
    return {"start_bar": start, "end_bar": end, "lufs_ungated": ungated,
            "true_peak_db": max(peaks) if peaks else None,
            "note": "integrated LUFS and the other top-level numbers are for the whole song"}


def _export_issue(name, severity, text):
    return {"issue": name, "severity": severity, "text": text}


def _export_issues(r, rows):
    lufs = r.get("lufs_integrated")
    if lufs is None or lufs <= -100:
        return [{"issue": "silent", "text": "the export is silent: check that the song has clips "
                                            "and the master is not muted"}]
    out = []
    tp = r.get("true_peak_db")
    if tp is not None and tp > EXPORT_TRUE_PEAK_MAX_DB:
        out.append(_export_issue("true peak", "warning",
                          "true peak %s dBTP is over -1.0 dBTP: MP3/AAC encoding on streaming "
                          "services may clip. Set the master limiter's ceiling to -1 dB (true "
                          "peak mode if it has one)" % tp))
    if r.get("clipped_samples"):
        out.append(_export_issue("clipping", "warning", "%s samples at or over 0 dBFS: lower the master "
                                                 "or the limiter ceiling" % r["clipped_samples"]))
    if lufs > EXPORT_STREAMING_LUFS + 0.5:
        out.append(_export_issue("loud", "info", "integrated %s LUFS: streaming services turn it down "
                                          "by about %.1f dB to -14.0 LUFS" % (lufs, lufs + 14)))
    elif lufs < EXPORT_STREAMING_LUFS - 0.5:
        out.append(_export_issue("quiet", "info", "integrated %s LUFS is under the streaming level "
                                           "-14.0 LUFS (some services turn it up only to the "
                                           "true peak limit)" % lufs))
    lo = rule_value("core", "mix.loudness", "min_lufs")
    hi = rule_value("core", "mix.loudness", "max_lufs")
    if lo is not None and lufs < lo:
        out.append(_export_issue("under the genre loudness", "info", "integrated %s LUFS is below the "
                          "active loudness rule (%s to %s LUFS)" % (lufs, lo, hi)))
    elif hi is not None and lufs > hi:
        out.append(_export_issue("over the genre loudness", "info", "integrated %s LUFS is above the "
                          "active loudness rule (%s to %s LUFS)" % (lufs, lo, hi)))
    plr = r.get("plr_db")
    if plr is not None and 0 < plr < EXPORT_PLR_MIN_DB:
        out.append(_export_issue("squashed", "info", "peaks stand only %s dB over the loudness: the "
                                              "limiter works very hard; back it off for more "
                                              "punch" % plr))
    loud = [row for row in rows if row["lufs"] is not None and row["lufs"] > -100]
    if len(loud) >= 4:
        top = max(loud, key=lambda row: row["lufs"])
        if top["lufs"] - lufs > 6:
            out.append(_export_issue("loud part", "info", "bars %s are %.1f dB louder than the song "
                                                   "average: check that part's balance"
                              % (top["bars"], top["lufs"] - lufs)))
    return out
