"""A bridge of the tests' own, installed as the user's override file: it calls
the natives and reads FL's modules, so end-to-end steps can drive the engine
routines and see what FL's Python shows afterwards.

Commands on the pipe:
  {"cmd": "native", "args": {"fn": NAME, "args": [...]}}  -> plivetfl_native.NAME(*args)
  {"cmd": "fl", "args": {"expr": TEXT}}                    -> TEXT evaluated over FL's modules
bytes travel both ways as {"bytes_b64": ...}; a raised error comes back as ok false with its text.
"""
import json
import subprocess

from devhost import DevHost

BRIDGE = r'''
import base64
import importlib
import json

_MODULES = ("channels", "mixer", "patterns", "playlist", "plugins", "transport", "ui", "general",
            "arrangement", "_project")


def _plain(value):
    if isinstance(value, bytes):
        return {"bytes_b64": base64.b64encode(value).decode()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    return value


def _arg(value):
    # JSON has no tuples or bytes: the items of a list argument that are lists
    # become tuples, and {"bytes_b64": ...} becomes bytes.
    if isinstance(value, dict) and "bytes_b64" in value:
        return base64.b64decode(value["bytes_b64"])
    return [tuple(v) if isinstance(v, list) else v for v in value] if isinstance(value, list) else value


def _run(cmd, args):
    if cmd == "native":
        import plivetfl_native
        return getattr(plivetfl_native, args["fn"])(*[_arg(a) for a in args.get("args", [])])
    if cmd == "fl":
        scope = {name: importlib.import_module(name) for name in _MODULES}
        return eval(args["expr"], scope)
    raise ValueError("unknown command " + cmd)


def dispatch(line):
    request = json.loads(line)
    try:
        result = _plain(_run(request["cmd"], request.get("args", {})))
        return json.dumps({"id": request.get("id"), "ok": True, "result": result})
    except Exception as e:
        return json.dumps({"id": request.get("id"), "ok": False, "error": str(e)})


def mcp_handle(message):
    request = json.loads(message)
    return json.dumps({"jsonrpc": "2.0", "id": request.get("id"), "result": {}})
'''


class BridgeCallError(Exception):
    pass


class NativeBridgeHost(DevHost):
    """The development host with the test bridge as the override file."""

    def __init__(self, *args):
        super().__init__(*args, wait_for_port=False)
        self.install_bridge(BRIDGE)

    def command(self, cmd, args):
        line = json.dumps({"cmd": cmd, "args": args})
        # -t: socat waits this long for the reply after its input ends (half a second by default).
        out = subprocess.run(["socat", "-t", "60", "-", "UNIX-CONNECT:" + self.pipe], input=line + "\n",
                             capture_output=True, text=True, timeout=60).stdout
        return json.loads(out)

    def call(self, fn, *args):
        """The native's result; its error raised as BridgeCallError."""
        reply = self.command("native", {"fn": fn, "args": list(args)})
        if not reply["ok"]:
            raise BridgeCallError(reply["error"])
        return reply["result"]

    def fl(self, expr):
        reply = self.command("fl", {"expr": expr})
        if not reply["ok"]:
            raise BridgeCallError(reply["error"])
        return reply["result"]
