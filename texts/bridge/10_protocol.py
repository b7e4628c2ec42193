
# ---------------------------------------------------------------------------
# MCP protocol: JSON-RPC 2.0 messages, batches and stepped tools.

MCP_PROTOCOL = "2025-06-18"
SERVER_INFO = {"name": "plivetfl", "version": BRIDGE_VERSION}
CAPABILITIES = {"tools": {"listChanged": False}, "resources": {}}
GUIDE_URI = "plivetfl://guide/production"
RULES_URI = "plivetfl://rules/"

# The plug-in recognises this reply by its first 17 bytes and sends the same
# body again after 15 ms.
AGAIN_MARKER = '{"plivetfl_again": true}'

_STEPPED = {"fl_plugin_set_text", "fl_extension_install", "fl_write_notes",
            "fl_count_notes", "fl_mix_check", "fl_vocal_mix", "fl_transport"}
_OWN_PLAYBACK = {"fl_mix_check"}

# The one running stepped job. Extensions hold a reference to this very
# dictionary as their step state, so it is cleared, never replaced.
_STEP = {}

_STEP_LIMITS = {"fl_mix_check": (200000, 1800.0),
                "fl_extension_install": (200000, 600.0),
                "fl_vocal_mix": (20000, 900.0)}
_DEFAULT_STEP_LIMIT = (1500, 90.0)

# The plug-in's own again loop gives up after this long or this many rounds;
# a body seen again past either bound cannot be a continuation of that loop.
_AGAIN_LOOP_SECONDS = 240.0
_AGAIN_LOOP_ROUNDS = 50000

_RETRY_HINTS = (
    ("operation unsafe at current time",
     "FL refuses this while it plays or records; stop playback and try again"),
    ("is disabled after a fault",
     "save your project and restart FL Studio to use it again"),
)


def _rpc(rid, result=None, error=None):
    reply = {"jsonrpc": "2.0", "id": rid}
    if error is not None:
        reply["error"] = error
    else:
        reply["result"] = result
    return _json(reply)


def _error_text(e):
    text = type(e).__name__ + ": " + str(e)
    for needle, hint in _RETRY_HINTS:
        if needle in text.lower() and hint not in text:
            text += " (" + hint + ")"
    return text


def _step_limit(name):
    return _STEP_LIMITS.get(name, _DEFAULT_STEP_LIMIT)


def _abort_step():
    """Ends the running stepped job: its cleanups run newest first, each one
    even when an earlier one failed, then the record is cleared."""
    cleanups = list(_STEP.get("_abort") or [])
    # Taken out first so a cleanup that ends the job again cannot rerun them.
    _STEP["_abort"] = []
    for fn in reversed(cleanups):
        try:
            fn()
        except Exception as e:
            _log("step cleanup failed: " + type(e).__name__ + ": " + str(e))
    _STEP.clear()


def _count_step(name, body):
    if "_t0" not in _STEP or _STEP.get("body") != body:
        _STEP["_t0"] = time.monotonic()
        _STEP["_steps"] = 0
    _STEP["_steps"] += 1
    steps, elapsed = _STEP["_steps"], time.monotonic() - _STEP["_t0"]
    max_steps, max_seconds = _step_limit(name)
    if steps > max_steps or elapsed > max_seconds:
        _abort_step()
        _reset_param_searches()
        raise RuntimeError(
            "%s did not finish within its limit (%d steps, %.0f s; limit %d steps / %.0f s), "
            "so it was stopped. Check the plugin (fl_plugin_params) and set the values that are "
            "still wrong again, or set them directly (e.g. fl_fabfilter_set_raw)"
            % (name, steps, elapsed, max_steps, max_seconds))


def _is_continuation(body):
    """True when this body is the plug-in resending the running stepped job.
    Past the plug-in's own again-loop bounds the same body is a new request."""
    if _STEP.get("body") != body:
        return False
    if "_t0" in _STEP:
        if time.monotonic() - _STEP["_t0"] >= _AGAIN_LOOP_SECONDS:
            return False
        if _STEP.get("_steps", 0) >= _AGAIN_LOOP_ROUNDS:
            return False
    return True


def mcp_handle(body):
    try:
        msg = json.loads(body)
    except ValueError as e:
        return _rpc(None, error={"code": -32700, "message": "parse error: " + str(e)})
    if isinstance(msg, list):
        # A member that is no object gets its own error in its place, so the
        # members already run keep their replies.
        replies = [mcp_handle(_json(item)) if isinstance(item, dict)
                   else _rpc(None, error={"code": -32600, "message": "Invalid Request"}) for item in msg]
        replies = [r for r in replies if r]
        return "[" + ",".join(replies) + "]" if replies else ""
    if not isinstance(msg, dict):
        raise ValueError("an MCP message must be a JSON object or an array of them")
    rid = msg.get("id")
    if rid is None:
        return ""
    method = msg.get("method")
    params = msg.get("params") or {}
    if not isinstance(params, dict):
        return _rpc(rid, error={"code": -32602, "message": "params must be an object"})
    if method in ("initialize", "server/discover"):
        return _rpc(rid, {"protocolVersion": params.get("protocolVersion") or MCP_PROTOCOL,
                          "capabilities": CAPABILITIES,
                          "serverInfo": SERVER_INFO,
                          "instructions": server_instructions()})
    if method == "ping":
        return _rpc(rid, {})
    if method == "tools/list":
        return _rpc(rid, {"tools": [tool_schema(name) for name in TOOLS]})
    if method == "tools/call":
        return _tools_call(rid, params, body)
    if method == "resources/list":
        return _rpc(rid, {"resources": _resource_list()})
    if method == "resources/read":
        return _resource_read(rid, params)
    return _rpc(rid, error={"code": -32601, "message": "method not found: " + str(method)})


def _resource_list():
    resources = []
    if production_guide_available():
        resources.append({"uri": GUIDE_URI, "name": "PlivetFL production guide",
                          "mimeType": "text/markdown",
                          "description": "All production rules (core and extensions) and the "
                                         "producer profile."})
    for scope in rule_scopes():
        resources.append({"uri": RULES_URI + scope, "name": "Rules: " + scope,
                          "mimeType": "application/json"})
    return resources


def _resource_read(rid, params):
    uri = params.get("uri")
    uri = uri if isinstance(uri, str) else ""
    if uri == GUIDE_URI and production_guide_available():
        return _rpc(rid, {"contents": [{"uri": uri, "mimeType": "text/markdown",
                                        "text": production_guide()}]})
    if uri.startswith(RULES_URI) and uri[len(RULES_URI):] in rule_scopes():
        rules = [_strip(rule) for rule in scope_rules(uri[len(RULES_URI):])]
        return _rpc(rid, {"contents": [{"uri": uri, "mimeType": "application/json",
                                        "text": _json(rules, indent=1)}]})
    return _rpc(rid, error={"code": -32002, "message": "resource not found: " + uri})


def _tool_result(result):
    return {"content": [{"type": "text", "text": _json(result, indent=1)}]}


def _tool_error(text):
    return {"content": [{"type": "text", "text": text}], "isError": True}


def _tools_call(rid, params, body):
    name = params.get("name")
    if not isinstance(name, str) or name not in TOOLS:
        return _rpc(rid, error={"code": -32602, "message": "unknown tool " + repr(name)})
    stepped = name in _STEPPED
    args = {}
    try:
        arguments = params.get("arguments") or {}
        if not isinstance(arguments, dict):
            raise ValueError("arguments must be an object")
        args = {k: v for k, v in arguments.items() if not k.startswith("_")}
        if stepped and _is_continuation(body):
            args.pop("values", None)
            args["_continue"] = True
        elif _STEP:
            # Whatever job is still recorded was given up (by another call or
            # by the plug-in's again limits): its cleanups must run now.
            _abort_step()
        check_expected_project(args.pop("expect_project", None))
        if (args.pop("stop_playback", False) is True and name != "fl_transport"
                and transport.isPlaying() and not transport.isRecording()
                and not _is_read_only(name, args)):
            transport.stop()
        busy = _busy_reason(name, args)
        if busy:
            _abort_step()
            raise RuntimeError(
                "FL is busy (" + busy + "): PlivetFL does not change the project now. Stop "
                "playback (or wait for the export or load to finish) and try again; fl_ready "
                "shows when FL is ready.")
        result = TOOLS[name][0](args)
        if stepped and isinstance(result, dict) and result.get("done") is False:
            _count_step(name, body)
            _STEP["body"] = body
            return AGAIN_MARKER
        reply = _tool_result(result)
        # The job finished: its cleanups are not run.
        _STEP.clear()
        said = _activity_text(name, args)
        if said:
            activity(said)
        return _rpc(rid, reply)
    except Exception as e:
        _abort_step()
        _record_failure(name, args, e)
        return _rpc(rid, _tool_error(_error_text(e)))


def _record_failure(name, args, e):
    try:
        said = _activity_text(name, args)
    except Exception:
        said = None
    if not said:
        return
    said = said[:1].lower() + said[1:]
    if "FL is busy" in str(e):
        activity("FL Studio was busy, so nothing changed (" + said + ")", False)
    else:
        activity("Could not finish: " + said + " (" + _plain_error(e) + ")", False)


# --- Stepped tools inside a longer job ---------------------------------------

def _own_step_copy(step):
    """What of a step state a job keeps between its calls: plain JSON values
    whose keys are not private, never the request body."""
    kept = {}
    for key, value in step.items():
        if key.startswith("_") or key == "body":
            continue
        try:
            json.dumps(value)
        except (TypeError, ValueError):
            continue
        kept[key] = value
    return kept


def _with_own_step(sub, fn):
    """Runs fn with the step state kept in sub["step_state"] and gives the
    caller's step state back afterwards, so an MCP tool run between two calls
    of the job cannot disturb either."""
    saved = dict(_STEP)
    _STEP.clear()
    _STEP.update(sub.get("step_state") or {})
    try:
        return fn()
    finally:
        sub["step_state"] = _own_step_copy(_STEP)
        _STEP.clear()
        _STEP.update(saved)


def _stepped(sub, tool, args):
    """One call of a stepped tool function for a job whose own state is sub:
    {"done": False} while the tool needs more idle cycles, then its result."""
    call = dict(args)
    if sub.get("stepping"):
        # As the again protocol does: a continued call carries no new values.
        call.pop("values", None)
        call["_continue"] = True
    result = _with_own_step(sub, lambda: tool(call))
    if isinstance(result, dict) and result.get("done") is False:
        sub["stepping"] = True
        return result
    sub.pop("stepping", None)
    sub.pop("step_state", None)
    return result
