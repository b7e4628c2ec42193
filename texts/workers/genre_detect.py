"""PlivetFL genre recognition: the song's genre, zero-shot, with the LAION CLAP music model.

Audio windows of the song are compared with one text prompt per genre, over the user's
known genres plus a vocabulary of others; a confident unknown genre becomes a learned
genre file, and later songs of a learned genre refine it.
"""

import datetime
import hashlib
import json
import math
import os
import re
import shutil

import numpy as np

RATE = 48000
WINDOW_S = 10.0
MAX_WINDOWS = 8
SILENT_DBFS = -50.0
SCALE = 100.0
TEMPO_MISS = 0.4
TEMPO_SLACK = 3.0
MATCH_MIN = 0.2
MATCH_SHARE = 0.5
NEW_MIN = 0.4
NEW_MARGIN = 1.4
TOP_N = 5
MATCH_MARGIN = 1.3
SURE_MIN = 0.5
MODEL_NAME = "laion-clap-music"
MODEL_FOLDER = "genre-clap"
CHECKPOINT = "music_audioset_epoch_15_esc_90.14.pt"
CONFIG_FILES = ["config.json", "preprocessor_config.json", "tokenizer.json", "tokenizer_config.json", "vocab.json",
                "merges.txt", "special_tokens_map.json"]
TOKENIZER_FILES = CONFIG_FILES[2:]
MODEL_BYTES = 2352471003

# Download places and pins: written by the build; an empty pin refuses the download.
CHECKPOINT_REPO = "@PLIVETFL_GENRE_CHECKPOINT_REPO@"
CHECKPOINT_REVISION = "@PLIVETFL_GENRE_CHECKPOINT_REVISION@"
CHECKPOINT_SHA256 = "@PLIVETFL_GENRE_CHECKPOINT_SHA256@"
CONFIG_REPO = "@PLIVETFL_GENRE_CONFIG_REPO@"
CONFIG_REVISION = "@PLIVETFL_GENRE_CONFIG_REVISION@"

OTHER_GENRES = [
    "rock", "indie rock", "punk rock", "heavy metal", "metalcore", "nu metal", "grunge", "pop punk", "emo", "jazz",
    "smooth jazz", "blues", "soul", "funk", "disco", "nu disco", "gospel", "classical", "orchestral", "film score",
    "country", "folk", "acoustic singer-songwriter", "reggae", "dub", "ska", "salsa", "bachata", "cumbia",
    "merengue", "bossa nova", "samba", "flamenco", "k-pop", "j-pop", "city pop", "latin pop", "indie pop",
    "dream pop", "shoegaze", "electropop", "ambient", "downtempo", "trip hop", "chillout", "idm", "breakbeat",
    "big beat", "grime", "electro", "progressive house", "bass house", "future house", "tropical house",
    "afro house", "gqom", "minimal techno", "acid house", "hard techno", "industrial", "ebm", "darkwave",
    "hardcore techno", "gabber", "frenchcore", "happy hardcore", "moombahton", "midtempo bass", "glitch hop",
    "vaporwave", "chiptune", "cloud rap", "rage rap", "plugg", "jazz rap", "g-funk", "crunk", "eurodance",
    "italo disco", "witch house", "neo soul", "lounge", "bollywood", "arabic pop", "kizomba", "zouk", "baile",
    "sertanejo", "schlager", "polka"]

KEY_RENAMES = [("text_branch", "text_model"), ("audio_branch", "audio_model.audio_encoder"),
               ("attn", "attention.self"), ("self.proj", "output.dense"), ("attention.self_mask", "attn_mask"),
               ("mlp.fc1", "intermediate.dense"), ("mlp.fc2", "output.dense"), ("norm1", "layernorm_before"),
               ("norm2", "layernorm_after"), ("bn0", "batch_norm")]


def pin(value):
    """A build setting, empty while the build wrote none."""
    return "" if not value or value.startswith("@") else value


def slug(text):
    s = re.sub(r"[^a-z0-9]+", "_", str(text).lower()).strip("_")[:40]
    return s or "genre"


def title(name):
    return " ".join(w if any(c.isupper() for c in w) else w[:1].upper() + w[1:] for w in name.split(" "))


# --- known genres and labels ---------------------------------------------------------

def user_genres_dir(home):
    return os.path.join(home, "genres")


def read_known(genre_list_file, user_dir):
    """{id: genre} from the bridge's genre list, each user genre file replacing its id."""
    known = {}
    if genre_list_file and os.path.exists(genre_list_file):
        with open(genre_list_file, "r", encoding="utf-8") as f:
            doc = json.load(f)
        for gid, g in (doc.get("genres") or {}).items():
            known[gid] = dict(g, builtin=not g.get("learned"))
    if user_dir and os.path.isdir(user_dir):
        for name in sorted(os.listdir(user_dir)):
            if not name.endswith(".json"):
                continue
            try:
                with open(os.path.join(user_dir, name), "r", encoding="utf-8") as f:
                    doc = json.load(f)
                if doc.get("format") != "plivetfl-genre":
                    continue
                gid = doc.get("id") or name[:-5]
                tempo = doc.get("tempo") or {}
                known[gid] = {"name": doc.get("name") or gid,
                              "prompts": (doc.get("detect") or {}).get("prompts") or [doc.get("name") or gid],
                              "tempo": [tempo.get("min"), tempo.get("max")] if tempo else [],
                              "serum_recipe": doc.get("serum_recipe"), "family": doc.get("family"),
                              "aliases": doc.get("aliases") or [], "learned": bool(doc.get("learned")),
                              "builtin": known.get(gid, {}).get("builtin", False) and not doc.get("learned")}
            except (OSError, ValueError, AttributeError):
                continue  # a broken user genre file is skipped
    return known


def labels(known):
    """[(prompt, genre id or None, name)]: each known genre's prompts, then the unclaimed vocabulary."""
    out, taken = [], set()
    for gid, g in known.items():
        for p in g.get("prompts") or [g.get("name") or gid]:
            s = slug(p)
            if s not in taken:
                taken.add(s)
                out.append((p, gid, g.get("name") or gid))
        for claim in [g.get("name") or gid] + list(g.get("aliases") or []):
            taken.add(slug(claim))
    for name in OTHER_GENRES:
        s = slug(name)
        if s not in taken:
            taken.add(s)
            out.append((name, None, title(name)))
    return out


# --- audio windows and the model ------------------------------------------------------

def windows(x, sr):
    from scipy.signal import resample_poly
    x = np.asarray(x, np.float64)
    if sr != RATE:
        g = math.gcd(int(sr), RATE)
        x = resample_poly(x, RATE // g, int(sr) // g)
    n = int(WINDOW_S * RATE)
    if len(x) <= n:
        return [x.astype(np.float32)] if len(x) and _dbfs(x) > SILENT_DBFS else []
    first, last = 0.1 * len(x), 0.9 * len(x) - n
    starts = [int(first)] if last <= first else \
        [int(v) for v in np.linspace(first, last, MAX_WINDOWS)]
    out = []
    for a in starts:
        w = x[a:a + n]
        if _dbfs(w) > SILENT_DBFS:
            out.append(w.astype(np.float32))
    return out


def _dbfs(x):
    r = math.sqrt(float(np.mean(np.asarray(x, np.float64) ** 2))) if len(x) else 0.0
    return 20 * math.log10(r) if r > 0 else -200.0


def model_ready(models):
    return os.path.exists(os.path.join(models, MODEL_FOLDER, "model.safetensors"))


def embeddings(folder, wins, prompts, device="cpu"):
    """(audio embeddings, text embeddings), both normalised."""
    import torch
    from transformers import ClapModel, ClapProcessor
    model = ClapModel.from_pretrained(folder).to(device).eval()
    proc = ClapProcessor.from_pretrained(folder)
    with torch.no_grad():
        t = proc(text=["%s music" % p for p in prompts], return_tensors="pt", padding=True)
        te = model.get_text_features(**{k: v.to(device) for k, v in t.items()})
        a = proc(audios=[w for w in wins], sampling_rate=RATE, return_tensors="pt")
        ae = model.get_audio_features(**{k: v.to(device) for k, v in a.items()})
    te = torch.nn.functional.normalize(te, dim=-1).cpu().numpy()
    ae = torch.nn.functional.normalize(ae, dim=-1).cpu().numpy()
    return ae, te


def probabilities(audio_emb, text_emb):
    """softmax(100 x audio . text) per window, averaged over the windows."""
    logits = SCALE * np.asarray(audio_emb) @ np.asarray(text_emb).T
    logits -= logits.max(axis=1, keepdims=True)
    p = np.exp(logits)
    p /= p.sum(axis=1, keepdims=True)
    return p.mean(axis=0)


def tempo_fits(tempo, bpm):
    if not bpm or not tempo or len(tempo) < 2 or tempo[0] is None or tempo[1] is None:
        return True
    lo, hi = float(tempo[0]) - TEMPO_SLACK, float(tempo[1]) + TEMPO_SLACK
    return any(lo <= b <= hi for b in (bpm, bpm / 2.0, bpm * 2.0))


def score(probs, labs, known, bpm):
    """Ranked [{name, confidence, id or label}]: a known genre counts its best prompt, not the sum."""
    best = {}
    for p, (prompt, gid, name) in zip(probs, labs):
        key = ("id", gid) if gid else ("label", prompt)
        if key not in best or p > best[key][0]:
            best[key] = (float(p), name)
    scored = {}
    for key, (p, name) in best.items():
        if key[0] == "id" and not tempo_fits(known.get(key[1], {}).get("tempo"), bpm):
            p *= TEMPO_MISS
        scored[key] = (p, name)
    total = sum(p for p, _ in scored.values()) or 1.0
    ranked = sorted(scored.items(), key=lambda kv: -kv[1][0])
    out = []
    for (kind, value), (p, name) in ranked:
        out.append({"name": name, "confidence": p / total, kind: value})
    return out


def decide(ranked):
    """(matched known id or None, new vocabulary label or None)."""
    if not ranked:
        return None, None
    top = ranked[0]["confidence"]
    second = ranked[1]["confidence"] if len(ranked) > 1 else 0.0
    if top < MATCH_MARGIN * second and top < SURE_MIN:
        return None, None
    for r in ranked[:TOP_N]:
        if "id" in r and r["confidence"] >= MATCH_MIN and r["confidence"] >= MATCH_SHARE * top:
            return r["id"], None
    first = ranked[0]
    if "label" in first and top >= NEW_MIN and top >= NEW_MARGIN * second:
        return None, first["label"]
    return None, None


def classify(x, sr, known, bpm, device, models):
    wins = windows(x, sr)
    if not wins:
        raise ValueError("the song is silent")
    labs = labels(known)
    ae, te = embeddings(os.path.join(models, MODEL_FOLDER), wins, [p for p, _, _ in labs], device)
    ranked = score(probabilities(ae, te), labs, known, bpm)
    matched, new = decide(ranked)
    top = [dict(r, confidence=round(r["confidence"], 3)) for r in ranked[:TOP_N]]
    return {"top": top, "matched": matched, "new_label": new, "model": MODEL_NAME}


# --- the checkpoint download and conversion -------------------------------------------------

def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def load_checkpoint(path, digest):
    """The checkpoint's tensors; checked against its pin and read without running any of its code."""
    import torch
    if not digest:
        raise RuntimeError("the genre model has no pinned digest in this build: the download is refused")
    got = sha256_of(path)
    if got != digest.lower():
        raise RuntimeError("the genre model download has the wrong checksum (%s)" % got)
    state = torch.load(path, map_location="cpu", weights_only=True)
    if isinstance(state, dict) and isinstance(state.get("state_dict"), dict):
        state = state["state_dict"]
    return state


def convert_key(key):
    if key.startswith("module."):
        key = key[len("module."):]
    for a, b in KEY_RENAMES:
        key = key.replace(a, b)
    key = re.sub(r"sequential\.(\d+)\.", lambda m: "layers.%d.linear." % (int(m.group(1)) // 3), key)
    key = re.sub(r"_projection\.(\d+)\.",
                 lambda m: "_projection.linear1." if m.group(1) == "0" else "_projection.linear2.", key)
    return key


def convert_state(state):
    """LAION's checkpoint keys in transformers' ClapModel layout; each qkv split into thirds."""
    out = {}
    for k, v in state.items():
        nk = convert_key(k)
        if "qkv" in nk:
            q, kk, vv = v.chunk(3, dim=0)
            for part, t in (("query", q), ("key", kk), ("value", vv)):
                out[nk.replace("qkv", part)] = t
        else:
            out[nk] = v
    return out


def build_model(config_folder, state):
    from transformers import ClapConfig, ClapModel
    model = ClapModel(ClapConfig.from_pretrained(config_folder))
    missing, _ = model.load_state_dict(state, strict=False)
    missing = [m for m in missing if "token_type_ids" not in m]
    if missing:
        raise RuntimeError("the CLAP checkpoint does not fit the model: %s" % missing[:5])
    return model


def prefetch(models):
    """Downloads, checks and converts the CLAP checkpoint once into <models>\\genre-clap."""
    if model_ready(models):
        return
    from huggingface_hub import hf_hub_download
    repo, rev, digest = pin(CHECKPOINT_REPO), pin(CHECKPOINT_REVISION), pin(CHECKPOINT_SHA256)
    crepo, crev = pin(CONFIG_REPO), pin(CONFIG_REVISION)
    if not (repo and rev and digest and crepo and crev):
        raise RuntimeError("the genre model's download place is not configured in this build")
    target = os.path.join(models, MODEL_FOLDER)
    down, tmp = target + ".download", target + ".tmp"
    os.makedirs(down, exist_ok=True)
    for name in CONFIG_FILES:
        hf_hub_download(crepo, name, revision=crev, local_dir=down)
    ckpt = hf_hub_download(repo, CHECKPOINT, revision=rev, local_dir=down)
    model = build_model(down, convert_state(load_checkpoint(ckpt, digest)))
    shutil.rmtree(tmp, ignore_errors=True)
    model.save_pretrained(tmp)
    for name in TOKENIZER_FILES + ["preprocessor_config.json"]:
        shutil.copy2(os.path.join(down, name), os.path.join(tmp, name))
    shutil.rmtree(target, ignore_errors=True)
    os.replace(tmp, target)
    shutil.rmtree(down, ignore_errors=True)


# --- learning a genre ----------------------------------------------------------------

def _first_pattern(recipe, part):
    e = (recipe.get("drums") or {}).get(part) or {}
    for row in e.get("bars") or []:
        if isinstance(row, str) and any(c in "xo" for c in row):
            return row.replace("o", "x")[:32]
    return None


def measure(recipe, lufs):
    tempo = recipe.get("tempo") or {}
    groove = recipe.get("groove") or {}
    key = recipe.get("key") or {}
    m = {"bpm": tempo.get("bpm"), "lufs": lufs,
         "swing": groove.get("swing_16_pct") if groove.get("swing_16_pct") is not None else groove.get("swing_8_pct"),
         "feel": groove.get("feel"), "meter": (recipe.get("meter") or {}).get("time_signature"),
         "mode": key.get("mode"), "key": key.get("name"), "patterns": {}}
    for part, label in (("kick", "kick"), ("snare", "snare"), ("hh", "hat"), ("ride", "ride")):
        p = _first_pattern(recipe, part)
        if p:
            m["patterns"][label] = p
    sn = m["patterns"].get("snare")
    m["half_time"] = 1.0 if sn and len(sn) >= 16 and sn[8] == "x" and sn[4] != "x" and sn[12] != "x" else 0.0
    bass = recipe.get("bass") or {}
    notes = bass.get("notes") or []
    if notes:
        hz = [440.0 * 2 ** ((n["midi"] - 69) / 12.0) for n in notes if n.get("midi") is not None]
        m["bass_low_hz"], m["bass_high_hz"] = (round(min(hz), 1), round(max(hz), 1)) if hz else (None, None)
        m["glide"] = sum(1 for n in notes if n.get("glide_ms")) / float(len(notes))
    m["roles"] = sorted({p.get("role") for p in (recipe.get("melodic") or {}).values() if p and p.get("role")})
    widths = []
    for s in ("other", "piano", "guitar"):
        w = (((recipe.get("space") or {}).get("parts") or {}).get(s) or {}).get("width")
        if isinstance(w, (int, float)):
            widths.append(float(w))
    m["width"] = sum(widths) / len(widths) if widths else None
    return m


def _mean(old, n, new):
    if new is None:
        return old
    return new if old is None or n <= 0 else (old * n + new) / (n + 1)


def _count(d, v):
    if v:
        d[str(v)] = d.get(str(v), 0) + 1


def _top(d, n):
    return [k for k, _ in sorted(d.items(), key=lambda kv: (-kv[1], kv[0]))[:n]]


def learned_genre(doc, label, song, m, nearest, nearest_recipe, today):
    """The learned genre document with this song's measurements folded in."""
    gid = slug(label)
    learned = (doc or {}).get("learned") or {}
    songs = list(learned.get("from") or [])
    if song in songs:
        return None
    st = dict(learned.get("stats") or {})
    n = int(learned.get("songs") or 0)
    for k in ("bpm", "swing", "lufs", "width", "glide", "half_time"):
        st[k] = _mean(st.get(k), n, m.get(k))
    for k, v in (("bass_low_hz", m.get("bass_low_hz")), ("bpm_min", m.get("bpm"))):
        if v is not None:
            st[k] = v if st.get(k) is None else min(st[k], v)
    for k, v in (("bass_high_hz", m.get("bass_high_hz")), ("bpm_max", m.get("bpm"))):
        if v is not None:
            st[k] = v if st.get(k) is None else max(st[k], v)
    for k, v in (("modes", m.get("mode")), ("keys", m.get("key")), ("meters", m.get("meter"))):
        st[k] = dict(st.get(k) or {})
        _count(st[k], v)
    st["roles"] = dict(st.get("roles") or {})
    for r in m.get("roles") or []:
        _count(st["roles"], r)
    st["patterns"] = {p: dict(c) for p, c in (st.get("patterns") or {}).items()}
    for p, steps in (m.get("patterns") or {}).items():
        st["patterns"].setdefault(p, {})
        _count(st["patterns"][p], steps)
    songs.append(song)
    n += 1
    bpm = m.get("bpm") or st.get("bpm") or 120.0
    lufs_mean = st.get("lufs")
    low, high = st.get("bass_low_hz") or 40, st.get("bass_high_hz") or 160
    width = st.get("width")
    stereo = "not measured" if width is None else ("narrow (mostly mono)" if width < 0.05 else
                                                   "normal" if width < 0.2 else "wide")
    names = ", ".join(songs[-3:])
    return {
        "format": "plivetfl-genre", "schema": 1, "id": gid, "name": title(label), "family": "Learned",
        "aliases": [], "detect": {"prompts": [label]},
        "learned": {"from": songs, "songs": n, "label": label, "model": MODEL_NAME,
                    "created": learned.get("created") or today, "updated": today, "stats": st},
        "description": "Learned from %d song(s) (%s); the numbers are what PlivetFL measured." % (n, names),
        "tempo": {"min": int(math.floor(min(st.get("bpm_min") or bpm, bpm) - 2)),
                  "max": int(math.ceil(max(st.get("bpm_max") or bpm, bpm) + 2)),
                  "typical": round(st.get("bpm") or bpm, 1)},
        "feel": {"meter": (_top(st["meters"], 1) or ["4/4"])[0],
                 "swing_16_pct": round(st["swing"], 1) if st.get("swing") is not None else 50,
                 "half_time": (st.get("half_time") or 0) >= 0.5, "notes": ""},
        "key": {"modes": _top(st["modes"], 3), "common": _top(st["keys"], 3)},
        "drums": dict({"steps": 16, "notes": ""},
                      **{p: (_top(c, 1) or [None])[0] for p, c in st["patterns"].items()}),
        "bass": {"style": "glides between notes" if (st.get("glide") or 0) >= 0.08 else "measured from the bass stem",
                 "register_hz": [low, high], "glide": round(st.get("glide") or 0.0, 3), "sub": low < 60},
        "synths": {"roles": _top(st["roles"], 4), "notes": ""},
        "serum_recipe": (doc or {}).get("serum_recipe") or nearest_recipe or "pop_edm",
        "nearest": nearest,
        "mix": {"lufs": [round(lufs_mean - 2.5), round(lufs_mean + 2.5)] if lufs_mean is not None else [-11, -6],
                "sidechain_db": None, "stereo": stereo, "low_mono_hz": 120},
        "arrangement": {},
        "rules": {"core": {"bass.register": {"low_hz": max(25, low), "high_hz": max(low + 40, high),
                                             "floor_hz": max(20, low - 5)},
                           "mix.loudness": {"min_lufs": round((lufs_mean if lufs_mean is not None else -8.5) - 2.5),
                                            "max_lufs": min(-3, round((lufs_mean if lufs_mean is not None else -8.5)
                                                                      + 2.5))}}},
        "note": "Learned from %s. Edit this file to correct it; later songs of this genre refine it." % ", ".join(songs),
    }


def learn(result, recipe, song, user_dir, known, lufs):
    """{id, name, new, songs, path} when a genre was learned or refined, else None."""
    label = result.get("new_label")
    if label:
        gid = slug(label)
        if known.get(gid, {}).get("builtin"):
            return None
        new = True
    elif result.get("matched") and known.get(result["matched"], {}).get("learned"):
        gid = result["matched"]
        label = None
        new = False
    else:
        return None
    path = os.path.join(user_dir, gid + ".json")
    doc = None
    if os.path.exists(path):
        try:
            with open(path, "r", encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError):
            doc = None
    label = label or ((doc or {}).get("learned") or {}).get("label") or known[gid].get("name")
    bpm = (recipe.get("tempo") or {}).get("bpm")
    nearest = next((r["id"] for r in result.get("top") or [] if r.get("id") and known.get(r["id"], {}).get("builtin")),
                   None)
    if nearest is None and bpm:
        nearest = next((g for g, k in known.items() if k.get("builtin") and k.get("tempo")
                        and k["tempo"][0] <= bpm <= k["tempo"][1]), None)
    today = datetime.date.today().isoformat()
    out = learned_genre(doc, label, song, measure(recipe, lufs), nearest,
                        known.get(nearest, {}).get("serum_recipe") if nearest else None, today)
    if out is None:
        return None
    os.makedirs(user_dir, exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1, ensure_ascii=False)
        f.write("\n")
    os.replace(path + ".tmp", path)
    return {"id": gid, "name": out["name"], "new": new and doc is None, "songs": out["learned"]["songs"],
            "path": path}
