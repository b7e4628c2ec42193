"""A recording of the host's test tone, made through the pipe, the bridge and the recorder."""
import json
import os
import struct
import subprocess
import time

from devhost import DevHost

# A bridge of the test's own, installed as the user's override file: it
# exposes the recorder's native methods as two commands.
RECORDING_BRIDGE = '''
import json
import plivetfl_native as n

def dispatch(line):
    request = json.loads(line)
    args = request.get("args", {})
    if request["cmd"] == "rec_start":
        return json.dumps({"ok": True, "result": n.record_start(args["path"], 60.0, 30.0, 1)})
    if request["cmd"] == "rec_status":
        return json.dumps({"ok": True, "result": list(n.record_status())})
    if request["cmd"] == "rec_stop":
        return json.dumps({"ok": True, "result": list(n.record_stop())})
    return json.dumps({"ok": False, "error": "unknown"})

def mcp_handle(message):
    return ""
'''


def command(path, *lines):
    out = subprocess.run(["socat", "-", "UNIX-CONNECT:" + path], input="".join(l + "\n" for l in lines),
                         capture_output=True, text=True, timeout=60).stdout
    return [json.loads(l) for l in out.splitlines()]


def test_the_master_output_is_recorded_to_a_float_wav():
    with DevHost("--tone", "--playing", wait_for_port=False) as host:
        override = os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL")
        os.makedirs(override, exist_ok=True)
        with open(os.path.join(override, "bridge.py"), "w") as f:
            f.write(RECORDING_BRIDGE)
        pipe = os.path.join(host.env["XDG_RUNTIME_DIR"], "plivetfl", "plivetfl")
        host.wait_until(lambda: os.path.exists(pipe), "the pipe")
        wav = os.path.join(host.root, "take.wav")
        started = command(pipe, json.dumps({"cmd": "rec_start", "args": {"path": wav}}))[0]
        assert started == {"ok": True, "result": None}, started
        time.sleep(1.0)
        status = command(pipe, '{"cmd": "rec_status"}')[0]["result"]
        assert status[0] == 1 and status[1] == wav
        path, frames, seconds, dropped = command(pipe, '{"cmd": "rec_stop"}')[0]["result"]
        assert path == wav and dropped == 0
        assert frames > 0.5 * 44100, frames
    with open(wav, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    fmt_at = data.index(b"fmt ")
    tag, channels, rate = struct.unpack_from("<HHI", data, fmt_at + 8)
    bits = struct.unpack_from("<H", data, fmt_at + 22)[0]
    assert (tag, channels, rate, bits) == (3, 2, 44100, 32)
    data_at = data.index(b"data")
    size = struct.unpack_from("<I", data, data_at + 4)[0]
    assert size == frames * 8, "the header's length matches the frames written"
    samples = struct.unpack_from("<%df" % (2 * frames), data, data_at + 8)
    peak = max(abs(s) for s in samples)
    assert 0.2 < peak <= 0.2501, peak
