# ---------------------------------------------------------------------------
# Sidechain pump, automation and the mix per section
# ---------------------------------------------------------------------------
PUMP_MIN_DB = 4.0
PUMP_MIN_HITS = 8
PUMP_FLOOR_DB = 35.0
PUMP_PRE_DB = 4.5
PUMP_ON_BEAT = 0.12
PUMP_PRE_S = 0.04
PUMP_HIT_DB = 3.0
PUMP_SHARE = 0.6
PUMP_SHARE_MARGIN = 0.25
PUMP_MAX_ATTACK = 0.3
PUMP_PARTS_SKIP = ("drums", "mix", "vocals")
SWEEP_MIN_OCT = 1.0
SWEEP_MIN_BARS = 4
RAMP_MIN_DB = 6.0
RAMP_MIN_BARS = 4
SWEEP_R2 = 0.7
RAMP_R2 = 0.75
LEVEL_STEP_DB = 3.0
LEVEL_MAX_CUT_DB = 24.0
LEVEL_PHRASE_BARS = 4
LEVEL_PHRASE_DB = 3.0
TONE_BANDS = (("low", 20.0, 250.0), ("mid", 250.0, 4000.0), ("high", 4000.0, 20000.0))
MIX_SILENT_DB = 30.0
TONE_SONG_DB = 12.0


def level_env(x, sr, win=0.01, hop=0.005):
    """RMS over `win` every `hop` seconds, in dB: (levels, frames per second)."""
    x = to_mono(x)
    lv = _Level(x, sr, win)
    t = np.arange(0.0, len(x) / float(sr), hop) + win / 2
    return _ldb(lv.at(t)), 1.0 / hop


def _power_mean_db(v):
    v = np.asarray([a for a in v if a is not None and np.isfinite(a)], dtype=np.float64)
    if not len(v):
        return -120.0
    return float(10 * np.log10(np.mean(10 ** (v / 10.0))))


def pump_shape(curve, fps, pre):
    """Depth, attack, release and pre-kick level of a median pump window."""
    after = np.asarray(curve[pre:], dtype=np.float64)
    n = len(after)
    rec = float(np.median(after[int(0.7 * n):max(int(0.7 * n) + 1, int(0.95 * n))]))
    head = after[:max(1, int(0.6 * n))]
    i = int(np.argmin(head))
    depth = rec - float(head[i])
    j = i
    while j < n and after[j] < rec - 0.1 * depth:
        j += 1
    pre_db = float(np.median(curve[:max(1, pre // 2)])) - rec
    return {"depth_db": depth, "attack_ms": i / fps * 1000.0, "release_ms": (j - i) / fps * 1000.0,
            "pre_db": pre_db}


def pump_kicks(kicks, grid):
    """Kicks on a beat that ring for (almost) a beat before the next one."""
    on = []
    for t in sorted(kicks):
        b = float(grid.steps_at(t)) / 4.0
        if abs(b - round(b)) <= PUMP_ON_BEAT:
            on.append(float(t))
    out = []
    for i, t in enumerate(on):
        beat = 4 * _local_step_seconds(grid, t)
        if i + 1 >= len(on) or on[i + 1] - t >= 0.9 * beat:
            out.append(t)
    return out


def _hit_dip(sm, fps, t, beat):
    a = int(round((t + 0.3 * beat) * fps))
    b = int(round((t + 0.45 * beat) * fps))
    c = int(round((t + 0.02) * fps))
    d = int(round((t + 0.25 * beat) * fps))
    if c < 0 or b >= len(sm) or d <= c or b <= a:
        return float("nan")
    return float(np.median(sm[a:b]) - np.min(sm[c:d]))


def kick_pump(x, sr, kicks, grid, sections, min_db=PUMP_MIN_DB, min_hits=PUMP_MIN_HITS):
    """How a tonal part ducks under the kick, per section and for the song."""
    curve, fps = level_env(x, sr)
    top = _percentile(curve, 99)
    sm = _moving_average(curve, max(1, int(round(0.02 * fps))))
    ks = pump_kicks(kicks, grid)
    pre = int(round(PUMP_PRE_S * fps))
    secs = []
    for a, b in _block_ranges(sections, grid.bars):
        t0, t1 = float(grid.bar_time(a)), float(grid.bar_time(b))
        wins, dips, ctrl = [], [], []
        for t in ks:
            if not t0 <= t < t1:
                continue
            beat = 4 * _local_step_seconds(grid, t)
            i0 = int(round((t - PUMP_PRE_S) * fps))
            i1 = int(round((t + 0.95 * beat) * fps))
            if i0 < 0 or i1 > len(curve):
                continue
            w = curve[i0:i1]
            ref = float(np.percentile(w, 90))
            if ref < top - PUMP_FLOOR_DB:
                continue
            wins.append(w - ref)
            dips.append(_hit_dip(sm, fps, t, beat))
            ctrl.append(_hit_dip(sm, fps, t + beat / 2, beat))
        rec = {"start_bar": a + 1, "bars": b - a, "hits": len(wins), "pumps": False}
        if len(wins) >= min_hits:
            m = min(len(w) for w in wins)
            shape = pump_shape(np.median(np.array([w[:m] for w in wins]), axis=0), fps, pre)
            d = np.asarray(dips)
            c = np.asarray(ctrl)
            share = float(np.mean(d[np.isfinite(d)] >= PUMP_HIT_DB)) if np.isfinite(d).any() else 0.0
            cshare = float(np.mean(c[np.isfinite(c)] >= PUMP_HIT_DB)) if np.isfinite(c).any() else 0.0
            beat = 4 * grid.step
            gaps = shape["pre_db"] < -PUMP_PRE_DB
            pumps = (shape["depth_db"] >= min_db and not gaps and share >= PUMP_SHARE
                     and share - cshare >= PUMP_SHARE_MARGIN and shape["attack_ms"] <= PUMP_MAX_ATTACK * beat * 1000)
            rec.update({"pumps": bool(pumps), "depth_db": _r(shape["depth_db"], 1),
                        "attack_ms": int(round(shape["attack_ms"])), "release_ms": int(round(shape["release_ms"])),
                        "pre_db": _r(shape["pre_db"], 1), "hit_share": _r(share, 2), "offbeat_share": _r(cshare, 2),
                        "gaps": bool(gaps)})
        secs.append(rec)
    pumping = [s for s in secs if s["pumps"]]

    def wmed(key):
        vals = np.repeat([s[key] for s in pumping], [s["hits"] for s in pumping])
        return float(np.median(vals))
    out = {"pumps": bool(pumping), "sections": secs}
    if pumping:
        out.update({"depth_db": _r(wmed("depth_db"), 1), "attack_ms": int(round(wmed("attack_ms"))),
                    "release_ms": int(round(wmed("release_ms")))})
    else:
        out.update({"depth_db": None, "attack_ms": None, "release_ms": None})
    return out


def pump_analysis(stems, sr, kick_times, grid, sections):
    return {n: kick_pump(x, sr, kick_times, grid, sections) for n, x in stems.items()
            if n not in PUMP_PARTS_SKIP}


def beat_features(x, sr, grid, n_fft=4096, hop=1024):
    """Per beat from bar 1: level (dB), 85 % roll-off and 15 % low edge (Hz)."""
    mag = stft_mag(to_mono(x), n_fft, hop).astype(np.float64) ** 2
    fr = np.fft.rfftfreq(n_fft, 1.0 / sr)
    tot = mag.sum(axis=1)
    cum = np.cumsum(mag, axis=1)
    roll = fr[np.minimum(np.argmax(cum >= 0.85 * tot[:, None], axis=1), len(fr) - 1)]
    low = fr[np.minimum(np.argmax(cum >= 0.15 * tot[:, None], axis=1), len(fr) - 1)]
    fps = sr / float(hop)
    beat = 60.0 / grid.bpm
    out = []
    for k in range(grid.bars * 4):
        a = int(round((grid.offset + k * beat) * fps))
        b = max(a + 1, int(round((grid.offset + (k + 1) * beat) * fps)))
        p = tot[max(0, a):b]
        if not len(p) or p.sum() <= 0:
            out.append({"level_db": float("nan"), "rolloff_hz": float("nan"), "lowedge_hz": float("nan")})
            continue
        w = p / p.sum()
        out.append({"level_db": 10 * math.log10(float(p.mean()) / (np.hanning(n_fft).sum() / 2) ** 2 + 1e-30),
                    "rolloff_hz": float(np.exp(np.sum(w * np.log(np.maximum(roll[max(0, a):b], 20.0))))),
                    "lowedge_hz": float(np.exp(np.sum(w * np.log(np.maximum(low[max(0, a):b], 20.0)))))})
    return out


def _trend(y):
    y = np.asarray(y, dtype=np.float64)
    x = np.arange(len(y), dtype=np.float64)
    if len(y) < 2 or np.ptp(y) == 0:
        return 0.0, 0.0, (float(y[0]) if len(y) else 0.0)
    sl, ic = np.polyfit(x, y, 1)
    res = y - (ic + sl * x)
    r2 = 1 - float(np.sum(res ** 2)) / float(np.sum((y - y.mean()) ** 2))
    return float(sl * (len(y) - 1)), max(0.0, r2), float(ic)


def part_automation(feat, sections, playing, energies=None):
    """Filter sweeps, volume ramps and levels of one part per section."""
    events, units = [], []
    secs = sections or []
    for si, s in enumerate(secs):
        a, b = s["start_bar"] - 1, s["start_bar"] - 1 + s["bars"]
        play = [k for k in range(a, b) if k < len(playing) and playing[k]]
        if len(play) < (b - a) / 2.0:
            continue
        beats = [feat[k] for k in range(4 * a, min(len(feat), 4 * b))]
        lv = [f["level_db"] for f in beats if np.isfinite(f["level_db"])]
        sec_level = _power_mean_db(lv)
        phrases = []
        for p in range(a, b, LEVEL_PHRASE_BARS):
            pl = [feat[k]["level_db"] for k in range(4 * p, min(len(feat), 4 * min(b, p + LEVEL_PHRASE_BARS)))
                  if np.isfinite(feat[k]["level_db"])]
            if pl:
                phrases.append((p, min(b, p + LEVEL_PHRASE_BARS), _power_mean_db(pl)))
        best = {}
        windows = [(a, b)]
        for w in (2, 4, 8):
            if w < b - a:
                windows += [(a, a + w), (b - w, b)]
        for wa, wb in windows:
            if not all(k < len(playing) and playing[k] for k in range(wa, wb)):
                continue
            fs = [feat[k] for k in range(4 * wa, min(len(feat), 4 * wb))]
            if len(fs) < 2 or not all(np.isfinite(f["level_db"]) for f in fs):
                continue
            for kind, key, need, r2min, minb in (("lowpass", "rolloff_hz", SWEEP_MIN_OCT, SWEEP_R2, SWEEP_MIN_BARS),
                                                 ("highpass", "lowedge_hz", SWEEP_MIN_OCT, SWEEP_R2, SWEEP_MIN_BARS),
                                                 ("volume", "level_db", RAMP_MIN_DB, RAMP_R2, RAMP_MIN_BARS)):
                y = [f[key] for f in fs]
                y = np.log2(y) if kind != "volume" else np.asarray(y)
                ch, r2, ic = _trend(y)
                if wb - wa >= minb and abs(ch) >= need and r2 >= r2min:
                    score = abs(ch) * r2
                    if kind not in best or score > best[kind][0]:
                        best[kind] = (score, wa, wb, ch, r2, ic)
        if "lowpass" in best and "highpass" in best:
            drop = "highpass" if best["lowpass"][0] >= best["highpass"][0] else "lowpass"
            del best[drop]
        nxt = secs[si + 1] if si + 1 < len(secs) else None
        for kind, (score, wa, wb, ch, r2, ic) in sorted(best.items()):
            build = bool(nxt is not None and nxt.get("energy", 0) > s.get("energy", 0) + 0.15
                         and wb == b and ch > 0)
            ev = {"type": "volume" if kind == "volume" else "filter", "start_bar": wa + 1, "bars": wb - wa,
                  "r2": _r(r2, 2), "build": build}
            if kind == "volume":
                ev.update({"from": 0.0, "to": _r(ch, 1)})
            else:
                ev.update({"filter": kind, "from": _r(2 ** ic, 0), "to": _r(2 ** (ic + ch), 0)})
            events.append(ev)
        if "volume" not in best and phrases and any(abs(p[2] - sec_level) >= LEVEL_PHRASE_DB for p in phrases):
            units.extend(phrases)
        else:
            units.append((a, b, sec_level))
    levels = []
    if units:
        top = max(u[2] for u in units)
        for a, b, lv in units:
            if lv < top - LEVEL_STEP_DB:
                levels.append({"start_bar": a + 1, "bars": b - a, "db": _r(max(-LEVEL_MAX_CUT_DB, lv - top), 1)})
    return {"events": events, "levels": levels}


def automation_analysis(stems, sr, grid, sections, playing):
    out = {}
    for n, x in stems.items():
        if n in PUMP_PARTS_SKIP:
            continue
        res = part_automation(beat_features(x, sr, grid), sections, playing.get(n, []))
        if res["events"] or res["levels"]:
            out[n] = res
    return out


def band_bar_levels(x, sr, grid, bands=TONE_BANDS, n_fft=4096, hop=2048):
    """Mean band power per bar in dB: {band: [dB per bar]}."""
    mag = stft_mag(to_mono(x), n_fft, hop).astype(np.float64) ** 2
    fr = np.fft.rfftfreq(n_fft, 1.0 / sr)
    fps = sr / float(hop)
    out = {}
    for name, lo, hi in bands:
        p = mag[:, (fr >= lo) & (fr < hi)].sum(axis=1)
        vals = []
        for b in range(grid.bars):
            a = int(round(float(grid.bar_time(b)) * fps))
            e = max(a + 1, int(round(float(grid.bar_time(b + 1)) * fps)))
            seg = p[max(0, a):e]
            m = float(seg.mean()) if len(seg) else 0.0
            vals.append(10 * math.log10(m) if m > 1e-20 else -120.0)
        out[name] = vals
    return out


def section_mix(part_bar_db, mix_bar_db, sections, mix_band_db):
    """Each part's level per section against the mix and its loudest section,
    and the section's tone against the song's."""
    secs = []
    levels = {p: [] for p in part_bar_db}
    mix_lv = []
    for s in sections:
        a, b = s["start_bar"] - 1, s["start_bar"] - 1 + s["bars"]
        mix_lv.append(_power_mean_db(mix_bar_db[a:b]))
        for p, v in part_bar_db.items():
            levels[p].append(_power_mean_db(v[a:b]))
    top_mix = max(mix_lv) if mix_lv else -120.0
    song = [i for i, m in enumerate(mix_lv) if m >= top_mix - TONE_SONG_DB]
    song_mix = _power_mean_db([mix_lv[i] for i in song])
    song_band = {}
    for band, v in mix_band_db.items():
        bars = [v[k] for i in song for k in range(sections[i]["start_bar"] - 1,
                                                   sections[i]["start_bar"] - 1 + sections[i]["bars"]) if k < len(v)]
        song_band[band] = _power_mean_db(bars)
    for i, s in enumerate(sections):
        a, b = s["start_bar"] - 1, s["start_bar"] - 1 + s["bars"]
        parts = {}
        for p, lv in levels.items():
            top = max(lv)
            if lv[i] >= top - MIX_SILENT_DB and lv[i] > -100:
                parts[p] = {"db_vs_mix": _r(lv[i] - mix_lv[i], 1), "db": _r(lv[i] - top, 1)}
        tone = {band: _r((_power_mean_db(v[a:b]) - song_band[band]) - (mix_lv[i] - song_mix), 1)
                for band, v in mix_band_db.items()}
        secs.append({"start_bar": s["start_bar"], "bars": s["bars"], "label": s.get("label"),
                     "mix_db": _r(mix_lv[i], 1), "parts": parts, "tone": tone})
    return {"sections": secs}


