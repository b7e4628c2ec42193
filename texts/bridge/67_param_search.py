
# ---------------------------------------------------------------------------
# Setting parameters by displayed text over idle cycles, for hosted plugins
# whose display shows a change only after FL's next idle cycle. One phase
# step per call; the display read in a call shows the value set in the call
# before.

def _reset_param_searches():
    """Ends every text search and calibration run; a calibration puts the
    plugin's original values back so no knob is left half swept."""
    _TEXT_JOBS.clear()
    for key, run in list(_CALIB_RUN.items()):
        try:
            for p, value in run["original"].items():
                _p_set(p, run["index"], run["slot"], value)
        except Exception as e:
            _log("calibration of %s not restored: %s" % (key, e))
    _CALIB_RUN.clear()


def _longest_run(steps):
    best, run = [], []
    for s in sorted(set(steps)):
        run = run + [s] if run and s == run[-1] + 1 else [s]
        if len(run) > len(best):
            best = run
    return best


def _job_set(job, name, value):
    _p_set(job["params"][name], job["index"], job["slot"], value)


def _job_text(job, name):
    return str(_p_text(job["params"][name], job["index"], job["slot"])).strip()


def _start_text_job(index, slot, values, points):
    names = _param_names(index, slot)
    job = {"index": index, "slot": slot, "points": points, "k": -1, "params": {},
           "labels": {}, "numbers": {}, "hits": {}, "found": {}, "floor": [], "ceiling": [],
           "missing": [], "search": {}, "fine": {}, "ends": {}, "queue": [], "pending": None,
           "tries": 0, "wait": 0, "probe": {}, "rechecks": 0, "wanted": {}}
    for name, target in values.items():
        if name not in names:
            job["missing"].append(name)
            continue
        job["params"][name], job["wanted"][name] = names[name], target
        if _is_floor(target):
            job["floor"].append(name)
            _job_set(job, name, 0.0)
        elif _is_ceiling(target):
            job["ceiling"].append(name)
            _job_set(job, name, 1.0)
        elif _is_label(target):
            job["labels"][name] = str(target).strip()
            job["hits"][name] = []
        else:
            job["numbers"][name] = _want_number(target)
    for name in (job["labels"] or job["numbers"]):
        _job_set(job, name, 0.0)
    job["phase"] = "labels" if job["labels"] else "ends"
    return job


def _record_hits(job, hits, k, limit=None):
    for name, want in job["labels"].items():
        if name in hits and (limit is None or k < limit(name)) and \
                _job_text(job, name).lower() == want.lower():
            hits[name].append(k)


def _phase_labels(job):
    points = job["points"]
    if job["k"] >= 0:
        _record_hits(job, job["hits"], job["k"])
    job["k"] += 1
    if job["k"] < points:
        for name in job["labels"]:
            _job_set(job, name, job["k"] / (points - 1))
        return {"step": job["k"]}
    for name in job["labels"]:
        run = _longest_run(job["hits"][name])
        if len(run) >= 3:
            job["found"][name] = run[len(run) // 2] / (points - 1)
        elif run:
            job["fine"][name] = (max(0.0, (run[0] - 2) / (points - 1)),
                                 min(1.0, (run[-1] + 2) / (points - 1)), 41)
        else:
            job["fine"][name] = (0.0, 1.0, 481)
    if job["fine"]:
        job["fine_hits"] = {name: [] for name in job["fine"]}
        for name, (start, _, _) in job["fine"].items():
            _job_set(job, name, start)
        job["k"], job["phase"] = -1, "fine"
        return {"fine": len(job["fine"])}
    return _phase_labels_done(job)


def _phase_fine(job):
    fine, hits = job["fine"], job["fine_hits"]
    if job["k"] >= 0:
        _record_hits(job, hits, job["k"], lambda name: fine[name][2])
    job["k"] += 1
    k, left = job["k"], False
    for name, (start, end, n) in fine.items():
        if k < n:
            _job_set(job, name, start + (end - start) * k / (n - 1))
            left = True
    if left:
        return {"step": k}
    for name, (start, end, n) in fine.items():
        run = _longest_run(hits[name])
        if run:
            job["found"][name] = start + (end - start) * run[len(run) // 2] / (n - 1)
    return _phase_labels_done(job)


def _phase_labels_done(job):
    for name, value in job["found"].items():
        _job_set(job, name, value)
    for name in job["numbers"]:
        _job_set(job, name, 0.0)
    job["phase"] = "ends"
    return {}


def _phase_ends(job):
    ends = job["ends"]
    for name in job["numbers"]:
        reading = _shown_number(_job_text(job, name))
        if name not in ends:
            ends[name] = [reading]
            _job_set(job, name, 1.0)
        elif len(ends[name]) == 1:
            ends[name].append(reading)
    if any(len(ends.get(n, ())) < 2 for n in job["numbers"]):
        return {}
    for name in job["numbers"]:
        r0, r1 = ends[name]
        if r0 is not None and r1 is not None and math.isfinite(r0) and math.isfinite(r1):
            job["search"][name] = {"lo": 0.0, "hi": 1.0, "mid": 0.5, "best": None,
                                   "rising": r1 >= r0, "done": False}
            _job_set(job, name, 0.5)
    job["phase"] = "search"
    return {}


def _phase_search(job):
    active = False
    for name, s in job["search"].items():
        if s["done"]:
            continue
        want = job["numbers"][name]
        v = _shown_number(_job_text(job, name))
        if v is not None and math.isfinite(v):
            score = (abs(v - want), s["mid"])
            if s["best"] is None or score < s["best"]:
                s["best"] = score
            if (v < want) == s["rising"]:
                s["lo"] = s["mid"]
            else:
                s["hi"] = s["mid"]
        else:
            s["hi"] = s["mid"]
        if s["hi"] - s["lo"] < 1e-4:
            s["done"] = True
            if s["best"] is not None:
                _job_set(job, name, s["best"][1])
            continue
        s["mid"] = (s["lo"] + s["hi"]) / 2
        _job_set(job, name, s["mid"])
        active = True
    if active:
        return {}
    final = dict(job["found"])
    final.update({n: s["best"][1] for n, s in job["search"].items() if s["best"] is not None})
    final.update({n: 0.0 for n in job["floor"]})
    final.update({n: 1.0 for n in job["ceiling"]})
    job["final"], job["queue"], job["tries"] = final, list(final), 0
    job["phase"] = "commit"
    return {}


def _phase_commit(job):
    if job["pending"]:
        for name in job["pending"]:
            _job_set(job, name, job["final"][name])
        job["pending"] = None
        return {}
    if job["queue"]:
        batch, job["queue"] = job["queue"][:_BATCH], job["queue"][_BATCH:]
        for name in batch:
            v = job["final"][name]
            # FL skips a write of the value a parameter holds: the nudge makes
            # the final write a real change.
            _job_set(job, name, v + _NUDGE if v < 0.5 else v - _NUDGE)
        job["pending"] = batch
        return {}
    job["phase"], job["wait"] = "check", 0
    return {}


def _wrong_labels(job):
    return [n for n in job["labels"] if n in job["found"]
            and _job_text(job, n).lower() != job["labels"][n].lower()]


def _phase_check(job):
    job["wait"] += 1
    if job["wait"] < _SETTLE:
        return {}
    wrong = _wrong_labels(job)
    if wrong and job["tries"] == 0:
        job["tries"] = 1
        job["queue"], job["phase"] = wrong, "commit"
        return {"repair": wrong}
    if wrong:
        points = job["points"]
        job["probe"] = {n: {"cands": [min(1.0, max(0.0, job["found"][n] + d / (points - 1)))
                                      for d in _PROBE_STEPS], "i": -1, "wait": 0}
                        for n in wrong}
        job["phase"] = "probe"
        return {}
    job["phase"] = "verify"
    return _phase_verify(job)


def _phase_probe(job):
    for name, p in list(job["probe"].items()):
        if p["i"] >= 0:
            p["wait"] += 1
            if p["wait"] < _SETTLE:
                continue
            if _job_text(job, name).lower() == job["labels"][name].lower():
                job["found"][name] = p["cands"][p["i"]]
                del job["probe"][name]
                continue
        p["i"] += 1
        if p["i"] < len(p["cands"]):
            _job_set(job, name, p["cands"][p["i"]])
            p["wait"] = 0
        else:
            _job_set(job, name, job["found"][name])
            del job["probe"][name]
    if not job["probe"]:
        job["phase"], job["wait"] = "settle", 0
    return {}


def _phase_settle(job):
    job["wait"] += 1
    if job["wait"] >= _SETTLE:
        job["phase"] = "verify"
    return {}


def _verify_wrong(job):
    wrong = [n for n in job["labels"] if n in job["found"]
             and not _text_matches(_job_text(job, n), job["labels"][n])]
    for name, want in job["numbers"].items():
        if want is None or not _text_matches(_job_text(job, name), job["wanted"][name]):
            wrong.append(name)
    return wrong


def _phase_verify(job):
    wrong = _verify_wrong(job)
    if wrong and job["rechecks"] < _RECHECK:
        job["rechecks"] += 1
        return {"phase": "recheck"}
    shown = list(job["labels"]) + list(job["numbers"]) + job["floor"] + job["ceiling"]
    _TEXT_JOBS.pop((job["index"], job["slot"]), None)
    return {"done": True, "now": {n: _job_text(job, n) for n in shown},
            "label_not_found": [n for n in job["labels"] if n not in job["found"]],
            "not_applied": wrong, "missing": job["missing"], "repairs": job["tries"],
            "rechecks": job["rechecks"]}


_TEXT_PHASES = {"labels": _phase_labels, "fine": _phase_fine, "labels_done": _phase_labels_done,
                "ends": _phase_ends, "search": _phase_search, "commit": _phase_commit,
                "check": _phase_check, "probe": _phase_probe, "settle": _phase_settle,
                "verify": _phase_verify}


def cmd_set_text_step(args):
    index, slot = _plugin_args(args)
    key = (index, slot)
    values = args.get("values")
    if values is not None:
        values = _values_arg(args)
        points = _int(args, "points", 2, 1025, 96)
        job = _TEXT_JOBS[key] = _start_text_job(index, slot, values, points)
        return {"done": False, "phase": job["phase"]}
    job = _TEXT_JOBS.get(key)
    if job is None:
        raise RuntimeError("no parameter search is running for this plugin; call again with "
                           "values")
    reply = _TEXT_PHASES[job["phase"]](job)
    if reply.get("done"):
        return reply
    out = {"done": False, "phase": job["phase"]}
    out.update(reply)
    return out
