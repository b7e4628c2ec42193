"""Cases run against the plug-in's real native module (inside the dev host)
and against the bridge tests' fake, so the fake never gets ahead of the real
one. run() answers each case's outcome with the folders written as names."""

import os


def _outcome(fn, *args):
    try:
        value = fn(*args)
    except Exception as e:
        return "error: %s" % e
    if isinstance(value, bytes):
        return "bytes: " + value.decode("utf-8", "replace")
    return value


def run(native, root, local):
    """root: an empty folder to work in; local: what known_folder('localappdata') is."""
    def name(value):
        if isinstance(value, str):
            return value.replace(root, "<root>").replace(local, "<local>")
        if isinstance(value, (list, tuple)):
            return [name(v) for v in value]
        return value

    target = os.path.join(root, "a", "b.json")
    cases = [
        ("read missing", native.read_file, os.path.join(root, "none.json")),
        ("write", native.write_file, target, b'{"x": 1}'),
        ("read back", native.read_file, target),
        ("write relative", native.write_file, "relative.json", b"{}"),
        ("write text file", native.write_file, os.path.join(root, "a.txt"), b"{}"),
        ("list json", native.list_files, root, ".json"),
        ("list none", native.list_files, root, ".wav"),
        ("remove", native.remove_file, target),
        ("remove again", native.remove_file, target),
        ("remove text file", native.remove_file, os.path.join(root, "a.txt")),
        ("open text file", native.shell_open, os.path.join(root, "a.txt")),
        ("panel", native.ui_panel, "bench_panel", "row\tfield"),
        ("builtin exact", lambda n: len(native.builtin_data(n) or ""), "profile.template.json"),
        ("builtin other case", native.builtin_data, "Genres.json"),
        ("builtin path form", native.builtin_data, "data/genres.json"),
        ("local folder", native.known_folder, "localappdata"),
        ("unknown folder", native.known_folder, "nowhere"),
        ("fl paths", native.fl_paths),
        ("open folder", native.sep_open_folder, root),
        ("recorder idle", native.record_status),
        ("stop idle", native.record_stop),
    ]
    return [[label, name(_outcome(fn, *args))] for label, fn, *args in cases]
