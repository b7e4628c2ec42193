"""A Python stand-in for the plug-in's native module `plivetfl_native`, for the
bridge tests. It keeps the native methods' shapes: no-argument methods refuse
arguments with Python's TypeError, text arguments must be str, failures raise
RuntimeError with the message and log "native error: " + message. The project
path is read from the simulated FL project, as the dev host's engine does.

Tests steer it through `native.state`: set `fail[name]` to make a method raise
that message, or remove a method with `delattr` to model a build without it.

The file functions work on a real temporary folder with the plug-in's rules:
only absolute .json paths are written (through "<path>.tmp"), removed or
opened; the user's local app data folder and the temporary folder lie inside
`state.root`. `builtin_data` serves the files of texts/data by exact name.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import types

import _project

SOURCE = os.environ.get("PLIVETFL_SOURCE") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
DATA_DIR = os.path.join(SOURCE, "texts", "data")
READ_FILE_LIMIT = 64 * 1024 * 1024

PATTERN_BASE = 0x5000
DIALOG_KEYS = {"ok", "enter", "cancel", "escape", "yes", "no"}


class NativeState:
    def __init__(self):
        self.offline = False
        self.dialog = None          # texts of FL's open modal dialog, None when none
        self.answered = []          # keys sent to dialogs
        self.piano_roll = 1
        self.disabled = []          # labels disabled after a caught fault
        self.log = []               # lines as the plug-in's log gets them
        self.fail = {}              # method name -> message it raises
        self.root = tempfile.mkdtemp(prefix="plivetfl-bridge-test-")
        self.local = os.path.join(self.root, "local")     # None: no such folder
        self.temp = os.path.join(self.root, "tmp")
        os.makedirs(self.temp)
        self.panels = {}            # panel key -> its last text
        self.opened = []            # paths given to shell_open or sep_open_folder
        self.fl_shared = None       # FL's shared data folder once fl_paths exists
        self.fl_install = "/opt/FL Studio"  # the folder of FL's engine
        self.recorder = None        # the path being recorded, None when idle
        self.recorder_since = None  # the project clock at its start: the audio arrives in time with it
        self.received_s = 0.0       # seconds the last recording received
        self.recordings = []        # (path, max_seconds, idle_seconds, min_free_mb)
        self.record_error = ""      # what record_start answers ("" = started)
        self.mix_reports = []       # mix_analyze answers, first first
        self.analysed = []          # the arguments of each mix_analyze
        self.refreshes = 0          # playlist refreshes asked for
        self.system = os.path.join(self.root, "system")   # the system folder (PowerShell's)
        self.worker_texts = {}      # file name in "bin" -> the text sep_prepare writes there
        self.children = {}          # worker handle -> [Popen, killed by sep_kill]
        self.opened_projects = []   # projects project_open replaced the open one with
        self.bg_starts = 0          # bg_start calls
        # project_save only schedules FL's save, as the plug-in does: FL makes it
        # on its timer, here after save_polls status polls, or with save_later
        # when run_timers() runs FL's due timers between two jobs.
        self.save_polls = 0
        self.save_later = False
        self.pending_save = None    # [polls left or None, path] of the save FL has not made yet
        self.automation = {}        # automation channel -> the event it automates

    def cleanup(self):
        for child, _ in self.children.values():
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGKILL)
                child.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def separators(self, *parts):
        return self.user_file("separators", *parts)

    def user_file(self, *parts):
        return os.path.join(self.local, "PlivetFL", *parts)


def _is_json_path(path):
    return os.path.isabs(path) and os.path.splitext(path)[1].lower() == ".json"


def make_native():
    state = NativeState()
    native = types.ModuleType("plivetfl_native")
    native.state = state

    def text(value):
        if not isinstance(value, str):
            raise TypeError("argument must be str, not " + type(value).__name__)
        return value

    def failing(name):
        message = state.fail.get(name)
        if message is not None:
            state.log.append("native error: " + message)
            raise RuntimeError(message)

    def method(fn):
        def wrapper(*args):
            failing(fn.__name__)
            return fn(*args)
        wrapper.__name__ = fn.__name__
        setattr(native, fn.__name__, wrapper)
        return fn

    @method
    def offline_render():
        return int(state.offline)

    @method
    def project_path():
        # As FL's project-path variable reads: "" unless the project is a saved .flp.
        path = _project.PROJECT.path
        return path if path.lower().endswith(".flp") else ""

    @method
    def dialog(key=""):
        key = text(key)
        texts = state.dialog
        if texts is not None and key in DIALOG_KEYS:
            state.answered.append(key)
            state.dialog = None
        return texts

    @method
    def piano_roll_ready():
        return state.piano_roll

    @method
    def guard_disabled():
        return ", ".join(state.disabled)

    @method
    def log(line):
        state.log.append("py: " + text(line))
        return 1

    def refuse(message):
        state.log.append("native error: " + message)
        raise RuntimeError(message)

    @method
    def known_folder(kind):
        kind = text(kind)
        return (state.local or "") if kind == "localappdata" else ""

    @method
    def temp_dir():
        return state.temp

    @method
    def read_file(path):
        path = text(path)
        try:
            if os.path.getsize(path) > READ_FILE_LIMIT:
                return None
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return None

    @method
    def write_file(path, data):
        path = text(path)
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError("a bytes-like object is required")
        if not _is_json_path(path):
            refuse("only absolute .json paths can be written")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)
        return 1

    @method
    def list_files(root, exts=".wav", limit=20000):
        root, wanted = text(root), [e.lower() for e in text(exts).split(";") if e]
        out = []
        for folder, _, names in sorted(os.walk(root)):
            for name in sorted(names):
                if wanted and os.path.splitext(name)[1].lower() not in wanted:
                    continue
                out.append(os.path.join(folder, name))
                if len(out) >= limit:
                    return out
        return out

    @method
    def remove_file(path):
        path = text(path)
        if not _is_json_path(path):
            refuse("only absolute .json paths can be removed")
        try:
            os.remove(path)
            return 1
        except OSError:
            return 0

    @method
    def shell_open(path):
        path = text(path)
        if not _is_json_path(path):
            refuse("only .json files can be opened")
        state.opened.append(path)
        return 1

    @method
    def ui_panel(key, value):
        state.panels[text(key)] = text(value)
        return 1

    @method
    def builtin_data(name):
        name = text(name)
        if name not in os.listdir(DATA_DIR):
            return None
        with open(os.path.join(DATA_DIR, name), encoding="utf-8") as f:
            return f.read()

    @method
    def fl_paths():
        if state.fl_shared is None:
            refuse("fl_paths is not available in this build yet")
        # As the dev host's registry file lists them.
        shared = state.fl_shared
        return (state.fl_install, shared, [os.path.join(shared, "Samples"), os.path.join(shared, "Packs")],
                [os.path.join(shared, "Projects"), os.path.join(shared, "Templates")])

    @method
    def sep_open_folder(path):
        path = text(path)
        home = os.path.realpath(state.user_file()) if state.local else None
        inside = home is not None and os.path.realpath(path).startswith(home + os.sep)
        if not inside or not os.path.isdir(path) or os.path.islink(path) or os.path.ismount(path):
            refuse("only folders inside the PlivetFL folder can be opened")
        state.opened.append(path)
        return 1

    # The worker processes as the plug-in starts them: the program of the
    # kind with its fixed command line, in a process group of its own, the
    # log as its output, the separators root as its working folder.
    def worker_command(kind, bin_dir):
        if kind == "setup":
            return (os.path.join(state.system, "WindowsPowerShell", "v1.0", "powershell.exe"),
                    ["-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                     os.path.join(bin_dir, "separator_setup.ps1"), "-Root", state.separators()])
        venvs = {"worker": ("venv", "separator_worker.py"),
                 "worker-transcriber": ("venv-transcriber", "separator_worker.py"),
                 "worker-vocalgen": ("venv-vocalgen", "vocalgen_worker.py")}
        if kind not in venvs:
            return None, None
        venv, script = venvs[kind]
        return (os.path.join(state.separators(), venv, "Scripts", "python.exe"),
                ["-E", "-s", os.path.join(bin_dir, script)])

    @method
    def sep_prepare():
        bin_dir = state.separators("bin")
        os.makedirs(bin_dir, exist_ok=True)
        for name, body in state.worker_texts.items():
            path = os.path.join(bin_dir, name)
            try:
                with open(path, encoding="ascii") as f:
                    if f.read() == body:
                        continue
            except OSError:
                pass
            with open(path + ".tmp", "w", encoding="ascii") as f:
                f.write(body)
            os.replace(path + ".tmp", path)
        return (state.separators(), bin_dir)

    @method
    def sep_trash_job(path):
        # As the plug-in removes a job: only a folder right inside the job
        # folders, moved to the first free name of the "removed" folder beside them.
        base = os.path.realpath(state.user_file("cache", "separations"))
        job = os.path.realpath(text(path))
        if os.path.dirname(job) != base or not os.path.isdir(job):
            refuse("only a job folder inside PlivetFL%scache%sseparations can be removed" % (os.sep, os.sep))
        removed = os.path.join(os.path.dirname(base), "removed")
        os.makedirs(removed, exist_ok=True)
        name, n = os.path.basename(job), 1
        while os.path.lexists(os.path.join(removed, name if n == 1 else "%s-%d" % (name, n))):
            n += 1
        target = os.path.join(removed, name if n == 1 else "%s-%d" % (name, n))
        os.rename(job, target)
        return target

    @method
    def sep_spawn(kind, args, log):
        kind, log = text(kind), text(log)
        if isinstance(args, str) or not isinstance(args, (list, tuple)) or len(args) > 64:
            refuse("args must be a list of at most 64 strings")
        if not all(isinstance(a, str) for a in args):
            refuse("args must be strings")
        _, bin_dir = sep_prepare()
        program, fixed = worker_command(kind, bin_dir)
        if program is None:
            refuse("unknown process kind " + kind)
        if not os.path.exists(program):
            refuse("not installed: " + program)
        home = os.path.realpath(state.user_file())
        if not os.path.realpath(log).startswith(home + os.sep):
            refuse("the log must be inside the PlivetFL folder")
        os.makedirs(os.path.dirname(log), exist_ok=True)
        with open(log, "wb") as out:
            child = subprocess.Popen([program] + fixed + list(args), stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=out, cwd=state.separators(),
                                     start_new_session=True)
        handle = len(state.children) + 1
        state.children[handle] = [child, False]
        return handle

    @method
    def sep_poll(handle):
        entry = state.children.get(handle)
        if entry is None:
            return (-1, 0)
        code = entry[0].poll()
        if code is None:
            return (1, 0)
        return (0, 1 if entry[1] else (code if code >= 0 else 128 - code))

    @method
    def sep_kill(handle):
        entry = state.children.get(handle)
        if entry is None or entry[0].poll() is not None:
            return 0
        entry[1] = True
        os.killpg(entry[0].pid, signal.SIGKILL)
        return 1

    @method
    def record_start(path, max_seconds=600.0, idle_seconds=30.0, min_free_mb=1024):
        if state.record_error:
            return state.record_error
        if state.recorder is not None:
            return "a recording is already running"
        state.recorder = text(path)
        state.recordings.append((path, max_seconds, idle_seconds, min_free_mb))
        state.recorder_since, state.received_s = _project.PROJECT.clock(), 0.0
        return None

    def received():
        # The master's audio arrives as the project's clock runs; no file is written.
        if state.recorder is not None and state.recorder_since is not None:
            state.received_s = max(0.0, _project.PROJECT.clock() - state.recorder_since)
        return state.received_s

    @method
    def record_status():
        seconds = received()
        return (int(state.recorder is not None), state.recorder or "", seconds, 0, "", seconds)

    @method
    def record_stop():
        if state.recorder is None:
            return ("", 0, 0.0, 0)
        frames = int(round(received() * 44100))
        path, state.recorder, state.recorder_since = state.recorder, None, None
        return (path, frames, frames / 44100.0, 0)

    @method
    def mix_analyze(path, bands, fft=4096, slope=4.5, avg=2.5, start=0.0, length=0.0):
        state.analysed.append((text(path), text(bands), fft, slope, avg, start, length))
        report = state.mix_reports.pop(0)
        return report if isinstance(report, str) else json.dumps(report)

    @method
    def wav_info(path):
        # As the plug-in reads a WAV: frames, rate, and the first frame where a
        # 10 ms peak follower on the first channel is highest.
        try:
            with open(text(path), "rb") as f:
                data = f.read()
        except OSError:
            refuse("cannot open " + path)
        fmt, body = _wav_chunks(data)
        if fmt is None or body is None or not fmt[1] or not fmt[2] or not fmt[3] or not body:
            refuse("not a PCM WAV file: " + path)
        tag, count, rate, bits = fmt
        width = (bits + 7) // 8
        frames = len(body) // (width * count)
        if not 2 <= width <= 4:
            return (frames, rate, 0)
        first = _first_channel(body[:frames * width * count], width, count, tag == 3 and width == 4)
        release, follow, best, loudest = 1.0 - 1.0 / (0.01 * rate), 0.0, -1.0, 0
        for i, x in enumerate(first):
            follow = max(follow * release, x)
            if follow > best:
                best, loudest = follow, i
        return (frames, rate, loudest)

    @method
    def zstd_decompress(frame):
        import zstandard
        try:
            size = zstandard.frame_content_size(bytes(frame))
            if size < 0:
                return None
            return zstandard.ZstdDecompressor().decompress(bytes(frame), max_output_size=size)
        except zstandard.ZstdError:
            return None

    @method
    def zstd_compress(data, level=3):
        import zstandard
        return zstandard.ZstdCompressor(level=level, write_content_size=True).compress(bytes(data))

    # FL's engine routines, acting on the simulated project through the same
    # model functions that the dev host's engine routines call.
    @method
    def playlist_list():
        # FL's clip record: the item in the high half of its kind word.
        return [(i, pos, PATTERN_BASE | (item << 16), length, track)
                for i, (item, pos, length, track, _, _) in enumerate(_project.engine_clips())]

    @method
    def playlist_add(item, pos, length, track, start=-1.0, end=-1.0):
        if pos < 0 or length <= 0 or not 1 <= track <= _project.PLAYLIST_TRACKS or \
                not 0 <= item <= 0xFFFF:
            refuse("invalid clip arguments")
        if item < PATTERN_BASE:
            # FL's offsets routine: an audio clip plays its sample from 0 unless told.
            start, end = (start if start >= 0 else 0.0), (end if end >= 0 else float(length))
        return _project.engine_add_clip(item, pos, length, track, start, end)

    @method
    def playlist_remove(index):
        if not 0 <= index < len(_project.PROJECT.clips):
            refuse("no playlist clip %d" % index)
        _project.engine_remove_clips([index])
        return 1

    @method
    def playlist_refresh():
        state.refreshes += 1
        return 1

    @method
    def channel_from_fst(path):
        name = _preset_plugin(text(path))
        if name is None:
            refuse("not a plugin preset: " + path)
        generator = "/Installed/Generators/" in path.replace("\\", "/")
        return _project.engine_add_channel(_project.CT_GEN_PLUG if generator else
                                           _project.CT_SAMPLER, "", name)

    def _sample_channel(kind, path):
        path = text(path)
        if not os.path.isfile(path):
            refuse("sample not found: " + path)
        return _project.engine_add_channel(kind, path, "")

    @method
    def audio_channel(path):
        return _sample_channel(_project.CT_AUDIO_CLIP, path)

    @method
    def sampler_channel(path):
        return _sample_channel(_project.CT_SAMPLER, path)

    @method
    def automation_create(target):
        channel = _project.engine_add_channel(_project.CT_AUTO_CLIP, "", "")
        state.automation[channel] = int(target)
        return channel

    @method
    def automation_points(channel, points):
        if channel not in state.automation:
            refuse("not an automation channel created by the bridge in this session")
        points = [tuple(float(v) for v in p) for p in points]
        if any(len(p) != 3 for p in points):
            raise TypeError("each point is (delta_beats, value, tension)")
        _project.engine_set_automation_points(channel, points)
        return len(points)

    @method
    def effect_load(track, slot, path):
        name = _preset_plugin(text(path))
        if name is None:
            refuse("not a plugin preset: " + path)
        if "/Installed/Generators/" in path.replace("\\", "/"):
            # FL opens an instrument preset as a new channel.
            _project.engine_add_channel(_project.CT_GEN_PLUG, "", name)
            return None
        _project.engine_set_slot(track, slot, name)
        return None

    @method
    def channel_remove(index):
        if not 0 <= index < len(_project.PROJECT.channels):
            refuse("no channel %d" % index)
        _project.engine_delete_channel(index)
        return None

    @method
    def channel_filter_all():
        _project.PROJECT.channel_filter = "All"
        return 1

    @method
    def pr_run_script(source, result_path):
        import flpianoroll
        script = os.path.join(state.temp, "plivetfl_pr.pyscript")
        with open(script, "w", encoding="utf-8") as f:
            f.write(text(source))
        os.makedirs(os.path.dirname(text(result_path)), exist_ok=True)
        flpianoroll._run_script(script)
        try:
            with open(result_path, encoding="utf-8") as f:
                result = f.read()
            os.remove(result_path)
            return result
        except OSError:
            return ""

    # The project file routines: a save is scheduled and then reads "saved";
    # an open replaces the simulated project, as FL's does.
    @method
    def project_save():
        if state.pending_save:
            refuse("a save is already pending")
        path = _project.PROJECT.path
        if not path.lower().endswith(".flp"):
            refuse("the project has no file yet: save it with File > Save as first")
        if state.save_polls or state.save_later:
            state.pending_save = [None if state.save_later else state.save_polls, path]
        else:
            save_now(path)
        return 1

    def save_now(path):
        import _flp
        with open(path, "wb") as f:
            f.write(_flp.writer_output(path, True)[1])
        state.saved = ("saved", path)

    @method
    def project_save_status():
        if state.pending_save:
            if state.pending_save[0] is not None:
                state.pending_save[0] -= 1
                if state.pending_save[0] <= 0:
                    path, state.pending_save = state.pending_save[1], None
                    save_now(path)
            return ("pending", "")
        return getattr(state, "saved", ("idle", ""))

    def run_timers():
        # FL's main loop between two jobs: the save it was asked for is made now.
        if state.pending_save:
            path, state.pending_save = state.pending_save[1], None
            save_now(path)
    state.run_timers = run_timers

    @method
    def project_open(path):
        import _flp
        ok, why = _flp.open_into(text(path))
        if not ok:
            refuse(why)
        state.opened_projects.append(path)
        return path

    @method
    def copy_project_file(source, target, strip=0):
        import _flp
        if os.path.exists(text(target)):
            refuse("the target exists (never overwritten): " + target)
        with open(text(source), "rb") as f:
            project = _flp.read_project(f.read(), target)
        left = len(project.markers) if strip == 2 else 0
        if strip == 2:
            project.markers = []
        with open(target, "wb") as f:
            f.write(_flp.project_bytes(project))
        return left

    @method
    def mixer_add_track():
        _project.engine_add_insert()
        return len(_project.PROJECT.inserts) - 2

    @method
    def bg_start():
        state.bg_starts += 1
        return 1

    @method
    def sep_keep_audio(source, target):
        if not text(source).lower().endswith(".wav") or not text(target).lower().endswith(".wav"):
            refuse("only .wav files are kept")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
        return 1

    @method
    def extensions():
        return _load_extensions(state)

    return native


def _wav_chunks(data):
    """((tag, channels, rate, bits), data bytes) of a RIFF WAVE file; None where it has none."""
    import struct
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return None, None
    fmt, at = None, 12
    while at + 8 <= len(data):
        chunk, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if chunk == b"data":
            return fmt, data[at + 8:at + 8 + size]
        if chunk == b"fmt " and size >= 16:
            tag, count, rate = struct.unpack("<HHI", data[at + 8:at + 16])
            bits = struct.unpack("<H", data[at + 22:at + 24])[0]
            if tag == 0xFFFE and size >= 40:
                tag = struct.unpack("<H", data[at + 32:at + 34])[0]
            fmt = (tag, count, rate, bits)
        at += 8 + size + (size & 1)
    return fmt, None


def _first_channel(body, width, count, is_float):
    """The first channel's samples as magnitudes 0..1."""
    import numpy as np
    raw = np.frombuffer(body, np.uint8).reshape(-1, count, width)[:, 0, :]
    if is_float:
        return np.abs(raw.copy().view("<f4")[:, 0].astype(np.float64))
    if width == 3:
        raw = np.concatenate([np.zeros((len(raw), 1), np.uint8), raw], axis=1)
    ints = raw.copy().view("<i4" if width >= 3 else "<i2")[:, 0].astype(np.float64)
    return np.abs(ints / (2.0 ** 31 if width >= 3 else 2.0 ** 15))


_EXT_ID_CHARS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-")


def _load_extensions(state):
    """The plug-in's loader: the folders of <user folder>/extensions in name
    order, each "extension.py" executed as the module plivetfl_ext_<id>."""
    import sys
    import types
    root = state.user_file("extensions") if state.local else None
    try:
        names = sorted(os.listdir(root)) if root else []
    except OSError:
        names = []
    rows, owners = [], {}
    for name in names:
        folder = os.path.join(root, name)
        if not 1 <= len(name.encode()) <= 63 or set(name) - _EXT_ID_CHARS or not os.path.isdir(folder):
            continue
        try:
            with open(os.path.join(folder, "manifest.json"), "rb") as f:
                manifest_bytes = f.read()
            with open(os.path.join(folder, "extension.py"), "rb") as f:
                source = f.read()
        except OSError:
            continue
        try:
            manifest, bad_manifest = manifest_bytes.decode("utf-8"), None
        except UnicodeDecodeError:
            manifest, bad_manifest = "", "manifest.json is not valid UTF-8"
        module_name = "plivetfl_ext_" + name.replace("-", "_")
        if module_name in owners:
            error = "module name %s is taken by %s" % (module_name, owners[module_name])
            state.log.append("extension %s failed: %s" % (name, error))
            rows.append((name, folder, manifest, "", error))
            continue
        owners[module_name] = name
        state.log.append("extension: loading " + name)
        module = sys.modules.get(module_name) or types.ModuleType(module_name)
        sys.modules[module_name] = module
        try:
            exec(compile(source, os.path.join(folder, "extension.py"), "exec"), module.__dict__)
        except BaseException as e:
            sys.modules.pop(module_name, None)
            error = str(e) or "python error"
            state.log.append("extension %s failed: %s" % (name, error))
            rows.append((name, folder, manifest, "", error))
            continue
        rows.append((name, folder, manifest, "", bad_manifest) if bad_manifest else
                    (name, folder, manifest, module, ""))
    return rows


def _preset_plugin(path):
    """The plugin a .fst preset names (event 201, UTF-16), None when it is none."""
    import _flp
    try:
        with open(path, "rb") as f:
            _, events = _flp.events_of(f.read())
    except (OSError, _flp.NotAProject):
        return None
    for event_id, data in events:
        if event_id == 201:
            return data.decode("utf-16-le").rstrip("\0")
    return None
