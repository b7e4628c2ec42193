"""Every place the plug-in shows its version shows the project's version."""
import json
import os
import re
import subprocess

from devhost import DevHost, http_exchange, post, project_version



def mcp(method, params):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    return json.loads(http_exchange(post(body)).partition(b"\r\n\r\n")[2])["result"]


def test_fl_ping_server_info_and_native_info_carry_the_project_version():
    version = project_version()
    with DevHost() as host:
        ping = mcp("tools/call", {"name": "fl_ping", "arguments": {}})
        init = mcp("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                  "clientInfo": {"name": "t", "version": "1"}})
        pipe = os.path.join(host.env["XDG_RUNTIME_DIR"], "plivetfl", "plivetfl")
        host.wait_until(lambda: os.path.exists(pipe), "the pipe")
        out = subprocess.run(["socat", "-", "UNIX-CONNECT:" + pipe], input='{"cmd": "native.info"}\n',
                             capture_output=True, text=True, timeout=30).stdout
    assert not ping.get("isError"), ping
    assert json.loads(ping["content"][0]["text"])["bridge"] == version
    assert init["serverInfo"]["version"] == version
    assert json.loads(out)["result"]["bridge"] == version
