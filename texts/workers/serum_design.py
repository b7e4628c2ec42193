"""Layered Serum 2 sounds for the synth parts of a job: robust targets from
many takes of each note, a first patch of up to three layers ("sub", "body",
"top") chosen by rule from what the sound measures, CMA-ES searches scored by
a multi-resolution spectral loss with the layers' levels solved at every
evaluation, and the jobs that write the first guess and the searched result.

Usage: serum_design.py <job folder> [--parts A,B] [--evals 260] [--out <folder>] [--compare-dir <folder>]
       [--fit-levels] [--reuse] [--workers <n>] [--cache <folder>] [--initial]
"""

import argparse
import contextlib
import copy
import hashlib
import json
import math
import os
import queue
import sys
import threading
import time
import traceback

import numpy as np

import reference_score as rs
import serum_match as sm

SR = sm.SR
PRE_S, ONSET_SEARCH_S = 0.03, 0.02
NOTE_TAIL_S, MAX_NOTE_S, MIN_NOTE_S = 0.2, 1.6, 0.09
NOTE_KEYS, TAKES, MIN_TAKES = 6, 12, 3
RES = ((256, 64, 20, 1500.0), (1024, 256, 48, 40.0), (4096, 1024, 72, 25.0))
FMAX = 16000.0
SMOOTH_FRAMES = {256: 8, 1024: 2}
FLOOR_DB, MASK_DB, ENV_FLOOR_DB = 60.0, 45.0, 50.0
ENV_HOP_S, ENV_WIN_S = 0.01, 0.03
BANDS = (25.0, 50.0, 100.0, 200.0, 400.0, 800.0, 1600.0, 3200.0, 6400.0, 12800.0, 20000.0)
W_SPEC, W_ENV, W_BAND = 0.45, 0.3, 0.25
SIM_SCALE_DB = 12.0
LAYER_KEEP_GAIN = 0.5
RENDER_GAP_S, RENDER_REPEATS = 0.5, 2
GAIN_RANGE_DB = (-40.0, 12.0)
BLEED_UNDER = 0.7
FOCUS_BARS, FOCUS_DB = 8, 4.0
CONTEXT_S = 1.2
PLATEAU_GENS, PLATEAU_DB = 5, 0.01
TOP_SKIP_POINTS = 1.5
EVALS = 260
SHAPES = {"saw": 1, "sine": 2, "triangle": 3, "square": 5, "pulse": 7}
DIST_MODES = ("kSoftClip", "kOverdrive", "kTapeSat", "kDiode1", "kHardClip")
PATCH_DIMS = ("fenv_amount", "dist_drive", "dist_wet", "chorus_wet")
B_DIMS = ("B Level", "B Unison", "B Uni Detune")
LAYER_DIMS = {
    "sub": ("Env 1 Attack", "Env 1 Decay", "Env 1 Sustain", "Env 1 Release", "dist_drive"),
    "body": ("A Unison", "A Uni Detune", "A Uni Blend", "Filter 1 Freq", "Filter 1 Res", "Filter 1 Drive",
             "Env 1 Attack", "Env 1 Decay", "Env 1 Sustain", "Env 1 Release", "Env 2 Decay", "Env 2 Sustain",
             "fenv_amount", "dist_drive", "dist_wet") + B_DIMS + ("chorus_wet",),
    "top": ("A Unison", "A Uni Detune", "Filter 1 Freq", "Env 1 Attack", "Env 1 Decay", "Env 1 Sustain",
            "Env 1 Release", "dist_drive"),
}
DEFAULT_CHOICES = {
    "sub": {"sub_octave": 0, "sub_shape": "Sine", "dist_mode": "kSoftClip", "mono": False},
    "body": {"shape": "saw", "octave": 0, "filter_type": "MG Low 24", "dist_mode": "kOverdrive", "mono": False},
    "top": {"shape": "saw", "octave": 1, "filter_type": "High 12", "dist_mode": "kHardClip", "mono": False},
}
STAGES = ("analysis", "screen", "body amp envelope", "body tone", "body filter envelope", "body", "osc B", "sub",
          "top", "joint")


# ---------------------------------------------------------------- units

def _text_number(text):
    """The number a display text means: a bracketed part first, seconds as ms, kHz as Hz, -inf as -200."""
    t = str(text)
    if "[" in t and "]" in t:
        t = t[t.index("[") + 1:t.index("]")]
    nu = sm._num_unit(t)
    if nu is None:
        return None
    v = nu[0]
    if v == -math.inf:
        return -200.0
    return v if math.isfinite(v) else None


class Units:
    """Value <-> raw of Serum's numeric parameters, read from their valid values."""

    def __init__(self, host):
        self.host = host
        self.tables = {}

    def table(self, name):
        if name not in self.tables:
            rows = []
            if self.host.has(name):
                for raw, text in sm._param_raws(self.host.param(name)):
                    v = _text_number(text)
                    if v is not None:
                        rows.append((v, raw))
            self.tables[name] = sorted(rows, key=lambda r: r[1])
        return self.tables[name]

    def raw(self, name, value):
        rows = sorted(self.table(name))
        if not rows:
            raise KeyError("Serum 2 has no numeric parameter '%s'" % name)
        vs = np.array([r[0] for r in rows])
        rs_ = np.array([r[1] for r in rows])
        return float(np.interp(float(value), vs, rs_))

    def value(self, name, raw):
        rows = self.table(name)
        if not rows:
            raise KeyError("Serum 2 has no numeric parameter '%s'" % name)
        return float(np.interp(float(raw), [r[1] for r in rows], [r[0] for r in rows]))

    def warm(self, names):
        for n in names:
            self.table(n)


# ---------------------------------------------------------------- features and loss

def _mel_bank(nfft, nmel, fmin):
    freqs = np.fft.rfftfreq(nfft, 1.0 / SR)
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)  # noqa: E731
    hz = lambda m: 700.0 * (10 ** (m / 2595.0) - 1.0)  # noqa: E731
    edges = hz(np.linspace(mel(fmin), mel(FMAX), nmel + 2))
    bank = np.zeros((nmel, len(freqs)))
    for k in range(nmel):
        lo, mid, hi = edges[k], edges[k + 1], edges[k + 2]
        up = (freqs - lo) / max(mid - lo, 1e-9)
        down = (hi - freqs) / max(hi - mid, 1e-9)
        bank[k] = np.maximum(0.0, np.minimum(up, down))
        if bank[k].sum() == 0:  # a band narrower than a bin uses its nearest bin
            bank[k, int(np.argmin(np.abs(freqs - mid)))] = 1.0
    return bank, edges[1:-1]


_BANKS = {}


def _bank(nfft, nmel, fmin):
    key = (nfft, nmel, fmin)
    if key not in _BANKS:
        _BANKS[key] = _mel_bank(nfft, nmel, fmin)
    return _BANKS[key]


def _db(p, ref):
    return 10.0 * np.log10(np.maximum(p, 1e-20) / max(ref, 1e-20))


def _frames_power(x, nfft, hop):
    xp = np.concatenate([np.zeros(nfft // 2), x, np.zeros(nfft)])
    n = max(1, 1 + (len(x) - 1) // hop)
    idx = np.arange(nfft)[None, :] + hop * np.arange(n)[:, None]
    win = np.hanning(nfft)
    return np.abs(np.fft.rfft(xp[idx] * win, axis=1)) ** 2


def _band_powers(x):
    if len(x) < 16:
        return np.zeros(len(BANDS) - 1)
    n = 1 << int(math.ceil(math.log2(len(x))))
    p = np.abs(np.fft.rfft(x * np.hanning(len(x)), n)) ** 2
    f = np.fft.rfftfreq(n, 1.0 / SR)
    return np.array([p[(f >= a) & (f < b)].sum() for a, b in zip(BANDS[:-1], BANDS[1:])])


def note_features(clip, onset, seconds):
    a = int(round(onset * SR))
    n = int(round(seconds * SR))
    x = np.zeros(n)
    part = np.asarray(clip, dtype=np.float64)[max(0, a):max(0, a) + n]
    x[:len(part)] = part
    power = float(np.mean(x * x))
    if power <= 0:
        raise ValueError("a silent note has no features")
    res = []
    for nfft, hop, nmel, fmin in RES:
        bank, _ = _bank(nfft, nmel, fmin)
        m = _frames_power(x, nfft, hop) @ bank.T
        k = SMOOTH_FRAMES.get(nfft)
        if k and len(m) >= 1:
            c = np.cumsum(np.vstack([np.zeros((1, m.shape[1])), m]), axis=0)
            lo = np.maximum(0, np.arange(len(m)) - k + 1)
            m = (c[np.arange(len(m)) + 1] - c[lo]) / (np.arange(len(m)) + 1 - lo)[:, None]
        res.append(_db(m / nfft, power))
    hop, win = int(ENV_HOP_S * SR), int(ENV_WIN_S * SR)
    env = np.array([np.mean(x[i:i + win] ** 2) for i in range(0, max(1, n - win + 1), hop)])
    bp = _band_powers(x)
    bands = _db(bp, max(bp.sum(), 1e-20))
    return {"res": res, "env": _db(env, power), "bands": bands, "power": power}


def _lin(db):
    return 10 ** (np.asarray(db) / 10.0)


def median_features(features):
    """Takes combined per bin: the mean power without the loudest third, in dB."""
    drop = len(features) // 3

    def combine(arrays):
        n = min(len(a) for a in arrays)
        stack = np.sort(_lin(np.stack([a[:n] for a in arrays])), axis=0)
        kept = stack[:len(arrays) - drop] if drop else stack
        return 10.0 * np.log10(np.maximum(kept.mean(axis=0), 1e-20))

    out = {"res": [combine([f["res"][k] for f in features]) for k in range(len(RES))],
           "env": combine([f["env"] for f in features]), "bands": combine([f["bands"] for f in features]),
           "power": float(np.median([f["power"] for f in features]))}
    return out


def mean_power_features(features):
    def mean(arrays):
        n = min(len(a) for a in arrays)
        return 10.0 * np.log10(np.maximum(np.mean(_lin(np.stack([a[:n] for a in arrays])), axis=0), 1e-20))
    return {"res": [mean([f["res"][k] for f in features]) for k in range(len(RES))],
            "env": mean([f["env"] for f in features]), "bands": mean([f["bands"] for f in features]),
            "power": float(np.mean([f["power"] for f in features]))}


def note_masks(lowest_midi):
    f = BLEED_UNDER * 440.0 * 2 ** ((lowest_midi - 69) / 12.0)
    keep = [(_bank(nfft, nmel, fmin)[1] >= f) for nfft, _h, nmel, fmin in RES]
    return keep, np.array([hi > f for hi in BANDS[1:]])


def note_loss(target, render, detail=False):
    tf = target["features"]
    keep = target.get("keep")
    spec = []
    top = max(float(np.max(m)) for m in tf["res"])
    for k in range(len(RES)):
        a, b = tf["res"][k], render["res"][k]
        n = min(len(a), len(b))
        a, b = a[:n], b[:n]
        if keep is not None:
            a, b = a[:, keep[0][k]], b[:, keep[0][k]]
        if a.size == 0:
            continue
        floor = np.maximum(top - FLOOR_DB, np.maximum(a.max(axis=1), b.max(axis=1)) - MASK_DB)[:, None]
        spec.append(float(np.mean(np.abs(np.maximum(a, floor) - np.maximum(b, floor)))))
    spectrum = float(np.mean(spec)) if spec else 0.0
    ea, eb = tf["env"], render["env"]
    n = min(len(ea), len(eb))
    ef = float(np.max(ea)) - ENV_FLOOR_DB
    envelope = float(np.mean(np.abs(np.maximum(ea[:n], ef) - np.maximum(eb[:n], ef)))) if n else 0.0
    ba, bb = tf["bands"], render["bands"]
    if keep is not None:
        ba, bb = ba[keep[1]], bb[keep[1]]
    bands = float(np.mean(np.abs(np.maximum(ba, -50.0) - np.maximum(bb, -50.0)))) if len(ba) else 0.0
    loss = W_SPEC * spectrum + W_ENV * envelope + W_BAND * bands
    if not math.isfinite(loss):
        raise ValueError("the loss could not be computed")
    if detail:
        return loss, {"spectrum_db": spectrum, "envelope_db": envelope, "bands_db": bands}
    return loss


def similarity_of(loss):
    return round(100.0 * math.exp(-max(0.0, float(loss)) / SIM_SCALE_DB), 1)


# ---------------------------------------------------------------- targets

def _bar_len(plan):
    return 4 * 60.0 / float(plan.get("bpm") or 120.0)


def _bar_time(recipe, plan, bar):
    """Start of 1-based `bar`: the recipe grid's bar times, else offset + (bar - 1) x bar length."""
    times = ((recipe or {}).get("grid") or {}).get("bar_times") or []
    if 1 <= bar <= len(times):
        return float(times[bar - 1])
    return float(plan.get("offset_seconds") or 0.0) + (bar - 1) * _bar_len(plan)


def _bar_at(recipe, plan, t):
    times = ((recipe or {}).get("grid") or {}).get("bar_times") or []
    if len(times) >= 2:
        return int(np.searchsorted(np.asarray(times, float), t, side="right"))
    return int((t - float(plan.get("offset_seconds") or 0.0)) // _bar_len(plan)) + 1


def main_blocks(x, groups, recipe, plan=None):
    """Blocks of 8 bars with at least 4 note starts, within 4 dB of the loudest: [(t0, t1)]."""
    plan = plan or {}
    starts = [g["start"] for g in groups]
    if not starts:
        return []
    last = _bar_at(recipe, plan, max(starts))
    blocks = []
    for b0 in range(1, last + 1, FOCUS_BARS):
        t0, t1 = _bar_time(recipe, plan, b0), _bar_time(recipe, plan, b0 + FOCUS_BARS)
        if sum(1 for s in starts if t0 <= s < t1) < 4:
            continue
        seg = x[max(0, int(t0 * SR)):max(0, int(t1 * SR))]
        p = float(np.mean(seg * seg)) if len(seg) else 0.0
        if p > 0:
            blocks.append((t0, t1, 10 * math.log10(p)))
    if not blocks:
        return []
    top = max(b[2] for b in blocks)
    return [(a, b) for a, b, d in blocks if d >= top - FOCUS_DB]


def pump_curve(recipe, stem, t0, n, plan=None):
    """The sidechain gain (linear) of the stem's measured pump over n samples from t0, or None."""
    plan = plan or {}
    pump = (((recipe or {}).get("pump") or {}).get(stem) or {})
    bar = _bar_at(recipe, plan, t0)
    sec = next((s for s in pump.get("sections") or [] if s.get("start_bar", 1) <= bar < s.get("start_bar", 1) + s.get("bars", 0)), None)
    if not sec or not sec.get("pumps") or not sec.get("depth_db"):
        return None
    depth = min(30.0, float(sec["depth_db"]))
    att = max(0.001, float(sec.get("attack_ms") or 10) / 1000.0)
    rel = max(0.01, float(sec.get("release_ms") or 100) / 1000.0)
    t = t0 + np.arange(n) / float(SR)
    g = np.zeros(n)
    rows = ((((recipe or {}).get("drums") or {}).get("kick") or {}).get("bars")) or []
    b_first, b_last = max(1, bar - 1), _bar_at(recipe, plan, t0 + n / float(SR)) + 1
    for b in range(b_first, min(len(rows), b_last) + 1):
        row = rows[b - 1]
        bt, blen = _bar_time(recipe, plan, b), _bar_time(recipe, plan, b + 1) - _bar_time(recipe, plan, b)
        for k, ch in enumerate(row):
            if ch not in "xo":
                continue
            d = t - (bt + k * blen / len(row))
            dip = np.where((d >= 0) & (d < att), -depth * d / att,
                           np.where((d >= att) & (d < att + rel), -depth * (1 - (d - att) / rel), 0.0))
            g = np.minimum(g, dip)
    return 10 ** (np.maximum(g, -24.0) / 20.0)


def refine_onset(x, t):
    """The sample time within 20 ms of t where the 10 ms level rises most."""
    step, win = int(0.002 * SR), int(0.01 * SR)
    c = int(round(t * SR))
    taus = list(range(c - int(ONSET_SEARCH_S * SR), c + int(ONSET_SEARCH_S * SR) + 1, step))
    lv = []
    for s in taus:
        seg = x[max(0, s):max(0, s) + win]
        lv.append(10 * math.log10(max(float(np.mean(seg * seg)) if len(seg) else 0.0, 1e-20)))
    best, rise = c, -math.inf
    for k in range(1, len(taus)):
        if lv[k] - lv[k - 1] > rise:
            rise, best = lv[k] - lv[k - 1], taus[k]
    return max(0, best) / float(SR)


def _context_of(groups, i):
    g = groups[i]
    rows = []
    for j in range(i - 1, -1, -1):
        h = groups[j]
        if g["start"] - h["start"] > CONTEXT_S:
            break
        for midi, length, vel in h["notes"]:
            rows.append((round(h["start"] - g["start"], 4), length, midi, vel))
        break  # the note before
    return rows


def _context_key(ctx):
    return tuple((int(round(r[0] / 0.03)), int(round(r[1] / 0.06)), r[2]) for r in ctx)


def collect_target(x, groups, recipe=None, stem=None, keys=NOTE_KEYS, takes=TAKES, focus=None, plan=None,
                   bass=False):
    """The part's target notes: the takes of its most repeated notes combined, or []."""
    if focus:
        inside = [g for g in groups if any(a <= g["start"] < b for a, b in focus)]
        if len(inside) >= 3 * MIN_TAKES:
            groups = inside
    whole = float(np.sqrt(np.mean(x * x))) if len(x) else 0.0
    if whole <= 0:
        return []
    cands = {}
    for i, g in enumerate(groups):
        length, room = g["end"] - g["start"], g["next"] - g["start"]
        if length < MIN_NOTE_S or room < MIN_NOTE_S:
            continue
        span = min(MAX_NOTE_S, length + NOTE_TAIL_S, room)
        a = g["start"] - PRE_S
        if a < 0.05 or g["start"] + span > len(x) / float(SR):
            continue
        cut = x[int(g["start"] * SR):int((g["start"] + span) * SR)]
        level = float(np.sqrt(np.mean(cut * cut))) if len(cut) else 0.0
        if level < 0.15 * whole:
            continue
        key = (tuple(sorted(n[0] for n in g["notes"])), int(round(span / 0.08)))
        cands.setdefault(key, []).append(dict(g, span=span, level=level, context=_context_of(groups, i)))
    if not cands:
        return []
    order = sorted(cands, key=lambda k: -(min(len(cands[k]), takes) + 0.1 * math.log1p(cands[k][0]["span"])))
    repeated = [k for k in order if len(cands[k]) >= MIN_TAKES]
    chosen = []
    if repeated:
        for k in repeated:
            if len(chosen) < keys and k[0] not in {c[0] for c in chosen}:
                chosen.append(k)
        for k in repeated:
            if len(chosen) < keys and k not in chosen:
                chosen.append(k)
    else:
        chosen = sorted(cands, key=lambda k: -cands[k][0]["span"])[:keys]
    out = []
    for k in chosen:
        rows = cands[k]
        by_ctx = {}
        for r in rows:
            by_ctx.setdefault(_context_key(r["context"]), []).append(r)
        common = max(by_ctx.values(), key=len)
        if len(common) >= MIN_TAKES:
            rows = common
        rows = sorted(rows, key=lambda r: -r["level"])[:takes]
        span = float(np.median([r["span"] for r in rows]))
        feats, onsets = [], []
        for r in rows:
            t = refine_onset(x, r["start"])
            n = int(round(span * SR))
            clip = x[int(round(t * SR)):int(round(t * SR)) + n].copy()
            gain = pump_curve(recipe, stem, t, len(clip), plan)
            if gain is not None:
                clip = clip / gain[:len(clip)]
            try:
                feats.append(note_features(clip, 0.0, span))
                onsets.append(round(t, 4))
            except ValueError:
                continue
        if not feats:
            continue
        first = min(rows, key=lambda r: r["start"])
        note = {"notes": [tuple(n) for n in first["notes"]], "seconds": span, "context": first["context"],
                "takes": sorted(onsets), "features": median_features(feats), "consistency": None}
        if not bass:
            note["keep"] = note_masks(min(n[0] for n in first["notes"]))
        if len(feats) >= 4:
            half = {"features": median_features(feats[0::2]), "keep": note.get("keep")}
            note["consistency"] = similarity_of(note_loss(half, median_features(feats[1::2])))
        out.append(note)
    return out


def prepare_part(host, job, recipe, plan, part, audio=None, log=print):
    path = sm.stem_file(job, part["stem"])
    if not os.path.isfile(path):
        log("%s: no repeated clean notes in the stem" % part["name"])
        return None
    x = audio if audio is not None else sm.load_audio(path)
    groups = sm.part_groups(plan, part, recipe)
    bass = part.get("stem") == "bass" or part.get("role") == "bass"
    target = collect_target(x, groups, recipe, part["stem"], focus=main_blocks(x, groups, recipe, plan), plan=plan,
                            bass=bass)
    if not target:
        log("%s: no repeated clean notes in the stem" % part["name"])
        return None
    cons = [t["consistency"] for t in target if t["consistency"] is not None]
    return {"x": x, "path": path, "target": target, "bass": bass,
            "consistency": round(float(np.mean(cons)), 1) if cons else None}


# ---------------------------------------------------------------- layers

def new_layer(kind, x=None, **choices):
    c = dict(DEFAULT_CHOICES.get(kind, {}))
    c.update(choices)
    return {"kind": kind, "choices": c, "x": dict(x or {})}


def _table_pos(shape):
    return 1 + (SHAPES[shape] - 1) * 255 / 8.0


def _plays_b(layer):
    return layer["kind"] == "body" and layer["choices"].get("b_shape") is not None


def layer_patch(host, layer):
    patch = copy.deepcopy(host.init_patch)
    kind, c, x = layer["kind"], layer["choices"], layer["x"]
    if kind in ("body", "top"):
        _path_set(patch, "Oscillator0.WTOsc0.kParamTablePos", _table_pos(c.get("shape", "saw")))
        if _plays_b(layer):
            _path_set(patch, "Oscillator1.WTOsc0.kParamTablePos", _table_pos(c["b_shape"]))
    fx = []
    drive = float(x.get("dist_drive", 0.0))
    if drive > 0.02:
        wet = float(x.get("dist_wet", 1.0)) if kind == "body" else 1.0
        fx.append({"FXDistortion": {"plainParams": {"kParamDrive": 100.0 * drive, "kParamMode": c.get("dist_mode", "kOverdrive"),
                                                    "kParamWet": 100.0 * wet}},
                   "flex": [{}, {}], "kUIParamMixOrGain": 0.0, "type": 0})
    chorus = float(x.get("chorus_wet", 0.0))
    if chorus > 0.02:
        fx.append({"FXChorus": {"plainParams": {"kParamDelay": 0.72, "kParamDepth": 0.27, "kParamFeedback": 20.0,
                                                "kParamFilt": 362.0, "kParamLevelOut": 0.49, "kParamRate": 0.03,
                                                "kParamWet": 100.0 * chorus}}, "type": 3})
    patch["FXRack0"] = {"FX": fx, "plainParams": {}}
    amount = float(x.get("fenv_amount", 0.0))
    if kind == "body" and abs(amount) > 0.01:
        patch["ModSlot0"] = {"destModuleID": 0, "destModuleParamID": 3, "destModuleParamName": "kParamFreq",
                             "destModuleTypeString": "VoiceFilter", "source": [3, 0],
                             "plainParams": {"kParamAmount": 100.0 * amount}}
    return patch


def _path_set(patch, path, value):
    """Sets a dotted path in a nested document; a missing or plain node on the way becomes a map."""
    node = patch
    keys = path.split(".")
    for k in keys[:-1]:
        if isinstance(node, list):
            node = node[int(k)]
            continue
        if not isinstance(node.get(k), (dict, list)):
            node[k] = {}
        node = node[k]
    if value is None:
        if isinstance(node, dict):
            node.pop(keys[-1], None)
    elif isinstance(node, list):
        node[int(keys[-1])] = value
    else:
        node[keys[-1]] = value


def layer_display(layer):
    kind, c = layer["kind"], layer["choices"]
    out = {"Mono Toggle": "On" if c.get("mono") else "Off"}
    if kind == "sub":
        out.update({"A Enable": "Off", "B Enable": "Off", "C Enable": "Off", "Noise Enable": "Off", "Sub Enable": "On",
                    "Sub Shape": c.get("sub_shape", "Sine"), "Sub Octave": "%d oct" % c.get("sub_octave", 0),
                    "Sub Level": "100%", "Filter 1 On": "Off"})
    elif kind in ("body", "top"):
        out.update({"A Enable": "On", "B Enable": "On" if _plays_b(layer) else "Off", "C Enable": "Off",
                    "Noise Enable": "Off", "B Octave": "%d oct" % c.get("b_octave", 0), "Sub Enable": "Off",
                    "A Octave": "%d oct" % c.get("octave", 0), "A Level": "100%", "Filter 1 On": "On",
                    "Filter 1 Type": c.get("filter_type", "MG Low 24"), "Filter 1 Wet": "100 %"})
    return out


def _serum_dims(layer):
    dims = [d for d in LAYER_DIMS.get(layer["kind"], ()) if d not in PATCH_DIMS]
    return [d for d in dims if d not in B_DIMS or _plays_b(layer)]


def apply_layer(host, layer):
    """Sets the layer on the host; the display values that could not be set are returned."""
    if layer["kind"] == "preset":
        c = layer["choices"]
        problems = sm.load_start(host, c["start"], None, c.get("overrides"))
        norm = c.get("normalized") or {}
        names = [n for n in norm if host.has(n)]
        host.set_raw(names, [norm[n] for n in names])
        return problems
    host.set_patch(layer_patch(host, layer))
    problems = host.set_display(layer_display(layer))
    names = [d for d in _serum_dims(layer) if d in layer["x"] and host.has(d)]
    host.set_raw(names, [layer["x"][d] for d in names])
    return problems


def note_events(target, transpose=0, repeats=RENDER_REPEATS):
    """(notes, clips, seconds): the target notes one after another, the set `repeats` times; a clip is
    (start, length) of a note's audio, starting PRE_S before its note-on."""
    notes, clips = [], []
    t = PRE_S
    for _ in range(repeats):
        for note in target:
            lead = max([0.0] + [-r[0] for r in note["context"]])
            on = t + lead
            for rel, length, midi, vel in note["context"]:
                start = on + rel
                if any(midi == n[0] for n in note["notes"]):
                    length = min(length, on - 0.002 - start)
                if length >= 0.005:
                    notes.append((start, length, midi + transpose, max(0.5, vel)))
            for midi, length, vel in note["notes"]:
                notes.append((on, length, midi + transpose, max(0.5, vel)))
            clips.append((on - PRE_S, note["seconds"] + 0.05))
            t = on + note["seconds"] + RENDER_GAP_S
    return notes, clips, t + 0.02


def _sequence(host):
    """The lock that keeps a sequence of Serum calls together when parts run in threads."""
    return getattr(host, "sequence", None) or contextlib.nullcontext()


def render_layer(host, layer, target):
    notes, clips, seconds = note_events(target)
    with _sequence(host):
        apply_layer(host, layer)
        audio = host.render(notes, seconds)
    return [audio[int(round(a * SR)):int(round(a * SR)) + int(round(n * SR))] for a, n in clips]


def _clip_bands(clips, target):
    """Band powers per note of one layer's clips: both repeats summed."""
    k = len(target)
    out = []
    for j, note in enumerate(target):
        p = np.zeros(len(BANDS) - 1)
        for r in range(len(clips) // k):
            c = clips[r * k + j]
            p += _band_powers(np.asarray(c[int(PRE_S * SR):int((PRE_S + note["seconds"]) * SR)]))
        out.append(p)
    return np.array(out)


def solve_gains(target, clips, powers=None):
    """Per-layer gains in dB that match the target's band shares; the loudest layer at 0 dB."""
    if len(clips) <= 1:
        return [0.0] * len(clips)
    from scipy.optimize import minimize
    P = np.array(powers if powers is not None else [_clip_bands(c, target) for c in clips])  # layer, note, band
    T = np.array([np.maximum(n["features"]["bands"], -50.0) for n in target])
    keep = [n.get("keep")[1] if n.get("keep") is not None else np.ones(len(BANDS) - 1, bool) for n in target]

    def f(g):
        mix = np.tensordot(10 ** (np.asarray(g) / 10.0), P, axes=1)  # note, band
        shares = 10 * np.log10(np.maximum(mix / np.maximum(mix.sum(axis=1, keepdims=True), 1e-30), 1e-20))
        d = np.abs(T - np.maximum(shares, -50.0))
        return float(sum(np.mean(d[j][keep[j]]) if keep[j].any() else 0.0 for j in range(len(target))))

    n = len(clips)
    starts = [np.zeros(n), np.array([0.0] + [-10.0] * (n - 1)), np.array([-10.0] + [0.0] * (n - 1))]
    best = None
    for s in starts:
        r = minimize(f, s, method="Nelder-Mead", options={"xatol": 0.2, "fatol": 1e-3, "maxiter": 200})
        if best is None or r.fun < best.fun:
            best = r
    g = best.x - best.x.max()
    return [float(v) for v in np.clip(g, *GAIN_RANGE_DB)]


def mix_clips(clips, gains):
    out = []
    for j in range(len(clips[0])):
        m = np.zeros(max(len(layer[j]) for layer in clips))
        for layer, g in zip(clips, gains):
            c = np.asarray(layer[j])
            m[:len(c)] += c * 10 ** (g / 20.0)
        out.append(m)
    return out


def score(target, clips, detail=False, gains=None, powers=None):
    """Loss of the layers' mix on the target: (loss, gains, similarity[, components, features])."""
    gains = solve_gains(target, clips, powers) if gains is None else gains
    mixed = mix_clips(clips, gains)
    k = len(target)
    losses, comps, feats = [], [], []
    for j, note in enumerate(target):
        fs = []
        for r in range(len(mixed) // k):
            try:
                fs.append(note_features(mixed[r * k + j], PRE_S, note["seconds"]))
            except ValueError:
                pass
        if not fs:
            losses.append(200.0)  # a silent render is as far as can be from any target
            comps.append({"spectrum_db": 200.0, "envelope_db": 200.0, "bands_db": 200.0})
            feats.append(None)
            continue
        mf = mean_power_features(fs)
        loss, c = note_loss(note, mf, detail=True)
        losses.append(loss)
        comps.append(c)
        feats.append(mf)
    loss = float(np.mean(losses))
    out = {"loss": loss, "gains_db": gains, "similarity": similarity_of(loss)}
    if detail:
        out["components"] = {key: round(float(np.mean([c[key] for c in comps])), 2) for key in comps[0]}
        out["features"] = feats
        out["mixed"] = mixed
    return out


def _layer_key(layer):
    x = {k: round(float(v), 4) for k, v in sorted(layer["x"].items())}
    return json.dumps([layer["kind"], layer["choices"], x], sort_keys=True, default=str)


class Evaluator:
    """Scores layer sets on one target, caching each layer's clips and band powers."""

    def __init__(self, host, target, pool=None, max_cache=400, key=None):
        self.host, self.target, self.pool = host, target, pool
        self.max_cache = max_cache
        self.key = key or hashlib.sha1(repr([(n["notes"], n["seconds"], n["takes"]) for n in target]).encode()).hexdigest()
        self.cache = {}
        self.renders = 0

    def clips(self, layer):
        k = _layer_key(layer)
        if k not in self.cache:
            if len(self.cache) >= self.max_cache:
                self.cache.clear()
            c = render_layer(self.host, layer, self.target)
            self.renders += 1
            self.cache[k] = (c, _clip_bands(c, self.target))
        return self.cache[k]

    def evaluate(self, layers, detail=False):
        got = [self.clips(layer) for layer in layers]
        return score(self.target, [g[0] for g in got], detail, powers=[g[1] for g in got])

    def evaluate_many(self, sets):
        if self.pool is not None and len(sets) > 1:
            fresh = sum(1 for s in sets for layer in s if _layer_key(layer) not in self.cache)
            results = self.pool.evaluate(self.key, self.target, sets)
            self.renders += fresh
            return [{"loss": loss, "gains_db": gains, "similarity": similarity_of(loss)} for loss, gains in results]
        return [self.evaluate(s) for s in sets]


# ---------------------------------------------------------------- analysis and the first layers

def _f0(midi):
    return 440.0 * 2 ** ((midi - 69) / 12.0)


def _note_analysis(note):
    f = note["features"]
    out = {}
    low = min(n[0] for n in note["notes"])
    f0 = _f0(low)
    prof = 10 * np.log10(np.maximum(np.mean(_lin(f["res"][2]), axis=0), 1e-20))
    centres = _bank(*[RES[2][0], RES[2][2], RES[2][3]])[1]
    ks = [k for k in range(1, 17) if k * f0 < FMAX]
    if len(ks) >= 6:
        lv = np.array([prof[int(np.argmin(np.abs(centres - k * f0)))] for k in ks])
        lv = lv - lv[:3].max()
        h = dict(zip(ks, lv))
        ks8 = [k for k in range(2, 9) if k in h]
        if len(ks8) >= 2:
            out["slope"] = float(np.polyfit(20 * np.log10(ks8), [h[k] for k in ks8], 1)[0])
        out["even_odd"] = float(np.mean([h[k] for k in (2, 4, 6, 8) if k in h]) -
                                np.mean([h[k] for k in (3, 5, 7) if k in h]))
        ref = max(h[k] for k in (2, 3, 4) if k in h)
        roll = next((k for k in ks if k >= 2 and h[k] + 20 * math.log10(k) < ref - 15), None)
        out["rolloff_hz"] = (roll if roll else 24) * f0
    shares = _lin(f["bands"])
    out["sub_db"] = float(10 * np.log10(max(shares[0] + shares[1], 1e-20)))
    out["high_db"] = float(10 * np.log10(max(shares[7:].sum(), 1e-20)))
    env = np.asarray(f["env"]) - float(np.max(f["env"]))
    length = max(n[1] for n in note["notes"])
    end = min(len(env) - 1, max(0, int(round(length / ENV_HOP_S))))
    a = int(np.argmax(env >= -3.0))
    out["attack_ms"] = max(0.5, a * ENV_HOP_S * 1000)
    sus = float(np.median(env[max(0, end - 3):end + 1]))
    out["sustain_db"] = sus
    goal = 0.0 + 0.63 * (sus - 0.0)
    d = next((i for i in range(a, len(env)) if env[i] <= goal), end)
    out["decay_ms"] = max(5.0, (d - a) * ENV_HOP_S * 1000)
    at_end = env[end]
    r = next((i for i in range(end, len(env)) if env[i] <= at_end - 20), len(env) - 1)
    out["release_ms"] = max(5.0, (r - end) * ENV_HOP_S * 1000)
    m = f["res"][1][:, 20:40]
    lo, hi = int(0.05 / (RES[1][1] / SR)), max(int(0.05 / (RES[1][1] / SR)) + 1, int(length / (RES[1][1] / SR)))
    seg = m[lo:hi]
    if len(seg) >= 2:
        seg = seg - seg.mean(axis=1, keepdims=True)
        out["beating"] = float(np.mean(seg.std(axis=0)))
    return out


def analyse_target(target):
    rows = [_note_analysis(n) for n in target]
    defaults = {"slope": -1.0, "even_odd": 0.0, "rolloff_hz": 4000.0, "beating": 0.0}
    out = {}
    for key in ("slope", "even_odd", "rolloff_hz", "sub_db", "high_db", "attack_ms", "sustain_db", "decay_ms",
                "release_ms", "beating"):
        vals = [r[key] for r in rows if key in r]
        out[key] = float(np.median(vals)) if vals else defaults.get(key, 0.0)
    return out


def _set(units, x, name, value):
    try:
        x[name] = units.raw(name, value)
    except KeyError:
        pass  # the plugin has no such knob


def _amp_env(units, a, x):
    _set(units, x, "Env 1 Attack", min(200.0, 0.6 * a["attack_ms"]))
    _set(units, x, "Env 1 Decay", min(4000.0, a["decay_ms"]))
    _set(units, x, "Env 1 Sustain", min(0.0, max(-60.0, a["sustain_db"])))
    _set(units, x, "Env 1 Release", min(1500.0, 0.5 * a["release_ms"]))


def init_layers(host, units, analysis, role, bass):
    a = analysis
    shape = "saw"
    if a["slope"] < -1.8:
        shape = "triangle" if a["even_odd"] < -8 else "sine"
    elif a["even_odd"] < -9:
        shape = "square"
    body = new_layer("body", shape=shape, mono=bool(bass))
    x = body["x"]
    _amp_env(units, a, x)
    unison = 1 if a["beating"] < 1.2 else (5 if a["beating"] < 2.5 else 7)
    _set(units, x, "A Unison", unison)
    _set(units, x, "A Uni Detune", 0.12 if unison > 1 else 0.0)
    _set(units, x, "A Uni Blend", 75)
    _set(units, x, "Filter 1 Freq", min(16000.0, max(150.0, a["rolloff_hz"])))
    _set(units, x, "Filter 1 Res", 10)
    _set(units, x, "Filter 1 Drive", 0)
    _set(units, x, "Env 2 Decay", 300)
    _set(units, x, "Env 2 Sustain", 30)
    x["fenv_amount"] = 0.0
    x["dist_drive"] = 0.0 if a["slope"] < -1.0 and a["high_db"] < -25 else 0.35
    x["dist_wet"] = 0.7
    x["chorus_wet"] = 0.0 if bass else 0.15
    layers = [body]
    if bass or a["sub_db"] > -8:
        sub = new_layer("sub", mono=bool(bass))
        _amp_env(units, a, sub["x"])
        sub["x"]["dist_drive"] = 0.0
        layers.insert(0, sub)
    return layers


def top_layer(units, analysis, body, bass):
    top = new_layer("top", shape="saw", octave=0 if bass else 1, mono=bool(bass))
    x = top["x"]
    _set(units, x, "A Unison", 5)
    _set(units, x, "A Uni Detune", 0.2)
    _set(units, x, "Filter 1 Freq", 1500 if bass else 3000)
    for k in ("Env 1 Attack", "Env 1 Decay", "Env 1 Sustain", "Env 1 Release"):
        if k in body["x"]:
            x[k] = body["x"][k]
    x["dist_drive"] = 0.5
    return top


def design_limits(units, analysis, target):
    longest = max(n["seconds"] for n in target) * 1000
    out = {}
    for name, ms in (("Env 1 Attack", max(30.0, min(500.0, 3 * analysis["attack_ms"] + 30))),
                     ("Env 1 Decay", max(400.0, 4 * longest)), ("Env 2 Decay", max(400.0, 4 * longest)),
                     ("Env 1 Release", 2000.0)):
        try:
            out[name] = (0.0, units.raw(name, ms))
        except KeyError:
            pass
    return out


def _result(ev, layers, history, t0, analysis, spares=()):
    final = ev.evaluate(layers, detail=True)
    return {"layers": layers, "gains_db": final["gains_db"], "loss_db": round(final["loss"], 3),
            "similarity": final["similarity"], "components": final["components"], "analysis": analysis,
            "history": history, "renders": ev.renders, "seconds": round(time.time() - t0, 1),
            "clips": final["mixed"], "features": final["features"], "spares": list(spares)}


def initial_design(host, target, bass, units=None, role="riff", evaluator=None):
    t0 = time.time()
    units = units or Units(host)
    ev = evaluator or Evaluator(host, target)
    analysis = analyse_target(target)
    layers = init_layers(host, units, analysis, role, bass)
    body = next(layer for layer in layers if layer["kind"] == "body")
    top = top_layer(units, analysis, body, bass)
    without, with_top = ev.evaluate_many([layers, layers + [top]])
    if with_top["similarity"] >= without["similarity"] + LAYER_KEEP_GAIN:
        return _result(ev, layers + [top], [("initial", with_top["similarity"])], t0, analysis)
    return _result(ev, layers, [("initial", without["similarity"])], t0, analysis, spares=[top])


# ---------------------------------------------------------------- the search

class _Design:
    """The state of one design: the layers, their loss, the history and the progress."""

    def __init__(self, ev, layers, limits, log, stage, patience, seed):
        self.ev, self.layers, self.limits, self.log = ev, layers, limits, log
        self.stage_cb, self.patience, self.seed = stage, patience, seed
        self.cur = ev.evaluate(layers)
        self.history = []
        self.stage_no = 0

    def mark(self, name):
        self.history.append((name, self.cur["similarity"]))
        if self.stage_cb:
            self.stage_cb(name, STAGES.index(name) / float(len(STAGES)) if name in STAGES else 1.0)

    def index(self, kind):
        return next((i for i, layer in enumerate(self.layers) if layer["kind"] == kind), None)

    def screen(self, i, variants):
        """Tries each variant of layer i (a function of a copy); keeps the best when it is better."""
        trials = []
        for v in variants:
            layer = copy.deepcopy(self.layers[i])
            v(layer)
            trials.append(self.layers[:i] + [layer] + self.layers[i + 1:])
        res = self.ev.evaluate_many(trials)
        k = int(np.argmin([r["loss"] for r in res]))
        if res[k]["loss"] < self.cur["loss"]:
            self.layers, self.cur = trials[k], res[k]

    def search(self, spec, evals, sigma, layers=None):
        """CMA-ES over [(layer index, dimension)] of `layers`; returns (layers, result) of the best trial."""
        layers = layers if layers is not None else self.layers
        spec = [(i, d) for i, d in spec if d in layers[i]["x"]]
        if not spec:
            return layers, self.ev.evaluate(layers)
        self.seed += 1
        lo = [self.limits.get(d, (0.0, 1.0))[0] for _, d in spec]
        hi = [self.limits.get(d, (0.0, 1.0))[1] for _, d in spec]
        x0 = [min(max(layers[i]["x"][d], a), b) for (i, d), a, b in zip(spec, lo, hi)]
        seen = []

        def place(x):
            out = copy.deepcopy(layers)
            for (i, d), v in zip(spec, x):
                out[i]["x"][d] = float(v)
            return out

        def batch(X):
            sets = [place(x) for x in X]
            res = self.ev.evaluate_many(sets)
            seen.extend(zip(sets, res))
            return [r["loss"] for r in res]

        sm.cma_es(lambda x: batch([x])[0], x0, sigma, int(evals), lo, hi, self.seed, batch=batch,
                  patience=self.patience, tol=PLATEAU_DB)
        return min(seen, key=lambda s: s[1]["loss"])

    def improve(self, spec, evals, sigma):
        layers, res = self.search(spec, evals, sigma)
        if res["loss"] < self.cur["loss"]:
            self.layers, self.cur = layers, res


def design(host, target, role="riff", bass=False, evals=EVALS, log=print, seed=0, allow_top=True, pool=None,
           units=None, stage=None, patience=PLATEAU_GENS, evaluator=None):
    t0 = time.time()
    units = units or Units(host)
    ev = evaluator or Evaluator(host, target, pool)
    analysis = analyse_target(target)
    limits = design_limits(units, analysis, target)
    d = _Design(ev, init_layers(host, units, analysis, role, bass), limits, log, stage, patience, seed * 100)
    d.mark("analysis")
    b = d.index("body")

    def setter(**kw):
        return lambda layer: layer["choices"].update(kw)
    d.screen(b, [setter(shape=s) for s in ("saw", "square", "triangle", "sine", "pulse")])
    d.screen(b, [setter(octave=o) for o in (-1, 0, 1)])
    if d.layers[b]["x"].get("dist_drive", 0.0) > 0.02:
        d.screen(b, [setter(dist_mode=m) for m in DIST_MODES])
    d.screen(b, [setter(filter_type=f) for f in ("MG Low 24", "MG Low 12", "Low 24", "MG Ladder")])
    d.mark("screen")
    blocks = [("body amp envelope", ("Env 1 Attack", "Env 1 Decay", "Env 1 Sustain", "Env 1 Release"), 0.25),
              ("body tone", ("A Unison", "A Uni Detune", "A Uni Blend", "Filter 1 Freq", "Filter 1 Res",
                             "Filter 1 Drive", "dist_drive", "dist_wet", "chorus_wet"), 0.4),
              ("body filter envelope", ("Filter 1 Freq", "Env 2 Decay", "Env 2 Sustain", "fenv_amount"), 0.2)]
    for name, dims, share in blocks:
        d.improve([(b, k) for k in dims], max(40, evals * share), 0.2)
        d.mark(name)
    d.improve([(b, k) for k in LAYER_DIMS["body"]], evals, 0.12)
    d.mark("body")
    # a second oscillator
    a_x = d.layers[b]["x"]
    level = None
    try:
        level = units.raw("B Level", -8.0)
    except KeyError:
        pass
    if level is not None:
        trials = []
        for shape, octave in (("saw", 0), ("square", -1), ("saw", 1), ("square", 0), ("saw", -1)):
            layer = copy.deepcopy(d.layers[b])
            layer["choices"].update(b_shape=shape, b_octave=octave)
            layer["x"]["B Level"] = level
            for src, dst in (("A Unison", "B Unison"), ("A Uni Detune", "B Uni Detune")):
                if src in a_x and host.has(dst):
                    layer["x"][dst] = a_x[src]
            trials.append(d.layers[:b] + [layer] + d.layers[b + 1:])
        res = ev.evaluate_many(trials)
        k = int(np.argmin([r["loss"] for r in res]))
        if res[k]["loss"] < d.cur["loss"]:
            layers, best = d.search([(b, dim) for dim in LAYER_DIMS["body"]], max(80, evals / 2), 0.12, trials[k])
            if best["similarity"] >= d.cur["similarity"] + LAYER_KEEP_GAIN:
                d.layers, d.cur = layers, best
    d.mark("osc B")
    s = d.index("sub")
    if s is not None:
        d.screen(s, [setter(sub_octave=0), setter(sub_octave=-1), setter(sub_shape="Triangle")])
        d.improve([(s, k) for k in LAYER_DIMS["sub"]], max(40, evals / 4), 0.15)
    d.mark("sub")
    spares = []
    if allow_top:
        top = top_layer(units, analysis, d.layers[d.index("body")], bass)
        octaves = (0, 1) if bass else (1, 2)
        trials = []
        for ft in ("High 12", "High 24"):
            for o in octaves:
                t = copy.deepcopy(top)
                t["choices"].update(filter_type=ft, octave=o)
                trials.append(d.layers + [t])
        res = ev.evaluate_many(trials)
        k = int(np.argmin([r["loss"] for r in res]))
        if res[k]["similarity"] < d.cur["similarity"] - TOP_SKIP_POINTS:
            spares.append(trials[k][-1])
        else:
            ti = len(d.layers)
            layers, best = d.search([(ti, dim) for dim in LAYER_DIMS["top"]], max(60, evals / 2), 0.2, trials[k])
            if best["similarity"] >= d.cur["similarity"] + LAYER_KEEP_GAIN:
                d.layers, d.cur = layers, best
            else:
                spares.append(layers[-1])
    d.mark("top")
    d.improve([(i, k) for i, layer in enumerate(d.layers) for k in LAYER_DIMS.get(layer["kind"], ())],
              max(80, evals / 2), 0.08)
    d.mark("joint")
    return _result(ev, d.layers, d.history, t0, analysis, spares)


# ---------------------------------------------------------------- jobs: pool, main thread, documents

VERSION = 2
POOL_CACHE = 24
LEVEL_TOP_DB = 0.0
MUTED_DB = -40.0
SLOT_KIND = {"sub": "sub", "body": "body", "top": "top", "preset": "body"}
LAYER_NAMES = {"sub": "Sub", "body": "Body", "top": "Top", "preset": "Main"}
SLOT_PARAMS = tuple(sorted({d for dims in LAYER_DIMS.values() for d in dims if d not in PATCH_DIMS}
                           | set(B_DIMS) | {"Main Vol"}))
PROBE = [(0.0, 0.3, 45, 0.8)]
PROBE_S = 0.5


def _pool_main(conn, path):
    """A render process: its own Serum at low priority; it ends when its parent's pipe closes."""
    sm.low_priority()
    host = sm.SerumHost(path)
    evaluators = {}
    conn.send(("ready", os.getpid()))
    while True:
        try:
            msg = conn.recv()
        except (EOFError, OSError):
            return
        try:
            if msg[0] == "eval":
                _, key, target, sets = msg
                if key not in evaluators:
                    if len(evaluators) >= 4:
                        evaluators.pop(next(iter(evaluators)))
                    evaluators[key] = Evaluator(host, target, max_cache=POOL_CACHE, key=key)
                ev = evaluators[key]
                conn.send(("ok", [(r["loss"], r["gains_db"]) for r in (ev.evaluate(s) for s in sets)], os.getpid()))
            elif msg[0] == "stop":
                return
        except Exception as e:  # noqa: BLE001 - the parent gets the error instead of a dead pipe
            conn.send(("error", sm._err(e, 1000), os.getpid()))


class RenderPool:
    """Processes that each own a Serum and score layer sets; results equal serial scoring."""

    def __init__(self, workers=None, path=None, busy_file=None, load=None, log=print):
        import multiprocessing
        self.size = sm.pool_size(workers)
        self.path = path or sm.find_serum2()
        if not self.path:
            raise RuntimeError(sm.NOT_FOUND)
        self.load = load if load is not None else sm.Load(busy_file)
        self.log = log
        self.one_at_a_time = False
        self.last_pids = []
        self.lock = threading.Lock()
        ctx = multiprocessing.get_context("spawn")
        self.conns, self.procs = [], []
        for _ in range(self.size):
            parent, child = ctx.Pipe()
            p = ctx.Process(target=_pool_main, args=(child, self.path), daemon=True)
            p.start()
            child.close()
            self.conns.append(parent)
            self.procs.append(p)
        self.pids = []

    def ready(self, timeout=180):
        end = time.monotonic() + timeout
        for c in self.conns:
            if not c.poll(max(0.0, end - time.monotonic())):
                raise TimeoutError("a render process did not start within %d s" % timeout)
            msg = c.recv()
            self.pids.append(msg[1])
        return True

    def _busy(self):
        why = self.load.busy() if self.size > 1 else ""
        if why and not self.one_at_a_time:
            self.log("serum pool: one render at a time (%s)" % why)
        elif not why and self.one_at_a_time:
            self.log("serum pool: %d renders at once again" % self.size)
        self.one_at_a_time = bool(why)
        return self.one_at_a_time

    def evaluate(self, key, target, sets):
        with self.lock:
            lanes = 1 if self._busy() else self.size
            chunks = [list(range(k, len(sets), lanes)) for k in range(lanes)]
            for c, idx in zip(self.conns, chunks):
                if idx:
                    c.send(("eval", key, target, [sets[i] for i in idx]))
            out, pids = [None] * len(sets), []
            for c, idx in zip(self.conns, chunks):
                if not idx:
                    continue
                msg = c.recv()
                if msg[0] != "ok":
                    raise RuntimeError("a render process failed: %s" % msg[1])
                for i, r in zip(idx, msg[1]):
                    out[i] = r
                pids.append(msg[2])
            self.last_pids = pids
            return out

    def close(self):
        for c in self.conns:
            try:
                c.send(("stop",))
                c.close()
            except OSError:
                pass
        for p in self.procs:
            p.join(5)
            if p.is_alive():
                p.terminate()


class MainThreadHost:
    """Routes every Serum call of a part thread to the main thread, one call at a time."""

    def __init__(self, host):
        self._host = host
        self._calls = queue.Queue()
        # A part thread holds this across a sequence of calls (set a layer, then render it), so that
        # another part's calls never come between them.
        self.sequence = threading.RLock()

    def __getattr__(self, name):
        attr = getattr(self._host, name)
        if not callable(attr):
            return attr

        def call(*args, **kw):
            if threading.current_thread() is threading.main_thread():
                return attr(*args, **kw)
            done = threading.Event()
            box = {}
            self._calls.put((attr, args, kw, box, done))
            done.wait()
            if "error" in box:
                raise box["error"]
            return box["value"]
        return call

    def serve(self, finished):
        """Runs the queued calls on this (the main) thread until `finished()`."""
        while not finished() or not self._calls.empty():
            try:
                fn, args, kw, box, done = self._calls.get(timeout=0.02)
            except queue.Empty:
                continue
            try:
                box["value"] = fn(*args, **kw)
            except BaseException as e:  # noqa: BLE001 - handed to the calling thread
                box["error"] = e
            done.set()


def _slot_of(layer):
    return SLOT_KIND[layer.get("kind_as") or layer["kind"]]


def _probe(host, notes=PROBE, seconds=PROBE_S):
    return host.render(notes, seconds)


def _rms_db(x):
    p = float(np.mean(np.square(x))) if len(x) else 0.0
    return 10 * math.log10(p) if p > 0 else -math.inf


def _layer_name(part, kind):
    return "%s %s" % (part["name"], LAYER_NAMES.get(kind, kind.title()))


def _preset_meta(part, kind):
    return {"fileType": "SerumPreset", "presetName": "PlivetFL %s %s" % (part["name"], LAYER_NAMES.get(kind, kind)),
            "presetAuthor": "PlivetFL", "presetDescription": "PlivetFL Recreate layer (serum_design)",
            "product": "Serum2", "vendor": "Xfer Records", "tags": ["PlivetFL"], "hash": ""}


def _preset_patch(patch, meta):
    out = {k: v for k, v in patch.items() if k[:1].isupper()}
    out.update({"fileType": "SerumPreset", "presetName": meta["presetName"], "presetAuthor": meta["presetAuthor"]})
    return out


def _write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def load_back_fails(first, second):
    """The load-back rule: the difference's RMS exceeds 5 % of the first probe's and the levels differ by over 0.5 dB."""
    n = min(len(first), len(second))
    a, b = np.asarray(first[:n]), np.asarray(second[:n])
    ra = float(np.sqrt(np.mean(a * a))) if n else 0.0
    diff = float(np.sqrt(np.mean((a - b) ** 2))) if n else 0.0
    la, lb = _rms_db(a), _rms_db(b)
    level_gap = abs(la - lb) if math.isfinite(la) and math.isfinite(lb) else (0.0 if la == lb else math.inf)
    return diff > 0.05 * ra and level_gap > 0.5, la, lb


def save_layer(host, layer, part, path, check=True):
    """Applies the layer, packs Serum's state as a preset and checks that it loads back as rendered."""
    with _sequence(host):
        return _save_layer(host, layer, part, path, check)


def _save_layer(host, layer, part, path, check):
    apply_layer(host, layer)
    first = _probe(host)
    meta = _preset_meta(part, layer["kind"])
    _write_bytes(path, sm.xfer_pack(meta, _preset_patch(host.patch(), meta)))
    if check and not layer.get("unchecked"):
        host.load_preset(path)
        fails, a, b = load_back_fails(first, _probe(host))
        if fails:
            raise RuntimeError("%s does not load as rendered (%.1f dB, %.1f dB)" % (os.path.basename(path), a, b))
    return path


def part_slots(result, slots_doc):
    """[(slot kind, layer or None, muted, earlier layer doc)]: the build keeps one channel per slot."""
    layers, spares = list(result["layers"]), list(result.get("spares") or [])
    if not slots_doc or not slots_doc.get("slots"):
        return [(_slot_of(layer), layer, False, None) for layer in layers] + \
               [(_slot_of(s), s, True, None) for s in spares]
    earlier = {i: doc for i, doc in enumerate(slots_doc.get("layers") or [])}
    used, out = set(), []
    for i, kind in enumerate(slots_doc["slots"]):
        k = next((j for j, layer in enumerate(layers) if j not in used and _slot_of(layer) == kind), None)
        if k is not None:
            used.add(k)
            out.append((kind, layers[k], False, earlier.get(i)))
            continue
        spare = next((s for s in spares if _slot_of(s) == kind), None)
        if spare is not None:
            spares.remove(spare)
            out.append((kind, spare, True, earlier.get(i)))
        else:
            out.append((kind, None, True, earlier.get(i)))
    out.extend((_slot_of(layer), layer, False, None) for j, layer in enumerate(layers) if j not in used)
    return out


def part_level(target, features):
    """dB to add to the mixed layers for the stem's loudness."""
    tp = float(np.median([n["features"]["power"] for n in target]))
    mp = [f["power"] for f in features if f]
    mp = float(np.median(mp)) if mp else 0.0
    if tp <= 0 or mp <= 0:
        raise ValueError("the level could not be measured (a silent render)")
    return round(10 * math.log10(tp / mp), 2)


def _knobs(host, layer):
    if layer["kind"] == "preset":
        return dict(layer["choices"].get("overrides") or {})
    names = [d for d in _serum_dims(layer) if host.has(d)]
    return host.display(names)


def _band_shape(x):
    bp = _band_powers(np.asarray(x, float))
    return 10 * np.log10(np.maximum(bp / max(bp.sum(), 1e-30), 1e-12))


def fit_levels(host, doc, path=None, log=print):
    """Moves a playing layer's level above 0 dB into its preset's Main Vol where the band shape keeps."""
    units = Units(host)
    probe = [(0.0, 0.6, 36, 0.8), (0.7, 0.6, 48, 0.8)]
    for layer in doc.get("layers") or []:
        if layer.get("muted") or layer.get("main_vol_db") is not None:
            continue
        excess = float(layer.get("level_db") or 0.0) - LEVEL_TOP_DB
        if excess <= 0.05 or not layer.get("preset"):
            continue
        try:
            with _sequence(host):
                _fit_layer(host, units, doc, layer, excess, probe)
        except Exception as e:  # noqa: BLE001 - a failed fit leaves the levels on the inserts
            log("%s: levels left on the inserts (%s)" % (doc.get("part"), sm._err(e)))
    if path:
        sm.write_json(path, doc)
    return doc


def _fit_layer(host, units, doc, layer, excess, probe):
    host.load_preset(layer["preset"])
    before = _probe(host, probe, 1.5)
    now_db = units.value("Main Vol", host.get_raw(["Main Vol"])[0])
    top = max(v for v, _r in units.table("Main Vol"))
    want = min(top, now_db + excess)
    host.set_raw(["Main Vol"], [units.raw("Main Vol", want)])
    after = _probe(host, probe, 1.5)
    if float(np.mean(np.abs(_band_shape(after) - _band_shape(before)))) > 1.5:
        return  # a level before a distortion: it stays on the insert
    gain = sm._finite(_rms_db(after) - _rms_db(before), "the Main Vol gain")
    meta = _preset_meta({"name": doc.get("part", "")}, layer.get("kind", "body"))
    meta["presetName"] = "PlivetFL " + layer.get("name", "")
    # through a temporary file and a move; the document changes only after the preset did
    _write_bytes(layer["preset"], sm.xfer_pack(meta, _preset_patch(host.patch(), meta)))
    layer["main_vol_db"] = round(want, 2)
    layer["main_vol_gain_db"] = round(gain, 2)
    layer["level_db"] = round(float(layer["level_db"]) - gain, 2)


def _round3(x):
    return {k: round(float(v), 3) for k, v in x.items()}


def _preset_path(out_dir, part, slot_no, kind, stage):
    name = "%s_%d_%s%s.SerumPreset" % (sm._safe_name(part["name"]), slot_no, kind, "_final" if stage == "final" else "")
    return os.path.join(out_dir, "presets", name)


def _old_metric(prep, result):
    """reference_score's note similarity of the stem's first takes against the mixed render."""
    x, pairs = prep["x"], []
    for note, clip in zip(prep["target"], result.get("clips") or []):
        t = note["takes"][0]
        pairs.append((x[int(t * SR):int((t + note["seconds"]) * SR)],
                      np.asarray(clip)[int(PRE_S * SR):int((PRE_S + note["seconds"]) * SR)]))
    return rs.note_similarity(pairs, SR) if pairs else None


def write_part(host, job, part, prep, result, out_dir, stage, before=None, previous=None, slots_doc=None, log=print,
               compare=None, extras=None):
    target = prep["target"]
    level = part_level(target, result["features"])
    gains = list(result["gains_db"])
    gain_of = {id(layer): g for layer, g in zip(result["layers"], gains)}
    layers = []
    for no, (kind, layer, muted, earlier) in enumerate(part_slots(result, slots_doc), start=1):
        if layer is None:
            keep = (earlier or {}).get("preset")
            layers.append({"name": _layer_name(part, kind), "kind": kind, "slot": no,
                           "preset": keep if keep and os.path.isfile(keep) else None, "choices": {}, "knobs": {},
                           "patch": {}, "gain_db": MUTED_DB, "level_db": MUTED_DB, "muted": True})
            continue
        path = _preset_path(out_dir, part, no, layer["kind"] if layer["kind"] != "preset" else kind, stage)
        if layer["kind"] == "preset" and os.path.abspath(str(layer["choices"].get("start"))) == os.path.abspath(path):
            path = path[:-len(".SerumPreset")] + "_b.SerumPreset"
        with _sequence(host):
            save_layer(host, layer, part, path)
            knobs = _knobs(host, layer)
        g = MUTED_DB if muted else float(gain_of.get(id(layer), 0.0))
        layers.append({"name": _layer_name(part, layer["kind"]), "kind": layer["kind"], "slot": no, "preset": path,
                       "choices": layer["choices"], "knobs": knobs,
                       "patch": _round3({k: v for k, v in layer["x"].items() if k in PATCH_DIMS}),
                       "gain_db": round(g, 2), "level_db": round(MUTED_DB if muted else g + level, 2), "muted": muted})
    playing = [layer for layer in layers if not layer["muted"]]
    main = next((layer for layer in playing if _slot_of(layer) == "body"), None) or \
        (playing[0] if playing else (layers[0] if layers else None))
    doc = {"part": part["name"], "stem": part.get("stem"), "role": part.get("role"), "engine": "serum_design",
           "version": VERSION, "stage": stage, "slots": [layer_kind for layer_kind, *_ in part_slots(result, slots_doc)],
           "similarity": result["similarity"], "loss_db": round(float(result["loss_db"]), 3),
           "similarity_before": (before or {}).get("similarity"),
           "similarity_before_old_metric": (previous or {}).get("similarity"),
           "components": result.get("components"), "stem_consistency": prep.get("consistency"),
           "note_similarity_old_metric": None,
           "analysis": {k: round(float(v), 2) for k, v in (result.get("analysis") or {}).items()},
           "history": [[s, v] for s, v in result.get("history") or []], "renders": result.get("renders"),
           "seconds": result.get("seconds"), "level_db": level, "layers": layers,
           "preset": main["preset"] if main else None, "overrides": {},
           "preset_name": "PlivetFL %s (layered)" % part["name"], "usable": True,
           "notes": [{"midi": [n[0] for n in t["notes"]], "seconds": round(t["seconds"], 3), "takes": len(t["takes"]),
                      "consistency": t["consistency"]} for t in target]}
    if stage == "final":
        try:
            doc["note_similarity_old_metric"] = _old_metric(prep, result)
            np.savez_compressed(os.path.join(out_dir, sm._safe_name(part["name"]) + "_diag.npz"),
                                **{"target_env_%d" % i: t["features"]["env"] for i, t in enumerate(target)},
                                **{"render_env_%d" % i: f["env"] for i, f in enumerate(result["features"]) if f})
        except Exception as e:  # noqa: BLE001 - the diagnostics never fail a part
            log("%s: no diagnostics (%s)" % (part["name"], sm._err(e)))
    for k, v in (extras or {}).items():
        doc[k] = v
    if compare:
        doc["compare"] = compare
    fit_levels(host, doc, log=log)
    sm.write_json(os.path.join(out_dir, sm._safe_name(part["name"]) + ".json"), doc)
    kinds = ", ".join(layer["kind"] for layer in playing)
    log("%s: %s %% (%s) with %d layers (%s), old metric %s" % (part["name"], doc["similarity"], stage, len(playing),
                                                               kinds, doc["note_similarity_old_metric"]))
    return doc


# ---- the earlier match, the design cache

def _previous_doc(job, part):
    slug = sm._safe_name(part["name"])
    for folder in ("serum_prev", "serum"):
        doc = sm.read_json(os.path.join(job, folder, slug + ".json"))
        if isinstance(doc, dict) and doc.get("engine") != "serum_design" and (doc.get("preset") or doc.get("recipe")):
            return doc
    return None


def _keep_previous(job, part):
    """Before the designer's document first replaces the matcher's, the matcher's is copied (never overwritten)."""
    slug = sm._safe_name(part["name"])
    src, dst = os.path.join(job, "serum", slug + ".json"), os.path.join(job, "serum_prev", slug + ".json")
    doc = sm.read_json(src)
    if isinstance(doc, dict) and doc.get("engine") != "serum_design" and not os.path.exists(dst):
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        sm.write_json(dst, doc)


def _previous_layer(doc):
    start = doc.get("preset")
    if not start and doc.get("recipe"):
        start = "recipe:%s:%s" % (doc["recipe"]["genre"], doc["recipe"]["part"])
    return {"kind": "preset", "x": {}, "choices": {"start": start, "overrides": dict(doc.get("overrides") or {}),
                                                   "normalized": dict(doc.get("normalized") or {})}}


def score_previous(host, target, doc, evaluator=None):
    if not doc:
        return None
    ev = evaluator or Evaluator(host, target)
    return ev.evaluate([_previous_layer(doc)])


def with_previous(host, target, result, previous, log=print, evaluator=None):
    if not previous:
        return result
    ev = evaluator or Evaluator(host, target)
    earlier = _previous_layer(previous)
    extra = [layer for layer in result["layers"] if layer["kind"] in ("sub", "top")]
    trials = [[earlier]] + [[earlier, layer] for layer in extra] + ([[earlier] + extra] if len(extra) > 1 else [])
    res = ev.evaluate_many(trials)
    k = int(np.argmin([r["loss"] for r in res]))
    if res[k]["loss"] < result["loss_db"]:
        log("%s: the earlier preset plays the main layer (%s %%)" % (previous.get("part"), res[k]["similarity"]))
        out = _result(ev, trials[k], list(result["history"]), time.time() - result.get("seconds", 0.0),
                      result.get("analysis"))
        out["history"].append(("earlier preset as main layer", out["similarity"]))
        return out
    return result


def _sha1_file(path):
    h = hashlib.sha1()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def design_key(prep, part, previous, evals, patience):
    prev = None
    if previous:
        prev = [previous.get("preset"), previous.get("recipe"), previous.get("overrides"), previous.get("normalized")]
    doc = {"v": VERSION, "role": part.get("role"), "bass": prep["bass"],
           "notes": [[t["notes"], round(t["seconds"], 4), t["context"], t["takes"]] for t in prep["target"]],
           "previous": prev, "evals": evals, "patience": patience, "plateau": PLATEAU_DB}
    text = json.dumps(doc, sort_keys=True, default=list)
    return hashlib.sha1((_sha1_file(prep["path"]) + text).encode("utf-8")).hexdigest()


def cache_read(cache_dir, key):
    doc = sm.read_json(os.path.join(cache_dir, key + ".json")) if cache_dir else None
    return doc if isinstance(doc, dict) and doc.get("layers") else None


def cache_write(cache_dir, key, result):
    if not cache_dir:
        return
    os.makedirs(cache_dir, exist_ok=True)
    doc = {k: result.get(k) for k in ("layers", "history", "analysis", "renders", "seconds", "similarity")}
    doc["spares"] = result.get("spares") or []
    sm.write_json(os.path.join(cache_dir, key + ".json"), doc)


def from_cache(host, target, cached, evaluator=None, note="cached"):
    ev = evaluator or Evaluator(host, target)
    t0 = time.time()
    out = _result(ev, cached["layers"], [tuple(h) for h in cached.get("history") or []] + [(note, None)], t0,
                  cached.get("analysis") or {}, cached.get("spares") or [])
    out["history"][-1] = (note, out["similarity"])
    return out


def _loudness(x):
    try:
        v = rs.lufs(x, SR)
        if v > -120.0:
            return round(float(v), 2), "LUFS"
    except Exception:  # noqa: BLE001 - RMS instead
        pass
    return round(_rms_db(x), 2), "RMS dB"


def compare_wavs(host, job, recipe, plan, part, result, out_dir, bars=FOCUS_BARS, x=None):
    """The stem and the layers on the part's busiest bars, loudness-matched, as A/B WAV files."""
    import soundfile
    x = sm.load_audio(sm.stem_file(job, part["stem"])) if x is None else x
    groups = sm.part_groups(plan, part, recipe)
    blocks = main_blocks(x, groups, recipe, plan)
    last = _bar_at(recipe, plan, max(g["start"] for g in groups)) if groups else 1
    firsts = sorted({_bar_at(recipe, plan, a) for a, _b in blocks}) or list(range(1, last + 1))
    best = None
    for b in firsts:
        t0, t1 = _bar_time(recipe, plan, b), _bar_time(recipe, plan, b + bars)
        inside = [g for g in groups if t0 <= g["start"] < t1]
        if len(inside) < 4:
            continue
        seg = x[int(t0 * SR):int(t1 * SR)]
        score_b = 0.02 * len(inside) + 10.0 * (float(np.sqrt(np.mean(seg * seg))) if len(seg) else 0.0)
        if best is None or score_b > best[0]:
            best = (score_b, b, t0, t1, inside)
    if best is None:
        raise ValueError("no 8 bars of the part hold 4 notes")
    _, b, t0, t1, inside = best
    n = int(round((t1 - t0) * SR))
    original = np.zeros(n)
    seg = x[int(t0 * SR):int(t0 * SR) + n]
    original[:len(seg)] = seg
    notes = [(g["start"] - t0, length, midi, vel) for g in inside for midi, length, vel in g["notes"]]
    serum = np.zeros(n)
    for layer, gain in zip(result["layers"], result["gains_db"]):
        with _sequence(host):
            apply_layer(host, layer)
            y = host.render(notes, t1 - t0)
        serum[:len(y)] += y[:n] * 10 ** (gain / 20.0)
    pump = pump_curve(recipe, part["stem"], t0, n, plan)
    if pump is not None:
        serum = serum * pump
    lo, unit = _loudness(original)
    ls, _ = _loudness(serum)
    if not (math.isfinite(lo) and math.isfinite(ls)):
        raise ValueError("the loudness could not be measured (silence)")
    serum = serum * 10 ** ((lo - ls) / 20.0)
    peak = max(float(np.abs(original).max()), float(np.abs(serum).max()), 1e-9)
    scale = min(1.0, 0.98 / peak)
    original, serum = original * scale, serum * scale
    os.makedirs(out_dir, exist_ok=True)
    slug = sm._safe_name(part["name"])
    paths = {k: os.path.join(out_dir, "%s_%s.wav" % (slug, k)) for k in ("original", "serum", "ab")}
    soundfile.write(paths["original"], original.astype(np.float32), SR, subtype="FLOAT")
    soundfile.write(paths["serum"], serum.astype(np.float32), SR, subtype="FLOAT")
    soundfile.write(paths["ab"], np.concatenate([original, np.zeros(int(0.75 * SR)), serum]).astype(np.float32), SR,
                    subtype="FLOAT")
    return dict(paths, bars=[b, b + bars - 1], seconds=round(t1 - t0, 3),
                loudness={"original": lo, "serum": round(_loudness(serum)[0], 2), "unit": unit})


# ---- parts and jobs

def _slots_doc(out_dir, part):
    doc = sm.read_json(os.path.join(out_dir, sm._safe_name(part["name"]) + ".json"))
    return doc if isinstance(doc, dict) and doc.get("engine") == "serum_design" else None


def initial_part(host, job, recipe, plan, part, out_dir, log=print, units=None, cache_dir=None, previous=None,
                 evals=EVALS, patience=PLATEAU_GENS):
    prep = prepare_part(host, job, recipe, plan, part, log=log)
    if prep is None:
        return None
    units = units or Units(host)
    ev = Evaluator(host, prep["target"])
    cached = cache_read(cache_dir, design_key(prep, part, previous, evals, patience)) if cache_dir else None
    _keep_previous(job, part)
    if cached:
        result = from_cache(host, prep["target"], cached, ev)
        return write_part(host, job, part, prep, result, out_dir, "final", log=log,
                          extras={"cached": True}, slots_doc=_slots_doc(out_dir, part))
    result = initial_design(host, prep["target"], prep["bass"], units, part.get("role", "riff"), ev)
    return write_part(host, job, part, prep, result, out_dir, "initial", log=log)


def design_part(host, job, recipe, plan, part, out_dir, evals=EVALS, log=print, compare_dir=None, audio=None,
                previous=None, reuse=False, pool=None, units=None, cache_dir=None, stage=None, slots_doc=None,
                patience=PLATEAU_GENS):
    prep = prepare_part(host, job, recipe, plan, part, audio, log)
    if prep is None:
        return None
    units = units or Units(host)
    ev = Evaluator(host, prep["target"], pool)
    before = score_previous(host, prep["target"], previous, ev)
    key = design_key(prep, part, previous, evals, patience)
    cached = cache_read(cache_dir, key)
    saved = _slots_doc(out_dir, part) if reuse else None
    if cached:
        result = from_cache(host, prep["target"], cached, ev)
    elif saved:
        layers = [dict(_previous_layer({"preset": layer["preset"]}), kind_as=layer["kind"])
                  for layer in saved.get("layers") or [] if not layer.get("muted") and layer.get("preset")]
        result = from_cache(host, prep["target"], {"layers": layers, "history": []}, ev, "saved layers")
    else:
        result = design(host, prep["target"], part.get("role", "riff"), prep["bass"], evals, log, pool=pool,
                        units=units, stage=stage, patience=patience, evaluator=ev)
        result = with_previous(host, prep["target"], result, previous, log, ev)
        cache_write(cache_dir, key, result)
    _keep_previous(job, part)
    compare = None
    if compare_dir:
        try:
            compare = compare_wavs(host, job, recipe, plan, part, result, compare_dir, x=prep["x"])
        except Exception as e:  # noqa: BLE001 - the comparison files never fail a part
            log("%s: no comparison files (%s)" % (part["name"], sm._err(e)))
    return write_part(host, job, part, prep, result, out_dir, "final", before, previous,
                      slots_doc if slots_doc is not None else _slots_doc(out_dir, part), log, compare,
                      extras={"design_key": key, "cached": bool(cached)})


def _job_setup(job, parts):
    recipe = sm.read_json(os.path.join(job, "recipe.json"))
    if not isinstance(recipe, dict):
        raise RuntimeError("the job has no recipe.json")
    plan = sm.plan_from_recipe(recipe)
    return recipe, plan, sm.job_parts(plan, parts)


def initial_job(job, parts=None, out_dir=None, log=print, host=None, progress=None, on_part=None, cache_dir=None,
                evals=EVALS, patience=PLATEAU_GENS):
    recipe, plan, todo = _job_setup(job, parts)
    out_dir = out_dir or os.path.join(job, "serum")
    host = host or sm.SerumHost()
    units = Units(host)
    units.warm(SLOT_PARAMS)
    docs = []
    for i, part in enumerate(todo):
        if progress:
            progress(i / float(max(1, len(todo))), "%s: its first Serum 2 sound" % part["name"])
        try:
            doc = initial_part(host, job, recipe, plan, part, out_dir, log, units, cache_dir,
                               _previous_doc(job, part), evals, patience)
        except Exception:  # noqa: BLE001 - a part that fails is skipped
            log("%s: first sound failed\n%s" % (part["name"], traceback.format_exc()))
            doc = None
        if doc is not None:
            docs.append(doc)
            if on_part:
                on_part(_part_note(doc))
    if progress:
        progress(1.0, "first sounds ready")
    return docs


def _part_note(doc):
    kinds = [layer["kind"] for layer in doc["layers"] if not layer["muted"]]
    return {"part": doc["part"], "similarity": doc["similarity"], "preset_name": doc["preset_name"],
            "stage": doc["stage"], "category": "layers: " + ", ".join(kinds)}


def design_job(job, parts=None, out_dir=None, evals=EVALS, log=print, compare_dir=None, host=None, progress=None,
               on_part=None, reuse=False, workers=None, cache_dir=None, pool=None, patience=PLATEAU_GENS,
               busy_file=None):
    recipe, plan, todo = _job_setup(job, parts)
    out_dir = out_dir or os.path.join(job, "serum")
    host = host or sm.SerumHost()
    units = Units(host)
    units.warm(SLOT_PARAMS)
    own_pool = None
    if pool is None and not reuse and sm.pool_size(workers) > 1:
        cache_folder = os.path.dirname(os.path.abspath(cache_dir)) if cache_dir else os.path.join(sm.user_folder(), "cache")
        busy = busy_file or os.path.join(cache_folder, sm.FL_BUSY_FILE)
        try:
            own_pool = RenderPool(workers, host.path, busy, log=log)
        except Exception as e:  # noqa: BLE001 - rendering here instead
            log("no render pool (%s): rendering here, one at a time" % sm._err(e))
        if own_pool is not None:
            try:
                own_pool.ready()
                pool = own_pool
            except Exception as e:  # noqa: BLE001
                log("the render pool did not start (%s): rendering here, one at a time" % sm._err(e))
                own_pool.close()
                own_pool = None
    fractions = [0.0] * len(todo)
    lock = threading.Lock()

    def report(i, frac, stage_text):
        with lock:
            fractions[i] = frac
            if progress:
                progress(min(0.99, sum(fractions) / max(1, len(fractions))), stage_text)

    results = [None] * len(todo)
    threaded = pool is not None and len(todo) >= 2
    call_host = MainThreadHost(host) if threaded else host

    def run(i, part):
        report(i, 0.0, "%s: designing its Serum 2 layers" % part["name"])
        try:
            doc = design_part(call_host, job, recipe, plan, part, out_dir, evals, log, compare_dir, None,
                              _previous_doc(job, part), reuse, pool, units, cache_dir,
                              lambda s, f, i=i: report(i, f, "%s: %s" % (todo[i]["name"], s)), None, patience)
            results[i] = _part_note(doc) if doc else None
        except Exception:  # noqa: BLE001 - one part's failure never stops the others
            log("%s: design failed\n%s" % (part["name"], traceback.format_exc()))
            results[i] = {"part": part["name"], "error": "the design failed (see the log)"}
        if on_part and results[i]:
            on_part(results[i])
        report(i, 1.0, "%s: done" % part["name"])

    try:
        if threaded:
            threads = [threading.Thread(target=run, args=(i, p), daemon=True) for i, p in enumerate(todo)]
            for t in threads:
                t.start()
            call_host.serve(lambda: not any(t.is_alive() for t in threads))
        else:
            for i, p in enumerate(todo):
                run(i, p)
    finally:
        if own_pool is not None:
            own_pool.close()
    if progress:
        progress(1.0, "done")
    return [r for r in results if r is not None]


def main(argv=None):
    ap = argparse.ArgumentParser(prog="serum_design.py")
    ap.add_argument("job")
    ap.add_argument("--parts")
    ap.add_argument("--evals", type=int, default=EVALS)
    ap.add_argument("--out")
    ap.add_argument("--compare-dir")
    ap.add_argument("--fit-levels", action="store_true")
    ap.add_argument("--reuse", action="store_true")
    ap.add_argument("--workers", type=int)
    ap.add_argument("--cache")
    ap.add_argument("--initial", action="store_true")
    a = ap.parse_args(argv)
    parts = a.parts.split(",") if a.parts else None
    out_dir = a.out or os.path.join(a.job, "serum")
    cache = a.cache or os.path.join(sm.user_folder(), "cache", "serum_design")
    err = lambda s: print(s, file=sys.stderr)  # noqa: E731
    if a.fit_levels:
        host = sm.SerumHost()
        rows = []
        for name in sorted(os.listdir(out_dir)) if os.path.isdir(out_dir) else []:
            doc = sm.read_json(os.path.join(out_dir, name))
            if name.endswith(".json") and isinstance(doc, dict) and doc.get("engine") == "serum_design":
                fit_levels(host, doc, os.path.join(out_dir, name), err)
                rows.append({"part": doc["part"], "levels_db": [layer["level_db"] for layer in doc["layers"]]})
        print(json.dumps(rows, indent=2, allow_nan=False))
        return 0
    if a.initial:
        docs = initial_job(a.job, parts, out_dir, err, cache_dir=cache, evals=a.evals)
        print(json.dumps([{"part": d["part"], "similarity": d["similarity"], "stage": d["stage"]} for d in docs],
                         indent=2, allow_nan=False))
        return 0
    notes = design_job(a.job, parts, out_dir, a.evals, err, a.compare_dir, reuse=a.reuse, workers=a.workers,
                       cache_dir=cache)
    rows = []
    for n in notes:
        doc = sm.read_json(os.path.join(out_dir, sm._safe_name(n["part"]) + ".json")) or {}
        rows.append({"part": n["part"], "similarity": n.get("similarity"), "error": n.get("error"),
                     "stem_consistency": doc.get("stem_consistency"),
                     "note_similarity_old_metric": doc.get("note_similarity_old_metric"),
                     "seconds": doc.get("seconds"), "cached": doc.get("cached"),
                     "layers": [layer["kind"] for layer in doc.get("layers") or [] if not layer["muted"]]})
    print(json.dumps(rows, indent=2, allow_nan=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
