"""generate_music: one sung line per seed, as WAV files in save_dir."""

import dataclasses
import os
import re

import numpy as np

SAMPLE_RATE = 48000
NOTE_INDEX = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}
MAJOR = [0, 2, 4, 5, 7, 9, 11]
MINOR = [0, 2, 3, 5, 7, 8, 10]
VOWELS = "aeiou"
FAIL_SEEDS_ENV = "PLIVETFL_STANDIN_ACESTEP_FAIL_SEEDS"


@dataclasses.dataclass
class GenerationParams:
    task_type: str = "text2music"
    caption: str = ""
    lyrics: str = ""
    vocal_language: str = "en"
    bpm: int = None
    keyscale: str = ""
    timesignature: str = "4"
    duration: float = 30.0
    inference_steps: int = 8
    shift: float = 3.0
    seed: int = -1
    src_audio: str = None
    cover_noise_strength: float = 0.0
    audio_cover_strength: float = 0.0
    thinking: bool = True
    lm_temperature: float = 0.85
    lm_cfg_scale: float = 2.0
    lm_top_p: float = 0.9
    lm_top_k: int = 0
    use_cot_metas: bool = True
    use_cot_caption: bool = True
    use_cot_language: bool = True


@dataclasses.dataclass
class GenerationConfig:
    batch_size: int = 2
    use_random_seed: bool = True
    seeds: list = None
    audio_format: str = "flac"


@dataclasses.dataclass
class GenerationResult:
    success: bool = False
    error: str = None
    status_message: str = ""
    audios: list = dataclasses.field(default_factory=list)


def parse_key(text):
    """(tonic pitch class, scale) of "A minor", "F# major", "Bb min"; C major when unknown."""
    m = re.match(r"\s*([A-G])([#b]?)\s*(maj|major|min|minor|m)?", text or "", re.IGNORECASE)
    if not m:
        return 0, MAJOR
    pc = (NOTE_INDEX[m.group(1).upper()] + {"#": 1, "b": -1}.get(m.group(2), 0)) % 12
    minor = (m.group(3) or "").lower() in ("min", "minor", "m")
    return pc, MINOR if minor else MAJOR


def syllables(lyrics):
    """The vowel of every sung syllable."""
    words = re.findall(r"[a-zA-Z']+", re.sub(r"\[[^\]]*\]", " ", lyrics or ""))
    out = []
    for w in words:
        out.extend(v for v in w.lower() if v in VOWELS)
    return out or list("aeaoa")


def _resonate(x, f, bw, sr):
    """A two-pole resonator at f with bandwidth bw."""
    from scipy.signal import lfilter
    r = np.exp(-np.pi * bw / sr)
    a = [1.0, -2 * r * np.cos(2 * np.pi * f / sr), r * r]
    return lfilter([1 - r], a, x)


def sing(formants, bandwidths, params, seconds, rng):
    """A sung line: a glottal pulse on the key's notes through each vowel's formants."""
    sr = SAMPLE_RATE
    n = int(seconds * sr)
    out = np.zeros(n)
    beat = 60.0 / float(params.bpm or 100)
    tonic, scale = parse_key(params.keyscale)
    vowels = syllables(params.lyrics)
    t, k = 0.0, 0
    while t < seconds - 0.05:
        dur = beat * rng.choice([0.5, 1.0, 1.0, 2.0])
        deg = int(rng.integers(0, len(scale)))
        midi = 57 + (tonic + scale[deg]) % 12
        f0 = 440.0 * 2 ** ((midi - 69) / 12.0)
        m = min(int(dur * sr * 0.9), n - int(t * sr))
        if m <= 0:
            break
        tt = np.arange(m) / sr
        phase = np.cumsum(np.full(m, f0 * (1 + 0.004 * np.sin(2 * np.pi * 5.5 * tt)))) / sr
        pulse = 2 * (phase % 1.0) - 1
        v = VOWELS.index(vowels[k % len(vowels)])
        y = sum(_resonate(pulse, formants[v, j], bandwidths[j], sr) for j in range(formants.shape[1]))
        env = np.minimum(1, np.minimum(tt / 0.02, (m / sr - tt) / 0.05))
        a = int(t * sr)
        out[a:a + m] += y * np.clip(env, 0, 1)
        t += dur
        k += 1
    peak = np.max(np.abs(out)) or 1.0
    return 0.5 * out / peak


def generate_music(dit_handler, llm_handler, params, config, save_dir=None, progress=None):
    import soundfile as sf
    if dit_handler is None or getattr(dit_handler, "model", None) is None:
        return GenerationResult(error="the DiT model is not initialized", status_message="not initialized")
    if params.task_type == "text2music" and params.thinking and llm_handler is None:
        return GenerationResult(error="thinking needs the 5Hz LM", status_message="LM not initialized")
    seeds = list(config.seeds or [params.seed])[:max(1, config.batch_size)]
    failing = {int(s) for s in os.environ.get(FAIL_SEEDS_ENV, "").split(",") if s.strip()}
    src = None
    if params.task_type == "cover":
        if not params.src_audio or not os.path.exists(params.src_audio):
            return GenerationResult(error="cover needs src_audio", status_message="no source audio")
        src, sr = sf.read(params.src_audio, dtype="float32", always_2d=True)
        if sr != SAMPLE_RATE:
            return GenerationResult(error="src_audio must be %d Hz" % SAMPLE_RATE)
    audios = []
    os.makedirs(save_dir or ".", exist_ok=True)
    for seed in seeds:
        if seed in failing:
            return GenerationResult(error="diffusion diverged for seed %d" % seed, status_message="failed")
        rng = np.random.default_rng(seed)
        seconds = len(src) / float(SAMPLE_RATE) if src is not None else float(params.duration)
        steps = max(1, int(params.inference_steps))
        for i in range(steps):
            if progress:
                progress((i + 1) / float(steps), desc="step %d of %d" % (i + 1, steps))
        voice = sing(dit_handler.formants, dit_handler.bandwidths, params, seconds, rng)
        mix = np.stack([voice, voice], axis=1)
        if src is not None:
            mix[:len(src)] += float(params.cover_noise_strength) * src[:len(mix), :2]
        peak = float(np.max(np.abs(mix))) or 1.0
        mix = mix / max(1.0, peak / 0.99)
        path = os.path.join(save_dir or ".", "acestep_%d.wav" % seed)
        sf.write(path, mix.astype(np.float32), SAMPLE_RATE, subtype="FLOAT")
        audios.append({"path": path, "seed": seed, "sample_rate": SAMPLE_RATE})
    return GenerationResult(success=True, status_message="generated %d audio(s)" % len(audios), audios=audios)
