"""Recording the master and exporting the song: argument checks, the export's
queue and states, the overview rows and the findings of the report."""
import json
import math
import os
import sys

import pytest

from conftest import command


@pytest.fixture
def natives(bridge):
    return sys.modules["plivetfl_native"]


class FakeExport:
    """FL's export as the native module reports it: each file done on the next status."""

    def __init__(self, natives, report):
        self.started, self.report, self.measured = [], report, []
        natives.export_audio = self.start
        natives.export_status = lambda: ("done" if self.started else "idle", "", "")
        natives.loudness_report = self.loudness

    def start(self, path, tag, *overwrite):
        self.started.append((path, tag) + overwrite)
        return "scheduled"

    def loudness(self, path, edges):
        self.measured.append((path, edges))
        report = {k: v for k, v in self.report.items() if k != "row_lufs"}
        if edges:
            cuts = [float(e) for e in edges.split(",")]
            report["segments"] = [{"start": a, "end": b, "lufs": self.report["row_lufs"](i),
                                   "peak_db": -3.0, "true_peak_db": -2.5 + i * 0.01}
                                  for i, (a, b) in enumerate(zip(cuts, cuts[1:]))]
        return json.dumps(report)


def song(seconds, lufs=-14.4, **extra):
    return dict({"seconds": seconds, "rate": 44100, "lufs_integrated": lufs,
                 "lufs_short_term_max": lufs + 2, "lufs_momentary_max": lufs + 3,
                 "true_peak_db": -1.5, "sample_peak_db": -1.6, "rms_db": -17.0, "plr_db": 8.0,
                 "clipped_samples": 0, "row_lufs": lambda i: lufs}, **extra)


def run_export(bridge, args):
    started = bridge.cmd_export(dict(args))
    for _ in range(4):
        status = bridge.cmd_export({"action": "status"})
        if status["state"] == "done":
            return started, status
    raise AssertionError(status)


def test_both_formats_render_wav_first_and_measure_it(bridge, natives, project, tmp_path):
    project.tempo = 120.0
    fake = FakeExport(natives, song(180.0))
    target = str(tmp_path / "Mix")
    started, report = run_export(bridge, {"path": target, "format": "both"})
    assert started["exporting"] == [target + ".wav", target + ".mp3"]
    assert [p for p, *_ in fake.started] == [target + ".wav", target + ".mp3"]
    assert report["measured"] == target + ".wav" and report["files"] == {
        "wav": target + ".wav", "mp3": target + ".mp3"}
    # 180 s at 120 bpm is 90 bars: two bars a row, 45 rows.
    assert report["overview"]["bars_per_row"] == 2 and len(report["overview"]["rows"]) == 45
    assert report["overview"]["rows"][0]["bars"] == "1-2"
    # -14.4 LUFS is neither loud nor quiet for streaming.
    assert not {"loud", "quiet"} & {i["issue"] for i in report["issues"]}
    assert bridge.cmd_export({"action": "status"}) == report


def test_one_bar_rows_and_a_window(bridge, natives, project, tmp_path):
    project.tempo = 120.0
    FakeExport(natives, song(180.0))
    _, report = run_export(bridge, {"path": str(tmp_path / "a.wav"), "overview_bars": 1,
                                    "start_bar": 5, "end_bar": 9})
    rows = report["overview"]["rows"]
    assert [r["bars"] for r in rows] == ["5", "6", "7", "8"]
    assert report["window"]["lufs_ungated"] == -14.4 and report["window"]["true_peak_db"] == -2.47


@pytest.mark.parametrize("report, issues", [
    (song(60, lufs=-200), ["silent"]),
    (song(60, lufs=-9.0, true_peak_db=-0.2, clipped_samples=12, plr_db=4.0),
     ["true peak", "clipping", "loud", "over the genre loudness", "squashed"]),
    (song(60, lufs=-20.0), ["quiet", "under the genre loudness"]),
    (song(60, lufs=-14.0, row_lufs=lambda i: -6.0 if i == 3 else -14.0), ["loud part"]),
])
def test_export_findings(bridge, natives, tmp_path, monkeypatch, report, issues):
    rules = {"min_lufs": -16.0, "max_lufs": -10.0}
    monkeypatch.setattr(bridge, "rule_value", lambda s, r, k, d=None: rules.get(k, d))
    FakeExport(natives, report)
    _, done = run_export(bridge, {"path": str(tmp_path / "a.wav")})
    assert [i["issue"] for i in done["issues"]] == issues


def test_export_refusals(bridge, natives, project, tmp_path, native):
    (tmp_path / "old.wav").write_bytes(b"x")
    cases = [({"format": "ogg"}, "format must be wav, mp3 or both"),
             ({"path": "song.wav"}, "path must be an absolute file path"),
             ({"path": str(tmp_path / "a.flac")}, "path must end in .wav or .mp3"),
             ({"path": str(tmp_path / "a.wav"), "format": "mp3"},
              "path ends in .wav but format is mp3: use a .mp3 path or format=wav"),
             ({"path": str(tmp_path / "no" / "a.wav")}, "does not exist: create it first"),
             ({"path": str(tmp_path / "old.wav")}, "already exists: pass overwrite=true"),
             ({"start_bar": 5, "end_bar": 5}, "end_bar (5.0) must be after start_bar (5.0)"),
             ({"action": "go"}, "action must be start or status")]
    with pytest.raises(RuntimeError, match="cannot export: update the PlivetFL plugin"):
        bridge.cmd_export({})
    fake = FakeExport(natives, song(10))
    for args, text in cases:
        with pytest.raises(ValueError) as e:
            bridge.cmd_export(args)
        assert text in str(e.value), args
    assert fake.started == []
    # Replacing is asked of the native, which removes only the checked file.
    bridge.cmd_export({"path": str(tmp_path / "old.wav"), "overwrite": True})
    assert fake.started == [(str(tmp_path / "old.wav"), 3, 1)]
    with pytest.raises(RuntimeError, match="an export is already running"):
        bridge.cmd_export({"path": str(tmp_path / "b.wav")})


def test_export_names_a_free_file_next_to_the_project(bridge, natives, project, tmp_path):
    project.path = str(tmp_path / "Song.flp")
    (tmp_path / "Song export.wav").write_bytes(b"x")
    fake = FakeExport(natives, song(10))
    assert bridge.cmd_export({})["exporting"] == [str(tmp_path / "Song export 2.wav")]


def test_failed_and_lost_exports_clear(bridge, natives, tmp_path):
    FakeExport(natives, song(10))
    for state, text in (("failed", "the export failed: disk full. Check FL"),
                        ("idle", "the export was lost")):
        bridge.cmd_export({"path": str(tmp_path / ("%s.wav" % state))})
        natives.export_status = lambda: (state, "", "disk full")
        with pytest.raises(RuntimeError, match=text):
            bridge.cmd_export({"action": "status"})
        assert bridge.cmd_export({"action": "status"})["state"] == "idle"


def test_recording(bridge, native, monkeypatch, tmp_path):
    path = str(tmp_path / "take.wav")
    with pytest.raises(ValueError, match="path must be an absolute path of a .wav file"):
        bridge.cmd_record_start({"path": "take.wav"})
    monkeypatch.setitem(bridge.__dict__, "compare_playing", lambda: True)
    with pytest.raises(RuntimeError, match="recording the song to compare it"):
        bridge.cmd_record_start({"path": path})
    monkeypatch.setitem(bridge.__dict__, "compare_playing", lambda: False)
    started = bridge.cmd_record_start({"path": path, "max_seconds": 20})
    assert started["recording"] == path and native.recordings == [(path, 20.0, 30.0, 1024)]
    assert bridge.cmd_record_status({})["active"] is True
    assert bridge.cmd_record_stop({})["path"] == path
    assert bridge.cmd_record_stop({})["note"] == "no recording was running"
