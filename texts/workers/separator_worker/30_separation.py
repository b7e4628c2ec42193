# --- separation, drum split, karaoke, de-reverb, beats and notes ----------------

def _torch():
    import torch
    return torch


def cuda_ok():
    try:
        return bool(_torch().cuda.is_available())
    except Exception:  # noqa: BLE001 - no torch, no CUDA
        return False


def _empty_gpu_cache():
    try:
        _torch().cuda.empty_cache()
    except Exception:  # noqa: BLE001 - nothing to free
        pass


def _importable(name):
    import importlib.util
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


def stem_engine(engine="auto"):
    """"roformer" when asked, or under auto when its checkpoint, package and CUDA are there; else Demucs."""
    if engine in ("roformer", "demucs"):
        return engine
    if os.path.exists(os.path.join(AS_MODELS, ROFORMER_MODEL)) and _importable("audio_separator") and cuda_ok():
        return "roformer"
    return "demucs"


def _as_separate(model_file, inputs, wanted, out_dir, extra=False, status=None, expected_s=None,
                 lo=None, hi=None):
    """Runs one audio-separator model over each input; {input: {name: (audio, rate)}}."""
    from audio_separator.separator import Separator
    tmp = tempfile.mkdtemp(prefix="plivetfl-as-", dir=out_dir if os.path.isdir(out_dir) else None)
    stop = ticker(status, lo, hi, expected_s) if status and expected_s and lo is not None else None
    try:
        kwargs = {"model_file_dir": AS_MODELS, "output_dir": tmp, "output_format": "WAV",
                  "normalization_threshold": 1.0}
        if extra:
            kwargs["mdxc_params"] = {"segment_size": 256, "overlap": EXTRA_OVERLAP, "batch_size": 1,
                                     "override_model_segment_size": False, "pitch_shift": 0}
        sep = Separator(**kwargs)
        sep.load_model(model_filename=model_file)
        results = {}
        for src in inputs:
            data, sr = read_audio(src)
            peak = float(np.max(np.abs(data))) if data.size else 0.0
            gain = 0.5 / peak if peak > 0.5 else 1.0
            scaled = os.path.join(tmp, "input.wav")
            write_wav(scaled, data * gain, sr)
            outs = sep.separate(scaled)
            got, names = {}, []
            for o in outs:
                p = o if os.path.isabs(o) else os.path.join(tmp, o)
                names.append(os.path.basename(p))
                low = os.path.basename(p).lower()
                for w in wanted:
                    if "(%s)" % w.lower() in low and w not in got:
                        a, r = read_audio(p)
                        got[w] = (a / gain, r)
                if os.path.exists(p):
                    os.remove(p)
            if not got:
                raise RuntimeError("%s wrote no usable files (%s)" % (model_file, names))
            results[src] = got
        return results
    finally:
        if stop:
            stop()
        shutil.rmtree(tmp, ignore_errors=True)


def separate_roformer(inp, out, model, status, seconds=None):
    status.update(stage="separating with BS-Roformer-SW on CUDA", device="cuda", engine="roformer")
    expected = 8 + 0.1 * seconds if seconds else 240.0
    got = _as_separate(ROFORMER_MODEL, [inp], STEMS6, out, status=status, expected_s=expected,
                       lo=0.0, hi=0.6)[inp]
    missing = [s for s in ("drums", "bass", "other", "vocals") if s not in got]
    if missing:
        raise RuntimeError("BS-Roformer-SW wrote %s" % sorted(got))
    stems = {k: (stereo(a), r) for k, (a, r) in got.items()}
    if model == "stems4":
        base, r = stems["other"]
        for extra in ("guitar", "piano"):
            if extra in stems:
                base = base + pad_to(stems.pop(extra)[0], len(base))
        stems["other"] = (base, r)
    paths = {}
    for name in STEMS6:
        if name in stems:
            paths[name] = os.path.join(out, "stems", name + ".wav")
            write_wav(paths[name], stems[name][0], stems[name][1])
    return paths, "BS-Roformer-SW"


def separate_demucs(inp, out, model, status):
    torch = _torch()
    from demucs.apply import apply_model
    from demucs.pretrained import get_model
    name = DEMUCS_MODELS.get(model, "htdemucs")
    net = get_model(name)
    data, sr = read_audio(inp)
    data = stereo(data)
    if sr != net.samplerate:
        data = resample_linear(data, sr, net.samplerate)
    wav = torch.from_numpy(data.T.copy())
    ref = wav.mean(0)
    mean, std = float(ref.mean()), float(ref.std()) or 1.0
    device = "cuda" if cuda_ok() else "cpu"
    n_models = len(getattr(net, "models", [net])) or 1

    def progress(info):
        frac = (info.get("model_idx_in_bag", 0) + info.get("segment_offset", 0) / max(1, info.get("audio_length", 1)))
        status.update(progress=round(0.6 * min(1.0, frac / n_models), 4))

    def run(dev):
        status.update(stage="separating with %s on %s" % (name, dev.upper()), device=dev, engine="demucs")
        with torch.no_grad():
            out = apply_model(net, ((wav - mean) / std)[None], device=dev, progress=False, callback=progress)[0]
        # The mean goes back in shares, so the stems still add up to the input.
        return out * std + mean / len(net.sources)

    try:
        sources = run(device)
    except RuntimeError as e:
        if device != "cuda":
            raise
        _empty_gpu_cache()
        status.update(stage="GPU failed (%s); separating with %s on CPU" % (str(e)[:80], name))
        sources = run("cpu")
    paths = {}
    for i, stem in enumerate(net.sources):
        paths[stem] = os.path.join(out, "stems", stem + ".wav")
        write_wav(paths[stem], sources[i].cpu().numpy().T, net.samplerate)
    return paths, name


def separate_stems(inp, out, model, status, engine="auto", seconds=None):
    """Stems into out\\stems with the chosen engine; BS-Roformer-SW under auto falls back to Demucs."""
    chosen = stem_engine(engine)
    if chosen == "roformer":
        try:
            return separate_roformer(inp, out, model, status, seconds)
        except Exception as e:  # noqa: BLE001 - auto falls back, an explicit choice does not
            if engine != "auto":
                raise
            _empty_gpu_cache()
            status.update(force=True, roformer_error=err_text(e),
                          stage="BS-Roformer-SW failed; separating with Demucs")
    return separate_demucs(inp, out, model, status)


def split_drums(drum_wav, out_drums, status, lo=None, hi=None):
    """The kit parts of a drum stem, at the stem's own rate."""
    status.update(stage="splitting the drum kit (MDX23C DrumSep)")
    _, rate = read_audio(drum_wav)
    got = _as_separate(DRUMSEP_MODEL, [drum_wav], DRUMSEP_PARTS, out_drums, status=status,
                       expected_s=None, lo=lo, hi=hi)[drum_wav]
    paths = {}
    for part, (a, r) in got.items():
        if r != rate:
            a = resample_linear(a, r, rate)
        paths[part] = os.path.join(out_drums, part + ".wav")
        write_wav(paths[part], a, rate)
    return paths


def karaoke_split(vocals_wav, stems_dir, status, seconds):
    status.update(stage="splitting the lead and backing vocals (karaoke Roformer)", progress=0.60)
    got = _as_separate(KARAOKE_MODEL, [vocals_wav], ["vocals", "instrumental"], stems_dir, extra=True,
                       status=status, expected_s=6 + 0.06 * seconds, lo=0.60, hi=0.62)[vocals_wav]
    if "vocals" not in got or "instrumental" not in got:
        raise RuntimeError("%s wrote %s" % (KARAOKE_MODEL, sorted(got)))
    lead = os.path.join(stems_dir, "vocals_lead.wav")
    backing = os.path.join(stems_dir, "vocals_backing.wav")
    write_wav(lead, got["vocals"][0], got["vocals"][1])
    write_wav(backing, got["instrumental"][0], got["instrumental"][1])
    return {"vocals_lead": lead, "vocals_backing": backing}


def dereverb_loss_db(wet, dry):
    """10 log10 of wet energy / dry energy over the common length; 99 for a silent dry copy."""
    n = min(len(wet), len(dry))
    ew = float(np.sum(np.asarray(wet[:n], np.float64) ** 2))
    ed = float(np.sum(np.asarray(dry[:n], np.float64) ** 2))
    if ed <= 0:
        return 99.0
    if ew <= 0:
        return -99.0
    return 10 * math.log10(ew / ed)


def keep_dry(wet, dry):
    """(keep, loss): a dry copy losing more than DEREVERB_MAX_LOSS_DB is dropped."""
    loss = dereverb_loss_db(wet, dry)
    return loss <= DEREVERB_MAX_LOSS_DB, round(loss, 2)


def dereverb(stems, names, stems_dir, status, seconds_total):
    """Dry copies in stems\\dry of the loud melodic stems; ({stem: dry wav}, {stem: loss dropped})."""
    status.update(stage="removing the reverb from %s (MDX23C de-reverb)" % ", ".join(names), progress=0.62)
    inputs = [stems[n] for n in names]
    got = _as_separate(DEREVERB_MODEL, inputs, ["dry"], stems_dir, extra=True, status=status,
                       expected_s=4 + 0.03 * seconds_total, lo=0.62, hi=0.64)
    dry, dropped = {}, {}
    for n in names:
        a, r = got[stems[n]]["dry"]
        wet, _ = read_audio(stems[n])
        keep, loss = keep_dry(mono(wet), mono(a))
        if not keep:
            dropped[n] = loss
            continue
        dry[n] = os.path.join(stems_dir, "dry", n + ".wav")
        write_wav(dry[n], a, r)
    return dry, dropped


def downbeat_phase(beats, downbeat_logits, fps=BEAT_FPS):
    """(phase, votes): each beat votes its largest downbeat sigmoid within +-2 frames into i mod 4."""
    logits = np.asarray(downbeat_logits, np.float64)
    sig = 1.0 / (1.0 + np.exp(-logits)) if len(logits) else logits
    votes = [0.0] * 4
    for i, t in enumerate(beats):
        f = int(round(t * fps))
        lo, hi = max(0, f - 2), min(len(sig), f + 3)
        if lo < hi:
            votes[i % 4] += float(sig[lo:hi].max())
    phase = int(np.argmax(votes)) if any(votes) else 0
    return phase, [round(v, 3) for v in votes]


def track_beats(inp, out_json=None):
    """beats.json of a song from beat_this frame logits."""
    torch = _torch()
    from beat_this.inference import Audio2Frames
    from beat_this.postprocessor import Postprocessor
    data, sr = read_audio(inp)
    signal = mono(data)
    device = "cuda" if cuda_ok() else "cpu"
    try:
        a2f = Audio2Frames(checkpoint_path=BEAT_CHECKPOINT, device=device)
        beat_logits, db_logits = a2f(signal, sr)
    except RuntimeError:
        if device != "cuda":
            raise
        _empty_gpu_cache()
        device = "cpu"
        a2f = Audio2Frames(checkpoint_path=BEAT_CHECKPOINT, device=device)
        beat_logits, db_logits = a2f(signal, sr)
    post = Postprocessor(type="minimal", fps=BEAT_FPS)
    beats, downbeats = post(beat_logits, db_logits)
    beats = [round(float(b), 4) for b in beats]
    downbeats = [round(float(b), 4) for b in downbeats]
    dbl = db_logits.detach().cpu().numpy() if hasattr(db_logits, "detach") else np.asarray(db_logits)
    phase, votes = downbeat_phase(beats, dbl.reshape(-1))
    doc = {"beats": beats, "downbeats": downbeats, "downbeat_phase": phase, "downbeat_phase_votes": votes,
           "model": "beat_this " + BEAT_CHECKPOINT, "device": device}
    del torch
    if out_json:
        write_json_replace(out_json, doc)
    return doc


TRANSCRIBE_SETTINGS = {"bass": {"minimum_note_length": 58.0, "minimum_frequency": 27.0,
                                "maximum_frequency": 400.0},
                       None: {"minimum_note_length": 80.0, "minimum_frequency": 55.0,
                              "maximum_frequency": 4200.0}}


def note_rows(note_events):
    """basic-pitch note events (start, end, pitch, amplitude, bends) as the transcription's rows."""
    rows = []
    for ev in note_events:
        start, end, pitch, amp = ev[0], ev[1], ev[2], ev[3]
        rows.append({"start": round(float(start), 4), "end": round(float(end), 4), "midi": int(pitch),
                     "velocity": round(min(1.0, float(amp)), 3)})
    rows.sort(key=lambda r: (r["start"], r["midi"]))
    return rows


def transcribe(stems, out_json):
    """Notes per stem with basic-pitch; prints one line per stem."""
    from basic_pitch import ICASSP_2022_MODEL_PATH
    from basic_pitch.inference import predict
    result = {}
    for name, wav in stems.items():
        s = TRANSCRIBE_SETTINGS["bass" if name == "bass" else None]
        _, _, events = predict(wav, ICASSP_2022_MODEL_PATH, onset_threshold=0.5, frame_threshold=0.3,
                               melodia_trick=True, multiple_pitch_bends=False, **s)
        result[name] = note_rows(events)
        print(json.dumps({"transcribed": name, "notes": len(result[name])}), flush=True)
    write_json_replace(out_json, result)
    return result
