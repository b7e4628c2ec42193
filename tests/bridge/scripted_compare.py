"""A separator worker for the compare's tests and benchmark, run as the
component environment's Python runs the real one: it answers "compare" with
a comparison scored by its pass (pass-1 60, pass-2 75.4), the recreation's
loudness from COMPARE_LUFS, and its own arguments under "argv"."""
import json
import os
import sys

a = sys.argv[1:]
out, status = a[a.index("--out") + 1], a[a.index("--status") + 1]
n = os.path.basename(os.path.dirname(out)).split("-")[-1]
checks = int(os.environ.get("COMPARE_CHECKS", "1"))
doc = {"score": {"1": 60.0, "2": 75.4}.get(n, 50.0), "metric_version": 2, "argv": a,
       "problems": ["the bass is 3.0 dB too loud"], "group_db": {"bass": 3.0},
       "loudness": {"recreation_lufs": float(os.environ.get("COMPARE_LUFS", "-14"))},
       "part_checks": {"checks": [{"part": "kick", "detail": "kick 12 ms late", "offset_ms": 12, "label": None}] * checks,
                       "drum_timing": {"kick": {"offset_ms": 12.0, "hits": 32}}},
       "stem_scores": {"groups": {"drums": {"score": 70, "sound": 81}}, "parts": {"kick": {"score": 66}}}}
with open(out, "w") as f:
    json.dump(doc, f)
with open(status, "w") as f:
    json.dump({"state": "done", "stage": "done", "progress": 1.0}, f)
