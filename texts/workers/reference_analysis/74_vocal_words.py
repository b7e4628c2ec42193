# ---------------------------------------------------------------------------
# Vocal words
# ---------------------------------------------------------------------------
VOCAL_WORD_HOP = 0.01
VOCAL_WORD_RANGE_DB = 24.0
VOCAL_WORD_HYST_DB = 6.0
VOCAL_WORD_GAP = 0.12
VOCAL_WORD_MIN = 0.06


def vocal_words(x, sr, grid):
    """Where the lead sings, as [start beat, end beat] spans from bar 1."""
    x = to_mono(x)
    n = max(1, int(round(VOCAL_WORD_HOP * sr)))
    k = len(x) // n
    out = {"words": [], "threshold_db": None, "source": "vocal stem level gate"}
    if k < 4:
        return out
    lv = 10 * np.log10(np.maximum(np.mean(x[:k * n].reshape(k, n) ** 2, axis=1), 1e-20))
    loud_frames = lv[lv > -90]
    if not len(loud_frames):
        return out
    loud = float(np.percentile(loud_frames, 95))
    on, off = loud - VOCAL_WORD_RANGE_DB, loud - VOCAL_WORD_RANGE_DB - VOCAL_WORD_HYST_DB
    spans, start = [], None
    for i, v in enumerate(lv):
        if start is None and v >= on:
            start = i
        elif start is not None and v < off:
            spans.append([start, i])
            start = None
    if start is not None:
        spans.append([start, k])
    joined = []
    for s in spans:
        if joined and (s[0] - joined[-1][1]) * VOCAL_WORD_HOP < VOCAL_WORD_GAP:
            joined[-1][1] = s[1]
        else:
            joined.append(s)
    words = []
    for a, b in joined:
        if (b - a) * VOCAL_WORD_HOP < VOCAL_WORD_MIN:
            continue
        b0 = float(grid.steps_at(a * VOCAL_WORD_HOP)) / 4.0
        b1 = float(grid.steps_at(b * VOCAL_WORD_HOP)) / 4.0
        if b1 <= 0:
            continue
        words.append([_r(max(0.0, b0), 3), _r(b1, 3)])
    out["words"] = words
    out["threshold_db"] = _r(on, 1)
    return out


