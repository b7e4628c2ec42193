
# ---------------------------------------------------------------------------
# Similar mode: the generator text built into the plug-in, the build mode and
# the seed of a new song.

SIMILAR_VARIATION = 0.5
_SIMILAR_MODULE = None


def similar_module():
    """The generator, compiled once from the plug-in's "similar.py" (else
    "data/similar.py" beside the bridge file) as module "plivetfl_similar"."""
    global _SIMILAR_MODULE
    if _SIMILAR_MODULE is not None:
        return _SIMILAR_MODULE
    text = _builtin_text("similar.py")
    if not text:
        raise RuntimeError("this PlivetFL MCP Bridge build has no Similar mode (similar.py): update the plugin")
    module = type(sys)("plivetfl_similar")
    module.__file__ = "similar.py"
    exec(compile(text, "similar.py", "exec"), module.__dict__)
    _SIMILAR_MODULE = module
    return module


def build_mode(mode):
    value = "recreate" if mode is None else mode
    if value not in BUILD_MODES:
        raise ValueError("mode must be one of ['recreate', 'similar']")
    return value


def _similar_seed(seed=None):
    if seed is not None:
        return int(seed)
    return int(time.time() * 1000) % 1000000
