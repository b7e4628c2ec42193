"""The shared end-to-end fixture of Recreate: the fixture song of
tests/fixtures/reference_song.py analysed for real, ready to build.

Made once per build folder (in <build>/reference_fixture, under a file lock,
since ctest runs suites in parallel) by a dev host of its own:
- the songs: "Night Drive 120 BPM A minor" and the control song "Control 120
  BPM D major" as the script writes them, with their truth files;
- the stem separator (demucs) and the audio-to-MIDI transcriber installed
  through fl_separators, that is the PowerShell stand-in installing the
  stand-in packages into venvs;
- three reference jobs analysed by fl_reference_analyse in the separator
  worker until "done": "pack" (the song's stem pack), "mix" (the song's mix,
  split by the demucs stand-in, so that a recording split alike compares
  like with like) and "control" (the control song's stem pack);
- each song's mix as the worker wrote it ("mix.wav" of its pack job), also
  beside the songs as "<song>.wav".
It is made again when the script, the worker texts, the bridge's job lines or
the stand-ins change (a fingerprint of their files).

A test starts a host on its own copy of that home folder and builds in it:

    import reference_fixture as rf

    def test_something():
        with rf.start_host() as host:          # the components and jobs copied in, FL ready
            job = host.fixture["jobs"]["pack"]
            status = rf.build(host, job)       # opens a fresh saved project, then
                                               # fl_reference_build start, status until it ends
            print(status["state"], status["stage"])
            truth = host.fixture["truth"]["song"]   # hits, notes, sections of the song
            mix = host.fixture["mixes"]["song"]     # the original as the worker mixed it
            folder = rf.job_folder(host, job)       # recipe.json, plan.json, stems ...

start_host takes the dev host's arguments (e.g. "--plugin" with the test-key
plug-in) and environment overrides; host.user is the bridge's user folder
(the copy), host.project the project the build started from. rf.snapshot(page,
path) runs the host's --snapshot on a copy too. A test changes only its own
copy; the first test of a fresh build folder pays for making the products
(a few minutes), the others for a copy.
"""
import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

from devhost import BUILD, DevHost, environment
from test_mix_check import tool

SOURCE = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
sys.path.insert(0, os.path.join(SOURCE, "devhost", "fl"))

from components_index import components_index  # noqa: E402

SCRIPT = os.path.join(SOURCE, "tests", "fixtures", "reference_song.py")
FOLDER = os.path.join(BUILD, "reference_fixture")
# What the cached products are made from: a change to any of these makes them again.
INPUTS = ("tests/fixtures/reference_song.py", "tests/e2e/reference_fixture.py", "texts/workers",
          "texts/bridge/72_components_jobs.py", "devhost/components", "devhost/pedalboard", "devhost/serum2")
SONGS = {"song": ("Night Drive 120 BPM A minor", "truth.json"),
         "control": ("Control 120 BPM D major", "control_truth.json")}
JOB_WAIT_S = 600
# The stem separator splits the mix; the transcriber writes the pad's and the lead's notes.
COMPONENTS = ("demucs", "transcriber")


def fingerprint():
    digest = hashlib.sha256()
    for item in INPUTS:
        path = os.path.join(SOURCE, item)
        files = [path] if os.path.isfile(path) else sorted(
            os.path.join(d, f) for d, _, fs in os.walk(path) for f in fs if "__pycache__" not in d)
        for name in files:
            digest.update(os.path.relpath(name, SOURCE).encode())
            with open(name, "rb") as f:
                digest.update(f.read())
    return digest.hexdigest()


def components_env():
    index = components_index(SOURCE, BUILD)
    return {"PLIVETFL_SIM_HUB": index["hub"], "PLIVETFL_COMPONENT_WHEELS": index["wheels"],
            "PLIVETFL_SETUP_FAULT": ""}


def wait_ready(timeout=60):
    deadline = time.monotonic() + timeout
    while not tool("fl_ready")[1]["ready"]:
        assert time.monotonic() < deadline, "FL never became ready"
        time.sleep(0.2)


def poll(what, fetch, timeout):
    """fetch() until its state is no longer "running"; the last answer."""
    deadline = time.monotonic() + timeout
    while True:
        failed, st = fetch()
        assert not failed, st
        if st.get("state") != "running" and (st.get("task") or {}).get("state") != "running":
            return st
        assert time.monotonic() < deadline, "%s still running: %s" % (what, st)
        time.sleep(0.5)


def analyse(**args):
    """A finished fl_reference_analyse job's id (asserts it ended done)."""
    failed, started = tool("fl_reference_analyse", args)
    assert not failed, started
    jid = started["job"]
    st = poll("analysis " + jid, lambda: tool("fl_reference_analyse", {"job": jid}), JOB_WAIT_S)
    assert st["state"] == "done", st
    return jid


def install(component):
    failed, started = tool("fl_separators", {"action": "install", "component": component})
    assert not failed, started
    row = poll("the %s install" % component,
               lambda: (False, next(c for c in tool("fl_separators")[1]["components"] if c["id"] == component)),
               JOB_WAIT_S)
    assert row["installed"] is True, row


def write_songs(songs):
    for key in SONGS:
        args = [sys.executable, SCRIPT, songs, "--build", BUILD] + (["--control"] if key == "control" else [])
        subprocess.run(args, check=True, capture_output=True, timeout=300)


def make_products(folder):
    """Songs, the installed demucs and the analysed jobs in folder (made from nothing)."""
    songs = os.path.join(folder, "songs")
    write_songs(songs)
    with environment(**components_env()):
        host = DevHost()
    try:
        wait_ready()
        for component in COMPONENTS:
            install(component)
        user = os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL")
        jobs, mixes = {}, {}
        for key, (name, _) in SONGS.items():
            jid = analyse(stem_pack=os.path.join(songs, name))
            jobs["pack" if key == "song" else key] = jid
            mixes[key] = os.path.join(songs, name + ".wav")
            shutil.copyfile(os.path.join(user, "cache", "separations", jid, "mix.wav"), mixes[key])
        jobs["mix"] = analyse(path=mixes["song"])
    finally:
        host.stop()
    shutil.copytree(user, os.path.join(folder, "home", "PlivetFL"), symlinks=True)
    truth = {key: os.path.join(songs, t) for key, (_, t) in SONGS.items()}
    return {"data": host.env["XDG_DATA_HOME"], "songs": songs, "jobs": jobs, "mixes": mixes, "truth": truth,
            "packs": {key: os.path.join(songs, name) for key, (name, _) in SONGS.items()}}


def reference_products():
    """The cached products' record ({data, songs, jobs, mixes, truth, packs}),
    made first when missing or out of date."""
    os.makedirs(FOLDER, exist_ok=True)
    with open(os.path.join(FOLDER, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        record_path = os.path.join(FOLDER, "fixture.json")
        stamp = fingerprint()
        try:
            with open(record_path, encoding="utf-8") as f:
                record = json.load(f)
            if record.get("fingerprint") == stamp:
                return record
        except (OSError, ValueError):
            pass
        for name in ("songs", "home", "fixture.json"):
            path = os.path.join(FOLDER, name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.exists(path):
                os.remove(path)
        record = dict(make_products(FOLDER), fingerprint=stamp)
        with open(record_path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(record, f, indent=2)
        os.replace(record_path + ".tmp", record_path)
        return record


def relocate(top, old, new):
    """Points the copied home's absolute paths (JSON files, links) from old to new."""
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                target = os.readlink(path)
                if target.startswith(old + os.sep):
                    os.remove(path)
                    os.symlink(new + target[len(old):], path)
            elif name.endswith(".json") and name in files:
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                if old in text:
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text.replace(old, new))


def copy_home(record, env):
    """Puts a copy of the cached user folder into a host's environment."""
    data = env["XDG_DATA_HOME"]
    os.makedirs(data, exist_ok=True)
    shutil.copytree(os.path.join(FOLDER, "home", "PlivetFL"), os.path.join(data, "PlivetFL"), symlinks=True)
    relocate(os.path.join(data, "PlivetFL"), record["data"], data)


def read_truth(record):
    truth = {}
    for key, path in record["truth"].items():
        with open(path, encoding="utf-8") as f:
            truth[key] = json.load(f)
    return truth


def start_host(*args, **env):
    """A dev host on a copy of the analysed home, FL ready and the sample kit
    in place; host.fixture = the products' record plus "truth"."""
    record = reference_products()
    with environment(**dict(components_env(), **env)):
        host = DevHost(*args, before_start=lambda e: copy_home(record, e))
    try:
        kit = os.path.join(host.env["XDG_DATA_HOME"], "Image-Line", "FL Studio Shared", "Samples",
                           "PlivetFL Test Kit")
        host.wait_until(lambda: os.path.exists(os.path.join(kit, ".kit-v2")), "the sample kit", timeout=60)
        wait_ready()
    except BaseException:
        host.stop()
        raise
    host.fixture = dict(record, truth=read_truth(record))
    host.user = os.path.join(host.env["XDG_DATA_HOME"], "PlivetFL")
    host.project = None
    return host


def job_folder(host, job):
    return os.path.join(host.user, "cache", "separations", job)


def read_plan(host, job):
    """The job's build plan ("plan.json" of its folder, written by a build)."""
    with open(os.path.join(job_folder(host, job), "plan.json"), encoding="utf-8") as f:
        return json.load(f)


def open_project(host, name="Mine.flp"):
    """Opens a new empty project saved as host.root/projects/<name>: a build goes next to it."""
    import _flp
    import _project
    projects = os.path.join(host.root, "projects")
    os.makedirs(projects, exist_ok=True)
    path = os.path.join(projects, name)
    with open(path, "wb") as f:
        f.write(_flp.project_bytes(_project.Project()))
    failed, reply = tool("fl_open", {"path": path, "save_first": False})
    assert not failed, reply
    time.sleep(1.0)
    wait_ready()
    host.project = path
    return path


def build(host, job, timeout=JOB_WAIT_S, **args):
    """fl_reference_build of job (without the verify after it unless asked) in a
    new project next to a fresh open one; polls its status until it is no
    longer running and answers it."""
    if host.project is None:
        open_project(host)
    # The build alone: the verify that follows a build by default plays the
    # project for minutes and moves its levels; a test asks for it by name.
    args.setdefault("verify", "off")
    failed, reply = tool("fl_reference_build", dict(args, job=job))
    assert not failed, reply
    assert reply["state"] == "running", reply
    status = poll("the build", lambda: tool("fl_reference_build", {"action": "status"}), timeout)
    wait_ready()
    return status


def snapshot(page, path, fixture_home=True, timeout=120):
    """plivetfl-host --snapshot page path on a copy of the fixture's home (or a
    fresh one); answers the host's output once it has exited."""
    record = reference_products() if fixture_home else None
    prepare = (lambda e: copy_home(record, e)) if record else None
    with environment(**components_env()):
        host = DevHost("--snapshot", str(page), path, wait_for_port=False, before_start=prepare)
    try:
        host.proc.wait(timeout=timeout)
    finally:
        host.stop()
    out = host.output()
    assert host.proc.returncode == 0 and os.path.isfile(path), out
    return out
