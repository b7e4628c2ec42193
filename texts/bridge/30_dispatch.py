
# ---------------------------------------------------------------------------
# One-line commands from the pipe, the plug-in window and the background steps.

def dispatch(line):
    cmd = {}
    try:
        cmd = json.loads(line)
        if not isinstance(cmd, dict):
            cmd = {}
            raise ValueError("a command must be a JSON object")
        name = cmd.get("cmd")
        handler = COMMANDS.get(name) if isinstance(name, str) else None
        if handler is None:
            raise KeyError("unknown command " + repr(name))
        args = cmd.get("args") or {}
        if not isinstance(args, dict):
            raise ValueError("args must be an object")
        args = {k: v for k, v in args.items() if not k.startswith("_")}
        # Commands get no idle-cycle stepping: a handler finishes in this call
        # or says that it is not done.
        args["_no_steps"] = True
        check_expected_project(args.pop("expect_project", None))
        busy = _busy_reason(_COMMAND_TOOL.get(name, "fl_" + name), args)
        if busy:
            raise RuntimeError("FL is busy (" + busy + "); try again when FL is idle")
        result = handler(args)
        if isinstance(result, dict) and result.get("done") is False:
            raise RuntimeError("FL is not ready yet; try again in a moment")
        return _json({"id": cmd.get("id"), "ok": True, "result": result})
    except Exception as e:
        return _json({"id": cmd.get("id"), "ok": False, "error": _error_text(e)})
