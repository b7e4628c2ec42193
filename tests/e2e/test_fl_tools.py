"""A small song built through the FL tools by the official MCP SDK client in
the development host: an instrument, a pattern of notes, a clip, a knob set by
its displayed text, a sidechain and the export with its loudness report, which
ffmpeg's EBU R128 meter judges on the same file."""
import json
import os
import re
import subprocess
import time

import pytest

from devhost import DevHost
from test_mcp_sdk import SDK_DIR, sdk  # noqa: F401  (the SDK fixture)


def ffmpeg_loudness(path):
    out = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-i", path, "-filter_complex",
                          "ebur128=peak=true", "-f", "null", "-"],
                         capture_output=True, text=True, timeout=120)
    summary = out.stderr[out.stderr.rindex("Summary:"):]
    integrated = float(re.search(r"I:\s+(-?[\d.]+) LUFS", summary).group(1))
    peak = float(re.search(r"True peak:\s+Peak:\s+(-?[\d.]+|-inf) dBFS", summary).group(1))
    return integrated, peak


def wait_ready(host):
    from test_mix_check import tool
    deadline = time.monotonic() + 30
    while not tool("fl_ready")[1]["ready"]:
        assert time.monotonic() < deadline, "FL never became ready"
        time.sleep(0.2)


@pytest.mark.parametrize("fl_version", ["25", "26"])
def test_a_song_through_the_fl_tools(sdk, tmp_path, fl_version):  # noqa: F811
    song = str(tmp_path / "song.wav")
    # The host's export source plays a tone, so the report has something to measure.
    # FL Studio 2026 answers the instrument, effect and notes through its own ilmcp.
    with DevHost("--tone", "--fl-version", fl_version) as host:
        wait_ready(host)
        out = subprocess.run(["node", os.path.join(sdk, "scenario.mjs"), song], capture_output=True,
                             text=True, timeout=600, cwd=sdk)
        assert out.returncode == 0, out.stderr
        report = json.loads(out.stdout)
        assert "error" not in report, (report.get("error"), report["steps"][-1:])
    assert report["counted"] == repr("PLIVETFL notes=4")
    assert report["listed"]["bar"] == 1 and report["listed"]["track"] == 6
    freq = report["set_text"]["now"]["Filter 1 Freq"]
    assert abs(float(freq.split()[0]) - 180) <= 9, freq
    assert report["set_text"]["not_applied"] == []
    assert report["params"][0]["text"] == freq
    assert report["sidechain"]["param"] == "Volume" and report["sidechain"]["playlist_track"] == 11
    assert report["clips_on_11"] == 1
    state = report["state"]
    assert "0x35" in [s["tag"] for s in state["wrapper"]]
    assert [s["tag"] for s in state["plugin_state"]] == [1, 3, 2, 4]
    export = report["export"]
    assert export["measured"] == song and os.path.getsize(song) > 0
    assert export["overview"]["rows"] and isinstance(export["issues"], list)
    assert "silent" not in [i["issue"] for i in export["issues"]]
    lufs, true_peak = ffmpeg_loudness(song)
    assert abs(export["lufs_integrated"] - lufs) <= 0.1, (export["lufs_integrated"], lufs)
    assert abs(export["true_peak_db"] - true_peak) <= 0.1, (export["true_peak_db"], true_peak)
