
# ---------------------------------------------------------------------------
# Match the mix: from one comparison's result, the fader moves and the common
# move to the original's loudness, the mix bus limiter, the match EQ gains and
# the drum parts that sit late or early. Pure: no call into FL.

CMP_MAX_CHANGE_DB = 12.0
CMP_MIN_CHANGE_DB = 0.3
LIMITER_CEILING_DB = -0.1
LIMITER_MAX_GAIN_DB = 12.0
LIMITER_MAKEUP = 0.1
LIMITER_MAX_MAKEUP_DB = 2.0
CMP_TIMING_MS = 15.0
CMP_TIMING_MAX_MS = 150.0
CMP_TIMING_REPORT_ONLY = ("crash",)
MATCH_EQ_STRENGTH = 0.7
MATCH_EQ_MAX_DB = 9.0
PART_EQ_FREQS = (40, 90, 250, 700, 2000, 5000, 10000)
BALANCE_COMMON_MAX_DB = 24.0


def _known(x, floor=-100.0):
    return isinstance(x, (int, float)) and math.isfinite(x) and x > floor


def balance_target_lufs(loudness):
    """The loudness to reach: the result's target, else the original's with its peak brought to -0.1 dBFS."""
    loudness = loudness or {}
    if _known(loudness.get("target_lufs")):
        return float(loudness["target_lufs"])
    lufs, peak = loudness.get("original_lufs"), loudness.get("original_peak_db")
    if _known(lufs) and _known(peak, -200.0):
        return float(lufs) - max(0.0, float(peak) - LIMITER_CEILING_DB)
    return None


def limiter_plan(loudness, target, over, previous_gain):
    """The mix bus limiter: a ceiling that gives the original's crest factor and
    a gain that builds on the last pass's, makes up the faders' excess and a
    little of the reduction."""
    ld = loudness or {}
    o_crest, r_lufs, r_rms = ld.get("original_crest_db"), ld.get("recreation_lufs"), ld.get("recreation_rms_db")
    if target is not None and _known(o_crest, -200.0) and _known(r_lufs) and _known(r_rms, -150.0):
        ceiling = target + o_crest - (r_lufs - r_rms)
    elif _known(ld.get("original_peak_db"), -200.0):
        ceiling = float(ld["original_peak_db"])
    else:
        ceiling = -0.3
    ceiling = round(_clamp(ceiling, -12.0, LIMITER_CEILING_DB), 1)
    r_peak, r_crest = ld.get("recreation_peak_db"), ld.get("recreation_crest_db")
    if target is not None and _known(r_peak, -200.0) and _known(r_lufs):
        reduction = r_peak + (target - r_lufs) - ceiling
    elif _known(r_crest, -200.0) and _known(o_crest, -200.0):
        reduction = r_crest - o_crest
    else:
        reduction = 0.0
    reduction = max(0.0, reduction)
    makeup = min(LIMITER_MAX_MAKEUP_DB, LIMITER_MAKEUP * reduction)
    raw = float(previous_gain or 0.0) + over + makeup
    return {"ceiling_db": ceiling, "gain_db": round(_clamp(raw, 0.0, LIMITER_MAX_GAIN_DB), 1),
            "reduction_db": round(reduction, 1), "makeup_db": round(makeup, 1), "capped": raw > LIMITER_MAX_GAIN_DB + 0.05}


def _part_level_diff(result, part):
    """The level difference (recreation minus original) that moves a part's fader."""
    groups, parts = result.get("group_db") or {}, result.get("part_db") or {}
    if part.get("kind") == "drum":
        diff = parts.get(part.get("part"))
        return groups.get("drums") if diff is None else diff
    return groups.get("bass" if part.get("stem") == "bass" else "synths")


def _mix_moved_db(result):
    """How much the group moves raise the whole mix, by each group's power."""
    num = den = 0.0
    for group, diff in (result.get("group_db") or {}).items():
        row = (result.get("groups") or {}).get(group) or {}
        if diff is None or not _known(row.get("recreation_db"), -200.0):
            continue
        p = 10 ** (row["recreation_db"] / 10.0)
        num += p * 10 ** (_clamp(-diff, -CMP_MAX_CHANGE_DB, CMP_MAX_CHANGE_DB) / 10.0)
        den += p
    return 10 * math.log10(num / den) if den > 0 and num > 0 else 0.0


def _section_notes(result):
    notes = []
    for s in result.get("sections") or []:
        diff = s.get("level_diff_db")
        if isinstance(diff, (int, float)) and abs(diff) > 3.0 and s.get("start_bar") and s.get("bars"):
            a = int(s["start_bar"])
            notes.append("bars %d-%d are %.1f dB too %s against the rest: a fader cannot fix one section (automate "
                         "it or change its parts)" % (a, a + int(s["bars"]) - 1, abs(diff),
                                                      "loud" if diff > 0 else "quiet"))
    return notes


def balance_plan(result, plan, inserts, faders, limiter_gain=0.0):
    """The fader moves of one balance: each part by its difference against the
    mix plus the common move to the target loudness, all lowered together when
    one would pass the fader's top; the limiter takes up what they lost.
    inserts: {part index: insert}; faders: {insert: current dB}."""
    result = result or {}
    rows = []
    for index, part in enumerate((plan or {}).get("parts") or []):
        insert = inserts.get(index)
        if insert is None or part.get("kind") == "vocals":
            continue
        diff = _part_level_diff(result, part)
        if diff is None:
            continue
        rows.append({"name": part.get("name"), "part": index, "insert": insert,
                     "rel_db": round(_clamp(-diff, -CMP_MAX_CHANGE_DB, CMP_MAX_CHANGE_DB), 1)})
    loud = result.get("loudness") or {}
    mix_moved = _mix_moved_db(result)
    target = balance_target_lufs(loud)
    common = 0.0
    if target is not None and _known(loud.get("recreation_lufs")):
        common = _clamp(target - (loud["recreation_lufs"] + mix_moved), -BALANCE_COMMON_MAX_DB, BALANCE_COMMON_MAX_DB)
    for r in rows:
        r["fader_db"] = float(faders.get(r["insert"], 0.0))
        r["db"] = r["rel_db"] + common
    over = max([0.0] + [r["fader_db"] + r["db"] - FADER_MAX_DB for r in rows])
    for r in rows:
        r["db"] = round(r["db"] - over, 1)
        r["target_db"] = round(r["fader_db"] + r["db"], 1)
    limiter = limiter_plan(loud, target, over, limiter_gain)
    highpass = []
    if result.get("rumble"):
        for index, part in enumerate((plan or {}).get("parts") or []):
            bass = part.get("stem") == "bass" and not part.get("sine")
            if inserts.get(index) is not None and ((part.get("kind") == "drum" and part.get("part") == "kick") or bass):
                highpass.append(inserts[index])
    notes = []
    o_crest, r_crest = loud.get("original_crest_db"), loud.get("recreation_crest_db")
    if _known(o_crest, -200.0) and _known(r_crest, -200.0) and r_crest < o_crest - 2.0:
        notes.append("the recreation is already more compressed than the original: the limiter cannot add dynamics "
                     "back; use less compression on the parts")
    if limiter["capped"]:
        notes.append("the limiter's gain is at its top (12 dB): raise the parts' levels (their channel volumes or "
                     "synth outputs) to reach the original's loudness")
    notes += _section_notes(result)
    return {"faders": [r for r in rows if abs(r["db"]) >= CMP_MIN_CHANGE_DB], "common_db": round(common, 1),
            "mix_moved_db": round(mix_moved, 1), "over_db": round(over, 1), "target_lufs": target,
            "limiter": limiter, "highpass": highpass, "notes": notes}


def _band_points(points, band):
    f, kind = float(band["freq"]), band.get("type", "peak")
    if kind == "low_shelf":
        return [d for hz, d in points if hz <= f * math.sqrt(2)]
    if kind == "high_shelf":
        return [d for hz, d in points if hz >= f / math.sqrt(2)]
    return [d for hz, d in points if abs(math.log2(hz / f)) <= 0.5]


def match_eq_gains(curve, bands, previous=None, strength=MATCH_EQ_STRENGTH, max_db=MATCH_EQ_MAX_DB):
    """Band gains that move the recreation's spectrum toward the original's,
    on top of the gains the bands already have ({index: dB} or a list)."""
    points = [(float(p["hz"]), float(p["diff_db"])) for p in curve or []
              if p.get("diff_db") is not None and 30.0 <= float(p["hz"]) <= 16000.0]
    gains = []
    for i, band in enumerate(bands):
        if isinstance(previous, dict):
            before = float(previous.get(i, previous.get(str(i), 0.0)) or 0.0)
        else:
            before = float(previous[i]) if previous and i < len(previous) else 0.0
        near = _band_points(points, band)
        if not near:
            gains.append(before)
            continue
        gains.append(round(_clamp(before - strength * sum(near) / len(near), -max_db, max_db), 1))
    return gains


def drum_timing_key(result):
    """What names one comparison's drum timing: its file and its rows."""
    result = result or {}
    return json.dumps([result.get("file"), result.get("drum_timing") or {}], sort_keys=True)


def timing_plan(result, plan, parts_info, matched_key=None, shifts=None):
    """Which drum parts move by how much, and what is left to the user.
    parts_info: {part index: {"channel": bool, "sample": bool}}; matched_key: the
    drum_timing_key of the comparison the last balance moved; shifts: {part
    index: total ms moved so far}."""
    result = result or {}
    key = drum_timing_key(result)
    if matched_key is not None and key == matched_key:
        return {"moves": [], "notes": ["the drum timing of this comparison was matched already: compare again to "
                                       "check it"], "key": key}
    parts = [(i, p) for i, p in enumerate((plan or {}).get("parts") or []) if p.get("kind") == "drum"]
    moves, notes = [], []
    for drum, row in (result.get("drum_timing") or {}).items():
        offset = row.get("relative_ms") if row.get("relative_ms") is not None else row.get("offset_ms")
        if not isinstance(offset, (int, float)) or abs(offset) <= CMP_TIMING_MS:
            continue
        index, part = next(((i, p) for i, p in parts if p.get("part") == drum), (None, {}))
        name = part.get("name") or drum
        n = int(round(abs(offset)))
        side = "late" if offset > 0 else "early"
        way = "earlier" if offset > 0 else "later"
        info = (parts_info or {}).get(index) or {}
        if row.get("from") or drum in CMP_TIMING_REPORT_ONLY:
            notes.append("%s: about %d ms %s (measured without the drum kit split): check it by ear" % (name, n, side))
        elif not row.get("consistent"):
            notes.append("%s: %d ms %s on average but not the same in every section: move its hits by hand where "
                         "they are off" % (name, n, side))
        elif index is None or part.get("notes") or not info.get("channel") or not info.get("sample"):
            notes.append("%s: %d ms %s: move its notes or clips %d ms %s yourself" % (name, n, side, n, way))
        else:
            shift = -_clamp(float(offset), -CMP_TIMING_MAX_MS, CMP_TIMING_MAX_MS)
            total = float((shifts or {}).get(index, 0.0)) + shift
            moves.append({"part": index, "name": name, "offset_ms": float(offset), "shift_ms": round(shift, 1),
                          "total_ms": round(total, 1)})
    return {"moves": moves, "notes": notes, "key": key}
