# ---------------------------------------------------------------------------
# Sections
# ---------------------------------------------------------------------------
SECTION_ROLE = {"intro": "intro", "outro": "outro", "verse": "break / verse", "break": "break / verse",
                "bridge": "break / verse", "pre": "build", "build": "build", "chorus": "drop / chorus",
                "drop": "drop / chorus"}
SCALES = {"major": (0, 2, 4, 5, 7, 9, 11), "minor": (0, 2, 3, 5, 7, 8, 10)}
REPEAT_AUDIO = 0.9
REPEAT_NOTES = 0.8
SAME_AUDIO = 0.95
OWN_LOOP_CONTAINED = 0.95
SILENT_BAR_DB = 30.0


def _activity(stem_db):
    """Per stem and bar 0..1: how far over (95th percentile - 30 dB) it plays."""
    out = {}
    for s, v in stem_db.items():
        v = np.asarray(v, dtype=np.float64)
        if not len(v):
            continue
        p95 = float(np.percentile(v, 95))
        out[s] = np.clip((v - (p95 - 30.0)) / 30.0, 0.0, 1.0)
    return out


def bar_features(chroma_bar, mfcc_bar, activity, loudness):
    """Rows of per-bar features for the self-similarity of the sections."""
    cb = np.asarray(chroma_bar, dtype=np.float64)
    n = len(cb)
    parts = []
    norm = np.linalg.norm(cb, axis=1, keepdims=True)
    parts.append(np.where(norm > 0, cb / np.maximum(norm, 1e-12), 0.0))
    if mfcc_bar is not None and len(mfcc_bar):
        m = np.asarray(mfcc_bar, dtype=np.float64)[:n, 1:13]
        sd = m.std(axis=0)
        m = (m - m.mean(axis=0)) / np.where(sd > 0, sd, 1.0)
        parts.append(0.8 * m / math.sqrt(12))
    if activity:
        a = np.array([activity[k][:n] for k in sorted(activity)]).T
        parts.append(1.5 * a / math.sqrt(a.shape[1]))
    ld = np.asarray(loudness, dtype=np.float64)[:n]
    lo, hi = (float(np.percentile(ld, 5)), float(np.percentile(ld, 95))) if len(ld) else (0.0, 1.0)
    parts.append(1.0 * np.clip((ld - lo) / (hi - lo if hi > lo else 1.0), 0, 1)[:, None])
    return np.hstack(parts)


def segment_bars(feats, phrase=4, penalty=2.0, max_bars=16, origin=None):
    """Cut the bars into sections on phrase lines: [(start, end)] (0-based, end exclusive)."""
    f = np.asarray(feats, dtype=np.float64)
    n = len(f)
    if n <= phrase:
        return [(0, n)]
    if origin is None:
        nov = np.zeros(n)
        for b in range(phrase, n - phrase + 1):
            nov[b] = float(np.linalg.norm(f[b - phrase:b].mean(axis=0) - f[b:b + phrase].mean(axis=0)))
        means = [float(np.mean(nov[o::phrase])) if len(nov[o::phrase]) else 0.0 for o in range(phrase)]
        best = int(np.argmax(means))
        origin = best if means[best] > 1.2 * means[0] else 0
    cuts = sorted(set([0, n] + list(range(origin, n, phrase))))
    c1 = np.concatenate([np.zeros((1, f.shape[1])), np.cumsum(f, axis=0)])
    c2 = np.concatenate([[0.0], np.cumsum((f * f).sum(axis=1))])

    def cost(i, j):
        m = j - i
        s = c1[j] - c1[i]
        return float(c2[j] - c2[i] - (s * s).sum() / m)
    steps = np.sum(np.diff(f, axis=0) ** 2, axis=1)
    lam = penalty * max(float(np.median(steps)) if len(steps) else 0.0, 1e-6) * phrase
    best = {0: (0.0, None)}
    for jj, j in enumerate(cuts[1:], 1):
        cand = None
        for ii in range(jj):
            i = cuts[ii]
            if i not in best:
                continue
            if j - i > max_bars and jj - ii > 1:
                continue
            c = best[i][0] + cost(i, j) + lam
            if j - i < 8 and i != 0 and j != n:
                c += 0.5 * lam
            if cand is None or c < cand[0]:
                cand = (c, i)
        best[j] = cand
    segs, j = [], n
    while j:
        i = best[j][1]
        segs.append((i, j))
        j = i
    return segs[::-1]


def section_ids(feats, segs, same=0.62):
    """An id ("A", "B", ...) per section; repeated sections share one."""
    f = np.asarray(feats, dtype=np.float64)
    n = len(f)
    rng = np.random.default_rng(0)
    if n >= 2:
        a = rng.integers(0, n, 4000)
        b = rng.integers(0, n, 4000)
        keep = a != b
        d = np.linalg.norm(f[a[keep]] - f[b[keep]], axis=1)
        typical = float(np.median(d)) if len(d) else 1.0
    else:
        typical = 1.0
    reps, ids = [], []
    for s, e in segs:
        best, bid = None, None
        for (rs, re_), rid in reps:
            m = min(e - s, re_ - rs)
            dist = float(np.mean(np.linalg.norm(f[s:s + m] - f[rs:rs + m], axis=1)))
            if dist < same * typical and (best is None or dist < best):
                best, bid = dist, rid
        if bid is None:
            k = len(reps)
            bid = chr(ord("A") + k) if k < 26 else "S%d" % (k - 25)
            reps.append(((s, e), bid))
        ids.append(bid)
    return ids


def find_sections(mix_db, stem_db, feats, has_drums, phrase=4):
    """The song's sections with their ids, labels and roles."""
    bars = len(mix_db)
    if not bars:
        return []
    segs = segment_bars(feats, phrase)
    ids = section_ids(feats, segs)
    mix = np.asarray(mix_db, dtype=np.float64)
    top = max([_percentile(v, 95, -120.0) for v in stem_db.values()] + [_percentile(mix, 95, -120.0)])
    active = {}
    for s, v in stem_db.items():
        p95 = _percentile(v, 95, -120.0)
        if p95 >= top - 30:
            thr = max(p95 - 20, -60)
            active[s] = np.asarray(v) > thr
    out = []
    for (a, e), sid in zip(segs, ids):
        playing = sorted(s for s, act in active.items() if act[a:e].sum() > (e - a) / 2)
        out.append({"start_bar": a + 1, "bars": e - a, "level_db": _r(np.mean(mix[a:e]), 1), "stems": playing,
                    "id": sid, "_share": {k: float(active[k][a:e].mean()) if k in active else None
                                          for k in ("drums", "vocals", "bass")}})
    lv = [s["level_db"] for s in out]
    lo, hi = min(lv), max(lv)
    for s in out:
        s["energy"] = _r(1.0 if hi - lo <= 1.5 else (s["level_db"] - lo) / (hi - lo), 2)

    def share(s, k):
        v = s["_share"][k]
        if v is None:
            return 1.0 if (k == "drums" and has_drums) or k == "bass" else 0.0
        return v
    counts = {}
    for s in out:
        counts.setdefault(s["id"], []).append(s["energy"])
    hooks = [i for i, v in counts.items() if len(v) >= 2 and np.mean(v) >= 0.6]
    hook_id = max(hooks, key=lambda i: (np.mean(counts[i]), -ord(i[0]))) if hooks else None
    is_hook = [s["id"] == hook_id or (s["energy"] >= 0.8 and share(s, "drums") > 0.5 and share(s, "bass") > 0.5)
               for s in out]
    for i, s in enumerate(out):
        if is_hook[i]:
            label = "chorus" if share(s, "vocals") > 0.5 else "drop"
        elif i == 0:
            label = "intro"
        elif i == len(out) - 1 and s["energy"] < 0.7:
            label = "outro"
        elif i + 1 < len(out) and is_hook[i + 1] and s["level_db"] < out[i + 1]["level_db"] and s["bars"] <= 8:
            label = "pre" if share(s, "vocals") > 0.5 and share(s, "drums") > 0.5 else "build"
        elif s["energy"] < 0.45 or share(s, "drums") < 0.5:
            label = "break"
        else:
            once = sum(1 for o in out if o["id"] == s["id"]) == 1
            before = sum(1 for k in range(i) if is_hook[k])
            between = any(is_hook[k] for k in range(i + 1, len(out)))
            label = "bridge" if once and before >= 2 and between else "verse"
        s["label"] = label
        s["role"] = SECTION_ROLE[label]
    return [{k: s[k] for k in ("start_bar", "bars", "level_db", "energy", "stems", "role", "label", "id")}
            for s in out]


def step_features(x, sr, grid, fmin=60.0, fmax=4000.0, n_fft=4096, hop=1024):
    """Per 16th: the chroma sum, the mean power (dB) and the flux maximum."""
    x = to_mono(x)
    frames = _frames_view(x, n_fft, hop)
    win = np.hanning(n_fft)
    fr = np.fft.rfftfreq(n_fft, 1.0 / sr)
    sel = np.nonzero((fr >= fmin) & (fr <= fmax))[0]
    pc = (np.round(12 * np.log2(fr[sel] / 440.0)).astype(int) + 9) % 12
    n_steps = grid.bars * 16
    chroma_s = np.zeros((n_steps, 12))
    power = np.zeros(n_steps)
    count = np.zeros(n_steps)
    flux = np.zeros(len(frames))
    prev = None
    times = np.arange(len(frames)) * hop / float(sr)
    steps = np.floor(np.asarray(grid.steps_at(times), dtype=np.float64)).astype(int)
    for i in range(0, len(frames), 1024):
        mag = np.abs(np.fft.rfft(frames[i:i + 1024] * win, axis=1))
        lg = np.log1p(1000 * mag[:, sel])
        d = np.diff(np.vstack([lg[:1] * 0 if prev is None else prev[None, :], lg]), axis=0)
        flux[i:i + len(mag)] = np.maximum(d, 0).sum(axis=1)
        prev = lg[-1]
        p = mag[:, sel] ** 2
        st = steps[i:i + len(mag)]
        ok = (st >= 0) & (st < n_steps)
        cp = np.zeros((ok.sum(), 12))
        for c in range(12):
            cp[:, c] = p[ok][:, pc == c].sum(axis=1)
        np.add.at(chroma_s, st[ok], cp)
        np.add.at(power, st[ok], p[ok].sum(axis=1) / (win.sum() / 2) ** 2)
        np.add.at(count, st[ok], 1)
    onset = np.zeros(n_steps)
    fps = sr / float(hop)
    for k in range(n_steps):
        a = int(math.floor((float(grid.time_of(k)) - n_fft / 4.0 / sr) * fps))
        b = int(math.floor(float(grid.time_of(k)) * fps)) + 2
        seg = flux[max(0, a):max(0, b) + 1]
        onset[k] = float(seg.max()) if len(seg) else 0.0
    level = np.where(count > 0, 10 * np.log10(np.maximum(power / np.maximum(count, 1), 1e-30)), -120.0)
    level = np.where(power > 0, level, -120.0)
    return {"chroma": chroma_s, "level_db": level, "onset": onset}


def audio_role(feat, active_bars):
    """A part's sound in its playing bars: in-bar dips and rises per 16th."""
    dips, rises = [], []
    lv = np.asarray(feat["level_db"])
    for b in active_bars:
        v = lv[b * 16:(b + 1) * 16]
        if len(v) < 16:
            continue
        dips.append(float(v.max() - np.percentile(v, 10)))
        rises.append(float(np.mean(np.maximum(np.diff(v), 0))))
    dip = float(np.median(dips)) if dips else 0.0
    rise = float(np.median(rises)) if rises else 0.0
    return {"dip_db": _r(dip, 1), "rise_db": _r(rise, 2), "sustained": bool(dips and dip < 6 and rise < 1.2)}


def _step_notes(notes):
    out = []
    for n in notes:
        s, e = _note_steps(n)
        out.append({"s": s, "len": max(1.0, e - s), "midi": int(n["midi"]), "vel": float(n.get("velocity", 0.8)),
                    "extra": {k: n[k] for k in ("glide_ms", "glide_from", "drop_st", "drop_ms") if k in n}})
    return out


def _block_matrix(feat, a, L):
    ch = np.asarray(feat["chroma"][a:a + 16 * L], dtype=np.float64)
    if len(ch) < 16 * L:
        return None
    nrm = np.linalg.norm(ch, axis=1, keepdims=True)
    ch = np.where(nrm > 0, ch / np.maximum(nrm, 1e-12), 0.0)
    on = np.asarray(feat["onset"], dtype=np.float64)
    p99 = _percentile(on, 99) or 1.0
    o = 0.5 * np.minimum(on[a:a + 16 * L] / p99, 2.0)
    return np.hstack([ch, o[:, None]]).ravel()


def _note_matrix(sn, a, L):
    m = np.zeros((12, 16 * L))
    for n in sn:
        k = int(round(n["s"])) - a
        if 0 <= k < 16 * L:
            m[n["midi"] % 12, k] += n["vel"]
    return m.ravel()


def _cos(u, v):
    nu, nv = np.linalg.norm(u), np.linalg.norm(v)
    return float(np.dot(u, v) / (nu * nv)) if nu > 0 and nv > 0 else 0.0


def loop_length(feat, sn, ranges, lengths=(1, 2, 4, 8)):
    """The loop length (bars) of a part over its sections' ranges: (bars, similarities)."""
    sims = {}
    for L in lengths:
        aud, nts = [], []
        for a, b in ranges:
            starts = list(range(a * 16, b * 16 - 16 * L + 1, 16 * L))
            for s0, s1 in zip(starts[:-1], starts[1:]):
                u, v = _block_matrix(feat, s0, L), _block_matrix(feat, s1, L)
                if u is not None and v is not None:
                    aud.append(_cos(u, v))
                    nts.append(_cos(_note_matrix(sn, s0, L), _note_matrix(sn, s1, L)))
        if aud:
            sims[L] = 0.6 * float(np.mean(aud)) + 0.4 * float(np.mean(nts))
    if not sims:
        return 1, {}
    best = max(sims.values())
    bars = min(L for L, v in sims.items() if v >= best - 0.04)
    return bars, {str(k): _r(v, 3) for k, v in sims.items()}


def _allowed_pcs(scale, chord_pcs):
    tonic, mode = scale if scale else (None, None)
    allowed = set(chord_pcs or ())
    if tonic is not None:
        t = NOTE_NAMES.index(tonic)
        allowed |= {(t + iv) % 12 for iv in SCALES.get(mode, SCALES["major"])}
        if mode == "minor":
            allowed.add((t + 11) % 12)
    return allowed


def consensus_loop(sn, reps, L, mono, feat, scale=None, chord_pcs=None, frac=0.4):
    """The part's loop of L bars voted over its repetitions: (loop notes, agreement)."""
    R = len(reps)
    n_slots = 16 * L
    thr = 1 if R == 1 else max(2, int(math.ceil(frac * R)))
    votes_m, votes_pc, starts_slot = {}, {}, {}
    info = {}
    all_starts = 0
    for r, a in enumerate(reps):
        seen_m, seen_pc, seen_slot = set(), set(), set()
        for n in sn:
            k = int(round(n["s"])) - a
            if not 0 <= k < n_slots:
                continue
            all_starts += 1
            info.setdefault((k, n["midi"]), []).append(n)
            if (k, n["midi"]) not in seen_m:
                seen_m.add((k, n["midi"]))
                votes_m[(k, n["midi"])] = votes_m.get((k, n["midi"]), 0) + 1
            if (k, n["midi"] % 12) not in seen_pc:
                seen_pc.add((k, n["midi"] % 12))
                votes_pc[(k, n["midi"] % 12)] = votes_pc.get((k, n["midi"] % 12), 0) + 1
            if k not in seen_slot:
                seen_slot.add(k)
                starts_slot[k] = starts_slot.get(k, 0) + 1
    # timing jitter: a pitch class split between two neighbouring slots
    for (k, pc) in sorted(list(votes_pc)):
        v0, v1 = votes_pc.get((k, pc), 0), votes_pc.get((k + 1, pc), 0)
        if 0 < v0 < thr and 0 < v1 < thr and v0 + v1 >= thr and votes_pc.get((k - 1, pc), 0) < thr \
                and votes_pc.get((k + 2, pc), 0) < thr:
            src, dst = (k, k + 1) if v1 > v0 else (k + 1, k)
            votes_pc[(dst, pc)] = v0 + v1
            votes_pc.pop((src, pc), None)
            for (kk, m) in list(votes_m):
                if kk == src and m % 12 == pc:
                    votes_m[(dst, m)] = votes_m.get((dst, m), 0) + votes_m.pop((kk, m))
                    info.setdefault((dst, m), []).extend(info.pop((kk, m), []))
            if mono:
                starts_slot[dst] = starts_slot.get(dst, 0) + starts_slot.pop(src, 0)
    med = float(np.median([n["midi"] for n in sn])) if sn else 60.0

    def note_for(k, pc):
        cands = [(m, v) for (kk, m), v in votes_m.items() if kk == k and m % 12 == pc]
        if not cands:
            return None
        top = max(v for _, v in cands)
        m = min((m for m, v in cands if v >= 0.6 * top), key=lambda m: (abs(m - med), m))
        src = [n for mm in [m] for n in info.get((k, mm), [])]
        vel = float(np.mean([n["vel"] for n in src])) if src else 0.8
        ln = float(np.median([n["len"] for n in src])) if src else 1.0
        extra = src[0]["extra"] if src else {}
        return {"k": k, "midi": m, "vel": vel, "len": ln, "votes": votes_pc[(k, pc)], "extra": extra}
    loop = []
    for k in range(n_slots):
        pcs = {pc: v for (kk, pc), v in votes_pc.items() if kk == k}
        if not pcs:
            continue
        if mono:
            if starts_slot.get(k, 0) < thr:
                continue
            top = max(pcs.values())
            pc = min((p for p, v in pcs.items() if v == top), key=lambda p: (min((p - med) % 12, (med - p) % 12), p))
            nt = note_for(k, pc)
            if nt:
                loop.append(nt)
        else:
            top = max(pcs.values())
            chosen = [note_for(k, pc) for pc, v in sorted(pcs.items()) if v >= thr and v >= 0.5 * top]
            chosen = [c for c in chosen if c]
            keep = []
            for c in sorted(chosen, key=lambda c: -c["votes"]):
                over = any(c["midi"] - o["midi"] in (7, 12, 19, 24) and o["votes"] >= 1.5 * c["votes"] for o in chosen)
                if not over and len(keep) < 4:
                    keep.append(c)
            loop.extend(sorted(keep, key=lambda c: c["midi"]))
    # off-key notes move to the scale unless consistently played
    for c in loop:
        bar = c["k"] // 16
        allowed = _allowed_pcs(scale, (chord_pcs or {}).get(bar) if isinstance(chord_pcs, dict) else chord_pcs)
        pc = c["midi"] % 12
        if allowed and pc not in allowed and c["votes"] < 0.75 * R:
            opts = [d for d in (-1, 1) if (pc + d) % 12 in allowed]
            if opts:
                d = opts[0]
                if len(opts) == 2 and feat is not None:
                    ch = np.zeros(12)
                    for a in reps:
                        if a + c["k"] < len(feat["chroma"]):
                            ch += feat["chroma"][a + c["k"]]
                    d = -1 if ch[(pc - 1) % 12] >= ch[(pc + 1) % 12] else 1
                c["midi"] += d
    # weak repeats of a held pitch merge into it
    onset = np.asarray(feat["onset"]) if feat is not None else None
    strength = {}
    if onset is not None:
        vals = {k: float(np.median([onset[a + k] for a in reps if a + k < len(onset)] or [0.0]))
                for k in range(n_slots)}
        top = max(vals.values()) or 1.0
        strength = {k: v / top for k, v in vals.items()}
    loop.sort(key=lambda c: (c["k"], c["midi"]))
    merged = []
    for c in loop:
        prev = next((p for p in reversed(merged) if p["midi"] == c["midi"]), None)
        if prev is not None and prev["k"] + prev["len"] >= c["k"] and strength.get(c["k"], 1.0) < 0.3 \
                and c["votes"] < 0.75 * R:
            prev["len"] = max(prev["len"], c["k"] + c["len"] - prev["k"])
            continue
        merged.append(c)
    starts = sorted({c["k"] for c in merged})
    for c in merged:
        later = [s for s in starts if s > c["k"]] if mono else \
            [o["k"] for o in merged if o["midi"] == c["midi"] and o["k"] > c["k"]]
        end = min(later) if later else n_slots
        c["len"] = max(1.0, min(c["len"], end - c["k"]) if not mono else end - c["k"])
    share = float(np.mean([c["votes"] / R for c in merged])) if merged else 0.0
    coverage = sum(c["votes"] for c in merged) / all_starts if all_starts else 0.0
    return merged, 0.6 * share + 0.4 * min(1.0, coverage)


def _loop_notes(loop):
    out = []
    for c in loop:
        n = {"start_beat": _r(c["k"] / 4.0, 6), "length_beats": _r(c["len"] / 4.0, 6), "midi": int(c["midi"]),
             "name": midi_name(c["midi"]), "velocity": _r(c["vel"], 2)}
        n.update(c.get("extra") or {})
        out.append(n)
    return out


def loop_repeats(feat, sn, reps, L, loop):
    """(lowest audio cosine of a repetition to their mean, lowest notes F of the loop)."""
    if len(reps) < 2:
        return 0.0, 0.0
    mats = [m for m in (_block_matrix(feat, a, L) for a in reps) if m is not None]
    if len(mats) < 2:
        return 0.0, 0.0
    avg = np.mean(mats, axis=0)
    audio = min(_cos(m, avg) for m in mats)
    want = {(c["k"], c["midi"] % 12) for c in loop}
    fs = []
    for a in reps:
        got = {(int(round(n["s"])) - a, n["midi"] % 12) for n in sn if 0 <= int(round(n["s"])) - a < 16 * L}
        hit = len(want & got)
        p = hit / len(got) if got else 0.0
        r = hit / len(want) if want else 0.0
        fs.append(2 * p * r / (p + r) if p + r else 0.0)
    return audio, min(fs)


def clean_part(notes, feat, sections, grid, key=None, chords=None, mono=False, active=None, as_played=False):
    """Each section of a tonal part as a clean loop voted over its repetitions."""
    sn = _step_notes(notes)
    by_bar = {}
    for n in sn:
        by_bar.setdefault(int(n["s"] // 16), []).append(n)

    def plays(b):
        return b in by_bar and (active is None or (b < len(active) and active[b]))
    last = max((b for b in by_bar if plays(b)), default=-1)
    groups = {}
    for s in sections:
        a, e = s["start_bar"] - 1, s["start_bar"] - 1 + s["bars"]
        if sum(1 for b in range(a, e) if plays(b)) >= (e - a) / 2.0:
            groups.setdefault(s.get("id", str(a)), []).append(s)
    out = []
    for sid, secs in groups.items():
        ranges = [(s["start_bar"] - 1, s["start_bar"] - 1 + s["bars"]) for s in secs]
        L, sims = loop_length(feat, sn, ranges)
        reps = [a * 16 + k * 16 * L for a, e in ranges for k in range((e - a) // L)
                if any(plays(b) for b in range(a + k * L, a + (k + 1) * L))]
        # A repetition that runs past the part's last bar is cut off by the song's
        # end (its tail): its silent bars are no rests of the loop.
        whole = [r for r in reps if r // 16 + L - 1 <= last]
        if whole and len(whole) < len(reps):
            reps = whole
        scale = key
        if secs[0].get("key"):
            t, m = secs[0]["key"].split(" ", 1) if " " in secs[0]["key"] else (None, None)
            scale = (t, m) if t else key
        chord_pcs = None
        if chords:
            chord_pcs = {}
            for lb in range(L):
                names = [chords[a // 16 + lb] for a in reps if a // 16 + lb < len(chords)]
                names = [c for c in names if c != "-"]
                if names:
                    vals, cnt = np.unique(names, return_counts=True)
                    c = str(vals[int(np.argmax(cnt))])
                    root = NOTE_NAMES.index(c.rstrip("m"))
                    chord_pcs[lb] = {root, (root + (3 if c.endswith("m") else 4)) % 12, (root + 7) % 12}
        loop, agree = consensus_loop(sn, reps, L, mono, feat, scale, chord_pcs)
        sim = float(sims.get(str(L), 0.0))
        conf = 0.5 * agree + 0.5 * sim
        if len(reps) < 2:
            conf /= 2
        for s in secs:
            a, e = s["start_bar"] - 1, s["start_bar"] - 1 + s["bars"]
            own = [r for r in reps if a * 16 <= r < e * 16]
            sec_loop, sec_conf = loop, conf
            if len(secs) > 1 and len(own) >= 2:
                mine, ag = consensus_loop(sn, own, L, mono, feat, scale, chord_pcs)
                pooled = {(c["k"], c["midi"]) for c in loop}
                if mine and sum(1 for c in mine if (c["k"], c["midi"]) in pooled) / len(mine) < OWN_LOOP_CONTAINED:
                    sec_loop, sec_conf = mine, 0.5 * ag + 0.5 * sim
            entry = {"start_bar": s["start_bar"], "bars": s["bars"], "loop_bars": L, "notes": _loop_notes(sec_loop),
                     "confidence": _r(sec_conf, 3), "repetitions": len(own), "label": s.get("label"),
                     "id": s.get("id")}
            if as_played:
                audio, nf = loop_repeats(feat, sn, own, L, sec_loop)
                frac_starts = any(abs(n["s"] - round(n["s"])) > 1e-6 for n in sn if a * 16 <= n["s"] < e * 16)
                repeats = audio >= SAME_AUDIO or (audio >= REPEAT_AUDIO and nf >= REPEAT_NOTES)
                entry["repeat"] = {"loop_bars": L, "audio": _r(audio, 3), "notes": _r(nf, 3)}
                if frac_starts or not repeats:
                    played = [dict(n, s=n["s"] - a * 16) for n in sn if a * 16 <= n["s"] < e * 16]
                    entry.update({"loop_bars": s["bars"], "repetitions": 1, "as_played": True,
                                  "notes": _loop_notes([{"k": n["s"], "midi": n["midi"], "vel": n["vel"],
                                                         "len": n["len"], "extra": n["extra"]} for n in played])})
            entry["pattern"] = loop_lines([dict(n, start_beat=n["start_beat"]) for n in entry["notes"]],
                                          entry["loop_bars"])
            out.append(entry)
    return sorted(out, key=lambda s: s["start_bar"])


def expand_sections(clean, active=None):
    """The clean loops written out over their sections (grid notes from bar 1)."""
    out = []
    for s in clean:
        a = (s["start_bar"] - 1) * 16
        end = a + s["bars"] * 16
        lb = s["loop_bars"] * 16
        for rep in range(a, end, lb):
            if active is not None and not any(active[b] for b in range(rep // 16, min(len(active), (rep + lb) // 16))
                                              if b < len(active)):
                continue
            for n in s["notes"]:
                st = rep + float(n["start_beat"]) * 4
                if st >= end:
                    continue
                bar = int(st // 16)
                if active is not None and (bar >= len(active) or not active[bar]):
                    continue
                ln = min(float(n["length_beats"]) * 4, end - st)
                g = _grid_note(st, st + ln, n["midi"], n["velocity"])
                for k in ("glide_ms", "glide_from", "drop_st", "drop_ms"):
                    if k in n:
                        g[k] = n[k]
                out.append(g)
    return sorted(out, key=lambda n: (n["start_beat"], n["midi"]))


