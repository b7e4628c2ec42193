
# ---------------------------------------------------------------------------
# Extensions: folders of Python and data that add tools, rules and plugin-role
# candidates. The plug-in executes each one's "extension.py" as a module; the
# bridge hands its register(api) an ExtensionAPI. Signed bundles shipped beside
# the plug-in install at every load, fl_extension_install fetches one.
# A folder the user places by hand loads unsigned: it is the user's own code.

API_VERSION = 1
SHIPPED_EXTENSIONS = "PlivetFL Extensions"
EXTENSION_SOURCES_FILE = ("settings", "extension_sources.json")
_DEFAULT_RULES_PATH = "data/rules.json"
_CONFIG_FOLDERS = {"{appdata}": "appdata", "{localappdata}": "localappdata",
                   "{documents}": "documents"}
_RELATIVE_ONLY = "extension files are relative paths inside the extension folder"

# extension id -> info, in folder name order.
EXTENSIONS = {}
# tool name -> owning extension id.
_EXT_TOOLS = {}


def _version_tuple(text):
    parts = re.split(r"[.\-+]", str(text or ""))
    return tuple(int(p) if p.isdigit() else 0 for p in parts)


def version_lower(a, b):
    """Whether version text a is below b; tuples of unequal length compare as
    if padded with zeros, so 2.0-beta equals 2.0.0."""
    ta, tb = _version_tuple(a), _version_tuple(b)
    n = max(len(ta), len(tb))
    return ta + (0,) * (n - len(ta)) < tb + (0,) * (n - len(tb))


def _has_dotdot(path):
    return ".." in path.replace("\\", "/").split("/")


def _manifest_of(text):
    doc = json.loads(text) if text else {}
    if not isinstance(doc, dict):
        raise ValueError("manifest.json must be a JSON object")
    return doc


def _api_version(manifest):
    value = manifest.get("api_version", 1)
    return value if isinstance(value, int) and not isinstance(value, bool) else 1


def _error_of(e):
    return type(e).__name__ + ": " + str(e)


class ExtensionAPI:
    """What an extension's register(api) receives; everything else of the
    bridge is private to it. `native` is the plug-in's native module itself:
    no sandbox."""

    def __init__(self, ext_id, folder, manifest):
        self.version = API_VERSION
        self.id = ext_id
        self.folder = folder
        self.manifest = manifest
        # The running stepped job's state, the very dictionary the protocol keeps.
        self.step = _STEP
        self.native = _native()

    # --- tools ---------------------------------------------------------

    def tool(self, name, handler, description, properties=None, required=(), stepped=False,
             readonly=None):
        if name in TOOLS and name not in _EXT_TOOLS and TOOLS[name][0] is not handler:
            raise ValueError("tool '%s' belongs to the core" % name)
        TOOLS[name] = (handler, description, dict(properties or {}), list(required))
        _EXT_TOOLS[name] = self.id
        _STEPPED.discard(name)
        if stepped:
            _STEPPED.add(name)
        _EXT_READ_ONLY.discard(name)
        _EXT_MUTATING.discard(name)
        if readonly is True:
            _EXT_READ_ONLY.add(name)
        elif readonly is False:
            _EXT_MUTATING.add(name)

    def call_tool(self, name, args):
        if name not in TOOLS or name in _EXT_TOOLS or name in _STEPPED:
            raise ValueError("'%s' is not a core tool an extension can call" % name)
        return TOOLS[name][0](dict(args or {}))

    def on_step_abort(self, fn):
        _STEP.setdefault("_abort", []).append(fn)

    # --- rules -----------------------------------------------------------

    def rules(self):
        return [_strip(r) for r in scope_rules(self.id)]

    def rule_value(self, rule_id, key, default=None):
        return rule_value(self.id, rule_id, key, default)

    # --- files -----------------------------------------------------------

    def log(self, text):
        _log("[%s] %s" % (self.id, text))

    def read_text(self, relative):
        rel = str(relative).replace("\\", "/")
        if rel.startswith("/") or ":" in rel or _has_dotdot(rel):
            raise ValueError(_RELATIVE_ONLY)
        data = _native().read_file(os.path.join(self.folder, *rel.split("/")))
        if data is None:
            raise FileNotFoundError("%s has no file %s" % (self.id, rel))
        return _decode_text(data)

    def read_file(self, path):
        types = [str(t).lower() for t in self.manifest.get("file_types") or []]
        if not types or not str(path).lower().endswith(tuple(types)):
            raise PermissionError("%s may only read %s" % (self.id, ", ".join(types) or "no files"))
        data = _native().read_file(str(path))
        return None if data is None else bytes(data)

    def read_config(self, name):
        files = self.manifest.get("config_files") or {}
        if not isinstance(files, dict) or name not in files:
            raise PermissionError("%s declares no config file '%s'" % (self.id, name))
        path = str(files[name])
        for placeholder, kind in _CONFIG_FOLDERS.items():
            if placeholder in path:
                folder = self.known_folder(kind)
                if not folder:
                    return None
                path = path.replace(placeholder, folder)
        if "{" in path or _has_dotdot(path):
            return None
        data = _native().read_file(os.path.normpath(path))
        return None if data is None else _decode_text(data)

    def list_files(self, root, types, limit=100000):
        return _native().list_files(root, types, limit)

    def known_folder(self, name):
        return _native().known_folder(name)

    # --- plugins ---------------------------------------------------------

    def plugin_channel(self, args, plugin):
        return _find_plugin_channel(args, plugin)

    def resolve_param_names(self, channel, values, slot=-1):
        return _resolve_names(channel, values, slot)

    def plugin_params(self, channel, match="", limit=1000, slot=-1):
        return cmd_plugin_params({"index": channel, "slot": slot, "match": match, "limit": limit})

    def set_params_text_step(self, channel, values=None, slot=-1):
        args = {"index": channel, "slot": slot}
        if values is not None:
            args["values"] = values
        return cmd_set_text_step(args)

    def plugin_target(self, args, names):
        if args.get("track") is not None:
            index, slot = _int(args, "track", 0), _int(args, "slot", 0, 9, 0)
            _check_plugin(index, slot)
            return index, slot
        if args.get("channel") is not None:
            index = _int(args, "channel", 0)
            _check_plugin(index, -1)
            return index, -1
        found = find_plugins(names)
        if not found:
            raise ValueError("none of %s is loaded; add one with fl_mixer_add_effect or "
                             "fl_add_instrument" % ", ".join(names))
        return found[-1][0], found[-1][1]


for _name in ("plugin_state_sections", "plugin_state_load", "plugin_state_blob",
              "plugin_state_raw", "plugin_state_load_raw", "find_plugins"):
    setattr(ExtensionAPI, _name, staticmethod(globals()[_name]))
ExtensionAPI.jsonable = staticmethod(_jsonable)
ExtensionAPI.path_set = staticmethod(_path_set)
del _name


# --- loading -------------------------------------------------------------

def _drop_extensions():
    for scope in [s for s in _RULE_DEFAULTS if s != "core"]:
        del _RULE_DEFAULTS[scope]
    for scope in [s for s in _RULE_USER if s != "core"]:
        del _RULE_USER[scope]
    for name in _EXT_TOOLS:
        TOOLS.pop(name, None)
        _STEPPED.discard(name)
        _EXT_READ_ONLY.discard(name)
        _EXT_MUTATING.discard(name)
    _EXT_TOOLS.clear()
    EXTENSIONS.clear()


def _load_extension_rules(api, info):
    path = api.manifest.get("rules") or _DEFAULT_RULES_PATH
    title = info["name"]
    try:
        doc = json.loads(api.read_text(path))
    except FileNotFoundError:
        return
    except Exception as e:
        info["rules_error"] = "%s: %s" % (path, e)
        _RULE_DEFAULTS[api.id] = {"title": title, "version": "", "rules": [],
                                  "error": info["rules_error"]}
        return
    # The rules code keeps the first three problems, joined with "; ".
    info["rules_error"] = register_extension_rules(api.id, title, doc)
    info["rules"] = len(_RULE_DEFAULTS[api.id]["rules"])


def _register(ext_id, folder, manifest, module, info):
    api = ExtensionAPI(ext_id, folder, manifest)
    _load_extension_rules(api, info)
    roles, role_errors = extension_roles(manifest)
    info["roles"] = roles
    if role_errors:
        info["roles_error"] = "; ".join(role_errors[:3])
    register = getattr(module, "register", None)
    if not callable(register):
        raise AttributeError("extension.py has no register(api)")
    register(api)


def load_extensions():
    _drop_extensions()
    try:
        rows = _native().extensions()
    except Exception as e:
        reload_rules()
        return {"error": str(e)}
    for ext_id, folder, manifest_text, module, error in rows:
        info = {"folder": folder, "error": error or None, "name": ext_id, "version": None,
                "rules": 0, "rules_error": None, "roles": {}, "roles_error": None, "tools": []}
        try:
            manifest = _manifest_of(manifest_text)
            info["name"] = str(manifest.get("name") or ext_id)
            info["version"] = manifest.get("version")
            if not error:
                needed = _api_version(manifest)
                if needed > API_VERSION:
                    info["error"] = "needs extension API %d; this bridge has %d" % (needed, API_VERSION)
                else:
                    _register(ext_id, folder, manifest, module, info)
        except Exception as e:
            info["error"] = _error_of(e)
        info["tools"] = sorted(n for n, owner in _EXT_TOOLS.items() if owner == ext_id)
        EXTENSIONS[ext_id] = info
    reload_rules()
    return EXTENSIONS


def cmd_extensions(args):
    return {"api_version": API_VERSION, "extensions": EXTENSIONS}


# --- installing ----------------------------------------------------------

def _installed_version(root, ext_id):
    try:
        doc = _read_json_file(os.path.join(root, ext_id, "manifest.json"))
    except Exception:
        return None
    return doc.get("version") if isinstance(doc, dict) else None


def install_shipped_extensions():
    plugin_dir = _native_fn("plugin_dir")
    if plugin_dir is None:
        return []
    folder = os.path.join(plugin_dir(), SHIPPED_EXTENSIONS)
    native = _native()
    names = sorted(os.path.basename(p) for p in native.list_files(folder, ".pflx", 10000)
                   if os.path.dirname(p) == folder and p.lower().endswith(".pflx"))
    if not names:
        return []
    root = os.path.join(native.known_folder("localappdata"), "PlivetFL", "extensions")
    versions, installed = {}, []
    for name in names:
        try:
            bundle = native.read_file(os.path.join(folder, name))
            sig = native.read_file(os.path.join(folder, name + ".sig"))
            if bundle is None or sig is None:
                continue
            manifest = _manifest_of(native.extension_verify(bundle, sig))
            ext_id = str(manifest.get("id") or "")
            version = manifest.get("version")
            if ext_id not in versions:
                versions[ext_id] = _installed_version(root, ext_id)
            have = versions[ext_id]
            if have is not None and not version_lower(have, version):
                continue
            if _api_version(manifest) > API_VERSION:
                continue
            native.extension_install(bundle, sig, ext_id)
            # What was just installed is what a later bundle of the id is compared with.
            versions[ext_id] = version
            installed.append("%s %s" % (ext_id, version))
        except Exception as e:
            _log("shipped extension %s: %s" % (name, _error_of(e)))
    if installed:
        _log("installed shipped extensions: " + ", ".join(installed))
    return installed


def extension_sources():
    """The official extension locations: id -> download location, from the
    user's settings; none when the file is absent."""
    if not _has_user_dir():
        return {}
    doc = _read_json_file(_user_dir(*EXTENSION_SOURCES_FILE))
    if doc is None:
        return {}
    if not isinstance(doc, dict):
        raise ValueError("settings/extension_sources.json must be an object: id -> location")
    return {str(k): v for k, v in doc.items() if isinstance(v, str)}


def _start_install(args):
    url = args.get("url")
    if not url:
        ext_id = args.get("id")
        url = extension_sources().get(str(ext_id)) if ext_id else None
        if not url:
            raise ValueError("no download location for '%s'; pass url" % (ext_id or ""))
    url = str(url)
    native = _native()
    _STEP["install"] = {"url": url, "handles": [native.download_start(url),
                                                 native.download_start(url + ".sig")],
                        "results": [None, None]}
    return {"done": False}


def _finish_install(job):
    native = _native()
    bundle, sig = job["results"]
    manifest = _manifest_of(native.extension_verify(bundle, sig))
    ext_id = str(manifest.get("id") or "")
    needed = _api_version(manifest)
    if needed > API_VERSION:
        raise RuntimeError("%s needs extension API %d; update PlivetFL first" % (ext_id, needed))
    native.extension_install(bundle, sig, ext_id)
    load_extensions()
    info = EXTENSIONS.get(ext_id) or {"error": "it was not found after the install"}
    if info.get("error"):
        raise RuntimeError("%s installed but failed to load: %s" % (ext_id, info["error"]))
    return {"installed": ext_id, "name": info["name"], "version": info["version"],
            "tools": info["tools"], "done": True, "url": job["url"]}


def cmd_extension_install(args):
    job = _STEP.get("install")
    if not args.get("_continue") or job is None:
        return _start_install(args)
    native = _native()
    received = 0
    for i, handle in enumerate(job["handles"]):
        if job["results"][i] is not None:
            received += len(job["results"][i])
            continue
        state, count, data = native.download_poll(handle)
        received += count
        location = job["url"] + (".sig" if i else "")
        if state == "failed":
            raise RuntimeError("download of %s failed: %s" % (location, data))
        if state == "done":
            job["results"][i] = bytes(data)
    if None in job["results"]:
        return {"done": False, "received": received}
    return _finish_install(job)
