"""The Windows development host under Wine, driven from Linux: the HTTP edge
cases with curl on loopback, the pipe with a Windows client, and a PNG of each
page drawn by Direct2D."""
import json
import os
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.environ["PLIVETFL_SOURCE"], "tests", "window"))
from page_checks import check_page, png_size  # noqa: E402

BUILD = os.environ["PLIVETFL_WINDOWS_BUILD"]
WINE_RUN = os.path.join(os.environ["PLIVETFL_SOURCE"], "cmake", "windows", "wine-run")
PING = '{"jsonrpc":"2.0","id":1,"method":"ping"}'


def port_open():
    try:
        with socket.create_connection(("127.0.0.1", 47800), timeout=0.2):
            return True
    except OSError:
        return False


def wine(*args, **kw):
    return subprocess.run([WINE_RUN, *args], cwd=BUILD, capture_output=True, text=True, timeout=120, **kw)


# First, before the host of the other tests holds the MCP port.
def test_each_page_is_drawn_by_direct2d():
    assert not port_open(), "port 47800 is already in use"
    folder = os.path.join(BUILD, "snapshots")
    os.makedirs(folder, exist_ok=True)
    titles = []
    for page in range(7):
        path = os.path.join(folder, "page-%d.png" % page)
        if os.path.exists(path):
            os.remove(path)
        out = wine("plivetfl-host.exe", "--snapshot", str(page), "Z:" + path.replace("/", "\\"))
        assert out.returncode == 0, out.stdout + out.stderr
        titles.append(check_page(path).tobytes())
    assert len(set(titles)) == 7, "each page shows its own title"


def test_the_window_opens_in_a_host_window_and_snapshots_from_it():
    assert not port_open(), "port 47800 is already in use"
    path = os.path.join(BUILD, "snapshots", "window-page-1.png")
    if os.path.exists(path):
        os.remove(path)
    out = wine("plivetfl-host.exe", "--gui", "--snapshot", "1", "Z:" + path.replace("/", "\\"))
    assert out.returncode == 0, out.stdout + out.stderr
    check_page(path)
    assert png_size(path) == png_size(os.path.join(BUILD, "snapshots", "page-1.png"))


@pytest.fixture(scope="module")
def host():
    assert not port_open(), "port 47800 is already in use"
    proc = subprocess.Popen([WINE_RUN, os.path.join(BUILD, "plivetfl-host.exe")], cwd=BUILD,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 90
    while not port_open():
        assert proc.poll() is None, proc.stdout.read()
        assert time.monotonic() < deadline, "the Windows host did not open the MCP port"
        time.sleep(0.2)
    yield proc
    proc.terminate()
    proc.wait(timeout=30)


def curl(*args):
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "20", *args, "http://127.0.0.1:47800/mcp"],
                         capture_output=True, timeout=30)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    return head.decode(), body


def test_ping_answers_that_python_is_unbound(host):
    head, body = curl("-X", "POST", "--data", PING)
    assert head.startswith("HTTP/1.1 200 OK\r\nContent-Type: application/json")
    reply = json.loads(body)
    assert reply["id"] == 1 and reply["error"]["code"] == -32000
    assert reply["error"]["message"].startswith("FL Python unavailable: ")


@pytest.mark.parametrize("args, status, text", [
    ([], "405 Method Not Allowed", b"POST only"),
    (["-X", "POST", "--data", PING, "-H", "Origin: http://localhost.evil:6274"], "403 Forbidden",
     b"origin not allowed"),
    (["-X", "POST", "--data", PING, "-H", "Origin: http://localhost:6274"], "200 OK", None),
    (["-X", "POST", "-H", "Content-Length: 8388609", "--data", ""], "413 Payload Too Large", b""),
    (["-X", "POST", "--data", '{"jsonrpc":"2.0","method":"notifications/initialized"}'], "202 Accepted", b""),
])
def test_http_edge_cases(host, args, status, text):
    head, body = curl(*args)
    assert head.startswith("HTTP/1.1 " + status + "\r\n"), head
    if text is not None:
        assert body == text


def test_other_paths_are_not_found(host):
    out = subprocess.run(["curl", "-s", "-i", "-X", "POST", "--data", "", "http://127.0.0.1:47800/other"],
                         capture_output=True, timeout=30).stdout
    assert out.startswith(b"HTTP/1.1 404 Not Found\r\n") and out.endswith(b"use /mcp")


def test_pipe_answers_native_info_and_lines_in_order(host):
    lines = '{"id":7,"cmd":"native.info"}\r\n{"id":8,"cmd":"native.info"}\n'
    out = wine("pipe_client.exe", input=lines)
    assert out.returncode == 0, out.stderr
    replies = [json.loads(line) for line in out.stdout.splitlines()]
    assert [r["id"] for r in replies] == [7, 8]
    assert replies[0]["ok"] is True and replies[0]["result"]["bridge"] == "0.6.1"


def test_native_commands_see_the_guard_and_the_modules_of_the_windows_process(host):
    lines = '{"id":1,"cmd":"native.guard_test"}\n{"id":2,"cmd":"native.modules"}\n'
    out = wine("pipe_client.exe", input=lines)
    guard, modules = [json.loads(line) for line in out.stdout.splitlines()]
    # A real access violation inside the plug-in's DLL, caught by the vectored handler.
    assert guard["result"]["faulted"] is True
    assert "FL fault caught in guard self-test at PlivetFL MCP Bridge.clap+0x" in guard["result"]["error"]
    assert "(exception 0xc0000005, address 0x" in guard["result"]["error"]
    names = [path.rsplit("\\", 1)[-1].lower() for path in modules["result"]]
    assert names[0] == "plivetfl-host.exe"
    assert "kernel32.dll" in names and "plivetfl mcp bridge.clap" in names
    assert names[-1] == "flengine_x64.dll", "the host's simulated engine comes last"


def test_a_second_pipe_client_waits_for_the_first(host):
    holder = subprocess.Popen([WINE_RUN, "pipe_client.exe", "--hold", "4"], cwd=BUILD,
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "connected"
    started = time.monotonic()
    out = wine("pipe_client.exe", input='{"id":9,"cmd":"native.info"}\n')
    waited = time.monotonic() - started
    holder.wait(timeout=30)
    assert json.loads(out.stdout)["id"] == 9
    assert waited > 2, "the second client was served while the first held the pipe"
