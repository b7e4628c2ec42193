"""The MCP endpoint of the plug-in as loaded by the development host."""
import json
import socket
import threading

import pytest

from devhost import DevHost, http_exchange, port_open, post, project_version

PING = '{"jsonrpc":"2.0","id":1,"method":"ping"}'


@pytest.fixture(scope="module")
def host():
    assert not port_open(), "port 47800 is already in use"
    h = DevHost()
    yield h
    assert h.stop() == 0


def split(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return head.decode(), body


def test_ping_is_answered_by_the_bridge(host):
    head, body = split(http_exchange(post(PING)))
    assert head.startswith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
    assert "Content-Length: %d\r\nConnection: close" % len(body) in head
    assert json.loads(body) == {"jsonrpc": "2.0", "id": 1, "result": {}}


@pytest.mark.parametrize("raw, status, text", [
    (b"GET /mcp HTTP/1.1\r\n\r\n", "405 Method Not Allowed", b"POST only"),
    (b"POST /other HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "404 Not Found", b"use /mcp"),
    (post(PING, b"Origin: http://localhost:6274\r\n"), "200 OK", None),
    (post(PING, b"Origin: http://localhost.evil:6274\r\n"), "403 Forbidden", b"origin not allowed"),
    (b"POST /mcp HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", "413 Payload Too Large", b""),
    (post('{"jsonrpc":"2.0","method":"notifications/initialized"}'), "202 Accepted", b""),
])
def test_status_codes(host, raw, status, text):
    head, body = split(http_exchange(raw))
    assert head.startswith("HTTP/1.1 " + status + "\r\n"), head
    if text is not None:
        assert body == text


@pytest.mark.parametrize("sent, echoed", [
    ('"7"', "7"), ('"abc"', "abc"), ("-3", -3), ("7", 7),
])
def test_request_id_is_echoed_as_sent(host, sent, echoed):
    body = '{"jsonrpc":"2.0","params":{"id":99},"id":%s,"method":"ping"}' % sent
    reply = json.loads(split(http_exchange(post(body)))[1])
    assert reply["id"] == echoed and type(reply["id"]) is type(echoed)


def test_a_second_client_waits_for_the_first(host):
    # The first client sends its head and stalls; the second is served once it gives up.
    slow = socket.create_connection(("127.0.0.1", 47800))
    slow.sendall(b"POST /mcp HTTP/1.1\r\nContent-Length: 100\r\n\r\npartial")
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("r", http_exchange(post(PING))))
    t.start()
    t.join(timeout=1.0)
    assert t.is_alive(), "the second client must wait while the first is served"
    slow.close()
    t.join(timeout=20)
    assert split(result["r"])[0].startswith("HTTP/1.1 200 OK")


def test_log_names_the_owner_and_the_endpoint(host):
    log = host.log()
    assert f"instance created in host 'plivetfl-host' {project_version()} (owns pipe)" in log
    assert "MCP endpoint http://127.0.0.1:47800/mcp" in log
    assert "python: ready in FL's MCP session; bridge.py from embedded" in log
    assert "mcp ping -> ok" in log
