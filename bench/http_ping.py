"""Requests per second of POST /mcp ping through the development host on loopback."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from devhost import DevHost, http_exchange, port_open, post  # noqa: E402

REQUESTS = 2000


def main():
    if port_open():
        print("http_ping: port 47800 is in use; stop the running host first")
        return 1
    request = post('{"jsonrpc":"2.0","id":1,"method":"ping"}')
    with DevHost() as host:
        for _ in range(50):
            http_exchange(request)
        t0 = time.perf_counter()
        for _ in range(REQUESTS):
            reply = http_exchange(request)
            assert reply.startswith(b"HTTP/1.1 200 OK"), reply[:60]
        elapsed = time.perf_counter() - t0
        host.stop()
    print("POST /mcp ping: %d requests in %.2f s = %.0f requests/s (%.3f ms each)"
          % (REQUESTS, elapsed, REQUESTS / elapsed, 1000 * elapsed / REQUESTS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
