
# ---------------------------------------------------------------------------
# The optional components and the worker jobs (MCP tools fl_separators,
# fl_separate and fl_reference_analyse). Nothing here waits for a worker: a
# run is judged from its status file and the native process poll whenever
# someone asks, so FL's main thread never blocks on a separation.

COMPONENTS = (
    {"id": "demucs", "name": "Stem separator (BS-Roformer-SW, Demucs)", "title": "Stem separator",
     "size": "about 6.2 GB", "venv": "venv", "needs": None,
     "benefit": "Splits a song into drums, bass, vocals, guitar, piano and the rest, and finds its beats",
     "about": "BS-Roformer-SW on an NVIDIA GPU (6 stems, cleaner bass and drums), else Demucs htdemucs / "
              "htdemucs_6s; beat_this beats and downbeats; lead / backing vocals (karaoke BS-Roformer) and "
              "dry stems for the MIDI (MDX23C de-reverb); the genre (LAION CLAP music)",
     "download": "about 3.5 GB with CUDA (1 GB CPU-only) + 4 GB models (BS-Roformer-SW 0.7 GB, de-reverb "
                 "0.45 GB, karaoke 0.2 GB, Demucs 0.14 GB, beat_this 0.08 GB, LAION CLAP music 2.35 GB "
                 "download, 0.78 GB kept)"},
    {"id": "drumsep", "name": "Drum kit separator", "title": "Drum splitter", "size": "about 0.5 GB",
     "venv": "venv", "needs": "demucs",
     "benefit": "Splits the drums into kick, snare, toms, hi-hat, ride and crash",
     "about": "MDX23C DrumSep: kick, snare, toms, hi-hat, ride, crash (splits the drum stem)",
     "download": "0.4 GB model (uses the stem separator's Python and packages)"},
    {"id": "transcriber", "name": "Audio-to-MIDI transcriber", "title": "MIDI transcriber",
     "size": "about 0.3 GB", "venv": "venv-transcriber", "needs": None,
     "benefit": "Turns the bass, synth, keys and guitar parts into MIDI notes",
     "about": "Spotify basic-pitch: MIDI notes of the bass, synth, keys and guitar stems",
     "download": "about 0.3 GB"},
    {"id": "vocalgen", "name": "Vocal generator (ACE-Step 1.5)", "title": "Vocal generator",
     "size": "about 16 GB", "venv": "venv-vocalgen", "needs": None,
     "benefit": "Sings your lyrics over the beat: several AI vocal takes on their own tracks",
     "about": "ACE-Step 1.5 turbo (MIT): text and lyrics to song, or a cover over the project's beat; the "
              "vocal is split out of each take with the stem separator. NVIDIA GPU with 8 GB or more "
              "recommended",
     "download": "about 3.5 GB with CUDA (PyTorch 2.7.1, its own Python) + 10 GB model (turbo DiT 4.8 GB, "
                 "1.7B language model 3.7 GB, Qwen3 text encoder 1.2 GB, VAE 0.3 GB)"},
)
_COMPONENT = {c["id"]: c for c in COMPONENTS}

SEPARATE_MODELS = ("stems4", "stems6", "drums")
AUDIO_TYPES = (".mp3", ".wav", ".flac", ".ogg", ".aif", ".aiff")
TORCH_CHOICES = ("auto", "cu128", "cu126", "cpu")
STEM_PACK_AUDIO = (".wav", ".mp3", ".flac", ".aif", ".aiff", ".ogg")
_SEP_STALE = 120.0
# The checkpoints the separator worker and the setup script name alike.
KARAOKE_CHECKPOINT = "bs_roformer_karaoke_frazer_becruily.ckpt"
DEREVERB_CHECKPOINT = "MDX23C-De-Reverb-aufr33-jarredou.ckpt"
_EXTRA_CHECKPOINTS = {"karaoke": KARAOKE_CHECKPOINT, "dereverb": DEREVERB_CHECKPOINT}

_JOB_ID_RE = re.compile(r"^[A-Za-z0-9-]{1,80}$")
_OLD_JOBS_MAX = 5000
_JOB_LIST = 8
_TAIL_BYTES = 700
_TAIL_LINES = 8
_JOB_FIELDS = ("device", "engine", "error", "transcriber_error", "roformer_error", "beats_error",
               "sample_match_error", "genre_error")
_NOT_INSTALLED_DEMUCS = ("the Demucs stem separator is not installed: fl_separators action=install "
                         "component=demucs (or the plugin window's Separators screen)")
_RUNNING_NOTE = ("still running: call again with the same job to poll (separation takes about 10-60 s "
                 "per song on a GPU, several minutes on the CPU)")

_SEP_JOBS = {}
_SEP_INSTALLS = {}
_OLD_JOBS_LOADED = []


# --- paths -------------------------------------------------------------------

def _plivetfl_dir(*parts):
    base = _native_value("known_folder", "", "localappdata") or ""
    if not base:
        raise RuntimeError("no LocalAppData folder")
    return os.path.join(base, "PlivetFL", *parts)


def _sep_root(*parts):
    return _plivetfl_dir("separators", *parts)


def _separations(*parts):
    return _plivetfl_dir("cache", "separations", *parts)


def _extra_model_ready(checkpoint):
    return os.path.isfile(_sep_root("models", "audio-separator", checkpoint))


def genre_model_ready():
    try:
        return os.path.isfile(_sep_root("models", "genre-clap", "model.safetensors"))
    except RuntimeError:
        return False


genre_model_installed = genre_model_ready


# --- judging a run -----------------------------------------------------------

def _read_status(path):
    """The status document, {} when it is missing or broken: a worker may be
    halfway through replacing it, and a read never fails the caller."""
    try:
        doc = _read_json_file(path)
    except Exception:
        return {}
    return doc if isinstance(doc, dict) else {}


def _log_tail(path):
    try:
        data = _native().read_file(path)
    except Exception:
        data = None
    if not data:
        return "no output"
    text = bytes(data[-_TAIL_BYTES:]).decode("utf-8", "replace")
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    return "\n".join(lines[-_TAIL_LINES:]) or "no output"


def _poll_worker(handle):
    try:
        state, code = _native().sep_poll(int(handle or 0))
        return int(state), int(code)
    except Exception:
        return -1, 0


def _with_defaults(st):
    st.setdefault("state", "running")
    st.setdefault("stage", "starting")
    st.setdefault("progress", 0.0)
    return st


def _run_finished(st):
    return st.get("state") in ("done", "failed")


def _status_age(st, rec):
    since = st.get("updated") or rec.get("started") or 0
    try:
        return time.time() - float(since)
    except (TypeError, ValueError):
        return time.time()


def _proc_state(rec):
    """The run's WorkerStatus as judged now, from its status file and the poll."""
    st = _with_defaults(_read_status(rec["status"]))
    if rec.get("cancelled"):
        st.update(state="cancelled", stage="cancelled")
        return st
    if _run_finished(st):
        return st
    running, code = _poll_worker(rec.get("handle"))
    if running == 1:
        return st
    # The worker may have written its last state and exited between the first
    # read and the poll: only a second read tells a finished run from a lost one.
    again = _with_defaults(_read_status(rec["status"]))
    if _run_finished(again):
        return again
    if running == 0:
        again.update(state="failed", stage="failed",
                     error="the process ended (exit code %d) without finishing: %s"
                           % (code, _log_tail(rec.get("log"))))
    elif _status_age(again, rec) > _SEP_STALE:
        again.update(state="failed", stage="failed",
                     error="lost track of the process (FL restarted or the bridge reloaded while it "
                           "ran); start it again")
    return again


def _install_busy():
    for c in COMPONENTS:
        rec = _SEP_INSTALLS.get(c["id"])
        if rec is not None and _proc_state(rec)["state"] == "running":
            return c["id"]
    return None


def _job_busy():
    for jid, rec in list(_SEP_JOBS.items()):
        if _proc_state(rec)["state"] == "running":
            return jid
    return vocals_busy()


def _installed():
    """components.json: {component id: its install record}; {} when unreadable."""
    try:
        doc = _read_json_file(_sep_root("components.json"))
    except Exception:
        return {}
    return doc if isinstance(doc, dict) else {}


# --- jobs ----------------------------------------------------------------------

def _job_record(doc, jid):
    rec = {k: doc.get(k) for k in ("kind", "folder", "status", "log", "input", "started")}
    folder = rec["folder"] or _separations(jid)
    rec.update(id=jid, folder=folder, handle=0, genre_seen=True,
               status=rec["status"] or os.path.join(folder, "status.json"),
               log=rec["log"] or os.path.join(folder, "worker.log"))
    try:
        rec["started"] = float(rec["started"] or 0)
    except (TypeError, ValueError):
        rec["started"] = 0.0
    return rec


def _read_old_job(jid):
    try:
        doc = _read_json_file(_separations(jid, "job.json"))
    except Exception:
        return None
    if not isinstance(doc, dict):
        return None
    rec = _job_record(doc, jid)
    _SEP_JOBS[jid] = rec
    return rec


def _find_job(jid):
    jid = str(jid or "").strip()
    if jid in _SEP_JOBS:
        return _SEP_JOBS[jid]
    rec = _read_old_job(jid) if _JOB_ID_RE.match(jid) else None
    if rec is None:
        raise ValueError("no job '%s'" % jid)
    return rec


def _load_old_jobs():
    """Once per bridge load: the jobs of earlier sessions, each from its own
    folder's job.json (a job folder holds many other .json files)."""
    if _OLD_JOBS_LOADED:
        return
    _OLD_JOBS_LOADED.append(True)
    try:
        names = sorted(os.listdir(_separations()))
    except OSError:
        return
    for jid in names[-_OLD_JOBS_MAX:]:
        if jid not in _SEP_JOBS and _JOB_ID_RE.match(jid):
            _read_old_job(jid)


def _job_slug(path):
    name = os.path.splitext(os.path.basename(str(path).replace("\\", "/")))[0]
    slug = re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-")[:40]
    return slug or "audio"


def _new_job_id(source):
    base = time.strftime("%Y%m%d-%H%M%S", time.localtime()) + "-" + _job_slug(source)
    jid, n = base, 1
    while jid in _SEP_JOBS or os.path.exists(_separations(jid)):
        n += 1
        jid = "%s-%d" % (base, n)
    return jid


def _new_job(kind, source, run, args):
    busy = _install_busy()
    if busy:
        raise RuntimeError("%s is being installed: wait for it to finish" % _COMPONENT[busy]["name"])
    busy = _job_busy()
    if busy:
        raise RuntimeError("job %s is still running (one at a time: it uses the GPU); poll it or "
                           "cancel it" % busy)
    jid = _new_job_id(source)
    folder = _separations(jid)
    status, log = os.path.join(folder, "status.json"), os.path.join(folder, "worker.log")
    handle = _native().sep_spawn(run, list(args) + ["--out", folder, "--status", status], log)
    rec = {"kind": kind, "folder": folder, "status": status, "log": log, "handle": handle,
           "input": source, "started": time.time(), "id": jid}
    _SEP_JOBS[jid] = rec
    _write_json_file(os.path.join(folder, "job.json"), rec)
    rec.update(cancelled=False, genre_seen=False)
    _log("separators: %s job %s started for %s" % (kind, jid, os.path.basename(source)))
    return jid


# --- job status -------------------------------------------------------------------

def _serum_view(rec, serum):
    """A running "serum" status judged now: "stopped" when its worker ended, or
    when its process is unknown and the status is more than _SEP_STALE old."""
    if not isinstance(serum, dict) or serum.get("state") != "running":
        return serum
    running, _ = _poll_worker(rec.get("handle"))
    if running == 1:
        return serum
    # The worker may have written its last state and exited since the first
    # read: only a second read tells a finished search from a lost one.
    st = _read_status(rec["status"])
    again = st.get("serum")
    if isinstance(again, dict) and again.get("state") != "running":
        return again
    if running == 0 or _status_age(st, rec) > _SEP_STALE:
        return dict(serum, state="stopped", stage="Serum sounds stopped before the end (the worker ended)")
    return serum


def _serum_match_status(folder):
    """The Serum sound work of the job in folder (its status's "serum"), judged
    now as the job's status shows it; {} when it has none. A folder without a
    job record has no process to poll: its status's age alone tells."""
    jid = os.path.basename(os.path.normpath(str(folder or "")))
    rec = _SEP_JOBS.get(jid) or (_read_old_job(jid) if _JOB_ID_RE.match(jid) else None)
    rec = rec or {"status": os.path.join(folder, "status.json"), "handle": 0}
    serum = _read_status(rec["status"]).get("serum")
    if not isinstance(serum, dict):
        return {}
    return _serum_view(rec, serum)


def _announce_genre(rec, genre):
    if rec.get("genre_seen"):
        return
    rec["genre_seen"] = True
    found = {"id": genre.get("matched"), "learned": genre.get("learned"),
             "song": os.path.basename(str(rec.get("input") or "").replace("\\", "/"))}
    try:
        _job_genre_announce(rec, {"state": "done", "genre": found})
    except Exception as e:
        _log("genre announce failed: %s" % e)


def _first_n(items, n):
    return list(items or [])[:n]


def recipe_summary(recipe):
    out = {k: recipe.get(k) for k in ("tempo", "key", "meter", "duration_seconds", "sections", "build",
                                      "midi", "drums_source", "quiet", "stem_level_db", "groove")}
    grid = recipe.get("grid")
    out["grid"] = {k: v for k, v in grid.items() if k != "bar_times"} if isinstance(grid, dict) else grid
    drums = {}
    for part, d in (recipe.get("drums") or {}).items():
        if not isinstance(d, dict):
            continue
        patterns = d.get("patterns") or []
        level = d.get("level_db")
        drums[part] = {"main": patterns[0].get("steps") if patterns else None, "patterns": patterns,
                       "bar_patterns": d.get("bar_patterns"),
                       "level_db": round(float(level), 1) if level is not None else -120,
                       "timing_ms": d.get("timing_ms")}
    out["drums"] = drums
    bass = recipe.get("bass")
    if isinstance(bass, dict):
        notes = bass.get("notes") if isinstance(bass.get("notes"), list) else []
        out["bass"] = {"source": bass.get("source"), "register": bass.get("register"), "notes": len(notes),
                       "first_bars": [n for n in notes if isinstance(n, dict) and (n.get("bar") or 0) <= 8]}
    out["melodic"] = {name: {"source": m.get("source"), "register": m.get("register"),
                             "notes": len(m.get("notes") if isinstance(m.get("notes"), list) else [])}
                      for name, m in (recipe.get("melodic") or {}).items() if isinstance(m, dict)}
    out["chords"] = _first_n(recipe.get("chords"), 32)
    out["spectrum_mix"] = recipe.get("spectrum_mix")
    out["stem_model"] = recipe.get("stem_model")
    picks = recipe.get("drum_picks") or {}
    out["drum_picks"] = {p: {"path": v.get("path"), "score": v.get("score")}
                         for p, v in picks.items() if isinstance(v, dict)}
    out["note"] = ("full=true (or the recipe_file) has every bar: drum velocities, all notes, spectra "
                   "per stem")
    return out


def _recipe_fields(out, result, full):
    path = result.get("recipe")
    out["recipe_file"] = path
    try:
        recipe = _read_json_file(path) if path else None
    except Exception as e:
        recipe, out["recipe_error"] = None, str(e)
    if isinstance(recipe, dict):
        out["recipe"] = recipe if full else recipe_summary(recipe)
    else:
        out["recipe"] = None


def job_status(jid, brief=False, full=False):
    rec = _find_job(jid)
    st = _proc_state(rec)
    try:
        progress = round(float(st.get("progress") or 0.0), 2)
    except (TypeError, ValueError):
        progress = 0.0
    out = {"job": rec["id"], "kind": rec.get("kind"), "state": st["state"], "stage": st["stage"],
           "progress": progress, "input": rec.get("input"), "folder": rec.get("folder")}
    out.update((k, st[k]) for k in _JOB_FIELDS if k in st)
    result = st.get("result") if isinstance(st.get("result"), dict) else {}
    if rec.get("kind") == "reference" and st.get("serum") is not None:
        out["serum"] = _serum_view(rec, st["serum"])
    if rec.get("kind") == "reference" and st["state"] == "done" and isinstance(result.get("genre"), dict):
        genre = result["genre"]
        out["genre"] = {"matched": genre.get("matched"), "top": _first_n(genre.get("top"), 3)}
        if genre.get("learned"):
            out["genre"]["learned"] = genre["learned"]
        _announce_genre(rec, genre)
    if brief:
        return out
    if st["state"] == "running":
        out["note"] = _RUNNING_NOTE
    elif st["state"] == "done":
        if rec.get("kind") == "reference":
            _recipe_fields(out, result, full)
        else:
            out["result"] = result
    return out


def _newest_jobs():
    _load_old_jobs()
    recs = sorted(_SEP_JOBS.values(), key=lambda r: r.get("started") or 0, reverse=True)
    return [job_status(r["id"], brief=True) for r in recs[:_JOB_LIST]]


# --- components -------------------------------------------------------------------

def _update_hint(info):
    packages = info.get("packages") or {}
    if "beat-this" not in packages:
        return "Install again to add BS-Roformer-SW stems and beat tracking"
    if not all(_extra_model_ready(c) for c in _EXTRA_CHECKPOINTS.values()):
        return "Install again to add the lead/backing vocal split and dry stems"
    return None


def _install_task(rec):
    st = _proc_state(rec)
    task = {k: st[k] for k in ("state", "stage", "progress", "error", "warning", "gpu_note") if k in st}
    task.update(action=rec["action"], log=rec["log"])
    return task


def _component_status(c, comps):
    row = {k: v for k, v in c.items() if k != "venv"}
    info = comps.get(c["id"])
    row["installed"] = info is not None
    if isinstance(info, dict):
        row.update(device=info.get("device"), gpu=info.get("gpu"), torch=info.get("torch"),
                   since=info.get("installed"),
                   versions={p: v for p, v in (info.get("packages") or {}).items() if v})
        if c["id"] == "vocalgen":
            row.update(vram_gb=info.get("vram_gb"), model=info.get("model"))
        if c["id"] == "demucs":
            row["stem_model"] = info.get("stem_model") or "htdemucs_6s"
            hint = _update_hint(info)
            if hint:
                row["update"] = hint
    rec = _SEP_INSTALLS.get(c["id"])
    if rec is not None:
        row["task"] = _install_task(rec)
    return row


def separators_status():
    comps = _installed()
    components = [_component_status(c, comps) for c in COMPONENTS]
    try:
        folder = _sep_root()
    except RuntimeError:
        folder = None
    return {"components": components, "jobs": _newest_jobs(), "folder": folder}


def _check_component(component):
    if component not in _COMPONENT:
        raise ValueError("component must be one of %s" % sorted(_COMPONENT))
    return _COMPONENT[component]


def separator_install(component, torch="auto", remove=False):
    c = _check_component(component)
    if torch not in TORCH_CHOICES:
        raise ValueError("torch must be one of %s" % (TORCH_CHOICES,))
    busy = _install_busy()
    if busy:
        raise RuntimeError("%s is being installed or removed: wait for it to finish"
                           % _COMPONENT[busy]["name"])
    busy = _job_busy()
    if busy:
        raise RuntimeError("job %s is running: wait for it (or cancel it) before changing components" % busy)
    comps = _installed()
    if remove and component not in comps:
        raise RuntimeError("%s is not installed" % c["name"])
    if not remove and c["needs"] and c["needs"] not in comps:
        raise RuntimeError("%s needs the %s: install that first" % (c["name"], _COMPONENT[c["needs"]]["name"]))
    if remove and component == "demucs" and "drumsep" in comps:
        raise RuntimeError("remove the Drum kit separator first (it uses the Demucs drum stem)")
    action = "remove" if remove else "install"
    _native().sep_prepare()
    status = _sep_root("status", "%s-%s.json" % (action, component))
    log = _sep_root("logs", "%s-%s.log" % (action, component))
    try:
        _remove_json_file(status)
    except Exception:
        pass
    argv = ["-Component", component, "-Status", status, "-Torch", torch] + (["-Remove"] if remove else [])
    handle = _native().sep_spawn("setup", argv, log)
    _SEP_INSTALLS[component] = {"action": action, "status": status, "log": log, "handle": handle,
                                "started": time.time(), "cancelled": False}
    _log("separators: %s %s started (log %s)" % (action, component, log))
    note = ("%s; poll fl_separators (action status) for progress" % c["download"]) if not remove else "removing"
    return {"component": component, "action": action, "started": True, "log": log, "note": note}


# --- arguments --------------------------------------------------------------------

def _opt_bool(args, key):
    value = args.get(key)
    if value is None or isinstance(value, bool):
        return value
    raise ValueError("%s must be true or false, got %r" % (key, value))


def _audio_path(path):
    path = str(path or "").strip().strip("\"'").strip()
    if not path or not os.path.isabs(path):
        raise ValueError("path must be the absolute path of an audio file (.mp3, .wav, .flac, .ogg, .aif)")
    if not path.lower().endswith(AUDIO_TYPES):
        raise ValueError("unsupported audio type; use one of .mp3, .wav, .flac, .ogg, .aif, .aiff")
    if not os.path.isfile(path):
        raise FileNotFoundError("file not found: " + path)
    return os.path.normpath(path)


def _has_pack_audio(folder):
    level = [folder]
    for _ in range(3):      # the folder itself and two levels of sub-folders
        below = []
        for here in level:
            try:
                names = sorted(os.listdir(here))
            except OSError:
                continue
            for name in names:
                full = os.path.join(here, name)
                if os.path.isdir(full):
                    below.append(full)
                elif name.lower().endswith(STEM_PACK_AUDIO):
                    return True
        level = below
    return False


def _stem_pack_path(path):
    path = os.path.normpath(str(path or "").strip().strip("\"'").strip() or ".")
    if not os.path.isabs(path) or not os.path.exists(path):
        raise ValueError("stem_pack must be an absolute path of a folder or .zip of stems: " + path)
    if not os.path.isdir(path):
        if not path.lower().endswith(".zip"):
            raise ValueError("stem_pack must be a folder of stems or a .zip of them")
        return path
    if not _has_pack_audio(path):
        raise ValueError("no audio files (WAV, MP3, FLAC, AIFF, OGG) in the stem pack folder " + path)
    return path


def _sep_worker_knows(option):
    try:
        data = _native().read_file(_sep_root("bin", "separator_worker.py"))
    except Exception:
        data = None
    if data is None:
        return True     # the plug-in's own copy is written there at the next start
    return option.encode("ascii") in bytes(data)


# --- the MCP tools ------------------------------------------------------------------

def cmd_separate(args):
    if args.get("job"):
        return job_status(args["job"], full=bool(args.get("full")))
    model = args.get("model") or "stems4"
    if model not in SEPARATE_MODELS:
        raise ValueError("model must be stems4, stems6 or drums")
    direct = bool(_opt_bool(args, "direct"))
    comps = _installed()
    if "demucs" not in comps and not (model == "drums" and direct):
        raise RuntimeError(_NOT_INSTALLED_DEMUCS)
    if model == "drums" and "drumsep" not in comps:
        raise RuntimeError("the Drum kit separator is not installed: fl_separators action=install "
                           "component=drumsep")
    path = _audio_path(args.get("path"))
    argv = ["separate", "--input", path, "--model", model] + (["--direct"] if direct else [])
    jid = _new_job("separate", path, "worker", argv)
    return dict(job_status(jid), note="started: poll fl_separate with job=%s" % jid)


def _reference_source(args):
    """(path, is_stem_pack) from path or stem_pack."""
    pack = args.get("stem_pack")
    path = args.get("path")
    if not pack and path:
        clean = str(path).strip().strip("\"'").strip()
        if clean.lower().endswith(".zip") or os.path.isdir(clean):
            pack = clean
    if pack:
        return _stem_pack_path(pack), True
    return _audio_path(path), False


def _reference_extras(argv, stems, drums, flags):
    """The options only a worker that knows them gets: the vocal split, the
    de-reverb, the genre list and FL's sample folders."""
    if stems == "none":
        return
    for flag in ("karaoke", "dereverb"):
        if not _sep_worker_knows("--" + flag):
            continue
        given = flags[flag]
        present = _extra_model_ready(_EXTRA_CHECKPOINTS[flag])
        if given and not present:
            raise RuntimeError("the %s model is not downloaded: install the stem separator again "
                               "(fl_separators action=install component=demucs), or pass %s=false"
                               % (flag, flag))
        argv += ["--" + flag, "1" if (given if given is not None else present) else "0"]
    if _sep_worker_knows("--genres"):
        try:
            path = _plivetfl_dir("cache", "genres.json")
            _write_json_file(path, genres_for_worker())
            argv += ["--genres", path]
        except Exception as e:
            _log("genres for the worker not written: %s" % e)
    if drums and _sep_worker_knows("--sample-folders"):
        try:
            folders = browser_folders()
        except Exception as e:
            _log("sample folders for the worker unknown: %s" % e)
            folders = []
        if folders:
            argv += ["--sample-folders"] + list(folders)


def cmd_reference_analyse(args):
    if args.get("job"):
        return job_status(args["job"], full=bool(args.get("full")))
    flags = {k: _opt_bool(args, k) for k in ("drums", "transcribe", "karaoke", "dereverb")}
    comps = _installed()
    path, is_pack = _reference_source(args)
    if is_pack:
        if "demucs" not in comps:
            raise RuntimeError("Recreate from stems runs in the stem separator's Python: install it first "
                               "(fl_separators action=install component=demucs)")
        if not _sep_worker_knows("--stem-pack"):
            raise RuntimeError("this PlivetFL build cannot read stem packs yet: update the plugin")
    stems = args.get("stems") or ("stems6" if "demucs" in comps else "none")
    if stems not in ("stems4", "stems6", "none"):
        raise ValueError("stems must be stems6, stems4 or none")
    if stems != "none" and "demucs" not in comps:
        raise RuntimeError("the Demucs stem separator is not installed (fl_separators action=install "
                           "component=demucs), or pass stems='none' to analyse the full mix only")
    drums = flags["drums"] if flags["drums"] is not None else "drumsep" in comps
    if drums and "drumsep" not in comps:
        raise RuntimeError("the Drum kit separator is not installed (fl_separators action=install "
                           "component=drumsep), or pass drums=false")
    transcribe = flags["transcribe"] if flags["transcribe"] is not None else "transcriber" in comps
    if transcribe and "transcriber" not in comps:
        raise RuntimeError("the Audio-to-MIDI transcriber is not installed (fl_separators action=install "
                           "component=transcriber), or pass transcribe=false")
    if "demucs" in comps:
        run = "worker"
    elif "transcriber" in comps:
        run = "worker-transcriber"
    else:
        raise RuntimeError("install the Demucs stem separator (and optionally the Drum kit separator and "
                           "the Audio-to-MIDI transcriber) first: fl_separators action=install, or the "
                           "plugin window's Separators screen")
    argv = ["reference", "--input", path, "--stems", stems,
            "--drums", "1" if drums and stems != "none" else "0"]
    if is_pack:
        argv.append("--stem-pack")
    if transcribe:
        argv += ["--transcriber", _sep_root("venv-transcriber", "Scripts", "python.exe")]
    if args.get("bpm") is not None:
        argv += ["--bpm", "%g" % _float(args, "bpm", 40, 300)]
    _reference_extras(argv, stems, drums, flags)
    jid = _new_job("reference", path, run, argv)
    return dict(job_status(jid), note="started: poll fl_reference_analyse with job=%s until state is done; "
                                      "the reply then holds the recipe" % jid)


def _sep_cancel(args):
    if args.get("job"):
        rec = _find_job(args["job"])
        killed = _native().sep_kill(int(rec.get("handle") or 0))
        rec["cancelled"] = True
        return {"job": rec["id"], "cancelled": bool(killed)}
    component = args.get("component")
    _check_component(component)
    rec = _SEP_INSTALLS.get(component)
    if rec is None:
        raise RuntimeError("no install of %s is running" % component)
    killed = _native().sep_kill(int(rec.get("handle") or 0))
    rec["cancelled"] = True
    return {"component": component, "cancelled": bool(killed), "note": "install again to finish it later"}


def _sep_open(args):
    if args.get("job"):
        folder = _find_job(args["job"])["folder"]
    else:
        # On a fresh install the root does not exist yet; preparing makes it.
        _native().sep_prepare()
        folder = _sep_root()
    _native().sep_open_folder(folder)
    return {"opened": folder}


def cmd_separators(args):
    action = args.get("action") or "status"
    if action == "status":
        return separators_status()
    if action in ("install", "remove"):
        return separator_install(args.get("component"), args.get("torch") or "auto", action == "remove")
    if action == "cancel":
        return _sep_cancel(args)
    if action == "open":
        return _sep_open(args)
    raise ValueError("action must be status, install, remove, cancel or open")
