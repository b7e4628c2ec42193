"""How long one background step of a Recreate build holds FL's main thread
(bound 100 ms): a 3-minute song's build runs job by job through bg_step, as
the background-steps thread sends them, from the copy of the project to its
save, and the longest job is reported with its step.

The steps this build carries are run; the plan's steps whose lines are not
in the bridge yet are left out of the run (and listed), so the figure holds
for what the build does today. As in FL, a save the build asks for is only
scheduled by the native module and made by FL's timer between two jobs: that
is FL's own work, timed apart from the build's jobs.
"""
import json
import os
import statistics
import sys
import time

ROOT = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path[:0] = [os.path.join(ROOT, "bench"), os.path.join(ROOT, "tests", "bridge")]

import bridge_loader  # noqa: E402  (puts FL's simulated modules on the path)
import _flp  # noqa: E402
import _plugin_database  # noqa: E402
import _project  # noqa: E402
import _test_samples  # noqa: E402
from build_plan_bench import recipe  # noqa: E402

BOUND_MS = 100.0
JOB = "bench-song"


def write(path, doc):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)


def run_build(fl_times=None):
    """A 3-minute song built job by job in a fresh bridge: (bridge, native,
    recipe, [(ms, op) per job], the plan's steps left out); fl_times gets
    (ms, what) of FL's own work between the jobs."""
    rec = recipe()
    bridge = bridge_loader.load_bridge()
    native = sys.modules["plivetfl_native"].state
    native.fl_shared = native.root
    _plugin_database.write_database(native.root)
    _test_samples.write_kit(os.path.join(native.root, "Samples"))
    folder = native.user_file("cache", "separations", JOB)
    write(os.path.join(folder, "job.json"), {"kind": "reference", "input": "/music/Bench Song.wav"})
    write(os.path.join(folder, "status.json"), {"state": "done", "result": {}})
    write(os.path.join(folder, "recipe.json"), rec)
    projects = os.path.join(native.root, "projects")
    os.makedirs(projects)
    native.save_later = True
    _project.PROJECT.path = os.path.join(projects, "Mine.flp")
    with open(_project.PROJECT.path, "wb") as f:
        f.write(_flp.project_bytes(_project.PROJECT))
    bridge._LOADED_AT = time.monotonic() - 60
    bridge.cmd_reference_build({"job": JOB})
    plan = bridge._BUILD_PLAN[JOB]
    known = lambda op: bridge._build_op(op) is not None  # noqa: E731
    left_out = sorted({s["op"] for s in plan["steps"] if not known(s["op"])})
    plan["steps"] = [s for s in plan["steps"] if known(s["op"])]
    bridge._BUILD["steps"] = len(plan["steps"])
    times = []
    while bridge.build_running():
        op = plan["steps"][min(bridge._BUILD["step"], len(plan["steps"]) - 1)]["op"]
        t0 = time.perf_counter()
        reply = bridge.cmd_bg_step({})
        times.append(((time.perf_counter() - t0) * 1000, op))
        t0 = time.perf_counter()
        saving = native.pending_save is not None
        native.run_timers()
        if saving and fl_times is not None:
            fl_times.append(((time.perf_counter() - t0) * 1000, "FL's save"))
        if not reply["more"]:
            break
    return bridge, native, rec, times, left_out


def report_longest(what, times, bound_ms):
    """Prints the longest and the median of (ms, job) times against the bound;
    true when the longest is within it."""
    worst = max(times)
    verdict = "within" if worst[0] <= bound_ms else "OVER"
    print("%-44s longest %7.2f ms (%s), median %6.2f ms (bound %d ms: %s)"
          % (what, worst[0], worst[1], statistics.median(t for t, _ in times), bound_ms, verdict))
    return worst[0] <= bound_ms


def main():
    fl_times = []
    bridge, native, rec, times, left_out = run_build(fl_times)
    status = bridge.build_status()
    print("build of %d bars: %d jobs, state %s (%s); steps not in this build: %s"
          % (rec["grid"]["bars"], len(times), status["state"], status["stage"], ", ".join(left_out) or "none"))
    within = report_longest("one bg_step job of the build", times, BOUND_MS)
    if fl_times:
        print("%-44s %7.2f ms (between the jobs, not one of them)" % ("FL's own save of the project", max(fl_times)[0]))
    if status["state"] != "done":
        print("error: %s" % status.get("error"))
    native.cleanup()
    return 0 if within and str(status["stage"]).startswith("Recreated in") else 1


if __name__ == "__main__":
    sys.exit(main())
