"""A vocal worker for the bridge tests, run as the vocal generator's Python runs
vocalgen_worker.py: "generate --spec S --out D --status F" writes each take as a
short 16-bit WAV (and its vocal stem when the spec asks for the split) and the
final status as the real worker does. SCRIPTED_VOCALS steers it:
  done           every take made
  fail_take N    take N fails, the others are made
  split_fail N   the split of take N fails, its full take stays
  hang           a running status, then sleep
"""
import json
import os
import struct
import sys
import time
import wave

args = sys.argv[1:]
opt = {k: args[args.index(k) + 1] for k in ("--spec", "--out", "--status") if k in args}
mode = os.environ.get("SCRIPTED_VOCALS", "done").split()


def write_status(**fields):
    doc = dict({"pid": os.getpid(), "updated": time.time(), "started": time.time()}, **fields)
    with open(opt["--status"] + ".tmp", "w") as f:
        json.dump(doc, f)
    os.replace(opt["--status"] + ".tmp", opt["--status"])


def tone(path, seconds=1.0, rate=48000):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<hh", v, v) for v in
                               (int(8000 * ((i // 60) % 2 * 2 - 1)) for i in range(int(seconds * rate)))))


with open(opt["--spec"]) as f:
    spec = json.load(f)
os.makedirs(opt["--out"], exist_ok=True)
if mode[0] == "hang":
    write_status(state="running", stage="generating take 1 of %d (seed 7)" % spec["takes"], progress=0.2)
    time.sleep(600)
    sys.exit(0)
seeds = list(spec.get("seeds") or []) + [1000 + n for n in range(spec["takes"])]
rows = []
for n in range(1, spec["takes"] + 1):
    name = spec["names"][n - 1]
    row = {"take": n, "seed": seeds[n - 1], "name": name, "generate_s": 0.1}
    if mode == ["fail_take", str(n)]:
        row["error"] = "RuntimeError: no audio"
    else:
        row["mix"] = os.path.join(opt["--out"], name + ".wav")
        tone(row["mix"])
        row["seconds"] = 1.0
        if spec.get("separate"):
            if mode == ["split_fail", str(n)]:
                row["separate_error"] = "the stem separator failed (exit code 1): see separator.log"
            else:
                row["vocals"] = os.path.join(opt["--out"], name + " vocals.wav")
                tone(row["vocals"])
    rows.append(row)
result = {"takes": rows, "device": "cuda", "gpu": "RTX", "load_s": 0.1, "peak_vram_gb": 7.1, "seconds": 0.3}
write_status(state="done", stage="done", progress=1.0, takes=rows, seeds=seeds[:spec["takes"]], result=result,
             spec_seen=spec)
