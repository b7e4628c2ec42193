
# ---------------------------------------------------------------------------
# Plugin parameters by displayed text: an instant search for FL's own plugins,
# a search spread over idle cycles for hosted ones whose display lags, and
# calibration tables; the FabFilter adapters and the plain parameter tools.

_CALIB = {}
_CALIB_RUN = {}
_TEXT_JOBS = {}
_SETTLE = 4
_RECHECK = 40
_PROBE_STEPS = (-1, 1, -0.5, 0.5, -2, 2, -1.5, 1.5, -3, 3, -4, 4)
_BATCH = 8
_NUDGE = 0.002

_UNIT = r"(khz|hz|msec|ms|seconds|second|secs|sec|s|k)?(?![a-z])"
_NUMBER_RE = re.compile(r"([-+]?\d+(?:\.\d+)?)\s*" + _UNIT)
_INF_RE = re.compile(r"(-?)\s*(?<![a-z])(∞|infinity|inf)(?=db|(?![a-z]))")
_LABEL_UNITS = ("khz", "hz", "ms", "msec", "s", "sec", "secs", "second", "seconds", "%", "db",
                "oct", "semi", "semitones", "cent", "cents", "st", ":1", "x", "deg", "°")
_PLAIN_NUMBER_RE = re.compile(r"^\s*[-+]?\d+(?:\.\d+)?\s*(" + "|".join(
    re.escape(u) for u in sorted(_LABEL_UNITS, key=len, reverse=True)) + r")?\s*$", re.IGNORECASE)


def _shown_number(text):
    if text is None:
        return None
    t = str(text).lower().replace("\u00e2\u02c6\u017e", "∞")
    number = _NUMBER_RE.search(t)
    inf = _INF_RE.search(t)
    if inf and (number is None or inf.start() < number.start()):
        return -math.inf if inf.group(1) else math.inf
    if number is None:
        return None
    value = float(number.group(1))
    unit = number.group(2) or ""
    if unit in ("khz", "k"):
        value *= 1000
    elif unit in ("s", "sec", "secs", "second", "seconds"):
        value *= 1000
    return value


def _is_label(target):
    if isinstance(target, (int, float)) and not isinstance(target, bool):
        return False
    return not _PLAIN_NUMBER_RE.match(str(target))


def _is_floor(target):
    return _fold(target) in ("min", "-inf", "-infdb", "-∞", "-∞db")


def _is_ceiling(target):
    return _fold(target) in ("max", "inf", "+inf", "∞", "+∞", "∞:1", "inf:1")


def _want_number(target):
    if isinstance(target, (int, float)) and not isinstance(target, bool):
        return float(target)
    return _shown_number(target)


def _text_matches(shown, want):
    if _is_label(want):
        return str(shown).strip().lower() == str(want).strip().lower()
    n, w = _shown_number(shown), _want_number(want)
    if n is None or w is None:
        return False
    if n == w:
        return True
    return abs(n - w) <= max(0.05 * abs(w), 0.011)


# --- FL's parameter calls for one target -----------------------------------

def _plugin_args(args):
    index = _int(args, "index")
    slot = _int(args, "slot", -1, 9, -1)
    _check_plugin(index, slot)
    return index, slot


def _glob(slot):
    return slot < 0


def _p_count(index, slot):
    return plugins.getParamCount(index, slot, _glob(slot))


def _p_name(param, index, slot):
    return plugins.getParamName(param, index, slot, _glob(slot))


def _p_value(param, index, slot):
    return plugins.getParamValue(param, index, slot, _glob(slot))


def _p_text(param, index, slot):
    return plugins.getParamValueString(param, index, slot, 0, _glob(slot))


def _p_set(param, index, slot, value):
    plugins.setParamValue(float(value), param, index, slot, 0, _glob(slot))


def _plugin_label(index, slot):
    return plugins.getPluginName(index, slot, False, _glob(slot))


def _param_names(index, slot):
    """name -> index; the last parameter of a name wins."""
    names = {}
    for p in range(_p_count(index, slot)):
        name = _p_name(p, index, slot)
        if name:
            names[name] = p
    return names


def _find_param(index, slot, *words):
    """The first parameter whose lower-cased name holds every word."""
    for p in range(_p_count(index, slot)):
        name = _p_name(p, index, slot).lower()
        if name and all(w in name for w in words):
            return p
    return None


def _values_arg(args):
    values = args.get("values")
    if not isinstance(values, dict) or not values:
        raise ValueError("values must be an object {parameter name: value}")
    return values


def cmd_plugin_params(args):
    index, slot = _plugin_args(args)
    match = str(args.get("match") or "").lower()
    limit = _int(args, "limit", 1, 5000, 200)
    out = []
    for p in range(_p_count(index, slot)):
        name = _p_name(p, index, slot)
        if not name or match not in name.lower():
            continue
        out.append({"param": p, "name": name, "value": _p_value(p, index, slot),
                    "text": _p_text(p, index, slot)})
        if len(out) >= limit:
            break
    return out


def _resolve_key(key, names, count):
    text = str(key)
    if text.isdigit() and int(text) < count:
        return int(text)
    if text in names:
        return names[text]
    raise ValueError("no parameter '%s' (0..%d or an exact name; see fl_plugin_params)"
                     % (key, count - 1))


def cmd_set_params(args):
    index, slot = _plugin_args(args)
    values = _values_arg(args)
    names, count = _param_names(index, slot), _p_count(index, slot)
    plan = []
    for key, value in values.items():
        plan.append((key, _resolve_key(key, names, count), _float(values, key, 0, 1)))
    out = {}
    for key, p, value in plan:
        _p_set(p, index, slot, value)
        out[key] = _p_text(p, index, slot)
    return out


# --- The instant search ------------------------------------------------------

def _set_by_text(index, slot, param, target, glob=None):
    def show(v):
        _p_set(param, index, slot, v)
        return str(_p_text(param, index, slot)).strip()

    want = _want_number(target)
    text = str(target).strip()
    first_word = text.split()[0] if text.split() else ""
    if want is None or (isinstance(target, str) and not any(ch.isdigit() for ch in first_word)):
        low = text.lower()
        for step in range(257):
            v = step / 256
            shown = show(v)
            if shown.lower() == low or shown.lower().startswith(low):
                return v, shown
        raise ValueError("no value of parameter %s displays '%s'" % (param, target))
    ends = {}
    for end, inward in ((0.0, 1), (1.0, -1)):
        v, n = end, _shown_number(show(end))
        for nudge in (0.001, 0.01, 0.03):
            if n is not None and math.isfinite(n):
                break
            v = end + inward * nudge
            n = _shown_number(show(v))
        if n is None or not math.isfinite(n):
            raise ValueError("parameter %s does not display numbers" % param)
        ends[end] = (v, n)
    (lo, n_lo), (hi, n_hi) = ends[0.0], ends[1.0]
    rising = n_hi >= n_lo
    for _ in range(30):
        mid = (lo + hi) / 2
        n = _shown_number(show(mid))
        if n is None:
            break
        if (n < want) == rising:
            lo, n_lo = mid, n
        else:
            hi, n_hi = mid, n
    best_lo = abs((n_lo if n_lo is not None else 0) - want)
    best_hi = abs((n_hi if n_hi is not None else 0) - want)
    v = lo if best_lo <= best_hi else hi
    return v, show(v)


# --- Calibration ----------------------------------------------------------------

def cmd_calibrate(args):
    index, slot = _plugin_args(args)
    key = _plugin_label(index, slot)
    run = _CALIB_RUN.get(key)
    if run is not None and (run["index"], run["slot"]) != (index, slot):
        # A run belongs to its instance: another's originals must not mix in.
        raise RuntimeError("a calibration of %s runs on another instance (index %d, slot %d); "
                           "finish it first" % (key, run["index"], run["slot"]))
    if run is None:
        wanted = args.get("names")
        if wanted is not None and not isinstance(wanted, list):
            raise ValueError("names must be a list of parameter names")
        params = [(p, n) for n, p in _param_names(index, slot).items()
                  if wanted is None or n in wanted]
        params.sort()
        run = {"index": index, "slot": slot, "points": _int(args, "points", 2, 1025, 65),
               "lag": _int(args, "lag", 0, 16, 2), "step": 0, "set": [0.0],
               "params": params, "rows": {n: [] for _, n in params},
               "original": {p: _p_value(p, index, slot) for p, _ in params}}
        _CALIB_RUN[key] = run
        for p, _ in params:
            _p_set(p, index, slot, 0.0)
        return {"plugin": key, "done": False, "step": 0, "points": run["points"],
                "params": len(params)}
    run["step"] += 1
    step, points, lag = run["step"], run["points"], run["lag"]
    src = step - lag
    if 0 <= src < points:
        for p, name in run["params"]:
            run["rows"][name].append((run["set"][src], _p_text(p, index, slot)))
    if src < points - 1:
        value = min(step, points - 1) / (points - 1)
        run["set"].append(value)
        if step < points:
            for p, _ in run["params"]:
                _p_set(p, index, slot, value)
        return {"plugin": key, "done": False, "step": step, "points": points}
    for p, value in run["original"].items():
        _p_set(p, index, slot, value)
    _CALIB[key] = dict(_CALIB.get(key, {}), **run["rows"])
    del _CALIB_RUN[key]
    return {"plugin": key, "done": True, "params": len(run["params"])}


def _from_table(rows, target):
    low = str(target).strip().lower()
    for v, text in rows:
        if str(text).strip().lower() == low:
            return v
    want = _want_number(target)
    points = [(v, _shown_number(t)) for v, t in rows if _shown_number(t) is not None and math.isfinite(_shown_number(t))]
    if want is None or len(points) < 2:
        for v, text in rows:
            if str(text).strip().lower().startswith(low):
                return v
        raise ValueError("no calibrated value displays '%s'" % target)
    for (v0, n0), (v1, n1) in zip(points, points[1:]):
        if n0 == n1 or not min(n0, n1) <= want <= max(n0, n1):
            continue
        if n0 > 0 and n1 > 0 and want > 0 and max(n0, n1) > 1.5 * min(n0, n1):
            t = math.log(want / n0) / math.log(n1 / n0)
        else:
            t = (want - n0) / (n1 - n0)
        return v0 + t * (v1 - v0)
    return min(points, key=lambda p: abs(p[1] - want))[0]


def cmd_set_params_text(args):
    index, slot = _plugin_args(args)
    values = _values_arg(args)
    plugin = _plugin_label(index, slot)
    table = _CALIB.get(plugin)
    if not table:
        raise RuntimeError("calibrate '%s' first: call fl_plugin_calibrate until done" % plugin)
    names = _param_names(index, slot)
    done, failed = {}, {}
    for name, target in values.items():
        if name not in names or name not in table:
            failed[name] = "no such (calibrated) parameter"
            continue
        try:
            v = _from_table(table[name], target)
        except ValueError as e:
            failed[name] = str(e)
            continue
        _p_set(names[name], index, slot, v)
        done[name] = round(v, 4)
    return {"set_normalized": done, "failed": failed,
            "note": "display text updates after FL's next idle cycle; read back with "
                    "fl_plugin_params"}


def cmd_calibration_rows(args):
    index, slot = _plugin_args(args)
    rows = _CALIB.get(_plugin_label(index, slot), {}).get(args.get("name"))
    if rows is None:
        raise ValueError("no calibration rows for %s" % args.get("name"))
    k = max(1, len(rows) // _int(args, "max", 1, 100000, 70))
    return rows[::k]


# --- FabFilter adapters: values for the FabFilter extension's tools ------------

def _ff_values_reverb(intent):
    values = {"Space": "%.1f s" % float(intent.get("decay") or 0.0), "Mix": "100%"}
    if intent.get("predelay_ms") is not None:
        values["Predelay"] = "%d ms" % round(float(intent["predelay_ms"]))
    return values


def _ff_values_delay(intent, bpm):
    ms = float(intent.get("beats") or 0.0) * 60000.0 / (bpm or 120.0)
    feedback = intent.get("feedback")
    return {"Delay Sync": "Free", "Delay Time": "%d ms" % round(ms),
            "Feedback": "%d%%" % round((0.3 if feedback is None else float(feedback)) * 100),
            "Mix": "100%"}


def _proq_raw_bands(bands):
    values = {}
    for band, shape, hz, gain in bands:
        n = "Band %d " % band
        values[n + "Used"], values[n + "Enabled"], values[n + "Shape"] = "Used", "Enabled", shape
        values[n + "Frequency"] = round(math.log2(min(30000.0, max(10.0, float(hz)))), 6)
        if gain is not None:
            values[n + "Gain"] = round(min(30.0, max(-30.0, float(gain))), 2)
    return values


def _ff_queue_step(sub, key, warn):
    """Sets the queued FabFilter values, one job after another, over as many
    idle cycles as the plugin needs; True once the queue is empty."""
    queue = sub.get(key) or []
    sub[key] = queue
    while queue:
        job = queue[0]
        label = job.get("label") or "FabFilter"
        entry = TOOLS.get("fl_fabfilter_set")
        if entry is None:
            wanted = ", ".join("%s %s" % (n, v) for n, v in (job.get("values") or {}).items())
            warn("%s: the FabFilter extension is not loaded: set %s yourself" % (label, wanted))
            queue.pop(0)
            continue
        own = sub.setdefault(key + "_sub", {})
        try:
            result = _stepped(own, entry[0], {"track": job.get("track"), "slot": job.get("slot"),
                                              "values": job.get("values")})
        except Exception as e:
            if any(w in str(e).lower() for w in _RETRY_WORDS):
                raise
            warn("%s: values not set (%s)" % (label, _plain_error(e)))
            result = {}
        if isinstance(result, dict) and result.get("done") is False:
            return False
        sub.pop(key + "_sub", None)
        result = result if isinstance(result, dict) else {}
        names = list(result.get("not_applied") or []) + list(result.get("unknown") or [])
        if names:
            warn("%s: does not show %s as asked; check it" % (label, ", ".join(map(str, names[:6]))))
        queue.pop(0)
    return True


def _ff_raw(bal, track, slot, values):
    entry = TOOLS.get("fl_fabfilter_set_raw")
    if entry is None:
        raise RuntimeError("the FabFilter extension is not loaded")
    if bal is not None:
        kept = bal.setdefault("params", [])
        seen = {(t, s, p) for t, s, p, _ in kept}
        for name in values:
            p = next((i for i in range(plugins.getParamCount(track, slot))
                      if _fold(plugins.getParamName(i, track, slot)) == _fold(name)), None)
            if p is not None and (track, slot, p) not in seen:
                kept.append([track, slot, p, plugins.getParamValue(p, track, slot)])
                seen.add((track, slot, p))
    result = entry[0]({"track": track, "slot": slot, "values": values, "reactivate": False})
    return (result or {}).get("now") or {}
