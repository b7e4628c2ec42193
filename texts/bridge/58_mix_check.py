
# ---------------------------------------------------------------------------
# The mix check: plays a stretch of the song in song mode while the master is
# recorded, samples every insert's peak meter on each idle cycle, analyses the
# recording like a spectrum analyser on the master would and checks it
# against the active mix rules. Every way out restores the loop mode and the
# song position and stops its playback and the recorder.

MIX_CHECK_MAX_SECONDS = 180
SONGLENGTH_ABSTICKS = 2
PEAK_LR = 2
LOUD_PLR_DB = 12.0
LOUD_LOW_OVER_MID_DB = 3.0
LOUD_LOW_DROP_DB = 2.0
LOW_BANDS = ("sub", "low", "bass")
MID_BANDS = ("lowmid", "mid", "highmid")
MIX_INSERTS_SHOWN = 24
_MIX_FALLBACK_BANDS = (("sub", [20, 45]), ("low", [45, 110]), ("bass", [60, 250]),
                       ("high", [6000, 20000]))
_MIX_MASTER_KEYS = ("peak_db", "rms_db", "clipped_samples", "lufs_integrated",
                    "lufs_short_term_max", "correlation")

_MIX_HISTORY = {}


def _db(x):
    return -200.0 if x <= 1e-10 else round(20.0 * math.log10(x), 1)


def _mix_bands():
    values = _values(rule("core", "mix.analyzer") or {})
    bands = [(k, v) for k, v in values.items() if isinstance(v, list) and len(v) == 2
             and all(_num_in(x, 0, 1e6) for x in v)]
    return bands or list(_MIX_FALLBACK_BANDS)


def _mix_arg(args, key, default, lo, hi):
    value = args.get(key)
    if value is None:
        return default
    if not _num_in(value, lo, hi):
        raise ValueError("%s must be a number in %s..%s" % (key, lo, hi))
    return float(value)


def _mix_cleanup(state):
    if state.get("cleaned"):
        return
    state["cleaned"] = True
    steps = (
        lambda: transport.stop() if transport.isPlaying() else None,
        lambda: _native().record_stop() if state.get("recording") else None,
        lambda: (transport.setLoopMode() if state.get("restore_loop")
                 and transport.getLoopMode() != state["loop_mode"] else None),
        lambda: (transport.setSongPos(state["position"], SONGLENGTH_ABSTICKS)
                 if state.get("position") is not None else None),
    )
    for step in steps:
        try:
            step()
        except Exception:
            pass


def _mix_start(args):
    bars = _mix_arg(args, "bars", 8.0, 1, 256)
    start_bar = _mix_arg(args, "start_bar", 1.0, 1, 100000)
    bpm = mixer.getCurrentTempo() / 1000.0
    seconds = bars * 4 * 60 / bpm
    if seconds > MIX_CHECK_MAX_SECONDS:
        raise ValueError("%s bars at %s BPM take %d s; check at most 180 s at a time (fewer "
                         "bars, or several start_bar parts)" % (_num(bars), _num(bpm), round(seconds)))
    if _native().record_status()[0]:
        raise RuntimeError("a master recording is already running (fl_record_stop first)")
    try:
        position = transport.getSongPos(SONGLENGTH_ABSTICKS)
    except Exception:
        position = None
    state = {"path": os.path.join(_native().temp_dir(), "plivetfl_mix_check.wav"),
             "seconds": seconds, "bars": bars, "start_bar": start_bar, "bpm": bpm,
             "loop_mode": transport.getLoopMode(), "position": position, "restore_loop": False,
             "peaks": {}, "t0": None, "own_playback": False, "curve": bool(args.get("curve"))}
    _STEP["mix"] = state
    _STEP["_abort"] = [lambda: _mix_cleanup(state)]
    if state["loop_mode"] != 1:
        transport.setLoopMode()
        state["restore_loop"] = True
    transport.setSongPos(int(round((start_bar - 1) * 384)), SONGLENGTH_ABSTICKS)
    # Read once so the meters hold only what this check plays.
    _sample_peaks({"peaks": {}})
    error = _native().record_start(state["path"], seconds + 10, 5, RECORD_MIN_FREE_MB)
    if error:
        raise RuntimeError(error)
    state["recording"] = True
    transport.start()
    state["own_playback"] = True
    state["t0"] = time.monotonic()
    return {"done": False}


def _sample_peaks(state):
    peaks = state["peaks"]
    for track in range(mixer.trackCount()):
        try:
            value = float(mixer.getTrackPeaks(track, PEAK_LR))
        except Exception:
            continue
        if value > peaks.get(track, 0.0):
            peaks[track] = value


def _mix_inserts(peaks):
    inserts = [{"track": t, "name": mixer.getTrackName(t), "peak_db": _db(p)}
               for t, p in sorted(peaks.items()) if t != 0 and p > 1e-5]
    return sorted(inserts, key=lambda i: -i["peak_db"])


def _mix_analysis(state):
    bands = _mix_bands()
    values = _values(rule("core", "mix.analyzer") or {})
    text = ";".join("%s:%s:%s" % (name, _num(lo), _num(hi)) for name, (lo, hi) in bands)
    report = _native().mix_analyze(state["path"], text, int(values.get("fft", 4096)),
                                   float(values.get("slope_db_oct", 4.5)),
                                   float(values.get("avg_seconds", 2.5)), 0.0,
                                   float(state["seconds"]))
    return json.loads(report)


def _mix_continue(state):
    if not transport.isPlaying():
        raise RuntimeError("playback stopped before the mix check finished; nothing was analysed")
    _sample_peaks(state)
    if time.monotonic() - state["t0"] < state["seconds"]:
        return {"done": False}
    _mix_cleanup(state)
    _STEP["_abort"] = []
    analysis = _mix_analysis(state)
    if analysis.get("peak_db", -200) < -90:
        raise RuntimeError("the recording is silent: is the PlivetFL MCP Bridge on the master "
                           "insert, and does the song play at bar %s?" % _num(state["start_bar"]))
    inserts = _mix_inserts(state["peaks"])
    key = (state["start_bar"], state["bars"])
    loud_issues, loudness = loudness_issues(analysis, inserts, _master_after_bridge(),
                                            _MIX_HISTORY.get(key))
    issues = evaluate_mix(analysis, inserts) + loud_issues
    _MIX_HISTORY[key] = {b: v.get("span_max_db") for b, v in (analysis.get("bands") or {}).items()}
    reply = {"bars": state["bars"], "start_bar": state["start_bar"], "tempo": state["bpm"],
             "master": {k: analysis.get(k) for k in _MIX_MASTER_KEYS},
             "bands": analysis.get("bands"), "issues": issues, "loudness": loudness,
             "ok": not any(i.get("severity") in ("error", "warning") for i in issues),
             "inserts": inserts[:MIX_INSERTS_SHOWN],
             "master_peak_meter_db": _db(state["peaks"].get(0, 0.0))}
    if state["curve"]:
        reply["curve"] = analysis.get("curve")
    reply.update(recording=state["path"], done=True)
    return reply


def cmd_mix_check(args):
    if args.get("_no_steps"):
        raise RuntimeError("fl_mix_check plays the song and needs FL's idle cycle: use the MCP tool")
    state = _STEP.get("mix")
    if args.get("_continue") and isinstance(state, dict) and state.get("t0") is not None:
        return _mix_continue(state)
    return _mix_start(args)


# --- judging the analysis ------------------------------------------------------

def _band_level(analysis, name, key="span_max_db"):
    value = ((analysis.get("bands") or {}).get(name) or {}).get(key)
    return value if _num_in(value, -1e6, 1e6) else None


def _insert_role(name, words):
    lower = str(name or "").lower()
    return any(str(w).lower() in lower for w in words or [])


def _issue(rule_id, issue, detail, severity="warning", track=None):
    out = {"rule": rule_id, "issue": issue, "severity": severity, "detail": detail}
    if track is not None:
        out["track"] = track
    return out


def _f1(x):
    return "%.1f" % x


def _check_band_max(r, v, analysis, inserts):
    band = v.get("band", "bass")
    level, limit = _band_level(analysis, band), v.get("max_db", 0)
    if level is not None and level > limit:
        return [_issue(r["id"], "%s too loud" % band, "%s band peaks at %s dB on SPAN, limit %s dB: "
                       "lower the bass/808 (or EQ the low end) by about %s dB"
                       % (band, _f1(level), _num(limit), _f1(level - limit)))]
    return []


def _check_sub_present(r, v, analysis, inserts):
    present_db = v.get("bass_present_db", -60)
    words = _values(rule("core", "mix.insert_roles") or {}).get("bass_words") or ["bass", "808", "sub"]
    bass_level = _band_level(analysis, v.get("bass_band", "bass"))
    present = (any(_insert_role(i["name"], words) and i["peak_db"] > present_db for i in inserts)
               or (bass_level is not None and bass_level > present_db))
    low, minimum = _band_level(analysis, v.get("band", "low")), v.get("min_db", -50)
    if present and low is not None and low < minimum:
        return [_issue(r["id"], "no sub / low end", "a bass plays but 45-110 Hz only reaches %s dB "
                       "(minimum %s dB): every bass needs a sub, add a clean sub layer above "
                       "~60 Hz" % (_f1(low), _num(minimum)), v.get("severity", "error"))]
    return []


def _check_band_relative(r, v, analysis, inserts):
    a, b = _band_level(analysis, v.get("band", "sub")), _band_level(analysis, v.get("ref", "low"))
    if a is not None and b is not None and a > b + v.get("max_rel_db", 0):
        return [_issue(r["id"], "bass too low", "below 45 Hz (%s dB) is as strong as 45-110 Hz "
                       "(%s dB): move the bass/808 up (65-220 Hz) or high-pass the sub under ~40 Hz"
                       % (_f1(a), _f1(b)))]
    return []


def _check_clipping(r, v, analysis, inserts):
    peak, clipped = analysis.get("peak_db", -200), analysis.get("clipped_samples", 0) or 0
    if clipped or peak > v.get("max_peak_db", 0):
        return [_issue(r["id"], "clipping", "master peak %s dBFS, %d samples at or over 0 dBFS: "
                       "lower the master or use a limiter" % (_f1(peak), clipped), "error")]
    return []


def _check_loudness(r, v, analysis, inserts):
    lufs = analysis.get("lufs_integrated", -200)
    if not _num_in(lufs, -100, 1e6):
        return []
    if lufs < v.get("min_lufs", -99):
        return [_issue(r["id"], "quiet", "integrated %s LUFS, below %s LUFS"
                       % (_f1(lufs), _num(v.get("min_lufs", -99))), "info")]
    if lufs > v.get("max_lufs", 0):
        return [_issue(r["id"], "too loud", "integrated %s LUFS, above %s LUFS (over-compressed?)"
                       % (_f1(lufs), _num(v.get("max_lufs", 0))))]
    return []


def _check_stereo_low(r, v, analysis, inserts):
    band = v.get("band", "low")
    level = _band_level(analysis, band)
    corr, side = _band_level(analysis, band, "correlation"), _band_level(analysis, band, "side_db")
    if level is None or level <= -70 or corr is None:
        return []
    if corr < v.get("min_correlation", 0.8) or (side is not None and side > v.get("max_side_db", -12)):
        return [_issue(r["id"], "low end not mono", "%s band correlation %.2f, side %s dB vs mid: "
                       "make the bass/sub mono (stereo width 0 below ~120 Hz)"
                       % (band, corr, _f1(side if side is not None else -200)))]
    return []


def _check_stereo_high(r, v, analysis, inserts):
    band = v.get("band", "high")
    level, corr = _band_level(analysis, band), _band_level(analysis, band, "correlation")
    if level is not None and level > -70 and corr is not None and corr > v.get("max_correlation", 0.95):
        return [_issue(r["id"], "highs narrow", "%s band correlation %.2f: the highs are nearly mono"
                       % (band, corr), "info")]
    return []


def _check_insert_clipping(r, v, analysis, inserts):
    limit = v.get("max_db", 0)
    return [_issue(r["id"], "insert clipping", "insert %d (%s) peaks at %s dB"
                   % (i["track"], i["name"], _f1(i["peak_db"])), track=i["track"])
            for i in inserts if i["peak_db"] > limit]


def _check_fx_inserts(r, v, analysis, inserts):
    roles = _values(rule("core", "mix.insert_roles") or {})
    main_words, fx_words = roles.get("main_words") or [], roles.get("fx_words") or []
    mains = [i for i in inserts if _insert_role(i["name"], main_words)
             and not _insert_role(i["name"], fx_words)]
    if not mains:
        return []
    ref = max(i["peak_db"] for i in mains)
    offset, warn = v.get("offset_db", -12), v.get("warn_above_db", -10)
    return [_issue(r["id"], "FX too loud", "insert %d (%s) peaks at %s dB, main elements at %s dB: "
                   "FX should sit at %s dB relative (lower it by about %s dB)"
                   % (i["track"], i["name"], _f1(i["peak_db"]), _f1(ref), _num(offset),
                      _f1(i["peak_db"] - (ref + offset))), track=i["track"])
            for i in inserts if _insert_role(i["name"], fx_words) and i["peak_db"] > ref + warn]


_MIX_CHECKS = {"band_max": _check_band_max, "sub_present": _check_sub_present,
               "band_relative": _check_band_relative, "clipping": _check_clipping,
               "loudness": _check_loudness, "stereo_low": _check_stereo_low,
               "stereo_high": _check_stereo_high, "insert_clipping": _check_insert_clipping,
               "fx_inserts": _check_fx_inserts}


def evaluate_mix(analysis, inserts):
    issues = []
    for r in scope_rules("core"):
        check = _MIX_CHECKS.get(r.get("check"))
        if check is not None:
            issues += check(r, _values(r), analysis, inserts)
    return issues


def _master_after_bridge():
    """The enabled plugins after the bridge on the master, where FL can tell."""
    names, seen_bridge = [], False
    for slot in range(10):
        try:
            if not plugins.isValid(0, slot):
                continue
            name = plugins.getPluginName(0, slot)
        except Exception:
            continue
        if not seen_bridge:
            seen_bridge = "plivetfl" in name.lower()
            continue
        names.append(name)
    enabled = getattr(mixer, "isTrackSlotsEnabled", None)
    if names and enabled is not None:
        try:
            if not enabled(0):
                return []
        except Exception:
            pass
    return names


def _loud_issue(issue, detail, severity="warning"):
    return _issue("mix.loudness_headroom", issue, detail, severity)


def loudness_issues(analysis, inserts, after_bridge, previous):
    issues, report = [], {}
    if after_bridge:
        report["measured_before"] = list(after_bridge)
        issues.append(_loud_issue("measured before the master chain", "the PlivetFL bridge "
                                  "records before %s: LUFS and peaks here are not what the listener "
                                  "hears. Move the bridge to the master's last slot to measure the "
                                  "real output" % ", ".join(after_bridge), "info"))
    peak, lufs = analysis.get("peak_db", -200), analysis.get("lufs_integrated", -200)
    if _num_in(lufs, -100, 1e6) and _num_in(peak, -1e6, 1e6):
        plr = round(peak - lufs, 1)
        report["peak_to_loudness_db"] = plr
        if plr > LOUD_PLR_DB:
            loudest = ", ".join("%s (%s dB)" % (i["name"], _f1(i["peak_db"])) for i in inserts[:3])
            issues.append(_loud_issue("peaky", "peaks stand %s dB over the loudness: a limiter "
                                      "pushing this to a loud master clamps every hit. Tame the "
                                      "peaks at the source first: %s"
                                      % (_f1(plr), loudest or "the loudest inserts")))
    lows = [x for x in (_band_level(analysis, b) for b in LOW_BANDS) if x is not None]
    mids = [x for x in (_band_level(analysis, b) for b in MID_BANDS) if x is not None]
    if lows and mids:
        diff = round(max(lows) - max(mids), 1)
        report["low_over_mid_db"] = diff
        if diff > LOUD_LOW_OVER_MID_DB:
            issues.append(_loud_issue("low end sets the ceiling", "the low end peaks %s dB over the "
                                      "mids, but LUFS barely counts it: the 808/kick use up the "
                                      "headroom. Saturate or clip the 808 so it is heard by its "
                                      "harmonics, rather than limiting the master harder"
                                      % _f1(diff), "info"))
    if previous:
        changes = {}
        for band in LOW_BANDS + MID_BANDS + ("high",):
            now, before = _band_level(analysis, band), previous.get(band)
            if now is not None and _num_in(before, -1e6, 1e6):
                changes[band] = round(now - before, 1)
        report["band_change_db"] = changes
        lost = [(b, changes[b]) for b in LOW_BANDS if b in changes and changes[b] < -LOUD_LOW_DROP_DB]
        if lost:
            issues.append(_loud_issue("low end lost", "since the last check of these bars the low "
                                      "end dropped (%s): a duck, limiter or low cut added for "
                                      "loudness took the woofer and kick away. Undo or soften it"
                                      % ", ".join("%s %s dB" % (b, _f1(d)) for b, d in lost), "error"))
    return issues, report
