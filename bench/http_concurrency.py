"""Requests per second and p50/p99 latency of POST /mcp ping with 1, 8 and 32
concurrent clients, against the development host and against the anchor: a
minimal loopback HTTP server in Python that serves one connection at a time,
as the plug-in does, and answers the same bytes without the queue onto the
main thread. The ratios show what that queue and the bridge cost."""
import multiprocessing
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from devhost import MCP_PORT, DevHost, http_exchange, port_open, post  # noqa: E402

REQUESTS = 4000
CONCURRENCY = (1, 8, 32)
REQUEST = post('{"jsonrpc":"2.0","id":1,"method":"ping"}')

# The anchor: reads a whole request (head, then Content-Length bytes) and
# sends the stored reply; one connection at a time, backlog 8.
ANCHOR = r'''
import socket, sys
reply = sys.stdin.buffer.read()
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(8)
print(server.getsockname()[1], flush=True)
while True:
    conn, _ = server.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    conn.sendall(reply)
    conn.close()
'''


def client(args):
    port, count = args
    latencies = []
    for _ in range(count):
        t0 = time.perf_counter()
        reply = http_exchange(REQUEST, port=port, timeout=60)
        latencies.append(time.perf_counter() - t0)
        assert reply.startswith(b"HTTP/1.1 200 OK"), reply[:60]
    return latencies


def measure(port, concurrency):
    per_client = REQUESTS // concurrency
    with multiprocessing.Pool(concurrency) as pool:
        pool.map(client, [(port, 20)] * concurrency)  # warm-up
        t0 = time.perf_counter()
        results = pool.map(client, [(port, per_client)] * concurrency)
        elapsed = time.perf_counter() - t0
    latencies = sorted(x for r in results for x in r)
    n = len(latencies)
    return {"rps": n / elapsed, "p50": latencies[n // 2] * 1000, "p99": latencies[min(n - 1, n * 99 // 100)] * 1000}


def main():
    if port_open():
        print("http_concurrency: port 47800 is in use; stop the running host first")
        return 1
    with DevHost() as host:
        reply = http_exchange(REQUEST)
        anchor = subprocess.Popen([sys.executable, "-c", ANCHOR], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        anchor.stdin.write(reply)
        anchor.stdin.close()
        anchor_port = int(anchor.stdout.readline())
        try:
            print("%-8s %28s %28s %24s" % ("clients", "plug-in: req/s  p50  p99 ms", "anchor: req/s  p50  p99 ms",
                                           "ratio: req/s p50 p99"))
            for concurrency in CONCURRENCY:
                ours = measure(MCP_PORT, concurrency)
                base = measure(anchor_port, concurrency)
                print("%-8d %14.0f %6.3f %6.3f %14.0f %6.3f %6.3f %10.2f %6.2f %6.2f" % (
                    concurrency, ours["rps"], ours["p50"], ours["p99"], base["rps"], base["p50"], base["p99"],
                    ours["rps"] / base["rps"], ours["p50"] / base["p50"], ours["p99"] / base["p99"]))
        finally:
            anchor.kill()
            anchor.wait()
        host.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
