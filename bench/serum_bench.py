"""The Serum workers on the stand-in Serum 2: the host's render of the library test phrase against the
same render through the C++ rack alone (ratio), and a 260-eval design and the indexing of 200 presets,
serial against pool_size() processes (speed-up)."""

import ctypes
import os
import shutil
import sys
import tempfile
import time

SOURCE = os.environ.get("PLIVETFL_SOURCE", ".")
for p in (os.path.join(SOURCE, "tests", "workers"), os.path.join(SOURCE, "texts", "workers"),
          os.path.join(SOURCE, "devhost", "pedalboard")):
    sys.path.insert(0, p)

import numpy as np  # noqa: E402

import serum_fixture  # noqa: E402
import serum_match as sm  # noqa: E402
import serum_design as sd  # noqa: E402


def best_of(fn, n):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def bench_render(host):
    """The phrase through SerumHost (events, the fake pedalboard, the patch) and through the rack alone."""
    notes = sm._test_notes()
    seconds = len(notes) * sm.TEST_SLOT_S
    host.reset_init()
    host.render(notes, seconds)
    through_host = best_of(lambda: host.render(notes, seconds), 20)
    engine = host.plugin._engine
    rack, ids = engine.rack(sm.SR)
    lib = engine.lib
    from pedalboard import _serum2
    arr = (_serum2._Event * len(sm.note_events(notes, seconds)))(*[
        _serum2._Event(int(round(t * sm.SR)), (ctypes.c_ubyte * 3)(*data)) for data, t in sm.note_events(notes, seconds)])
    frames = int(round(seconds * sm.SR))
    left, right = np.zeros(frames, np.float32), np.zeros(frames, np.float32)
    fp = ctypes.POINTER(ctypes.c_float)
    alone = best_of(lambda: lib.lv2_rack_render(rack, arr, len(arr), frames, left.ctypes.data_as(fp),
                                                right.ctypes.data_as(fp)), 20)
    print("render of the %.1f s test phrase: SerumHost %.1f ms, the rack alone %.1f ms, ratio %.2f"
          % (seconds, through_host * 1000, alone * 1000, through_host / alone))


def bench_design(built, host):
    recipe = sm.read_json(os.path.join(built["job"], "recipe.json"))
    plan = sm.plan_from_recipe(recipe)
    part = plan["parts"][1]
    prep = sd.prepare_part(host, built["job"], recipe, plan, part)
    t = time.perf_counter()
    serial = sd.design(host, prep["target"], part["role"], prep["bass"], evals=260, log=lambda s: None)
    serial_s = time.perf_counter() - t
    n = sm.pool_size()
    pool = sd.RenderPool(n, host.path, load=sm.Load(probe=lambda: ""))
    pool.ready()
    try:
        t = time.perf_counter()
        pooled = sd.design(host, prep["target"], part["role"], prep["bass"], evals=260, log=lambda s: None, pool=pool)
        pooled_s = time.perf_counter() - t
    finally:
        pool.close()
    print("design (260 evals, %d renders, %.1f %%): serial %.1f s, %d processes %.1f s, speed-up %.2f (same result: %s)"
          % (serial["renders"], serial["similarity"], serial_s, n, pooled_s, serial_s / pooled_s,
             serial["similarity"] == pooled["similarity"]))


def bench_index(built, host, folder):
    lib = os.path.join(folder, "library", "Presets")
    os.makedirs(lib)
    sources = [p for p in sm.list_presets(built["presets_root"]) if "Broken" not in p]
    presets = []
    for k in range(200):
        dst = os.path.join(lib, "SY - Copy %03d.SerumPreset" % k)
        shutil.copyfile(sources[k % len(sources)], dst)
        presets.append(dst)
    t = time.perf_counter()
    sm.index_presets(host, presets, os.path.join(folder, "serial.json"), workers=1, log=lambda s: None)
    serial_s = time.perf_counter() - t
    n = sm.pool_size()
    t = time.perf_counter()
    sm.index_presets(host, presets, os.path.join(folder, "pool.json"), workers=n, log=lambda s: None)
    pooled_s = time.perf_counter() - t
    print("index_presets of 200 presets: serial %.1f s, %d processes %.1f s, speed-up %.2f"
          % (serial_s, n, pooled_s, serial_s / pooled_s))


def main():
    folder = tempfile.mkdtemp(prefix="serum-bench-")
    try:
        built = serum_fixture.build(folder)
        host = sm.SerumHost(built["bundle"])
        bench_render(host)
        bench_index(built, host, folder)
        bench_design(built, host)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
