"""PlivetFL vocal generation worker: AI vocal takes with ACE-Step 1.5 (turbo).

Runs in the vocal generator's own Python, never inside FL Studio. A generate job loads
the model once and makes every take with its own seed, one take at a time; with
splitting asked, the installed stem separator then splits the vocal out of each take.
    vocalgen_worker.py check | prefetch [--what vocalgen] [--status F] | generate --spec S --out D [--status F]
"""

import argparse
import json
import math
import os
import random
import shutil
import subprocess
import sys
import threading
import time
import traceback

BIN = os.path.dirname(os.path.abspath(__file__))
if BIN not in sys.path:
    sys.path.insert(0, BIN)
ROOT = os.path.dirname(BIN)
MODELS = os.path.join(ROOT, "models")
ACESTEP = os.path.join(MODELS, "acestep")
CHECKPOINTS = os.path.join(ACESTEP, "checkpoints")

# Download place and pin: written by the build; an empty pin refuses the download.
MODEL_REPO = "@PLIVETFL_ACESTEP_REPO@"
MODEL_REVISION = "@PLIVETFL_ACESTEP_REVISION@"
MODEL_BYTES = 10_090_000_000
DIT_MODEL = "acestep-v15-turbo"
LM_MODEL = "acestep-5Hz-lm-1.7B"
MODEL_PARTS = [DIT_MODEL, "vae", "Qwen3-Embedding-0.6B", LM_MODEL]
WEIGHT_FILES = ["model.safetensors", "diffusion_pytorch_model.safetensors", "model.safetensors.index.json"]
SAMPLE_RATE = 48000
MIN_VRAM_GB = 8.0
LM_VRAM_GB = 12.0
VRAM_SLACK_GB = 0.5
STEPS = 8
SHIFT = 3.0
LM_CFG = 2.0
LM_TEMPERATURE = 0.85
LM_TOP_P = 0.9
LM_TOP_K = 0
MIN_BEAT_S = 1.0
SEED_MAX = 2 ** 31 - 2
GIB = 1024 ** 3
CHECK_PACKAGES = ["torch", "torchaudio", "ace-step", "transformers", "diffusers", "numpy", "soundfile"]


def pin(value):
    return "" if not value or value.startswith("@") else value


def _sw():
    """The separator worker beside this one: its status protocol and file helpers."""
    import separator_worker
    return separator_worker


def noise_level(strength, shift=SHIFT):
    """The sampler's starting noise level for a cover strength: k s / (1 + (k - 1) s)."""
    s = min(1.0, max(0.0, float(strength)))
    k = float(shift)
    return k * s / (1 + (k - 1) * s)


def model_ready(checkpoints=None):
    folder = checkpoints or CHECKPOINTS
    return all(any(os.path.exists(os.path.join(folder, part, w)) for w in WEIGHT_FILES) for part in MODEL_PARTS)


def gpu_info():
    """(cuda, gpu name, total GB, free GB)."""
    try:
        import torch
        if not torch.cuda.is_available():
            return False, None, None, None
        total = torch.cuda.get_device_properties(0).total_memory / GIB
        free = torch.cuda.mem_get_info()[0] / GIB if hasattr(torch.cuda, "mem_get_info") else None
        return True, torch.cuda.get_device_name(0), total, free
    except Exception:  # noqa: BLE001 - no torch or no GPU: the CPU
        return False, None, None, None


def check():
    cuda, gpu, vram, free = gpu_info()
    doc = {"python": "%d.%d.%d" % sys.version_info[:3], "executable": sys.executable,
           "model": "%s@%s" % (pin(MODEL_REPO), pin(MODEL_REVISION)[:8]),
           "packages": _sw().package_versions(CHECK_PACKAGES), "cuda": cuda,
           "gpu": gpu, "vram_gb": round(vram, 1) if vram is not None else None,
           "vram_free_gb": round(free, 1) if free is not None else None, "model_ready": model_ready()}
    try:
        import torch
        doc["torch_cuda"] = getattr(torch.version, "cuda", None)
    except ImportError:
        doc["torch_cuda"] = None
    if not cuda:
        doc["warning"] = "no CUDA GPU: vocal takes run on the CPU (very slow, minutes per second of audio)"
    elif vram < MIN_VRAM_GB:
        doc["warning"] = "the GPU has %.1f GB: ACE-Step needs about 8 GB" % vram
    print(json.dumps(doc), flush=True)
    return 0


def prefetch(args, status):
    if args.what not in (None, "vocalgen"):
        raise ValueError("unknown component '%s'" % args.what)
    repo, rev = pin(MODEL_REPO), pin(MODEL_REVISION)
    if not repo or not rev:
        raise RuntimeError("the ACE-Step download place is not configured in this build")
    from huggingface_hub import snapshot_download
    status.update(force=True, stage="downloading ACE-Step 1.5 (10.1 GB)", progress=0.0)
    os.makedirs(CHECKPOINTS, exist_ok=True)
    stop = threading.Event()

    def watch():
        while not stop.wait(1.0):
            got = _sw()._folder_bytes(CHECKPOINTS)
            status.update(progress=round(min(0.99, got / float(MODEL_BYTES)), 4), downloaded_mb=round(got / 1e6, 1))

    threading.Thread(target=watch, daemon=True).start()
    try:
        snapshot_download(repo_id=repo, revision=rev, local_dir=CHECKPOINTS, max_workers=4)
    finally:
        stop.set()
    if not model_ready():
        raise RuntimeError("the ACE-Step download is incomplete (a part has no weights): install again")
    status.update(force=True, progress=1.0, downloaded_mb=round(_sw()._folder_bytes(CHECKPOINTS) / 1e6, 1))
    return {"prefetched": "vocalgen"}


def plan_takes(spec, rng=None):
    """(seeds, names): the given seeds and names first, the rest drawn or numbered."""
    rng = rng or random.SystemRandom()
    n = max(1, int(spec.get("takes") or 1))
    seeds = [int(s) for s in (spec.get("seeds") or [])][:n]
    while len(seeds) < n:
        seeds.append(rng.randint(1, SEED_MAX))
    names = list(spec.get("names") or [])[:n]
    while len(names) < n:
        names.append("Vocal Take %d" % (len(names) + 1))
    return seeds, names


def choose_device(mode, allow_cpu, cuda, gpu, vram):
    """"cuda" or "cpu" for this mode, or raises with what the user can do."""
    need = LM_VRAM_GB if mode == "text" else MIN_VRAM_GB
    if cuda:
        if vram is not None and vram < need - VRAM_SLACK_GB:
            if not allow_cpu:
                raise RuntimeError("the GPU (%s) has %.1f GB; ACE-Step needs about %g GB for this mode "
                                   "(allow_cpu runs it on the CPU, very slowly)" % (gpu, vram, need))
            return "cpu"
        return "cuda"
    if not allow_cpu:
        raise RuntimeError("no CUDA GPU: ACE-Step on the CPU takes minutes per second of audio (pass allow_cpu)")
    return "cpu"


def cut_beat(path, start, end, work):
    """The beat between start and end (to the end when None) as 48 kHz stereo 16-bit PCM."""
    import numpy as np
    import soundfile as sf
    info = sf.info(path)
    start = float(start or 0.0)
    stop = info.duration if end is None else min(float(end), info.duration)
    seconds = stop - start
    if seconds < MIN_BEAT_S:
        raise ValueError("the beat has %.2f s between %.2f s and %.2f s: too short (at least 1 s)"
                         % (max(0.0, seconds), start, stop))
    data, sr = sf.read(path, start=int(round(start * info.samplerate)), stop=int(round(stop * info.samplerate)),
                       dtype="float32", always_2d=True)
    data = np.repeat(data, 2, axis=1) if data.shape[1] == 1 else data[:, :2]
    if sr != SAMPLE_RATE:
        from scipy.signal import resample_poly
        g = math.gcd(int(sr), SAMPLE_RATE)
        data = resample_poly(data, SAMPLE_RATE // g, int(sr) // g, axis=0).astype("float32")
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, "beat_cut.wav")
    sf.write(out, np.clip(data, -1, 1), SAMPLE_RATE, subtype="PCM_16")
    return out, round(len(data) / float(SAMPLE_RATE), 3)


def load_models(device, text_mode, status):
    os.environ["ACESTEP_CHECKPOINTS_DIR"] = CHECKPOINTS
    os.environ["ACESTEP_PROJECT_ROOT"] = ACESTEP
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    status.update(force=True, stage="loading ACE-Step 1.5 (turbo)")
    try:
        from acestep.handler import AceStepHandler
        dit = AceStepHandler()
        msg, ok = dit.initialize_service(project_root=ACESTEP, config_path=DIT_MODEL, device=device,
                                         offload_to_cpu=False, quantization=None)
        if not ok:
            raise RuntimeError(msg)
    except Exception as e:  # noqa: BLE001 - reported as the load failure
        raise RuntimeError("ACE-Step did not load: %s" % str(e)[:400]) from None
    llm = None
    if text_mode:
        status.update(force=True, stage="loading the ACE-Step language model (1.7B)")
        try:
            from acestep.llm_inference import LLMHandler
            llm = LLMHandler()
            msg, ok = llm.initialize(checkpoint_dir=CHECKPOINTS, lm_model_path=LM_MODEL, backend="pt",
                                     device=device)
            if not ok:
                raise RuntimeError(msg)
        except Exception as e:  # noqa: BLE001
            raise RuntimeError("the ACE-Step language model did not load: %s" % str(e)[:400]) from None
    return dit, llm


def take_params(spec, seed, beat_cut):
    from acestep.inference import GenerationParams
    shift = float(spec.get("shift") or SHIFT)
    common = dict(caption=spec.get("caption") or "", lyrics=spec.get("lyrics") or "",
                  vocal_language=spec.get("language") or "en",
                  bpm=int(round(float(spec["bpm"]))) if spec.get("bpm") else None,
                  keyscale=spec.get("key") or "", timesignature=str(spec.get("timesignature") or "4"),
                  inference_steps=int(spec.get("steps") or STEPS), shift=shift, seed=seed,
                  lm_temperature=LM_TEMPERATURE, lm_cfg_scale=LM_CFG, lm_top_p=LM_TOP_P, lm_top_k=LM_TOP_K,
                  use_cot_metas=False, use_cot_caption=False, use_cot_language=False)
    if spec.get("mode") == "over_beat":
        strength = float(spec.get("strength") if spec.get("strength") is not None else 0.7)
        return GenerationParams(task_type="cover", src_audio=beat_cut, thinking=False,
                                cover_noise_strength=round(1 - noise_level(strength, shift), 4),
                                audio_cover_strength=float(spec.get("beat_lock") or 0.0), **common)
    return GenerationParams(task_type="text2music", duration=float(spec.get("duration") or 30.0), thinking=True,
                            **common)


def generate_take(dit, llm, spec, seed, beat_cut, work, on_progress):
    """The take's audio file from one ACE-Step call (batch 1, fixed seed, WAV)."""
    from acestep.inference import GenerationConfig, generate_music
    cfg = GenerationConfig(batch_size=1, use_random_seed=False, seeds=[seed], audio_format="wav")
    res = generate_music(dit, llm, take_params(spec, seed, beat_cut), cfg, save_dir=work, progress=on_progress)
    audios = getattr(res, "audios", None) or []
    if not getattr(res, "success", False) or not audios or not audios[0].get("path"):
        raise RuntimeError(getattr(res, "error", None) or getattr(res, "status_message", None) or "no audio")
    return audios[0]["path"]


def write_take(src, dst):
    import soundfile as sf
    data, sr = sf.read(src, dtype="float32", always_2d=True)
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    sf.write(dst, data, sr, subtype="PCM_24")
    return round(len(data) / float(sr), 3)


def split_take(sep, take_path, folder, on_progress):
    """The vocal stem of a take from the stem separator, or raises with its error."""
    os.makedirs(folder, exist_ok=True)
    st = os.path.join(folder, "status.json")
    cmd = [sep["python"], "-E", "-s", sep["worker"], "separate", "--input", take_path, "--model", "stems4",
           "--out", folder, "--status", st]
    flags = {"creationflags": 0x08000000} if os.name == "nt" else {}
    with open(os.path.join(folder, "separator.log"), "wb") as log:
        proc = subprocess.Popen(cmd, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                **flags)
        while proc.poll() is None:
            time.sleep(1.0)
            on_progress(_read_status(st).get("progress") or 0.0)
    doc = _read_status(st)
    vocals = ((doc.get("result") or {}).get("stems") or {}).get("vocals")
    if proc.returncode != 0 or not vocals or not os.path.exists(vocals):
        raise RuntimeError("the stem separator failed (exit code %s): %s"
                           % (proc.returncode, doc.get("error") or "see separator.log"))
    return vocals


def _read_status(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def _err(e, n=400):
    return "%s: %s" % (type(e).__name__, str(e)[:n])


def generate(args, status, rng=None):
    with open(args.spec, "r", encoding="utf-8") as f:
        spec = json.load(f)
    out = os.path.abspath(args.out)
    mode = spec.get("mode")
    if mode not in ("over_beat", "text"):
        raise ValueError("mode must be over_beat or text")
    if not model_ready():
        raise RuntimeError("the ACE-Step model is not downloaded: install the vocal generator again")
    seeds, names = plan_takes(spec, rng)
    cuda, gpu, vram, _ = gpu_info()
    device = choose_device(mode, bool(spec.get("allow_cpu")), cuda, gpu, vram)
    status.update(force=True, device=device, gpu=gpu, vram_gb=round(vram, 1) if vram is not None else None,
                  seeds=seeds)
    work = os.path.abspath(spec.get("work") or out)
    beat_cut = None
    if mode == "over_beat":
        status.update(force=True, stage="cutting the beat")
        beat_cut, secs = cut_beat(spec["beat"], spec.get("beat_start_s"), spec.get("beat_end_s"), work)
        status.update(force=True, beat_seconds=secs)
    t0 = time.monotonic()
    dit, llm = load_models(device, mode == "text", status)
    load_s = round(time.monotonic() - t0, 1)
    sep = spec.get("separate")
    g = 0.75 if sep else 0.95
    n = len(seeds)
    rows = []
    peak = 0.0
    for i, (seed, name) in enumerate(zip(seeds, names)):
        p0, p1 = 0.05 + g * i / n, 0.05 + g * (i + 1) / n
        status.update(force=True, take=i + 1, stage="generating take %d of %d (seed %d)" % (i + 1, n, seed),
                      progress=round(p0, 4))
        row = {"take": i + 1, "seed": seed, "name": name}
        t1 = time.monotonic()
        try:
            src = generate_take(dit, llm, spec, seed, beat_cut, work,
                                lambda f, *_, **__: status.update(progress=round(p0 + (p1 - p0) * min(1.0, float(f)), 4)))
            row["mix"] = os.path.join(out, name + ".wav")
            row["seconds"] = write_take(src, row["mix"])
        except Exception as e:  # noqa: BLE001 - a failing take leaves the others
            traceback.print_exc()
            row["error"] = _err(e)
        row["generate_s"] = round(time.monotonic() - t1, 1)
        peak = max(peak, _peak_vram(device))
        rows.append(row)
        status.update(force=True, takes=rows)
    del dit, llm
    _free_gpu()
    good = [r for r in rows if r.get("mix")]
    if sep:
        for k, row in enumerate(good):
            a = 0.05 + g + (0.95 - g) * k / len(good)
            b = 0.05 + g + (0.95 - g) * (k + 1) / len(good)
            status.update(force=True, stage="splitting the vocals out of take %d" % row["take"], progress=round(a, 4))
            try:
                stem = split_take(sep, row["mix"], os.path.join(work, "sep%d" % row["take"]),
                                  lambda f: status.update(progress=round(a + (b - a) * min(1.0, float(f)), 4)))
                row["vocals"] = os.path.join(out, row["name"] + " vocals.wav")
                shutil.copyfile(stem, row["vocals"])
            except Exception as e:  # noqa: BLE001 - a failed split keeps the full take
                row["separate_error"] = str(e)[:400]
            status.update(force=True, takes=rows)
    if not good:
        raise RuntimeError(("no take was generated: " + "; ".join(r.get("error", "") for r in rows))[:600])
    return {"takes": rows, "device": device, "gpu": gpu, "load_s": load_s,
            "peak_vram_gb": round(peak, 2) if device == "cuda" else None,
            "seconds": round(time.monotonic() - t0, 1)}


def _peak_vram(device):
    if device != "cuda":
        return 0.0
    try:
        import torch
        return torch.cuda.max_memory_allocated() / GIB
    except Exception:  # noqa: BLE001
        return 0.0


def _free_gpu():
    try:
        import gc
        gc.collect()
        import torch
        torch.cuda.empty_cache()
    except Exception:  # noqa: BLE001 - nothing to free
        pass


def parse_args(argv):
    p = argparse.ArgumentParser(prog="vocalgen_worker")
    sub = p.add_subparsers(dest="command", required=True)
    sub.add_parser("check")
    a = sub.add_parser("prefetch")
    a.add_argument("--what", default="vocalgen")
    a.add_argument("--status")
    a = sub.add_parser("generate")
    a.add_argument("--spec", required=True)
    a.add_argument("--out", required=True)
    a.add_argument("--status")
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.command == "check":
        return check()
    status = _sw().Status(os.path.abspath(args.status) if args.status else None,
                             printed_leave_out=("result", "takes"))
    if args.command == "generate":
        try:
            status.update(force=True, takes=[])
        except Exception:  # noqa: BLE001
            pass
    try:
        result = (generate if args.command == "generate" else prefetch)(args, status)
        fields = {"state": "done", "stage": "done", "progress": 1.0, "result": result}
        if args.command == "generate":
            fields["takes"] = result["takes"]
        status.update(force=True, **fields)
        return 0
    except BaseException as e:  # noqa: BLE001 - interrupts end the run failed too
        traceback.print_exc()
        status.update(force=True, state="failed", stage="failed", error="%s: %s" % (type(e).__name__, str(e)[:600]))
        return 1


if __name__ == "__main__":
    sys.exit(main())
