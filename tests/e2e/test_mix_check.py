"""The mix check against the dev host's rendered demo song: the reply's
loudness agrees with ffmpeg's EBU R128 meter on the recording, the transport
comes back as it was, and muting the bass between two checks of the same bars
is heard as low end lost."""
import json
import os
import re
import subprocess
import time
import urllib.request

import pytest

from devhost import DevHost

URL = "http://127.0.0.1:47800/mcp"


def rpc(method, params=None, rid=1, timeout=120):
    body = json.dumps({"jsonrpc": "2.0", "id": rid, "method": method, "params": params or {}})
    request = urllib.request.Request(URL, data=body.encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=timeout) as reply:
        return json.loads(reply.read())


def tool(name, arguments=None):
    result = rpc("tools/call", {"name": name, "arguments": arguments or {}})["result"]
    text = result["content"][0]["text"]
    return bool(result.get("isError")), text if result.get("isError") else json.loads(text)


class Console:
    """FL's script console of the dev host: runs Python on FL's main thread."""

    def __init__(self, folder):
        self.folder, self.count = folder, 0

    def __call__(self, code, timeout=10):
        self.count += 1
        name = os.path.join(self.folder, "step%03d" % self.count)
        with open(name + ".tmp", "w") as f:
            f.write(code)
        os.replace(name + ".tmp", name + ".py")
        deadline = time.monotonic() + timeout
        while not os.path.exists(name + ".out"):
            assert time.monotonic() < deadline, "the console did not run " + code
            time.sleep(0.05)
        with open(name + ".out") as f:
            out = json.load(f)
        assert out["ok"], out.get("error")
        return out["result"]


def ffmpeg_integrated(path, seconds):
    out = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-t", "%.3f" % seconds, "-i", path,
                          "-filter_complex", "ebur128", "-f", "null", "-"],
                         capture_output=True, text=True, timeout=60)
    summary = out.stderr[out.stderr.rindex("Summary:"):]
    return float(re.search(r"I:\s+(-?[\d.]+) LUFS", summary).group(1))


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    console = str(tmp_path_factory.mktemp("console"))
    os.environ["PLIVETFL_FL_CONSOLE"] = console
    try:
        with DevHost() as h:
            deadline = time.monotonic() + 30
            while not tool("fl_ready")[1]["ready"]:
                assert time.monotonic() < deadline, "FL never became ready"
                time.sleep(0.2)
            yield h, Console(console)
    finally:
        os.environ.pop("PLIVETFL_FL_CONSOLE", None)


TRANSPORT = ("import transport\n"
             "result = [transport.getLoopMode(), transport.getSongPos(2), transport.isPlaying()]")


def test_the_check_hears_the_song_and_restores_the_transport(host):
    _, console = host
    console("import transport\ntransport.setSongPos(1000, 2)")
    before = console(TRANSPORT)
    assert before == [0, 1000, 0]
    is_error, reply = tool("fl_mix_check", {"bars": 4})
    assert not is_error, reply
    assert reply["done"] is True and reply["tempo"] == 140
    assert set(reply["master"]) == {"peak_db", "rms_db", "clipped_samples", "lufs_integrated",
                                    "lufs_short_term_max", "correlation"}
    assert {"sub", "low", "bass", "mid", "high"} <= set(reply["bands"])
    assert isinstance(reply["issues"], list)
    assert [i["name"] for i in reply["inserts"]] and {i["name"] for i in reply["inserts"]} == {
        "Kick", "Bass", "Sub"}
    assert console(TRANSPORT) == before
    seconds = 4 * 4 * 60 / 140
    oracle = ffmpeg_integrated(reply["recording"], seconds)
    assert abs(reply["master"]["lufs_integrated"] - oracle) <= 0.1, (reply["master"], oracle)
    assert reply["master"]["lufs_integrated"] > -30


def test_muting_the_bass_between_two_checks_loses_the_low_end(host):
    _, console = host
    first = tool("fl_mix_check", {"bars": 2, "start_bar": 5})[1]
    assert not [i for i in first["issues"] if i["issue"] == "low end lost"]
    # The sub's own insert, as a loudness duck or low cut would silence it.
    assert console("import mixer\nmixer.muteTrack(3, 1)\nresult = mixer.isTrackMuted(3)") == 1
    try:
        second = tool("fl_mix_check", {"bars": 2, "start_bar": 5})[1]
    finally:
        console("import mixer\nmixer.muteTrack(3, 0)")
    lost = [i for i in second["issues"] if i["issue"] == "low end lost"]
    assert len(lost) == 1 and lost[0]["severity"] == "error", second["issues"]
    assert second["loudness"]["band_change_db"]["sub"] < -2.0
    assert lost[0]["detail"].startswith("since the last check of these bars the low end dropped (sub ")
    assert {i["name"] for i in second["inserts"]} == {"Kick", "Bass"}
