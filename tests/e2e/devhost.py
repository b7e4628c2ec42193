"""Starts the development host for an end-to-end test and stops it again."""
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import weakref

BUILD = os.environ.get("PLIVETFL_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
MCP_PORT = 47800


def project_version():
    """The project's version as the build configured it."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", f.read(), re.M).group(1)


@contextlib.contextmanager
def environment(**values):
    """os.environ with `values` set (None removes), as it was again afterwards;
    a host started inside inherits them."""
    saved = {k: os.environ.get(k) for k in values}
    try:
        for k, v in values.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def port_open(port=MCP_PORT):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def _leftover_processes(root):
    """The processes still running in the host's home: its workers run in
    process groups of their own and outlive the host, writing on into the
    home while it is being removed."""
    import psutil
    found = []
    for p in psutil.process_iter():
        try:
            if p.environ().get("HOME") == root:
                found.append(p)
        except (psutil.Error, OSError):
            continue
    return found


def _discard(procs, root):
    import psutil
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    left = _leftover_processes(root)
    for p in left:
        try:
            p.kill()
        except psutil.Error:
            pass
    psutil.wait_procs(left, timeout=10)
    shutil.rmtree(root, ignore_errors=True)


class DevHost:
    """The host in a private home and temporary folder, so its log is its own."""

    def __init__(self, *args, wait_for_port=True, before_start=None):
        self.root = tempfile.mkdtemp(prefix="plivetfl-e2e-")
        # A host's home holds projects, recordings and component copies (often
        # hundreds of MB): it goes when the host object does (also when the
        # host never started), unless asked to keep it for a look after a failure.
        procs = []
        if not os.environ.get("PLIVETFL_KEEP_E2E"):
            weakref.finalize(self, _discard, procs, self.root)
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.tmp)
        env = dict(os.environ, TMPDIR=self.tmp, HOME=self.root,
                   XDG_DATA_HOME=os.path.join(self.root, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                   XDG_RUNTIME_DIR=os.path.join(self.root, "run"))
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        self.env = env
        if before_start:
            before_start(env)  # e.g. a prepared home folder the host finds at its start
        self.proc = subprocess.Popen([os.path.join(BUILD, "plivetfl-host"), *args], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        procs.append(self.proc)
        if wait_for_port:
            self.wait_until(port_open, "the MCP port to open")

    def install_bridge(self, text):
        """Installs `text` as the user's override bridge and waits for the pipe."""
        folder = os.path.join(self.env["XDG_DATA_HOME"], "PlivetFL")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "bridge.py"), "w") as f:
            f.write(text)
        self.pipe = os.path.join(self.env["XDG_RUNTIME_DIR"], "plivetfl", "plivetfl")
        self.wait_until(lambda: os.path.exists(self.pipe), "the pipe")

    def wait_until(self, condition, what, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return
            if self.proc.poll() is not None:
                raise AssertionError("the host exited while waiting for %s:\n%s" % (what, self.output()))
            time.sleep(0.05)
        raise AssertionError("timed out waiting for " + what)

    def log(self):
        try:
            with open(os.path.join(self.tmp, "plivetfl-bridge.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def output(self):
        if self.proc.poll() is None:
            return ""
        return self.proc.stdout.read()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def http_exchange(raw, port=MCP_PORT, timeout=20):
    """Sends raw bytes and reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                break
            chunks.append(data)
    return b"".join(chunks)


def post(body, headers=b""):
    if isinstance(body, str):
        body = body.encode()
    return (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
