"""Each recreated part, recorded solo in FL Studio, checked against the original part's stem.

Per section window: timing per hit, pitch per note, sound similarity and level
against the other parts, judged pass, warn or fail with the worst bars and
plain findings.  The thresholds are first guesses and are named constants.
"""

import json
import math
import os

import numpy as np

import reference_analysis as ra
import reference_compare as rc
import reference_score as rs

VERSION = 1
DRUM_TOL_MS, TONAL_TOL_MS = 15.0, 30.0
TIMING_PASS = 2.0 / 3.0
HIT_PASS, HIT_WARN = 0.85, 0.6
TONAL_HIT_PASS, TONAL_HIT_WARN = 0.7, 0.5
PITCH_PASS, PITCH_WARN = 0.8, 0.6
OCTAVE_SHARE = 0.6
SOUND_PASS, SOUND_WARN = 55.0, 35.0
LEVEL_PASS_DB, LEVEL_WARN_DB = 3.0, 6.0
CLEAN_HIT_PASS, CLEAN_TONAL_HIT_PASS, CLEAN_LEVEL_PASS_DB = 0.95, 0.9, 2.0
SILENT_DB = -60.0
MIN_HITS = 3
NOTE_HEAD_S, NOTE_TAIL_S = 0.04, 0.4
SYNC_MAX_S, SYNC_MIN_CORR = 0.25, 0.3
KIT_SPREAD_MS = 8.0
WORST_BARS = 4
BAR_SLACK_S = 0.025
DRUM_BANDS = {"kick": (30.0, 200.0), "snare": (150.0, 8000.0), "clap": (300.0, 8000.0), "toms": (50.0, 1000.0),
              "perc": (200.0, 12000.0), "hh": (5000.0, 16000.0), "oh": (5000.0, 16000.0),
              "ride": (3000.0, 16000.0), "crash": (3000.0, 16000.0)}
TONAL_BANDS = {"bass": (30.0, 500.0), "synth": (120.0, 8000.0)}
F0_RANGES = {"bass": (27.0, 330.0), "synth": (80.0, 1500.0)}
UNTIMED_ROLES = ("pad",)
STATUS_ORDER = {None: 0, "pass": 1, "warn": 2, "fail": 3}
STATUS_WORDS = {"pass": "ok", "warn": "check", "fail": "off"}

_EDGE_S = 0.03
_RISE_BEFORE_S, _RISE_AFTER_S = 0.04, 0.06
_SAME_HIT_S = 0.03
_PITCH_SEARCH_S, _PITCH_REF_S, _PITCH_SAME_ST, _PITCH_MIN_RUN_S = 0.15, 0.1, 0.5, 0.08
_FINDING_ORDER = ("silent", "timing", "missing_hits", "extra_hits", "wrong_notes", "octave", "loose", "level",
                  "sound", "extra_part")


def _worst(*statuses):
    return max(statuses, key=lambda s: STATUS_ORDER[s]) if statuses else None


def bars_text(bars):
    """[12, 13, 14, 44] -> "12-14, 44"."""
    bars = sorted(set(int(b) for b in bars))
    runs = []
    for b in bars:
        if runs and b == runs[-1][1] + 1:
            runs[-1][1] = b
        else:
            runs.append([b, b])
    return ", ".join(str(a) if a == b else "%d-%d" % (a, b) for a, b in runs)


def _pc_name(pc):
    return rc._PC_NAMES[int(pc) % 12]


# ---------------------------------------------------------------- sync

def xcorr_lag(reference, recording, rate, max_s=SYNC_MAX_S):
    """(lag s of the recording against the reference, normalised correlation at the peak)."""
    a = rc._mono(reference)
    b = rc._mono(recording)
    n = min(len(a), len(b))
    a, b = a[:n] - a[:n].mean(), b[:n] - b[:n].mean()
    size = 1 << int(math.ceil(math.log2(max(2, 2 * n))))
    corr = np.fft.irfft(np.fft.rfft(b, size) * np.conj(np.fft.rfft(a, size)), size)
    m = int(max_s * rate)
    lags = np.concatenate([np.arange(0, m + 1), np.arange(-m, 0)])
    vals = np.concatenate([corr[:m + 1], corr[-m:]])
    i = int(np.argmax(vals))
    norm = math.sqrt(float(np.dot(a, a)) * float(np.dot(b, b)))
    lag = float(lags[i])
    j = lags[i] % size
    y0, y1, y2 = corr[(j - 1) % size], corr[j], corr[(j + 1) % size]
    lag += rs._parabola(y0, y1, y2)
    return lag / rate, (float(vals[i]) / norm if norm > 0 else 0.0)


# ---------------------------------------------------------------- one window

def _rms_db(x):
    return round(rs.rms_db(x), 1)


def _band_of(info):
    if info.get("kind") == "drum":
        return DRUM_BANDS.get(info.get("part"), (30.0, 16000.0)), DRUM_TOL_MS
    return TONAL_BANDS["bass" if info.get("stem") == "bass" else "synth"], TONAL_TOL_MS


def _level_curve(x, rate):
    """The cut's 10 ms level with silence before its first sample, so a note that starts the cut rises."""
    pad = int(round(_RISE_BEFORE_S * rate)) + 1
    return ra._Level(np.concatenate([np.zeros(pad), x]), rate, 0.01), pad / float(rate)


def tonal_hits(x, rate, band, rng, f0_method="auto"):
    """[(time s, level)] of a tonal part's note starts.

    The drum hit finder reads a sustained tone's spectral ripple as hits and, when a note follows
    the last one closely, times the new hit inside the last note's sustain.  A note start is an
    onset where the level rises from a dip, heard where the level is half way back up from that
    dip, or where the pitch moves to another note (legato notes, whose level may show no onset
    at all)."""
    env, fps = rs._envelope(x, rate, hop=256, n_fft=1024, fmin=band[0], fmax=band[1])
    times, _ = ra.pick_onsets(env, fps)
    lvl, lead = _level_curve(x, rate)
    track = _steady_f0(ra.f0_track(x, rate, rng[0], rng[1], method=f0_method))
    candidates = sorted([(float(t), True) for t in times] + [(t, False) for t in _pitch_moves(track)])
    hits = []
    for t, onset in candidates:
        ts = np.arange(t - _RISE_BEFORE_S, t + _RISE_AFTER_S + 1e-9, 0.001)
        v = lvl.at(ts + lead)
        i_lo = int(np.argmin(v))
        lo, hi = float(v[i_lo]), float(v[i_lo:].max())
        if hi <= 0:
            continue
        if onset and ra._ldb(hi) - ra._ldb(lo) >= ra.NOTE_ONSET_RISE_DB:
            k = np.nonzero(v[i_lo:] >= lo + 0.5 * (hi - lo))[0]
            at = float(ts[i_lo + k[0]])
        else:
            at = _pitch_change_at(track, t)
            if at is None and onset and _pitch_moves_at(track, t):
                at = t
            if at is None:
                continue
        hits.append((max(0.0, at), hi))
    merged = []
    for at, level in sorted(hits):
        if merged and at - merged[-1][0] < _SAME_HIT_S:
            merged[-1] = (merged[-1][0], max(merged[-1][1], level))
        else:
            merged.append((at, level))
    return merged


def _steady_f0(track):
    """The f0 track without its short stretches: where one note turns into
    the next, the tracker's window holds both and reads a third pitch for a
    few frames (a fifth apart, their common period an octave under the
    lower), which is no note."""
    m = np.array(track["midi"], float)
    shortest = max(1, int(math.ceil(_PITCH_MIN_RUN_S / track["hop"])))
    k = 0
    while k < len(m):
        if not np.isfinite(m[k]):
            k += 1
            continue
        end = k + 1
        while end < len(m) and np.isfinite(m[end]) and abs(m[end] - m[k]) <= _PITCH_SAME_ST:
            end += 1
        if end - k < shortest:
            m[k:end] = np.nan
        k = end
    return dict(track, midi=m, voiced=np.isfinite(m))


def _median_pitch(frames):
    """The median of the voiced frames' pitches; None without one."""
    v = np.asarray(frames, float)
    v = v[np.isfinite(v)]
    return float(np.median(v)) if len(v) else None


def _a_note_apart(before, after):
    a, b = _median_pitch(before), _median_pitch(after)
    return a is not None and b is not None and abs(a - b) >= ra.NOTE_ONSET_PITCH_ST


def _pitch_moves_at(track, t):
    """Whether the f0 just before the onset t and just after it are a note apart."""
    return _a_note_apart(ra._track_slice(track, t - 0.08, t - 0.01), ra._track_slice(track, t + 0.02, t + 0.1))


def _pitch_moves(track):
    """The middle of each stretch of frames where the f0 a little before and a
    little after lie a note apart: where a legato note may start."""
    h = track["hop"]
    m = np.asarray(track["midi"], float)
    near, far = int(round(_PITCH_REF_S / h)), int(round(_PITCH_SEARCH_S / h))
    out, run = [], []
    for k in range(len(m) + 1):
        if k < len(m) and _a_note_apart(m[max(0, k - far):max(0, k - near + 1)], m[k + near:k + far + 1]):
            run.append(k)
        elif run:
            out.append(run[len(run) // 2] * h)
            run = []
    return out


def _pitch_change_at(track, t):
    """Where a legato note starts near the onset t, by its pitch. Its onset
    peak lies wherever the level's ripple puts it, often tens of ms off the
    note's start, and moves with the cut; between the frames of the old note
    and those of the new one the f0 reads neither (a window over both), and
    the note starts in the middle of that stretch. None when the frames
    around t do not show one note after another."""
    h = track["hop"]
    m = np.asarray(track["midi"], float)

    def frames(t0, t1):
        lo, hi = max(0, int(math.ceil(t0 / h))), min(len(m), int(math.floor(t1 / h)) + 1)
        return lo, hi

    def pitch(t0, t1):
        lo, hi = frames(t0, t1)
        return _median_pitch(m[lo:hi])

    old, new = pitch(t - _PITCH_SEARCH_S, t - _PITCH_REF_S), pitch(t + _PITCH_REF_S, t + _PITCH_SEARCH_S)
    if old is None or new is None or abs(old - new) < ra.NOTE_ONSET_PITCH_ST:
        return None
    lo, hi = frames(t - _PITCH_SEARCH_S, t + _PITCH_SEARCH_S)
    v = m[lo:hi]
    near = lambda p: np.nonzero(np.isfinite(v) & (np.abs(v - p) <= _PITCH_SAME_ST))[0]
    olds = near(old)
    news = near(new)
    if not len(olds):
        return None
    news = news[news > olds[-1]]
    if not len(news):
        return None
    return float((lo + 0.5 * (olds[-1] + news[0])) * h)


def _iqr(values):
    v = np.asarray(values, float)
    return float(np.percentile(v, 75) - np.percentile(v, 25)) if v.size else 0.0


def _hit_bar(t, start_bar, bar_s, bars):
    return start_bar + min(bars - 1, max(0, int(math.floor((t + BAR_SLACK_S) / bar_s))))


def onset_check(o_hits, r_hits, length_s, tol_ms, start_bar, bar_s, bars, judged):
    o_t = np.array(sorted(h[0] for h in o_hits))
    r_t = np.array(sorted(h[0] for h in r_hits))
    row = {"tol_ms": tol_ms, "original": len(o_t), "recreation": len(r_t), "judged": judged, "matched": 0,
           "missing": 0, "extra": 0, "precision": None, "recall": None, "on_time": None, "offset_ms": None,
           "spread_ms": None, "missing_bars": {}, "extra_bars": {}, "bar_offset_ms": {}}
    if len(o_t) < MIN_HITS or len(r_t) < MIN_HITS:
        # too few hits for an offset or hit counts, but a pad's whole-bar chords still get their pitch heard
        pairs, _, _ = rc._match(o_t, r_t, 0.0, tol_ms / 1000.0)
        if pairs:
            row["_pairs"] = [(float(o_t[i]), float(r_t[j])) for i, j in pairs]
            row["_next"] = (o_t, r_t)
        return row
    offset, _ = rc.hit_offset(o_t, r_t)
    offset = offset or 0.0
    tol = tol_ms / 1000.0
    pairs, missing, extra = rc._match(o_t, r_t, offset, tol)
    edge = lambda t: t < _EDGE_S or t > length_s - _EDGE_S
    missing = [i for i in missing if not edge(o_t[i])]
    extra = [j for j in extra if not edge(r_t[j] - offset)]
    raw, _, _ = rc._match(o_t, r_t, 0.0, tol)
    diffs = [(r_t[j] - o_t[i]) * 1000.0 for i, j in pairs]
    m = len(pairs)
    row.update({"matched": m, "missing": len(missing), "extra": len(extra),
                "precision": round(m / float(m + len(extra)), 3) if m + len(extra) else None,
                "recall": round(m / float(m + len(missing)), 3) if m + len(missing) else None,
                "on_time": round(len(raw) / float(len(o_t)), 3), "offset_ms": round(offset * 1000.0, 1),
                "spread_ms": round(_iqr(diffs), 1)})
    for i in missing:
        b = str(_hit_bar(o_t[i], start_bar, bar_s, bars))
        row["missing_bars"][b] = row["missing_bars"].get(b, 0) + 1
    for j in extra:
        b = str(_hit_bar(r_t[j] - offset, start_bar, bar_s, bars))
        row["extra_bars"][b] = row["extra_bars"].get(b, 0) + 1
    per_bar = {}
    for (i, j), d in zip(pairs, diffs):
        per_bar.setdefault(str(_hit_bar(o_t[i], start_bar, bar_s, bars)), []).append(d)
    row["bar_offset_ms"] = {b: round(float(np.median(v)), 1) for b, v in per_bar.items()}
    row["_pairs"] = [(float(o_t[i]), float(r_t[j])) for i, j in pairs]
    row["_next"] = (o_t, r_t)
    return row


def _spans(times, t, length_s):
    """A note's measured span; it ends at the cut's end too, so a note that runs out of the
    window is judged on the audio that is there, not on a span neither cut holds."""
    later = times[times > t + 1e-6]
    end = min(t + NOTE_TAIL_S, later[0]) if later.size else t + NOTE_TAIL_S
    return t + NOTE_HEAD_S, min(end, length_s)


def _pc_profile(x, rate):
    if len(x) < 16:
        return None
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
    freqs = np.fft.rfftfreq(len(x), 1.0 / rate)
    sel = (freqs >= 100.0) & (freqs <= 2000.0)
    pcs = (np.round(12 * np.log2(freqs[sel] / 440.0) + 69).astype(int)) % 12
    prof = np.bincount(pcs, weights=spectrum[sel], minlength=12)
    n = np.linalg.norm(prof)
    return prof / n if n > 0 else None


def _median_f0(x, rate, rng, method):
    if len(x) < int(0.03 * rate):
        return None
    track = ra.f0_track(x, rate, rng[0], rng[1], method=method)
    midi = np.asarray(track["midi"], float)
    midi = midi[~np.isnan(midi)]
    return float(np.median(midi)) if len(midi) >= 3 else None


def pitch_check(o, r, rate, onsets, info, bar_s, start_bar, bars, f0_method="auto"):
    """Per matched note: right, wrong or an octave off."""
    o_t, r_t = onsets["_next"]
    poly = bool(info.get("poly"))
    rng = F0_RANGES["bass" if info.get("stem") == "bass" else "synth"]
    right = octave = wrong = 0
    octs, wrong_bars, plays, orig = [], {}, {}, {}
    for to, tr in onsets["_pairs"]:
        (a0, a1), (b0, b1) = _spans(o_t, to, len(o) / float(rate)), _spans(r_t, tr, len(r) / float(rate))
        a = o[int(a0 * rate):int(a1 * rate)]
        b = r[int(b0 * rate):int(b1 * rate)]
        bar = str(_hit_bar(to, start_bar, bar_s, bars))
        if poly:
            if min(a1 - a0, b1 - b0) < 0.05:
                continue
            pa, pb = _pc_profile(a, rate), _pc_profile(b, rate)
            if pa is None or pb is None:
                continue
            if float(np.dot(pa, pb)) >= 0.75:
                right += 1
                continue
            wrong += 1
            wrong_bars[bar] = wrong_bars.get(bar, 0) + 1
            plays[int(np.argmax(pb))] = plays.get(int(np.argmax(pb)), 0) + 1
            orig[int(np.argmax(pa))] = orig.get(int(np.argmax(pa)), 0) + 1
            continue
        fa, fb = _median_f0(a, rate, rng, f0_method), _median_f0(b, rate, rng, f0_method)
        if fa is None or fb is None:
            continue
        d = fb - fa
        if abs(d) <= 0.5:
            right += 1
        elif abs(d - 12 * round(d / 12.0)) <= 0.5:
            octave += 1
            octs.append(int(round(d / 12.0)))
        else:
            wrong += 1
            wrong_bars[bar] = wrong_bars.get(bar, 0) + 1
            plays[int(round(fb)) % 12] = plays.get(int(round(fb)) % 12, 0) + 1
            orig[int(round(fa)) % 12] = orig.get(int(round(fa)) % 12, 0) + 1
    measured = right + octave + wrong
    top2 = lambda c: "/".join(_pc_name(k) for k, _ in sorted(c.items(), key=lambda kv: (-kv[1], kv[0]))[:2])
    return {"method": "chroma" if poly else "f0", "notes": measured,
            "agree": round(right / float(measured), 3) if measured else None,
            "octave_share": round(octave / float(right + octave), 3) if right + octave else None,
            "octaves": int(np.median(octs)) if octs else None, "wrong_bars": wrong_bars,
            "plays": top2(plays) or None, "original": top2(orig) or None}


def window_check(original, recording, rate, bar_s, start_bar, info, o_ref=None, f0_method="auto"):
    """Timing, pitch, sound and level of one recorded window against the original's cut."""
    o, r = rc._mono(original), rc._mono(recording)
    n = min(len(o), len(r))
    o, r = o[:n], r[:n]
    bars = max(1, int(round(n / float(rate) / bar_s)))
    win = {"start_bar": start_bar, "bars": bars, "o_db": _rms_db(o), "r_db": _rms_db(r), "silent": None}
    o_quiet, r_quiet = win["o_db"] <= SILENT_DB, win["r_db"] <= SILENT_DB
    if o_quiet or r_quiet:
        win["silent"] = "both" if o_quiet and r_quiet else ("recording" if r_quiet else "original")
        return win
    win["level_diff_db"] = round(win["r_db"] - win["o_db"], 1)
    band, tol = _band_of(info)
    if info.get("kind") == "drum":
        found = [rc.part_hits(o, rate, band), rc.part_hits(r, rate, band)]
    else:
        rng = F0_RANGES["bass" if info.get("stem") == "bass" else "synth"]
        found = [tonal_hits(o, rate, band, rng, f0_method), tonal_hits(r, rate, band, rng, f0_method)]
    oh, rh = rc._gate_hits(found[0], found[1], o_ref)
    judged = info.get("kind") == "drum" or info.get("role") not in UNTIMED_ROLES
    onsets = onset_check(oh, rh, n / float(rate), tol, start_bar, bar_s, bars, judged)
    if info.get("kind") != "drum" and onsets.get("_pairs"):
        win["pitch"] = pitch_check(o, r, rate, onsets, info, bar_s, start_bar, bars, f0_method)
    onsets.pop("_pairs", None)
    onsets.pop("_next", None)
    win["onsets"] = onsets
    try:
        win["sound"] = rs.sound_similarity(o, r, rate, mode="texture")
    except Exception as e:  # the sound is one check among several
        win["sound_error"] = "%s: %s" % (type(e).__name__, e)
    return win


# ---------------------------------------------------------------- judging

def _timing_status(onsets):
    if not onsets or not onsets.get("judged") or onsets.get("offset_ms") is None:
        return None
    tol, off = onsets["tol_ms"], abs(onsets["offset_ms"])
    status = "pass" if off <= TIMING_PASS * tol else ("warn" if off <= tol else "fail")
    if status == "pass" and (onsets.get("spread_ms") or 0.0) > tol:
        status = "warn"
    return status


def _hits_status(onsets, info):
    if not onsets or onsets.get("original", 0) < 2 or onsets.get("precision") is None:
        return None
    drum = info.get("kind") == "drum"
    p, r = onsets["precision"], onsets.get("recall")
    if (info.get("shared") or 1) > 1:
        value = p
    elif info.get("clean"):
        value = 2 * p * r / (p + r) if r is not None and p + r > 0 else 0.0
        return "pass" if value >= (CLEAN_HIT_PASS if drum else CLEAN_TONAL_HIT_PASS) else "fail"
    else:
        value = min(p, r if r is not None else p)
    ok, warn = (HIT_PASS, HIT_WARN) if drum else (TONAL_HIT_PASS, TONAL_HIT_WARN)
    return "pass" if value >= ok else ("warn" if value >= warn else "fail")


def _pitch_status(pitch):
    if not pitch or (pitch.get("notes") or 0) < 3 or pitch.get("agree") is None:
        return None
    a = pitch["agree"]
    status = "pass" if a >= PITCH_PASS else ("warn" if a >= PITCH_WARN else "fail")
    if status != "pass" and (pitch.get("octave_share") or 0.0) >= OCTAVE_SHARE:
        status = "fail"
    return status


def judge(window, info, rel_db):
    """The window's checks and its status (the worst of them)."""
    checks = {"timing": None, "hits": None, "pitch": None, "sound": None, "level": None, "silent": None}
    silent = window.get("silent")
    if silent == "recording":
        checks["silent"] = "fail"
    elif silent == "original":
        checks["silent"] = "warn"
    elif silent is None and window.get("note") is None:
        checks["timing"] = _timing_status(window.get("onsets"))
        checks["hits"] = _hits_status(window.get("onsets"), info)
        checks["pitch"] = _pitch_status(window.get("pitch"))
        s = window.get("sound")
        if s is not None:
            checks["sound"] = "pass" if s >= SOUND_PASS else ("warn" if s >= SOUND_WARN else "fail")
        if rel_db is not None and (info.get("shared") or 1) <= 1:
            d = abs(rel_db)
            if info.get("clean"):
                checks["level"] = "pass" if d <= CLEAN_LEVEL_PASS_DB else "fail"
            else:
                checks["level"] = "pass" if d <= LEVEL_PASS_DB else ("warn" if d <= LEVEL_WARN_DB else "fail")
    window["checks"] = checks
    window["status"] = _worst(*checks.values())
    return checks


# ---------------------------------------------------------------- findings

def _where(w):
    return w.get("label") or "bars %d-%d" % (w["start_bar"], w["start_bar"] + w["bars"] - 1)


def _gathered(name, windows, key, status_of, text):
    bars, status = {}, None
    for w in windows:
        for b, n in ((w.get(key[0]) or {}).get(key[1]) or {}).items():
            bars[int(b)] = bars.get(int(b), 0) + n
            status = _worst(status, status_of(w))
    return {"status": status, "kind": key[2], "text": "%s %s bars %s" % (name, text, bars_text(bars))} if bars else None


def part_findings(part, windows):
    name = part["name"]
    info = part.get("info") or {}
    out, timing = [], []
    for w in windows:
        c = w.get("checks") or {}
        where = _where(w)
        base = {"start_bar": w["start_bar"], "label": w.get("label")}
        if c.get("silent") == "fail":
            out.append(dict(base, status="fail", kind="silent",
                            text="%s is silent in FL in %s (the original plays)" % (name, where)))
        if w.get("silent") == "original":
            out.append(dict(base, status="warn", kind="extra_part",
                            text="%s plays in %s where the original is silent" % (name, where)))
        on = w.get("onsets") or {}
        if c.get("timing") in ("warn", "fail"):
            off = on["offset_ms"]
            if abs(off) > TIMING_PASS * on["tol_ms"]:
                timing.append(dict(base, status=c["timing"], kind="timing", offset=off, where=[where]))
            else:
                out.append(dict(base, status=c["timing"], kind="loose", text="%s timing loose in %s (hits spread %g ms)"
                                % (name, where, round(on["spread_ms"]))))
        p = w.get("pitch") or {}
        if c.get("pitch") == "fail" and (p.get("octave_share") or 0) >= OCTAVE_SHARE and p.get("octaves"):
            n = p["octaves"]
            out.append(dict(base, status="fail", kind="octave", text="%s %d octave%s %s in %s"
                            % (name, abs(n), "s" if abs(n) > 1 else "", "high" if n > 0 else "low", where)))
        if c.get("sound") in ("warn", "fail"):
            out.append(dict(base, status=c["sound"], kind="sound",
                            text="%s sounds %g %% like the original in %s" % (name, round(w["sound"]), where)))
        if c.get("level") in ("warn", "fail"):
            d = w["rel_db"]
            out.append(dict(base, status=c["level"], kind="level", text="%s %.1f dB too %s in %s"
                            % (name, abs(d), "loud" if d > 0 else "quiet", where)))
    out += _joined_timing(name, timing)
    hits = lambda w: (w.get("checks") or {}).get("hits")
    gathered = [_gathered(name, windows, ("onsets", "extra_bars", "extra_hits"), hits, "extra hits")]
    if (info.get("shared") or 1) <= 1:
        gathered.append(_gathered(name, windows, ("onsets", "missing_bars", "missing_hits"), hits, "missing hits"))
    wrong = _gathered(name, windows, ("pitch", "wrong_bars", "wrong_notes"),
                      lambda w: (w.get("checks") or {}).get("pitch"), "wrong notes")
    if wrong:
        pw = [w["pitch"] for w in windows if (w.get("pitch") or {}).get("plays")]
        if pw:
            wrong["text"] += " (plays %s, original %s)" % (pw[0]["plays"], pw[0]["original"])
        gathered.append(wrong)
    out += [g for g in gathered if g and g["status"] in ("warn", "fail")]
    order = {k: i for i, k in enumerate(_FINDING_ORDER)}
    return sorted(out, key=lambda f: (-STATUS_ORDER[f["status"]], order[f["kind"]]))


def _joined_timing(name, timing):
    groups = []
    for t in sorted(timing, key=lambda t: t["offset"]):
        g = groups[-1] if groups else None
        if g and (g["offset"] > 0) == (t["offset"] > 0) and abs(abs(t["offset"]) - abs(g["offset"])) <= 3.0:
            g["where"] += t["where"]
            g["status"] = _worst(g["status"], t["status"])
            if abs(t["offset"]) > abs(g["offset"]):
                g["offset"] = t["offset"]
        else:
            groups.append(dict(t, where=list(t["where"])))
    out = []
    for g in groups:
        off = g.pop("offset")
        where = g.pop("where")
        g["text"] = "%s %g ms %s in %s" % (name, round(abs(off)), "late" if off > 0 else "early", ", ".join(where))
        out.append(g)
    return out


def worst_bars(windows):
    score = {}
    for w in windows:
        bars = range(w["start_bar"], w["start_bar"] + w["bars"])
        on = w.get("onsets") or {}
        for key in ("missing_bars", "extra_bars"):
            for b, n in (on.get(key) or {}).items():
                score[int(b)] = score.get(int(b), 0) + n
        for b, n in ((w.get("pitch") or {}).get("wrong_bars") or {}).items():
            score[int(b)] = score.get(int(b), 0) + n
        off, tol = on.get("offset_ms"), on.get("tol_ms")
        for b, d in (on.get("bar_offset_ms") or {}).items():
            if off is not None and abs(d) > tol and abs(d - off) > tol / 2.0:
                score[int(b)] = score.get(int(b), 0) + 1
        if w.get("silent") == "recording":
            for b in bars:
                score[b] = score.get(b, 0) + 1
    ranked = sorted((b for b, s in score.items() if s > 0), key=lambda b: (-score[b], b))
    return ranked[:WORST_BARS]


def kit_offset(parts):
    """The common offset (ms) of every part's judged timing, or None when the parts disagree."""
    medians = []
    for p in parts:
        offs = [w["onsets"]["offset_ms"] for w in p.get("windows", [])
                if (w.get("onsets") or {}).get("judged") and w["onsets"].get("offset_ms") is not None]
        if offs:
            medians.append(float(np.median(offs)))
    if len(medians) < 3:
        return None
    centre = float(np.median(medians))
    close = [m for m in medians if abs(m - centre) <= KIT_SPREAD_MS / 2.0]
    if len(close) < 3 or max(close) - min(close) > KIT_SPREAD_MS:
        return None
    common = float(np.median(close))
    return common if abs(common) > 7.5 else None


def _fmt(value, pattern):
    return "-" if value is None else pattern % value


def table(parts):
    lines = ["%-13s %-17s %-8s %-9s %-5s %-5s %-5s %s" % ("part", "section", "timing", "P/R", "pitch", "sound",
                                                           "level", "verdict")]
    for p in parts:
        for w in p.get("windows", []):
            on = w.get("onsets") or {}
            sec = "%s %d-%d" % ((w.get("label") or "")[:9], w["start_bar"], w["start_bar"] + w.get("bars", 1) - 1)
            if w.get("silent"):
                pr = "silent"
            elif on.get("precision") is not None and on.get("recall") is not None:
                pr = "%.2f/%.2f" % (on["precision"], on["recall"])
            else:
                pr = "-"
            agree = (w.get("pitch") or {}).get("agree")
            lines.append("%-13s %-17s %-8s %-9s %-5s %-5s %-5s %s" % (
                p["name"][:13], sec.strip(), _fmt(on.get("offset_ms"), "%+.0f ms"), pr,
                _fmt(None if agree is None else agree * 100, "%.0f"), _fmt(w.get("sound"), "%.0f"),
                _fmt(w.get("rel_db"), "%+.1f"), STATUS_WORDS.get(w.get("status"), "-")))
    return lines


def verdicts(parts, sync):
    """Judge every window and part; the lines, table and names that fail or warn."""
    notes = []
    if not (sync or {}).get("applied"):
        common = kit_offset(parts)
        if common is not None:
            for p in parts:
                for w in p.get("windows", []):
                    on = w.get("onsets") or {}
                    if on.get("offset_ms") is not None:
                        on["offset_ms"] = round(on["offset_ms"] - common, 1)
                        on["bar_offset_ms"] = {b: round(d - common, 1) for b, d in on["bar_offset_ms"].items()}
            notes.append("every part was about %g ms %s: taken as the recording's alignment, not the parts'"
                         % (round(abs(common)), "late" if common > 0 else "early"))
    diffs = [w["level_diff_db"] for p in parts if (p["info"].get("shared") or 1) <= 1
             for w in p.get("windows", []) if w.get("level_diff_db") is not None]
    gain = float(np.median(diffs)) if diffs else 0.0
    lines, ok, off, check = [], [], [], []
    for p in parts:
        wins = [w for w in p.get("windows", []) if w.get("note") is None]
        for w in wins:
            if w.get("level_diff_db") is not None:
                w["rel_db"] = round(w["level_diff_db"] - gain, 1)
            judge(w, p["info"], w.get("rel_db"))
        p["status"] = _worst(*[w["status"] for w in wins]) if wins else None
        p["verdict"] = STATUS_WORDS.get(p["status"], "not judged")
        p["findings"] = part_findings(p, wins)
        p["worst_bars"] = worst_bars(wins)
        if p["status"] in ("warn", "fail"):
            line = "%s: %s" % (p["name"], p["verdict"])
            if p["findings"]:
                line += " (%s)" % "; ".join(f["text"] for f in p["findings"][:3])
            if p["worst_bars"]:
                line += "; worst bars %s" % bars_text(p["worst_bars"])
            lines.append(line)
            (off if p["status"] == "fail" else check).append(p["name"])
        elif p["status"] == "pass":
            ok.append(p["name"])
    if ok:
        lines.append("ok: " + ", ".join(ok))
    return {"parts": parts, "lines": lines, "table": table(parts), "gain_db": round(gain, 1), "notes": notes,
            "off": off, "check": check}


# ---------------------------------------------------------------- run

class _Audio:
    """Each file read once, resampled to the first file's rate."""

    def __init__(self, read_audio):
        self.read = read_audio
        self.rate = None
        self.cache = {}

    def get(self, path):
        if path not in self.cache:
            data, rate = self.read(path)
            x = rc._mono(data)
            if self.rate is None:
                self.rate = int(rate)
            self.cache[path] = rs.resample(x, rate, self.rate)
        return self.cache[path]

    def forget(self, keep=()):
        self.cache = {k: v for k, v in self.cache.items() if k in keep}


def _cut(x, start_s, seconds, rate):
    n = int(round(seconds * rate))
    lo = int(round(start_s * rate))
    out = np.zeros(n)
    src_lo, src_hi = max(0, lo), min(len(x), lo + n)
    if src_hi > src_lo:
        out[src_lo - lo:src_hi - lo] = x[src_lo:src_hi]
    return out


def _source(job, part):
    if part.get("kind") == "drum":
        name = part.get("audio_part") or part.get("part_name") or part.get("part")
        path = os.path.join(job, "drums", "%s.wav" % name)
        if os.path.exists(path):
            return path, "drums/%s.wav" % name
        path = os.path.join(job, "stems", "drums.wav")
        return (path, "drums stem (no drum kit split)") if os.path.exists(path) else (None, None)
    path = os.path.join(job, "stems", "%s.wav" % part.get("stem"))
    return (path, "stems/%s.wav" % part.get("stem")) if os.path.exists(path) else (None, None)


def _sync(manifest, job, audio, offset, bar_s, fl_bar, notes):
    sync = manifest.get("sync")
    out = {"applied": False, "lag_ms": None, "corr": None, "start_bar": None}
    mix = os.path.join(job, "mix.wav")
    if not sync:
        return out, 0.0
    out["start_bar"] = sync.get("start_bar")
    render = sync.get("render")
    if not render or not os.path.exists(os.path.join(job, render)) or not os.path.exists(mix):
        notes.append("no sync recording: the song position alone places the recordings")
        return out, 0.0
    try:
        orig = audio.get(mix)
        rec = audio.get(os.path.join(job, render))
        rate = audio.rate
        seconds = sync["bars"] * bar_s
        o = _cut(orig, offset + (sync["start_bar"] - 1) * bar_s, seconds, rate)
        r = _cut(rec, (sync["start_bar"] - 1) * fl_bar - float(sync.get("song_start_s", 0.0)), seconds, rate)
        lag, corr = xcorr_lag(o, r, rate)
        out.update({"lag_ms": round(lag * 1000.0, 1), "corr": round(corr, 3)})
        if corr >= SYNC_MIN_CORR and abs(lag) < SYNC_MAX_S - 0.005:
            out["applied"] = True
            return out, lag
        notes.append("the sync recording did not line up with the original (correlation %.2f); "
                     "the song position alone places the recordings" % corr)
    except Exception as e:
        notes.append("the sync recording could not be used (%s)" % e)
    return out, 0.0


def _info(part, source):
    return {"kind": part.get("kind"), "part": part.get("part_name") or part.get("part"), "stem": part.get("stem"),
            "role": part.get("role"), "poly": bool(part.get("poly")),
            "shared": 2 if part.get("audio_shared") and part.get("kind") == "drum" else int(part.get("shared") or 1),
            "clean": bool(part.get("clean")), "source": source}


def run(manifest, job, read_audio, status=None, f0_method="auto"):
    """The verify document of the recordings the manifest lists."""
    report = status or (lambda stage, progress: None)
    with open(os.path.join(job, "recipe.json"), "r", encoding="utf-8") as f:
        grid = json.load(f)["grid"]
    offset, bar_s = float(grid.get("offset_seconds", 0.0)), float(grid["bar_seconds"])
    fl_bar = 240.0 / float(manifest.get("bpm") or grid["bpm"])
    audio = _Audio(read_audio)
    notes = []
    report("lining the recordings up with the original song", 0.05)
    sync, lag = _sync(manifest, job, audio, offset, bar_s, fl_bar, notes)
    parts = []
    plan = manifest.get("parts") or []
    for k, part in enumerate(plan):
        name = part.get("name") or part.get("part_name") or "part %d" % (k + 1)
        report("checking %s" % name, 0.1 + 0.85 * k / max(1, len(plan)))
        path, source = _source(job, part)
        entry = {"name": name, "index": part.get("index", k), "info": _info(part, source), "windows": []}
        if path is None:
            entry["note"] = "the original's stem for this part is missing"
            parts.append(entry)
            continue
        orig = audio.get(path)
        rate = audio.rate
        o_ref = None
        if part.get("kind") == "drum":
            o_ref = rc.hit_levels(rc.part_hits(orig, rate, _band_of(entry["info"])[0]))
        for w in part.get("windows") or []:
            win = {k2: w.get(k2) for k2 in ("start_bar", "bars", "label", "id", "weight")}
            rec_path = os.path.join(job, w["render"]) if w.get("render") else None
            if not rec_path or not os.path.exists(rec_path):
                win.update({"silent": None, "note": "not recorded"})
                entry["windows"].append(win)
                continue
            rec = audio.get(rec_path)
            seconds = w["bars"] * bar_s
            start = (w["start_bar"] - 1) * fl_bar - float(w.get("song_start_s", 0.0)) + lag
            if start < -0.005:
                notes.append("%s bars %d+: the recording started %g ms late" % (name, w["start_bar"],
                                                                                  round(-start * 1000)))
            o = _cut(orig, offset + (w["start_bar"] - 1) * bar_s, seconds, rate)
            r = _cut(rec, start, seconds, rate)
            checked = window_check(o, r, rate, bar_s, w["start_bar"], entry["info"], o_ref, f0_method)
            checked.update({k2: win[k2] for k2 in ("label", "id", "weight")})
            entry["windows"].append(checked)
        audio.forget(keep=(os.path.join(job, "mix.wav"),))
        parts.append(entry)
    report("judging each part", 0.97)
    judged = [p for p in parts if p["windows"]]
    result = verdicts(judged, sync)
    for p in parts:
        if not p["windows"]:
            p.update({"status": None, "verdict": "not judged", "findings": [], "worst_bars": []})
    thresholds = {"drum_tol_ms": DRUM_TOL_MS, "tonal_tol_ms": TONAL_TOL_MS, "hits": [HIT_PASS, HIT_WARN],
                  "tonal_hits": [TONAL_HIT_PASS, TONAL_HIT_WARN], "pitch": [PITCH_PASS, PITCH_WARN],
                  "sound": [SOUND_PASS, SOUND_WARN], "level_db": [LEVEL_PASS_DB, LEVEL_WARN_DB]}
    return {"format": "plivetfl.verify.result", "version": VERSION, "sync": sync, "notes": notes + result["notes"],
            "mode": manifest.get("mode"), "thresholds": thresholds, "parts": parts, "lines": result["lines"],
            "table": result["table"], "gain_db": result["gain_db"], "off": result["off"], "check": result["check"]}
