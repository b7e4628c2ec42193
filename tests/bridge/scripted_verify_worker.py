"""The separator worker's verify command as the bridge tests' environment runs
it: it reads the manifest and writes a verify document from it. VERIFY_WORKER
is "done" (the default), "hang" (a running status, then sleeps) or "fail";
VERIFY_DIFFS gives each part's level difference ({name: dB}); the parts named
in VERIFY_OFF are off, 40 ms late."""
import json
import os
import sys
import time

ARGS = sys.argv[1:]


def option(name):
    return ARGS[ARGS.index(name) + 1]


def write_status(**fields):
    path = option("--status")
    with open(path + ".tmp", "w") as f:
        json.dump(dict(fields, updated=time.time()), f)
    os.replace(path + ".tmp", path)


def verify_document(manifest):
    diffs = json.loads(os.environ.get("VERIFY_DIFFS", "{}"))
    off_names = os.environ.get("VERIFY_OFF", "")
    parts, off = [], []
    for p in manifest["parts"]:
        bad = p["name"] in off_names
        parts.append({"name": p["name"], "index": p["index"], "info": {"kind": p["kind"]},
                      "status": "fail" if bad else "pass", "verdict": "off" if bad else "ok",
                      "worst_bars": [5] if bad else [], "findings": [{"text": "40 ms late"}] if bad else [],
                      "windows": [dict(w, level_diff_db=diffs.get(p["name"], 0.0)) for w in p["windows"]]})
        if bad:
            off.append(p["name"])
    ok = [p["name"] for p in parts if p["status"] == "pass"]
    lines = ["%s: off (40 ms late)" % n for n in off] + (["ok: " + ", ".join(ok)] if ok else [])
    return {"format": "plivetfl.verify.result", "parts": parts, "lines": lines, "off": off, "check": [],
            "sync": {"applied": manifest["sync"] is not None}, "notes": [], "table": [], "gain_db": 0.0}


def main():
    mode = os.environ.get("VERIFY_WORKER", "done")
    if mode == "hang":
        write_status(state="running", stage="checking Kick", progress=0.3)
        time.sleep(600)
    if mode == "fail":
        write_status(state="failed", stage="failed", error="no stems in the job folder")
        return 1
    with open(option("--manifest"), encoding="utf-8") as f:
        doc = verify_document(json.load(f))
    with open(option("--out"), "w", encoding="utf-8") as f:
        json.dump(doc, f)
    write_status(state="done", stage="done", progress=1.0, result={"verify": option("--out")})
    return 0


if __name__ == "__main__":
    sys.exit(main())
