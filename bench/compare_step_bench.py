"""How long one background step of a compare holds FL's main thread (bound
50 ms): a 3-minute song's recreation is compared in quick mode with apply,
so both passes run (record, analyse, balance, record, analyse), job by job
through bg_step as the background-steps thread sends them, and the longest
job is reported with its phase.

Playback runs on a clock that each job moves on by 0.25 s, so the minutes of
recording take no minutes here; the worker is a scripted one that writes a
comparison with 200 part checks, since its work runs in a process of its own.
The build has its inserts behind a mix bus, so the balance loads and sets
its effects for real, one piece per job.
"""
import os
import sys
import tempfile
import time

ROOT = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path[:0] = [os.path.join(ROOT, "bench"), os.path.join(ROOT, "tests", "bridge")]

import bridge_loader  # noqa: E402  (puts FL's simulated modules on the path)
import _project  # noqa: E402
import _plugin_database  # noqa: E402
from build_plan_bench import recipe  # noqa: E402
from build_step_bench import report_longest  # noqa: E402
from compare_fixture import Clock, install_compare_worker, use_clock, write_json  # noqa: E402

BOUND_MS = 50.0
JOB = "bench-song"


def setup(bridge, native, rec):
    folder = native.user_file("cache", "separations", JOB)
    write_json(os.path.join(folder, "job.json"), {"kind": "reference", "input": "/music/Bench Song.wav"})
    write_json(os.path.join(folder, "status.json"), {"state": "done", "result": {}})
    write_json(os.path.join(folder, "recipe.json"), rec)
    write_json(os.path.join(folder, "plan.json"), bridge.reference_build_plan(rec, vocals=True, synth_source="both"))
    install_compare_worker(native)
    os.environ["COMPARE_CHECKS"] = "200"
    target = os.path.join(tempfile.mkdtemp(prefix="plivetfl-bench-"), "Bench Song (PlivetFL).flp")
    _project.PROJECT.path = target
    _project.PROJECT.tempo = float(rec["grid"]["bpm"])
    native.fl_shared = native.root
    _plugin_database.write_database(native.root)
    plan = bridge._read_json_file(os.path.join(folder, "plan.json"))
    free = bridge._free_inserts(len(plan["parts"]) + 1)
    bridge._BUILD.update(job=JOB, state="done", target=target, in_place=False, original="",
                         song="Bench Song.wav", inserts=free[:-1], bus=free[-1], parts={})


def main():
    rec = recipe()
    bridge = bridge_loader.load_bridge()
    native = sys.modules["plivetfl_native"].state
    bridge._LOADED_AT = time.monotonic() - 60
    clock = Clock()
    use_clock(bridge, clock)
    setup(bridge, native, rec)
    bridge.cmd_reference_compare({"job": JOB, "apply": True})
    times = []
    while bridge.compare_running():
        st = bridge._CMP
        phase = st["phases"][min(st["phase"], len(st["phases"]) - 1)]
        t0 = time.perf_counter()
        reply = bridge.cmd_bg_step({})
        times.append(((time.perf_counter() - t0) * 1000, phase))
        clock.t += 0.25
        if phase == "analyse":
            time.sleep(0.005)
        if not reply.get("more"):
            break
    status = bridge.compare_status()
    print("compare of %d bars (quick, with apply): %d jobs, state %s (%s)"
          % (rec["grid"]["bars"], len(times), status["state"], status.get("stage")))
    within = report_longest("one bg_step job of the compare", times, BOUND_MS)
    if status["state"] != "done":
        print("error: %s" % status.get("error"))
    native.cleanup()
    return 0 if within and status["state"] == "done" else 1


if __name__ == "__main__":
    sys.exit(main())
