"""Reference analysis speed and accuracy on a 3-minute synthetic song, with
aubio's onset and tempo tools on the same file as the anchor.

Prints the analysis' real-time factor (seconds of work per second of audio),
and for onsets and tempo the time and accuracy of both."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

ROOT = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "texts", "workers"))
sys.path.insert(0, os.path.join(ROOT, "tests", "workers"))

import mir_eval  # noqa: E402
import reference_analysis as ra  # noqa: E402
import synth_signals as ss  # noqa: E402

SR = 44100
BPM = 126.0
BARS = 94  # 94 bars at 126 BPM are 179 s


def make_song():
    mix, parts, truth, bt = ss.drum_loop(BPM, BARS, sr=SR, offset=0.25)
    bass_notes = [(b * 16 + s, l, m) for b in range(BARS) for s, l, m in ((0, 3, 33), (4, 2, 33), (8, 3, 40), (12, 4, 38))]
    lead_notes = [(b * 16 + s, l, m) for b in range(BARS) for s, l, m in ((0, 2, 69), (2, 2, 72), (4, 4, 76), (8, 8, 74))]
    bass, _ = ss.note_line(bass_notes, BPM, sr=SR, offset=bt[0], length=BARS * 16)
    lead, _ = ss.note_line(lead_notes, BPM, sr=SR, offset=bt[0], length=BARS * 16, gain=0.15)
    n = max(len(mix), len(bass), len(lead))
    pad = lambda a: np.pad(a, (0, n - len(a)))  # noqa: E731
    stems = {"drums": pad(mix), "bass": pad(bass), "other": pad(lead)}
    parts = {k: pad(v) for k, v in parts.items()}
    tr = {"bass": ss.notes_to_seconds(bass_notes, BPM, bt[0]), "other": ss.notes_to_seconds(lead_notes, BPM, bt[0])}
    return stems, parts, tr, truth, bt


def write_wav(path, x):
    y = np.clip(x / max(1e-9, np.max(np.abs(x))) * 0.9, -1, 1)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SR)
        w.writeframes((y * 32767).astype("<i2").tobytes())


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t


def main():
    stems, parts, tr, truth, bt = make_song()
    seconds = len(stems["drums"]) / SR
    all_onsets = np.sort(np.unique(np.round(np.concatenate(list(truth.values())), 4)))
    recipe, t_all = timed(lambda: ra.analyse(stems, SR, drum_parts=parts, transcriptions=tr))
    print("audio: %.1f s synthetic song at %d Hz (drums, bass, lead; %d BPM)" % (seconds, SR, BPM))
    print("analyse: %.1f s, real-time factor %.3f (%.1fx faster than real time)" %
          (t_all, t_all / seconds, seconds / t_all))
    print("  tempo %.3f BPM (%s), grid offset %.4f s (truth %.4f)" %
          (recipe["tempo"]["bpm"], recipe["tempo"]["source"], recipe["grid"]["offset_seconds"], bt[0]))

    drums = stems["drums"]
    (env_fps, t_env) = timed(lambda: ra.onset_envelope(drums, SR))
    env, fps = env_fps
    (onsets, t_pick) = timed(lambda: ra.pick_onsets(env, fps)[0] + 0.25 * 2048 / SR)
    f_ours = mir_eval.onset.f_measure(all_onsets, onsets, 0.05)[0]
    (est, t_est) = timed(lambda: ra.estimate_tempo(env, fps))
    own_bpm = recipe["tempo"]["bpm"]
    g = recipe["grid"]
    own_beats = g["offset_seconds"] + np.arange(g["bars"] * 4) * 60.0 / g["bpm"]
    beat_f = mir_eval.beat.f_measure(bt[:-1], own_beats)
    print("ours  onsets: %.2f s, F-measure %.3f | tempo estimate: %.2f s, %.1f BPM; recipe tempo error %.3f BPM, "
          "beat F-measure %.3f" % (t_env + t_pick, f_ours, t_est + t_env, est[0], abs(own_bpm - BPM), beat_f))

    aubio_onset = shutil.which("aubioonset")
    aubio = shutil.which("aubio")
    if not aubio_onset or not aubio:
        print("aubio-tools missing: no anchor (install aubio-tools)")
        return
    tmp = tempfile.mkdtemp(prefix="plivetfl-bench-")
    try:
        path = os.path.join(tmp, "drums.wav")
        write_wav(path, drums)
        out, t_ao = timed(lambda: subprocess.run([aubio_onset, "-i", path], capture_output=True, text=True,
                                                 check=True).stdout)
        a_on = np.array([float(v) for v in out.split()])
        f_aubio = mir_eval.onset.f_measure(all_onsets, a_on, 0.05)[0]
        out, t_at = timed(lambda: subprocess.run([aubio, "tempo", path], capture_output=True, text=True,
                                                 check=True).stdout)
        a_bpm = float(out.split()[0])
        out, t_tr = timed(lambda: subprocess.run([shutil.which("aubiotrack") or "aubiotrack", "-i", path],
                                                 capture_output=True, text=True, check=True).stdout)
        a_beats = np.array([float(v) for v in out.split()])
        a_beat_f = mir_eval.beat.f_measure(bt[:-1], a_beats)
        print("aubio beats (aubiotrack): %.2f s, beat F-measure %.3f" % (t_tr, a_beat_f))
        print("aubio onsets: %.2f s, F-measure %.3f | aubio tempo: %.2f s, %.2f BPM, error %.3f BPM" %
              (t_ao, f_aubio, t_at, a_bpm, abs(a_bpm - BPM)))
        print("ratio onsets ours/aubio: time %.2f, F %.3f vs %.3f; tempo error ours %.3f vs aubio %.3f BPM" %
              ((t_env + t_pick) / t_ao, f_ours, f_aubio, abs(own_bpm - BPM), abs(a_bpm - BPM)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(json.dumps({"rtf": round(t_all / seconds, 4), "tempo_error_bpm": round(abs(own_bpm - BPM), 3),
                      "onset_f": round(f_ours, 3), "aubio_onset_f": round(f_aubio, 3),
                      "beat_f": round(beat_f, 3), "aubio_beat_f": round(a_beat_f, 3),
                      "aubio_tempo_error_bpm": round(abs(a_bpm - BPM), 3)}))


if __name__ == "__main__":
    main()
