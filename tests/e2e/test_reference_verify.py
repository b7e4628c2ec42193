"""Verify each part solo in the development host, end to end.

On the fixture song: its stem pack's analysis is built, the hats are moved
40 ms late, and fl_reference_verify (quick) plays every part alone while the
plug-in records the master; the separator worker compares each recording
with the original's stem. The hats are called out for their timing, later
than every other part, and each insert then goes to its original stem's
level. Built with the Serum 2 recipes, the synths differ from the song's in
sound; built with its synths from the song's own stems, every other part is
"ok".

On an exact original: the 124 BPM song of the build test is recreated; FL's
own render of each part solo (and of the whole song) then stands as the
original's stems and mix, so the recreation matches its original exactly
until the hats are moved 40 ms late. The hats are called out for their
timing and every other part is "ok"; a normal verify of two parts then
plays each in both sections of the song.

In all, every mute, the loop mode and the song position are as they were
and the recorder is stopped."""
import json
import os
import shutil
import struct
import time

import reference_fixture as rf
from devhost import DevHost
from test_extensions import plugin_folder, sign
from test_mix_check import tool
from test_reference_build import JOB, call, wait_ready, write_job
from test_serum_extension import double_bundle

import _flp  # noqa: E402  (on the path through test_reference_build)
import _project  # noqa: E402

LATE_TICKS = 8          # 40 ms at 124 BPM is 8.3 ticks of 96 a beat
WAIT_S = 240


def poll(tool_name, args, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while True:
        failed, st = tool(tool_name, args)
        assert not failed, st
        if st.get("state") not in ("running", "exporting"):
            return st
        assert time.monotonic() < deadline, st
        time.sleep(0.3)


def build(host, user):
    write_job(user)
    mine = os.path.join(host.root, "Mine.flp")
    with open(mine, "wb") as f:
        f.write(_flp.project_bytes(_project.Project()))
    failed, reply = tool("fl_open", {"path": mine, "save_first": False})
    assert not failed, reply
    time.sleep(1.0)
    wait_ready()
    failed, reply = tool("fl_reference_build", {"job": JOB, "verify": "off"})
    assert not failed and reply["state"] == "running", reply
    status = poll("fl_reference_build", {"action": "status"})
    assert str(status.get("stage")).startswith("Recreated in"), status
    wait_ready()


def export(path, solo, tracks):
    """FL's render of the song with only the solo tracks playing."""
    for t in tracks:
        call("playlist", "muteTrack", t, 0 if t in solo else 1)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    failed, reply = tool("fl_export", {"path": path, "overwrite": True})
    assert not failed, reply
    done = poll("fl_export", {"action": "status"})
    assert os.path.isfile(path), done


def delay_wav(path, seconds):
    """Puts seconds of silence before a WAV file's first frame (any sample format)."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    fmt = data.index(b"fmt ") + 8
    rate, align = struct.unpack_from("<I", data, fmt + 4)[0], struct.unpack_from("<H", data, fmt + 12)[0]
    chunk = data.index(b"data")
    pad = bytes(int(round(seconds * rate)) * align)
    struct.pack_into("<I", data, chunk + 4, struct.unpack_from("<I", data, chunk + 4)[0] + len(pad))
    data[chunk + 8:chunk + 8] = pad
    struct.pack_into("<I", data, 4, len(data) - 8)
    with open(path, "wb") as f:
        f.write(data)


def originals(folder, plan, played, offset):
    """Each part's stem and the mix as FL renders the recreation, placed in the
    files as the analysis found the original's: its first bar offset seconds in."""
    tracks = list(range(1, len(plan["parts"]) + 1))
    files = [(os.path.join("drums", part["part"] + ".wav") if part["kind"] == "drum"
              else os.path.join("stems", part["stem"] + ".wav"), [index + 1])
             for index, part in enumerate(plan["parts"])] + [("mix.wav", tracks)]
    for name, solo in files:
        export(os.path.join(folder, name), solo, tracks)
        delay_wav(os.path.join(folder, name), offset)
    for t in tracks:
        call("playlist", "muteTrack", t, 0)
    # The original's track plays that mix too, so that the sync lines it up.
    shutil.copyfile(os.path.join(folder, "mix.wav"), played)


def move_late(track):
    """Every clip of the track placed again LATE_TICKS later."""
    failed, clips = tool("fl_playlist_list")
    assert not failed, clips
    mine = [c for c in clips if c["track"] == track]
    assert mine, "no clips on track %d" % track
    failed, reply = tool("fl_playlist_remove_many", {"tracks": [track]})
    assert not failed, reply
    again = [dict({"track": track, "bar": 1, "beat": (c["pos"] + LATE_TICKS) / 96.0},
                  **({"pattern": c["pattern"], "bars": c["length"] / 384.0} if "pattern" in c
                     else {"channel": c["channel"], "ticks": c["length"]})) for c in mine]
    failed, reply = tool("fl_playlist_add_many", {"clips": again, "choke": False})
    assert not failed, reply


def timing_offsets(table):
    """{part: its first window's timing offset in ms} from the verify's table."""
    out = {}
    for line in table[1:]:
        name, timing = line[:13].strip(), line[32:40].strip()
        if timing.endswith(" ms") and name not in out:
            out[name] = float(timing[:-3])
    return out


def transport_state(tracks):
    return ([call("playlist", "isTrackMuted", t) for t in tracks], call("transport", "getLoopMode"),
            call("transport", "getSongPos", 2))


def test_a_verify_calls_the_late_hats_off_for_their_timing_and_puts_everything_back():
    with DevHost() as host:
        kit = os.path.join(host.env["XDG_DATA_HOME"], "Image-Line", "FL Studio Shared", "Samples",
                           "PlivetFL Test Kit")
        host.wait_until(lambda: os.path.exists(os.path.join(kit, ".kit-v2")), "the sample kit", timeout=60)
        wait_ready()
        user = os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL")
        build(host, user)
        folder = os.path.join(user, "cache", "separations", JOB)
        with open(os.path.join(folder, "plan.json"), encoding="utf-8") as f:
            plan = json.load(f)
        played = os.path.join(host.root, "Song 124 (PlivetFL) audio", "mix.wav")
        assert os.path.isfile(played), "the build plays the original from the project's own copy"
        with open(os.path.join(folder, "recipe.json"), encoding="utf-8") as f:
            offset = json.load(f)["grid"]["offset_seconds"]
        originals(folder, plan, played, offset)
        hats = next(i for i, p in enumerate(plan["parts"]) if p["kind"] == "drum" and p["part"] in ("hh", "hats"))
        move_late(hats + 1)
        separators = os.path.join(user, "separators")
        os.makedirs(os.path.join(separators, "venv", "Scripts"))
        os.symlink("/usr/bin/python3", os.path.join(separators, "venv", "Scripts", "python.exe"))
        with open(os.path.join(separators, "components.json"), "w", encoding="utf-8") as f:
            json.dump({"demucs": {"installed": "2026-12-27 04:00"}}, f)
        tracks = range(1, len(plan["parts"]) + 3)
        call("transport", "setSongPos", 384 * 3, 2)
        before = transport_state(tracks)

        failed, reply = tool("fl_reference_verify", {"job": JOB, "mode": "quick"})
        assert not failed and reply["state"] == "running", reply
        status = poll("fl_reference_verify", {"action": "status", "full": True})

        assert status["state"] == "done", status
        name = plan["parts"][hats]["name"]
        assert status["stage"] == "Verified each part: 1 off (%s)" % name, status["stage"]
        verdicts = {p["name"]: p for p in status["parts"]}
        assert verdicts[name]["verdict"] != "ok", status["table"]
        assert any(f["kind"] == "timing" and " late " in f["text"] for f in verdicts[name]["findings"]), \
            verdicts[name]
        # The recordings sit where they play in the song: every other part is
        # its original, on time.
        others = [p for p in status["parts"] if p["name"] != name]
        assert others and all(p["verdict"] == "ok" for p in others), status["table"]
        assert status["lines"][-1] == "ok: " + ", ".join(p["name"] for p in others), status["lines"]
        offsets = timing_offsets(status["table"])
        assert 35 <= offsets[name] <= 45 and all(abs(offsets[p["name"]]) <= 5 for p in others), status["table"]
        assert_put_back(tracks, before)

        normal_verify(plan, hats, tracks, before)


def assert_put_back(tracks, before):
    assert transport_state(tracks) == before
    assert not call("transport", "isPlaying")
    failed, recorder = tool("fl_record_status")
    assert not failed and not recorder["active"], recorder


def normal_verify(plan, hats, tracks, before):
    """A normal verify of the kick and the hats: a window in each section of
    the song for each, the original's track first."""
    kick = next(i for i, p in enumerate(plan["parts"]) if p["kind"] == "drum" and p["part"] == "kick")
    names = [plan["parts"][i]["name"] for i in (kick, hats)]
    failed, reply = tool("fl_reference_verify", {"job": JOB, "parts": [plan["parts"][i]["part"] for i in (kick, hats)]})
    assert not failed and reply["state"] == "running" and reply["mode"] == "normal", reply
    assert reply["plan"] == [{"part": "Original (reference)", "bars": ["9-12"]}] + [
        {"part": n, "bars": ["1-4", "9-12"]} for n in names], reply["plan"]
    status = poll("fl_reference_verify", {"action": "status", "full": True})

    assert status["state"] == "done" and status["mode"] == "normal", status
    assert status["stage"] == "Verified each part: 1 off (%s)" % names[1], status["stage"]
    rows = [(line[:13].strip(), line[14:31].split(), line.split()[-1]) for line in status["table"][1:]]
    assert rows == [(n, where, verdict) for n, verdict in zip(names, ("ok", "off"))
                    for where in (["intro", "1-4"], ["drop", "9-12"])], status["table"]
    late = status["lines"][0]
    assert late.startswith("%s: off (%s " % (names[1], names[1])) and " ms late in " in late, status["lines"]
    assert status["lines"][-1] == "ok: " + names[0], status["lines"]
    assert_put_back(tracks, before)


def fixture_verify(tmp_path, **build_args):
    """The fixture's stem pack built (Serum 2 through the extension's test
    double), its hats moved 40 ms late and verified quick: the hats called
    out for their timing and levels matched; the status, the plan and the
    hats' index."""
    bundle = double_bundle()
    plugin = plugin_folder(str(tmp_path / "plugin"), {"serum2.pflx": bundle, "serum2.pflx.sig": sign(bundle)})
    host = rf.start_host("--plugin", plugin)
    try:
        job = host.fixture["jobs"]["pack"]
        built = rf.build(host, job, **build_args)
        assert str(built.get("stage")).startswith("Recreated in"), built
        with open(os.path.join(rf.job_folder(host, job), "plan.json"), encoding="utf-8") as f:
            plan = json.load(f)
        hats = next(i for i, p in enumerate(plan["parts"]) if p["kind"] == "drum" and p["part"] in ("hh", "hats"))
        name = plan["parts"][hats]["name"]
        move_late(hats + 1)
        tracks = range(1, len(plan["parts"]) + 3)
        call("transport", "setSongPos", 384 * 2, 2)
        before = transport_state(tracks)

        failed, reply = tool("fl_reference_verify", {"job": job, "mode": "quick"})
        assert not failed and reply["state"] == "running", reply
        status = rf.poll("the verify", lambda: tool("fl_reference_verify", {"action": "status", "full": True}),
                         rf.JOB_WAIT_S)

        assert status["state"] == "done" and status["stage"].startswith("Verified each part: "), status
        assert status["sync"]["applied"], status["notes"]
        timing = {p["name"]: [f["text"] for f in p["findings"] if f["kind"] == "timing"] for p in status["parts"]}
        assert len(timing[name]) == 1 and " late " in timing[name][0], status["table"]
        # No other part whose timing is judged is as far off its time as the
        # hats (a pad's onsets are not judged: its chords swell in).
        offsets = timing_offsets(status["table"])
        timed = {p["name"] for p in plan["parts"] if p.get("role") != "pad"}
        assert offsets[name] > max(abs(v) for n, v in offsets.items() if n != name and n in timed), \
            status["table"]
        assert status["parts"][hats]["verdict"] != "ok"
        moved = status["level_match"]["moved"]
        failed, build = tool("fl_reference_build", {"action": "status"})
        assert moved and "levels matched to the original stems after the verify: " + "; ".join(moved) in \
            build["warnings"], (status["level_match"], build["warnings"])
        assert transport_state(tracks) == before
        failed, recorder = tool("fl_record_status")
        assert not failed and not recorder["active"], recorder
        return status, plan, hats
    finally:
        host.stop()


def test_on_the_fixture_song_the_late_hats_are_called_out_and_the_levels_matched(tmp_path):
    fixture_verify(tmp_path)


def test_a_build_from_the_stems_has_only_its_late_hats_called_out(tmp_path):
    """Synths from the song's own stems: every part but the hats (a kit
    sample, moved late) sounds, plays and sits like the original's."""
    status, plan, hats = fixture_verify(tmp_path, synth_source="stem")
    verdicts = {p["name"]: p["verdict"] for p in status["parts"]}
    assert all(v == "ok" for n, v in verdicts.items() if n != plan["parts"][hats]["name"]), status["table"]
    assert status["lines"][-1].startswith("ok: "), status["lines"]
