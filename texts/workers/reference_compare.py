"""How a recorded recreation differs from the original song, part by part.

The recording starts at bar 1; its last milliseconds of latency are removed by
matching the beat phase of its onsets with the original's.  Per instrument
group and drum part the levels of the bars where both play are compared
against the whole mix, with EQ curves, stereo width, findings (timing,
missing or extra hits, wrong notes, octave errors) and a score per group.
"""

import math

import numpy as np

import reference_analysis as ra
import reference_score as rs

GROUPS = {"drums": ("drums",), "bass": ("bass",), "synths": ("other", "guitar", "piano")}
GROUP_WORDS = {"drums": "the drums", "bass": "the bass", "synths": "the synths and keys"}
PART_WORDS = {"kick": "the kick", "snare": "the snare", "toms": "the toms", "hh": "the hi-hats",
              "ride": "the ride", "crash": "the crash"}
STEM_WORDS = {"bass": "the bass", "other": "the synths", "guitar": "the guitar-like synths",
              "piano": "the keys", "synths": "the synths and keys"}
PLAY_DB, RUMBLE_HZ, RUMBLE_DB = 25.0, 35.0, 3.0
EQ_FLOOR_DB, EQ_LIMIT_DB = 45.0, 15.0
WIDTH_BANDS = ((150.0, 1000.0), (1000.0, 5000.0), (5000.0, 20000.0))
WIDTH_ACTIVE_DB = 30.0
PART_ONSET_BANDS = {"kick": (30.0, 200.0), "snare": (150.0, 8000.0), "toms": (50.0, 1000.0),
                    "hh": (5000.0, 16000.0), "ride": (3000.0, 16000.0), "crash": (3000.0, 16000.0)}
GROUP_ONSET_BANDS = {"kick": (30.0, 150.0), "snare": (180.0, 2500.0), "hh": (7000.0, 16000.0)}
TIMING_MS, HIT_PEAK_S, TIMING_SEARCH_S, HIT_TOL_S = 15.0, 0.15, 0.12, 0.035
MIN_SECTION_HITS, HIT_GATE_DB, SILENT_GATE_DB, HIT_SHARE, OFF_GRID = 6, 18.0, 40.0, 0.25, 0.2
NOTE_AGREE, OCTAVE_SHARE, MIN_NOTE_FRAMES, HARMONY_AGREE = 0.5, 0.6, 50, 0.45
PART_PROBLEMS, KIT_PARTS, KIT_SPREAD_MS = 4, 3, 15.0
STEM_SCORE_VERSION = 1
STEM_WEIGHTS = {
    "drums": {"rhythm": 0.35, "timbre": 0.2, "balance": 0.15, "level": 0.1, "sound": 0.2},
    "bass": {"notes": 0.35, "timbre": 0.15, "balance": 0.15, "level": 0.1, "sound": 0.25},
    "synths": {"harmony": 0.35, "timbre": 0.15, "balance": 0.15, "level": 0.1, "sound": 0.25},
    "part": {"rhythm": 0.4, "timbre": 0.15, "balance": 0.15, "level": 0.1, "sound": 0.2},
}
STEM_RHYTHM_BANDS = {"kick": 0.4, "snare": 0.35, "hat": 0.25}

_HARMONY_RANGE = (80.0, 2200.0)
_BASS_F0 = (27.0, 330.0)
_TINY = 1e-20
_PC_NAMES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")


def _mono(x):
    a = np.asarray(x, dtype=np.float64)
    return rs.mono(a) if a.ndim > 1 else a


# ---------------------------------------------------------------- alignment and cutting

def _beat_phase(x, rate, beat_s):
    env, fps = rs._envelope(_mono(x)[:int(90 * rate)], rate, hop=512, n_fft=2048)
    t = np.arange(len(env)) / fps
    z = np.sum(env * np.exp(-2j * np.pi * t / beat_s))
    return -np.angle(z) / (2 * np.pi) * beat_s


def align_shift(original, render, rate, bpm, max_ms=None):
    """Samples by which the render lags the original's beat phase (positive: late)."""
    beat = 60.0 / float(bpm)
    d = _beat_phase(render, rate, beat) - _beat_phase(original, rate, beat)
    d = (d + beat / 2.0) % beat - beat / 2.0
    if max_ms is not None and abs(d) * 1000.0 > max_ms:
        return 0
    return int(round(d * rate))


def shift(audio, n):
    """The audio moved n samples earlier (n < 0: later, padded with silence)."""
    a = np.asarray(audio)
    axis = 1 if a.ndim == 2 and a.shape[0] <= 8 and a.shape[0] < a.shape[1] else 0
    length = a.shape[axis]
    if n >= 0:
        out = np.take(a, np.arange(min(n, length), length), axis=axis)
        pad = [(0, 0)] * a.ndim
        pad[axis] = (0, min(n, length))
        return np.pad(out, pad)
    pad = [(0, 0)] * a.ndim
    pad[axis] = (-n, 0)
    return np.take(np.pad(a, pad), np.arange(length), axis=axis)


def common_bars(rate, bar_s, offsets, arrays, limit=None):
    """Whole bars every array holds from its offset, at most limit."""
    n = min(int((_mono(a).shape[0] / float(rate) - off) // bar_s) for a, off in zip(arrays, offsets))
    n = max(0, n)
    return n if limit is None else min(n, int(limit))


def sum_audio(arrays):
    arrays = [_mono(a) for a in arrays if a is not None]
    if not arrays:
        return np.zeros(0)
    out = np.zeros(max(len(a) for a in arrays))
    for a in arrays:
        out[:len(a)] += a
    return out


def groups_of(stems):
    """{group: summed audio} of the groups the stems have."""
    out = {}
    for group, names in GROUPS.items():
        present = [stems[n] for n in names if stems.get(n) is not None]
        if present:
            out[group] = sum_audio(present)
    return out


def _cut(x, rate, offset, bar_s, bars):
    x = _mono(x)
    lo = max(0, int(round(offset * rate)))
    out = x[lo:lo + int(round(bars * bar_s * rate))]
    need = int(round(bars * bar_s * rate))
    return np.pad(out, (0, max(0, need - len(out))))


# ---------------------------------------------------------------- levels

def _bar_power(x, rate, offset, bar_s, bars):
    out = np.zeros(bars)
    for b in range(bars):
        lo = int(round((offset + b * bar_s) * rate))
        seg = x[max(0, lo):max(0, int(round((offset + (b + 1) * bar_s) * rate)))]
        out[b] = float(np.mean(seg * seg)) if seg.size else 0.0
    return out


def _playing(power, play_db=PLAY_DB):
    top = power.max() if power.size else 0.0
    if top <= 0:
        return np.zeros(len(power), bool)
    return power >= top * 10.0 ** (-play_db / 10.0)


def level_diff(original, recreation, rate, orig_offset, bar_s, bars, rec_offset=0.0, weights=None):
    """Level row over the bars where both play, or None with fewer than 2 such bars."""
    po = _bar_power(_mono(original), rate, orig_offset, bar_s, bars)
    pr = _bar_power(_mono(recreation), rate, rec_offset, bar_s, bars)
    both = _playing(po) & _playing(pr)
    if both.sum() < 2:
        return None
    w = np.ones(bars) if weights is None else np.asarray(weights, float)[:bars]
    o = rs._db_power(float(np.sum(po[both] * w[both]) / np.sum(w[both])))
    r = rs._db_power(float(np.sum(pr[both] * w[both]) / np.sum(w[both])))
    return {"original_db": round(o, 1), "recreation_db": round(r, 1), "diff_db": round(r - o, 1),
            "bars": int(both.sum())}


def compare_levels(original, recreation, rate, orig_offset, bar_s, bars, rec_offset=0.0, weights=None,
                   reference=None):
    """(rows per key both have, with rel_db against the mix, the mix's row).
    reference: the difference to measure against when these rows have no mix (the kit's
    parts take the groups' mix)."""
    rows, mix = {}, None
    for key in original:
        if key not in recreation:
            continue
        row = level_diff(original[key], recreation[key], rate, orig_offset, bar_s, bars, rec_offset, weights)
        if row is None:
            continue
        if key == "mix":
            mix = row
        else:
            rows[key] = row
    base = mix["diff_db"] if mix else float(reference or 0.0)
    for row in rows.values():
        row["rel_db"] = round(row["diff_db"] - base, 1)
    return rows, mix


def _plural(words):
    return words.endswith("s") and not words.endswith("ss")


def level_problems(groups, parts):
    """[(severity, text)] for groups more than 2 dB and drum parts more than 3 dB off the mix."""
    out = []
    for table, words, limit, scale in ((groups, GROUP_WORDS, 2.0, 8.0), (parts, PART_WORDS, 3.0, 10.0)):
        for key, row in (table or {}).items():
            rel = row.get("rel_db")
            if rel is None or abs(rel) <= limit or key not in words:
                continue
            w = words[key]
            out.append((abs(rel) / scale, "%s %s %.1f dB too %s against the rest of the mix"
                        % (w, "are" if _plural(w) else "is", abs(rel), "loud" if rel > 0 else "quiet")))
    return out


# ---------------------------------------------------------------- EQ and width

def curve_from_spectra(centres, orig_db, rec_db):
    """Recreation minus original per band, total levels taken out; None where neither has anything."""
    o, r = np.asarray(orig_db, float), np.asarray(rec_db, float)
    to = 10 * np.log10(np.sum(10 ** (o / 10)) + _TINY)
    tr = 10 * np.log10(np.sum(10 ** (r / 10)) + _TINY)
    d = (r - tr) - (o - to)
    floor = max(o.max(), r.max()) - EQ_FLOOR_DB
    curve = []
    for c, ov, rv, dv in zip(centres, o, r, d):
        ok = ov >= floor or rv >= floor
        curve.append({"hz": round(float(c), 1),
                      "diff_db": round(float(np.clip(dv, -EQ_LIMIT_DB, EQ_LIMIT_DB)), 1) if ok else None})
    return curve


def eq_curve(original, recreation, rate):
    centres, o = rs.third_octave(_mono(original), rate)
    _, r = rs.third_octave(_mono(recreation), rate)
    return curve_from_spectra(centres, o, r)


def eq_curves(original, recreation, rate):
    return {k: eq_curve(original[k], recreation[k], rate) for k in original if k in recreation}


def residual_curve(mix_curve, groups_curve):
    """What the group EQs leave for the mix bus: the mix curve minus the groups' sum, centred."""
    diffs = []
    for m, g in zip(mix_curve, groups_curve):
        ok = m["diff_db"] is not None and g["diff_db"] is not None
        diffs.append(m["diff_db"] - g["diff_db"] if ok else None)
    vals = [d for d, m in zip(diffs, mix_curve) if d is not None and 40.0 <= m["hz"] <= 16000.0]
    mean = float(np.mean(vals)) if vals else 0.0
    return [{"hz": m["hz"], "diff_db": None if d is None else round(d - mean, 1)} for m, d in zip(mix_curve, diffs)]


def side_mid(audio, rate, bands=WIDTH_BANDS, n_fft=4096, max_frames=1500):
    """Side against mid in dB, overall and per band, over the frames that play."""
    chans = rs.channels_of(audio)
    if chans.shape[0] < 2:
        return -120.0, [-120.0 for _ in bands]
    left, right = chans[0], chans[1]
    count = max(1, 1 + (len(left) - n_fft) // (n_fft // 2)) if len(left) >= n_fft else 0
    if count == 0:
        return -120.0, [-120.0 for _ in bands]
    starts = (np.linspace(0, count - 1, min(count, max_frames)).round().astype(int)) * (n_fft // 2)
    win = np.hanning(n_fft)
    idx = starts[:, None] + np.arange(n_fft)[None, :]
    mid = np.abs(np.fft.rfft((left[idx] + right[idx]) * win, axis=1)) ** 2
    side = np.abs(np.fft.rfft((left[idx] - right[idx]) * win, axis=1)) ** 2
    energy = (mid + side).sum(axis=1)
    live = energy >= np.percentile(energy, 95) * 10 ** (-WIDTH_ACTIVE_DB / 10)
    freqs = np.fft.rfftfreq(n_fft, 1.0 / rate)

    def ratio(lo, hi):
        sel = (freqs >= lo) & (freqs < hi)
        m, s = mid[live][:, sel].sum(), side[live][:, sel].sum()
        if m <= 0:
            return -120.0
        return max(-120.0, 10 * math.log10(max(s, _TINY) / m))
    return ratio(bands[0][0], bands[-1][1]), [ratio(lo, hi) for lo, hi in bands]


def width_compare(original, recreation, rate):
    o, ob = side_mid(original, rate)
    r, rb = side_mid(recreation, rate)
    return {"original_side_db": round(o, 1), "recreation_side_db": round(r, 1), "diff_db": round(o - r, 1),
            "bands": [{"lo": lo, "hi": hi, "original_side_db": round(a, 1), "recreation_side_db": round(b, 1),
                       "diff_db": round(a - b, 1)} for (lo, hi), a, b in zip(WIDTH_BANDS, ob, rb)]}


def peak_rms(audio):
    a = np.asarray(audio, dtype=np.float64)
    return round(rs.peak_db(a), 1), round(rs.rms_db(a), 1)


# ---------------------------------------------------------------- drum hits

def part_hits(x, rate, band):
    """[(time s, level)] of the hits in the band; a hit's time is where it reaches half its peak."""
    x = _mono(x)
    hop, n_fft = 256, 1024
    env, fps = rs._envelope(x, rate, hop=hop, n_fft=n_fft, fmin=band[0], fmax=band[1])
    times, _ = ra.pick_onsets(env, fps)
    if len(times) == 0:
        return []
    mag = rs.spectrogram(x, n_fft, hop).astype(np.float64)
    freqs = np.fft.rfftfreq(n_fft, 1.0 / rate)
    sel = (freqs >= band[0]) & (freqs <= band[1])
    level = np.sqrt((mag[:, sel] ** 2).sum(axis=1))
    frames = np.round(np.asarray(times) * fps).astype(int)
    peak_frames = int(round(HIT_PEAK_S * fps))
    hits = []
    for k, f in enumerate(frames):
        end = min(len(level), f + peak_frames + 1)
        if k + 1 < len(frames):
            end = min(end, frames[k + 1])
        end = max(end, f + 1)
        seg = level[f:end]
        if seg.size == 0:
            continue
        p = f + int(np.argmax(seg))
        peak = float(level[p])
        if peak <= 0:
            continue
        start = max(0, f - 4, frames[k - 1] + 1 if k else 0)
        i = start
        while i < p and level[i] < peak / 2.0:
            i += 1
        if i > start and level[i] > level[i - 1]:
            t = (i - 1) + (peak / 2.0 - level[i - 1]) / (level[i] - level[i - 1])
        else:
            t = float(i)
        hits.append((t / fps, peak))
    return hits


def hit_levels(hits):
    """The part's loud-hit level: the 90th percentile of its hit levels in dB."""
    if not hits:
        return None
    return rs._db_power(float(np.percentile([h[1] for h in hits], 90)) ** 2)


def _gate_hits(orig, rec, ref_level=None):
    """Both hit lists without bleed: hits more than 18 dB under the part's loud hits go."""
    lo = ref_level if ref_level is not None else hit_levels(orig)
    lr = hit_levels(rec)
    if lo is not None and lr is not None:
        if lr < lo - SILENT_GATE_DB:
            lr = lo
        elif lo < lr - SILENT_GATE_DB:
            lo = lr

    def keep(hits, level):
        if level is None:
            return hits
        return [h for h in hits if rs._db_power(h[1] ** 2) >= level - HIT_GATE_DB]
    return keep(orig, lo), keep(rec, lr)


def _drop_bleed(name, audio, parts, rate, hits):
    """The analysis library's bleed rules for a drum split: (others, margin dB, weak rule, high pass Hz)."""
    rule = ra.BLEED_RULES.get(name)
    if rule is None or not hits:
        return hits
    others = [parts[o] for o in rule[0] if o in parts and o != name]
    if not others:
        return hits
    top = max(h[1] for h in hits)
    strengths = [(t, min(1.0, lvl / top)) for t, lvl in hits]
    kept = ra.drop_bleed(_mono(audio), [_mono(o) for o in others], rate, strengths, rule[1], rule[2], rule[3])
    times = {round(float(h[0]), 6) for h in kept}
    return [h for h in hits if round(float(h[0]), 6) in times]


def hit_offset(orig_times, rec_times, search=TIMING_SEARCH_S):
    """(typical offset s, used differences) of the recording's hits, or (None, [])."""
    o, r = np.asarray(orig_times, float), np.sort(np.asarray(rec_times, float))
    if len(o) == 0 or len(r) == 0:
        return None, []
    idx = np.clip(np.searchsorted(r, o), 1, len(r) - 1) if len(r) > 1 else np.zeros(len(o), int)
    near = r[idx]
    if len(r) > 1:
        alt = r[idx - 1]
        near = np.where(np.abs(alt - o) < np.abs(near - o), alt, near)
    d = near - o
    d = d[np.abs(d) <= search]
    if len(d) < 3:
        return None, []
    ms = d * 1000.0
    edges = np.arange(-search * 1000.0, search * 1000.0 + 2.0, 2.0)
    counts, _ = np.histogram(ms, bins=edges)
    smooth = np.convolve(counts, np.ones(5), mode="same")
    mode = (edges[int(np.argmax(smooth))] + 1.0) / 1000.0
    used = d[np.abs(d - mode) <= TIMING_MS / 1000.0]
    if used.size == 0:
        return None, []
    return float(np.median(used)), list(used)


def _match(orig, rec, offset, tol=HIT_TOL_S):
    """One-to-one matching after removing the offset: (pairs (i, j), missing idx, extra idx)."""
    o = np.asarray(orig, float)
    r = np.asarray(rec, float) - offset
    cand = []
    for i, t in enumerate(o):
        lo, hi = np.searchsorted(r, [t - tol, t + tol + 1e-12])
        cand += [(abs(r[j] - t), i, j) for j in range(lo, hi) if abs(r[j] - t) <= tol]
    cand.sort()
    used_o, used_r, pairs = set(), set(), []
    for _, i, j in cand:
        if i not in used_o and j not in used_r:
            used_o.add(i)
            used_r.add(j)
            pairs.append((i, j))
    return pairs, [i for i in range(len(o)) if i not in used_o], [j for j in range(len(r)) if j not in used_r]


def _off_grid(times, step_s):
    steps = np.asarray(times, float) / step_s
    return np.abs(steps - np.round(steps)) > OFF_GRID


def _on_triplets(times, step_s):
    steps = np.asarray(times, float) / (step_s * 2.0 / 3.0)
    return np.abs(steps - np.round(steps)) <= OFF_GRID


def _mad(values):
    v = np.asarray(values, float)
    return float(np.median(np.abs(v - np.median(v)))) if v.size else 0.0


def _section_span(s, bar_s):
    return (s["start_bar"] - 1) * bar_s, (s["start_bar"] - 1 + s["bars"]) * bar_s


def _finding(part, name, kind, s, severity, plan_parts=None, **extra):
    row = {"part": part, "name": name, "kind": kind, "start_bar": s.get("song_start_bar", s["start_bar"]),
           "end_bar": s.get("song_start_bar", s["start_bar"]) + s["bars"] - 1, "label": s.get("label"),
           "severity": round(float(severity), 3), "plan_parts": list(plan_parts or [])}
    row.update(extra)
    return row


def _section_drum(part, o_sec, r_sec, part_offset, step_s, s, size, name, plan):
    """Findings and the section offset of one drum part in one section."""
    found = []
    n_o, n_r = len(o_sec), len(r_sec)
    if n_o < MIN_SECTION_HITS and n_r < MIN_SECTION_HITS:
        return found, None, 0
    sec_off, used = hit_offset(o_sec, r_sec)
    if len(used) < MIN_SECTION_HITS:
        sec_off = None
    offset = sec_off if sec_off is not None else (part_offset or 0.0)
    pairs, missing, extra = _match(o_sec, r_sec, offset)
    if sec_off is not None and abs(sec_off) * 1000 > TIMING_MS and len(pairs) >= max(6, 0.4 * n_o):
        found.append(_finding(part, name, "timing", s, min(1.0, abs(sec_off) * 1000 / 60.0) * size, plan,
                              offset_ms=round(sec_off * 1000, 1), hits=len(pairs)))
    if n_r == 0 and n_o >= MIN_SECTION_HITS:
        found.append(_finding(part, name, "missing_hits", s, 0.9 * min(1.0, n_o / (2.0 * s["bars"])) * size, plan,
                              missing=n_o, of=n_o, silent=True))
        return found, sec_off, len(pairs)
    cymbal = part in ("ride", "crash")
    if len(missing) >= max(4, HIT_SHARE * n_o):
        mt = np.asarray(o_sec)[missing] - s["_t0"]
        off = _off_grid(mt, step_s)
        trip = _on_triplets(mt[off], step_s) if off.any() else np.zeros(0, bool)
        et = np.asarray(r_sec)[extra] - offset - s["_t0"] if extra else np.zeros(0)
        on_grid = int((~_off_grid(et, step_s)).sum()) if len(et) else 0
        found.append(_finding(part, name, "missing_hits", s, len(missing) / float(n_o) * 0.8 * size, plan,
                              missing=len(missing), of=n_o, silent=False,
                              off_grid=0 if cymbal else int(off.sum()), triplets=0 if cymbal else int(trip.sum()),
                              extra_on_grid=len(et) >= 4 and on_grid > len(et) / 2.0))
    if len(extra) >= max(4, HIT_SHARE * n_r):
        found.append(_finding(part, name, "extra_hits", s, min(1.0, len(extra) / float(max(n_o, n_r))) * 0.6 * size,
                              plan, extra=len(extra), silent_original=n_o == 0))
    return found, sec_off, len(pairs)


def drum_checks(orig_hits, rec_hits, sections, bar_s, step_s, names=None, words=None):
    """Findings and timing rows of the drum parts; hit times count from bar 1 of each song."""
    total_bars = max(1, sum(s["bars"] for s in sections))
    checks, timing, kit_rows = [], {}, {}
    for part, o_hits in orig_hits.items():
        o_t = sorted(h[0] for h in o_hits)
        r_t = sorted(h[0] for h in rec_hits.get(part, []))
        if len(o_t) < MIN_SECTION_HITS:
            continue
        name = _name((words or PART_WORDS).get(part, part), (names or {}).get(part))
        plan = (names or {}).get(part)
        part_off, used = hit_offset(o_t, r_t)
        sec_offsets = []
        for s in sections:
            t0, t1 = _section_span(s, bar_s)
            s = dict(s, _t0=t0)
            o_sec = [t for t in o_t if t0 <= t < t1]
            r_sec = [t for t in r_t if t0 <= t - (part_off or 0.0) < t1]
            size = math.sqrt(s["bars"] / total_bars)
            found, sec_off, matched = _section_drum(part, o_sec, r_sec, part_off, step_s, s, size, name, plan)
            checks += found
            sec_offsets.append(None if sec_off is None else round(sec_off * 1000, 1))
            if sec_off is not None:
                kit_rows.setdefault(s["start_bar"], {})[part] = (sec_off, matched)
        if part_off is None:
            continue
        spread = _mad(used) * 1000
        consistent = len(used) >= 12 and spread <= 12.0 and all(
            o is None or abs(o - part_off * 1000) <= max(10.0, 0.5 * abs(part_off * 1000)) for o in sec_offsets)
        timing[part] = {"offset_ms": round(part_off * 1000, 1), "hits": len(used), "spread_ms": round(spread, 1),
                        "sections": sec_offsets, "consistent": consistent}
    _kit_timing(timing, kit_rows)
    return _kit_findings(checks, kit_rows, sections, total_bars, names), timing


def _kit_timing(timing, kit_rows):
    rel, kits = {}, []
    for rows in kit_rows.values():
        if len(rows) < KIT_PARTS:
            continue
        kit = float(np.median([o for o, _ in rows.values()]))
        kits.append(kit)
        for part, (o, _) in rows.items():
            rel.setdefault(part, []).append(o - kit)
    for part, row in timing.items():
        if part in rel:
            row["relative_ms"] = round(float(np.median(rel[part])) * 1000, 1)
        row["kit_offset_ms"] = round(float(np.median(kits)) * 1000, 1) if kits else None


def _kit_findings(checks, kit_rows, sections, total_bars, names):
    for s in sections:
        rows = kit_rows.get(s["start_bar"], {})
        offs = [o for o, _ in rows.values()]
        if len(offs) < 2 or not all(abs(o) * 1000 > KIT_SPREAD_MS for o in offs):
            continue
        if (max(offs) - min(offs)) * 1000 > KIT_SPREAD_MS or len({o > 0 for o in offs}) != 1:
            continue
        start = s.get("song_start_bar", s["start_bar"])
        timing_here = [c for c in checks if c["kind"] == "timing" and c["start_bar"] == start and c["part"] in rows]
        if not timing_here:
            continue
        weights = [m for _, m in rows.values()]
        off = float(np.average(offs, weights=np.maximum(weights, 1)))
        checks = [c for c in checks if c not in timing_here]
        size = math.sqrt(s["bars"] / total_bars)
        checks.append(_finding("drums", _name(GROUP_WORDS["drums"], (names or {}).get("drums")), "timing", s,
                               min(1.0, abs(off) * 1000 / 60.0) * size, (names or {}).get("drums"),
                               offset_ms=round(off * 1000, 1), hits=int(sum(weights)), kit=True,
                               parts=sorted(rows)))
    return checks


def _name(words, plan_parts):
    return "%s (%s)" % (words, ", ".join(plan_parts)) if plan_parts else words


# ---------------------------------------------------------------- notes and harmony

def _pc_text(counts, share):
    total = float(sum(counts.values()))
    top = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:3]
    if not top:
        return [], ""
    limit = share * (total if share < 0.3 else top[0][1])
    keep = [pc for pc, c in top if c >= limit]
    return keep, "/".join(_PC_NAMES[pc] for pc in keep)


def note_checks(orig, rec, rate, sections, bar_s, part="bass", words=None, plan=None):
    """Wrong notes and octave errors of a bass line from f0 tracks; audio counts from bar 1."""
    to = ra.f0_track(_mono(orig), rate, _BASS_F0[0], _BASS_F0[1], method="yin")
    tr = ra.f0_track(_mono(rec), rate, _BASS_F0[0], _BASS_F0[1], method="yin")
    hop = float(to.get("hop", 0.01))
    mo, mr = np.asarray(to["midi"], float), np.asarray(tr["midi"], float)
    n = min(len(mo), len(mr))
    mo, mr = mo[:n], mr[:n]
    total_bars = max(1, sum(s["bars"] for s in sections))
    name = _name(words or STEM_WORDS.get(part, part), plan)
    out = []
    for s in sections:
        t0, t1 = _section_span(s, bar_s)
        lo, hi = int(t0 / hop), min(n, int(t1 / hop))
        a, b = mo[lo:hi], mr[lo:hi]
        both = ~np.isnan(a) & ~np.isnan(b)
        if both.sum() < MIN_NOTE_FRAMES:
            continue
        a, b = a[both], b[both]
        semis = np.round(b - a).astype(int)
        right = semis % 12 == 0
        agree = float(right.mean())
        size = math.sqrt(s["bars"] / total_bars)
        if agree < NOTE_AGREE:
            pa = _pc_counts(np.round(a).astype(int) % 12)
            pb = _pc_counts(np.round(b).astype(int) % 12)
            _, orig_txt = _pc_text(pa, 0.12)
            _, rec_txt = _pc_text(pb, 0.12)
            out.append(_finding(part, name, "wrong_notes", s, (1 - agree) * 1.2 * size, plan, agree=round(agree, 3),
                                frames=int(both.sum()), plays=rec_txt, original=orig_txt,
                                weights={"plays": pb, "original": pa}))
            continue
        octs = semis[right] // 12
        share = float((octs != 0).mean()) if octs.size else 0.0
        if share >= OCTAVE_SHARE:
            octaves = int(np.median(octs[octs != 0]))
            out.append(_finding(part, name, "octave", s, 0.5 * share * size, plan, octaves=octaves,
                                agree=round(agree, 3), frames=int(both.sum())))
    return out


def _pc_counts(pcs):
    vals, counts = np.unique(pcs, return_counts=True)
    return {int(v): int(c) for v, c in zip(vals, counts)}


def _bar_pc(x, rate, edges, band):
    power, freqs, times = rs.harmonic_power(_mono(x), rate)
    return rs.bar_profiles(power, freqs, times, edges, band)


def harmony_checks(orig, rec, rate, sections, bar_s, bars, part="synths", words=None, plan=None):
    """Wrong notes of a sustained part from per-bar pitch-class profiles."""
    edges = np.arange(bars + 1) * bar_s
    po, do = _bar_pc(orig, rate, edges, _HARMONY_RANGE)
    pr, dr = _bar_pc(rec, rate, edges, _HARMONY_RANGE)
    total_bars = max(1, sum(s["bars"] for s in sections))
    name = _name(words or STEM_WORDS.get(part, part), plan)
    out = []
    for s in sections:
        lo, hi = s["start_bar"] - 1, min(bars, s["start_bar"] - 1 + s["bars"])
        both = [b for b in range(lo, hi) if do[b] >= do.max() - PLAY_DB and dr[b] >= dr.max() - PLAY_DB]
        if len(both) < max(1, 0.5 * (hi - lo)):
            continue
        a, b = po[both].sum(axis=0), pr[both].sum(axis=0)
        match = rs._profile_corr(a, b)
        if match >= HARMONY_AGREE:
            continue
        wa = {i: float(v) for i, v in enumerate(a) if v > 0}
        wb = {i: float(v) for i, v in enumerate(b) if v > 0}
        size = math.sqrt(s["bars"] / total_bars)
        out.append(_finding(part, name, "wrong_notes", s, (HARMONY_AGREE + 0.25 - match) * 1.2 * size, plan,
                            match=round(match, 3), plays=_pc_text(wb, 0.35)[1], original=_pc_text(wa, 0.35)[1],
                            weights={"plays": wb, "original": wa}))
    return out


# ---------------------------------------------------------------- joining and texts

def _where(f):
    a, b = f["start_bar"], f["end_bar"]
    where = "bar %d" % a if a == b else "bars %d-%d" % (a, b)
    return where + (" (%s)" % f["label"] if f.get("label") else "")


def _joinable(a, b):
    if a["part"] != b["part"] or a["kind"] != b["kind"] or a["end_bar"] + 1 != b["start_bar"]:
        return False
    if a["kind"] == "timing":
        return abs(a["offset_ms"] - b["offset_ms"]) <= 10.0
    if a["kind"] == "wrong_notes":
        return "weights" in a and "weights" in b
    if a["kind"] == "octave":
        return a["octaves"] == b["octaves"]
    return a.get("silent") == b.get("silent")


def _merge(a, b):
    out = dict(a)
    out["end_bar"] = b["end_bar"]
    if a.get("label") != b.get("label"):
        out["label"] = None
    out["severity"] = round(math.sqrt(a["severity"] ** 2 + b["severity"] ** 2), 3)
    if a["kind"] == "timing":
        ha, hb = a.get("hits", 1), b.get("hits", 1)
        out["offset_ms"] = round((a["offset_ms"] * ha + b["offset_ms"] * hb) / max(1, ha + hb), 1)
    if a["kind"] == "wrong_notes":
        w = {}
        for side in ("plays", "original"):
            joined = dict(a["weights"][side])
            for k, v in b["weights"][side].items():
                joined[k] = joined.get(k, 0) + v
            w[side] = joined
        out["weights"] = w
        share = 0.12 if "frames" in a else 0.35
        out["plays"] = _pc_text(w["plays"], share)[1]
        out["original"] = _pc_text(w["original"], share)[1]
    for key in ("hits", "missing", "extra", "of", "frames", "off_grid", "triplets"):
        if key in a and key in b and not isinstance(a[key], bool):
            out[key] = a[key] + b[key]
    return out


def detail(f):
    """The finding in plain words."""
    name, where = f["name"], _where(f)
    words = name.split(" (")[0]
    many = _plural(words)
    kind = f["kind"]
    if kind == "timing" and f.get("kit"):
        ms = abs(f["offset_ms"])
        late = f["offset_ms"] > 0
        return ("the whole drum kit sits %g ms %s in %s against the bass and synths: move every drum part %g ms %s "
                "(or the other parts the other way)" % (round(ms), "late" if late else "early", where, round(ms),
                                                         "earlier" if late else "later"))
    if kind == "timing":
        ms, late = round(abs(f["offset_ms"])), f["offset_ms"] > 0
        text = "%s %s %g ms %s in %s: move %s %g ms %s" % (
            name, "sit" if many else "sits", ms, "late" if late else "early", where, "them" if many else "it", ms,
            "earlier" if late else "later")
        if late:
            text += " (a one-shot whose hit is not at the start of its sample: place it on its hit)"
        return text
    if kind == "missing_hits" and f.get("silent"):
        return "%s %s not play in %s: the original has %d hits there" % (name, "do" if many else "does", where,
                                                                           f["of"])
    if kind == "missing_hits":
        text = "%s %s %d of the original's %d hits in %s" % (name, "miss" if many else "misses", f["missing"],
                                                             f["of"], where)
        off, trip = f.get("off_grid", 0), f.get("triplets", 0)
        if off >= 0.5 * f["missing"] and off and trip >= 0.5 * off:
            text += ": most of them are 16th triplets (rolls)"
            if f.get("extra_on_grid"):
                text += "; the recreation plays straight 16ths there instead"
            return text + ": write them on a triplet grid"
        if off >= 0.5 * f["missing"] and off:
            return text + ": most of them sit between the 16ths (flams, swing or loose timing): add them where they are"
        return text + ": add them"
    if kind == "extra_hits":
        if f.get("silent_original"):
            return "%s %s in %s where the original has none: remove them" % (name, "play" if many else "plays", where)
        return "%s %s %d hits in %s that the original does not have: remove them" % (
            name, "play" if many else "plays", f["extra"], where)
    if kind == "wrong_notes":
        if f.get("plays") and f.get("original"):
            return "%s %s %s in %s where the original plays %s: rewrite those notes" % (
                name, "play" if many else "plays", f["plays"], where, f["original"])
        return "%s %s other notes than the original in %s: rewrite them" % (name, "play" if many else "plays", where)
    if kind == "octave":
        n = abs(f["octaves"])
        amount = "an octave" if n == 1 else "%d octaves" % n
        low = f["octaves"] < 0
        return "%s %s %s %s than the original in %s: move %s %s %d semitones" % (
            name, "play" if many else "plays", amount, "lower" if low else "higher", where,
            "them" if many else "it", "up" if low else "down", 12 * n)
    return "%s: %s in %s" % (name, kind, where)


def _join(findings):
    rows = sorted(findings, key=lambda f: (f["part"], f["kind"], f["start_bar"]))
    out = []
    for f in rows:
        if out and _joinable(out[-1], f):
            out[-1] = _merge(out[-1], f)
        else:
            out.append(dict(f))
    for f in out:
        f["detail"] = detail(f)
        f.pop("weights", None)
    return sorted(out, key=lambda f: -f["severity"])


def part_problems(checks, top=PART_PROBLEMS, min_severity=0.08):
    return [(c["severity"], c["detail"]) for c in checks if c["severity"] >= min_severity][:top]


# ---------------------------------------------------------------- all part checks

def _split_hits(parts, rate, bar_offset, bands, split):
    hits = {}
    for name, audio in parts.items():
        band = bands.get(name)
        if band is None or audio is None:
            continue
        h = part_hits(audio, rate, band)
        if split:
            h = _drop_bleed(name, audio, parts, rate, h)
        hits[name] = [(t - bar_offset, lvl) for t, lvl in h]
    return hits


def part_checks(drums, stems, rate, bar_s, bars, sections, orig_offset, names=None, step_s=None,
                ref_levels=None, drum_parts=None):
    """Per-part findings (worst first), drum timing per part and the checks that failed.

    drums and stems are (original, recreation) pairs of dicts; the recreation starts at bar 1.
    """
    step_s = step_s or bar_s / 16.0
    names = names or {}
    o_drums, r_drums = drums if drums else ({}, {})
    o_stems, r_stems = stems
    checks, errors, timing = [], [], {}
    try:
        split = bool(o_drums) and bool(r_drums)
        if split:
            wanted = [p for p in (drum_parts or o_drums) if p in o_drums and p in r_drums]
            o_parts = {p: o_drums[p] for p in wanted}
            r_parts = {p: r_drums[p] for p in wanted}
            bands = PART_ONSET_BANDS
        elif o_stems.get("drums") is not None and r_stems.get("drums") is not None:
            o_parts = {p: o_stems["drums"] for p in GROUP_ONSET_BANDS}
            r_parts = {p: r_stems["drums"] for p in GROUP_ONSET_BANDS}
            bands = GROUP_ONSET_BANDS
        else:
            o_parts = r_parts = {}
            bands = {}
        if o_parts:
            oh = _split_hits(o_parts, rate, orig_offset, bands, split)
            rh = _split_hits(r_parts, rate, 0.0, bands, split)
            for p in list(oh):
                oh[p], rh[p] = _gate_hits(oh[p], rh.get(p, []), (ref_levels or {}).get(p))
            found, timing = drum_checks(oh, rh, sections, bar_s, step_s, names)
            checks += found
            if not split:
                for row in timing.values():
                    row["from"] = "bands of the drum group"
    except Exception as e:  # an optional check never fails the compare
        errors.append("drums: %s: %s" % (type(e).__name__, e))
    for group, fn in (("bass", _bass_checks), ("synths", _synth_checks)):
        try:
            checks += fn(o_stems, r_stems, rate, sections, bar_s, bars, orig_offset, names)
        except Exception as e:
            errors.append("%s: %s: %s" % (group, type(e).__name__, e))
    checks = _dedupe(_join(checks))
    out = {"checks": checks, "drum_timing": timing}
    if errors:
        out["errors"] = errors
    return out


def _bass_checks(o_stems, r_stems, rate, sections, bar_s, bars, orig_offset, names):
    if o_stems.get("bass") is None or r_stems.get("bass") is None:
        return []
    o = _cut(o_stems["bass"], rate, orig_offset, bar_s, bars)
    r = _cut(r_stems["bass"], rate, 0.0, bar_s, bars)
    return note_checks(o, r, rate, sections, bar_s, "bass", GROUP_WORDS["bass"], names.get("bass"))


def _synth_checks(o_stems, r_stems, rate, sections, bar_s, bars, orig_offset, names):
    og, rg = groups_of(o_stems).get("synths"), groups_of(r_stems).get("synths")
    if og is None or rg is None:
        return []
    o = _cut(og, rate, orig_offset, bar_s, bars)
    r = _cut(rg, rate, 0.0, bar_s, bars)
    found = harmony_checks(o, r, rate, sections, bar_s, bars, "synths", GROUP_WORDS["synths"], names.get("synths"))
    if not found:
        return found
    own = []
    for stem in GROUPS["synths"]:
        if o_stems.get(stem) is None or r_stems.get(stem) is None:
            continue
        own += harmony_checks(_cut(o_stems[stem], rate, orig_offset, bar_s, bars),
                              _cut(r_stems[stem], rate, 0.0, bar_s, bars), rate, sections, bar_s, bars, stem,
                              STEM_WORDS[stem], names.get(stem))
    spans = [(f["start_bar"], f["end_bar"]) for f in own]
    kept = [f for f in found if not any(a <= f["end_bar"] and f["start_bar"] <= b for a, b in spans)]
    return kept + own


def _dedupe(checks):
    seen, out = set(), []
    for c in sorted(checks, key=lambda c: -c["severity"]):
        key = (c["part"], c["kind"], c["start_bar"], c["end_bar"])
        if key not in seen:
            seen.add(key)
            out.append(c)
    return out


# ---------------------------------------------------------------- stem scores

def _stem_components(kind, o, r, rate, bar_s, bars, sections, rel_db, band=None):
    edges = np.arange(bars + 1) * bar_s
    o_play = _playing(_bar_power(o, rate, 0.0, bar_s, bars))
    mel = rs.mel_distance_per_bar(o, r, rate, edges, sizes=(1024, 4096))
    comps = {"timbre": math.exp(-float(np.mean(mel[o_play])) / 8.0) if o_play.any() else None}
    comps["balance"] = math.exp(-rs.curve_rms(eq_curve(o, r, rate)) / 6.0)
    comps["level"] = math.exp(-abs(rel_db) / 6.0) if rel_db is not None else None
    if kind in ("drums", "part"):
        bands = {band: STEM_RHYTHM_BANDS.get(band, 1.0)} if band else STEM_RHYTHM_BANDS
        num = den = 0.0
        for b, w in bands.items():
            rng = rs.ONSET_BANDS.get(b) or PART_ONSET_BANDS.get(b)
            eo, to, fps, scale = rs.band_onsets(o, rate, rng)
            er, tr, _, _ = rs.band_onsets(r, rate, rng, scale=scale if scale > 0 else 1.0)
            g = rs._mean_of(rs.groove_per_bar(rs.step_strengths(eo, fps, edges), rs.step_strengths(er, fps, edges)))
            if g is None:
                continue
            num += w * (0.5 * g + 0.5 * rs.f_measure(to, tr))
            den += w
        comps["rhythm"] = num / den if den else None
    elif kind == "bass":
        p = _pitch_mean(o, r, rate, edges, rs.BASS_BAND)
        comps["notes"] = p
    else:
        comps["harmony"] = _pitch_mean(o, r, rate, edges, rs.HARMONY_BAND)
    rows, mean = rs.section_similarity(o, r, rate, bar_s, sections)
    comps["sound"] = None if mean is None else mean / 100.0
    return comps, rows, mean


def _pitch_mean(o, r, rate, edges, band):
    po, do = _bar_pc(o, rate, edges, band)
    pr, dr = _bar_pc(r, rate, edges, band)
    return rs._mean_of(rs.pitch_match(po, pr, do, dr))


def _stem_score(kind, comps):
    weights = STEM_WEIGHTS[kind]
    present = {k: v for k, v in comps.items() if v is not None and k in weights}
    den = sum(weights[k] for k in present)
    if not den:
        return None
    return round(100.0 * sum(weights[k] * min(1.0, max(0.0, v)) for k, v in present.items()) / den, 1)


def _prepared(o, r, rate, orig_offset, bar_s, bars, diff_db):
    o = _cut(o, rate, orig_offset, bar_s, bars)
    r = _cut(r, rate, 0.0, bar_s, bars)
    if diff_db is not None:
        r = r * 10.0 ** (-diff_db / 20.0)
    if len(o) < rate or not np.any(o) or not np.any(r):
        raise ValueError("too short or silent")
    return o, r


def stem_scores(orig_stems, rec_stems, rate, bar_s, bars, sections, orig_offset=0.0, levels=None,
                drums=None, total=None, metric_version=rs.METRIC_VERSION):
    """A score per group and drum part both songs have; levels = (group rows, part rows)."""
    group_rows, part_rows = levels or ({}, {})
    out = {"version": STEM_SCORE_VERSION, "total": total, "metric_version": metric_version,
           "groups": {}, "parts": {}, "stem_sound": {}, "errors": []}
    og, rg = groups_of(orig_stems), groups_of(rec_stems)
    jobs = [("groups", g, g, og[g], rg[g], (group_rows.get(g) or {})) for g in og if g in rg]
    o_drums, r_drums = drums or ({}, {})
    jobs += [("parts", p, "part", o_drums[p], r_drums[p], (part_rows.get(p) or {})) for p in o_drums if p in r_drums]
    for table, key, kind, o, r, row in jobs:
        try:
            a, b = _prepared(o, r, rate, orig_offset, bar_s, bars, row.get("diff_db"))
            band = {"kick": "kick", "snare": "snare", "hh": "hat"}.get(key) if kind == "part" else None
            comps, rows, mean = _stem_components(kind, a, b, rate, bar_s, bars, sections, row.get("rel_db"), band)
            entry = {"score": _stem_score(kind, comps),
                     "components": {k: None if v is None else round(v, 3) for k, v in comps.items()},
                     "sound": mean, "sound_sections": rows}
            out[table][key] = entry
        except Exception as e:
            out["errors"].append("%s: %s: %s" % (key, type(e).__name__, e))
    out["stem_sound"] = synth_stem_sounds(orig_stems, rec_stems, rate, bar_s, bars, sections, orig_offset)
    return out


def synth_stem_sounds(orig_stems, rec_stems, rate, bar_s, bars, sections, orig_offset=0.0):
    out = {}
    for stem in ("bass", "other", "guitar", "piano"):
        if orig_stems.get(stem) is None or rec_stems.get(stem) is None:
            continue
        _, mean = rs.section_similarity(_cut(orig_stems[stem], rate, orig_offset, bar_s, bars),
                                        _cut(rec_stems[stem], rate, 0.0, bar_s, bars), rate, bar_s, sections)
        out[stem] = mean
    return out


def stem_scores_text(scores):
    lines = []
    for g in ("drums", "bass", "synths"):
        row = scores.get("groups", {}).get(g)
        if row:
            text = "%s %s" % (g, row["score"])
            if row.get("sound") is not None:
                text += " (sound %g %%)" % row["sound"]
            lines.append(text)
    parts = scores.get("parts") or {}
    if parts:
        lines.append("drum parts: " + ", ".join("%s %s" % (p, r["score"]) for p, r in parts.items()))
    if scores.get("total") is not None:
        lines.append("total %s" % scores["total"])
    return lines


# ---------------------------------------------------------------- the result

def _section_row(section, median):
    """A section of the result, named by the song's bars; an excerpt's section keeps its weight."""
    row = {"start_bar": section.get("song_start_bar", section.get("start_bar")), "bars": section.get("bars"),
           "label": section.get("label"), "level_diff_db": round(section["level_diff_db"] - median, 1)}
    if section.get("weight") is not None:
        row["weight"] = section["weight"]
    return row


def summarize(score, groups, parts, mix, levels, alignment, compared_with, extra=None):
    """The compare result from the overall score, the level rows and the worker's extras."""
    curve = score.get("eq_curve") or []
    low = [p["diff_db"] for p in curve if p["hz"] < RUMBLE_HZ and p["diff_db"] is not None]
    rumble_db = round(float(np.mean(low)), 1) if low else None
    sections = score.get("sections") or []
    median = float(np.median([s["level_diff_db"] for s in sections])) if sections else 0.0
    loud = dict(score.get("loudness") or {})
    loud.update(levels or {})
    align = dict(score.get("alignment") or {})
    align.update(alignment or {})
    out = {
        "format": "plivetfl.compare",
        "schema": 1,
        "score": score.get("overall"),
        "components": score.get("components"),
        "metric_version": score.get("metric_version"),
        "problems": score.get("problems") or [],
        "group_db": {k: r["rel_db"] for k, r in (groups or {}).items()},
        "part_db": {k: r["rel_db"] for k, r in (parts or {}).items()},
        "groups": groups or {},
        "parts": parts or {},
        "mix": mix,
        "loudness": loud,
        "eq_curve": curve,
        "eq_regions": rs.region_means(curve),
        "rumble": rumble_db is not None and rumble_db > RUMBLE_DB,
        "rumble_db": rumble_db,
        "sections": [_section_row(s, median) for s in sections],
        "rhythm": score.get("rhythm"),
        "alignment": align,
        "compared_with": compared_with,
    }
    out.update(extra or {})
    return out
