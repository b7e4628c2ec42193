"""Components and worker jobs in the bridge, with real worker processes: the
fake native module starts the scripted worker as an environment's Python."""

import json
import os
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "scripted_worker.py"), encoding="ascii") as f:
    WORKER = f.read()
KNOWS_ALL = WORKER + "# options: --karaoke --dereverb --genres --sample-folders --stem-pack\n"


@pytest.fixture
def workers(bridge, native, monkeypatch):
    """Environments whose Python runs the scripted worker; nothing installed yet."""
    native.worker_texts["separator_worker.py"] = KNOWS_ALL
    for venv in ("venv", "venv-transcriber"):
        scripts = native.separators(venv, "Scripts")
        os.makedirs(scripts)
        os.symlink("/usr/bin/python3", os.path.join(scripts, "python.exe"))
    monkeypatch.setenv("SCRIPTED_WORKER", "done")
    return native


def installed(native, *ids, **extra):
    doc = {i: dict({"installed": "2026-01-02 10:00", "device": "cpu", "packages": {}}, **extra.get(i, {}))
           for i in ids}
    os.makedirs(native.separators(), exist_ok=True)
    with open(native.separators("components.json"), "w") as f:
        json.dump(doc, f)


def song(native, name="Night Drive.wav"):
    path = os.path.join(native.root, name)
    with open(path, "wb") as f:
        f.write(b"RIFF")
    return path


def setup_program(native, body):
    """A stand-in for PowerShell at its place under the system folder."""
    path = os.path.join(native.system, "WindowsPowerShell", "v1.0", "powershell.exe")
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


def settle(bridge, jid, timeout=10.0):
    end = time.monotonic() + timeout
    while True:
        st = bridge.job_status(jid)
        if st["state"] != "running" or time.monotonic() > end:
            return st
        time.sleep(0.02)


def checkpoint(native, name):
    folder = native.separators("models", "audio-separator")
    os.makedirs(folder, exist_ok=True)
    open(os.path.join(folder, name), "wb").close()


# --- judging a run --------------------------------------------------------------

TAIL = "".join("line %02d %s\n" % (i, "x" * 60) for i in range(20))


@pytest.mark.parametrize("mode,output,error", [
    ("die 3", "", "the process ended (exit code 3) without finishing: no output"),
    ("die 2", TAIL, "the process ended (exit code 2) without finishing: " +
     "\n".join("line %02d %s" % (i, "x" * 60) for i in range(12, 20))),
])
def test_a_worker_that_dies_before_its_first_write_fails_with_its_log(bridge, workers, monkeypatch,
                                                                      mode, output, error):
    installed(workers, "demucs")
    monkeypatch.setenv("SCRIPTED_WORKER", mode)
    monkeypatch.setenv("SCRIPTED_OUTPUT", output)
    jid = bridge.cmd_separate({"path": song(workers)})["job"]
    st = settle(bridge, jid)
    assert (st["state"], st["stage"], st["error"]) == ("failed", "failed", error)


def test_a_worker_that_writes_done_and_exits_between_read_and_poll_is_done(bridge, workers, monkeypatch):
    installed(workers, "demucs")
    go = os.path.join(workers.root, "go")
    monkeypatch.setenv("SCRIPTED_WORKER", "wait " + go)
    jid = bridge.cmd_separate({"path": song(workers)})["job"]
    rec = bridge._SEP_JOBS[jid]
    while not os.path.exists(rec["status"]):
        time.sleep(0.01)
    first = bridge._read_status
    calls = []

    def read_then_finish(path):
        doc = first(path)
        if not calls:
            # The worker finishes right after the first read, before the poll.
            open(go, "w").close()
            workers.children[rec["handle"]][0].wait()
        calls.append(doc.get("state"))
        return doc

    monkeypatch.setattr(bridge, "_read_status", read_then_finish)
    st = bridge._proc_state(rec)
    assert calls[0] == "running" and st["state"] == "done", st


@pytest.mark.parametrize("age,state", [(5, "running"), (121, "failed")])
def test_an_unknown_process_is_lost_only_after_120_s_without_a_status(bridge, native, age, state):
    status = os.path.join(native.root, "status.json")
    with open(status, "w") as f:
        json.dump({"state": "running", "stage": "separating", "updated": time.time() - age}, f)
    for handle in (0, 99):
        st = bridge._proc_state({"status": status, "log": "", "handle": handle, "started": 0})
        assert st["state"] == state
    if state == "failed":
        assert st["error"].startswith("lost track of the process")


SEARCH = {"state": "running", "phase": "improving", "stage": "improving the Serum 2 sounds", "progress": 0.5}


@pytest.mark.parametrize("record, poll, age, state", [
    (True, 1, 600, "running"),        # a live worker, however quiet
    (True, 0, 5, "stopped"),          # its worker ended before the end
    (True, -1, 5, "running"),         # an earlier session's worker, heard from lately
    (True, -1, 121, "stopped"),       # ... and quiet for more than 120 s
    (False, None, 5, "running"),      # a folder without a job record: its status's age alone tells
    (False, None, 121, "stopped"),
    (True, "done since", 5, "done"),  # the search finished between the read and the poll
])
def test_the_serum_search_of_a_job_is_judged_as_its_status_shows_it(bridge, native, monkeypatch,
                                                                  record, poll, age, state):
    jid = "20261227-030000-song"
    folder = bridge._separations(jid)
    os.makedirs(folder)
    if record:
        with open(os.path.join(folder, "job.json"), "w") as f:
            json.dump({"kind": "reference", "input": "/music/song.wav", "id": jid, "started": 0}, f)
    status = os.path.join(folder, "status.json")

    def write(serum):
        with open(status, "w") as f:
            json.dump({"state": "done", "updated": time.time() - age, "serum": serum}, f)

    def polled(handle):
        if poll == "done since":
            write(dict(SEARCH, state="done", progress=1.0))
            return 0, 0
        return poll, 0

    write(SEARCH)
    monkeypatch.setattr(bridge, "_poll_worker", polled)
    serum = bridge._serum_match_status(folder)
    assert serum["state"] == state and serum["progress"] == (1.0 if state == "done" else 0.5), serum
    if state == "stopped":
        assert serum["stage"] == "Serum sounds stopped before the end (the worker ended)"
    if record:
        assert bridge.job_status(jid)["serum"] == serum     # as the job's own status shows it


def test_broken_and_missing_status_files_read_as_starting(bridge, native):
    broken = os.path.join(native.root, "broken.json")
    with open(broken, "w") as f:
        f.write('{"state": "do')
    for path in (broken, os.path.join(native.root, "none.json")):
        st = bridge._proc_state({"status": path, "log": "", "handle": 0, "started": time.time()})
        assert (st["state"], st["stage"], st["progress"]) == ("running", "starting", 0.0)


# --- one job at a time ------------------------------------------------------------

def test_jobs_and_installs_exclude_each_other(bridge, workers, monkeypatch):
    installed(workers, "demucs")
    monkeypatch.setenv("SCRIPTED_WORKER", "hang")
    jid = bridge.cmd_reference_analyse({"path": song(workers), "stems": "stems4"})["job"]
    with pytest.raises(RuntimeError, match="job %s is still running \\(one at a time" % jid):
        bridge.cmd_reference_analyse({"path": song(workers)})
    with pytest.raises(RuntimeError, match="job %s is running: wait for it" % jid):
        bridge.cmd_separators({"action": "install", "component": "transcriber"})
    cancel = bridge.cmd_separators({"action": "cancel", "job": jid})
    assert cancel == {"job": jid, "cancelled": True}
    assert bridge.job_status(jid)["state"] == "cancelled"
    handle = bridge._SEP_JOBS[jid]["handle"]
    while bridge._poll_worker(handle)[0] == 1:
        time.sleep(0.01)
    assert bridge._poll_worker(handle) == (0, 1)
    assert bridge.cmd_separators({"action": "cancel", "job": jid})["cancelled"] is False

    setup_program(workers, "sleep 600")
    reply = bridge.cmd_separators({"action": "install", "component": "transcriber", "torch": "cpu"})
    assert reply["note"] == "about 0.3 GB; poll fl_separators (action status) for progress"
    with pytest.raises(RuntimeError, match="^Audio-to-MIDI transcriber is being installed: wait"):
        bridge.cmd_separate({"path": song(workers)})
    with pytest.raises(RuntimeError, match="is being installed or removed: wait for it to finish"):
        bridge.cmd_separators({"action": "install", "component": "vocalgen"})
    row = bridge.separators_status()["components"][2]
    assert row["task"]["state"] == "running" and row["task"]["action"] == "install"
    assert bridge.cmd_separators({"action": "cancel", "component": "transcriber"})["cancelled"] is True
    assert bridge._install_busy() is None


def test_an_install_starts_the_setup_script_with_its_arguments(bridge, workers):
    setup_program(workers, 'for a in "$@"; do echo "[$a]"; done')
    reply = bridge.cmd_separators({"action": "install", "component": "vocalgen"})
    rec = bridge._SEP_INSTALLS["vocalgen"]
    while workers.children[rec["handle"]][0].poll() is None:
        time.sleep(0.01)
    with open(reply["log"]) as f:
        got = f.read().split("\n")
    root = workers.separators()
    assert got[:-1] == ["[%s]" % a for a in (
        "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
        os.path.join(root, "bin", "separator_setup.ps1"), "-Root", root, "-Component", "vocalgen",
        "-Status", os.path.join(root, "status", "install-vocalgen.json"), "-Torch", "auto")]
    # The script ended without a final state: the install failed, and says so.
    task = bridge.separators_status()["components"][3]["task"]
    assert task["state"] == "failed" and task["error"].startswith("the process ended (exit code 0)")


@pytest.mark.parametrize("args,have,error", [
    ({"action": "install", "component": "piano"}, (),
     "component must be one of ['demucs', 'drumsep', 'transcriber', 'vocalgen']"),
    ({"action": "install", "component": "demucs", "torch": "rocm"}, (),
     "torch must be one of ('auto', 'cu128', 'cu126', 'cpu')"),
    ({"action": "remove", "component": "vocalgen"}, (), "Vocal generator (ACE-Step 1.5) is not installed"),
    ({"action": "install", "component": "drumsep"}, (),
     "Drum kit separator needs the Stem separator (BS-Roformer-SW, Demucs): install that first"),
    ({"action": "remove", "component": "demucs"}, ("demucs", "drumsep"),
     "remove the Drum kit separator first (it uses the Demucs drum stem)"),
    ({"action": "cancel", "component": "demucs"}, (), "no install of demucs is running"),
    ({"action": "cancel", "job": "../x"}, (), "no job '../x'"),
    ({"action": "dance"}, (), "action must be status, install, remove, cancel or open"),
])
def test_component_refusals(bridge, workers, args, have, error):
    installed(workers, *have)
    with pytest.raises(Exception) as e:
        bridge.cmd_separators(args)
    assert str(e.value) == error


def test_open_makes_the_separators_root_of_a_fresh_install(bridge, native):
    assert not os.path.exists(native.separators())
    assert bridge.cmd_separators({"action": "open"}) == {"opened": native.separators()}
    assert native.opened == [native.separators()]


# --- the job arguments --------------------------------------------------------------

@pytest.mark.parametrize("have,ckpts,args,knows,expect", [
    # Defaults follow what is installed.
    (("demucs", "drumsep", "transcriber"), ("karaoke", "dereverb"), {}, True,
     ["--stems", "stems6", "--drums", "1", "--transcriber", "<T>", "--karaoke", "1", "--dereverb", "1",
      "--genres", "<G>"]),
    (("demucs",), (), {}, True,
     ["--stems", "stems6", "--drums", "0", "--karaoke", "0", "--dereverb", "0", "--genres", "<G>"]),
    (("demucs",), ("karaoke",), {"dereverb": False, "stems": "stems4"}, True,
     ["--stems", "stems4", "--drums", "0", "--karaoke", "1", "--dereverb", "0", "--genres", "<G>"]),
    (("demucs",), (), {"karaoke": False, "bpm": 128}, True,
     ["--stems", "stems6", "--drums", "0", "--bpm", "128", "--karaoke", "0", "--dereverb", "0",
      "--genres", "<G>"]),
    # An older worker text: no vocal split, de-reverb or genres options.
    (("demucs",), ("karaoke", "dereverb"), {"karaoke": True}, False, ["--stems", "stems6", "--drums", "0"]),
    # The transcriber alone analyses the full mix in its own Python.
    (("transcriber",), (), {}, True, ["--stems", "none", "--drums", "0", "--transcriber", "<T>"]),
])
def test_reference_arguments(bridge, workers, have, ckpts, args, knows, expect):
    installed(workers, *have)
    for c in ckpts:
        checkpoint(workers, bridge._EXTRA_CHECKPOINTS[c])
    if not knows:
        workers.worker_texts["separator_worker.py"] = WORKER
        bridge._native().sep_prepare()
    path = song(workers)
    jid = bridge.cmd_reference_analyse(dict(args, path=path))["job"]
    st = settle(bridge, jid)
    assert st["state"] == "done", st
    argv = json.loads(open(bridge._SEP_JOBS[jid]["status"]).read())["result"]["argv"]
    folder = bridge._SEP_JOBS[jid]["folder"]
    names = {workers.separators("venv-transcriber", "Scripts", "python.exe"): "<T>",
             workers.user_file("cache", "genres.json"): "<G>"}
    assert [names.get(a, a) for a in argv] == ["reference", "--input", path] + expect + [
        "--out", folder, "--status", os.path.join(folder, "status.json")]
    if "<G>" in expect:
        with open(workers.user_file("cache", "genres.json")) as f:
            assert json.load(f)["format"] == "plivetfl-genre-list"


@pytest.mark.parametrize("have,ckpts,args,error", [
    ((), (), {}, "install the Demucs stem separator (and optionally"),
    (("transcriber",), (), {"stems": "stems4"}, "the Demucs stem separator is not installed (fl_separators"),
    (("demucs",), (), {"drums": True}, "the Drum kit separator is not installed (fl_separators"),
    (("demucs",), (), {"transcribe": True}, "the Audio-to-MIDI transcriber is not installed"),
    (("demucs",), (), {"karaoke": True}, "the karaoke model is not downloaded: install the stem"),
    (("demucs",), ("karaoke",), {"dereverb": True}, "the dereverb model is not downloaded"),
    (("demucs",), (), {"stems": "stems5"}, "stems must be stems6, stems4 or none"),
    (("demucs",), (), {"bpm": 20}, "bpm must be in 40..300, got 20.0"),
    (("demucs",), (), {"drums": "yes"}, "drums must be true or false, got 'yes'"),
])
def test_reference_refusals(bridge, workers, have, ckpts, args, error):
    installed(workers, *have)
    for c in ckpts:
        checkpoint(workers, bridge._EXTRA_CHECKPOINTS[c])
    with pytest.raises(Exception) as e:
        bridge.cmd_reference_analyse(dict(args, path=song(workers)))
    assert str(e.value).startswith(error), str(e.value)
    assert bridge._SEP_JOBS == {}


@pytest.mark.parametrize("path,error", [
    ("song.wav", "path must be the absolute path of an audio file"),
    ("/tmp/song.txt", "unsupported audio type; use one of .mp3, .wav, .flac, .ogg, .aif, .aiff"),
    ("/nowhere/song.WAV", "file not found: /nowhere/song.WAV"),
])
def test_audio_paths(bridge, path, error):
    with pytest.raises(Exception, match="^" + error.replace(".", "\\.").replace("(", "\\(").replace(")", "\\)")):
        bridge._audio_path(' "%s" ' % path)


def test_stem_packs_are_searched_two_levels_down(bridge, native):
    for depth in (0, 1, 2, 3):
        folder = os.path.join(native.root, "pack%d" % depth, *["sub"] * depth)
        os.makedirs(folder)
        open(os.path.join(folder, "Kick.WAV"), "wb").close()
        top = os.path.join(native.root, "pack%d" % depth)
        if depth < 3:
            assert bridge._stem_pack_path(top + "/") == top
        else:
            with pytest.raises(ValueError, match="^no audio files .* in the stem pack folder " + top):
                bridge._stem_pack_path(top)
    notes = os.path.join(native.root, "notes.txt")
    open(notes, "w").close()
    with pytest.raises(ValueError, match="^stem_pack must be a folder of stems or a .zip of them$"):
        bridge._stem_pack_path(notes)
    with pytest.raises(ValueError, match="^stem_pack must be an absolute path of a folder or .zip"):
        bridge._stem_pack_path("pack0")


def test_a_stem_pack_runs_in_the_separators_python(bridge, workers):
    installed(workers, "demucs")
    pack = os.path.join(workers.root, "My Stems")
    os.makedirs(pack)
    open(os.path.join(pack, "bass.wav"), "wb").close()
    jid = bridge.cmd_reference_analyse({"path": pack, "stems": "none"})["job"]
    st = settle(bridge, jid)
    argv = json.loads(open(bridge._SEP_JOBS[jid]["status"]).read())["result"]["argv"]
    assert argv[:7] == ["reference", "--input", pack, "--stems", "none", "--drums", "0"]
    assert argv[7] == "--stem-pack" and st["input"] == pack
    workers.worker_texts["separator_worker.py"] = WORKER
    bridge._native().sep_prepare()
    with pytest.raises(RuntimeError, match="cannot read stem packs yet"):
        bridge.cmd_reference_analyse({"stem_pack": pack, "stems": "none"})


@pytest.mark.parametrize("have,args,error", [
    ((), {}, "the Demucs stem separator is not installed: fl_separators action=install"),
    (("demucs",), {"model": "drums"}, "the Drum kit separator is not installed: fl_separators"),
    ((), {"model": "drums", "direct": True}, "the Drum kit separator is not installed"),
    (("demucs",), {"model": "stems5"}, "model must be stems4, stems6 or drums"),
])
def test_separate_refusals(bridge, workers, have, args, error):
    installed(workers, *have)
    with pytest.raises(Exception) as e:
        bridge.cmd_separate(dict(args, path=song(workers)))
    assert str(e.value).startswith(error)


def test_a_separate_job_reports_its_result_and_stays_on_disk(bridge, workers):
    installed(workers, "demucs", "drumsep")
    path = song(workers, "Beat #1 (final).mp3")
    started = bridge.cmd_separate({"path": path, "model": "drums", "direct": True})
    jid = started["job"]
    assert jid.endswith("-Beat-1-final") and started["note"] == "started: poll fl_separate with job=" + jid
    st = settle(bridge, jid)
    assert st["result"]["argv"][:6] == ["separate", "--input", path, "--model", "drums", "--direct"]
    with open(os.path.join(st["folder"], "job.json")) as f:
        saved = json.load(f)
    assert saved["id"] == jid and saved["kind"] == "separate" and saved["input"] == path
    # A new bridge load finds the job from its folder.
    again = bridge.cmd_separate({"job": jid})
    assert again["state"] == "done" and again["result"]["argv"][0] == "separate"


def test_job_ids_of_the_same_song_in_the_same_second(bridge, native, monkeypatch):
    monkeypatch.setattr(bridge.time, "localtime", lambda *a: time.struct_time((2026, 1, 2, 3, 4, 5, 0, 2, 0)))
    first = bridge._new_job_id("/x/Night Drive.wav")
    assert first == "20260102-030405-Night-Drive"
    os.makedirs(native.user_file("cache", "separations", first))
    bridge._SEP_JOBS[first + "-2"] = {}
    assert bridge._new_job_id("/x/Night Drive.wav") == first + "-3"
    assert bridge._new_job_id("/x/---.wav").endswith("-audio")


def test_old_jobs_are_read_from_their_job_files_only(bridge, native):
    sep = native.user_file("cache", "separations")
    old = os.path.join(sep, "20250101-000000-old")
    os.makedirs(os.path.join(old, "slices"))
    # A big job folder of other documents must not crowd the newest job out.
    for i in range(5001):
        open(os.path.join(old, "slices", "s%04d.json" % i), "w").close()
    for jid, started in (("20250101-000000-old", 1.0), ("20260101-000000-new", 2.0)):
        os.makedirs(os.path.join(sep, jid), exist_ok=True)
        with open(os.path.join(sep, jid, "job.json"), "w") as f:
            json.dump({"kind": "separate", "folder": os.path.join(sep, jid), "input": "/x/a.wav",
                       "started": started, "status": os.path.join(sep, jid, "status.json")}, f)
    os.makedirs(os.path.join(sep, "not a job"))
    jobs = bridge.separators_status()["jobs"]
    assert [j["job"] for j in jobs] == ["20260101-000000-new", "20250101-000000-old"]
