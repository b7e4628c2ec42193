"""How long the rules, profile and genres keep FL waiting: the bridge runs on
FL's main thread, so FL stalls for as long as each of these takes.

- initialize (the server instructions) and tools/list (every tool's rule
  lines) with 40 guidance entries and an extension scope of 500 rules:
  bound 50 ms each;
- the genres panel over 500 user genre files: bound 200 ms.

The bridge runs as in the bridge tests, over real files in a temporary folder.
"""
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "bridge"))
import bridge_loader  # noqa: E402

ROUNDS = 15


def timed(fn):
    times = []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times), max(times)


def write(path, obj):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(obj, f)


def report(name, bound, times):
    median, worst = times
    verdict = "within" if median <= bound else "OVER"
    print("%-44s median %7.2f ms, worst %7.2f ms (bound %d ms: %s)"
          % (name, median, worst, bound, verdict))
    return median <= bound


def main():
    bridge = bridge_loader.load_bridge()
    native = sys.modules["plivetfl_native"].state
    try:
        tools = list(bridge.TOOLS)
        write(native.user_file("profile.json"), {"name": "Bench", "guidance": [
            {"text": "Guidance %02d: keep the low end mono and the kick in front of the 808" % i,
             "tools": [tools[i % len(tools)]]} for i in range(40)]})
        ext = {"format": "plivetfl-rules", "schema": 2, "scope": "bench", "rules": [
            {"id": "bench.r%03d" % i, "kind": "fact" if i % 3 == 0 else "style",
             "topic": "bench", "short": "Bench rule %d at {v} dB" % i,
             "text": "Bench rule %d keeps {v} dB" % i, "values": {"v": -i % 40},
             "tools": [tools[i % len(tools)]], "instruction": i % 7 == 0} for i in range(500)]}
        bridge.register_extension_rules("bench", "Bench extension", ext)
        bridge.reload_rules()
        genre = bridge._builtin_genre_docs()[0]
        for i in range(500):
            write(native.user_file("genres", "user_%03d.json" % i),
                  dict(genre, id="user_%03d" % i, name="User genre %d" % i, learned=None))
        init = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize"})
        listing = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
        ok = report("initialize (40 guidance, 500 extension rules)", 50,
                    timed(lambda: bridge.mcp_handle(init)))
        ok &= report("tools/list (40 guidance, 500 extension rules)", 50,
                     timed(lambda: bridge.mcp_handle(listing)))
        ok &= report("genres panel (500 user genre files)", 200,
                     timed(bridge.publish_genres_panel))
        rows = [r for r in native.panels["genres"].split("\n") if r.startswith("genre\t")]
        print("genres panel: %d genre rows" % len(rows))
        return 0 if ok else 1
    finally:
        native.cleanup()


if __name__ == "__main__":
    sys.exit(main())
