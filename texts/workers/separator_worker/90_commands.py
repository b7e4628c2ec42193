# --- commands ----------------------------------------------------------------------

CHECK_PACKAGES = ["torch", "torchaudio", "demucs", "audio-separator", "beat-this", "basic-pitch", "onnxruntime",
                  "numpy", "soundfile", "transformers"]


def package_versions(names):
    from importlib import metadata
    out = {}
    for n in names:
        try:
            out[n] = metadata.version(n)
        except metadata.PackageNotFoundError:
            out[n] = None
    return out


def check():
    doc = {"python": "%d.%d.%d" % sys.version_info[:3], "executable": sys.executable,
           "packages": package_versions(CHECK_PACKAGES)}
    try:
        torch = _torch()
        doc["cuda"] = bool(torch.cuda.is_available())
        doc["torch_cuda"] = getattr(torch.version, "cuda", None)
        if doc["cuda"]:
            doc["gpu"] = torch.cuda.get_device_name(0)
            doc["capability"] = "%d.%d" % torch.cuda.get_device_capability(0)
    except ImportError:
        pass
    doc["stem_model"] = "BS-Roformer-SW" if stem_engine("auto") == "roformer" else "htdemucs_6s"
    print(json.dumps(doc), flush=True)
    return 0


def serum_ready():
    """None when the Serum sounds can be made, else why not."""
    for mod in ("numpy", "soundfile", "pedalboard", "zstandard", "serum_match", "serum_design"):
        if not _importable(mod):
            return "%s is not installed (install the stem separator again to add it)" % mod
    return None


def serum_command(args, status):
    why = serum_ready()
    serum = {"state": "skipped", "stage": "Serum sounds skipped: %s" % why, "progress": 1.0}
    status.update(force=True, serum=serum)
    return serum


def _size_text(n):
    return "%.1f GB" % (n / 1e9) if n >= 100e6 else "%d MB" % round(n / 1e6)


def _folder_bytes(folder):
    total = 0
    for f, _, files in os.walk(folder):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(f, name))
            except OSError:
                pass
    return total


def prefetch(args, status):
    """Downloads one component's models, one after another, with progress from the models folder."""
    what = args.what
    if what == "demucs":
        jobs = [("htdemucs", lambda: _demucs_model("htdemucs")), ("htdemucs_6s", lambda: _demucs_model("htdemucs_6s")),
                ("BS-Roformer-SW", lambda: _as_model(ROFORMER_MODEL)),
                ("beat_this", _beat_model), ("karaoke", lambda: _as_model(KARAOKE_MODEL)),
                ("dereverb", lambda: _as_model(DEREVERB_MODEL))]
        if _importable("transformers"):
            import genre_detect
            jobs.append(("genre", lambda: genre_detect.prefetch(MODELS)))
    elif what == "drumsep":
        jobs = [("drumsep", lambda: _as_model(DRUMSEP_MODEL))]
    elif what == "transcriber":
        jobs = [("transcriber", _basic_pitch_model)]
    else:
        raise ValueError("unknown component '%s'" % what)
    sizes = [MODEL_BYTES.get(k, 0) for k, _ in jobs]
    total = float(sum(sizes)) or 1.0
    start = _folder_bytes(MODELS)
    stop = threading.Event()

    def watch():
        while not stop.wait(1.0):
            got = max(0, _folder_bytes(MODELS) - start)
            status.update(progress=round(min(0.99, got / total), 4), downloaded_mb=round(got / 1e6, 1))

    threading.Thread(target=watch, daemon=True).start()
    try:
        for i, (label, fn) in enumerate(jobs):
            status.update(force=True, stage="downloading %s (%s), %d of %d" % (label, _size_text(sizes[i]), i + 1,
                                                                                 len(jobs)))
            fn()
    finally:
        stop.set()
    return {"prefetched": what}


def _demucs_model(name):
    from demucs.pretrained import get_model
    get_model(name)


def _as_model(name):
    from audio_separator.separator import Separator
    sep = Separator(model_file_dir=AS_MODELS, output_dir=tempfile.gettempdir())
    sep.download_model_files(name)


def _beat_model():
    from beat_this.inference import load_checkpoint
    load_checkpoint(BEAT_CHECKPOINT)


def _basic_pitch_model():
    from basic_pitch import ICASSP_2022_MODEL_PATH
    from basic_pitch.inference import Model
    if not os.path.exists(str(ICASSP_2022_MODEL_PATH)):
        raise RuntimeError("basic-pitch model missing: %s" % ICASSP_2022_MODEL_PATH)
    Model(ICASSP_2022_MODEL_PATH)


def separate(args, status):
    out = norm_path(args.out)
    result = {}
    if args.model == "drums":
        src = norm_path(args.input)
        if not args.direct:
            stems, name = separate_stems(src, out, "stems4", status, args.engine)
            src = stems["drums"]
            result.update(stems=stems, stem_model=name)
        parts = split_drums(src, os.path.join(out, "drums"), status, 0.6, 0.95)
        result["drum_parts"] = parts
        return result
    stems, name = separate_stems(norm_path(args.input), out, args.model, status, args.engine)
    return {"stems": stems, "stem_model": name}


def parse_args(argv):
    p = argparse.ArgumentParser(prog="separator_worker")
    sub = p.add_subparsers(dest="command", required=True)
    sub.add_parser("check")
    a = sub.add_parser("prefetch")
    a.add_argument("--what", required=True)
    a.add_argument("--status", type=norm_path)
    a = sub.add_parser("separate")
    a.add_argument("--input", required=True, type=norm_path)
    a.add_argument("--model", required=True, choices=["stems4", "stems6", "drums"])
    a.add_argument("--direct", action="store_true")
    a.add_argument("--out", required=True, type=norm_path)
    a.add_argument("--status", type=norm_path)
    a.add_argument("--engine", default="auto", choices=["auto", "roformer", "demucs"])
    a = sub.add_parser("transcribe")
    a.add_argument("--stem", action="append", default=[])
    a.add_argument("--out", required=True, type=norm_path)
    a = sub.add_parser("beats")
    a.add_argument("--input", required=True, type=norm_path)
    a.add_argument("--out", required=True, type=norm_path)
    a = sub.add_parser("reference")
    a.add_argument("--input", required=True, type=norm_path)
    a.add_argument("--out", required=True, type=norm_path)
    a.add_argument("--status", type=norm_path)
    a.add_argument("--stems", default="stems6", choices=["stems4", "stems6", "none"])
    a.add_argument("--drums", type=int, default=1)
    a.add_argument("--transcriber", type=norm_path)
    a.add_argument("--bpm", type=float)
    a.add_argument("--stem-pack", action="store_true")
    a.add_argument("--engine", default="auto", choices=["auto", "roformer", "demucs"])
    a.add_argument("--reuse", type=norm_path)
    a.add_argument("--sample-folders", nargs="*", default=[], type=norm_path)
    a.add_argument("--karaoke", type=int, default=1)
    a.add_argument("--dereverb", type=int, default=1)
    a.add_argument("--genre", type=int, default=1)
    a.add_argument("--genres", type=norm_path)
    a.add_argument("--serum", type=int, default=1)
    a.add_argument("--serum-evals", type=int, default=SERUM_EVALS)
    a.add_argument("--serum-starts", type=int, default=SERUM_STARTS)
    a = sub.add_parser("serum")
    a.add_argument("--job", required=True, type=norm_path)
    a.add_argument("--status", type=norm_path)
    a.add_argument("--evals", type=int, default=SERUM_EVALS)
    a.add_argument("--starts", type=int, default=SERUM_STARTS)
    a.add_argument("--parts")
    a = sub.add_parser("compare")
    a.add_argument("--job", required=True, type=norm_path)
    g = a.add_mutually_exclusive_group(required=True)
    g.add_argument("--render", type=norm_path)
    g.add_argument("--excerpts", type=norm_path)
    a.add_argument("--out", required=True, type=norm_path)
    a.add_argument("--status", type=norm_path)
    a.add_argument("--trim", type=float, default=0.0)
    a.add_argument("--bpm", type=float)
    a.add_argument("--vocals", type=int, default=0)
    a.add_argument("--drums", type=int, default=1)
    a.add_argument("--original", type=norm_path)
    for name in ("soundcheck", "verify"):
        a = sub.add_parser(name)
        a.add_argument("--job", required=True, type=norm_path)
        a.add_argument("--manifest", required=True, type=norm_path)
        a.add_argument("--out", required=True, type=norm_path)
        a.add_argument("--status", type=norm_path)
    for name in ("vocalmix", "slices"):
        a = sub.add_parser(name)
        a.add_argument("--job", required=True, type=norm_path)
        a.add_argument("--status", type=norm_path)
    return p.parse_args(argv)


COMMANDS = {"prefetch": prefetch, "separate": separate, "reference": reference, "serum": serum_command,
            "compare": lambda a, s: compare(a, s) if a.render else compare_quick(a, s),
            "soundcheck": sound_check, "verify": verify_job, "vocalmix": vocal_mix_job, "slices": slices}


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.command == "check":
        return check()
    set_memory_cap()
    if args.command == "transcribe":
        stems = dict(s.split("=", 1) for s in args.stem)
        transcribe(stems, args.out)
        return 0
    if args.command == "beats":
        doc = track_beats(args.input, args.out)
        print(json.dumps({"beats": len(doc["beats"]), "downbeats": len(doc["downbeats"]),
                          "downbeat_phase": doc["downbeat_phase"], "votes": doc["downbeat_phase_votes"]}), flush=True)
        return 0
    status = Status(getattr(args, "status", None))
    try:
        result = COMMANDS[args.command](args, status)
        status.update(force=True, state="done", stage="done", progress=1.0, result=result)
    except BaseException as e:  # noqa: BLE001 - interrupts end the run failed too
        tb = traceback.format_exc()
        sys.stderr.write(tb)
        status.update(force=True, state="failed", stage="failed", error="%s: %s" % (type(e).__name__, e),
                      trace=tb[-1500:])
        return 1
    if args.command == "reference" and args.serum:
        serum_command(args, status)
    return 0


if __name__ == "__main__":
    sys.exit(main())
