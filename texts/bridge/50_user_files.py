
# ---------------------------------------------------------------------------
# The user's folder and the bridge's only ways to its JSON documents. Every
# file goes through the native file functions; paths are built with
# os.path.join so the same text runs on every platform.

import re

SET_NAME_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9 _.\-]{0,63}$")
_LIST_NAMED_MAX = 500


def _user_dir(*parts):
    base = _native_value("known_folder", "", "localappdata") or ""
    if not base:
        raise RuntimeError("the user's local app data folder is unknown")
    return os.path.join(base, "PlivetFL", *parts)


def _has_user_dir():
    try:
        _user_dir()
        return True
    except Exception:
        return False


def _decode_text(data):
    if isinstance(data, str):
        return data[1:] if data.startswith("\ufeff") else data
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    return data.decode("utf-8")


def _read_json_file(path):
    """The document at path, None when the file is missing; broken JSON raises."""
    data = _native().read_file(path)
    if data is None:
        return None
    try:
        return json.loads(_decode_text(data))
    except ValueError as e:
        raise ValueError(path + " is not valid JSON: " + str(e))


def _write_json_file(path, obj):
    text = json.dumps(obj, indent=2, ensure_ascii=False) + "\n"
    _native().write_file(path, text.encode("utf-8"))


def _remove_json_file(path):
    return bool(_native().remove_file(path))


def _list_named(*folder):
    """The names of the .json files directly in a user folder, sorted."""
    try:
        root = _user_dir(*folder)
        files = _native().list_files(root, ".json", _LIST_NAMED_MAX) or []
    except Exception:
        return []
    names = []
    for path in files:
        if os.path.dirname(os.path.normpath(path)) != os.path.normpath(root):
            continue
        names.append(os.path.splitext(os.path.basename(path))[0])
    return sorted(names)


def _check_set_name(name):
    if not isinstance(name, str) or not SET_NAME_RE.match(name):
        raise ValueError("name must be letters, digits, space . _ - (max 64), got " + repr(name))
    return name


def _named_path(name, *folder):
    # The pattern has no separator and starts with a letter or digit, so the
    # path stays in the folder.
    _check_set_name(name)
    return _user_dir(*(folder + (name + ".json",)))


def _abs_json_path(path):
    if (not isinstance(path, str) or not os.path.isabs(path)
            or not path.lower().endswith(".json")):
        raise ValueError("path must be an absolute path of a .json file")
    return os.path.normpath(path)


def _shell_open(path):
    _native().shell_open(path)
    return path


def _bridge_data_path(*parts):
    here = globals().get("__file__") or ""
    if not here or not os.path.isabs(here):
        return None
    return os.path.join(os.path.dirname(here), "data", *parts)


def _read_local_text(path):
    fn = _native_fn("read_file")
    data = fn(path) if fn is not None else None
    return None if data is None else _decode_text(data)


def _builtin_text(name):
    text = _native_value("builtin_data", None, name)
    if text:
        return text
    path = _bridge_data_path(name)
    if path is None:
        return None
    try:
        return _read_local_text(path)
    except Exception:
        return None


def _builtin_json(name):
    text = _builtin_text(name)
    return None if text is None else json.loads(text)


def _builtin_genre_docs():
    try:
        bundle = _builtin_json("genres.json")
    except ValueError:
        bundle = None
    if isinstance(bundle, dict) and isinstance(bundle.get("genres"), list):
        return bundle["genres"]
    folder = _bridge_data_path("genres")
    docs = []
    if folder is None:
        return docs
    for path in sorted(_native_value("list_files", [], folder, ".json", 500) or []):
        try:
            docs.append(json.loads(_read_local_text(path)))
        except Exception:
            continue
    return docs
