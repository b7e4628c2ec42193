# --- the reference analysis of a song --------------------------------------------

def _optional(status, fields, name, fn, *args, **kwargs):
    """Runs an optional step: its failure leaves "<name>_error" and the job goes on."""
    try:
        return fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - optional steps never fail the job
        traceback.print_exc()
        fields[name + "_error"] = err_text(e)
        status.update(force=True, **{name + "_error": fields[name + "_error"]})
        return None


def _ra():
    import reference_analysis
    return reference_analysis


def _link_or_copy(src, dst):
    if os.path.exists(dst):
        return
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    try:
        os.link(src, dst)
    except OSError:
        shutil.copy2(src, dst)


def reuse_job(src, out):
    """Links (else copies) an earlier job's audio, beats and notes into out; existing files kept."""
    for name in ("mix.wav", "instrumental.wav", "beats.json", "transcription.json"):
        if os.path.exists(os.path.join(src, name)):
            _link_or_copy(os.path.join(src, name), os.path.join(out, name))
    for sub in ("stems", "drums"):
        for folder, _, files in os.walk(os.path.join(src, sub)):
            for f in files:
                if f.lower().endswith(".wav"):
                    rel = os.path.relpath(os.path.join(folder, f), src)
                    _link_or_copy(os.path.join(src, rel), os.path.join(out, rel))
    old = {}
    if os.path.exists(os.path.join(src, "recipe.json")):
        old = (read_json(os.path.join(src, "recipe.json")).get("source") or {})
    return old


def _wavs(folder):
    if not os.path.isdir(folder):
        return {}
    return {os.path.splitext(f)[0]: os.path.join(folder, f) for f in sorted(os.listdir(folder))
            if f.lower().endswith(".wav") and not f.lower().endswith(".tmp.wav")}


def write_instrumental(stems, out):
    parts = [n for n in stems if n not in ("vocals", "vocals_lead", "vocals_backing", "mix")
             and not n.startswith("vocals")]
    total, sr = None, None
    for n in parts:
        a, r = read_audio(stems[n])
        a = stereo(a)
        if sr is None:
            sr = r
        elif r != sr:
            a = resample_linear(a, r, sr)
        total = a if total is None else pad_to(total, max(len(total), len(a))) + pad_to(a, max(len(total), len(a)))
    if total is None:
        return None
    path = os.path.join(out, "instrumental.wav")
    write_wav(path, total, sr)
    return path


def stem_levels(stems, clean):
    ra = _ra()
    levels = {}
    for n, p in stems.items():
        if not is_transcribed(n):
            continue
        a, r = read_audio(p)
        x = mono(a)
        levels[n] = float(ra.playing_level_db(x, r)) if n in clean else rms_db(x)
    return levels


def loud_of(levels):
    if not levels:
        return []
    top = max(levels.values())
    return sorted(n for n, v in levels.items() if v >= top - LOUD_WITHIN_DB)


def backing_part(notes, grid):
    """The backing vocals as a part when they sing a tune: None for shouts and ad-libs."""
    if not notes or len(notes) < BACKING_MIN_NOTES or not grid:
        return None
    hist = np.zeros(12)
    for n in notes:
        hist[int(n["midi"]) % 12] += max(0.0, float(n["end"]) - float(n["start"]))
    if hist.sum() <= 0:
        return None
    p = hist[hist > 0] / hist.sum()
    entropy = float(-(p * np.log2(p)).sum())
    if entropy > BACKING_MAX_ENTROPY:
        return None
    bpm = float(grid.get("bpm") or 120.0)
    off = float(grid.get("offset_seconds") or 0.0)
    beat = 60.0 / bpm
    q = []
    for n in notes:
        b0 = round((float(n["start"]) - off) / beat * 4) / 4
        b1 = max(b0 + 0.25, round((float(n["end"]) - off) / beat * 4) / 4)
        if b0 < 0:
            continue
        bar = int(b0 // 4) + 1
        q.append({"bar": bar, "step": int(round((b0 % 4) * 4)) + 1, "start_beat": b0, "length_beats": b1 - b0,
                  "midi": int(n["midi"]), "name": _ra().midi_name(int(n["midi"]) - 12)
                  if hasattr(_ra(), "midi_name") else None, "velocity": n.get("velocity", 0.8)})
    return {"source": "MIDI transcriber (karaoke backing vocals)", "notes": q,
            "pitch_entropy_bits": round(entropy, 2)}


def drum_midi_notes(recipe):
    notes = []
    for part, entry in (recipe.get("drums") or {}).items():
        pitch = GM_DRUMS.get(part, GM_OTHER)
        for bar, row in enumerate(entry.get("bars") or []):
            for step, ch in enumerate(row if isinstance(row, str) else []):
                if ch in ("x", "o"):
                    notes.append({"start_beat": (bar * 16 + step) / 4.0, "length_beats": 0.25, "midi": pitch,
                                  "velocity": 100 if ch == "x" else 70})
    return notes


def write_midi(recipe, out):
    """MIDI files of the bass, every melodic part, the backing vocals and the drums."""
    ra = _ra()
    bpm = float((recipe.get("grid") or {}).get("bpm") or 120.0)
    tracks = {}
    if recipe.get("bass") and recipe["bass"].get("notes"):
        tracks["bass"] = recipe["bass"]["notes"]
    for name, part in (recipe.get("melodic") or {}).items():
        if part and part.get("notes"):
            tracks[name] = part["notes"]
    if recipe.get("vocals_backing") and recipe["vocals_backing"].get("notes"):
        tracks["vocals_backing"] = recipe["vocals_backing"]["notes"]
    drums = drum_midi_notes(recipe)
    if drums:
        tracks["drums"] = drums
    paths = {}
    for name, notes in tracks.items():
        paths[name] = os.path.join(out, "midi", name + ".mid")
        os.makedirs(os.path.dirname(paths[name]), exist_ok=True)
        with open(paths[name], "wb") as f:
            f.write(ra.midi_bytes(notes, bpm, name=name))
    return paths


def run_transcriber(python, wanted, out, status):
    cmd = [python, "-E", "-s", os.path.join(BIN, "separator_worker.py"), "transcribe",
           "--out", os.path.join(out, "transcription.json")]
    for n, p in sorted(wanted.items()):
        cmd += ["--stem", "%s=%s" % (n, p)]
    proc = subprocess.run(cmd, cwd=ROOT, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          **hidden_child_flags())
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr[-600:] or "exit code %d" % proc.returncode)
    return read_json(os.path.join(out, "transcription.json"))


def reference(args, status):
    """The reference analysis: stems, beats, notes and the recipe of one song or stem pack."""
    out = norm_path(args.out)
    os.makedirs(out, exist_ok=True)
    fields = {}
    stems, drum_parts, clean, pack, stem_model = {}, {}, set(), None, None
    mix_path = os.path.join(out, "mix.wav")
    bpm = args.bpm
    if args.reuse:
        old = reuse_job(norm_path(args.reuse), out)
        stems, drum_parts = _wavs(os.path.join(out, "stems")), _wavs(os.path.join(out, "drums"))
        stem_model = old.get("stem_model")
        clean = set(old.get("clean_stems") or [])
    elif args.stem_pack:
        stems, drum_parts, mix_path, pack = load_stem_pack(args.input, out, status)
        stem_model = "stem pack"
        if bpm is None and pack.get("bpm"):
            bpm = pack["bpm"]
        if args.drums and pack.get("drum_loop"):
            def split_loop():
                split = split_drums(pack["drum_loop"], os.path.join(out, "_loop_drums"), status)
                return merge_loop_parts(drum_parts, split, os.path.join(out, "drums"))
            got = _optional(status, fields, "drumsep", split_loop)
            if got:
                drum_parts, pack["drum_loop_split"] = got
        added = set(pack.get("drum_loop_split") or [])
        clean = {n for n in stems if n != "drums"} | {p for p in drum_parts if p not in added}
        write_instrumental(stems, out)
    else:
        try:
            data, sr = read_audio(args.input)
            write_wav(mix_path, data, sr)
        except Exception as e:  # noqa: BLE001 - the separation reports a real read failure
            print("mix.wav not written: %s" % e, flush=True)
    seconds = None
    if os.path.exists(mix_path):
        import soundfile as sf
        seconds = sf.info(mix_path).duration
    if not args.reuse and not args.stem_pack and args.stems != "none":
        stems, stem_model = separate_stems(args.input, out, args.stems, status, args.engine, seconds)
        if args.drums and "drums" in stems:
            drum_parts = _optional(status, fields, "drumsep", split_drums, stems["drums"],
                                   os.path.join(out, "drums"), status) or {}
        write_instrumental(stems, out)
    vocal_parts = (pack or {}).get("vocal_parts")
    karaoke_model = dereverb_model = None
    extra_seconds = {"karaoke": None, "dereverb": None}
    t0 = time.monotonic()
    if args.karaoke and "vocals" in stems and not vocal_parts and not args.reuse \
            and os.path.exists(os.path.join(AS_MODELS, KARAOKE_MODEL)):
        vocal_parts = _optional(status, fields, "karaoke", karaoke_split, stems["vocals"],
                                os.path.join(out, "stems"), status, seconds or 0)
        if vocal_parts:
            stems.update(vocal_parts)
            karaoke_model = KARAOKE_MODEL
        extra_seconds["karaoke"] = round(time.monotonic() - t0, 1)
    levels = _optional(status, fields, "levels", stem_levels, stems, clean) or {}
    loud = loud_of(levels)
    dry, dropped = {}, {}
    if args.dereverb and not args.reuse and os.path.exists(os.path.join(AS_MODELS, DEREVERB_MODEL)):
        names = [n for n in DEREVERB_STEMS if n in loud]
        if names:
            t0 = time.monotonic()
            got = _optional(status, fields, "dereverb", dereverb, stems, names, os.path.join(out, "stems"),
                            status, seconds or 0)
            if got:
                dry, dropped = got
                dereverb_model = DEREVERB_MODEL
                if dropped:
                    fields["dereverb_dropped"] = dropped
            extra_seconds["dereverb"] = round(time.monotonic() - t0, 1)
    beats = None
    beats_path = os.path.join(out, "beats.json")
    if args.reuse and os.path.exists(beats_path):
        beats = read_json(beats_path)
    elif os.path.exists(mix_path):
        status.update(stage="finding the beats and downbeats (beat_this)", progress=0.65)
        beats = _optional(status, fields, "beats", track_beats, mix_path, beats_path)
    transcriptions = None
    tr_path = os.path.join(out, "transcription.json")
    if args.reuse and os.path.exists(tr_path):
        transcriptions = read_json(tr_path)
    elif args.transcriber:
        status.update(stage="transcribing the notes (basic-pitch)", progress=0.7)
        wanted = {n: dry.get(n, stems[n]) for n in loud}
        if "vocals" in loud and "vocals_backing" in stems:
            wanted["vocals_backing"] = stems["vocals_backing"]
        if not wanted:
            wanted = {"other": args.input}
        transcriptions = _optional(status, fields, "transcriber", run_transcriber, args.transcriber, wanted,
                                   out, status)
    status.update(stage="analysing (tempo, key, grid, drums, bass, spectrum, sections)", progress=0.85)
    recipe, hits = analyse_job(stems, drum_parts, mix_path, transcriptions, bpm, beats, clean, args.input)
    if pack:
        recipe["pack"] = pack
        if pack.get("key"):
            recipe.setdefault("key", {})["named"] = pack["key"]
    recipe["source"] = {"file": args.input, "stems": sorted(stems), "drum_parts": sorted(drum_parts),
                        "from": "stems" if stems else "mix", "stem_model": stem_model,
                        "transcriber": "basic-pitch" if transcriptions is not None else None,
                        "beats": "beat_this" if beats else None, "vocal_parts": vocal_parts,
                        "karaoke_model": karaoke_model, "dry_stems": sorted(dry), "dereverb_model": dereverb_model,
                        "transcribed_dry": sorted(n for n in dry if n in loud), "clean_stems": sorted(clean),
                        "extra_seconds": extra_seconds}
    vb = backing_part((transcriptions or {}).get("vocals_backing"), recipe.get("grid"))
    if vb:
        recipe["vocals_backing"] = vb
    midi = _optional(status, fields, "midi", write_midi, recipe, out) or {}
    recipe["midi"] = midi
    picks = None
    if drum_parts and args.sample_folders:
        status.update(stage="finding your closest drum samples", progress=0.95)
        picks = _optional(status, fields, "sample_match", drum_samples, recipe, drum_parts, args.sample_folders,
                          out, status)
        if picks is not None:
            recipe["drum_picks"] = picks
    if hits and drum_parts:
        status.update(stage="cutting the song's own one-shots", progress=0.97)
        _optional(status, fields, "one_shot", one_shots, recipe, drum_parts, hits, picks, out)
    status.update(stage="measuring the space (reverb, delay, width)", progress=0.98)
    _optional(status, fields, "space", space_step, recipe, stems, drum_parts, dry)
    lead = stems.get("vocals_lead") or (stems.get("vocals") if "vocals_backing" not in stems else None)
    if lead:
        status.update(stage="measuring the vocals for their mix", progress=0.983)
        vm = _optional(status, fields, "vocal_mix", measure_vocal_mix, _ra(), out, recipe, lead)
        if vm:
            recipe["vocal_mix"] = vm
            write_json_replace(os.path.join(out, VOCAL_MIX_FILE), vm, indent=1)
    if args.genre:
        status.update(stage="recognising the genre (LAION CLAP music)", progress=0.985)
        genre = _optional(status, fields, "genre", recognise_genre, recipe, mix_path, args.genres, args.input)
        if genre:
            recipe["genre"] = genre
    recipe.update(fields)
    recipe_path = os.path.join(out, "recipe.json")
    write_json_replace(recipe_path, recipe, indent=1)
    result = {"recipe": recipe_path, "midi": midi, "stems": stems, "drum_parts": drum_parts,
              "stem_model": stem_model, "vocal_parts": vocal_parts, "dry_stems": dry}
    if beats:
        result["beats"] = beats_path
    if picks is not None:
        result["drum_picks"] = os.path.join(out, "drum_picks.json")
    if recipe.get("genre"):
        result["genre"] = recipe["genre"]
    result.update(fields)
    return result


def analyse_job(stems, drum_parts, mix_path, transcriptions, bpm, beats, clean, inp):
    """Every stem (or the input as "mix") read as mono at one rate, then the analysis."""
    ra = _ra()
    audio, sr = {}, None
    for n, p in sorted(stems.items()):
        if n in ("vocals_lead", "vocals_backing"):
            continue
        a, r = read_audio(p)
        if sr is None:
            sr = r
        audio[n] = mono(a) if r == sr else mono(resample_linear(a, r, sr))
    if not audio:
        a, sr = read_audio(mix_path if os.path.exists(mix_path) else inp)
        audio["mix"] = mono(a)
    drums = {}
    for p, path in sorted(drum_parts.items()):
        a, r = read_audio(path)
        drums[p] = mono(a) if r == sr else mono(resample_linear(a, r, sr))
    mix = None
    if os.path.exists(mix_path):
        a, r = read_audio(mix_path)
        mix = mono(a) if r == sr else None
    hits = {}
    recipe = ra.analyse(audio, sr, mix=mix, drum_parts=drums or None, transcriptions=transcriptions, bpm=bpm,
                        beats=beats, hits_out=hits, clean=clean)
    return recipe, hits


def _mono_at(path, sr):
    a, r = read_audio(path)
    return mono(a) if r == sr else mono(resample_linear(a, r, sr))


def one_shots(recipe, drum_parts, hits, picks, out):
    """hits\<part>.wav cut from the song's kit, and the library pick layered under unpitched parts."""
    ra = _ra()
    sr = read_audio(next(iter(drum_parts.values())))[1]
    audio = {p: _mono_at(w, sr) for p, w in drum_parts.items()}
    for part, (wave, info) in ra.drum_one_shots(recipe, audio, sr, hits).items():
        entry = dict(info, file=os.path.join(out, "hits", part + ".wav"))
        write_wav(entry["file"], wave, sr, subtype="PCM_24")
        pick = (picks or {}).get(part)
        if pick and not recipe["drums"][part].get("notes"):
            lib = _mono_at(pick["path"], sr)
            layered = ra.layer_one_shot(wave, lib, sr)
            if layered is not None:
                entry["layer"] = os.path.join(out, "hits", part + ".layer.wav")
                write_wav(entry["layer"], layered, sr, subtype="PCM_24")
        recipe["drums"][part]["one_shot"] = entry


def space_step(recipe, stems, drum_parts, dry):
    """The space of every stem and kit part, read one at a time; per section for the tonal stems."""
    ra = _ra()
    sr = read_audio(next(iter(stems.values())))[1]
    bpm = float(recipe["grid"]["bpm"])
    loaders = {n: (lambda p=p: stereo(read_audio(p)[0])) for n, p in list(stems.items()) + list(drum_parts.items())}
    dry_loaders = {n: (lambda p=p: stereo(read_audio(p)[0])) for n, p in dry.items()}
    space = ra.space_profile(loaders, sr, bpm, dry_loaders)
    secs = recipe.get("sections") or []
    if secs:
        g = recipe["grid"]
        grid = ra.Grid(bpm, float(g.get("offset_seconds") or 0.0), float(recipe.get("duration_seconds") or 0.0))
        quiet = set(recipe.get("quiet") or [])
        space["sections"] = {n: ra.section_space(stereo(read_audio(p)[0]), sr, secs, grid,
                                                 stereo(read_audio(dry[n])[0]) if n in dry else None)
                             for n, p in stems.items() if n != "drums" and n not in quiet and is_transcribed(n)}
    recipe["space"] = space


def drum_samples(recipe, drum_parts, folders, out, status):
    import sample_match
    audio, sr = {}, None
    for p, path in drum_parts.items():
        a, r = read_audio(path)
        if sr is None:
            sr = r
        audio[p] = mono(a) if r == sr else mono(resample_linear(a, r, sr))
    picks = sample_match.match_drums(recipe, audio, [norm_path(f) for f in folders],
                                     os.path.join(CACHE, "sample_features.json"), sr,
                                     progress=lambda n: status.update(stage="measured %d samples" % n))
    write_json_replace(os.path.join(out, "drum_picks.json"), picks, indent=1)
    return picks


def recognise_genre(recipe, mix_path, genres_file, song):
    import genre_detect
    t0 = time.monotonic()
    a, sr = read_audio(mix_path)
    known = genre_detect.read_known(genres_file, genre_detect.user_genres_dir(os.path.dirname(ROOT)))
    bpm = (recipe.get("tempo") or {}).get("bpm")
    device = "cuda" if cuda_ok() else "cpu"
    res = genre_detect.classify(mono(a), sr, known, bpm, device, MODELS)
    lufs = None
    try:
        lufs = round(float(recipe.get("loudness", {}).get("integrated_lufs")), 1)
    except (TypeError, ValueError, AttributeError):
        lufs = None
    learned = genre_detect.learn(res, recipe, os.path.basename(song or ""),
                                 genre_detect.user_genres_dir(os.path.dirname(ROOT)), known, lufs)
    return {"top": res["top"], "matched": res["matched"], "model": res["model"], "lufs": lufs,
            "learned": learned, "seconds": round(time.monotonic() - t0, 1)}
