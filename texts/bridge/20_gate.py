
# ---------------------------------------------------------------------------
# Readiness gate: whether a call may change FL's project right now.

EXPECT_PROJECT_SCHEMA = {
    "type": "string",
    "description": "refuse unless the open project's path contains this (file name or path "
                   "part), e.g. 'MySong.flp'"}
STOP_PLAYBACK_SCHEMA = {
    "type": "boolean", "default": False,
    "description": "stop FL's playback first when it is playing (else a change is refused "
                   "while FL plays)"}

_READ_ONLY = {
    "fl_ping", "fl_ready", "fl_state", "fl_playlist_list", "fl_probe", "fl_browser",
    "fl_find_samples", "fl_rules", "fl_profile", "fl_sample_info", "fl_genres",
    "fl_plugin_params", "fl_plugin_state", "fl_extensions", "fl_plugins", "fl_save_status",
    "fl_record_stop", "fl_record_status", "fl_record_start", "fl_extension_install",
    "fl_separators", "fl_separate", "fl_reference_analyse"}
_EXPORT_SAFE = {"fl_ping", "fl_ready", "fl_record_stop", "fl_record_status", "fl_save_status",
                "fl_extensions", "fl_plugins", "fl_export"}
# Extension tools registered with an explicit read-only flag.
_EXT_READ_ONLY = set()
_EXT_MUTATING = set()
_READ_SUFFIXES = ("_list", "_state", "_presets", "_params", "_recipes", "_notes")
_WRITE_WORDS = {"write", "set", "add", "remove", "load", "clear", "apply", "edit", "correct",
                "render"}
_READ_CALLS = {"patternNumber", "channelNumber", "trackNumber", "selectedChannel",
               "getProjectTitle"}

# _LOADED_AT is set by the module tail, when the module has been executed.
_WARMUP = 4.0

_PLAYBACK_JOB_TOOLS = ("fl_reference_compare", "fl_serum_sound_check", "fl_reference_verify")

_PIANO_ROLL_STATES = {1: "ready", 0: "not created yet (opens on the next note write)",
                      -1: "unknown FL build: note writing disabled"}


def _action(arguments, default):
    return arguments.get("action") or default


def _job_default(arguments):
    return "start" if arguments.get("job") else "status"


def _is_read_only(name, arguments):
    if name in _READ_ONLY or name in _EXT_READ_ONLY:
        return True
    if name == "fl_call":
        fn = str(arguments.get("function") or "")
        return (fn.startswith(("get", "is")) or fn.endswith("Count") or fn in _READ_CALLS
                or (fn == "stop" and arguments.get("module") == "transport"))
    if name == "fl_dialog":
        return not arguments.get("answer")
    if name == "fl_organise":
        return arguments.get("dry_run") is True
    if name == "fl_reference_build":
        return _action(arguments, _job_default(arguments)) != "start"
    if name == "fl_reference_compare":
        return _action(arguments, _job_default(arguments)) in ("status", "cancel")
    if name == "fl_serum_sound_check":
        return _action(arguments, "start") in ("status", "cancel")
    if name == "fl_reference_verify":
        return _action(arguments, _job_default(arguments)) in ("status", "cancel", "settings")
    if name == "fl_vocal_mix":
        return _action(arguments, "apply") == "plan"
    if name == "fl_export":
        return _action(arguments, "start") == "status"
    if name == "fl_generate_vocals":
        return _action(arguments, "start") in ("status", "cancel")
    if name in TOOLS and name not in _BUILTIN_TOOLS and name not in _EXT_MUTATING:
        return (name.endswith(_READ_SUFFIXES)
                and not any(word in _WRITE_WORDS for word in name.split("_")))
    return False


def _offline_render():
    """True/False while the native module can tell, None when it cannot."""
    value = _native_value("offline_render", None)
    return None if value is None else bool(value)


def _open_dialog():
    return _native_value("dialog", None, "") or ""


def _busy_reason(name, arguments):
    if name == "fl_dialog":
        return ""
    if _offline_render():
        return "" if name in _EXPORT_SAFE else "FL is exporting"
    if _is_read_only(name, arguments):
        return ""
    if name == "fl_transport":
        return "FL is recording" if transport.isRecording() else ""
    if name != "fl_generate_vocals" and vocals_exporting():
        return ("PlivetFL is exporting the beat for the vocal takes; wait for it "
                "(fl_generate_vocals action=status) or cancel it")
    if name != "fl_reference_build" and build_running():
        return ("PlivetFL is recreating a track in a new project; wait for it to finish or "
                "cancel it (fl_reference_build action=cancel)")
    if name != "fl_reference_compare" and compare_playing():
        return ("PlivetFL is playing the song to compare it with the original; wait for it to "
                "finish or cancel it (fl_reference_compare action=cancel)")
    if name != "fl_serum_sound_check" and sound_check_running():
        return ("PlivetFL is playing the Serum parts solo to check their sound; wait for it to "
                "finish or cancel it (fl_serum_sound_check action=cancel)")
    if name != "fl_reference_verify" and verify_running():
        return ("PlivetFL is playing each recreated part solo to verify it; wait for it to "
                "finish or cancel it (fl_reference_verify action=cancel)")
    if time.monotonic() - _LOADED_AT < _WARMUP:
        return "FL is still loading"
    if transport.isPlaying() and name not in _PLAYBACK_JOB_TOOLS:
        mix = _STEP.get("mix") or {}
        own = (arguments.get("_continue") and name in _OWN_PLAYBACK
               and isinstance(mix, dict) and mix.get("own_playback"))
        if not own:
            return "FL is playing"
    if transport.isRecording():
        return "FL is recording"
    dialog = _open_dialog()
    if dialog:
        return "FL shows a dialog (" + dialog[:120] + "); answer it in FL or with fl_dialog"
    return ""


def _path_key(path):
    return os.path.normcase(path).replace("\\", "/")


def check_expected_project(expect):
    if expect is None or expect == "":
        return
    want = _path_key(str(expect)).strip()
    fn = _native_fn("project_path")
    try:
        if fn is None:
            raise RuntimeError("plivetfl_native has no project_path")
        current = fn() or ""
    except Exception as e:
        # Not knowing the open project is no reason to call it untitled.
        raise RuntimeError("cannot check the project: expected " + repr(expect) + ", but the "
                           "open project's path cannot be read (" + str(e) + "); nothing was "
                           "changed")
    if not current:
        raise RuntimeError("wrong project: expected " + repr(expect) + ", but the open project is "
                           "untitled (not saved); open the right project with fl_open first")
    have = _path_key(current)
    name = have.rsplit("/", 1)[-1]
    if want in (name, os.path.splitext(name)[0]) or want in have:
        return
    shown = current.replace("\\", "/").rsplit("/", 1)[-1]
    raise RuntimeError("wrong project: expected " + repr(expect) + ", but " + repr(shown)
                       + " is open (" + current + "); nothing was changed. Open the right "
                       "project with fl_open first")


def _ready_report():
    busy = _busy_reason("fl_ready_probe", {})
    report = {"ready": not busy, "exporting": _offline_render()}
    report["project"] = _native_value("project_path", None)
    report["playing"] = bool(transport.isPlaying())
    report["recording"] = bool(transport.isRecording())
    report["loading"] = time.monotonic() - _LOADED_AT < _WARMUP
    report["dialog"] = _open_dialog() or None
    report["piano_roll"] = _PIANO_ROLL_STATES.get(_native_value("piano_roll_ready", -1), "?")
    disabled = _native_value("guard_disabled", "") or ""
    if disabled:
        report["disabled_after_fault"] = disabled
        report["advice"] = ("a PlivetFL routine faulted inside FL and was disabled; save your "
                            "project and restart FL")
    if busy:
        report["busy"] = busy
    return report
