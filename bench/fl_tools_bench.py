"""How long two FL tools hold FL's main thread, through the development host:

- a cold fl_find_samples over 100,000 generated sample files, against a plain
  os.walk with the same file-name rules (ratio; below 1 is faster);
- fl_playlist_add_many of 5,000 clips in one call: bound 1 s.
"""
import json
import os
import shutil
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "e2e"), os.path.join(HERE, "..", "tests", "bridge")]
import bridge_loader  # noqa: E402
from devhost import DevHost  # noqa: E402

URL = "http://127.0.0.1:47800/mcp"
FILES = 100000
CLIPS = 5000
KINDS = ("Kick", "Snare", "Clap", "Open Hat", "HH", "Perc", "808", "Bass", "Chord", "Lead", "Vox",
         "FX Riser", "Pad")
KEYS = ("Am", "C", "F#m", "Gb", "D")


def tool(name, arguments):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}}).encode()
    request = urllib.request.Request(URL, data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
    t0 = time.perf_counter()
    with urllib.request.urlopen(request, timeout=300) as reply:
        result = json.loads(reply.read())["result"]
    elapsed = time.perf_counter() - t0
    if result.get("isError"):
        raise RuntimeError(result["content"][0]["text"])
    return elapsed, json.loads(result["content"][0]["text"])


def sample_tree(root):
    for i in range(FILES):
        folder = os.path.join(root, "Pack %02d" % (i % 40), KINDS[i % len(KINDS)])
        os.makedirs(folder, exist_ok=True)
        name = "%s %s %d bpm %05d.wav" % (KINDS[i % len(KINDS)], KEYS[i % len(KEYS)],
                                          70 + i % 120, i)
        open(os.path.join(folder, name), "wb").close()


def walk_and_tag(bridge, root):
    t0 = time.perf_counter()
    tags = [bridge._tag_sample(os.path.join(folder, n)) for folder, _, names in os.walk(root)
            for n in sorted(names) if n.lower().endswith((".wav", ".mp3"))]
    return time.perf_counter() - t0, tags


def main():
    root = tempfile.mkdtemp(prefix="plivetfl-bench-samples-")
    bridge = bridge_loader.load_bridge()
    try:
        sample_tree(root)
        walk_seconds, tags = walk_and_tag(bridge, root)
        with DevHost() as host:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    if tool("fl_ready", {})[1]["ready"]:
                        break
                except Exception:
                    pass
                time.sleep(0.2)
            seconds, found = tool("fl_find_samples", {"root": root, "type": "kick", "limit": 5,
                                                      "rescan": True})
            assert found["total"] == sum(t["type"] == "kick" for t in tags)
            clips = [{"pattern": 1, "bar": 1 + i // 4, "beat": i % 4, "track": 20 + i % 50}
                     for i in range(CLIPS)]
            add_seconds, added = tool("fl_playlist_add_many", {"clips": clips})
            assert added["added"] == CLIPS
        print("cold fl_find_samples, %d files          %8.1f ms; os.walk + the same rules %8.1f ms;"
              " ratio %.2f" % (FILES, seconds * 1000, walk_seconds * 1000, seconds / walk_seconds))
        verdict = "within" if add_seconds <= 1.0 else "OVER"
        print("fl_playlist_add_many, %d clips           %8.1f ms (bound 1000 ms: %s)"
              % (CLIPS, add_seconds * 1000, verdict))
        return add_seconds <= 1.0
    finally:
        shutil.rmtree(root, ignore_errors=True)
        sys.modules["plivetfl_native"].state.cleanup()


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
