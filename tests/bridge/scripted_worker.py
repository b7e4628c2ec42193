"""A worker for the bridge tests, run as the component environments' Python
runs the separator worker. What it does comes from SCRIPTED_WORKER:
  done      write the final status (its arguments as the result) and exit
  die N     print the lines of SCRIPTED_OUTPUT, exit with code N, no status
  hang      write a running status with its arguments, then sleep
  wait F    write a running status, wait for the file F, write done, exit
  later F   a slow start: write nothing until the file F exists, then done
"""
import json
import os
import sys
import time

args = sys.argv[1:]
status = args[args.index("--status") + 1] if "--status" in args else None
mode = os.environ.get("SCRIPTED_WORKER", "done").split()


def write(**fields):
    doc = dict({"pid": os.getpid(), "updated": time.time(), "started": time.time()}, **fields)
    os.makedirs(os.path.dirname(status), exist_ok=True)
    with open(status + ".tmp", "w") as f:
        json.dump(doc, f)
    os.replace(status + ".tmp", status)


if mode[0] == "die":
    out = os.environ.get("SCRIPTED_OUTPUT")
    if out:
        sys.stdout.write(out)
    sys.exit(int(mode[1]))
if mode[0] == "done":
    write(state="done", stage="done", progress=1.0, result={"argv": args})
elif mode[0] == "hang":
    write(state="running", stage="separating stems", progress=0.25, argv=args)
    time.sleep(600)
elif mode[0] == "later":
    while not os.path.exists(mode[1]):
        time.sleep(0.01)
    write(state="done", stage="done", progress=1.0, result={})
elif mode[0] == "wait":
    write(state="running", stage="starting", progress=0.0)
    while not os.path.exists(mode[1]):
        time.sleep(0.01)
    write(state="done", stage="done", progress=1.0, result={})
