"""How long loading the extensions keeps FL waiting: the bridge runs
load_extensions on FL's main thread at every bridge load, so FL stalls for as
long as it takes.

50 generated extensions, each with a tool and 20 rules, in the development
host's user folder; one more extension's tool times the bridge's own
load_extensions (the plug-in's loader executes every folder, the bridge
registers tools, rules and roles) inside the host: bound 250 ms.
"""
import json
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from devhost import DevHost, http_exchange, post  # noqa: E402

COUNT, RULES, ROUNDS, BOUND_MS = 50, 20, 15, 250

TIMER = '''
import sys
import time

def register(api):
    def timed(args):
        bridge = sys.modules["plivetfl_bridge"]
        times = []
        for _ in range(args.get("rounds", 1)):
            t0 = time.perf_counter()
            bridge.load_extensions()
            times.append((time.perf_counter() - t0) * 1000)
        return {"times": times, "extensions": len(bridge.EXTENSIONS)}
    api.tool("bench_load_extensions_list", timed, "Times load_extensions.", readonly=True)
'''


def write(folder, name, text):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w") as f:
        f.write(text)


def generate(root):
    for i in range(COUNT):
        ext_id = "bench-%02d" % i
        folder = os.path.join(root, ext_id)
        write(folder, "manifest.json", json.dumps({"id": ext_id, "name": "Bench %d" % i, "version": "1.%d" % i}))
        write(folder, "extension.py",
              "def register(api):\n"
              "    api.tool('bench_%02d_list', lambda a: api.rule_value('b%02d.r00', 'v'), 'Bench tool %d.')\n"
              % (i, i, i))
        rules = {"format": "plivetfl-rules", "schema": 2, "rules": [
            {"id": "b%02d.r%02d" % (i, r), "kind": "style" if r % 4 else "fact", "topic": "bench",
             "text": "Bench %d rule %d keeps {v} dB" % (i, r), "values": {"v": -r}} for r in range(RULES)]}
        write(os.path.join(folder, "data"), "rules.json", json.dumps(rules))
    write(os.path.join(root, "zz-timer"), "manifest.json", json.dumps({"id": "zz-timer", "version": "1"}))
    write(os.path.join(root, "zz-timer"), "extension.py", TIMER)


def call(name, arguments):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}})
    reply = http_exchange(post(body), timeout=120).split(b"\r\n\r\n", 1)[1]
    result = json.loads(reply)["result"]
    if result.get("isError"):
        raise RuntimeError(result["content"][0]["text"])
    text = result["content"][0]["text"]
    try:
        return json.loads(text)
    except ValueError:
        return text  # fl_reload answers with a plain text


def main():
    with DevHost() as host:
        generate(os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL", "extensions"))
        call("fl_reload", {})
        result = call("bench_load_extensions_list", {"rounds": ROUNDS})
    assert result["extensions"] == COUNT + 1, result
    times = result["times"]
    median, worst = statistics.median(times), max(times)
    verdict = "within" if median <= BOUND_MS else "OVER"
    print("load_extensions, %d extensions x (1 tool, %d rules)  median %7.2f ms, worst %7.2f ms "
          "(bound %d ms: %s)" % (COUNT, RULES, median, worst, BOUND_MS, verdict))
    return 0 if median <= BOUND_MS else 1


if __name__ == "__main__":
    sys.exit(main())
