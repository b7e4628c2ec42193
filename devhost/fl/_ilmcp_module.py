"""FL Studio 2026's internal MCP module `ilmcp` as the simulated FL makes it:
FL's browser over the plugin database and preset folders on disk, channels
and effects loaded from the database's .fst presets, and piano-roll scripts
run on the piano roll's channel and pattern. FL places it in its MCP
session's `__main__` (see _release.py); it cannot be imported.
"""

import os
import types

import _flp
import _plugin_database
import _project

BROWSER_ROOTS = ("Plugin database", "Packs", "Channel presets", "Mixer presets", "Plugin presets",
                 "Scores", "Envelopes", "Impulses", "Misc", "Soundfonts", "Speech",
                 "Clipboard files", "Channel envelopes", "Chord progressions")
FORMAT_ORDER = ("VST3", "CLAP", "VST", "Fruity", "New")


def _parts(path):
    return [p for p in str(path).replace("\\", "/").split("/") if p]


def _root_folder(root):
    shared = _plugin_database.current_shared_folder()
    if root == "Plugin database":
        return _plugin_database.database_folder(shared)
    return os.path.join(shared, "FL Studio", "Presets", root)


def getBrowserNames(path, recursive=0):
    parts = _parts(path)
    roots = {r.lower(): r for r in BROWSER_ROOTS}
    if not parts or parts[0].lower() not in roots or any(p in (".", "..") for p in parts):
        raise TypeError("unknown browser folder: %s" % path)
    folder = os.path.join(_root_folder(roots[parts[0].lower()]), *parts[1:])
    if not os.path.isdir(folder):
        return []
    if not recursive:
        return sorted(n for n in os.listdir(folder) if not n.lower().endswith(".nfo"))
    names = []
    for here, dirs, files in os.walk(folder):
        dirs.sort()
        rel = os.path.relpath(here, folder)
        names += [n if rel == "." else os.path.join(rel, n) for n in sorted(files)
                  if not n.lower().endswith(".nfo")]
    return sorted(names)


def _fold(text):
    return "".join(str(text).split()).lower()


def _preset(kind, name):
    """The .fst of a plugin database entry: "VST3/Serum 2" or a bare name,
    formats in FL's order; FL's own absolute .fst paths as they are."""
    text = str(name)
    if os.path.isabs(text) and text.lower().endswith(".fst"):
        return text
    base = os.path.join(_plugin_database.database_folder(_plugin_database.current_shared_folder()),
                        "Installed", kind)
    parts = _parts(text)
    if len(parts) > 1:
        path = os.path.join(base, *[p for p in parts if p != ".."])
        path += "" if path.lower().endswith(".fst") else ".fst"
        return path if os.path.isfile(path) else None
    want = _fold(text[:-4] if text.lower().endswith(".fst") else text)
    order = {f.lower(): i for i, f in enumerate(FORMAT_ORDER)}
    formats = sorted(os.listdir(base) if os.path.isdir(base) else [],
                     key=lambda f: (order.get(f.lower(), len(order)), f.lower()))
    for fmt in formats:
        for entry in sorted(os.listdir(os.path.join(base, fmt))):
            if entry.lower().endswith(".fst") and _fold(entry[:-4]) == want:
                return os.path.join(base, fmt, entry)
    return None


def _read_preset(path):
    """(plugin name, generator flag) of a .fst preset (events 201 and 212)."""
    with open(path, "rb") as f:
        _, events = _flp.events_of(f.read())
    found = dict(events)
    if 201 not in found:
        raise TypeError("not a plugin preset: %s" % path)
    flags = found.get(_flp.PLUGIN_FLAGS_EVENT, b"")
    generator = len(flags) >= 20 and bool(flags[16] & _flp.GENERATOR_FLAG)
    return found[201].decode("utf-16-le").rstrip("\0"), generator


def addChannel(name):
    path = _preset("Generators", name)
    if not path:
        raise TypeError("plugin not found in the plugin database: %s" % name)
    plugin, _ = _read_preset(path)
    return _project.engine_add_channel(_project.CT_GEN_PLUG, "", plugin)


def addEffect(name, track, slot):
    path = _preset("Effects", name)
    if not path:
        raise TypeError("plugin not found in the plugin database: %s" % name)
    plugin, generator = _read_preset(path)
    if generator:
        # FL opens an instrument preset as a new channel, wherever it was asked for.
        _project.engine_add_channel(_project.CT_GEN_PLUG, "", plugin)
        return None
    _project.PROJECT.insert(track)
    if not 0 <= slot < _project.MIXER_SLOTS:
        raise TypeError("Mixer slot index out of range")
    _project.engine_set_slot(track, slot, plugin)
    return None


def removeChannel(index):
    _project.PROJECT.channel(index)
    _project.engine_delete_channel(index)


def runPRScript(source):
    """Runs the script on the piano roll; what it raised comes back as text."""
    import tempfile
    import flpianoroll
    fd, path = tempfile.mkstemp(suffix=".pyscript")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(str(source))
        flpianoroll._run_script(path)
        return ""
    except Exception as e:
        return str(e)
    finally:
        os.remove(path)


def module():
    m = types.ModuleType("ilmcp", "FL Studio's internal MCP module")
    for fn in (getBrowserNames, addChannel, addEffect, removeChannel, runPRScript):
        setattr(m, fn.__name__, fn)
    return m
