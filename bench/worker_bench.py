"""Drum sample matching over 2,000 generated one-shots, cold against cached (ratio), and the
reference analysis of a 3-minute stem pack as a real-time factor (seconds of song per second of work)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.environ.get("PLIVETFL_SOURCE", ".")
sys.path.insert(0, os.path.join(SOURCE, "tests", "workers"))
sys.path.insert(0, os.path.join(SOURCE, "texts", "workers"))

import numpy as np  # noqa: E402
import soundfile as sf  # noqa: E402

import sample_match as sm  # noqa: E402
import synth_signals as ss  # noqa: E402
import worker_bin  # noqa: E402

RATE = 44100
SAMPLES = 2000
BPM = 124.0
BARS = 93  # about 3 minutes at 124 BPM


def sample_library(folder):
    rng = np.random.default_rng(7)
    kinds = [("Kick", lambda i: ss.kick(RATE, f_start=150 + 40 * rng.random(), f_end=40 + 30 * rng.random())),
             ("Snare", lambda i: ss.snare(RATE, body=rng.random(), seed=i)),
             ("Hat", lambda i: ss.hat(RATE, open_=bool(i % 3 == 0), seed=i)),
             ("Clap", lambda i: ss.clap(RATE, seed=i))]
    for i in range(SAMPLES):
        name, make = kinds[i % len(kinds)]
        sub = os.path.join(folder, name + "s", "pack%02d" % (i // 100))
        os.makedirs(sub, exist_ok=True)
        sf.write(os.path.join(sub, "%s %04d.wav" % (name, i)), make(i).astype(np.float32), RATE, subtype="PCM_16")


def bench_samples(tmp):
    import reference_analysis as ra
    lib = os.path.join(tmp, "lib")
    sample_library(lib)
    recipe = {"drums": {"kick": {"reference_hit": ra.hit_features([ss.kick(RATE)[:int(0.6 * RATE)]], RATE, "kick")},
                        "snare": {"reference_hit": ra.hit_features([ss.snare(RATE)], RATE, "snare")},
                        "hh": {"reference_hit": ra.hit_features([ss.hat(RATE)], RATE, "hh"),
                               "bars": ["x.x.x.x.x.x.x.x."]}}}
    cache = os.path.join(tmp, "cache.json")
    t = time.perf_counter()
    cold = sm.match_drums(recipe, None, [lib], cache, RATE)
    cold_s = time.perf_counter() - t
    t = time.perf_counter()
    warm = sm.match_drums(recipe, None, [lib], cache, RATE)
    warm_s = time.perf_counter() - t
    assert {p: v["path"] for p, v in cold.items()} == {p: v["path"] for p, v in warm.items()}
    print("sample matching, %d one-shots: cold %.2f s, cached %.3f s, cold/cached %.1fx"
          % (SAMPLES, cold_s, warm_s, cold_s / warm_s))


def bench_stem_pack(tmp):
    drums, parts, _, _ = ss.drum_loop(BPM, BARS, RATE, pattern=ss.FOUR_ON_FLOOR)
    n = len(drums)
    notes = [(b * 16 + s, 2, 45 if (b // 2) % 2 == 0 else 41) for b in range(BARS) for s in (0, 4, 8, 12)]
    bass, _ = ss.note_line(notes, BPM, RATE, kind="saw", length=16 * BARS, gain=0.3)
    pack = os.path.join(tmp, "Pack %d BPM Am" % BPM)
    os.makedirs(pack)
    for name, x in (("Kick.wav", parts["kick"]), ("Snare.wav", parts["snare"]), ("Hats.wav", parts["hh"]),
                    ("Bass.wav", np.pad(bass, (0, max(0, n - len(bass))))[:n])):
        sf.write(os.path.join(pack, name), np.stack([x, x], axis=1).astype(np.float32), RATE)
    root = os.path.join(tmp, "separators")
    worker_bin.write_bin(root)
    job = os.path.join(tmp, "job")
    t = time.perf_counter()
    proc = subprocess.run(["/usr/bin/python3", os.path.join(root, "bin", "separator_worker.py"), "reference",
                           "--input", pack, "--out", job, "--stem-pack", "--serum", "0", "--genre", "0",
                           "--status", os.path.join(job, "status.json")], capture_output=True, text=True)
    took = time.perf_counter() - t
    if proc.returncode != 0:
        raise SystemExit(proc.stderr[-2000:])
    seconds = n / float(RATE)
    print("reference of a %.0f s stem pack: %.1f s, real-time factor %.1fx" % (seconds, took, seconds / took))


def main():
    tmp = tempfile.mkdtemp(prefix="plivetfl-worker-bench-")
    try:
        bench_samples(tmp)
        bench_stem_pack(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
