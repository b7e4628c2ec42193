"""The request path around the bridge, with small bridges of the tests' own
installed as the user's override file: the again protocol, the background
steps, and a fault inside a bridge call."""
import json
import subprocess
import time

import pytest

from devhost import DevHost, http_exchange, port_open, post

STEPPING_BRIDGE = '''
import json
import plivetfl_native as n

state = {"again": 0, "steps": 0}

def mcp_handle(message):
    request = json.loads(message)
    if request.get("method") == "slow":
        state["again"] += 1
        if state["again"] < 4:
            return json.dumps({"plivetfl_again": True})
        return json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": {"rounds": state["again"]}})
    if request.get("method") == "raise":
        raise ValueError('say "hi" \\ back\tthen')
    if request.get("method") == "crash":
        import ctypes
        ctypes.string_at(0)
    return json.dumps({"jsonrpc": "2.0", "id": request.get("id"), "result": {}})

def dispatch(line):
    request = json.loads(line)
    cmd = request["cmd"]
    if cmd == "start_steps":
        state["steps"] = 0
        n.bg_start()
        return json.dumps({"id": None, "ok": True, "result": None})
    if cmd == "bg_step":
        state["steps"] += 1
        more = state["steps"] < 5
        return json.dumps({"id": None, "ok": True, "result": {"more": more, "wait_ms": 10}})
    if cmd == "steps":
        return json.dumps({"id": None, "ok": True, "result": state["steps"]})
    return json.dumps({"id": None, "ok": False, "error": "unknown"})
'''


@pytest.fixture()
def host():
    h = DevHost(wait_for_port=False)
    h.install_bridge(STEPPING_BRIDGE)
    h.wait_until(port_open, "the MCP port")  # the pipe's thread may come up before it
    yield h
    h.stop()


def command(host, line):
    out = subprocess.run(["socat", "-", "UNIX-CONNECT:" + host.pipe], input=line + "\n", capture_output=True,
                         text=True, timeout=60).stdout
    return json.loads(out)


def mcp(body):
    reply = http_exchange(post(body))
    return json.loads(reply.partition(b"\r\n\r\n")[2])


def test_a_stepped_request_is_submitted_again_until_it_answers(host):
    assert mcp('{"jsonrpc": "2.0", "id": "s1", "method": "slow"}') == {
        "jsonrpc": "2.0", "id": "s1", "result": {"rounds": 4}}
    assert host.log().count("mcp slow -> ") == 4, "each round is a job of its own"


def test_background_steps_run_quietly_until_the_bridge_has_no_more(host):
    assert command(host, '{"cmd": "start_steps"}')["ok"] is True
    host.wait_until(lambda: command(host, '{"cmd": "steps"}')["result"] >= 5, "five steps")
    time.sleep(0.3)
    assert command(host, '{"cmd": "steps"}')["result"] == 5, "no step after the one that said no more"
    assert "cmd bg_step" not in host.log(), "successful quiet steps leave no activity line"


def test_a_failed_bridge_call_keeps_its_whole_message(host):
    reply = mcp('{"jsonrpc": "2.0", "id": 9, "method": "raise"}')
    assert reply["id"] == 9 and reply["result"]["isError"] is True
    assert reply["result"]["content"][0]["text"] == 'say "hi" \\ back\tthen'


def test_a_fault_in_a_bridge_call_pauses_the_bridge(host):
    assert mcp('{"jsonrpc": "2.0", "id": 1, "method": "ping"}')["result"] == {}
    reply = mcp('{"jsonrpc": "2.0", "id": 2, "method": "crash"}')
    text = reply["result"]["content"][0]["text"]
    assert reply["id"] == 2 and reply["result"]["isError"] is True
    assert text.startswith("FL hit an internal error during a PlivetFL tool call (")
    assert "PlivetFL is paused for this session" in text
    assert host.proc.poll() is None, "the host survived the fault"
    later = mcp('{"jsonrpc": "2.0", "id": 3, "method": "ping"}')
    assert later["result"]["isError"] is True and later["result"]["content"][0]["text"] == text
    assert "python call abandoned: FL hit an internal error" in host.log()
    reload = mcp('{"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "fl_reload"}}')
    assert reload["result"]["isError"] is True and reload["result"]["content"][0]["text"] == text
