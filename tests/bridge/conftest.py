import json
import os
import sys
import time

import pytest

# Temporary files of this process go into a private folder removed at its end.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import private_temp  # noqa: E402

private_temp.use_private_temp()

import bridge_loader  # noqa: E402
import _project  # noqa: E402


@pytest.fixture
def bridge():
    """A freshly loaded bridge past its loading warm-up, FL idle."""
    b = bridge_loader.load_bridge()
    b._LOADED_AT = time.monotonic() - 60
    yield b
    state = getattr(sys.modules.get("plivetfl_native"), "state", None)
    if state is not None:
        state.cleanup()


@pytest.fixture
def native(bridge):
    return sys.modules["plivetfl_native"].state


@pytest.fixture
def scripted_worker(native, monkeypatch):
    """install(mode, knows=""): the worker environments' Python runs
    scripted_worker.py in that mode, its text claiming the words of knows
    (the commands and options a step looks for in the worker's text)."""
    def install(mode, knows=""):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripted_worker.py"),
                  encoding="ascii") as f:
            native.worker_texts["separator_worker.py"] = f.read() + ("# knows: %s\n" % knows if knows else "")
        for venv in ("venv", "venv-transcriber"):
            scripts = native.separators(venv, "Scripts")
            os.makedirs(scripts, exist_ok=True)
            if not os.path.lexists(os.path.join(scripts, "python.exe")):
                os.symlink("/usr/bin/python3", os.path.join(scripts, "python.exe"))
        monkeypatch.setenv("SCRIPTED_WORKER", mode)
    return install


@pytest.fixture
def project(bridge):
    return _project.PROJECT


class Rpc:
    """Sends MCP messages to a bridge and reads the replies back."""

    def __init__(self, bridge):
        self.bridge = bridge

    def raw(self, message):
        body = message if isinstance(message, str) else json.dumps(message)
        return self.bridge.mcp_handle(body)

    def __call__(self, method, params=None, rid=1):
        msg = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            msg["params"] = params
        return json.loads(self.raw(msg))

    def call_body(self, name, arguments=None, rid=1):
        params = {"name": name}
        if arguments is not None:
            params["arguments"] = arguments
        return json.dumps({"jsonrpc": "2.0", "id": rid, "method": "tools/call", "params": params})

    def tool(self, name, arguments=None, rid=1):
        """(is_error, text) of one tools/call."""
        reply = json.loads(self.raw(self.call_body(name, arguments, rid)))
        result = reply["result"]
        return bool(result.get("isError")), result["content"][0]["text"]


@pytest.fixture
def rpc(bridge):
    return Rpc(bridge)


def command(bridge, cmd, args=None, **extra):
    line = dict(extra, cmd=cmd)
    if args is not None:
        line["args"] = args
    return json.loads(bridge.dispatch(json.dumps(line)))
