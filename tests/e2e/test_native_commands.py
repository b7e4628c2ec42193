"""The "native." commands, answered by the plug-in itself without Python."""
import json
import os
import subprocess

from devhost import DevHost, project_version


def commands(host, *requests):
    pipe = os.path.join(host.env["XDG_RUNTIME_DIR"], "plivetfl", "plivetfl")
    host.wait_until(lambda: os.path.exists(pipe), "the pipe")
    out = subprocess.run(["socat", "-", "UNIX-CONNECT:" + pipe], capture_output=True, text=True, timeout=60,
                         input="".join(json.dumps(r) + "\n" for r in requests)).stdout
    return [json.loads(line) for line in out.splitlines()]


def test_native_commands_answer_even_without_python():
    # FL 2024 has no session the plug-in may use: Python stays unavailable.
    with DevHost("--script-session", "--fl-version", "24", wait_for_port=False) as host:
        info, first, second, mods, unknown, find, missing, internals, project, plain = commands(
            host,
            {"id": 7, "cmd": "native.info"},
            {"cmd": "native.guard_test"},
            {"id": "a1", "cmd": "native.guard_test"},
            {"cmd": "native.modules", "filter": "python"},
            {"cmd": "native.foo"},
            {"cmd": "native.find", "name": "Py_IsInitialized"},
            {"cmd": "native.find", "name": "no_such_export_anywhere"},
            {"cmd": "native.internals"},
            {"cmd": "native.project"},
            {"cmd": "native"},
        )
        assert info["id"] == 7 and info["ok"] is True
        assert info["result"]["bridge"] == project_version() and info["result"]["instances"] == 1
        assert info["result"]["log_file"] == os.path.join(host.tmp, "plivetfl-bridge.log")
        assert first["id"] is None and first["result"]["faulted"] is True
        assert first["result"]["error"].startswith("FL fault caught in guard self-test")
        assert second["id"] == "a1" and second["result"]["faulted"] is True
        assert "disabled" in second["result"]["error"]
        assert mods["result"] and all("python" in m for m in mods["result"])
        assert unknown == {"id": None, "ok": False, "error": "unknown native command native.foo"}
        assert " in " in find["result"] and "libpython3.11" in find["result"]
        assert missing["result"] == "not found"
        assert internals["result"].startswith("engine=")
        assert project["ok"] is True
        assert plain["ok"] is False and plain["error"].startswith("python unavailable: FL Studio 2024 is not")
        assert host.proc.poll() is None, "the guard test left the host running"
        log = host.log()
        assert "CRASH PREVENTED: FL fault caught in guard self-test" in log
        assert "cmd native.foo -> ERROR unknown native command native.foo" in log
