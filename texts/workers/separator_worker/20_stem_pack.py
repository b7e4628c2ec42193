# --- stem packs: the producer's own stems instead of a separation -------------

PACK_WORDS = [
    (["kick", "kik", "bassdrum", "bass drum", "bd"], "drum", "kick"),
    (["clap", "claps", "snap"], "drum", "clap"),
    (["snare", "snr", "rim", "sd"], "drum", "snare"),
    (["openhat", "open hat", "open_hat", "ohh", "oh"], "drum", "oh"),
    (["hihat", "hi-hat", "hi hat", "hats", "hat", "hh", "closed hat", "chh"], "drum", "hh"),
    (["ride"], "drum", "ride"),
    (["crash", "cymbal", "splash", "china"], "drum", "crash"),
    (["tom", "toms"], "drum", "toms"),
    (["perc", "percussion", "conga", "bongo", "shaker", "tamb", "tambourine", "cowbell", "clave", "block"],
     "drum", "perc"),
    (["drum", "beat", "break", "loop", "kit"], "drums", "drums"),
    (["808", "sub", "bass", "reese"], "bass", "bass"),
    (["vox", "vocal", "voc", "acapella", "acappella", "adlib", "ad-lib", "chop", "voice", "sing"],
     "vocals", "vocals"),
    (["fx", "riser", "impact", "sweep", "uplifter", "downlifter", "noise", "whoosh", "transition", "atmos"],
     "fx", "fx"),
    (["pad", "string", "choir"], "melodic", "pad"),
    (["chord", "stab"], "melodic", "stab"),
    (["arp"], "melodic", "arp"),
    (["pluck", "bell", "riff", "guitar", "gtr"], "melodic", "pluck"),
    (["key", "keys", "keyboard", "piano", "rhodes", "organ"], "melodic", "keys"),
    (["lead", "hook", "melody", "synth", "saw", "brass", "flute"], "melodic", "lead"),
]
PACK_SKIP = ["master", "mixdown", "full mix", "fullmix", "reference", "instrumental", "preview"]
BACKING_WORDS = {"backing", "bvs", "bv", "harmony", "harmonies", "double", "doubles", "adlib", "adlibs",
                 "ad-lib", "ad-libs", "chop", "chops", "background", "bgv", "bgvs"}
RESERVED_STEMS = {"drums", "bass", "mix", "fx", "vocals", "vocals_lead", "vocals_backing", "instrumental"}
PACK_AUDIO_EXTS = (".wav", ".mp3", ".flac", ".aif", ".aiff", ".ogg")
PACK_PEAK = 0.98

_TEMPO_RE = re.compile(r"(?<!\d)(\d{2,3}(?:\.\d+)?)\s*[_ \-]?bpm", re.IGNORECASE)
_KEY_RE = re.compile(r"(?:^|(?<=[ _\-(\[]))([A-G])([#b]?)\s*[_ ]?((?i:major|maj|minor|min|m))(?=$|[ _\-)\].])")


def _clean_word(w):
    return w.strip("_").replace(" ", "")


def _base_no_ext(path):
    return os.path.splitext(os.path.basename(path))[0]


def _pack_tokens(name):
    toks = [t for t in re.split(r"[^a-z0-9#]+", name.lower()) if t]
    return [t if t.isdigit() else t.rstrip("0123456789") for t in toks]


def pack_part(file_name):
    """(kind, part) by the file's name, ("skip", "mix") for a full mix, or None."""
    toks = [t for t in _pack_tokens(_base_no_ext(file_name)) if t]
    joined = "".join(toks)
    if any(_clean_word(w) in joined for w in PACK_SKIP):
        return ("skip", "mix")
    for words, kind, part in PACK_WORDS:
        for w in words:
            w = _clean_word(w)
            if w in toks or (len(w) >= 4 and w in joined):
                return (kind, part)
    return None


def classify_pack_audio(x, sr):
    """(kind, part) by the sound of a file whose name says nothing."""
    x = mono(x)
    if not len(x) or not np.any(x):
        return ("skip", "silent")
    n = len(x) // 512
    frames = x[:max(1, n) * 512].reshape(max(1, n), -1) if n else x[None, :]
    e = np.sqrt(np.mean(frames.astype(np.float64) ** 2, axis=1))
    loud = e > 0.1 * e.max()
    sustained = float(np.mean(loud))
    rises = (e[1:] - e[:-1]) > 0.5 * e[1:] if len(e) > 1 else np.zeros(0, bool)
    rise_share = float(np.mean(rises)) if len(rises) else 0.0
    head = x[:int(30 * sr)].astype(np.float64)
    power = np.abs(np.fft.rfft(head)) ** 2
    freqs = np.fft.rfftfreq(len(head), 1.0 / sr)
    total = float(power.sum())
    centroid = float((freqs * power).sum() / total) if total > 0 else 0.0
    low = float(power[freqs < 250.0].sum() / total) if total > 0 else 0.0
    if rise_share > 0.08 and sustained < 0.6:
        return ("drum", "kick") if centroid < 300.0 else ("drum", "perc")
    if low > 0.6:
        return ("bass", "bass")
    return ("melodic", "pad") if sustained > 0.7 else ("melodic", "lead")


def stem_name(path):
    """A melodic file's stem name, or None when its name gives none usable."""
    s = _base_no_ext(path).lower()
    s = re.sub(r"^[\d\s._\-]+", "", s)
    s = re.sub(r"[\(\[]?\s*\d{2,3}\s*bpm\s*[\)\]]?", "", s)
    s = re.sub(r"[^a-z0-9]+", "_", s).strip("_")[:24]
    if not s or s[0].isdigit() or s in RESERVED_STEMS:
        return None
    return s


def vocal_role(file_name):
    toks = [t.rstrip("0123456789") for t in re.split(r"[^a-z0-9\-]+", _base_no_ext(file_name).lower()) if t]
    return "backing" if any(t in BACKING_WORDS for t in toks) else "lead"


def pack_tempo_key(names):
    """(bpm, key text) from the pack's path and file names; the first match wins for each."""
    bpm = key = None
    for name in names:
        if bpm is None:
            for m in _TEMPO_RE.finditer(name):
                v = float(m.group(1))
                if 60 <= v <= 220:
                    bpm = v
                    break
        if key is None:
            m = _KEY_RE.search(name)
            if m:
                mode = " major" if m.group(3).lower().startswith("maj") else " minor"
                key = m.group(1) + m.group(2) + mode
        if bpm is not None and key is not None:
            break
    return bpm, key


def safe_zip_target(entry_name, folder):
    """Where a zip entry lands inside folder, or None for one that would climb out.

    Names are split on both separators, drive letters and roots are dropped, and an
    entry that names a parent folder is skipped, so every platform skips the same ones.
    """
    parts = re.split(r"[\\/]+", entry_name)
    if parts and re.fullmatch(r"[A-Za-z]:", parts[0] or ""):
        parts = parts[1:]
    parts = [p for p in parts if p not in ("", ".")]
    if not parts or any(p == ".." for p in parts) or any(":" in p for p in parts):
        return None
    target = os.path.realpath(os.path.join(folder, *parts))
    base = os.path.realpath(folder)
    if os.path.commonpath([base, target]) != base or target == base:
        return None
    return target


def _is_audio_name(name):
    return name.lower().endswith(PACK_AUDIO_EXTS)


def pack_files(path, job):
    """The pack's audio files, sorted; a .zip is unpacked into <job>\\pack first."""
    if path.lower().endswith(".zip") and os.path.isfile(path):
        import zipfile
        dest = os.path.join(job, "pack")
        os.makedirs(dest, exist_ok=True)
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                name = info.filename
                norm = name.replace("\\", "/")
                if info.is_dir() or norm.endswith("/") or not _is_audio_name(name):
                    continue
                if norm.startswith("__MACOSX/") or "/__MACOSX/" in norm:
                    continue
                target = safe_zip_target(name, dest)
                if target is None:
                    continue
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with z.open(info) as src, open(target, "wb") as out:
                    shutil.copyfileobj(src, out)
        root = dest
    elif os.path.isdir(path):
        root = path
    else:
        raise RuntimeError("the stem pack is not a folder or .zip: %s" % path)
    found = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for f in files:
            if not f.startswith(".") and _is_audio_name(f):
                found.append(os.path.join(folder, f))
    if not found:
        raise RuntimeError("no audio files (WAV, MP3, FLAC, AIFF, OGG) in the stem pack %s" % path)
    return sorted(found)


def _unique(name, taken):
    if name not in taken:
        return name
    i = 2
    while "%s_%d" % (name, i) in taken:
        i += 1
    return "%s_%d" % (name, i)


def load_stem_pack(pack, job, status=None):
    """(stems {name: wav}, drum parts {part: wav}, mix.wav, pack information) of a stem pack."""
    if status:
        status.update(stage="reading the stem pack", progress=0.02)
    pack = norm_path(pack)
    files = pack_files(pack, job)
    bpm, key = pack_tempo_key([pack] + [os.path.basename(f) for f in files])
    rows, audio, sr = [], {}, None
    for i, f in enumerate(files):
        data, rate = read_audio(f)
        if sr is None:
            sr = rate
        elif rate != sr:
            data = resample_linear(data, rate, sr)
        data = stereo(data)
        got, by = pack_part(f), "name"
        if got is None:
            got, by = classify_pack_audio(data, sr), "sound"
        wav = f
        if not f.lower().endswith(".wav"):
            wav = os.path.join(job, "originals", _base_no_ext(f) + ".wav")
            write_wav(wav, data, sr)
        rows.append({"file": os.path.basename(f), "kind": got[0], "name": got[1], "by": by, "wav": wav,
                     "stem": None})
        if got[0] != "skip":
            audio[i] = data
    length = max((len(a) for a in audio.values()), default=0)
    groups = {}
    for i, row in enumerate(rows):
        if i not in audio:
            continue
        kind, part = row["kind"], row["name"]
        if kind == "melodic":
            key_ = ("melodic", stem_name(files[i]) or part, i)
        elif kind == "vocals":
            key_ = ("vocals", vocal_role(files[i]), 0)
        else:
            key_ = (kind, part, 0)
        groups.setdefault(key_, []).append(i)
    if not groups:
        raise RuntimeError("the stem pack has no parts (only full mixes or silent files)")
    mix = np.zeros((length, 2), np.float32)
    drum_sum = None
    vocals = {}
    stems, drums, drum_loop = {}, {}, None
    stems_dir, drums_dir = os.path.join(job, "stems"), os.path.join(job, "drums")
    for gk in sorted(groups):
        kind, name, _ = gk
        x = np.zeros((length, 2), np.float32)
        for i in groups[gk]:
            x += pad_to(audio[i], length)
        mix += x
        if kind in ("drum", "drums"):
            drum_sum = x.copy() if drum_sum is None else drum_sum + x
            if kind == "drum":
                target, label = os.path.join(drums_dir, name + ".wav"), name
                drums[name] = target
            else:
                target = drum_loop = os.path.join(job, "drum_loop.wav")
                label = "drum loop"
            write_wav(target, x, sr)
        elif kind == "vocals":
            vocals[name] = x
            label = "vocals"
        else:
            label = _unique(name, stems) if kind == "melodic" else name
            stems[label] = os.path.join(stems_dir, label + ".wav")
            write_wav(stems[label], x, sr)
        for i in groups[gk]:
            rows[i]["stem"] = label
    vocal_parts = None
    if vocals:
        stems["vocals"] = os.path.join(stems_dir, "vocals.wav")
        write_wav(stems["vocals"], sum(vocals.values()), sr)
        if "lead" in vocals and "backing" in vocals:
            vocal_parts = {}
            for role in ("lead", "backing"):
                stems["vocals_" + role] = vocal_parts["vocals_" + role] = \
                    os.path.join(stems_dir, "vocals_%s.wav" % role)
                write_wav(stems["vocals_" + role], vocals[role], sr)
            for row in rows:
                if row["kind"] == "vocals":
                    row["stem"] = "vocals_" + vocal_role(row["file"])
    if drum_sum is not None:
        stems["drums"] = os.path.join(stems_dir, "drums.wav")
        write_wav(stems["drums"], drum_sum, sr)
    peak = float(np.max(np.abs(mix))) if mix.size else 0.0
    mix_path = os.path.join(job, "mix.wav")
    write_wav(mix_path, mix / max(1.0, peak / PACK_PEAK), sr)
    info = {"files": rows, "bpm": bpm, "key": key, "path": pack, "drum_loop": drum_loop,
            "vocal_parts": vocal_parts}
    if status:
        names = sorted(set(stems) | set(drums))
        status.update(stage="stem pack: %d files -> %s" % (len(rows), ", ".join(names)), progress=0.05,
                      pack=info)
    return stems, drums, mix_path, info


def merge_loop_parts(parts, split, drums_folder):
    """Adds the loop split's parts the pack has no file of; the pack's own file always wins."""
    parts = dict(parts)
    added = []
    for part in sorted(split):
        if part in parts or not os.path.exists(split[part]):
            continue
        target = os.path.join(drums_folder, part + ".wav")
        os.makedirs(drums_folder, exist_ok=True)
        shutil.move(split[part], target)
        parts[part] = target
        added.append(part)
    return parts, added
