
# ---------------------------------------------------------------------------
# Features this build does not carry yet. Each tool and command stays listed
# and answers plainly that it is not available; the feature's own lines
# replace its entry here when they land.

def _not_available(label):
    def handler(args):
        raise RuntimeError(label + " is not available in this build yet")
    handler.__name__ = "not_available_" + label
    return handler


for _tool, _handler in (
        ("fl_reference_verify", "cmd_reference_verify"),
        ("fl_serum_sound_check", "cmd_serum_sound_check")):
    if _handler not in globals():
        globals()[_handler] = _not_available(_tool)
del _tool, _handler

