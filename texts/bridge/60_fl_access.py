
# ---------------------------------------------------------------------------
# FL access: FL's internal MCP module or its stand-in, argument checks and
# the core commands (probe, state, browser, transport, generic calls).

FL_API_SINCE_45 = {
    "channels": ("fillEachNSteps", "getSwing", "setSwing", "rerollLoopStarterLoop",
                 "rerollLoopStarterSample", "rerollLoopStarterSteps"),
    "device": ("flrMidiCC", "flrMidiNote", "releaseCC"),
    "general": ("setDenominator", "setNumerator", "setRecPPQ"),
    "mixer": ("getPluginMuteState", "setPluginMuteState", "setCurrentTempo"),
    "patterns": ("clearPattern", "duplicatePatternData", "incrementPatternLength",
                 "movePattern", "setLoopStarterRootNote", "setPatternLength"),
    "playlist": ("selectTool",),
    "ui": ("showPicker",),
}

_PLUGIN_FORMATS = ("VST3", "CLAP", "VST", "Fruity", "New")
_EFFECT_FORMATS = _PLUGIN_FORMATS
_BROWSER_ROOTS = ("Plugin database", "Packs", "Channel presets", "Mixer presets",
                  "Plugin presets", "Scores", "Envelopes", "Impulses", "Misc", "Soundfonts",
                  "Speech", "Clipboard files", "Channel envelopes", "Chord progressions")

MAX_PATTERN = 999
MAX_PLAYLIST_TRACK = 500
MAX_NOTES = 20000
CT_AUDIO_CLIP = 4
CT_AUTO_CLIP = 5
PPQ = 96
TICKS_PER_BAR = 4 * PPQ
NOTE_SLIDE = 1
NOTE_PORTA = 2
CALLABLE_MODULES = ("arrangement", "channels", "general", "mixer", "patterns", "playlist",
                    "plugins", "transport", "ui")
TRANSPORT_ACTIONS = ("stop", "play", "position", "status")
ALIGN_MODES = ("start", "onset", "hit", "peak")
_PR_WAIT = 3.0
_BROWSE_LIMIT = 50000
PATTERN_ITEM = 0x5000


def _fl_version_name():
    v = _native_value("fl_version", 0)
    return "FL Studio 20%d" % v if isinstance(v, int) and 20 <= v <= 99 else "this FL Studio version"


def _name_parts(name):
    # Client names may use either separator, whatever the platform.
    return [p for p in str(name).replace("\\", "/").split("/") if p != ""]


def _is_drive(part):
    return len(part) >= 2 and part[1] == ":" and part[0].isalpha()


def _is_absolute_name(name):
    text = str(name)
    parts = _name_parts(text)
    return (os.path.isabs(text) or text.startswith(("/", "\\"))
            or any(_is_drive(p) for p in parts))


class _CompatIlmcp:
    """FL Studio 2025 has no internal MCP module; the same five calls are made
    here through the native module."""

    def _need(self, name):
        fn = _native_fn(name)
        if fn is None:
            raise RuntimeError("not supported in %s: this PlivetFL plugin has no %s"
                               % (_fl_version_name(), name))
        return fn

    def _paths(self):
        return self._need("fl_paths")()

    def _database(self):
        shared = self._paths()[1]
        root = os.path.join(shared, "FL Studio", "Presets", "Plugin database") if shared else ""
        if not root or not os.path.isdir(root):
            raise RuntimeError("FL's plugin database was not found (%s)"
                               % (root or "no Shared data folder"))
        return root

    def _browser_folders(self, root, rest):
        paths = self._paths()
        install, shared = paths[0], paths[1]
        if root == "Plugin database":
            user = self._database()
        else:
            user = os.path.join(shared, "FL Studio", "Presets", root) if shared else ""
        factory = os.path.join(install, "Data", "Patches", root) if install else ""
        return [os.path.join(f, *rest) for f in (user, factory) if f]

    def getBrowserNames(self, path, recursive=0):
        parts = _name_parts(path)
        roots = {r.lower(): r for r in _BROWSER_ROOTS}
        if (not parts or parts[0].lower() not in roots
                or any(p in (".", "..") or _is_drive(p) for p in parts)):
            raise RuntimeError("not supported in %s: only these browser folders can be browsed "
                               "here: %s" % (_fl_version_name(), ", ".join(_BROWSER_ROOTS)))
        root = roots[parts[0].lower()]
        names = set()
        for folder in self._browser_folders(root, parts[1:]):
            if not os.path.isdir(folder):
                continue
            if recursive:
                names.update(_walk_names(folder, root == "Plugin database"))
            else:
                names.update(n for n in os.listdir(folder) if not n.lower().endswith(".nfo"))
        return sorted(names)

    def _find(self, kind, name):
        text = str(name)
        if os.path.isabs(text) and text.lower().endswith(".fst"):
            return text          # internal callers pass FL's own .fst paths
        base = os.path.join(self._database(), "Installed", kind)
        parts = _name_parts(text)
        if len(parts) > 1:
            parts = [p for p in parts if p != ".."]
            path = os.path.join(base, *parts)
            if not path.lower().endswith(".fst"):
                path += ".fst"
            return path if os.path.isfile(path) else ""
        want = _fold(text[:-4] if text.lower().endswith(".fst") else text)
        for fmt in _format_folders(base):
            folder = os.path.join(base, fmt)
            for entry in sorted(os.listdir(folder)):
                if entry.lower().endswith(".fst") and _fold(entry[:-4]) == want:
                    return os.path.join(folder, entry)
        return ""

    def addChannel(self, name):
        path = self._find("Generators", name)
        if not path:
            raise RuntimeError("%s is not in FL's plugin database (Installed/Generators); check "
                               "the name with fl_browser" % name)
        return self._need("channel_from_fst")(path)

    def addEffect(self, name, track, slot):
        path = self._find("Effects", name)
        if not path:
            raise RuntimeError("%s is not in FL's plugin database (Installed/Effects); check the "
                               "name with fl_browser" % name)
        return self._need("effect_load")(track, slot, path)

    def removeChannel(self, index):
        return self._need("channel_remove")(index)

    def runPRScript(self, source):
        result_path = os.path.join(self._need("temp_dir")(), "PlivetFL", "plivetfl_pr_result.txt")
        script = "PLIVETFL_RESULT = %r\n%s" % (result_path, source)
        return self._need("pr_run_script")(script, result_path)


def _walk_names(folder, fst_only):
    """Relative paths of the files below folder, walked in sorted order with
    a stack, at most _BROWSE_LIMIT of them."""
    out, stack = [], [""]
    while stack and len(out) < _BROWSE_LIMIT:
        rel = stack.pop()
        here = os.path.join(folder, rel) if rel else folder
        try:
            entries = sorted(os.listdir(here))
        except OSError:
            continue
        subs = []
        for name in entries:
            sub = os.path.join(rel, name) if rel else name
            if os.path.isdir(os.path.join(here, name)):
                subs.append(sub)
            elif (name.lower().endswith(".fst") if fst_only else not name.lower().endswith(".nfo")):
                out.append(sub)
                if len(out) >= _BROWSE_LIMIT:
                    break
        stack.extend(reversed(subs))
    return out


def _format_folders(base):
    try:
        found = [n for n in os.listdir(base) if os.path.isdir(os.path.join(base, n))]
    except OSError:
        return []
    order = {f.lower(): i for i, f in enumerate(_PLUGIN_FORMATS)}
    return sorted(found, key=lambda n: (order.get(n.lower(), len(order)), n.lower()))


def _ilmcp():
    module = sys.modules.get("ilmcp")
    if module is None:
        module = getattr(sys.modules.get("__main__"), "ilmcp", None)
    return module if module is not None else _CompatIlmcp()


# --- Argument checks --------------------------------------------------------

def _number(args, key, kind, lo=None, hi=None, default=None):
    value = args.get(key)
    if value is None:
        if default is None:
            raise ValueError(key + " is required")
        return default
    word = "an integer" if kind is int else "a number"
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError("%s must be %s, got %r" % (key, word, value))
    if isinstance(value, float) and math.isnan(value):
        raise ValueError("%s must be a number, got NaN" % key)
    if kind is int:
        if isinstance(value, float):
            if not math.isfinite(value) or value != int(value):
                raise ValueError("%s must be %s, got %r" % (key, word, value))
            value = int(value)
    else:
        value = float(value)
    if (lo is not None and value < lo) or (hi is not None and value > hi):
        raise ValueError("%s must be in %s..%s, got %s"
                         % (key, "" if lo is None else lo, "" if hi is None else hi, value))
    return value


def _int(args, key, lo=None, hi=None, default=None):
    return _number(args, key, int, lo, hi, default)


def _float(args, key, lo=None, hi=None, default=None):
    return _number(args, key, float, lo, hi, default)


def _channel_count():
    return channels.channelCount(True)


def _channel_names():
    return [channels.getChannelName(i, True) for i in range(_channel_count())]


def _check_channel(index, what="channel"):
    count = _channel_count()
    if not 0 <= index < count:
        raise ValueError("no %s %d: the Channel Rack has channels 0..%d (global index)"
                         % (what, index, count - 1))


def _check_track(track):
    count = mixer.trackCount()
    if not 0 <= track < count:
        raise ValueError("no mixer track %d (0..%d)" % (track, count - 1))


def _check_slot(index, slot):
    if slot == -1:
        _check_channel(index)
        return
    if slot < 0:
        raise ValueError("slot must be -1 (channel) or 0..9 (mixer slot)")
    count = mixer.trackCount()
    if not 0 <= index < count or slot > 9:
        raise ValueError("no mixer track %d slot %d (tracks 0..%d, slots 0..9)"
                         % (index, slot, count - 1))


def _plugin_valid(index, slot):
    if slot == -1:
        return plugins.isValid(index, -1, True)
    return plugins.isValid(index, slot)


def _check_plugin(index, slot):
    _check_slot(index, slot)
    if not _plugin_valid(index, slot):
        if slot == -1:
            raise ValueError("channel %d holds no plugin" % index)
        raise ValueError("mixer track %d slot %d holds no plugin" % (index, slot))


def _check_pattern(number):
    if not 1 <= number <= MAX_PATTERN:
        raise ValueError("pattern must be 1..999, got %s" % number)


def _plugin_name_arg(args):
    name = args.get("plugin")
    name = name.strip() if isinstance(name, str) else ""
    if not name:
        raise ValueError("plugin is required (a plugin database name; see fl_browser)")
    return name


def _client_plugin_name(name):
    # Client names stay inside FL's plugin database: no path of the disk.
    if _is_absolute_name(name) or any(p in (".", "..") for p in _name_parts(name)):
        raise ValueError("plugin %s: give a plugin database name (e.g. 'Serum 2' or "
                         "'VST3/Serum 2'), not a path" % name)
    return name


# --- Core commands -----------------------------------------------------------

def cmd_probe(args):
    out = {}
    for name in FL_MODULES:
        try:
            # FL Studio 2026 keeps ilmcp in its session's __main__, not importable.
            module = (sys.modules.get(name) or getattr(sys.modules.get("__main__"), name, None)
                      or __import__(name))
            out[name] = sorted(n for n in dir(module) if not n.startswith("_"))
        except Exception as e:
            out[name] = "%s: %s" % (type(e).__name__, e)
    out["_mcp_like_modules"] = sorted(n for n in sys.modules if "mcp" in n.lower())
    return out


def cmd_state(args):
    count = channels.channelCount()
    return {
        "tempo": mixer.getCurrentTempo() / 1000,
        "playing": bool(transport.isPlaying()),
        "channels": [{"index": i, "name": channels.getChannelName(i),
                      "mixer_track": channels.getTargetFxTrack(i)} for i in range(count)],
        "patterns": [patterns.getPatternName(i) for i in range(1, patterns.patternCount() + 1)],
        "playlist_tracks": [playlist.getTrackName(i) for i in range(1, 11)],
        "mixer_tracks": [mixer.getTrackName(i) for i in range(0, 6)],
    }


def cmd_browser(args):
    path = args.get("path") or "Plugin database"
    if not isinstance(path, str):
        raise ValueError("path must be a browser path such as 'Plugin database'")
    recursive = _int(args, "recursive", 0, 1, 0)
    return _ilmcp().getBrowserNames(path, recursive)


def cmd_add_channel(args):
    name = _client_plugin_name(_plugin_name_arg(args))
    _ilmcp().addChannel(name)
    return {"channels": _channel_count()}


def _check_call_args(values):
    if not isinstance(values, list) or not all(
            isinstance(v, (int, float, str, bool)) for v in values):
        raise ValueError("args must be a list of numbers, strings or booleans")
    return values


def cmd_call(args):
    module_name, function = args.get("module"), args.get("function")
    if module_name not in CALLABLE_MODULES:
        raise ValueError("module must be one of (%s)" % ", ".join(CALLABLE_MODULES))
    module = sys.modules.get(module_name) or __import__(module_name)
    fn = getattr(module, function, None) if isinstance(function, str) else None
    if fn is None or not callable(fn) or function.startswith("_"):
        if function in FL_API_SINCE_45.get(module_name, ()):
            raise ValueError("%s.%s needs FL API 45 (FL Studio 2026); %s does not have it"
                             % (module_name, function, _fl_version_name()))
        raise ValueError("%s.%s is not an FL API function" % (module_name, function))
    values = _check_call_args(args.get("args") if args.get("args") is not None else [])
    return fn(*values)


def _transport_reply():
    reply = {"playing": bool(transport.isPlaying()), "recording": bool(transport.isRecording())}
    try:
        reply["bar"] = round(transport.getSongPos(SONGLENGTH_ABSTICKS) / TICKS_PER_BAR + 1, 3)
    except Exception:
        pass
    return reply


def cmd_transport(args):
    action = args.get("action") or "status"
    if action not in TRANSPORT_ACTIONS:
        raise ValueError("action must be one of %s" % list(TRANSPORT_ACTIONS))
    if action == "stop" and transport.isPlaying():
        transport.stop()
    elif action == "play" and not transport.isPlaying():
        transport.start()
    elif action == "position":
        if not args.get("_continue"):
            bar = _float(args, "bar", 1, 100000)
            ticks = int(round((bar - 1) * 4 * PPQ))
            transport.setSongPos(ticks, SONGLENGTH_ABSTICKS)
            # FL Studio 2026 applies a new position on its next update: the
            # position is read on the next idle cycle.
            if (transport.getSongPos(SONGLENGTH_ABSTICKS) != ticks
                    and not args.get("_no_steps")):
                return {"done": False}
    return _transport_reply()


def _safety_save():
    if not _native_value("project_path", ""):
        return False
    if not general.getChangedFlag():
        return False
    try:
        _native().project_save()
        return True
    except Exception as e:
        _log("safety save skipped: %s" % e)
        return False
