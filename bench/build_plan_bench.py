"""How long planning a Recreate build keeps FL waiting: the plan of a
3-minute song is made on FL's main thread when a build starts (bound 1 s).

The recipe is the reference analysis' own, of a 3-minute synthetic song
(kick, snare, hats, a bass and a lead, the second half louder); the planner
runs as in the bridge tests, with the song's velocity layers and automation
and the most ear candy ("high").
"""
import os
import statistics
import sys
import time

import numpy as np

ROOT = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path[:0] = [os.path.join(ROOT, "texts", "workers"), os.path.join(ROOT, "tests", "workers"),
                os.path.join(ROOT, "tests", "bridge")]

import bridge_loader  # noqa: E402
import reference_analysis as ra  # noqa: E402
import synth_signals as ss  # noqa: E402

SR = ss.SR
BPM = 126.0
BARS = 94  # 94 bars at 126 BPM are 179 s
ROUNDS = 15
BOUND_MS = 1000.0


def recipe():
    mix, parts, _, bt = ss.drum_loop(BPM, BARS, sr=SR, offset=0.25)
    bass_notes = [(b * 16 + s, l, m) for b in range(BARS) for s, l, m in ((0, 3, 33), (4, 2, 33), (8, 3, 40),
                                                                          (12, 4, 38))]
    lead_notes = [(b * 16 + s, l, m) for b in range(BARS) for s, l, m in ((0, 2, 69), (2, 2, 72), (4, 4, 76),
                                                                          (8, 8, 74))]
    bass, _ = ss.note_line(bass_notes, BPM, sr=SR, offset=bt[0], length=BARS * 16)
    lead, _ = ss.note_line(lead_notes, BPM, sr=SR, offset=bt[0], length=BARS * 16, gain=0.15)
    n = max(len(mix), len(bass), len(lead))
    gain = np.ones(n)
    gain[:int(round((bt[0] + BARS / 2 * 240.0 / BPM) * SR))] = 0.35
    pad = lambda a: np.pad(a, (0, n - len(a)))  # noqa: E731
    stems = {"drums": pad(mix), "bass": pad(bass) * gain, "other": pad(lead) * gain}
    parts = {k: pad(v) for k, v in parts.items()}
    tr = {"bass": ss.notes_to_seconds(bass_notes, BPM, bt[0]), "other": ss.notes_to_seconds(lead_notes, BPM, bt[0])}
    return ra.analyse(stems, SR, drum_parts=parts, transcriptions=tr)


def main():
    t0 = time.perf_counter()
    rec = recipe()
    made = time.perf_counter() - t0
    bridge = bridge_loader.load_bridge()
    times = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        plan = bridge.reference_build_plan(rec, vocals=True, synth_source="both", ear_candy="high")
        times.append((time.perf_counter() - t0) * 1000)
    median, worst = statistics.median(times), max(times)
    hits = sum(len(p.get("hits", [])) for p in plan["parts"])
    notes = sum(len(s["notes"]) for p in plan["parts"] if p["kind"] == "synth" for s in p["sections"])
    candy = len((plan.get("ear_candy") or {}).get("events") or [])
    print("recipe of %d bars made by the analysis in %.1f s: %d parts, %d steps, %d hits, %d notes, %d ear candy"
          % (rec["grid"]["bars"], made, len(plan["parts"]), len(plan["steps"]), hits, notes, candy))
    verdict = "within" if median <= BOUND_MS else "OVER"
    print("%-44s median %7.2f ms, worst %7.2f ms (bound %d ms: %s)"
          % ("plan of a 3-minute recipe", median, worst, BOUND_MS, verdict))
    return 0 if median <= BOUND_MS else 1


if __name__ == "__main__":
    sys.exit(main())
