
# ---------------------------------------------------------------------------
# The Recreate build's state: one record, mirrored to the user folder's cache
# after every step so a build survives the bridge being reloaded when FL opens
# the new project. Also the busy note the Serum match worker reads, the new
# project's file names and the audio copies the project owns.

_BUILD_WAIT_MS = 400
_BUILD_OPEN_TIMEOUT = 240.0
_BUILD_RETRIES = 40
_RETRY_WORDS = ("not ready yet", "still loading", "operation unsafe", "fl is busy")
FL_BUSY_EVERY_S = 3.0
BUILD_IN_UNTITLED = False
ALIGN_OK_MS = 10.0
BUILD_MODES = ("recreate", "similar")
ORIGINALS_COLOR = 0x5A3D7A
ORIGINALS_PREFIX = "Original: "
_FORBIDDEN_RUN = re.compile(r'[<>:"/\\|?*]+')

_BUILD = {}
_BUILD_PLAN = {}
_BUILD_LOADED = []
_FL_BUSY = {}


def _build_state_path():
    return _user_dir("cache", "build.json")


# --- a job's state file ---------------------------------------------------------

def _job_state_load(record, loaded, path_of, what):
    """Fills record from its state file (path_of() names it) on the first call
    after a (re)load; True when it read a job back. Without a user folder
    there is nothing to read."""
    if loaded:
        return False
    loaded.append(True)
    try:
        doc = _read_json_file(path_of())
    except Exception as e:
        _log("%s: the saved state is unreadable (%s)" % (what, e))
        return False
    if not isinstance(doc, dict) or not doc.get("job"):
        return False
    record.clear()
    record.update(doc)
    return True


def _job_state_save(record, path_of, what):
    record["updated"] = time.time()
    try:
        _write_json_file(path_of(), record)
    except Exception as e:
        _log("%s: state not saved (%s)" % (what, e))


def _build():
    """The build record, read back from its file on first use after a reload."""
    _job_state_load(_BUILD, _BUILD_LOADED, _build_state_path, "build")
    return _BUILD


def _save_build():
    _job_state_save(_build(), _build_state_path, "build")


def build_running():
    return _build().get("state") == "running"


def _build_warn(text):
    st = _build()
    warnings = st.setdefault("warnings", [])
    if text not in warnings:
        warnings.append(text)
        _log("build: " + text)


def _job_folder(job):
    return _user_dir("cache", "separations", str(job))


def _build_plan(st=None):
    st = st or _build()
    job = st.get("job")
    if job not in _BUILD_PLAN:
        plan = _read_json_file(os.path.join(_job_folder(job), "plan.json"))
        if not isinstance(plan, dict):
            raise RuntimeError("the build plan is gone (the job folder was removed)")
        _BUILD_PLAN[job] = plan
    return _BUILD_PLAN[job]


# --- the busy note --------------------------------------------------------------

def _fl_busy_why():
    if _offline_render():
        return "exports"
    if transport.isRecording():
        return "records"
    if transport.isPlaying():
        return "plays"
    return ""


def _fl_busy_note():
    why = _fl_busy_why()
    busy, now = bool(why), time.time()
    if _FL_BUSY.get("busy") == busy and not (busy and now - _FL_BUSY.get("t", 0) >= FL_BUSY_EVERY_S):
        return
    note = {"busy": busy, "why": why, "t": now}
    try:
        _write_json_file(_user_dir("cache", "fl_busy.json"), note)
        _FL_BUSY.update(note)
    except Exception:
        pass


# --- file names of the new project ----------------------------------------------

def _clean_file_part(text, limit):
    return _FORBIDDEN_RUN.sub(" ", str(text or "")).strip()[:limit].strip()


def _projects_folder():
    docs = _native_value("known_folder", "", "documents") or ""
    folder = os.path.join(docs, "Image-Line", "FL Studio", "Projects")
    return folder if os.path.isdir(folder) else docs


def _file_taken(path):
    return os.path.exists(path)


def _numbered(stem, ext):
    path, n = stem + ext, 2
    while _file_taken(path):
        path, n = "%s %d%s" % (stem, n, ext), n + 1
    return path


def _build_target(song, open_path, suffix=""):
    """The new project's path: next to the open project (else the Projects
    folder), "<song> (PlivetFL)[ suffix].flp", numbered when taken."""
    stem = _clean_file_part(os.path.splitext(str(song))[0], 60)
    name = (stem or "Reference") + " (PlivetFL)"
    extra = _clean_file_part(suffix, 40)
    if extra:
        name += " " + extra
    folder = os.path.dirname(open_path) if open_path else _projects_folder()
    return _numbered(os.path.join(folder, name), ".flp")


def _build_audio_dir(target):
    return _numbered(os.path.splitext(target)[0] + " audio", "")


def _inside(path, folder):
    a, b = _path_key(os.path.abspath(path)), _path_key(os.path.abspath(folder)).rstrip("/") + "/"
    return a.startswith(b)


def _build_audio(path):
    """The file a build loads for a WAV: a job file is copied into the
    project's audio folder once, so the project owns its audio."""
    st = _build()
    kept = st.setdefault("kept_audio", {})
    if path in kept:
        return kept[path]
    jobs = _user_dir("cache", "separations")
    if not str(path).lower().endswith(".wav") or not _inside(path, jobs):
        return path
    job_dir = _job_folder(st.get("job"))
    inner = os.path.relpath(path, job_dir) if _inside(path, job_dir) else os.path.basename(path)
    stem, ext = os.path.splitext(os.path.join(st.get("audio_dir") or "", inner))
    copy, n = stem + ext, 2
    while copy in kept.values() or _file_taken(copy):
        copy, n = "%s %d%s" % (stem, n, ext), n + 1
    try:
        _native().sep_keep_audio(path, copy)
    except Exception as e:
        _build_warn("%s is used from PlivetFL's track folder (no copy in the project folder: %s): "
                    "keep the track in the Reference list" % (os.path.basename(path), e))
        kept[path] = path
        return path
    kept[path] = copy
    return copy


# --- status and cancel ----------------------------------------------------------

_STATUS_KEYS = ("job", "song", "state", "stage", "progress", "target", "original", "error", "warnings",
                "genre", "synth_source", "sounds", "vocal_mix", "alignment", "saved_as", "gate")


def build_status():
    st = _build()
    if not st.get("job"):
        return {"state": "idle"}
    out = {k: st.get(k) for k in _STATUS_KEYS}
    out["progress"] = round(float(st.get("progress") or 0.0), 2)
    out["warnings"] = list(st.get("warnings") or [])
    if st.get("mode") == "similar":
        out["mode"], out["seed"] = "similar", st.get("seed")
    upgrade = st.get("upgrade") or {}
    if upgrade.get("state"):
        out["sound_upgrade"] = {k: upgrade.get(k) for k in ("state", "stage", "progress", "swapped")}
        out["playable"] = True
    return out


def _publish_build_panel():
    fn = globals().get("publish_separators_panel")
    if callable(fn):
        try:
            fn()
        except Exception as e:
            _log("build: separators panel not published (%s)" % e)


def _stop_build_worker(st):
    """Stops the worker a step runs (the slices cut), so that it writes no
    more into the job folder the next build reads."""
    sub = st.get("sub") or {}
    handle = sub.pop("handle", None)
    if handle and _native_value("sep_poll", (0, 0), int(handle))[0] == 1:
        try:
            _native().sep_kill(int(handle))
        except Exception as e:
            _log("build: the worker was not stopped (%s)" % e)


def reference_build_cancel():
    st = _build()
    if st.get("state") != "running":
        raise RuntimeError("nothing is being recreated")
    if (st.get("sub") or {}).get("step_state"):
        st["sub"].pop("step_state", None)
    _stop_build_worker(st)
    st.update(state="cancelled", stage="Cancelled")
    _save_build()
    activity("Stopped recreating %s" % st.get("song"), ok=False)
    _publish_build_panel()
    return build_status()
