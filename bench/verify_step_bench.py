"""How long one background step of a verify holds FL's main thread (bound
50 ms): the 3-minute song of the build benchmark is built, then verified in
normal mode job by job through bg_step, as the background-steps thread sends
them: each part's solo windows recorded (FL's clock a quarter second a job,
so the song plays without waiting for it), the manifest, the worker (the
tests' scripted verify worker, a real process), the verdict and the level
match. The longest job is reported with what it was doing."""
import json
import os
import sys
import time

ROOT = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path[:0] = [os.path.join(ROOT, "bench"), os.path.join(ROOT, "tests", "bridge")]

from build_step_bench import JOB, report_longest, run_build  # noqa: E402
from compare_fixture import Clock, install_compare_worker, use_clock  # noqa: E402

BOUND_MS = 50.0


def install_worker(native):
    install_compare_worker(native, "scripted_verify_worker.py")
    os.environ["VERIFY_DIFFS"] = json.dumps({"Bass": 4.0})


def what(bridge):
    st = bridge._VFY
    if st["gi"] < len(st["groups"]):
        return "recording " + st["groups"][st["gi"]]["name"]
    return "the worker" if "handle" in (st.get("sub") or {}) else "the verdict"


def main():
    bridge, native, rec, _, _ = run_build()
    if not str(bridge.build_status().get("stage")).startswith("Recreated in"):
        print("error: the build did not finish: %s" % bridge.build_status().get("error"))
        return 1
    install_worker(native)
    clock = Clock()
    use_clock(bridge, clock)
    start = bridge.reference_verify_start(job=JOB)
    times = []
    deadline = time.monotonic() + 300
    while bridge.verify_running() and time.monotonic() < deadline:
        doing = what(bridge)
        t0 = time.perf_counter()
        reply = bridge.cmd_bg_step({})
        times.append(((time.perf_counter() - t0) * 1000, doing))
        if not reply["more"]:
            break
        clock.t += 0.25
        if doing == "the worker":
            time.sleep(0.01)
    status = bridge.verify_status()
    print("verify of %d bars, %d parts, %d windows (%.0f s of playing): %d jobs, state %s (%s)"
          % (rec["grid"]["bars"], len(start["plan"]) - 1, sum(len(p["bars"]) for p in start["plan"]),
             bridge._VFY["seconds"], len(times), status["state"], status["stage"]))
    within = report_longest("one bg_step job of a verify", times, BOUND_MS)
    native.cleanup()
    return 0 if within and status["state"] == "done" else 1


if __name__ == "__main__":
    sys.exit(main())
