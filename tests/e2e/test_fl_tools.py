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


@pytest.fixture
def console(tmp_path):
    from test_mix_check import Console
    folder = str(tmp_path / "console")
    os.mkdir(folder)
    os.environ["PLIVETFL_FL_CONSOLE"] = folder
    yield Console(folder)
    os.environ.pop("PLIVETFL_FL_CONSOLE", None)


def test_a_recording_follows_fl_transport(tmp_path, console):
    import numpy
    import soundfile
    from test_mix_check import tool
    path = str(tmp_path / "take.wav")
    with DevHost() as host:
        wait_ready(host)
        # FL starts in pattern mode; the song plays in song mode.
        assert not tool("fl_call", {"module": "transport", "function": "setLoopMode"})[0]
        assert not tool("fl_transport", {"action": "position", "bar": 1})[0]
        assert not tool("fl_record_start", {"path": path, "idle_seconds": 1})[0]
        time.sleep(0.5)                                  # stopped: FL sends silence
        assert tool("fl_transport", {"action": "play"})[1]["playing"] is True
        time.sleep(2.0)
        assert tool("fl_transport", {"action": "stop"})[1]["playing"] is False
        # The silence after the stop ends the recording by itself.
        deadline = time.monotonic() + 20
        while (status := tool("fl_record_status")[1])["active"]:
            assert time.monotonic() < deadline, status
            time.sleep(0.2)
        assert "stopped_by_itself" in status, status
        stopped = tool("fl_record_stop")
    data, rate = soundfile.read(path, always_2d=True)
    level = numpy.abs(data).max(axis=1)
    loud = numpy.flatnonzero(level > 1e-3)
    assert loud.size, stopped
    # Sound only from play to stop: about two seconds of the song, silence around it.
    assert 1.6 <= (loud[-1] - loud[0]) / rate <= 2.4, ((loud[0], loud[-1]), rate)
    assert loud[0] / rate >= 0.3
    assert data.shape[0] / rate - loud[-1] / rate >= 0.8


def test_fl_2026_notes_at_ppq_192_through_the_host(console):
    from test_mix_check import tool
    with DevHost("--fl-version", "26") as host:
        wait_ready(host)
        assert tool("fl_call", {"module": "general", "function": "setRecPPQ", "args": [192]})[0] is False
        assert "runPRScript" in tool("fl_probe")[1]["ilmcp"]     # FL's own module answers
        # FL 2026 takes the position on its next update; the bridge reads it then.
        assert tool("fl_transport", {"action": "position", "bar": 3})[1]["bar"] == 3.0
        c = tool("fl_add_instrument", {"plugin": "Serum 2"})[1]["channel"]
        p = tool("fl_new_pattern", {"bars": 1})[1]["pattern"]
        console("import _project\n_project.set_channel_filter('Audio')")
        notes = [{"note": 60 + i, "time": i, "length": 0.5} for i in range(4)]
        assert not tool("fl_write_notes", {"channel": c, "pattern": p, "notes": notes})[0]
        console("import _project\n_project.set_channel_filter('Audio')")
        assert tool("fl_count_notes", {"channel": c, "pattern": p})[1]["fl_result"] == \
            repr("PLIVETFL notes=4")
        ticks = console("import _project\nresult = [(n.time, n.length) for n in "
                        "_project.PROJECT.patterns[%d].notes[%d]]" % (p, c))
        assert ticks == [[i * 192, 96] for i in range(4)]
        assert console("import _project\nresult = [_project.PROJECT.prompts, "
                       "_project.PROJECT.patterns[%d].length_steps]" % p) == [[], 16]
        # FL's own call without the flag asks for the name in a modal window.
        console("import patterns\npatterns.findFirstNextEmptyPat(0)")
        host.wait_until(lambda: tool("fl_dialog")[1]["dialog"], "the naming prompt")
        assert tool("fl_dialog")[1]["dialog"].startswith("Pattern name | Pattern 3")
        assert tool("fl_dialog", {"answer": "ok"})[1]["answered"] is True
        assert console("import _project\nresult = [t for t, _ in _project.closed_windows]") == \
            ["Pattern name"]
