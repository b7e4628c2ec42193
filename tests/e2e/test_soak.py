"""A bounded soak of the endpoint and of the pipe on loopback: many clients
at once, well-formed and bad requests mixed, each answer checked against the
request that asked for it, the host's memory and its log watched."""
import json
import os
import socket
import threading
import time

import pytest

from devhost import DevHost, MCP_PORT, http_exchange, port_open, post

HTTP_CLIENTS = 16
HTTP_REQUESTS = 20000
PIPE_CLIENTS = 4
PIPE_TURNS = 25
PIPE_COMMANDS_PER_TURN = 20
RSS_GROWTH_LIMIT_KB = 24 * 1024
LOG_ROLL_BYTES = 5242880


def rpc(rid, method):
    return json.dumps({"jsonrpc": "2.0", "id": rid, "method": method})


# Each kind: the request bytes for an id, and the check of the raw reply.
def expect_json(status, check):
    def judge(reply, rid):
        head, _, body = reply.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 %d " % status), (rid, reply[:120])
        assert b"\r\nContent-Length: %d\r\n" % len(body) in head + b"\r\n", (rid, head)
        check(json.loads(body), rid)
    return judge


def expect_bytes(expected):
    def judge(reply, rid):
        assert reply == expected, (rid, reply[:200])
    return judge


def ping_answer(reply, rid):
    assert reply == {"jsonrpc": "2.0", "id": rid, "result": {}}, (rid, reply)


def list_answer(reply, rid):
    assert reply["id"] == rid and len(reply["result"]["tools"]) == 58, (rid, str(reply)[:200])


def unknown_answer(reply, rid):
    assert reply["id"] == rid and reply["error"]["code"] == -32601, (rid, reply)


def parse_error_answer(reply, rid):
    assert reply["id"] is None and reply["error"]["code"] == -32700, (rid, reply)


KINDS = [
    # name, weight, request, judge (None: the client stops mid-head and expects nothing)
    ("ping", 10, lambda rid: post(rpc(rid, "ping")), expect_json(200, ping_answer)),
    ("tools/list", 1, lambda rid: post(rpc(rid, "tools/list")), expect_json(200, list_answer)),
    ("unknown method", 3, lambda rid: post(rpc(rid, "no/such")), expect_json(200, unknown_answer)),
    ("bad JSON", 2, lambda rid: post('{"jsonrpc": "2.0", "id": %d, ' % rid), expect_json(200, parse_error_answer)),
    ("notification", 2, lambda rid: post('{"jsonrpc": "2.0", "method": "notifications/initialized"}'),
     expect_bytes(b"HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")),
    ("oversize body", 1, lambda rid: b"POST /mcp HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n",
     expect_bytes(b"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")),
    ("wrong Origin", 2, lambda rid: post(rpc(rid, "ping"), b"Origin: http://evil.example\r\n"),
     expect_bytes(b"HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n"
                  b"Connection: close\r\n\r\norigin not allowed")),
    ("stops mid-head", 1, lambda rid: b"POST /mcp HTTP/1.1\r\nContent-Le", None),
]
SCHEDULE = [kind for kind in KINDS for _ in range(kind[1])]


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def slow_write_and_leave(raw):
    with socket.create_connection(("127.0.0.1", MCP_PORT), timeout=30) as s:
        for i in range(0, len(raw), 7):
            s.sendall(raw[i:i + 7])
            time.sleep(0.002)


def http_client(number, count, failures, counts):
    for n in range(count):
        rid = number * 1000000 + n
        name, _, request, judge = SCHEDULE[(rid * 7 + number) % len(SCHEDULE)]
        try:
            if judge is None:
                slow_write_and_leave(request(rid))
            else:
                judge(http_exchange(request(rid), timeout=60), rid)
            counts[name] = counts.get(name, 0) + 1
        except Exception as e:  # every failure is reported, the soak goes on
            failures.append("%s #%d: %s" % (name, rid, e))
            if len(failures) > 20:
                return


def connect_when_free(path, patience=60):
    """The pipe serves one client at a time: a client that finds it taken
    tries again, as a client of a one-instance named pipe does."""
    deadline = time.monotonic() + patience
    while True:
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(60)
        try:
            s.connect(path)
            return s
        except (BlockingIOError, ConnectionRefusedError):
            s.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def pipe_client(path, number, failures, answered):
    for turn in range(PIPE_TURNS):
        ids = ["p%d-%d-%d" % (number, turn, i) for i in range(PIPE_COMMANDS_PER_TURN)]
        lines = "".join(json.dumps({"cmd": "ping", "id": rid}) + "\n" for rid in ids).encode()
        try:
            with connect_when_free(path) as s:
                s.sendall(lines)
                received = b""
                while received.count(b"\n") < len(ids):
                    chunk = s.recv(65536)
                    assert chunk, "the pipe closed after %d replies" % received.count(b"\n")
                    received += chunk
            replies = [json.loads(line) for line in received.splitlines()]
            assert [r["id"] for r in replies] == ids, replies[:3]
            assert all(r["ok"] is True for r in replies), replies[:3]
            answered.append(len(replies))
        except Exception as e:
            failures.append("pipe client %d turn %d: %s" % (number, turn, e))
            return


def run_threads(threads):
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=600)
        assert not t.is_alive(), "a client never finished"


@pytest.fixture()
def host():
    assert not port_open(), "port 47800 is already in use"
    h = DevHost()
    yield h
    h.stop()


def log_paths(host):
    current = os.path.join(host.tmp, "plivetfl-bridge.log")
    return current, current[:-4] + ".1.log"


def test_the_endpoint_under_sixteen_clients_answers_each_request_its_own(host):
    current, rolled = log_paths(host)
    # Bring the log near its roll size so that the soak's own lines roll it.
    with open(current, "ab") as f:
        f.write((b"x" * 99 + b"\n") * ((LOG_ROLL_BYTES - 400000) // 100))

    warm_failures, warm_counts = [], {}
    http_client(99, 2000, warm_failures, warm_counts)
    assert warm_failures == []
    rss_after_warm_up = rss_kb(host.proc.pid)

    failures, counts = [], [{} for _ in range(HTTP_CLIENTS)]
    per_client = HTTP_REQUESTS // HTTP_CLIENTS
    run_threads([threading.Thread(target=http_client, args=(i, per_client, failures, counts[i]))
                 for i in range(HTTP_CLIENTS)])
    assert failures == [], "\n".join(failures[:20])
    done = sum(sum(c.values()) for c in counts)
    assert done == per_client * HTTP_CLIENTS
    assert all(sum(c.get(k[0], 0) for c in counts) > 0 for k in KINDS), "every kind of request was sent"

    assert host.proc.poll() is None, "the host kept running"
    ping_answer(json.loads(http_exchange(post(rpc(424242, "ping"))).partition(b"\r\n\r\n")[2]), 424242)
    growth = rss_kb(host.proc.pid) - rss_after_warm_up
    assert growth < RSS_GROWTH_LIMIT_KB, "RSS grew by %d KiB after warm-up" % growth

    # The log rolled once past 5 MiB and kept every line: the rolled copy ends
    # with the line that crossed the size, the current file goes on after it.
    assert os.path.getsize(rolled) > LOG_ROLL_BYTES
    assert os.path.getsize(rolled) < LOG_ROLL_BYTES + 4096
    assert os.path.getsize(current) < LOG_ROLL_BYTES
    with open(rolled, encoding="utf-8") as f:
        old_lines = f.read().splitlines()
    with open(current, encoding="utf-8") as f:
        new_lines = f.read().splitlines()
    assert " mcp ping -> ok (" in new_lines[-1], new_lines[-1]
    pings = warm_counts.get("ping", 0) + sum(c.get("ping", 0) for c in counts) + 1
    logged = sum(1 for line in old_lines + new_lines if line.endswith(")") and " mcp ping -> ok (" in line)
    assert logged == pings, (logged, pings)
    assert oct(os.stat(current).st_mode & 0o777) == "0o600" and oct(os.stat(rolled).st_mode & 0o777) == "0o600"


def test_a_trickling_client_is_cut_fifteen_seconds_after_its_accept(host):
    """One byte every second would once have held the single serving thread
    for ever; the whole request has 15 s, and the next client is served then."""
    trickler = socket.create_connection(("127.0.0.1", MCP_PORT), timeout=30)
    started = time.monotonic()
    closed_after = []

    def trickle():
        try:
            for byte in b"POST /mcp HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}" * 2:
                trickler.sendall(bytes([byte]))
                time.sleep(1)
        except OSError:
            pass
        closed_after.append(time.monotonic() - started)

    thread = threading.Thread(target=trickle)
    thread.start()
    time.sleep(1)
    reply = http_exchange(post(rpc(5, "ping")), timeout=40)
    waited = time.monotonic() - started
    trickler.settimeout(5)
    try:
        leftover = trickler.recv(100)
    except OSError:
        leftover = b""
    trickler.close()
    thread.join(timeout=120)
    assert leftover == b"", "the trickled request got no reply"
    assert reply.startswith(b"HTTP/1.1 200 OK"), reply[:80]
    assert 14 <= waited < 20, "the waiting client was served %.1f s after the trickler's accept" % waited


def test_the_pipe_under_four_clients_taking_turns(host):
    path = os.path.join(host.env["XDG_RUNTIME_DIR"], "plivetfl", "plivetfl")
    host.wait_until(lambda: os.path.exists(path), "the pipe")
    # The first commands bind FL's Python and compile the bridge; what the turns add is measured after them.
    pipe_client(path, PIPE_CLIENTS, [], [])
    rss_before = rss_kb(host.proc.pid)
    failures, answered = [], []
    run_threads([threading.Thread(target=pipe_client, args=(path, i, failures, answered))
                 for i in range(PIPE_CLIENTS)])
    assert failures == [], "\n".join(failures[:10])
    assert sum(answered) == PIPE_CLIENTS * PIPE_TURNS * PIPE_COMMANDS_PER_TURN
    assert host.proc.poll() is None
    assert rss_kb(host.proc.pid) - rss_before < RSS_GROWTH_LIMIT_KB
