"""PlivetFL drum sample matching: the user's one-shots that sound most like the song's own hits.

Imported by the separator worker during a reference analysis; also a command line:
    sample_match.py recipe.json cache.json folder [folder ...]
"""

import json
import math
import os
import re
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

TYPE_WORDS = {
    "kick": ["kick", "kik", "kck", "bassdrum", "bd"],
    "snare": ["snare", "snr", "sd", "rimshot"],
    "clap": ["clap", "clp", "snap"],
    "hh": ["hihat", "hi-hat", "hat", "hats", "hh", "chh", "ohh", "closedhat", "openhat"],
    "ride": ["ride"],
    "crash": ["crash", "cymbal", "cym", "splash", "china"],
    "toms": ["tom", "toms", "floortom"],
    "808": ["808", "808s"],
}
PART_TYPES = {"kick": {"kick": 1.0}, "snare": {"snare": 1.0, "clap": 0.85}, "toms": {"toms": 1.0},
              "hh": {"hh": 1.0}, "ride": {"ride": 1.0, "crash": 0.7}, "crash": {"crash": 1.0, "ride": 0.7},
              "clap": {"clap": 1.0, "snare": 0.85}, "808": {"808": 1.0, "toms": 0.8, "kick": 0.7}}
MAX_SECONDS = {"808": 4.0, "kick": 2.0, "snare": 2.0, "clap": 2.0, "toms": 2.0, "hh": 2.0, "ride": 6.0,
               "crash": 8.0}
SKIP_WORDS = ["loop", "loops", "fill", "fills", "break", "breaks", "groove", "grooves", "bpm", "reverse",
              "reversed", "construction"]
LOW_TOM_HZ = 100.0
OPEN_HAT_WORDS = ["open", "ohh", "oh", "openhat", "openhihat", "opn"]
CLOSED_HAT_WORDS = ["closed", "chh", "ch", "closedhat", "closedhihat", "cls", "pedal"]
OPEN_HAT_DECAY_MS = 180.0
WRONG_HAT_STYLE = 0.35
CACHE_VERSION = 1
MAX_FILES = 200000
PITCHED = ("kick", "toms", "808")
MISSING_CLICK_DB = -60.0


def _ra():
    import reference_analysis
    return reference_analysis


def _tokens(text):
    return [t for t in re.split(r"[^a-z0-9]+", text.lower()) if t]


def word_at(word, text):
    """Where word occurs in text, or -1: short words as whole words, longer ones also inside."""
    low = text.lower()
    if len(word) <= 3:
        for m in re.finditer(r"[a-z0-9]+", low):
            if m.group(0) == word:
                return m.start()
        return -1
    if word in _tokens(low):
        return low.find(word)
    letters = re.sub(r"[^a-z]", "", low)
    w = re.sub(r"[^a-z0-9]", "", word)
    if w and w in letters:
        return max(0, low.find(w[:3]))
    return -1


def _has_any(text, words):
    return any(word_at(w, text) >= 0 for w in words)


_TEMPO_TOKEN = re.compile(r"(?<!\d)\d{2,3}\s*bpm", re.IGNORECASE)
_TEMPO_START = re.compile(r"^(\d{2,3})[ _\-]")


def _says_tempo(text):
    if _TEMPO_TOKEN.search(text):
        return True
    m = _TEMPO_START.match(text)
    return bool(m) and 60 <= int(m.group(1)) <= 200


def _texts(path, folders=3):
    name = os.path.splitext(os.path.basename(path))[0]
    out, folder = [name], os.path.dirname(path)
    for _ in range(folders):
        base = os.path.basename(folder)
        if not base:
            break
        out.append(base)
        folder = os.path.dirname(folder)
    return out


def sample_type(path):
    """The one-shot type of a sample file by its name and folders, or None."""
    texts = _texts(path)
    if any(_has_any(t, SKIP_WORDS) for t in texts) or any(_says_tempo(t) for t in texts[:2]):
        return None
    for text in texts:
        found = {}
        for typ, words in TYPE_WORDS.items():
            at = [word_at(w, text) for w in words]
            at = [a for a in at if a >= 0]
            if at:
                found[typ] = min(at)
        if not found:
            continue
        if "808" in found and len(found) > 1 and not _has_any(text, ["bass", "sub", "808bass"]):
            del found["808"]
        return min(found, key=lambda t: (found[t], t))
    return None


def _hit_seconds(typ):
    return _ra().HIT_SECONDS.get(typ, 0.5)


def sample_features(path, typ):
    """The hit features of a one-shot, or None when it is longer than its type allows."""
    import soundfile as sf
    info = sf.info(path)
    if info.duration > MAX_SECONDS.get(typ, 2.0):
        return None, info.duration
    length = _hit_seconds(typ)
    data, sr = sf.read(path, frames=int((length + 0.2) * info.samplerate), dtype="float32", always_2d=True)
    x = data.mean(axis=1)
    if not len(x) or not np.any(x):
        return None, info.duration
    peak = float(np.max(np.abs(x)))
    first = int(np.argmax(np.abs(x) >= peak * 10 ** (-40 / 20.0)))
    start = max(0, first - int(0.001 * sr))
    n = int(round(length * sr))
    cut = np.zeros(n, np.float32)
    seg = x[start:start + n]
    cut[:len(seg)] = seg
    return _ra().hit_features([cut], sr, typ), info.duration


def load_cache(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            doc = json.load(f)
        if doc.get("version") == CACHE_VERSION and isinstance(doc.get("files"), dict):
            return doc
    except (OSError, ValueError):
        pass
    return {"version": CACHE_VERSION, "files": {}}


def save_cache(path, doc):
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(doc, f)
    os.replace(path + ".tmp", path)


def index_samples(folders, types, cache_path, max_files=MAX_FILES, progress=None):
    """[{path, type, features, seconds}] of every typed .wav under the folders, cached by mtime and size."""
    cache = load_cache(cache_path)
    files = cache["files"]
    out, measured, changed = [], 0, False
    for root in folders:
        for folder, dirs, names in os.walk(root):
            dirs.sort()
            for name in sorted(names):
                if not name.lower().endswith(".wav"):
                    continue
                path = os.path.join(folder, name)
                typ = sample_type(path)
                if typ not in types:
                    continue
                if len(out) >= max_files:
                    break
                key = os.path.normcase(os.path.normpath(os.path.abspath(path)))
                try:
                    st = os.stat(path)
                except OSError:
                    continue
                row = files.get(key)
                if not row or row.get("mtime") != int(st.st_mtime) or row.get("size") != st.st_size \
                        or row.get("type") != typ:
                    row = {"mtime": int(st.st_mtime), "size": st.st_size, "type": typ}
                    try:
                        row["features"], row["seconds"] = sample_features(path, typ)
                    except Exception as e:  # noqa: BLE001 - an unreadable file is cached with its error
                        row.update(features=None, seconds=None, error=str(e)[:80])
                    files[key] = row
                    measured += 1
                    changed = True
                    if progress and measured % 200 == 0:
                        progress(measured)
                    if measured % 1000 == 0:
                        save_cache(cache_path, cache)
                out.append({"path": path, "type": typ, "features": row.get("features"),
                            "seconds": row.get("seconds")})
    if changed:
        save_cache(cache_path, cache)
    return out


def _log2_ratio(a, b, floor):
    return abs(math.log2(max(float(a), floor) / max(float(b), floor)))


def feature_score(ref, smp, part):
    """(score 0..1, pitch shift in semitones) of a sample's features against the song's hit."""
    d, shift = 0.0, 0.0
    fr, fs = ref.get("fundamental_hz"), smp.get("fundamental_hz")
    if fr and fs:
        st = 12 * math.log2(float(fr) / float(fs))
        if part in PITCHED:
            shift = max(-7.0, min(7.0, round(st, 1)))
            d += abs(st - shift) / 2 + 0.06 * abs(shift)
        else:
            shift = max(-3.0, min(3.0, round(st, 1)))
            d += abs(st - shift) / 4 + 0.08 * abs(shift)
    elif fr or fs:
        d += 0.5
    sd = min(float(smp.get("decay_ms") or 0.0), float(ref.get("length_ms") or 1e9))
    d += _log2_ratio(sd, ref.get("decay_ms") or 0.0, 5.0)
    d += _log2_ratio(smp.get("centroid_hz") or 0.0, ref.get("centroid_hz") or 0.0, 20.0)
    cr = ref.get("click_db")
    cs = smp.get("click_db")
    cr = MISSING_CLICK_DB if cr is None else float(cr)
    cs = MISSING_CLICK_DB if cs is None else float(cs)
    d += abs(cr - cs) / (20.0 if part in PITCHED else 12.0)
    d += 0.3 * abs(math.log2((float(smp.get("attack_ms") or 0) + 1) / (float(ref.get("attack_ms") or 0) + 1)))
    if part == "kick":
        d += abs(float(smp.get("pitch_drop_st") or 0) - float(ref.get("pitch_drop_st") or 0)) / 18.0
    return math.exp(-d / 1.5), round(shift, 1)


def hat_style(path, features=None):
    for text in _texts(path, 2):
        if _has_any(text, OPEN_HAT_WORDS):
            return "open"
        if _has_any(text, CLOSED_HAT_WORDS):
            return "closed"
    decay = (features or {}).get("decay_ms")
    if decay is None:
        return "unknown"
    return "open" if float(decay) > OPEN_HAT_DECAY_MS else "closed"


def pattern_hat_style(entry):
    """What a hat pattern needs: "open" for sparse offbeat hits, else "closed"."""
    per_bar, offbeat, total = [], 0, 0
    for row in entry.get("bars") or []:
        steps = [i for i, c in enumerate(row) if c in ("x", "o")] if isinstance(row, str) else []
        if steps:
            per_bar.append(len(steps))
            offbeat += sum(1 for s in steps if s % 4 == 2)
            total += len(steps)
    if not per_bar:
        return None
    density = float(np.median(per_bar))
    return "open" if density <= 4 and offbeat / total >= 0.75 else "closed"


def part_types(part):
    return PART_TYPES.get(part, {part: 1.0})


def best_samples(index, part, ref, need_style=None, top=3):
    """The top samples for a part: (rank group, score, path) order, hats of the needed style first."""
    factors = part_types(part)
    rows = []
    for s in index:
        if s["type"] not in factors or not s.get("features"):
            continue
        score, shift = feature_score(ref, s["features"], part)
        score *= factors[s["type"]]
        group = 0
        style = None
        if part == "hh" and need_style:
            style = hat_style(s["path"], s["features"])
            if style == need_style:
                group = 0
            elif style == "unknown":
                group = 1
            else:
                group, score = 2, score * WRONG_HAT_STYLE
        rows.append((group, -score, s["path"], shift, s, style))
    rows.sort(key=lambda r: (r[0], r[1], r[2]))
    return [{"path": r[2], "type": r[4]["type"], "score": -r[1], "pitch_shift_st": r[3],
             "features": r[4]["features"], "hat": r[5]} for r in rows[:top]]


def _hits_from_grid(entry, grid):
    bar_s = float(grid.get("bar_seconds") or 2.0)
    off = float(grid.get("offset_seconds") or 0.0)
    hits = []
    for b, row in enumerate(entry.get("bars") or []):
        for s, c in enumerate(row if isinstance(row, str) else []):
            if c in ("x", "o"):
                hits.append((off + b * bar_s + s * bar_s / 16.0, 1.0 if c == "x" else 0.6))
    return hits


def match_drums(recipe, drum_audio, folders, cache_path, rate, max_files=MAX_FILES, top=3, progress=None):
    """DrumPicks: per recipe drum part the closest sample, its pitch shift and two alternatives."""
    wanted = {}
    for part, entry in (recipe.get("drums") or {}).items():
        ref = entry.get("reference_hit")
        if not ref and drum_audio and drum_audio.get(entry.get("audio_part", part)) is not None:
            got = _ra().reference_hit(drum_audio[entry.get("audio_part", part)], rate,
                                      _hits_from_grid(entry, recipe.get("grid") or {}), part)
            ref = got["features"] if got else None
        if not ref:
            continue
        as_part = part
        if part == "toms" and (entry.get("sound") == "808" or (ref.get("fundamental_hz") or 1e9) < LOW_TOM_HZ):
            as_part = "808"
        wanted[part] = (as_part, ref, entry)
    if not wanted:
        return {}
    types = set()
    for as_part, _, _ in wanted.values():
        types.update(part_types(as_part))
    index = index_samples(folders, types, cache_path, max_files, progress)
    picks = {}
    for part, (as_part, ref, entry) in sorted(wanted.items()):
        need = pattern_hat_style(entry) if as_part == "hh" else None
        best = best_samples(index, as_part, ref, need, top)
        if not best:
            continue
        first = best[0]
        pick = {"path": first["path"], "type": first["type"], "score": round(first["score"], 3),
                "pitch_shift_st": first["pitch_shift_st"], "features": first["features"], "reference": ref,
                "alternatives": [{"path": b["path"], "score": round(b["score"], 3),
                                  "pitch_shift_st": b["pitch_shift_st"]} for b in best[1:]]}
        if as_part == "hh":
            pick["hat"] = first["hat"]
            if need:
                pick["hat_style"] = need
        if as_part != part:
            pick["matched_as"] = as_part
        picks[part] = pick
    return picks


def main(argv):
    if len(argv) < 3:
        sys.stdout.write("usage: sample_match.py recipe.json cache.json folder [folder ...]\n")
        return 2
    with open(argv[0], "r", encoding="utf-8") as f:
        recipe = json.load(f)
    picks = match_drums(recipe, None, argv[2:], argv[1], 44100,
                        progress=lambda n: sys.stderr.write("measured %d samples\n" % n))
    for p in picks.values():
        p.pop("reference", None)
    print(json.dumps(picks, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
